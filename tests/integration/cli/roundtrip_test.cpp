// SPDX-License-Identifier: Apache-2.0
// fcpdiag capture and fcpd-sim's replay: for a scenario S, every subcommand
// prints the same against S as against capture(S), and capturing the replay
// gives the capture again. Each run of a subcommand gets a fresh daemon
// (--sim=FILE), so no run sees the log entries an earlier one made.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exported_ops.h"
#include "process.h"

#ifdef FCP_HAVE_RAPIDCHECK
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#endif

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using fcptest::Result;
using Args = std::vector<std::string>;

std::string scenarioPath(const char *name) {
  return std::string(SCENARIO_DIR) + "/" + name;
}

uint32_t number(const Json &v) {
  return v.is_string() ? static_cast<uint32_t>(std::stoul(v.get<std::string>(), nullptr, 0))
                       : v.get<uint32_t>();
}

// What the commands are run on: the ports (and one the daemon does not
// have), the devices, the length of the device type table.
struct Targets {
  std::vector<uint32_t> ports;
  uint32_t absent_port = 0;
  struct Device {
    uint32_t port;
    uint32_t alpa;
    uint32_t id;
    size_t on_port;
  };
  std::vector<Device> devices;
  size_t device_types = 0;
};

Targets targetsOf(const Json &scenario, const Json &captured) {
  Targets t;
  std::set<uint32_t> used;
  for (const Json &p : scenario.value("ports", Json::array())) {
    uint32_t port = number(p["port"]);
    t.ports.push_back(port);
    used.insert(port);
    const Json devices = p.value("devices", Json::array());
    for (const Json &d : devices) {
      t.devices.push_back({port, number(d["alpa"]), number(d["device_id"]), devices.size()});
    }
  }
  while (used.count(t.absent_port) != 0) {
    ++t.absent_port;
  }
  t.device_types = captured.value("device_types", Json::array()).size();
  return t;
}

// The exported functions that a subcommand shows the daemon's state of, from
// the shared table: the subcommand, its arguments, and whether the daemon asks
// the device for it (a capture holds that only with --with-scsi).
struct Shown {
  const char *subcommand;
  fcp_cmd_args args;
  bool asks_device;
};
#define FCP_SHOWN_BY(name, version, ret, params, result, args, flags, failure, short_reply, \
                     no_memory, subcommand, cmd_args)                                       \
  {subcommand, cmd_args, ((flags)&FCP_OP_ASKS_DEVICE) != 0},
const Shown kShown[] = {FCP_EXPORTED_OPS(FCP_SHOWN_BY)};
#undef FCP_SHOWN_BY

// Every subcommand of the table that asks the device (asks_device) or not,
// with its arguments on every target.
std::vector<Args> commandsOf(const Targets &t, bool asks_device) {
  std::vector<uint32_t> ports = t.ports;
  ports.push_back(t.absent_port);
  std::vector<Args> cmds;
  for (const Shown &s : kShown) {
    if (s.subcommand == nullptr || s.asks_device != asks_device) {
      continue;
    }
    std::string cmd = s.subcommand;
    switch (s.args) {
      case FCP_CMD_NONE:
        cmds.push_back({cmd});
        break;
      case FCP_CMD_PORT:
      case FCP_CMD_PORT_COUNT:
        for (uint32_t p : ports) {
          size_t on_port = 0;
          for (const auto &d : t.devices) {
            on_port += d.port == p ? 1 : 0;
          }
          cmds.push_back({cmd, std::to_string(p)});
          if (s.args == FCP_CMD_PORT_COUNT) {
            cmds.back().push_back(std::to_string(on_port + 1));
          }
        }
        break;
      case FCP_CMD_DEVICE:
        for (const auto &d : t.devices) {
          cmds.push_back({cmd, std::to_string(d.port), std::to_string(d.alpa)});
        }
        break;
      case FCP_CMD_DEVICE_ID:
      case FCP_CMD_DEVICE_ID_LENGTH:
        for (const auto &d : t.devices) {
          cmds.push_back({cmd, std::to_string(d.id)});
          if (s.args == FCP_CMD_DEVICE_ID_LENGTH) {
            cmds.push_back({cmd, std::to_string(d.id), "300"});
          }
        }
        break;
      case FCP_CMD_TYPE_COUNT:
        cmds.push_back({cmd, std::to_string(std::max<size_t>(t.device_types, 1))});
        cmds.push_back({cmd, std::to_string(t.device_types + 2)});
        break;
    }
  }
  return cmds;
}

