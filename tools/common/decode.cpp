// SPDX-License-Identifier: Apache-2.0
#include "decode.h"

#include <cinttypes>
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "fcp_proto.h"
#include "fcp_wire.h"

namespace fcptools {

namespace {

// Standard INQUIRY data: SCSI's layout, not the daemon's.
constexpr size_t kInqPeripheral = 0;  // qualifier (bits 7..5), device type (4..0)
constexpr size_t kInqRmb = 1;
constexpr size_t kInqVersion = 2;
// The low four bits are the format; the high four are flags listed in kInqBits.
constexpr size_t kInqResponseFormat = 3;
constexpr size_t kInqAdditionalLength = 4;
// Also the amount added to the additional length, which counts only the bytes after this header.
constexpr size_t kInqHeaderLen = 5;
constexpr size_t kInqFlags5 = 5;  // SCCS, ACC, TPGS, 3PC, Protect
constexpr size_t kInqFlags6 = 6;  // BQue, EncServ, VS, MultiP, MChngr, ACKREQQ, Addr16
constexpr size_t kInqFlags7 = 7;  // RelAdr, WBus16, Sync, Linked, TranDis, CmdQue, VS

// A field of bits in one byte of the INQUIRY data, named as sg_inq names it
// for the text and in snake_case for JSON (a name that starts with a digit
// spelt out; the two VS bits told apart by their byte).
struct InqBits {
  const char *name;
  const char *key;
  size_t byte;
  // The byte is shifted right first and masked second, so mask is the field's largest value: TPGS,
  // with shift 4 and mask 3, reads 0x30 as 3.
  unsigned shift;
  unsigned mask;
};

// sg_inq's order; the bracketed names of sg_inq (obsolete bits) without brackets.
constexpr InqBits kInqBits[] = {
    {"RMB", "rmb", kInqRmb, 7, 1},
    {"LU_CONG", "lu_cong", kInqRmb, 6, 1},
    {"hot_pluggable", "hot_pluggable", kInqRmb, 4, 3},
    {"AERC", "aerc", kInqResponseFormat, 7, 1},
    {"TrmTsk", "trmtsk", kInqResponseFormat, 6, 1},
    {"NormACA", "normaca", kInqResponseFormat, 5, 1},
    {"HiSUP", "hisup", kInqResponseFormat, 4, 1},
    {"SCCS", "sccs", kInqFlags5, 7, 1},
    {"ACC", "acc", kInqFlags5, 6, 1},
    {"TPGS", "tpgs", kInqFlags5, 4, 3},
    {"3PC", "tpc", kInqFlags5, 3, 1},
    {"Protect", "protect", kInqFlags5, 0, 1},
    {"BQue", "bque", kInqFlags6, 7, 1},
    {"EncServ", "encserv", kInqFlags6, 6, 1},
    {"MultiP", "multip", kInqFlags6, 4, 1},
    {"VS", "vs_6", kInqFlags6, 5, 1},
    {"MChngr", "mchngr", kInqFlags6, 3, 1},
    {"ACKREQQ", "ackreqq", kInqFlags6, 2, 1},
    {"Addr16", "addr16", kInqFlags6, 0, 1},
    {"RelAdr", "reladr", kInqFlags7, 7, 1},
    {"WBus16", "wbus16", kInqFlags7, 5, 1},
    {"Sync", "sync", kInqFlags7, 4, 1},
    {"Linked", "linked", kInqFlags7, 3, 1},
    {"TranDis", "trandis", kInqFlags7, 2, 1},
    {"CmdQue", "cmdque", kInqFlags7, 1, 1},
    {"VS", "vs_7", kInqFlags7, 0, 1},
};
// The three text fields lie end to end: vendor in bytes 8 to 15, product in 16 to 31, revision in
// 32 to 35. All three need 36 bytes of data.
constexpr size_t kInqVendor = 8;
constexpr size_t kInqVendorLen = 8;
constexpr size_t kInqProduct = 16;
constexpr size_t kInqProductLen = 16;
constexpr size_t kInqRevision = 32;
constexpr size_t kInqRevisionLen = 4;

// REPORT LUNS parameter data: list length, 4 reserved bytes, 8-byte LUNs.
constexpr size_t kLunListLength = 0;
constexpr size_t kLunListHeaderLen = 8;
constexpr size_t kLunLen = 8;

// Returns -1 for a character that is no digit in this base: 'a' is 10 in base 16 but -1 in base
// 10.
int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  return v < base ? v : -1;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) {
    return std::string();
  }
  // vsnprintf returns the length the full text would have had, so it is capped at what the buffer
  // holds: a 300-character result comes back as its first 255.
  return std::string(buf,
                     static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

// Accepts an optional sign, then decimal digits or 0x and hex digits, so "-0x10" is -16. The whole
// text must be used up; spaces are refused. The range includes both ends. *why is written only on
// failure, and must then point to a string.
std::optional<int64_t> parseNumber(const std::string &text, int64_t min, int64_t max,
                                   std::string *why) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  int base = 10;
  // At least one character must follow the prefix. A bare "0x" stays decimal and is refused at the
  // 'x'.
  if (text.size() - pos > 2 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  // Catches the empty text and a lone sign, which the digit loop would otherwise let through as 0.
  if (pos == text.size()) {
    *why = "'" + text + "' is not a number (decimal or 0x hex)";
    return std::nullopt;
  }
  // Accumulate the magnitude in unsigned 64 bits, stopping well before it
  // could wrap: every range asked for fits in 33 bits.
  const uint64_t limit = uint64_t{1} << 40;
  uint64_t magnitude = 0;
  bool huge = false;
  for (; pos < text.size(); ++pos) {
    int d = digitValue(text[pos], base);
    if (d < 0) {
      *why = "'" + text + "' is not a number (decimal or 0x hex)";
      return std::nullopt;
    }
    if (magnitude < limit) {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    } else {
      // Reached when digits remain after the limit is met. The loop still goes on, so that a bad
      // character further along is reported as not a number rather than out of range.
      huge = true;
    }
  }
  // A step starts below 2^40 and multiplies by at most 16, so the magnitude stays below 2^44 and
  // both the cast and the negation fit.
  int64_t value = static_cast<int64_t>(magnitude);
  if (negative) {
    value = -value;
  }
  if (huge || value < min || value > max) {
    *why = format("%s is out of range (%" PRId64 " to %" PRId64 ")", text.c_str(), min, max);
    return std::nullopt;
  }
  return value;
}

// Gives printable ASCII only. Backslashes are doubled, so an escape made here can't be confused
// with the same characters in the data: byte 0x0a becomes \x0a, while a literal backslash before
// x0a comes out as two.
std::string escapeBytes(const uint8_t *data, size_t len) {
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = data[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      out += format("\\x%02x", c);
    }
  }
  return out;
}

// Prints 16 bytes a row: offset, hex, then the same bytes as text with a dot for what is not
// printable. Empty data gives an empty string.
std::string hexDump(const uint8_t *data, size_t len) {
  std::string out;
  for (size_t row = 0; row < len; row += 16) {
    out += format("%04zx ", row);
    std::string ascii;
    for (size_t i = row; i < row + 16; ++i) {
      if (i < len) {
        out += format(" %02x", data[i]);
        ascii += (data[i] >= 0x20 && data[i] <= 0x7e) ? static_cast<char>(data[i]) : '.';
      } else {
        // Fills the three columns of a missing byte, so the text column of a short last row lines
        // up with the rows above.
        out += "   ";
      }
      if (i == row + 7) {
        out += ' ';
      }
    }
    out += "  |" + ascii + "|\n";
  }
  return out;
}

std::string hexString(const uint8_t *data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    // High half first: 0x3f gives "3f".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xf];
  }
  return out;
}

