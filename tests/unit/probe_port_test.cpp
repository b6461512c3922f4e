// SPDX-License-Identifier: Apache-2.0
// Probe and port diagnostics: the device entry list, the probe status display,
// the port information display and the port debug control.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_platform.h"
#include "fcp.h"
#include "fcp_internal.h"

using fake::be32;
using fake::Bytes;
using fake::cat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr int32_t kPort = 7;

// fcp_port_info as the daemon sends it. The bytes the library ignores are
// filled with junk so that a misplaced read shows.
struct PortInfo {
  uint32_t port_status = 1;
  int32_t data_entry_count = 0;
  int32_t portnum = 0;
  int32_t probestate = 0;
  uint32_t pmap[4] = {};
  uint32_t updatepmap[4] = {};
  uint16_t outstanding_ius = 0;
  int32_t probing_tov = 0;
  uint16_t probing_count = 0;
  uint16_t probing_next = 0;
  uint16_t plogis = 0;
  uint16_t prlis = 0;
  uint16_t inquiries = 0;
  uint16_t logos = 0;
  uint16_t nodes_probed = 0;
};

uint32_t pair(uint16_t hi, uint16_t lo) {
  return static_cast<uint32_t>(hi) << 16 | lo;
}

Bytes portInfo(const PortInfo &p) {
  return be32({p.port_status,
               static_cast<uint32_t>(p.data_entry_count),
               static_cast<uint32_t>(p.portnum),
               static_cast<uint32_t>(p.probestate),
               p.pmap[0],
               p.pmap[1],
               p.pmap[2],
               p.pmap[3],
               p.updatepmap[0],
               p.updatepmap[1],
               p.updatepmap[2],
               p.updatepmap[3],
               0xDEADBEEF,
               0xDEADBEEF,
               pair(p.outstanding_ius, 0xBEEF),
               static_cast<uint32_t>(p.probing_tov),
               pair(p.probing_count, p.probing_next),
               pair(p.plogis, p.prlis),
               pair(p.inquiries, p.logos),
               pair(p.nodes_probed, 0xBEEF)});
}

// One 264-byte fcp_data_entry. detail_text lives in bytes 8..15 (NUL-padded),
// device_name in 16..43; the rest is non-NUL junk, so that an unbounded read
// of either text would show (or run off the list).
Bytes entry(uint32_t id, uint8_t alpa, uint8_t status, const std::string &detail,
            const std::string &name) {
  Bytes e = cat({be32({id}), Bytes{alpa, status, 0xEE, 0xEE}, Bytes(8, 0), Bytes(28, 0)});
  std::copy(detail.begin(), detail.end(), e.begin() + 8);
  std::copy(name.begin(), name.end(), e.begin() + 16);
  e.resize(FCP_DATA_ENTRY_SIZE, 'Z');
  return e;
}

Bytes entries(std::initializer_list<Bytes> list) {
  return cat(list);
}

// One 116-byte IU record: a tag in the first word (what the fake's iu_show
// prints) and iu_apps_private at byte 64.
Bytes iu(uint32_t tag, uint32_t apps_private) {
  return cat({be32({tag}), Bytes(60, 0xAB), be32({apps_private}), Bytes(48, 0xCD)});
}

// What follows the line that starts with label.
std::string after(const std::string &out, const std::string &label) {
  size_t at = out.find(label);
  if (at == std::string::npos)
    return "<no " + label + ">";
  return out.substr(out.find('\n', at) + 1);
}

// Names parameterised cases after their table row.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &row) const {
    return row.param.name;
  }
};

const char kDeviceHeader[] = "\nlist of devices(may include old devices on the loop):\n";

