// SPDX-License-Identifier: Apache-2.0
// The daemon's answers, byte for byte, from a small scenario written for the
// cases; reply fixtures are big-endian bytes written out by hand.
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>

#include "bytes.h"
#include "fcp_sim.h"

namespace {

using fcphost::Request;
using fcphost::Response;
using fcptest::be32;
using fcptest::Bytes;
using fcptest::cat;

// Hands requests straight to a Daemon in this process, without a socket, and compares the reply
// bodies with bytes written out by hand. A request is either fixed, with the capacity of the
// caller's buffer, or encoded, and the reply tells whether it is to be encoded too. DaemonTest
// runs on one scenario with a frozen wall clock, MotionTest on an uptime clock that the test
// moves, and FaultTest builds a daemon for a given list of faults. The log, the counters and the
// fault counts live on in a daemon from one request to the next, so the order of requests within a
// test matters.
Request fixed(int opcode, Bytes body, uint32_t capacity) {
  Request r;
  r.opcode = opcode;
  r.body = std::move(body);
  r.capacity = capacity;
  return r;
}

// The capacity keeps its default here: the limit that AnyBytesGetAReplyThatFits checks applies to
// fixed requests.
Request encoded(int opcode, Bytes body) {
  Request r;
  r.opcode = opcode;
  r.encoded = true;
  r.body = std::move(body);
  return r;
}

// Reads a big-endian word: 01 80 03 02 gives 0x01800302. at() throws when the reply is too short,
// so the test fails instead of reading past the end. The casts come before the shifts so that a
// high byte of 0x80 or more does not land in the sign bit of an int.
uint32_t word(const Bytes &b, size_t off) {
  return static_cast<uint32_t>(b.at(off)) << 24 | static_cast<uint32_t>(b.at(off + 1)) << 16 |
         static_cast<uint32_t>(b.at(off + 2)) << 8 | b.at(off + 3);
}

// Port 1 gives its counters and probe fields distinct values, so that two swapped fields show up.
// Port 2 holds one device that answers, one off the loop (AL_PA 4) and one with an invalid status
// (AL_PA 0xe8). Ports 3 and 4 are offline, 5 is of another kind, and 6 overrides counts that would
// otherwise be derived. The log starts with two entries out of a capacity of four, so one INQUIRY
// with its two events fills it.
const char kScenario[] = R"({
  "switch": {"domain": 2},
  "ports": [
    {"port": 1, "kind": "F_Port", "probe": {"probestate": 4, "pmap": [1, 2, 3, "0xffffffff"],
      "updatepmap": [5, 6, 7, 8], "probing_tov": -1, "probing_count": 9, "probing_next": 10,
      "successful_plogis": 11, "successful_prlis": 12, "successful_inquiries": 13,
      "successful_logos": 14},
     "devices": [{"device_id": "0x020100", "alpa": 0, "detail": "N_Port",
       "rls": {"link_fail": 1, "loss_sync": 2, "loss_sig": 3, "prtc_err": 4, "bad_word": 5,
               "crc_err": "0xffffffff"},
       "inquiry": {"type": 0, "vendor": "ARRAYCO", "product": "FA-4200", "revision": "3.10"},
       "luns": [{"flat": 0}, {"flat": 1}]}]},
    {"port": 2, "kind": "L_Port",
     "ius": [{"apps_private": "0x11223344"}, {"apps_private": 2}, {"apps_private": 3}],
     "devices": [
       {"device_id": 33, "alpa": 1, "name": "exactly twenty-eight chars..",
        "rls": {"link_fail": 7}, "inquiry": {"raw": "01 80 03 02"}},
       {"device_id": 34, "alpa": 4, "on_loop": false, "detail": "gone",
        "inquiry": {"type": 0, "vendor": "V", "product": "P", "revision": "R"},
        "luns": [{"peripheral": 0}]},
       {"device_id": 35, "alpa": "0xe8", "status": 3, "rls": {"crc_err": 9},
        "inquiry": {"raw": "00"}}]},
    {"port": 3, "kind": "F_Port", "online": false},
    {"port": 4, "kind": "L_Port", "online": false},
    {"port": 5, "kind": "other"},
    {"port": 6, "kind": "L_Port", "probe": {"data_entry_count": 10, "outstanding_ius": 5}}
  ],
  "log": {"date": "2026-12-30", "capacity": 4, "entries": [
    {"time": "09:05:07.042", "event": "SndPLOGI", "port": 12, "file": 3, "line": 345,
     "args": [0, "0x1f", "0x100", "0xabc", "0xfedcba98"]},
    {"time": "09:05:08.000", "event": "ElsRsp", "port": 1}]},
  "device_types": [{"device_id": 33, "type": 1, "port": 2, "alpa": 1}, "0102030405060708"]
})";

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest()
      : daemon_(fcpsim::parseScenario(kScenario, "t.json"), [] {
          // The wall clock stands still, which makes the time of an appended log entry
          // predictable; LogControlAndDeviceEvents repeats these seconds and the 250 ms.
          return std::chrono::system_clock::from_time_t(1767085507) +
                 std::chrono::milliseconds(250);
        }) {}

  // Besides returning the body, checks the form of the reply: encoded for an encoded request, and
  // also for opcode 18, whose request is fixed but whose answer goes out encoded. Tests that
  // expect another form or kind call handle directly.
  Bytes ask(const Request &rq) {
    Response r = daemon_.handle(rq);
    EXPECT_EQ(r.kind, Response::Kind::Reply);
    EXPECT_EQ(r.encode, rq.encoded || rq.opcode == 18) << "opcode " << rq.opcode;
    return r.body;
  }
  Bytes ask(int opcode, Bytes body, uint32_t capacity) {
    return ask(fixed(opcode, std::move(body), capacity));
  }
  Bytes portReq(uint32_t port) { return be32({port}); }
  // An entry comes back in 88 bytes: a status word, 80 bytes of entry from offset 4, and at offset
  // 84 the cursor for the next call. The end of the log is a lone zero word.
  Bytes logNext(bool first, uint32_t cursor) {
    return ask(11, be32({first ? 1u : 0u, cursor}), 88);
  }

  fcpsim::Daemon daemon_;
};

