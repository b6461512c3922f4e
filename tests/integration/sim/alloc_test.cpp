// SPDX-License-Identifier: Apache-2.0
// Every exported function (the shared table of them) through the real host
// platform and a running fcpd-sim, with the 1st, 2nd, ... allocation of the
// call failing in turn, until the call passes untouched. Each step must give the operation's
// failure result (or its untouched one), leave no block behind, throw nothing and not abort.
//
// malloc, calloc, realloc and free are wrapped at link time (the library and
// the platform are linked in statically); operator new is replaced to go
// through them. __cxa_thread_atexit, the registration of a thread_local
// destructor, counts as an allocation too: glibc aborts when its one fails.
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exported_ops.h"
#include "fcp.h"
#include "sim_client.h"

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);
int __real___cxa_thread_atexit(void (*dtor)(void *), void *obj, void *dso);
}

namespace {

// Only the armed thread counts, and only while armed.
constexpr size_t kMaxLive = 4096;
struct Injector {
  bool armed = false;
  pthread_t thread;
  long count = 0;             // allocations seen while armed
  long fail_at = 0;           // the one that fails (1-based); 0 for none
  void *live[kMaxLive] = {};  // blocks allocated while armed, not yet freed
  size_t overflow = 0;
};
Injector g_inj;

bool mine() {
  return g_inj.armed && pthread_equal(g_inj.thread, pthread_self());
}

// True when this allocation is to fail.
bool failNow() {
  return mine() && ++g_inj.count == g_inj.fail_at;
}

void track(void *p) {
  if (p == nullptr || !mine())
    return;
  for (void *&slot : g_inj.live) {
    if (slot == nullptr) {
      slot = p;
      return;
    }
  }
  ++g_inj.overflow;
}

void untrack(void *p) {
  if (p == nullptr)
    return;
  for (void *&slot : g_inj.live) {
    if (slot == p) {
      slot = nullptr;
      return;
    }
  }
}

size_t liveBlocks() {
  size_t n = g_inj.overflow;
  for (void *slot : g_inj.live)
    n += slot != nullptr;
  return n;
}

}  // namespace

extern "C" {
void *__wrap_malloc(size_t size) {
  if (failNow())
    return nullptr;
  void *p = __real_malloc(size);
  track(p);
  return p;
}
void *__wrap_calloc(size_t count, size_t size) {
  if (failNow())
    return nullptr;
  void *p = __real_calloc(count, size);
  track(p);
  return p;
}
void *__wrap_realloc(void *old, size_t size) {
  if (failNow())
    return nullptr;
  void *p = __real_realloc(old, size);
  if (p != nullptr) {
    untrack(old);
    track(p);
  }
  return p;
}
void __wrap_free(void *p) {
  untrack(p);
  __real_free(p);
}
int __wrap___cxa_thread_atexit(void (*dtor)(void *), void *obj, void *dso) {
  if (failNow())
    std::abort();  // as glibc does when it cannot record the destructor
  return __real___cxa_thread_atexit(dtor, obj, dso);
}
}

void *operator new(size_t size) {
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}
void *operator new[](size_t size) {
  return operator new(size);
}
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, size_t) noexcept {
  std::free(p);
}

namespace {

struct Outcome {
  int result = 0;
  std::string data;  // what the call handed back
  std::string printed;
  long allocations = 0;
  size_t leaked = 0;
  bool threw = false;
};

// Devices and ports of scenarios/integration.json.
fcp_op_args allocArgs() {
  fcp_op_args a = {};
  a.port = 1;
  a.alpa = 0;
  a.device_id = 0x010100;
  a.show_port = 2;
  a.rls_count = 4;
  a.type_count = 5;
  a.event = 1;
  a.iu_count = 2;
  a.log_max = 10;
  return a;
}

// Runs op on a thread of its own, so that each call is the thread's first
// exchange, with the fail_at-th allocation failing (0: none).
Outcome runOnce(const fcp_op &op, long fail_at) {
  Outcome out;
  auto body = [&] {
    std::thread t([&] {
      const fcp_op_args args = allocArgs();
      fcp_op_out got = {};  // kept without allocating while armed
      g_inj.thread = pthread_self();
      g_inj.count = 0;
      g_inj.fail_at = fail_at;
      g_inj.armed = true;
      try {
        out.result = op.call(&args, &got);
      } catch (...) {
        out.threw = true;
      }
      g_inj.armed = false;
      out.allocations = g_inj.count;
      out.data.assign(reinterpret_cast<const char *>(&got), sizeof got);
    });
    t.join();
  };
  if ((op.flags & FCP_OP_PRINTS) != 0)
    out.printed = simtest::captureStdout(body);
  else
    body();
  out.leaked = liveBlocks();
  std::memset(g_inj.live, 0, sizeof g_inj.live);
  g_inj.overflow = 0;
  return out;
}

using AllocFailure = simtest::SharedSimTest<simtest::startIntegrationSim>;

TEST_F(AllocFailure, EveryAllocationOfEveryOperationFailsCleanly) {
  // The functions that change the daemon's state last, so that the others
  // see the scenario's (its log among it).
  std::vector<const fcp_op *> order;
  for (bool changes : {false, true}) {
    for (size_t i = 0; i < fcp_op_count; ++i) {
      if (((fcp_ops[i].flags & FCP_OP_CHANGES) != 0) == changes)
        order.push_back(&fcp_ops[i]);
    }
  }
  for (const fcp_op *row : order) {
    const fcp_op &op = *row;
    // The untouched call: what every step that does not fail must give.
    Outcome reference = runOnce(op, 0);
    ASSERT_FALSE(reference.threw) << op.name;
    EXPECT_EQ(reference.leaked, 0u) << op.name;
    long steps = 0;
    for (long n = 1;; ++n) {
      Outcome got = runOnce(op, n);
      EXPECT_FALSE(got.threw) << op.name << ": an exception at allocation " << n;
      EXPECT_EQ(got.leaked, 0u) << op.name << ": allocation " << n << " failing";
      if (got.allocations < n) {
        // Nothing failed this time: the call is the untouched one.
        EXPECT_EQ(got.result, reference.result) << op.name;
        EXPECT_EQ(got.data, reference.data) << op.name;
        if (op.name != std::string("fcpLogClear")) {
          EXPECT_EQ(got.printed, reference.printed) << op.name;
        }
        break;
      }
      ++steps;
      // The results documented for a failed exchange, for a query.
      bool documented =
          got.result == reference.result ||
          (op.result == FCP_RESULT_RC && (got.result == op.failure || got.result == op.no_memory));
      EXPECT_TRUE(documented) << op.name << ": result " << got.result << " with allocation " << n
                              << " failing";
      ASSERT_LT(n, 1000) << op.name << ": no end to its allocations";
    }
    RecordProperty(op.name, static_cast<int>(steps));
  }
}

}  // namespace
