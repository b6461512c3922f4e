// SPDX-License-Identifier: Apache-2.0
// fcp-exporter as it runs: the program against fcpd-sim, its --textfile
// output, its /metrics while the daemon hangs, and three switches scraped by
// the real Prometheus and checked through its query API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "prom_harness.h"
#include "sim_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using promtest::httpGet;
using promtest::sampleValue;
using simtest::SimDaemon;

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tempDir() {
  char tmpl[] = "/tmp/fcp-exporter-test-XXXXXX";
  const char *d = mkdtemp(tmpl);
  return d != nullptr ? d : "";
}

// fcpd-sim serving logical switch sw.
std::unique_ptr<SimDaemon> startSwitch(int sw, const std::string &scenario) {
  return SimDaemon::start(scenario, {"--switch", std::to_string(sw)});
}

// One fcp-exporter process; standard error goes to a file.
class Exporter {
 public:
  Exporter(const std::string &platform_dir, const std::vector<std::string> &args)
      : log_(tempDir() + "/exporter.log") {
    std::vector<std::string> all = {FCP_EXPORTER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      setenv("FCP_PLATFORM_DIR", platform_dir.c_str(), 1);
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDERR_FILENO);
      std::vector<char *> argv;
      for (std::string &a : all)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Exporter() {
    stop();
    fs::remove_all(fs::path(log_).parent_path());
  }

  // The exit status once it ends by itself within timeout_ms, else -1.
  int wait(int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() > end)
        return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  int stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (wait(10000) < 0) {
        kill(pid_, SIGKILL);
        wait(10000);
      }
    }
    return status_;
  }
  std::string log() const { return readFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// An exporter serving on a free port, waited for until /metrics answers.
struct Served {
  uint16_t port = 0;
  std::unique_ptr<Exporter> exporter;
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

Served serve(const std::string &platform_dir, std::vector<std::string> args) {
  Served s;
  s.port = promtest::freePort();
  args.push_back("--listen");
  args.push_back("127.0.0.1:" + std::to_string(s.port));
  s.exporter = std::make_unique<Exporter>(platform_dir, args);
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    std::string error;
    auto r = httpGet("127.0.0.1", s.port, "/metrics", 1000, &error);
    if (r && r->status == 200)
      return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "fcp-exporter did not serve: " << s.exporter->log();
  return s;
}

// Runs --textfile into a new directory: the exit status and the file.
struct TextfileRun {
  int status = -1;
  std::string text;
  std::string log;
  std::vector<std::string> dir_entries;
};

TextfileRun runTextfile(const std::string &platform_dir, std::vector<std::string> args) {
  std::string dir = tempDir();
  std::string path = dir + "/fcp.prom";
  args.push_back("--textfile");
  args.push_back(path);
  TextfileRun run;
  {
    Exporter e(platform_dir, args);
    run.status = e.wait(30000);
    run.log = e.log();
  }
  run.text = readFile(path);
  for (const auto &entry : fs::directory_iterator(dir))
    run.dir_entries.push_back(entry.path().filename().string());
  fs::remove_all(dir);
  return run;
}

// The sample lines of text (no comments) that start with prefix.
std::vector<std::string> linesOf(const std::string &text, const std::string &prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0)
      out.push_back(line);
  }
  return out;
}

std::string scenario(const char *name) {
  return std::string(FCP_SCENARIO_DIR) + "/" + name;
}

const char kSw[] = "node=\"0\",switch=\"0\"";

// ---------------------------------------------------------------------------
// --textfile
// ---------------------------------------------------------------------------

