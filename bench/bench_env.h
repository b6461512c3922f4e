// SPDX-License-Identifier: Apache-2.0
// The environment of the benchmark programs: a variable set for a scope,
// the directory temporary files go in, and the sizes a run is limited to.
#ifndef FCP_BENCH_ENV_H
#define FCP_BENCH_ENV_H

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Sets a variable for a scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  bool had_ = false;
  std::string old_;
};

// $TMPDIR, or /tmp.
inline std::string tempRoot() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

// The largest size a run asks for: FCP_BENCH_MAX_SIZE (unset: no limit).
// The test run of every benchmark program sets it small.
inline int64_t maxSize() {
  const char *v = std::getenv("FCP_BENCH_MAX_SIZE");
  if (v == nullptr || *v == '\0')
    return INT64_MAX;
  char *end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return end != v && *end == '\0' && n > 0 ? n : INT64_MAX;
}

// The sizes of sizes up to maxSize(), at least the smallest: every
// benchmark runs.
inline void argsUpTo(benchmark::internal::Benchmark *b, std::initializer_list<int64_t> sizes) {
  int64_t cap = maxSize();
  int64_t smallest = *std::min_element(sizes.begin(), sizes.end());
  for (int64_t s : sizes) {
    if (s <= cap || s == smallest)
      b->Arg(s);
  }
}

}  // namespace

#endif  // FCP_BENCH_ENV_H
