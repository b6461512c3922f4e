// SPDX-License-Identifier: Apache-2.0
// fcp-exporter as it runs: the program against fcpd-sim, its --textfile
// output, its HTTP face (paths, methods, addresses, TLS and passwords), its
// metrics while the daemon hangs, and switches scraped by the real
// Prometheus and checked through its query API.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

#if FCP_TEST_WEB_CONFIG
#include <crypt.h>
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using promtest::httpGet;
using promtest::sampleValue;
using simtest::SimDaemon;

// A file that is missing or can't be opened reads as an empty string, not as an error. Callers
// count on this: a log can be polled before the exporter has created it, and a text file that was
// not written has no lines to match.
std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tempDir() {
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array and not
  // a pointer to a literal. The new directory belongs to the caller, who removes it.
  char tmpl[] = "/tmp/fcp-exporter-test-XXXXXX";
  const char *d = mkdtemp(tmpl);
  return d != nullptr ? d : "";
}

// fcpd-sim serving logical switch sw.
std::unique_ptr<SimDaemon> startSwitch(int sw, const std::string &scenario) {
  // An exporter that is to find this daemon must be given the same switch number with its own
  // --switch option; without one it reports switch 0.
  return SimDaemon::start(scenario, {"--switch", std::to_string(sw)});
}

// One fcp-exporter process; standard error goes to a file.
class Exporter {
 public:
  // Starts the process at once and does not wait for it to be ready; serve() adds that wait. The
  // log lies in a directory of its own, so exporters that run side by side do not share a file.
  Exporter(const std::string &platform_dir, const std::vector<std::string> &args)
      : log_(tempDir() + "/exporter.log") {
    // The argument strings are put together before the fork. The argv built in the child holds
    // bare pointers into this vector, which therefore has to stay alive and unchanged until execv.
    std::vector<std::string> all = {FCP_EXPORTER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      // Set in the child, so the test process and the exporters it starts for other switches keep
      // their own environment.
      setenv("FCP_PLATFORM_DIR", platform_dir.c_str(), 1);
      // The child creates the log, so for a short time after the constructor returns log() may
      // still be empty. Tests that look for a message from a running exporter have to poll for it.
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDERR_FILENO);
      std::vector<char *> argv;
      for (std::string &a : all)
        argv.push_back(a.data());
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached when execv fails. _exit leaves out the exit handlers and the buffered output that
      // the child inherited from the test process; wait() then reports 127.
      _exit(127);
    }
  }
  // The process has to be gone before its log directory is removed. Whoever needs the log must
  // read it while this object lives, as runTextfile does.
  ~Exporter() {
    stop();
    fs::remove_all(fs::path(log_).parent_path());
  }

  // The exit status once it ends by itself within timeout_ms, else -1.
  int wait(int timeout_ms) {
    // Polls with WNOHANG, since waitpid has no timeout of its own. Once the process has been
    // reaped the loop is skipped and the stored status comes back, so wait() and stop() can be
    // called again in any order.
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // After the reaping the system may give the number to another process. With -1 here,
        // stop() and signal() have nothing left to send to.
        pid_ = -1;
        // Death by a signal becomes 128 plus its number, as in a shell: SIGTERM (15) gives 143 and
        // SIGKILL (9) gives 137. A test that expects 0 from stop() thus also checks that SIGTERM
        // was handled and did not just kill the process.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // Looked at after waitpid, so even a timeout of 0 asks once: wait(0) is a check whether the
      // process still runs, with -1 for yes.
      if (Clock::now() > end)
        return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // Asks with SIGTERM, gives the exporter 10 s, then kills it, which shows as 137. For a process
  // that has already ended it sends nothing and returns the status kept from then.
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
  void signal(int sig) {
    // The check matters beyond tidiness: kill with a pid of -1 would signal every process this
    // user may signal.
    if (pid_ > 0)
      kill(pid_, sig);
  }

 private:
  // Path of the log; its parent directory was made for this object alone and is deleted whole by
  // the destructor.
  std::string log_;
  // Above 0 while there is a child to signal or reap, -1 before the fork and after the reaping.
  pid_t pid_ = -1;
  // Stays -1 until the process has been reaped, the same value wait() gives for a timeout.
  int status_ = -1;
};

