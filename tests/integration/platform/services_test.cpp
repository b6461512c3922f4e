// SPDX-License-Identifier: Apache-2.0
// Identity, trace, information block and IU display of the host platform.

#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <regex>

#include "capture_stdout.h"
#include "support.h"

namespace {

TEST(Identity, NodeAndSwitchComeFromTheEnvironment) {
  struct Case {
    const char *value;  // null: unset
    int expected;
  } cases[] = {{nullptr, 0},   {"7", 7},     {"65535", 65535}, {"65536", 0}, {"-1", 0},
               {"", 0},        {"12abc", 0}, {" 3\n", 3},      {"0x1", 1},   {"0XfFfF", 65535},
               {"0x10000", 0}, {"0x", 0},    {"0x-1", 0},      {"-0x1", 0},  {"0x 1", 0}};
  for (const Case &c : cases) {
    for (const char *name : {"FCP_NODE", "FCP_SWITCH"}) {
      if (c.value != nullptr)
        setenv(name, c.value, 1);
      else
        unsetenv(name);
    }
    EXPECT_EQ(myNode(), c.expected) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(getMySwitch(), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv("FCP_NODE");
  unsetenv("FCP_SWITCH");
}

TEST(Identity, FollowsAVariableChangedInPlaceOrLong) {
  // The same string of the environment, rewritten: what it says now counts.
  static char entry[] = "FCP_SWITCH=7";
  ASSERT_EQ(putenv(entry), 0);
  EXPECT_EQ(getMySwitch(), 7);
  entry[sizeof entry - 2] = '9';
  EXPECT_EQ(getMySwitch(), 9);
  // Values that differ only past the first 32 characters.
  const std::string zeros(40, '0');
  setenv("FCP_SWITCH", (zeros + "12").c_str(), 1);
  EXPECT_EQ(getMySwitch(), 12);
  setenv("FCP_SWITCH", (zeros + "13").c_str(), 1);
  EXPECT_EQ(getMySwitch(), 13);
  unsetenv("FCP_SWITCH");
  EXPECT_EQ(getMySwitch(), 0);
  // Added at the end while unset; then moved down by the removal of an
  // entry before it; then removed.
  setenv("FCP_IDENTITY_TEST_BEFORE", "x", 1);
  EXPECT_EQ(getMySwitch(), 0);
  setenv("FCP_SWITCH", "5", 1);
  EXPECT_EQ(getMySwitch(), 5);
  unsetenv("FCP_IDENTITY_TEST_BEFORE");
  EXPECT_EQ(getMySwitch(), 5);
  setenv("FCP_SWITCH", "6", 1);
  EXPECT_EQ(getMySwitch(), 6);
  unsetenv("FCP_SWITCH");
  EXPECT_EQ(getMySwitch(), 0);
}

TEST(InfoBlock, InquiryTimeoutDefaultsToFiveSeconds) {
  if (std::getenv("FCP_INQUIRY_TIMEOUT_MS") != nullptr)
    GTEST_SKIP() << "FCP_INQUIRY_TIMEOUT_MS is set";
  ASSERT_NE(mmap_info, nullptr);
  EXPECT_EQ(mmap_info->inquiry_timeout_ms, 5000);
}

TEST(Trace, LogDebugWritesOneLinePerCall) {
  if (std::getenv("FCP_TRACE_FILE") != nullptr)
    GTEST_SKIP() << "FCP_TRACE_FILE is set";
  ::testing::internal::CaptureStderr();
  log_debug("fcp.cpp", 123, &mod_FCP_IPC, 1, "fcpRlsGet(0x%x, 0x%x, %s)\n", 5u, 0xefu, "ok");
  log_debug("fcp.cpp", 7, &mod_FCP_IPC, 4, "two\nlines\n\n");
  log_debug("fcp.cpp", 8, &mod_FCP_IPC, 4, "%s", std::string(3000, 'x').c_str());
  std::string out = ::testing::internal::GetCapturedStderr();
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  std::regex expected(stamp + " FCP_IPC 1 fcp\\.cpp:123 fcpRlsGet\\(0x5, 0xef, ok\\)\n" + stamp +
                      " FCP_IPC 4 fcp\\.cpp:7 two lines\n" + stamp +
                      " FCP_IPC 4 fcp\\.cpp:8 x{3000}\n");
  EXPECT_TRUE(std::regex_match(out, expected)) << out.substr(0, 300);
}

class LevelControl : public ::testing::Test {
 protected:
  void TearDown() override { mod_FCP_IPC.level = saved_; }
  void writeControl(const std::string &name, const std::string &text) {
    std::ofstream(dir_.path() + "/" + name) << text;
  }
  // What the library's trace gate does at a trace point.
  void tracePoint() {
    int change = isDebugLevelChanged();
    if (change != 0)
      processDebugLevelChange(change);
  }

  fcptest::PlatformDir dir_;
  int32_t saved_ = mod_FCP_IPC.level;
};

TEST_F(LevelControl, SignalAndControlFileChangeTheLevel) {
  std::string own = "trace." + std::to_string(getpid());
  struct Step {
    const char *file;  // written before the signal, null for none
    const char *text;
    int32_t level;  // expected after the next trace point
  } steps[] = {
      {"trace", "4\n", 4},        // the file for every process
      {own.c_str(), "7", 7},      // this process's own file wins
      {own.c_str(), "x1", 7},     // unreadable level: unchanged
      {own.c_str(), "", 7},       // empty: unchanged
      {own.c_str(), "-1\n", -1},  // levels below 0 switch tracing off
  };
  mod_FCP_IPC.level = 0;
  ::testing::internal::CaptureStderr();
  for (const Step &s : steps) {
    writeControl(s.file, s.text);
    EXPECT_EQ(isDebugLevelChanged(), 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_NE(isDebugLevelChanged(), 0) << s.text;
    tracePoint();
    EXPECT_EQ(mod_FCP_IPC.level, s.level) << s.text;
    EXPECT_EQ(isDebugLevelChanged(), 0) << "the change is consumed";
  }
  std::string notes = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(notes.find("trace level of FCP_IPC set to 7"), std::string::npos) << notes;
  EXPECT_NE(notes.find("trace level unchanged"), std::string::npos) << notes;
}

TEST_F(LevelControl, ControlFilesThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  // Another user's FIFO would hold the trace point in open() until a writer
  // came; a link could point at anything.
  std::string target = dir_.path() + "/level";
  std::ofstream(target) << "6\n";
  std::string notes = dir_.path() + "/notes";
  struct Case {
    const char *what;
    bool own;  // trace.<pid> rather than trace
    int (*make)(const char *path, const char *target);
  } cases[] = {
      {"FIFO as the own file", true, [](const char *p, const char *) { return mkfifo(p, 0600); }},
      {"FIFO as the shared file", false,
       [](const char *p, const char *) { return mkfifo(p, 0600); }},
      {"link as the own file", true, [](const char *p, const char *t) { return symlink(t, p); }},
      {"directory as the shared file", false,
       [](const char *p, const char *) { return mkdir(p, 0700); }},
  };
  for (const Case &c : cases) {
    mod_FCP_IPC.level = 2;
    // In a child, whose pid names its own file.
    int status = fcptest::inChild([&] {
      alarm(5);  // a blocked open ends the child
      std::string path = dir_.path() + (c.own ? "/trace." + std::to_string(getpid()) : "/trace");
      int fd = open(notes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (c.make(path.c_str(), target.c_str()) != 0 || fd < 0 || dup2(fd, STDERR_FILENO) < 0 ||
          raise(SIGUSR1) != 0)
        return 2;
      tracePoint();
      bool said = fcptest::readFile(notes).find("trace level unchanged: " + path +
                                                " is not a regular file") != std::string::npos;
      remove(path.c_str());
      return mod_FCP_IPC.level != 2 ? 3 : said ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << c.what << ": " << fcptest::readFile(notes);
  }
}

#ifndef FCP_UNDER_EMULATOR
// A program that reads the trace itself gets each line with its level, and
// the destination none of them until it passes one on.
TEST(Trace, SinkTakesTheLinesInsteadOfTheDestination) {
  struct Seen {
    std::vector<std::pair<int, std::string>> lines;
  } seen;
  if (std::getenv("FCP_TRACE_FILE") != nullptr)
    GTEST_SKIP() << "FCP_TRACE_FILE is set";
  ::testing::internal::CaptureStderr();
  {
    fcp_host_set_trace_sink(
        [](int level, const char *line, size_t len, void *data) {
          static_cast<Seen *>(data)->lines.emplace_back(level, std::string(line, len));
          if (level == 2)
            fcp_host_trace_write(line, len);
        },
        &seen);
    log_debug("fcp.cpp", 5, &mod_FCP_IPC, 1, "IPC ERROR: %s\n", "fcpRlsGet()");
    log_debug("fcp.cpp", 6, &mod_FCP_IPC, 2, "passed on");
    fcp_host_set_trace_sink(nullptr, nullptr);
    log_debug("fcp.cpp", 7, &mod_FCP_IPC, 3, "to the destination");
  }
  std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(seen.lines.size(), 2u);
  EXPECT_EQ(seen.lines[0].first, 1);
  EXPECT_TRUE(std::regex_match(seen.lines[0].second,
                               std::regex(".*Z FCP_IPC 1 fcp.cpp:5 IPC ERROR: fcpRlsGet\\(\\)")))
      << seen.lines[0].second;
  EXPECT_EQ(seen.lines[1].first, 2);
  EXPECT_NE(written.find("fcp.cpp:6 passed on\n"), std::string::npos) << written;
  EXPECT_NE(written.find("fcp.cpp:7 to the destination\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("IPC ERROR"), std::string::npos) << written;
}

TEST(TraceGate, MakesNoSystemCallWhenNothingIsPending) {
  // In strict seccomp mode any system call but read, write and exit kills the
  // child, so reaching the exit proves the gate made none.
#ifdef FCP_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer makes system calls of its own in the child";
#endif
  ASSERT_EQ(isDebugLevelChanged(), 0);
  int32_t saved = mod_FCP_IPC.level;
  mod_FCP_IPC.level = 0;
  int status = fcptest::inChild([] {
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0)
      return 2;
    int sum = 0;
    for (int i = 0; i < 100000; ++i) {
      int change = isDebugLevelChanged();
      if (change != 0)
        processDebugLevelChange(change);
      if (mod_FCP_IPC.level >= 1)
        log_debug("fcp.cpp", 1, &mod_FCP_IPC, 1, "never");
      sum += change;
    }
    syscall(SYS_exit, sum == 0 ? 0 : 3);
    return 4;
  });
  mod_FCP_IPC.level = saved;
  EXPECT_EQ(status, 0);
}
#endif

TEST(IuShow, PrintsTheRecordsWordsLabelled) {
  uint8_t iu[FCP_IU_RECORD_SIZE];
  for (size_t i = 0; i < sizeof iu; ++i)
    iu[i] = static_cast<uint8_t>(i);
  std::string out = fcptest::captureStdout([&] { iu_show(iu); });
  EXPECT_EQ(out,
            "  word  0: 0x00010203  word  1: 0x04050607  word  2: 0x08090a0b  word  3: 0x0c0d0e0f\n"
            "  word  4: 0x10111213  word  5: 0x14151617  word  6: 0x18191a1b  word  7: 0x1c1d1e1f\n"
            "  word  8: 0x20212223  word  9: 0x24252627  word 10: 0x28292a2b  word 11: 0x2c2d2e2f\n"
            "  word 12: 0x30313233  word 13: 0x34353637  word 14: 0x38393a3b  word 15: 0x3c3d3e3f\n"
            "  word 16: 0x40414243  word 17: 0x44454647  word 18: 0x48494a4b  word 19: 0x4c4d4e4f\n"
            "  word 20: 0x50515253  word 21: 0x54555657  word 22: 0x58595a5b  word 23: 0x5c5d5e5f\n"
            "  word 24: 0x60616263  word 25: 0x64656667  word 26: 0x68696a6b  word 27: 0x6c6d6e6f\n"
            "  word 28: 0x70717273\n");
}

// Run by a separate test entry with the settings below in the environment.
TEST(TraceEnv, SettingsAreReadAtLoad) {
  const char *file = std::getenv("FCP_TRACE_FILE");
  ASSERT_NE(file, nullptr) << "run through the platform_env test";
  EXPECT_EQ(mod_FCP_IPC.level, 3);
  EXPECT_EQ(mmap_info->inquiry_timeout_ms, 1234);
  std::string marker = "marker " + std::to_string(getpid());
  log_debug("fcp.cpp", 99, &mod_FCP_IPC, 3, "%s\n", marker.c_str());
  std::string text = fcptest::readFile(file);
  EXPECT_NE(text.find("FCP_IPC 3 fcp.cpp:99 " + marker + "\n"), std::string::npos) << text;
}

// Run by a separate test entry whose FCP_TRACE_FILE is a symbolic link: the
// link is not followed, one message says so, and tracing goes to standard
// error (the entry checks the message, which is written at load).
TEST(TraceEnvLink, LinkedTraceFileIsNotFollowed) {
  const char *file = std::getenv("FCP_TRACE_FILE");
  const char *target = std::getenv("FCP_TEST_LINK_TARGET");
  ASSERT_NE(file, nullptr) << "run through the platform_env_link test";
  ASSERT_NE(target, nullptr);
  std::ofstream(target, std::ios::trunc).flush();
  ::testing::internal::CaptureStderr();
  log_debug("fcp.cpp", 5, &mod_FCP_IPC, 0, "to standard error\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("FCP_IPC 0 fcp.cpp:5 to standard error\n"), std::string::npos) << err;
  EXPECT_EQ(fcptest::readFile(target), "");
}

}  // namespace
