// SPDX-License-Identifier: Apache-2.0
// SCSI device queries: stored and fresh INQUIRY data, the LUN report and the
// device type list.
#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>

#include "fake_platform.h"
#include "fcp.h"
#include "fcp_internal.h"

using fake::be32;
using fake::Bytes;
using fake::cat;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// These numbers key the scripted exchanges, and the fake's call list shows them again in brackets,
// as in ipcSendRcv(17).
constexpr int kOpInqData = 2;
constexpr int kOpDevTypes = 15;
constexpr int kOpScsiInquiry = 17;
constexpr int kOpReportLuns = 18;

// The bytes count up and wrap at 256, so a shifted, short or misplaced copy does not compare
// equal. pattern(255, 0x10) runs from 0x10 to 0xFF and goes on from 0x00 to 0x0E.
Bytes pattern(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// An entry counts when it equals the whole string, so "malloc(8)" does not match "malloc(8)=NULL".
// Tests use this where the number of calls matters and the full order does not.
size_t countOf(const std::vector<std::string> &calls, const std::string &call) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

// ---------------------------------------------------------------------------
// fcpGetInqData
// ---------------------------------------------------------------------------

class InqDataTest : public FakePlatformTest {
 protected:
  // One byte more than asked for, to see that no more than len is written.
  static constexpr uint32_t kLen = 255;
  uint8_t buf[kLen + 1];
  void SetUp() override {
    FakePlatformTest::SetUp();
    // The fill is not zero, so a buffer that the call merely cleared also counts as touched.
    std::memset(buf, 0xEE, sizeof buf);
  }
  // Looks at the guard byte behind kLen as well as at the data, so a failure path that writes one
  // byte too far is noticed too.
  bool untouched() const {
    for (uint8_t b : buf) {
      if (b != 0xEE)
        return false;
    }
    return true;
  }
};

// The reply room is the status word plus the data: 255 + 4 = 259, the size seen both in the
// allocation and in the offer to the exchange. The scripted reply is a bare status 0, so after the
// entry line no result line follows. The call list also fixes the order: allocation, address,
// trace, exchange, release.
TEST_F(InqDataTest, SendsIdAndLenAndOffersLenPlusFour) {
  fake.setLevel(1);
  fake.expectFixed(kOpInqData, be32({0}));
  EXPECT_EQ(fcpGetInqData(0x42, buf, 255), 0);
  ASSERT_EQ(fake.sent_fixed.size(), 1u);
  expectSentFixed(0, kOpInqData, be32({0x42, 255}), 259);
  EXPECT_THAT(fake.calls, ElementsAre("malloc(259)", "getMySwitch", "myNode", "isDebugLevelChanged",
                                      "log_debug(1)", "ipcSendRcv(2)", "free(block)"));
  EXPECT_THAT(fake.traceTexts(), ElementsAre("fcpGetInqData(0x42, ok, 0xff)\n"));
}

// One refused combination of arguments. With null_buf set the test passes a null pointer in place
// of the fixture's buffer.
struct RejectCase {
  bool null_buf;
  uint32_t len;
};

class InqDataRejectTest : public InqDataTest, public ::testing::WithParamInterface<RejectCase> {};

// Level 4 is set so that a trace written on this path would show up. The empty call list then
// proves that the arguments are checked ahead of the allocation, the address lookup and the trace.
TEST_P(InqDataRejectTest, RefusedWithoutAllocationTraceOrExchange) {
  fake.setLevel(4);
  EXPECT_EQ(fcpGetInqData(1, GetParam().null_buf ? nullptr : buf, GetParam().len), -1);
  EXPECT_THAT(fake.calls, IsEmpty());
  EXPECT_TRUE(untouched());
}

// 254 is one short; from 0xFFFFFFFC on, len + 4 no longer fits in 32 bits.
INSTANTIATE_TEST_SUITE_P(Arguments, InqDataRejectTest,
                         ::testing::Values(RejectCase{false, 254}, RejectCase{false, 0},
                                           RejectCase{true, 255}, RejectCase{true, 0xFFFFFFFF},
                                           RejectCase{false, 0xFFFFFFFC},
                                           RejectCase{false, 0xFFFFFFFF}));

// 0xFFFFFFFB + 4 is 0xFFFFFFFF, the largest sum that fits in 32 bits, so the length check lets it
// pass. The allocation must be made to fail here: buf holds 256 bytes, far fewer than the len
// claimed. With nothing allocated there is nothing to free, and the call list ends at malloc.
TEST_F(InqDataTest, LargestLenIsOfferedAndAFailedAllocationGivesMinusOne) {
  fake.failAllocation(1);
  EXPECT_EQ(fcpGetInqData(1, buf, 0xFFFFFFFB), -1);
  EXPECT_THAT(fake.calls, ElementsAre("malloc(4294967295)=NULL"));
}

// One scripted reply and what must come of it. The name becomes the test's suffix, so it has to be
// unique in the suite and made of letters, digits or underscores.
struct ReplyCase {
  const char *name;
  int result;        // ipcSendRcv's result
  Bytes reply;       // what arrives
  int expected;      // fcpGetInqData's result
  bool copied;       // buf holds the data afterwards
  const char *last;  // the trace after the entry line, or null
};

class InqDataReplyTest : public InqDataTest, public ::testing::WithParamInterface<ReplyCase> {};

// Runs one reply through the whole call and checks result, buffer and traces together, because
// these vary independently: a status 0 with data copies, while a bare status 0 returns the same
// result and copies nothing.
TEST_P(InqDataReplyTest, ResultCopyAndTraceFollowTheReply) {
  const ReplyCase &c = GetParam();
  fake.setLevel(1);
  fake.expectFixed(kOpInqData, c.reply, c.result);
  EXPECT_EQ(fcpGetInqData(0x42, buf, kLen), c.expected);
  if (c.copied) {
    EXPECT_EQ(Bytes(buf, buf + kLen), pattern(kLen, 0x10));
    // The byte after the asked length must still hold the fill, which catches a copy that takes
    // the status word's four bytes along in its length.
    EXPECT_EQ(buf[kLen], 0xEE);
  } else {
    EXPECT_TRUE(untouched());
  }
  std::vector<std::string> want = {"fcpGetInqData(0x42, ok, 0xff)\n"};
  if (c.last != nullptr)
    want.push_back(c.last);
  EXPECT_THAT(fake.traceTexts(), ElementsAreArray(want));
  for (const fake::TraceLine &t : fake.traces)
    EXPECT_EQ(t.level, 1);
  // The reply buffer is released exactly once whichever way the call ends, the failed exchange
  // included.
  EXPECT_EQ(countOf(fake.calls, "free(block)"), 1u);
}

// A reply of 259 bytes is status and data, and the data is copied if the status is 0. A reply of 4
// bytes is a status alone, returned as a signed number: 0xFFFFFFFB becomes -5. Other sizes give
// -1, such as 4 + 254 = 258, one byte short.
INSTANTIATE_TEST_SUITE_P(
    Replies, InqDataReplyTest,
    ::testing::Values(
        ReplyCase{"FullOk", 0, cat({be32({0}), pattern(255, 0x10)}), 0, true,
                  "fcpGetInqData() returning ok\n"},
        ReplyCase{"FullStatus7", 0, cat({be32({7}), pattern(255, 0x10)}), 7, false,
                  "fcpGetInqData() returning error\n"},
        ReplyCase{"BareStatus0", 0, be32({0}), 0, false, nullptr},
        ReplyCase{"BareStatusNegative", 0, be32({0xFFFFFFFB}), -5, false, nullptr},
        ReplyCase{"LenPlusThree", 0, cat({be32({0}), pattern(254, 0x10)}), -1, false,
                  "IPC ERROR: fcpGetInqData() wrong size 258\n"},
        ReplyCase{"Empty", 0, Bytes(), -1, false, "IPC ERROR: fcpGetInqData() wrong size 0\n"},
        ReplyCase{"ExchangeFails", -5, Bytes(), -1, false, "IPC ERROR: fcpGetInqData()\n"}),
    [](const ::testing::TestParamInfo<ReplyCase> &p) { return p.param.name; });

// ---------------------------------------------------------------------------
// fcpGetScsiInquiry
// ---------------------------------------------------------------------------

class ScsiInquiryTest : public FakePlatformTest {
 protected:
  uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
  void SetUp() override {
    FakePlatformTest::SetUp();
    // The fill shows how far a reply reached, since this call receives straight into the caller's
    // buffer and has no copy step that could hold bytes back.
    std::memset(buf, 0xEE, sizeof buf);
  }
};

// The selectors go out in reverse order of the parameters: 0xA1 and 0xB2 are sent as 0xB2, 0xA1.
// The result is the number of bytes received, here 36, so byte 36 is the first that must keep its
// fill.
TEST_F(ScsiInquiryTest, SendsSecondSelectorFirstAndReceivesIntoTheCallersBuffer) {
  fake.setLevel(4);
  fake.expectFixed(kOpScsiInquiry, pattern(36, 0x20));
  EXPECT_EQ(fcpGetScsiInquiry(0xA1, 0xB2, buf), 36);
  EXPECT_EQ(Bytes(buf, buf + 36), pattern(36, 0x20));
  EXPECT_EQ(buf[36], 0xEE);
  ASSERT_EQ(fake.sent_fixed.size(), 1u);
  // The fake's information block holds 5000 ms.
  expectSentFixed(0, kOpScsiInquiry, be32({0xB2, 0xA1}), FCP_SCSI_INQUIRY_BUF_SIZE, 5);
  EXPECT_THAT(fake.traceTexts(),
              ElementsAre("fcpGetScsiInquiry() - enter\n", "fcpGetScsiInquiry() - exit\n"));
  // The entry trace comes before the address is filled.
  EXPECT_THAT(fake.calls,
              ElementsAre("isDebugLevelChanged", "log_debug(4)", "getMySwitch", "myNode",
                          "ipcSendRcv(17)", "isDebugLevelChanged", "log_debug(4)"));
}

// No bytes at all is a valid answer with a count of 0, unlike in fcpGetInqData, where an empty
// reply gives -1.
TEST_F(ScsiInquiryTest, EmptyAnswerGivesZero) {
  fake.expectFixed(kOpScsiInquiry, Bytes());
  EXPECT_EQ(fcpGetScsiInquiry(1, 2, buf), 0);
  EXPECT_EQ(buf[0], 0xEE);
}

// A reply of exactly four bytes is read as a status and not as data: 5 comes back as 5, and
// 0xFFFFFFFE as -2. Since it arrived in the caller's buffer, the library zeroes those four bytes,
// and the fifth keeps its fill.
TEST_F(ScsiInquiryTest, BareStatusIsReturnedAndItsBytesCleared) {
  for (uint32_t word : {5u, 0xFFFFFFFEu}) {
    // The pass before this one left four zero bytes, which would hide a missing clear, so the
    // buffer is filled anew.
    std::memset(buf, 0xEE, sizeof buf);
    fake.expectFixed(kOpScsiInquiry, be32({word}));
    EXPECT_EQ(fcpGetScsiInquiry(1, 2, buf), static_cast<int32_t>(word));
    EXPECT_EQ(Bytes(buf, buf + 5), Bytes({0, 0, 0, 0, 0xEE}));
  }
}

// A timeout from the information block in milliseconds and the seconds expected in the exchange.
struct TimeoutCase {
  int32_t ms;
  int32_t sec;
};

class ScsiInquiryTimeoutTest : public ScsiInquiryTest,
                               public ::testing::WithParamInterface<TimeoutCase> {};

// The division drops the remainder and rounds toward zero: 1999 ms gives 1 s, 999 gives 0 and
// -1999 gives -1. The lost part does not turn up in the microseconds, which stay 0.
TEST_P(ScsiInquiryTimeoutTest, WholeSecondsOfTheInformationBlock) {
  mmap_info->inquiry_timeout_ms = GetParam().ms;
  fake.expectFixed(kOpScsiInquiry, Bytes(36, 1));
  fcpGetScsiInquiry(1, 2, buf);
  ASSERT_EQ(fake.sent_fixed.size(), 1u);
  EXPECT_EQ(fake.sent_fixed[0].timeout.sec, GetParam().sec);
  EXPECT_EQ(fake.sent_fixed[0].timeout.usec, 0);
}

INSTANTIATE_TEST_SUITE_P(Block, ScsiInquiryTimeoutTest,
                         ::testing::Values(TimeoutCase{1999, 1}, TimeoutCase{999, 0},
                                           TimeoutCase{-1999, -1}, TimeoutCase{0, 0}));

// The parameter is the debug level.
class ScsiInquiryFailureTest : public ScsiInquiryTest, public ::testing::WithParamInterface<int> {};

TEST_P(ScsiInquiryFailureTest, FailedExchangeWritesOnlyTheFailureLineBelowLevelFour) {
  fake.setLevel(GetParam());
  // The last argument is the size left behind by the failed exchange, seen as send_rcv_size 0 in
  // the trace. The level four test leaves it out and sees the offered 255 instead.
  fake.expectFixed(kOpScsiInquiry, Bytes(), -5, 0);
  EXPECT_EQ(fcpGetScsiInquiry(1, 2, buf), -1);
  EXPECT_THAT(fake.traceTexts(),
              ElementsAre("fcpGetScsiInquiry: rval -5, send_rcv_size 0, rcv_size 255\n"));
  EXPECT_EQ(fake.traces[0].level, 1);
  EXPECT_EQ(buf[0], 0xEE);
}

// The enter and exit lines need level 4, so at both levels the failure line, written at level 1,
// stands alone.
INSTANTIATE_TEST_SUITE_P(Levels, ScsiInquiryFailureTest, ::testing::Values(1, 3));

// The failure line takes the place of the exit line: a trace with an enter and no exit marks a
// call that failed.
TEST_F(ScsiInquiryTest, FailedExchangeAtLevelFourHasNoExitLine) {
  fake.setLevel(4);
  fake.expectFixed(kOpScsiInquiry, Bytes(), -5);
  EXPECT_EQ(fcpGetScsiInquiry(1, 2, buf), -1);
  EXPECT_THAT(fake.traceTexts(),
              ElementsAre("fcpGetScsiInquiry() - enter\n",
                          "fcpGetScsiInquiry: rval -5, send_rcv_size 255, rcv_size 255\n"));
}

// Both a null buffer and a missing information block, which supplies the timeout, must be caught
// before the exchange.
TEST_F(ScsiInquiryTest, NoBufferOrNoInformationBlockSendsNothing) {
  EXPECT_EQ(fcpGetScsiInquiry(1, 2, nullptr), -1);
  fcp_info_block *saved = mmap_info;
  mmap_info = nullptr;
  EXPECT_EQ(fcpGetScsiInquiry(1, 2, buf), -1);
  // The pointer outlives the call under test, so it is put back before the test ends and later
  // code finds the block again.
  mmap_info = saved;
  EXPECT_EQ(countOf(fake.calls, "ipcSendRcv(17)"), 0u);
  EXPECT_EQ(buf[0], 0xEE);
}

// ---------------------------------------------------------------------------
// fcpReportLuns
// ---------------------------------------------------------------------------

// Where the scripted payload starts in the reply buffer: past the decoded
// message's own fields.
constexpr int64_t kPayloadAt = 64;

// Builds a reply of at zero bytes followed by the payload, and tells the fake where the decoded
// payload lies inside it. A payload of 12 bytes at the default offset makes a reply of 76 bytes.
// The payload begins with the status word, and the LUN data follows.
fake::FixedExchange lunsReply(const Bytes &payload, int64_t at = kPayloadAt) {
  fake::FixedExchange x;
  x.opcode = kOpReportLuns;
  x.reply = cat({Bytes(static_cast<size_t>(at)), payload});
  x.in_place = true;
  x.payload_offset = at;
  x.payload_length = static_cast<uint32_t>(payload.size());
  return x;
}

class ReportLunsTest : public FakePlatformTest {
 protected:
  // Both out parameters start with values that are neither zero nor null, so
  // expectNothingHandedOver() proves that the call reset them. The pointer merely borrows the
  // address of lun_len and must not be freed.
  uint32_t lun_len = 0xDEAD;
  uint8_t *lun_data = reinterpret_cast<uint8_t *>(&lun_len);
  void expectNothingHandedOver() {
    EXPECT_EQ(lun_len, 0u);
    EXPECT_EQ(lun_data, nullptr);
  }
};

// The 12 payload bytes are a status of 0 and 8 bytes of data, and the length handed over leaves
// the status out. The data belongs to the caller, who releases it with free().
TEST_F(ReportLunsTest, CopiesTheDataAfterAZeroStatus) {
  fake.expectFixed(lunsReply(be32({0, 0x11223344, 0x55667788})));
  EXPECT_EQ(fcpReportLuns(0x010203, &lun_len, &lun_data), 0);
  ASSERT_EQ(lun_len, 8u);
  ASSERT_NE(lun_data, nullptr);
  EXPECT_EQ(Bytes(lun_data, lun_data + 8), be32({0x11223344, 0x55667788}));
  free(lun_data);
  ASSERT_EQ(fake.sent_fixed.size(), 1u);
  expectSentFixed(0, kOpReportLuns, be32({0x010203}), 2048, 30);
  // The copy is made before the reply buffer is destroyed and released.
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "calloc(2048)", "ipcSendRcv(18)",
                                      "zebIpcArgsDecode", "malloc(8)", "zebIpcArgsDestroy(block)",
                                      "free(block)", "free(block)"));
}

