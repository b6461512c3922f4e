// SPDX-License-Identifier: Apache-2.0
// Scenario files: JSON in, a checked Scenario out. Every value is checked
// where it is read, and a bad one is reported with its JSON path, so that a
// typo in a test scenario never turns into a daemon that quietly answers
// something else.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "fcp_proto.h"
#include "fcp_sim.h"
#include "fcp_wire.h"

namespace fcpsim {
namespace {

using nlohmann::json;
using namespace fcp_proto;

// A key as a JSON pointer token: "~" and "/" escaped, so that a path names
// exactly one value.
std::string pointerToken(const std::string &key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      // Each key character is escaped in a single pass, so the "~" this writes is not escaped
      // again: "a/b~c" becomes "a~1b~0c".
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// nlohmann's text, without its "[json.exception...] " tag.
std::string untagged(const std::exception &e) {
  std::string why = e.what();
  size_t tag_end = why.find("] ");
  // rfind with start 0 can match only at the front, so it is a prefix test.
  // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...", while a
  // text without the tag, such as a std::bad_alloc message, passes unchanged.
  if (why.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
    why.erase(0, tag_end + 2);
  }
  return why;
}

// Typed access to single JSON values. Each method takes the value and its path, records the path
// in where_, and either returns the checked value or throws through fail(), so callers need no
// error handling of their own. It keeps no reference to the document.
class Reader {
 public:
  // The file name is only a prefix for messages; nothing here opens it.
  explicit Reader(std::string file) : file_(std::move(file)) {}

  // The one exit for bad input. The message reads "file: /ports/0/alpa: reason"; the root has an
  // empty path, which is printed as "/". Being noreturn, it lets the callers go on as if their
  // check had held, with no return after the call.
  [[noreturn]] void fail(const std::string &path, const std::string &what) const {
    throw ScenarioError(file_ + ": " + (path.empty() ? "/" : path) + ": " + what);
  }

  // Objects may hold only the keys their schema names: a misspelt key is an
  // error, not a default.
  void keys(const json &v, const std::string &path,
            std::initializer_list<const char *> allowed) const {
    // Recorded before anything is read, so that an exception nlohmann throws further on is
    // reported at this value and not at the one before it.
    where_ = path;
    if (!v.is_object()) {
      fail(path, "expected an object");
    }
    // The first key outside the list ends the reading. The list says only what may appear; keys
    // that must appear are tested by the callers.
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool known =
          std::any_of(allowed.begin(), allowed.end(), [&](const char *k) { return it.key() == k; });
      if (!known) {
        fail(path + "/" + pointerToken(it.key()), "unknown key");
      }
    }
  }

  // An integer as a JSON number or as a "0x..." string.
  uint64_t unsignedInt(const json &v, const std::string &path, uint64_t max) const {
    where_ = path;
    std::optional<uint64_t> value = nonNegative(v);
    // A negative number, a fraction, 5.0 and a string without "0x" all come back as no value and
    // so get the same message as one that is too large.
    if (!value || *value > max) {
      fail(path, "expected an integer 0.." + std::to_string(max));
    }
    return *value;
  }

  // Takes a negative JSON number through the first branch and everything nonNegative() accepts
  // through the second. The second branch compares with max alone, so min must be 0 or less and
  // max must be 0 or more.
  int64_t signedInt(const json &v, const std::string &path, int64_t min, int64_t max) const {
    where_ = path;
    // is_number_integer() is also true for unsigned numbers, hence the second test: the parser
    // stores 5 as unsigned and -5 as signed, and only the latter belongs here.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      int64_t value = v.get<int64_t>();
      if (value >= min && value <= max) {
        return value;
      }
    } else if (std::optional<uint64_t> value = nonNegative(v)) {
      // Compared as unsigned before the cast, so that a value such as 0xffffffffffffffff is
      // refused and does not turn into -1. With max INT32_MAX, "0xffffffff" is refused too: hex
      // strings are values, not bit patterns.
      if (*value <= static_cast<uint64_t>(max)) {
        return static_cast<int64_t>(*value);
      }
    }
    fail(path, "expected an integer " + std::to_string(min) + ".." + std::to_string(max));
  }

  // Only the JSON literals count: 0, 1 and "true" are refused.
  bool boolean(const json &v, const std::string &path) const {
    where_ = path;
    if (!v.is_boolean()) {
      fail(path, "expected true or false");
    }
    return v.get<bool>();
  }

  // Printable ASCII, as the daemon's fixed-width text fields hold.
  std::string text(const json &v, const std::string &path, size_t max_len) const {
    where_ = path;
    std::string expect =
        "expected a text of at most " + std::to_string(max_len) + " printable ASCII characters";
    if (!v.is_string()) {
      fail(path, expect);
    }
    const std::string &s = v.get_ref<const std::string &>();
    // The length limit is tested in bytes, and the loop below admits only one-byte characters, so
    // for an accepted text bytes and characters are the same count.
    if (s.size() > max_len) {
      fail(path, expect);
    }
    for (char c : s) {
      // A byte of 0x80 or more fails either way: as a signed char it is negative and below 0x20,
      // as an unsigned one it is above 0x7e.
      if (c < 0x20 || c > 0x7e) {
        fail(path, expect);
      }
    }
    return s;
  }

  // Hex digits in pairs; blanks between bytes are allowed for readability.
  std::vector<uint8_t> hex(const json &v, const std::string &path) const {
    where_ = path;
    const char *expect = "expected a string of hexadecimal byte pairs";
    if (!v.is_string()) {
      fail(path, expect);
    }
    std::vector<uint8_t> out;
    const std::string &s = v.get_ref<const std::string &>();
    // i moves by one over a blank and by two over a pair, so blanks may stand between pairs but
    // not inside one: "0a 1b" gives two bytes, "0 a1b" is refused. An empty string gives no bytes,
    // and callers that need some test the size themselves.
    for (size_t i = 0; i < s.size();) {
      if (s[i] == ' ') {
        ++i;
        continue;
      }
      // The length test comes first, so a lone last digit is refused before s[i + 1] is looked at.
      // The casts to unsigned char are needed because isxdigit is undefined for negative values.
      if (i + 1 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
        fail(path, expect);
      }
      out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
      i += 2;
    }
    return out;
  }

  // Returns the same value it was given, so a caller can check and bind in one line. The reference
  // lives only as long as the document.
  const json &array(const json &v, const std::string &path) const {
    where_ = path;
    if (!v.is_array()) {
      fail(path, "expected an array");
    }
    return v;
  }

  // The value last looked at: where an unforeseen exception is reported.
  const std::string &where() const { return where_; }

 private:
  // A JSON unsigned number, or a string "0x" and 1 to 16 hex digits.
  static std::optional<uint64_t> nonNegative(const json &v) {
    // The parser stores every whole number from 0 up as unsigned, so negative numbers and
    // fractions fall through to the string test and are refused there.
    if (v.is_number_unsigned()) {
      return v.get<uint64_t>();
    }
    if (!v.is_string()) {
      return std::nullopt;
    }
    const std::string &s = v.get_ref<const std::string &>();
    // Three characters is "0x" with one digit and 18 is "0x" with 16, which is the most that fits
    // into 64 bits; the conversion below therefore cannot overflow.
    if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
      return std::nullopt;
    }
    // Every digit is checked because stoull stops quietly at the first character it cannot use:
    // "0x12zz" would otherwise read as 0x12.
    for (size_t i = 2; i < s.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
        return std::nullopt;
      }
    }
    return std::stoull(s.substr(2), nullptr, 16);
  }

  std::string file_;
  // Mutable because the reading methods are const and the Reader is passed around as a const
  // reference, yet each of them has to leave its path here.
  mutable std::string where_;
};

