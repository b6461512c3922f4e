// SPDX-License-Identifier: Apache-2.0
// Every operation through the real host platform and a running fcpd-sim,
// with the 1st, 2nd, ... allocation of the call failing in turn, until the
// call passes untouched. Each step must give the operation's failure result
// (or its untouched one), leave no block behind, throw nothing and not abort.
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

#include "fcp.h"
#include "sim_harness.h"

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

// What a call handed back, kept without allocating while armed.
struct Got {
  char data[1024];
  size_t len = 0;
  void set(const void *p, size_t n) {
    len = n < sizeof data ? n : sizeof data;
    std::memcpy(data, p, len);
  }
};

struct Outcome {
  int result = 0;
  std::string data;  // what the call handed back
  std::string printed;
  long allocations = 0;
  size_t leaked = 0;
  bool threw = false;
};

// Runs op on a thread of its own, so that each call is the thread's first
// exchange, with the fail_at-th allocation failing (0: none).
Outcome runOnce(const std::function<int(Got *)> &op, long fail_at, bool display) {
  Outcome out;
  auto body = [&] {
    std::thread t([&] {
      g_inj.thread = pthread_self();
      g_inj.count = 0;
      g_inj.fail_at = fail_at;
      g_inj.armed = true;
      Got got;
      try {
        out.result = op(&got);
      } catch (...) {
        out.threw = true;
      }
      g_inj.armed = false;
      out.allocations = g_inj.count;
      out.data.assign(got.data, got.len);
    });
    t.join();
  };
  if (display)
    out.printed = simtest::captureStdout(body);
  else
    body();
  out.leaked = liveBlocks();
  std::memset(g_inj.live, 0, sizeof g_inj.live);
  g_inj.overflow = 0;
  return out;
}

struct Op {
  const char *name;
  std::vector<int> failures;  // results documented for a failed exchange
  bool display;
  std::function<int(Got *)> call;  // fills in what it got back
};

using AllocFailure = simtest::SharedSimTest<simtest::startIntegrationSim>;