std::vector<Args> deviceFreeCommands(const Targets &t) {
  return commandsOf(t, false);
}

std::vector<Args> deviceCommands(const Targets &t) {
  std::vector<Args> cmds = commandsOf(t, true);
  cmds.push_back({"tour"});
  return cmds;
}

std::string joined(const Args &a) {
  std::string s;
  for (const std::string &w : a) {
    s += (s.empty() ? "" : " ") + w;
  }
  return s;
}

Json withoutTime(Json doc) {
  doc["capture"].erase("time");
  return doc;
}

class RoundTrip {
 public:
  RoundTrip() {
    char templ[] = "/tmp/fcp-roundtrip-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
      throw std::runtime_error("mkdtemp");
    }
    root_ = templ;
    fs::create_directory(root_ / "tmp");
  }
  ~RoundTrip() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path file(const std::string &name) const { return root_ / name; }

  Result fcpdiag(const Args &args) const {
    Args argv = {FCPDIAG_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return fcptest::runProcess(argv, {{"FCPD_SIM", FCPD_SIM_PATH},
                                      {"TMPDIR", (root_ / "tmp").string()},
                                      {"FCP_PLATFORM_DIR", ""},
                                      {"FCP_NODE", ""},
                                      {"FCP_SWITCH", ""},
                                      {"FCP_TRACE_LEVEL", ""},
                                      {"FCP_TRACE_FILE", ""},
                                      {"FCP_INQUIRY_TIMEOUT_MS", ""}});
  }

  // capture of scenario into name; the reason when it failed.
  std::optional<std::string> capture(const std::string &scenario, const std::string &name,
                                     bool with_scsi, const std::string &ports = "") const {
    Args args = {"--sim=" + scenario, "capture", "-o", file(name).string()};
    if (with_scsi) {
      args.push_back("--with-scsi");
    }
    if (!ports.empty()) {
      args.push_back("--ports");
      args.push_back(ports);
    }
    Result r = fcpdiag(args);
    if (r.exit_code != 0) {
      return "capture of " + scenario + " exited " + std::to_string(r.exit_code) + ": " + r.err;
    }
    return std::nullopt;
  }

  // The first command whose output differs between the two scenarios.
  std::optional<std::string> firstDifference(const std::string &a, const std::string &b,
                                             const std::vector<Args> &cmds) const {
    for (const Args &cmd : cmds) {
      for (bool json : {false, true}) {
        Args args = {"--sim=" + a};
        if (json) {
          args.push_back("--json");
        }
        args.insert(args.end(), cmd.begin(), cmd.end());
        Result ra = fcpdiag(args);
        args[0] = "--sim=" + b;
        Result rb = fcpdiag(args);
        if (ra.exit_code != rb.exit_code || ra.out != rb.out || ra.err != rb.err) {
          return std::string(json ? "--json " : "") + joined(cmd) + ": exit " +
                 std::to_string(ra.exit_code) + " vs " + std::to_string(rb.exit_code) +
                 "\n--- on the scenario:\n" + ra.out + ra.err + "\n--- on its capture:\n" + rb.out +
                 rb.err;
        }
      }
    }
    return std::nullopt;
  }

  static Json load(const fs::path &p) { return Json::parse(fcptest::readFile(p).value_or("{}")); }

  // The whole property for one scenario; the first failure, if any. A
  // scenario whose state moves is compared through its snapshot.
  std::optional<std::string> check(const std::string &scenario, bool snapshot,
                                   const std::string &ports, bool quick) {
    std::string base = scenario;
    if (snapshot) {
      if (auto why = capture(scenario, "snapshot.json", true, ports)) {
        return why;
      }
      base = file("snapshot.json").string();
      std::string text = fcptest::readFile(base).value_or("");
      for (const char *moving : {"per_second", "per_request", "away"}) {
        if (text.find(moving) != std::string::npos) {
          return std::string("the snapshot still has ") + moving;
        }
      }
    }
    for (bool with_scsi : {false, true}) {
      std::string c1 = with_scsi ? "c1-scsi.json" : "c1.json";
      std::string c2 = with_scsi ? "c2-scsi.json" : "c2.json";
      if (auto why = capture(base, c1, with_scsi, ports)) {
        return why;
      }
      if (auto why = capture(file(c1).string(), c2, with_scsi, ports)) {
        return why;
      }
      Json j1 = load(file(c1));
      if (withoutTime(j1) != withoutTime(load(file(c2)))) {
        return "capture(replay(capture(S))) differs from capture(S)" +
               std::string(with_scsi ? " with --with-scsi" : "");
      }
      Targets t = targetsOf(Json::parse(fcptest::readFile(base).value_or("{}")), j1);
      std::vector<Args> cmds;
      if (!quick) {
        cmds = deviceFreeCommands(t);
      }
      if (with_scsi) {
        std::vector<Args> more = quick ? std::vector<Args>{{"tour"}} : deviceCommands(t);
        cmds.insert(cmds.end(), more.begin(), more.end());
      }
      if (auto why = firstDifference(base, file(c1).string(), cmds)) {
        return *why;
      }
    }
    return std::nullopt;
  }

 private:
  fs::path root_;
};