// Builds the document from the parser's events, in time linear in the
// text, and knows the path of the value it is on: a value the parser
// refuses (a number too large for a double) or a key given twice is
// reported with its path, and bytes after the value are told apart from a
// syntax error inside it.
class DomBuilder {
 public:
  // The root is borrowed, not owned, and must outlive the builder. Values are written straight
  // into it, so after a refusal it holds the part read so far.
  explicit DomBuilder(json *root) : root_(root) {}

  // The parser's event handlers. Each returns true to go on; false makes sax_parse stop and return
  // false.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t &) { return put(v); }
  bool string(json::string_t &v) { return put(std::move(v)); }
  // JSON text has no binary values, but sax_parse requires a handler for them.
  bool binary(json::binary_t &v) { return put(json::binary(std::move(v))); }
  // The size the parser passes is ignored, as text gives no element count ahead of the contents.
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t &k) {
    // A key occurs only inside an object, so there is an open frame here, and it is that object's.
    Frame &f = frames_.back();
    if (f.value->contains(k)) {
      // The key is stored before path() is called, so that the reported path ends in the repeated
      // key and not in the one before it.
      f.key = std::move(k);
      refuse(path(), "duplicate key");
      return false;
    }
    // Kept until the value arrives: slot() uses it to place the value and path() to name it.
    f.key = std::move(k);
    return true;
  }

  // Sorts the parser's errors by what can be said about them. {"a":1} x has a whole value and then
  // more text; 1e999 is well-formed but out of range and gets a path; anything else keeps the
  // parser's own words, which state the position in the text.
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
    if (done_) {
      // The value was whole: the parser met more than blanks after it.
      refuse("", "bytes after the JSON value");
    } else if (dynamic_cast<const json::out_of_range *>(&e) != nullptr) {
      refuse(path(), untagged(e));
    } else {
      syntax_ = untagged(e);
    }
    return false;
  }

  bool done() const { return done_; }
  // Set when the text was refused: a path and why, or the parser's words.
  const std::optional<std::pair<std::string, std::string>> &refusal() const { return refusal_; }
  const std::string &syntaxError() const { return syntax_; }

  // The path of the value being parsed: in an array, the element after the
  // last one, unless that one is a container still open.
  std::string path() const {
    // An open container inside an array has already been appended, so it is the last element, n -
    // 1; a value just being parsed is not there yet and will be element n. In [1, 1e999] the
    // number is at /1, and in [[1e999]] it is at /0/0.
    std::string out;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame &f = frames_[i];
      if (f.value->is_array()) {
        size_t n = f.value->size();
        out += "/" + std::to_string(i + 1 < frames_.size() ? n - 1 : n);
      } else {
        out += "/" + pointerToken(f.key);
      }
    }
    return out;
  }

 private:
  // One open container. The pointer leads into the document itself: it stays good because a parent
  // gets no new elements while its child is open, and so its storage does not move under the
  // child.
  struct Frame {
    json *value;
    std::string key;  // in an object, the key of the value being parsed
  };

  // Where the next value goes: the root, the end of an array, or the key
  // just read.
  json *slot() {
    if (frames_.empty()) {
      // The root is used once: after the first complete value the parser accepts only the end of
      // the text.
      return root_;
    }
    Frame &f = frames_.back();
    if (f.value->is_array()) {
      // A null is appended first to make room, and the caller then overwrites it in place.
      f.value->push_back(nullptr);
      return &f.value->back();
    }
    // operator[] creates the entry. key() has already refused a repeated name, so nothing is
    // overwritten here.
    return &(*f.value)[f.key];
  }

  bool put(json v) {
    *slot() = std::move(v);
    // With no container open, the value just stored was the root itself, as in a document that is
    // a lone number.
    done_ = frames_.empty();
    return true;
  }

  // Stores an empty container first and then makes it the current frame, so its contents are built
  // in place and not copied upward when it closes.
  bool open(json v) {
    json *s = slot();
    *s = std::move(v);
    // The key starts empty; in an object, key() fills it before the first value, and in an array
    // it is not used.
    frames_.push_back({s, {}});
    return true;
  }

  // The parser reports an end only for a container it has opened, so there is a frame to pop.
  // Popping the last one completes the document.
  bool close() {
    frames_.pop_back();
    done_ = frames_.empty();
    return true;
  }

  void refuse(std::string where, std::string why) {
    refusal_.emplace(std::move(where), std::move(why));
  }

  json *root_;
  std::vector<Frame> frames_;
  // Set once the root value is whole; parse_error() uses it to recognise trailing bytes.
  bool done_ = false;
  // A run ends with at most one of refusal_ and syntax_ set: the first has a path of its own, the
  // second only the parser's text.
  std::optional<std::pair<std::string, std::string>> refusal_;
  std::string syntax_;
};

// Extends a path by an array index: at("/ports", 2) is "/ports/2".
std::string at(const std::string &path, size_t index) {
  return path + "/" + std::to_string(index);
}

// Extends a path by an object key, escaped in the same way as the parser's paths, so both kinds of
// message name a value alike.
std::string at(const std::string &path, const char *key) {
  return path + "/" + pointerToken(key);
}