// The request is a port word and one AL_PA byte, five bytes in all; the last case leaves the AL_PA
// out and is refused. Errors come back as a lone status word instead of the 32-byte record.
TEST_F(DaemonTest, RlsGetOfOneDevice) {
  Bytes req = cat({be32({1}), Bytes{0}});
  EXPECT_EQ(ask(1, req, 32), be32({0, 1, 2, 3, 4, 5, 0xffffffff, 0x020100}));
  struct {
    Bytes req;
    int32_t status;
  } cases[] = {
      {cat({be32({9}), Bytes{0}}), fcpsim::kStatusNoPort},
      {cat({be32({1}), Bytes{1}}), fcpsim::kStatusNoDevice},
      {cat({be32({2}), Bytes{4}}), fcpsim::kStatusNoDevice},     // gone from the loop
      {cat({be32({2}), Bytes{0xe8}}), fcpsim::kStatusNoDevice},  // invalid entry
      {be32({1}), fcpsim::kStatusBadRequest},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ask(1, c.req, 32), be32({static_cast<uint32_t>(c.status)}));
  }
}

// The reply holds the status, the next cursor, port, AL_PA, link_fail and crc_err. After port 2,
// AL_PA 1, the walk passes over the device off the loop and the invalid one, and ends with a lone
// 1. A cursor far past the end gives the same.
TEST_F(DaemonTest, RlsWalkVisitsReachableDevicesThenEnds) {
  uint32_t cursor = 0;
  Bytes r = ask(16, be32({cursor}), 24);
  EXPECT_EQ(r, be32({0, 1, 1, 0, 1, 0xffffffff}));
  r = ask(16, be32({word(r, 4)}), 24);
  EXPECT_EQ(r, be32({0, 2, 2, 1, 7, 0}));
  EXPECT_EQ(ask(16, be32({word(r, 4)}), 24), be32({1}));
  EXPECT_EQ(ask(16, be32({0xffffffff}), 24), be32({1}));
}

// The answer is a status word plus exactly the length asked for: 4 + 255 = 259 bytes, here four
// stored bytes and 251 zeros.
TEST_F(DaemonTest, InqDataIsStoredRecordPaddedToLength) {
  Bytes r = ask(2, be32({33, 255}), 259);
  ASSERT_EQ(r.size(), 259u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0, 0, 0, 0, 0x01, 0x80, 0x03, 0x02}));
  EXPECT_EQ(Bytes(r.begin() + 8, r.end()), Bytes(251, 0));
  // Adding the 4 status bytes to a length of 0xfffffffe wraps to 2 in 32 bits, which would seem to
  // fit; the request must be refused even with the largest capacity.
  struct {
    Bytes req;
    uint32_t capacity;
    int32_t status;
  } cases[] = {
      {be32({99, 255}), 259, fcpsim::kStatusNoDevice},
      {be32({35, 255}), 259, fcpsim::kStatusNoDevice},    // invalid entry, with data
      {be32({33, 255}), 258, fcpsim::kStatusBadRequest},  // does not fit the buffer
      {be32({33, 0xfffffffe}), 0xffffffff, fcpsim::kStatusBadRequest},
      {be32({33}), 259, fcpsim::kStatusBadRequest},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ask(2, c.req, c.capacity), be32({static_cast<uint32_t>(c.status)}));
  }
  // A device that is present but has no inquiry data gives a status of its own, different from
  // that of an unknown device.
  fcpsim::Daemon bare(fcpsim::parseScenario(
      R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0}]}]})",
      "t.json"));
  EXPECT_EQ(bare.handle(fixed(2, be32({1, 255}), 259)).body,
            be32({static_cast<uint32_t>(fcpsim::kStatusNoData)}));
}

TEST_F(DaemonTest, PortInfoRecord) {
  // Fourteen words, four bytes, probing_tov as a word at offset 60, then 16-bit fields from
  // probing_count on: 56 + 4 + 4 + 16 = 80 bytes. Opcodes 3 and 8 return the same record.
  Bytes want =
      cat({be32({1, 1, 1, 4, 1, 2, 3, 0xffffffff, 5, 6, 7, 8, 0, 0}), Bytes{0, 0, 0, 0},
           be32({0xffffffff}), Bytes{0, 9, 0, 10, 0, 11, 0, 12, 0, 13, 0, 14, 0, 1, 0, 0}});
  ASSERT_EQ(want.size(), 80u);
  EXPECT_EQ(ask(3, portReq(1), 80), want);
  EXPECT_EQ(ask(8, portReq(1), 80), want);
  // Counts the daemon derives, and the ones a scenario overrides.
  Bytes l = ask(3, portReq(2), 80);
  EXPECT_EQ(word(l, 0), 2u);         // port_status of an L_Port
  EXPECT_EQ(word(l, 4), 3u);         // data_entry_count
  EXPECT_EQ(l[56] << 8 | l[57], 3);  // outstanding_ius
  // The off-loop and the invalid device count as well, hence 3.
  EXPECT_EQ(l[76] << 8 | l[77], 3);  // nodes_probed
  Bytes o = ask(3, portReq(6), 80);
  // Port 6 has neither devices nor ius, so 10 and 5 can come from its probe settings alone.
  EXPECT_EQ(word(o, 4), 10u);
  EXPECT_EQ(o[56] << 8 | o[57], 5);
}

