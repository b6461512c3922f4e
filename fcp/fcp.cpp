// libfcp: the client side of the switch's FCP daemon.
//
// One file, in subsystem order: request layer, probe and port diagnostics,
// link status, event log, SCSI device queries. Every message field is read
// and written through fcp_wire at its byte offset; received buffers are never
// cast to structures.

#include "fcp.h"
#include "fcp_internal.h"
#include "fcp_platform.h"
#include "fcp_wire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using fcp_wire::load16;
using fcp_wire::load32;
using fcp_wire::loadS32;
using fcp_wire::store32;

// ---------------------------------------------------------------------------
// Request layer
// ---------------------------------------------------------------------------

namespace {

// Request numbers of the FCP daemon.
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

// Seconds to wait for a reply, unless an operation says otherwise.
constexpr int32_t kIpcTimeoutSec = 2;
constexpr int32_t kReportLunsTimeoutSec = 30;

// Length of a reply that carries the daemon's status word alone.
constexpr uint32_t kStatusOnlyLen = 4;

constexpr const char *baseName(const char *path) {
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p) {
    if (*p == '/')
      base = p + 1;
  }
  return base;
}

// The trace gate, first half: apply a pending level change, then compare the
// level afresh. Runs at every trace point, also when nothing is written.
bool fcpTraceLevelReached(int level) {
  int change = isDebugLevelChanged();
  if (change != 0)
    processDebugLevelChange(change);
  return mod_FCP_IPC.level >= level;
}

// The address and timeout that one operation uses for all its exchanges.
struct DaemonLink {
  fcp_ipc_addr addr;
  fcp_ipc_timeout timeout;

  void open(int32_t timeout_sec) {
    fcpIpcAddrInit(&addr);
    timeout.sec = timeout_sec;
    timeout.usec = 0;
  }
  int exchange(int opcode, void *req, uint32_t req_len, void *rsp, uint32_t *send_rcv_size) {
    return ipcSendRcv(&addr, opcode, req, req_len, rsp, send_rcv_size, &timeout);
  }
};

// Bytes for count elements of elem_size, or 0 when that does not fit in 32 bits.
uint32_t listBytes(int32_t count, uint32_t elem_size) {
  uint64_t bytes = static_cast<uint64_t>(static_cast<uint32_t>(count)) * elem_size;
  return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

}  // namespace

// Trace gate: the line is written only when the module's level reaches the
// trace point's level. A macro, so that the line and the format (checked by
// log_debug's format attribute) are the trace point's own.
#define fcpTrace(level, ...)                                                       \
  do {                                                                             \
    if (fcpTraceLevelReached(level)) {                                             \
      log_debug(baseName(__FILE__), __LINE__, &mod_FCP_IPC, (level), __VA_ARGS__); \
    }                                                                              \
  } while (0)