// 2040 + 8 is exactly 2048, so the bounds check has to accept a payload that ends where the buffer
// ends.
TEST_F(ReportLunsTest, PayloadAtTheVeryEndOfTheBufferIsUsed) {
  fake.expectFixed(lunsReply(be32({0, 0xCAFEF00D}), 2040));
  EXPECT_EQ(fcpReportLuns(1, &lun_len, &lun_data), 0);
  ASSERT_EQ(lun_len, 4u);
  EXPECT_EQ(Bytes(lun_data, lun_data + 4), be32({0xCAFEF00D}));
  free(lun_data);
}

// A payload, status word included, and the result it must give.
struct LunsCase {
  const char *name;
  Bytes payload;
  int expected;
};

class ReportLunsPayloadTest : public ReportLunsTest,
                              public ::testing::WithParamInterface<LunsCase> {};

// Level 4 is set to show that these outcomes write no trace. The decode succeeded, so the decoded
// message is destroyed before its buffer is freed, and no copy is allocated.
TEST_P(ReportLunsPayloadTest, FailuresAndBareStatusHandNothingOver) {
  fake.setLevel(4);
  fake.expectFixed(lunsReply(GetParam().payload));
  EXPECT_EQ(fcpReportLuns(1, &lun_len, &lun_data), GetParam().expected);
  expectNothingHandedOver();
  EXPECT_THAT(fake.traces, IsEmpty());
  EXPECT_THAT(fake.calls,
              ElementsAre("getMySwitch", "myNode", "calloc(2048)", "ipcSendRcv(18)",
                          "zebIpcArgsDecode", "zebIpcArgsDestroy(block)", "free(block)"));
}