TEST(ExporterTextfile, WritesTheDefaultScenarioAsItsCountersPortsAndDevicesAre) {
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  TextfileRun run = runTextfile(sim->dir(), {});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.dir_entries, std::vector<std::string>{"fcp.prom"}) << "a temporary file is left";
  const std::string &t = run.text;
  std::string dev = std::string(kSw) + ",port=\"1\",alpa=\"0x01\",fc_address=\"0x010101\"";
  for (const std::string &line : {
           std::string("fcp_up{") + kSw + "} 1",
           "fcp_link_failure_total{" + dev + "} 0",
           "fcp_loss_of_sync_total{" + dev + "} 27",
           "fcp_loss_of_signal_total{" + dev + "} 2",
           "fcp_primitive_seq_protocol_error_total{" + dev + "} 0",
           "fcp_invalid_tx_words_total{" + dev + "} 341",
           "fcp_invalid_crc_total{" + dev + "} 4",
           std::string("fcp_link_failure_total{") + kSw +
               ",port=\"0\",alpa=\"0x00\",fc_address=\"0x010000\"} 1",
           std::string("fcp_device_info{") + kSw +
               ",port=\"1\",alpa=\"0x08\",fc_address=\"0x010108\",vendor=\"TAPEWRKS\","
               "product=\"TDX4-FC TAPE\",revision=\"B6W1\",device_type=\"0x01\","
               "device_type_name=\"sequential access device\"} 1",
           std::string("fcp_port_online{") + kSw + ",port=\"1\",port_type=\"L_Port\"} 1",
           std::string("fcp_port_online{") + kSw + ",port=\"2\",port_type=\"F_Port\"} 0",
           std::string("fcp_port_online{") + kSw + ",port=\"3\",port_type=\"L_Port\"} 0",
           std::string("fcp_port_online{") + kSw + ",port=\"4\",port_type=\"other\"} 0",
           std::string("fcp_port_nodes_probed{") + kSw + ",port=\"1\",port_type=\"L_Port\"} 6",
           std::string("fcp_port_plogi_total{") + kSw + ",port=\"1\",port_type=\"L_Port\"} 5",
           std::string("fcp_port_prli_total{") + kSw + ",port=\"1\",port_type=\"L_Port\"} 5",
           std::string("fcp_port_inquiry_total{") + kSw + ",port=\"1\",port_type=\"L_Port\"} 4",
           std::string("fcp_port_logo_total{") + kSw + ",port=\"1\",port_type=\"L_Port\"} 1",
           std::string("fcp_port_outstanding_ius{") + kSw + ",port=\"1\",port_type=\"L_Port\"} 2",
       }) {
    EXPECT_NE(t.find("\n" + line + "\n"), std::string::npos) << line << "\n" << t;
  }
  // Five valid devices with link status; the entry of AL_PA 0x04 has left.
  EXPECT_EQ(linesOf(t, "fcp_invalid_crc_total{").size(), 5u) << t;
  EXPECT_EQ(linesOf(t, "fcp_device_info{").size(), 5u) << t;
  EXPECT_NE(t.find("# TYPE fcp_invalid_crc_total counter\n"), std::string::npos);
  EXPECT_NE(t.find("# TYPE fcp_up gauge\n"), std::string::npos);
  // Offline ports and the other port have no probe counters.
  EXPECT_EQ(linesOf(t, "fcp_port_plogi_total{").size(), 2u) << t;
}

TEST(ExporterTextfile, AsksOnlyThePortsListedAndLabelsTheSwitchItWasGiven) {
  auto sim = startSwitch(7, scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  TextfileRun run = runTextfile(sim->dir(), {"--switch", "0x7", "--ports", "1,3"});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(linesOf(run.text, "fcp_port_online{"),
            (std::vector<std::string>{
                "fcp_port_online{node=\"0\",switch=\"7\",port=\"1\",port_type=\"L_Port\"} 1",
                "fcp_port_online{node=\"0\",switch=\"7\",port=\"3\",port_type=\"L_Port\"} 0"}));
  EXPECT_EQ(linesOf(run.text, "fcp_invalid_crc_total{node=\"0\",switch=\"7\",port=\"0\"").size(),
            0u);
}

TEST(ExporterTextfile, TheScanGoesOnOverFewerThanFourAbsentPortsAndStopsAtFour) {
  // Ports 0, 2 and 6 are found (gaps of one and three); 11 lies behind four
  // absent ports (7 to 10) and is not asked.
  auto sim = SimDaemon::startWith(R"({"ports": [
      {"port": 0, "kind": "F_Port"}, {"port": 2, "kind": "F_Port"},
      {"port": 6, "kind": "L_Port"}, {"port": 11, "kind": "F_Port"}]})");
  ASSERT_NE(sim, nullptr);
  TextfileRun run = runTextfile(sim->dir(), {});
  ASSERT_EQ(run.status, 0) << run.log;
  std::vector<std::string> ports;
  for (const std::string &line : linesOf(run.text, "fcp_port_online{")) {
    size_t at = line.find("port=\"") + 6;
    ports.push_back(line.substr(at, line.find('"', at) - at));
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"0", "2", "6"})) << run.text;
}

