// SPDX-License-Identifier: Apache-2.0
// Scenario files: what a good one turns into, and that a bad one is refused
// with the file and the JSON path of the bad value.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "fcp_sim.h"
#include "scenario_schema.h"
#include "scenario_writer.h"

namespace {

using fcpsim::parseScenario;
using fcpsim::ScenarioError;

// Parses the text under the fixed name "t.json" and turns the outcome into a string, so that a
// test can compare it with one EXPECT_EQ. Text that parses gives "(accepted)", which no expected
// message starts with, so a bad value that slips through shows up as a mismatch.
std::string refusal(const std::string &json) {
  try {
    parseScenario(json, "t.json");
  } catch (const ScenarioError &e) {
    return e.what();
  } catch (const std::exception &e) {
    // An exception of another type gets a prefix in front of its words. Even if its text were the
    // expected one, the comparison from the first character would fail, so the type of the error
    // is tested along with its message.
    return std::string("(not a ScenarioError) ") + e.what();
  }
  return "(accepted)";
}

// One row of the table below: a label for the failure output, the text to parse, and the start of
// the message it must be refused with.
struct BadCase {
  const char *what;
  const char *json;
  // Compared as a prefix. A row may therefore stop early, as "expected an integer" does for the
  // capture node, where the rest of the wording is left open.
  const char *message;
};

// Paths in the messages are JSON pointers: array positions count from 0, and within a key "/" is
// written ~1 and "~" is written ~0, so the key a/b~c appears as a~1b~0c. A row with several faults
// also fixes which one is reported: in "unknown fault" the first entry lacks its action and the
// second has a bad one, and the message names /faults/0. A limit can depend on another value, as
// the log's capacity does for its entries.
const BadCase kBadCases[] = {
    {"wrong type",
     R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": "x"}]}]})",
     "t.json: /ports/0/devices/0/alpa: expected an integer 0..255"},
    {"negative",
     R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": -1}]}]})",
     "t.json: /ports/0/devices/0/alpa: expected an integer 0..255"},
    {"port out of range",
     R"({"ports": [{"port": 0, "kind": "other"}, {"port": 256, "kind": "F_Port"}]})",
     "t.json: /ports/1/port: expected an integer 0..255"},
    {"LUN list not a multiple of 8",
     R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0, "luns": {"raw": "0000 0000 0000 0000 0001"}}]}]})",
     "t.json: /ports/0/devices/0/luns/raw: LUN data of 10 bytes is not a multiple of 8 bytes"},
    {"unknown fault", R"({"faults": [{"opcode": 3}, {"opcode": 3, "action": "explode"}]})",
     "t.json: /faults/0/action: missing"},
    {"unknown fault action", R"({"faults": [{"opcode": 3, "action": "explode"}]})",
     "t.json: /faults/0/action: unknown fault (expected no_reply, delay, reply_bytes, status, "
     "garbage, close or answer)"},
    {"answer without its bytes", R"({"faults": [{"opcode": 4, "action": "answer"}]})",
     "t.json: /faults/0/raw: missing"},
    {"answer bytes not hex", R"({"faults": [{"opcode": 4, "action": "answer", "raw": "0g"}]})",
     "t.json: /faults/0/raw: expected a string of hexadecimal byte pairs"},
    {"AL_PA on an opcode that names none",
     R"({"faults": [{"opcode": 2, "alpa": 1, "action": "answer", "raw": "00"}]})",
     "t.json: /faults/0/alpa: opcode 2 names no AL_PA"},
    {"device on an opcode that names none",
     R"({"faults": [{"opcode": 1, "device_id": 1, "action": "answer", "raw": "00"}]})",
     "t.json: /faults/0/device_id: opcode 1 names no device"},
    {"logging state neither bool nor unknown", R"({"log": {"enabled": "maybe"}})",
     "t.json: /log/enabled: expected"},
    {"time words not eleven",
     R"({"log": {"entries": [{"time": "01:00:00.000", "event": 1, "tm": [1, 2]}]}})",
     "t.json: /log/entries/0/tm: expected 11 words"},
    {"capture node", R"({"capture": {"node": -1}})", "t.json: /capture/node: expected an integer"},
    {"capture key", R"({"capture": {"when": "now"}})", "t.json: /capture/when: unknown key"},
    {"fault value of another action",
     R"({"faults": [{"opcode": 3, "action": "no_reply", "bytes": 4}]})",
     "t.json: /faults/0/bytes: not a value of this action"},
    {"fault port on a portless opcode",
     R"({"faults": [{"opcode": 11, "port": 1, "action": "close"}]})",
     "t.json: /faults/0/port: opcode 11 names no port"},
    {"misspelt key", R"({"ports": [{"port": 1, "kind": "F_Port", "onlin": true}]})",
     "t.json: /ports/0/onlin: unknown key"},
    {"unknown port kind", R"({"ports": [{"port": 1, "kind": "E_Port"}]})",
     "t.json: /ports/0/kind: expected \"F_Port\", \"L_Port\" or \"other\""},
    {"duplicate port",
     R"({"ports": [{"port": 1, "kind": "F_Port"}, {"port": 1, "kind": "L_Port"}]})",
     "t.json: /ports/1/port: port already defined"},
    {"duplicate device id",
     R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 7, "alpa": 0}]},
                   {"port": 2, "kind": "L_Port", "devices": [{"device_id": "0x7", "alpa": 1}]}]})",
     "t.json: /ports/1/devices/0/device_id: device_id already used"},
    {"detail too long",
     R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0, "detail": "12345678"}]}]})",
     "t.json: /ports/0/devices/0/detail: expected a text of at most 7 printable ASCII characters"},
    {"bad hex",
     R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0, "inquiry": {"raw": "00 1"}}]}]})",
     "t.json: /ports/0/devices/0/inquiry/raw: expected a string of hexadecimal byte pairs"},
    {"vendor too long",
     R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0, "inquiry": {"type": 0, "vendor": "123456789", "product": "p", "revision": "r"}}]}]})",
     "t.json: /ports/0/devices/0/inquiry/vendor: expected a text of at most 8 printable ASCII "
     "characters"},
    {"log time", R"({"log": {"entries": [{"time": "25:00:00.000", "event": 1}]}})",
     "t.json: /log/entries/0/time: expected a time \"HH:MM:SS.mmm\""},
    {"event name", R"({"log": {"entries": [{"time": "01:00:00.000", "event": "SndPLOG"}]}})",
     "t.json: /log/entries/0/event: unknown event name"},
    {"log over capacity",
     R"({"log": {"capacity": 1, "entries": [{"time": "01:00:00.000", "event": 1}, {"time": "01:00:00.000", "event": 2}]}})",
     "t.json: /log/entries: more entries than the log's capacity"},
    {"signed value", R"({"faults": [{"opcode": 1, "action": "status", "status": "0x80000000"}]})",
     "t.json: /faults/0/status: expected an integer -2147483648..2147483647"},
    {"top level", R"([1, 2])", "t.json: /: expected an object"},
    {"number too large for a double",
     R"({"ports": [{"port": 1, "kind": "F_Port", "probe": {"probestate": 1e400}}]})",
     "t.json: /ports/0/probe/probestate: number overflow parsing '1e400'"},
    {"number too large in an array",
     R"({"ports": [{"port": 1, "kind": "F_Port", "probe": {"pmap": [1, 2, -1e400, 4]}}]})",
     "t.json: /ports/0/probe/pmap/2: number overflow parsing '-1e400'"},
    {"number too large under an escaped key", R"({"a/b~c": [0, {"d": 1e999}]})",
     "t.json: /a~1b~0c/1/d: number overflow parsing '1e999'"},
    {"escaped key", R"({"ports": [{"port": 1, "kind": "F_Port", "a/b~c": 1}]})",
     "t.json: /ports/0/a~1b~0c: unknown key"},
    {"not JSON", R"({"ports": [)", "t.json: not valid JSON: parse error at line 1, column 12: "},
    {"duplicate key", R"({"log": {}, "log": {"enabled": false}})", "t.json: /log: duplicate key"},
    {"counter rate", R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1,
        "alpa": 0, "rls": {"crc_err": {"value": 1, "per_second": -1}}}]}]})",
     "t.json: /ports/0/devices/0/rls/crc_err/per_second: expected a number 0..4294967295"},
    {"counter key", R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1,
        "alpa": 0, "rls": {"crc_err": {"rate": 1}}}]}]})",
     "t.json: /ports/0/devices/0/rls/crc_err/rate: unknown key"},
    {"schedule without length",
     R"({"ports": [{"port": 1, "kind": "F_Port", "away": {"from": 1}}]})",
     "t.json: /ports/0/away/for: missing"},
    {"schedule repeating too soon",
     R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0,
        "away": {"for": 5, "every": 5}}]}]})",
     "t.json: /ports/0/devices/0/away/every: expected more than \"for\""},
    {"schedule seconds", R"({"ports": [{"port": 1, "kind": "F_Port", "away": {"for": "5"}}]})",
     "t.json: /ports/0/away/for: expected a number of seconds 0..1000000000"},
    {"duplicate key deep down",
     R"({"ports": [{"port": 1, "kind": "F_Port"}, {"port": 2, "kind": "F_Port", "port": 3}]})",
     "t.json: /ports/1/port: duplicate key"},
    {"text after the value", R"({"ports": []} x)", "t.json: /: bytes after the JSON value"},
    {"a second value", R"({} {})", "t.json: /: bytes after the JSON value"},
    {"log capacity", R"({"log": {"capacity": 1000001}})",
     "t.json: /log/capacity: expected an integer 0..1000000"},
    // A log of no room would leave the daemon nothing to wrap its cursor on.
    {"log capacity zero", R"({"log": {"capacity": 0}})",
     "t.json: /log/capacity: expected an integer 1..1000000"},
    {"generated log over capacity",
     R"({"log": {"capacity": 3, "entries": [{"time": "01:00:00.000", "event": 1}],
                 "generate": {"count": 3, "events": [1]}}})",
     "t.json: /log/generate/count: more entries than the log's capacity"},
    {"generated log without events", R"({"log": {"generate": {"count": 3, "events": []}}})",
     "t.json: /log/generate/events: expected at least one event"},
    {"generated log event", R"({"log": {"generate": {"count": 3, "events": [1, "SndPLOG"]}}})",
     "t.json: /log/generate/events/1: unknown event name"},
    {"generated log step", R"({"log": {"generate": {"count": 3, "events": [1], "step_ms": -1}}})",
     "t.json: /log/generate/step_ms: expected an integer 0..86400000"},
    // The listed log is read as it is parsed; of several faults the one
    // refused is the first in the order of reading, wherever it is written.
    {"log entry before a bad port",
     R"({"log": {"entries": [{"time": "x", "event": 1}]}, "ports": [{"port": 256, "kind": "F_Port"}]})",
     "t.json: /ports/0/port: expected an integer 0..255"},
    {"log entry before a bad fault",
     R"({"log": {"entries": [{"event": 1}]}, "faults": [{"opcode": 3}]})",
     "t.json: /log/entries/0/time: missing"},
    {"log entry before a syntax error",
     R"({"log": {"entries": [{"time": "x", "event": 1}]}, "x": })",
     "t.json: not valid JSON: parse error at line 1, column "},
    {"log entry before a bad log date",
     R"({"log": {"entries": [{"time": "x", "event": 1}], "date": "2026-13-01"}})",
     "t.json: /log/date: expected a date \"YYYY-MM-DD\""},
    {"log entries over capacity, one bad",
     R"({"log": {"entries": [{"event": 1}, {"event": 2}], "capacity": 1}})",
     "t.json: /log/entries: more entries than the log's capacity"},
    {"the first of two bad log entries",
     R"({"log": {"entries": [{"time": "01:00:00.000", "event": 1}, {"time": "01:00:00.000",
        "event": "SndPLOG"}, {"event": 1}]}})",
     "t.json: /log/entries/1/event: unknown event name"},
    {"log entries not a list", R"({"log": {"entries": {"time": "01:00:00.000", "event": 1}}})",
     "t.json: /log/entries: expected an array"},
    {"log entry not an object",
     R"({"log": {"entries": [{"time": "01:00:00.000", "event": 1}, 5]}})",
     "t.json: /log/entries/1: expected an object"},
    {"number too large as a log entry", R"({"log": {"entries": [{"time": "01:00:00.000",
        "event": 1}, -1e400]}})",
     "t.json: /log/entries/1: number overflow parsing '-1e400'"},
    {"number too large in a log entry",
     R"({"log": {"entries": [{"time": "01:00:00.000", "event": 1, "args": [1, 1e400]}]}})",
     "t.json: /log/entries/0/args/1: number overflow parsing '1e400'"},
};