// Failures of these two opcodes take two words, the error code and a zero, not the lone status
// word of other opcodes. A port that does not exist is answered like one of another kind.
TEST_F(DaemonTest, PortInfoErrorReplies) {
  struct {
    uint32_t port;
    int32_t error;
  } cases[] = {{3, fcp_proto::kProbeFPortOffline},
               {4, fcp_proto::kProbeLPortOffline},
               {5, fcp_proto::kProbeNotFOrFlPort},
               {77, fcp_proto::kProbeNotFOrFlPort}};
  for (const auto &c : cases) {
    for (int opcode : {3, 8}) {
      EXPECT_EQ(ask(opcode, portReq(c.port), 80), be32({static_cast<uint32_t>(c.error), 0}))
          << "port " << c.port;
    }
  }
}

TEST_F(DaemonTest, DataEntries) {
  Bytes r = ask(encoded(5, portReq(2)));
  // One entry per device in scenario order, including the two that cannot be reached.
  ASSERT_EQ(r.size(), 3 * fcpsim::kDataEntrySize);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), cat({be32({33}), Bytes{1, 1, 0, 0}}));
  EXPECT_EQ(std::string(r.begin() + 16, r.begin() + 44), "exactly twenty-eight chars..");
  // The name fills its 28 bytes completely, so this checks that the byte after it is still zero.
  EXPECT_EQ(r[44], 0);
  const uint8_t *gone = r.data() + fcpsim::kDataEntrySize;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(gone + 8)), "gone");
  // Without a name in the scenario, the text is put together from the inquiry fields, padded with
  // spaces to 8, 16 and 4 characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(gone + 16), 28),
            "V       P               R   ");
  EXPECT_EQ(r[2 * fcpsim::kDataEntrySize + 4], 0xe8);
  EXPECT_EQ(r[2 * fcpsim::kDataEntrySize + 5], 3);
  // An unknown port gives an empty list here, not a status.
  EXPECT_TRUE(ask(encoded(5, portReq(77))).empty());
}

// The count and the list both cover the three devices of port 2, reachable or not. An element is
// 32 bytes: AL_PA, a reachable flag, six zero bytes and the six counters. The invalid device has
// crc_err 9 in the scenario, yet its counters go out as zeros.
TEST_F(DaemonTest, RlsCountAndList) {
  EXPECT_EQ(ask(4, portReq(2), 8), be32({0, 3}));
  EXPECT_EQ(ask(4, portReq(77), 8), be32({static_cast<uint32_t>(fcpsim::kStatusNoPort), 0}));
  Bytes list = ask(6, portReq(2), 3 * 32);
  Bytes want =
      cat({Bytes{1, 1, 0, 0, 0, 0, 0, 0}, be32({7, 0, 0, 0, 0, 0}), Bytes{4, 0, 0, 0, 0, 0, 0, 0},
           be32({0, 0, 0, 0, 0, 0}), Bytes{0xe8, 0, 0, 0, 0, 0, 0, 0}, be32({0, 0, 0, 0, 0, 0})});
  EXPECT_EQ(list, want);
  // Only whole elements that fit the buffer offered.
  EXPECT_EQ(ask(6, portReq(2), 2 * 32 + 31), Bytes(want.begin(), want.begin() + 64));
  EXPECT_TRUE(ask(6, portReq(77), 64).empty());
}

TEST_F(DaemonTest, IuRecordsFitTheBuffer) {
  // 332 bytes hold two records of 116 and leave 100 over, so the third record is dropped whole.
  // apps_private sits at offset 64 of a record.
  Bytes r = ask(7, portReq(2), 2 * 116 + 100);
  ASSERT_EQ(r.size(), 2 * 116u);
  EXPECT_EQ(word(r, 64), 0x11223344u);
  EXPECT_EQ(word(r, 116 + 64), 2u);
  EXPECT_EQ(ask(7, portReq(2), 3 * 116).size(), 3 * 116u);
}

// The flag set by opcode 9 is read back at offset 48 of the port record. Values other than 0 and 1
// are refused, and so is an unknown port, with a different status.
TEST_F(DaemonTest, PortDbgCtrlShowsInRecord) {
  EXPECT_EQ(ask(9, be32({1, 1}), 4), be32({0}));
  EXPECT_EQ(word(ask(8, portReq(1), 80), 48), 1u);
  EXPECT_EQ(ask(9, be32({1, 0}), 4), be32({0}));
  EXPECT_EQ(word(ask(8, portReq(1), 80), 48), 0u);
  EXPECT_EQ(ask(9, be32({1, 2}), 4), be32({static_cast<uint32_t>(fcpsim::kStatusBadRequest)}));
  EXPECT_EQ(ask(9, be32({77, 1}), 4), be32({static_cast<uint32_t>(fcpsim::kStatusNoPort)}));
}

TEST_F(DaemonTest, LogWalkWithCursor) {
  // With the first flag set the cursor must be ignored, so a meaningless one is sent.
  Bytes first = logNext(true, 0xdeadbeef);
  Bytes want = cat({be32({0}), be32({7, 5, 9, 30, 11, 126, 3, 363, 0, 0, 0}),
                    be32({42, 1, 12, 0x03000159, 0, 0x1f, 0x100, 0xabc, 0xfedcba98, 1})});
  EXPECT_EQ(first, want);
  Bytes second = logNext(false, word(first, 84));
  EXPECT_EQ(word(second, 4 + 48), 9u);  // ElsRsp
  EXPECT_EQ(logNext(false, word(second, 84)), be32({0}));
  // The first flag takes 0 or 1; a 2 is refused.
  EXPECT_EQ(ask(11, be32({2, 0}), 88), be32({static_cast<uint32_t>(fcpsim::kStatusBadRequest)}));
}

