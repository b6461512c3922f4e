// SPDX-License-Identifier: Apache-2.0
// The data API: each query's exchanges, its decoding from hand-written
// big-endian bytes, its results and out-fields on every failure path, and
// that it neither prints nor leaks.
#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "fake_platform.h"
#include "fcp.h"

using fake::be32;
using fake::Bytes;
using fake::cat;
using ::testing::ElementsAre;

namespace {

// Goes out as the big-endian word be32({7}) and shows up in trace texts as "(7)".
constexpr int32_t kPort = 7;

// An 80-byte port record with a distinct value in every field, and junk in
// the bytes no one interprets (which the record keeps as they came).
const Bytes kPortRecord = be32({
    0x00000002,                                      // port_status
    0xFFFFFFFD,                                      // data_entry_count -3
    0x00000007,                                      // portnum
    0xFFFFFFFF,                                      // probestate -1
    0x11111111, 0x22222222, 0x33333333, 0x80000000,  // pmap
    0x44444444, 0x55555555, 0x66666666, 0x00000001,  // updatepmap
    0xA1A2A3A4, 0xA5A6A7A8,                          // not interpreted
    0xFFFEB1B2,  // outstanding_ius 65534, 2 bytes not interpreted
    0xFFFFFF9C,  // probing_tov -100
    0x00090008,  // probing_count 9, probing_next 8
    0x00010002,  // PLOGIs 1, PRLIs 2
    0x00030004,  // INQUIRies 3, LOGOs 4
    0x8005C1C2,  // nodes_probed 0x8005, 2 bytes not interpreted
});

// The expected side of kPortRecord. Its values are chosen to expose wrong signs and widths:
// 0xFFFFFFFD must read as -3, while the 16-bit 0xFFFE must read as 65534 and 0x8005 must not turn
// negative.
void expectPortRecord(const fcp_port_info &p) {
  EXPECT_EQ(p.port_status, 2u);
  EXPECT_EQ(p.data_entry_count, -3);
  EXPECT_EQ(p.portnum, 7);
  EXPECT_EQ(p.probestate, -1);
  EXPECT_THAT(p.pmap, ElementsAre(0x11111111u, 0x22222222u, 0x33333333u, 0x80000000u));
  EXPECT_THAT(p.updatepmap, ElementsAre(0x44444444u, 0x55555555u, 0x66666666u, 1u));
  // Compared byte by byte in the order received; swapping them as words would reverse each group
  // of four on a little-endian host.
  EXPECT_THAT(p.reserved_48, ElementsAre(0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8));
  // The upper half of the word 0xFFFEB1B2; its lower half, B1 B2, is checked as reserved_58.
  EXPECT_EQ(p.outstanding_ius, 65534);
  EXPECT_THAT(p.reserved_58, ElementsAre(0xB1, 0xB2));
  EXPECT_EQ(p.probing_tov, -100);
  EXPECT_EQ(p.probing_count, 9);
  EXPECT_EQ(p.probing_next, 8);
  EXPECT_EQ(p.successful_plogis, 1);
  EXPECT_EQ(p.successful_prlis, 2);
  EXPECT_EQ(p.successful_inquiries, 3);
  EXPECT_EQ(p.successful_logos, 4);
  EXPECT_EQ(p.nodes_probed, 0x8005);
  EXPECT_THAT(p.reserved_78, ElementsAre(0xC1, 0xC2));
}

// The bytes a reply really holds. size can be larger than capacity, and then only capacity bytes
// are read: size 100 with capacity 80 gives 80. Null bytes give an empty result whatever size
// says, as after a failed exchange.
Bytes replyBytes(const fcp_reply &r) {
  size_t n = r.size < r.capacity || r.capacity == 0 ? r.size : r.capacity;
  return r.bytes == nullptr ? Bytes() : Bytes(r.bytes, r.bytes + n);
}

// One 264-byte device entry: id, AL_PA, status, two junk bytes, then the
// texts (detail_text from byte 8, device_name from 16), the rest junk.
Bytes deviceEntry(uint32_t id, uint8_t alpa, uint8_t status, const std::string &detail,
                  const std::string &name) {
  // Builds 4 + 4 + 8 + 28 = 44 bytes, and resize adds 'Z' up to 264. The texts are copied in
  // before that, so detail may have at most 8 characters and name at most 28. A name of 28 leaves
  // no NUL after it: byte 44 is already 'Z'.
  Bytes e = cat({be32({id}), Bytes{alpa, status, 0xD6, 0xD7}, Bytes(8, 0), Bytes(28, 0)});
  std::copy(detail.begin(), detail.end(), e.begin() + 8);
  std::copy(name.begin(), name.end(), e.begin() + 16);
  e.resize(264, 'Z');
  return e;
}

// One 116-byte IU record: a tag in the first word, apps_private at byte 64.
Bytes iuRecord(uint32_t tag, uint32_t apps_private) {
  // 4 + 60 puts apps_private at byte 64, and 4 + 60 + 4 + 48 makes 116. The different fillers on
  // either side show up if a decoder reads at the wrong offset.
  return cat({be32({tag}), Bytes(60, 0xAB), be32({apps_private}), Bytes(48, 0xCD)});
}

// One 32-byte link error element: AL_PA, valid, six junk bytes, six counters.
Bytes rlsElement(uint8_t alpa, uint8_t valid, uint32_t first) {
  // Consecutive values tell the counters apart: first = 10 gives 10, 11, 12, 13, 14, then
  // 0xFFFFFFFF, which also shows that the last one is read as unsigned. 2 + 6 + 24 bytes make 32.
  return cat({Bytes{alpa, valid, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7},
              be32({first, first + 1, first + 2, first + 3, first + 4, 0xFFFFFFFF})});
}

// A next-entry reply: a leading word, then an 84-byte entry whose words are
// 1..21 but for the cursor (word 20).
Bytes logReply(uint32_t cursor) {
  // Word number w holds the value w, so a decoded field tells which word it came from. With the
  // leading word and the cursor the reply has 4 + 80 + 4 = 88 bytes, the room the log queries are
  // expected to offer.
  Bytes e;
  for (uint32_t w = 1; w <= 20; ++w)
    e = cat({e, be32({w})});
  return cat({be32({0x5A5A5A5A}), e, be32({cursor})});
}
// A lone zero word, 4 bytes against the 88 of an entry: the answer when there is no next entry.
const Bytes kLogEnd = be32({0});
// The answer to opcodes 12 and 13 when switching logging off or on worked.
const Bytes kRetValOk = be32({0});

// Gives gtest the suffix of each test's name. It works for any row type with a name member; gtest
// wants these names unique within a suite and made of letters, digits and underscores.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &row) const {
    return row.param.name;
  }
};