std::string hex32(uint32_t v) {
  return format("0x%08" PRIx32, v);
}

const char *peripheralQualifierName(unsigned qualifier) {
  switch (qualifier) {
    case 0:
      return "connected";
    case 1:
      return "not connected";
    case 3:
      return "not supported";
    default:
      // Only 2 is reserved. Everything from 4 up lands on vendor specific, so a caller with values
      // above 7 has to sort those out first, as devTypeName does.
      return qualifier >= 4 ? "vendor specific" : "reserved";
  }
}

// The table is indexed by the type code and covers 0x00 to 0x14. The two "obsolete" entries hold
// places 0x0a and 0x0b; dropping one would shift every later name.
const char *deviceTypeName(unsigned type) {
  static const char *const names[] = {
      "direct access block device",
      "sequential access device",
      "printer device",
      "processor device",
      "write-once device",
      "CD/DVD device",
      "scanner device",
      "optical memory device",
      "medium changer device",
      "communications device",
      "obsolete",
      "obsolete",
      "storage array controller device",
      "enclosure services device",
      "simplified direct access device",
      "optical card reader/writer device",
      "bridge controller device",
      "object-based storage device",
      "automation/drive interface",
      "security manager device",
      "host managed zoned block device",
  };
  if (type < sizeof names / sizeof names[0]) {
    return names[type];
  }
  if (type == 0x1e) {
    return "well known logical unit";
  }
  if (type == 0x1f) {
    return "unknown or no device type";
  }
  return "reserved";
}

