// SPDX-License-Identifier: Apache-2.0
// The request layer: daemon address, trace gate and the encoded exchange.
#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>

#include "fake_platform.h"
#include "fcp.h"
#include "fcp_internal.h"

using fake::be32;
using fake::Bytes;
using ::testing::ElementsAre;

namespace {

class RequestLayerTest : public FakePlatformTest {};

TEST_F(RequestLayerTest, AddressHoldsLowBitsOfSwitchAndNodeThenModuleName) {
  fake.switch_num = 0x12345;
  fake.node = -1;
  fcp_ipc_addr addr;
  std::memset(&addr, 0xAA, sizeof addr);
  fcpIpcAddrInit(&addr);
  EXPECT_EQ(addr.switch_num, 0x2345);
  EXPECT_EQ(addr.node, 0xFFFF);
  EXPECT_EQ(std::memcmp(addr.module_name, "FCPIPC\0", 7), 0);
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode"));
}

// The trace gate, seen through fcpRlsGet's entry line (level 1) and fcpLogClear's
// entry and exit lines (level 4).
struct GateCase {
  int level;
  size_t lines;
};

class TraceGateTest : public RequestLayerTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(TraceGateTest, WritesOnlyAtOrAboveThePointsLevelButPollsEveryTime) {
  fake.setLevel(GetParam().level);
  fake.expectFixed(1, be32({0}));  // bare status: no further trace
  fcp_rls_data rls{};
  EXPECT_EQ(fcpRlsGet(3, 4, &rls), 0);
  EXPECT_EQ(fake.traces.size(), GetParam().lines);
  // One poll for the one trace point passed, written or not.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "isDebugLevelChanged"), 1);
}

INSTANTIATE_TEST_SUITE_P(Levels, TraceGateTest,
                         ::testing::Values(GateCase{-3, 0}, GateCase{0, 0}, GateCase{1, 1},
                                           GateCase{4, 1}));

TEST_F(RequestLayerTest, TraceLineCarriesBaseFileNameLineModuleAndLevel) {
  fake.setLevel(1);
  fake.expectFixed(1, be32({0}));
  fcp_rls_data rls{};
  fcpRlsGet(0x10, 0xe8, &rls);
  ASSERT_EQ(fake.traces.size(), 1u);
  const fake::TraceLine &t = fake.traces[0];
  EXPECT_EQ(t.file, "fcp.cpp");
  EXPECT_GT(t.line, 0);
  EXPECT_EQ(t.level, 1);
  EXPECT_TRUE(t.module_ok);
  EXPECT_EQ(t.text, "fcpRlsGet(0x10, 0xe8, ok)\n");
}

TEST_F(RequestLayerTest, PendingLevelChangeIsAppliedBeforeTheLevelIsRead) {
  fake.setLevel(0);
  fake.setPendingLevelChange(7, 1);
  fake.expectFixed(1, be32({0}));
  fcp_rls_data rls{};
  fcpRlsGet(1, 2, &rls);
  EXPECT_EQ(fake.traces.size(), 1u);  // written at the new level
  std::vector<std::string> gate;
  for (const auto &c : fake.calls) {
    if (c.rfind("isDebug", 0) == 0 || c.rfind("process", 0) == 0 || c.rfind("log_", 0) == 0) {
      gate.push_back(c);
    }
  }
  EXPECT_THAT(gate,
              ElementsAre("isDebugLevelChanged", "processDebugLevelChange(7)", "log_debug(1)"));
}

// fcpIpcCall: ownership of request and reply messages and of the copy.
TEST_F(RequestLayerTest, IpcCallCopiesPayloadAndCountsWholeElements) {
  fake.expectEncoded(5, Bytes(20, 0x5A));  // 2.5 elements of 8
  uint32_t arg = 0x01020304;
  void *list = reinterpret_cast<void *>(1);
  fcp_ipc_timeout tmo = {7, 9};
  EXPECT_EQ(fcpIpcCall(5, &arg, sizeof arg, &list, 8, &tmo), 2);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(list), static_cast<uint8_t *>(list) + 20),
            Bytes(20, 0x5A));
  free(list);
  ASSERT_EQ(fake.sent_encoded.size(), 1u);
  const fake::SentEncoded &s = fake.sent_encoded[0];
  EXPECT_EQ(s.arg_count, 1u);
  EXPECT_EQ(s.arg, Bytes(reinterpret_cast<uint8_t *>(&arg), reinterpret_cast<uint8_t *>(&arg) + 4));
  EXPECT_EQ(s.timeout.sec, 7);
  EXPECT_EQ(s.timeout.usec, 9);
  EXPECT_EQ(tmo.sec, 7);
  EXPECT_EQ(std::string(s.addr.module_name), "FCPIPC");
  EXPECT_THAT(fake.calls,
              ElementsAre("getMySwitch", "myNode", "zebIpcArgsEncode", "zebIpcSendRcv(5)",
                          "free(request)", "zebIpcArgsDecode", "malloc(20)",
                          "zebIpcArgsDestroy(reply)", "free(reply)", "free(block)"));
}

