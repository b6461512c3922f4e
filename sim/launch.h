// SPDX-License-Identifier: Apache-2.0
// Starting fcpd-sim from another program and knowing when it serves: the
// one way the tools and the tests do it. fcpd-sim writes "ready\n" to the
// descriptor of --ready-fd once it listens, and closes it.
#ifndef FCP_SIM_LAUNCH_H
#define FCP_SIM_LAUNCH_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace fcpsim {

// Forks and execs args (args[0] the program) with "--ready-fd N" added; the
// child is killed when the calling thread ends.
// in_child, when given, runs in the child before exec and may call only
// async-signal-safe functions. *ready_fd receives the read end of the
// readiness pipe (close-on-exec). The pid, or -1 with errno set.
pid_t spawnSimulator(const std::vector<std::string> &args, void (*in_child)(void *data), void *data,
                     int *ready_fd);

struct Readiness {
  bool ready = false;      // "ready\n" arrived
  bool timed_out = false;  // nothing came within the timeout; the process still runs
  int wait_status = -1;    // otherwise: how it ended (reaped), -1 when that is unknown
  std::string got;         // what arrived on the pipe instead of "ready\n"
};

// Reads ready_fd until "ready\n", end of file or timeout_ms, and closes it.
// When the simulator gave up, waits up to exit_timeout_ms for it to end and
// reaps it.
Readiness awaitReady(pid_t pid, int ready_fd, int timeout_ms, int exit_timeout_ms);

// Waits up to timeout_ms for pid to end and reaps it: its wait status, or -1
// when it still runs after that (or cannot be waited for). Sleeps in the
// kernel until the child ends, never in fixed steps. Async-signal-safe.
int waitForExit(pid_t pid, int timeout_ms);

// Sends sig, waits up to timeout_ms, then SIGKILL and waits again. The wait
// status, or -1 when waiting failed. Async-signal-safe.
int stopSimulator(pid_t pid, int sig, int timeout_ms);

}  // namespace fcpsim

#endif  // FCP_SIM_LAUNCH_H
