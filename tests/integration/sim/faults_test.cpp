// SPDX-License-Identifier: Apache-2.0
// Faults through the real transport: timeouts, short and long replies,
// garbage, closed connections, status overrides, and no daemon at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>

#include "fcp.h"
#include "fcp_platform.h"
#include "sim_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// One F_Port per fault, so that each test aims at its own port.
const char kFaultScenario[] = R"({
  "ports": [
    {"port": 1, "kind": "F_Port", "devices": [{"device_id": 257, "alpa": 0,
      "rls": {"link_fail": 4},
      "inquiry": {"type": 0, "vendor": "V", "product": "P", "revision": "R"},
      "luns": [{"peripheral": 0}]}]},
    {"port": 2, "kind": "F_Port", "devices": [{"device_id": 513, "alpa": 0,
      "inquiry": {"type": 0, "vendor": "V", "product": "P", "revision": "R"},
      "luns": [{"peripheral": 0}]}]},
    {"port": 3, "kind": "F_Port", "devices": [{"device_id": 769, "alpa": 0,
      "luns": [{"peripheral": 0}]}]},
    {"port": 4, "kind": "F_Port", "devices": [{"device_id": 1025, "alpa": 0}]},
    {"port": 5, "kind": "L_Port", "devices": [{"device_id": 1281, "alpa": 1}, {"device_id": 1282, "alpa": 2},
      {"device_id": 1283, "alpa": 3}]}
  ],
  "faults": [
    {"opcode": 1, "port": 1, "action": "delay", "delay_ms": 2600},
    {"opcode": 1, "port": 2, "action": "reply_bytes", "bytes": 20},
    {"opcode": 1, "port": 3, "action": "close"},
    {"opcode": 1, "port": 4, "action": "status", "status": 7},
    {"opcode": 1, "port": 5, "action": "reply_bytes", "bytes": 64},
    {"opcode": 17, "port": 1, "action": "delay", "delay_ms": 1500},
    {"opcode": 17, "port": 2, "action": "no_reply"},
    {"opcode": 2, "port": 1, "action": "reply_bytes", "bytes": 258},
    {"opcode": 2, "port": 2, "action": "status", "status": 9},
    {"opcode": 18, "port": 1, "action": "garbage", "bytes": 64},
    {"opcode": 18, "port": 2, "action": "reply_bytes", "bytes": 3},
    {"opcode": 18, "port": 3, "action": "status", "status": 7},
    {"opcode": 6, "port": 5, "action": "reply_bytes", "bytes": 72},
    {"opcode": 4, "port": 4, "action": "no_reply"},
    {"opcode": 16, "action": "reply_bytes", "bytes": 20, "skip": 1, "times": 1},
    {"opcode": 15, "action": "reply_bytes", "bytes": 11, "times": 1},
    {"opcode": 13, "action": "status", "status": 22, "times": 1}
  ]
})";

std::unique_ptr<simtest::SimDaemon> startFaultSim() {
  return simtest::SimDaemon::startWith(kFaultScenario);
}

using Faults = simtest::SharedSimTest<startFaultSim>;

