// SPDX-License-Identifier: Apache-2.0
// The scenario file described once: for every object of the file, its keys
// with their type, limits, default and whether they are required. The reader
// takes from here which keys an object admits and the limits it checks, the
// writer which keys it may write and the values they may hold, and
// scenarios/README.md documents every key (a test holds it to that). Where a
// key is a field of one of the daemon's records, its name comes from that
// record's table in proto.
//
// Each table is indexed by its enum (kPortKeys[kPtKind]); a constexpr check
// stops the build when a row is missing or misplaced.
#ifndef SCENARIO_FILE_SCENARIO_SCHEMA_H
#define SCENARIO_FILE_SCENARIO_SCHEMA_H

#include <cstddef>
#include <cstdint>

#include "fcp_proto.h"
#include "fcp_records.h"

namespace scenario_file {

namespace fp = fcp_proto;

// ---------------------------------------------------------------------------
// Limits. fcpd-sim refuses a scenario beyond them; capture leaves out or
// stops on what it could not write within them.
constexpr uint32_t kMaxPort = 255;
constexpr size_t kLunSize = 8;
constexpr size_t kMaxLuns = 240;  // the REPORT LUNS answer fits the client's 2048 bytes
constexpr size_t kMaxInquiryLen = fcp_proto::kInqDataMinLen;
constexpr size_t kMaxLogCapacity = 1000000;
constexpr size_t kDefaultLogCapacity = 256;
constexpr uint8_t kDefaultDomain = 1;
constexpr uint32_t kMaxDomain = 239;
// A device entry's detail text ends with a NUL before the name starts.
constexpr size_t kMaxDetailLen = fcp_proto::kDataEntryFields[fcp_proto::kDeDeviceName].offset -
                                 fcp_proto::kDataEntryFields[fcp_proto::kDeDetailText].offset - 1;
constexpr size_t kMaxNameLen = fcp_proto::kDataEntryFields[fcp_proto::kDeDeviceName].count;
constexpr size_t kMaxSerialLen = 20;
constexpr size_t kMaxIuRecords = 0xffff;
constexpr size_t kMaxRawBytes = 65536;
constexpr uint32_t kMaxDelayMs = 600000;
constexpr uint64_t kMaxSeconds = 1000000000;
constexpr uint32_t kMsPerDay = 86400000;
// Dates a log entry may have.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2100;

// Words that stand where a value is not known or not told.
constexpr const char *kLogStateUnknown = "unknown";  // log.enabled
constexpr const char *kRedacted = "redacted";        // capture.node and capture.switch
constexpr const char *kDefaultLogDate = "2026-01-01";
constexpr const char *kDefaultStartTime = "00:00:00.000";

// ---------------------------------------------------------------------------
enum class Type : uint8_t {
  Object,    // an object with a description of its own
  List,      // an array (of objects, or of the forms the reader names)
  Numbers,   // an array of count integers min..max (at most count, or exactly)
  Unsigned,  // an integer min..max: a JSON number, or a string "0x..."
  Signed,    // an integer min..max
  Bool,
  Text,     // printable ASCII of at most max characters; max 0: any text
  Bytes,    // hexadecimal byte pairs, at most max bytes
  Seconds,  // a number of seconds 0..max, kept to the millisecond
  Rate,     // a number 0..max
  Date,     // "YYYY-MM-DD"
  Time,     // "HH:MM:SS.mmm"
  Word,     // one of a set of words
  Forms,    // one of several forms, as the reader takes them
};

struct Key {
  const char *name;
  Type type;
  int64_t min;
  uint64_t max;
  int64_t def;  // the default of a number or a flag (1: true); 0 where none is given
  bool required;
  size_t index;        // its row in its table: the enum value that names it
  uint16_t count = 0;  // Numbers: how many
};

struct ObjectDesc {
  const char *name;
  const Key *keys;
  size_t count;
};

template <size_t N>
constexpr bool keysWellFormed(const Key (&k)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (k[i].index != i || k[i].name == nullptr || (k[i].type == Type::Numbers && k[i].count == 0))
      return false;
  }
  return true;
}