const char *versionName(unsigned version) {
  static const char *const names[] = {
      "no standard claimed", "SCSI-1", "SCSI-2", "SPC", "SPC-2", "SPC-3", "SPC-4", "SPC-5"};
  // The version is the index, so 5 is "SPC-3"; values from 8 up are reserved.
  return version < sizeof names / sizeof names[0] ? names[version] : "reserved";
}

std::string devTypeName(const uint8_t element[8]) {
  using namespace fcp_proto;
  static_assert(kDevTypeSize == 8, "one element of the list");
  unsigned type = fieldLoad(element, kDevTypeFields[kDtType]) & 0x1f;
  unsigned qualifier = fieldLoad(element, kDevTypeFields[kDtQualifier]);
  // Tested on the pair before any naming, because the two values together mean an empty element,
  // not a device type.
  if (qualifier == kNoDeviceQualifier && type == kNoDeviceType) {
    return "no device";
  }
  std::string name = deviceTypeName(type);
  // Qualifier 0 is the ordinary case and is left out of the text. A 1 adds " (qualifier 1: not
  // connected)".
  if (qualifier != 0) {
    name += format(" (qualifier %u: %s)", qualifier,
                   qualifier <= 7 ? peripheralQualifierName(qualifier) : "invalid");
  }
  return name;
}

// Takes data of any length and fills in only the parts the data covers in full; has_header tells
// whether the first five bytes were there. A cut-off response therefore gives a partial result
// rather than an error.
InquiryFields decodeInquiry(const uint8_t *data, size_t len) {
  InquiryFields f;
  f.length = len;
  if (len >= kInqHeaderLen) {
    f.has_header = true;
    // The byte holds two fields: 0x25 is qualifier 1 (not connected) and type 5 (CD/DVD device).
    f.qualifier = data[kInqPeripheral] >> 5;
    f.qualifier_name = peripheralQualifierName(f.qualifier);
    f.device_type = data[kInqPeripheral] & 0x1f;
    f.device_type_name = deviceTypeName(f.device_type);
    f.removable = (data[kInqRmb] & 0x80) != 0;
    f.version = data[kInqVersion];
    f.version_name = versionName(f.version);
    f.response_format = data[kInqResponseFormat] & 0x0f;
    f.additional_length = data[kInqAdditionalLength];
    // The smaller of what arrived and what the device says it has: with 96 bytes and an additional
    // length of 31 it is 36, with only 20 bytes it is 20. The flags and text fields below go by
    // len, not by this.
    f.valid_length = std::min(len, static_cast<size_t>(f.additional_length) + kInqHeaderLen);
  }
  for (const InqBits &b : kInqBits) {
    // Checked for each entry, so a flag whose byte did not arrive is absent from the list instead
    // of showing as 0.
    if (b.byte < len) {
      f.flags.push_back(
          {b.name, b.key, b.byte, (static_cast<unsigned>(data[b.byte]) >> b.shift) & b.mask});
    }
  }
  if (len >= kInqVendor + kInqVendorLen) {
    // Padding spaces are kept, as escapeBytes passes them through.
    f.vendor = escapeBytes(data + kInqVendor, kInqVendorLen);
  }
  if (len >= kInqProduct + kInqProductLen) {
    f.product = escapeBytes(data + kInqProduct, kInqProductLen);
  }
  if (len >= kInqRevision + kInqRevisionLen) {
    f.revision = escapeBytes(data + kInqRevision, kInqRevisionLen);
  }
  return f;
}

