// SPDX-License-Identifier: Apache-2.0
// The FCP daemon's messages, named once: opcodes, request layouts, reply
// capacities (bytes into the buffer, big-endian, read and written through
// fcp_wire), event names and the status words both sides read, and one
// descriptor per opcode; what is inside the records the daemon sends is in
// fcp_records.h. The library, fcpd-sim and the tools all take them from here.
#ifndef FCP_PROTO_FCP_PROTO_H
#define FCP_PROTO_FCP_PROTO_H

#include <cstddef>
#include <cstdint>

#include "fcp_records.h"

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
// The numbers below kOpcodeLast that name no operation: the empty rows of
// the tables indexed by opcode.
enum NoOpcode : int { kNoOp0 = 0, kNoOp10 = 10 };

// True when the table has a row for every opcode slot and each row sits at
// the opcode it carries (a missing row shifts or zero-fills those after it).
template <typename Row, size_t N>
constexpr bool rowsAtTheirOpcodes(const Row (&rows)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (rows[i].op != static_cast<int>(i))
      return false;
  }
  return N == kOpcodeSlots;
}

// The leading status word of a reply; a reply of this length is the status alone.
constexpr size_t kStatus = 0;
constexpr uint32_t kStatusOnlyLen = 4;
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusPortNotPresent = -4;
// The daemon's other status words (fcpd-sim answers with them; the tools
// read them to say what went wrong).
constexpr int32_t kStatusEndOfWalk = 1;    // opcode 16: no entry at this cursor
constexpr int32_t kStatusBadRequest = -1;  // wrong body length, bad value, unknown opcode
constexpr int32_t kStatusNoDevice = -5;    // no such device
constexpr int32_t kStatusNoData = -6;      // no data for it, or the device does not answer
constexpr int32_t kStatusTooLarge = -7;    // the answer does not fit the offered capacity

// Requests that carry a port number (or a device id) as their only word.
constexpr size_t kReqPort = 0;
constexpr size_t kReqDeviceId = 0;
constexpr uint32_t kPortReqLen = 4;

// Opcode 1: port, then one byte of AL_PA. Reply: status, seven words
// (the six link error counters, then the device's FC address).
constexpr uint32_t kRlsGetReqLen = 5;
constexpr size_t kRlsGetReqAlpa = 4;

// Opcode 2: device id, len. Reply: status, then len bytes of INQUIRY data.
constexpr uint32_t kInqDataReqLen = 8;
constexpr size_t kInqDataReqId = 0;
constexpr size_t kInqDataReqLength = 4;
constexpr uint32_t kInqDataMinLen = 255;
constexpr size_t kInqDataBytes = 4;

// The error reply to opcodes 3 and 8: error_msg, then a word the library ignores.
constexpr uint32_t kProbeErrorLen = 8;
constexpr size_t kProbeErrorMsg = 0;
constexpr size_t kProbeErrorIgnored = 4;  // the word after error_msg
constexpr int32_t kProbeNotFOrFlPort = -1;
constexpr int32_t kProbeLPortOffline = -2;
constexpr int32_t kProbeFPortOffline = -3;

// Opcode 4. Reply: status, count.
constexpr uint32_t kRlsCountReplyLen = 8;
constexpr size_t kRlsCountReplyCount = 4;

// Opcode 9: port, flag. Reply: result word.
constexpr uint32_t kPortDbgCtrlReqLen = 8;
constexpr size_t kPortDbgCtrlReqFlag = 4;
constexpr uint32_t kPortDbgCtrlReplyLen = 4;

// Opcode 11: first-request flag, cursor. Reply: a leading word, one entry.
constexpr uint32_t kLogNextReqLen = 8;
constexpr size_t kLogNextReqFirst = 0;
constexpr size_t kLogNextReqCursor = 4;
constexpr size_t kLogNextReplyEntry = 4;
constexpr uint32_t kLogNextReplyLen = kLogNextReplyEntry + kLogEntrySize;

// Opcodes 12 and 13 send a flag word, 14 nothing; all three answer with retVal.
constexpr uint32_t kLogFlagReqLen = 4;
constexpr size_t kLogFlagReqFlag = 0;
constexpr uint32_t kLogClearReqLen = 0;
constexpr uint32_t kLogCtrlReplyLen = 4;