TEST_F(DaemonTest, LogControlAndDeviceEvents) {
  // A fresh INQUIRY appends its two events while logging is on.
  ask(17, be32({0, 1}), 255);
  ASSERT_EQ(daemon_.logSize(), 4u);
  // The scenario's entries have numbers 0 and 1, so the INQUIRY's two events are numbers 2 and 3.
  Bytes e = logNext(false, 2);
  std::time_t t = 1767085507;
  std::tm tm{};
  // The expected hour is worked out in local time, so the test passes in whatever time zone it
  // runs.
  localtime_r(&t, &tm);
  EXPECT_EQ(word(e, 4 + 8), static_cast<uint32_t>(tm.tm_hour));
  EXPECT_EQ(word(e, 4 + 44), 250u);                        // msec
  EXPECT_EQ(word(e, 4 + 48), 3u);                          // SndINQ
  EXPECT_EQ(word(e, 4 + 52), 1u);                          // port
  EXPECT_EQ(word(e, 4 + 56) >> 24, fcpsim::kSimScsiFile);  // file number
  EXPECT_EQ(word(e, 4 + 64), 0x020100u);                   // arg1: the device
  EXPECT_EQ(word(logNext(false, 3), 4 + 48), 4u);          // INQRsp

  // Off: nothing is appended; clear empties; on again: appended again.
  EXPECT_EQ(ask(12, be32({1}), 4), be32({0}));
  EXPECT_FALSE(daemon_.loggingEnabled());
  ask(fixed(18, be32({0x020100}), 2048));
  EXPECT_EQ(daemon_.logSize(), 4u);
  // Clearing while logging is off leaves the log empty until opcode 13 turns it on again, so the
  // next events found must come from the second opcode 18 request.
  EXPECT_EQ(ask(14, {}, 4), be32({0}));
  EXPECT_EQ(logNext(true, 0), be32({0}));
  EXPECT_EQ(ask(13, be32({1}), 4), be32({0}));
  ask(fixed(18, be32({0x020100}), 2048));
  Bytes r = logNext(true, 0);
  EXPECT_EQ(word(r, 4 + 48), 22u);                            // PrbMsg
  EXPECT_EQ(word(logNext(false, word(r, 84)), 4 + 48), 17u);  // AsyResp

  // A cursor taken before a clear still finds the entries after it.
  EXPECT_EQ(word(logNext(false, 1), 4 + 48), 22u);
  EXPECT_EQ(ask(14, be32({0}), 4), be32({static_cast<uint32_t>(fcpsim::kStatusBadRequest)}));
}

TEST_F(DaemonTest, LogKeepsItsCapacityDroppingOldest) {
  for (int i = 0; i < 3; ++i) {
    ask(17, be32({0, 1}), 255);
  }
  EXPECT_EQ(daemon_.logSize(), 4u);
  // Two entries from the scenario and six from three INQUIRYs make eight, numbered 0 to 7. The
  // last four stay, the oldest is number 4, and its cursor points to number 5.
  EXPECT_EQ(word(logNext(true, 0), 84), 5u);  // entries 1 to 4 have gone
}

// The largest log: generated, dumped whole by cursor, then kept at its
// capacity as entries come, the cursors going on from where they were.
TEST(DaemonLog, MillionEntriesWalkedByCursor) {
  const uint32_t n = 1000000;
  fcpsim::Daemon d(fcpsim::parseScenario(
      R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0,
           "inquiry": {"raw": "00"}}]}],
          "log": {"capacity": 1000000, "generate": {"count": 1000000, "events": [1, 2, 3]}}})",
      "t.json"));
  auto next = [&](bool first, uint32_t cursor) {
    return d.handle(fixed(11, be32({first ? 1u : 0u, cursor}), 88)).body;
  };
  Bytes e = next(true, 0);
  uint32_t seen = 0;
  // An entry takes 88 bytes and the end of the log 4, so the size ends the loop. Entry i has arg0
  // i, event i % 3 + 1 and next cursor i + 1, which exposes a skipped or repeated entry at once.
  while (e.size() == 88) {
    ASSERT_EQ(word(e, 4 + 60), seen) << "arg0";
    ASSERT_EQ(word(e, 4 + 48), seen % 3 + 1) << "event";
    ++seen;
    ASSERT_EQ(word(e, 84), seen) << "cursor";
    e = next(false, word(e, 84));
  }
  EXPECT_EQ(seen, n);
  EXPECT_EQ(e, be32({0}));
  // Two events (SndINQ, INQRsp) push the two oldest out.
  d.handle(fixed(17, be32({0, 1}), 255));
  EXPECT_EQ(d.logSize(), n);
  // Numbers 0 and 1 are gone, so the walk now starts at number 2, whose next cursor is 3. The new
  // events are numbers n and n + 1.
  EXPECT_EQ(word(next(true, 0), 84), 3u);
  EXPECT_EQ(word(next(false, 1), 84), 3u);  // a cursor from before the drop
  EXPECT_EQ(word(next(false, n), 4 + 48), 3u);
  EXPECT_EQ(word(next(false, n + 1), 4 + 48), 4u);
  EXPECT_EQ(next(false, n + 2), be32({0}));
  // Cleared, then filled again past the point where the ring wrapped.
  d.handle(fixed(14, {}, 4));
  EXPECT_EQ(next(true, 0), be32({0}));
  EXPECT_EQ(next(false, 5), be32({0}));
  d.handle(fixed(17, be32({0, 1}), 255));
  // The clear does not restart the numbers: the first event after it is number n + 2 and carries
  // cursor n + 3. The stale cursor 7 leads to the same entry.
  EXPECT_EQ(word(next(true, 0), 84), n + 3);
  EXPECT_EQ(word(next(false, 7), 84), n + 3);
  EXPECT_EQ(word(next(false, n + 3), 84), n + 4);
}

