// SPDX-License-Identifier: Apache-2.0
// libfcp's data API: the queries behind the displays, handing back native
// values. Each query makes its display's exchanges through the same internal
// cores (fcp_internal.h) and decodes through proto/'s field tables; nothing
// here prints.

#include "fcp.h"
#include "fcp_internal.h"
#include "fcp_platform.h"
#include "fcp_proto.h"
#include "fcp_records.h"
#include "fcp_trace.h"
#include "fcp_wire.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using fcp_wire::loadS32;
using fcp_wire::store32;
using namespace fcp_proto;

namespace {

// The public records mirror the tables they are decoded from.
static_assert(FCP_PORT_INFO_SIZE == kPortInfoLen, "fcp_port_info is one wire record");
static_assert(FCP_PORT_MAP_WORDS == kPortInfoMapWords, "pmap and updatepmap");
static_assert(FCP_PORT_STATUS_F_PORT == kPortStatusFPort, "an F_Port's port_status");
static_assert(FCP_RLS_ENTRY_SIZE == kRlsEntrySize, "fcp_rls_entry is one wire element");
static_assert(FCP_IU_RECORD_BYTES == kIuRecordSize, "fcp_iu_record holds one wire record");
static_assert(FCP_DEVICE_ENTRY_VALID == kEntryValid, "a valid entry's status");
static_assert(FCP_DETAIL_TEXT_MAX == kDataEntryFields[kDeDetailText].count,
              "detail_text runs to the end of its entry");
static_assert(FCP_DEVICE_NAME_MAX == kDataEntryFields[kDeDeviceName].count, "device_name");

// The bytes of fcp_port_info that no table row names: from a row's end (or
// the start of the row it is a part of) to the next row.
constexpr size_t kPiReserved48 = kPortInfoFields[kPiDebugFlag].offset;
constexpr size_t kPiReserved58 = kPortInfoFields[kPiOutstandingIus].end();
constexpr size_t kPiReserved78 = kPortInfoFields[kPiNodesProbed].end();
static_assert(sizeof(fcp_port_info::reserved_48) ==
                  kPortInfoFields[kPiOutstandingIus].offset - kPiReserved48,
              "bytes 48..55");
static_assert(sizeof(fcp_port_info::reserved_58) ==
                  kPortInfoFields[kPiProbingTov].offset - kPiReserved58,
              "bytes 58..59");
static_assert(sizeof(fcp_port_info::reserved_78) == kPortInfoLen - kPiReserved78, "bytes 78..79");
constexpr size_t kDeReserved = kDataEntryFields[kDeStatus].end();
static_assert(sizeof(fcp_device_entry::reserved) ==
                  kDataEntryFields[kDeDetailText].offset - kDeReserved,
              "bytes 6..7");
constexpr size_t kReReserved = kRlsEntryFields[kReValid].end();
static_assert(sizeof(fcp_rls_entry::reserved) == kRlsEntryFields[kReCounters].offset - kReReserved,
              "bytes 2..7");
static_assert(kLogEntryArgCount == 5, "arg0 .. arg4");

// fcpLogShow's flag for switching logging off and on.
constexpr uint32_t kLogShowFlag = 1;
constexpr size_t kLogFlagReqFlag = 0;

// One whole reply's result, traced at level 1 when it is not FCP_OK.
int done(const char *query, int result, const fcp_reply *reply) {
  if (result != FCP_OK) {
    fcpTrace(1, "%s: result %d, rc %d, status %d, size %u\n", query, result,
             reply != nullptr ? reply->platform_result : 0,
             reply != nullptr ? reply->daemon_status : 0, reply != nullptr ? reply->size : 0u);
  }
  return result;
}

void replyClear(fcp_reply *reply) {
  if (reply != nullptr)
    std::memset(reply, 0, sizeof *reply);
}

// Records one exchange in reply (if wanted) with a heap copy of the bytes
// that came; false when there was no memory for the copy.
bool replyRecord(fcp_reply *reply, int opcode, int32_t rc, uint32_t capacity, uint32_t size,
                 const uint8_t *bytes) {
  if (reply == nullptr)
    return true;
  std::memset(reply, 0, sizeof *reply);
  reply->opcode = opcode;
  reply->platform_result = rc;
  reply->capacity = capacity;
  reply->size = size;
  uint32_t n = size < capacity ? size : capacity;
  if (rc != 0 || n == 0 || bytes == nullptr)
    return true;
  reply->bytes = static_cast<uint8_t *>(malloc(n));
  if (reply->bytes == nullptr)
    return false;
  std::memcpy(reply->bytes, bytes, n);
  return true;
}

// Records a list exchange in reply, handing it the list's buffer; without a
// reply the buffer goes back.
void replyTakeList(fcp_reply *reply, int opcode, fcp_reply_list *list) {
  if (reply == nullptr) {
    fcpReplyListFree(list);
    return;
  }
  std::memset(reply, 0, sizeof *reply);
  reply->opcode = opcode;
  reply->platform_result = list->rc;
  reply->capacity = list->capacity;
  reply->size = list->size;
  reply->bytes = list->raw;
  list->raw = nullptr;
}

void setStatus(fcp_reply *reply, int32_t status) {
  if (reply != nullptr)
    reply->daemon_status = status;
}

uint32_t wholeElements(uint32_t size, uint32_t capacity, uint32_t elem_size) {
  return (size < capacity ? size : capacity) / elem_size;
}

// Copies a text of at most max bytes up to its first NUL; to has max + 1
// bytes and is always terminated.
void copyText(char *to, const char *from, size_t max) {
  size_t n = 0;
  while (n < max && from[n] != '\0')
    ++n;
  std::memcpy(to, from, n);
  to[n] = '\0';
}

void decodePortInfo(const uint8_t *rec, fcp_port_info *out) {
  const Field *f = kPortInfoFields;
  std::memset(out, 0, sizeof *out);
  out->port_status = fieldLoad(rec, f[kPiPortStatus]);
  out->data_entry_count = fieldLoadS(rec, f[kPiDataEntryCount]);
  out->portnum = fieldLoadS(rec, f[kPiPortnum]);
  out->probestate = fieldLoadS(rec, f[kPiProbestate]);
  for (size_t i = 0; i < kPortInfoMapWords; ++i) {
    out->pmap[i] = fieldLoad(rec, f[kPiPmap], i);
    out->updatepmap[i] = fieldLoad(rec, f[kPiUpdatePmap], i);
  }
  std::memcpy(out->reserved_48, rec + kPiReserved48, sizeof out->reserved_48);
  out->outstanding_ius = static_cast<uint16_t>(fieldLoad(rec, f[kPiOutstandingIus]));
  std::memcpy(out->reserved_58, rec + kPiReserved58, sizeof out->reserved_58);
  out->probing_tov = fieldLoadS(rec, f[kPiProbingTov]);
  out->probing_count = static_cast<uint16_t>(fieldLoad(rec, f[kPiProbingCount]));
  out->probing_next = static_cast<uint16_t>(fieldLoad(rec, f[kPiProbingNext]));
  out->successful_plogis = static_cast<uint16_t>(fieldLoad(rec, f[kPiPlogis]));
  out->successful_prlis = static_cast<uint16_t>(fieldLoad(rec, f[kPiPrlis]));
  out->successful_inquiries = static_cast<uint16_t>(fieldLoad(rec, f[kPiInquiries]));
  out->successful_logos = static_cast<uint16_t>(fieldLoad(rec, f[kPiLogos]));
  out->nodes_probed = static_cast<uint16_t>(fieldLoad(rec, f[kPiNodesProbed]));
  std::memcpy(out->reserved_78, rec + kPiReserved78, sizeof out->reserved_78);
}

void decodeDeviceEntry(const uint8_t *e, fcp_device_entry *out) {
  const Field *f = kDataEntryFields;
  std::memset(out, 0, sizeof *out);
  out->device_id = fieldLoad(e, f[kDeDeviceId]);
  out->alpa = static_cast<uint8_t>(fieldLoad(e, f[kDeAlpa]));
  out->status = static_cast<uint8_t>(fieldLoad(e, f[kDeStatus]));
  std::memcpy(out->reserved, e + kDeReserved, sizeof out->reserved);
  copyText(out->detail_text, fieldText(e, f[kDeDetailText]), f[kDeDetailText].count);
  copyText(out->device_name, fieldText(e, f[kDeDeviceName]), f[kDeDeviceName].count);
}

void decodeRlsEntry(const uint8_t *e, fcp_rls_entry *out) {
  const Field *f = kRlsEntryFields;
  out->alpa = static_cast<uint8_t>(fieldLoad(e, f[kReAlpa]));
  out->valid = static_cast<uint8_t>(fieldLoad(e, f[kReValid]));
  std::memcpy(out->reserved, e + kReReserved, sizeof out->reserved);
  uint32_t *counters[kRlsCounterCount] = {&out->link_fail, &out->loss_sync, &out->loss_sig,
                                          &out->prtc_err,  &out->bad_word,  &out->crc_err};
  for (size_t k = 0; k < kRlsCounterCount; ++k)
    *counters[k] = fieldLoad(e, f[kReCounters], k);
}

void decodeIuRecord(const uint8_t *rec, fcp_iu_record *out) {
  std::memcpy(out->bytes, rec, sizeof out->bytes);
  out->iu_apps_private = fieldLoad(rec, kIuRecordFields[kIuAppsPrivateField]);
}

// A heap array of n native elements decoded from n wire elements; null when
// there is no memory.
template <class T>
T *decodeList(const uint8_t *wire, uint32_t n, uint32_t elem_size,
              void (*decode)(const uint8_t *, T *)) {
  T *out = static_cast<T *>(calloc(n, sizeof(T)));
  if (out == nullptr)
    return nullptr;
  for (uint32_t i = 0; i < n; ++i)
    decode(wire + static_cast<size_t>(i) * elem_size, &out[i]);
  return out;
}

// The reading of a list reply (opcodes 6 and 7): the whole elements that
// came, at most max, decoded into a heap array; a status-only reply is the
// daemon's status. The reply's bytes go to reply.
template <class T>
int readList(const char *query, int opcode, fcp_reply_list *raw, uint32_t elem_size, uint32_t max,
             void (*decode)(const uint8_t *, T *), T **list, uint32_t *received, fcp_reply *reply) {
  int result = FCP_OK;
  int32_t status = 0;
  if (raw->rc != 0) {
    result = FCP_ERR_EXCHANGE;
  } else if (raw->size == kStatusOnlyLen) {
    status = loadS32(raw->raw, kStatus);
    result = FCP_ERR_STATUS;
  } else {
    uint32_t n = raw->raw == nullptr ? 0 : wholeElements(raw->size, raw->capacity, elem_size);
    if (n > max)
      n = max;
    if (n != 0) {
      *list = decodeList(raw->raw, n, elem_size, decode);
      if (*list == nullptr)
        result = FCP_ERR_NOMEM;
      else
        *received = n;
    }
  }
  replyTakeList(reply, opcode, raw);
  setStatus(reply, status);
  return done(query, result, reply);
}

// fcpProbeStatusGet and fcpPortInfoGet: one record exchange and its reading.
int portRecordQuery(const char *query, int opcode, int32_t port, fcp_port_info *info,
                    fcp_reply *reply) {
  replyClear(reply);
  fcpTrace(4, "%s(%d) - enter\n", query, port);
  if (info == nullptr)
    return done(query, FCP_ERR_ARG, reply);
  fcp_port_record rec;
  fcpPortRecordRaw(opcode, port, &rec);
  if (!replyRecord(reply, opcode, rec.rc, kPortInfoLen, rec.size, rec.raw))
    return done(query, FCP_ERR_NOMEM, reply);
  if (rec.rc != 0)
    return done(query, FCP_ERR_EXCHANGE, reply);
  if (rec.size == kPortInfoLen) {
    decodePortInfo(rec.raw, info);
    return FCP_OK;
  }
  if (rec.size == kProbeErrorLen || rec.size == kStatusOnlyLen) {
    setStatus(reply, loadS32(rec.raw, kProbeErrorMsg));
    return done(query, FCP_ERR_STATUS, reply);
  }
  return done(query, FCP_ERR_SIZE, reply);
}

// A growing heap array of log entries (malloc and free only).
struct LogList {
  fcp_log_entry *items = nullptr;
  uint32_t count = 0;
  uint32_t room = 0;