class DataApiTest : public FakePlatformTest {
 protected:
  // Runs a query and checks it printed nothing.
  int quiet(const std::function<int()> &query) {
    // Overwritten by the query. Should run() not call the lambda, the caller sees -100 and not an
    // uninitialized value.
    int result = -100;
    EXPECT_EQ(run([&] { result = query(); }), "");
    return result;
  }
};

// ---------------------------------------------------------------------------
// fcpProbeStatusGet, fcpPortInfoGet
// ---------------------------------------------------------------------------

struct RecordQuery {
  // Also compared with the start of the trace line in the failure test, so it has to be the exact
  // name of the function.
  const char *name;
  int opcode;
  int (*query)(int32_t, fcp_port_info *, fcp_reply *);
};

class PortRecordQueryTest : public DataApiTest,
                            public ::testing::WithParamInterface<RecordQuery> {};

TEST_P(PortRecordQueryTest, DecodesTheWholeRecordAndHandsBackItsBytes) {
  fake.expectFixed(GetParam().opcode, kPortRecord);
  fcp_port_info info;
  fcp_reply reply;
  EXPECT_EQ(quiet([&] { return GetParam().query(kPort, &info, &reply); }), FCP_OK);
  expectPortRecord(info);
  // The first exchange sent: the port as its only argument word, and room for exactly one 80-byte
  // record.
  expectSentFixed(0, GetParam().opcode, be32({kPort}), 80);
  EXPECT_EQ(reply.opcode, GetParam().opcode);
  EXPECT_EQ(reply.platform_result, 0);
  EXPECT_EQ(reply.daemon_status, 0);
  EXPECT_EQ(reply.capacity, 80u);
  EXPECT_EQ(replyBytes(reply), kPortRecord);
  // The reply's bytes belong to the caller, so each test that receives some has to free them.
  free(reply.bytes);
  EXPECT_TRUE(fake.traces.empty());  // level 0
}

// One scripted reply and what must come of it. A negative first word is a daemon status even when
// the reply is too short for a record: 8 bytes starting with 0xFFFFFFFE give FCP_ERR_STATUS and
// -2. 79 bytes of 0x11 start with a positive word, so only their length is wrong: FCP_ERR_SIZE.
struct RecordFailure {
  const char *name;
  int result;
  Bytes bytes;
  // The rows with -1 and result 0 expect a size equal to the length of bytes: 8, 4 and 79.
  int64_t reply_len;
  int expected;
  int32_t daemon_status;
  // After a failed exchange this is still the 80 bytes that were offered, although none came back.
  uint32_t size;
};

class PortRecordFailureTest
    : public DataApiTest,
      public ::testing::WithParamInterface<std::tuple<RecordQuery, RecordFailure>> {};

TEST_P(PortRecordFailureTest, NamesTheFailureAndLeavesTheRecordAlone) {
  const RecordQuery &q = std::get<0>(GetParam());
  const RecordFailure &c = std::get<1>(GetParam());
  // Turns on the failure line checked at the end; at level 0 the success test above expects no
  // trace.
  fake.setLevel(1);
  fake.expectFixed(q.opcode, c.bytes, c.result, c.reply_len);
  fcp_port_info info;
  // A known pattern in place of stale data: a query that wrote to the record before checking the
  // reply would change port_status.
  std::memset(&info, 0x5C, sizeof info);
  fcp_reply reply;
  EXPECT_EQ(quiet([&] { return q.query(kPort, &info, &reply); }), c.expected);
  EXPECT_EQ(info.port_status, 0x5C5C5C5Cu);
  EXPECT_EQ(reply.platform_result, c.result);
  EXPECT_EQ(reply.daemon_status, c.daemon_status);
  EXPECT_EQ(reply.size, c.size);
  // A reply that arrived is handed over even when it is refused, so the caller can look at it;
  // after a failed exchange there is none.
  EXPECT_EQ(replyBytes(reply), c.result == 0 ? c.bytes : Bytes());
  free(reply.bytes);
  ASSERT_EQ(fake.traces.size(), 1u);
  EXPECT_EQ(fake.traces[0].level, 1);
  // For LPortOffline the text ends in ", rc 0, status -2, size 8", after the number of
  // FCP_ERR_STATUS.
  EXPECT_EQ(fake.traces[0].text, std::string(q.name) + ": result " + std::to_string(c.expected) +
                                     ", rc " + std::to_string(c.result) + ", status " +
                                     std::to_string(c.daemon_status) + ", size " +
                                     std::to_string(c.size) + "\n");
}

const RecordQuery kRecordQueries[] = {{"fcpProbeStatusGet", 3, fcpProbeStatusGet},
                                      {"fcpPortInfoGet", 8, fcpPortInfoGet}};

INSTANTIATE_TEST_SUITE_P(Queries, PortRecordQueryTest, ::testing::ValuesIn(kRecordQueries),
                         CaseName());

