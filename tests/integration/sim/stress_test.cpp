// SPDX-License-Identifier: Apache-2.0
// Sixteen client threads mixing every operation against one fcpd-sim: each
// result checked, the daemon still answering afterwards and stopping
// cleanly (under ASan, a leak in either process fails the test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fcp.h"
#include "fcp_host.h"
#include "sim_client.h"

namespace {

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 500;

struct Op {
  const char *name;
  std::function<bool()> run;  // true when the result is the expected one
};

std::vector<Op> operations() {
  return {
      {"fcpRlsGet",
       [] {
         fcp_rls_data rls;
         return fcpRlsGet(2, 1, &rls) == 0 && rls.word[4] == 341 && rls.word[6] == 0x010201;
       }},
      {"fcpRlsGetNext",
       [] {
         uint32_t key = 0;
         fcp_rls_next_data next;
         int n = 0;
         int rc;
         while ((rc = fcpRlsGetNext(&key, &next)) == 0 && n < 10) {
           ++n;
         }
         return rc == 1 && n == 5;
       }},
      {"fcpRlsShow",
       [] {
         fcpRlsShow(2);
         return true;
       }},
      {"fcpRlsDbgInfoShow",
       [] {
         fcpRlsDbgInfoShow(6, 4);
         return true;
       }},
      {"fcpGetInqData",
       [] {
         uint8_t buf[255];
         return fcpGetInqData(0x010100, buf, sizeof buf) == 0 &&
                std::memcmp(buf + 8, "ARRAYCO ", 8) == 0;
       }},
      {"fcpGetScsiInquiry",
       [] {
         uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
         return fcpGetScsiInquiry(2, 1, buf) == 36 && buf[0] == 0x01;
       }},
      {"fcpReportLuns",
       [] {
         uint32_t len = 0;
         uint8_t *data = nullptr;
         bool ok = fcpReportLuns(0x010100, &len, &data) == 0 && len == 32 && data[3] == 24;
         free(data);
         return ok;
       }},
      {"fcpProbeShow",
       [] {
         fcpProbeShow(2);
         return true;
       }},
      {"fcpPortInfoShow",
       [] {
         fcpPortInfoShow(6);
         return true;
       }},
      {"fcpPortDbgCtrl",
       [] {
         fcpPortDbgCtrl(1, 1);
         return true;
       }},
      {"fcpLogEnab", [] { return fcpLogEnab(1) == 0; }},
      {"fcpLogDisab", [] { return fcpLogDisab(1) == 0; }},
      {"fcpLogClear",
       [] {
         fcpLogClear();
         return true;
       }},
      {"fcpLogShow",
       [] {
         fcpLogShow();
         return true;
       }},
      {"fcpEventStr", [] { return std::strcmp(fcpEventStr(26), "SCNRcvd") == 0; }},
      {"fcpGetDevTypes",
       [] {
         fcp_dev_type types[3];
         return fcpGetDevTypes(types, 3) == 0 && types[1].bytes[4] == 0x01;
       }},
  };
}

TEST(Stress, SixteenThreadsMixingEveryOperation) {
  auto sim = simtest::SimDaemon::start(simtest::scenarioPath("integration.json"));
  ASSERT_NE(sim, nullptr);
  simtest::useInThisProcess(*sim);
  const std::vector<Op> ops = operations();
  std::vector<std::atomic<int>> failures(ops.size());
  std::string out = simtest::captureStdout([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        for (int i = 0; i < kCallsPerThread; ++i) {
          size_t k = rng() % ops.size();
          if (!ops[k].run()) {
            ++failures[k];
          }
        }
        fcp_host_release_connections();
      });
    }
    for (auto &th : threads) {
      th.join();
    }
  });
  for (size_t k = 0; k < ops.size(); ++k) {
    EXPECT_EQ(failures[k].load(), 0) << ops[k].name;
  }
  // Every display ran to its end: no failure line among them.
  EXPECT_NE(out.find("list of devices"), std::string::npos);
  EXPECT_EQ(out.find("failed"), std::string::npos);
  EXPECT_EQ(out.find("rc="), std::string::npos);
  EXPECT_EQ(out.find("error in disabling"), std::string::npos);
  ASSERT_TRUE(sim->alive());
  fcp_rls_data rls;
  EXPECT_EQ(fcpRlsGet(1, 0, &rls), 0);
  EXPECT_EQ(sim->stop(), 0);
}

}  // namespace