// The position is the code: readEvent() returns index + 1, so "SndPLOGI" is 1 and "PlogiAccError"
// is 29. Inserting or moving a name renumbers all that follow.
const char *const kEventNames[] = {
    "SndPLOGI",   "SndPRLI",      "SndINQ",       "INQRsp",        "SndLOGO",      "SndRLS",
    "ElsSndFail", "RlsPlogiRtry", "ElsRsp",       "AsyTO",         "IUDel",        "IUReused",
    "NoMem",      "NoPendReq",    "AlrdyDeleted", "AsyRspIuNotOk", "AsyResp",      "PLOGIRetry",
    "AsyLOGO",    "PrbUpdate",    "AsyPrbFail",   "PrbMsg",        "StartProbe",   "FlshOrProbe",
    "ProbeFlsh",  "SCNRcvd",      "SndINQFail",   "XIDmismatch",   "PlogiAccError"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year. The month lengths then follow one formula without a leap-year
  // case.
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. The subtraction for
  // negative years makes the division round down and not toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. The -3 is added in unsigned arithmetic and wraps round to
  // the right month number: March gives 0, January 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: era 4, yoe
  // 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The date of a day counted from 1970-01-01.
void civilFromDays(int64_t z, int *year, int *mon, int *mday) {
  // The inverse of daysFromCivil(): shifts the count to start at 0000-03-01, splits off the
  // 400-year eras and works out the March-based year and day within one.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, so that the last day of a leap year does not
  // spill into the next year. Day 0 of the epoch has doe 135080, which gives (135080 - 92 + 3 - 0)
  // / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  // Turns the March-based month 0..11 back into 1..12. Results 1 and 2 lie in the next calendar
  // year, which is why the year below gains one for them.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
  *mon = static_cast<int>(m);
  *mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
}

bool leapYear(int y) {
  // 2000 is a leap year and 2100 is not; both are within the years parseDate() accepts.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "YYYY-MM-DD".
bool parseDate(const std::string &s, int *year, int *mon, int *mday) {
  // Read as unsigned and handed out only after every check has passed: on false the caller's
  // variables are untouched.
  unsigned y, m, d;
  char tail;
  // The trailing %c is there to fail: with nothing left after the day, sscanf converts exactly
  // three items, while any leftover character makes it four.
  if (s.size() != 10 || std::sscanf(s.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &tail) != 3) {
    return false;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || y > 2100 || m < 1 || m > 12 || d < 1) {
    return false;
  }
  // The month was checked above, so the index is within the table. February 29 passes in 2024 but
  // not in 2026.
  int max_day = kDays[m - 1] + (m == 2 && leapYear(static_cast<int>(y)) ? 1 : 0);
  if (static_cast<int>(d) > max_day) {
    return false;
  }
  *year = static_cast<int>(y);
  *mon = static_cast<int>(m);
  *mday = static_cast<int>(d);
  return true;
}

// "HH:MM:SS.mmm".
bool parseTime(const std::string &s, int *hour, int *min, int *sec, unsigned *msec) {
  unsigned h, m, sc, ms;
  char tail;
  // As in parseDate(), the last %c must find nothing. The milliseconds are required: "12:00:00" is
  // too short.
  if (s.size() != 12 || std::sscanf(s.c_str(), "%2u:%2u:%2u.%3u%c", &h, &m, &sc, &ms, &tail) != 4) {
    return false;
  }
  // Second 60 is refused, so a leap second cannot be written this way.
  if (h > 23 || m > 59 || sc > 59) {
    return false;
  }
  *hour = static_cast<int>(h);
  *min = static_cast<int>(m);
  *sec = static_cast<int>(sc);
  *msec = ms;
  return true;
}

// Sets only words 3 to 7 of tm, in the order of the C struct tm: day, month from 0, year since
// 1900, weekday from Sunday, day of the year from 0. The time words 0 to 2 and the remaining words
// are left to the caller. The date must already be valid, as mon indexes a table.
void fillDate(LogEntry *e, int year, int mon, int mday) {
  static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int64_t days = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(mday));
  e->tm[3] = mday;
  e->tm[4] = mon - 1;
  e->tm[5] = year - 1900;
  // Adding 11 shifts day 0 to 4, Thursday, and also keeps the sum positive for days before 1970.
  // 2026-01-01 is day 20454, a multiple of 7, so it is a Thursday as well.
  e->tm[6] = static_cast<int32_t>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  // The leap day counts only from March on: March 1 is 59 + 1 - 1 = 59 in a common year and 60 in
  // a leap year.
  e->tm[7] = kBefore[mon - 1] + mday - 1 + (mon > 2 && leapYear(year) ? 1 : 0);
}

// A link error counter: a 32-bit value, or {"value", "per_second",
// "per_request"} for one that moves.
void readCounter(const Reader &r, const json &v, const std::string &path, uint32_t *value,
                 CounterMotion *motion) {
  // The short form returns early and leaves motion as the caller had it. Anything that is neither
  // a number nor an object is refused by unsignedInt().
  if (!v.is_object()) {
    *value = static_cast<uint32_t>(r.unsignedInt(v, path, UINT32_MAX));
    return;
  }
  r.keys(v, path, {"value", "per_second", "per_request"});
  if (v.contains("value")) {
    *value = static_cast<uint32_t>(r.unsignedInt(v["value"], at(path, "value"), UINT32_MAX));
  }
  // The one counter value that may be a fraction, so it is checked here and not by unsignedInt().
  if (v.contains("per_second")) {
    const json &rate = v["per_second"];
    if (!rate.is_number() || rate.get<double>() < 0 || rate.get<double>() > UINT32_MAX) {
      r.fail(at(path, "per_second"), "expected a number 0..4294967295");
    }
    // Kept in thousandths so that slow rates survive as integers: 0.5 per second is stored as 500,
    // and the largest rate, 4294967295000, still fits into 64 bits.
    motion->rate_milli = static_cast<uint64_t>(std::llround(rate.get<double>() * 1000));
  }
  if (v.contains("per_request")) {
    motion->per_request =
        static_cast<uint32_t>(r.unsignedInt(v["per_request"], at(path, "per_request"), UINT32_MAX));
  }
}

// Reads whichever of the six counters are present. Key i, word i and d->motion[i] belong together,
// so the order of kKeys and words must be kept the same, and a new counter needs an entry in both
// as well as in the keys() list.
void readRls(const Reader &r, const json &v, const std::string &path, Device *d) {
  static const char *const kKeys[] = {"link_fail", "loss_sync", "loss_sig",
                                      "prtc_err",  "bad_word",  "crc_err"};
  r.keys(v, path, {"link_fail", "loss_sync", "loss_sig", "prtc_err", "bad_word", "crc_err"});
  uint32_t *words[] = {&d->rls.link_fail, &d->rls.loss_sync, &d->rls.loss_sig,
                       &d->rls.prtc_err,  &d->rls.bad_word,  &d->rls.crc_err};
  for (size_t i = 0; i < 6; ++i) {
    if (v.contains(kKeys[i])) {
      readCounter(r, v[kKeys[i]], at(path, kKeys[i]), words[i], &d->motion[i]);
    }
  }
}

// Seconds of uptime, to the millisecond.
uint64_t readSeconds(const Reader &r, const json &v, const std::string &path) {
  constexpr double kMaxSeconds = 1e9;
  // The limit is tested before the rounding, since llround of a value outside its range has no
  // defined result. 1.5 becomes 1500, and the largest input becomes 10^12.
  if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > kMaxSeconds) {
    r.fail(path, "expected a number of seconds 0..1000000000");
  }
  return static_cast<uint64_t>(std::llround(v.get<double>() * 1000));
}

// A stretch of time given by its start and length, with an optional repeat. Only "for" is
// required; the other two keep the defaults of Schedule when absent.
Schedule readSchedule(const Reader &r, const json &v, const std::string &path) {
  r.keys(v, path, {"from", "for", "every"});
  if (!v.contains("for")) {
    r.fail(at(path, "for"), "missing");
  }
  Schedule s;
  if (v.contains("from")) {
    s.from = readSeconds(r, v["from"], at(path, "from"));
  }
  s.length = readSeconds(r, v["for"], at(path, "for"));
  if (v.contains("every")) {
    s.every = readSeconds(r, v["every"], at(path, "every"));
    // Each repeat must begin after the one before has ended. The rounded milliseconds are
    // compared, so "for" 1 with "every" 1.0004 is refused, both being 1000. An explicit "every" of
    // 0 is refused as well.
    if (s.every <= s.length) {
      r.fail(at(path, "every"), "expected more than \"for\"");
    }
  }
  return s;
}

// Gives the inquiry bytes either as written, under "raw", or built from named fields by
// buildInquiry(). The two forms cannot be mixed: each has its own key list.
std::vector<uint8_t> readInquiry(const Reader &r, const json &v, const std::string &path) {
  if (v.is_object() && v.contains("raw")) {
    r.keys(v, path, {"raw"});
    std::vector<uint8_t> raw = r.hex(v["raw"], at(path, "raw"));
    if (raw.empty() || raw.size() > kMaxInquiryLen) {
      r.fail(at(path, "raw"), "expected 1.." + std::to_string(kMaxInquiryLen) + " bytes");
    }
    return raw;
  }
  r.keys(v, path,
         {"type", "qualifier", "removable", "version", "cmdque", "vendor", "product", "revision",
          "serial"});
  // Required keys are tested before any is read, because operator[] on a const object has no
  // defined result for a missing key.
  for (const char *key : {"type", "vendor", "product", "revision"}) {
    if (!v.contains(key)) {
      r.fail(at(path, key), "missing");
    }
  }
  // Type has 5 bits and qualifier 3, as the two share the first inquiry byte.
  auto type = static_cast<uint8_t>(r.unsignedInt(v["type"], at(path, "type"), 0x1f));
  uint8_t qualifier = 0;
  if (v.contains("qualifier")) {
    qualifier = static_cast<uint8_t>(r.unsignedInt(v["qualifier"], at(path, "qualifier"), 7));
  }
  // Absent means false; the && keeps the missing key from being read.
  bool removable = v.contains("removable") && r.boolean(v["removable"], at(path, "removable"));
  uint8_t version = 5;
  if (v.contains("version")) {
    version = static_cast<uint8_t>(r.unsignedInt(v["version"], at(path, "version"), 0xff));
  }
  // Command queuing defaults to on for type 0 and off for the others; an explicit "cmdque"
  // overrides either.
  bool cmdque = type == 0;
  if (v.contains("cmdque")) {
    cmdque = r.boolean(v["cmdque"], at(path, "cmdque"));
  }
  std::string serial;
  if (v.contains("serial")) {
    serial = r.text(v["serial"], at(path, "serial"), 20);
  }
  // The text limits 8, 16, 4 and 20 are the field widths buildInquiry() fills, so a text that
  // passes here is stored whole and a longer one is an error, not a shortened name.
  return buildInquiry(qualifier, type, removable, version, cmdque,
                      r.text(v["vendor"], at(path, "vendor"), 8),
                      r.text(v["product"], at(path, "product"), 16),
                      r.text(v["revision"], at(path, "revision"), 4), serial);
}

