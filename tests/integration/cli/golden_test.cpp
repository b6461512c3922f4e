// SPDX-License-Identifier: Apache-2.0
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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "sim_harness.h"

namespace {

namespace fs = std::filesystem;

const char kDefaultScenario[] = SCENARIO_DIR "/default.json";

std::vector<std::string> fcpdiagCommand(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {FCPDIAG_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

using fcptest::Child;
using fcptest::collect;
using fcptest::readFile;
using fcptest::Result;
using fcptest::runProcess;
using fcptest::spawn;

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

// A test's name from its case's name: letters and digits kept.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info) {
  std::string name = info.param.name;
  for (char &ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) {
      ch = '_';
    }
  }
  return name;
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
    sim_ = FCPD_SIM_PATH;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::map<std::string, std::string> env() const {
    return {{"FCPD_SIM", sim_.string()}, {"TMPDIR", tmp_.string()},
            {"FCP_PLATFORM_DIR", ""},    {"FCP_NODE", ""},
            {"FCP_SWITCH", ""},          {"FCP_TRACE_LEVEL", ""},
            {"FCP_TRACE_FILE", ""},      {"FCP_INQUIRY_TIMEOUT_MS", ""}};
  }

  Result fcpdiag(const std::vector<std::string> &args,
                 std::map<std::string, std::string> extra = {}) const {
    std::vector<std::string> argv = fcpdiagCommand(args);
    std::map<std::string, std::string> e = env();
    for (auto &[k, v] : extra) {
      e[k] = v;
    }
    return runProcess(argv, e);
  }

  bool tmpEmpty() const { return fs::is_empty(tmp_); }

  fs::path root_;
  fs::path tmp_;
  fs::path sim_;  // what FCPD_SIM names
};

struct GoldenCase {
  const char *name;
  std::vector<std::string> args;  // after "--sim"
  int exit_code;
};

// Every subcommand in text and JSON against the default scenario, and the
// answers that go wrong.
const GoldenCase kGoldenCases[] = {
    // Displays: the loop port, the F_Port, the offline and other ports, and
    // a port the daemon does not know.
    {"probe-show-1", {"probe-show", "1"}, 0},
    {"probe-show-0", {"probe-show", "0"}, 0},
    {"probe-show-2-offline", {"probe-show", "2"}, 0},
    {"probe-show-3-offline", {"probe-show", "3"}, 0},
    {"probe-show-4-other", {"probe-show", "4"}, 0},
    {"probe-show-9-absent", {"probe-show", "9"}, 0},
    {"probe-show-1.json", {"--json", "probe-show", "1"}, 0},
    {"port-info-1", {"port-info", "1"}, 0},
    {"port-info-0", {"port-info", "0"}, 0},
    {"port-info-9-absent", {"port-info", "9"}, 3},
    {"port-info-1.json", {"--json", "port-info", "1"}, 0},
    {"port-debug-1-1", {"port-debug", "1", "1"}, 0},
    {"port-debug-1-2-refused", {"port-debug", "1", "2"}, 1},
    {"port-debug-9-absent", {"port-debug", "9", "1"}, 1},
    {"port-debug-1-2.json", {"--json", "port-debug", "1", "2"}, 1},
    {"rls-show-1", {"rls-show", "1"}, 0},
    {"rls-show-4-other", {"rls-show", "4"}, 0},
    {"rls-show-9-absent", {"rls-show", "9"}, 1},
    {"rls-show-1.json", {"--json", "rls-show", "1"}, 0},
    {"rls-dbg-1-3", {"rls-dbg", "1", "3"}, 0},
    {"rls-dbg-1-0", {"rls-dbg", "1", "0"}, 0},
    {"rls-dbg-1-minus-1", {"rls-dbg", "1", "-1"}, 0},
    {"rls-dbg-1-3.json", {"--json", "rls-dbg", "1", "3"}, 0},
    {"log-show", {"log-show"}, 0},
    {"log-show.json", {"--json", "log-show"}, 0},
    {"log-clear", {"log-clear"}, 0},
    {"log-clear.json", {"--json", "log-clear"}, 0},
    // Controls and queries: success, and the daemon's refusals.
    {"log-enable", {"log-enable"}, 0},
    {"log-enable.json", {"--json", "log-enable", "0x1"}, 0},
    {"log-disable", {"log-disable"}, 0},
    {"log-disable.json", {"--json", "log-disable", "1"}, 0},
    {"rls-get-1-1", {"rls-get", "1", "0x01"}, 0},
    {"rls-get-1-1.json", {"--json", "rls-get", "1", "1"}, 0},
    {"rls-get-1-4-gone", {"rls-get", "1", "0x04"}, 1},
    {"rls-get-9-1-absent.json", {"--json", "rls-get", "9", "1"}, 1},
    {"rls-get-port-max-absent.json", {"--json", "rls-get", "0xffffffff", "1"}, 1},
    {"rls-walk", {"rls-walk"}, 0},
    {"rls-walk.json", {"--json", "rls-walk"}, 0},
    {"inquiry-tape", {"inquiry", "0x010108"}, 0},
    {"inquiry-array", {"inquiry", "0x010000"}, 0},
    {"inquiry-tape.json", {"--json", "inquiry", "0x010108"}, 0},
    {"inquiry-array-300-hex", {"--hex", "inquiry", "0x010000", "300"}, 0},
    {"inquiry-invalid-entry", {"inquiry", "0x0101e8"}, 1},
    {"inquiry-invalid-entry.json", {"--json", "inquiry", "0x0101e8"}, 1},
    {"scsi-inquiry-1-1", {"scsi-inquiry", "1", "0x01"}, 0},
    {"scsi-inquiry-1-f-changer", {"scsi-inquiry", "1", "0x0f"}, 0},
    {"scsi-inquiry-1-1.json", {"--json", "scsi-inquiry", "1", "1"}, 0},
    {"scsi-inquiry-0-0-hex", {"--hex", "scsi-inquiry", "0", "0"}, 0},
    {"scsi-inquiry-1-4-gone", {"scsi-inquiry", "1", "4"}, 1},
    {"scsi-inquiry-1-4-gone.json", {"--json", "scsi-inquiry", "1", "4"}, 1},
    {"report-luns-flat", {"report-luns", "0x010000"}, 0},
    {"report-luns-peripheral", {"report-luns", "0x010108"}, 0},
    {"report-luns-logical-unit", {"report-luns", "0x01010f"}, 0},
    {"report-luns-flat.json", {"--json", "report-luns", "0x010000"}, 0},
    {"report-luns-peripheral-hex.json", {"--json", "--hex", "report-luns", "0x010108"}, 0},
    {"report-luns-gone", {"report-luns", "0x010104"}, 1},
    {"dev-types-6", {"dev-types", "6"}, 0},
    {"dev-types-8-past-end", {"dev-types", "8"}, 0},
    {"dev-types-6.json", {"--json", "dev-types", "6"}, 0},
    {"tour", {"tour"}, 0},
    {"tour.json", {"--json", "tour"}, 0},
};

class GoldenOutput : public Fcpdiag, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenOutput, MatchesTheGoldenFiles) {
  const GoldenCase &c = GetParam();
  std::vector<std::string> args = {std::string("--sim=") + kDefaultScenario};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Result run = fcpdiag(args);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  expectGolden(std::string(c.name) + ".out", run.out);
  expectGolden(std::string(c.name) + ".err", run.err);
  EXPECT_TRUE(tmpEmpty()) << "fcpdiag left its platform directory behind";
}

