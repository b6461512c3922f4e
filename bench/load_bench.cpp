// SPDX-License-Identifier: Apache-2.0
// fcpd-sim under a flood: other processes hold thousands of idle
// connections, a tenth of them with a request the daemon delays for ten
// minutes, while this process makes real calls (fcpRlsGet). Reports the
// calls' p50 and p99 beside an unloaded run, and what the daemon holds.
// A second case gives the daemon 1,024 descriptors and keeps every one of
// the flood's connections busy with replies of 64 KiB it never reads, as a
// neighbour of the same user could; the calls must still be served.
//
// FCPD_SIM names another fcpd-sim to measure (an older build, say). The
// descriptor limit is raised to the hard limit; the daemon inherits it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "fcp.h"
#include "fcp_host.h"
#include "fcp_wire.h"
#include "host_internal.h"
#include "launch.h"
#include "bench_env.h"

namespace {

// Connections one holder process opens, inside the daemon's cap per peer (256
// by default), so that the daemon holds them all up to its descriptor limit.
constexpr int kPerHolder = 250;
constexpr int kCalls = 20000;
// A run ends after this long even if calls are slow or time out.
constexpr int64_t kRunBoundNs = 30000000000;
constexpr int kDelayedOpcode = 3;  // the scenario delays every probe-status request

const char kScenario[] = R"({"switch": {"domain": 1},
 "ports": [{"port": 0, "kind": "F_Port", "online": true,
            "devices": [{"device_id": "0x010000", "alpa": "0x00", "detail": "N_Port",
                         "rls": {"link_fail": 1, "loss_sync": 3, "loss_sig": 1, "prtc_err": 0,
                                 "bad_word": 12, "crc_err": 0}}]}],
 "faults": [{"opcode": 3, "action": "delay", "delay_ms": 600000}]}
)";
// The same switch, its probe-status replies 64 KiB long and answered at once.
const char kUnreadScenario[] = R"({"switch": {"domain": 1},
 "ports": [{"port": 0, "kind": "F_Port", "online": true,
            "devices": [{"device_id": "0x010000", "alpa": "0x00", "detail": "N_Port",
                         "rls": {"link_fail": 1, "loss_sync": 3, "loss_sig": 1, "prtc_err": 0,
                                 "bad_word": 12, "crc_err": 0}}]}],
 "faults": [{"opcode": 3, "action": "reply_bytes", "bytes": 65536}]}
)";

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int procEntries(pid_t pid, const char *what) {
  std::string dir = "/proc/" + std::to_string(pid) + "/" + what;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return -1;
  int count = 0;
  while (dirent *e = readdir(d))
    count += e->d_name[0] != '.';
  closedir(d);
  return count;
}