// One 8-byte LUN in one of the SAM addressing methods, or raw.
std::array<uint8_t, kLunSize> readLun(const Reader &r, const json &v, const std::string &path) {
  // Starts at zero: the addressing forms set only the first two bytes, and the other six stay 0.
  std::array<uint8_t, kLunSize> lun{};
  if (v.is_string()) {
    std::vector<uint8_t> raw = r.hex(v, path);
    if (raw.size() != kLunSize) {
      r.fail(path, "expected 8 bytes");
    }
    std::copy(raw.begin(), raw.end(), lun.begin());
    return lun;
  }
  r.keys(v, path, {"peripheral", "bus", "flat", "target", "lun"});
  if (v.contains("peripheral")) {
    // The key list is checked again for the chosen form, so that keys of two forms together, such
    // as "peripheral" with "flat", are refused and none is dropped silently.
    r.keys(v, path, {"peripheral", "bus"});
    uint64_t bus = v.contains("bus") ? r.unsignedInt(v["bus"], at(path, "bus"), 63) : 0;
    // A bus of at most 63 leaves the top two bits 00, which mark the peripheral method.
    lun[0] = static_cast<uint8_t>(bus);
    lun[1] = static_cast<uint8_t>(r.unsignedInt(v["peripheral"], at(path, "peripheral"), 255));
  } else if (v.contains("flat")) {
    r.keys(v, path, {"flat"});
    auto n = static_cast<uint16_t>(r.unsignedInt(v["flat"], at(path, "flat"), 0x3fff));
    // 01 in the top two bits marks flat addressing, and the number takes the other 14: 300 is
    // 0x12c, stored as 0x41 0x2c.
    lun[0] = static_cast<uint8_t>(0x40 | (n >> 8));
    lun[1] = static_cast<uint8_t>(n);
  } else if (v.contains("target") || v.contains("lun")) {
    r.keys(v, path, {"target", "bus", "lun"});
    if (!v.contains("target") || !v.contains("lun")) {
      r.fail(path, "logical unit addressing needs target and lun");
    }
    uint64_t target = r.unsignedInt(v["target"], at(path, "target"), 63);
    uint64_t bus = v.contains("bus") ? r.unsignedInt(v["bus"], at(path, "bus"), 7) : 0;
    uint64_t n = r.unsignedInt(v["lun"], at(path, "lun"), 31);
    // 10 in the top two bits marks logical unit addressing, with the target below them. The next
    // byte has the bus in its upper 3 bits and the LUN in the lower 5: target 5, bus 1, LUN 3
    // gives 0x85 0x23.
    lun[0] = static_cast<uint8_t>(0x80 | target);
    lun[1] = static_cast<uint8_t>((bus << 5) | n);
  } else {
    r.fail(path, "expected peripheral, flat, target/lun or 16 hex digits");
  }
  return lun;
}

// Returns the LUNs joined end to end, 8 bytes each: from a list, each through readLun(), or from
// an object with "raw", whose length must come out whole. An empty list is accepted.
std::vector<uint8_t> readLuns(const Reader &r, const json &v, const std::string &path) {
  std::vector<uint8_t> out;
  if (v.is_object()) {
    r.keys(v, path, {"raw"});
    if (!v.contains("raw")) {
      r.fail(at(path, "raw"), "missing");
    }
    out = r.hex(v["raw"], at(path, "raw"));
    if (out.size() % kLunSize != 0) {
      r.fail(at(path, "raw"),
             "LUN data of " + std::to_string(out.size()) + " bytes is not a multiple of 8 bytes");
    }
  } else {
    r.array(v, path);
    for (size_t i = 0; i < v.size(); ++i) {
      auto lun = readLun(r, v[i], at(path, i));
      out.insert(out.end(), lun.begin(), lun.end());
    }
  }
  // Tested once for both forms, on the joined bytes.
  if (out.size() / kLunSize > kMaxLuns) {
    r.fail(path, "more than " + std::to_string(kMaxLuns) + " LUNs");
  }
  return out;
}

// Reads one device. Only its id and AL_PA are required, and an absent key leaves the default of
// Device. Whether these two clash with another device is not seen here: readPort() checks the
// AL_PA and readScenario() the id.
Device readDevice(const Reader &r, const json &v, const std::string &path) {
  r.keys(v, path,
         {"device_id", "alpa", "status", "on_loop", "away", "detail", "name", "rls", "inquiry",
          "luns"});
  for (const char *key : {"device_id", "alpa"}) {
    if (!v.contains(key)) {
      r.fail(at(path, key), "missing");
    }
  }
  Device d;
  d.device_id =
      static_cast<uint32_t>(r.unsignedInt(v["device_id"], at(path, "device_id"), UINT32_MAX));
  d.alpa = static_cast<uint8_t>(r.unsignedInt(v["alpa"], at(path, "alpa"), 255));
  if (v.contains("status")) {
    d.status = static_cast<uint8_t>(r.unsignedInt(v["status"], at(path, "status"), 255));
  }
  if (v.contains("on_loop")) {
    d.on_loop = r.boolean(v["on_loop"], at(path, "on_loop"));
  }
  if (v.contains("detail")) {
    d.detail = r.text(v["detail"], at(path, "detail"), 7);
  }
  if (v.contains("away")) {
    d.away = readSchedule(r, v["away"], at(path, "away"));
  }
  if (v.contains("rls")) {
    readRls(r, v["rls"], at(path, "rls"), &d);
  }
  if (v.contains("inquiry")) {
    d.inquiry = readInquiry(r, v["inquiry"], at(path, "inquiry"));
  }
  // Read after the inquiry because that supplies the fallback name. Inquiry data of fewer than 36
  // bytes does not reach the end of the revision field, and the name then keeps its default.
  if (v.contains("name")) {
    d.name = r.text(v["name"], at(path, "name"), 28);
  } else if (d.inquiry.size() >= 36) {
    // Vendor, product and revision: the 28 bytes that name a SCSI device.
    d.name.assign(d.inquiry.begin() + 8, d.inquiry.begin() + 36);
  }
  if (v.contains("luns")) {
    // Keeps an empty LUN list apart from an absent one, which the vector alone could not.
    d.has_luns = true;
    d.luns = readLuns(r, v["luns"], at(path, "luns"));
  }
  return d;
}

