// SPDX-License-Identifier: Apache-2.0
// Sixteen client threads mixing every exported function (the shared table of
// them) against one fcpd-sim: each result checked, the daemon still
// answering afterwards and stopping cleanly (under ASan, a leak in either
// process fails the test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exported_ops.h"
#include "fcp.h"
#include "fcp_host.h"
#include "sim_client.h"

namespace {

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 500;

// Devices and ports of scenarios/integration.json.
fcp_op_args stressArgs() {
  fcp_op_args a = {};
  a.port = 2;
  a.alpa = 1;
  a.device_id = 0x010100;
  a.show_port = 6;
  a.rls_count = 4;
  a.type_count = 3;
  a.event = 26;
  a.iu_count = 2;
  a.log_max = 10;
  return a;
}

// What a call must have given, by function; a function without an entry
// must give the result it gives on its own before the threads start.
using Expectation = std::function<bool(int rc, fcp_op_out &out)>;
const std::map<std::string, Expectation> &expectations() {
  static const std::map<std::string, Expectation> table = {
      {"fcpRlsGet",
       [](int rc, fcp_op_out &o) {
         return rc == 0 && o.rls.word[4] == 341 && o.rls.word[6] == 0x010201;
       }},
      {"fcpRlsGetNext",
       [](int rc, fcp_op_out &o) {
         // The walk from the first entry on to its end.
         int n = rc == 0 ? 1 : 0;
         while (rc == 0 && (rc = fcpRlsGetNext(&o.key, &o.next)) == 0 && n < 10) {
           ++n;
         }
         return rc == 1 && n == 5;
       }},
      {"fcpGetInqData",
       [](int rc, fcp_op_out &o) { return rc == 0 && std::memcmp(o.inq + 8, "ARRAYCO ", 8) == 0; }},
      {"fcpGetScsiInquiry", [](int rc, fcp_op_out &o) { return rc == 36 && o.scsi[0] == 0x01; }},
      {"fcpReportLuns",
       [](int rc, fcp_op_out &o) { return rc == 0 && o.lun_len == 32 && o.luns[3] == 24; }},
      {"fcpLogEnab", [](int rc, fcp_op_out &) { return rc == 0; }},
      {"fcpLogDisab", [](int rc, fcp_op_out &) { return rc == 0; }},
      {"fcpEventStr", [](int, fcp_op_out &o) { return std::strcmp(o.text, "SCNRcvd") == 0; }},
      {"fcpGetDevTypes",
       [](int rc, fcp_op_out &o) { return rc == 0 && o.types[1].bytes[4] == 0x01; }},
  };
  return table;
}

struct Op {
  const fcp_op *row;
  Expectation check;
  int reference = 0;  // the result on its own, for a function without an expectation
  bool run() const {
    const fcp_op_args args = stressArgs();
    fcp_op_out out = {};
    int rc = row->call(&args, &out);
    return check ? check(rc, out) : rc == reference;
  }
};

std::vector<Op> operations() {
  std::vector<Op> ops;
  for (size_t i = 0; i < fcp_op_count; ++i) {
    Op op{&fcp_ops[i], {}, 0};
    auto e = expectations().find(op.row->name);
    if (e != expectations().end()) {
      op.check = e->second;
    } else if (op.row->result == FCP_RESULT_RC) {
      const fcp_op_args args = stressArgs();
      fcp_op_out out = {};
      op.reference = op.row->call(&args, &out);
    }
    ops.push_back(op);
  }
  return ops;
}

TEST(Stress, SixteenThreadsMixingEveryOperation) {
  auto sim = simtest::SimDaemon::start(simtest::scenarioPath("integration.json"));
  ASSERT_NE(sim, nullptr);
  simtest::useInThisProcess(*sim);
  std::vector<Op> ops;
  simtest::captureStdout([&] { ops = operations(); });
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
    EXPECT_EQ(failures[k].load(), 0) << ops[k].row->name;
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