INSTANTIATE_TEST_SUITE_P(DefaultScenario, GoldenOutput, ::testing::ValuesIn(kGoldenCases),
                         caseName<GoldenCase>);

// Every JSON document in the golden files (which hold every kind fcpdiag
// prints: a display, a query, a control, a failure, the tour) names its
// format version first, and every key at every depth is snake_case.
void expectSnakeCaseKeys(const nlohmann::ordered_json &j, const std::string &where) {
  static const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      EXPECT_TRUE(std::regex_match(it.key(), snake)) << where << ": key " << it.key();
      expectSnakeCaseKeys(it.value(), where + "/" + it.key());
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) {
      expectSnakeCaseKeys(j[i], where + "/" + std::to_string(i));
    }
  }
}

TEST(GoldenJson, EveryDocumentHasItsFormatVersionAndSnakeCaseKeys) {
  size_t documents = 0;
  for (const fs::directory_entry &entry : fs::directory_iterator(GOLDEN_DIR)) {
    std::string name = entry.path().filename();
    if (name.size() < 9 || name.compare(name.size() - 9, 9, ".json.out") != 0) {
      continue;
    }
    nlohmann::ordered_json j =
        nlohmann::ordered_json::parse(readFile(entry.path()).value_or(""), nullptr, false);
    ASSERT_TRUE(j.is_object()) << name;
    ASSERT_FALSE(j.empty()) << name;
    EXPECT_EQ(j.begin().key(), "format_version") << name;
    EXPECT_EQ(j.begin().value(), 1) << name;
    expectSnakeCaseKeys(j, name);
    ++documents;
  }
  EXPECT_GE(documents, 25u);  // the directory was found and read
}