// A good answer is the bare inquiry data without a status word, cut to the capacity. The client
// therefore tells an error by its size of four bytes, which is why a capacity of 4 gives three
// bytes of data.
TEST_F(DaemonTest, ScsiInquiry) {
  Bytes r = ask(17, be32({0, 1}), 255);  // sel_b = AL_PA, sel_a = port
  ASSERT_EQ(r.size(), 36u);
  EXPECT_EQ(std::string(r.begin() + 8, r.end()), "ARRAYCO FA-4200         3.10");
  EXPECT_EQ(ask(17, be32({0, 1}), 10).size(), 10u);
  EXPECT_EQ(ask(17, be32({0, 1}), 4).size(), 3u);  // never a 4-byte answer
  struct {
    Bytes req;
    int32_t status;
  } cases[] = {
      {be32({0, 77}), fcpsim::kStatusNoPort},     {be32({9, 1}), fcpsim::kStatusNoDevice},
      {be32({0xe8, 2}), fcpsim::kStatusNoDevice}, {be32({4, 2}), fcpsim::kStatusNoData},
      {be32({1}), fcpsim::kStatusBadRequest},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ask(17, c.req, 255), be32({static_cast<uint32_t>(c.status)}));
  }
  // The device gone from the loop: the INQUIRY was sent and failed.
  EXPECT_EQ(word(logNext(false, 9), 4 + 48), 27u);  // SndINQFail
}

TEST_F(DaemonTest, ReportLuns) {
  // The header gives the list length in bytes, 16 for two LUNs of 8 bytes each; a flat LUN starts
  // with 0x40 and has its number in the next byte.
  EXPECT_EQ(ask(fixed(18, be32({0x020100}), 2048)),
            cat({be32({0, 16, 0}), Bytes{0x40, 0, 0, 0, 0, 0, 0, 0, 0x40, 1, 0, 0, 0, 0, 0, 0}}));
  // Device 34 has LUNs in the scenario but is off the loop, so it gives the same status as device
  // 33, which is reachable and has none.
  struct {
    uint32_t id;
    int32_t status;
  } cases[] = {{99, fcpsim::kStatusNoDevice},
               {35, fcpsim::kStatusNoDevice},
               {33, fcpsim::kStatusNoData},
               {34, fcpsim::kStatusNoData}};
  for (const auto &c : cases) {
    EXPECT_EQ(ask(fixed(18, be32({c.id}), 2048)), be32({static_cast<uint32_t>(c.status)}));
  }
}

TEST_F(DaemonTest, ReportLunsFitsTheCapacityAsEncoded) {
  // The capacity is measured against the encoded size, so the limits are taken from encodeMessage
  // on bodies of the same length: 4 bytes of status, 8 of header and 16 of LUNs.
  const size_t whole = fcphost::encodeMessage(Bytes(4 + 8 + 16)).size();
  const Bytes too_large = be32({static_cast<uint32_t>(fcpsim::kStatusTooLarge)});
  const size_t too_large_encoded = fcphost::encodeMessage(too_large).size();
  // The answer falls back in steps as the room shrinks: the full list, then the too-large status
  // encoded, then that status as four plain bytes, and below four bytes an empty body. handle is
  // called directly because ask would reject the plain form for opcode 18.
  struct {
    size_t capacity;
    Bytes body;
    bool encode;
  } cases[] = {
      {whole, cat({be32({0, 16, 0}), Bytes{0x40, 0, 0, 0, 0, 0, 0, 0, 0x40, 1, 0, 0, 0, 0, 0, 0}}),
       true},
      {whole - 1, too_large, true},
      {too_large_encoded, too_large, true},
      {too_large_encoded - 1, too_large, false},  // not even that fits encoded
      {3, {}, false},
  };
  for (const auto &c : cases) {
    Response r = daemon_.handle(fixed(18, be32({0x020100}), static_cast<uint32_t>(c.capacity)));
    EXPECT_EQ(r.body, c.body) << "capacity " << c.capacity;
    EXPECT_EQ(r.encode, c.encode) << "capacity " << c.capacity;
  }
}

TEST_F(DaemonTest, DevTypesAnswerAsManyAsSent) {
  // The number of 8-byte elements sent sets how many come back; their content, 0xaa here, does not
  // show in the answer. The scenario has two device types, so the third element is a filler from
  // the daemon.
  EXPECT_EQ(ask(encoded(15, Bytes(3 * 8, 0xaa))),
            cat({be32({33}), Bytes{1, 0, 2, 1}, Bytes{1, 2, 3, 4, 5, 6, 7, 8},
                 Bytes{0, 0, 0, 0, 0x1f, 3, 0, 0}}));
  EXPECT_TRUE(ask(encoded(15, {})).empty());
  // A body that is not whole elements is refused, not cut.
  const uint32_t bad = static_cast<uint32_t>(fcpsim::kStatusBadRequest);
  EXPECT_EQ(ask(encoded(15, Bytes(8 + 5, 0))), be32({bad}));
  EXPECT_EQ(ask(encoded(15, Bytes(7, 0))), be32({bad}));
  // Whole words are not whole elements either.
  EXPECT_EQ(ask(encoded(15, Bytes(4, 0))), be32({bad}));
  EXPECT_EQ(ask(encoded(15, Bytes(8 + 4, 0))), be32({bad}));
}

