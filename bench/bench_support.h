// SPDX-License-Identifier: Apache-2.0
// What the benchmark programs share: a heap allocation count on the threads
// that ask for it, the cores client and responder run on, an environment
// variable set for a scope, directories removed at exit and on interrupting
// signals, and the kernel's count of a thread's system calls. Included by
// one source file of each program (it defines operator new).
#ifndef FCP_BENCH_SUPPORT_H
#define FCP_BENCH_SUPPORT_H

#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"

// --- Heap allocations, counted on the threads that ask for it ----------------------

namespace {
thread_local bool tl_count_allocations = false;
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Out of line, so that the compiler does not see malloc's memory reach
// free through an inlined delete.
__attribute__((noinline)) void *operator new(size_t n) {
  if (tl_count_allocations)
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  void *p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}
void *operator new[](size_t n) {
  return operator new(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  return operator new(n, std::nothrow);
}
__attribute__((noinline)) void operator delete(void *p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void *p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void *p, size_t) noexcept {
  std::free(p);
}

namespace {

// --- The environment and the directories the program makes -------------------------

// Directories made by the program and the files its daemons leave in them,
// removed on an interrupting signal too (fixed storage: a signal handler
// cannot allocate).
constexpr int kMaxDirs = 4;
constexpr size_t kPathRoom = 256;
char g_dirs[kMaxDirs][kPathRoom];
char g_dir_files[kMaxDirs][2][64];
std::atomic<int> g_dir_count{0};

void removeDir(int i) {
  char path[kPathRoom + 64];
  for (const char *file : g_dir_files[i]) {
    if (file[0] == '\0')
      continue;
    std::snprintf(path, sizeof path, "%s/%s", g_dirs[i], file);
    unlink(path);
  }
  rmdir(g_dirs[i]);
}

void onInterrupt(int sig) {
  for (int i = 0; i < g_dir_count.load(); ++i)
    removeDir(i);
  signal(sig, SIG_DFL);
  raise(sig);
}

// A new directory under $TMPDIR (or /tmp) holding at most the two files
// named, removed at exit or on SIGINT, SIGTERM or SIGHUP.
std::string makeDir(const char *tag, const char *file_a, const char *file_b) {
  std::string tmpl = tempRoot() + "/fcp-bench-" + tag + "-XXXXXX";
  int i = g_dir_count.load();
  if (i >= kMaxDirs || tmpl.size() >= kPathRoom || mkdtemp(&tmpl[0]) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  std::snprintf(g_dirs[i], kPathRoom, "%s", tmpl.c_str());
  std::snprintf(g_dir_files[i][0], sizeof g_dir_files[i][0], "%s", file_a);
  std::snprintf(g_dir_files[i][1], sizeof g_dir_files[i][1], "%s", file_b);
  g_dir_count.store(i + 1);
  if (i == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      signal(sig, onInterrupt);
  }
  return tmpl;
}

// --- System calls of this thread: the kernel's count of its syscall entries ----------

// Calls over which the system calls are counted, before a timed loop.
constexpr int kSyscallSample = 1000;

class SyscallCount {
 public:
  SyscallCount() {
    FILE *f = std::fopen("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", "r");
    if (f == nullptr)
      f = std::fopen("/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id", "r");
    unsigned long long id = 0;
    bool got = f != nullptr && std::fscanf(f, "%llu", &id) == 1;
    if (f != nullptr)
      std::fclose(f);
    if (!got)
      return;
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = id;
    attr.disabled = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~SyscallCount() {
    if (fd_ >= 0)
      close(fd_);
  }
  // This thread's system calls per call of f over n calls (f true for a
  // call that went well), or -1: where the kernel does not let this process
  // count (tracefs missing, or perf events refused), or a call failed. Run
  // outside the timed loop: each counted system call passes the tracepoint,
  // which would slow what is timed.
  template <typename F>
  double perCall(int n, F f) {
    if (fd_ < 0 || n <= 0)
      return -1;
    ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    bool ok = true;
    for (int i = 0; i < n && ok; ++i)
      ok = f();
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t count = 0;
    if (!ok || read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count))
      return -1;
    // Less the call that stops the count.
    return (static_cast<double>(count) - 1) / n;
  }
  // Puts a figure of perCall as the counter, where there is one.
  static void report(benchmark::State &state, const char *counter, double per_call) {
    if (per_call >= 0)
      state.counters[counter] = per_call;
  }

 private:
  int fd_ = -1;
};

constexpr uint32_t kRequestLen = 8;
constexpr uint32_t kFixedReplyLen = 32;

// Two distinct cores from the ones this process may use.
struct Cores {
  int client = -1;
  int responder = -1;
};

Cores pickCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  Cores cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return cores;
  std::vector<int> usable;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set))
      usable.push_back(i);
  }
  if (usable.size() >= 2) {
    // Skip core 0 where possible: interrupts tend to land there.
    size_t first = usable.size() >= 3 ? 1 : 0;
    cores.responder = usable[first];
    cores.client = usable[first + 1];
  }
  return cores;
}

const Cores &cores() {
  static Cores c = pickCores();
  return c;
}

void pinTo(int core) {
  if (core < 0)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// --- The floor: a raw persistent connection ---------------------------------------

class RawResponder {
 public:
  RawResponder() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      std::perror("socketpair");
      std::abort();
    }
    client_ = sv[0];
    int server = sv[1];
    thread_ = std::thread([server] {
      pinTo(cores().responder);
      uint8_t req[256];
      uint8_t rsp[256] = {};
      for (;;) {
        ssize_t n = recv(server, req, sizeof req, 0);
        if (n <= 0)
          break;
        // The first request byte says how long a reply to send.
        if (send(server, rsp, req[0], MSG_NOSIGNAL) < 0)
          break;
      }
      close(server);
    });
  }
  ~RawResponder() {
    shutdown(client_, SHUT_RDWR);
    thread_.join();
    close(client_);
  }
  int fd() const { return client_; }

 private:
  int client_ = -1;
  std::thread thread_;
};

RawResponder &rawResponder() {
  static RawResponder responder;
  return responder;
}

bool rawExchange(int fd, uint32_t reply_len) {
  uint8_t req[kRequestLen] = {static_cast<uint8_t>(reply_len)};
  uint8_t rsp[128];
  if (send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req))
    return false;
  return recv(fd, rsp, sizeof rsp, 0) == static_cast<ssize_t>(reply_len);
}

}  // namespace

#endif  // FCP_BENCH_SUPPORT_H