extern "C" {

const fcp_ipc_timeout DEFAULT_IPC_TIMEOUT = {500, 0};

void fcpIpcAddrInit(fcp_ipc_addr *addr) {
  std::memset(addr, 0, sizeof *addr);
  std::memcpy(addr->module_name, FCP_DAEMON_MODULE, sizeof FCP_DAEMON_MODULE);
  addr->switch_num = static_cast<uint16_t>(getMySwitch());
  addr->node = static_cast<uint16_t>(myNode());
}

int32_t fcpIpcCall(int32_t opcode, void *data, uint32_t length, void **list, uint32_t elem_size,
                   const fcp_ipc_timeout *timeout) {
  *list = nullptr;
  if (elem_size == 0)
    return -1;
  const fcp_ipc_timeout *selected = timeout != nullptr ? timeout : &DEFAULT_IPC_TIMEOUT;
  fcp_ipc_addr addr;
  fcpIpcAddrInit(&addr);
  fcp_ipc_arg arg = {data, length};
  fcp_ipc_args args = {&arg, 1};
  fcp_ipc_msg *req = nullptr;
  fcp_ipc_msg *rsp = nullptr;

  int32_t rc = zebIpcArgsEncode(&args, &req);
  if (rc >= 0) {
    fcp_ipc_timeout wait = *selected;
    rc = zebIpcSendRcv(&addr, opcode, req, &rsp, &wait);
  }
  if (req != nullptr)
    free(req);
  if (rc >= 0 && rsp == nullptr)
    rc = -1;  // a platform that promised a reply and gave none
  if (rc >= 0)
    rc = zebIpcArgsDecode(rsp);
  if (rc >= 0) {
    uint32_t n = rsp->length;
    if (n == 0) {
      rc = 0;
    } else {
      void *copy = malloc(n);
      if (copy == nullptr) {
        rc = -1;
      } else {
        std::memcpy(copy, rsp->payload, n);
        *list = copy;
        rc = static_cast<int32_t>(n / elem_size);
      }
    }
  }
  if (rsp != nullptr) {
    zebIpcArgsDestroy(rsp);
    free(rsp);
  }
  return rc;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Probe and port diagnostics
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Link status
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kRlsGetReqLen = 5;
constexpr uint32_t kRlsGetReplyLen = 32;   // status, seven words
constexpr uint32_t kRlsNextReplyLen = 24;  // status, cursor, four words
constexpr uint32_t kRlsCountReplyLen = 8;  // status, count
constexpr int32_t kRlsPortNotPresent = -4;

// fcp_rls_entry, one element of a port's link error list.
constexpr uint32_t kRlsEntrySize = 32;
constexpr size_t kRlsEntryAlpa = 0;
constexpr size_t kRlsEntryValid = 1;
constexpr size_t kRlsEntryCounters = 8;  // six words: link_fail .. crc_err

const char kRlsHeader[] =
    "\n       link fail   loss sync   loss sig   prtc err   bad word   crc err\n";

// Prints the rows of a received list: the header before the first element
// that arrived, a row for each valid one, then the closing newline.
void printRlsTable(const uint8_t *list, int32_t count, uint32_t received, bool signed_counters) {
  int32_t n = count;
  uint32_t whole = received / kRlsEntrySize;
  if (whole < static_cast<uint32_t>(n))
    n = static_cast<int32_t>(whole);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t *e = list + static_cast<size_t>(i) * kRlsEntrySize;
    if (i == 0)
      printf("%s", kRlsHeader);
    if (e[kRlsEntryValid] == 0)
      continue;
    uint32_t c[6];
    for (size_t k = 0; k < 6; ++k)
      c[k] = load32(e, kRlsEntryCounters + 4 * k);
    unsigned alpa = e[kRlsEntryAlpa];
    if (signed_counters) {
      printf("0x%2x   %9d   %9d   %8d   %8d   %8d   %7d\n", alpa, static_cast<int32_t>(c[0]),
             static_cast<int32_t>(c[1]), static_cast<int32_t>(c[2]), static_cast<int32_t>(c[3]),
             static_cast<int32_t>(c[4]), static_cast<int32_t>(c[5]));
    } else {
      printf("0x%2x   %9u   %9u   %8u   %8u   %8u   %7u\n", alpa, c[0], c[1], c[2], c[3], c[4],
             c[5]);
    }
  }
  printf("\n");
}

}  // namespace

