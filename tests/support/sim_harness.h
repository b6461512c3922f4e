// SPDX-License-Identifier: Apache-2.0
// Runs a real fcpd-sim for tests: a platform directory, the daemon started
// on a scenario and waited for, stopped with SIGTERM. The directory is named
// in the daemon's environment only; a test that talks to the daemon through
// the library in its own process says so (sim_client.h), and one that runs
// other programs hands them dir().
#ifndef FCP_TESTS_SIM_HARNESS_H
#define FCP_TESTS_SIM_HARNESS_H

#include <sys/types.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture_stdout.h"

namespace simtest {

struct SimOptions {
  std::string scenario;             // the scenario file
  std::vector<std::string> args;    // after --scenario FILE
  std::vector<std::string> prefix;  // a program that runs fcpd-sim: setpriv ... --
  std::string dir;                  // the platform directory; empty: a fresh one, removed after
  std::string stderr_path;          // the daemon's standard error, when not the test's
  std::map<std::string, std::string> env;  // more for the daemon's environment; "" unsets
};

class SimDaemon {
 public:
  // Starts fcpd-sim and waits until it serves. Null (and a test failure)
  // when it does not get ready within 10 seconds.
  static std::unique_ptr<SimDaemon> start(const SimOptions &options);
  static std::unique_ptr<SimDaemon> start(const std::string &scenario_path,
                                          const std::vector<std::string> &extra_args = {},
                                          const std::string &stderr_path = "");
  // The same, from scenario text written into a temporary file.
  static std::unique_ptr<SimDaemon> startWith(const std::string &scenario_json);
  ~SimDaemon();

  // Sends sig (SIGTERM by default), then waits; the exit status (128 + signal when killed by one),
  // or -1 when it had to be killed. Once stopped, the same status again.
  int stop(int sig = SIGTERM);
  bool alive();
  // The platform directory it serves in: FCP_PLATFORM_DIR for its clients.
  const std::string &dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  SimDaemon() = default;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::string dir_;
  bool own_dir_ = false;
};

// A fresh empty directory under TMPDIR (or /tmp); "" and a test failure
// when none can be made.
std::string tempDir();

using fcptest::captureStdout;

// Runs fcpd-sim to completion with args, in platform directory dir (by
// default a fresh one, removed after); its exit status and standard error.
struct RunResult {
  int status = -1;
  std::string err;
};
RunResult runSim(const std::vector<std::string> &args, const std::string &dir = "");

std::string scenarioPath(const char *name);

// fcpd-sim on scenarios/integration.json.
std::unique_ptr<SimDaemon> startIntegrationSim();

}  // namespace simtest

#endif  // FCP_TESTS_SIM_HARNESS_H
