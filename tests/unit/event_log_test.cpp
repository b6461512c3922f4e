// SPDX-License-Identifier: Apache-2.0
// The event log: control requests, the dump, the entry line and event names.
#include <gmock/gmock.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>

#include "fake_platform.h"
#include "fcp.h"
#include "fcp_internal.h"
#include "fcp_wire.h"

using fake::be32;
using fake::Bytes;
using fake::cat;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

const char kHeader[] =
    "Time Stamp   Event          Port  file&lineno arg0     arg1     arg2     arg3     arg4    \n";
const char kRule[] =
    "======================================================================================\n";
// The columns are the time text padded to 13, the event name to 15, the port to 6, the file number
// to 3 and the line number to 9, then arg0 to arg3 in hex, each padded to 8 before its colon. Only
// padding separates the columns before arg0, so a value that fills its column touches the next
// one.
const char kExampleLine[] =
    "09:05:07.042 SndPLOGI       12    3  345      0       :1f      :100     :abc     :fedcba98\n";

// The example entry as the daemon sends it. The words the display does not
// read hold values no host tm could take (zone is a daemon pointer).
Bytes exampleWire(uint32_t cursor) {
  // These are 21 big-endian words, 84 bytes: 11 for the time stamp, then msec, event, port,
  // fileLine, the five arguments and the cursor. The time stamp starts with seconds, minutes and
  // hours, so 7, 5, 9 prints as 09:05:07. Only the cursor varies, and it is not printed, so every
  // entry built here prints as kExampleLine.
  return be32({7,          5,          9,          99,
               77,         0xFFFFFFFF, 12,         9999,
               0x80000000, 0x7FFFFFFF, 0xDEADBEEF,  // tm
               42,         1,          12,         (3u << 24) | 345,
               0,          0x1f,       0x100,      0xabc,
               0xfedcba98, cursor});
}

fcp_log_entry exampleEntry() {
  // Value initialization zeroes the other eight time stamp words and the cursor. The fields set
  // below match exampleWire, so the decoded wire form and this host form print the same line.
  fcp_log_entry e{};
  e.timeStamp[0] = 7;
  e.timeStamp[1] = 5;
  e.timeStamp[2] = 9;
  e.msec = 42;
  e.event = 1;
  e.port = 12;
  e.fileLine = (3u << 24) | 345;
  e.arg0 = 0;
  e.arg1 = 0x1f;
  e.arg2 = 0x100;
  e.arg3 = 0xabc;
  e.arg4 = 0xfedcba98;
  return e;
}

// The leading word brings the 84-byte entry to 88 bytes, the size of a full next-entry reply.
Bytes entryReply(const Bytes &entry) {
  return cat({be32({0x5A5A5A5A}), entry});  // the leading word is not examined
}

// This has the same bytes as kOk; the opcode it is queued for gives it meaning. For opcode 11 it
// ends the dump without printing a line, while for 12, 13 and 14 it reports success.
const Bytes kEndOfLog = be32({0});
const Bytes kOk = be32({0});

class EventLogTest : public FakePlatformTest {
 protected:
  std::vector<std::string> tracesAt(int level) const {
    std::vector<std::string> out;
    for (const auto &t : fake.traces) {
      if (t.level == level)
        out.push_back(t.text);
    }
    return out;
  }
  // Checks that sent request i was a next-entry query, opcode 11, carrying two words. In a dump,
  // request 0 is the disable, so the queries start at i = 1.
  void expectRequest(size_t i, uint32_t first, uint32_t cursor) {
    SCOPED_TRACE("request " + std::to_string(i));
    expectSentFixed(i, 11, be32({first, cursor}), 88);
  }
};

// ---------------------------------------------------------------------------
// fcpLogEnab, fcpLogDisab, fcpLogClear
// ---------------------------------------------------------------------------

struct CtrlOp {
  const char *name;
  int opcode;
  std::function<int()> call;  // fcpLogClear gives no result: 0 stands in
  // When false, the value from call is a placeholder and must not be compared with an expected
  // result.
  bool has_result;
  Bytes request;  // empty: no body
  // Trace text written at level 4 before the exchange. exit_lines holds what follows it, and stays
  // empty for an operation that traces no exit.
  std::vector<std::string> entry_lines;
  std::vector<std::string> exit_lines;
};