TEST(ExporterTextfile, WithoutADaemonWritesUpZeroSaysWhyAndExitsThree) {
  std::string empty = tempDir();
  TextfileRun run = runTextfile(empty, {});
  fs::remove_all(empty);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(linesOf(run.text, "fcp_up{"),
            std::vector<std::string>{"fcp_up{node=\"0\",switch=\"0\"} 0"});
  EXPECT_TRUE(linesOf(run.text, "fcp_invalid_crc_total{").empty());
  EXPECT_NE(run.log.find("the daemon did not answer"), std::string::npos) << run.log;
}

TEST(ExporterTextfile, AFileThatCannotBeWrittenExitsFiveAndLeavesNothing) {
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  std::string dir = tempDir();
  Exporter e(sim->dir(), {"--textfile", dir + "/missing/fcp.prom"});
  EXPECT_EQ(e.wait(30000), 5);
  EXPECT_NE(e.log().find("--textfile"), std::string::npos) << e.log();
  fs::remove_all(dir);
}

TEST(ExporterOptions, RefusesBadValuesWithUsageExit) {
  std::string empty = tempDir();
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--ports", "3-1"},
                                             {"--ports", "x"},
                                             {"--switch", "65536"},
                                             {"--interval", "0"},
                                             {"--sim="},
                                             {"--bogus"}}) {
    Exporter e(empty, args);
    EXPECT_EQ(e.wait(10000), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  fs::remove_all(empty);
}

// ---------------------------------------------------------------------------
// /metrics while the daemon hangs
// ---------------------------------------------------------------------------

TEST(ExporterServe, AHungDaemonGivesUpZeroAndALogLineWhileScrapesAnswerAtOnce) {
  // The port record never comes back: each collection waits out the
  // library's 2 s inside that exchange.
  auto sim = SimDaemon::startWith(R"({"ports": [{"port": 0, "kind": "F_Port"}],
      "faults": [{"opcode": 8, "action": "no_reply"}]})");
  ASSERT_NE(sim, nullptr);
  Served s = serve(sim->dir(), {"--interval", "0.2"});
  ASSERT_NE(s.exporter, nullptr);
  auto end = Clock::now() + std::chrono::seconds(15);
  bool down = false;
  while (Clock::now() < end && !down) {
    std::string error;
    auto t0 = Clock::now();
    auto r = httpGet("127.0.0.1", s.port, "/metrics", 5000, &error);
    auto took = Clock::now() - t0;
    ASSERT_TRUE(r) << error;
    EXPECT_LT(took, std::chrono::milliseconds(500)) << "a scrape waited for the daemon";
    down = r->body.find("\nfcp_up{node=\"0\",switch=\"0\"} 0\n") != std::string::npos &&
           r->body.find("fcp_collection_age_seconds") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(down);
  // The line comes once the first collection has given up.
  end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && s.exporter->log().find("did not answer") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(s.exporter->log().find("node 0 switch 0: the daemon did not answer (port 0"),
            std::string::npos)
      << s.exporter->log();
  EXPECT_EQ(s.exporter->stop(), 0);
}

// ---------------------------------------------------------------------------
// Three switches under the real Prometheus
// ---------------------------------------------------------------------------

TEST(ExporterPrometheus, ThreeSwitchesScrapedQueriedAndOneStopped) {
  std::vector<std::unique_ptr<SimDaemon>> sims;
  std::vector<Served> exporters;
  std::vector<std::string> targets;
  // Switch 3 runs the scenario whose port 1 is the default's and whose device
  // on port 0 has CRC errors climbing by 5 a second.
  for (int sw = 1; sw <= 3; ++sw) {
    sims.push_back(startSwitch(sw, scenario(sw == 3 ? "climbing.json" : "default.json")));
    ASSERT_NE(sims.back(), nullptr);
    exporters.push_back(
        serve(sims.back()->dir(), {"--switch", std::to_string(sw), "--interval", "0.5"}));
    ASSERT_NE(exporters.back().exporter, nullptr);
    targets.push_back(exporters.back().target());
  }
  std::string error;
  auto prom = promtest::PrometheusServer::start({targets, {}}, &error);
  ASSERT_NE(prom, nullptr) << error;

  auto all3 = [](const nlohmann::json &r) { return r.size() == 3; };
  auto crc =
      prom->queryUntil("fcp_invalid_crc_total{fc_address=\"0x010101\"}", all3, 30000, &error);
  ASSERT_TRUE(crc) << error;
  for (const char *sw : {"1", "2", "3"}) {
    EXPECT_EQ(sampleValue(*crc, {{"switch", sw}, {"port", "1"}, {"alpa", "0x01"}}), 4.0) << *crc;
  }
  auto sync = prom->query("fcp_loss_of_sync_total{fc_address=\"0x010101\",switch=\"2\"}", &error);
  ASSERT_TRUE(sync) << error;
  EXPECT_EQ(sampleValue((*sync)["result"], {{"switch", "2"}}), 27.0);
  auto info = prom->queryUntil(
      "fcp_device_info{vendor=\"TAPEWRKS\",product=\"TDX4-FC TAPE\",revision=\"B6W1\"}", all3,
      10000, &error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->size(), 3u) << *info;

  // The climbing counter's rate as Prometheus computes it from the scrapes,
  // once the window holds enough of them that rate() does not extrapolate
  // from two: positive, and near the scenario's 5 a second.
  const std::string crc3 = "fcp_invalid_crc_total{switch=\"3\",port=\"0\",alpa=\"0x00\"}";
  auto one = [](const nlohmann::json &r) { return r.size() == 1; };
  ASSERT_TRUE(prom->queryUntil("count_over_time(" + crc3 + "[10s]) >= 8", one, 20000, &error))
      << error;
  auto climbing = prom->query("rate(" + crc3 + "[10s])", &error);
  ASSERT_TRUE(climbing) << error;
  std::optional<double> rate = sampleValue((*climbing)["result"], {{"switch", "3"}});
  ASSERT_TRUE(rate) << *climbing;
  EXPECT_GT(*rate, 2.5) << *climbing;
  EXPECT_LT(*rate, 10.0) << *climbing;
  auto steady = prom->query(
      "rate(fcp_invalid_crc_total{switch=\"1\",port=\"1\",alpa=\"0x01\"}[10s])", &error);
  ASSERT_TRUE(steady) << error;
  EXPECT_EQ(sampleValue((*steady)["result"], {{"switch", "1"}}), 0.0) << *steady;

  // Switch 2's daemon stops: its fcp_up drops within two 1 s scrapes (the
  // exporter notices within its 0.5 s interval); the others stay up.
  ASSERT_TRUE(prom->queryUntil("fcp_up == 1", all3, 10000, &error)) << error;
  sims[1]->stop();
  auto stopped = Clock::now();
  auto down = prom->queryUntil(
      "fcp_up{switch=\"2\"} == 0", [](const nlohmann::json &r) { return r.size() == 1; }, 10000,
      &error);
  auto took = Clock::now() - stopped;
  ASSERT_TRUE(down && down->size() == 1) << error;
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "more than two scrapes";
  auto up = prom->query("fcp_up", &error);
  ASSERT_TRUE(up) << error;
  EXPECT_EQ(sampleValue((*up)["result"], {{"switch", "1"}}), 1.0);
  EXPECT_EQ(sampleValue((*up)["result"], {{"switch", "3"}}), 1.0);
  EXPECT_EQ(sampleValue((*up)["result"], {{"switch", "2"}}), 0.0);
  EXPECT_NE(exporters[1].exporter->log().find("node 0 switch 2: the daemon did not answer"),
            std::string::npos)
      << exporters[1].exporter->log();
}

}  // namespace
