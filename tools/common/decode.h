// SPDX-License-Identifier: Apache-2.0
// The tools' pure helpers: argument numbers, safe text, hex dumps, and the
// decoders of SCSI INQUIRY and REPORT LUNS data. No I/O, so they are tested
// on their own.
#ifndef FCPDIAG_DECODE_H
#define FCPDIAG_DECODE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fcptools {

// Parses a decimal or 0x-prefixed hexadecimal integer, with an optional
// leading '-', and checks it against [min, max]. On failure returns nothing
// and sets *why to a message that names the problem.
std::optional<int64_t> parseNumber(const std::string &text, int64_t min, int64_t max,
                                   std::string *why);

// Bytes as printable ASCII: blanks and graphic characters stay, a backslash
// becomes "\\", a double quote "\"" and every other byte "\xNN".
std::string escapeBytes(const uint8_t *data, size_t len);

// Classic hex dump: offset, sixteen bytes in hex, and the printable bytes.
std::string hexDump(const uint8_t *data, size_t len);

// The bytes as one run of lower-case hex digits.
std::string hexString(const uint8_t *data, size_t len);

std::string hex32(uint32_t v);  // "0x%08x"

// Standard INQUIRY data, as far as the bytes received cover it.
struct InquiryFields {
  size_t length = 0;        // bytes available
  bool has_header = false;  // bytes 0..4
  unsigned qualifier = 0;
  const char *qualifier_name = "";
  unsigned device_type = 0;
  const char *device_type_name = "";
  bool removable = false;
  unsigned version = 0;
  const char *version_name = "";
  unsigned response_format = 0;
  unsigned additional_length = 0;
  // The bytes that the record says are valid: additional length + 5, at
  // most the bytes available.
  size_t valid_length = 0;
  // The flag bits of bytes 1, 3, 5, 6 and 7 under the names sg_inq gives
  // them, in its order; only those whose byte lies inside the data. key is
  // the JSON's name: snake_case, one of its own for each flag ("3PC" is
  // "tpc", the VS bits of bytes 6 and 7 "vs_6" and "vs_7").
  struct Flag {
    const char *name;
    const char *key;
    size_t byte;
    unsigned value;
  };
  std::vector<Flag> flags;
  // Present only when the whole field lies inside the data; escaped.
  std::optional<std::string> vendor;    // bytes 8..15
  std::optional<std::string> product;   // bytes 16..31
  std::optional<std::string> revision;  // bytes 32..35
};

InquiryFields decodeInquiry(const uint8_t *data, size_t len);
const char *peripheralQualifierName(unsigned qualifier);
const char *deviceTypeName(unsigned type);
const char *versionName(unsigned version);

// One element of the daemon's device type list (fcp_proto's kDevTypeFields:
// the device id, the peripheral device type and qualifier, the port and the
// AL_PA) by name: the device type, or that there is no device.
std::string devTypeName(const uint8_t element[8]);

// One 8-byte LUN decoded by the address method of its first level. A level
// that addresses a logical unit (all but peripheral addressing of a bus
// other than 0) is the last; the levels after a bus follow after a ";".
struct LunInfo {
  uint64_t value = 0;
  std::string method;           // "peripheral", "flat", "logical unit", "extended"
  std::string description;      // the decoded fields, e.g. "bus 0 lun 3"
  bool trailing_bytes = false;  // bytes after the last level are not zero
};

LunInfo decodeLun(const uint8_t lun[8]);

// REPORT LUNS parameter data: a 4-byte list length, 4 reserved bytes and
// 8-byte LUNs.
struct LunList {
  bool has_header = false;   // at least 8 bytes
  uint32_t list_length = 0;  // bytes, as the header says
  size_t present = 0;        // whole LUNs inside both the data and the list length
  bool truncated = false;    // the list length promises more than arrived
  std::vector<LunInfo> luns;
};

LunList decodeLunList(const uint8_t *data, size_t len);

}  // namespace fcptools

#endif  // FCPDIAG_DECODE_H