// A status of four bytes alone is returned as it is, 5 as 5, except that 0 becomes -1: success
// without data would leave the caller nothing to read. A status other than 0 with data behind it
// also gives -1, so the 7 is lost. Fewer than four bytes hold no status at all.
INSTANTIATE_TEST_SUITE_P(Payloads, ReportLunsPayloadTest,
                         ::testing::Values(LunsCase{"BareStatus5", be32({5}), 5},
                                           LunsCase{"BareStatusZero", be32({0}), -1},
                                           LunsCase{"Status7WithData", be32({7, 1, 2}), -1},
                                           LunsCase{"ThreeBytes", Bytes(3, 0), -1},
                                           LunsCase{"Empty", Bytes(), -1}),
                         [](const ::testing::TestParamInfo<LunsCase> &p) { return p.param.name; });

// The offset is signed so that a payload can start before the buffer.
struct BoundsCase {
  const char *name;
  int64_t offset;
  uint32_t length;
};

class ReportLunsBoundsTest : public ReportLunsTest,
                             public ::testing::WithParamInterface<BoundsCase> {};

// The reply buffer holds status 0 wherever the payload starts inside it, so
// that a library trusting the payload would copy from past the buffer.
TEST_P(ReportLunsBoundsTest, PayloadNotWhollyInsideTheBufferIsRefused) {
  fake::FixedExchange x;
  x.opcode = kOpReportLuns;
  x.reply = Bytes(2048, 0);
  x.in_place = true;
  x.payload_offset = GetParam().offset;
  x.payload_length = GetParam().length;
  fake.expectFixed(x);
  EXPECT_EQ(fcpReportLuns(1, &lun_len, &lun_data), -1);
  expectNothingHandedOver();
  EXPECT_EQ(countOf(fake.calls, "zebIpcArgsDestroy(block)"), 1u);
  EXPECT_EQ(countOf(fake.calls, "free(block)"), 1u);
}