#ifdef ROUNDTRIP_QUICK
constexpr bool kQuick = true;  // under the emulator: the tour and the captures
#else
constexpr bool kQuick = false;
#endif

struct Example {
  const char *file;
  bool moves;
};

class ExampleRoundTrip : public ::testing::TestWithParam<Example> {};

TEST_P(ExampleRoundTrip, EveryCommandPrintsTheSameOnTheCapture) {
  RoundTrip rt;
  std::optional<std::string> why =
      rt.check(scenarioPath(GetParam().file), GetParam().moves, "", kQuick);
  EXPECT_FALSE(why) << *why;
}

// Every scenario in scenarios/ is here; one with counters that move or
// things that go away is captured as a snapshot first.
INSTANTIATE_TEST_SUITE_P(Scenarios, ExampleRoundTrip,
                         ::testing::Values(Example{"default.json", false},
                                           Example{"integration.json", false},
                                           Example{"climbing.json", true}),
                         [](const ::testing::TestParamInfo<Example> &p) {
                           std::string n = p.param.file;
                           return n.substr(0, n.find('.'));
                         });

TEST(ExampleScenarios, AllAreCovered) {
  std::set<std::string> files;
  for (const auto &e : fs::directory_iterator(SCENARIO_DIR)) {
    if (e.path().extension() == ".json") {
      files.insert(e.path().filename().string());
    }
  }
  EXPECT_EQ(files, (std::set<std::string>{"climbing.json", "default.json", "integration.json"}));
}

// Log entries whose time words no date of a scenario says (a year before
// 1970, 31 April, a weekday the date does not have): the capture keeps them
// as words, and its replay loads and answers as the switch did.
TEST(CaptureLog, TimeWordsNoDateSaysReplayAsTheyWere) {
  RoundTrip rt;
  fs::path scenario = rt.file("odd-times.json");
  std::ofstream(scenario) << R"({"ports": [{"port": 0, "kind": "F_Port"}], "log": {"entries": [
      {"time": "01:00:00.000", "event": 1, "tm": [0, 0, 1, 1, 0, 60, 5, 0, 0, 0, 0]},
      {"time": "01:00:00.000", "event": 2, "tm": [0, 0, 1, 31, 3, 126, 4, 120, 0, 0, 0]},
      {"time": "01:00:00.000", "event": 3, "tm": [0, 0, 1, 1, 0, 126, 0, 0, 0, 0, 0]}]}})";
  std::optional<std::string> why = rt.check(scenario.string(), false, "", kQuick);
  EXPECT_FALSE(why) << *why;
  Json c = RoundTrip::load(rt.file("c1.json"));
  for (const Json &e : c["log"]["entries"]) {
    EXPECT_TRUE(e.contains("tm")) << e.dump();
  }
}