  bool push(const fcp_log_entry &e, uint32_t max) {
    if (count == room) {
      // No more than max, nor than a size_t of bytes holds (32-bit hosts).
      constexpr size_t kMostEntries = SIZE_MAX / sizeof(fcp_log_entry);
      uint32_t limit = max < kMostEntries ? max : static_cast<uint32_t>(kMostEntries);
      if (room >= limit)
        return false;
      uint32_t want = room == 0 ? 16 : room > limit / 2 ? limit : room * 2;
      if (want > limit)
        want = limit;
      auto *grown = static_cast<fcp_log_entry *>(malloc(static_cast<size_t>(want) * sizeof e));
      if (grown == nullptr)
        return false;
      if (count != 0)
        std::memcpy(grown, items, static_cast<size_t>(count) * sizeof e);
      free(items);
      items = grown;
      room = want;
    }
    items[count++] = e;
    return true;
  }
};

// A log control exchange that fcpLogShow makes, with its success test.
bool logCtrl(int opcode, fcp_log_ctrl_reply *r) {
  uint8_t req[kLogFlagReqLen];
  store32(req, kLogFlagReqFlag, kLogShowFlag);
  fcpLogCtrlRaw(opcode, req, sizeof req, r);
  return r->rc == 0 && r->retVal == 0 && r->size != 0;
}

// Bytes of a link error list of count elements (count above 0), or 0 when
// they do not fit in 32 bits.
uint32_t listBytesFit(int32_t count) {
  uint64_t bytes = static_cast<uint64_t>(count) * kRlsEntrySize;
  return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

// The list exchange of fcpRlsTableGet and fcpRlsListGet, with room for count
// (above 0, its bytes within 32 bits) elements, and its reading.
int rlsList(const char *query, int32_t port, int32_t count, fcp_rls_entry **list,
            uint32_t *received, fcp_reply *reply) {
  fcp_reply_list raw;
  if (fcpRlsListRaw(port, count, &raw) != 0)
    return done(query, FCP_ERR_NOMEM, reply);
  return readList(query, kOpRlsList, &raw, kRlsEntrySize, static_cast<uint32_t>(count),
                  decodeRlsEntry, list, received, reply);
}

}  // namespace

extern "C" {

int fcpProbeStatusGet(int32_t port, fcp_port_info *info, fcp_reply *reply) {
  return portRecordQuery("fcpProbeStatusGet", kOpProbeStatus, port, info, reply);
}

int fcpPortInfoGet(int32_t port, fcp_port_info *info, fcp_reply *reply) {
  return portRecordQuery("fcpPortInfoGet", kOpPortInfo, port, info, reply);
}

int fcpDeviceEntriesGet(int32_t port, fcp_device_entry **list, uint32_t *count, fcp_reply *reply) {
  const char *query = "fcpDeviceEntriesGet";
  replyClear(reply);
  if (list != nullptr)
    *list = nullptr;
  if (count != nullptr)
    *count = 0;
  fcpTrace(4, "%s(%d) - enter\n", query, port);
  if (list == nullptr || count == nullptr)
    return done(query, FCP_ERR_ARG, reply);

  fcp_ipc_timeout timeout = {FCP_IPC_TIMEOUT_SEC, 0};
  uint8_t arg[kPortReqLen];
  store32(arg, kReqPort, static_cast<uint32_t>(port));
  void *payload = nullptr;
  uint32_t size = 0;
  int32_t platform_result = 0;
  int32_t rc =
      fcpIpcCallRaw(kOpDataEntry, arg, sizeof arg, &payload, &size, &timeout, &platform_result);
  const uint8_t *wire = static_cast<const uint8_t *>(payload);
  if (reply != nullptr) {
    reply->opcode = kOpDataEntry;
    reply->platform_result = platform_result;
    reply->size = size;
    reply->bytes = static_cast<uint8_t *>(payload);  // the caller's now
    payload = nullptr;
  }
  int result = FCP_OK;
  if (rc == FCP_IPC_CALL_FAILED) {
    result = FCP_ERR_EXCHANGE;
  } else if (rc == FCP_IPC_CALL_NO_MEMORY) {
    result = FCP_ERR_NOMEM;
  } else {
    uint32_t n = size / kDataEntrySize;
    if (n != 0) {
      *list = decodeList(wire, n, kDataEntrySize, decodeDeviceEntry);
      if (*list == nullptr)
        result = FCP_ERR_NOMEM;
      else
        *count = n;
    }
  }
  free(payload);
  return done(query, result, reply);
}

int fcpIuRecordsGet(int32_t port, uint32_t count, fcp_iu_record **list, uint32_t *received,
                    fcp_reply *reply) {
  const char *query = "fcpIuRecordsGet";
  replyClear(reply);
  if (list != nullptr)
    *list = nullptr;
  if (received != nullptr)
    *received = 0;
  fcpTrace(4, "%s(%d, %u) - enter\n", query, port, count);
  if (list == nullptr || received == nullptr ||
      static_cast<uint64_t>(count) * kIuRecordSize > UINT32_MAX)
    return done(query, FCP_ERR_ARG, reply);
  if (count == 0)
    return FCP_OK;

  fcp_reply_list raw;
  if (fcpIuRecordsRaw(port, count, &raw) != 0)
    return done(query, FCP_ERR_NOMEM, reply);
  return readList(query, kOpIuList, &raw, kIuRecordSize, count, decodeIuRecord, list, received,
                  reply);
}

int fcpRlsTableGet(int32_t port, fcp_rls_entry **list, uint32_t *count, fcp_reply *count_reply,
                   fcp_reply *list_reply) {
  const char *query = "fcpRlsTableGet";
  replyClear(count_reply);
  replyClear(list_reply);
  if (list != nullptr)
    *list = nullptr;
  if (count != nullptr)
    *count = 0;
  fcpTrace(4, "%s(%d) - enter\n", query, port);
  if (list == nullptr || count == nullptr)
    return done(query, FCP_ERR_ARG, count_reply);

  fcp_rls_count_reply counted;
  fcpRlsCountRaw(port, &counted);
  if (!replyRecord(count_reply, kOpRlsCount, counted.rc, kRlsCountReplyLen, counted.size,
                   counted.raw))
    return done(query, FCP_ERR_NOMEM, count_reply);
  if (counted.rc != 0)
    return done(query, FCP_ERR_EXCHANGE, count_reply);
  // Of the count reply's status only "not present" stops the display.
  int32_t status = counted.size >= kStatusOnlyLen ? loadS32(counted.raw, kStatus) : 0;
  if (counted.size == kStatusOnlyLen ||
      (counted.size >= kStatusOnlyLen && status == kStatusPortNotPresent)) {
    setStatus(count_reply, status);
    return done(query, FCP_ERR_STATUS, count_reply);
  }
  if (counted.size != kRlsCountReplyLen)
    return done(query, FCP_ERR_SIZE, count_reply);
  int32_t announced = loadS32(counted.raw, kRlsCountReplyCount);
  if (announced <= 0)
    return FCP_OK;

  if (listBytesFit(announced) == 0)
    return done(query, FCP_ERR_NOMEM, count_reply);
  return rlsList(query, port, announced, list, count, list_reply);
}

int fcpRlsListGet(int32_t port, int32_t count, fcp_rls_entry **list, uint32_t *received,
                  fcp_reply *reply) {
  const char *query = "fcpRlsListGet";
  replyClear(reply);
  if (list != nullptr)
    *list = nullptr;
  if (received != nullptr)
    *received = 0;
  fcpTrace(4, "%s(%d, %d) - enter\n", query, port, count);
  if (list == nullptr || received == nullptr || count <= 0 || listBytesFit(count) == 0)
    return done(query, FCP_ERR_ARG, reply);
  return rlsList(query, port, count, list, received, reply);
}

int fcpLogGetNext(const uint32_t *cursor, fcp_log_entry *entry, uint32_t *at_end,
                  fcp_reply *reply) {
  const char *query = "fcpLogGetNext";
  replyClear(reply);
  if (at_end != nullptr)
    *at_end = 0;
  // Read before the entry is written: the cursor may be the entry's own.
  uint32_t after = cursor != nullptr ? *cursor : 0;  // the first request's: 0
  fcpTrace(4, "%s(0x%x) - enter\n", query, after);
  if (entry == nullptr || at_end == nullptr)
    return done(query, FCP_ERR_ARG, reply);
  fcp_log_next_reply r;
  fcpLogNextRaw(cursor == nullptr ? 1 : 0, after, &r);
  if (!replyRecord(reply, kOpLogNext, r.rc, kLogNextReplyLen, r.size, r.raw))
    return done(query, FCP_ERR_NOMEM, reply);
  if (r.rc != 0)
    return done(query, FCP_ERR_EXCHANGE, reply);
  if (r.size == kStatusOnlyLen) {
    *at_end = 1;
    return FCP_OK;
  }
  if (r.size != kLogNextReplyLen)
    return done(query, FCP_ERR_SIZE, reply);
  fcpLogEntryDecode(r.raw + kLogNextReplyEntry, entry);
  return FCP_OK;
}

int fcpLogEntriesGet(uint32_t max, fcp_log_entry **list, uint32_t *count, uint32_t *flags,
                     fcp_reply *reply) {
  const char *query = "fcpLogEntriesGet";
  replyClear(reply);
  if (list != nullptr)
    *list = nullptr;
  if (count != nullptr)
    *count = 0;
  if (flags != nullptr)
    *flags = 0;
  fcpTrace(4, "%s(%u) - enter\n", query, max);
  if (list == nullptr || count == nullptr || flags == nullptr || max == 0)
    return done(query, FCP_ERR_ARG, reply);

  fcp_log_ctrl_reply ctrl;
  if (!logCtrl(kOpLogDisable, &ctrl)) {
    if (!replyRecord(reply, kOpLogDisable, ctrl.rc, kLogCtrlReplyLen, ctrl.size, ctrl.raw))
      return done(query, FCP_ERR_NOMEM, reply);
    if (ctrl.rc != 0)
      return done(query, FCP_ERR_EXCHANGE, reply);
    if (ctrl.size == 0)
      return done(query, FCP_ERR_SIZE, reply);
    setStatus(reply, ctrl.retVal);
    return done(query, FCP_ERR_STATUS, reply);
  }

  LogList got;
  int result = FCP_OK;
  fcp_log_next_reply r;
  uint32_t cursor = 0;  // the first request's
  for (bool first = true;; first = false) {
    fcpLogNextRaw(first ? 1 : 0, cursor, &r);
    if (r.rc != 0) {
      result = FCP_ERR_EXCHANGE;
      break;
    }
    if (r.size == kStatusOnlyLen)
      break;
    if (r.size != kLogNextReplyLen) {
      result = FCP_ERR_SIZE;
      break;
    }
    fcp_log_entry e;
    fcpLogEntryDecode(r.raw + kLogNextReplyEntry, &e);
    if (!got.push(e, max)) {
      result = FCP_ERR_NOMEM;
      break;
    }
    cursor = e.cursor;
    if (got.count == max) {
      *flags |= FCP_LOG_AT_MAX;
      break;
    }
  }

  // Logging goes back on whatever the walk came to, as the display does.
  if (!logCtrl(kOpLogEnable, &ctrl))
    *flags |= FCP_LOG_NOT_RESUMED;
  if (!replyRecord(reply, kOpLogNext, r.rc, kLogNextReplyLen, r.size, r.raw) && result == FCP_OK)
    result = FCP_ERR_NOMEM;
  *list = got.items;
  *count = got.count;
  return done(query, result, reply);
}

}  // extern "C"
