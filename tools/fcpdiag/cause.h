// SPDX-License-Identifier: Apache-2.0
// Why a call of the library failed. The library's results mix failed
// exchanges with the daemon's status words, and its displays return nothing,
// so fcpdiag asks the platform for its last exchange result and reads the
// library's trace (taken through the platform, not shown unless asked for).
#ifndef FCPDIAG_CAUSE_H
#define FCPDIAG_CAUSE_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fcpdiag {

// A failure: fcpdiag's exit code and the cause as the user reads it.
struct Failure {
  int code;
  std::string cause;
};

// The meaning of a status word as the daemon defines it, or null.
const char *statusName(int32_t status);
// "status -5: no such device", or "status 7" for a word without a meaning.
std::string statusText(int32_t status);

// The failure that a result of the host platform stands for (exit 3, or 4
// when the caller may not reach the daemon).
Failure platformFailure(int platform_rc);

// The failure of the calling thread's last exchange, if it failed.
std::optional<Failure> lastExchangeFailure();

// Takes the library's trace from here on. Lines within the level the user
// asked for (FCP_TRACE_LEVEL) still reach the trace destination.
void captureTrace();
// Forgets the lines taken so far: called before each call of the library.
void clearTrace();
// The numbers in the first trace message that starts with prefix (after
// the time, module, level and place), or nothing when no message does.
std::optional<std::vector<long>> traceNumbers(const std::string &prefix);

// The user the daemon runs as, as the probe found it (-1: unknown).
void setDaemonUid(long uid);

}  // namespace fcpdiag

#endif  // FCPDIAG_CAUSE_H