namespace {

const char *wellKnownLunName(unsigned w) {
  switch (w) {
    case 0x01:
      return "REPORT LUNS";
    case 0x02:
      return "ACCESS CONTROLS";
    case 0x03:
      return "TARGET LOG PAGES";
    case 0x04:
      return "SECURITY PROTOCOL";
    case 0x05:
      return "MANAGEMENT PROTOCOL";
    default:
      // Null makes decodeLevel print the number without a name.
      return nullptr;
  }
}

// Decodes the addressing level at lun[off..]; returns its size in bytes.
size_t decodeLevel(const uint8_t *lun, size_t off, std::string *method, std::string *text) {
  // Reading two bytes here needs off to be at most 6. decodeLun keeps to that: it goes on to
  // another level only after a two-byte one, so off is 0, 2, 4 or 6.
  const size_t room = 8 - off;
  uint8_t b0 = lun[off];
  uint8_t b1 = lun[off + 1];
  // The top two bits choose the addressing method, and the other bits mean something different
  // under each.
  switch (b0 >> 6) {
    case 0: {
      // Bus 0 means the second byte is a LUN; otherwise it is a target on that bus. Bytes 00 05
      // give "lun 5" and 02 03 give "bus 2 target 3".
      unsigned bus = b0 & 0x3f;
      *method = "peripheral";
      *text = bus == 0 ? format("lun %u", b1) : format("bus %u target %u", bus, b1);
      return 2;
    }
    // A 14-bit number, the low six bits of the first byte on top: 41 02 is 1 * 256 + 2 = 258.
    case 1:
      *method = "flat";
      *text = format("lun %u", (static_cast<unsigned>(b0 & 0x3f) << 8) | b1);
      return 2;
    // Three fields in 14 bits: 85 43 is target 5, bus 2, lun 3.
    case 2:
      *method = "logical unit";
      *text = format("target %u bus %u lun %u", b0 & 0x3f, b1 >> 5, b1 & 0x1f);
      return 2;
    default:
      break;
  }
  *method = "extended";
  unsigned length_code = (b0 >> 4) & 3;
  unsigned ext = b0 & 0x0f;
  // Length codes 0 to 3 stand for 2, 4, 6 and 8 bytes, the first byte included.
  size_t size = 2 * (length_code + 1);
  if (size > room) {
    *text = format("length %u does not fit", length_code);
    // Claims just the bytes that are left, so the caller's offset ends at 8 and never passes it.
    return room;
  }
  // Bytes c1 01 come here and give "well-known lun 0x01 (REPORT LUNS)".
  if (length_code == 0 && ext == 1) {
    const char *name = wellKnownLunName(b1);
    *text = name != nullptr ? format("well-known lun 0x%02x (%s)", b1, name)
                            : format("well-known lun 0x%02x", b1);
  } else if (ext == 2 && (length_code == 1 || length_code == 2)) {
    // The number is big-endian in the bytes after the first: three for length code 1, five for
    // code 2. Bytes d2 00 01 00 give 256.
    uint64_t v = 0;
    for (size_t i = 1; i < size; ++i) {
      v = (v << 8) | lun[off + i];
    }
    *text =
        format("%sflat space lun %" PRIu64, length_code == 2 ? "long extended " : "extended ", v);
  } else if (length_code == 3 && ext == 0x0f) {
    *text = "logical unit not specified";
  } else {
    *text = format("address method 0x%x, length %u", ext, length_code);
  }
  return size;
}

}  // namespace

// Walks the addressing levels from the front, at most four of two bytes each. Bytes 02 03 00 05
// and four zeros give "bus 2 target 3; level 2: peripheral lun 5".
LunInfo decodeLun(const uint8_t lun[8]) {
  LunInfo info;
  for (int i = 0; i < 8; ++i) {
    // The first byte ends up highest, so the value printed in hex reads in the order of the bytes.
    info.value = (info.value << 8) | lun[i];
  }
  size_t off = 0;
  for (int level = 1; off < kLunLen; ++level) {
    std::string method;
    std::string text;
    // Only peripheral addressing of a bus names something below it.
    bool to_bus = (lun[off] >> 6) == 0 && (lun[off] & 0x3f) != 0;
    // Moves off past this level, which is why to_bus has to be worked out before it.
    off += decodeLevel(lun, off, &method, &text);
    if (level == 1) {
      // The method field describes the first level only; deeper levels put theirs in the
      // description.
      info.method = method;
      info.description = text;
    } else {
      info.description += format("; level %d: %s %s", level, method.c_str(), text.c_str());
    }
    if (!to_bus) {
      break;
    }
  }
  // Bytes after the last level name nothing, so a non-zero one is flagged without changing the
  // decoded address.
  for (size_t i = off; i < kLunLen; ++i) {
    info.trailing_bytes = info.trailing_bytes || lun[i] != 0;
  }
  if (info.trailing_bytes) {
    info.description += "; the bytes after the last level are not zero";
  }
  return info;
}

LunList decodeLunList(const uint8_t *data, size_t len) {
  LunList list;
  if (len < kLunListHeaderLen) {
    // has_header tells this case apart from a complete header that lists no LUNs.
    return list;
  }
  list.has_header = true;
  list.list_length = fcp_wire::load32(data, kLunListLength);
  // Rounds down, so a LUN cut off at the end of the data is not decoded.
  size_t in_data = (len - kLunListHeaderLen) / kLunLen;
  size_t in_header = list.list_length / kLunLen;
  // The smaller count keeps the loop inside the data, whatever length the header claims. With 24
  // bytes and a list length of 24, the data holds 2 LUNs and the header promises 3: two are
  // decoded and truncated is set.
  list.present = in_data < in_header ? in_data : in_header;
  list.truncated = in_header > in_data;
  for (size_t i = 0; i < list.present; ++i) {
    list.luns.push_back(decodeLun(data + kLunListHeaderLen + kLunLen * i));
  }
  return list;
}

}  // namespace fcptools