// The refusal keeps the form of the request, which ask checks: an encoded request gets its status
// encoded, a fixed one plain. Sending a known opcode in the wrong form is refused like an unknown
// opcode.
TEST_F(DaemonTest, BadRequestsGetStatusInTheFormExpected) {
  const uint32_t bad = static_cast<uint32_t>(fcpsim::kStatusBadRequest);
  EXPECT_EQ(ask(0, {}, 4), be32({bad}));
  EXPECT_EQ(ask(10, be32({1}), 4), be32({bad}));
  EXPECT_EQ(ask(19, {}, 64), be32({bad}));
  EXPECT_EQ(ask(encoded(99, {})), be32({bad}));
  EXPECT_EQ(ask(encoded(3, portReq(1))), be32({bad}));  // a fixed opcode sent encoded
  EXPECT_EQ(ask(5, portReq(1), 264), be32({bad}));      // an encoded one sent fixed
  // An answer larger than the buffer offered is never sent.
  EXPECT_EQ(ask(3, portReq(1), 40), be32({static_cast<uint32_t>(fcpsim::kStatusTooLarge)}));
  // Three bytes cannot hold even the status word, so the body is empty.
  EXPECT_TRUE(ask(3, portReq(1), 3).empty());
}

TEST_F(DaemonTest, AnyBytesGetAReplyThatFits) {
  // The fixed seed repeats the same requests on every run, and plain remainders are used because
  // the standard's distributions may differ between libraries.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    Request rq;
    rq.opcode = static_cast<int>(rng() % 21);
    rq.encoded = rng() % 4 == 0;
    rq.body.resize(rng() % 12);
    for (auto &b : rq.body) {
      // About three quarters of the bytes are 0, 1 or 2, so that many requests name existing ports
      // and devices and get past the first checks.
      b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    }
    // Half the capacities are below 400, near the sizes of real answers; the others range over 32
    // bits.
    rq.capacity = rng() % 2 ? static_cast<uint32_t>(rng() % 400) : rng();
    Response r = daemon_.handle(rq);
    // Encoded requests are left out, as they carry no capacity to be held to.
    if (!rq.encoded) {
      size_t sent = r.encode ? fcphost::encodeMessage(r.body).size() : r.body.size();
      ASSERT_LE(sent, rq.capacity) << "opcode " << rq.opcode;
    }
  }
}

// Counters that move and things that go away, on a clock the test turns.
class MotionTest : public ::testing::Test {
 protected:
  // The uptime clock captures this and reads now_ms_ when called, so a test moves time by
  // assigning to it. No wall clock is passed.
  MotionTest()
      : daemon_(fcpsim::parseScenario(R"({
          "ports": [
            {"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0,
              "rls": {"link_fail": {"per_request": 3}, "loss_sync": {"value": 10, "per_second": 2.5},
                      "loss_sig": {"value": "0xfffffff0", "per_second": 16},
                      "prtc_err": {"per_second": 4294967295},
                      "bad_word": {"per_second": 0.001}, "crc_err": 7}}]},
            {"port": 2, "kind": "L_Port", "devices": [
              {"device_id": 2, "alpa": 1, "away": {"from": 10, "for": 5, "every": 20},
               "rls": {"crc_err": 5}, "inquiry": {"raw": "00"}},
              {"device_id": 3, "alpa": 2, "rls": {"crc_err": 6}}]},
            {"port": 3, "kind": "F_Port", "away": {"for": 1.5},
             "devices": [{"device_id": 4, "alpa": 0}]}]})",
                                      "t.json"),
                nullptr, [this] { return std::chrono::milliseconds(now_ms_); }) {}

  Bytes ask(int opcode, Bytes body, uint32_t capacity) {
    return daemon_.handle(fixed(opcode, std::move(body), capacity)).body;
  }
  Bytes rls(uint32_t port, uint8_t alpa) { return ask(1, cat({be32({port}), Bytes{alpa}}), 32); }
  // The walk's devices as port << 8 | AL_PA.
  std::vector<uint32_t> walk() {
    std::vector<uint32_t> seen;
    // An entry of the walk takes 24 bytes and the end 4. Port 2 with AL_PA 1 is collected as
    // 0x201.
    for (Bytes r = ask(16, be32({0}), 24); r.size() == 24; r = ask(16, be32({word(r, 4)}), 24)) {
      seen.push_back(word(r, 8) << 8 | word(r, 12));
    }
    return seen;
  }

  // Declared before daemon_, so it is already initialized if the daemon reads the clock while it
  // is constructed.
  int64_t now_ms_ = 0;
  fcpsim::Daemon daemon_;
};

TEST_F(MotionTest, CountersFollowUptimeAndRequestsAndWrap) {
  // Fractions are dropped: loss_sync at 999 ms is 10 + 2.4975, reported as 12. loss_sig starts 16
  // below 2^32 and gains 16 a second, so it reaches 0 at 1000 ms and 64 - 16 = 0x30 at 4000 ms.
  // link_fail depends on the number of reports and not on time: the first shows 0 and each later
  // one 3 more, so the cases must stay in this order.
  struct {
    int64_t ms;
    std::initializer_list<uint32_t> counters;  // the six, after the status word
  } cases[] = {
      {0, {0, 10, 0xfffffff0, 0, 0, 7}},
      {999, {3, 12, 0xffffffff, 4290672327u, 0, 7}},
      {1000, {6, 12, 0, 4294967295u, 0, 7}},  // loss_sig wrapped
      {4000, {9, 20, 0x30, 4294967292u, 0, 7}},
      // Past the 1000 s split: 0.001/s is 2 at 2500 s; 2^32-1 a second for 10^6 s is -10^6.
      {2500000, {12, 6260, 39984, 4294964796u, 2, 7}},
      {1000000000, {15, 2500010, 15999984, 4293967296u, 1000, 7}},
  };
  for (const auto &c : cases) {
    now_ms_ = c.ms;
    Bytes want = cat({be32({0}), be32(c.counters), be32({0x010100})});
    EXPECT_EQ(rls(1, 0), want) << c.ms << " ms";
  }
  // Every report steps the per-request counter: the list and the walk too.
  Bytes list = ask(6, be32({1}), 32);
  // Six reports came before, so link_fail is now 6 * 3 = 18; the list steps it again and the walk
  // shows 21.
  EXPECT_EQ(word(list, 8), 18u);
  Bytes walked = ask(16, be32({0}), 24);
  EXPECT_EQ(word(walked, 16), 21u);
  EXPECT_EQ(word(walked, 20), 7u);
}