extern "C" {

int fcpRlsGet(uint32_t port, uint8_t alpa, fcp_rls_data *rls) {
  if (rls == nullptr)
    return 2;
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  uint32_t send_rcv_size = kRlsGetReplyLen;
  uint8_t req[kRlsGetReqLen];
  store32(req, 0, port);
  req[4] = alpa;
  fcpTrace(1, "fcpRlsGet(0x%x, 0x%x, %s)\n", port, static_cast<unsigned>(alpa), "ok");

  uint8_t rsp[kRlsGetReplyLen] = {};
  int rc = link.exchange(kOpRlsGet, req, sizeof req, rsp, &send_rcv_size);
  if (rc != 0) {
    fcpTrace(1, "IPC ERROR: fcpRlsGet()\n");
    return 3;
  }
  int32_t status = loadS32(rsp, 0);
  if (send_rcv_size == kStatusOnlyLen)
    return status;
  if (send_rcv_size == kRlsGetReplyLen) {
    for (size_t i = 0; i < 7; ++i)
      rls->word[i] = load32(rsp, 4 + 4 * i);
    fcpTrace(1, "fcpRlsGet() returning %d\n", status);
    return status;
  }
  fcpTrace(1, "IPC ERROR: fcpRlsGet() wrong size %d\n", static_cast<int>(send_rcv_size));
  return 3;
}

int fcpRlsGetNext(uint32_t *key, fcp_rls_next_data *rls) {
  if (key == nullptr || rls == nullptr)
    return -1;
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  uint32_t send_rcv_size = kRlsNextReplyLen;
  uint8_t req[4];
  store32(req, 0, *key);
  fcpTrace(1, "fcpRlsGet(0x%x, %s)\n", *key, "ok");

  uint8_t rsp[kRlsNextReplyLen] = {};
  int rc = link.exchange(kOpRlsGetNext, req, sizeof req, rsp, &send_rcv_size);
  if (rc != 0) {
    fcpTrace(1, "IPC ERROR: fcpRlsGetNext()\n");
    return 3;
  }
  int32_t status = loadS32(rsp, 0);
  if (send_rcv_size == kStatusOnlyLen)
    return status;
  if (send_rcv_size == kRlsNextReplyLen) {
    *key = load32(rsp, 4);
    for (size_t i = 0; i < 4; ++i)
      rls->word[i] = load32(rsp, 8 + 4 * i);
    fcpTrace(1, "fcpRlsGetNext() returning %d\n", status);
    return status;
  }
  fcpTrace(1, "IPC ERROR: fcpRlsGetNext() wrong size %d\n", static_cast<int>(send_rcv_size));
  return 3;
}

void fcpRlsShow(int32_t port) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  uint8_t req[4];
  store32(req, 0, static_cast<uint32_t>(port));

  uint8_t count_rsp[kRlsCountReplyLen] = {};
  uint32_t send_rcv_size = sizeof count_rsp;
  int rc = link.exchange(kOpRlsCount, req, sizeof req, count_rsp, &send_rcv_size);
  if (rc != 0 || send_rcv_size == 0)
    return;
  if (send_rcv_size >= kStatusOnlyLen && loadS32(count_rsp, 0) == kRlsPortNotPresent) {
    printf("port %d is not present\n", port);
    return;
  }
  if (send_rcv_size < kRlsCountReplyLen)
    return;  // no count in the reply
  int32_t count = loadS32(count_rsp, 4);
  if (count <= 0) {
    printf("%s\n", kRlsHeader);
    return;
  }

  uint32_t capacity = listBytes(count, kRlsEntrySize);
  uint8_t *list = capacity != 0 ? static_cast<uint8_t *>(malloc(capacity)) : nullptr;
  if (list == nullptr)
    return;
  send_rcv_size = capacity;
  rc = link.exchange(kOpRlsList, req, sizeof req, list, &send_rcv_size);
  if (rc != 0 || send_rcv_size == 0) {
    free(list);
    return;
  }
  printRlsTable(list, count, send_rcv_size, false);
  free(list);
}

void fcpRlsDbgInfoShow(int32_t port, int32_t count) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  if (count <= 0) {
    printf("node count = %d\n", count);
    return;
  }
  uint32_t capacity = listBytes(count, kRlsEntrySize);
  uint8_t *list = capacity != 0 ? static_cast<uint8_t *>(malloc(capacity)) : nullptr;
  if (list == nullptr)
    return;

  uint8_t req[4];
  store32(req, 0, static_cast<uint32_t>(port));
  uint32_t send_rcv_size = capacity;
  int rc = link.exchange(kOpRlsList, req, sizeof req, list, &send_rcv_size);
  if (rc != 0 || send_rcv_size == 0) {
    printf("fcpRlsDbgInfoShow: rc = %d, send_rcv_size = %d\n", rc, static_cast<int>(send_rcv_size));
    free(list);
    return;
  }
  printRlsTable(list, count, send_rcv_size, true);
  free(list);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Event log
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// SCSI device queries
// ---------------------------------------------------------------------------