// An exporter serving on a free port, waited for until its landing page answers.
struct Served {
  uint16_t port = 0;
  std::unique_ptr<Exporter> exporter;
  // In the HOST:PORT form that a Prometheus scrape configuration takes as a target.
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

// The port is picked here and passed in, so the caller knows where to connect. When the landing
// page does not answer within 20 s this records a test failure with the exporter's log, and still
// returns the exporter it started.
Served serve(const std::string &platform_dir, std::vector<std::string> args) {
  Served s;
  s.port = promtest::freePort();
  args.push_back("--listen");
  args.push_back("127.0.0.1:" + std::to_string(s.port));
  s.exporter = std::make_unique<Exporter>(platform_dir, args);
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    std::string error;
    // The landing page answers while the first collection is still under way, so a return from
    // here does not mean that fcp_up is served yet. Tests that need a finished collection poll the
    // metrics for it afterwards.
    auto r = httpGet("127.0.0.1", s.port, "/", 1000, &error);
    if (r && r->status == 200)
      return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "fcp-exporter did not serve: " << s.exporter->log();
  return s;
}

// Runs --textfile into a new directory: the exit status and the file.
struct TextfileRun {
  // -1 also stands for an exporter that was still running after the 30 s runTextfile allows.
  int status = -1;
  std::string text;
  std::string log;
  // The names found beside the output, so a test can tell whether the exporter left a temporary
  // file behind.
  std::vector<std::string> dir_entries;
};

TextfileRun runTextfile(const std::string &platform_dir, std::vector<std::string> args) {
  // A fresh directory for each run, so anything in it besides fcp.prom was put there by the
  // exporter.
  std::string dir = tempDir();
  std::string path = dir + "/fcp.prom";
  args.push_back("--textfile");
  args.push_back(path);
  TextfileRun run;
  {
    // The inner block ends the exporter's life before the output is read. The log is copied out
    // first, because the destructor deletes it, and by the time the file and the directory are
    // looked at no process can still be changing them.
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
  // Lines keep their order in the text, so a test can compare the result with an ordered list, as
  // the port tests do.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match at the start of the line and nowhere else.
    // Lines of HELP and TYPE begin with # and so drop out. A prefix that ends in { picks one
    // metric, while one like fcp_port_ picks a family of them.
    if (line.rfind(prefix, 0) == 0)
      out.push_back(line);
  }
  return out;
}

std::string scenario(const char *name) {
  return std::string(FCP_SCENARIO_DIR) + "/" + name;
}

// The labels that begin each sample of the text file when neither a node nor a switch was asked
// for. Over HTTP the samples go without them, which the HTTP test checks.
const char kSw[] = "node=\"0\",switch=\"0\"";

// ---------------------------------------------------------------------------
// --textfile
// ---------------------------------------------------------------------------

TEST(ExporterTextfile, WritesTheDefaultScenarioAsItsCountersPortsAndDevicesAre) {
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  TextfileRun run = runTextfile(sim->dir(), {});
  ASSERT_EQ(run.status, 0) << run.log;
  // Comparing the whole listing catches both a missing output and any file left beside it.
  EXPECT_EQ(run.dir_entries, std::vector<std::string>{"fcp.prom"}) << "a temporary file is left";
  const std::string &t = run.text;
  // Samples are compared as text, so the order of the labels counts here: node, switch, port,
  // alpa.
  std::string dev = std::string(kSw) + ",port=\"1\",alpa=\"0x01\"";
  for (const std::string &line : {
           std::string("fcp_up{") + kSw + "} 1",
           "fcp_link_failure_total{" + dev + "} 0",
           "fcp_loss_of_sync_total{" + dev + "} 27",
           "fcp_loss_of_signal_total{" + dev + "} 2",
           "fcp_primitive_seq_protocol_error_total{" + dev + "} 0",
           "fcp_invalid_tx_words_total{" + dev + "} 341",
           "fcp_invalid_crc_total{" + dev + "} 4",
           std::string("fcp_link_failure_total{") + kSw + ",port=\"0\",alpa=\"0x00\"} 1",
           std::string("fcp_switch_info{node=\"0\",switch=\"0\",domain=\"1\"} 1"),
           std::string("fcp_port_info{") + kSw + ",port=\"1\",port_type=\"L_Port\"} 1",
           std::string("fcp_port_info{") + kSw + ",port=\"4\",port_type=\"other\"} 1",
           std::string("fcp_device_info{") + kSw +
               ",port=\"1\",alpa=\"0x08\",fc_address=\"0x010108\",vendor=\"TAPEWRKS\","
               "product=\"TDX4-FC TAPE\",revision=\"B6W1\",device_type=\"0x01\","
               "device_type_name=\"sequential access device\"} 1",
           std::string("fcp_port_online{") + kSw + ",port=\"1\"} 1",
           std::string("fcp_port_online{") + kSw + ",port=\"2\"} 0",
           std::string("fcp_port_online{") + kSw + ",port=\"3\"} 0",
           std::string("fcp_port_online{") + kSw + ",port=\"4\"} 0",
           std::string("fcp_port_nodes_probed{") + kSw + ",port=\"1\"} 6",
           std::string("fcp_port_plogi_total{") + kSw + ",port=\"1\"} 5",
           std::string("fcp_port_prli_total{") + kSw + ",port=\"1\"} 5",
           std::string("fcp_port_inquiry_total{") + kSw + ",port=\"1\"} 4",
           std::string("fcp_port_logo_total{") + kSw + ",port=\"1\"} 1",
           std::string("fcp_port_outstanding_ius{") + kSw + ",port=\"1\"} 2",
       }) {
    // The newlines on both sides pin the whole line. Without the last one a value of 4 would also
    // be found in a line that ends in 41.
    EXPECT_NE(t.find("\n" + line + "\n"), std::string::npos) << line << "\n" << t;
  }
  // Five valid devices with link status; the entry of AL_PA 0x04 has left.
  // Every device has an info series, with or without INQUIRY data.
  EXPECT_EQ(linesOf(t, "fcp_invalid_crc_total{").size(), 5u) << t;
  EXPECT_EQ(linesOf(t, "fcp_device_info{").size(), 5u) << t;
  // The search starts at the first mention of fcp_port_online and runs to the end, so it relies on
  // fcp_port_info, which does carry the label, being written earlier in the file.
  EXPECT_EQ(t.find("port_type=", t.find("fcp_port_online")), std::string::npos)
      << "port_type is on fcp_port_info only";
  // No process_* series: they would be node_exporter's own.
  EXPECT_EQ(t.find("process_"), std::string::npos);
  EXPECT_EQ(linesOf(t, "fcp_exporter_build_info{").size(), 1u) << t;
  EXPECT_NE(t.find("# TYPE fcp_invalid_crc_total counter\n"), std::string::npos);
  EXPECT_NE(t.find("# TYPE fcp_up gauge\n"), std::string::npos);
  // Offline ports and the other port have no probe counters.
  EXPECT_EQ(linesOf(t, "fcp_port_plogi_total{").size(), 2u) << t;
}

TEST(ExporterTextfile, AsksOnlyThePortsListedAndLabelsTheSwitchItWasGiven) {
  auto sim = startSwitch(7, scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  // The switch is given in hexadecimal but expected as a decimal label, switch="7". The number has
  // to agree with the one the simulator was started with.
  TextfileRun run = runTextfile(sim->dir(), {"--switch", "0x7", "--ports", "1,3"});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(linesOf(run.text, "fcp_port_online{"),
            (std::vector<std::string>{"fcp_port_online{node=\"0\",switch=\"7\",port=\"1\"} 1",
                                      "fcp_port_online{node=\"0\",switch=\"7\",port=\"3\"} 0"}));
  // The prefix stops after the port label and leaves the brace open, so it covers a device at any
  // AL_PA on port 0. Port 0 has such a device in this scenario, and leaving it out of --ports must
  // drop its series.
  EXPECT_EQ(linesOf(run.text, "fcp_invalid_crc_total{node=\"0\",switch=\"7\",port=\"0\"").size(),
            0u);
}

// Port 6 of the integration scenario gives each of the record's counters a
// value of its own: each metric reads its own field.
TEST(ExporterTextfile, EachPortCounterComesFromItsOwnField) {
  auto sim = SimDaemon::start(scenario("integration.json"));
  ASSERT_NE(sim, nullptr);
  // With a single port asked, each port metric has one sample, so the whole list of lines can be
  // compared with one expected line. Two fields read in each other's place would show as swapped
  // values, for instance 21 and 22.
  TextfileRun run = runTextfile(sim->dir(), {"--ports", "6"});
  ASSERT_EQ(run.status, 0) << run.log;
  const std::string port = std::string("{") + kSw + ",port=\"6\"} ";
  for (const auto &[metric, value] :
       std::vector<std::pair<std::string, std::string>>{{"fcp_port_plogi_total", "21"},
                                                        {"fcp_port_prli_total", "22"},
                                                        {"fcp_port_inquiry_total", "23"},
                                                        {"fcp_port_logo_total", "24"},
                                                        {"fcp_port_nodes_probed", "4"},
                                                        {"fcp_port_outstanding_ius", "5"}})
    EXPECT_EQ(linesOf(run.text, metric + "{"), std::vector<std::string>{metric + port + value})
        << run.text;
}

// Device entries as the daemon may list them: one twice (the daemon's own
// list replaced by an answer), and more than the 128 a port serves. The
// twice-listed device is served once and named once in the log; past the
// cap the rest are left out, and the log says so.
TEST(ExporterTextfile, DevicesListedTwiceOrPastTheCapAreServedOnce) {
  std::string twice;
  // Room for two hex digits and the terminating null that snprintf writes.
  char byte[3];
  // Builds the raw answer as hex text: three entries of 264 bytes, 528 digits each and 1584 in
  // all, with the first two entries the same. The bytes not listed in the initializer are zero.
  for (uint8_t alpa : {1, 1, 2}) {
    uint8_t e[264] = {0, 1, 1, alpa, alpa, 1};
    for (uint8_t b : e) {
      std::snprintf(byte, sizeof byte, "%02x", b);
      twice += byte;
    }
  }
  // The scenario itself has two devices, but its entry count is 3 to agree with the three entries
  // of the raw answer added below.
  nlohmann::json dup = nlohmann::json::parse(R"({"ports": [{"port": 0, "kind": "L_Port",
      "probe": {"data_entry_count": 3},
      "devices": [{"device_id": "0x010101", "alpa": 1}, {"device_id": "0x010102", "alpa": 2}]}]})");
  dup["faults"] =
      nlohmann::json::array({{{"opcode", 5}, {"port", 0}, {"action", "answer"}, {"raw", twice}}});
  // The port starts without a devices key. The first push_back in the loop turns the null value
  // that operator[] creates into an array.
  nlohmann::json many = nlohmann::json::parse(R"({"ports": [{"port": 0, "kind": "L_Port"}]})");
  // 130 devices are two more than the cap. Each gets an address of its own, from 0x010101 for
  // AL_PA 1 up to 0x010182 for 130, so the cap is what drops entries here and not the check for
  // duplicates.
  for (int alpa = 1; alpa <= 130; ++alpa)
    many["ports"][0]["devices"].push_back({{"device_id", 0x010100 + alpa}, {"alpa", alpa}});
  struct Case {
    const char *what;
    nlohmann::json scenario;
    // Devices expected in the output, counted by their fcp_invalid_crc_total samples, of which
    // each served device has one.
    size_t served;
    const char *logged;
  };
  const Case cases[] = {
      {"listed twice", dup, 2,
       "port 0: the device 0x010101 at AL_PA 0x01 is listed again; counted once"},
      {"past the cap", many, 128, "port 0: more than 128 devices; the rest left out"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto sim = SimDaemon::startWith(c.scenario.dump());
    ASSERT_NE(sim, nullptr);
    TextfileRun run = runTextfile(sim->dir(), {"--ports", "0"});
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(linesOf(run.text, "fcp_invalid_crc_total{").size(), c.served) << run.text;
    size_t at = run.log.find(c.logged);
    EXPECT_NE(at, std::string::npos) << run.log;
    // The second search begins one character after the first match, so it finds a repeat. When the
    // message is absent altogether, npos + 1 wraps to 0; the search then covers the whole log
    // again, finds nothing, and the missing message is reported once by the check above.
    EXPECT_EQ(run.log.find(c.logged, at + 1), std::string::npos) << "logged twice: " << run.log;
  }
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
    // Skips the six characters of port=" to reach the number; the next quote ends it, so numbers
    // of more than one digit come out whole.
    size_t at = line.find("port=\"") + 6;
    ports.push_back(line.substr(at, line.find('"', at) - at));
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"0", "2", "6"})) << run.text;
}