// The sums show what a check can miss. -16 + 24 ends at 8, inside the buffer, though the start is
// outside. In 32 bits 64 + 0xFFFFFFFF wraps to 63, and 2047 + 0xFFFFFFFD wraps to 2044; both look
// like an end within 2048, so the length must be compared without such a sum.
INSTANTIATE_TEST_SUITE_P(Payloads, ReportLunsBoundsTest,
                         ::testing::Values(BoundsCase{"StartsBefore", -16, 24},
                                           BoundsCase{"RunsPastTheEnd", 2044, 8},
                                           BoundsCase{"OneBytePast", 2040, 9},
                                           BoundsCase{"LongerThanTheBuffer", 0, 2049},
                                           BoundsCase{"StartsAtTheEnd", 2048, 4},
                                           BoundsCase{"LengthWraps", 64, 0xFFFFFFFF},
                                           BoundsCase{"LengthWrapsFromTheEnd", 2047, 0xFFFFFFFD}),
                         [](const ::testing::TestParamInfo<BoundsCase> &p) {
                           return p.param.name;
                         });

// Nothing was decoded, so the reply buffer is freed without a decode or a destroy.
TEST_F(ReportLunsTest, FailedExchangeTracesOnceAndReleasesWithoutDecoding) {
  fake.setLevel(1);
  fake.expectFixed(kOpReportLuns, Bytes(), -5);
  EXPECT_EQ(fcpReportLuns(1, &lun_len, &lun_data), -1);
  expectNothingHandedOver();
  EXPECT_THAT(fake.traceTexts(), ElementsAre("IPC ERROR: fcpReportLuns()\n"));
  EXPECT_EQ(fake.traces[0].level, 1);
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "calloc(2048)", "ipcSendRcv(18)",
                                      "isDebugLevelChanged", "log_debug(1)", "free(block)"));
}

