// SPDX-License-Identifier: Apache-2.0
// fcpdiag watch against fcpd-sim: on a real pseudo-terminal (keys, the stop
// signals, the terminal put back, its width and TERM) and into a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "sim_harness.h"
#include "watch.h"

namespace {

namespace fs = std::filesystem;

// fcpd-sim in a private platform directory, which FCP_PLATFORM_DIR names
// for the programs this test starts, with its log of requests (--verbose)
// kept; one for each test, so that every test sees the scenario's first
// seconds (on climbing.json: nothing away).
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = simtest::tempDir();
    ASSERT_FALSE(dir_.empty());
    setenv("FCP_PLATFORM_DIR", dir_.c_str(), 1);
    // --sim starts this one (in a cross build, through its emulator).
    setenv("FCPD_SIM", FCPD_SIM_PATH, 1);
  }
  void TearDown() override {
    sim_.reset();
    fs::remove_all(dir_);
  }

  void startSim(const std::string &scenario = SCENARIO_DIR "/climbing.json") {
    log_path_ = dir_ + "/requests.log";
    simtest::SimOptions o;
    o.scenario = scenario;
    o.args = {"--verbose"};
    o.dir = dir_;
    o.stderr_path = log_path_;
    sim_ = simtest::SimDaemon::start(o);
    ASSERT_NE(sim_, nullptr);
  }

  std::string writeScenario(const std::string &json) {
    std::string path = dir_ + "/scenario.json";
    std::ofstream(path) << json;
    return path;
  }

  // Waits until the daemon has logged n requests whose line holds `what`.
  bool awaitLogged(const std::string &what, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log_path_);
      size_t seen = 0;
      for (std::string line; std::getline(in, line);) {
        seen += line.find(what) != std::string::npos ? 1 : 0;
      }
      if (seen >= n) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<simtest::SimDaemon> sim_;
  std::string dir_;
  std::string log_path_;
};

using fcptest::argvOf;

// How fcpdiag starts on the pty: TERM (null: unset), the terminal's width,
// the signals it starts with ignored.
struct PtySetup {
  const char *term = "xterm";
  unsigned short columns = 200;
  std::vector<int> ignored;
};

// fcpdiag on the slave side of a pty as its controlling terminal, in a
// session of its own, so that Ctrl-C typed on the master reaches it.
struct PtyRun {
  int master = -1;
  int slave = -1;  // kept open: the terminal's modes are read from it afterwards
  pid_t pid = -1;
  termios before{};

