// SPDX-License-Identifier: Apache-2.0
// Runs a real fcpd-sim for integration tests: a private platform directory,
// the daemon started on a scenario and waited for, stopped with SIGTERM.
#ifndef FCP_TESTS_SIM_HARNESS_H
#define FCP_TESTS_SIM_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_stdout.h"

namespace simtest {

class SimDaemon {
 public:
  // Starts fcpd-sim on a scenario file, in a new platform directory that
  // FCP_PLATFORM_DIR then names for this process too. Null (and a test
  // failure) when it does not get ready within 10 seconds.
  // With stderr_path, its standard error goes to that file.
  static std::unique_ptr<SimDaemon> start(const std::string &scenario_path,
                                          const std::vector<std::string> &extra_args = {},
                                          const std::string &stderr_path = "");
  // The same, from scenario text written into the directory.
  static std::unique_ptr<SimDaemon> startWith(const std::string &scenario_json);
  ~SimDaemon();

  // Sends sig (SIGTERM by default), then waits; the exit status (128 + signal when killed by one),
  // or -1 when it had to be killed. Once stopped, the same status again.
  int stop(int sig = SIGTERM);
  bool alive();
  const std::string &dir() const { return dir_; }

 private:
  SimDaemon() = default;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::string dir_;
};

// A fresh empty platform directory that FCP_PLATFORM_DIR names (no daemon).
std::string emptyPlatformDir();

using fcptest::captureStdout;

// Runs fcpd-sim to completion with args; its exit status and standard error.
struct RunResult {
  int status = -1;
  std::string err;
};
RunResult runSim(const std::vector<std::string> &args);

std::string scenarioPath(const char *name);

// fcpd-sim on scenarios/integration.json.
std::unique_ptr<SimDaemon> startIntegrationSim();

// A fixture whose tests share one fcpd-sim, started by Start once per suite.
template <std::unique_ptr<SimDaemon> (*Start)()>
class SharedSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = Start(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override { ASSERT_NE(sim_, nullptr); }
  inline static std::unique_ptr<SimDaemon> sim_;
};

}  // namespace simtest

#endif  // FCP_TESTS_SIM_HARNESS_H