// A message that failed to decode must not be destroyed; just the raw reply buffer is freed. No
// trace is checked here, but the call list shows that none was attempted.
TEST_F(ReportLunsTest, FailedDecodeReleasesWithoutDestroying) {
  fake::FixedExchange x = lunsReply(be32({0, 1}));
  x.decode_result = -2;
  fake.expectFixed(x);
  EXPECT_EQ(fcpReportLuns(1, &lun_len, &lun_data), -1);
  expectNothingHandedOver();
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "calloc(2048)", "ipcSendRcv(18)",
                                      "zebIpcArgsDecode", "free(block)"));
}

// Lack of memory has its own result, -3, apart from the -1 of a failed exchange. The out
// parameters are reset even though the call ends before sending.
TEST_F(ReportLunsTest, NoMemoryForTheReplyBufferSendsNothing) {
  fake.setLevel(4);
  fake.failAllocation(1);
  EXPECT_EQ(fcpReportLuns(1, &lun_len, &lun_data), -3);
  expectNothingHandedOver();
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "calloc(2048)=NULL"));
}

// The reply buffer is the first allocation and the copy is the second, so failing number 2 lets
// the exchange and the decode succeed. The decoded message and the reply buffer must then still be
// released, in that order.
TEST_F(ReportLunsTest, NoMemoryForTheCopyStillReleasesTheReply) {
  fake.expectFixed(lunsReply(be32({0, 1, 2})));
  fake.failAllocation(2);
  EXPECT_EQ(fcpReportLuns(1, &lun_len, &lun_data), -3);
  expectNothingHandedOver();
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "calloc(2048)", "ipcSendRcv(18)",
                                      "zebIpcArgsDecode", "malloc(8)=NULL",
                                      "zebIpcArgsDestroy(block)", "free(block)"));
}

