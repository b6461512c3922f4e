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
};

// Runs until q, count samples or a stop signal: 0, or 128 + the signal
// (130 for Ctrl-C), with the terminal as it was found.
int watch(const WatchOptions &options);

}  // namespace fcpdiag

#endif  // FCPDIAG_WATCH_H