  explicit PtyRun(std::vector<std::string> args, const PtySetup &setup = PtySetup()) {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = setup.columns;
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
      if (setup.term != nullptr) {
        setenv("TERM", setup.term, 1);
      } else {
        unsetenv("TERM");
      }
      for (int sig : setup.ignored) {
        signal(sig, SIG_IGN);
      }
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

  // The terminal's modes are as they were before the program ran, and
  // for a table the cursor is shown again, after it was hidden.
  void expectTerminalRestored(bool table = true) {
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    if (table) {
      size_t hidden = out.find("\x1b[?25l");
      EXPECT_NE(hidden, std::string::npos);
      EXPECT_NE(out.find("\x1b[?25h", hidden), std::string::npos);
    }
  }

  // Reads whatever comes within ms: what a stopped program wrote last.
  void drain(int ms) { readUntil("\x01never", ms); }

  // The pid of fcpdiag's sampling child.
  pid_t child() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long c = -1;
    in >> c;
    return static_cast<pid_t>(c);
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
  startSim();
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
  startSim();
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

// fcpdiag with standard output into a pipe, or into the file out_path;
// standard error kept too.
struct PipeRun {
  int status = -1;
  std::string out;
  std::string err;
};

PipeRun runPiped(std::vector<std::string> args, const char *out_path = nullptr) {
  PipeRun run;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  args.insert(args.begin(), FCPDIAG_PATH);
  std::vector<char *> argv = argvOf(args);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);  // one that never ends fails, rather than holding the test
    int out_fd = out_path != nullptr ? open(out_path, O_WRONLY) : out_pipe[1];
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  for (int fd : {out_pipe[0], err_pipe[0]}) {
    std::string &into = fd == out_pipe[0] ? run.out : run.err;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      into.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  waitpid(pid, &run.status, 0);
  return run;
}

// Not a terminal: one timestamped line per device and sample, no escapes;
// the ports found by the scan (0 to 2 here).
TEST_F(WatchTest, PlainLinesIntoAPipe) {
  startSim();
  PipeRun run = runPiped({"watch", "--interval", "0.5", "--count", "3"});
  int status = run.status;
  const std::string &out = run.out;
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

// Each line of out as a JSON object (a pty's CR LF taken as a newline); a
// line that is not one fails the test.
std::vector<nlohmann::json> jsonLines(const std::string &out) {
  std::vector<nlohmann::json> docs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
    if (j.is_object()) {
      EXPECT_EQ(j.value("format_version", 0), 1) << line;
      EXPECT_EQ(j.value("command", ""), "watch") << line;
      docs.push_back(j);
    }
  }
  return docs;
}

// --json on a terminal that draws: JSON lines, never the table, one object
// per device and sample with the six counters and their change (none the
// first time); q still ends it.
TEST_F(WatchTest, JsonLinesOnATerminal) {
  startSim();
  PtyRun run({"--json", "watch", "--ports", "0,1", "--interval", "0.4"});
  ASSERT_TRUE(run.readUntil("\"sample\":2", 10000)) << run.out;
  ASSERT_TRUE(run.readUntil("\"sample\":3", 10000)) << run.out;
  ASSERT_EQ(write(run.master, "q", 1), 1);
  EXPECT_EQ(run.exitStatus(), 0) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  std::vector<nlohmann::json> docs = jsonLines(run.out);
  ASSERT_GE(docs.size(), 6u) << run.out;  // port 0's device and port 1's two, twice
  uint64_t crc_growth = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    const nlohmann::json &d = docs[i];
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d["sample"], i / 3 + 1);
    EXPECT_TRUE(d["answered"].get<bool>() && d["present"].get<bool>());
    for (const char *counter :
         {"link_fail", "loss_sync", "loss_sig", "prtc_err", "bad_word", "crc_err"}) {
      EXPECT_TRUE(d[counter].is_number_unsigned()) << counter;
      EXPECT_EQ(d["change"].is_null(), i < 3) << counter;
      if (i >= 3) {
        EXPECT_TRUE(d["change"][counter].is_number_unsigned()) << counter;
      }
    }
    if (d["fc_address"] == 0x010000 && i >= 3) {
      crc_growth += d["change"]["crc_err"].get<uint64_t>();
    }
  }
  EXPECT_GT(crc_growth, 0u);
  run.expectTerminalRestored(false);
}

// --json into a pipe: a sample the daemon does not answer is one line of its
// own, and a failure before the first sample one line too.
TEST_F(WatchTest, JsonLinesForNoAnswerAndForAFailure) {
  startSim(writeScenario(R"({
  "ports": [{"port": 0, "kind": "F_Port", "devices": [{"device_id": "0x010000", "alpa": 0}]}],
  "faults": [{"opcode": 16, "action": "close"}]
})"));
  PipeRun run = runPiped({"--json", "watch", "0", "--interval", "0.1", "--count", "2"});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  std::vector<nlohmann::json> docs = jsonLines(run.out);
  ASSERT_EQ(docs.size(), 2u) << run.out;
  for (const nlohmann::json &d : docs) {
    EXPECT_FALSE(d["answered"].get<bool>()) << d.dump();
    EXPECT_FALSE(d.contains("port")) << d.dump();
  }

  sim_.reset();  // nobody listens now
  run = runPiped({"--json", "watch", "0", "--count", "1"});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.err;
  docs = jsonLines(run.out);
  ASSERT_EQ(docs.size(), 1u) << run.out;
  EXPECT_EQ(docs[0]["exit_code"], 3);
  EXPECT_NE(docs[0]["error"].get<std::string>().find("no FCP daemon"), std::string::npos);
}

// --logfmt: the keys of the JSON lines as key=value, the changes once known.
TEST_F(WatchTest, LogfmtLines) {
  startSim();
  PipeRun run = runPiped({"watch", "0", "--logfmt", "--interval", "0.3", "--count", "2"});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  std::regex line_form(
      R"(time=\S+ sample=(\d) answered=true port=0 alpa=0 present=true fc_address=65536(?: [a-z_]+=\d+){6}((?: [a-z_]+_change=\d+){6})?)");
  std::istringstream in(run.out);
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
    EXPECT_EQ(m[1], std::to_string(n + 1));
    EXPECT_EQ(m[2].matched, n > 0) << line;
  }
  EXPECT_EQ(n, 2u) << run.out;
  run = runPiped({"--json", "watch", "--logfmt"});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2) << run.err;
}