TEST(Scenario, RefusesBadValuesWithFileAndPath) {
  for (const BadCase &c : kBadCases) {
    // The parser's own words after the position are its business.
    std::string got = refusal(c.json);
    // Cuts the message to the length of the expected text before comparing. A message shorter than
    // that, such as "(accepted)", is taken whole by substr and simply compares unequal. The label
    // and the full message are printed on failure, since the table shares this one line.
    EXPECT_EQ(got.substr(0, std::strlen(c.message)), c.message) << c.what << ": " << got;
  }
}

// The parser stops at a NUL as at the end of the text: what follows is
// refused, not ignored; a NUL inside the value is a syntax error.
TEST(Scenario, RefusesANulByte) {
  // The length is passed because a string built from the literal alone would end at the NUL and
  // hold just "{}". The 15 bytes are the two braces, the NUL and the 12 characters after it; the
  // NUL is at offset 2.
  EXPECT_EQ(refusal(std::string("{}\0{\"ports\": 1}", 15)),
            "t.json: /: a NUL byte after the JSON value, at offset 2");
  // Here nothing follows the NUL, and it is still refused. The newline before it is white space
  // but counts in the offset, which is therefore 3.
  EXPECT_EQ(refusal(std::string("{}\n\0", 4)),
            "t.json: /: a NUL byte after the JSON value, at offset 3");
  // rfind with a start of 0 can match only at the beginning, so a result of 0 means "starts with".
  // The NUL stands where the value of "log" should be, inside the braces, so the error is one of
  // syntax.
  EXPECT_EQ(refusal(std::string("{\"log\": \0}", 10)).rfind("t.json: not valid JSON: ", 0), 0u);
  // The same inside a key: a raw control character is not allowed in a JSON string.
  EXPECT_EQ(refusal(std::string("{\"a\0\": 1}", 9)).rfind("t.json: not valid JSON: ", 0), 0u);
}