// If one out parameter is missing, the other is still reset, so a caller that ignores the result
// does not go on with an old length or pointer.
TEST_F(ReportLunsTest, MissingOutParameterSendsNothing) {
  EXPECT_EQ(fcpReportLuns(1, nullptr, &lun_data), -1);
  EXPECT_EQ(lun_data, nullptr);
  lun_len = 9;
  EXPECT_EQ(fcpReportLuns(1, &lun_len, nullptr), -1);
  EXPECT_EQ(lun_len, 0u);
  EXPECT_THAT(fake.calls, IsEmpty());
}

// ---------------------------------------------------------------------------
// fcpGetDevTypes
// ---------------------------------------------------------------------------

class DevTypesTest : public FakePlatformTest {
 protected:
  // Three elements for the call and one behind them that must stay as it is.
  fcp_dev_type types[4];
  Bytes before;
  // The elements are filled with 0x11, 0x22, 0x33 and 0x44, so a copy to the wrong element shows.
  // The snapshot is taken after the fill and serves as the reference for later comparisons.
  void SetUp() override {
    FakePlatformTest::SetUp();
    for (int i = 0; i < 4; ++i)
      std::memset(types[i].bytes, 0x11 * (i + 1), sizeof types[i].bytes);
    before = bytes();
  }
  // Views the whole array as one run of bytes, the element behind the call's range included. With
  // 8 bytes per element that makes 32.
  Bytes bytes() const {
    const uint8_t *p = types[0].bytes;
    return Bytes(p, p + sizeof types);
  }
};