// The index is not checked, so callers must pass 0 to 2. Adding a row also means raising the bound
// of 3 in both Range(0, 3) instantiations and in the loop of the address-order test.
const CtrlOp &ctrlOp(int i) {
  static const CtrlOp ops[] = {
      {"fcpLogEnab",
       13,
       [] { return fcpLogEnab(0xdeadbeef); },
       true,
       be32({0xdeadbeef}),
       {"fcpLogEnab() - enter\n"},
       {}},
      {"fcpLogDisab",
       12,
       [] { return fcpLogDisab(0xdeadbeef); },
       true,
       be32({0xdeadbeef}),
       {"fcpLogDisab() - enter flag=deadbeef\n"},
       {}},
      {"fcpLogClear",
       14,
       [] {
         fcpLogClear();
         return 0;
       },
       false,
       {},
       {"fcpLogClear() - enter\n"},
       {"fcpLogClear() - exit\n"}},
  };
  return ops[i];
}

struct CtrlCase {
  const char *what;
  // The exchange's own return value, shown as rval in the failure line. It is separate from
  // retVal, the word the daemon puts in the reply.
  int result;
  Bytes reply;
  // With -1 the fake reports the reply's real length, so a four-byte reply shows as rcv_size 4.
  // Another value is reported in its place.
  int64_t reply_len;
  const char *failure_args;  // what the failure line shows; null: success
};

// Success needs a zero exchange result, a reply that is not empty and a retVal of zero. Two zero
// bytes are therefore enough, while an empty reply fails even though rval and retVal are both 0. A
// positive retVal fails just like a negative one.
const CtrlCase kCtrlCases[] = {
    {"retVal 0", 0, be32({0}), -1, nullptr},
    {"short non-empty reply", 0, Bytes{0, 0}, -1, nullptr},
    {"empty reply", 0, {}, 0, "rval 0, retVal 0, rcv_size 0"},
    {"daemon refuses", 0, be32({static_cast<uint32_t>(-22)}), -1, "rval 0, retVal -22, rcv_size 4"},
    {"positive retVal", 0, be32({1}), -1, "rval 0, retVal 1, rcv_size 4"},
    {"exchange fails", -5, {}, 0, "rval -5, retVal 0, rcv_size 0"},
};

