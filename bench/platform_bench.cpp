// SPDX-License-Identifier: Apache-2.0
// Speed of the host platform beside its floor.
//
// Floor: the same exchange over a raw SOCK_SEQPACKET connection, one send and
// one blocking receive, against a responder that only receives and sends.
// Client and responder run on different cores. The ratios are printed after
// the table.
//
// The program leaves the environment as it found it between benchmarks
// (each sets the platform directory it uses and puts back what was there),
// and its directories, under $TMPDIR, go when it ends or is interrupted.

#include <linux/perf_event.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_reporter.h"
#include "bench_support.h"
#include "fcp_host.h"
#include "fcp_host_server.h"
#include "fcp_platform.h"
#include "fcp_wire.h"
#include "host_internal.h"

extern "C" void fcp_bench_empty_call(void);

namespace {
constexpr uint32_t kLogReplyLen = 88;  // leading word and one 84-byte log entry
// A log dump's worth, less where FCP_BENCH_MAX_SIZE asks.
const int kLogEntries = static_cast<int>(std::min<int64_t>(100000, maxSize()));

// --- The platform: ipcSendRcv against a responder on the server side ----------------

class PlatformResponder {
 public:
  PlatformResponder() {
    dir_ = makeDir("server", "fcp.0.0.BENCH.sock", "fcp.0.0.BENCH.lock");
    ScopedEnv env("FCP_PLATFORM_DIR", dir_);
    std::string error;
    server_ = fcphost::Server::listen(
        0, 0, "BENCH",
        [](const fcphost::Request &req, fcphost::Response &r) {
          r.body.assign(req.body.empty() ? 0 : req.body[0], 0);
        },
        &error);
    if (!server_) {
      std::fprintf(stderr, "listen: %s\n", error.c_str());
      std::abort();
    }
    // Connection threads inherit the core of the thread that accepts.
    thread_ = std::thread([this] {
      pinTo(cores().responder);
      tl_count_allocations = true;
      server_->run();
    });
  }
  ~PlatformResponder() {
    fcp_host_release_connections();
    server_->stop();
    thread_.join();
    server_.reset();
    rmdir(dir_.c_str());
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<fcphost::Server> server_;
  std::thread thread_;
};

PlatformResponder &platformResponder() {
  static PlatformResponder responder;
  return responder;
}

bool platformExchange(fcp_ipc_addr *addr, fcp_ipc_timeout *timeout, uint32_t reply_len) {
  uint8_t req[kRequestLen] = {static_cast<uint8_t>(reply_len)};
  uint8_t rsp[128];
  uint32_t size = reply_len;
  return ipcSendRcv(addr, 11, req, sizeof req, rsp, &size, timeout) == 0 && size == reply_len;
}

fcp_ipc_addr benchAddr() {
  fcp_ipc_addr addr;
  std::memset(&addr, 0, sizeof addr);
  std::memcpy(addr.module_name, "BENCH", 6);
  return addr;
}

void BM_FixedExchange_Floor(benchmark::State &state) {
  int fd = rawResponder().fd();
  pinTo(cores().client);
  for (auto _ : state) {
    if (!rawExchange(fd, kFixedReplyLen)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
}

void BM_FixedExchange_IpcSendRcv(benchmark::State &state) {
  ScopedEnv env("FCP_PLATFORM_DIR", platformResponder().dir());
  pinTo(cores().client);
  fcp_ipc_addr addr = benchAddr();
  fcp_ipc_timeout timeout = {2, 0};
  // Connected, so that the count is the steady state's.
  if (!platformExchange(&addr, &timeout, kFixedReplyLen)) {
    state.SkipWithError("ipcSendRcv failed");
    return;
  }
  double syscalls = SyscallCount().perCall(
      kSyscallSample, [&] { return platformExchange(&addr, &timeout, kFixedReplyLen); });
  uint64_t allocations = g_allocations.load();
  for (auto _ : state) {
    if (!platformExchange(&addr, &timeout, kFixedReplyLen)) {
      state.SkipWithError("ipcSendRcv failed");
      break;
    }
  }
  SyscallCount::report(state, "client_syscalls", syscalls);
  // The responder's allocations while it served them, a request each.
  state.counters["server_allocs"] =
      static_cast<double>(g_allocations.load() - allocations) /
      static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
}

// --- The client alone: the platform's and a raw one against one blocking server --------
//
// A server that speaks the platform's framing with one blocking recv and one
// send a request, on a thread per connection: what differs between the two
// clients is the client.

class BlockingResponder {
 public:
  BlockingResponder() {
    dir_ = makeDir("blocking", "fcp.0.0.BLOCK.sock", "");
    path_ = dir_ + "/fcp.0.0.BLOCK.sock";
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa = address();
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(fd_, 16) != 0) {
      std::perror("blocking responder");
      std::abort();
    }
    int fd = fd_;
    std::thread([fd] {
      for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
          return;
        std::thread([c] {
          pinTo(cores().responder);
          uint8_t req[512];
          uint8_t rsp[fcphost::detail::kReplyHeaderSize + 128] = {};
          fcp_wire::store32(rsp, 0, fcphost::detail::kReplyMagic);
          for (;;) {
            ssize_t n = recv(c, req, sizeof req, 0);
            if (n < static_cast<ssize_t>(fcphost::detail::kRequestHeaderSize))
              break;
            // The request's sequence number back, then as many bytes as its
            // first body byte says.
            std::memcpy(rsp + 4, req + 16, 4);
            size_t len = n > static_cast<ssize_t>(fcphost::detail::kRequestHeaderSize)
                             ? req[fcphost::detail::kRequestHeaderSize]
                             : 0;
            if (send(c, rsp, fcphost::detail::kReplyHeaderSize + len, MSG_NOSIGNAL) < 0)
              break;
          }
          close(c);
        }).detach();
      }
    }).detach();
  }
  ~BlockingResponder() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string &dir() const { return dir_; }
  sockaddr_un address() const {
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    return sa;
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

BlockingResponder &blockingResponder() {
  static BlockingResponder responder;
  return responder;
}

void BM_Client_Raw(benchmark::State &state) {
  BlockingResponder &server = blockingResponder();
  pinTo(cores().client);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa = server.address();
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    state.SkipWithError("connect failed");
    if (fd >= 0)
      close(fd);
    return;
  }
  uint8_t req[fcphost::detail::kRequestHeaderSize + kRequestLen] = {};
  fcp_wire::store32(req, 0, fcphost::detail::kRequestMagic);
  fcp_wire::store16(req, 4, fcphost::detail::kFrameVersion);
  fcp_wire::store16(req, 6, fcphost::detail::kKindFixed);
  fcp_wire::store32(req, 8, 11);
  fcp_wire::store32(req, 12, kFixedReplyLen);
  fcp_wire::store32(req, 20, kRequestLen);
  req[fcphost::detail::kRequestHeaderSize] = kFixedReplyLen;
  uint8_t rsp[fcphost::detail::kReplyHeaderSize + kFixedReplyLen];
  uint32_t seq = 0;
  auto once = [&] {
    fcp_wire::store32(req, 16, ++seq);
    return send(fd, req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req) &&
           recv(fd, rsp, sizeof rsp, 0) == static_cast<ssize_t>(sizeof rsp) &&
           fcp_wire::load32(rsp, 4) == seq;
  };
  double syscalls = SyscallCount().perCall(kSyscallSample, once);
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  SyscallCount::report(state, "client_syscalls", syscalls);
  close(fd);
}

void BM_Client_IpcSendRcv(benchmark::State &state) {
  ScopedEnv env("FCP_PLATFORM_DIR", blockingResponder().dir());
  pinTo(cores().client);
  fcp_ipc_addr addr = benchAddr();
  std::memcpy(addr.module_name, "BLOCK", 6);
  fcp_ipc_timeout timeout = {2, 0};
  if (!platformExchange(&addr, &timeout, kFixedReplyLen)) {
    state.SkipWithError("ipcSendRcv failed");
    return;
  }
  double syscalls = SyscallCount().perCall(
      kSyscallSample, [&] { return platformExchange(&addr, &timeout, kFixedReplyLen); });
  for (auto _ : state) {
    if (!platformExchange(&addr, &timeout, kFixedReplyLen)) {
      state.SkipWithError("ipcSendRcv failed");
      break;
    }
  }
  SyscallCount::report(state, "client_syscalls", syscalls);
  // The blocking server's connections end with the program.
  fcp_host_release_connections();
}

void BM_LogDump_Floor(benchmark::State &state) {
  int fd = rawResponder().fd();
  pinTo(cores().client);
  for (auto _ : state) {
    for (int i = 0; i < kLogEntries; ++i) {
      if (!rawExchange(fd, kLogReplyLen)) {
        state.SkipWithError("raw exchange failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kLogEntries);
}

void BM_LogDump_IpcSendRcv(benchmark::State &state) {
  ScopedEnv env("FCP_PLATFORM_DIR", platformResponder().dir());
  pinTo(cores().client);
  fcp_ipc_addr addr = benchAddr();
  fcp_ipc_timeout timeout = {2, 0};
  for (auto _ : state) {
    for (int i = 0; i < kLogEntries; ++i) {
      if (!platformExchange(&addr, &timeout, kLogReplyLen)) {
        state.SkipWithError("ipcSendRcv failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kLogEntries);
}

// --- The trace gate at level 0 ------------------------------------------------------

__attribute__((noinline)) void emptyCall() {
  asm volatile("");
}

// A trace point as the library compiles it: the gate inlined at the point,
// polling for a level change, comparing, writing if due.
inline __attribute__((always_inline)) void tracePoint(int level) {
  int change = isDebugLevelChanged();
  if (change != 0)
    processDebugLevelChange(change);
  if (mod_FCP_IPC.level >= level)
    log_debug("bench", __LINE__, &mod_FCP_IPC, level, "trace point %d\n", level);
}

void BM_EmptyCall(benchmark::State &state) {
  for (auto _ : state)
    emptyCall();
}

void BM_EmptyCall_OtherLibrary(benchmark::State &state) {
  for (auto _ : state)
    fcp_bench_empty_call();
}

void BM_TraceGate_Level0(benchmark::State &state) {
  mod_FCP_IPC.level = 0;
  for (auto _ : state)
    tracePoint(1);
}

BENCHMARK(BM_FixedExchange_Floor)->UseRealTime();
BENCHMARK(BM_FixedExchange_IpcSendRcv)->UseRealTime();
BENCHMARK(BM_Client_Raw)->UseRealTime();
BENCHMARK(BM_Client_IpcSendRcv)->UseRealTime();
BENCHMARK(BM_LogDump_Floor)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LogDump_IpcSendRcv)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_EmptyCall);
BENCHMARK(BM_EmptyCall_OtherLibrary);
BENCHMARK(BM_TraceGate_Level0);

// --- Lateness of a timeout against a silent daemon ---------------------------------
//
// A socket that accepts and never answers: the connections it takes are
// held open and never read, until a later one needs the room. Each iteration
// is one exchange that times out; the time past the timeout is reported.

class SilentDaemon {
 public:
  SilentDaemon() {
    dir_ = makeDir("silent", "fcp.0.0.SILENT.sock", "");
    path_ = dir_ + "/fcp.0.0.SILENT.sock";
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(fd_, 16) != 0) {
      std::perror("silent daemon");
      std::abort();
    }
    // Accepts so that the backlog never fills, whatever the number of runs.
    int fd = fd_;
    std::thread([fd] {
      std::vector<int> held;
      for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
          return;
        held.push_back(c);
        if (held.size() > 64) {
          close(held.front());
          held.erase(held.begin());
        }
      }
    }).detach();
  }
  ~SilentDaemon() {
    shutdown(fd_, SHUT_RDWR);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string &dir() const { return dir_; }
  // A client connection of its own, for the plain ppoll.
  int connectOne() const {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      std::perror("connect");
      std::abort();
    }
    return fd;
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

SilentDaemon &silentDaemon() {
  static SilentDaemon daemon;
  return daemon;
}

void reportLateness(benchmark::State &state, double late_ms_sum) {
  state.counters["late_ms"] = late_ms_sum / static_cast<double>(state.iterations());
}

void BM_TimeoutLateness_IpcSendRcv(benchmark::State &state) {
  ScopedEnv env("FCP_PLATFORM_DIR", silentDaemon().dir());
  fcp_ipc_addr addr;
  std::memset(&addr, 0, sizeof addr);
  std::memcpy(addr.module_name, "SILENT", 7);
  fcp_ipc_timeout timeout = {static_cast<int32_t>(state.range(0)), 0};
  double late_ms = 0;
  for (auto _ : state) {
    uint8_t req[kRequestLen] = {};
    uint8_t rsp[kFixedReplyLen];
    uint32_t size = sizeof rsp;
    auto start = std::chrono::steady_clock::now();
    int rc = ipcSendRcv(&addr, 11, req, sizeof req, rsp, &size, &timeout);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (rc != FCP_HOST_ETIMEDOUT) {
      state.SkipWithError("the exchange did not time out");
      break;
    }
    late_ms += took.count() - 1000.0 * static_cast<double>(state.range(0));
  }
  reportLateness(state, late_ms);
}

void BM_TimeoutLateness_Ppoll(benchmark::State &state) {
  int fd = silentDaemon().connectOne();
  double late_ms = 0;
  for (auto _ : state) {
    pollfd p = {fd, POLLIN, 0};
    timespec wait = {static_cast<time_t>(state.range(0)), 0};
    auto start = std::chrono::steady_clock::now();
    int r = ppoll(&p, 1, &wait, nullptr);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (r != 0) {
      state.SkipWithError("ppoll did not time out");
      break;
    }
    late_ms += took.count() - 1000.0 * static_cast<double>(state.range(0));
  }
  close(fd);
  reportLateness(state, late_ms);
}

// Timeouts in seconds: 2 by default, so that a bench run stays short;
// FCP_BENCH_TIMEOUTS="2,5,10,30" picks others.
void registerLateness() {
  const char *list = std::getenv("FCP_BENCH_TIMEOUTS");
  std::vector<long> seconds;
  for (const char *p = list != nullptr ? list : "2"; *p != '\0';) {
    char *end = nullptr;
    long s = std::strtol(p, &end, 10);
    if (end == p || s <= 0 || s > 3600) {
      std::fprintf(stderr, "FCP_BENCH_TIMEOUTS=%s: a list of seconds, 1 to 3600\n", list);
      std::exit(1);
    }
    seconds.push_back(s);
    p = *end == ',' ? end + 1 : end;
  }
  for (long s : seconds) {
    benchmark::RegisterBenchmark("BM_TimeoutLateness_IpcSendRcv", BM_TimeoutLateness_IpcSendRcv)
        ->Arg(s)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_TimeoutLateness_Ppoll", BM_TimeoutLateness_Ppoll)
        ->Arg(s)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

// The ratios after the table, of the medians when repeated.
class RatioReporter : public MedianReporter {
 public:
  void printRatios() const {
    std::printf("\n");
    const Figures *a, *b;
    if ((a = find("BM_FixedExchange_IpcSendRcv")) && (b = find("BM_FixedExchange_Floor")))
      std::printf("%-46s %.3f (goal: at most 1.2)\n",
                  "fixed exchange, ipcSendRcv / floor:", a->ns / b->ns);
    if ((a = find("BM_Client_IpcSendRcv")) && (b = find("BM_Client_Raw")))
      std::printf("%-46s %.3f (goal: at most 1.03)\n",
                  "client alone, ipcSendRcv / raw client:", a->ns / b->ns);
    if ((a = find("BM_LogDump_IpcSendRcv")) && (b = find("BM_LogDump_Floor")))
      std::printf("%-46s %.3f (goal: at most 1.2)\n",
                  "event log dump, ipcSendRcv / floor:", a->ns / b->ns);
    if ((a = find("BM_TraceGate_Level0")) && (b = find("BM_EmptyCall")))
      std::printf("%-46s %.2f ns (goal: under 2 ns)\n",
                  "trace gate at level 0, beyond an empty call:", a->ns - b->ns);
    if ((a = find("BM_TraceGate_Level0")) && (b = find("BM_EmptyCall_OtherLibrary")))
      std::printf("%-46s %.2f ns\n", "  beyond an empty call into another library:", a->ns - b->ns);
  }
};

}  // namespace

int main(int argc, char **argv) {
  registerLateness();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  std::printf("client core %d, responder core %d\n", cores().client, cores().responder);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