// Exactly four words, no fewer: a short map is an error and is not filled up with zeros.
std::array<uint32_t, 4> readMap(const Reader &r, const json &v, const std::string &path) {
  r.array(v, path);
  if (v.size() != 4) {
    r.fail(path, "expected 4 words");
  }
  std::array<uint32_t, 4> m{};
  for (size_t i = 0; i < 4; ++i) {
    m[i] = static_cast<uint32_t>(r.unsignedInt(v[i], at(path, i), UINT32_MAX));
  }
  return m;
}

ProbeRecord readProbe(const Reader &r, const json &v, const std::string &path) {
  r.keys(v, path,
         {"port_status", "data_entry_count", "probestate", "pmap", "updatepmap", "outstanding_ius",
          "probing_tov", "probing_count", "probing_next", "successful_plogis", "successful_prlis",
          "successful_inquiries", "successful_logos", "nodes_probed", "debug_flag"});
  ProbeRecord p;
  // Both helpers index v directly, so a key must be tested with contains() before it is passed to
  // them.
  auto u16 = [&](const char *key) {
    return static_cast<uint16_t>(r.unsignedInt(v[key], at(path, key), 0xffff));
  };
  auto s32 = [&](const char *key) {
    return static_cast<int32_t>(r.signedInt(v[key], at(path, key), INT32_MIN, INT32_MAX));
  };
  if (v.contains("port_status")) {
    p.port_status =
        static_cast<uint32_t>(r.unsignedInt(v["port_status"], at(path, "port_status"), UINT32_MAX));
  }
  if (v.contains("data_entry_count")) {
    p.data_entry_count = s32("data_entry_count");
  }
  if (v.contains("probestate")) {
    p.probestate = s32("probestate");
  }
  if (v.contains("pmap")) {
    p.pmap = readMap(r, v["pmap"], at(path, "pmap"));
  }
  if (v.contains("updatepmap")) {
    p.updatepmap = readMap(r, v["updatepmap"], at(path, "updatepmap"));
  }
  if (v.contains("outstanding_ius")) {
    p.outstanding_ius = u16("outstanding_ius");
  }
  if (v.contains("probing_tov")) {
    p.probing_tov = s32("probing_tov");
  }
  if (v.contains("probing_count")) {
    p.probing_count = u16("probing_count");
  }
  if (v.contains("probing_next")) {
    p.probing_next = u16("probing_next");
  }
  if (v.contains("successful_plogis")) {
    p.successful_plogis = u16("successful_plogis");
  }
  if (v.contains("successful_prlis")) {
    p.successful_prlis = u16("successful_prlis");
  }
  if (v.contains("successful_inquiries")) {
    p.successful_inquiries = u16("successful_inquiries");
  }
  if (v.contains("successful_logos")) {
    p.successful_logos = u16("successful_logos");
  }
  if (v.contains("nodes_probed")) {
    p.nodes_probed = u16("nodes_probed");
  }
  if (v.contains("debug_flag")) {
    p.debug_flag =
        static_cast<uint32_t>(r.unsignedInt(v["debug_flag"], at(path, "debug_flag"), UINT32_MAX));
  }
  return p;
}

std::array<uint8_t, kIuRecordSize> readIu(const Reader &r, const json &v, const std::string &path) {
  r.keys(v, path, {"raw", "apps_private"});
  // Zeroed first, so a "raw" shorter than the record is filled up with zeros.
  std::array<uint8_t, kIuRecordSize> iu{};
  if (v.contains("raw")) {
    std::vector<uint8_t> raw = r.hex(v["raw"], at(path, "raw"));
    if (raw.size() > kIuRecordSize) {
      r.fail(at(path, "raw"), "expected at most 116 bytes");
    }
    std::copy(raw.begin(), raw.end(), iu.begin());
  }
  // Written after the raw bytes, so the named word replaces what "raw" holds at that offset.
  if (v.contains("apps_private")) {
    auto word = static_cast<uint32_t>(
        r.unsignedInt(v["apps_private"], at(path, "apps_private"), UINT32_MAX));
    fcp_wire::store32(iu.data(), kIuAppsPrivate, word);
  }
  return iu;
}

// Reads one port with its probe record, IU records and devices. The kind is read before the probe
// status is settled, since the default status depends on it.
Port readPort(const Reader &r, const json &v, const std::string &path) {
  r.keys(v, path, {"port", "kind", "online", "away", "probe", "ius", "devices"});
  for (const char *key : {"port", "kind"}) {
    if (!v.contains(key)) {
      r.fail(at(path, key), "missing");
    }
  }
  Port p;
  p.number = static_cast<uint32_t>(r.unsignedInt(v["port"], at(path, "port"), kMaxPort));
  const json &kind = v["kind"];
  // Comparing a JSON value with a string is false for any other type, so a number or null ends in
  // the same error as an unknown name.
  if (kind == "F_Port") {
    p.kind = PortKind::FPort;
  } else if (kind == "L_Port") {
    p.kind = PortKind::LPort;
  } else if (kind == "other") {
    p.kind = PortKind::Other;
  } else {
    r.fail(at(path, "kind"), "expected \"F_Port\", \"L_Port\" or \"other\"");
  }
  if (v.contains("online")) {
    p.online = r.boolean(v["online"], at(path, "online"));
  }
  if (v.contains("away")) {
    p.away = readSchedule(r, v["away"], at(path, "away"));
  }
  if (v.contains("probe")) {
    p.probe = readProbe(r, v["probe"], at(path, "probe"));
  }
  // Fills in the status when the scenario gives none: 1 for an F_Port, 2 for the other two kinds.
  // A "probe" object that omits "port_status" gets this default too, while an explicit value, even
  // 0, is kept.
  if (!v.contains("probe") || !v["probe"].contains("port_status")) {
    p.probe.port_status = p.kind == PortKind::FPort ? 1 : 2;
  }
  if (v.contains("ius")) {
    const json &ius = r.array(v["ius"], at(path, "ius"));
    for (size_t i = 0; i < ius.size(); ++i) {
      p.ius.push_back(readIu(r, ius[i], at(at(path, "ius"), i)));
    }
    if (p.ius.size() > 0xffff) {
      r.fail(at(path, "ius"), "more than 65535 IU records");
    }
  }
  if (v.contains("devices")) {
    std::string dpath = at(path, "devices");
    const json &devices = r.array(v["devices"], dpath);
    // An AL_PA must be unique within its port only; the same one may appear on another port, as
    // the set is made anew for each.
    std::set<uint8_t> alpas;
    for (size_t i = 0; i < devices.size(); ++i) {
      p.devices.push_back(readDevice(r, devices[i], at(dpath, i)));
      // insert() reports false when the value was already there, so the error points at the second
      // device, not the first.
      if (!alpas.insert(p.devices.back().alpa).second) {
        r.fail(at(at(dpath, i), "alpa"), "AL_PA already used on this port");
      }
    }
  }
  return p;
}

// An event code, or its name as the log display prints it.
int32_t readEvent(const Reader &r, const json &ev, const std::string &path) {
  // Each string is taken as a name and matched exactly, case included, so a code has to be a JSON
  // number: "0x04" is an unknown event, 4 is "INQRsp".
  if (ev.is_string()) {
    const auto *name =
        std::find(std::begin(kEventNames), std::end(kEventNames), ev.get<std::string>());
    if (name == std::end(kEventNames)) {
      r.fail(path, "unknown event name");
    }
    return static_cast<int32_t>(name - std::begin(kEventNames)) + 1;
  }
  return static_cast<int32_t>(r.signedInt(ev, path, INT32_MIN, INT32_MAX));
}