template <size_t N>
constexpr ObjectDesc objectDesc(const char *name, const Key (&k)[N]) {
  return ObjectDesc{name, k, N};
}

namespace detail {
constexpr Key u(const char *name, uint64_t max, size_t i, int64_t def = 0, bool req = false) {
  return Key{name, Type::Unsigned, 0, max, def, req, i};
}
constexpr Key s32(const char *name, size_t i) {
  return Key{name, Type::Signed, INT32_MIN, INT32_MAX, 0, false, i};
}
constexpr Key of(const char *name, Type t, size_t i, uint64_t max = 0, bool req = false,
                 int64_t def = 0) {
  return Key{name, t, 0, max, def, req, i};
}
// A key that is a number field of a record: its range from the field's width.
constexpr Key field(const fcp_proto::Field &f, size_t i) {
  uint64_t umax = f.width == 1 ? UINT8_MAX : f.width == 2 ? UINT16_MAX : UINT32_MAX;
  int64_t smin = f.width == 1 ? INT8_MIN : f.width == 2 ? INT16_MIN : INT32_MIN;
  int64_t smax = f.width == 1 ? INT8_MAX : f.width == 2 ? INT16_MAX : INT32_MAX;
  bool sig = f.kind == fcp_proto::Kind::Signed;
  Type t = f.count > 1 ? Type::Numbers : sig ? Type::Signed : Type::Unsigned;
  return Key{f.name,
             t,
             sig ? smin : 0,
             sig ? static_cast<uint64_t>(smax) : umax,
             0,
             false,
             i,
             static_cast<uint16_t>(f.count > 1 ? f.count : 0)};
}
}  // namespace detail

// ---------------------------------------------------------------------------
// The document.
enum TopKey : size_t { kTopCapture, kTopSwitch, kTopPorts, kTopLog, kTopDeviceTypes, kTopFaults };
inline constexpr Key kTopKeys[] = {
    detail::of("capture", Type::Object, kTopCapture),
    detail::of("switch", Type::Object, kTopSwitch),
    detail::of("ports", Type::List, kTopPorts),
    detail::of("log", Type::Object, kTopLog),
    detail::of("device_types", Type::List, kTopDeviceTypes),
    detail::of("faults", Type::List, kTopFaults),
};

// Where a capture came from: read for its form only; node and switch may
// also be kRedacted.
enum CaptureKey : size_t { kCapTime, kCapNode, kCapSwitch, kCapToolVersion };
inline constexpr Key kCaptureKeys[] = {
    detail::of("time", Type::Text, kCapTime),
    detail::u("node", UINT16_MAX, kCapNode),
    detail::u("switch", UINT16_MAX, kCapSwitch),
    detail::of("tool_version", Type::Text, kCapToolVersion),
};

enum SwitchKey : size_t { kSwDomain };
inline constexpr Key kSwitchKeys[] = {
    detail::u("domain", kMaxDomain, kSwDomain, kDefaultDomain),
};

// ---------------------------------------------------------------------------
enum PortKey : size_t { kPtPort, kPtKind, kPtOnline, kPtAway, kPtProbe, kPtIus, kPtDevices };
inline constexpr Key kPortKeys[] = {
    detail::u("port", kMaxPort, kPtPort, 0, true),
    detail::of("kind", Type::Word, kPtKind, 0, true),
    detail::of("online", Type::Bool, kPtOnline, 0, false, 1),
    detail::of("away", Type::Object, kPtAway),
    detail::of("probe", Type::Object, kPtProbe),
    detail::of("ius", Type::List, kPtIus, kMaxIuRecords),
    detail::of("devices", Type::List, kPtDevices),
};
// The words of kind, by PortKind.
inline constexpr const char *kPortKindWords[] = {"F_Port", "L_Port", "other"};