namespace {

// Opcode 2 request: id, len. Reply: status, then len bytes of INQUIRY data.
constexpr uint32_t kInqDataReqLen = 8;
constexpr uint32_t kInqDataMinLen = 255;
constexpr size_t kInqDataStatus = 0;
constexpr size_t kInqDataBytes = 4;

// Opcode 17 request: sel_b, then sel_a. The answer lands in the caller's buffer.
constexpr uint32_t kScsiInquiryReqLen = 8;
constexpr int32_t kMsecPerSec = 1000;

// Opcode 18: the encoded reply is received into, and decoded inside, a buffer
// of this size. Its payload is status, then the LUN data.
constexpr uint32_t kReportLunsBufLen = 2048;
constexpr size_t kReportLunsStatus = 0;
constexpr uint32_t kReportLunsDataOff = 4;

constexpr uint32_t kDevTypeSize = sizeof(fcp_dev_type);

// True when [payload, payload + length) lies inside [buf, buf + buf_len).
// Integer arithmetic only, so that no step can overflow or wrap.
bool payloadInside(const void *buf, uint32_t buf_len, const void *payload, uint32_t length) {
  uintptr_t start = reinterpret_cast<uintptr_t>(buf);
  uintptr_t at = reinterpret_cast<uintptr_t>(payload);
  if (payload == nullptr || at < start)
    return false;
  uintptr_t offset = at - start;
  return offset <= buf_len && length <= buf_len - offset;
}

}  // namespace