TEST(ExporterTextfile, WithoutADaemonWritesUpZeroSaysWhyAndExitsThree) {
  // A platform directory with nothing in it stands for a daemon that is not running.
  std::string empty = tempDir();
  TextfileRun run = runTextfile(empty, {});
  fs::remove_all(empty);
  // The exit status reports the failure, and yet the file is written: whoever reads it sees fcp_up
  // 0 in place of the values of an earlier run.
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(linesOf(run.text, "fcp_up{"),
            std::vector<std::string>{"fcp_up{node=\"0\",switch=\"0\"} 0"});
  EXPECT_TRUE(linesOf(run.text, "fcp_invalid_crc_total{").empty());
  EXPECT_NE(run.log.find("the daemon did not answer"), std::string::npos) << run.log;
}

// A collection that fails at a later port serves no part of itself: port 0
// answered, port 1's record did not, and neither is in the file, only
// fcp_up 0 (as the README says).
TEST(ExporterTextfile, ACollectionFailingAtALaterPortServesNoneOfIt) {
  // Takes the default scenario and adds one fault, so whatever the run loses compared with the
  // first test comes from that fault.
  nlohmann::json s = nlohmann::json::parse(readFile(scenario("default.json")));
  s["faults"] = nlohmann::json::array({{{"opcode", 8}, {"port", 1}, {"action", "no_reply"}}});
  auto sim = SimDaemon::startWith(s.dump());
  ASSERT_NE(sim, nullptr);
  TextfileRun run = runTextfile(sim->dir(), {});
  EXPECT_EQ(run.status, 3) << run.log;
  EXPECT_EQ(linesOf(run.text, "fcp_up{"),
            std::vector<std::string>{"fcp_up{node=\"0\",switch=\"0\"} 0"});
  // The prefix fcp_port_ covers all the metrics of a port at once, those of port 0 included,
  // although that port had answered.
  for (const char *series : {"fcp_port_", "fcp_device_info{", "fcp_invalid_crc_total{"})
    EXPECT_TRUE(linesOf(run.text, series).empty()) << series << "\n" << run.text;
  EXPECT_NE(run.log.find("port 1: the port record went unanswered"), std::string::npos) << run.log;
}

TEST(ExporterTextfile, AFileThatCannotBeWrittenExitsFiveAndLeavesNothing) {
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  std::string dir = tempDir();
  // The subdirectory named missing is never created, so there is no place to write the file. The
  // daemon does answer, which keeps the exit status apart from the 3 of a failed collection.
  Exporter e(sim->dir(), {"--textfile", dir + "/missing/fcp.prom"});
  EXPECT_EQ(e.wait(30000), 5);
  EXPECT_NE(e.log().find("--textfile"), std::string::npos) << e.log();
  fs::remove_all(dir);
}