TEST_F(MotionTest, DeviceAndPortGoAwayAndComeBack) {
  const Bytes no_port = be32({static_cast<uint32_t>(fcpsim::kStatusNoPort)});
  const Bytes no_device = be32({static_cast<uint32_t>(fcpsim::kStatusNoDevice)});
  // The device is away from 10 s for 5 s, and again 20 s later; the port is away for the first 1.5
  // s, once. The start of an absence belongs to it and the end does not: 10000 is away, 15000 is
  // back.
  struct {
    int64_t ms;
    bool device_here;  // port 2, AL_PA 1
    bool port_here;    // port 3
  } cases[] = {
      {0, true, false},    {1499, true, false},  {1500, true, true},
      {9999, true, true},  {10000, false, true}, {14999, false, true},
      {15000, true, true}, {30000, false, true}, {35000, true, true},
  };
  for (const auto &c : cases) {
    now_ms_ = c.ms;
    SCOPED_TRACE(std::to_string(c.ms) + " ms");
    // The device: off the loop meanwhile, its entry still listed.
    EXPECT_EQ(rls(2, 1).size(), c.device_here ? 32u : 4u);
    if (!c.device_here) {
      EXPECT_EQ(rls(2, 1), no_device);
    }
    Bytes list = ask(6, be32({2}), 64);
    ASSERT_EQ(list.size(), 64u);
    EXPECT_EQ(list[1], c.device_here ? 1 : 0);
    EXPECT_EQ(list[33], 1);
    EXPECT_EQ(ask(4, be32({2}), 8), be32({0, 2}));
    // The device's inquiry data is a single byte, which cannot be taken for the four-byte status
    // sent while it is away.
    EXPECT_EQ(ask(17, be32({1, 2}), 255).size(), c.device_here ? 1u : 4u);
    // The port: not present meanwhile.
    EXPECT_EQ(rls(3, 0).size(), c.port_here ? 32u : 4u);
    if (!c.port_here) {
      EXPECT_EQ(rls(3, 0), no_port);
      EXPECT_EQ(ask(4, be32({3}), 8), cat({no_port, be32({0})}));
      EXPECT_EQ(ask(3, be32({3}), 80).size(), 8u);
      // Looking up a device by its id fails as well while the port it sits on is away.
      EXPECT_EQ(ask(2, be32({4, 0}), 4), no_device);
    }
    // The walk goes by port and then by device, so whatever is back takes its old place in between
    // and not at the end.
    std::vector<uint32_t> want = {0x100};
    if (c.device_here) {
      want.push_back(0x201);
    }
    want.push_back(0x202);
    if (c.port_here) {
      want.push_back(0x300);
    }
    EXPECT_EQ(walk(), want);
  }
}

class FaultTest : public ::testing::Test {
 protected:
  // Puts the given JSON array into a small scenario and returns a new daemon, so the counts of
  // used faults start afresh.
  static fcpsim::Daemon make(const std::string &faults) {
    return fcpsim::Daemon(fcpsim::parseScenario(
        R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 7, "alpa": 0,
              "luns": [{"peripheral": 0}]}]},
             {"port": 2, "kind": "F_Port"}], "faults": )" +
            faults + "}",
        "t.json"));
  }
};