TEST(Scenario, MissingFileIsRefused) {
  EXPECT_THROW(fcpsim::loadScenarioFile("/nonexistent/x.json"), ScenarioError);
}

// Builds a SCSI INQUIRY record from its separate fields and checks it byte by byte, including the
// bytes that the JSON does not give.
TEST(Scenario, InquiryTextIsBuiltIntoStandardRecord) {
  auto s = parseScenario(
      R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0,
           "inquiry": {"type": 1, "removable": true, "version": 3, "vendor": "TAPEWRKS",
                       "product": "TDX4", "revision": "B6W1", "serial": "HU10"}}]}]})",
      "t.json");
  const auto &d = s.ports[0].devices[0];
  // The record is 36 standard bytes and 20 for the serial number. The test must stop here if the
  // size is wrong, since the lines below index into the vector and make iterators from fixed
  // offsets.
  ASSERT_EQ(d.inquiry.size(), 56u);
  EXPECT_EQ(d.inquiry[0], 0x01);  // qualifier 0, sequential-access
  EXPECT_EQ(d.inquiry[1], 0x80);  // removable
  EXPECT_EQ(d.inquiry[2], 3);
  // The response data format, which has no key in the JSON above; 2 is the value of the standard
  // layout.
  EXPECT_EQ(d.inquiry[3], 2);
  // Counts the bytes after byte 4 itself: 56 - 5 = 51. It has to change with the size of the
  // record.
  EXPECT_EQ(d.inquiry[4], 51);  // additional length
  EXPECT_EQ(d.inquiry[7], 0);   // no command queuing on a tape
  // Bytes 8 to 35 are vendor (8), product (16) and revision (4), each padded with spaces and
  // without a terminator. "TDX4" is thus followed by 12 spaces before "B6W1".
  EXPECT_EQ(std::string(d.inquiry.begin() + 8, d.inquiry.begin() + 36),
            "TAPEWRKSTDX4            B6W1");
  // The serial number takes the last 20 bytes, so "HU10" is followed by 16 spaces.
  EXPECT_EQ(std::string(d.inquiry.begin() + 36, d.inquiry.end()), "HU10                ");
  // The device name defaults to vendor, product and revision.
  EXPECT_EQ(d.name, "TAPEWRKSTDX4            B6W1");
}