TEST_F(AllocFailure, EveryAllocationOfEveryOperationFailsCleanly) {
  const std::vector<Op> ops = {
      {"fcpRlsGet",
       {3},
       false,
       [](Got *d) {
         fcp_rls_data rls = {};
         int rc = fcpRlsGet(1, 0, &rls);
         d->set(&rls, sizeof rls);
         return rc;
       }},
      {"fcpRlsGetNext",
       {3},
       false,
       [](Got *d) {
         uint32_t key = 0;
         fcp_rls_next_data next = {};
         int rc = fcpRlsGetNext(&key, &next);
         d->set(&next, sizeof next);
         return rc;
       }},
      {"fcpGetInqData",
       {-1},
       false,
       [](Got *d) {
         uint8_t buf[256] = {};
         int rc = fcpGetInqData(0x010100, buf, sizeof buf);
         d->set(buf, sizeof buf);
         return rc;
       }},
      {"fcpGetScsiInquiry",
       {-1},
       false,
       [](Got *d) {
         uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE] = {};
         int rc = fcpGetScsiInquiry(1, 0, buf);
         d->set(buf, sizeof buf);
         return rc;
       }},
      {"fcpReportLuns",
       {-1, -3},
       false,
       [](Got *d) {
         uint32_t len = 0;
         uint8_t *data = nullptr;
         int rc = fcpReportLuns(0x010100, &len, &data);
         if (data != nullptr)
           d->set(data, len);
         std::free(data);
         return rc;
       }},
      {"fcpGetDevTypes",
       {-1},
       false,
       [](Got *d) {
         fcp_dev_type types[5] = {};
         int rc = fcpGetDevTypes(types, 5);
         d->set(types, sizeof types);
         return rc;
       }},
      {"fcpLogEnab", {-1}, false, [](Got *) { return fcpLogEnab(1); }},
      {"fcpLogDisab", {-1}, false, [](Got *) { return fcpLogDisab(1); }},
      {"fcpEventStr",
       {},
       false,
       [](Got *d) {
         const char *text = fcpEventStr(1);
         d->set(text, std::strlen(text));
         return 0;
       }},
      {"fcpPrintLogEntry",
       {},
       true,
       [](Got *) {
         fcp_log_entry entry = {};
         fcpPrintLogEntry(&entry);
         return 0;
       }},
      {"fcpProbeShow",
       {},
       true,
       [](Got *) {
         fcpProbeShow(2);
         return 0;
       }},
      {"fcpPortInfoShow",
       {},
       true,
       [](Got *) {
         fcpPortInfoShow(2);
         return 0;
       }},
      {"fcpPortDbgCtrl",
       {},
       true,
       [](Got *) {
         fcpPortDbgCtrl(1, 1);
         return 0;
       }},
      {"fcpRlsShow",
       {},
       true,
       [](Got *) {
         fcpRlsShow(2);
         return 0;
       }},
      {"fcpRlsDbgInfoShow",
       {},
       true,
       [](Got *) {
         fcpRlsDbgInfoShow(2, 4);
         return 0;
       }},
      {"fcpLogShow",
       {},
       true,
       [](Got *) {
         fcpLogShow();
         return 0;
       }},
      {"fcpLogClear",
       {},
       true,
       [](Got *) {
         fcpLogClear();
         return 0;
       }},
      {"fcpProbeStatusGet",
       {FCP_ERR_EXCHANGE, FCP_ERR_NOMEM},
       false,
       [](Got *d) {
         fcp_port_info info = {};
         fcp_reply reply;
         int rc = fcpProbeStatusGet(2, &info, &reply);
         d->set(&info, sizeof info);
         std::free(reply.bytes);
         return rc;
       }},
      {"fcpDeviceEntriesGet",
       {FCP_ERR_EXCHANGE, FCP_ERR_NOMEM},
       false,
       [](Got *d) {
         fcp_device_entry *list = nullptr;
         uint32_t n = 0;
         fcp_reply reply;
         int rc = fcpDeviceEntriesGet(2, &list, &n, &reply);
         if (list != nullptr)
           d->set(list, n * sizeof *list);
         std::free(list);
         std::free(reply.bytes);
         return rc;
       }},
      {"fcpIuRecordsGet",
       {FCP_ERR_EXCHANGE, FCP_ERR_NOMEM},
       false,
       [](Got *d) {
         fcp_iu_record *list = nullptr;
         uint32_t n = 0;
         fcp_reply reply;
         int rc = fcpIuRecordsGet(2, 2, &list, &n, &reply);
         if (list != nullptr)
           d->set(list, n * sizeof *list);
         std::free(list);
         std::free(reply.bytes);
         return rc;
       }},
      {"fcpRlsTableGet",
       {FCP_ERR_EXCHANGE, FCP_ERR_NOMEM},
       false,
       [](Got *d) {
         fcp_rls_entry *list = nullptr;
         uint32_t n = 0;
         fcp_reply count_reply, list_reply;
         int rc = fcpRlsTableGet(2, &list, &n, &count_reply, &list_reply);
         if (list != nullptr)
           d->set(list, n * sizeof *list);
         std::free(list);
         std::free(count_reply.bytes);
         std::free(list_reply.bytes);
         return rc;
       }},
      {"fcpRlsListGet",
       {FCP_ERR_EXCHANGE, FCP_ERR_NOMEM},
       false,
       [](Got *d) {
         fcp_rls_entry *list = nullptr;
         uint32_t n = 0;
         fcp_reply reply;
         int rc = fcpRlsListGet(2, 4, &list, &n, &reply);
         if (list != nullptr)
           d->set(list, n * sizeof *list);
         std::free(list);
         std::free(reply.bytes);
         return rc;
       }},
      {"fcpLogGetNext",
       {FCP_ERR_EXCHANGE, FCP_ERR_NOMEM},
       false,
       [](Got *d) {
         fcp_log_entry e = {};
         uint32_t at_end = 0;
         fcp_reply reply;
         int rc = fcpLogGetNext(nullptr, &e, &at_end, &reply);
         d->set(&e, sizeof e);
         std::free(reply.bytes);
         return rc;
       }},
      {"fcpLogEntriesGet",
       {FCP_ERR_EXCHANGE, FCP_ERR_NOMEM},
       false,
       [](Got *d) {
         fcp_log_entry *list = nullptr;
         uint32_t n = 0, flags = 0;
         fcp_reply reply;
         int rc = fcpLogEntriesGet(10, &list, &n, &flags, &reply);
         // Entries read before a failure are kept; the untouched call has all.
         if (list != nullptr && rc == FCP_OK)
           d->set(list, n * sizeof *list);
         std::free(list);
         std::free(reply.bytes);
         return rc;
       }},
  };
  for (const Op &op : ops) {
    // The untouched call: what every step that does not fail must give.
    Outcome reference = runOnce(op.call, 0, op.display);
    ASSERT_FALSE(reference.threw) << op.name;
    EXPECT_EQ(reference.leaked, 0u) << op.name;
    long steps = 0;
    for (long n = 1;; ++n) {
      Outcome got = runOnce(op.call, n, op.display);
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
      bool documented = got.result == reference.result;
      for (int f : op.failures)
        documented = documented || got.result == f;
      EXPECT_TRUE(documented) << op.name << ": result " << got.result << " with allocation " << n
                              << " failing";
      ASSERT_LT(n, 1000) << op.name << ": no end to its allocations";
    }
    RecordProperty(op.name, static_cast<int>(steps));
  }
}

}  // namespace