// A log longer than the default capacity: its capture says the capacity it
// needs, and its replay loads and answers as the switch did.
TEST(CaptureLog, ALogLongerThanTheDefaultCapacityReplays) {
  RoundTrip rt;
  fs::path scenario = rt.file("long.json");
  std::ofstream(scenario) << R"({"ports": [{"port": 0, "kind": "F_Port"}],
      "log": {"capacity": 1000, "generate": {"count": 300, "events": ["SndPLOGI", "AsyTO"]}}})";
  std::optional<std::string> why = rt.check(scenario.string(), false, "", kQuick);
  EXPECT_FALSE(why) << *why;
  Json c = RoundTrip::load(rt.file("c1.json"));
  EXPECT_EQ(c["log"]["entries"].size(), 300u);
  EXPECT_GE(c["log"]["capacity"].get<size_t>(), 300u);
}

// The table's subcommands are fcpdiag's: a misspelt one would fail alike on
// a scenario and on its capture, and compare equal.
TEST(RoundTripCommands, TheTablesSubcommandsExist) {
  RoundTrip rt;
  for (const Shown &s : kShown) {
    if (s.subcommand != nullptr) {
      Result r = rt.fcpdiag({s.subcommand, "--help"});
      EXPECT_EQ(r.exit_code, 0) << s.subcommand << ": " << r.err;
    }
  }
}