INSTANTIATE_TEST_SUITE_P(
    Cases, PortRecordFailureTest,
    ::testing::Combine(
        ::testing::ValuesIn(kRecordQueries),
        ::testing::Values(
            RecordFailure{"LPortOffline", 0, be32({0xFFFFFFFE, 0x12345678}), -1, FCP_ERR_STATUS, -2,
                          8},
            RecordFailure{"StatusAlone", 0, be32({0xFFFFFFF9}), -1, FCP_ERR_STATUS, -7, 4},
            RecordFailure{"Failed", -3, {}, -1, FCP_ERR_EXCHANGE, 0, 80},
            RecordFailure{"Empty", 0, {}, 0, FCP_ERR_SIZE, 0, 0},
            RecordFailure{"OneByteShort", 0, Bytes(79, 0x11), -1, FCP_ERR_SIZE, 0, 79})),
    [](const ::testing::TestParamInfo<std::tuple<RecordQuery, RecordFailure>> &row) {
      // These rows are tuples without a name member, so CaseName does not fit. The two queries and
      // five failures make ten tests, such as fcpPortInfoGet_Empty.
      return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
    });

TEST_F(DataApiTest, RecordQueriesTakeANullReplyAndRefuseANullRecord) {
  fake.expectFixed(3, kPortRecord);
  fcp_port_info info;
  EXPECT_EQ(fcpProbeStatusGet(kPort, &info, nullptr), FCP_OK);
  EXPECT_EQ(info.nodes_probed, 0x8005);
  fcp_reply reply;
  // A refused argument still resets the reply, so opcode reads 0 and not what was in memory. The
  // count of 1 below is the first query's exchange: this call sends nothing.
  EXPECT_EQ(fcpPortInfoGet(kPort, nullptr, &reply), FCP_ERR_ARG);
  EXPECT_EQ(reply.opcode, 0);
  EXPECT_EQ(fake.sent_fixed.size(), 1u);
}

// ---------------------------------------------------------------------------
// fcpDeviceEntriesGet
// ---------------------------------------------------------------------------