extern "C" {

int fcpGetInqData(uint32_t id, void *buf, uint32_t len) {
  if (buf == nullptr || len < kInqDataMinLen || len > UINT32_MAX - kInqDataBytes)
    return -1;
  uint32_t capacity = len + kInqDataBytes;
  uint8_t *rsp = static_cast<uint8_t *>(malloc(capacity));
  if (rsp == nullptr)
    return -1;
  uint32_t send_rcv_size = capacity;
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  uint8_t req[kInqDataReqLen];
  store32(req, 0, id);
  store32(req, 4, len);
  fcpTrace(1, "fcpGetInqData(0x%x, %s, 0x%x)\n", id, "ok", len);

  int rc = link.exchange(kOpInqData, req, sizeof req, rsp, &send_rcv_size);
  if (rc != 0) {
    fcpTrace(1, "IPC ERROR: fcpGetInqData()\n");
    free(rsp);
    return -1;
  }
  int32_t result = -1;
  if (send_rcv_size == kStatusOnlyLen) {
    result = loadS32(rsp, kInqDataStatus);
  } else if (send_rcv_size == capacity) {
    result = loadS32(rsp, kInqDataStatus);
    if (result == 0)
      std::memcpy(buf, rsp + kInqDataBytes, len);
    fcpTrace(1, "fcpGetInqData() returning %s\n", result == 0 ? "ok" : "error");
  } else {
    fcpTrace(1, "IPC ERROR: fcpGetInqData() wrong size %d\n", static_cast<int>(send_rcv_size));
  }
  free(rsp);
  return result;
}

int fcpGetScsiInquiry(uint32_t sel_a, uint32_t sel_b, void *buf) {
  fcpTrace(4, "fcpGetScsiInquiry() - enter\n");
  // Without a buffer or an information block there is nowhere to receive
  // the answer or no timeout to wait by: nothing is sent.
  if (buf == nullptr || mmap_info == nullptr)
    return -1;
  DaemonLink link;
  link.open(mmap_info->inquiry_timeout_ms / kMsecPerSec);
  uint8_t req[kScsiInquiryReqLen];
  store32(req, 0, sel_b);
  store32(req, 4, sel_a);

  uint32_t send_rcv_size = FCP_SCSI_INQUIRY_BUF_SIZE;
  int rc = link.exchange(kOpScsiInquiry, req, sizeof req, buf, &send_rcv_size);
  if (rc != 0) {
    fcpTrace(1, "fcpGetScsiInquiry: rval %d, send_rcv_size %d, rcv_size %d\n", rc,
             static_cast<int>(send_rcv_size), FCP_SCSI_INQUIRY_BUF_SIZE);
    return -1;
  }
  fcpTrace(4, "fcpGetScsiInquiry() - exit\n");
  if (send_rcv_size == kStatusOnlyLen) {
    int32_t status = loadS32(buf, 0);
    std::memset(buf, 0, kStatusOnlyLen);
    return status;
  }
  return static_cast<int>(send_rcv_size);
}

int fcpReportLuns(uint32_t id, uint32_t *lun_len, uint8_t **lun_data) {
  if (lun_len != nullptr)
    *lun_len = 0;
  if (lun_data != nullptr)
    *lun_data = nullptr;
  if (lun_len == nullptr || lun_data == nullptr)
    return -1;
  uint32_t send_rcv_size = kReportLunsBufLen;
  DaemonLink link;
  link.open(kReportLunsTimeoutSec);
  uint8_t *rsp = static_cast<uint8_t *>(calloc(1, kReportLunsBufLen));
  if (rsp == nullptr)
    return -3;

  uint8_t req[4];
  store32(req, 0, id);
  int rc = link.exchange(kOpReportLuns, req, sizeof req, rsp, &send_rcv_size);
  if (rc < 0) {
    fcpTrace(1, "IPC ERROR: fcpReportLuns()\n");
    free(rsp);
    return -1;
  }
  // The reply is an encoded message; the platform decodes it where it lies.
  fcp_ipc_msg *msg = reinterpret_cast<fcp_ipc_msg *>(rsp);
  if (zebIpcArgsDecode(msg) < 0) {
    free(rsp);
    return -1;
  }

  int result = -1;
  const uint8_t *payload = static_cast<const uint8_t *>(msg->payload);
  uint32_t n = msg->length;
  // The payload comes from the peer's message: use it only when it lies
  // wholly inside the buffer that was received.
  if (payloadInside(rsp, kReportLunsBufLen, payload, n) && n >= kStatusOnlyLen) {
    int32_t status = loadS32(payload, kReportLunsStatus);
    if (n == kStatusOnlyLen) {
      result = status != 0 ? status : -1;
    } else if (status == 0) {
      uint32_t data_len = n - kReportLunsDataOff;
      uint8_t *copy = static_cast<uint8_t *>(malloc(data_len));
      if (copy == nullptr) {
        result = -3;
      } else {
        std::memcpy(copy, payload + kReportLunsDataOff, data_len);
        *lun_len = data_len;
        *lun_data = copy;
        result = 0;
      }
    }
  }
  zebIpcArgsDestroy(msg);
  free(rsp);
  return result;
}

int fcpGetDevTypes(fcp_dev_type *buf, int32_t count) {
  fcpTrace(4, "fcpGetDevTypes() - enter\n");
  // A count whose byte length is negative or past 32 bits, or elements
  // without an array, would make the request read outside the caller's array.
  if (count < 0 || static_cast<uint64_t>(count) * kDevTypeSize > UINT32_MAX ||
      (buf == nullptr && count != 0)) {
    fcpTrace(1, "fcpGetDevTypes: bad num_of_dev %d\n", count);
    return -1;
  }
  uint32_t bytes = static_cast<uint32_t>(count) * kDevTypeSize;
  fcp_ipc_timeout timeout = {kIpcTimeoutSec, 0};
  void *list = nullptr;
  int32_t r = fcpIpcCall(kOpDevTypes, buf, bytes, &list, kDevTypeSize, &timeout);
  if (list == nullptr) {
    fcpTrace(1, "fcpGetDevTypes: NULL rcvd\n");
    return -1;
  }
  if (r != count) {
    fcpTrace(1, "fcpGetDevTypes: rval %d num_of_dev %d\n", r, count);
    free(list);
    return -1;
  }
  if (bytes != 0)
    std::memcpy(buf, list, bytes);
  free(list);
  fcpTrace(4, "fcpGetDevTypes() - exit\n");
  return 0;
}

}  // extern "C"