// The probe status record: its fields by their names in the record, in the
// order a capture writes them (portnum is the port's own number).
enum ProbeKey : size_t {
  kPrPortStatus,
  kPrDataEntryCount,
  kPrProbestate,
  kPrPmap,
  kPrUpdatePmap,
  kPrOutstandingIus,
  kPrProbingTov,
  kPrProbingCount,
  kPrProbingNext,
  kPrPlogis,
  kPrPrlis,
  kPrInquiries,
  kPrLogos,
  kPrNodesProbed,
  kPrDebugFlag,
};
inline constexpr Key kProbeKeys[] = {
    detail::field(fp::kPortInfoFields[fp::kPiPortStatus], kPrPortStatus),
    detail::field(fp::kPortInfoFields[fp::kPiDataEntryCount], kPrDataEntryCount),
    detail::field(fp::kPortInfoFields[fp::kPiProbestate], kPrProbestate),
    detail::field(fp::kPortInfoFields[fp::kPiPmap], kPrPmap),
    detail::field(fp::kPortInfoFields[fp::kPiUpdatePmap], kPrUpdatePmap),
    detail::field(fp::kPortInfoFields[fp::kPiOutstandingIus], kPrOutstandingIus),
    detail::field(fp::kPortInfoFields[fp::kPiProbingTov], kPrProbingTov),
    detail::field(fp::kPortInfoFields[fp::kPiProbingCount], kPrProbingCount),
    detail::field(fp::kPortInfoFields[fp::kPiProbingNext], kPrProbingNext),
    detail::field(fp::kPortInfoFields[fp::kPiPlogis], kPrPlogis),
    detail::field(fp::kPortInfoFields[fp::kPiPrlis], kPrPrlis),
    detail::field(fp::kPortInfoFields[fp::kPiInquiries], kPrInquiries),
    detail::field(fp::kPortInfoFields[fp::kPiLogos], kPrLogos),
    detail::field(fp::kPortInfoFields[fp::kPiNodesProbed], kPrNodesProbed),
    detail::field(fp::kPortInfoFields[fp::kPiDebugFlag], kPrDebugFlag),
};

// An IU record: its first bytes, and the application's word.
enum IuKey : size_t { kIuRaw, kIuAppsPrivate };
inline constexpr Key kIuKeys[] = {
    detail::of(fp::kIuRecordFields[fp::kIuHead].name, Type::Bytes, kIuRaw, fp::kIuRecordSize),
    detail::field(fp::kIuRecordFields[fp::kIuAppsPrivateField], kIuAppsPrivate),
};

// ---------------------------------------------------------------------------
enum DeviceKey : size_t {
  kDvDeviceId,
  kDvAlpa,
  kDvStatus,
  kDvOnLoop,
  kDvAway,
  kDvDetail,
  kDvName,
  kDvRls,
  kDvInquiry,
  kDvLuns,
};
inline constexpr Key kDeviceKeys[] = {
    detail::u(fp::kDataEntryFields[fp::kDeDeviceId].name, UINT32_MAX, kDvDeviceId, 0, true),
    detail::u(fp::kDataEntryFields[fp::kDeAlpa].name, UINT8_MAX, kDvAlpa, 0, true),
    detail::u(fp::kDataEntryFields[fp::kDeStatus].name, UINT8_MAX, kDvStatus, fp::kEntryValid),
    detail::of("on_loop", Type::Bool, kDvOnLoop, 0, false, 1),
    detail::of("away", Type::Object, kDvAway),
    detail::of("detail", Type::Text, kDvDetail, kMaxDetailLen),
    detail::of("name", Type::Text, kDvName, kMaxNameLen),
    detail::of("rls", Type::Object, kDvRls),
    detail::of("inquiry", Type::Forms, kDvInquiry),
    detail::of("luns", Type::Forms, kDvLuns, kMaxLuns),
};

// The link error counters, each a 32-bit value or a counter that moves.
inline constexpr Key kRlsKeys[] = {
    detail::of(fp::kRlsCounterNames[0], Type::Forms, 0, UINT32_MAX),
    detail::of(fp::kRlsCounterNames[1], Type::Forms, 1, UINT32_MAX),
    detail::of(fp::kRlsCounterNames[2], Type::Forms, 2, UINT32_MAX),
    detail::of(fp::kRlsCounterNames[3], Type::Forms, 3, UINT32_MAX),
    detail::of(fp::kRlsCounterNames[4], Type::Forms, 4, UINT32_MAX),
    detail::of(fp::kRlsCounterNames[5], Type::Forms, 5, UINT32_MAX),
};
static_assert(sizeof kRlsKeys / sizeof kRlsKeys[0] == fp::kRlsCounterCount, "one key per counter");

