// SPDX-License-Identifier: Apache-2.0
// fcpdiag watch against fcpd-sim on the climbing scenario: on a real
// pseudo-terminal (keys, Ctrl-C, the terminal put back) and into a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "sim_harness.h"

namespace {

namespace fs = std::filesystem;

// fcpd-sim on climbing.json, whose platform directory FCP_PLATFORM_DIR names
// for the programs this test starts; one for each test, so that every test
// sees the scenario's first seconds (nothing away).
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = simtest::SimDaemon::start(SCENARIO_DIR "/climbing.json");
    ASSERT_NE(sim_, nullptr);
    setenv("FCP_PLATFORM_DIR", sim_->dir().c_str(), 1);
  }
  void TearDown() override { sim_.reset(); }

  std::unique_ptr<simtest::SimDaemon> sim_;
};

using fcptest::argvOf;

// fcpdiag on the slave side of a pty as its controlling terminal, in a
// session of its own, so that Ctrl-C typed on the master reaches it.
struct PtyRun {
  int master = -1;
  int slave = -1;  // kept open: the terminal's modes are read from it afterwards
  pid_t pid = -1;
  termios before{};

  explicit PtyRun(std::vector<std::string> args) {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 200;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    tcgetattr(slave, &before);
    args.insert(args.begin(), FCPDIAG_PATH);
    std::vector<char *> argv = argvOf(args);
    pid = fork();
    if (pid == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, STDIN_FILENO);
      dup2(slave, STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
      close(master);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~PtyRun() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(master);
    close(slave);
  }

  // Reads what the program wrote until `want` appears or timeout_ms pass.
  bool readUntil(const std::string &want, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      pollfd p = {master, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
        return false;
      }
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) {
        return false;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status once it ends, reading on meanwhile; -1 after 10 s.
  int exitStatus() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        readUntil("\x01never", 100);  // what is left in the pty
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      readUntil("\x01never", 50);
    }
    return -1;
  }

  // The terminal's modes are as they were before the program ran.
  void expectTerminalRestored() {
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    // The cursor is shown again, after it was hidden.
    size_t hidden = out.find("\x1b[?25l");
    EXPECT_NE(hidden, std::string::npos);
    EXPECT_NE(out.find("\x1b[?25h", hidden), std::string::npos);
  }

  std::string out;
};

size_t countOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(WatchTest, TerminalTableRedrawnInPlaceUntilCount) {
  PtyRun run({"watch", "--ports", "0,1", "--interval", "0.4", "--count", "4"});
  EXPECT_EQ(run.exitStatus(), 0) << run.out;
  // Four frames, each from the top left of a cleared screen.
  EXPECT_EQ(countOf(run.out, "\x1b[H\x1b[2J"), 4u) << run.out;
  EXPECT_NE(run.out.find("sample 4"), std::string::npos);
  std::string last = run.out.substr(run.out.rfind("\x1b[H\x1b[2J"));
  EXPECT_NE(last.find("LINK FAIL"), std::string::npos);
  // Port 0's CRC count climbs by 5 a second: changed, so marked; port 1's
  // first device does not move.
  std::istringstream rows(last);
  std::string climbing, still;
  for (std::string line; std::getline(rows, line);) {
    if (line.find("0x010000") != std::string::npos) {
      climbing = line;
    }
    if (line.find("0x010101") != std::string::npos) {
      still = line;
    }
  }
  EXPECT_NE(climbing.find("*"), std::string::npos) << climbing;
  EXPECT_NE(climbing.find("\x1b[7m"), std::string::npos) << climbing;
  EXPECT_EQ(still.find("*"), std::string::npos) << still;
  EXPECT_NE(still.find("+0"), std::string::npos) << still;
  run.expectTerminalRestored();
}

TEST_F(WatchTest, QuitsOnQAndOnCtrlC) {
  struct {
    const char *key;
    int status;
  } cases[] = {{"q", 0}, {"\x03", 130}};
  for (const auto &c : cases) {
    PtyRun run({"watch", "1", "--interval", "0.2"});
    ASSERT_TRUE(run.readUntil("sample 2", 10000)) << run.out;
    ASSERT_EQ(write(run.master, c.key, 1), 1);
    EXPECT_EQ(run.exitStatus(), c.status) << run.out;
    run.expectTerminalRestored();
  }
}

// Not a terminal: one timestamped line per device and sample, no escapes;
// the ports found by the scan (0 to 2 here).
TEST_F(WatchTest, PlainLinesIntoAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> args = {FCPDIAG_PATH, "watch", "--interval", "0.5", "--count", "3"};
  std::vector<char *> argv = argvOf(args);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  std::regex line_form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d port (\d+) alpa 0x([0-9a-f]{2}) fc_address 0x([0-9a-f]{6})((?: \w+ \d+ (?:-|\+\d+)){6}))");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 12u) << out;  // 4 devices, 3 samples
  unsigned long crc_growth = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line_form)) << lines[i];
    bool first_sample = i < 4;
    EXPECT_EQ(m[4].str().find('+') == std::string::npos, first_sample) << lines[i];
    if (m[3] == "010000" && !first_sample) {
      crc_growth += std::stoul(m[4].str().substr(m[4].str().rfind('+') + 1));
    }
  }
  EXPECT_GT(crc_growth, 0u) << out;
  EXPECT_NE(out.find("port 2 alpa 0x01 fc_address 0x010201"), std::string::npos);
}

TEST_F(WatchTest, UsageErrors) {
  for (std::vector<std::string> args : {std::vector<std::string>{"watch", "--interval", "0"},
                                        {"watch", "--count", "0"},
                                        {"watch", "--ports", "3-1"},
                                        {"watch", "1", "--ports", "2"},
                                        {"watch", "x"}}) {
    args.insert(args.begin(), FCPDIAG_PATH);
    std::vector<char *> argv = argvOf(args);
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[2];
  }
}

}  // namespace