// A field of /proc/PID/status in kB, such as "VmRSS".
long statusKb(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

bool waitReady(int fd) {
  char byte;
  ssize_t n;
  do {
    n = read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == 1;
}

class Flood {
 public:
  // busy_every: one connection in so many sends the probe-status request,
  // requests times. daemon_nofile: the daemon's descriptor limit (0: this
  // process's).
  explicit Flood(int clients, int busy_every = 10, rlim_t daemon_nofile = 0,
                 const char *scenario = kScenario, int requests = 1)
      : busy_every_(busy_every), requests_(requests), daemon_nofile_(daemon_nofile) {
    std::string tmpl = tempRoot() + "/fcp-load-XXXXXX";
    dir_ = mkdtemp(&tmpl[0]) != nullptr ? tmpl : tempRoot();
    env_ = std::make_unique<ScopedEnv>("FCP_PLATFORM_DIR", dir_);
    scenario_ = dir_ + "/scenario.json";
    std::ofstream(scenario_) << scenario;
    startDaemon();
    for (int left = clients; left > 0; left -= kPerHolder)
      startHolder(std::min(left, kPerHolder));
    // Settled once the daemon's descriptors stop changing.
    int last = -1;
    for (int i = 0; i < 600; ++i) {
      usleep(100000);
      int now = procEntries(daemon_, "fd");
      if (now == last)
        break;
      last = now;
    }
  }
  ~Flood() {
    for (pid_t p : holders_)
      kill(p, SIGKILL);
    for (pid_t p : holders_)
      waitpid(p, nullptr, 0);
    if (daemon_ > 0)
      fcpsim::stopSimulator(daemon_, SIGTERM, 10000);
    fcp_host_release_connections();
    unlink(scenario_.c_str());
    rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  pid_t daemon() const { return daemon_; }

 private:
  void startDaemon() {
    const char *sim = std::getenv("FCPD_SIM");
    int ready_fd = -1;
    daemon_ = fcpsim::spawnSimulator(
        {sim != nullptr ? sim : FCPD_SIM_PATH, "--scenario", scenario_},
        [](void *data) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          rlim_t nofile = *static_cast<rlim_t *>(data);
          if (nofile != 0) {
            rlimit rl = {nofile, nofile};
            setrlimit(RLIMIT_NOFILE, &rl);
          }
        },
        &daemon_nofile_, &ready_fd);
    ok_ = daemon_ > 0 && fcpsim::awaitReady(daemon_, ready_fd, 10000, 2000).ready;
  }

  void startHolder(int count) {
    int ready[2];
    if (pipe(ready) != 0)
      return;
    std::string sock = dir_ + "/fcp.0.0.FCPIPC.sock";
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      sockaddr_un sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
      using namespace fcphost::detail;
      uint8_t req[kRequestHeaderSize + 4] = {};  // the port word, 0
      fcp_wire::store32(req, 0, kRequestMagic);
      fcp_wire::store16(req, 4, kFrameVersion);
      fcp_wire::store16(req, 6, kKindFixed);
      fcp_wire::store32(req, 8, kDelayedOpcode);
      fcp_wire::store32(req, 12, 128);
      fcp_wire::store32(req, 20, 4);
      for (int i = 0; i < count; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
          break;  // the daemon's backlog or limit: hold what we have
        bool sent = true;
        for (int r = 0; i % busy_every_ == 0 && r < requests_ && sent; ++r)
          sent = send(fd, req, sizeof req, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
        if (!sent)
          break;
      }
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1)
        _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    waitReady(ready[0]);
    holders_.push_back(pid);
  }

  const int busy_every_;
  const int requests_;
  rlim_t daemon_nofile_;
  std::string dir_;
  std::unique_ptr<ScopedEnv> env_;  // the platform directory, put back as it was
  std::string scenario_;
  pid_t daemon_ = -1;
  std::vector<pid_t> holders_;
  bool ok_ = false;
};

void measureCalls(benchmark::State &state, Flood &flood);

void BM_RlsGetUnderFlood(benchmark::State &state) {
  Flood flood(static_cast<int>(state.range(0)));
  measureCalls(state, flood);
}

// Every connection of the flood busy with replies it never reads (40 of
// 64 KiB: more than a send buffer of 2 MiB holds), more connections than
// the daemon's descriptors allow: the daemon makes room by closing busy ones.
void BM_RlsGetBesideUnreadFlood(benchmark::State &state) {
  Flood flood(static_cast<int>(state.range(0)), 1, 1024, kUnreadScenario, 40);
  measureCalls(state, flood);
}

void measureCalls(benchmark::State &state, Flood &flood) {
  if (!flood.ok()) {
    state.SkipWithError("fcpd-sim did not start");
    return;
  }
  std::vector<int64_t> lat;
  lat.reserve(kCalls);
  int failures = 0;
  fcp_rls_data rls;
  // One iteration of up to kCalls calls, its time the mean of a call.
  for (auto _ : state) {
    const int64_t begin = nowNs();
    int64_t total = 0;
    for (int i = 0; i < kCalls && nowNs() - begin < kRunBoundNs; ++i) {
      int64_t start = nowNs();
      failures += fcpRlsGet(0, 0, &rls) != 0;
      int64_t took = nowNs() - start;
      total += took;
      lat.push_back(took);
    }
    state.SetIterationTime(static_cast<double>(total) / 1e9 / static_cast<double>(lat.size()));
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&lat](double p) {
    return static_cast<double>(lat[static_cast<size_t>(p * static_cast<double>(lat.size() - 1))]) /
           1000.0;
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = pct(1.0);
  state.counters["calls"] = static_cast<double>(lat.size());
  state.counters["failed"] = failures;
  state.counters["daemon_fds"] = procEntries(flood.daemon(), "fd");
  state.counters["daemon_threads"] = procEntries(flood.daemon(), "task");
  state.counters["daemon_rss_MB"] = static_cast<double>(statusKb(flood.daemon(), "VmRSS")) / 1024;
  state.counters["daemon_virt_MB"] = static_cast<double>(statusKb(flood.daemon(), "VmSize")) / 1024;
}
BENCHMARK(BM_RlsGetUnderFlood)
    ->Apply([](benchmark::internal::Benchmark *b) {
      argsUpTo(b, {0, 1000, 8000, 24000});
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RlsGetBesideUnreadFlood)
    ->Apply([](benchmark::internal::Benchmark *b) { argsUpTo(b, {2000}); })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