TEST_F(DataApiTest, DeviceEntriesDecodesEveryWholeEntryWithTextsCutAsTheDisplaysCutThem) {
  // At this level the "enter" line compared at the end of the test appears.
  fake.setLevel(4);
  Bytes unterminated = deviceEntry(0x30303, 0x03, 3, "", "");
  // Neither text has an end mark now, so the decoder has to stop at the field limits. detail_text
  // runs from byte 8 to the end of the entry, 264 - 8 = 256 characters, and so covers device_name,
  // which is cut at 28.
  std::fill(unterminated.begin() + 8, unterminated.end(), 'Q');  // no NUL to the end
  Bytes payload = cat({deviceEntry(0x10101, 0xE8, 1, "dtl", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01"),
                       unterminated, Bytes(72, 0x77)});
  fake.expectEncoded(5, payload);
  fcp_device_entry *list = nullptr;
  uint32_t count = 99;
  fcp_reply reply;
  EXPECT_EQ(quiet([&] { return fcpDeviceEntriesGet(kPort, &list, &count, &reply); }), FCP_OK);
  // 264 + 264 + 72 = 600 bytes hold two whole entries. The 72 left over give no entry but stay in
  // the reply's bytes. ASSERT, because the lines below index the list.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0].device_id, 0x10101u);
  EXPECT_EQ(list[0].alpa, 0xE8);
  EXPECT_EQ(list[0].status, 1);
  EXPECT_THAT(list[0].reserved, ElementsAre(0xD6, 0xD7));
  EXPECT_STREQ(list[0].detail_text, "dtl");
  EXPECT_STREQ(list[0].device_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01");
  EXPECT_EQ(list[1].status, 3);
  EXPECT_EQ(list[1].detail_text, std::string(256, 'Q'));
  EXPECT_EQ(list[1].device_name, std::string(28, 'Q'));
  free(list);

  ASSERT_EQ(fake.sent_encoded.size(), 1u);
  EXPECT_EQ(fake.sent_encoded[0].opcode, 5);
  EXPECT_EQ(fake.sent_encoded[0].arg, be32({kPort}));
  EXPECT_EQ(fake.sent_encoded[0].timeout.sec, 2);
  EXPECT_EQ(reply.opcode, 5);
  EXPECT_EQ(reply.size, 600u);
  EXPECT_EQ(replyBytes(reply), payload);
  free(reply.bytes);
  EXPECT_EQ(fake.traceTexts(), std::vector<std::string>{"fcpDeviceEntriesGet(7) - enter\n"});
}

struct EntriesCase {
  const char *name;
  // The whole exchange and not just its bytes, since an encoded one can fail at two points,
  // sending and decoding.
  fake::EncodedExchange x;
  int expected;
  int32_t platform_result;
  uint32_t size;
};

fake::EncodedExchange encoded(Bytes payload, int send_result = 0, int decode_result = 0) {
  fake::EncodedExchange x;
  x.opcode = 5;
  x.payload = std::move(payload);
  x.send_result = send_result;
  x.decode_result = decode_result;
  return x;
}

class DeviceEntriesCaseTest : public DataApiTest,
                              public ::testing::WithParamInterface<EntriesCase> {};

TEST_P(DeviceEntriesCaseTest, GivesNoListAndSaysWhy) {
  const EntriesCase &c = GetParam();
  fake.expectEncoded(c.x);
  // Deliberately stale values: the query has to overwrite both, or a caller would take the pointer
  // for a list and free it.
  fcp_device_entry *list = reinterpret_cast<fcp_device_entry *>(1);
  uint32_t count = 99;
  fcp_reply reply;
  EXPECT_EQ(fcpDeviceEntriesGet(kPort, &list, &count, &reply), c.expected);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(reply.platform_result, c.platform_result);
  EXPECT_EQ(reply.size, c.size);
  free(reply.bytes);
}

// Having no whole entry is not an error: 100 bytes / 264 gives 0 entries and FCP_OK, with
// reply.size still 100. A failure in sending or decoding puts its own code into platform_result
// and leaves size at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceEntriesCaseTest,
    ::testing::Values(EntriesCase{"Empty", encoded({}), FCP_OK, 0, 0},
                      EntriesCase{"ShorterThanAnEntry", encoded(Bytes(100, 1)), FCP_OK, 0, 100},
                      EntriesCase{"SendFailed", encoded({}, -5), FCP_ERR_EXCHANGE, -5, 0},
                      EntriesCase{"DecodeFailed", encoded(Bytes(264, 1), 0, -9), FCP_ERR_EXCHANGE,
                                  -9, 0}),
    CaseName());

// ---------------------------------------------------------------------------
// fcpIuRecordsGet
// ---------------------------------------------------------------------------

TEST_F(DataApiTest, IuRecordsOffersCountRecordsAndDecodesTheWholeOnesThatCame) {
  // 116 + 116 + 58 = 290 bytes, fewer than the 3 * 116 = 348 offered, so two whole records are
  // decoded and the last 58 bytes are found only in the reply.
  Bytes ius = cat({iuRecord(0xA1, 0x11), iuRecord(0xA2, 0xFFFFFFFF), Bytes(58, 0x5A)});
  fake.expectFixed(7, ius);
  fcp_iu_record *list = nullptr;
  uint32_t got = 0;
  fcp_reply reply;
  EXPECT_EQ(quiet([&] { return fcpIuRecordsGet(kPort, 3, &list, &got, &reply); }), FCP_OK);
  expectSentFixed(0, 7, be32({kPort}), 3 * 116);
  ASSERT_EQ(got, 2u);
  // The record keeps all of its 116 bytes as they came; iu_apps_private is decoded from them in
  // addition.
  EXPECT_EQ(Bytes(list[0].bytes, list[0].bytes + 116), iuRecord(0xA1, 0x11));
  EXPECT_EQ(list[0].iu_apps_private, 0x11u);
  EXPECT_EQ(list[1].iu_apps_private, 0xFFFFFFFFu);
  free(list);
  EXPECT_EQ(reply.capacity, 348u);
  EXPECT_EQ(replyBytes(reply), ius);
  free(reply.bytes);
}

TEST_F(DataApiTest, IuRecordsFailures) {
  fcp_iu_record *list = nullptr;
  uint32_t got = 0;
  fcp_reply reply;
  // Nothing to ask, or a count past 32 bits of bytes: nothing is sent.
  EXPECT_EQ(fcpIuRecordsGet(kPort, 0, &list, &got, &reply), FCP_OK);
  EXPECT_EQ(reply.opcode, 0);
  // 40000000 * 116 is 4640000000, more than the 4294967295 that fit in 32 bits, so the query must
  // refuse before it works out how much room to offer.
  EXPECT_EQ(fcpIuRecordsGet(kPort, 40000000u, &list, &got, &reply), FCP_ERR_ARG);
  EXPECT_EQ(fcpIuRecordsGet(kPort, 1, nullptr, &got, &reply), FCP_ERR_ARG);
  EXPECT_TRUE(fake.sent_fixed.empty());

  // A single word 0xFFFFFFF9 is read as status -7 and not as a cut-off record.
  fake.expectFixed(7, be32({0xFFFFFFF9}));
  EXPECT_EQ(fcpIuRecordsGet(kPort, 2, &list, &got, &reply), FCP_ERR_STATUS);
  EXPECT_EQ(reply.daemon_status, -7);
  EXPECT_EQ(replyBytes(reply), be32({0xFFFFFFF9}));
  free(reply.bytes);

  // The exchange fails although a length of 50 is reported; the length must not make the query
  // hand out bytes.
  fake.expectFixed(7, {}, -2, 50);
  EXPECT_EQ(fcpIuRecordsGet(kPort, 1, &list, &got, &reply), FCP_ERR_EXCHANGE);
  EXPECT_EQ(reply.platform_result, -2);
  EXPECT_EQ(reply.bytes, nullptr);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(got, 0u);
}

// ---------------------------------------------------------------------------
// fcpRlsTableGet
// ---------------------------------------------------------------------------

TEST_F(DataApiTest, RlsTableAsksTheCountThenTheListAndNamesTheCounters) {
  // Three elements of 32 bytes make the 96 that the second query must offer, a size it can only
  // know from the count in the first reply.
  Bytes elements = cat({rlsElement(0x01, 1, 10), rlsElement(0x02, 0, 0), rlsElement(0xE8, 1, 20)});
  fake.expectFixed(4, be32({0, 3}));
  fake.expectFixed(6, elements);
  fcp_rls_entry *list = nullptr;
  uint32_t count = 0;
  fcp_reply count_reply, list_reply;
  EXPECT_EQ(quiet([&] { return fcpRlsTableGet(kPort, &list, &count, &count_reply, &list_reply); }),
            FCP_OK);
  expectSentFixed(0, 4, be32({kPort}), 8);
  expectSentFixed(1, 6, be32({kPort}), 96);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(list[0].alpa, 0x01);
  EXPECT_EQ(list[0].valid, 1);
  EXPECT_THAT(list[0].reserved, ElementsAre(0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7));
  EXPECT_EQ(list[0].link_fail, 10u);
  EXPECT_EQ(list[0].loss_sync, 11u);
  EXPECT_EQ(list[0].loss_sig, 12u);
  EXPECT_EQ(list[0].prtc_err, 13u);
  EXPECT_EQ(list[0].bad_word, 14u);
  EXPECT_EQ(list[0].crc_err, 0xFFFFFFFFu);
  // An element marked as not valid keeps its place in the list; leaving it out would move the
  // element for 0xE8 to index 1.
  EXPECT_EQ(list[1].valid, 0);
  EXPECT_EQ(list[2].alpa, 0xE8);
  EXPECT_EQ(list[2].link_fail, 20u);
  free(list);
  EXPECT_EQ(replyBytes(count_reply), be32({0, 3}));
  EXPECT_EQ(list_reply.opcode, 6);
  EXPECT_EQ(replyBytes(list_reply), elements);
  free(count_reply.bytes);
  free(list_reply.bytes);
}

// One run of the two exchanges: the count query's reply, then, if asks_list is true, the list
// query's. The status fields say which of the two replies carries the daemon's error.
struct RlsCase {
  const char *name;
  Bytes count_reply;
  int count_result;
  bool asks_list;
  Bytes list_bytes;
  int list_result;
  int expected;
  uint32_t entries;
  int32_t count_status;
  int32_t list_status;
};

class RlsTableCaseTest : public DataApiTest, public ::testing::WithParamInterface<RlsCase> {};

TEST_P(RlsTableCaseTest, StopsWhereTheDisplayStops) {
  const RlsCase &c = GetParam();
  fake.expectFixed(4, c.count_reply, c.count_result);
  // The list reply is scripted only for rows that must get that far; the number of exchanges
  // checked below shows whether the query went on or stopped.
  if (c.asks_list)
    fake.expectFixed(6, c.list_bytes, c.list_result);
  fcp_rls_entry *list = nullptr;
  uint32_t count = 99;
  fcp_reply count_reply, list_reply;
  EXPECT_EQ(fcpRlsTableGet(kPort, &list, &count, &count_reply, &list_reply), c.expected);
  EXPECT_EQ(count, c.entries);
  EXPECT_EQ(list == nullptr, c.entries == 0);
  free(list);
  EXPECT_EQ(count_reply.daemon_status, c.count_status);
  // 0 when the list was not asked for: the second reply is reset even if its exchange never takes
  // place.
  EXPECT_EQ(list_reply.opcode, c.asks_list ? 6 : 0);
  EXPECT_EQ(list_reply.platform_result, c.list_result);
  EXPECT_EQ(list_reply.daemon_status, c.list_status);
  EXPECT_EQ(fake.sent_fixed.size(), c.asks_list ? 2u : 1u);
  free(count_reply.bytes);
  free(list_reply.bytes);
}

// The count reply is a status word and a count, 8 bytes, so 6 are too few. Counts of 0 and
// 0xFFFFFFFD (-3) both give FCP_OK and no list. The count only sets the room to offer:
// FewerThanCounted announces 5, but 32 + 32 + 20 = 84 bytes come and 2 whole entries are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, RlsTableCaseTest,
    ::testing::Values(
        RlsCase{"NotPresent", be32({0xFFFFFFFC, 3}), 0, false, {}, 0, FCP_ERR_STATUS, 0, -4, 0},
        RlsCase{"StatusAlone", be32({0xFFFFFFFF}), 0, false, {}, 0, FCP_ERR_STATUS, 0, -1, 0},
        RlsCase{"CountFailed", {}, -3, false, {}, 0, FCP_ERR_EXCHANGE, 0, 0, 0},
        RlsCase{"CountEmpty", {}, 0, false, {}, 0, FCP_ERR_SIZE, 0, 0, 0},
        RlsCase{"CountShort", Bytes(6, 0), 0, false, {}, 0, FCP_ERR_SIZE, 0, 0, 0},
        RlsCase{"CountZero", be32({0, 0}), 0, false, {}, 0, FCP_OK, 0, 0, 0},
        RlsCase{"CountNegative", be32({0, 0xFFFFFFFD}), 0, false, {}, 0, FCP_OK, 0, 0, 0},
        // Another status with a count is not examined, as the display does not.
        RlsCase{"OtherStatusIgnored", be32({5, 1}), 0, true, rlsElement(1, 1, 0), 0, FCP_OK, 1, 0,
                0},
        RlsCase{"FewerThanCounted", be32({0, 5}), 0, true,
                cat({rlsElement(1, 1, 0), rlsElement(2, 1, 0), Bytes(20, 0)}), 0, FCP_OK, 2, 0, 0},
        RlsCase{"MoreThanCounted", be32({0, 1}), 0, true, rlsElement(1, 1, 0), 0, FCP_OK, 1, 0, 0},
        RlsCase{"ListEmpty", be32({0, 2}), 0, true, {}, 0, FCP_OK, 0, 0, 0},
        RlsCase{"ListStatusAlone", be32({0, 2}), 0, true, be32({0xFFFFFFF9}), 0, FCP_ERR_STATUS, 0,
                0, -7},
        RlsCase{"ListFailed", be32({0, 2}), 0, true, {}, -6, FCP_ERR_EXCHANGE, 0, 0, 0}),
    CaseName());