TEST_F(RequestLayerTest, IpcCallWithoutTimeoutUsesTheDefault) {
  fake.expectEncoded(15, Bytes(8, 1));
  void *list = nullptr;
  EXPECT_EQ(fcpIpcCall(15, nullptr, 0, &list, 8, nullptr), 1);
  free(list);
  ASSERT_EQ(fake.sent_encoded.size(), 1u);
  EXPECT_EQ(fake.sent_encoded[0].timeout.sec, 500);
  EXPECT_EQ(fake.sent_encoded[0].timeout.usec, 0);
  EXPECT_EQ(DEFAULT_IPC_TIMEOUT.sec, 500);
}

struct PayloadCase {
  size_t bytes;
  int32_t result;
  bool list;
};

class IpcCallPayloadTest : public RequestLayerTest,
                           public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(IpcCallPayloadTest, ResultAndListFollowThePayloadLength) {
  fake.expectEncoded(5, Bytes(GetParam().bytes, 0x33));
  void *list = nullptr;
  EXPECT_EQ(fcpIpcCall(5, nullptr, 0, &list, 264, nullptr), GetParam().result);
  EXPECT_EQ(list != nullptr, GetParam().list);
  free(list);
  // The reply message is released on every path.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "zebIpcArgsDestroy(reply)"), 1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, IpcCallPayloadTest,
                         ::testing::Values(PayloadCase{0, 0, false}, PayloadCase{100, 0, true},
                                           PayloadCase{264, 1, true}, PayloadCase{600, 2, true}));

TEST_F(RequestLayerTest, IpcCallEncodeFailureSendsNothing) {
  fake::EncodedExchange x;
  x.opcode = 5;
  x.encode_result = -12;
  fake.expectEncoded(x);
  void *list = reinterpret_cast<void *>(1);
  EXPECT_EQ(fcpIpcCall(5, nullptr, 0, &list, 264, nullptr), -12);
  EXPECT_EQ(list, nullptr);
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "zebIpcArgsEncode"));
}

TEST_F(RequestLayerTest, IpcCallSendFailureReleasesALeftoverReply) {
  fake::EncodedExchange x;
  x.opcode = 5;
  x.send_result = -5;
  x.reply_on_failure = true;
  fake.expectEncoded(x);
  void *list = nullptr;
  EXPECT_EQ(fcpIpcCall(5, nullptr, 0, &list, 264, nullptr), -5);
  EXPECT_EQ(list, nullptr);
  EXPECT_THAT(fake.calls,
              ElementsAre("getMySwitch", "myNode", "zebIpcArgsEncode", "zebIpcSendRcv(5)",
                          "free(request)", "zebIpcArgsDestroy(reply)", "free(reply)"));
}

TEST_F(RequestLayerTest, IpcCallDecodeFailureStillDestroysAndFreesTheReply) {
  fake::EncodedExchange x;
  x.opcode = 5;
  x.decode_result = -9;
  x.payload = Bytes(264, 1);
  fake.expectEncoded(x);
  void *list = nullptr;
  EXPECT_EQ(fcpIpcCall(5, nullptr, 0, &list, 264, nullptr), -9);
  EXPECT_EQ(list, nullptr);
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "zebIpcArgsEncode",
                                      "zebIpcSendRcv(5)", "free(request)", "zebIpcArgsDecode",
                                      "zebIpcArgsDestroy(reply)", "free(reply)"));
}

TEST_F(RequestLayerTest, IpcCallOutOfMemoryForTheCopyGivesMinusOne) {
  fake.expectEncoded(5, Bytes(264, 1));
  fake.failAllocation(1);
  void *list = nullptr;
  EXPECT_EQ(fcpIpcCall(5, nullptr, 0, &list, 264, nullptr), -1);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