enum CounterKey : size_t { kCtValue, kCtPerSecond, kCtPerRequest };
inline constexpr Key kCounterKeys[] = {
    detail::u("value", UINT32_MAX, kCtValue),
    detail::of("per_second", Type::Rate, kCtPerSecond, UINT32_MAX),
    detail::u("per_request", UINT32_MAX, kCtPerRequest),
};

enum ScheduleKey : size_t { kScFrom, kScFor, kScEvery };
inline constexpr Key kScheduleKeys[] = {
    detail::of("from", Type::Seconds, kScFrom, kMaxSeconds),
    detail::of("for", Type::Seconds, kScFor, kMaxSeconds, true),
    detail::of("every", Type::Seconds, kScEvery, kMaxSeconds),
};

// INQUIRY data as it is sent, or built into a standard record.
enum InquiryRawKey : size_t { kIqRaw };
inline constexpr Key kInquiryRawKeys[] = {
    Key{"raw", Type::Bytes, 1, kMaxInquiryLen, 0, true, kIqRaw},
};
enum InquiryKey : size_t {
  kIqType,
  kIqQualifier,
  kIqRemovable,
  kIqVersion,
  kIqCmdque,
  kIqVendor,
  kIqProduct,
  kIqRevision,
  kIqSerial,
};
inline constexpr Key kInquiryKeys[] = {
    detail::u("type", 0x1f, kIqType, 0, true),
    detail::u("qualifier", 7, kIqQualifier),
    detail::of("removable", Type::Bool, kIqRemovable),
    detail::u("version", UINT8_MAX, kIqVersion, 5),
    detail::of("cmdque", Type::Bool, kIqCmdque),  // default: true for a disk
    detail::of("vendor", Type::Text, kIqVendor, 8, true),
    detail::of("product", Type::Text, kIqProduct, 16, true),
    detail::of("revision", Type::Text, kIqRevision, 4, true),
    detail::of("serial", Type::Text, kIqSerial, kMaxSerialLen),
};

// One LUN in each of its addressing methods (or 8 raw bytes), and the whole
// list as bytes.
enum LunPeripheralKey : size_t { kLpPeripheral, kLpBus };
inline constexpr Key kLunPeripheralKeys[] = {
    detail::u("peripheral", UINT8_MAX, kLpPeripheral, 0, true),
    detail::u("bus", 63, kLpBus),
};
enum LunFlatKey : size_t { kLfFlat };
inline constexpr Key kLunFlatKeys[] = {
    detail::u("flat", 0x3fff, kLfFlat, 0, true),
};
enum LunUnitKey : size_t { kLuTarget, kLuBus, kLuLun };
inline constexpr Key kLunUnitKeys[] = {
    detail::u("target", 63, kLuTarget, 0, true),
    detail::u("bus", 7, kLuBus),
    detail::u("lun", 31, kLuLun, 0, true),
};
enum LunsRawKey : size_t { kLrRaw };
inline constexpr Key kLunsRawKeys[] = {
    Key{"raw", Type::Bytes, 0, kMaxLuns *kLunSize, 0, true, kLrRaw},
};

// ---------------------------------------------------------------------------
enum LogKey : size_t { kLgEnabled, kLgCapacity, kLgDate, kLgEntries, kLgGenerate };
inline constexpr Key kLogKeys[] = {
    detail::of("enabled", Type::Forms, kLgEnabled, 0, false, 1),
    Key{"capacity", Type::Unsigned, 1, kMaxLogCapacity, kDefaultLogCapacity, false, kLgCapacity},
    detail::of("date", Type::Date, kLgDate),
    detail::of("entries", Type::List, kLgEntries),
    detail::of("generate", Type::Object, kLgGenerate),
};