TEST_F(DataApiTest, RlsTableWithACountPastThirtyTwoBitsOfBytesAsksNoList) {
  // 0x7FFFFFFF * 32 is 68719476704 bytes, far past 32 bits. The count came from the daemon, so the
  // result is FCP_ERR_NOMEM; fcpRlsListGet, which gets the same number from its caller, answers
  // FCP_ERR_ARG.
  fake.expectFixed(4, be32({0, 0x7FFFFFFF}));
  fcp_rls_entry *list = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(fcpRlsTableGet(kPort, &list, &count, nullptr, nullptr), FCP_ERR_NOMEM);
  EXPECT_EQ(fake.sent_fixed.size(), 1u);
  EXPECT_EQ(fcpRlsTableGet(kPort, nullptr, &count, nullptr, nullptr), FCP_ERR_ARG);
}

TEST_F(DataApiTest, RlsListOffersTheCallersCountAndKeepsTheWholeElements) {
  // 84 bytes against an offer of 3 * 32 = 96: two whole elements, and 20 bytes that fill none.
  Bytes elements = cat({rlsElement(0x01, 1, 10), rlsElement(0x02, 0, 0), Bytes(20, 0x3C)});
  fake.expectFixed(6, elements);
  fcp_rls_entry *list = nullptr;
  uint32_t got = 0;
  fcp_reply reply;
  EXPECT_EQ(quiet([&] { return fcpRlsListGet(kPort, 3, &list, &got, &reply); }), FCP_OK);
  expectSentFixed(0, 6, be32({kPort}), 96);
  // The caller supplies the count, so the count query, opcode 4, must not be sent.
  EXPECT_THAT(fake.calls, ::testing::Not(::testing::Contains("ipcSendRcv(4)")));
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(list[0].bad_word, 14u);
  EXPECT_EQ(list[1].valid, 0);
  free(list);
  EXPECT_EQ(replyBytes(reply), elements);
  free(reply.bytes);

  // list still holds the pointer freed above. The calls from here on must set it to null, which
  // the check near the end relies on.
  fake.expectFixed(6, be32({0xFFFFFFF9}));
  EXPECT_EQ(fcpRlsListGet(kPort, 2, &list, &got, &reply), FCP_ERR_STATUS);
  EXPECT_EQ(reply.daemon_status, -7);
  free(reply.bytes);
  fake.expectFixed(6, {}, -2);
  EXPECT_EQ(fcpRlsListGet(kPort, 2, &list, &got, &reply), FCP_ERR_EXCHANGE);
  EXPECT_EQ(reply.platform_result, -2);
  // Counts the display would not ask with: nothing is sent.
  for (int32_t count : {0, -3, 0x7FFFFFFF})
    EXPECT_EQ(fcpRlsListGet(kPort, count, &list, &got, &reply), FCP_ERR_ARG) << count;
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(got, 0u);
  // One success, one status and one failed exchange; the refused counts add none.
  EXPECT_EQ(fake.sent_fixed.size(), 3u);
}