class ProbePortTest : public FakePlatformTest {
 protected:
  std::vector<std::string> callsLike(std::initializer_list<const char *> prefixes) const {
    std::vector<std::string> out;
    for (const std::string &c : fake.calls) {
      for (const char *p : prefixes) {
        if (c.rfind(p, 0) == 0) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// fcpGetDataEntry
// ---------------------------------------------------------------------------

TEST_F(ProbePortTest, DataEntrySendsThePortNativelyAndHandsOverTheWholePayload) {
  fake.setLevel(4);
  Bytes payload = cat({entry(1, 2, 1, "", "a"), entry(3, 4, 1, "", "b"), Bytes(72, 0x77)});
  fake.expectEncoded(5, payload);  // 600 bytes: two entries and 72 stray bytes
  fcp_data_entry *list = reinterpret_cast<fcp_data_entry *>(1);
  EXPECT_EQ(fcpGetDataEntry(0x01020304, &list), 2);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Bytes(list[0].raw, list[0].raw + payload.size()), payload);
  free(list);

  ASSERT_EQ(fake.sent_encoded.size(), 1u);
  EXPECT_EQ(fake.sent_encoded[0].opcode, 5);
  EXPECT_EQ(fake.sent_encoded[0].arg, Bytes({0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(fake.sent_encoded[0].timeout.sec, 2);
  EXPECT_EQ(fake.sent_encoded[0].timeout.usec, 0);
  ASSERT_EQ(fake.traces.size(), 1u);
  EXPECT_EQ(fake.traces[0].level, 4);
  EXPECT_EQ(fake.traces[0].text, "fcpGetDataEntry() - enter\n");
}

TEST_F(ProbePortTest, DataEntryFailureGivesANegativeCountAndNoList) {
  fake::EncodedExchange x;
  x.opcode = 5;
  x.send_result = -5;
  fake.expectEncoded(x);
  fcp_data_entry *list = reinterpret_cast<fcp_data_entry *>(1);
  EXPECT_EQ(fcpGetDataEntry(kPort, &list), -5);
  EXPECT_EQ(list, nullptr);
}

// ---------------------------------------------------------------------------
// fcpProbeStatusRaw and fcpPortRecordRaw: what arrived, undecided
// ---------------------------------------------------------------------------

Bytes recordBytes(const fcp_port_record &r) {
  return Bytes(r.raw, r.raw + sizeof r.raw);
}

TEST_F(ProbePortTest, ProbeStatusRawHandsBackTheRecordTheIusAndTheEntriesAsTheyArrived) {
  PortInfo p;
  p.outstanding_ius = 2;
  p.data_entry_count = 3;  // more than the list holds: not the query's business
  Bytes record = portInfo(p);
  Bytes ius = cat({iu(0xA1, 0x11), Bytes(58, 0x5A)});  // one record and a half
  Bytes list = entries({entry(0x10101, 0x01, 1, "", "DISK"), entry(0x10102, 0x02, 0, "", "OLD")});
  fake.expectFixed(3, record);
  fake.expectFixed(7, ius);
  fake.expectEncoded(5, list);

  fcp_probe_status st;
  EXPECT_EQ(fcpProbeStatusRaw(kPort, &st), 0);
  EXPECT_EQ(st.record.rc, 0);
  EXPECT_EQ(st.record.size, 80u);
  EXPECT_EQ(recordBytes(st.record), record);
  EXPECT_EQ(st.iu_rc, 0);
  EXPECT_EQ(st.iu_capacity, 2u * 116);
  EXPECT_EQ(st.iu_size, 174u);
  ASSERT_NE(st.iu_list, nullptr);
  EXPECT_EQ(Bytes(st.iu_list, st.iu_list + ius.size()), ius);
  EXPECT_EQ(st.entry_rc, 2);
  ASSERT_NE(st.entries, nullptr);
  EXPECT_EQ(Bytes(st.entries[0].raw, st.entries[0].raw + list.size()), list);
  expectSentFixed(0, 3, be32({kPort}), 80);
  expectSentFixed(1, 7, be32({kPort}), 232);
  fcpProbeStatusFree(&st);
  EXPECT_EQ(st.iu_list, nullptr);
  EXPECT_EQ(st.entries, nullptr);
}

// Replies that are not a whole record end the query after the first exchange
// and come back untouched, whatever the size the platform claims.
struct RecordOnlyCase {
  const char *name;
  int result;
  Bytes reply;
  int64_t reply_len;
  uint32_t size;  // what the query reports
};

class ProbeStatusRawRecordOnlyTest : public ProbePortTest,
                                     public ::testing::WithParamInterface<RecordOnlyCase> {};

TEST_P(ProbeStatusRawRecordOnlyTest, AsksNothingMoreAndKeepsTheReplyAsItCame) {
  const RecordOnlyCase &c = GetParam();
  fake.expectFixed(3, c.reply, c.result, c.reply_len);
  fcp_probe_status st;
  EXPECT_EQ(fcpProbeStatusRaw(kPort, &st), 0);
  EXPECT_EQ(st.record.rc, c.result);
  EXPECT_EQ(st.record.size, c.size);
  Bytes expected = c.reply;
  expected.resize(80, 0);
  EXPECT_EQ(recordBytes(st.record), expected);
  EXPECT_EQ(st.iu_capacity, 0u);
  EXPECT_EQ(st.iu_list, nullptr);
  EXPECT_EQ(st.entry_rc, 0);
  EXPECT_EQ(st.entries, nullptr);
  EXPECT_EQ(fake.sent_fixed.size(), 1u);
  EXPECT_TRUE(fake.sent_encoded.empty());
  fcpProbeStatusFree(&st);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeStatusRawRecordOnlyTest,
    ::testing::Values(RecordOnlyCase{"ErrorReply", 0, be32({0xFFFFFFFE, 0x12345678}), -1, 8},
                      RecordOnlyCase{"FailedExchange", -3, {}, -1, 80},
                      RecordOnlyCase{"FailedAndEmpty", -1, {}, 0, 0},
                      RecordOnlyCase{"ShortRecord", 0, Bytes(40, 0x11), -1, 40},
                      RecordOnlyCase{"SizeBeyondTheBytes", 0, Bytes(12, 0x22), 96, 96}),
    CaseName());

TEST_F(ProbePortTest, ProbeStatusRawAsksForNoListTheRecordDoesNotAnnounce) {
  fake.expectFixed(3, portInfo(PortInfo{}));
  fcp_probe_status st;
  EXPECT_EQ(fcpProbeStatusRaw(kPort, &st), 0);
  EXPECT_EQ(st.iu_capacity, 0u);
  EXPECT_EQ(st.iu_list, nullptr);
  EXPECT_EQ(st.entries, nullptr);
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "ipcSendRcv(3)"));
  fcpProbeStatusFree(&st);
}

TEST_F(ProbePortTest, ProbeStatusRawKeepsTheResultOfAFailedIuExchangeAndStillAsksTheEntries) {
  PortInfo p;
  p.outstanding_ius = 1;
  p.data_entry_count = -1;  // any non-zero count asks
  fake.expectFixed(3, portInfo(p));
  fake.expectFixed(7, {}, -2);
  fake::EncodedExchange x;
  x.opcode = 5;
  x.send_result = -4;
  fake.expectEncoded(x);
  fcp_probe_status st;
  EXPECT_EQ(fcpProbeStatusRaw(kPort, &st), 0);
  EXPECT_EQ(st.iu_rc, -2);
  EXPECT_EQ(st.iu_capacity, 116u);
  EXPECT_EQ(st.iu_list, nullptr);
  EXPECT_EQ(st.entry_rc, -4);
  EXPECT_EQ(st.entries, nullptr);
  fcpProbeStatusFree(&st);
}

TEST_F(ProbePortTest, ProbeStatusRawWithoutMemoryForTheIusStopsBeforeTheEntries) {
  PortInfo p;
  p.outstanding_ius = 3;
  p.data_entry_count = 1;
  fake.expectFixed(3, portInfo(p));
  fake.failAllocation(1);
  fcp_probe_status st;
  EXPECT_EQ(fcpProbeStatusRaw(kPort, &st), -1);
  EXPECT_EQ(st.record.size, 80u);
  EXPECT_EQ(st.iu_list, nullptr);
  EXPECT_EQ(st.entries, nullptr);
  EXPECT_TRUE(fake.sent_encoded.empty());
  fcpProbeStatusFree(&st);
}

// The same rows: a reply, and the size the query reports for it.
using PortRecordRawCase = RecordOnlyCase;

class PortRecordRawTest : public ProbePortTest,
                          public ::testing::WithParamInterface<PortRecordRawCase> {};

TEST_P(PortRecordRawTest, SendsOpcodeEightAndHandsBackTheReplyAsItCame) {
  const PortRecordRawCase &c = GetParam();
  fake.expectFixed(8, c.reply, c.result, c.reply_len);
  fcp_port_record r;
  std::memset(&r, 0xEE, sizeof r);
  std::string out = run([&] { fcpPortRecordRaw(8, kPort, &r); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(r.rc, c.result);
  EXPECT_EQ(r.size, c.size);
  Bytes expected = c.reply;
  expected.resize(80, 0);
  EXPECT_EQ(recordBytes(r), expected);
  expectSentFixed(0, 8, be32({kPort}), 80);
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "ipcSendRcv(8)"));
}

PortInfo wholePortRecord() {
  PortInfo p;
  p.port_status = 2;
  p.data_entry_count = 4;
  p.portnum = 7;
  p.outstanding_ius = 9;
  p.nodes_probed = 0xFFFF;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortRecordRawTest,
    ::testing::Values(PortRecordRawCase{"Whole", 0, portInfo(wholePortRecord()), -1, 80},
                      PortRecordRawCase{"ErrorReply", 0, be32({0xFFFFFFFD, 0}), -1, 8},
                      PortRecordRawCase{"Failed", -1, {}, -1, 80},
                      PortRecordRawCase{"Empty", 0, {}, 0, 0}),
    CaseName());

// ---------------------------------------------------------------------------
// fcpProbeShow
// ---------------------------------------------------------------------------

struct FailedStatusCase {
  const char *name;
  int result;
  int64_t reply_len;
  const char *trace;
};

class ProbeShowFailedStatusTest : public ProbePortTest,
                                  public ::testing::WithParamInterface<FailedStatusCase> {};

TEST_P(ProbeShowFailedStatusTest, PrintsOnlyTheBlankLinesAndTracesAtLevelFive) {
  fake.setLevel(5);
  fake.expectFixed(3, {}, GetParam().result, GetParam().reply_len);
  EXPECT_EQ(run([] { fcpProbeShow(kPort); }), "\n\n");
  expectSentFixed(0, 3, be32({kPort}), 80);
  ASSERT_EQ(fake.traces.size(), 1u);
  EXPECT_EQ(fake.traces[0].level, 5);
  EXPECT_EQ(fake.traces[0].text, GetParam().trace);
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "ipcSendRcv(3)",
                                      "isDebugLevelChanged", "log_debug(5)"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeShowFailedStatusTest,
    ::testing::Values(FailedStatusCase{"Failed", -1, -1, "port =7, rc=-1, send_rcv_size = 80\n"},
                      FailedStatusCase{"FailedAndEmpty", -4, 0,
                                       "port =7, rc=-4, send_rcv_size = 0\n"},
                      FailedStatusCase{"Empty", 0, 0, "port =7, rc=0, send_rcv_size = 0\n"}),
    CaseName());

TEST_F(ProbePortTest, ProbeShowFailedStatusIsSilentInTheTraceBelowLevelFive) {
  fake.setLevel(4);
  fake.expectFixed(3, {}, -1);
  EXPECT_EQ(run([] { fcpProbeShow(kPort); }), "\n\n");
  EXPECT_TRUE(fake.traces.empty());
}

// Replies to opcode 3 that are not a whole record: never read as one.
struct ShortReplyCase {
  const char *name;
  Bytes reply;
  const char *out;
  std::vector<std::string> traces;
};

class ProbeShowShortReplyTest : public ProbePortTest,
                                public ::testing::WithParamInterface<ShortReplyCase> {};

TEST_P(ProbeShowShortReplyTest, PrintsOneMessageAndMakesNoFurtherRequest) {
  fake.setLevel(7);
  fake.expectFixed(3, GetParam().reply);
  EXPECT_EQ(run([] { fcpProbeShow(kPort); }), GetParam().out);
  EXPECT_EQ(fake.traceTexts(), GetParam().traces);
  for (const fake::TraceLine &t : fake.traces)
    EXPECT_EQ(t.level, 7);
  EXPECT_EQ(fake.sent_fixed.size(), 1u);
  EXPECT_TRUE(fake.sent_encoded.empty());
  EXPECT_TRUE(fake.allocations.empty());
}

PortInfo busyPort() {
  PortInfo p;
  p.data_entry_count = 3;
  p.outstanding_ius = 2;
  return p;
}

Bytes firstBytes(const Bytes &b, size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeShowShortReplyTest,
    ::testing::Values(
        ShortReplyCase{"NotFOrFlPort",
                       be32({0xFFFFFFFF, 0x12345678}),
                       "\n\n\n\tport 7 is not an FL_Port or an F_Port\n\n",
                       {"error_msg = 0xffffffff\n"}},
        ShortReplyCase{"LPortOffline",
                       be32({0xFFFFFFFE, 0}),
                       "\n\nport 7 an L_Port and it is offline.\n",
                       {"error_msg = 0xfffffffe\n"}},
        ShortReplyCase{"FPortOffline",
                       be32({0xFFFFFFFD, 0}),
                       "\n\nport 7 an F_Port and it is offline.\n",
                       {"error_msg = 0xfffffffd\n"}},
        ShortReplyCase{"UnknownError",
                       be32({5, 0}),
                       "\n\nport 7: the daemon's reply could not be used (error_msg = 5).\n",
                       {"error_msg = 0x5\n"}},
        ShortReplyCase{"StatusOnly",
                       be32({0xFFFFFFFF}),
                       "\n\nport 7: the daemon's reply could not be used (4 bytes).\n",
                       {}},
        ShortReplyCase{"OneByteShortOfARecord",
                       firstBytes(portInfo(busyPort()), 79),
                       "\n\nport 7: the daemon's reply could not be used (79 bytes).\n",
                       {}}),
    CaseName());

struct PortKindCase {
  uint32_t port_status;
  const char *port_line;
};

class ProbeShowRecordTest : public ProbePortTest,
                            public ::testing::WithParamInterface<PortKindCase> {};

TEST_P(ProbeShowRecordTest, PrintsThePortKindAndEveryCounter) {
  PortInfo p;
  p.port_status = GetParam().port_status;
  p.probestate = 6;
  p.pmap[0] = 0x1;
  p.pmap[1] = 0x80000000;
  p.pmap[2] = 0xFFFFFFFF;
  p.pmap[3] = 0xABC;
  p.updatepmap[0] = 0x10;
  p.updatepmap[3] = 0x12345678;
  p.probing_tov = -7;
  p.probing_count = 8;
  p.probing_next = 9;
  p.plogis = 2;
  p.prlis = 3;
  p.inquiries = 4;
  p.logos = 40000;
  p.nodes_probed = 65535;
  fake.expectFixed(3, portInfo(p));
  EXPECT_EQ(run([] { fcpProbeShow(kPort); }),
            std::string("\n\n") + GetParam().port_line +
                "nodes probed:        65535      \n"
                "successful PLOGIs:   2          \n"
                "successful PRLIs:    3          \n"
                "successful INQUIRies:4          \n"
                "successful LOGOs:    40000      \n"
                "outstanding IUs:     0          \n"
                "probing state:       6          \n"
                "probing TOV:         -7         \n"
                "probing count:       8          \n"
                "probing next:        9          \n"
                "pmap:                0x00000001, 0x80000000, 0xffffffff, 0x00000abc\n"
                "update map:          0x00000010, 0x00000000, 0x00000000, 0x12345678\n"
                "\n"
                "\nlist of devices(may include old devices on the loop):\n");
  // No IUs and no devices announced: opcode 3 only.
  EXPECT_EQ(fake.sent_fixed.size(), 1u);
  EXPECT_TRUE(fake.sent_encoded.empty());
  EXPECT_TRUE(fake.allocations.empty());
}

// Only 1 is an F_Port.
INSTANTIATE_TEST_SUITE_P(Kinds, ProbeShowRecordTest,
                         ::testing::Values(PortKindCase{1, "port 7 is F-Port and it is online.\n"},
                                           PortKindCase{2, "port 7 is L-Port and it is online.\n"},
                                           PortKindCase{0,
                                                        "port 7 is L-Port and it is online.\n"}));

TEST_F(ProbePortTest, ProbeShowShowsTheIusThatArrivedAndMakesEveryRequestFirst) {
  PortInfo p;
  p.outstanding_ius = 5;
  p.data_entry_count = 1;
  fake.expectFixed(3, portInfo(p));
  // Three whole records and part of a fourth.
  Bytes ius = cat({iu(0xA1, 0x11), iu(0xA2, 0xFFFFFFFF), iu(0xA3, 0), Bytes(50, 0x44)});
  fake.expectFixed(7, ius);
  fake.expectEncoded(5, entry(0x10e8, 0xe8, 1, "", "DISK"));

  std::string out = run([] { fcpProbeShow(kPort); });
  EXPECT_THAT(out, HasSubstr("outstanding IUs:     5          \n"));
  EXPECT_EQ(after(out, "update map:"),
            "\n"
            "<iu_show 000000a1>\niu_apps_private = 0x11\n"
            "<iu_show 000000a2>\niu_apps_private = 0xffffffff\n"
            "<iu_show 000000a3>\niu_apps_private = 0x0\n"
            "\nlist of devices(may include old devices on the loop):\n"
            "0x10e8: DISK\n"
            "\n\n");
  expectSentFixed(1, 7, be32({kPort}), 5 * 116);
  EXPECT_THAT(fake.iu_shown, ElementsAre(iu(0xA1, 0x11), iu(0xA2, 0xFFFFFFFF), iu(0xA3, 0)));
  // Opcodes 3, 7, 5 in that order, all before the first IU is shown; the IU
  // buffer goes back before the device list.
  EXPECT_THAT(callsLike({"ipcSendRcv", "zebIpcSendRcv", "malloc(580)", "iu_show", "free(block)"}),
              ElementsAre("ipcSendRcv(3)", "malloc(580)", "ipcSendRcv(7)", "zebIpcSendRcv(5)",
                          "iu_show", "iu_show", "iu_show", "free(block)", "free(block)"));
}

struct UnusableIuCase {
  const char *name;
  int result;
  Bytes reply;
};

class ProbeShowUnusableIuTest : public ProbePortTest,
                                public ::testing::WithParamInterface<UnusableIuCase> {};

TEST_P(ProbeShowUnusableIuTest, LeavesOutTheIuLinesAndReleasesTheBufferOnce) {
  PortInfo p;
  p.outstanding_ius = 5;
  fake.expectFixed(3, portInfo(p));
  fake.expectFixed(7, GetParam().reply, GetParam().result);
  std::string out = run([] { fcpProbeShow(kPort); });
  EXPECT_THAT(out, HasSubstr("outstanding IUs:     5          \n"));
  EXPECT_EQ(after(out, "update map:"), std::string("\n") + kDeviceHeader);
  EXPECT_TRUE(fake.iu_shown.empty());
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "free(block)"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeShowUnusableIuTest,
                         ::testing::Values(UnusableIuCase{"Failed", -1, {}},
                                           UnusableIuCase{"Empty", 0, {}},
                                           UnusableIuCase{"LessThanARecord", 0, Bytes(50, 1)}),
                         CaseName());

TEST_F(ProbePortTest, ProbeShowStopsSilentlyWithoutMemoryForTheIus) {
  PortInfo p;
  p.outstanding_ius = 2;
  p.data_entry_count = 3;
  fake.expectFixed(3, portInfo(p));
  fake.failAllocation(1);
  EXPECT_EQ(run([] { fcpProbeShow(kPort); }), "\n\n");
  EXPECT_THAT(fake.calls,
              ElementsAre("getMySwitch", "myNode", "ipcSendRcv(3)", "malloc(232)=NULL"));
}

// The device part of the display, after its header line.
struct DeviceCase {
  const char *name;
  int32_t announced;
  bool fetched;  // an opcode 5 request is expected
  fake::EncodedExchange reply;
  const char *devices;
};

fake::EncodedExchange listReply(Bytes payload, int send_result = 0) {
  fake::EncodedExchange x;
  x.opcode = 5;
  x.payload = std::move(payload);
  x.send_result = send_result;
  return x;
}

const Bytes kSixEntries = entries({
    entry(0x100, 0x01, 1, "", "first"),
    entry(0x200, 0x02, 0, "", "status zero"),
    entry(0x300, 0x03, 3, "", "status three"),
    entry(0x400, 0x04, 1, "", "fourth"),
    entry(0x500, 0x05, 1, "", "beyond the count"),
    entry(0x600, 0x06, 1, "", "also beyond"),
});

class ProbeShowDevicesTest : public ProbePortTest,
                             public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(ProbeShowDevicesTest, ShowsTheValidEntriesWithinTheCountAndTheList) {
  PortInfo p;
  p.data_entry_count = GetParam().announced;
  fake.expectFixed(3, portInfo(p));
  if (GetParam().fetched)
    fake.expectEncoded(GetParam().reply);
  std::string out = run([] { fcpProbeShow(kPort); });
  EXPECT_EQ(after(out, "list of devices"), GetParam().devices);
  EXPECT_EQ(fake.sent_encoded.size(), GetParam().fetched ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeShowDevicesTest,
    ::testing::Values(DeviceCase{"NoneAnnounced", 0, false, {}, ""},
                      DeviceCase{"FourOfSix", 4, true, listReply(kSixEntries),
                                 "0x100: first\n0x400: fourth\n\n\n"},
                      DeviceCase{"SixAnnouncedTwoHeld", 6, true,
                                 listReply(entries({entry(0xa, 1, 1, "", "one"),
                                                    entry(0xb, 2, 1, "", "two")})),
                                 "0xa: one\n0xb: two\n\n\n"},
                      DeviceCase{"NegativeCount", -1, true, listReply(kSixEntries), "\n\n"},
                      DeviceCase{"ListFailed", 3, true, listReply({}, -5), ""},
                      DeviceCase{"EmptyList", 3, true, listReply({}), ""},
                      DeviceCase{"ListShorterThanAnEntry", 3, true, listReply(Bytes(100, 1)), ""},
                      DeviceCase{"NameOfTwentyEightWithoutNul", 1, true,
                                 listReply(entry(0xcafe, 1, 1, "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01")),
                                 "0xcafe: ABCDEFGHIJKLMNOPQRSTUVWXYZ01\n\n\n"}),
    CaseName());

// ---------------------------------------------------------------------------
// fcpPortInfoShow
// ---------------------------------------------------------------------------

PortInfo infoRecord(int32_t count) {
  PortInfo p;
  p.port_status = 0x2;
  p.data_entry_count = count;
  p.portnum = 7;
  p.probestate = -1;
  p.pmap[0] = 0xF;
  p.pmap[3] = 0x80000000;
  p.updatepmap[1] = 0xAB;
  p.outstanding_ius = 65535;
  p.probing_tov = 99;  // not shown here
  p.probing_count = 98;
  p.probing_next = 97;
  p.plogis = 1;
  p.prlis = 2;
  p.inquiries = 3;
  p.logos = 4;
  p.nodes_probed = 5;
  return p;
}

std::string infoLines(int32_t count) {
  return "\n\n"
         "port_status: 0x2\n"
         "data_entry_count: " +
         std::to_string(count) +
         "\n"
         "portnum: 7\n"
         "probestate: -1\n"
         "pmap: [0xf][0x0][0x0][0x80000000]\n"
         "updatepmap: [0x0][0xab][0x0][0x0]\n"
         "nodes probed:\t\t5\n"
         "successful PLOGIs:\t1\n"
         "successful PRLIs:\t2\n"
         "successful INQUIRies:\t3\n"
         "successful LOGOs:\t4\n"
         "outstanding IUs:\t65535\n";
}

// An fcp_rls_entry: alpa, valid, six counters.
Bytes rlsEntry(uint8_t alpa, uint32_t first_counter) {
  return cat({Bytes{alpa, 1, 0, 0, 0, 0, 0, 0}, be32({first_counter, 0, 0, 0, 0, 0})});
}

TEST_F(ProbePortTest, PortInfoShowPrintsTheRecordEveryEntryAndTheLinkErrorTable) {
  fake.expectFixed(8, portInfo(infoRecord(3)));
  fake.expectEncoded(5, entries({entry(0x10101, 0x01, 1, "dtl", "DISK A"),
                                 entry(0x202e8, 0xe8, 3, "gone", "OLD DISK"),
                                 entry(0x30303, 0x03, 1, "", "TAPE")}));
  fake.expectFixed(6, rlsEntry(0x01, 0xFFFFFFFF));
  EXPECT_EQ(run([] { fcpPortInfoShow(kPort); }),
            infoLines(3) +
                "0x10101: DISK A\n"
                "0x1: dtl\n"
                "alpa=e8:invalid status=3\n"
                "0x30303: TAPE\n"
                "0x3: \n"
                "\n\n"
                "\n       link fail   loss sync   loss sig   prtc err   bad word   crc err\n"
                "0x 1          -1           0          0          0          0         0\n"
                "\n");
  expectSentFixed(0, 8, be32({kPort}), 80);
  expectSentFixed(1, 6, be32({kPort}), 3 * 32);
  EXPECT_EQ(fake.sent_encoded.at(0).arg, be32({static_cast<uint32_t>(kPort)}));
  EXPECT_THAT(callsLike({"ipcSendRcv", "zebIpcSendRcv"}),
              ElementsAre("ipcSendRcv(8)", "zebIpcSendRcv(5)", "ipcSendRcv(6)"));
  EXPECT_TRUE(fake.traces.empty());
}

struct InfoFailureCase {
  const char *name;
  int result;
  Bytes reply;
  const char *out;
};

class PortInfoShowFailureTest : public ProbePortTest,
                                public ::testing::WithParamInterface<InfoFailureCase> {};

TEST_P(PortInfoShowFailureTest, PrintsOneLineAndNoTable) {
  fake.expectFixed(8, GetParam().reply, GetParam().result);
  EXPECT_EQ(run([] { fcpPortInfoShow(kPort); }), GetParam().out);
  EXPECT_EQ(fake.sent_fixed.size(), 1u);
  EXPECT_TRUE(fake.sent_encoded.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortInfoShowFailureTest,
    ::testing::Values(InfoFailureCase{"Failed", -1, {}, "\n\nport =7, rc=-1, send_rcv_size = 80\n"},
                      InfoFailureCase{"Empty", 0, {}, "\n\nport =7, rc=0, send_rcv_size = 0\n"},
                      InfoFailureCase{"ErrorReply", 0, be32({0xFFFFFFFF, 0}),
                                      "\n\nsend_rcv_size=8\n"},
                      InfoFailureCase{"OneByteShort", 0, firstBytes(portInfo(infoRecord(3)), 79),
                                      "\n\nsend_rcv_size=79\n"}),
    CaseName());

// What follows the record lines: the devices, then the link error table
// asked for with the record's own count.
struct InfoDevicesCase {
  const char *name;
  int32_t announced;
  bool fetched;
  fake::EncodedExchange reply;
  const char *devices;
  const char *table;
};

class PortInfoShowDevicesTest : public ProbePortTest,
                                public ::testing::WithParamInterface<InfoDevicesCase> {};

TEST_P(PortInfoShowDevicesTest, ShowsTheEntriesThenTheTableForTheRecordsCount) {
  const InfoDevicesCase &c = GetParam();
  fake.expectFixed(8, portInfo(infoRecord(c.announced)));
  if (c.fetched)
    fake.expectEncoded(c.reply);
  if (c.announced > 0)
    fake.expectFixed(6, {});  // the table's own exchange answers with nothing
  EXPECT_EQ(run([] { fcpPortInfoShow(kPort); }), infoLines(c.announced) + c.devices + c.table);
  EXPECT_EQ(fake.sent_encoded.size(), c.fetched ? 1u : 0u);
  if (c.announced > 0)
    expectSentFixed(1, 6, be32({kPort}), static_cast<uint32_t>(c.announced) * 32);
}

const char kEmptyTable[] = "fcpRlsDbgInfoShow: rc = 0, send_rcv_size = 0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, PortInfoShowDevicesTest,
    ::testing::Values(
        InfoDevicesCase{"NoneAnnounced", 0, false, {}, "", "node count = 0\n"},
        InfoDevicesCase{
            "TenAnnouncedFourHeld", 10, true,
            listReply(entries({entry(1, 0x01, 1, "a", "n1"), entry(2, 0x02, 0, "", ""),
                               entry(3, 0x03, 1, "c", "n3"), entry(4, 0x04, 0xff, "", "")})),
            "0x1: n1\n0x1: a\nalpa=2:invalid status=0\n0x3: n3\n0x3: c\n"
            "alpa=4:invalid status=ff\n\n\n",
            kEmptyTable},
        InfoDevicesCase{"ListFailed", 3, true, listReply({}, -5), "", kEmptyTable},
        InfoDevicesCase{"EmptyList", 3, true, listReply({}), "", kEmptyTable},
        InfoDevicesCase{"ListShorterThanAnEntry", 3, true, listReply(Bytes(100, 1)), "",
                        kEmptyTable},
        InfoDevicesCase{"NegativeCount", -2, true, listReply(kSixEntries), "\n\n",
                        "node count = -2\n"}),
    CaseName());

TEST_F(ProbePortTest, PortInfoShowStopsADetailTextWithoutNulAtTheEndOfItsEntry) {
  // No NUL from detail_text to the end of the entry: the text stops there,
  // neither running into the next entry nor, for the last one, off the list.
  Bytes unterminated = entry(0x42, 0x42, 1, "", "");
  std::fill(unterminated.begin() + 8, unterminated.end(), 'Q');
  fake.expectFixed(8, portInfo(infoRecord(2)));
  fake.expectEncoded(5, entries({
                            unterminated,
                            entry(0x52525252, 0x52, 1, "", "R"),
                        }));
  fake.expectFixed(6, {});
  std::string out = run([] { fcpPortInfoShow(kPort); });
  std::string q28(28, 'Q'), q256(256, 'Q');
  EXPECT_EQ(after(out, "outstanding IUs:"),
            "0x42: " + q28 + "\n0x42: " + q256 + "\n0x52525252: R\n0x52: \n\n\n" + kEmptyTable);
}

// ---------------------------------------------------------------------------
// fcpPortDbgCtrl
// ---------------------------------------------------------------------------

struct DbgCtrlCase {
  const char *name;
  int result;
  Bytes reply;
  const char *out;
};

class PortDbgCtrlTest : public ProbePortTest, public ::testing::WithParamInterface<DbgCtrlCase> {};

TEST_P(PortDbgCtrlTest, PrintsOnlyWhenSomethingWentWrong) {
  fake.expectFixed(9, GetParam().reply, GetParam().result);
  EXPECT_EQ(run([] { fcpPortDbgCtrl(kPort, -6); }), GetParam().out);
  expectSentFixed(0, 9, be32({kPort, static_cast<uint32_t>(-6)}), 4);
  EXPECT_TRUE(fake.traces.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortDbgCtrlTest,
    ::testing::Values(DbgCtrlCase{"Done", 0, be32({0}), ""},
                      DbgCtrlCase{"DaemonError", 0, be32({5}), "error in disabling updates [5]\n"},
                      DbgCtrlCase{"NegativeError", 0, be32({0xFFFFFFFF}),
                                  "error in disabling updates [-1]\n"},
                      DbgCtrlCase{"ShortReply", 0, Bytes{0, 5}, "send_rcv_size=2\n"},
                      DbgCtrlCase{"Failed", -3, {}, "port =7, rc=-3, send_rcv_size = 4\n"},
                      DbgCtrlCase{"Empty", 0, {}, "port =7, rc=0, send_rcv_size = 0\n"}),
    CaseName());

// ---------------------------------------------------------------------------
// fcpIuRecordsRaw
// ---------------------------------------------------------------------------

TEST_F(ProbePortTest, IuRecordsRawOffersCountRecordsAndKeepsWhatArrived) {
  Bytes ius = cat({iu(0xA1, 0x11), iu(0xA2, 0x22)});
  fake.expectFixed(7, ius);
  fcp_reply_list r;
  EXPECT_EQ(fcpIuRecordsRaw(kPort, 3, &r), 0);
  expectSentFixed(0, 7, be32({kPort}), 348);
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "malloc(348)", "ipcSendRcv(7)"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.capacity, 348u);
  EXPECT_EQ(r.size, 232u);
  ASSERT_NE(r.raw, nullptr);
  EXPECT_EQ(Bytes(r.raw, r.raw + r.size), ius);
  fcpReplyListFree(&r);
}

TEST_F(ProbePortTest, IuRecordsRawAsksNothingForNoRecordsOrTooMany) {
  fcp_reply_list r;
  EXPECT_EQ(fcpIuRecordsRaw(kPort, 0, &r), 0);
  EXPECT_EQ(r.capacity, 0u);
  EXPECT_EQ(r.raw, nullptr);
  EXPECT_EQ(fcpIuRecordsRaw(kPort, 0x80000000u, &r), -1);
  EXPECT_EQ(fcpIuRecordsRaw(kPort, 40000000u, &r), -1);  // bytes past 32 bits
  fake.failAllocation(1);
  EXPECT_EQ(fcpIuRecordsRaw(kPort, 1, &r), -1);
  EXPECT_EQ(r.raw, nullptr);
  EXPECT_TRUE(fake.sent_fixed.empty());
}

TEST_F(ProbePortTest, IuRecordsRawKeepsAFailedResultWithoutTheMemory) {
  fake.expectFixed(7, {}, -2, 50);
  fcp_reply_list r;
  EXPECT_EQ(fcpIuRecordsRaw(kPort, 1, &r), 0);
  EXPECT_EQ(r.rc, -2);
  EXPECT_EQ(r.size, 50u);
  EXPECT_EQ(r.raw, nullptr);
  EXPECT_EQ(fake.liveBlocks(), 0u);
}

}  // namespace

// Both displays build the daemon's address before their first output.
struct AddressFirstCase {
  const char *name;
  int opcode;
  void (*display)(int32_t port);
};

class AddressBeforeOutputTest : public ProbePortTest,
                                public ::testing::WithParamInterface<AddressFirstCase> {};

TEST_P(AddressBeforeOutputTest, AsksForTheSwitchBeforeTheBlankLines) {
  fake.expectFixed(GetParam().opcode, {}, -1);
  EXPECT_EQ(run([] { GetParam().display(kPort); }).substr(0, 2), "\n\n");
  EXPECT_EQ(fake.stdoutAt("getMySwitch"), 0);
}

INSTANTIATE_TEST_SUITE_P(Displays, AddressBeforeOutputTest,
                         ::testing::Values(AddressFirstCase{"ProbeShow", 3, fcpProbeShow},
                                           AddressFirstCase{"PortInfoShow", 8, fcpPortInfoShow}),
                         CaseName());