// Opcode 16: cursor. Reply: status, next cursor, four words.
constexpr uint32_t kRlsNextReqLen = 4;
constexpr size_t kRlsNextReqCursor = 0;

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
  int op;            // the opcode of the row: its index in kOps
  const char *name;  // null: no such opcode
  Form request;
  Form reply;
  uint32_t request_len;  // exact; kAnyLen: any whole number of request_elem
  uint32_t reply_len;    // the whole reply or the capacity offered (replyCapacity); kAnyLen: varies
  Addresses addresses;   // what the word at address_at names, if anything
  size_t address_at;
  uint32_t request_elem = 0;  // the element of a list request
};

constexpr OpDesc kOps[kOpcodeSlots] = {
    {kNoOp0, nullptr, Form::Fixed, Form::Fixed, 0, 0, Addresses::Nothing, 0},
    {kOpRlsGet, "rls-get", Form::Fixed, Form::Fixed, kRlsGetReqLen, kRlsGetReplyLen,
     Addresses::Port, kReqPort},
    {kOpInqData, "inq-data", Form::Fixed, Form::Fixed, kInqDataReqLen, kAnyLen, Addresses::Device,
     kInqDataReqId},
    {kOpProbeStatus, "probe-status", Form::Fixed, Form::Fixed, kPortReqLen, kPortInfoLen,
     Addresses::Port, kReqPort},
    {kOpRlsCount, "rls-count", Form::Fixed, Form::Fixed, kPortReqLen, kRlsCountReplyLen,
     Addresses::Port, kReqPort},
    {kOpDataEntry, "data-entries", Form::Encoded, Form::Encoded, kPortReqLen, kAnyLen,
     Addresses::Port, kReqPort},
    {kOpRlsList, "rls-list", Form::Fixed, Form::Fixed, kPortReqLen, kAnyLen, Addresses::Port,
     kReqPort},
    {kOpIuList, "iu-records", Form::Fixed, Form::Fixed, kPortReqLen, kAnyLen, Addresses::Port,
     kReqPort},
    {kOpPortInfo, "port-info", Form::Fixed, Form::Fixed, kPortReqLen, kPortInfoLen, Addresses::Port,
     kReqPort},
    {kOpPortDbgCtrl, "port-dbg-ctrl", Form::Fixed, Form::Fixed, kPortDbgCtrlReqLen,
     kPortDbgCtrlReplyLen, Addresses::Port, kReqPort},
    {kNoOp10, nullptr, Form::Fixed, Form::Fixed, 0, 0, Addresses::Nothing, 0},
    {kOpLogNext, "log-next", Form::Fixed, Form::Fixed, kLogNextReqLen, kLogNextReplyLen,
     Addresses::Nothing, 0},
    {kOpLogDisable, "log-disable", Form::Fixed, Form::Fixed, kLogFlagReqLen, kLogCtrlReplyLen,
     Addresses::Nothing, 0},
    {kOpLogEnable, "log-enable", Form::Fixed, Form::Fixed, kLogFlagReqLen, kLogCtrlReplyLen,
     Addresses::Nothing, 0},
    {kOpLogClear, "log-clear", Form::Fixed, Form::Fixed, kLogClearReqLen, kLogCtrlReplyLen,
     Addresses::Nothing, 0},
    {kOpDevTypes, "dev-types", Form::Encoded, Form::Encoded, kAnyLen, kAnyLen, Addresses::Nothing,
     0, kDevTypeSize},
    {kOpRlsGetNext, "rls-next", Form::Fixed, Form::Fixed, kRlsNextReqLen, kRlsNextReplyLen,
     Addresses::Nothing, 0},
    {kOpScsiInquiry, "scsi-inquiry", Form::Fixed, Form::Fixed, kScsiInquiryReqLen,
     kScsiInquiryBufLen, Addresses::Port, kScsiInquiryReqSelA},
    {kOpReportLuns, "report-luns", Form::Fixed, Form::Encoded, kPortReqLen, kReportLunsBufLen,
     Addresses::Device, kReqDeviceId},
};
static_assert(rowsAtTheirOpcodes(kOps), "kOps: one row per opcode, at its opcode");

// The capacity a client offers for the reply of an operation whose reply
// has a fixed length (or a fixed buffer): its descriptor's reply_len.
constexpr uint32_t replyCapacity(Opcode op) {
  return kOps[op].reply_len;
}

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