// The text file replaces a regular file only (a link or a fifo at the path is
// left as it was, exit 5), and one it rewrites keeps its mode: a file only
// its owner reads stays so.
TEST(ExporterTextfile, ReplacesOnlyARegularFileAndKeepsItsMode) {
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  std::string dir = tempDir();
  std::string target = dir + "/target";
  std::ofstream(target) << "kept\n";
  std::string link = dir + "/link.prom";
  fs::create_symlink(target, link);
  std::string fifo = dir + "/fifo.prom";
  // Nothing reads from this fifo. Opening one for writing normally blocks until a reader comes, so
  // an exporter that tried it would still be running after 30 s and wait() would return -1 instead
  // of 5.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {link, fifo}) {
    SCOPED_TRACE(path);
    Exporter e(sim->dir(), {"--textfile", path});
    EXPECT_EQ(e.wait(30000), 5);
    EXPECT_NE(e.log().find(path + ": "), std::string::npos) << e.log();
    EXPECT_NE(e.log().find("; not replaced"), std::string::npos) << e.log();
  }
  // The link must still be a link and its target must hold its old text: together they rule out
  // both replacing the link and writing through it.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(target), "kept\n");
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);

  std::string file = dir + "/fcp.prom";
  std::ofstream(file) << "before\n";
  // The mode is set explicitly, because that of a new file depends on the umask of whoever runs
  // the test.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  Exporter e(sim->dir(), {"--textfile", file});
  EXPECT_EQ(e.wait(30000), 0) << e.log();
  // Checked together with the content below: the exit status and the mode alone would also fit a
  // file that was never rewritten.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(readFile(file).find("fcp_up"), std::string::npos);
  fs::remove_all(dir);
}

