// SPDX-License-Identifier: Apache-2.0
// What is inside the daemon's records, described once: for every record the
// daemon sends, a table of its fields (name, offset, width of one element,
// count of elements, how the bytes read), in the manner of a netlink
// attribute policy. The library decodes through these tables, fcpd-sim
// encodes through them, and the scenario file, capture, the exporter and
// watch take their field and counter names from them. Offsets are bytes into
// the record, big-endian; fieldLoad and fieldStore read and write one element.
//
// Each table is indexed by its enum (kPortInfoFields[kPiProbestate]), and a
// constexpr check stops the build when a row is missing, misplaced, past the
// end of its record, or out of order.
#ifndef FCP_PROTO_FCP_RECORDS_H
#define FCP_PROTO_FCP_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "fcp_wire.h"

namespace fcp_proto {

// How the bytes of a field read: as an unsigned or a signed number of its
// width (1, 2 or 4 bytes), or as bytes (text or opaque data, width 1).
enum class Kind : uint8_t { Unsigned, Signed, Bytes };

struct Field {
  const char *name;
  size_t offset;
  uint8_t width;   // bytes of one element
  uint16_t count;  // elements (a Bytes field: its length)
  Kind kind;
  size_t index;  // its row in its table: the enum value that names it

  constexpr size_t bytes() const { return static_cast<size_t>(width) * count; }
  constexpr size_t end() const { return offset + bytes(); }
};

struct RecordDesc {
  const char *name;
  uint32_t size;
  const Field *fields;
  size_t field_count;
};

// True when every row sits at its own index, inside the record, and no row
// starts before the one above it (a Bytes field may be a wider view of the
// bytes that follow it).
template <size_t N>
constexpr bool fieldsWellFormed(const Field (&f)[N], uint32_t size) {
  for (size_t i = 0; i < N; ++i) {
    if (f[i].index != i || f[i].name == nullptr || f[i].count == 0 || f[i].end() > size)
      return false;
    if (f[i].kind != Kind::Bytes && f[i].width != 1 && f[i].width != 2 && f[i].width != 4)
      return false;
    if (f[i].kind == Kind::Bytes && f[i].width != 1)
      return false;
    if (i > 0 && f[i].offset < f[i - 1].offset)
      return false;
    if (i > 0 && f[i - 1].kind != Kind::Bytes && f[i].offset < f[i - 1].end())
      return false;
  }
  return true;
}

// One element of a number field, as the wire holds it (a Signed field is
// returned as its two's complement bits: cast to int32_t).
inline uint32_t fieldLoad(const void *rec, const Field &f, size_t i = 0) {
  size_t off = f.offset + i * f.width;
  switch (f.width) {
    case 1:
      return static_cast<const uint8_t *>(rec)[off];
    case 2:
      return f.kind == Kind::Signed ? static_cast<uint32_t>(static_cast<int32_t>(
                                          static_cast<int16_t>(fcp_wire::load16(rec, off))))
                                    : fcp_wire::load16(rec, off);
    default:
      return fcp_wire::load32(rec, off);
  }
}

inline int32_t fieldLoadS(const void *rec, const Field &f, size_t i = 0) {
  return static_cast<int32_t>(fieldLoad(rec, f, i));
}

// Writes the low bytes of v as one element of a number field.
inline void fieldStore(void *rec, const Field &f, uint32_t v, size_t i = 0) {
  size_t off = f.offset + i * f.width;
  switch (f.width) {
    case 1:
      static_cast<uint8_t *>(rec)[off] = static_cast<uint8_t>(v);
      break;
    case 2:
      fcp_wire::store16(rec, off, static_cast<uint16_t>(v));
      break;
    default:
      fcp_wire::store32(rec, off, v);
      break;
  }
}

// The bytes of a Bytes field.
inline const char *fieldText(const void *rec, const Field &f) {
  return static_cast<const char *>(rec) + f.offset;
}
inline uint8_t *fieldBytes(void *rec, const Field &f) {
  return static_cast<uint8_t *>(rec) + f.offset;
}
inline const uint8_t *fieldBytes(const void *rec, const Field &f) {
  return static_cast<const uint8_t *>(rec) + f.offset;
}

// True when two texts are the same (for checks at build time).
constexpr bool sameText(const char *a, const char *b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// ---------------------------------------------------------------------------
// Opcodes 3 and 8: the probe status and port record of a port (80 bytes).
// Bytes 52..55 are not interpreted by anyone: a copy keeps them as they came.
constexpr uint32_t kPortInfoLen = 80;
enum PortInfoField : size_t {
  kPiPortStatus,
  kPiDataEntryCount,
  kPiPortnum,
  kPiProbestate,
  kPiPmap,
  kPiUpdatePmap,
  kPiDebugFlag,
  kPiOutstandingIus,
  kPiProbingTov,
  kPiProbingCount,
  kPiProbingNext,
  kPiPlogis,
  kPiPrlis,
  kPiInquiries,
  kPiLogos,
  kPiNodesProbed,
};
constexpr Field kPortInfoFields[] = {
    {"port_status", 0, 4, 1, Kind::Unsigned, kPiPortStatus},
    {"data_entry_count", 4, 4, 1, Kind::Signed, kPiDataEntryCount},
    {"portnum", 8, 4, 1, Kind::Signed, kPiPortnum},
    {"probestate", 12, 4, 1, Kind::Signed, kPiProbestate},
    {"pmap", 16, 4, 4, Kind::Unsigned, kPiPmap},
    {"updatepmap", 32, 4, 4, Kind::Unsigned, kPiUpdatePmap},
    {"debug_flag", 48, 4, 1, Kind::Unsigned, kPiDebugFlag},
    {"outstanding_ius", 56, 2, 1, Kind::Unsigned, kPiOutstandingIus},
    {"probing_tov", 60, 4, 1, Kind::Signed, kPiProbingTov},
    {"probing_count", 64, 2, 1, Kind::Unsigned, kPiProbingCount},
    {"probing_next", 66, 2, 1, Kind::Unsigned, kPiProbingNext},
    {"successful_plogis", 68, 2, 1, Kind::Unsigned, kPiPlogis},
    {"successful_prlis", 70, 2, 1, Kind::Unsigned, kPiPrlis},
    {"successful_inquiries", 72, 2, 1, Kind::Unsigned, kPiInquiries},
    {"successful_logos", 74, 2, 1, Kind::Unsigned, kPiLogos},
    {"nodes_probed", 76, 2, 1, Kind::Unsigned, kPiNodesProbed},
};
static_assert(fieldsWellFormed(kPortInfoFields, kPortInfoLen), "port record table");
constexpr size_t kPortInfoMapWords = kPortInfoFields[kPiPmap].count;
// The bytes between the fields, which nobody interprets (fcpd-sim sends
// zeros, a copy keeps them as they came): a word at 52, a half-word at 58.
constexpr size_t kPortInfoSpareWord = kPortInfoFields[kPiDebugFlag].end();
constexpr size_t kPortInfoSpareHalf = kPortInfoFields[kPiOutstandingIus].end();
static_assert(kPortInfoSpareWord + 4 == kPortInfoFields[kPiOutstandingIus].offset &&
                  kPortInfoSpareHalf + 2 == kPortInfoFields[kPiProbingTov].offset,
              "the spare bytes lie between the fields");
// port_status of an F_Port and of an L_Port; any other value is some other kind.
constexpr uint32_t kPortStatusFPort = 1;
constexpr uint32_t kPortStatusLPort = 2;

// ---------------------------------------------------------------------------
// Opcode 5: one device entry of a port's list (264 bytes). detail_text runs
// to the end of the entry; device_name is the 28 bytes from offset 16, a
// narrower view of the same bytes, not always NUL-terminated.
constexpr uint32_t kDataEntrySize = 264;
enum DataEntryField : size_t { kDeDeviceId, kDeAlpa, kDeStatus, kDeDetailText, kDeDeviceName };
constexpr Field kDataEntryFields[] = {
    {"device_id", 0, 4, 1, Kind::Unsigned, kDeDeviceId},
    {"alpa", 4, 1, 1, Kind::Unsigned, kDeAlpa},
    {"status", 5, 1, 1, Kind::Unsigned, kDeStatus},
    {"detail_text", 8, 1, 256, Kind::Bytes, kDeDetailText},
    {"device_name", 16, 1, 28, Kind::Bytes, kDeDeviceName},
};
static_assert(fieldsWellFormed(kDataEntryFields, kDataEntrySize), "device entry table");
// The status of an entry that names a device; any other value: no device.
constexpr uint8_t kEntryValid = 1;

// ---------------------------------------------------------------------------
// The six link error counters, in the order every record carries them.
constexpr size_t kRlsCounterCount = 6;
constexpr const char *kRlsCounterNames[kRlsCounterCount] = {
    "link_fail", "loss_sync", "loss_sig", "prtc_err", "bad_word", "crc_err",
};
// The counters by name: their index in every record that carries all six.
enum RlsCounter : size_t {
  kRcLinkFail,
  kRcLossSync,
  kRcLossSig,
  kRcPrtcErr,
  kRcBadWord,
  kRcCrcErr,
};

// Opcode 1 reply (32 bytes): status, the six counters, then the device's FC
// address (the seventh word of fcp_rls_data).
constexpr uint32_t kRlsGetReplyLen = 32;
enum RlsGetField : size_t { kRgStatus, kRgCounters, kRgFcAddress };
constexpr Field kRlsGetFields[] = {
    {"status", 0, 4, 1, Kind::Signed, kRgStatus},
    {"counters", 4, 4, kRlsCounterCount, Kind::Unsigned, kRgCounters},
    {"fc_address", 28, 4, 1, Kind::Unsigned, kRgFcAddress},
};
static_assert(fieldsWellFormed(kRlsGetFields, kRlsGetReplyLen), "link error status table");
// fcp_rls_data's words: the reply from its first counter on.
constexpr size_t kRlsGetReplyWords = kRlsGetFields[kRgCounters].offset;
constexpr size_t kRlsGetWordCount = kRlsCounterCount + 1;
constexpr size_t kRlsWordFcAddress = kRlsCounterCount;  // the word after the counters
static_assert(kRlsGetFields[kRgFcAddress].offset == kRlsGetReplyWords + 4 * kRlsWordFcAddress &&
                  kRlsGetFields[kRgCounters].count == kRlsCounterCount &&
                  kRlsGetFields[kRgFcAddress].end() == kRlsGetReplyLen,
              "fcp_rls_data is the reply from its first counter on");
// The domain of an FC address (bits 23..16).
constexpr uint32_t fcAddressDomain(uint32_t fc_address) {
  return fc_address >> 16 & 0xff;
}

// Opcode 16 reply (24 bytes): status, the next cursor, then four words
// (fcp_rls_next_data): the port, the AL_PA, link_fail and crc_err.
constexpr uint32_t kRlsNextReplyLen = 24;
enum RlsNextField : size_t { kRnStatus, kRnCursor, kRnPort, kRnAlpa, kRnLinkFail, kRnCrcErr };
constexpr Field kRlsNextFields[] = {
    {"status", 0, 4, 1, Kind::Signed, kRnStatus},
    {"cursor", 4, 4, 1, Kind::Unsigned, kRnCursor},
    {"port", 8, 4, 1, Kind::Unsigned, kRnPort},
    {"alpa", 12, 4, 1, Kind::Unsigned, kRnAlpa},
    {"link_fail", 16, 4, 1, Kind::Unsigned, kRnLinkFail},
    {"crc_err", 20, 4, 1, Kind::Unsigned, kRnCrcErr},
};
static_assert(fieldsWellFormed(kRlsNextFields, kRlsNextReplyLen), "link error walk table");
static_assert(sameText(kRlsNextFields[kRnLinkFail].name, kRlsCounterNames[kRcLinkFail]) &&
                  sameText(kRlsNextFields[kRnCrcErr].name, kRlsCounterNames[kRcCrcErr]),
              "the walk's two counters carry the counters' names");
constexpr size_t kRlsNextReplyWords = kRlsNextFields[kRnPort].offset;
constexpr size_t kRlsNextWordCount = 4;
// fcp_rls_next_data's words, by name, and the field of the reply each one is.
enum RlsNextWord : size_t { kRnwPort, kRnwAlpa, kRnwLinkFail, kRnwCrcErr };
constexpr RlsNextField kRlsNextWordFields[kRlsNextWordCount] = {kRnPort, kRnAlpa, kRnLinkFail,
                                                                kRnCrcErr};
// True when the words are the reply's fields from the port on, in order.
constexpr bool rlsNextWordsInOrder() {
  for (size_t i = 0; i < kRlsNextWordCount; ++i) {
    const Field &f = kRlsNextFields[kRlsNextWordFields[i]];
    if (f.width != 4 || f.count != 1 || f.offset != kRlsNextReplyWords + 4 * i)
      return false;
  }
  return kRlsNextReplyWords + 4 * kRlsNextWordCount == kRlsNextReplyLen;
}
static_assert(rlsNextWordsInOrder(), "fcp_rls_next_data is the reply from its port on");

// Opcode 6: one element of a port's link error list (32 bytes).
constexpr uint32_t kRlsEntrySize = 32;
enum RlsEntryField : size_t { kReAlpa, kReValid, kReCounters };
constexpr Field kRlsEntryFields[] = {
    {"alpa", 0, 1, 1, Kind::Unsigned, kReAlpa},
    {"valid", 1, 1, 1, Kind::Unsigned, kReValid},
    {"counters", 8, 4, kRlsCounterCount, Kind::Unsigned, kReCounters},
};
static_assert(fieldsWellFormed(kRlsEntryFields, kRlsEntrySize), "link error list table");

// ---------------------------------------------------------------------------
// Opcode 7: one outstanding information unit record (116 bytes), shown as
// raw words but for the application's word.
constexpr uint32_t kIuRecordSize = 116;
enum IuRecordField : size_t { kIuHead, kIuAppsPrivateField, kIuTail };
constexpr Field kIuRecordFields[] = {
    {"raw", 0, 1, 64, Kind::Bytes, kIuHead},
    {"apps_private", 64, 4, 1, Kind::Unsigned, kIuAppsPrivateField},
    {"tail", 68, 1, 48, Kind::Bytes, kIuTail},
};
static_assert(fieldsWellFormed(kIuRecordFields, kIuRecordSize), "IU record table");

// ---------------------------------------------------------------------------
// Opcode 11: one event log entry (84 bytes, fcp_log_entry).
constexpr uint32_t kLogEntrySize = 84;
enum LogEntryField : size_t {
  kLeTimeStamp,
  kLeMsec,
  kLeEvent,
  kLePort,
  kLeFileLine,
  kLeArgs,
  kLeCursor,
};
constexpr Field kLogEntryFields[] = {
    {"time_stamp", 0, 4, 11, Kind::Signed, kLeTimeStamp},
    {"msec", 44, 4, 1, Kind::Unsigned, kLeMsec},
    {"event", 48, 4, 1, Kind::Signed, kLeEvent},
    {"port", 52, 4, 1, Kind::Signed, kLePort},
    {"file_line", 56, 4, 1, Kind::Unsigned, kLeFileLine},
    {"args", 60, 4, 5, Kind::Unsigned, kLeArgs},
    {"cursor", 80, 4, 1, Kind::Unsigned, kLeCursor},
};
static_assert(fieldsWellFormed(kLogEntryFields, kLogEntrySize), "log entry table");
constexpr size_t kLogTimeStampWords = kLogEntryFields[kLeTimeStamp].count;
constexpr size_t kLogEntryArgCount = kLogEntryFields[kLeArgs].count;
// The words of the time stamp, as the daemon's broken-down time.
enum TimeStampWord : size_t {
  kTsSec,
  kTsMin,
  kTsHour,
  kTsMday,
  kTsMon,
  kTsYear,
  kTsWday,
  kTsYday,
  kTsIsdst,
  kTsGmtoff,
  kTsZone,
};
// file_line: bits 31..24 the file number, 23..0 the line.
constexpr uint32_t kLogFileShift = 24;
constexpr uint32_t kLogLineMask = 0x00FFFFFF;

// ---------------------------------------------------------------------------
// Opcode 15: one element of the device type list (8 bytes).
constexpr uint32_t kDevTypeSize = 8;
enum DevTypeField : size_t { kDtDeviceId, kDtType, kDtQualifier, kDtPort, kDtAlpa };
constexpr Field kDevTypeFields[] = {
    {"device_id", 0, 4, 1, Kind::Unsigned, kDtDeviceId},
    {"type", 4, 1, 1, Kind::Unsigned, kDtType},
    {"qualifier", 5, 1, 1, Kind::Unsigned, kDtQualifier},
    {"port", 6, 1, 1, Kind::Unsigned, kDtPort},
    {"alpa", 7, 1, 1, Kind::Unsigned, kDtAlpa},
};
static_assert(fieldsWellFormed(kDevTypeFields, kDevTypeSize), "device type table");
// The element that says "no device": SCSI's peripheral type and qualifier for it.
constexpr uint8_t kNoDeviceType = 0x1f;
constexpr uint8_t kNoDeviceQualifier = 3;

// ---------------------------------------------------------------------------
// Every record, for code that walks them all (the scenario schema's check,
// the tests).
template <size_t N>
constexpr RecordDesc recordDesc(const char *name, uint32_t size, const Field (&f)[N]) {
  return RecordDesc{name, size, f, N};
}
constexpr RecordDesc kRecords[] = {
    recordDesc("port_info", kPortInfoLen, kPortInfoFields),
    recordDesc("data_entry", kDataEntrySize, kDataEntryFields),
    recordDesc("rls_get", kRlsGetReplyLen, kRlsGetFields),
    recordDesc("rls_next", kRlsNextReplyLen, kRlsNextFields),
    recordDesc("rls_entry", kRlsEntrySize, kRlsEntryFields),
    recordDesc("iu_record", kIuRecordSize, kIuRecordFields),
    recordDesc("log_entry", kLogEntrySize, kLogEntryFields),
    recordDesc("dev_type", kDevTypeSize, kDevTypeFields),
};

}  // namespace fcp_proto

#endif  // FCP_PROTO_FCP_RECORDS_H