// ---------------------------------------------------------------------------
// fcpLogGetNext
// ---------------------------------------------------------------------------

TEST_F(DataApiTest, LogGetNextAsksTheOldestOrTheOneAfterAndDecodesIt) {
  fake.expectFixed(11, logReply(0xC0C0));
  fake.expectFixed(11, kLogEnd);
  fcp_log_entry e;
  uint32_t at_end = 9;
  fcp_reply reply;
  EXPECT_EQ(quiet([&] { return fcpLogGetNext(nullptr, &e, &at_end, &reply); }), FCP_OK);
  EXPECT_EQ(at_end, 0u);
  // The leading word is skipped, and word n of the entry holds n: words 1 to 11 are timeStamp, 12
  // is msec, 13 to 15 are event, port and fileLine, and 16 to 20 are arg0 to arg4.
  EXPECT_EQ(e.timeStamp[0], 1);
  EXPECT_EQ(e.timeStamp[10], 11);
  EXPECT_EQ(e.msec, 12u);
  EXPECT_EQ(e.event, 13);
  EXPECT_EQ(e.port, 14);
  EXPECT_EQ(e.fileLine, 15u);
  EXPECT_EQ(e.arg0, 16u);
  EXPECT_EQ(e.arg4, 20u);
  EXPECT_EQ(e.cursor, 0xC0C0u);
  EXPECT_EQ(replyBytes(reply), logReply(0xC0C0));
  free(reply.bytes);

  // The next call reads its cursor from the same entry it may write to, so the query must use the
  // cursor before it stores anything. At the end of the log it stores no entry, and the copy
  // proves that all bytes stayed.
  fcp_log_entry untouched = e;
  EXPECT_EQ(fcpLogGetNext(&e.cursor, &e, &at_end, nullptr), FCP_OK);
  EXPECT_EQ(at_end, 1u);
  EXPECT_EQ(std::memcmp(&e, &untouched, sizeof e), 0);
  // The first argument word is 1 when no cursor is given, which asks for the oldest entry; with a
  // cursor it is 0 and the cursor follows.
  expectSentFixed(0, 11, be32({1, 0}), 88);
  expectSentFixed(1, 11, be32({0, 0xC0C0}), 88);
  // Opcode 12 switches logging off, and that is left to fcpLogEntriesGet; reading a single entry
  // must not touch it.
  EXPECT_THAT(fake.calls, ::testing::Not(::testing::Contains("ipcSendRcv(12)")));
}

TEST_F(DataApiTest, LogGetNextFailures) {
  fcp_log_entry e;
  uint32_t at_end = 0;
  fcp_reply reply;
  fake.expectFixed(11, {}, -1);
  EXPECT_EQ(fcpLogGetNext(nullptr, &e, &at_end, &reply), FCP_ERR_EXCHANGE);
  EXPECT_EQ(reply.platform_result, -1);
  // 50 bytes are neither the 4 of the end mark nor the 88 of an entry. An empty reply, tried next,
  // is also a wrong size and not the end of the log.
  fake.expectFixed(11, Bytes(50, 1));
  EXPECT_EQ(fcpLogGetNext(nullptr, &e, &at_end, &reply), FCP_ERR_SIZE);
  EXPECT_EQ(reply.size, 50u);
  free(reply.bytes);
  fake.expectFixed(11, {});
  EXPECT_EQ(fcpLogGetNext(nullptr, &e, &at_end, &reply), FCP_ERR_SIZE);
  EXPECT_EQ(fcpLogGetNext(nullptr, nullptr, &at_end, &reply), FCP_ERR_ARG);
  // No failure may look like the end of the log, or a caller's loop would stop as if it had read
  // everything.
  EXPECT_EQ(at_end, 0u);
}

// ---------------------------------------------------------------------------
// fcpLogEntriesGet
// ---------------------------------------------------------------------------

struct WalkCase {
  const char *name;
  uint32_t max;
  // Has to include the closing opcode 13, also where the walk fails, because logging is switched
  // on again in either case.
  std::vector<fake::FixedExchange> script;  // after switching logging off
  int expected;
  uint32_t entries;
  uint32_t flags;
};

fake::FixedExchange fixed(int opcode, Bytes reply, int result = 0) {
  fake::FixedExchange x;
  x.opcode = opcode;
  x.reply = std::move(reply);
  x.result = result;
  return x;
}

