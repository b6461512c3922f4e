// SPDX-License-Identifier: Apache-2.0
#include "scenario_writer.h"

#include <charconv>
#include <cinttypes>
#include <cstring>

#include "calendar.h"
#include "fcp_proto.h"

namespace scenario_file {

using namespace fcp_proto;

// Streams a scenario as indented JSON through a Writer that keeps a stack of the open objects and
// lists; the free functions below walk the model's records and feed it one value at a time. A
// member's value passes its type or limit check, and its key the test of belonging to the
// innermost object, before any of it reaches the buffer. next() hands a buffer that has grown
// large enough to the file, and endDocument() hands over the rest. Each begin call needs its
// matching end in nesting order, since close() pops whatever level is on top.
std::string hexString(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

// The key's name goes into the message, so a WriteError tells which schema entry the calling code
// misused. It does not return, which is why the checks that call it need no else branch.
void Writer::refuse(const Key &k, const std::string &why) const {
  throw WriteError(std::string("scenario writer: ") + k.name + ": " + why);
}

namespace {

// Bytes gathered before they go to the file.
constexpr size_t kFlushAt = 16 * 1024;

}  // namespace

void Writer::flush() {
  // Only the first failure's errno is kept. A failure that left errno at 0 is not recorded here
  // and shows through ferror() in error() instead.
  if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size() &&
      error_ == 0 && errno != 0) {
    error_ = errno;
  }
  // Dropped even after a failed write: the text is not tried again, so the buffer cannot grow
  // without end, and the caller learns of the loss from error().
  buf_.clear();
}

// Two spaces per open level, so three levels give 6. A depth beyond the constant run of spaces
// takes several full runs and then the remainder.
void Writer::indent() {
  static const char spaces[] = "                                ";
  size_t n = 2 * levels_.size();
  for (; n > sizeof spaces - 1; n -= sizeof spaces - 1) {
    buf_.append(spaces, sizeof spaces - 1);
  }
  buf_.append(spaces, n);
}

void Writer::open(char bracket, const Level &level) {
  buf_ += bracket;
  // The level starts with a count of 0, which is how next() knows to leave out the comma before
  // the first value.
  levels_.push_back(level);
}

void Writer::close(char bracket) {
  size_t count = levels_.back().count;
  // Popped before indent(), so that the closing bracket stands one step left of the values, under
  // the line that opened it.
  levels_.pop_back();
  // An empty object or list stays on one line, as {} or []: the newline comes only after at least
  // one value.
  if (count > 0) {
    buf_ += '\n';
    indent();
  }
  buf_ += bracket;
}

void Writer::next() {
  // Members and elements alike pass through here, so testing the size at this one place keeps the
  // buffer near kFlushAt plus what a single value adds.
  if (buf_.size() >= kFlushAt) {
    flush();
  }
  Level &l = levels_.back();
  // Tests and counts in one step: the first value sees 0 and gets no comma, the second sees 1 and
  // gets one.
  if (l.count++ != 0) {
    buf_ += ',';
  }
  buf_ += '\n';
  indent();
}

void Writer::member(const Key &k) {
  // A list's level has a null desc, so a key is refused inside a list as well as outside the
  // document.
  if (levels_.empty() || levels_.back().desc == nullptr) {
    refuse(k, "a key outside an object");
  }
  const ObjectDesc &d = *levels_.back().desc;
  // A key is recognised by its address within the description's array, not by its name: a copy of
  // a Key is refused, and so is a key of the same name from another object's table.
  if (&k < d.keys || &k >= d.keys + d.count) {
    refuse(k, std::string("not a key of the ") + d.name + " object");
  }
  next();
  // The schema's keys are plain snake_case: nothing in them to escape.
  buf_ += '"';
  buf_ += k.name;
  buf_ += "\": ";
}

void Writer::beginDocument() {
  if (!levels_.empty()) {
    throw WriteError("scenario writer: a document inside a document");
  }
  // Opened without next(), so the text begins with the bracket itself and not with a newline.
  open('{', Level{&kTopObject, nullptr});
}

void Writer::endDocument() {
  close('}');
  buf_ += '\n';
  // Hands the tail to the stream, which is neither flushed nor closed here; that stays with its
  // owner.
  flush();
}

void Writer::beginObject(const Key &k, const ObjectDesc &desc) {
  // A key of type Forms takes several JSON forms: an object here, a number or a flag through
  // put().
  if (k.type != Type::Object && k.type != Type::Forms) {
    refuse(k, "not an object");
  }
  member(k);
  open('{', Level{&desc, nullptr});
}

void Writer::beginList(const Key &k) {
  if (k.type != Type::List && k.type != Type::Numbers) {
    refuse(k, "not a list");
  }
  member(k);
  // The level keeps the key's address, and element() compares it, so an element meant for one list
  // cannot land in another.
  open('[', Level{nullptr, &k});
}

void Writer::beginObject(const ObjectDesc &desc) {
  // The opposite test to member()'s: only a list's level, whose desc is null, takes an object
  // without a key.
  if (levels_.empty() || levels_.back().desc != nullptr) {
    throw WriteError(std::string("scenario writer: ") + desc.name + " outside a list");
  }
  next();
  open('{', Level{&desc, nullptr});
}

void Writer::endObject() {
  close('}');
}

void Writer::endList() {
  close(']');
}

// Sign and magnitude come apart so that one check covers the full ranges of both uint64_t and
// int64_t.
void Writer::checkNumber(const Key &k, bool negative, uint64_t magnitude) const {
  bool fits;
  switch (k.type) {
    case Type::Unsigned:
    case Type::Numbers:
    case Type::Forms:
      if (k.min < 0) {
        // The magnitude of a negative minimum, found without overflow: for -5, -(-5 + 1) is 4 and
        // 4 + 1 is 5, so -5 passes and -6 does not. Negating the smallest int64_t directly would
        // overflow.
        fits = negative ? magnitude <= static_cast<uint64_t>(-(k.min + 1)) + 1 : magnitude <= k.max;
      } else {
        fits = !negative && magnitude >= static_cast<uint64_t>(k.min) && magnitude <= k.max;
      }
      break;
    case Type::Signed:
      fits = negative ? magnitude <= static_cast<uint64_t>(-(k.min + 1)) + 1 : magnitude <= k.max;
      break;
    default:
      fits = false;
      break;
  }
  if (!fits) {
    refuse(k, "a number it does not take");
  }
}

void Writer::checkText(const Key &k, const std::string &v) const {
  // A text of a record's field (one with a length) is printable ASCII; the
  // others are any text.
  if (k.type == Type::Text && k.max != 0) {
    if (v.size() > k.max) {
      refuse(k, "a text longer than " + std::to_string(k.max));
    }
    for (char c : v) {
      // Works whether char is signed or not: a byte from 0x80 up is either negative or above 0x7e.
      if (c < 0x20 || c > 0x7e) {
        refuse(k, "a text that is not printable ASCII");
      }
    }
  }
}

void Writer::number(bool negative, uint64_t magnitude) {
  // Room for the 20 digits of the largest uint64_t, so to_chars() cannot fail and only its end
  // pointer is used.
  char digits[24];
  char *end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  if (negative) {
    buf_ += '-';
  }
  buf_.append(digits, end);
}

// As nlohmann escapes: the two that must be, the control characters by
// their short names or as \u00xx; a byte past ASCII (none of the file's
// texts has one) as U+FFFD.
void Writer::string(const char *s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  buf_ += '"';
  for (size_t i = 0; i < n; ++i) {
    // A run that needs no escape goes in at once.
    size_t plain = i;
    while (plain < n && s[plain] >= 0x20 && s[plain] != '"' && s[plain] != '\\') {
      ++plain;
    }
    if (plain > i) {
      buf_.append(s + i, plain - i);
      // i now stands on the byte that ended the run, which the switch handles; if the run reached
      // the end there is no such byte to read.
      i = plain;
      if (i == n) {
        break;
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        buf_ += "\\\"";
        break;
      case '\\':
        buf_ += "\\\\";
        break;
      case '\b':
        buf_ += "\\b";
        break;
      case '\f':
        buf_ += "\\f";
        break;
      case '\n':
        buf_ += "\\n";
        break;
      case '\r':
        buf_ += "\\r";
        break;
      case '\t':
        buf_ += "\\t";
        break;
      default:
        if (c < 0x20) {
          // The two halves of the byte index hex, so 0x1f ends in 1f. The array has no terminating
          // NUL, hence the append by size.
          const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
          buf_.append(u, sizeof u);
        } else if (c >= 0x80) {
          buf_ += "\xef\xbf\xbd";
        } else {
          buf_ += static_cast<char>(c);
        }
        break;
    }
  }
  buf_ += '"';
}

void Writer::put(const Key &k, uint64_t v) {
  // Checked before member(), so a refused value leaves no key without a value in the buffer. The
  // other put functions keep the same order.
  checkNumber(k, false, v);
  member(k);
  number(false, v);
}

void Writer::put(const Key &k, int64_t v) {
  bool negative = v < 0;
  // For -3 this is 2 + 1 = 3. The detour through v + 1 also gives 2^63 for the smallest int64_t,
  // where -v would overflow.
  uint64_t magnitude = negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  checkNumber(k, negative, magnitude);
  member(k);
  number(negative, magnitude);
}

void Writer::put(const Key &k, bool v) {
  if (k.type != Type::Bool && k.type != Type::Forms) {
    refuse(k, "not a flag");
  }
  member(k);
  buf_ += v ? "true" : "false";
}

void Writer::put(const Key &k, const std::string &v) {
  checkText(k, v);
  member(k);
  string(v);
}

void Writer::putWord(const Key &k, uint32_t v) {
  // The limits apply to the number, although it is written as a quoted text: 255 becomes
  // 0x000000ff.
  checkNumber(k, false, v);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  member(k);
  string(buf);
}

void Writer::putBytes(const Key &k, const uint8_t *p, size_t n) {
  // The key's limits count bytes here, not the hexadecimal digits, of which there are twice as
  // many.
  if (k.type != Type::Bytes || n < static_cast<size_t>(k.min) || n > k.max) {
    refuse(k, std::to_string(n) + " bytes");
  }
  member(k);
  string(hexString(p, n));
}

void Writer::element(const Key &k, uint64_t v) {
  // list_key is null in an object's level, so an element is refused there as well as in another
  // key's list.
  if (levels_.empty() || levels_.back().list_key != &k) {
    refuse(k, "an element outside its list");
  }
  checkNumber(k, false, v);
  next();
  number(false, v);
}

void Writer::element(const Key &k, int64_t v) {
  if (levels_.empty() || levels_.back().list_key != &k) {
    refuse(k, "an element outside its list");
  }
  bool negative = v < 0;
  uint64_t magnitude = negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  checkNumber(k, negative, magnitude);
  next();
  number(negative, magnitude);
}

void Writer::element(const Key &k, const std::string &v) {
  if (levels_.empty() || levels_.back().list_key != &k) {
    refuse(k, "an element outside its list");
  }
  next();
  string(v);
}

namespace {

// v as exactly width decimal digits at p (v has no more); past them.
char *fixedDigits(char *p, unsigned v, int width) {
  // Filled from the right, so leading zeros come by themselves: 7 in a width of 2 gives 0 and then
  // 7.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// The same form as putWord() gives, as a string, because a list element has no such variant.
std::string word(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

}  // namespace

void writeProbe(Writer &w, const ProbeRecord &p) {
  const Key *k = kProbeKeys;
  // The key belongs to the port's table, so a port object has to be the innermost one open.
  w.beginObject(kPortKeys[kPtProbe], kProbeObject);
  w.put(k[kPrPortStatus], p.port_status);
  // Left out when unset, which differs from 0: a written 0 would stand as a recorded count.
  if (p.data_entry_count) {
    w.put(k[kPrDataEntryCount], *p.data_entry_count);
  }
  w.put(k[kPrProbestate], p.probestate);
  for (size_t m : {kPrPmap, kPrUpdatePmap}) {
    const auto &words = m == kPrPmap ? p.pmap : p.updatepmap;
    w.beginList(k[m]);
    for (uint32_t v : words) {
      w.element(k[m], word(v));
    }
    w.endList();
  }
  if (p.outstanding_ius) {
    w.put(k[kPrOutstandingIus], static_cast<uint32_t>(*p.outstanding_ius));
  }
  w.put(k[kPrProbingTov], p.probing_tov);
  w.put(k[kPrProbingCount], static_cast<uint32_t>(p.probing_count));
  w.put(k[kPrProbingNext], static_cast<uint32_t>(p.probing_next));
  w.put(k[kPrPlogis], static_cast<uint32_t>(p.successful_plogis));
  w.put(k[kPrPrlis], static_cast<uint32_t>(p.successful_prlis));
  w.put(k[kPrInquiries], static_cast<uint32_t>(p.successful_inquiries));
  w.put(k[kPrLogos], static_cast<uint32_t>(p.successful_logos));
  if (p.nodes_probed) {
    w.put(k[kPrNodesProbed], static_cast<uint32_t>(*p.nodes_probed));
  }
  if (p.debug_flag != 0) {
    w.put(k[kPrDebugFlag], p.debug_flag);
  }
  w.endObject();
}

void writeDevice(Writer &w, const Device &d, bool with_counters) {
  const Key *k = kDeviceKeys;
  w.beginObject(kDeviceObject);
  w.putWord(k[kDvDeviceId], d.device_id);
  w.put(k[kDvAlpa], static_cast<uint32_t>(d.alpa));
  w.put(k[kDvStatus], static_cast<uint32_t>(d.status));
  if (!d.on_loop) {
    w.put(k[kDvOnLoop], false);
  }
  w.put(k[kDvDetail], d.detail);
  w.put(k[kDvName], d.name);
  if (with_counters) {
    // The order has to match kRlsKeys, since the index alone pairs a counter with its key.
    const uint32_t words[] = {d.rls.link_fail, d.rls.loss_sync, d.rls.loss_sig,
                              d.rls.prtc_err,  d.rls.bad_word,  d.rls.crc_err};
    w.beginObject(k[kDvRls], kRlsObject);
    for (size_t i = 0; i < kRlsCounterCount; ++i) {
      w.put(kRlsKeys[i], words[i]);
    }
    w.endObject();
  }
  if (!d.inquiry.empty()) {
    w.beginObject(k[kDvInquiry], kInquiryRawObject);
    w.putBytes(kInquiryRawKeys[kIqRaw], d.inquiry.data(), d.inquiry.size());
    w.endObject();
  }
  // Decided by has_luns and not by emptiness, so a recorded list without bytes remains distinct
  // from no list.
  if (d.has_luns) {
    w.beginObject(k[kDvLuns], kLunsRawObject);
    w.putBytes(kLunsRawKeys[kLrRaw], d.luns.data(), d.luns.size());
    w.endObject();
  }
  w.endObject();
}

void writePort(Writer &w, const Port &p, bool with_probe, const std::vector<bool> &with_counters) {
  const Key *k = kPortKeys;
  w.beginObject(kPortObject);
  w.put(k[kPtPort], p.number);
  w.put(k[kPtKind], kPortKindWords[static_cast<size_t>(p.kind)]);
  if (!p.online) {
    w.put(k[kPtOnline], false);
  }
  if (with_probe) {
    writeProbe(w, p.probe);
  }
  if (!p.ius.empty()) {
    w.beginList(k[kPtIus]);
    for (const auto &iu : p.ius) {
      // The record's first bytes: the reader fills the rest with zeros.
      size_t n = iu.size();
      // Only trailing zeros go: 01 00 02 00 00 becomes 01 00 02. putBytes() applies the key's
      // length limits to what is left.
      while (n > 0 && iu[n - 1] == 0) {
        --n;
      }
      w.beginObject(kIuObject);
      w.putBytes(kIuKeys[kIuRaw], iu.data(), n);
      w.endObject();
    }
    w.endList();
  }
  w.beginList(k[kPtDevices]);
  for (size_t i = 0; i < p.devices.size(); ++i) {
    // A device past the end of with_counters counts as false, so an empty vector leaves the
    // counters out for the whole port.
    writeDevice(w, p.devices[i], i < with_counters.size() && with_counters[i]);
  }
  w.endList();
  w.endObject();
}

void writeLogEntry(Writer &w, const LogEntry &e) {
  const Key *k = kLogEntryKeys;
  const auto &tm = e.tm;
  // What "date" and "time" say: sec, min, hour, mday, mon, year, and wday
  // and yday as the date gives them; isdst, gmtoff and zone 0.
  bool in_range = tm[kTsSec] >= 0 && tm[kTsSec] <= 59 && tm[kTsMin] >= 0 && tm[kTsMin] <= 59 &&
                  tm[kTsHour] >= 0 && tm[kTsHour] <= 23 && tm[kTsMon] >= 0 && tm[kTsMon] <= 11 &&
                  tm[kTsYear] >= kFirstYear - 1900 && tm[kTsYear] <= kLastYear - 1900;
  // The words count years from 1900 and months from 0, so 124 and 1 become 2024 and 2. Words out
  // of range are not added to, as an arbitrary int32_t could overflow.
  int year = in_range ? tm[kTsYear] + 1900 : 0;
  int mon = in_range ? tm[kTsMon] + 1 : 0;
  // The day of the month, not yet looked at, is left to validDate(), which is reached only with
  // year and month in range.
  in_range = in_range && validDate(year, mon, tm[kTsMday]);
  bool words_said = in_range;
  // Both keys are written even when the words make no date; the defaults then stand in and the tm
  // list carries the actual words.
  std::string date = kDefaultLogDate;
  std::string time = kDefaultStartTime;
  if (in_range) {
    LogEntry dated;
    fillDate(&dated, year, mon, tm[kTsMday]);
    // The weekday and day of the year are derived again from the date and compared. If one
    // differs, the date alone would not bring the entry back, so the words are written as well.
    words_said = dated.tm[kTsWday] == tm[kTsWday] && dated.tm[kTsYday] == tm[kTsYday] &&
                 tm[kTsIsdst] == 0 && tm[kTsGmtoff] == 0 && tm[kTsZone] == 0;
    // YYYY-MM-DD and HH:MM:SS.mmm, every field in range here.
    char d[10] = {0, 0, 0, 0, '-', 0, 0, '-'};
    fixedDigits(d, static_cast<unsigned>(year), 4);
    fixedDigits(d + 5, static_cast<unsigned>(mon), 2);
    fixedDigits(d + 8, static_cast<unsigned>(tm[kTsMday]), 2);
    date.assign(d, sizeof d);
    char t[12] = {0, 0, ':', 0, 0, ':', 0, 0, '.'};
    fixedDigits(t, static_cast<unsigned>(tm[kTsHour]), 2);
    fixedDigits(t + 3, static_cast<unsigned>(tm[kTsMin]), 2);
    fixedDigits(t + 6, static_cast<unsigned>(tm[kTsSec]), 2);
    // Three digits hold only the part below 1000: an msec of 1234 ends the time in .234 and is
    // written in full under its own key further down.
    fixedDigits(t + 9, e.msec % 1000, 3);
    time.assign(t, sizeof t);
  }
  w.beginObject(kLogEntryObject);
  w.put(k[kLeDate], date);
  w.put(k[kLeTime], time);
  // Events count from 1. Event 0 wraps to 0xffffffff and -1 to 0xfffffffe, so the one comparison
  // sends both to the numeric form.
  auto index = static_cast<uint32_t>(e.event) - 1u;
  if (index < kEventCount) {
    w.put(k[kLeEventKey], kEventNames[index]);
  } else {
    w.put(k[kLeEventKey], e.event);
  }
  w.put(k[kLePortKey], e.port);
  w.put(k[kLeFile], e.file_line >> kLogFileShift);
  w.put(k[kLeLine], e.file_line & kLogLineMask);
  w.beginList(k[kLeArgsKey]);
  for (uint32_t a : e.args) {
    w.element(k[kLeArgsKey], static_cast<uint64_t>(a));
  }
  w.endList();
  if (!words_said) {
    w.beginList(k[kLeTm]);
    for (int32_t v : tm) {
      w.element(k[kLeTm], static_cast<int64_t>(v));
    }
    w.endList();
  }
  if (e.msec > 999) {
    w.put(k[kLeMsecKey], e.msec);
  }
  w.endObject();
}

void writeFault(Writer &w, const Fault &f) {
  const Key *k = kFaultKeys;
  w.beginObject(kFaultObject);
  w.put(k[kFtOpcode], static_cast<uint32_t>(f.opcode));
  // An unset selector is left out and not written as 0: a missing one does not narrow the fault,
  // while 0 would be a value to match.
  if (f.port) {
    w.put(k[kFtPort], *f.port);
  }
  if (f.alpa) {
    w.put(k[kFtAlpa], *f.alpa);
  }
  if (f.device_id) {
    w.put(k[kFtDeviceId], *f.device_id);
  }
  const ActionDesc &action = kFaultActions[static_cast<size_t>(f.action)];
  w.put(k[kFtAction], action.word);
  // The action's row names the one key that holds its value; an action without a value falls to
  // the default and writes none.
  switch (action.value_key) {
    case kFtDelayMs:
      w.put(k[kFtDelayMs], f.delay_ms);
      break;
    case kFtBytes:
      w.put(k[kFtBytes], f.bytes);
      break;
    case kFtStatus:
      w.put(k[kFtStatus], f.status);
      break;
    case kFtRaw:
      w.putBytes(k[kFtRaw], f.raw.data(), f.raw.size());
      break;
    default:
      break;
  }
  if (f.skip != 0) {
    w.put(k[kFtSkip], f.skip);
  }
  // Unset means no limit on how often the fault fires, so it must not be written as a number.
  if (f.times) {
    w.put(k[kFtTimes], *f.times);
  }
  w.endObject();
}

}  // namespace scenario_file
