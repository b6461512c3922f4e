// SPDX-License-Identifier: Apache-2.0
// fcpdiag watch: every device's six link error counters, sampled again and
// again, with the change since the sample before.
#ifndef FCPDIAG_WATCH_H
#define FCPDIAG_WATCH_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fcpdiag {

constexpr int64_t kMaxWatchCount = INT32_MAX;
extern const std::string kIntervalRange;  // "0.1..86400"

// Seconds between samples: a decimal number in that range.
std::optional<double> parseInterval(const std::string &text);

struct WatchOptions {
  std::vector<uint32_t> ports;  // empty: the ports found by the shared scan
  double interval_s = 2.0;
  uint64_t count = 0;  // samples to take; 0: until q or Ctrl-C
  // JSON lines, on a terminal too: one object per sample and device, or
  // one for a sample the daemon did not answer.
  bool json = false;
  // logfmt lines, on a terminal too: the same keys as the JSON lines.
  bool logfmt = false;
};

// Runs until q, count samples, a stop signal (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT; one that was ignored at the start stays ignored) or an error: 0,
// 128 + the signal (130 for Ctrl-C), or the exit code of the error (3, or 5
// when the output cannot be written), with the terminal as it was found.
int watch(const WatchOptions &options);

// Samples fall on ticks, the multiples of the interval after the first one.
// The tick of the sample after the one of tick `last`, which ended
// `elapsed_ns` after the first began: the next tick, or, when that one has
// passed, the first that has not. Ticks missed by a slow sample are skipped,
// never made up with samples back to back.
constexpr uint64_t nextTick(uint64_t last, int64_t elapsed_ns, int64_t interval_ns) {
  if (elapsed_ns <= 0 || interval_ns <= 0) {
    return last + 1;
  }
  uint64_t due = (static_cast<uint64_t>(elapsed_ns) + static_cast<uint64_t>(interval_ns) - 1) /
                 static_cast<uint64_t>(interval_ns);
  return due > last ? due : last + 1;
}

}  // namespace fcpdiag

#endif  // FCPDIAG_WATCH_H