// Bad arguments: a message on standard error, nothing on standard output
// (a JSON object with --json), exit 2, and no simulator started.
const GoldenCase kUsageCases[] = {
    {"usage-not-a-number", {"--sim", "probe-show", "one"}, 2},
    {"usage-trailing-junk", {"rls-get", "1", "0x1g"}, 2},
    {"usage-missing-argument", {"rls-get", "1"}, 2},
    {"usage-unknown-subcommand", {"probe-shw", "1"}, 2},
    {"usage-unknown-subcommand-after-sim", {"--sim", "probe-shw", "1"}, 2},
    {"usage-misspelt-subcommand-after-sim", {"--sim", "tuor"}, 2},
    {"usage-no-subcommand", {}, 2},
    {"usage-port-out-of-range", {"probe-show", "2147483648"}, 2},
    {"usage-alpa-out-of-range", {"rls-get", "1", "256"}, 2},
    {"usage-rls-get-negative-port", {"rls-get", "-1", "1"}, 2},
    {"usage-rls-get-port-out-of-range", {"rls-get", "0x100000000", "1"}, 2},
    {"usage-negative-id", {"inquiry", "-1"}, 2},
    {"usage-inquiry-len-too-small", {"inquiry", "1", "254"}, 2},
    {"usage-extra-argument", {"probe-show", "1", "2"}, 2},
    {"usage-missing-scenario", {"--sim=/nonexistent/scenario.json", "log-show"}, 2},
    {"usage-scenario-after-bare-sim", {"--sim", "/nonexistent/scenario.json", "log-show"}, 2},
    {"usage-sim-names-no-file", {"--sim=", "log-show"}, 2},
    {"usage-dev-types-0", {"dev-types", "0"}, 2},
    {"usage-dev-types-past-the-request-limit", {"dev-types", "32762"}, 2},
    {"usage-node-not-a-number", {"--node", "one", "log-show"}, 2},
    {"usage-switch-out-of-range.json", {"--json", "--switch", "0x10000", "log-show"}, 2},
};