// Gives one LUN in each form the list accepts and checks that they come out as 8 bytes each, in
// the order of the list.
TEST(Scenario, LunAddressingMethods) {
  auto s = parseScenario(
      R"({"ports": [{"port": 1, "kind": "F_Port", "devices": [{"device_id": 1, "alpa": 0,
           "luns": [{"peripheral": 5}, {"peripheral": 2, "bus": 3}, {"flat": 260},
                    {"target": 3, "bus": 1, "lun": 2}, "c101 0000 0000 0000"]}]}]})",
      "t.json");
  // The top two bits of the first byte tell the method. Flat 260 is 0x104, so 0x40 | 0x01 and then
  // 0x04. For the logical unit, 0x80 | target 3 gives 0x83, and bus 1 shifted left by 5 with LUN 2
  // gives 0x22. The raw text is taken over byte for byte.
  const std::vector<uint8_t> want = {
      0x00, 0x05, 0, 0, 0, 0, 0, 0,  // peripheral
      0x03, 0x02, 0, 0, 0, 0, 0, 0,  // peripheral on bus 3
      0x41, 0x04, 0, 0, 0, 0, 0, 0,  // flat space
      0x83, 0x22, 0, 0, 0, 0, 0, 0,  // logical unit
      0xc1, 0x01, 0, 0, 0, 0, 0, 0,  // raw
  };
  EXPECT_EQ(s.ports[0].devices[0].luns, want);
}