LogEntry readLogEntry(const Reader &r, const json &v, const std::string &path,
                      const std::string &default_date) {
  r.keys(v, path, {"date", "time", "event", "port", "file", "line", "args", "tm", "msec"});
  for (const char *key : {"time", "event"}) {
    if (!v.contains(key)) {
      r.fail(at(path, key), "missing");
    }
  }
  LogEntry e;
  std::string date = default_date;
  if (v.contains("date")) {
    if (!v["date"].is_string()) {
      r.fail(at(path, "date"), "expected a date \"YYYY-MM-DD\"");
    }
    date = v["date"].get<std::string>();
  }
  int year, mon, mday;
  // The default date was checked before it was handed in, so a failure here comes from the entry's
  // own "date", and the path is right.
  if (!parseDate(date, &year, &mon, &mday)) {
    r.fail(at(path, "date"), "expected a date \"YYYY-MM-DD\"");
  }
  fillDate(&e, year, mon, mday);
  int hour, min, sec;
  if (!v["time"].is_string() ||
      !parseTime(v["time"].get<std::string>(), &hour, &min, &sec, &e.msec)) {
    r.fail(at(path, "time"), "expected a time \"HH:MM:SS.mmm\"");
  }
  e.tm[0] = sec;
  e.tm[1] = min;
  e.tm[2] = hour;
  e.event = readEvent(r, v["event"], at(path, "event"));
  if (v.contains("port")) {
    e.port = static_cast<int32_t>(r.signedInt(v["port"], at(path, "port"), INT32_MIN, INT32_MAX));
  }
  uint32_t file = 0, line = 0;
  if (v.contains("file")) {
    file = static_cast<uint32_t>(r.unsignedInt(v["file"], at(path, "file"), 255));
  }
  if (v.contains("line")) {
    line = static_cast<uint32_t>(r.unsignedInt(v["line"], at(path, "line"), 0xffffff));
  }
  e.file_line = file << 24 | line;
  // The daemon's words as they were, where date and time cannot say them.
  if (v.contains("tm")) {
    const json &tm = r.array(v["tm"], at(path, "tm"));
    if (tm.size() != e.tm.size()) {
      r.fail(at(path, "tm"), "expected 11 words");
    }
    for (size_t i = 0; i < tm.size(); ++i) {
      // These come after the date and time and replace all the words set from them. "time" is
      // still required, and "msec" replaces its milliseconds in the same way.
      e.tm[i] =
          static_cast<int32_t>(r.signedInt(tm[i], at(at(path, "tm"), i), INT32_MIN, INT32_MAX));
    }
  }
  if (v.contains("msec")) {
    e.msec = static_cast<uint32_t>(r.unsignedInt(v["msec"], at(path, "msec"), UINT32_MAX));
  }
  if (v.contains("args")) {
    const json &args = r.array(v["args"], at(path, "args"));
    if (args.size() > 5) {
      r.fail(at(path, "args"), "expected at most 5 arguments");
    }
    // Arguments that are not given keep the default of LogEntry.
    for (size_t i = 0; i < args.size(); ++i) {
      e.args[i] =
          static_cast<uint32_t>(r.unsignedInt(args[i], at(at(path, "args"), i), UINT32_MAX));
    }
  }
  return e;
}

constexpr uint64_t kMsPerDay = 86400000;

// A long log made from a few lines: count entries, taking the events in
// turn, the first at start on the log's date and each step_ms after the one
// before (the date goes on past midnight).
void generateLog(const Reader &r, const json &v, const std::string &path, const std::string &date,
                 size_t room, std::vector<LogEntry> *out) {
  r.keys(v, path, {"count", "events", "start", "step_ms", "port"});
  for (const char *key : {"count", "events"}) {
    if (!v.contains(key)) {
      r.fail(at(path, key), "missing");
    }
  }
  auto count = static_cast<size_t>(r.unsignedInt(v["count"], at(path, "count"), kMaxLogCapacity));
  // room is what the listed entries have left of the capacity. A count of 0 is accepted and adds
  // nothing.
  if (count > room) {
    r.fail(at(path, "count"), "more entries than the log's capacity");
  }
  const json &events = r.array(v["events"], at(path, "events"));
  // At least one event is needed because the loop below takes the index modulo their number.
  if (events.empty()) {
    r.fail(at(path, "events"), "expected at least one event");
  }
  // The names are resolved once here, so a bad one is reported even when count is too small to
  // reach it.
  std::vector<int32_t> codes;
  for (size_t i = 0; i < events.size(); ++i) {
    codes.push_back(readEvent(r, events[i], at(at(path, "events"), i)));
  }
  int hour = 0, min = 0, sec = 0;
  unsigned msec = 0;
  // parseTime() writes to the variables only when it succeeds; without "start" they stay at
  // midnight.
  if (v.contains("start") && (!v["start"].is_string() || !parseTime(v["start"].get<std::string>(),
                                                                    &hour, &min, &sec, &msec))) {
    r.fail(at(path, "start"), "expected a time \"HH:MM:SS.mmm\"");
  }
  uint64_t step = 1000;
  if (v.contains("step_ms")) {
    // At most one day between entries. 0 is allowed and gives every entry the same time.
    step = r.unsignedInt(v["step_ms"], at(path, "step_ms"), kMsPerDay);
  }
  int32_t port = 0;
  if (v.contains("port")) {
    port = static_cast<int32_t>(r.signedInt(v["port"], at(path, "port"), INT32_MIN, INT32_MAX));
  }
  int year, mon, mday;
  // The result is not tested because the caller passes either a date it has already parsed or its
  // own valid default.
  parseDate(date, &year, &mon, &mday);
  const int64_t day0 = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(mday));
  const uint64_t t0 = ((static_cast<uint64_t>(hour) * 60 + min) * 60 + sec) * 1000 + msec;
  out->reserve(out->size() + count);
  // -1 matches no day of the loop, which counts from 0, so the first pass fills in the date.
  int64_t filled_day = -1;
  // One entry is reused for the whole log. The date words carry over from turn to turn and are
  // worked out again only when the day changes; the other words set below change with each entry.
  LogEntry e;
  for (size_t i = 0; i < count; ++i) {
    uint64_t t = t0 + i * step;
    // Starting at 23:59:59.500 with a step of 1000, entry 0 has t = 86399500 on day 0. Entry 1 has
    // t = 86400500, which is day 1 with 500 ms left: 00:00:00.500 on the next date.
    auto day = static_cast<int64_t>(t / kMsPerDay);
    if (day != filled_day) {
      civilFromDays(day0 + day, &year, &mon, &mday);
      fillDate(&e, year, mon, mday);
      filled_day = day;
    }
    uint64_t ms = t % kMsPerDay;
    e.msec = static_cast<uint32_t>(ms % 1000);
    e.tm[0] = static_cast<int32_t>(ms / 1000 % 60);
    e.tm[1] = static_cast<int32_t>(ms / 60000 % 60);
    e.tm[2] = static_cast<int32_t>(ms / 3600000);
    e.event = codes[i % codes.size()];
    e.port = port;
    // The first argument is the entry's running number, from 0, which tells generated entries with
    // the same event apart.
    e.args = {static_cast<uint32_t>(i), 0, 0, 0, 0};
    out->push_back(e);
  }
}

// Opcodes whose request names a port, or a device on one.
bool opcodeHasPort(uint64_t opcode) {
  const OpDesc *op = opDesc(static_cast<int64_t>(opcode));
  // An opcode without a description counts as naming no port.
  return op != nullptr && op->addresses != Addresses::Nothing;
}