TEST(ExporterOptions, RefusesBadValuesWithUsageExit) {
  std::string empty = tempDir();
  // Each set is wrong in one way: a range that runs backwards, numbers just past 65535, an
  // interval of zero, empty values, an address without a port or without its closing bracket, a
  // path without a leading slash, a file that does not exist, an unknown option.
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--ports", "3-1"},
                                             {"--ports", "x"},
                                             {"--switch", "65536"},
                                             {"--interval", "0"},
                                             {"--sim="},
                                             {"--textfile", ""},
                                             {"--web.listen-address", "127.0.0.1"},
                                             {"--web.listen-address", "[::1:9757"},
                                             {"--listen", "127.0.0.1:65536"},
                                             {"--web.telemetry-path", "metrics"},
                                             {"--web.config.file", empty + "/none.yml"},
                                             {"--bogus"}}) {
    // There is no daemon here, and none is needed: the options are refused with 2, which differs
    // from the 3 given when a daemon does not answer. A value wrongly accepted would show as
    // another status or as a timeout.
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
  // The interval is much shorter than the 2 s a collection hangs, so the exporter spends nearly
  // all its time waiting and the scrapes below fall into such waits.
  Served s = serve(sim->dir(), {"--interval", "0.2"});
  ASSERT_NE(s.exporter, nullptr);
  // The first collection waits 2 s for the record: until it ends fcp_up is
  // absent, not 0.
  {
    std::string error;
    // Has to arrive within the 2 s of the first collection, which is why it follows serve()
    // directly. A slow step put in between would let fcp_up appear and fail the check.
    auto first = httpGet("127.0.0.1", s.port, "/metrics", 5000, &error);
    ASSERT_TRUE(first) << error;
    // The newline in front matches a sample line; the HELP and TYPE lines have the name further
    // in, after the #.
    EXPECT_EQ(first->body.find("\nfcp_up"), std::string::npos) << first->body;
    EXPECT_NE(first->body.find("\nfcp_collection_interval_seconds 0.2\n"), std::string::npos)
        << first->body;
  }
  auto end = Clock::now() + std::chrono::seconds(15);
  bool down = false;
  while (Clock::now() < end && !down) {
    std::string error;
    auto t0 = Clock::now();
    auto r = httpGet("127.0.0.1", s.port, "/metrics", 5000, &error);
    auto took = Clock::now() - t0;
    ASSERT_TRUE(r) << error;
    // 500 ms leaves room for a slow machine and is still far below the 2 s that a scrape would
    // take if it waited for the collection.
    EXPECT_LT(took, std::chrono::milliseconds(500)) << "a scrape waited for the daemon";
    // Both must be in the same answer: a collection that has given up still counts as one that
    // ended, so it sets fcp_up to 0 and has a timestamp.
    down = r->body.find("\nfcp_up 0\n") != std::string::npos &&
           r->body.find("\nfcp_last_collection_timestamp_seconds ") != std::string::npos;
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
  // A clean exit is expected even though a collection may be stuck in its exchange at this moment.
  EXPECT_EQ(s.exporter->stop(), 0);
}

// ---------------------------------------------------------------------------
// Three switches under the real Prometheus
// ---------------------------------------------------------------------------

TEST(ExporterPrometheus, ThreeSwitchesScrapedQueriedAndOneStopped) {
  // Locals are destroyed in reverse order, so Prometheus stops first, then the exporters, then the
  // simulators. Nobody loses the process it talks to during the teardown.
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
  // Each exporter serves one switch: its switch label is the target's.
  std::string jobs = "  - job_name: fcp\n    static_configs:\n";
  // The label is attached by Prometheus because the samples served over HTTP do not name their
  // switch. Without it the queries below could not select by switch.
  for (int sw = 1; sw <= 3; ++sw)
    jobs += "      - targets: [\"" + targets[sw - 1] + "\"]\n        labels: {switch: \"" +
            std::to_string(sw) + "\"}\n";
  std::string error;
  auto prom = promtest::PrometheusServer::start({}, jobs, &error);
  ASSERT_NE(prom, nullptr) << error;

  auto all3 = [](const nlohmann::json &r) { return r.size() == 3; };
  // The join copies fc_address from the info series onto the counter. An info series has the value
  // 1, so the product is still the counter's value, and the address picks one device on each
  // switch: three results in all.
  auto crc = prom->queryUntil(
      "fcp_invalid_crc_total * on (instance, port, alpa) group_left (fc_address) "
      "fcp_device_info{fc_address=\"0x010101\"}",
      all3, 30000, &error);
  ASSERT_TRUE(crc) << error;
  for (const char *sw : {"1", "2", "3"}) {
    EXPECT_EQ(sampleValue(*crc, {{"switch", sw}, {"port", "1"}, {"alpa", "0x01"}}), 4.0) << *crc;
  }
  auto sync = prom->query("fcp_loss_of_sync_total{port=\"1\",alpa=\"0x01\",switch=\"2\"}", &error);
  ASSERT_TRUE(sync) << error;
  // query() hands back the data object, with the samples under "result", whereas queryUntil()
  // hands back the array of samples itself. That is why sampleValue is given different things in
  // this test.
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
  // At one scrape a second, eight samples reach over about 7 s of the 10 s window, enough for the
  // rate to rest mostly on measured values.
  ASSERT_TRUE(prom->queryUntil("count_over_time(" + crc3 + "[10s]) >= 8", one, 20000, &error))
      << error;
  auto climbing = prom->query("rate(" + crc3 + "[10s])", &error);
  ASSERT_TRUE(climbing) << error;
  std::optional<double> rate = sampleValue((*climbing)["result"], {{"switch", "3"}});
  ASSERT_TRUE(rate) << *climbing;
  // The limits are half and twice the nominal 5 a second. The exporter collects on its own 0.5 s
  // interval, not in step with the scrapes, so an exact value can't be expected.
  EXPECT_GT(*rate, 2.5) << *climbing;
  EXPECT_LT(*rate, 10.0) << *climbing;
  // The counter check for one that stands still: this device stays at 4, so its rate must be
  // exactly 0.
  auto steady = prom->query(
      "rate(fcp_invalid_crc_total{switch=\"1\",port=\"1\",alpa=\"0x01\"}[10s])", &error);
  ASSERT_TRUE(steady) << error;
  EXPECT_EQ(sampleValue((*steady)["result"], {{"switch", "1"}}), 0.0) << *steady;

  // Switch 2's daemon stops: its fcp_up drops within two 1 s scrapes (the
  // exporter notices within its 0.5 s interval); the others stay up.
  ASSERT_TRUE(prom->queryUntil("fcp_up == 1", all3, 10000, &error)) << error;
  // Index 1 is switch 2, since the loop above counts switches from 1.
  sims[1]->stop();
  auto stopped = Clock::now();
  auto down = prom->queryUntil(
      "fcp_up{switch=\"2\"} == 0", [](const nlohmann::json &r) { return r.size() == 1; }, 10000,
      &error);
  auto took = Clock::now() - stopped;
  ASSERT_TRUE(down && down->size() == 1) << error;
  // Two scrape intervals of 1 s plus the exporter's 0.5 s interval make the 2.5 s.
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

// ---------------------------------------------------------------------------
// The HTTP face
// ---------------------------------------------------------------------------

// Sends request as it is to host:port (IPv4 or IPv6) and reads the whole
// reply; empty when the connection fails.
std::string rawRequest(const std::string &host, uint16_t port, const std::string &request) {
  // A colon can't occur in a dotted IPv4 address, so it is enough to tell the two families apart.
  // The host is given without brackets, which inet_pton does not take.
  bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // Bounds each recv to 5 s, so a server that keeps the connection open can't hang the test; the
  // loop then ends with what has arrived.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
  // otherwise SIGPIPE would end the whole test program.
  if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    // Reads until the server closes, which request() asks for with its Connection header. Bytes
    // are appended with their count, so the null bytes of a compressed body are kept.
    char buf[8192];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::string request(const std::string &method, const std::string &path,
                    const std::string &headers = "") {
  // Each line passed in headers must bring its own \r\n, because the Connection line follows
  // directly. The blank line at the end completes the request.
  return method + " " + path + " HTTP/1.1\r\nHost: test\r\n" + headers +
         "Connection: close\r\n\r\n";
}

int statusOf(const std::string &reply) {
  // The code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 405 ..." gives 405. An empty
  // or cut-off reply gives 0, which equals no status a test expects.
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

std::string bodyOf(const std::string &reply) {
  // The headers end at the first blank line, whose four characters are skipped. A reply without
  // one has no body.
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

TEST(ExporterHttp, AnswersPathsAndMethodsAsExportersDo) {
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  Served s = serve(sim->dir(), {"--web.telemetry-path", "/fcp"});
  ASSERT_NE(s.exporter, nullptr);
  // The first collection ends (slowly under an emulator) before the cases.
  auto end = Clock::now() + std::chrono::seconds(20);
  // serve() returned as soon as the landing page answered, so fcp_up may still be absent. The
  // cases below want it at 1.
  while (Clock::now() < end &&
         rawRequest("127.0.0.1", s.port, request("GET", "/fcp")).find("\nfcp_up 1\n") ==
             std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct Case {
    std::string method, path, headers;
    int status;
    // Searched for in the whole reply, status line and headers included, so one list can name a
    // header and a sample.
    std::vector<std::string> has;  // in the reply
    std::vector<std::string> lacks;
  };
  // The metrics path was moved to /fcp, so /metrics has to give 404. A query string must not
  // change the path, and gzip;q=0 names gzip in order to refuse it, so that reply has to be plain.
  // In the gzip case 1f 8b, the bytes that begin any gzip stream, must come right after the blank
  // line.
  const Case cases[] = {
      {"GET", "/", "", 200, {"<h1>fcp-exporter</h1>", "href=\"/fcp\"", "switch 0"}, {}},
      {"GET",
       "/fcp",
       "",
       200,
       {"Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n", "\nfcp_up 1\n",
        "\nfcp_exporter_build_info{version=\"", "\nprocess_open_fds ",
        "\nfcp_invalid_crc_total{port=\"1\",alpa=\"0x01\"} 4\n"},
       {"exposer_", "node=\"0\",switch=\"0\",port"}},
      {"GET", "/fcp?x=1", "", 200, {"\nfcp_up 1\n"}, {}},
      {"HEAD", "/fcp", "", 200, {"Content-Length: "}, {"fcp_up"}},
      {"POST", "/fcp", "Content-Length: 0\r\n", 405, {"Allow: GET, HEAD\r\n"}, {"fcp_up"}},
      {"DELETE", "/", "", 405, {"Allow: GET, HEAD\r\n"}, {}},
      {"GET", "/metrics", "", 404, {}, {"fcp_up"}},
      {"GET",
       "/fcp",
       "Accept-Encoding: deflate, gzip\r\n",
       200,
       {"Content-Encoding: gzip\r\n", "\r\n\r\n\x1f\x8b"},
       {"fcp_up"}},
      {"GET", "/fcp", "Accept-Encoding: gzip;q=0\r\n", 200, {"\nfcp_up 1\n"}, {"Content-Encoding"}},
      {"GET", "/runbook", "", 200, {"id=\"FcpCrcErrors\"", "id=\"FcpExporterDown\""}, {}},
  };
  for (const Case &c : cases) {
    std::string reply = rawRequest("127.0.0.1", s.port, request(c.method, c.path, c.headers));
    EXPECT_EQ(statusOf(reply), c.status) << c.method << " " << c.path << "\n" << reply;
    for (const std::string &h : c.has)
      EXPECT_NE(reply.find(h), std::string::npos) << c.method << " " << c.path << " lacks " << h;
    for (const std::string &h : c.lacks)
      EXPECT_EQ(reply.find(h), std::string::npos) << c.method << " " << c.path << " has " << h;
    // A HEAD reply announces a Content-Length but must carry no body, so the bytes after the
    // headers are checked as well.
    if (c.method == "HEAD") {
      EXPECT_EQ(bodyOf(reply), "") << reply;
    }
  }
  // Every shipped alert's runbook_url names a section of the runbook served.
  std::string runbook = rawRequest("127.0.0.1", s.port, request("GET", "/runbook"));
  std::istringstream rules(readFile(FCP_RULES_FILE));
  int alerts = 0;
  for (std::string line; std::getline(rules, line);) {
    size_t at = line.find("- alert: ");
    if (at == std::string::npos)
      continue;
    ++alerts;
    // Skips the nine characters of "- alert: " and takes the rest of the line as the name, so in
    // the rules file nothing may follow the name on that line.
    std::string name = line.substr(at + 9);
    EXPECT_NE(runbook.find("id=\"" + name + "\""), std::string::npos) << name;
  }
  // Guards the loop itself: a rules file that is missing or laid out differently would give no
  // names, and the checks above would pass without having checked anything.
  EXPECT_GE(alerts, 10);
}

TEST(ExporterHttp, ListensOnEveryFormSaysAddressInUseAndOutlivesSighup) {
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  uint16_t any = promtest::freePort();
  uint16_t v6 = promtest::freePort();
  // One process with two listeners, one from each option: all addresses on the first port, and
  // IPv6 loopback alone on the second.
  Exporter e(sim->dir(), {"--listen", ":" + std::to_string(any), "--web.listen-address",
                          "[::1]:" + std::to_string(v6)});
  // Polls for up to 20 s because this test starts the exporter directly and not through serve().
  auto answered = [](const std::string &host, uint16_t port) {
    auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      if (statusOf(rawRequest(host, port, request("GET", "/metrics"))) == 200)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(answered("127.0.0.1", any)) << e.log();
  EXPECT_TRUE(answered("::1", any)) << ":PORT takes IPv6 too";
  EXPECT_TRUE(answered("::1", v6)) << e.log();

  // Must come after the first exporter has answered on this port; started earlier, this one could
  // take the port and the other would fail.
  Exporter busy(sim->dir(), {"--web.listen-address", "127.0.0.1:" + std::to_string(any)});
  EXPECT_EQ(busy.wait(10000), 3);
  EXPECT_NE(busy.log().find(": address in use"), std::string::npos) << busy.log();

  // A reload sends SIGHUP: the exporter goes on serving, and SIGTERM ends it
  // with 0.
  e.signal(SIGHUP);
  // Gives the signal time to act. Unhandled, SIGHUP would end the process, and the check below
  // would get 129 instead of -1.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(e.wait(0), -1) << "SIGHUP ended it";
  EXPECT_TRUE(answered("127.0.0.1", any));
  EXPECT_EQ(e.stop(), 0);
}

// SIGTERM while a collection waits for a slow daemon (an answer in 1.5 s,
// within the library's timeout, so the collection would go on): the
// exporter ends at once, without waiting for that answer or asking anything
// after it (the daemon logs each request it gets: none comes after the
// signal).
TEST(ExporterSignals, SigtermAbandonsACollectionInFlight) {
  std::string dir = tempDir();
  std::string log = dir + "/daemon.log";
  nlohmann::json s = nlohmann::json::parse(readFile(scenario("default.json")));
  // The delay applies to port 1 alone. Port 0 is answered at once, so the second port-info request
  // in the daemon's log marks the moment when the collection hangs.
  s["faults"] = nlohmann::json::array(
      {{{"opcode", 8}, {"port", 1}, {"action", "delay"}, {"delay_ms", 1500}}});
  std::string file = dir + "/slow.json";
  std::ofstream(file) << s.dump();
  auto sim = SimDaemon::start(file, {"--verbose"}, log);
  ASSERT_NE(sim, nullptr);
  // Reads the daemon's log and gives two facts: whether opcode 8 has been logged at least twice,
  // seen from the first and the last match lying at different places, and how many lines there
  // are. With no match both searches return npos, hence the test for that.
  auto asked = [&] {
    std::string text = readFile(log);
    return std::pair<bool, size_t>{
        text.find("opcode 8 port-info") != std::string::npos &&
            text.find("opcode 8 port-info") != text.rfind("opcode 8 port-info"),
        static_cast<size_t>(std::count(text.begin(), text.end(), '\n'))};
  };
  Exporter e(sim->dir(), {"--listen", "127.0.0.1:" + std::to_string(promtest::freePort())});
  // Port 0's record, then port 1's, which hangs.
  auto end = Clock::now() + std::chrono::seconds(20);
  // Looks every 10 ms, a small part of the 1500 ms delay, so the signal goes out while the answer
  // is still pending.
  while (!asked().first && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked().first) << readFile(log);
  // Counted before the signal, and again after the exporter has ended. A request sent in between
  // would add a line.
  size_t lines = asked().second;
  e.signal(SIGTERM);
  EXPECT_EQ(e.wait(10000), 0) << e.log();
  EXPECT_EQ(asked().second, lines) << readFile(log);
  fs::remove_all(dir);
}

TEST(ExporterPrometheus, ScrapesAreServedWhileThousandsOfConnectionsIdle) {
  // Room for the connections held here, in this process and the exporter.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit as far as the hard one allows, up to 8192. The exporter inherits it
  // through fork and exec, so this has to happen before serve().
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  // Enough for the 3040 connections opened below, with some to spare for everything else the
  // process holds.
  ASSERT_GE(lim.rlim_cur, 4000u);
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  Served s = serve(sim->dir(), {});
  ASSERT_NE(s.exporter, nullptr);
  std::vector<int> held;
  // Opens one connection, sends the given start of a request if there is one, and keeps the
  // descriptor in held. Nothing is read from it.
  auto open = [&](const char *send_first) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && send_first != nullptr)
      send(fd, send_first, std::strlen(send_first), MSG_NOSIGNAL);
    held.push_back(fd);
  };
  for (int i = 0; i < 3000; ++i)
    open(nullptr);
  // These requests lack the blank line that ends the headers, so the server has to go on waiting
  // for the rest of them.
  for (int i = 0; i < 40; ++i)
    open("GET /metrics HTTP/1.1\r\nHost: x\r\n");

  std::string error;
  auto prom = promtest::PrometheusServer::start({{s.target()}, {}}, &error);
  ASSERT_NE(prom, nullptr) << error;
  auto one = [](const nlohmann::json &r) { return r.size() == 1; };
  // Eight scrapes, every one of them served.
  auto scraped = prom->queryUntil("count_over_time(up[20s]) >= 8", one, 30000, &error);
  ASSERT_TRUE(scraped && scraped->size() == 1) << error;
  // up is 1 for a scrape that worked and 0 for one that failed, so a minimum of 1 means that none
  // in the window failed.
  auto all_up = prom->query("min_over_time(up[20s])", &error);
  ASSERT_TRUE(all_up) << error;
  EXPECT_EQ(sampleValue((*all_up)["result"], {}), 1.0) << *all_up;
  // Closed after the queries, so that the connections stay open through all the scrapes that are
  // counted.
  for (int fd : held)
    close(fd);
}

// ---------------------------------------------------------------------------
// --web.config.file
// ---------------------------------------------------------------------------

#if FCP_TEST_WEB_CONFIG

// A bcrypt hash of password at the lowest cost, as htpasswd -B makes.
std::string bcryptHash(const std::string &password) {
  // With no random bytes passed in, libcrypt draws them itself, so two hashes of the same password
  // differ. The 4 is the lowest cost bcrypt allows and keeps the tests quick.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr)
    return "";
  // The result points into data. It is copied into the returned string before data goes out of
  // scope; a failure gives an empty string.
  const char *h = crypt_rn(password.c_str(), salt, &data, sizeof data);
  return h != nullptr ? h : "";
}

void writeFile(const std::string &path, const std::string &text) {
  // The temporary stream is closed at the end of the statement, so the text is on disk before an
  // exporter is started to read it.
  std::ofstream(path) << text;
}

TEST(ExporterWebConfig, AFileThatCannotBeUsedIsRefusedNamingItsKey) {
  std::string dir = tempDir();
  // Not a real certificate. It just has to exist, since the cases that name it are expected to
  // fail over key_file.
  writeFile(dir + "/cert.pem", "x");
  const std::string hash = bcryptHash("pw");
  ASSERT_FALSE(hash.empty());
  struct Case {
    std::string yaml, message;
  } cases[] = {
      {"tls_server_config:\n  cert_file: " + dir + "/cert.pem\n",
       "tls_server_config.key_file: missing"},
      {"tls_server_config:\n  cert_file: " + dir + "/cert.pem\n  key_file: " + dir + "/none.pem\n",
       "tls_server_config.key_file: " + dir + "/none.pem: No such file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS9\n",
       "tls_server_config.min_version: unknown version TLS9"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: "
       "RequireAndVerifyClientCert\n",
       "tls_server_config.client_ca_file: missing"},
      {"basic_auth_users:\n  alice: plain-password\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_user:\n  alice: '" + hash + "'\n", "basic_auth_user: unknown key"},
      {"basic_auth_users: [\n", "web.yml: yaml-cpp"},
  };
  for (const Case &c : cases) {
    writeFile(dir + "/web.yml", c.yaml);
    Exporter e(dir, {"--web.config.file", dir + "/web.yml"});
    EXPECT_EQ(e.wait(10000), 2) << c.yaml;
    EXPECT_NE(e.log().find(c.message), std::string::npos) << c.yaml << "\n" << e.log();
    // A password written in plain by mistake must not turn up in the message that refuses it.
    EXPECT_EQ(e.log().find("plain-password"), std::string::npos) << e.log();
  }
  fs::remove_all(dir);
}

TEST(ExporterWebConfig, BasicAuthLetsInOnlyAUserWithItsPassword) {
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  std::string dir = tempDir();
  // Two users with different passwords, so that bob with alice's password can show that a password
  // counts for its own user and not for anyone listed.
  writeFile(dir + "/web.yml", "basic_auth_users:\n  alice: '" + bcryptHash("s3cret") +
                                  "'\n  bob: '" + bcryptHash("other") + "'\n");
  uint16_t port = promtest::freePort();
  Exporter e(sim->dir(), {"--web.config.file", dir + "/web.yml", "--web.listen-address",
                          "127.0.0.1:" + std::to_string(port)});
  // Empty credentials send no Authorization header at all, which is a different case from a header
  // with a bad value.
  auto get = [&](const std::string &credentials) {
    std::string auth = credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n";
    return rawRequest("127.0.0.1", port, request("GET", "/metrics", auth));
  };
  // Until the first collection has ended, fcp_up is not served yet.
  auto end = Clock::now() + std::chrono::seconds(20);
  // Accepts any value of fcp_up, as it just waits for a collection to end; the cases below demand
  // the 1. It also means that alice's password has been accepted before the first case runs.
  while (Clock::now() < end &&
         bodyOf(get("YWxpY2U6czNjcmV0")).find("\nfcp_up ") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct Case {
    const char *what, *credentials;  // base64 of user:password
    int status;
  } cases[] = {
      {"none", "", 401},
      {"alice:s3cret", "YWxpY2U6czNjcmV0", 200},
      {"alice:s3cret again (cached)", "YWxpY2U6czNjcmV0", 200},
      {"alice:wrong", "YWxpY2U6d3Jvbmc=", 401},
      {"bob:s3cret", "Ym9iOnMzY3JldA==", 401},
      {"carol:s3cret", "Y2Fyb2w6czNjcmV0", 401},
      {"not base64", "!!!!", 401},
  };
  for (const Case &c : cases) {
    std::string reply = get(c.credentials);
    EXPECT_EQ(statusOf(reply), c.status) << c.what << "\n" << reply;
    // The challenge has to come with each 401, as HTTP requires it to tell the client which scheme
    // to use.
    if (c.status == 401)
      EXPECT_NE(reply.find("WWW-Authenticate: Basic realm=\"fcp-exporter\""), std::string::npos)
          << reply;
    else
      EXPECT_NE(bodyOf(reply).find("\nfcp_up 1\n"), std::string::npos) << reply;
  }
  EXPECT_EQ(e.stop(), 0);
  // Read after the exporter has stopped, so the log is complete, including what it wrote on its
  // way out.
  EXPECT_EQ(e.log().find("s3cret"), std::string::npos) << e.log();
  fs::remove_all(dir);
}

TEST(ExporterPrometheus, ScrapesOverTlsWithAPassword) {
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  std::string dir = tempDir();
  // The address goes into subjectAltName because clients check the host they connect to against
  // that field and not against the CN. Being self-signed, the certificate also serves as the
  // ca_file of the scrape jobs.
  ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=fcp-test "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1")
                       .c_str()),
            0);
  writeFile(dir + "/web.yml",
            "tls_server_config:\n  cert_file: " + dir + "/cert.pem\n  key_file: " + dir +
                "/key.pem\nbasic_auth_users:\n  prometheus: '" + bcryptHash("scrape-pw") + "'\n");
  uint16_t port = promtest::freePort();
  std::string target = "127.0.0.1:" + std::to_string(port);
  Exporter e(sim->dir(), {"--web.config.file", dir + "/web.yml", "--web.listen-address", target});
  // Plain HTTP to the TLS port gets no metrics.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rawRequest("127.0.0.1", port, request("GET", "/metrics")).find("fcp_up"),
            std::string::npos);

  // Both jobs scrape the same target and differ in name and password alone, so a failure of the
  // second is down to its password.
  auto job = [&](const std::string &name, const std::string &password) {
    return "  - job_name: " + name + "\n    scheme: https\n    tls_config:\n      ca_file: " + dir +
           "/cert.pem\n    basic_auth:\n      username: prometheus\n      password: " + password +
           "\n    static_configs:\n      - targets: [\"" + target + "\"]\n";
  };
  std::string error;
  auto prom = promtest::PrometheusServer::start({}, job("fcp", "scrape-pw") + job("wrong", "guess"),
                                                &error);
  ASSERT_NE(prom, nullptr) << error;
  auto up = prom->queryUntil(
      "fcp_up{job=\"fcp\"} == 1", [](const nlohmann::json &r) { return r.size() == 1; }, 20000,
      &error);
  ASSERT_TRUE(up && up->size() == 1) << error << prom->log();
  // Prometheus records a scrape that was refused as up 0, so waiting for that value shows that the
  // wrong password was tried and turned away.
  auto wrong = prom->queryUntil(
      "up{job=\"wrong\"} == 0", [](const nlohmann::json &r) { return r.size() == 1; }, 20000,
      &error);
  EXPECT_TRUE(wrong && wrong->size() == 1) << error;
  EXPECT_EQ(e.stop(), 0);
  fs::remove_all(dir);
}

// Makes dir/NAME.pem and dir/NAME.key: self-signed for 127.0.0.1, or signed
// by dir/ca.pem.
bool makeCert(const std::string &dir, const std::string &name, bool signed_by_ca) {
  std::string base = dir + "/" + name;
  // The signed form first makes a key and a request, then has the CA sign it, so makeCert must
  // have made "ca" in the same directory before. It gets no subjectAltName, as it identifies a
  // client and not a host.
  std::string cmd =
      signed_by_ca ? "openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + base +
                         ".key -out " + base + ".csr && openssl x509 -req -days 2 -in " + base +
                         ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
                         "/ca.key -CAcreateserial -out " + base + ".pem"
                   : "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                         " -addext subjectAltName=IP:127.0.0.1 -keyout " + base + ".key -out " +
                         base + ".pem";
  return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ExporterWebConfig, AClientCertificateIsRequiredAndVerifiedAgainstTheCa) {
  auto sim = SimDaemon::start(scenario("default.json"));
  ASSERT_NE(sim, nullptr);
  std::string dir = tempDir();
  // The order matters: && works from left to right, and the client's certificate needs the CA made
  // just before it. The rogue one is self-signed, so no chain leads from it to that CA.
  ASSERT_TRUE(makeCert(dir, "server", false) && makeCert(dir, "ca", false) &&
              makeCert(dir, "client", true) && makeCert(dir, "rogue", false));
  writeFile(dir + "/web.yml", "tls_server_config:\n  cert_file: " + dir + "/server.pem\n" +
                                  "  key_file: " + dir + "/server.key\n" +
                                  "  client_auth_type: RequireAndVerifyClientCert\n" +
                                  "  client_ca_file: " + dir + "/ca.pem\n");
  uint16_t port = promtest::freePort();
  Exporter e(sim->dir(), {"--web.config.file", dir + "/web.yml", "--web.listen-address",
                          "127.0.0.1:" + std::to_string(port)});
  // Fetches /metrics with the named certificate, or with none for an empty name, and returns the
  // HTTP status as text. When no HTTP reply came at all curl writes 000, so the loop below can use
  // this to wait for the start.
  auto status = [&](const std::string &cert) {
    std::string out = dir + "/status";
    std::string cmd =
        "curl -s -o /dev/null -w '%{http_code}' --cacert " + dir + "/server.pem " +
        (cert.empty() ? ""
                      : "--cert " + dir + "/" + cert + ".pem --key " + dir + "/" + cert + ".key ") +
        "https://127.0.0.1:" + std::to_string(port) + "/metrics > " + out;
    system(cmd.c_str());
    return readFile(out);
  };
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && status("client") != "200")
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status("client"), "200");
  // Refusal is expected as an HTTP status and not as a failed TLS handshake: the connection is set
  // up even without an acceptable certificate, and the request is then turned down.
  EXPECT_EQ(status(""), "403") << "no certificate";
  EXPECT_EQ(status("rogue"), "403") << "a certificate the CA did not sign";
  EXPECT_EQ(e.stop(), 0);
  fs::remove_all(dir);
}