TEST_F(FaultTest, Actions) {
  auto d = make(R"([
      {"opcode": 4, "port": 1, "action": "no_reply"},
      {"opcode": 4, "port": 2, "action": "close"},
      {"opcode": 3, "port": 1, "action": "reply_bytes", "bytes": 6},
      {"opcode": 3, "port": 2, "action": "reply_bytes", "bytes": 82},
      {"opcode": 1, "action": "status", "status": -9},
      {"opcode": 6, "action": "garbage", "bytes": 40},
      {"opcode": 9, "action": "delay", "delay_ms": 2500},
      {"opcode": 18, "port": 1, "action": "status", "status": 5}])");
  EXPECT_EQ(d.handle(fixed(4, be32({1}), 8)).kind, Response::Kind::NoReply);
  EXPECT_EQ(d.handle(fixed(4, be32({2}), 8)).kind, Response::Kind::Close);
  // The normal record is cut to six bytes: port status 1 and the first half of the entry count.
  // The next fault makes it 82 bytes, two more than the buffer offered, so faults are not held to
  // the capacity.
  EXPECT_EQ(d.handle(fixed(3, be32({1}), 80)).body, (Bytes{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(d.handle(fixed(3, be32({2}), 80)).body.size(), 82u);
  EXPECT_EQ(d.handle(fixed(1, cat({be32({1}), Bytes{0}}), 32)).body,
            be32({0xfffffff7, 0, 0, 0, 0, 0, 0, 0x010100}));
  Response g = d.handle(fixed(6, be32({1}), 32));
  EXPECT_EQ(g.body.size(), 40u);
  EXPECT_FALSE(g.encode);
  Response slow = d.handle(fixed(9, be32({1, 0}), 4));
  // The delay is handed on in the response, and the answer itself is the normal one.
  EXPECT_EQ(slow.delay_ms, 2500u);
  EXPECT_EQ(slow.body, be32({0}));
  // Opcode 18 names a device: the fault matches the device's port.
  Response luns = d.handle(fixed(18, be32({7}), 2048));
  EXPECT_TRUE(luns.encode);
  EXPECT_EQ(word(luns.body, 0), 5u);
  // A status word, a header of 8 bytes and one LUN of 8 bytes: here too the body follows the
  // changed status.
  EXPECT_EQ(luns.body.size(), 4u + 8 + 8);
}

// Skip lets that many matching requests through, then times limits how often the fault acts. A
// fault that is still skipping already claims the request: in the second case the first request
// gets a normal reply, although the close fault behind it matches too. In the third, the fault for
// port 2 is passed over, as the requests name port 1.
TEST_F(FaultTest, SkipAndTimes) {
  using K = Response::Kind;
  struct {
    const char *faults;
    int opcode;
    Bytes body;
    std::vector<K> kinds;
  } cases[] = {
      {R"([{"opcode": 13, "action": "no_reply", "skip": 1, "times": 2}])",
       13,
       be32({1}),
       {K::Reply, K::NoReply, K::NoReply, K::Reply, K::Reply}},
      // A used-up fault leaves the request to the next one that matches.
      {R"([{"opcode": 13, "action": "no_reply", "skip": 1, "times": 2},
           {"opcode": 13, "action": "close"}])",
       13,
       be32({1}),
       {K::Reply, K::NoReply, K::NoReply, K::Close, K::Close}},
      {R"([{"opcode": 4, "port": 1, "action": "no_reply", "times": 1},
           {"opcode": 4, "port": 2, "action": "no_reply"},
           {"opcode": 4, "port": 1, "action": "close", "times": 1}])",
       4,
       be32({1}),
       {K::NoReply, K::Close, K::Reply}},
  };
  for (const auto &c : cases) {
    auto d = make(c.faults);
    std::vector<K> kinds;
    // The same request is repeated on one daemon, so position i shows what the faults do after i
    // earlier matches.
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      kinds.push_back(d.handle(fixed(c.opcode, c.body, 8)).kind);
    }
    EXPECT_EQ(kinds, c.kinds) << c.faults;
  }
}

// A recorded answer goes out as it was recorded, in the opcode's form, and
// only to the requests that name its port, AL_PA or device.
TEST_F(FaultTest, AnswerSendsTheRecordedBytesToWhatItNames) {
  auto d = make(R"([
      {"opcode": 1, "port": 1, "alpa": 0, "action": "answer", "raw": "fffffff7"},
      {"opcode": 2, "device_id": 7, "action": "answer", "raw": "ffffff00"},
      {"opcode": 4, "port": 2, "action": "answer", "raw": "00000000 00000009"},
      {"opcode": 18, "device_id": 7, "action": "answer", "raw": "fffffffa"},
      {"opcode": 17, "alpa": 3, "action": "answer", "raw": "0102"}])");
  EXPECT_EQ(d.handle(fixed(1, cat({be32({1}), Bytes{0}}), 32)).body, be32({0xfffffff7}));
  // Another AL_PA on the port gets the daemon's own answer.
  EXPECT_EQ(d.handle(fixed(1, cat({be32({1}), Bytes{5}}), 32)).body, be32({0xfffffffb}));
  EXPECT_EQ(d.handle(fixed(2, be32({7, 255}), 259)).body, be32({0xffffff00}));
  EXPECT_EQ(d.handle(fixed(2, be32({8, 255}), 259)).body, be32({0xfffffffb}));
  EXPECT_EQ(d.handle(fixed(4, be32({2}), 8)).body, be32({0, 9}));
  EXPECT_EQ(d.handle(fixed(4, be32({1}), 8)).body, be32({0, 1}));
  Response luns = d.handle(fixed(18, be32({7}), 2048));
  EXPECT_TRUE(luns.encode);
  EXPECT_EQ(luns.body, be32({0xfffffffa}));
  // The first word of this request is the AL_PA, 3, and the second the port. Port 2 has no
  // devices, so the two bytes can come from the recorded answer alone.
  Response inq = d.handle(fixed(17, be32({3, 2}), 255));
  EXPECT_FALSE(inq.encode);
  EXPECT_EQ(inq.body, (Bytes{1, 2}));
}

TEST(CaptureSchema, DebugFlagLogStateAndRawTimeWordsReachTheAnswers) {
  fcpsim::Daemon d(fcpsim::parseScenario(R"({
      "capture": {"time": "2026-12-30T09:00:00Z", "node": "redacted", "switch": 3,
                  "tool_version": "fcpdiag 1"},
      "ports": [{"port": 1, "kind": "F_Port", "probe": {"debug_flag": 1}}],
      "log": {"enabled": "unknown", "entries": [
        {"time": "01:02:03.004", "event": 1, "tm": [9, 8, 7, 6, 5, 4, 3, 2, 1, -3600, 77],
         "msec": 1234}]}})",
                                         "t.json"));
  // An unknown log state counts as enabled.
  EXPECT_TRUE(d.loggingEnabled());
  Bytes rec = d.handle(fixed(3, be32({1}), 80)).body;
  EXPECT_EQ(word(rec, 48), 1u);
  Bytes entry = d.handle(fixed(11, be32({1, 0}), 88)).body;
  ASSERT_EQ(entry.size(), 88u);
  std::vector<uint32_t> tm;
  for (size_t i = 0; i < 11; ++i) {
    tm.push_back(word(entry, 4 + 4 * i));
  }
  // The words given in tm go out as they are and take precedence over the time string; -3600
  // becomes 0xfffff1f0 in two's complement.
  EXPECT_EQ(tm, (std::vector<uint32_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0xfffff1f0, 77}));
  // The given msec replaces the 4 ms of the time string and is passed on even above 999.
  EXPECT_EQ(word(entry, 4 + 44), 1234u);
}

}  // namespace