// A daemon that stops answering part-way: a clear message, a non-zero exit,
// and neither the file nor a temporary one left; a file already there stays
// as it was.
// capture -o replaces a regular file only: a link, a fifo or a directory at
// the path is left as it was (exit 5), and a file it rewrites keeps its mode.
TEST(CaptureOutput, ReplacesOnlyARegularFileAndKeepsItsMode) {
  RoundTrip rt;
  fs::path dir = rt.file("out");
  fs::create_directory(dir);
  fs::path target = dir / "target";
  std::ofstream(target) << "kept\n";
  fs::path link = dir / "link.json";
  fs::create_symlink(target, link);
  fs::path fifo = dir / "fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::path sub = dir / "dir.json";
  fs::create_directory(sub);
  for (const fs::path &p : {link, fifo, sub}) {
    SCOPED_TRACE(p.string());
    Result r = rt.fcpdiag({"--sim", "capture", "-o", p.string()});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_NE(r.err.find("fcpdiag: capture: " + p.string() + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; not replaced"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fcptest::readFile(target), "kept\n");
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);

  fs::path file = dir / "capture.json";
  std::ofstream(file) << "before\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Result r = rt.fcpdiag({"--sim", "capture", "-o", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_NE(fcptest::readFile(file), "before\n");
  size_t entries = 0;
  for (const auto &e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 5u) << "a temporary file was left";
}

TEST(CaptureFault, StoppedDaemonLeavesNoFile) {
  struct Case {
    const char *name;
    const char *fault;
  } cases[] = {
      {"connection closed on the stored INQUIRY data",
       R"({"opcode": 2, "action": "close", "skip": 1})"},
      {"no answer in the middle of the log", R"({"opcode": 11, "action": "no_reply", "skip": 3})"},
      {"no answer to a port's records", R"({"opcode": 8, "port": 2, "action": "no_reply"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RoundTrip rt;
    Json s = Json::parse(fcptest::readFile(scenarioPath("default.json")).value());
    s["faults"] = Json::array({Json::parse(c.fault)});
    fs::path scenario = rt.file("faulty.json");
    std::ofstream(scenario) << s.dump(2);
    fs::path out_dir = rt.file("out");
    fs::create_directory(out_dir);
    fs::path fresh = out_dir / "fresh.json";
    Result r = rt.fcpdiag({"--sim=" + scenario.string(), "capture", "-o", fresh.string()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("fcpdiag: capture: the daemon stopped answering ("), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(out_dir));

    fs::path old = out_dir / "old.json";
    std::ofstream(old) << "the capture before\n";
    r = rt.fcpdiag({"--sim=" + scenario.string(), "--json", "capture", "-o", old.string()});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(fcptest::readFile(old), "the capture before\n");
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(out_dir)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["command"], "capture");
    EXPECT_EQ(j["exit_code"], 3);
  }
}

// The capture file itself: stable key order, the capture object, the
// logging state, and --redact's stable placeholders.
TEST(CaptureFile, CarriesItsOriginAndRedactsWhatIdentifiesTheSite) {
  RoundTrip rt;
  Result plain = rt.fcpdiag(
      {"--sim=" + scenarioPath("default.json"), "--node", "3", "--switch", "4", "capture"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  Json j = Json::parse(plain.out);
  std::vector<std::string> keys;
  for (const auto &item : j.items()) {
    keys.push_back(item.key());
  }
  // The log before the ports: it streams, and the ports take the answers
  // of --with-scsi, which come after it.
  EXPECT_EQ(keys, (std::vector<std::string>{"capture", "switch", "log", "ports", "device_types"}));
  EXPECT_EQ(j["capture"]["node"], 3);
  EXPECT_EQ(j["capture"]["switch"], 4);
  std::string time = j["capture"]["time"];
  EXPECT_EQ(time.size(), 20u);
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_EQ(j["log"]["enabled"], "unknown");

  Result redacted = rt.fcpdiag({"--sim=" + scenarioPath("default.json"), "--node", "3", "--switch",
                                "4", "capture", "--redact"});
  ASSERT_EQ(redacted.exit_code, 0) << redacted.err;
  Json r = Json::parse(redacted.out);
  EXPECT_EQ(r["capture"]["node"], "redacted");
  EXPECT_EQ(r["capture"]["switch"], "redacted");
  // The default switch has serial numbers; none of them is left, and each
  // becomes its own placeholder.
  std::set<std::string> serials;
  std::set<std::string> stand_ins;
  for (size_t p = 0; p < j["ports"].size(); ++p) {
    for (size_t d = 0; d < j["ports"][p]["devices"].size(); ++d) {
      const Json &dev = j["ports"][p]["devices"][d];
      if (!dev.contains("inquiry")) {
        continue;
      }
      std::string raw = dev["inquiry"]["raw"];
      std::string red = r["ports"][p]["devices"][d]["inquiry"]["raw"];
      EXPECT_EQ(raw.size(), red.size());
      EXPECT_EQ(raw.substr(0, 72), red.substr(0, 72));
      if (raw.size() > 72) {
        serials.insert(raw.substr(72, 40));
        stand_ins.insert(red.substr(72, 40));
        EXPECT_EQ(red.substr(72, 12), "53455249414c");  // "SERIAL"
      }
    }
  }
  EXPECT_FALSE(serials.empty());
  EXPECT_EQ(serials.size(), stand_ins.size());
  for (const std::string &s : serials) {
    EXPECT_EQ(stand_ins.count(s), 0u);
  }
  // Stable: the same capture redacts the same way.
  Result again = rt.fcpdiag({"--sim=" + scenarioPath("default.json"), "capture", "--redact"});
  Json a = Json::parse(again.out);
  EXPECT_EQ(withoutTime(a), withoutTime(r));
}

// Progress of a large log: on a terminal one line rewritten in place with
// the count and the rate; elsewhere plain lines, the last with the total.
TEST(CaptureProgress, LargeLogOnATerminalAndOff) {
  RoundTrip rt;
  fs::path scenario = rt.file("long-log.json");
  std::ofstream(scenario) << R"({"ports": [{"port": 0, "kind": "F_Port"}],
      "log": {"capacity": 3000, "generate": {"count": 3000, "events": ["SndPLOGI"]}}})";
  std::string out = rt.file("long-log-capture.json").string();
  Args args = {FCPDIAG_PATH, "--sim=" + scenario.string(), "capture", "-o", out};

  Result piped = rt.fcpdiag(Args(args.begin() + 1, args.end()));
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "capture: log: 3000 entries\n");

  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> env_text = {"FCPD_SIM=" FCPD_SIM_PATH,
                                       "TMPDIR=" + rt.file("tmp").string(), "PATH=/usr/bin:/bin"};
  std::vector<char *> envp;
  for (std::string &e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<char *> argv;
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(slave);
  std::string seen;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      seen.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_NE(seen.find("\rcapture: log entry 1000, "), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rcapture: log entry 3000, "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" a second"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("capture: log: "), std::string::npos) << seen;
}

#ifdef FCP_HAVE_RAPIDCHECK

// Random switches: ports 0..9 of every kind, devices valid and not, on and
// off the loop, with and without INQUIRY data and LUNs, IU records, a log,
// device type tables, and recorded answers the structure cannot say.
rc::Gen<std::string> printable(int max) {
  return rc::gen::exec([max] {
    int n = *rc::gen::inRange(0, max + 1);
    return *rc::gen::container<std::string>(static_cast<size_t>(n),
                                            rc::gen::inRange<char>(0x20, 0x7f));
  });
}

std::string hexBytes(const std::vector<uint8_t> &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

rc::Gen<std::string> rawBytes(int min, int max) {
  return rc::gen::exec([min, max] {
    int n = *rc::gen::inRange(min, max + 1);
    return hexBytes(*rc::gen::container<std::vector<uint8_t>>(static_cast<size_t>(n),
                                                              rc::gen::arbitrary<uint8_t>()));
  });
}

Json genScenario() {
  using namespace rc;
  Json s;
  s["switch"] = {{"domain", *gen::inRange(1, 240)}};
  std::vector<int> numbers = *gen::unique<std::vector<int>>(gen::inRange(0, 10));
  if (numbers.size() > 3) {
    numbers.resize(3);
  }
  Json ports = Json::array();
  Json faults = Json::array();
  size_t with_inquiry = 0;
  for (int number : numbers) {
    Json p;
    p["port"] = number;
    p["kind"] = *gen::element<std::string>("F_Port", "L_Port", "other");
    if (*gen::inRange(0, 4) == 0) {
      p["online"] = false;
    }
    if (*gen::arbitrary<bool>()) {
      p["probe"] = {{"probestate", *gen::arbitrary<int32_t>()},
                    {"probing_count", *gen::arbitrary<uint16_t>()},
                    {"successful_plogis", *gen::arbitrary<uint16_t>()},
                    {"pmap", {*gen::arbitrary<uint32_t>(), 0, 0, *gen::arbitrary<uint32_t>()}}};
      if (*gen::arbitrary<bool>()) {
        p["probe"]["outstanding_ius"] = *gen::inRange(0, 4);
      }
      if (*gen::arbitrary<bool>()) {
        p["probe"]["data_entry_count"] = *gen::inRange(-2, 5);
      }
    }
    Json ius = Json::array();
    for (int i = *gen::inRange(0, 3); i > 0; --i) {
      ius.push_back({{"raw", *rawBytes(0, 116)}, {"apps_private", *gen::arbitrary<uint32_t>()}});
    }
    p["ius"] = ius;
    std::vector<int> alpas = *gen::unique<std::vector<int>>(gen::inRange(0, 256));
    if (alpas.size() > 3) {
      alpas.resize(3);
    }
    Json devices = Json::array();
    for (int alpa : alpas) {
      Json d;
      uint32_t id = static_cast<uint32_t>(number) << 8 | static_cast<uint32_t>(alpa);
      d["device_id"] = id;
      d["alpa"] = alpa;
      int status = *gen::element(1, 1, 1, 3);
      d["status"] = status;
      if (*gen::inRange(0, 4) == 0) {
        d["on_loop"] = false;
      }
      d["detail"] = *printable(7);
      d["name"] = *printable(28);
      d["rls"] = {{"link_fail", *gen::arbitrary<uint32_t>()},
                  {"bad_word", *gen::arbitrary<uint32_t>()},
                  {"crc_err", *gen::arbitrary<uint32_t>()}};
      switch (*gen::inRange(0, 3)) {
        case 0:
          break;
        case 1: {
          Json inq = {{"type", *gen::inRange(0, 32)},
                      {"vendor", *printable(8)},
                      {"product", *printable(16)},
                      {"revision", *printable(4)}};
          if (*gen::arbitrary<bool>()) {
            inq["serial"] = *printable(20);
          }
          d["inquiry"] = inq;
          with_inquiry += status == 1 ? 1 : 0;
          break;
        }
        default:
          d["inquiry"] = {{"raw", *rawBytes(1, 64)}};
          with_inquiry += status == 1 ? 1 : 0;
          break;
      }
      if (*gen::arbitrary<bool>()) {
        Json luns = Json::array();
        for (int i = *gen::inRange(0, 4); i > 0; --i) {
          luns.push_back(*rawBytes(8, 8));
        }
        d["luns"] = luns;
      }
      if (*gen::inRange(0, 6) == 0) {
        faults.push_back({{"opcode", 1},
                          {"port", number},
                          {"alpa", alpa},
                          {"action", "answer"},
                          {"raw", hexBytes({0xff, 0xff, 0xff, 0xf0})}});
      }
      if (*gen::inRange(0, 6) == 0) {
        faults.push_back({{"opcode", 2},
                          {"device_id", id},
                          {"action", "answer"},
                          {"raw", hexBytes({0xff, 0xff, 0xff, 0xf1})}});
      }
      devices.push_back(d);
    }
    p["devices"] = devices;
    ports.push_back(p);
  }
  s["ports"] = ports;
  Json log;
  log["enabled"] = *gen::arbitrary<bool>();
  Json entries = Json::array();
  for (int i = *gen::inRange(0, 6); i > 0; --i) {
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", *gen::inRange(0, 24),
                  *gen::inRange(0, 60), *gen::inRange(0, 60), *gen::inRange(0, 1000));
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", *gen::inRange(1990, 2100),
                  *gen::inRange(1, 13), *gen::inRange(1, 29));
    entries.push_back({{"date", date},
                       {"time", time},
                       {"event", *gen::inRange(-3, 40)},
                       {"port", *gen::arbitrary<int32_t>()},
                       {"file", *gen::inRange(0, 256)},
                       {"line", *gen::inRange(0, 0x1000000)},
                       {"args", {*gen::arbitrary<uint32_t>(), 0, *gen::arbitrary<uint32_t>()}}});
  }
  log["entries"] = entries;
  s["log"] = log;
  // An explicit table no longer than the devices with INQUIRY data: what
  // lies beyond is not asked.
  if (*gen::arbitrary<bool>()) {
    Json types = Json::array();
    for (size_t i = *gen::inRange<size_t>(0, with_inquiry + 1); i > 0; --i) {
      types.push_back(*rawBytes(8, 8));
    }
    s["device_types"] = types;
  }
  if (!faults.empty()) {
    s["faults"] = faults;
  }
  return s;
}

RC_GTEST_PROP(RandomRoundTrip, EveryCommandPrintsTheSameOnTheCapture, ()) {
  // As text: RapidCheck shows the value it shrank to, and shows text well.
  std::string scenario = *rc::gen::exec([] { return genScenario().dump(2); });
  RoundTrip rt;
  fs::path file = rt.file("random.json");
  std::ofstream(file) << scenario;
  std::optional<std::string> why = rt.check(file.string(), false, "0-9", false);
  if (why) {
    RC_FAIL(*why);
  }
}

#endif

}  // namespace