#endif  // FCP_TEST_WEB_CONFIG

// ---------------------------------------------------------------------------
// The dashboard's queries under the real Prometheus
// ---------------------------------------------------------------------------

// Every query of every panel, with the dashboard server's variables filled
// in as it would: all switches, a rate window of a few scrapes.
std::vector<std::string> dashboardQueries(const nlohmann::json &dashboard) {
  std::vector<std::string> out;
  // Replaces each occurrence of a variable, so rate(x[$__rate_interval]) becomes rate(x[15s]). The
  // loop ends because no value contains the name it stands for. The instance becomes .+, which
  // matches any instance where it is used as a regular expression.
  auto fill = [](std::string q) {
    for (const auto &[var, value] : std::vector<std::pair<std::string, std::string>>{
             {"$__rate_interval", "15s"}, {"$instance", ".+"}}) {
      for (size_t at; (at = q.find(var)) != std::string::npos;)
        q.replace(at, var.size(), value);
    }
    return q;
  };
  for (const auto &panel : dashboard["panels"]) {
    // A panel without targets counts as one with an empty list, so it adds no queries.
    for (const auto &target : panel.value("targets", nlohmann::json::array()))
      out.push_back(fill(target["expr"].get<std::string>()));
  }
  // Reads the second variable of the dashboard; the first is the data source, as the test checks.
  std::string variable = dashboard["templating"]["list"][1]["definition"];
  // label_values(METRIC, LABEL) asks for the series of METRIC.
  out.push_back(variable.substr(13, variable.find(',') - 13));
  return out;
}