TEST(Scenario, LogEntryTimeAndEvent) {
  auto s = parseScenario(
      R"({"log": {"date": "2026-12-30", "entries": [
           {"time": "09:05:07.042", "event": "SndPLOGI", "port": 12, "file": 3, "line": 345,
            "args": [0, "0x1f"]},
           {"date": "2024-03-01", "time": "23:59:59.999", "event": 99}]}})",
      "t.json");
  ASSERT_EQ(s.log.size(), 2u);
  const auto &a = s.log[0];
  // The first nine words follow struct tm: second, minute, hour, day, month from 0, years since
  // 1900, weekday from Sunday as 0, day of the year from 0, daylight saving. 2026-12-30 is thus
  // month 11, year 126, Wednesday (3) and day 363.
  EXPECT_EQ((std::array<int32_t, 11>{7, 5, 9, 30, 11, 126, 3, 363, 0, 0, 0}), a.tm);
  // The milliseconds of "09:05:07.042" have no place in the time words and are kept beside them.
  EXPECT_EQ(a.msec, 42u);
  // The name "SndPLOGI" is turned into its number, while the second entry gives its event as a
  // number directly.
  EXPECT_EQ(a.event, 1);
  EXPECT_EQ(a.file_line, 0x03000159u);
  // Arguments may be numbers or hexadecimal strings, and those not given are zero.
  EXPECT_EQ((std::array<uint32_t, 5>{0, 0x1f, 0, 0, 0}), a.args);
  const auto &b = s.log[1];
  EXPECT_EQ(b.tm[6], 5);   // a Friday
  // January and February of 2024 have 31 + 29 = 60 days, so 1 March has index 60 when counting
  // from 0.
  EXPECT_EQ(b.tm[7], 60);  // day 61 of a leap year
  EXPECT_EQ(b.event, 99);
}

// An entry without a date takes the log's, written before the entries or
// after them; one with its own date or time words keeps those.
TEST(Scenario, LogDateReachesEntriesWhereverItIsWritten) {
  // Three entries that differ in where their date comes from: the first has none, the second has
  // its own, and the third gives all eleven time words.
  const std::string entries = R"("entries": [{"time": "09:05:07.042", "event": 1},
      {"date": "2024-03-01", "time": "23:59:59.999", "event": 2},
      {"time": "01:00:00.000", "event": 3, "tm": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]}])";
  // The same entries with the log's date before them and after them. In the second text the date
  // is not yet known when the entries are reached, and the result must be the same.
  for (const std::string &log : {R"({"log": {"date": "2026-12-30", )" + entries + "}}",
                                 R"({"log": {)" + entries + R"(, "date": "2026-12-30"}})"}) {
    auto s = parseScenario(log, "t.json");
    ASSERT_EQ(s.log.size(), 3u) << log;
    EXPECT_EQ((std::array<int32_t, 11>{7, 5, 9, 30, 11, 126, 3, 363, 0, 0, 0}), s.log[0].tm);
    EXPECT_EQ((std::array<int32_t, 11>{59, 59, 23, 1, 2, 124, 5, 60, 0, 0, 0}), s.log[1].tm);
    // The given words win over the clock in "time": 01:00:00 would otherwise have put 0, 0, 1 in
    // the first three places.
    EXPECT_EQ((std::array<int32_t, 11>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), s.log[2].tm);
  }
}