// A daemon that never answers the walk: every sample hangs in flight.
constexpr const char *kHangingScenario = R"({
  "ports": [{"port": 0, "kind": "F_Port", "devices": [{"device_id": "0x010000", "alpa": 0}]}],
  "faults": [{"opcode": 16, "action": "no_reply"}]
})";

// Each way of ending it while a sample waits for a reply that never comes:
// it ends at once, for that cause, with the terminal put back.
TEST_F(WatchTest, EveryEndWhileASampleHangs) {
  startSim(writeScenario(kHangingScenario));
  struct {
    const char *how;
    const char *key;  // typed on the terminal; else:
    int sig;          // sent to fcpdiag, or with 0 to its sampling child
    int status;
  } cases[] = {
      {"q", "q", 0, 0},
      {"Ctrl-C", "\x03", 0, 130},
      {"Ctrl-\\", "\x1c", 0, 131},
      {"SIGTERM", nullptr, SIGTERM, 143},
      {"SIGHUP", nullptr, SIGHUP, 129},
      {"the sampling process killed", nullptr, 0, 3},
  };
  size_t hung = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    PtyRun run({"watch", "0", "--interval", "0.1"});
    ASSERT_TRUE(awaitLogged("opcode 16 rls-next", ++hung));
    if (c.key != nullptr) {
      ASSERT_EQ(write(run.master, c.key, 1), 1);
    } else if (c.sig != 0) {
      kill(run.pid, c.sig);
    } else {
      pid_t child = run.child();
      ASSERT_GT(child, 0);
      kill(child, SIGKILL);
    }
    EXPECT_EQ(run.exitStatus(), c.status) << run.out;
    EXPECT_EQ(run.out.find("sample 1"), std::string::npos) << run.out;
    run.expectTerminalRestored();
    if (c.status == 3) {
      EXPECT_NE(run.out.find("sampling process ended"), std::string::npos) << run.out;
    }
  }
}

// Started with SIGHUP and SIGINT ignored (nohup, a background job), it
// keeps them ignored, also under --sim; q still ends it.
TEST_F(WatchTest, SignalsIgnoredAtTheStartStayIgnored) {
  startSim();
  PtySetup setup;
  setup.ignored = {SIGHUP, SIGINT};
  for (std::vector<std::string> args :
       {std::vector<std::string>{"watch", "1", "--interval", "0.2"},
        {"--sim=" SCENARIO_DIR "/climbing.json", "watch", "1", "--interval", "0.2"}}) {
    SCOPED_TRACE(args[0]);
    PtyRun run(args, setup);
    ASSERT_TRUE(run.readUntil("sample 1", 10000)) << run.out;
    kill(run.pid, SIGHUP);
    kill(run.pid, SIGINT);
    ASSERT_EQ(write(run.master, "\x03", 1), 1);
    ASSERT_EQ(write(run.master, "q", 1), 1);
    EXPECT_EQ(run.exitStatus(), 0) << run.out;
    run.expectTerminalRestored();
  }
}

// A terminal that cannot draw (TERM dumb, empty or unset) gets the plain
// lines, without a single escape; keys still work.
TEST_F(WatchTest, PlainLinesOnATerminalThatCannotDraw) {
  startSim();
  for (const char *term : {"dumb", "", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(term != nullptr ? term : "unset");
    PtySetup setup;
    setup.term = term;
    PtyRun run({"watch", "0", "--interval", "0.2"}, setup);
    ASSERT_TRUE(run.readUntil("crc_err 1", 10000)) << run.out;
    ASSERT_TRUE(run.readUntil("+", 10000)) << run.out;  // a second sample
    ASSERT_EQ(write(run.master, "q", 1), 1);
    EXPECT_EQ(run.exitStatus(), 0) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" port 0 alpa 0x00 fc_address 0x010000 link_fail 0 "), std::string::npos)
        << run.out;
    run.expectTerminalRestored(false);
  }
}

// The lines of the last frame, escape sequences taken out.
std::vector<std::string> lastFrame(const std::string &out) {
  size_t at = out.rfind("\x1b[H\x1b[2J");
  std::string frame = at == std::string::npos ? "" : out.substr(at + 7);
  frame = std::regex_replace(frame, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
  std::vector<std::string> lines;
  std::istringstream in(frame);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(line);
  }
  return lines;
}