class LogEntriesCaseTest : public DataApiTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(LogEntriesCaseTest, SwitchesLoggingOffReadsAndSwitchesItOnAgain) {
  const WalkCase &c = GetParam();
  fake.expectFixed(12, kRetValOk);
  for (const fake::FixedExchange &x : c.script)
    fake.expectFixed(x);
  fcp_log_entry *list = nullptr;
  // Stale values again, so that a count or a flag the query forgets to set is noticed.
  uint32_t count = 99, flags = 99;
  fcp_reply reply;
  EXPECT_EQ(quiet([&] { return fcpLogEntriesGet(c.max, &list, &count, &flags, &reply); }),
            c.expected);
  EXPECT_EQ(count, c.entries);
  EXPECT_EQ(flags, c.flags);
  // The scripts number their cursors from 0xC1, so this checks both order and completeness. In
  // CutInTheMiddle it also shows that the entry read before the failure is still handed over.
  for (uint32_t i = 0; i < count; ++i)
    EXPECT_EQ(list[i].cursor, 0xC1 + i);
  free(list);
  free(reply.bytes);
  // Off with flag 1, the walk from the oldest on, on again with flag 1.
  size_t n = fake.sent_fixed.size();
  expectSentFixed(0, 12, be32({1}), 4);
  expectSentFixed(1, 11, be32({1, 0}), 88);
  // The shortest walk is opcodes 12, 11, 13. With more than three exchanges the third is a second
  // read, which must carry the first entry's cursor.
  if (n > 3)
    expectSentFixed(2, 11, be32({0, 0xC1}), 88);
  expectSentFixed(n - 1, 13, be32({1}), 4);
}

// StopsAtMax scripts no third read: with max 2 the walk ends after two entries and says so with
// FCP_LOG_AT_MAX, while ToTheEnd finds the same two below its max of 5 and sets no flag.
// NotResumed keeps FCP_OK, since the entries were read, and reports the refused opcode 13 only as
// a flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogEntriesCaseTest,
    ::testing::Values(
        WalkCase{"EmptyLog", 5, {fixed(11, kLogEnd), fixed(13, kRetValOk)}, FCP_OK, 0, 0},
        WalkCase{"ToTheEnd",
                 5,
                 {fixed(11, logReply(0xC1)), fixed(11, logReply(0xC2)), fixed(11, kLogEnd),
                  fixed(13, kRetValOk)},
                 FCP_OK,
                 2,
                 0},
        WalkCase{"StopsAtMax",
                 2,
                 {fixed(11, logReply(0xC1)), fixed(11, logReply(0xC2)), fixed(13, kRetValOk)},
                 FCP_OK,
                 2,
                 FCP_LOG_AT_MAX},
        WalkCase{"CutInTheMiddle",
                 5,
                 {fixed(11, logReply(0xC1)), fixed(11, {}, -4), fixed(13, kRetValOk)},
                 FCP_ERR_EXCHANGE,
                 1,
                 0},
        WalkCase{
            "WrongSize", 5, {fixed(11, Bytes(40, 0)), fixed(13, kRetValOk)}, FCP_ERR_SIZE, 0, 0},
        WalkCase{"NotResumed",
                 5,
                 {fixed(11, kLogEnd), fixed(13, be32({0xFFFFFFEA}))},
                 FCP_OK,
                 0,
                 FCP_LOG_NOT_RESUMED}),
    CaseName());

TEST_F(DataApiTest, LogEntriesReadsNothingWhenLoggingCannotBeSwitchedOff) {
  fcp_log_entry *list = nullptr;
  uint32_t count = 0, flags = 0;
  fcp_reply reply;
  // A positive status is a failure here too, unlike in the count reply of the link error table,
  // where 5 is ignored.
  fake.expectFixed(12, be32({5}));
  EXPECT_EQ(fcpLogEntriesGet(3, &list, &count, &flags, &reply), FCP_ERR_STATUS);
  EXPECT_EQ(reply.opcode, 12);
  EXPECT_EQ(reply.daemon_status, 5);
  EXPECT_EQ(replyBytes(reply), be32({5}));
  free(reply.bytes);
  fake.expectFixed(12, {}, -2);
  EXPECT_EQ(fcpLogEntriesGet(3, &list, &count, &flags, &reply), FCP_ERR_EXCHANGE);
  EXPECT_EQ(reply.platform_result, -2);
  fake.expectFixed(12, {});
  EXPECT_EQ(fcpLogEntriesGet(3, &list, &count, &flags, &reply), FCP_ERR_SIZE);
  EXPECT_EQ(fcpLogEntriesGet(0, &list, &count, &flags, &reply), FCP_ERR_ARG);
  EXPECT_EQ(list, nullptr);
  // Three times opcode 12 and nothing else: logging was not switched off, so there is nothing to
  // read and no opcode 13 to send. The call with max 0 sends nothing at all.
  EXPECT_EQ(fake.sent_fixed.size(), 3u);
}

TEST_F(DataApiTest, LogEntriesGrowsItsListPastTheFirstBlock) {
  fake.expectFixed(12, kRetValOk);
  // 40 entries with a max of 1000, so the end mark stops the walk and not the limit. Consecutive
  // cursors would reveal entries lost or mixed up when the list moves to a larger block.
  for (uint32_t i = 0; i < 40; ++i)
    fake.expectFixed(11, logReply(0xC1 + i));
  fake.expectFixed(11, kLogEnd);
  fake.expectFixed(13, kRetValOk);
  fcp_log_entry *list = nullptr;
  uint32_t count = 0, flags = 0;
  EXPECT_EQ(fcpLogEntriesGet(1000, &list, &count, &flags, nullptr), FCP_OK);
  ASSERT_EQ(count, 40u);
  for (uint32_t i = 0; i < count; ++i)
    EXPECT_EQ(list[i].cursor, 0xC1 + i);
  free(list);
}

