// SPDX-License-Identifier: Apache-2.0
// fcpd-sim as a program: its options, refusing bad scenarios before it
// listens, stopping cleanly, and its request log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fcp.h"
#include "sim_client.h"

namespace {

// A platform directory removed at the end of the test, however it ends.
struct ScopedDir {
  std::string path = simtest::tempDir();
  ~ScopedDir() { std::filesystem::remove_all(path); }
};

std::string writeScenario(const std::string &dir, const std::string &json) {
  std::string path = dir + "/bad.json";
  std::ofstream(path) << json;
  return path;
}

TEST(FcpdSim, RefusesBadScenarioWithFileAndPath) {
  struct {
    const char *json;
    const char *where;
  } cases[] = {
      {R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": true}]}]})",
       "/ports/0/devices/0/alpa: expected an integer 0..255"},
      {R"({"ports": [{"port": 300, "kind": "F_Port"}]})",
       "/ports/0/port: expected an integer 0..255"},
      {R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0, "luns": {"raw": "00000000000000000000"}}]}]})",
       "/ports/0/devices/0/luns/raw: LUN data of 10 bytes is not a multiple of 8 bytes"},
      {R"({"faults": [{"opcode": 1, "action": "crash"}]})", "/faults/0/action: unknown fault"},
      {R"({"ports": [{"port": 1, "kind": "F_Port", "probe": {"probestate": 1e400}}]})",
       "/ports/0/probe/probestate: number overflow"},
  };
  ScopedDir scoped;
  const std::string &dir = scoped.path;
  for (const auto &c : cases) {
    std::string path = writeScenario(dir, c.json);
    simtest::RunResult r = simtest::runSim({"--scenario", path}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("fcpd-sim: " + path + ": " + c.where, 0), 0u) << r.err;
    // It never listened.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// A stop signal ends fcpd-sim while it loads, even on a scenario that never
// ends: here a FIFO whose writer stays open after half a document.
TEST(FcpdSim, StopsWhileItLoads) {
  for (int sig : {SIGTERM, SIGINT}) {
    ScopedDir scoped;
    std::string fifo = scoped.path + "/scenario.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDERR_FILENO);
      setenv("FCP_PLATFORM_DIR", scoped.path.c_str(), 1);
      execl(FCPD_SIM_PATH, FCPD_SIM_PATH, "--scenario", fifo.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int fd = open(fifo.c_str(), O_WRONLY);  // returns once fcpd-sim opens it
    ASSERT_GE(fd, 0);
    const char kHalf[] = R"({"ports": [{"port": 1, "kind": "F_Port", )";
    ASSERT_EQ(write(fd, kHalf, sizeof kHalf - 1), static_cast<ssize_t>(sizeof kHalf - 1));
    kill(pid, sig);
    int status = 0;
    pid_t r = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(10000);
    }
    close(fd);
    if (r == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "fcpd-sim went on loading after signal " << sig;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(FcpdSim, UsageErrors) {
  std::string good = simtest::scenarioPath("integration.json");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--scenario"},
      {"--scenario", good, "--node", "x"},
      {"--scenario", good, "--switch", "65536"},
      {"--scenario", good, "--bogus"},
      {"--scenario", good, "--ready-fd", "987"},
      {"--scenario", "/nonexistent.json"},
  };
  for (const auto &args : cases) {
    simtest::RunResult r = simtest::runSim(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

// The exit codes the other tools give: 0 for --version, 3 when the socket
// cannot be had (here: the platform directory is a regular file).
TEST(FcpdSim, VersionAndCannotListen) {
  EXPECT_EQ(simtest::runSim({"--version"}).status, 0);
  ScopedDir dir;
  std::string not_a_dir = dir.path + "/file";
  std::ofstream(not_a_dir) << "";
  simtest::RunResult r =
      simtest::runSim({"--scenario", simtest::scenarioPath("integration.json")}, not_a_dir);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("fcpd-sim: cannot listen as FCPIPC on node 0 switch 0: "), std::string::npos)
      << r.err;
}

// The harness names the platform directory to the daemon, not to the test's
// process: the daemon listens there, and this process's setting is as before.
TEST(FcpdSim, HarnessSetsThePlatformDirectoryForTheDaemonOnly) {
  setenv("FCP_PLATFORM_DIR", "/nonexistent/platform", 1);
  auto sim = simtest::SimDaemon::start(simtest::scenarioPath("integration.json"));
  ASSERT_NE(sim, nullptr);
  EXPECT_STREQ(std::getenv("FCP_PLATFORM_DIR"), "/nonexistent/platform");
  EXPECT_TRUE(std::filesystem::exists(sim->dir() + "/fcp.0.0.FCPIPC.sock"));
  unsetenv("FCP_PLATFORM_DIR");
}

// SIGUSR1, which an operator sends the platform's programs to change their
// trace level, leaves it serving.
TEST(FcpdSim, ServesItsNodeAndSwitchThroughSigusr1AndStopsOnSigint) {
  auto sim = simtest::SimDaemon::start(simtest::scenarioPath("integration.json"),
                                       {"--node", "3", "--switch", "2"});
  ASSERT_NE(sim, nullptr);
  simtest::useInThisProcess(*sim);
  fcp_rls_data rls;
  EXPECT_EQ(fcpRlsGet(1, 0, &rls), 3);  // the caller's node 0, switch 0: nobody there
  setenv("FCP_NODE", "3", 1);
  setenv("FCP_SWITCH", "2", 1);
  EXPECT_EQ(fcpRlsGet(1, 0, &rls), 0);
  ASSERT_EQ(kill(sim->pid(), SIGUSR1), 0);
  EXPECT_EQ(fcpRlsGet(1, 0, &rls), 0);
  unsetenv("FCP_NODE");
  unsetenv("FCP_SWITCH");
  EXPECT_EQ(sim->stop(SIGINT), 0);
}

TEST(FcpdSim, VerboseLogsOneLinePerRequest) {
  ScopedDir dir;
  std::string log = dir.path + "/stderr";
  auto sim =
      simtest::SimDaemon::start(simtest::scenarioPath("integration.json"), {"--verbose"}, log);
  ASSERT_NE(sim, nullptr);
  simtest::useInThisProcess(*sim);
  fcp_rls_data rls;
  fcpRlsGet(1, 0, &rls);
  fcpRlsGet(9, 0, &rls);
  ASSERT_EQ(sim->stop(), 0);
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" opcode ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("opcode 1 rls-get: 5 bytes, capacity 32 -> 32 bytes"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("-> 4 bytes"), std::string::npos) << lines[1];
}

}  // namespace