// Reads one fault rule. The opcode comes first because it decides which of "port", "alpa" and
// "device_id" may be given: a filter that the request has no field for is an error, since it could
// not match anything.
Fault readFault(const Reader &r, const json &v, const std::string &path) {
  r.keys(v, path,
         {"opcode", "port", "alpa", "device_id", "action", "delay_ms", "bytes", "status", "raw",
          "skip", "times"});
  for (const char *key : {"opcode", "action"}) {
    if (!v.contains(key)) {
      r.fail(at(path, key), "missing");
    }
  }
  Fault f;
  uint64_t opcode = r.unsignedInt(v["opcode"], at(path, "opcode"), 255);
  f.opcode = static_cast<int>(opcode);
  if (v.contains("port")) {
    if (!opcodeHasPort(opcode)) {
      r.fail(at(path, "port"), "opcode " + std::to_string(opcode) + " names no port");
    }
    f.port = static_cast<uint32_t>(r.unsignedInt(v["port"], at(path, "port"), kMaxPort));
  }
  if (v.contains("alpa")) {
    if (opcode != kOpRlsGet && opcode != kOpScsiInquiry) {
      r.fail(at(path, "alpa"), "opcode " + std::to_string(opcode) + " names no AL_PA");
    }
    f.alpa = static_cast<uint32_t>(r.unsignedInt(v["alpa"], at(path, "alpa"), 255));
  }
  if (v.contains("device_id")) {
    if (opcode != kOpInqData && opcode != kOpReportLuns) {
      r.fail(at(path, "device_id"), "opcode " + std::to_string(opcode) + " names no device");
    }
    f.device_id =
        static_cast<uint32_t>(r.unsignedInt(v["device_id"], at(path, "device_id"), UINT32_MAX));
  }
  static const std::pair<const char *, FaultAction> kActions[] = {
      {"no_reply", FaultAction::NoReply},       {"delay", FaultAction::Delay},
      {"reply_bytes", FaultAction::ReplyBytes}, {"status", FaultAction::Status},
      {"garbage", FaultAction::Garbage},        {"close", FaultAction::Close},
      {"answer", FaultAction::Answer}};
  const json &action = v["action"];
  const auto *found = std::find_if(std::begin(kActions), std::end(kActions),
                                   [&](const auto &a) { return action == a.first; });
  if (found == std::end(kActions)) {
    r.fail(at(path, "action"),
           "unknown fault (expected no_reply, delay, reply_bytes, status, garbage, close or "
           "answer)");
  }
  f.action = found->second;
  // Each action takes its own value and no other.
  const char *value_key = nullptr;
  switch (f.action) {
    case FaultAction::Delay:
      value_key = "delay_ms";
      break;
    case FaultAction::ReplyBytes:
    case FaultAction::Garbage:
      value_key = "bytes";
      break;
    case FaultAction::Status:
      value_key = "status";
      break;
    case FaultAction::Answer:
      value_key = "raw";
      break;
    // NoReply and Close take no value, so value_key stays null and the loop below refuses all
    // four.
    default:
      break;
  }
  // Checks both directions: "delay" without "delay_ms" is an error, and so is "delay" with
  // "bytes". The reads after the loop therefore meet at most one of these keys.
  for (const char *key : {"delay_ms", "bytes", "status", "raw"}) {
    bool wanted = value_key != nullptr && std::string(key) == value_key;
    if (wanted && !v.contains(key)) {
      r.fail(at(path, key), "missing");
    }
    if (!wanted && v.contains(key)) {
      r.fail(at(path, key), "not a value of this action");
    }
  }
  if (v.contains("delay_ms")) {
    f.delay_ms = static_cast<uint32_t>(r.unsignedInt(v["delay_ms"], at(path, "delay_ms"), 600000));
  }
  if (v.contains("bytes")) {
    f.bytes = static_cast<uint32_t>(r.unsignedInt(v["bytes"], at(path, "bytes"), 65536));
  }
  if (v.contains("status")) {
    f.status =
        static_cast<int32_t>(r.signedInt(v["status"], at(path, "status"), INT32_MIN, INT32_MAX));
  }
  if (v.contains("raw")) {
    f.raw = r.hex(v["raw"], at(path, "raw"));
    if (f.raw.size() > 65536) {
      r.fail(at(path, "raw"), "expected at most 65536 bytes");
    }
  }
  if (v.contains("skip")) {
    f.skip = static_cast<uint32_t>(r.unsignedInt(v["skip"], at(path, "skip"), UINT32_MAX));
  }
  if (v.contains("times")) {
    f.times = static_cast<uint32_t>(r.unsignedInt(v["times"], at(path, "times"), UINT32_MAX));
  }
  return f;
}

std::array<uint8_t, kDevTypeSize> readDevType(const Reader &r, const json &v,
                                              const std::string &path) {
  // Zeroed first, so the optional fields that are not given, and any byte no field covers, are 0.
  std::array<uint8_t, kDevTypeSize> t{};
  // A string is the whole record in hex, and its fields are not checked against the limits that
  // the named form applies.
  if (v.is_string()) {
    std::vector<uint8_t> raw = r.hex(v, path);
    if (raw.size() != kDevTypeSize) {
      r.fail(path, "expected 8 bytes");
    }
    std::copy(raw.begin(), raw.end(), t.begin());
    return t;
  }
  r.keys(v, path, {"device_id", "type", "qualifier", "port", "alpa"});
  for (const char *key : {"device_id", "type"}) {
    if (!v.contains(key)) {
      r.fail(at(path, key), "missing");
    }
  }
  auto id = static_cast<uint32_t>(r.unsignedInt(v["device_id"], at(path, "device_id"), UINT32_MAX));
  fcp_wire::store32(t.data(), kDevTypeDeviceId, id);
  t[kDevTypeType] = static_cast<uint8_t>(r.unsignedInt(v["type"], at(path, "type"), 0x1f));
  if (v.contains("qualifier")) {
    t[kDevTypeQualifier] =
        static_cast<uint8_t>(r.unsignedInt(v["qualifier"], at(path, "qualifier"), 7));
  }
  if (v.contains("port")) {
    t[kDevTypePort] = static_cast<uint8_t>(r.unsignedInt(v["port"], at(path, "port"), kMaxPort));
  }
  if (v.contains("alpa")) {
    t[kDevTypeAlpa] = static_cast<uint8_t>(r.unsignedInt(v["alpa"], at(path, "alpa"), 255));
  }
  return t;
}

}  // namespace

std::vector<uint8_t> buildInquiry(uint8_t qualifier, uint8_t type, bool removable, uint8_t version,
                                  bool cmdque, const std::string &vendor,
                                  const std::string &product, const std::string &revision,
                                  const std::string &serial) {
  // 36 bytes is the standard data up to the revision; a serial number adds 20 more. Filling with
  // blanks pads every text shorter than its field.
  std::vector<uint8_t> d(serial.empty() ? 36 : 56, ' ');
  // Qualifier in the upper 3 bits, type in the lower 5: qualifier 1 with type 5 gives 0x25.
  d[0] = static_cast<uint8_t>(qualifier << 5 | (type & 0x1f));
  d[1] = removable ? 0x80 : 0x00;
  d[2] = version;
  d[3] = 0x02;  // response data format 2
  // The additional length counts the bytes after this one, so it is 31 for 36 bytes and 51 for 56.
  d[4] = static_cast<uint8_t>(d.size() - 5);
  d[5] = 0x00;
  d[6] = 0x00;
  d[7] = cmdque ? 0x02 : 0x00;
  // The texts are cut to their field widths here as well, so that a caller that has not checked
  // them cannot write into the next field.
  std::copy(vendor.begin(), vendor.begin() + std::min<size_t>(vendor.size(), 8), d.begin() + 8);
  std::copy(product.begin(), product.begin() + std::min<size_t>(product.size(), 16),
            d.begin() + 16);
  std::copy(revision.begin(), revision.begin() + std::min<size_t>(revision.size(), 4),
            d.begin() + 32);
  // With no serial number this copies nothing, and d.begin() + 36 is then just the end of the
  // vector.
  std::copy(serial.begin(), serial.begin() + std::min<size_t>(serial.size(), 20), d.begin() + 36);
  return d;
}