// Entries made from a few lines: the events in turn, each step_ms after the
// one before, across midnight into the next day and year.
TEST(Scenario, GeneratedLogFollowsTheListedOne) {
  // One listed entry and four generated ones fill the capacity of 5 exactly, which shows that the
  // limit itself is still allowed. The start of 23:59:59.500 with steps of 250 ms puts the third
  // generated entry at midnight.
  auto s = parseScenario(
      R"({"log": {"date": "2026-12-31", "capacity": 5,
           "entries": [{"time": "01:00:00.000", "event": "ElsRsp"}],
           "generate": {"count": 4, "events": ["SndPLOGI", 7], "start": "23:59:59.500",
                        "step_ms": 250, "port": -2}}})",
      "t.json");
  ASSERT_EQ(s.log.size(), 5u);
  EXPECT_EQ(s.log[0].event, 9);
  struct {
    std::array<int32_t, 11> tm;
    uint32_t msec;
    int32_t event;
  } want[] = {
      {{59, 59, 23, 31, 11, 126, 4, 364, 0, 0, 0}, 500, 1},
      {{59, 59, 23, 31, 11, 126, 4, 364, 0, 0, 0}, 750, 7},
      {{0, 0, 0, 1, 0, 127, 5, 0, 0, 0, 0}, 0, 1},
      {{0, 0, 0, 1, 0, 127, 5, 0, 0, 0, 0}, 250, 7},
  };
  for (size_t i = 0; i < 4; ++i) {
    // Generated entries come after the listed ones, so the first of them is at index 1.
    const fcpsim::LogEntry &e = s.log[i + 1];
    EXPECT_EQ(e.tm, want[i].tm) << i;
    EXPECT_EQ(e.msec, want[i].msec) << i;
    EXPECT_EQ(e.event, want[i].event) << i;
    EXPECT_EQ(e.port, -2);
    // The first argument numbers the generated entries from 0; the listed entry is not counted.
    EXPECT_EQ((std::array<uint32_t, 5>{static_cast<uint32_t>(i), 0, 0, 0, 0}), e.args);
  }
}

// A listed log as long as the capacity allows, and a duplicate key far into
// it, found with its path.
TEST(Scenario, LongListedLog) {
  const size_t n = 20000;
  std::string text = R"({"log": {"capacity": 1000000, "entries": [)";
  for (size_t i = 0; i < n; ++i) {
    text += i == 0 ? "" : ",";
    text += R"({"time": "01:00:00.000", "event": 3, "args": [)" + std::to_string(i) + "]}";
  }
  // The closing brackets are added to a temporary, so text stays open and can take one more entry
  // below.
  auto s = parseScenario(text + "]}}", "t.json");
  ASSERT_EQ(s.log.size(), n);
  // The argument of an entry is its own index, so the last one shows that the entries kept their
  // order.
  EXPECT_EQ(s.log[n - 1].args[0], n - 1);
  text += R"(, {"time": "01:00:00.000", "event": 3, "time": "02:00:00.000"}]}})";
  // The added entry follows n others and so has index 20000. The path must be right although the
  // key is repeated only at the very end.
  EXPECT_EQ(refusal(text), "t.json: /log/entries/20000/time: duplicate key");
}

// A file is read as it is parsed, a block at a time: it gives what its text
// gives, faults and all, across the blocks' edges.
TEST(Scenario, FileReadsAsItsText) {
  // Some 150 kB of entries, left without closing brackets so that each text below can end it in
  // its own way.
  std::string long_log = R"({"log": {"capacity": 1000000, "entries": [)";
  for (size_t i = 0; i < 3000; ++i) {
    long_log += i == 0 ? "" : ",";
    long_log += R"({"time": "01:00:00.000", "event": 3, "args": [)" + std::to_string(i) + "]}";
  }
  // Blanks to push a fault, or the whole value, far from the start of the file.
  const std::string pad(70000, ' ');
  // In order: a good log, a repeated key, an event that is not an integer, a missing brace, a NUL
  // after the value, a NUL inside it, and no text at all. The strings with a NUL need their length
  // given.
  const std::string texts[] = {
      long_log + "]}}",
      long_log + R"(, {"time": "01:00:00.000", "event": 3, "time": "02:00:00.000"}]}})",
      long_log + R"(, {"time": "01:00:00.000", "event": 0.5}]}})",
      long_log + "]}",
      "{}" + pad + std::string("\0{", 2),
      pad + std::string("{\"log\": \0}", 10),
      "",
  };
  const char *base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fcp-scenario-test-XXXXXX";
  // mkdtemp writes the real name over the X's, so it needs a writable buffer with its own
  // terminating NUL.
  std::vector<char> dir_buf(templ.begin(), templ.end());
  dir_buf.push_back('\0');
  ASSERT_NE(mkdtemp(dir_buf.data()), nullptr);
  // Built only after mkdtemp has filled in the directory's name; before that the buffer still
  // holds the pattern.
  const std::string path = std::string(dir_buf.data()) + "/s.json";
  for (const std::string &text : texts) {
    {
      // The inner block closes the stream, so the text is completely in the file before it is
      // read. Opening it again for the next text drops the previous content. Binary mode keeps the
      // bytes as they are, and the string is written with its NULs.
      std::ofstream out(path, std::ios::binary);
      out << text;
    }
    // Declared inside the loop so that nothing is carried over from one text to the next. An empty
    // message means that the text was accepted.
    std::string from_text, from_file;
    size_t text_entries = 0, file_entries = 0;
    try {
      // The text is parsed under the file's path, so both messages begin with the same name and
      // can be compared whole.
      text_entries = parseScenario(text, path).log.size();
    } catch (const ScenarioError &e) {
      from_text = e.what();
    }
    try {
      file_entries = fcpsim::loadScenarioFile(path).log.size();
    } catch (const ScenarioError &e) {
      from_file = e.what();
    }
    // Only the start of the text is printed, since most of it is padding or repeated entries.
    EXPECT_EQ(from_file, from_text) << text.substr(0, 40);
    EXPECT_EQ(file_entries, text_entries);
  }
  // The file has to go first, because rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir_buf.data());
}