enum LogEntryKey : size_t {
  kLeDate,
  kLeTime,
  kLeEventKey,
  kLePortKey,
  kLeFile,
  kLeLine,
  kLeArgsKey,
  kLeTm,
  kLeMsecKey,
};
inline constexpr Key kLogEntryKeys[] = {
    detail::of("date", Type::Date, kLeDate),
    detail::of("time", Type::Time, kLeTime, 0, true),
    Key{fp::kLogEntryFields[fp::kLeEvent].name, Type::Forms, INT32_MIN, INT32_MAX, 0, true,
        kLeEventKey},
    detail::field(fp::kLogEntryFields[fp::kLePort], kLePortKey),
    detail::u("file", UINT32_MAX >> fp::kLogFileShift, kLeFile),
    detail::u("line", fp::kLogLineMask, kLeLine),
    detail::field(fp::kLogEntryFields[fp::kLeArgs], kLeArgsKey),
    Key{"tm", Type::Numbers, INT32_MIN, INT32_MAX, 0, false, kLeTm, fp::kLogTimeStampWords},
    detail::field(fp::kLogEntryFields[fp::kLeMsec], kLeMsecKey),
};

enum GenerateKey : size_t { kGnCount, kGnEvents, kGnStart, kGnStepMs, kGnPort };
inline constexpr Key kGenerateKeys[] = {
    detail::u("count", kMaxLogCapacity, kGnCount, 0, true),
    detail::of("events", Type::List, kGnEvents, 0, true),
    detail::of("start", Type::Time, kGnStart),
    detail::u("step_ms", kMsPerDay, kGnStepMs, 1000),
    detail::s32("port", kGnPort),
};

// ---------------------------------------------------------------------------
// A device type element: its fields by their names in the record, or 16
// hexadecimal digits.
enum DevTypeKey : size_t { kDtkDeviceId, kDtkType, kDtkQualifier, kDtkPort, kDtkAlpa };
inline constexpr Key kDevTypeKeys[] = {
    detail::u(fp::kDevTypeFields[fp::kDtDeviceId].name, UINT32_MAX, kDtkDeviceId, 0, true),
    detail::u(fp::kDevTypeFields[fp::kDtType].name, 0x1f, kDtkType, 0, true),
    detail::u(fp::kDevTypeFields[fp::kDtQualifier].name, 7, kDtkQualifier),
    detail::u(fp::kDevTypeFields[fp::kDtPort].name, kMaxPort, kDtkPort),
    detail::u(fp::kDevTypeFields[fp::kDtAlpa].name, UINT8_MAX, kDtkAlpa),
};

// ---------------------------------------------------------------------------
enum FaultKey : size_t {
  kFtOpcode,
  kFtPort,
  kFtAlpa,
  kFtDeviceId,
  kFtAction,
  kFtDelayMs,
  kFtBytes,
  kFtStatus,
  kFtRaw,
  kFtSkip,
  kFtTimes,
};
inline constexpr Key kFaultKeys[] = {
    detail::u("opcode", UINT8_MAX, kFtOpcode, 0, true),
    detail::u("port", kMaxPort, kFtPort),
    detail::u("alpa", UINT8_MAX, kFtAlpa),
    detail::u("device_id", UINT32_MAX, kFtDeviceId),
    detail::of("action", Type::Word, kFtAction, 0, true),
    detail::u("delay_ms", kMaxDelayMs, kFtDelayMs),
    detail::u("bytes", kMaxRawBytes, kFtBytes),
    detail::s32("status", kFtStatus),
    detail::of("raw", Type::Bytes, kFtRaw, kMaxRawBytes),
    detail::u("skip", UINT32_MAX, kFtSkip),
    detail::u("times", UINT32_MAX, kFtTimes),
};
// The words of action, by FaultAction, and the key of the value each takes
// (kFaultKeyCount: none).
constexpr size_t kFaultKeyCount = sizeof kFaultKeys / sizeof kFaultKeys[0];
struct ActionDesc {
  const char *word;
  size_t value_key;
};
inline constexpr ActionDesc kFaultActions[] = {
    {"no_reply", kFaultKeyCount}, {"delay", kFtDelayMs}, {"reply_bytes", kFtBytes},
    {"status", kFtStatus},        {"garbage", kFtBytes}, {"close", kFaultKeyCount},
    {"answer", kFtRaw},
};

