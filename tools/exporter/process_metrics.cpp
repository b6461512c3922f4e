// SPDX-License-Identifier: Apache-2.0
#include "process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace fcpexporter {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A ClientMetric has a separate slot for each metric type, and the value must go in the one that
// matches f.type. Anything but a Counter goes to the gauge slot, so other types need a branch of
// their own.
void addOne(std::vector<MetricFamily> *out, const char *name, const char *help, MetricType type,
            double value) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  ClientMetric m;
  if (type == MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f.metric.push_back(m);
  out->push_back(std::move(f));
}

// The seconds since the epoch at which the system booted, or 0.
double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches only at the start of the line. The prefix is six characters
    // long, so "btime 1700000000" yields 1700000000.
    if (line.rfind("btime ", 0) == 0)
      return std::stod(line.substr(6));
  }
  return 0;
}

}  // namespace

void addProcessFamilies(std::vector<MetricFamily> *out) {
  // Times in the stat file are in clock ticks and resident memory is in pages; these two convert
  // them.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may hold blanks: the fields
  // counted here start after the last ')', with field 3 (the state).
  size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    // Skips the parenthesis and the blank after it: "7 (a b) S 1" leaves "S 1", so f[0] is the
    // state.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;)
      f.push_back(w);
    // Field n of proc(5) is f[n - 3].
    if (f.size() >= 22) {
      // The highest index read below is 24 - 3 = 21, hence the test for 22 fields. With 100 ticks
      // a second, 250 user and 50 system ticks make 3 seconds.
      double utime = std::stod(f[14 - 3]);
      double stime = std::stod(f[15 - 3]);
      double start = std::stod(f[22 - 3]);
      double vsize = std::stod(f[23 - 3]);
      double rss = std::stod(f[24 - 3]);
      addOne(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             MetricType::Counter, (utime + stime) / ticks);
      addOne(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
             MetricType::Gauge, rss * page);
      addOne(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
             MetricType::Gauge, vsize);
      // The start time is counted in ticks since boot, so it needs the boot time to become an
      // epoch time; without one the metric is left out.
      double boot = bootTime();
      if (boot > 0)
        addOne(out, "process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
               boot + start / ticks);
    }
  }
  if (DIR *d = opendir("/proc/self/fd")) {
    double n = 0;
    while (const dirent *e = readdir(d)) {
      // Leaves out the . and .. entries; descriptors have plain numbers as names.
      if (e->d_name[0] != '.')
        ++n;
    }
    closedir(d);
    addOne(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
           n - 1);  // less the one reading the directory
  }
  // The soft limit is the one that applies to the process. An unlimited one has no number to
  // report and is left out.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    addOne(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
           static_cast<double>(lim.rlim_cur));
}

}  // namespace fcpexporter