TEST(Scenario, ClimbingScenarioMoves) {
  auto s = fcpsim::loadScenarioFile(FCP_SCENARIO_DIR "/climbing.json");
  // Stops the test before ports 0 to 2 are indexed. The positions and numbers below belong to
  // climbing.json and must follow any change to it.
  ASSERT_EQ(s.ports.size(), 3u);
  const fcpsim::Device &d = s.ports[0].devices[0];
  EXPECT_EQ(d.rls.crc_err, 100u);
  EXPECT_EQ(d.motion[5].rate_milli, 5000u);
  // Only the presence of the schedules is tested, one on a device and one on a whole port, not
  // their times.
  EXPECT_TRUE(s.ports[1].devices[1].away.has_value());
  EXPECT_TRUE(s.ports[2].away.has_value());
}

TEST(Scenario, DefaultScenarioLoads) {
  auto s = fcpsim::loadScenarioFile(FCP_SCENARIO_DIR "/default.json");
  EXPECT_EQ(s.ports.size(), 5u);
  // A lower bound, so entries can be added to the default log without touching this test; the
  // number of ports is exact.
  EXPECT_GE(s.log.size(), 30u);
}

}  // namespace

// Every key, kind and fault action the schema knows is documented for
// people in scenarios/README.md, as `key` or "key".
TEST(ScenarioSchema, EveryKeyIsDocumented) {
  std::ifstream in(FCP_SCENARIO_DIR "/README.md");
  // Without the file each word below would be reported as undocumented, so the test ends here with
  // the one real cause.
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  // The quotes or backticks are part of the search, so the word must stand alone: "ports" in the
  // document does not count as "port". It may be found anywhere in the file, whatever object it is
  // described under.
  auto documented = [&](const std::string &word) {
    return doc.find("`" + word + "`") != std::string::npos ||
           doc.find("\"" + word + "\"") != std::string::npos;
  };
  // Walks the schema's own tables, so a key added there fails this test until the document names
  // it.
  for (const scenario_file::ObjectDesc &obj : scenario_file::kObjects) {
    for (size_t i = 0; i < obj.count; ++i) {
      EXPECT_TRUE(documented(obj.keys[i].name)) << obj.name << ": " << obj.keys[i].name;
    }
  }
  for (const char *kind : scenario_file::kPortKindWords) {
    EXPECT_TRUE(documented(kind)) << kind;
  }
  for (const scenario_file::ActionDesc &a : scenario_file::kFaultActions) {
    EXPECT_TRUE(documented(a.word)) << a.word;
  }
}

