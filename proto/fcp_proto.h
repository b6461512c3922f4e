// SPDX-License-Identifier: Apache-2.0
// The FCP daemon's messages, named once: opcodes, record sizes, reply
// capacities, field offsets (bytes into the buffer, big-endian, read and
// written through fcp_wire), event names and the status words both sides
// read. The library, fcpd-sim and fcpdiag all take them from here.
#ifndef FCP_PROTO_FCP_PROTO_H
#define FCP_PROTO_FCP_PROTO_H

#include <cstddef>
#include <cstdint>

namespace fcp_proto {

// Request numbers. There is no opcode 10.
enum Opcode : int {
  kOpRlsGet = 1,
  kOpInqData = 2,
  kOpProbeStatus = 3,
  kOpRlsCount = 4,
  kOpDataEntry = 5,
  kOpRlsList = 6,
  kOpIuList = 7,
  kOpPortInfo = 8,
  kOpPortDbgCtrl = 9,
  kOpLogNext = 11,
  kOpLogDisable = 12,
  kOpLogEnable = 13,
  kOpLogClear = 14,
  kOpDevTypes = 15,
  kOpRlsGetNext = 16,
  kOpScsiInquiry = 17,
  kOpReportLuns = 18,
};
constexpr int kOpcodeLast = kOpReportLuns;
constexpr size_t kOpcodeSlots = kOpcodeLast + 1;  // indexed by opcode; slot 0 is empty

// The leading status word of a reply; a reply of this length is the status alone.
constexpr size_t kStatus = 0;
constexpr uint32_t kStatusOnlyLen = 4;
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusPortNotPresent = -4;

// Requests that carry a port number (or a device id) as their only word.
constexpr size_t kReqPort = 0;
constexpr size_t kReqDeviceId = 0;
constexpr uint32_t kPortReqLen = 4;

// Opcode 1: port, then one byte of AL_PA. Reply: status, seven words
// (the six link error counters, then the device's FC address).
constexpr uint32_t kRlsGetReqLen = 5;
constexpr size_t kRlsGetReqAlpa = 4;
constexpr uint32_t kRlsGetReplyLen = 32;
constexpr size_t kRlsGetReplyWords = 4;
constexpr size_t kRlsGetWordCount = 7;

// Opcode 2: device id, len. Reply: status, then len bytes of INQUIRY data.
constexpr uint32_t kInqDataReqLen = 8;
constexpr size_t kInqDataReqId = 0;
constexpr size_t kInqDataReqLength = 4;
constexpr uint32_t kInqDataMinLen = 255;
constexpr size_t kInqDataBytes = 4;

// Opcodes 3 and 8: the probe status record of a port.
constexpr uint32_t kPortInfoLen = 80;
constexpr size_t kPortInfoStatus = 0;
constexpr size_t kPortInfoDataEntryCount = 4;
constexpr size_t kPortInfoPortnum = 8;
constexpr size_t kPortInfoProbestate = 12;
constexpr size_t kPortInfoPmap = 16;        // four words
constexpr size_t kPortInfoUpdatePmap = 32;  // four words
constexpr size_t kPortInfoMapWords = 4;
constexpr size_t kPortInfoDbgFlag = 48;
constexpr size_t kPortInfoOutstandingIus = 56;
constexpr size_t kPortInfoProbingTov = 60;
constexpr size_t kPortInfoProbingCount = 64;
constexpr size_t kPortInfoProbingNext = 66;
constexpr size_t kPortInfoPlogis = 68;
constexpr size_t kPortInfoPrlis = 70;
constexpr size_t kPortInfoInquiries = 72;
constexpr size_t kPortInfoLogos = 74;
constexpr size_t kPortInfoNodesProbed = 76;
constexpr uint32_t kPortStatusFPort = 1;

// The error reply to opcodes 3 and 8: error_msg, then a word the library ignores.
constexpr uint32_t kProbeErrorLen = 8;
constexpr size_t kProbeErrorMsg = 0;
constexpr int32_t kProbeNotFOrFlPort = -1;
constexpr int32_t kProbeLPortOffline = -2;
constexpr int32_t kProbeFPortOffline = -3;

// Opcode 4. Reply: status, count.
constexpr uint32_t kRlsCountReplyLen = 8;
constexpr size_t kRlsCountReplyCount = 4;

// Opcode 5: one device entry of a port's list.
constexpr uint32_t kDataEntrySize = 264;
constexpr size_t kEntryDeviceId = 0;
constexpr size_t kEntryAlpa = 4;
constexpr size_t kEntryStatus = 5;
constexpr size_t kEntryDetailText = 8;
constexpr size_t kEntryDeviceName = 16;
constexpr size_t kEntryDeviceNameLen = 28;  // not always NUL-terminated
constexpr uint8_t kEntryValid = 1;

// Opcode 6: one element of a port's link error list.
constexpr uint32_t kRlsEntrySize = 32;
constexpr size_t kRlsEntryAlpa = 0;
constexpr size_t kRlsEntryValid = 1;
constexpr size_t kRlsEntryCounters = 8;  // six words: link_fail .. crc_err
constexpr size_t kRlsCounterCount = 6;

// Opcode 7: one outstanding information unit record.
constexpr uint32_t kIuRecordSize = 116;
constexpr size_t kIuAppsPrivate = 64;

// Opcode 9: port, flag. Reply: result word.
constexpr uint32_t kPortDbgCtrlReqLen = 8;
constexpr size_t kPortDbgCtrlReqFlag = 4;
constexpr uint32_t kPortDbgCtrlReplyLen = 4;

// Opcode 11: first-request flag, cursor. Reply: a leading word, one entry.
constexpr uint32_t kLogNextReqLen = 8;
constexpr size_t kLogNextReqFirst = 0;
constexpr size_t kLogNextReqCursor = 4;
constexpr size_t kLogNextReplyEntry = 4;
constexpr uint32_t kLogEntrySize = 84;
constexpr uint32_t kLogNextReplyLen = kLogNextReplyEntry + kLogEntrySize;

// One event log entry.
constexpr size_t kLogEntryTimeStamp = 0;  // eleven words of broken-down time
constexpr size_t kLogTimeStampWords = 11;
constexpr size_t kLogEntryMsec = 44;
constexpr size_t kLogEntryEvent = 48;
constexpr size_t kLogEntryPort = 52;
constexpr size_t kLogEntryFileLine = 56;
constexpr size_t kLogEntryArg0 = 60;  // five words: arg0 .. arg4
constexpr size_t kLogEntryArgCount = 5;
constexpr size_t kLogEntryCursor = 80;
constexpr uint32_t kLogFileShift = 24;
constexpr uint32_t kLogLineMask = 0x00FFFFFF;

// Opcodes 12 and 13 send a flag word, 14 nothing; all three answer with retVal.
constexpr uint32_t kLogFlagReqLen = 4;
constexpr uint32_t kLogClearReqLen = 0;
constexpr uint32_t kLogCtrlReplyLen = 4;

// Opcode 15: one element of the device type list (the library passes it
// through untouched).
constexpr uint32_t kDevTypeSize = 8;
constexpr size_t kDevTypeDeviceId = 0;
constexpr size_t kDevTypeType = 4;
constexpr size_t kDevTypeQualifier = 5;
constexpr size_t kDevTypePort = 6;
constexpr size_t kDevTypeAlpa = 7;

// Opcode 16: cursor. Reply: status, next cursor, four words.
constexpr uint32_t kRlsNextReqLen = 4;
constexpr size_t kRlsNextReqCursor = 0;
constexpr uint32_t kRlsNextReplyLen = 24;
constexpr size_t kRlsNextReplyCursor = 4;
constexpr size_t kRlsNextReplyWords = 8;
constexpr size_t kRlsNextWordCount = 4;

// Opcode 17: sel_b, then sel_a (the port). The answer is the INQUIRY data
// itself, into a buffer of this size.
constexpr uint32_t kScsiInquiryReqLen = 8;
constexpr size_t kScsiInquiryReqSelB = 0;
constexpr size_t kScsiInquiryReqSelA = 4;
constexpr uint32_t kScsiInquiryBufLen = 255;

// Opcode 18: device id. The encoded reply is received into a buffer of this
// size; its payload is status, then the LUN data.
constexpr uint32_t kReportLunsBufLen = 2048;
constexpr size_t kReportLunsData = 4;

// Event codes of the log, from 1; fcpEventStr names them.
enum Event : int32_t {
  kEvSndPlogi = 1,
  kEvSndPrli,
  kEvSndInq,
  kEvInqRsp,
  kEvSndLogo,
  kEvSndRls,
  kEvElsSndFail,
  kEvRlsPlogiRtry,
  kEvElsRsp,
  kEvAsyTo,
  kEvIuDel,
  kEvIuReused,
  kEvNoMem,
  kEvNoPendReq,
  kEvAlrdyDeleted,
  kEvAsyRspIuNotOk,
  kEvAsyResp,
  kEvPlogiRetry,
  kEvAsyLogo,
  kEvPrbUpdate,
  kEvAsyPrbFail,
  kEvPrbMsg,
  kEvStartProbe,
  kEvFlshOrProbe,
  kEvProbeFlsh,
  kEvScnRcvd,
  kEvSndInqFail,
  kEvXidMismatch,
  kEvPlogiAccError,
};
constexpr const char *kEventNames[] = {
    "SndPLOGI",   "SndPRLI",      "SndINQ",       "INQRsp",        "SndLOGO",       "SndRLS",
    "ElsSndFail", "RlsPlogiRtry", "ElsRsp",       "AsyTO",         "IUDel",         "IUReused",
    "NoMem",      "NoPendReq",    "AlrdyDeleted", "AsyRspIuNotOk", "AsyResp",       "PLOGIRetry",
    "AsyLOGO",    "PrbUpdate",    "AsyPrbFail",   "PrbMsg",        "StartProbe",    "FlshOrProbe",
    "ProbeFlsh",  "SCNRcvd",      "SndINQFail",   "XIDmismatch",   "PlogiAccError",
};
constexpr uint32_t kEventCount = sizeof kEventNames / sizeof kEventNames[0];
static_assert(kEventCount == kEvPlogiAccError, "one name for each event code, from 1");

// One descriptor per opcode.
enum class Form : uint8_t { Fixed, Encoded };
enum class Addresses : uint8_t { Nothing, Port, Device };
constexpr uint32_t kAnyLen = UINT32_MAX;  // a length that varies with the request

struct OpDesc {
  const char *name;  // null: no such opcode
  Form request;
  Form reply;
  uint32_t request_len;  // exact; kAnyLen: any whole number of request_elem
  uint32_t reply_len;    // the whole reply or the capacity offered; kAnyLen: varies
  Addresses addresses;   // what the word at address_at names, if anything
  size_t address_at;
  uint32_t request_elem = 0;  // the element of a list request
};

constexpr OpDesc kOps[kOpcodeSlots] = {
    {nullptr, Form::Fixed, Form::Fixed, 0, 0, Addresses::Nothing, 0},
    {"rls-get", Form::Fixed, Form::Fixed, kRlsGetReqLen, kRlsGetReplyLen, Addresses::Port,
     kReqPort},
    {"inq-data", Form::Fixed, Form::Fixed, kInqDataReqLen, kAnyLen, Addresses::Device,
     kInqDataReqId},
    {"probe-status", Form::Fixed, Form::Fixed, kPortReqLen, kPortInfoLen, Addresses::Port,
     kReqPort},
    {"rls-count", Form::Fixed, Form::Fixed, kPortReqLen, kRlsCountReplyLen, Addresses::Port,
     kReqPort},
    {"data-entries", Form::Encoded, Form::Encoded, kPortReqLen, kAnyLen, Addresses::Port, kReqPort},
    {"rls-list", Form::Fixed, Form::Fixed, kPortReqLen, kAnyLen, Addresses::Port, kReqPort},
    {"iu-records", Form::Fixed, Form::Fixed, kPortReqLen, kAnyLen, Addresses::Port, kReqPort},
    {"port-info", Form::Fixed, Form::Fixed, kPortReqLen, kPortInfoLen, Addresses::Port, kReqPort},
    {"port-dbg-ctrl", Form::Fixed, Form::Fixed, kPortDbgCtrlReqLen, kPortDbgCtrlReplyLen,
     Addresses::Port, kReqPort},
    {nullptr, Form::Fixed, Form::Fixed, 0, 0, Addresses::Nothing, 0},
    {"log-next", Form::Fixed, Form::Fixed, kLogNextReqLen, kLogNextReplyLen, Addresses::Nothing, 0},
    {"log-disable", Form::Fixed, Form::Fixed, kLogFlagReqLen, kLogCtrlReplyLen, Addresses::Nothing,
     0},
    {"log-enable", Form::Fixed, Form::Fixed, kLogFlagReqLen, kLogCtrlReplyLen, Addresses::Nothing,
     0},
    {"log-clear", Form::Fixed, Form::Fixed, kLogClearReqLen, kLogCtrlReplyLen, Addresses::Nothing,
     0},
    {"dev-types", Form::Encoded, Form::Encoded, kAnyLen, kAnyLen, Addresses::Nothing, 0,
     kDevTypeSize},
    {"rls-next", Form::Fixed, Form::Fixed, kRlsNextReqLen, kRlsNextReplyLen, Addresses::Nothing, 0},
    {"scsi-inquiry", Form::Fixed, Form::Fixed, kScsiInquiryReqLen, kScsiInquiryBufLen,
     Addresses::Port, kScsiInquiryReqSelA},
    {"report-luns", Form::Fixed, Form::Encoded, kPortReqLen, kReportLunsBufLen, Addresses::Device,
     kReqDeviceId},
};

// True when a request body of n bytes has the length the operation takes.
constexpr bool requestLenFits(const OpDesc &op, size_t n) {
  return op.request_len == kAnyLen ? op.request_elem != 0 && n % op.request_elem == 0
                                   : n == op.request_len;
}

// The descriptor of an opcode, or null for a number that names none.
constexpr const OpDesc *opDesc(int64_t opcode) {
  return opcode < 0 || opcode > kOpcodeLast || kOps[opcode].name == nullptr ? nullptr
                                                                            : &kOps[opcode];
}

}  // namespace fcp_proto

#endif  // FCP_PROTO_FCP_PROTO_H
