// SPDX-License-Identifier: Apache-2.0
// --sim: a private fcpd-sim in a temporary platform directory, for the
// length of one fcpdiag run.
#ifndef FCPDIAG_SIM_RUNNER_H
#define FCPDIAG_SIM_RUNNER_H

#include <sys/types.h>

#include <string>

namespace fcptools {

class PrivateSim {
 public:
  PrivateSim() = default;
  PrivateSim(const PrivateSim &) = delete;
  PrivateSim &operator=(const PrivateSim &) = delete;
  ~PrivateSim() { stop(); }

  // Creates the directory, points FCP_PLATFORM_DIR at it, starts fcpd-sim on
  // the scenario and waits until it listens. On failure says why on standard
  // error, cleans up and returns fcpdiag's exit code (2 for a scenario the
  // simulator refuses, 3 otherwise); 0 on success.
  int start(const std::string &scenario);

  // Stops the simulator and removes the directory. Returns 0, or 3 (after a
  // message) when the simulator did not end cleanly. Safe to call twice.
  int stop();

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// A path relative to the directory of this executable.
std::string besideExecutable(const std::string &relative);

// The fcpd-sim to run: $FCPD_SIM, else the one next to this executable.
std::string findSimulator();

}  // namespace fcptools

#endif  // FCPDIAG_SIM_RUNNER_H