// The table fits the terminal's width: the wide one on a wide terminal, a
// narrower one below its width, and a new size redraws the frame shown
// (no new sample is taken for it).
TEST_F(WatchTest, TableFitsTheWidthAndRedrawsOnResize) {
  startSim();
  PtyRun run({"watch", "--interval", "3600"});
  ASSERT_TRUE(run.readUntil("0x010201", 10000)) << run.out;
  // The wide layout has a device on one line; the narrower one its counts
  // over their changes, with the FC address below the port.
  struct {
    unsigned short columns;
    const char *head;    // how the layout's heading starts
    const char *device;  // how a line of port 0's device starts
  } cases[] = {{200, "PORT AL_PA  FC_ADDR ", "   0  0x00 0x010000 "},
               {80, "PORT AL_PA  LINK FAIL", "  0x010000"},
               {40, "PORT AL_PA", "  0x010000"}};
  size_t frames = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.columns);
    if (frames > 1) {
      winsize ws{};
      ws.ws_row = 40;
      ws.ws_col = c.columns;
      ASSERT_EQ(ioctl(run.master, TIOCSWINSZ, &ws), 0);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (countOf(run.out, "\x1b[H\x1b[2J") < frames &&
             std::chrono::steady_clock::now() < deadline) {
        run.drain(50);
      }
    }
    run.drain(100);  // the rest of the frame
    ASSERT_EQ(countOf(run.out, "\x1b[H\x1b[2J"), frames) << run.out;
    std::vector<std::string> lines = lastFrame(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_NE(lines[0].find("sample 1 "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind(c.head, 0), 0u) << lines[1];
    bool device = false;
    for (const std::string &line : lines) {
      EXPECT_LE(line.size(), c.columns) << line;
      device = device || line.rfind(c.device, 0) == 0;
    }
    EXPECT_TRUE(device) << run.out;
    ++frames;
  }
  ASSERT_EQ(write(run.master, "q", 1), 1);
  EXPECT_EQ(run.exitStatus(), 0) << run.out;
  EXPECT_EQ(run.out.find("sample 2"), std::string::npos) << run.out;
  run.expectTerminalRestored();
}

// A counter that wraps past 2^32 between samples: its change is what it
// grew by, modulo 2^32. The daemon adds 3 each time it reports the CRC
// count, twice a sample (the walk and the device's counters).
TEST_F(WatchTest, ACounterCrossing2To32) {
  startSim(writeScenario(R"({"ports": [{"port": 0, "kind": "F_Port", "devices": [
    {"device_id": "0x010000", "alpa": 0,
     "rls": {"link_fail": 4294967295, "crc_err": {"value": 4294967290, "per_request": 3}}}]}]})"));
  PipeRun run = runPiped({"watch", "0", "--interval", "0.1", "--count", "3"});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  std::vector<std::string> tails;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    tails.push_back(line.substr(line.find(" link_fail")));
  }
  const std::string same = " loss_sync 0 +0 loss_sig 0 +0 prtc_err 0 +0 bad_word 0 +0";
  EXPECT_EQ(tails, (std::vector<std::string>{
                       " link_fail 4294967295 - loss_sync 0 - loss_sig 0 - prtc_err 0 - bad_word "
                       "0 - crc_err 4294967293 -",
                       " link_fail 4294967295 +0" + same + " crc_err 3 +6",
                       " link_fail 4294967295 +0" + same + " crc_err 9 +6",
                   }))
      << run.out;
}

// Output that cannot be written ends it with 5 and says why, rather than
// sampling on for nobody.
TEST_F(WatchTest, OutputThatCannotBeWrittenEndsIt) {
  startSim();
  PipeRun run = runPiped({"watch", "0", "--interval", "0.1"}, "/dev/full");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 5) << run.status;
  EXPECT_NE(run.err.find("cannot write the output"), std::string::npos) << run.err;
  EXPECT_EQ(countOf(run.err, "cannot write"), 1u) << run.err;
}

// After a sample that took longer than the interval, the next one falls on
// the first tick not yet passed: missed ticks are skipped, never made up
// with samples back to back.
TEST(WatchSchedule, MissedTicksAreSkipped) {
  struct {
    uint64_t last;
    int64_t elapsed;  // since the first sample, in units of a hundredth of the interval
    uint64_t next;
  } ticks[] = {{0, 30, 1}, {0, 100, 1}, {0, 101, 2}, {4, 420, 5}, {4, 950, 10}, {7, 0, 8}};
  for (const auto &t : ticks) {
    EXPECT_EQ(fcpdiag::nextTick(t.last, t.elapsed, 100), t.next) << t.last << " " << t.elapsed;
  }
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