// The tuple holds an index into ctrlOp and an index into kCtrlCases, so each of the 3 operations
// meets each of the 6 outcomes.
class LogCtrlTest : public EventLogTest,
                    public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(LogCtrlTest, OneExchangeAndItsOutcome) {
  const CtrlOp &op = ctrlOp(std::get<0>(GetParam()));
  const CtrlCase &c = kCtrlCases[std::get<1>(GetParam())];
  SCOPED_TRACE(std::string(op.name) + ": " + c.what);
  // Level 1 lets the failure line through but holds back the level 4 enter and exit lines, so the
  // trace list below is either empty or exactly one line.
  fake.setLevel(1);
  fake.expectFixed(op.opcode, c.reply, c.result, c.reply_len);
  std::string out = run([&] {
    int rc = op.call();
    if (op.has_result) {
      // Every failure collapses to -1: a retVal of -22 or 1 and an rval of -5 give the caller the
      // same result. The original numbers appear only in the trace.
      EXPECT_EQ(rc, c.failure_args == nullptr ? 0 : -1);
    }
  });
  // Control operations print nothing to the user, even when they fail; reporting is left to the
  // caller, as fcpLogShow does.
  EXPECT_EQ(out, "");

  ASSERT_EQ(fake.sent_fixed.size(), 1u);
  expectSentFixed(0, op.opcode, op.request, 4);
  // An operation without a body must pass a null request, which comparing an empty byte string
  // alone would not show.
  EXPECT_EQ(fake.sent_fixed[0].req_null, op.request.empty());

  if (c.failure_args == nullptr) {
    EXPECT_THAT(fake.traceTexts(), IsEmpty());
  } else {
    EXPECT_THAT(fake.traceTexts(),
                ElementsAre(std::string(op.name) + ": " + c.failure_args + "\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, LogCtrlTest,
    ::testing::Combine(::testing::Range(0, 3),
                       ::testing::Range(0, static_cast<int>(std::size(kCtrlCases)))));

// The tuple holds the operation index, the debug level and whether the daemon refuses the request.
class LogCtrlTraceTest : public EventLogTest,
                         public ::testing::WithParamInterface<std::tuple<int, int, bool>> {};

TEST_P(LogCtrlTraceTest, LinesFollowTheLevel) {
  const CtrlOp &op = ctrlOp(std::get<0>(GetParam()));
  int level = std::get<1>(GetParam());
  bool fails = std::get<2>(GetParam());
  fake.setLevel(level);
  fake.expectFixed(op.opcode, be32({fails ? 3u : 0u}));
  run([&] { op.call(); });

  // The expected lines are built in the order the operation passes them: entry, failure, exit. A
  // refused fcpLogClear at level 4 gives all three, since its exit line is written after a failure
  // too; a refused fcpLogDisab gives only the first two.
  std::vector<std::string> want;
  if (level >= 4)
    want = op.entry_lines;
  if (level >= 1 && fails)
    want.push_back(std::string(op.name) + ": rval 0, retVal 3, rcv_size 4\n");
  if (level >= 4)
    want.insert(want.end(), op.exit_lines.begin(), op.exit_lines.end());
  EXPECT_THAT(fake.traceTexts(), ElementsAreArray(want));
  // Every trace point passed polls the gate, whether it writes or not.
  size_t points = 1 + (fails ? 1 : 0) + op.exit_lines.size();
  // The count does not depend on the level. A refused fcpLogClear polls 3 times (entry, failure,
  // exit) even at level 0, and a successful fcpLogEnab polls once.
  EXPECT_EQ(
      static_cast<size_t>(std::count(fake.calls.begin(), fake.calls.end(), "isDebugLevelChanged")),
      points);
  // The level is worked out from the text: enter and exit lines belong to level 4, and the failure
  // line, which contains neither word, to level 1.
  for (const auto &t : fake.traces)
    EXPECT_EQ(t.level,
              t.text.find("enter") != std::string::npos || t.text.find("exit") != std::string::npos
                  ? 4
                  : 1)
        << t.text;
}

INSTANTIATE_TEST_SUITE_P(All, LogCtrlTraceTest,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Values(0, 1, 4),
                                            ::testing::Bool()));

// The entry trace comes before the address is filled.
TEST_F(EventLogTest, ControlOperationsTraceEntryBeforeFillingTheAddress) {
  for (int i = 0; i < 3; ++i) {
    const CtrlOp &op = ctrlOp(i);
    SCOPED_TRACE(op.name);
    // The call list keeps growing within one test, so without this reset the second operation
    // would be compared against the first one's calls as well.
    fake.calls.clear();
    fake.setLevel(4);
    fake.expectFixed(op.opcode, kOk);
    op.call();
    // Each trace line that is written leaves two calls, the gate poll and then the write. The
    // successful reply queued above keeps a failure line from adding another pair.
    std::vector<std::string> want = {"isDebugLevelChanged", "log_debug(4)", "getMySwitch", "myNode",
                                     "ipcSendRcv(" + std::to_string(op.opcode) + ")"};
    if (!op.exit_lines.empty()) {
      want.push_back("isDebugLevelChanged");
      want.push_back("log_debug(4)");
    }
    EXPECT_THAT(fake.calls, ElementsAreArray(want));
  }
}

// ---------------------------------------------------------------------------
// fcpPrintLogEntry, fcpEventStr
// ---------------------------------------------------------------------------

TEST_F(EventLogTest, ExampleEntryPrintsToTheByte) {
  fcp_log_entry e = exampleEntry();
  EXPECT_EQ(run([&] { fcpPrintLogEntry(&e); }), kExampleLine);
}

TEST_F(EventLogTest, NullEntryPrintsNothing) {
  EXPECT_EQ(run([] { fcpPrintLogEntry(nullptr); }), "");
}

struct LineCase {
  const char *what;
  // Applied to a fresh exampleEntry, so the expected line differs from kExampleLine only where the
  // change shows.
  std::function<void(fcp_log_entry &)> change;
  const char *line;
};

// GoogleTest finds this overload through the argument's namespace and uses it to describe the
// parameter, instead of dumping the bytes of the struct.
void PrintTo(const LineCase &c, std::ostream *os) {
  *os << c.what;
}

class PrintLogEntryTest : public EventLogTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(PrintLogEntryTest, Line) {
  fcp_log_entry e = exampleEntry();
  GetParam().change(e);
  EXPECT_EQ(run([&] { fcpPrintLogEntry(&e); }), GetParam().line);
  EXPECT_THAT(fake.allocations, IsEmpty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PrintLogEntryTest, ::testing::Values(
    LineCase{"msec 1000 runs into the event name",
             [](fcp_log_entry &e) { e.msec = 1000; },
             "09:05:07.1000SndPLOGI       12    3  345      0       :1f      :100     :abc     :fedcba98\n"},
    LineCase{"largest msec",
             [](fcp_log_entry &e) { e.msec = UINT32_MAX; },
             "09:05:07.4294967295SndPLOGI       12    3  345      0       :1f      :100     :abc     :fedcba98\n"},
    LineCase{"msec 0 and midnight",
             [](fcp_log_entry &e) { e.msec = 0; e.timeStamp[0] = e.timeStamp[1] = e.timeStamp[2] = 0; },
             "00:00:00.000 SndPLOGI       12    3  345      0       :1f      :100     :abc     :fedcba98\n"},
    LineCase{"file number 100 runs into the line number",
             [](fcp_log_entry &e) { e.fileLine = (100u << 24) | 345; },
             "09:05:07.042 SndPLOGI       12    100345      0       :1f      :100     :abc     :fedcba98\n"},
    LineCase{"file number 255 and the largest line number",
             [](fcp_log_entry &e) { e.fileLine = 0xFFFFFFFF; },
             "09:05:07.042 SndPLOGI       12    25516777215 0       :1f      :100     :abc     :fedcba98\n"},
    LineCase{"negative port, unknown event, full-width arguments",
             [](fcp_log_entry &e) { e.port = -12345; e.event = 0; e.arg0 = e.arg1 = e.arg2 = e.arg3 = 0xffffffff; },
             "09:05:07.042 NA             -123453  345      ffffffff:ffffffff:ffffffff:ffffffff:fedcba98\n"},
    LineCase{"event name of 15 characters fills its column",
             [](fcp_log_entry &e) { e.event = 16; },
             "09:05:07.042 AsyRspIuNotOk  12    3  345      0       :1f      :100     :abc     :fedcba98\n"},
    // Out of range, the time text stays in its 26 bytes: hours that still fit.
    LineCase{"hours 1000000",
             [](fcp_log_entry &e) { e.timeStamp[2] = 1000000; },
             "1000000:05:07.042SndPLOGI       12    3  345      0       :1f      :100     :abc     :fedcba98\n"},
    LineCase{"fields that cannot fit",
             [](fcp_log_entry &e) { e.timeStamp[0] = e.timeStamp[1] = e.timeStamp[2] = INT_MIN; },
             "??:??:??.042 SndPLOGI       12    3  345      0       :1f      :100     :abc     :fedcba98\n"},
    LineCase{"msec cut to the 25 characters",
             [](fcp_log_entry &e) { e.timeStamp[2] = INT_MIN; e.msec = UINT32_MAX; },
             "-2147483648:05:07.4294967SndPLOGI       12    3  345      0       :1f      :100     :abc     :fedcba98\n"},
    LineCase{"time alone fills the 25 characters",
             [](fcp_log_entry &e) { e.timeStamp[2] = INT_MIN; e.timeStamp[1] = -214748364; },
             "-2147483648:-214748364:07SndPLOGI       12    3  345      0       :1f      :100     :abc     :fedcba98\n"}));
// clang-format on

TEST_F(EventLogTest, EventNames) {
  // Codes start at 1, so the name for a code is at index code - 1. The order of the 29 names is
  // therefore part of what is checked.
  const char *names[] = {
      "SndPLOGI",   "SndPRLI",      "SndINQ",       "INQRsp",        "SndLOGO",      "SndRLS",
      "ElsSndFail", "RlsPlogiRtry", "ElsRsp",       "AsyTO",         "IUDel",        "IUReused",
      "NoMem",      "NoPendReq",    "AlrdyDeleted", "AsyRspIuNotOk", "AsyResp",      "PLOGIRetry",
      "AsyLOGO",    "PrbUpdate",    "AsyPrbFail",   "PrbMsg",        "StartProbe",   "FlshOrProbe",
      "ProbeFlsh",  "SCNRcvd",      "SndINQFail",   "XIDmismatch",   "PlogiAccError"};
  for (int32_t code = 1; code <= 29; ++code)
    EXPECT_STREQ(fcpEventStr(code), names[code - 1]) << code;
  // The values 0 and 30 sit just outside the valid range. -1, -28 and -29 mirror valid codes and
  // would catch a lookup that ignored the sign, while INT_MIN is the value for which code - 1 or a
  // negation would overflow.
  for (int32_t code : {0, 30, 31, -1, -28, -29, INT_MIN, INT_MIN + 1, INT_MAX})
    EXPECT_STREQ(fcpEventStr(code), "NA") << code;
}

// ---------------------------------------------------------------------------
// fcpLogShow
// ---------------------------------------------------------------------------

TEST_F(EventLogTest, EmptyLogShowsHeaderAndRule) {
  fake.setLevel(4);
  // A complete dump is one disable (12), next-entry queries (11) until the end of the log, and one
  // enable (13).
  fake.expectFixed(12, kOk);
  fake.expectFixed(11, kEndOfLog);
  fake.expectFixed(13, kOk);
  EXPECT_EQ(run([] { fcpLogShow(); }), std::string(kHeader) + kRule);
  EXPECT_EQ(std::string(kHeader).size(), 91u);  // trailing blanks of the last column
  EXPECT_EQ(std::string(kRule), std::string(86, '=') + "\n");

  ASSERT_EQ(fake.sent_fixed.size(), 3u);
  EXPECT_EQ(fake.sent_fixed[0].req, be32({1}));  // fcpLogDisab(1)
  // The first query carries first = 1 and cursor 0. Later ones carry first = 0 and the cursor of
  // the entry just received.
  expectRequest(1, 1, 0);
  EXPECT_EQ(fake.sent_fixed[2].req, be32({1}));  // fcpLogEnab(1)
  EXPECT_THAT(
      fake.traceTexts(),
      ElementsAre("fcpLogShow() - enter\n", "fcpLogDisab() - enter flag=1\n",
                  "fcpLogShow: Done!!!\n", "fcpLogEnab() - enter\n", "fcpLogShow() - exit\n"));
  // The completion line is written at level 1, so it also appears at levels where the enter and
  // exit lines do not.
  EXPECT_EQ(fake.traces[2].level, 1);
  // The dump's own address is filled before logging is switched off.
  std::vector<std::string> sends;
  // Keeps only address fills and exchanges, so that their order can be read without the trace
  // calls. The first getMySwitch belongs to the dump, the second to the disable and the third to
  // the enable. None comes directly before opcode 11, because the queries use the address filled
  // at the start.
  for (const auto &c : fake.calls) {
    if (c == "getMySwitch" || c.rfind("ipcSendRcv", 0) == 0)
      sends.push_back(c);
  }
  EXPECT_THAT(sends, ElementsAre("getMySwitch", "getMySwitch", "ipcSendRcv(12)", "ipcSendRcv(11)",
                                 "getMySwitch", "ipcSendRcv(13)"));
  EXPECT_THAT(fake.allocations, IsEmpty());
}

TEST_F(EventLogTest, DumpHandsBackEachEntrysCursor) {
  fake.setLevel(1);
  fake.expectFixed(12, kOk);
  fake.expectFixed(11, entryReply(exampleWire(0x11111111)));
  fake.expectFixed(11, entryReply(exampleWire(0xA0000002)));
  // A cursor of 0 does not end the dump. It is sent back like any other, and first = 0 tells that
  // request, {0, 0}, from the opening one, {1, 0}.
  fake.expectFixed(11, entryReply(exampleWire(0)));
  fake.expectFixed(11, kEndOfLog);
  fake.expectFixed(13, kOk);
  EXPECT_EQ(run([] { fcpLogShow(); }),
            std::string(kHeader) + kRule + kExampleLine + kExampleLine + kExampleLine);
  ASSERT_EQ(fake.sent_fixed.size(), 6u);
  expectRequest(1, 1, 0);
  expectRequest(2, 0, 0x11111111);
  expectRequest(3, 0, 0xA0000002);
  expectRequest(4, 0, 0);
  EXPECT_THAT(fake.traceTexts(), ElementsAre("fcpLogShow: Done!!!\n"));
  EXPECT_THAT(fake.allocations, IsEmpty());
}

// A reply shorter than an entry shows zeros where nothing arrived, not the
// entry before; the longest a platform may claim reads nothing past the buffer.
TEST_F(EventLogTest, ShortOrOverclaimedReplyShowsOnlyWhatArrived) {
  fake.expectFixed(12, kOk);
  fake.expectFixed(11, entryReply(exampleWire(0x77)));
  Bytes partial = entryReply(exampleWire(0x88));
  // This leaves 48 bytes: the leading word and the 11 time stamp words. Msec, event, port,
  // fileLine, the arguments and the cursor are all cut off.
  partial.resize(4 + 44);  // time stamp only
  // Offset 4 is the seconds word, just after the leading word. Changing 7 to 58 shows that the
  // printed time comes from this reply and not from the previous entry, while event 0 prints as
  // NA.
  fcp_wire::store32(partial.data(), 4, 58);
  fake.expectFixed(11, partial);
  // The reply holds 88 bytes but claims 4096. The entry must still print normally and its cursor,
  // 0x99, must be the one sent next.
  fake.expectFixed(11, entryReply(exampleWire(0x99)), 0, 4096);
  fake.expectFixed(11, kEndOfLog);
  fake.expectFixed(13, kOk);
  EXPECT_EQ(run([] { fcpLogShow(); }),
            std::string(kHeader) + kRule + kExampleLine +
                "09:05:58.000 NA             0     0  0        0       :0       :0       :0       "
                ":0       \n" +
                kExampleLine);
  expectRequest(2, 0, 0x77);
  expectRequest(3, 0, 0);  // the partial entry's cursor did not arrive
  expectRequest(4, 0, 0x99);
}

struct DumpFailCase {
  const char *what;
  int entries_before;  // entries received before the failing exchange
  int result;
  // May claim bytes although the exchange failed: the case with result -110 and length 88 must
  // still end the dump and print no entry.
  int64_t reply_len;
  const char *trace;
};

void PrintTo(const DumpFailCase &c, std::ostream *os) {
  *os << c.what;
}

class LogShowFailTest : public EventLogTest, public ::testing::WithParamInterface<DumpFailCase> {};

// An exchange that fails or returns nothing stops the queries, but the lines already printed stay
// and the enable is still sent. Otherwise a broken dump would leave event logging switched off.
TEST_P(LogShowFailTest, TableSoFarStaysAndLoggingIsSwitchedOnAgain) {
  const DumpFailCase &c = GetParam();
  fake.setLevel(1);
  fake.expectFixed(12, kOk);
  std::string want = std::string(kHeader) + kRule;
  for (int i = 0; i < c.entries_before; ++i) {
    fake.expectFixed(11, entryReply(exampleWire(static_cast<uint32_t>(i + 1))));
    want += kExampleLine;
  }
  fake.expectFixed(11, {}, c.result, c.reply_len);
  fake.expectFixed(13, kOk);  // used up: checked by the fixture
  EXPECT_EQ(run([] { fcpLogShow(); }), want);
  // The failure line stands alone at level 1, so a dump cut short must not also write the Done
  // line.
  EXPECT_THAT(fake.traceTexts(), ElementsAre(c.trace));
  EXPECT_EQ(fake.sent_fixed.back().opcode, 13);
  EXPECT_THAT(fake.allocations, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogShowFailTest,
    ::testing::Values(
        DumpFailCase{"first exchange fails", 0, -3, 0, "fcpLogShow: rval = -3, rcv_sz = 0\n"},
        DumpFailCase{"first reply empty", 0, 0, 0, "fcpLogShow: rval = 0, rcv_sz = 0\n"},
        DumpFailCase{"fails in the middle", 2, -110, 88, "fcpLogShow: rval = -110, rcv_sz = 88\n"},
        DumpFailCase{"empty in the middle", 1, 0, 0, "fcpLogShow: rval = 0, rcv_sz = 0\n"}));

// When the disable is refused, even the header is held back and the user sees only the failure
// message. The exit trace is missing too, unlike in the failing-enable case.
TEST_F(EventLogTest, FailingDisableEndsTheDumpAtOnce) {
  fake.setLevel(4);
  fake.expectFixed(12, be32({7}));
  EXPECT_EQ(run([] { fcpLogShow(); }), "fcplogshow failed.\n");
  ASSERT_EQ(fake.sent_fixed.size(), 1u);  // no entry read, no enable
  EXPECT_THAT(fake.traceTexts(),
              ElementsAre("fcpLogShow() - enter\n", "fcpLogDisab() - enter flag=1\n",
                          "fcpLogDisab: rval 0, retVal 7, rcv_size 4\n",
                          "fcpLogShow() - could not disable logging\n"));
  // fcpLogShow's own remark about the failed disable is level 4. At level 1 only the line from
  // fcpLogDisab explains the failure.
  EXPECT_EQ(fake.traces[3].level, 4);
  EXPECT_THAT(fake.allocations, IsEmpty());
}

// The entries have been printed by the time the enable fails, so the message follows the table
// instead of replacing it, and the dump still runs to its exit trace.
TEST_F(EventLogTest, FailingEnableIsReportedAfterTheTable) {
  fake.setLevel(4);
  fake.expectFixed(12, kOk);
  fake.expectFixed(11, entryReply(exampleWire(5)));
  fake.expectFixed(11, kEndOfLog);
  fake.expectFixed(13, {}, -1, 0);
  EXPECT_EQ(run([] { fcpLogShow(); }),
            std::string(kHeader) + kRule + kExampleLine + "fcplogshow failed to complete.\n");
  EXPECT_THAT(fake.traceTexts(),
              ElementsAre("fcpLogShow() - enter\n", "fcpLogDisab() - enter flag=1\n",
                          "fcpLogShow: Done!!!\n", "fcpLogEnab() - enter\n",
                          "fcpLogEnab: rval -1, retVal 0, rcv_size 0\n",
                          "fcpLogShow() - could not enable logging\n", "fcpLogShow() - exit\n"));
  EXPECT_EQ(fake.traces[5].level, 4);
}

// No level is set here; the test relies on the fixture starting at level 0.
TEST_F(EventLogTest, DumpWritesNoTraceAtLevelZero) {
  fake.expectFixed(12, kOk);
  fake.expectFixed(11, kEndOfLog);
  fake.expectFixed(13, kOk);
  run([] { fcpLogShow(); });
  EXPECT_THAT(fake.traces, IsEmpty());
  // Every trace point passed still polls the gate: enter, disable's entry,
  // done, enable's entry, exit.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "isDebugLevelChanged"), 5);
}

// ---------------------------------------------------------------------------
// fcpLogNextRaw: one next-entry exchange, nothing around it
// ---------------------------------------------------------------------------

struct NextCase {
  // Becomes the suffix of the generated test name, so it may contain only letters, digits and
  // underscores and must be unique within the list.
  const char *name;
  // Sent exactly as given, with no range check: the Refused case passes 5 and expects 5 in the
  // request.
  uint32_t first;
  uint32_t cursor;
  int result;
  Bytes reply;
  int64_t reply_len;
  uint32_t size;  // what the query reports
};

class LogNextRawTest : public EventLogTest, public ::testing::WithParamInterface<NextCase> {};

TEST_P(LogNextRawTest, SendsOneRequestAndHandsBackTheReplyAsItCame) {
  const NextCase &c = GetParam();
  // A level above those used by the other calls shows that the silence comes from fcpLogNextRaw
  // itself and not from a closed trace gate.
  fake.setLevel(9);
  fake.expectFixed(11, c.reply, c.result, c.reply_len);
  fcp_log_next_reply r;
  // Filling the struct with 0xEE makes a byte the function fails to write stand out, since the
  // checks below expect the whole raw buffer to be either reply data or zeros.
  std::memset(&r, 0xEE, sizeof r);
  EXPECT_EQ(run([&] { fcpLogNextRaw(c.first, c.cursor, &r); }), "");
  // The reply is not interpreted. End of log and a refusal both give rc 0 and size 4, and the
  // caller must look at the raw bytes to tell them apart.
  EXPECT_EQ(r.rc, c.result);
  EXPECT_EQ(r.size, c.size);
  Bytes expected = c.reply;
  // A 30-byte reply must be followed by 58 zero bytes, and a failed exchange must leave all 88 at
  // zero.
  expected.resize(88, 0);  // nothing of an earlier reply shows
  EXPECT_EQ(Bytes(r.raw, r.raw + sizeof r.raw), expected);
  expectRequest(0, c.first, c.cursor);
  // No disable or enable around it, and no trace: the switch's logging is left alone.
  EXPECT_THAT(fake.calls, ElementsAre("getMySwitch", "myNode", "ipcSendRcv(11)"));
  EXPECT_THAT(fake.traces, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogNextRawTest,
    ::testing::Values(NextCase{"First", 1, 0, 0, entryReply(exampleWire(3)), -1, 88},
                      NextCase{"After", 0, 0xA0000002, 0, entryReply(exampleWire(7)), -1, 88},
                      NextCase{"EndOfLog", 0, 9, 0, kEndOfLog, -1, 4},
                      NextCase{"Refused", 5, 0, 0, be32({0xFFFFFFFF}), -1, 4},
                      NextCase{"Short", 0, 1, 0, Bytes(30, 0x44), -1, 30},
                      NextCase{"Failed", 1, 0, -3, {}, 0, 0}),
    [](const ::testing::TestParamInfo<NextCase> &p) { return std::string(p.param.name); });

TEST_F(EventLogTest, EntryDecodeReadsEveryWordInWireOrder) {
  Bytes wire = exampleWire(0xA0000002);
  fcp_log_entry e;
  // The decoder starts at the time stamp, not at the reply's leading word, so a caller holding a
  // full reply must skip 4 bytes first. The target is left uninitialized, so each field compared
  // below has to come from the wire.
  fcpLogEntryDecode(wire.data(), &e);
  // Time stamp words are signed on the host, so 0xFFFFFFFF reads as -1 and 0x80000000 as
  // INT32_MIN. fileLine, the arguments and the cursor stay unsigned.
  EXPECT_THAT(e.timeStamp, ElementsAre(7, 5, 9, 99, 77, -1, 12, 9999, INT32_MIN, INT32_MAX,
                                       static_cast<int32_t>(0xDEADBEEF)));
  EXPECT_EQ(e.msec, 42u);
  EXPECT_EQ(e.event, 1);
  EXPECT_EQ(e.port, 12);
  EXPECT_EQ(e.fileLine, (3u << 24) | 345);
  EXPECT_EQ(e.arg0, 0u);
  EXPECT_EQ(e.arg1, 0x1fu);
  EXPECT_EQ(e.arg2, 0x100u);
  EXPECT_EQ(e.arg3, 0xabcu);
  EXPECT_EQ(e.arg4, 0xfedcba98u);
  // The cursor is the last of the 21 words, at byte offset 80. Its high bit is set here, so the
  // value must survive without sign trouble to be handed back unchanged.
  EXPECT_EQ(e.cursor, 0xA0000002u);
}

}  // namespace