// ---------------------------------------------------------------------------
// Every allocation of every query, failed in turn: FCP_ERR_NOMEM, nothing
// left behind (the fixture counts the blocks), and the log walk still
// switches logging on again.
// ---------------------------------------------------------------------------

struct AllocCase {
  const char *name;
  // A function and not a fixed list, because the fake is reset and has to be scripted anew for
  // each round.
  std::function<void(fake::Platform &)> script;
  // Frees whatever the query hands out, so any block still alive afterwards was leaked by the
  // query itself.
  std::function<int()> query;
};

class DataApiAllocTest : public DataApiTest, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(DataApiAllocTest, EachFailedAllocationGivesNoMemoryAndLeaksNothing) {
  // Round n makes the n-th allocation fail. Once n exceeds the number the query makes, none is
  // marked as failed, the query must succeed and the loop ends. A query with two allocations takes
  // three rounds: two failures and one clean run.
  for (int n = 1;; ++n) {
    fake.reset();
    fake.tracking_ = true;
    GetParam().script(fake);
    fake.failAllocation(n);
    int result = GetParam().query();
    bool failed = false;
    for (const fake::Allocation &a : fake.allocations)
      failed = failed || a.failed;
    // Checked before the loop can end, so the round without a failure is tested for leaks as well.
    EXPECT_EQ(fake.liveBlocks(), 0u) << "allocation " << n;
    if (!failed) {
      EXPECT_EQ(result, FCP_OK);
      break;
    }
    EXPECT_EQ(result, FCP_ERR_NOMEM) << "allocation " << n;
    // Opcode 12 comes first only in the log walk. If memory ran out before anything was sent,
    // logging is still on and there is nothing to check.
    if (!fake.sent_fixed.empty() && fake.sent_fixed[0].opcode == 12) {
      EXPECT_EQ(fake.sent_fixed.back().opcode, 13) << "allocation " << n;
    }
    // A query that gave up early leaves scripted replies unused; they are dropped so that none are
    // left over.
    fake.fixed_.clear();
    fake.encoded_.clear();
  }
}

// Runs a query with every reply and list wanted, then releases them.
template <class T>
int withList(const std::function<int(T **, uint32_t *, fcp_reply *)> &q) {
  // Starts as null, and free accepts null, so the clean-up also fits a query that failed and
  // handed out nothing.
  T *list = nullptr;
  uint32_t count = 0;
  fcp_reply reply;
  int r = q(&list, &count, &reply);
  free(list);
  free(reply.bytes);
  return r;
}

// Each script is a short successful run with a single record, entry or element, which keeps the
// number of allocations, and so of rounds, small.
INSTANTIATE_TEST_SUITE_P(
    Queries, DataApiAllocTest,
    ::testing::Values(
        AllocCase{"ProbeStatus", [](fake::Platform &f) { f.expectFixed(3, kPortRecord); },
                  [] {
                    fcp_port_info rec;
                    fcp_reply reply;
                    int r = fcpProbeStatusGet(kPort, &rec, &reply);
                    free(reply.bytes);
                    return r;
                  }},
        AllocCase{"DeviceEntries",
                  [](fake::Platform &f) { f.expectEncoded(5, deviceEntry(1, 2, 1, "d", "n")); },
                  [] {
                    return withList<fcp_device_entry>(
                        [](fcp_device_entry **l, uint32_t *c, fcp_reply *r) {
                          return fcpDeviceEntriesGet(kPort, l, c, r);
                        });
                  }},
        AllocCase{"IuRecords", [](fake::Platform &f) { f.expectFixed(7, iuRecord(1, 2)); },
                  [] {
                    return withList<fcp_iu_record>(
                        [](fcp_iu_record **l, uint32_t *c, fcp_reply *r) {
                          return fcpIuRecordsGet(kPort, 1, l, c, r);
                        });
                  }},
        AllocCase{"RlsTable",
                  [](fake::Platform &f) {
                    f.expectFixed(4, be32({0, 1}));
                    f.expectFixed(6, rlsElement(1, 1, 0));
                  },
                  [] {
                    fcp_rls_entry *list = nullptr;
                    uint32_t count = 0;
                    // Two replies to release, one per exchange, which withList with its single
                    // reply cannot do.
                    fcp_reply a, b;
                    int r = fcpRlsTableGet(kPort, &list, &count, &a, &b);
                    free(list);
                    free(a.bytes);
                    free(b.bytes);
                    return r;
                  }},
        AllocCase{"RlsList", [](fake::Platform &f) { f.expectFixed(6, rlsElement(1, 1, 0)); },
                  [] {
                    return withList<fcp_rls_entry>(
                        [](fcp_rls_entry **l, uint32_t *c, fcp_reply *r) {
                          return fcpRlsListGet(kPort, 1, l, c, r);
                        });
                  }},
        AllocCase{"LogGetNext", [](fake::Platform &f) { f.expectFixed(11, logReply(1)); },
                  [] {
                    fcp_log_entry e;
                    uint32_t at_end = 0;
                    fcp_reply reply;
                    int r = fcpLogGetNext(nullptr, &e, &at_end, &reply);
                    free(reply.bytes);
                    return r;
                  }},
        AllocCase{"LogEntries",
                  [](fake::Platform &f) {
                    // At max after one entry: the same exchanges whichever
                    // allocation fails.
                    f.expectFixed(12, kRetValOk);
                    f.expectFixed(11, logReply(0xC1));
                    f.expectFixed(13, kRetValOk);
                  },
                  [] {
                    fcp_log_entry *list = nullptr;
                    uint32_t count = 0, flags = 0;
                    fcp_reply reply;
                    int r = fcpLogEntriesGet(1, &list, &count, &flags, &reply);
                    free(list);
                    free(reply.bytes);
                    return r;
                  }}),
    CaseName());

}  // namespace