double secondsOf(const std::function<void()> &fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST_F(Faults, RlsGetTimeoutShortReplyCloseAndStatus) {
  fcp_rls_data rls;
  std::memset(&rls, 0xee, sizeof rls);
  int rc = 0;
  double s = secondsOf([&] { rc = fcpRlsGet(1, 0, &rls); });
  // 3, not the late answer: the 2-second timeout came first.
  EXPECT_EQ(rc, 3);
  EXPECT_GE(s, 1.9);
  EXPECT_EQ(fcpRlsGet(2, 0, &rls), 3);  // 20 bytes: wrong size
  EXPECT_EQ(fcpRlsGet(3, 0, &rls), 3);  // closed mid-exchange
  EXPECT_EQ(rls.word[0], 0xeeeeeeeeu);
  EXPECT_EQ(fcpRlsGet(4, 0, &rls), 7);  // a full reply with another status is still copied
  EXPECT_EQ(rls.word[0], 0u);
  // A reply longer than the 32 bytes offered fails the exchange.
  EXPECT_EQ(fcpRlsGet(5, 1, &rls), 3);
  // The daemon still answers after all that.
  EXPECT_EQ(fcpRlsGet(9, 0, &rls), -4);
}

TEST_F(Faults, ScsiInquiryTimeoutFollowsInfoBlock) {
  int32_t saved = mmap_info->inquiry_timeout_ms;
  mmap_info->inquiry_timeout_ms = 1999;  // 1 s: the part below a second is dropped
  uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
  int rc = 0;
  double s = secondsOf([&] { rc = fcpGetScsiInquiry(1, 0, buf); });
  // -1, not the answer of 1.5 s later, yet not at once.
  EXPECT_EQ(rc, -1);
  EXPECT_GE(s, 0.9);
  EXPECT_EQ(fcpGetScsiInquiry(2, 0, buf), -1);  // never answered
  mmap_info->inquiry_timeout_ms = saved;
}

TEST_F(Faults, InqDataWrongSizeAndStatus) {
  uint8_t buf[255];
  std::memset(buf, 0xee, sizeof buf);
  EXPECT_EQ(fcpGetInqData(257, buf, 255), -1);  // 258 bytes: neither 4 nor 259
  EXPECT_EQ(fcpGetInqData(513, buf, 255), 9);   // full reply, status 9: not copied
  EXPECT_EQ(buf[0], 0xee);
}

TEST_F(Faults, ReportLunsGarbageShortAndStatus) {
  uint32_t len = 0;
  uint8_t *data = nullptr;
  EXPECT_EQ(fcpReportLuns(257, &len, &data), -1);  // not a message
  EXPECT_EQ(fcpReportLuns(513, &len, &data), -1);  // a 3-byte payload
  EXPECT_EQ(fcpReportLuns(769, &len, &data), -1);  // status 7 with data
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST_F(Faults, RlsDisplaysClampToWhatArrived) {
  // Three entries announced, 72 bytes sent: two whole elements.
  const std::string header =
      "\n       link fail   loss sync   loss sig   prtc err   bad word   crc err\n";
  EXPECT_EQ(simtest::captureStdout([] { fcpRlsShow(5); }),
            header +
                "0x 1           0           0          0          0          0         0\n"
                "0x 2           0           0          0          0          0         0\n\n");
  // No answer to the count: nothing at all, after the 2-second timeout.
  EXPECT_EQ(simtest::captureStdout([] { fcpRlsShow(4); }), "");
}

TEST_F(Faults, PortlessOpcodes) {
  uint32_t key = 0;
  fcp_rls_next_data next;
  EXPECT_EQ(fcpRlsGetNext(&key, &next), 0);
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(fcpRlsGetNext(&key, &next), 3);  // 20 bytes
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(fcpRlsGetNext(&key, &next), 0);  // it fired once only
  EXPECT_EQ(key, 2u);

  fcp_dev_type types[1];
  EXPECT_EQ(fcpGetDevTypes(types, 1), 0);  // 11 bytes: one element and 3 more
  fcp_dev_type two[2];
  EXPECT_EQ(fcpGetDevTypes(two, 2), 0);

  EXPECT_EQ(fcpLogEnab(1), -1);  // retVal 22
  EXPECT_EQ(fcpLogEnab(1), 0);
}

TEST(NoDaemon, EveryOperationFailsAtOnce) {
  std::string dir = simtest::tempDir();
  simtest::usePlatformDir(dir);
  fcp_rls_data rls;
  fcp_rls_next_data next;
  uint32_t key = 0;
  uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
  uint32_t len = 1;
  uint8_t *data = nullptr;
  fcp_dev_type types[2];
  std::string out;
  double s = secondsOf([&] {
    EXPECT_EQ(fcpRlsGet(1, 0, &rls), 3);
    EXPECT_EQ(fcpRlsGetNext(&key, &next), 3);
    EXPECT_EQ(fcpGetInqData(1, buf, 255), -1);
    EXPECT_EQ(fcpGetScsiInquiry(1, 0, buf), -1);
    EXPECT_EQ(fcpReportLuns(1, &len, &data), -1);
    EXPECT_EQ(fcpGetDevTypes(types, 2), -1);
    EXPECT_EQ(fcpLogEnab(1), -1);
    EXPECT_EQ(fcpLogDisab(1), -1);
    out = simtest::captureStdout([] {
      fcpLogClear();
      fcpProbeShow(1);
      fcpPortInfoShow(1);
      fcpPortDbgCtrl(1, 1);
      fcpLogShow();
      fcpRlsShow(1);
      fcpRlsDbgInfoShow(1, 2);
    });
  });
  EXPECT_LT(s, 1.0);
  // Only the displays that report a failed exchange print.
  EXPECT_TRUE(std::regex_match(
      out, std::regex("\n\n"
                      "\n\nport =1, rc=-[0-9]+, send_rcv_size = [0-9]+\n"
                      "port =1, rc=-[0-9]+, send_rcv_size = [0-9]+\n"
                      "fcplogshow failed.\n"
                      "fcpRlsDbgInfoShow: rc = -[0-9]+, send_rcv_size = [0-9]+\n")))
      << out;
  rmdir(dir.c_str());
}

}  // namespace