// The writer lays a document out as nlohmann's dump with an indent of two
// (captures keep their bytes), and what it writes reads back as it was.
TEST(ScenarioWriter, WritesWhatTheReaderTakesBackLaidOutAsBefore) {
  namespace sf = scenario_file;
  char *text = nullptr;
  size_t size = 0;
  // Lets the writer work on a FILE while the output gathers in memory. The C library allocates the
  // buffer, and text and size are valid only after a flush or close.
  std::FILE *f = open_memstream(&text, &size);
  ASSERT_NE(f, nullptr);
  sf::Writer w(f);
  w.beginDocument();
  w.beginObject(sf::kTopKeys[sf::kTopCapture], sf::kCaptureObject);
  // Holds a quote, a backslash and a tab, each of which must be escaped in JSON.
  w.put(sf::kCaptureKeys[sf::kCapToolVersion], "a \"quoted\" \\ text\t");
  w.endObject();
  w.beginObject(sf::kTopKeys[sf::kTopLog], sf::kLogObject);
  w.beginList(sf::kLogKeys[sf::kLgEntries]);
  sf::LogEntry odd;  // words no date says: written as words
  // This would be 31 April, a day that does not exist, so the words cannot be rebuilt from a date
  // and must survive as they are.
  odd.tm = {1, 2, 3, 31, 3, 126, 0, 0, 0, 0, 0};
  odd.event = 99;
  // More than the three digits that a time such as "HH:MM:SS.mmm" has room for; it must still read
  // back as 1234.
  odd.msec = 1234;
  sf::writeLogEntry(w, odd);
  w.endList();
  w.put(sf::kLogKeys[sf::kLgCapacity], uint64_t{256});
  w.endObject();
  w.beginList(sf::kTopKeys[sf::kTopPorts]);
  sf::Port p;
  p.number = 3;
  p.kind = sf::PortKind::LPort;
  // A negative number, to show that the sign survives writing and reading.
  p.probe.data_entry_count = -1;
  sf::Device d;
  d.device_id = 0x10203;
  d.on_loop = false;
  // Set without giving any LUN: a list that is present but empty must not read back as one that is
  // absent.
  d.has_luns = true;
  p.devices.push_back(d);
  sf::writePort(w, p, true, {true});
  w.endList();
  // An empty list is written too; the comparison with dump fixes its layout as well.
  w.beginList(sf::kTopKeys[sf::kTopFaults]);
  w.endList();
  w.endDocument();
  // Closing completes text and size, so it must come before the copy. The buffer then belongs to
  // the caller and is freed once copied.
  std::fclose(f);
  std::string written(text, size);
  free(text);

  // ordered_json keeps the keys in the order written. The plain json type sorts them, and its dump
  // would then differ from the text even if the layout were right.
  auto doc = nlohmann::ordered_json::parse(written);
  // dump ends without a newline, while the writer ends the document with one.
  EXPECT_EQ(written, doc.dump(2) + "\n");
  // Reads the text back through the real parser, so the writer's keys and forms are also checked
  // against what the reader accepts.
  sf::Scenario s = parseScenario(written, "w.json");
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0].tm, odd.tm);
  EXPECT_EQ(s.log[0].msec, 1234u);
  EXPECT_EQ(s.log[0].event, 99);
  ASSERT_EQ(s.ports.size(), 1u);
  EXPECT_EQ(s.ports[0].kind, sf::PortKind::LPort);
  EXPECT_EQ(s.ports[0].probe.data_entry_count, -1);
  ASSERT_EQ(s.ports[0].devices.size(), 1u);
  EXPECT_EQ(s.ports[0].devices[0].device_id, 0x10203u);
  EXPECT_FALSE(s.ports[0].devices[0].on_loop);
  EXPECT_TRUE(s.ports[0].devices[0].has_luns);
}

// A key of another object, or a value beyond its key's limits, is the
// writing code's fault: refused before a byte of it is written.
TEST(ScenarioWriter, RefusesWhatTheSchemaDoesNotAdmit) {
  namespace sf = scenario_file;
  // The lambdas capture nothing and so convert to plain function pointers. Each starts right after
  // beginDocument and must open the objects its key belongs in, so that only the last call is at
  // fault.
  struct Case {
    const char *what;
    void (*write)(sf::Writer &w);
  } cases[] = {
      {"a key of another object",
       [](sf::Writer &w) { w.put(sf::kPortKeys[sf::kPtPort], uint64_t{1}); }},
      {"a number beyond the limit",
       [](sf::Writer &w) {
         w.beginObject(sf::kTopKeys[sf::kTopSwitch], sf::kSwitchObject);
         w.put(sf::kSwitchKeys[sf::kSwDomain], uint64_t{240});
       }},
      {"a text too long",
       [](sf::Writer &w) {
         w.beginList(sf::kTopKeys[sf::kTopPorts]);
         w.beginObject(sf::kPortObject);
         w.beginList(sf::kPortKeys[sf::kPtDevices]);
         w.beginObject(sf::kDeviceObject);
         // Eight characters, one more than the seven that the reader accepts for a device's
         // detail.
         w.put(sf::kDeviceKeys[sf::kDvDetail], "12345678");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char *text = nullptr;
    size_t size = 0;
    std::FILE *f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    sf::Writer w(f);
    w.beginDocument();
    EXPECT_THROW(c.write(w), sf::WriteError);
    // Pushes out what has been written so far, so that a refused value would be in the text
    // searched below. The document is left unfinished and is not parsed.
    w.flush();
    std::fclose(f);
    std::string written(text, size);
    free(text);
    // The brackets and keys opened before the refusal may be in the output; only the refused
    // values must be absent.
    EXPECT_EQ(written.find("240"), std::string::npos);
    EXPECT_EQ(written.find("12345678"), std::string::npos);
  }
}
