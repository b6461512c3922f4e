// SPDX-License-Identifier: Apache-2.0
// Link status: fcpRlsGet, fcpRlsGetNext and the two RLS tables.
#include <gmock/gmock.h>

#include <cstring>

#include "fake_platform.h"
#include "fcp.h"
#include "fcp_internal.h"

using fake::be32;
using fake::Bytes;
using fake::cat;
using ::testing::ElementsAre;

namespace {

const char kHeader[] =
    "\n       link fail   loss sync   loss sig   prtc err   bad word   crc err\n";

// One 32-byte fcp_rls_entry: alpa, valid, six reserved bytes, six counters.
Bytes rlsEntry(uint8_t alpa, uint8_t valid, std::initializer_list<uint32_t> counters) {
  Bytes e = {alpa, valid, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  Bytes c = be32(counters);
  e.insert(e.end(), c.begin(), c.end());
  return e;
}

template <typename T>
std::string caseName(const ::testing::TestParamInfo<T> &p) {
  return p.param.name;
}

class LinkStatusTest : public FakePlatformTest {};

// --- fcpRlsGet --------------------------------------------------------------

TEST_F(LinkStatusTest, RlsGetSendsFiveBytesAndCopiesAFullReplyWhateverItsStatus) {
  fake.setLevel(1);
  fake.switch_num = 2;
  fake.node = 1;
  fake.expectFixed(1, be32({7, 1, 2, 3, 4, 5, 6, 0xFFFFFFFF}));
  fcp_rls_data rls{};
  EXPECT_EQ(fcpRlsGet(0x01020304, 0xE8, &rls), 7);
  expectSentFixed(0, 1, {0x01, 0x02, 0x03, 0x04, 0xE8}, 32);
  EXPECT_EQ(fake.sent_fixed[0].addr.switch_num, 2);
  EXPECT_EQ(fake.sent_fixed[0].addr.node, 1);
  EXPECT_THAT(rls.word, ElementsAre(1, 2, 3, 4, 5, 6, 0xFFFFFFFFu));
  EXPECT_THAT(fake.traceTexts(),
              ElementsAre("fcpRlsGet(0x1020304, 0xe8, ok)\n", "fcpRlsGet() returning 7\n"));
}

TEST_F(LinkStatusTest, RlsGetWithoutRecordSendsAndTracesNothing) {
  fake.setLevel(9);
  EXPECT_EQ(fcpRlsGet(1, 2, nullptr), 2);
  EXPECT_TRUE(fake.calls.empty());
}

struct ReplyCase {
  const char *name;
  int rc;          // exchange result
  size_t len;      // reply bytes
  int32_t status;  // first word of the reply
  int expected;
  const char *trace;  // the line after the entry line, or "" for none
};

class RlsGetReplyTest : public LinkStatusTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RlsGetReplyTest, ResultAndTraceByReply) {
  const ReplyCase &c = GetParam();
  fake.setLevel(1);
  Bytes reply = be32({static_cast<uint32_t>(c.status), 9, 9, 9, 9, 9, 9, 9});
  reply.resize(c.len);
  fake.expectFixed(1, reply, c.rc);
  fcp_rls_data rls;
  std::memset(&rls, 0xA5, sizeof rls);
  EXPECT_EQ(fcpRlsGet(5, 1, &rls), c.expected);
  for (uint32_t w : rls.word)
    EXPECT_EQ(w, 0xA5A5A5A5u) << "record changed";
  std::vector<std::string> want = {"fcpRlsGet(0x5, 0x1, ok)\n"};
  if (*c.trace != '\0')
    want.push_back(c.trace);
  EXPECT_EQ(fake.traceTexts(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RlsGetReplyTest,
    ::testing::Values(ReplyCase{"bare_zero", 0, 4, 0, 0, ""},
                      ReplyCase{"bare_status", 0, 4, 5, 5, ""},
                      ReplyCase{"failed", -2, 0, 0, 3, "IPC ERROR: fcpRlsGet()\n"},
                      ReplyCase{"empty", 0, 0, 0, 3, "IPC ERROR: fcpRlsGet() wrong size 0\n"},
                      ReplyCase{"short", 0, 28, 0, 3, "IPC ERROR: fcpRlsGet() wrong size 28\n"},
                      ReplyCase{"shorter", 0, 20, 0, 3, "IPC ERROR: fcpRlsGet() wrong size 20\n"}),
    caseName<ReplyCase>);

// --- fcpRlsGetNext ----------------------------------------------------------

TEST_F(LinkStatusTest, RlsGetNextAdvancesTheCursorFromAFullReply) {
  fake.setLevel(1);
  fake.expectFixed(16, be32({0, 0xCAFE0002, 11, 12, 13, 14}));
  uint32_t key = 0xCAFE0001;
  fcp_rls_next_data rls{};
  EXPECT_EQ(fcpRlsGetNext(&key, &rls), 0);
  expectSentFixed(0, 16, be32({0xCAFE0001}), 24);
  EXPECT_EQ(key, 0xCAFE0002u);
  EXPECT_THAT(rls.word, ElementsAre(11, 12, 13, 14));
  EXPECT_THAT(fake.traceTexts(),
              ElementsAre("fcpRlsGet(0xcafe0001, ok)\n", "fcpRlsGetNext() returning 0\n"));
}

TEST_F(LinkStatusTest, RlsGetNextRefusesNullPointers) {
  fake.setLevel(9);
  uint32_t key = 0;
  fcp_rls_next_data rls{};
  EXPECT_EQ(fcpRlsGetNext(nullptr, &rls), -1);
  EXPECT_EQ(fcpRlsGetNext(&key, nullptr), -1);
  EXPECT_TRUE(fake.calls.empty());
}

class RlsGetNextReplyTest : public LinkStatusTest,
                            public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RlsGetNextReplyTest, CursorAndRecordStayUnlessTheReplyIsFull) {
  const ReplyCase &c = GetParam();
  fake.setLevel(1);
  Bytes reply = be32({static_cast<uint32_t>(c.status), 77, 9, 9, 9, 9});
  reply.resize(c.len);
  fake.expectFixed(16, reply, c.rc);
  uint32_t key = 3;
  fcp_rls_next_data rls;
  std::memset(&rls, 0xA5, sizeof rls);
  EXPECT_EQ(fcpRlsGetNext(&key, &rls), c.expected);
  EXPECT_EQ(key, 3u);
  for (uint32_t w : rls.word)
    EXPECT_EQ(w, 0xA5A5A5A5u) << "record changed";
  std::vector<std::string> want = {"fcpRlsGet(0x3, ok)\n"};
  if (*c.trace != '\0')
    want.push_back(c.trace);
  EXPECT_EQ(fake.traceTexts(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RlsGetNextReplyTest,
    ::testing::Values(ReplyCase{"end_of_walk", 0, 4, 1, 1, ""},
                      ReplyCase{"bare_zero", 0, 4, 0, 0, ""},
                      ReplyCase{"failed", -110, 0, 0, 3, "IPC ERROR: fcpRlsGetNext()\n"},
                      ReplyCase{"empty", 0, 0, 0, 3, "IPC ERROR: fcpRlsGetNext() wrong size 0\n"},
                      ReplyCase{"short", 0, 20, 0, 3,
                                "IPC ERROR: fcpRlsGetNext() wrong size 20\n"}),
    caseName<ReplyCase>);

// --- fcpRlsShow -------------------------------------------------------------

TEST_F(LinkStatusTest, RlsShowPrintsValidRowsUnsignedWithNarrowAlpa) {
  fake.expectFixed(4, be32({0, 3}));
  fake.expectFixed(
      6, cat({rlsEntry(0x01, 1, {1, 2, 3, 4, 5, 6}), rlsEntry(0xE2, 0, {9, 9, 9, 9, 9, 9}),
              rlsEntry(0xEF, 1, {0xFFFFFFFF, 0, 123456789, 0, 0, 0xFFFFFFFF})}));
  std::string out = run([] { fcpRlsShow(4); });
  EXPECT_EQ(out, std::string(kHeader) +
                     "0x 1           1           2          3          4          5         6\n"
                     "0xef   4294967295           0   123456789          0          0   "
                     "4294967295\n"
                     "\n");
  expectSentFixed(0, 4, be32({4}), 8);
  expectSentFixed(1, 6, be32({4}), 96);
  EXPECT_THAT(fake.allocations.size(), 1u);
  EXPECT_EQ(fake.allocations[0].size, 96u);
  // The list goes back before the closing newline.
  EXPECT_EQ(fake.stdoutAt("free(block)"), static_cast<long>(out.size()) - 1);
}

struct ShowCase {
  const char *name;
  int32_t count;
  int list_rc;
  size_t list_len;  // bytes of the list reply
  std::string out;
};

class RlsShowTest : public LinkStatusTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(RlsShowTest, ClampsToWholeElementsThatArrived) {
  const ShowCase &c = GetParam();
  fake.expectFixed(4, be32({0, static_cast<uint32_t>(c.count)}));
  Bytes list;
  for (int i = 0; i < 6; ++i)
    list = cat({list, rlsEntry(0x10 + i, i == 0 || i == 1, {7, 0, 0, 0, 0, 1})});
  list.resize(c.list_len);
  fake.expectFixed(6, list, c.list_rc);
  EXPECT_EQ(run([] { fcpRlsShow(1); }), c.out);
}

const std::string kRow10 =
    "0x10           7           0          0          0          0         1\n";
const std::string kRow11 =
    "0x11           7           0          0          0          0         1\n";

INSTANTIATE_TEST_SUITE_P(
    Lists, RlsShowTest,
    ::testing::Values(ShowCase{"all_three", 3, 0, 96, (kHeader + kRow10 + kRow11 + "\n")},
                      ShowCase{"five_with_64_bytes", 5, 0, 64, (kHeader + kRow10 + kRow11 + "\n")},
                      ShowCase{"five_with_20_bytes", 5, 0, 20, "\n"},
                      ShowCase{"one_and_a_half", 5, 0, 48, (kHeader + kRow10 + "\n")},
                      ShowCase{"list_failed", 3, -1, 0, ""}, ShowCase{"list_empty", 3, 0, 0, ""}),
    caseName<ShowCase>);

TEST_F(LinkStatusTest, RlsShowHeaderEvenWhenNoElementIsValid) {
  fake.expectFixed(4, be32({0, 2}));
  fake.expectFixed(6,
                   cat({rlsEntry(1, 0, {1, 1, 1, 1, 1, 1}), rlsEntry(2, 0, {1, 1, 1, 1, 1, 1})}));
  EXPECT_EQ(run([] { fcpRlsShow(1); }), std::string(kHeader) + "\n");
}

struct CountCase {
  const char *name;
  int rc;
  Bytes reply;
  std::string out;
  bool allocates;
};

class RlsShowCountTest : public LinkStatusTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(RlsShowCountTest, CountReplyDecidesBeforeAnyList) {
  const CountCase &c = GetParam();
  fake.expectFixed(4, c.reply, c.rc);
  EXPECT_EQ(run([] { fcpRlsShow(9); }), c.out);
  EXPECT_EQ(fake.sent_fixed.size(), 1u) << "no list request";
  EXPECT_EQ(fake.allocations.empty(), !c.allocates);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, RlsShowCountTest,
    ::testing::Values(CountCase{"not_present", 0, be32({static_cast<uint32_t>(-4), 5}),
                                "port 9 is not present\n", false},
                      CountCase{"not_present_bare", 0, be32({static_cast<uint32_t>(-4)}),
                                "port 9 is not present\n", false},
                      CountCase{"zero", 0, be32({0, 0}), std::string(kHeader) + "\n", false},
                      CountCase{"negative_with_status", 0, be32({3, static_cast<uint32_t>(-2)}),
                                std::string(kHeader) + "\n", false},
                      CountCase{"failed", -1, {}, "", false}, CountCase{"empty", 0, {}, "", false},
                      CountCase{"no_count", 0, be32({0}), "", false},
                      CountCase{"count_too_large", 0, be32({0, 0x08000000}), "", false}),
    caseName<CountCase>);

TEST_F(LinkStatusTest, RlsShowWithoutMemoryPrintsNothing) {
  fake.expectFixed(4, be32({0, 3}));
  fake.failAllocation(1);
  EXPECT_EQ(run([] { fcpRlsShow(1); }), "");
  EXPECT_EQ(fake.sent_fixed.size(), 1u);
}

TEST_F(LinkStatusTest, RlsShowNeitherTraces) {
  fake.setLevel(9);
  fake.expectFixed(4, be32({0, 1}));
  fake.expectFixed(6, rlsEntry(1, 1, {0, 0, 0, 0, 0, 0}));
  run([] { fcpRlsShow(1); });
  EXPECT_TRUE(fake.traces.empty());
}

// --- fcpRlsDbgInfoShow --------------------------------------------------------

TEST_F(LinkStatusTest, DbgInfoShowPrintsCountersSigned) {
  fake.expectFixed(6, cat({rlsEntry(0x0A, 1, {0xFFFFFFFF, 1, 0x80000000, 0, 2, 0xFFFFFFFE}),
                           rlsEntry(0xE8, 0, {0, 0, 0, 0, 0, 0})}));
  std::string out = run([] { fcpRlsDbgInfoShow(7, 2); });
  EXPECT_EQ(out,
            std::string(kHeader) +
                "0x a          -1           1   -2147483648          0          2        -2\n\n");
  expectSentFixed(0, 6, be32({7}), 64);
  // The list goes back before the closing newline.
  EXPECT_EQ(fake.stdoutAt("free(block)"), static_cast<long>(out.size()) - 1);
}

TEST_F(LinkStatusTest, DbgInfoShowNonPositiveCountAsksNothing) {
  EXPECT_EQ(run([] { fcpRlsDbgInfoShow(1, 0); }), "node count = 0\n");
  EXPECT_EQ(run([] { fcpRlsDbgInfoShow(1, -3); }), "node count = -3\n");
  EXPECT_TRUE(fake.sent_fixed.empty());
  EXPECT_TRUE(fake.allocations.empty());
}

TEST_F(LinkStatusTest, DbgInfoShowReportsAFailedOrEmptyList) {
  fake.expectFixed(6, {}, -5, 12);
  fake.expectFixed(6, {});
  EXPECT_EQ(run([] { fcpRlsDbgInfoShow(1, 2); }),
            "fcpRlsDbgInfoShow: rc = -5, send_rcv_size = 12\n");
  EXPECT_EQ(run([] { fcpRlsDbgInfoShow(1, 2); }), "fcpRlsDbgInfoShow: rc = 0, send_rcv_size = 0\n");
}

TEST_F(LinkStatusTest, DbgInfoShowWithoutMemoryOrWithAHugeCountPrintsNothing) {
  fake.failAllocation(1);
  EXPECT_EQ(run([] { fcpRlsDbgInfoShow(1, 4); }), "");
  EXPECT_EQ(run([] { fcpRlsDbgInfoShow(1, 0x7FFFFFFF); }), "");
  EXPECT_TRUE(fake.sent_fixed.empty());
}

// --- fcpRlsCountRaw and fcpRlsListRaw: what arrived, undecided --------------

TEST_F(LinkStatusTest, RlsCountRawHandsBackTheReplyAsItCame) {
  struct Row {
    int result;
    Bytes reply;
    int64_t reply_len;
    uint32_t size;
  };
  const Row rows[] = {
      {0, be32({0, 3}), -1, 8},           // a count
      {0, be32({0xFFFFFFFC, 0}), -1, 8},  // port not present
      {0, be32({0xFFFFFFF7}), -1, 4},     // a status alone
      {-2, {}, 0, 0},                     // a failed exchange
  };
  for (const Row &row : rows) {
    fake.reset();
    fake.setLevel(9);
    fake.expectFixed(4, row.reply, row.result, row.reply_len);
    fcp_rls_count_reply r;
    std::memset(&r, 0xEE, sizeof r);
    EXPECT_EQ(run([&] { fcpRlsCountRaw(5, &r); }), "");
    EXPECT_EQ(r.rc, row.result);
    EXPECT_EQ(r.size, row.size);
    Bytes expected = row.reply;
    expected.resize(8, 0);
    EXPECT_EQ(Bytes(r.raw, r.raw + sizeof r.raw), expected);
    expectSentFixed(0, 4, be32({5}), 8);
    EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "ipcSendRcv(4)"));
    EXPECT_TRUE(fake.traces.empty());
  }
}

TEST_F(LinkStatusTest, RlsListRawOffersCountElementsAndKeepsWhatArrived) {
  Bytes list = cat({rlsEntry(0x0A, 1, {1, 2, 3, 4, 5, 6}), Bytes(10, 0x77)});  // one and a bit
  fake.expectFixed(6, list);
  fcp_reply_list r;
  EXPECT_EQ(fcpRlsListRaw(7, 3, &r), 0);
  expectSentFixed(0, 6, be32({7}), 96);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.capacity, 96u);
  EXPECT_EQ(r.size, 42u);
  ASSERT_NE(r.raw, nullptr);
  EXPECT_EQ(Bytes(r.raw, r.raw + r.size), list);
  fcpReplyListFree(&r);
  EXPECT_EQ(r.raw, nullptr);
  EXPECT_EQ(r.capacity, 0u);
}

TEST_F(LinkStatusTest, RlsListRawGivesTheMemoryBackWhenNothingUsableArrived) {
  fake.expectFixed(6, {}, -5, 12);
  fake.expectFixed(6, {});
  fcp_reply_list r;
  EXPECT_EQ(fcpRlsListRaw(1, 2, &r), 0);
  EXPECT_EQ(r.rc, -5);
  EXPECT_EQ(r.size, 12u);
  EXPECT_EQ(r.capacity, 64u);
  EXPECT_EQ(r.raw, nullptr);
  EXPECT_EQ(fcpRlsListRaw(1, 2, &r), 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.raw, nullptr);
  EXPECT_EQ(fake.liveBlocks(), 0u);
}

TEST_F(LinkStatusTest, RlsListRawSendsNothingForACountItCannotOffer) {
  fcp_reply_list r;
  EXPECT_EQ(fcpRlsListRaw(1, 0, &r), -1);
  EXPECT_EQ(fcpRlsListRaw(1, -4, &r), -1);
  EXPECT_EQ(fcpRlsListRaw(1, 0x7FFFFFFF, &r), -1);  // past 32 bits of bytes
  fake.failAllocation(1);
  EXPECT_EQ(fcpRlsListRaw(1, 4, &r), -1);
  EXPECT_EQ(r.raw, nullptr);
  EXPECT_TRUE(fake.sent_fixed.empty());
}

}  // namespace