namespace {

// Walks the whole document and hands each part to its reader. doc is not const, so operator[]
// would add a null for a missing key; each access is therefore guarded by contains().
Scenario readScenario(const Reader &r, json &doc, const std::string &file) {
  r.keys(doc, "", {"capture", "switch", "ports", "log", "device_types", "faults"});
  Scenario s;
  s.file = file;
  // Where a capture came from: read for its form only, the daemon ignores it.
  if (doc.contains("capture")) {
    const json &c = doc["capture"];
    r.keys(c, "/capture", {"time", "node", "switch", "tool_version"});
    for (const char *key : {"time", "tool_version"}) {
      if (c.contains(key) && !c[key].is_string()) {
        r.fail(at("/capture", key), "expected a text");
      }
    }
    for (const char *key : {"node", "switch"}) {
      // A number, or the word "redacted" in its place. unsignedInt() is called for its check alone
      // and the result is dropped.
      if (c.contains(key) && !(c[key].is_string() && c[key] == "redacted")) {
        r.unsignedInt(c[key], at("/capture", key), 65535);
      }
    }
  }
  if (doc.contains("switch")) {
    r.keys(doc["switch"], "/switch", {"domain"});
    if (doc["switch"].contains("domain")) {
      s.domain =
          static_cast<uint8_t>(r.unsignedInt(doc["switch"]["domain"], "/switch/domain", 239));
    }
  }
  if (doc.contains("ports")) {
    const json &ports = r.array(doc["ports"], "/ports");
    std::set<uint32_t> numbers;
    // Device ids must be unique over all ports, unlike AL_PAs, so this set lives outside the loop.
    std::set<uint32_t> ids;
    for (size_t i = 0; i < ports.size(); ++i) {
      std::string path = at("/ports", i);
      s.ports.push_back(readPort(r, ports[i], path));
      if (!numbers.insert(s.ports.back().number).second) {
        r.fail(at(path, "port"), "port already defined");
      }
      const auto &devices = s.ports.back().devices;
      for (size_t j = 0; j < devices.size(); ++j) {
        if (!ids.insert(devices[j].device_id).second) {
          r.fail(at(at(at(path, "devices"), j), "device_id"), "device_id already used");
        }
      }
    }
    // Sorted only after all checks, since the paths in the messages use the positions in the file.
    // The numbers are unique by now, so the order is fully determined.
    std::sort(s.ports.begin(), s.ports.end(),
              [](const Port &a, const Port &b) { return a.number < b.number; });
  }
  if (doc.contains("log")) {
    const json &log = doc["log"];
    r.keys(log, "/log", {"enabled", "capacity", "date", "entries", "generate"});
    if (log.contains("enabled")) {
      // A capture cannot tell the switch's logging state: it writes
      // "unknown", which starts the log on.
      if (!(log["enabled"].is_string() && log["enabled"] == "unknown")) {
        s.log_enabled = r.boolean(log["enabled"], "/log/enabled");
      }
    }
    // The capacity has to be known before "entries" and "generate", as both are measured against
    // it.
    if (log.contains("capacity")) {
      s.log_capacity =
          static_cast<size_t>(r.unsignedInt(log["capacity"], "/log/capacity", kMaxLogCapacity));
      // unsignedInt() has no lower limit but 0, so a capacity of 0 is refused separately.
      if (s.log_capacity == 0) {
        r.fail("/log/capacity", "expected an integer 1.." + std::to_string(kMaxLogCapacity));
      }
    }
    // Used for entries without a date of their own and for the generated ones, so it must be
    // settled before either is read.
    std::string date = "2026-01-01";
    if (log.contains("date")) {
      int y, m, d;
      if (!log["date"].is_string() || !parseDate(log["date"].get<std::string>(), &y, &m, &d)) {
        r.fail("/log/date", "expected a date \"YYYY-MM-DD\"");
      }
      date = log["date"].get<std::string>();
    }
    if (log.contains("entries")) {
      const json &entries = r.array(log["entries"], "/log/entries");
      if (entries.size() > s.log_capacity) {
        r.fail("/log/entries", "more entries than the log's capacity");
      }
      for (size_t i = 0; i < entries.size(); ++i) {
        s.log.push_back(readLogEntry(r, entries[i], at("/log/entries", i), date));
      }
    }
    if (log.contains("generate")) {
      // Generated entries follow the listed ones, whatever their times, as nothing sorts the log.
      // The subtraction cannot go below zero because the listed entries were checked against the
      // capacity above.
      generateLog(r, log["generate"], "/log/generate", date, s.log_capacity - s.log.size(), &s.log);
    }
  }
  if (doc.contains("device_types")) {
    const json &types = r.array(doc["device_types"], "/device_types");
    // Created even for an empty array, so that an empty table differs from an absent one.
    s.device_types.emplace();
    for (size_t i = 0; i < types.size(); ++i) {
      s.device_types->push_back(readDevType(r, types[i], at("/device_types", i)));
    }
  }
  if (doc.contains("faults")) {
    const json &faults = r.array(doc["faults"], "/faults");
    for (size_t i = 0; i < faults.size(); ++i) {
      // The rules keep the order in which the file lists them.
      s.faults.push_back(readFault(r, faults[i], at("/faults", i)));
    }
  }
  return s;
}

}  // namespace

// Two stages, each with its own source for the path in a message: the builder while the text is
// parsed, the Reader while the values are checked. doc is local, so nothing returned may refer
// into it.
Scenario parseScenario(const std::string &text, const std::string &file) {
  Reader r(file);
  json doc;
  DomBuilder builder(&doc);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &builder);
  } catch (const std::exception &e) {
    // For exceptions thrown while the document is being built, such as a failed allocation; errors
    // in the text itself arrive through parse_error() and not as exceptions.
    r.fail(builder.path(), untagged(e));
  }
  // Tested before parsed, because a refusal also makes sax_parse return false and the message with
  // a path says more than the general one.
  if (builder.refusal()) {
    r.fail(builder.refusal()->first, builder.refusal()->second);
  }
  if (!parsed) {
    throw ScenarioError(file + ": not valid JSON: " + builder.syntaxError());
  }
  // The parser takes a NUL for the end of the text; a NUL inside the value
  // was refused above, so one here comes after it.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    r.fail("", "a NUL byte after the JSON value, at offset " + std::to_string(nul));
  }
  try {
    // Library exceptions carry no path, so they are given the last one the Reader recorded. A
    // ScenarioError already has its file and path and is passed on as it is, without a second
    // prefix.
    return readScenario(r, doc, file);
  } catch (const ScenarioError &) {
    throw;
  } catch (const std::exception &e) {
    r.fail(r.where(), untagged(e));
  }
}

Scenario loadScenarioFile(const std::string &path) {
  // Binary mode keeps the bytes as they are on every platform, so the offsets in error messages
  // match the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ScenarioError(path + ": cannot be read");
  }
  std::ostringstream text;
  text << in.rdbuf();
  // A read error part way through is reported as such and does not pass a cut-off text to the
  // parser. An empty file is not a read error: it goes on and is refused there as invalid JSON.
  if (in.bad()) {
    throw ScenarioError(path + ": cannot be read");
  }
  return parseScenario(text.str(), path);
}

}  // namespace fcpsim
