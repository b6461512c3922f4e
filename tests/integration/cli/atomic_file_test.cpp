// SPDX-License-Identifier: Apache-2.0
// The tools' atomic file writer: what it refuses to replace, the mode and
// owner a rewritten file keeps, and a failure at each step leaving the path
// as it was and nothing beside it.
#include "atomic_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fcptools {
namespace {

namespace fs = std::filesystem;
using Step = AtomicFile::Step;

// A missing file reads as an empty string, so a comparison with non-empty text also proves that
// the file exists.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string &path, const std::string &text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // test goes on.
  std::ofstream(path, std::ios::binary) << text;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/fcp-atomic-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/out.prom";
  }
  void TearDown() override {
    // The hook is static and outlives the test that set it. Clearing it here also covers a test
    // that returned early from an ASSERT.
    AtomicFile::setFaultHook(nullptr);
    fs::remove_all(dir_);
  }
  // The names in the directory, but for the ones the test made.
  std::vector<std::string> names() const {
    // Lists every entry, in no fixed order. Tests therefore compare the whole list only when they
    // expect one name, and otherwise just the count.
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    return out;
  }
  bool writeWhole(const std::string &text, mode_t mode = 0644, std::string *error = nullptr) {
    AtomicFile f(path_, mode);
    // commit runs only after a successful write. The writer is destroyed on return, so callers see
    // the directory after its cleanup; the error text is copied out before that.
    bool ok = f.write(text) && f.commit();
    if (error != nullptr)
      *error = f.error();
    return ok;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(AtomicFileTest, ReplacesARegularFileAndReaderSeesOldUntilCommit) {
  spit(path_, "old\n");
  AtomicFile f(path_, 0644);
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_TRUE(f.write("new "));
  ASSERT_TRUE(f.write("content\n"));
  EXPECT_EQ(slurp(path_), "old\n");
  ASSERT_TRUE(f.commit()) << f.error();
  EXPECT_EQ(slurp(path_), "new content\n");
  EXPECT_EQ(names(), std::vector<std::string>{"out.prom"});
}

TEST_F(AtomicFileTest, RefusesWhatIsNotARegularFile) {
  // A write that followed a planted link would change this file's text or, for the dangling link,
  // add a name.
  spit(dir_ + "/target", "kept\n");
  struct Case {
    const char *what;
    void (*plant)(const std::string &path, const std::string &dir);
  };
  const Case cases[] = {
      {"a symbolic link to a file",
       [](const std::string &p, const std::string &d) {
         ASSERT_EQ(symlink((d + "/target").c_str(), p.c_str()), 0);
       }},
      {"a dangling symbolic link",
       [](const std::string &p, const std::string &d) {
         ASSERT_EQ(symlink((d + "/nowhere").c_str(), p.c_str()), 0);
       }},
      {"a directory",
       [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"a fifo",
       [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a socket",
       [](const std::string &p, const std::string &) {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // sun_path is a fixed array, and strict less-than leaves room for the terminator strcpy
         // adds.
         ASSERT_LT(p.size(), sizeof a.sun_path);
         std::strcpy(a.sun_path, p.c_str());
         // bind creates the socket's name in the directory, and the name remains after close.
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
         close(s);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(path_, dir_);
    struct stat before {};
    // lstat looks at the link itself; stat would follow it and fail on the dangling one.
    ASSERT_EQ(lstat(path_.c_str(), &before), 0);
    std::string error;
    EXPECT_FALSE(writeWhole("new\n", 0644, &error));
    EXPECT_NE(error.find(path_ + ": "), std::string::npos) << error;
    EXPECT_NE(error.find("; not replaced"), std::string::npos) << error;
    struct stat after {};
    ASSERT_EQ(lstat(path_.c_str(), &after), 0);
    // The inode number shows that the planted object is still there, not a new one of the same
    // kind.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(slurp(dir_ + "/target"), "kept\n");
    // The two names are target and the planted entry.
    EXPECT_EQ(names().size(), 2u) << "something was left beside the path";
    // Frees the path for the next case; for a link this removes the link and leaves its target.
    fs::remove(path_);
  }
}

TEST_F(AtomicFileTest, RefusesALinkPlantedBeforeCommit) {
  spit(dir_ + "/target", "kept\n");
  AtomicFile f(path_, 0644);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.write("new\n"));
  // The path was free when the writer was opened, so only a check made at commit can notice this
  // link.
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), path_.c_str()), 0);
  EXPECT_FALSE(f.commit());
  EXPECT_NE(f.error().find("a symbolic link; not replaced"), std::string::npos) << f.error();
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(AtomicFileTest, KeepsTheModeOfAnExistingFileAndGivesANewOneItsOwnLessTheUmask) {
  // 0644 less the mask 027 gives the 0640 expected for the new file. The second write asks for
  // 0600, yet the existing 0604 has to survive, including the read bit for others that the mask
  // would remove.
  mode_t old_mask = umask(027);
  EXPECT_TRUE(writeWhole("a\n", 0644));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
  EXPECT_TRUE(writeWhole("b\n", 0600));
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // The mask belongs to the whole process, so later tests would inherit it.
  umask(old_mask);
}

TEST_F(AtomicFileTest, KeepsTheOwnerOfAnExistingFileWhereTheWriterMay) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another user; run as root to check it";
  spit(path_, "theirs\n");
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  // Differs from writeWhole's default of 0644, so the last check shows that the mode was kept
  // along with the owner.
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  EXPECT_TRUE(writeWhole("new\n"));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The obstacles are directories, which can be neither opened for writing nor unlinked, so a writer
// that depended on one of these names would fail.
TEST_F(AtomicFileTest, ANameOthersPlantedBesideThePathDoesNotStopIt) {
  // Predictable temporary names, as another user of a shared directory
  // would plant them.
  for (const std::string &n : {path_ + ".tmp", path_ + "." + std::to_string(getpid()) + ".tmp",
                               dir_ + "/.out.prom", dir_ + "/.out.prom.tmp"})
    ASSERT_EQ(mkdir(n.c_str(), 0700), 0);
  EXPECT_TRUE(writeWhole("new\n"));
  EXPECT_EQ(slurp(path_), "new\n");
}

// Read by failAt at each step, so it is set before the hook is installed.
Step g_failing;
// Returns the errno value the step is to fail with, or 0 to let it proceed; EIO gives the
// "Input/output error" text the tests look for.
int failAt(Step s) {
  return s == g_failing ? EIO : 0;
}

TEST_F(AtomicFileTest, AFailureAtEachStepLeavesThePathAsItWasAndNothingBeside) {
  struct Case {
    Step step;
    const char *message;
  };
  // Write, Sync, Close and Rename share one message, so for these the step shows only in the trace
  // of the hook, not in the error text.
  const Case cases[] = {
      {Step::Check, "out.prom: Input/output error"},
      {Step::OpenDir, "cannot open the directory of"},
      {Step::Create, "cannot create a file beside"},
      {Step::Owner, "cannot give the owner of"},
      {Step::Mode, "cannot give the mode of"},
      {Step::Write, "cannot write"},
      {Step::Sync, "cannot write"},
      {Step::Close, "cannot write"},
      {Step::Rename, "cannot write"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // Each round starts from the old content, so a step that replaced the file would show as
    // "new".
    spit(path_, "old\n");
    g_failing = c.step;
    AtomicFile::setFaultHook(failAt);
    std::string error;
    EXPECT_FALSE(writeWhole("new\n", 0644, &error));
    AtomicFile::setFaultHook(nullptr);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
    EXPECT_EQ(slurp(path_), "old\n");
    EXPECT_EQ(names(), std::vector<std::string>{"out.prom"});
  }
}

// The one failure after which the path holds the new text: the rename is done before the directory
// is synced, so a false result does not prove that the old content is still there.
TEST_F(AtomicFileTest, AFailedDirectorySyncIsReportedAfterTheRename) {
  spit(path_, "old\n");
  g_failing = Step::SyncDir;
  AtomicFile::setFaultHook(failAt);
  std::string error;
  EXPECT_FALSE(writeWhole("new\n", 0644, &error));
  EXPECT_NE(error.find("cannot sync the directory of " + path_), std::string::npos) << error;
  EXPECT_EQ(slurp(path_), "new\n");
  EXPECT_EQ(names(), std::vector<std::string>{"out.prom"});
}

// The inner block ends the writer's life without a commit, so its destructor has run before the
// directory is listed.
TEST_F(AtomicFileTest, AnAbandonedFileLeavesNothing) {
  {
    AtomicFile f(path_, 0644);
    ASSERT_TRUE(f.write("half"));
  }
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace fcptools