// ---------------------------------------------------------------------------
// Every object of the file, for the code and the tests that walk them all.
inline constexpr ObjectDesc kTopObject = objectDesc("top level", kTopKeys);
inline constexpr ObjectDesc kCaptureObject = objectDesc("capture", kCaptureKeys);
inline constexpr ObjectDesc kSwitchObject = objectDesc("switch", kSwitchKeys);
inline constexpr ObjectDesc kPortObject = objectDesc("port", kPortKeys);
inline constexpr ObjectDesc kProbeObject = objectDesc("probe", kProbeKeys);
inline constexpr ObjectDesc kIuObject = objectDesc("IU record", kIuKeys);
inline constexpr ObjectDesc kDeviceObject = objectDesc("device", kDeviceKeys);
inline constexpr ObjectDesc kRlsObject = objectDesc("rls", kRlsKeys);
inline constexpr ObjectDesc kCounterObject = objectDesc("counter that moves", kCounterKeys);
inline constexpr ObjectDesc kScheduleObject = objectDesc("schedule", kScheduleKeys);
inline constexpr ObjectDesc kInquiryRawObject = objectDesc("raw INQUIRY data", kInquiryRawKeys);
inline constexpr ObjectDesc kInquiryObject = objectDesc("INQUIRY record", kInquiryKeys);
inline constexpr ObjectDesc kLunPeripheralObject = objectDesc("peripheral LUN", kLunPeripheralKeys);
inline constexpr ObjectDesc kLunFlatObject = objectDesc("flat LUN", kLunFlatKeys);
inline constexpr ObjectDesc kLunUnitObject = objectDesc("logical unit LUN", kLunUnitKeys);
inline constexpr ObjectDesc kLunsRawObject = objectDesc("raw LUN list", kLunsRawKeys);
inline constexpr ObjectDesc kLogObject = objectDesc("log", kLogKeys);
inline constexpr ObjectDesc kLogEntryObject = objectDesc("log entry", kLogEntryKeys);
inline constexpr ObjectDesc kGenerateObject = objectDesc("generate", kGenerateKeys);
inline constexpr ObjectDesc kDevTypeObject = objectDesc("device type", kDevTypeKeys);
inline constexpr ObjectDesc kFaultObject = objectDesc("fault", kFaultKeys);

inline constexpr ObjectDesc kObjects[] = {
    kTopObject,        kCaptureObject, kSwitchObject,        kPortObject,     kProbeObject,
    kIuObject,         kDeviceObject,  kRlsObject,           kCounterObject,  kScheduleObject,
    kInquiryRawObject, kInquiryObject, kLunPeripheralObject, kLunFlatObject,  kLunUnitObject,
    kLunsRawObject,    kLogObject,     kLogEntryObject,      kGenerateObject, kDevTypeObject,
    kFaultObject,
};

static_assert(keysWellFormed(kTopKeys) && keysWellFormed(kCaptureKeys) &&
                  keysWellFormed(kSwitchKeys) && keysWellFormed(kPortKeys) &&
                  keysWellFormed(kProbeKeys) && keysWellFormed(kIuKeys) &&
                  keysWellFormed(kDeviceKeys) && keysWellFormed(kRlsKeys) &&
                  keysWellFormed(kCounterKeys) && keysWellFormed(kScheduleKeys) &&
                  keysWellFormed(kInquiryRawKeys) && keysWellFormed(kInquiryKeys) &&
                  keysWellFormed(kLunPeripheralKeys) && keysWellFormed(kLunFlatKeys) &&
                  keysWellFormed(kLunUnitKeys) && keysWellFormed(kLunsRawKeys) &&
                  keysWellFormed(kLogKeys) && keysWellFormed(kLogEntryKeys) &&
                  keysWellFormed(kGenerateKeys) && keysWellFormed(kDevTypeKeys) &&
                  keysWellFormed(kFaultKeys),
              "a key table's row is missing or misplaced");
static_assert(sizeof kPortKindWords / sizeof kPortKindWords[0] == 3, "a word per port kind");
static_assert(sizeof kFaultActions / sizeof kFaultActions[0] == 7, "a word per fault action");

}  // namespace scenario_file

#endif  // SCENARIO_FILE_SCENARIO_SCHEMA_H