struct DevCase {
  const char *name;
  int32_t count;
  size_t answer;  // bytes in the reply payload
  int expected;
  bool copied;
  std::vector<std::string> traces;  // at level 4
};

class DevTypesAnswerTest : public DevTypesTest, public ::testing::WithParamInterface<DevCase> {};

// The expected array starts as the snapshot and is overwritten for the copied elements alone, so
// one comparison covers both the copied data and the elements that must not change.
TEST_P(DevTypesAnswerTest, CopiesOnlyAnAnswerOfExactlyCountElements) {
  const DevCase &c = GetParam();
  fake.setLevel(4);
  fake.expectEncoded(kOpDevTypes, pattern(c.answer, 0x80));
  EXPECT_EQ(fcpGetDevTypes(types, c.count), c.expected);
  Bytes want = before;
  if (c.copied) {
    size_t n = static_cast<size_t>(c.count) * 8;
    Bytes answer = pattern(n, 0x80);
    std::copy(answer.begin(), answer.end(), want.begin());
  }
  EXPECT_EQ(bytes(), want);
  EXPECT_THAT(fake.traceTexts(), ElementsAreArray(c.traces));
  ASSERT_EQ(fake.sent_encoded.size(), 1u);
  const fake::SentEncoded &s = fake.sent_encoded[0];
  // The request carries what the caller's array held before the call, count * 8 bytes of it, so
  // its contents matter even though it is also the place for the answer.
  EXPECT_EQ(s.arg, Bytes(before.begin(), before.begin() + c.count * 8));
  EXPECT_EQ(s.arg_count, 1u);
  EXPECT_EQ(s.timeout.sec, 2);
  EXPECT_EQ(s.timeout.usec, 0);
}

const char kEnter[] = "fcpGetDevTypes() - enter\n";
const char kExit[] = "fcpGetDevTypes() - exit\n";
const char kNull[] = "fcpGetDevTypes: NULL rcvd\n";

