// SPDX-License-Identifier: Apache-2.0
// fcpd-sim as a process: how soon it serves after fork (what `fcpdiag --sim`
// waits for each time), beside a fork and exec of `fcpd-sim --help`; and what
// a log costs it in memory once it serves, a listed log beside a generated
// one of as many entries. The ratios are printed after the table.
//
// FCPD_SIM names another fcpd-sim to measure (an older build, say).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_reporter.h"
#include "launch.h"

namespace {

const char *simPath() {
  const char *sim = std::getenv("FCPD_SIM");
  return sim != nullptr && *sim != '\0' ? sim : FCPD_SIM_PATH;
}

// A private directory under TMPDIR for the daemon's socket and the
// scenarios, FCP_PLATFORM_DIR naming it while it lives; both are put back as
// they were when it goes.
class Scratch {
 public:
  Scratch() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fcp-bench-sim-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      return;
    }
    dir_ = buf.data();
    const char *old = std::getenv("FCP_PLATFORM_DIR");
    if (old != nullptr) {
      old_dir_ = old;
      had_dir_ = true;
    }
    setenv("FCP_PLATFORM_DIR", dir_.c_str(), 1);
  }
  ~Scratch() {
    if (dir_.empty()) {
      return;
    }
    for (const std::string &f : files_) {
      unlink(f.c_str());
    }
    rmdir(dir_.c_str());
    if (had_dir_) {
      setenv("FCP_PLATFORM_DIR", old_dir_.c_str(), 1);
    } else {
      unsetenv("FCP_PLATFORM_DIR");
    }
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  bool ok() const { return !dir_.empty(); }
  // Writes a file into the directory; its path.
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
  std::string old_dir_;
  bool had_dir_ = false;
};

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The child's standard output and error go nowhere: --help prints a page.
void quiet(void *) {
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

// Starts fcpd-sim on the scenario and waits until it serves: the ms from
// before the fork until "ready" arrives, or a negative number.
double startServing(const std::string &scenario, pid_t *pid) {
  auto start = std::chrono::steady_clock::now();
  int ready_fd = -1;
  *pid = fcpsim::spawnSimulator({simPath(), "--scenario", scenario}, quiet, nullptr, &ready_fd);
  if (*pid < 0) {
    return -1;
  }
  fcpsim::Readiness r = fcpsim::awaitReady(*pid, ready_fd, 60000, 2000);
  double ms = msSince(start);
  if (!r.ready) {
    fcpsim::stopSimulator(*pid, SIGKILL, 2000);
    *pid = -1;
    return -1;
  }
  return ms;
}

void BM_ForkToReady(benchmark::State &state) {
  Scratch scratch;
  for (auto _ : state) {
    pid_t pid;
    double ms = startServing(FCP_SCENARIO_DIR "/default.json", &pid);
    if (ms < 0) {
      state.SkipWithError("fcpd-sim did not become ready");
      break;
    }
    state.SetIterationTime(ms / 1000);
    fcpsim::stopSimulator(pid, SIGTERM, 5000);
  }
}

void BM_ExecHelp(benchmark::State &state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int ready_fd = -1;
    pid_t pid = fcpsim::spawnSimulator({simPath(), "--help"}, quiet, nullptr, &ready_fd);
    if (pid < 0) {
      state.SkipWithError("fork failed");
      break;
    }
    int status = fcpsim::waitForExit(pid, 10000);
    state.SetIterationTime(msSince(start) / 1000);
    close(ready_fd);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("fcpd-sim --help failed");
      break;
    }
  }
}

BENCHMARK(BM_ForkToReady)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecHelp)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Memory of a log: fcpd-sim's resident set (VmRSS) and its peak (VmHWM) once
// it serves, less those of a scenario with an empty log, per entry.

// The entries as fcpdiag capture writes them.
std::string listedLog(int64_t n) {
  std::string s = R"({"log": {"capacity": 1000000, "date": "2026-03-04", "entries": [)";
  for (int64_t i = 0; i < n; ++i) {
    s += i == 0 ? "\n" : ",\n";
    s += R"(  {"date": "2026-03-04", "time": "01:02:03.004", "event": "SndPLOGI", "port": 1, )"
         R"("file": 3, "line": 120, "args": [)" +
         std::to_string(i) + ", 0, 0, 0, 0]}";
  }
  return s + "\n]}}\n";
}

std::string generatedLog(int64_t n) {
  return R"({"log": {"capacity": 1000000, "generate": {"count": )" + std::to_string(n) +
         R"(, "events": ["SndPLOGI", "ElsRsp", "INQRsp"], "step_ms": 7}}})";
}

struct Memory {
  double rss_kb = 0;
  double peak_kb = 0;
};

bool statusKb(pid_t pid, Memory *m) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  int found = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    double kb;
    words >> key >> kb;
    if (key == "VmRSS:") {
      m->rss_kb = kb;
      ++found;
    } else if (key == "VmHWM:") {
      m->peak_kb = kb;
      ++found;
    }
  }
  return found == 2;
}

// Memory of fcpd-sim serving the scenario; *ms the time it took to be ready.
bool memoryServing(const std::string &scenario, Memory *m, double *ms) {
  pid_t pid;
  *ms = startServing(scenario, &pid);
  if (*ms < 0) {
    return false;
  }
  bool ok = statusKb(pid, m);
  fcpsim::stopSimulator(pid, SIGTERM, 5000);
  return ok;
}

template <std::string (*Make)(int64_t)>
void BM_LogMemory(benchmark::State &state) {
  const int64_t n = state.range(0);
  Scratch scratch;
  const std::string empty = scratch.write("empty.json", R"({"log": {"capacity": 1000000}})");
  const std::string full = scratch.write("log.json", Make(n));
  double rss = 0, peak = 0;
  for (auto _ : state) {
    Memory base, with_log;
    double base_ms, ms;
    if (!memoryServing(empty, &base, &base_ms) || !memoryServing(full, &with_log, &ms)) {
      state.SkipWithError("fcpd-sim did not become ready");
      break;
    }
    state.SetIterationTime(ms / 1000);
    rss += (with_log.rss_kb - base.rss_kb) * 1024 / static_cast<double>(n);
    peak += (with_log.peak_kb - base.peak_kb) * 1024 / static_cast<double>(n);
  }
  auto its = static_cast<double>(state.iterations());
  state.counters["resident_B"] = rss / its;
  state.counters["peak_B"] = peak / its;
}

BENCHMARK(BM_LogMemory<listedLog>)
    ->Name("BM_LogMemory_Listed")
    ->Arg(200000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogMemory<generatedLog>)
    ->Name("BM_LogMemory_Generated")
    ->Arg(200000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The ratios after the table, of the medians when repeated.
class RatioReporter : public MedianReporter {
 public:
  void printRatios() const {
    std::printf("\n");
    const Figures *ready = find("BM_ForkToReady");
    const Figures *help = find("BM_ExecHelp");
    if (ready != nullptr && help != nullptr) {
      std::printf("%-58s %.2f (goal: at most 1.5)\n",
                  "fork to ready on default.json / exec of --help:", ready->ns / help->ns);
    }
    const Figures *listed = find("BM_LogMemory_Listed");
    const Figures *generated = find("BM_LogMemory_Generated");
    if (listed != nullptr && generated != nullptr) {
      std::printf("%-58s %.2f; %.2f (goal: at most 2)\n",
                  "log memory a listed / a generated entry (resident; peak):",
                  listed->counter("resident_B") / generated->counter("resident_B"),
                  listed->counter("peak_B") / generated->counter("peak_B"));
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  std::printf("fcpd-sim: %s\n", simPath());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