TEST(ExporterPrometheus, EveryDashboardQueryParsesAndReturnsData) {
  nlohmann::json dashboard = nlohmann::json::parse(readFile(FCP_DASHBOARD));
  EXPECT_EQ(dashboard["templating"]["list"][0]["type"], "datasource");
  std::vector<std::string> queries = dashboardQueries(dashboard);
  // Makes sure that the loop over the queries has something to do; a dashboard read with few or no
  // panels would otherwise pass.
  ASSERT_GE(queries.size(), 15u);

  std::vector<std::unique_ptr<SimDaemon>> sims;
  std::vector<Served> exporters;
  std::string jobs = "  - job_name: fcp\n    static_configs:\n";
  for (int sw = 1; sw <= 2; ++sw) {
    sims.push_back(startSwitch(sw, scenario("climbing.json")));
    ASSERT_NE(sims.back(), nullptr);
    exporters.push_back(
        serve(sims.back()->dir(), {"--switch", std::to_string(sw), "--interval", "0.5"}));
    ASSERT_NE(exporters.back().exporter, nullptr);
    jobs += "      - targets: [\"" + exporters.back().target() + "\"]\n";
  }
  std::string error;
  auto prom = promtest::PrometheusServer::start({}, jobs, &error);
  ASSERT_NE(prom, nullptr) << error;
  // Enough scrapes that every rate() window holds two.
  ASSERT_TRUE(prom->queryUntil(
      "count_over_time(fcp_up[15s]) >= 5", [](const nlohmann::json &r) { return r.size() == 2; },
      30000, &error))
      << error;
  for (const std::string &q : queries) {
    // Some queries need more scrapes than others before they give data, so each gets up to 10 s to
    // return a first result.
    auto r = prom->queryUntil(
        q, [](const nlohmann::json &res) { return !res.empty(); }, 10000, &error);
    ASSERT_TRUE(r) << q << ": " << error;
    EXPECT_FALSE(r->empty()) << q;
  }
}

}  // namespace