// The payload size divided by 8, rounded down, must equal the count. 27 bytes give 3 and pass with
// the odd 3 bytes dropped, while 20 give 2 and fail against 3. No payload is a null list even for
// a count of 0, yet 7 bytes give 0 elements and match that count.
INSTANTIATE_TEST_SUITE_P(
    Answers, DevTypesAnswerTest,
    ::testing::Values(
        DevCase{"Exact", 3, 24, 0, true, {kEnter, kExit}},
        DevCase{"ThreeBytesMore", 3, 27, 0, true, {kEnter, kExit}},
        DevCase{"OneMore", 3, 32, -1, false, {kEnter, "fcpGetDevTypes: rval 4 num_of_dev 3\n"}},
        DevCase{"OneLess", 3, 16, -1, false, {kEnter, "fcpGetDevTypes: rval 2 num_of_dev 3\n"}},
        DevCase{"Partial", 3, 20, -1, false, {kEnter, "fcpGetDevTypes: rval 2 num_of_dev 3\n"}},
        DevCase{"Empty", 3, 0, -1, false, {kEnter, kNull}},
        DevCase{"CountZeroEmpty", 0, 0, -1, false, {kEnter, kNull}},
        DevCase{"CountZeroUnderOneElement", 0, 7, 0, false, {kEnter, kExit}}),
    [](const ::testing::TestParamInfo<DevCase> &p) { return p.param.name; });

// A good call is silent at level 1. In the second call 32 bytes are 4 elements against a count of
// 2, and the mismatch line appears.
TEST_F(DevTypesTest, LevelOneShowsOnlyTheFailureLines) {
  fake.setLevel(1);
  fake.expectEncoded(kOpDevTypes, pattern(24, 0x80));
  EXPECT_EQ(fcpGetDevTypes(types, 3), 0);
  EXPECT_THAT(fake.traces, IsEmpty());
  fake.expectEncoded(kOpDevTypes, pattern(32, 0x80));
  EXPECT_EQ(fcpGetDevTypes(types, 2), -1);
  EXPECT_THAT(fake.traceTexts(), ElementsAre("fcpGetDevTypes: rval 4 num_of_dev 2\n"));
  EXPECT_EQ(fake.traces[0].level, 1);
}

// A failed exchange looks the same to the caller as an empty answer: -1 and the same trace line.
TEST_F(DevTypesTest, FailedExchangeIsANullList) {
  fake.setLevel(1);
  fake::EncodedExchange x;
  x.opcode = kOpDevTypes;
  x.send_result = -5;
  fake.expectEncoded(x);
  EXPECT_EQ(fcpGetDevTypes(types, 3), -1);
  EXPECT_EQ(bytes(), before);
  EXPECT_THAT(fake.traceTexts(), ElementsAre(kNull));
}

// A count or buffer to be refused, with the trace line that follows the enter line.
struct BadCountCase {
  int32_t count;
  bool null_buf;
  const char *trace;
};

class DevTypesBadCountTest : public DevTypesTest,
                             public ::testing::WithParamInterface<BadCountCase> {};

// The refusal comes after the enter trace but before anything is encoded. A null buffer with a
// valid count is reported with the same wording as a bad count, so the 2 in that line is not
// itself the reason.
TEST_P(DevTypesBadCountTest, RefusedBeforeAnyExchange) {
  fake.setLevel(4);
  EXPECT_EQ(fcpGetDevTypes(GetParam().null_buf ? nullptr : types, GetParam().count), -1);
  EXPECT_EQ(countOf(fake.calls, "zebIpcArgsEncode"), 0u);
  EXPECT_THAT(fake.traceTexts(), ElementsAre(kEnter, GetParam().trace));
  EXPECT_EQ(fake.traces[1].level, 1);
  EXPECT_EQ(bytes(), before);
}

// 0x20000000 elements are 2^32 bytes, one past what 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Counts, DevTypesBadCountTest,
    ::testing::Values(BadCountCase{-1, false, "fcpGetDevTypes: bad num_of_dev -1\n"},
                      BadCountCase{INT32_MIN, false,
                                   "fcpGetDevTypes: bad num_of_dev -2147483648\n"},
                      BadCountCase{0x20000000, false, "fcpGetDevTypes: bad num_of_dev 536870912\n"},
                      BadCountCase{INT32_MAX, false, "fcpGetDevTypes: bad num_of_dev 2147483647\n"},
                      BadCountCase{2, true, "fcpGetDevTypes: bad num_of_dev 2\n"}));

}  // namespace
