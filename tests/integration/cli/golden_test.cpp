// fcpdiag as a user runs it: the real binary against a real fcpd-sim, its
// standard output and error compared byte for byte with golden/NAME.out and
// golden/NAME.err (an absent .err file means nothing on standard error).
//
// FCPDIAG_UPDATE_GOLDEN=1 writes the files from the current output instead;
// review every change by eye before committing it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char kDefaultScenario[] = SCENARIO_DIR "/default.json";

struct Result {
  int exit_code = -1;  // -1: killed or not waited for
  std::string out;
  std::string err;
  double seconds = 0;
};

// Runs argv with the given environment changes (an empty value unsets), and
// kills it after timeout_s.
Result runProcess(const std::vector<std::string> &argv,
                  const std::map<std::string, std::string> &env_changes, int timeout_s = 60) {
  Result run;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (env_changes.count(key) == 0) {
      env_strings.push_back(kv);
    }
  }
  for (const auto &[key, value] : env_changes) {
    if (!value.empty()) {
      env_strings.push_back(key + "=" + value);
    }
  }
  std::vector<char *> envp;
  for (auto &s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (auto &s : args) {
    argp.push_back(s.data());
  }
  argp.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto deadline = start + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
  }
  for (pollfd &p : fds) {
    if (p.fd >= 0) {
      close(p.fd);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!killed && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  EXPECT_FALSE(killed) << "timed out after " << timeout_s << " s";
  return run;
}

std::optional<std::string> readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool updating() {
  const char *u = std::getenv("FCPDIAG_UPDATE_GOLDEN");
  return u != nullptr && std::strcmp(u, "1") == 0;
}

// Compares text with golden/name; an absent file stands for "".
void expectGolden(const std::string &name, const std::string &text) {
  fs::path path = fs::path(GOLDEN_DIR) / name;
  if (updating()) {
    if (text.empty()) {
      fs::remove(path);
    } else {
      std::ofstream(path, std::ios::binary) << text;
    }
    return;
  }
  std::string expected = readFile(path).value_or("");
  EXPECT_EQ(text, expected) << "differs from " << path;
}

// Each run gets private temporary and platform directories, so that the
// test can see that fcpdiag leaves nothing behind.
class Fcpdiag : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/fcpdiag-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    tmp_ = root_ / "tmp";
    fs::create_directory(tmp_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::map<std::string, std::string> env() const {
    return {{"FCPD_SIM", FCPD_SIM_PATH}, {"TMPDIR", tmp_.string()},
            {"FCP_PLATFORM_DIR", ""},    {"FCP_NODE", ""},
            {"FCP_SWITCH", ""},          {"FCP_TRACE_LEVEL", ""},
            {"FCP_TRACE_FILE", ""},      {"FCP_INQUIRY_TIMEOUT_MS", ""}};
  }

  Result fcpdiag(const std::vector<std::string> &args,
                 std::map<std::string, std::string> extra = {}) const {
    std::vector<std::string> argv = {FCPDIAG_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> e = env();
    for (auto &[k, v] : extra) {
      e[k] = v;
    }
    return runProcess(argv, e);
  }

  bool tmpEmpty() const { return fs::is_empty(tmp_); }

  fs::path root_;
  fs::path tmp_;
};

struct GoldenCase {
  const char *name;
  std::vector<std::string> args;  // after "--sim"
  int exit_code;
};

// Every subcommand in text and JSON against the default scenario, and the
// answers that go wrong.
const GoldenCase kGoldenCases[] = {
    {"probe-show", {"probe-show", "1"}, 0},
    {"probe-show.json", {"--json", "probe-show", "1"}, 0},
    {"port-info", {"port-info", "1"}, 0},
    {"port-info.json", {"--json", "port-info", "1"}, 0},
    {"port-debug", {"port-debug", "1", "1"}, 0},
    {"port-debug.json", {"--json", "port-debug", "1", "1"}, 0},
    {"rls-show", {"rls-show", "1"}, 0},
    {"rls-show.json", {"--json", "rls-show", "1"}, 0},
    {"rls-dbg", {"rls-dbg", "1", "4"}, 0},
    {"rls-dbg.json", {"--json", "rls-dbg", "1", "4"}, 0},
    {"rls-get", {"rls-get", "1", "0x01"}, 0},
    {"rls-get.json", {"--json", "rls-get", "1", "0x01"}, 0},
    {"rls-walk", {"rls-walk"}, 0},
    {"rls-walk.json", {"--json", "rls-walk"}, 0},
    {"log-enable", {"log-enable"}, 0},
    {"log-enable.json", {"--json", "log-enable", "1"}, 0},
    {"log-disable", {"log-disable"}, 0},
    {"log-disable.json", {"--json", "log-disable", "1"}, 0},
    {"log-clear", {"log-clear"}, 0},
    {"log-clear.json", {"--json", "log-clear"}, 0},
    {"log-show", {"log-show"}, 0},
    {"log-show.json", {"--json", "log-show"}, 0},
    {"inquiry", {"inquiry", "1"}, 0},
    {"inquiry.json", {"--json", "inquiry", "1"}, 0},
    {"inquiry-hex", {"--hex", "inquiry", "1"}, 0},
    {"scsi-inquiry", {"scsi-inquiry", "1", "1"}, 0},
    {"scsi-inquiry.json", {"--json", "scsi-inquiry", "1", "1"}, 0},
    {"report-luns", {"report-luns", "1"}, 0},
    {"report-luns.json", {"--json", "report-luns", "1"}, 0},
    {"report-luns-hex.json", {"--json", "--hex", "report-luns", "1"}, 0},
    {"dev-types", {"dev-types", "4"}, 0},
    {"dev-types.json", {"--json", "dev-types", "4"}, 0},
    {"tour", {"tour"}, 0},
    {"tour.json", {"--json", "tour"}, 0},
};

class GoldenOutput : public Fcpdiag, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenOutput, MatchesTheGoldenFiles) {
  const GoldenCase &c = GetParam();
  std::vector<std::string> args = {"--sim", kDefaultScenario};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Result run = fcpdiag(args);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  expectGolden(std::string(c.name) + ".out", run.out);
  expectGolden(std::string(c.name) + ".err", run.err);
  EXPECT_TRUE(tmpEmpty()) << "fcpdiag left its platform directory behind";
}

std::string caseName(const ::testing::TestParamInfo<GoldenCase> &info) {
  std::string name = info.param.name;
  for (char &ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) {
      ch = '_';
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(DefaultScenario, GoldenOutput, ::testing::ValuesIn(kGoldenCases),
                         caseName);

// Bad arguments: a message on standard error, nothing on standard output,
// exit 2, and no simulator started.
const GoldenCase kUsageCases[] = {
    {"usage-not-a-number", {"--sim", "probe-show", "one"}, 2},
    {"usage-trailing-junk", {"rls-get", "1", "0x1g"}, 2},
    {"usage-missing-argument", {"rls-get", "1"}, 2},
    {"usage-unknown-subcommand", {"--sim", "probe-shw", "1"}, 2},
    {"usage-no-subcommand", {}, 2},
    {"usage-port-out-of-range", {"probe-show", "2147483648"}, 2},
    {"usage-alpa-out-of-range", {"rls-get", "1", "256"}, 2},
    {"usage-negative-id", {"inquiry", "-1"}, 2},
    {"usage-inquiry-len-too-small", {"inquiry", "1", "254"}, 2},
    {"usage-extra-argument", {"probe-show", "1", "2"}, 2},
    {"usage-missing-scenario", {"--sim", "/nonexistent/scenario.json", "log-show"}, 2},
};

class UsageError : public Fcpdiag, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(UsageError, MessageOnStandardErrorAndExit2) {
  const GoldenCase &c = GetParam();
  Result run = fcpdiag(c.args);
  EXPECT_EQ(run.exit_code, c.exit_code);
  EXPECT_EQ(run.out, "");
  expectGolden(std::string(c.name) + ".err", run.err);
  EXPECT_TRUE(tmpEmpty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, UsageError, ::testing::ValuesIn(kUsageCases), caseName);

TEST_F(Fcpdiag, HelpListsTheExitCodesForTheToolAndEachSubcommand) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"rls-get", "--help"}, {"tour", "--help"}}) {
    Result run = fcpdiag(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("Exit codes:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("3  the exchange failed"), std::string::npos);
  }
}

// Nothing listens: every kind of command says so at once and exits 3.
TEST_F(Fcpdiag, AbsentDaemonGivesExit3) {
  fs::path empty = root_ / "platform";
  fs::create_directory(empty);
  for (std::vector<std::string> args : {std::vector<std::string>{"probe-show", "1"},
                                        {"log-show"},
                                        {"rls-get", "1", "1"},
                                        {"--json", "report-luns", "1"},
                                        {"tour"}}) {
    Result run = fcpdiag(args, {{"FCP_PLATFORM_DIR", empty.string()}});
    EXPECT_EQ(run.exit_code, 3) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(run.err,
              "fcpdiag: no FCP daemon listens at " + empty.string() + "/fcp.0.0.FCPIPC.sock\n");
    // Generous: an absent daemon must not wait for any timeout.
    EXPECT_LT(run.seconds, 10.0);
  }
}

TEST_F(Fcpdiag, SimulatorThatCannotBeRunGivesExit3) {
  Result run = fcpdiag({"--sim", "log-show"}, {{"FCPD_SIM", (root_ / "no-such-sim").string()}});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("cannot run fcpd-sim at " + (root_ / "no-such-sim").string()),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(Fcpdiag, ScenarioTheSimulatorRefusesGivesExit2) {
  fs::path bad = root_ / "bad.json";
  std::ofstream(bad) << "{\"switches\": 7}";
  Result run = fcpdiag({"--sim", bad.string(), "log-show"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("fcpdiag: fcpd-sim refused scenario " + bad.string()), std::string::npos)
      << run.err;
  // The simulator's own message names the file.
  EXPECT_NE(run.err.find(bad.string()), run.err.rfind(bad.string())) << run.err;
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