class UsageError : public Fcpdiag, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(UsageError, MessageOnStandardErrorAndExit2) {
  const GoldenCase &c = GetParam();
  Result run = fcpdiag(c.args);
  EXPECT_EQ(run.exit_code, c.exit_code);
  // With --json the failure is a JSON object too.
  expectGolden(std::string(c.name) + ".out", run.out);
  expectGolden(std::string(c.name) + ".err", run.err);
  EXPECT_TRUE(tmpEmpty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, UsageError, ::testing::ValuesIn(kUsageCases),
                         caseName<GoldenCase>);

// Results that the library gives both for a failed exchange and for a
// daemon's status: the daemon's status (a fault replaces it) exits 1 and
// names the status, a daemon that hangs up exits 3 and says so.
struct AmbiguousCase {
  const char *name;
  const char *faults;  // "faults" added to the default scenario
  std::vector<std::string> args;
  int exit_code;
};

const AmbiguousCase kAmbiguousCases[] = {
    {"ambiguous-log-enable-refused",
     R"([{"opcode": 13, "action": "status", "status": 5}])",
     {"log-enable"},
     1},
    {"ambiguous-log-enable-hung-up", R"([{"opcode": 13, "action": "close"}])", {"log-enable"}, 3},
    {"ambiguous-log-disable-refused.json",
     R"([{"opcode": 12, "action": "status", "status": -1}])",
     {"--json", "log-disable"},
     1},
    {"ambiguous-rls-get-status-3.json",
     R"([{"opcode": 1, "action": "status", "status": 3}])",
     {"--json", "rls-get", "1", "1"},
     1},
    {"ambiguous-rls-get-hung-up",
     R"([{"opcode": 1, "action": "close"}])",
     {"rls-get", "1", "1"},
     3},
    {"ambiguous-rls-get-wrong-size",
     R"([{"opcode": 1, "action": "reply_bytes", "bytes": 20}])",
     {"rls-get", "1", "1"},
     3},
    {"ambiguous-log-clear-hung-up.json",
     R"([{"opcode": 14, "action": "close"}])",
     {"--json", "log-clear"},
     3},
    {"ambiguous-log-clear-refused",
     R"([{"opcode": 14, "action": "status", "status": -1}])",
     {"log-clear"},
     1},
    {"ambiguous-log-show-refused",
     R"([{"opcode": 12, "action": "status", "status": -1}])",
     {"log-show"},
     1},
    {"ambiguous-log-show-dump-cut",
     R"([{"opcode": 11, "action": "close", "skip": 3}])",
     {"log-show"},
     3},
    {"ambiguous-probe-show-no-answer",
     R"([{"opcode": 3, "action": "no_reply"}])",
     {"probe-show", "1"},
     3},
    {"ambiguous-rls-walk-status-3",
     R"([{"opcode": 16, "action": "status", "status": 3, "skip": 2}])",
     {"rls-walk"},
     1},
    {"ambiguous-inquiry-status-minus-1",
     R"([{"opcode": 2, "action": "status", "status": -1}])",
     {"inquiry", "0x010108"},
     1},
    {"ambiguous-inquiry-hung-up",
     R"([{"opcode": 2, "action": "close"}])",
     {"inquiry", "0x010108"},
     3},
    {"ambiguous-scsi-inquiry-status-minus-1.json",
     R"([{"opcode": 17, "action": "status", "status": -1}])",
     {"--json", "scsi-inquiry", "1", "4"},
     1},
    {"ambiguous-scsi-inquiry-hung-up",
     R"([{"opcode": 17, "action": "close"}])",
     {"scsi-inquiry", "1", "1"},
     3},
    {"ambiguous-report-luns-status-minus-3",
     R"([{"opcode": 18, "action": "status", "status": -3}])",
     {"report-luns", "0x010104"},
     3},
    {"ambiguous-report-luns-hung-up",
     R"([{"opcode": 18, "action": "close"}])",
     {"report-luns", "0x010000"},
     3},
};

class AmbiguousResult : public Fcpdiag, public ::testing::WithParamInterface<AmbiguousCase> {};

TEST_P(AmbiguousResult, NamesTheTrueCause) {
  const AmbiguousCase &c = GetParam();
  std::string base = readFile(kDefaultScenario).value_or("");
  ASSERT_EQ(base.find("\"faults\""), std::string::npos);
  ASSERT_EQ(base.find('{'), 0u);
  fs::path scenario = root_ / "faults.json";
  std::ofstream(scenario) << "{\"faults\": " << c.faults << "," << base.substr(1);
  std::vector<std::string> args = {"--sim=" + scenario.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Result run = fcpdiag(args);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  expectGolden(std::string(c.name) + ".out", run.out);
  expectGolden(std::string(c.name) + ".err", run.err);
  EXPECT_TRUE(tmpEmpty());
}

INSTANTIATE_TEST_SUITE_P(Faults, AmbiguousResult, ::testing::ValuesIn(kAmbiguousCases),
                         caseName<AmbiguousCase>);

// The tool's help has the exit codes; a subcommand's has its own text and
// points to the tool's.
TEST_F(Fcpdiag, HelpListsTheExitCodesAndEachSubcommandPointsThere) {
  Result run = fcpdiag({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  for (const char *text : {"Exit codes:", "3  the exchange failed", "4  access", "5  the output",
                           "--sim=FILE", "--node", "rls-get"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"rls-get", "--help"}, {"tour", "--help"}}) {
    run = fcpdiag(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.find("Exit codes:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Run 'fcpdiag --help' for the global options"), std::string::npos)
        << run.out;
  }
  EXPECT_NE(fcpdiag({"rls-get", "--help"}).out.find("ALPA"), std::string::npos);
  run = fcpdiag({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.rfind("fcpdiag ", 0), 0u) << run.out;
}

// The socket goes in TMPDIR/fcpdiag-sim-XXXXXX/fcp.0.0.FCPIPC.sock, at most
// 107 bytes: the longest TMPDIR that fits works, one byte more is refused
// before fcpd-sim starts.
TEST_F(Fcpdiag, TmpdirTooLongForTheSocketIsRefusedUpFront) {
  const size_t kLongest = 107 - std::strlen("/fcpdiag-sim-XXXXXX/fcp.0.0.FCPIPC.sock");
  for (size_t len : {kLongest, kLongest + 1}) {
    std::string dir = tmp_.string() + "/";
    dir += std::string(len - dir.size(), 'd');
    ASSERT_EQ(dir.size(), len);
    fs::create_directory(dir);
    Result run = fcpdiag({"--sim", "log-clear"}, {{"TMPDIR", dir}});
    if (len == kLongest) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.exit_code, 3);
      EXPECT_EQ(run.err, "fcpdiag: TMPDIR is too long for --sim: the socket " + dir +
                             "/fcpdiag-sim-XXXXXX/fcp.0.0.FCPIPC.sock would exceed 107 bytes; "
                             "set TMPDIR to a shorter directory\n");
    }
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove(dir);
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
    std::string cause = "no FCP daemon listens at " + empty.string() + "/fcp.0.0.FCPIPC.sock";
    EXPECT_EQ(run.exit_code, 3) << args[0];
    EXPECT_EQ(run.out, args[0] == "--json"
                           ? "{\n  \"format_version\": 1,\n  \"command\": \"report-luns\",\n  "
                             "\"error\": \"" +
                                 cause + "\",\n  \"exit_code\": 3\n}\n"
                           : "")
        << args[0];
    EXPECT_EQ(run.err, "fcpdiag: " + cause + "\n");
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
  Result run = fcpdiag({"--sim=" + bad.string(), "log-show"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("fcpdiag: fcpd-sim refused scenario " + bad.string()), std::string::npos)
      << run.err;
  // The simulator's own message names the file.
  EXPECT_NE(run.err.find(bad.string()), run.err.rfind(bad.string())) << run.err;
  EXPECT_TRUE(tmpEmpty());
}

// One fcpd-sim of the test's own in dir, for a series of fcpdiag runs;
// prefix: a program that runs it (setpriv ... --).
std::unique_ptr<simtest::SimDaemon> startSim(const fs::path &dir,
                                             std::vector<std::string> prefix = {}) {
  simtest::SimOptions options;
  options.scenario = kDefaultScenario;
  options.dir = dir.string();
  options.prefix = std::move(prefix);
  return simtest::SimDaemon::start(options);
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// Logging off, clear, on again: the controls seen working together through
// the dump of the same daemon.
TEST_F(Fcpdiag, EventLogControlsActOnTheDaemonsLog) {
  fs::path dir = root_ / "platform";
  fs::create_directory(dir);
  auto sim = startSim(dir);
  ASSERT_NE(sim, nullptr);
  auto run = [&](std::vector<std::string> args) {
    return fcpdiag(args, {{"FCP_PLATFORM_DIR", dir.string()}});
  };
  std::vector<std::string> full = lines(run({"log-show"}).out);
  ASSERT_GT(full.size(), 2u);
  const std::vector<std::string> header(full.begin(), full.begin() + 2);

  EXPECT_EQ(run({"log-clear"}).exit_code, 0);
  Result off = run({"log-disable"});
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.out, "log-disable flag 0x1: result 0\n");
  // With logging off, a fresh INQUIRY leaves no trace in the log.
  EXPECT_EQ(run({"scsi-inquiry", "1", "1"}).exit_code, 0);
  EXPECT_EQ(lines(run({"log-show"}).out), header);

  // The dump switches logging on again when it is done.
  EXPECT_EQ(run({"scsi-inquiry", "1", "1"}).exit_code, 0);
  std::vector<std::string> after = lines(run({"log-show"}).out);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_NE(after[2].find(" SndINQ "), std::string::npos) << after[2];
  EXPECT_NE(after[3].find(" INQRsp "), std::string::npos) << after[3];
}

bool processRunningWith(const std::string &word) {
  for (const auto &entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::optional<std::string> cmdline = readFile(entry.path() / "cmdline");
    if (cmdline && cmdline->find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Waits until the private simulator of a run under tmp listens; its
// directory, or an empty path.
fs::path waitForPrivateSocket(const fs::path &tmp) {
  // Other files come and go under tmp (a sanitizer's scratch files): an
  // entry that vanishes while it is read is skipped, not an error.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    for (fs::directory_iterator d(tmp, ec), end; !ec && d != end; d.increment(ec)) {
      if (!d->is_directory(ec) || d->is_symlink(ec)) {
        continue;
      }
      for (fs::directory_iterator f(d->path(), ec); !ec && f != end; f.increment(ec)) {
        if (f->path().extension() == ".sock") {
          return d->path();
        }
      }
      ec.clear();
    }
    usleep(10000);
  }
  return {};
}

// Killed in the middle of an exchange, fcpdiag still stops its simulator
// and removes the platform directory, then dies of the same signal.
TEST_F(Fcpdiag, SignalStopsThePrivateSimulatorAndRemovesItsDirectory) {
  fs::path slow = root_ / "slow-luns.json";
  std::ofstream(slow) << R"({"faults": [{"opcode": 18, "action": "delay", "delay_ms": 20000}]})";
  for (int sig : {SIGTERM, SIGINT}) {
    Child child = spawn(fcpdiagCommand({"--sim=" + slow.string(), "report-luns", "1"}), env());
    // Wait for the simulator's socket, then a little for the request.
    ASSERT_FALSE(waitForPrivateSocket(tmp_).empty());
    usleep(300000);
    ASSERT_TRUE(processRunningWith(slow.string()));
    kill(child.pid, sig);
    Result run = collect(child, 30);
    EXPECT_EQ(run.term_signal, sig) << run.err;
    EXPECT_LT(run.seconds, 15.0);
    EXPECT_TRUE(tmpEmpty());
    EXPECT_FALSE(processRunningWith(slow.string()));
  }
}

// Signals that the caller ignores (nohup, a background job) stay ignored:
// the command finishes as if they never came.
TEST_F(Fcpdiag, IgnoredSignalsDoNotStopTheRun) {
  fs::path slow = root_ / "slow-clear.json";
  std::ofstream(slow) << R"({"faults": [{"opcode": 14, "action": "delay", "delay_ms": 1500}]})";
  Child child = spawn(fcpdiagCommand({"--json", "--sim=" + slow.string(), "log-clear"}), env(),
                      {SIGINT, SIGHUP});
  ASSERT_FALSE(waitForPrivateSocket(tmp_).empty());
  usleep(300000);
  kill(child.pid, SIGINT);
  kill(child.pid, SIGHUP);
  Result run = collect(child, 30);
  EXPECT_EQ(run.term_signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, readFile(fs::path(GOLDEN_DIR) / "log-clear.json.out").value_or("?"));
  EXPECT_GT(run.seconds, 1.4);
  EXPECT_TRUE(tmpEmpty());
}

// Cleaning up after a signal never follows a link: a symlink put where the
// private directory was leaves its target alone.
TEST_F(Fcpdiag, SignalCleanupDoesNotFollowASwappedSymlink) {
  fs::path slow = root_ / "slow-luns.json";
  std::ofstream(slow) << R"({"faults": [{"opcode": 18, "action": "delay", "delay_ms": 20000}]})";
  fs::path victim = root_ / "victim";
  fs::create_directory(victim);
  std::ofstream(victim / "keep") << "mine";
  Child child = spawn(fcpdiagCommand({"--sim=" + slow.string(), "report-luns", "1"}), env());
  fs::path dir = waitForPrivateSocket(tmp_);
  ASSERT_FALSE(dir.empty());
  usleep(300000);
  fs::rename(dir, root_ / "moved");
  fs::create_directory_symlink(victim, dir);
  kill(child.pid, SIGTERM);
  Result run = collect(child, 30);
  EXPECT_EQ(run.term_signal, SIGTERM) << run.err;
  EXPECT_TRUE(fs::exists(victim / "keep"));
  EXPECT_TRUE(fs::is_symlink(dir));
}

// A daemon whose end of walk carries status 0 leaves the cursor where it
// was: the walk must stop instead of asking for ever.
TEST_F(Fcpdiag, WalkWhoseCursorDoesNotAdvanceStops) {
  fs::path stuck = root_ / "stuck-walk.json";
  std::ofstream(stuck) << R"({"faults": [{"opcode": 16, "action": "status", "status": 0}]})";
  Result run = fcpdiag({"--sim=" + stuck.string(), "rls-walk"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out,
            "cursor      next        port  alpa   link fail     crc err\n"
            "0 entries, last result 0\n");
  EXPECT_EQ(run.err,
            "fcpdiag: rls-walk: stopped after 0 entries: the daemon's cursor did not advance\n");
}

}  // namespace

namespace {

// Every class of failure, through the real transport: its exit code and its
// message on standard error, and with --json the same cause as "error" in
// one object on standard output.
enum class Setup {
  kSim,                 // --sim on the default scenario
  kNoDaemon,            // nothing listens
  kSocketClosedToUser,  // a daemon of root, its socket closed to the user fcpdiag runs as
  kDaemonRefusesUser,   // a daemon of root, its socket open: it refuses the user's credentials
  kDaemonOfOtherUser,   // a daemon of another user than fcpdiag's
};

struct FailureCase {
  const char *name;
  Setup setup;
  std::vector<std::string> args;
  int exit_code;
  const char *message;       // on standard error after "fcpdiag: "; {dir} is the platform directory
  bool full_output = false;  // standard output is /dev/full
};

constexpr uid_t kUser = 64001;   // fcpdiag's user in the access cases
constexpr uid_t kOther = 64002;  // the daemon's user in kDaemonOfOtherUser

const FailureCase kFailureCases[] = {
    {"usage", Setup::kSim, {"rls-get", "1"}, 2, "ALPA is required"},
    {"usage, FCP_NODE not a number",
     Setup::kSim,
     {"log-show"},
     2,
     "FCP_NODE: 'x1' is not a number (decimal or 0x hex)"},
    {"status",
     Setup::kSim,
     {"rls-get", "1", "4"},
     1,
     "rls-get: the daemon answered with status -5: no such device"},
    {"display refused",
     Setup::kSim,
     {"port-debug", "1", "2"},
     1,
     "port-debug: the daemon refused: status -1: bad request"},
    {"no daemon",
     Setup::kNoDaemon,
     {"log-clear"},
     3,
     "no FCP daemon listens at {dir}/fcp.0.0.FCPIPC.sock"},
    {"socket closed to the user",
     Setup::kSocketClosedToUser,
     {"rls-get", "1", "1"},
     4,
     "permission denied: this user may not open {dir}/fcp.0.0.FCPIPC.sock"},
    {"credentials refused",
     Setup::kDaemonRefusesUser,
     {"rls-get", "1", "1"},
     4,
     "rls-get: refused by the daemon: it takes requests only from root"},
    {"credentials refused, display",
     Setup::kDaemonRefusesUser,
     {"log-clear"},
     4,
     "log-clear: refused by the daemon: it takes requests only from root"},
    {"daemon of another user",
     Setup::kDaemonOfOtherUser,
     {"log-show"},
     4,
     "the FCP daemon at {dir}/fcp.0.0.FCPIPC.sock runs as uid 64002, and this user (uid 64001) "
     "talks only to root or itself"},
    {"output not written, query",
     Setup::kSim,
     {"rls-get", "1", "1"},
     5,
     "cannot write the output: No space left on device",
     true},
    {"output not written, display",
     Setup::kSim,
     {"log-show"},
     5,
     "cannot write the output: No space left on device",
     true},
};

class FailureClass : public Fcpdiag, public ::testing::WithParamInterface<FailureCase> {};

std::vector<std::string> asUser(uid_t uid) {
  std::string id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// Empty when uid can run fcpdiag and fcpd-sim of this build and read the
// default scenario; otherwise why not. A clone in a private home (0700, as
// /root on Debian) keeps other users out of the build tree.
std::string whyUserCannotRun(uid_t uid) {
  const std::vector<std::string> probes[] = {{FCPDIAG_PATH, "--help"},
                                             {FCPD_SIM_PATH, "--help"},
                                             {"/bin/sh", "-c", "test -r \"$0\"", kDefaultScenario}};
  for (const std::vector<std::string> &probe : probes) {
    std::vector<std::string> argv = asUser(uid);
    argv.insert(argv.end(), probe.begin(), probe.end());
    if (fcptest::runProcess(argv, {}).exit_code != 0) {
      const std::string &what = probe[0] == "/bin/sh" ? probe.back() : probe[0];
      return "uid " + std::to_string(uid) + " cannot use " + what +
             " (the build tree is not open to other users, as in a 0700 home); "
             "to run the access cases, build from a clone under a directory every user can "
             "enter, such as /srv or /tmp";
    }
  }
  return "";
}

TEST_P(FailureClass, ExitCodeAndCauseInTextAndJson) {
  const FailureCase &c = GetParam();
  bool as_user = c.setup == Setup::kSocketClosedToUser || c.setup == Setup::kDaemonRefusesUser ||
                 c.setup == Setup::kDaemonOfOtherUser;
  if (as_user && geteuid() != 0) {
    GTEST_SKIP() << "needs root to run fcpdiag and fcpd-sim as other users";
  }
  if (as_user) {
    static const std::string why = [] {
      std::string user = whyUserCannotRun(kUser);
      return user.empty() ? whyUserCannotRun(kOther) : user;
    }();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  fs::path dir = root_ / "platform";
  fs::create_directory(dir);
  // The users of the access cases reach the directory.
  chmod(root_.c_str(), 0755);
  chmod(dir.c_str(), 0755);
  std::unique_ptr<simtest::SimDaemon> daemon;
  std::vector<std::string> prefix;
  std::map<std::string, std::string> env = {{"FCP_PLATFORM_DIR", dir.string()}};
  if (c.setup == Setup::kSim) {
    prefix = {"--sim"};
    env.clear();
  }
  if (std::string(c.name).find("FCP_NODE") != std::string::npos) {
    env["FCP_NODE"] = "x1";
  }
  std::vector<std::string> setpriv;
  auto as = asUser;
  fs::path sock = dir / "fcp.0.0.FCPIPC.sock";
  if (c.setup == Setup::kSocketClosedToUser || c.setup == Setup::kDaemonRefusesUser) {
    daemon = startSim(dir);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(chmod(sock.c_str(), c.setup == Setup::kDaemonRefusesUser ? 0777 : 0755), 0);
    setpriv = as(kUser);
  } else if (c.setup == Setup::kDaemonOfOtherUser) {
    ASSERT_EQ(chown(dir.c_str(), kOther, kOther), 0);
    daemon = startSim(dir, as(kOther));
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(chmod(sock.c_str(), 0777), 0);
    setpriv = as(kUser);
  }
  std::string message = c.message;
  size_t at = message.find("{dir}");
  if (at != std::string::npos) {
    message.replace(at, 5, dir.string());
  }
  for (bool json : {false, true}) {
    std::vector<std::string> argv = setpriv;
    std::vector<std::string> tool = fcpdiagCommand(prefix);
    argv.insert(argv.end(), tool.begin(), tool.end());
    if (json) {
      argv.push_back("--json");
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> e = this->env();
    for (auto &[k, v] : env) {
      e[k] = v;
    }
    Child child = spawn(argv, e, {}, c.full_output ? "/dev/full" : nullptr);
    Result run = collect(child);
    SCOPED_TRACE(std::string(c.name) + (json ? ", JSON" : ", text"));
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find("fcpdiag: " + message + "\n"), std::string::npos) << run.err;
    if (json && !c.full_output) {
      EXPECT_NE(run.out.find("\"error\": \"" + message + "\""), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("\"exit_code\": " + std::to_string(c.exit_code)), std::string::npos)
          << run.out;
    }
  }
  EXPECT_TRUE(tmpEmpty());
}

INSTANTIATE_TEST_SUITE_P(Classes, FailureClass, ::testing::ValuesIn(kFailureCases),
                         caseName<FailureCase>);

}  // namespace
