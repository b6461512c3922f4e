// SPDX-License-Identifier: Apache-2.0
// libfcp: the client side of the switch's FCP daemon.
//
// One file, in subsystem order: request layer, probe and port diagnostics,
// link status, event log, SCSI device queries. Every message field is read
// and written through fcp_wire at its byte offset; received buffers are never
// cast to structures.

#include "fcp.h"
#include "fcp_internal.h"
#include "fcp_platform.h"
#include "fcp_proto.h"
#include "fcp_trace.h"
#include "fcp_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using fcp_wire::load32;
using fcp_wire::loadS32;
using fcp_wire::store32;
using namespace fcp_proto;

// ---------------------------------------------------------------------------
// Request layer
// ---------------------------------------------------------------------------

namespace {

// Seconds to wait for a reply, unless an operation says otherwise.
constexpr int32_t kIpcTimeoutSec = FCP_IPC_TIMEOUT_SEC;
// Only fcpReportLuns waits this long; the other operations take kIpcTimeoutSec, or the information
// block's inquiry timeout in fcpGetScsiInquiry.
constexpr int32_t kReportLunsTimeoutSec = 30;

// The address and timeout that one operation uses for all its exchanges.
struct DaemonLink {
  // Neither member has an initializer, so open must run before the first exchange; without it an
  // indeterminate address and timeout would go to the platform.
  fcp_ipc_addr addr;
  fcp_ipc_timeout timeout;

  void open(int32_t timeout_sec) {
    fcpIpcAddrInit(&addr);
    timeout.sec = timeout_sec;
    timeout.usec = 0;
  }
  // send_rcv_size works in both directions: the caller sets it to the room in rsp, and afterwards
  // reads it as the number of bytes received. Set it anew before each exchange, since the previous
  // reply's length would otherwise become the room offered. The result is the platform's; callers
  // look at the size only after checking it.
  int exchange(int opcode, void *req, uint32_t req_len, void *rsp, uint32_t *send_rcv_size) {
    return ipcSendRcv(&addr, opcode, req, req_len, rsp, send_rcv_size, &timeout);
  }
};

// Bytes for count elements of elem_size, or 0 when that does not fit in 32 bits.
uint32_t listBytes(int32_t count, uint32_t elem_size) {
  // Going through uint32_t stops a negative count from being sign-extended: -1 becomes 4294967295,
  // which for elements of two bytes or more exceeds the limit and yields 0. Two 32-bit factors
  // cannot overflow the 64-bit product. For 116-byte records the largest count that fits is
  // 37025580, giving 4294967280 bytes.
  uint64_t bytes = static_cast<uint64_t>(static_cast<uint32_t>(count)) * elem_size;
  // A count of 0 also yields 0, so callers read 0 as "nothing to ask for" and must not pass it on
  // as a capacity.
  return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

// One exchange of a port's list into capacity bytes of heap (capacity is not
// 0); the memory goes back when nothing usable arrived. false without memory,
// and then nothing is sent.
bool portListExchange(DaemonLink &link, int opcode, int32_t port, uint32_t capacity,
                      fcp_reply_list *reply) {
  // Cleared before the allocation, so that a false return leaves a null raw and zero sizes, which
  // fcpReplyListFree accepts.
  std::memset(reply, 0, sizeof *reply);
  reply->raw = static_cast<uint8_t *>(malloc(capacity));
  if (reply->raw == nullptr)
    return false;
  uint8_t req[kPortReqLen];
  store32(req, kReqPort, static_cast<uint32_t>(port));
  // capacity keeps the room that was offered, while size starts out equal to it and is then
  // overwritten with what arrived.
  reply->capacity = capacity;
  reply->size = capacity;
  reply->rc = link.exchange(opcode, req, sizeof req, reply->raw, &reply->size);
  // The function still returns true after this. True says only that the request was sent; the
  // caller has to test raw for null, and finds the cause in rc and size, which are kept.
  if (reply->rc != 0 || reply->size == 0) {
    free(reply->raw);
    reply->raw = nullptr;
  }
  return true;
}

}  // namespace

// The trace gate's test (fcp_trace.h).
bool fcp_detail::fcpTraceLevelReached(int level) {
  // A reported change is handed to its handler before level is read, so whatever the handler
  // updates already counts for this very test.
  int change = isDebugLevelChanged();
  if (change != 0)
    processDebugLevelChange(change);
  // Lower numbers pass more easily: with level at 4, messages of level 1 and 4 are let through,
  // those of 5 and 7 are not.
  return mod_FCP_IPC.level >= level;
}

extern "C" {

// What fcpIpcCallRaw uses when its caller passes a null timeout: 500 seconds. fcpGetDataEntry and
// fcpGetDevTypes pass their own, so this serves callers that name none.
const fcp_ipc_timeout DEFAULT_IPC_TIMEOUT = {500, 0};

// The whole address is cleared first, so that bytes behind the module name and fields not set here
// go out as zero. The switch and node numbers are narrowed to 16 bits.
void fcpIpcAddrInit(fcp_ipc_addr *addr) {
  std::memset(addr, 0, sizeof *addr);
  std::memcpy(addr->module_name, FCP_DAEMON_MODULE, sizeof FCP_DAEMON_MODULE);
  addr->switch_num = static_cast<uint16_t>(getMySwitch());
  addr->node = static_cast<uint16_t>(myNode());
}

// Sends one argument through the platform's encoded messages and hands back a heap copy of the
// reply's payload, which the caller frees. Result 0 with a null payload means a reply without
// content. FCP_IPC_CALL_FAILED comes with the platform's negative code in platform_result;
// FCP_IPC_CALL_NO_MEMORY means a reply arrived but could not be copied.
int32_t fcpIpcCallRaw(int32_t opcode, void *data, uint32_t length, void **payload,
                      uint32_t *payload_len, const fcp_ipc_timeout *timeout,
                      int32_t *platform_result) {
  *payload = nullptr;
  *payload_len = 0;
  *platform_result = 0;
  const fcp_ipc_timeout *selected = timeout != nullptr ? timeout : &DEFAULT_IPC_TIMEOUT;
  fcp_ipc_addr addr;
  fcpIpcAddrInit(&addr);
  fcp_ipc_arg arg = {data, length};
  fcp_ipc_args args = {&arg, 1};
  fcp_ipc_msg *req = nullptr;
  fcp_ipc_msg *rsp = nullptr;

  // rc carries the first negative result through the steps below: each one runs only while rc is
  // not negative. That leaves a single way out, where request and reply are released whichever
  // step failed.
  int32_t rc = zebIpcArgsEncode(&args, &req);
  if (rc >= 0) {
    // The platform gets a copy of its own, so the caller's const timeout and the shared default
    // cannot be changed through the pointer.
    fcp_ipc_timeout wait = *selected;
    rc = zebIpcSendRcv(&addr, opcode, req, &rsp, &wait);
  }
  // The request is finished with once the send has returned, whether or not it succeeded. The null
  // test covers an encode that produced nothing.
  if (req != nullptr)
    free(req);
  if (rc >= 0 && rsp == nullptr)
    rc = -1;  // a platform that promised a reply and gave none
  // Decoding has to come before length and payload are read below; a failure here turns the whole
  // call into a failed one.
  if (rc >= 0)
    rc = zebIpcArgsDecode(rsp);
  int32_t result = 0;
  if (rc < 0) {
    *platform_result = rc;
    result = FCP_IPC_CALL_FAILED;
  } else if (rsp->length != 0) {
    uint32_t n = rsp->length;
    // The copy is needed because the reply message is torn down before the return; the caller gets
    // a block that plain free releases.
    void *copy = malloc(n);
    if (copy == nullptr) {
      result = FCP_IPC_CALL_NO_MEMORY;
    } else {
      std::memcpy(copy, rsp->payload, n);
      *payload = copy;
      *payload_len = n;
    }
  }
  if (rsp != nullptr) {
    // The contents go first, then the message itself, since the destroy call still needs the
    // block. This also runs after a failed decode, as the message exists by then.
    zebIpcArgsDestroy(rsp);
    free(rsp);
  }
  return result;
}

// Turns the payload's length into a number of whole elements, rounding down: 20 bytes with an
// elem_size of 8 give 2. A payload shorter than one element gives 0 and yet a list that is not
// null, so the caller frees *list whatever the count. Negative results mean failure.
int32_t fcpIpcCall(int32_t opcode, void *data, uint32_t length, void **list, uint32_t elem_size,
                   const fcp_ipc_timeout *timeout) {
  *list = nullptr;
  // Tested before anything is sent, because the reply's length is divided by it at the end.
  if (elem_size == 0)
    return -1;
  uint32_t n = 0;
  int32_t platform_result = 0;
  switch (fcpIpcCallRaw(opcode, data, length, list, &n, timeout, &platform_result)) {
    case FCP_IPC_CALL_FAILED:
      // This is below 0 in every case, because FCP_IPC_CALL_FAILED is set only together with a
      // negative rc; it cannot be mistaken for a count.
      return platform_result;
    case FCP_IPC_CALL_NO_MEMORY:
      return -1;
    default:
      return static_cast<int32_t>(n / elem_size);
  }
}

// Clearing the structure after the free lets it be called twice, or on a list whose raw is already
// null: free does nothing with a null pointer.
void fcpReplyListFree(fcp_reply_list *reply) {
  free(reply->raw);
  std::memset(reply, 0, sizeof *reply);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Probe and port diagnostics
// ---------------------------------------------------------------------------

namespace {

// The fields of a port record and of a device entry.
const Field &pi(PortInfoField f) {
  return kPortInfoFields[f];
}
const Field &de(DataEntryField f) {
  return kDataEntryFields[f];
}

// A number field as the displays print it with %d: its value, for a signed
// field or an unsigned one narrower than 32 bits.
int fieldInt(const uint8_t *rec, const Field &f, size_t i = 0) {
  return static_cast<int>(fieldLoad(rec, f, i));
}

// detail_text may run on into device_name, but never past its own entry.
constexpr int kEntryDetailTextMax = static_cast<int>(kDataEntryFields[kDeDetailText].bytes());
// The %.*s in the displays stops at the precision even when the text has no terminator, so this
// equality is what keeps a print of detail_text within its entry.
static_assert(kDataEntryFields[kDeDetailText].end() == FCP_DATA_ENTRY_SIZE,
              "detail_text runs to the end of the entry");
constexpr int kDeviceNameMax = static_cast<int>(kDataEntryFields[kDeDeviceName].bytes());
static_assert(FCP_DATA_ENTRY_SIZE == kDataEntrySize, "fcp_data_entry is one wire entry");
static_assert(sizeof(fcp_data_entry) == kDataEntrySize, "fcp_data_entry is one wire entry");

static_assert(FCP_IU_RECORD_SIZE == kIuRecordSize, "the platform shows one wire record");
static_assert(FCP_PORT_RECORD_SIZE == kPortInfoLen, "fcp_port_record holds one whole record");
// portRecordGet offers sizeof raw as the room for either opcode, so the array has to match the
// capacity of both replies.
static_assert(sizeof(fcp_port_record{}.raw) == replyCapacity(kOpProbeStatus) &&
                  sizeof(fcp_port_record{}.raw) == replyCapacity(kOpPortInfo),
              "fcp_port_record offers the capacity of both port records");

// The number of device entries a display may read: the count its record
// announced, bounded by the whole entries the list holds (held, the result of
// fcpGetDataEntry); 0 when the list could not be had.
int32_t usableEntries(int32_t held, int32_t announced) {
  // With 5 entries held and 3 announced the result is 3; with 2 held and 7 announced it is 2. A
  // negative held is an error code from fcpGetDataEntry and must not reach a loop bound or a
  // comparison with the count.
  if (held < 0)
    return 0;
  // A negative announced count comes back unchanged. The display loops start at 0 and compare
  // signed, so they then run no pass at all.
  return held < announced ? held : announced;
}

// The same for a list fetched now, left in *list for the caller to free.
int32_t fetchDataEntries(int32_t port, int32_t announced, fcp_data_entry **list) {
  // fcpGetDataEntry sets *list to null before anything else, so the caller may free it whatever
  // number comes back, 0 included.
  return usableEntries(fcpGetDataEntry(port, list), announced);
}

void printDeviceName(const fcp_data_entry &e) {
  printf("0x%x: %.*s\n", fieldLoad(e.raw, de(kDeDeviceId)), kDeviceNameMax,
         fieldText(e.raw, de(kDeDeviceName)));
}

bool entryValid(const fcp_data_entry &e) {
  return fieldLoad(e.raw, de(kDeStatus)) == kEntryValid;
}

// One port record exchange (opcode 3 or 8), on a link its caller has opened.
void portRecordGet(DaemonLink &link, int opcode, int32_t port, fcp_port_record *record) {
  uint8_t req[kPortReqLen];
  store32(req, kReqPort, static_cast<uint32_t>(port));
  // After a short reply the rest of raw reads as zero rather than as leftover stack bytes.
  std::memset(record, 0, sizeof *record);
  record->size = sizeof record->raw;
  record->rc = link.exchange(opcode, req, sizeof req, record->raw, &record->size);
}

// The exchanges of fcpProbeStatusRaw, on a link its caller has opened.
int32_t probeStatusGet(DaemonLink &link, int32_t port, fcp_probe_status *status) {
  // Every later return relies on this: both list pointers are null until filled, so
  // fcpProbeStatusFree can be called after any outcome.
  std::memset(status, 0, sizeof *status);
  fcp_port_record &rec = status->record;
  portRecordGet(link, kOpProbeStatus, port, &rec);
  // Returning 0 does not mean the probe succeeded. The caller judges that by record.rc and
  // record.size; -1 is kept for a lack of memory. No list is asked for unless a whole record
  // arrived, because the counts are read from it.
  if (rec.rc != 0 || rec.size != kPortInfoLen)
    return 0;

  // A 16-bit count of 116-byte records always fits in 32 bits.
  uint32_t ius = fieldLoad(rec.raw, pi(kPiOutstandingIus));
  // Without outstanding IUs there is no second exchange, which also keeps portListExchange from
  // getting a capacity of 0. The largest request is 65535 * 116 = 7602060 bytes.
  if (ius != 0) {
    fcp_reply_list iu;
    if (!portListExchange(link, kOpIuList, port, ius * kIuRecordSize, &iu))
      return -1;
    status->iu_rc = iu.rc;
    status->iu_capacity = iu.capacity;
    status->iu_size = iu.size;
    // The heap block passes to status here; iu goes out of scope without being freed, and
    // fcpProbeStatusFree releases the block later.
    status->iu_list = iu.raw;
  }
  // Any count other than 0 fetches the list, a negative one too. fcpGetDataEntry makes its own
  // exchange through fcpIpcCall rather than over link, and its result is kept in entry_rc for
  // usableEntries to bound.
  if (fieldLoadS(rec.raw, pi(kPiDataEntryCount)) != 0)
    status->entry_rc = fcpGetDataEntry(port, &status->entries);
  return 0;
}

}  // namespace

extern "C" {

// Returns the number of whole entries received, or a negative number on failure. The list is heap
// memory that the caller frees, even when the count is 0. The request goes through the
// encoded-message path of fcpIpcCall, not through a DaemonLink.
int32_t fcpGetDataEntry(int32_t port, fcp_data_entry **list) {
  *list = nullptr;
  fcpTrace(4, "fcpGetDataEntry() - enter\n");
  fcp_ipc_timeout timeout = {kIpcTimeoutSec, 0};
  void *payload = nullptr;
  uint8_t arg[kPortReqLen];
  store32(arg, kReqPort, static_cast<uint32_t>(port));
  int32_t rc = fcpIpcCall(kOpDataEntry, arg, sizeof arg, &payload, FCP_DATA_ENTRY_SIZE, &timeout);
  *list = static_cast<fcp_data_entry *>(payload);
  return rc;
}

int32_t fcpProbeStatusRaw(int32_t port, fcp_probe_status *status) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  return probeStatusGet(link, port, status);
}

int32_t fcpIuRecordsRaw(int32_t port, uint32_t count, fcp_reply_list *reply) {
  // Cleared first so that a count of 0 is a success with an empty list, for which nothing is sent.
  std::memset(reply, 0, sizeof *reply);
  if (count == 0)
    return 0;
  uint32_t capacity = listBytes(static_cast<int32_t>(count), kIuRecordSize);
  // As a count of 0 has already returned, a capacity of 0 can only mean that the bytes do not fit
  // in 32 bits. portListExchange may not be given that value.
  if (count > INT32_MAX || capacity == 0)
    return -1;
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  return portListExchange(link, kOpIuList, port, capacity, reply) ? 0 : -1;
}

// Releases the two lists and nothing more: the record, the results and the sizes stay readable.
// Setting the pointers to null makes a second call do nothing.
void fcpProbeStatusFree(fcp_probe_status *status) {
  free(status->iu_list);
  free(status->entries);
  status->iu_list = nullptr;
  status->entries = nullptr;
}

void fcpProbeShow(int32_t port) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  printf("\n\n");
  fcp_probe_status st;
  // All exchanges are done before the first line about the port is printed. got is looked at only
  // after the record's own checks, because a failed or short record comes back with 0 as well.
  int32_t got = probeStatusGet(link, port, &st);
  const uint8_t *rec = st.record.raw;
  uint32_t send_rcv_size = st.record.size;
  // The returns from here down to the check of got have nothing to free: probeStatusGet asks for
  // the lists only after a whole record, and a failed list allocation leaves both pointers null.
  if (st.record.rc != 0 || send_rcv_size == 0) {
    fcpTrace(5, "port =%d, rc=%d, send_rcv_size = %d\n", port, st.record.rc,
             static_cast<int>(send_rcv_size));
    return;
  }
  // The reply's length tells its form: this one holds only an error number, while a usable record
  // has exactly kPortInfoLen bytes. The length must be settled before any record field is read.
  if (send_rcv_size == kProbeErrorLen) {
    int32_t error_msg = loadS32(rec, kProbeErrorMsg);
    fcpTrace(7, "error_msg = 0x%x\n", static_cast<unsigned>(error_msg));
    switch (error_msg) {
      case kProbeNotFOrFlPort:
        printf("\n\tport %d is not an FL_Port or an F_Port\n\n", port);
        break;
      case kProbeLPortOffline:
        printf("port %d an L_Port and it is offline.\n", port);
        break;
      case kProbeFPortOffline:
        printf("port %d an F_Port and it is offline.\n", port);
        break;
      default:
        printf("port %d: the daemon's reply could not be used (error_msg = %d).\n", port,
               error_msg);
        break;
    }
    return;
  }
  if (send_rcv_size != kPortInfoLen) {
    // Anything but a whole record: show nothing that did not arrive.
    printf("port %d: the daemon's reply could not be used (%u bytes).\n", port, send_rcv_size);
    return;
  }
  if (got != 0)
    return;

  uint32_t port_status = fieldLoad(rec, pi(kPiPortStatus));
  int32_t entries = fieldLoadS(rec, pi(kPiDataEntryCount));
  auto outstanding_ius = static_cast<uint16_t>(fieldLoad(rec, pi(kPiOutstandingIus)));

  // The loop's bound is kept apart from the number the record gave. If 5 are announced and 348
  // bytes arrive, 348 / 116 = 3 records are shown, while the "outstanding IUs" line still says 5.
  uint32_t ius = outstanding_ius;
  if (ius != 0) {
    if (st.iu_list == nullptr)
      ius = 0;
    else if (st.iu_size / kIuRecordSize < ius)
      ius = st.iu_size / kIuRecordSize;
  }
  if (entries != 0)
    entries = usableEntries(st.entry_rc, entries);

  if (port_status == kPortStatusFPort)
    printf("port %d is F-Port and it is online.\n", port);
  else
    printf("port %d is L-Port and it is online.\n", port);
  printf("nodes probed:        %-11d\n", fieldInt(rec, pi(kPiNodesProbed)));
  printf("successful PLOGIs:   %-11d\n", fieldInt(rec, pi(kPiPlogis)));
  printf("successful PRLIs:    %-11d\n", fieldInt(rec, pi(kPiPrlis)));
  printf("successful INQUIRies:%-11d\n", fieldInt(rec, pi(kPiInquiries)));
  printf("successful LOGOs:    %-11d\n", fieldInt(rec, pi(kPiLogos)));
  printf("outstanding IUs:     %-11d\n", static_cast<int>(outstanding_ius));
  printf("probing state:       %-11d\n", fieldInt(rec, pi(kPiProbestate)));
  printf("probing TOV:         %-11d\n", fieldInt(rec, pi(kPiProbingTov)));
  printf("probing count:       %-11d\n", fieldInt(rec, pi(kPiProbingCount)));
  printf("probing next:        %-11d\n", fieldInt(rec, pi(kPiProbingNext)));
  // The lines below spell out words 0 to 3 of each map by hand; a change in the map's size has to
  // stop the build here, or words would be left out or read past the field.
  static_assert(kPortInfoMapWords == 4, "four words of each map");
  printf("pmap:                0x%08x, 0x%08x, 0x%08x, 0x%08x\n", fieldLoad(rec, pi(kPiPmap), 0),
         fieldLoad(rec, pi(kPiPmap), 1), fieldLoad(rec, pi(kPiPmap), 2),
         fieldLoad(rec, pi(kPiPmap), 3));
  printf("update map:          0x%08x, 0x%08x, 0x%08x, 0x%08x\n",
         fieldLoad(rec, pi(kPiUpdatePmap), 0), fieldLoad(rec, pi(kPiUpdatePmap), 1),
         fieldLoad(rec, pi(kPiUpdatePmap), 2), fieldLoad(rec, pi(kPiUpdatePmap), 3));
  printf("\n");

  for (uint32_t i = 0; i < ius; ++i) {
    const uint8_t *iu = st.iu_list + static_cast<size_t>(i) * kIuRecordSize;
    iu_show(iu);
    printf("iu_apps_private = 0x%x\n", fieldLoad(iu, kIuRecordFields[kIuAppsPrivateField]));
  }
  // Released as soon as it has been shown, and set to null so that fcpProbeStatusFree below does
  // not free it a second time.
  free(st.iu_list);
  st.iu_list = nullptr;

  printf("\nlist of devices(may include old devices on the loop):\n");
  // This covers a record that announced nothing as well as a list that could not be had. A reply
  // shorter than one entry still leaves a block behind, so the release is needed here too.
  if (entries == 0) {
    fcpProbeStatusFree(&st);
    return;
  }
  for (int32_t i = 0; i < entries; ++i) {
    // Entries without the valid status are passed over silently here, whereas fcpPortInfoShow
    // prints a line for them.
    if (entryValid(st.entries[i]))
      printDeviceName(st.entries[i]);
  }
  fcpProbeStatusFree(&st);
  printf("\n\n");
}

void fcpPortRecordRaw(int32_t opcode, int32_t port, fcp_port_record *record) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  portRecordGet(link, opcode, port, record);
}

void fcpPortInfoShow(int32_t port) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  printf("\n\n");
  fcp_port_record record;
  portRecordGet(link, kOpPortInfo, port, &record);
  const uint8_t *rec = record.raw;
  uint32_t send_rcv_size = record.size;
  if (record.rc != 0 || send_rcv_size == 0) {
    printf("port =%d, rc=%d, send_rcv_size = %d\n", port, record.rc,
           static_cast<int>(send_rcv_size));
    return;
  }
  // Only a whole record is decoded. For any other length the number of bytes is all that gets
  // printed, and neither the entries nor the link error table are asked for.
  if (send_rcv_size != kPortInfoLen) {
    printf("send_rcv_size=%u\n", send_rcv_size);
    return;
  }

  int32_t announced = fieldLoadS(rec, pi(kPiDataEntryCount));
  printf("port_status: 0x%x\n", fieldLoad(rec, pi(kPiPortStatus)));
  printf("data_entry_count: %d\n", announced);
  printf("portnum: %d\n", fieldInt(rec, pi(kPiPortnum)));
  printf("probestate: %d\n", fieldInt(rec, pi(kPiProbestate)));
  printf("pmap: [0x%x][0x%x][0x%x][0x%x]\n", fieldLoad(rec, pi(kPiPmap), 0),
         fieldLoad(rec, pi(kPiPmap), 1), fieldLoad(rec, pi(kPiPmap), 2),
         fieldLoad(rec, pi(kPiPmap), 3));
  printf("updatepmap: [0x%x][0x%x][0x%x][0x%x]\n", fieldLoad(rec, pi(kPiUpdatePmap), 0),
         fieldLoad(rec, pi(kPiUpdatePmap), 1), fieldLoad(rec, pi(kPiUpdatePmap), 2),
         fieldLoad(rec, pi(kPiUpdatePmap), 3));
  printf("nodes probed:\t\t%d\n", fieldInt(rec, pi(kPiNodesProbed)));
  printf("successful PLOGIs:\t%d\n", fieldInt(rec, pi(kPiPlogis)));
  printf("successful PRLIs:\t%d\n", fieldInt(rec, pi(kPiPrlis)));
  printf("successful INQUIRies:\t%d\n", fieldInt(rec, pi(kPiInquiries)));
  printf("successful LOGOs:\t%d\n", fieldInt(rec, pi(kPiLogos)));
  printf("outstanding IUs:\t%d\n", fieldInt(rec, pi(kPiOutstandingIus)));

  if (announced != 0) {
    fcp_data_entry *list = nullptr;
    // The entries come from a later exchange than the record, so their number may differ from the
    // one announced; the smaller of the two bounds the loop.
    int32_t entries = fetchDataEntries(port, announced, &list);
    if (entries == 0) {
      // The list may be null here or a block too short for one entry, and free takes both.
      free(list);
    } else {
      for (int32_t i = 0; i < entries; ++i) {
        const fcp_data_entry &e = list[i];
        unsigned alpa = fieldLoad(e.raw, de(kDeAlpa));
        unsigned status = fieldLoad(e.raw, de(kDeStatus));
        if (status == kEntryValid) {
          printDeviceName(e);
          printf("0x%x: %.*s\n", alpa, kEntryDetailTextMax, fieldText(e.raw, de(kDeDetailText)));
        } else {
          printf("alpa=%x:invalid status=%x\n", alpa, status);
        }
      }
      free(list);
      printf("\n\n");
    }
  }
  // The link error table follows with the count as the record gave it.
  fcpRlsDbgInfoShow(port, announced);
}

// Silent on success. Something is printed only when the exchange fails or brings nothing, when the
// reply has another length than expected, or when the daemon's status is not 0.
void fcpPortDbgCtrl(int32_t port, int32_t flag) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  uint8_t rsp[replyCapacity(kOpPortDbgCtrl)] = {};

  uint8_t req[kPortDbgCtrlReqLen];
  store32(req, kReqPort, static_cast<uint32_t>(port));
  store32(req, kPortDbgCtrlReqFlag, static_cast<uint32_t>(flag));
  uint32_t send_rcv_size = sizeof rsp;
  int rc = link.exchange(kOpPortDbgCtrl, req, sizeof req, rsp, &send_rcv_size);
  if (rc != 0 || send_rcv_size == 0) {
    printf("port =%d, rc=%d, send_rcv_size = %d\n", port, rc, static_cast<int>(send_rcv_size));
    return;
  }
  if (send_rcv_size != kPortDbgCtrlReplyLen) {
    printf("send_rcv_size=%u\n", send_rcv_size);
    return;
  }
  int32_t result = loadS32(rsp, kStatus);
  if (result != 0)
    printf("error in disabling updates [%d]\n", result);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Link status
// ---------------------------------------------------------------------------

namespace {

const char kRlsHeader[] =
    "\n       link fail   loss sync   loss sig   prtc err   bad word   crc err\n";

// Prints the rows of a received list: the header before the first element
// that arrived and a row for each valid one. The caller releases the list,
// then prints the closing newline.
void printRlsTable(const uint8_t *list, int32_t count, uint32_t received, bool signed_counters) {
  int32_t n = count;
  // Division drops a partly received element: only whole ones are read. count must be positive, as
  // the comparison casts it to unsigned; both callers turn away 0 and below before they ask for
  // the list.
  uint32_t whole = received / kRlsEntrySize;
  if (whole < static_cast<uint32_t>(n))
    n = static_cast<int32_t>(whole);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t *e = list + static_cast<size_t>(i) * kRlsEntrySize;
    // The header belongs to the first element received, not to the first valid one. A list without
    // a whole element prints nothing, and one with only invalid elements prints the header alone.
    if (i == 0)
      printf("%s", kRlsHeader);
    if (fieldLoad(e, kRlsEntryFields[kReValid]) == 0)
      continue;
    uint32_t c[kRlsCounterCount];
    for (size_t k = 0; k < kRlsCounterCount; ++k)
      c[k] = fieldLoad(e, kRlsEntryFields[kReCounters], k);
    unsigned alpa = fieldLoad(e, kRlsEntryFields[kReAlpa]);
    // The same 32 bits are shown in two ways: a counter of 0xFFFFFFFF prints as -1 for
    // fcpRlsDbgInfoShow and as 4294967295 for fcpRlsShow. The column widths are alike in both.
    if (signed_counters) {
      printf("0x%2x   %9d   %9d   %8d   %8d   %8d   %7d\n", alpa, static_cast<int32_t>(c[0]),
             static_cast<int32_t>(c[1]), static_cast<int32_t>(c[2]), static_cast<int32_t>(c[3]),
             static_cast<int32_t>(c[4]), static_cast<int32_t>(c[5]));
    } else {
      printf("0x%2x   %9u   %9u   %8u   %8u   %8u   %7u\n", alpa, c[0], c[1], c[2], c[3], c[4],
             c[5]);
    }
  }
}

void rlsCountExchange(DaemonLink &link, int32_t port, fcp_rls_count_reply *reply) {
  std::memset(reply, 0, sizeof *reply);
  uint8_t req[kPortReqLen];
  store32(req, kReqPort, static_cast<uint32_t>(port));
  reply->size = sizeof reply->raw;
  reply->rc = link.exchange(kOpRlsCount, req, sizeof req, reply->raw, &reply->size);
}

// The list with room for count elements; false (nothing sent) for a count
// whose bytes are 0 or past 32 bits, or without memory.
bool rlsListExchange(DaemonLink &link, int32_t port, int32_t count, fcp_reply_list *reply) {
  uint32_t capacity = listBytes(count, kRlsEntrySize);
  if (capacity == 0) {
    // portListExchange would have cleared the reply, but it is not reached on this path, and
    // callers may still look at or free the list.
    std::memset(reply, 0, sizeof *reply);
    return false;
  }
  return portListExchange(link, kOpRlsList, port, capacity, reply);
}

static_assert(FCP_RLS_COUNT_REPLY_SIZE == kRlsCountReplyLen, "the count reply is status, count");
static_assert(sizeof(fcp_rls_count_reply{}.raw) == replyCapacity(kOpRlsCount),
              "fcp_rls_count_reply offers the count's capacity");

// fcp_rls_data is the link error status reply from its first counter on:
// the six counters, then the FC address; fcp_rls_next_data the four words
// of a walk's step.
constexpr size_t kRlsDataWords = sizeof(fcp_rls_data{}.word) / sizeof(uint32_t);
static_assert(kRlsDataWords == kRlsGetWordCount && kRlsWordFcAddress == kRlsDataWords - 1 &&
                  kRlsGetReplyWords + sizeof(fcp_rls_data) == kRlsGetReplyLen,
              "fcp_rls_data: the reply's words");
static_assert(sizeof(fcp_rls_next_data{}.word) / sizeof(uint32_t) == kRlsNextWordCount &&
                  kRlsNextReplyWords + sizeof(fcp_rls_next_data) == kRlsNextReplyLen,
              "fcp_rls_next_data: the walk reply's words");
static_assert(replyCapacity(kOpRlsGet) == kRlsGetReplyLen &&
                  replyCapacity(kOpRlsGetNext) == kRlsNextReplyLen,
              "link status replies are received whole");

}  // namespace

extern "C" {

void fcpRlsCountRaw(int32_t port, fcp_rls_count_reply *reply) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  rlsCountExchange(link, port, reply);
}

int32_t fcpRlsListRaw(int32_t port, int32_t count, fcp_reply_list *reply) {
  std::memset(reply, 0, sizeof *reply);
  if (count <= 0)
    return -1;
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  return rlsListExchange(link, port, count, reply) ? 0 : -1;
}

// Returns 2 for a null rls, 3 when the exchange failed or the reply has an unexpected length, and
// otherwise the daemon's status. rls is written only when a whole reply arrived, so after any
// other outcome it still holds what the caller put there.
int fcpRlsGet(uint32_t port, uint8_t alpa, fcp_rls_data *rls) {
  if (rls == nullptr)
    return 2;
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  uint32_t send_rcv_size = replyCapacity(kOpRlsGet);
  uint8_t req[kRlsGetReqLen];
  store32(req, kReqPort, port);
  req[kRlsGetReqAlpa] = alpa;
  fcpTrace(1, "fcpRlsGet(0x%x, 0x%x, %s)\n", port, static_cast<unsigned>(alpa), "ok");

  uint8_t rsp[replyCapacity(kOpRlsGet)] = {};
  int rc = link.exchange(kOpRlsGet, req, sizeof req, rsp, &send_rcv_size);
  if (rc != 0) {
    fcpTrace(1, "IPC ERROR: fcpRlsGet()\n");
    return 3;
  }
  // Read before the length is known, which works because rsp starts out zeroed; the value is
  // returned only for the two lengths that include a status.
  int32_t status = fieldLoadS(rsp, kRlsGetFields[kRgStatus]);
  if (send_rcv_size == kStatusOnlyLen)
    return status;
  if (send_rcv_size == kRlsGetReplyLen) {
    for (size_t k = 0; k < kRlsCounterCount; ++k)
      rls->word[k] = fieldLoad(rsp, kRlsGetFields[kRgCounters], k);
    rls->word[kRlsWordFcAddress] = fieldLoad(rsp, kRlsGetFields[kRgFcAddress]);
    fcpTrace(1, "fcpRlsGet() returning %d\n", status);
    return status;
  }
  fcpTrace(1, "IPC ERROR: fcpRlsGet() wrong size %d\n", static_cast<int>(send_rcv_size));
  return 3;
}

// One step of a walk: *key goes out as the cursor and is replaced by the one in the reply. It
// changes only on a whole reply, so after a failure it still names the same position. Null
// arguments give -1; a failed exchange or a wrong length gives 3.
int fcpRlsGetNext(uint32_t *key, fcp_rls_next_data *rls) {
  if (key == nullptr || rls == nullptr)
    return -1;
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  uint32_t send_rcv_size = replyCapacity(kOpRlsGetNext);
  uint8_t req[kRlsNextReqLen];
  store32(req, kRlsNextReqCursor, *key);
  fcpTrace(1, "fcpRlsGet(0x%x, %s)\n", *key, "ok");

  uint8_t rsp[replyCapacity(kOpRlsGetNext)] = {};
  int rc = link.exchange(kOpRlsGetNext, req, sizeof req, rsp, &send_rcv_size);
  if (rc != 0) {
    fcpTrace(1, "IPC ERROR: fcpRlsGetNext()\n");
    return 3;
  }
  int32_t status = fieldLoadS(rsp, kRlsNextFields[kRnStatus]);
  if (send_rcv_size == kStatusOnlyLen)
    return status;
  if (send_rcv_size == kRlsNextReplyLen) {
    *key = fieldLoad(rsp, kRlsNextFields[kRnCursor]);
    // The table names the reply field for each word, so the order of the words in
    // fcp_rls_next_data is decided there and not by this loop.
    for (size_t i = 0; i < kRlsNextWordCount; ++i)
      rls->word[i] = fieldLoad(rsp, kRlsNextFields[kRlsNextWordFields[i]]);
    fcpTrace(1, "fcpRlsGetNext() returning %d\n", status);
    return status;
  }
  fcpTrace(1, "IPC ERROR: fcpRlsGetNext() wrong size %d\n", static_cast<int>(send_rcv_size));
  return 3;
}

// Works in two exchanges on one link: the first gets the number of elements, the second a list
// with room for that many. A failed exchange ends it without output, while an absent port and an
// empty table each get their own text.
void fcpRlsShow(int32_t port) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  fcp_rls_count_reply counted;
  rlsCountExchange(link, port, &counted);
  uint32_t send_rcv_size = counted.size;
  if (counted.rc != 0 || send_rcv_size == 0)
    return;
  // This has to precede the check for a count, since a reply with the status alone can already say
  // that the port is not present.
  if (send_rcv_size >= kStatusOnlyLen && loadS32(counted.raw, kStatus) == kStatusPortNotPresent) {
    printf("port %d is not present\n", port);
    return;
  }
  if (send_rcv_size < kRlsCountReplyLen)
    return;  // no count in the reply
  int32_t count = loadS32(counted.raw, kRlsCountReplyCount);
  if (count <= 0) {
    printf("%s\n", kRlsHeader);
    return;
  }

  fcp_reply_list list;
  // Two failures meet here: false means nothing was sent, a null raw that nothing usable came
  // back. In both cases no memory is held. fcpRlsDbgInfoShow keeps them apart and prints rc and
  // size for the second.
  if (!rlsListExchange(link, port, count, &list) || list.raw == nullptr)
    return;
  printRlsTable(list.raw, count, list.size, false);
  fcpReplyListFree(&list);
  printf("\n");
}

// Takes the count from its caller instead of asking the daemon for it. fcpPortInfoShow passes the
// record's own number, so a port without entries ends with the "node count = 0" line.
void fcpRlsDbgInfoShow(int32_t port, int32_t count) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  if (count <= 0) {
    printf("node count = %d\n", count);
    return;
  }
  fcp_reply_list list;
  if (!rlsListExchange(link, port, count, &list))
    return;
  if (list.raw == nullptr) {
    printf("fcpRlsDbgInfoShow: rc = %d, send_rcv_size = %d\n", list.rc,
           static_cast<int>(list.size));
    return;
  }
  printRlsTable(list.raw, count, list.size, true);
  fcpReplyListFree(&list);
  printf("\n");
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Event log
// ---------------------------------------------------------------------------

namespace {

// The time text: "HH:MM:SS.mmm" and room for hours, minutes or msec that
// exceed their ranges, terminator included.
constexpr size_t kLogTimeTextLen = 26;

// Under the dump's header: 86 "=".
const char kLogRule[] =
    "======================================================================================\n";
// sizeof counts the newline and the terminator besides the 86 characters, hence the 2.
static_assert(sizeof kLogRule == 86 + 2, "the rule is 86 characters and a newline");

static_assert(kLogEntrySize == FCP_LOG_ENTRY_SIZE, "fcp_log_entry is one wire entry");
// fcp_log_entry holds the wire entry's fields at their wire offsets, as
// native values.
const Field &le(LogEntryField f) {
  return kLogEntryFields[f];
}
static_assert(FCP_LOG_TIMESTAMP_WORDS == kLogTimeStampWords &&
                  offsetof(fcp_log_entry, timeStamp) == kLogEntryFields[kLeTimeStamp].offset &&
                  sizeof(fcp_log_entry{}.timeStamp) == kLogEntryFields[kLeTimeStamp].bytes(),
              "fcp_log_entry: timeStamp");
static_assert(offsetof(fcp_log_entry, msec) == kLogEntryFields[kLeMsec].offset &&
                  offsetof(fcp_log_entry, event) == kLogEntryFields[kLeEvent].offset &&
                  offsetof(fcp_log_entry, port) == kLogEntryFields[kLePort].offset &&
                  offsetof(fcp_log_entry, fileLine) == kLogEntryFields[kLeFileLine].offset &&
                  offsetof(fcp_log_entry, cursor) == kLogEntryFields[kLeCursor].offset,
              "fcp_log_entry: one member per field, at its offset");
// arg0 .. arg4, in the order of the wire's args.
constexpr uint32_t fcp_log_entry::*kLogArgs[] = {&fcp_log_entry::arg0, &fcp_log_entry::arg1,
                                                 &fcp_log_entry::arg2, &fcp_log_entry::arg3,
                                                 &fcp_log_entry::arg4};
static_assert(sizeof kLogArgs / sizeof kLogArgs[0] == kLogEntryArgCount, "one member per arg");
static_assert(offsetof(fcp_log_entry, arg0) == kLogEntryFields[kLeArgs].offset &&
                  offsetof(fcp_log_entry, arg4) + sizeof(uint32_t) ==
                      kLogEntryFields[kLeArgs].end(),
              "fcp_log_entry: the args, at their offsets");

// What one log control exchange gave: the exchange's result, the daemon's
// retVal (0 unless a reply wrote it) and the bytes received.
struct LogCtrlReply {
  int rval;
  int32_t retVal;
  uint32_t rcv_size;
  // All three tests are needed: retVal is also 0 when no reply wrote it, so by itself it cannot
  // tell success from an exchange that failed or returned no bytes.
  bool ok() const { return rval == 0 && retVal == 0 && rcv_size != 0; }
};

}  // namespace

static_assert(replyCapacity(kOpLogEnable) == kLogCtrlReplyLen &&
                  replyCapacity(kOpLogDisable) == kLogCtrlReplyLen &&
                  replyCapacity(kOpLogClear) == kLogCtrlReplyLen,
              "the log controls answer with retVal alone");

extern "C" void fcpLogCtrlRaw(int32_t opcode, void *req, uint32_t req_len,
                              fcp_log_ctrl_reply *reply) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  static_assert(FCP_LOG_CTRL_REPLY_SIZE == kLogCtrlReplyLen, "the reply is retVal alone");
  // The zeros make retVal read as 0 below when nothing arrives, so it never shows stack contents.
  std::memset(reply->raw, 0, sizeof reply->raw);
  reply->size = kLogCtrlReplyLen;
  reply->rc = link.exchange(opcode, req, req_len, reply->raw, &reply->size);
  reply->retVal = loadS32(reply->raw, kStatus);
}

namespace {

LogCtrlReply logCtrlExchange(int opcode, void *req, uint32_t req_len, uint32_t send_rcv_size) {
  (void)send_rcv_size;  // always the reply's whole length
  fcp_log_ctrl_reply r;
  fcpLogCtrlRaw(opcode, req, req_len, &r);
  return {r.rc, r.retVal, r.size};
}

void logNextExchange(DaemonLink &link, uint32_t first, uint32_t cursor, fcp_log_next_reply *reply) {
  // A short reply must not show the bytes of the entry before it.
  std::memset(reply, 0, sizeof *reply);
  uint8_t req[kLogNextReqLen];
  store32(req, kLogNextReqFirst, first);
  store32(req, kLogNextReqCursor, cursor);
  reply->size = replyCapacity(kOpLogNext);
  reply->rc = link.exchange(kOpLogNext, req, sizeof req, reply->raw, &reply->size);
}

static_assert(FCP_LOG_NEXT_REPLY_SIZE == kLogNextReplyLen, "a leading word and one entry");
static_assert(sizeof(fcp_log_next_reply{}.raw) == replyCapacity(kOpLogNext),
              "fcp_log_next_reply offers the next entry's capacity");

}  // namespace

extern "C" {

// wire has to point at one whole entry, FCP_LOG_ENTRY_SIZE bytes. Although the offsets agree, the
// fields are loaded one by one, because the wire's representation has to be turned into native
// values.
void fcpLogEntryDecode(const uint8_t *wire, fcp_log_entry *entry) {
  for (size_t i = 0; i < kLogTimeStampWords; ++i)
    entry->timeStamp[i] = fieldLoadS(wire, le(kLeTimeStamp), i);
  entry->msec = fieldLoad(wire, le(kLeMsec));
  entry->event = fieldLoadS(wire, le(kLeEvent));
  entry->port = fieldLoadS(wire, le(kLePort));
  entry->fileLine = fieldLoad(wire, le(kLeFileLine));
  // The arguments are an array on the wire but five separate members here; kLogArgs holds pointers
  // to those members, so an index can select them.
  for (size_t i = 0; i < kLogEntryArgCount; ++i)
    entry->*kLogArgs[i] = fieldLoad(wire, le(kLeArgs), i);
  entry->cursor = fieldLoad(wire, le(kLeCursor));
}

void fcpLogNextRaw(uint32_t first, uint32_t cursor, fcp_log_next_reply *reply) {
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  logNextExchange(link, first, cursor, reply);
}

}  // extern "C"

namespace {

// "HH:MM:SS.mmm" into text (kLogTimeTextLen bytes), always terminated. Only
// hours, minutes and seconds reach the host's tm: the daemon's record is not
// the host's, and its zone pointer is meaningless here.
void formatLogTime(const fcp_log_entry *entry, char *text) {
  struct tm t;
  // strftime gets a tm whose other fields are all zero instead of indeterminate.
  std::memset(&t, 0, sizeof t);
  t.tm_sec = entry->timeStamp[kTsSec];
  t.tm_min = entry->timeStamp[kTsMin];
  t.tm_hour = entry->timeStamp[kTsHour];
  // Returns the length without the terminator, or 0 when the text does not fit. 01, 02 and 03 give
  // "01:02:03", so len is 8 and the milliseconds are appended at text + 8.
  size_t len = strftime(text, kLogTimeTextLen, "%H:%M:%S", &t);
  if (len == 0 || len >= kLogTimeTextLen) {
    // Out-of-range fields that do not fit; the buffer's content is undefined.
    std::memcpy(text, "??:??:??", sizeof "??:??:??");
    len = sizeof "??:??:??" - 1;
  }
  // Pads to three digits, so 4 milliseconds complete the text as "01:02:03.004". After the
  // question marks 18 bytes are left, enough for a point, ten digits and the terminator; after a
  // longer time snprintf cuts the text off and still terminates it.
  snprintf(text + len, kLogTimeTextLen - len, ".%03u", static_cast<unsigned>(entry->msec));
}

}  // namespace

extern "C" {

// Every kind of failure is reduced to -1; which one it was can be seen only in the trace.
int fcpLogEnab(uint32_t flag) {
  uint32_t send_rcv_size = replyCapacity(kOpLogEnable);
  fcpTrace(4, "fcpLogEnab() - enter\n");
  uint8_t req[kLogFlagReqLen];
  store32(req, kLogFlagReqFlag, flag);
  LogCtrlReply r = logCtrlExchange(kOpLogEnable, req, sizeof req, send_rcv_size);
  if (r.ok())
    return 0;
  fcpTrace(1, "fcpLogEnab: rval %d, retVal %d, rcv_size %d\n", r.rval, r.retVal,
           static_cast<int>(r.rcv_size));
  return -1;
}

int fcpLogDisab(uint32_t flag) {
  uint32_t send_rcv_size = replyCapacity(kOpLogDisable);
  fcpTrace(4, "fcpLogDisab() - enter flag=%x\n", flag);
  uint8_t req[kLogFlagReqLen];
  store32(req, kLogFlagReqFlag, flag);
  LogCtrlReply r = logCtrlExchange(kOpLogDisable, req, sizeof req, send_rcv_size);
  if (r.ok())
    return 0;
  fcpTrace(1, "fcpLogDisab: rval %d, retVal %d, rcv_size %d\n", r.rval, r.retVal,
           static_cast<int>(r.rcv_size));
  return -1;
}

// The request carries no data, and the caller gets no result: a failure shows up only in the
// trace.
void fcpLogClear(void) {
  uint32_t send_rcv_size = replyCapacity(kOpLogClear);
  fcpTrace(4, "fcpLogClear() - enter\n");
  LogCtrlReply r = logCtrlExchange(kOpLogClear, nullptr, 0, send_rcv_size);
  if (!r.ok()) {
    fcpTrace(1, "fcpLogClear: rval %d, retVal %d, rcv_size %d\n", r.rval, r.retVal,
             static_cast<int>(r.rcv_size));
  }
  fcpTrace(4, "fcpLogClear() - exit\n");
}

void fcpLogShow(void) {
  fcpTrace(4, "fcpLogShow() - enter\n");
  DaemonLink link;
  link.open(kIpcTimeoutSec);
  // Logging is switched off before the walk through the entries. This is the one place where the
  // function may return early, because from here on logging has to be enabled again.
  if (fcpLogDisab(1) < 0) {
    fcpTrace(4, "fcpLogShow() - could not disable logging\n");
    printf("fcplogshow failed.\n");
    return;
  }

  uint32_t cursor = 0;  // the first request's
  // The loop ends on a failed or empty exchange or on a reply of the status alone. Leave it with
  // break, not return: the enable call after it would be skipped and logging would stay off.
  for (bool first = true;; first = false) {
    // Printed before the first request is sent, so an empty log still shows its header.
    if (first) {
      printf("%-13s%-15s%-6s%-11s %-8s %-8s %-8s %-8s %-8s\n", "Time Stamp", "Event", "Port",
             "file&lineno", "arg0", "arg1", "arg2", "arg3", "arg4");
      printf("%s", kLogRule);
    }
    fcp_log_next_reply r;
    // The first pass asks with 1 and cursor 0. Each later pass asks with 0 and the cursor of the
    // entry just printed, which is how the daemon learns where to go on.
    logNextExchange(link, first ? 1 : 0, cursor, &r);
    if (r.rc != 0 || r.size == 0) {
      fcpTrace(1, "fcpLogShow: rval = %d, rcv_sz = %d\n", r.rc, static_cast<int>(r.size));
      break;
    }
    // A reply with no entry behind its leading word marks the normal end of the log; it must be
    // caught before the decode.
    if (r.size == kStatusOnlyLen) {
      fcpTrace(1, "fcpLogShow: Done!!!\n");
      break;
    }
    fcp_log_entry entry;
    fcpLogEntryDecode(r.raw + kLogNextReplyEntry, &entry);
    fcpPrintLogEntry(&entry);
    cursor = entry.cursor;
  }

  // Sent after a broken walk as well as a complete one, and whatever state logging was in before
  // the dump.
  if (fcpLogEnab(1) < 0) {
    fcpTrace(4, "fcpLogShow() - could not enable logging\n");
    printf("fcplogshow failed to complete.\n");
  }
  fcpTrace(4, "fcpLogShow() - exit\n");
}

void fcpPrintLogEntry(const fcp_log_entry *entry) {
  if (entry == nullptr)
    return;
  char time_text[kLogTimeTextLen];
  formatLogTime(entry, time_text);
  printf("%-13s%-15s%-6d%-3d%-8d %-8x:%-8x:%-8x:%-8x:%-8x\n", time_text, fcpEventStr(entry->event),
         entry->port, static_cast<int>(entry->fileLine >> kLogFileShift),
         static_cast<int>(entry->fileLine & kLogLineMask), entry->arg0, entry->arg1, entry->arg2,
         entry->arg3, entry->arg4);
}

const char *fcpEventStr(int32_t code) {
  // Codes start at 1, so code 1 takes the first name. Unsigned arithmetic makes one comparison
  // enough: code 0 wraps to 4294967295 and negative codes also become huge, so they all end up as
  // "NA".
  uint32_t index = static_cast<uint32_t>(code) - 1u;
  if (index > kEventCount - 1)
    return "NA";
  return kEventNames[index];
}

}  // extern "C"

// ---------------------------------------------------------------------------
// SCSI device queries
// ---------------------------------------------------------------------------

namespace {

constexpr int32_t kMsecPerSec = 1000;
static_assert(FCP_SCSI_INQUIRY_BUF_SIZE == replyCapacity(kOpScsiInquiry),
              "the caller's buffer is the reply's");

static_assert(sizeof(fcp_dev_type) == kDevTypeSize &&
                  sizeof(fcp_dev_type{}.bytes) == kDevTypeFields[kDtAlpa].end(),
              "fcp_dev_type is one wire element");

// True when [payload, payload + length) lies inside [buf, buf + buf_len).
// Integer arithmetic only, so that no step can overflow or wrap.
bool payloadInside(const void *buf, uint32_t buf_len, const void *payload, uint32_t length) {
  uintptr_t start = reinterpret_cast<uintptr_t>(buf);
  uintptr_t at = reinterpret_cast<uintptr_t>(payload);
  if (payload == nullptr || at < start)
    return false;
  uintptr_t offset = at - start;
  // The order matters: the subtraction is done only once offset is known not to exceed buf_len, so
  // it cannot wrap. In a buffer of 100 bytes, 10 bytes at offset 90 are accepted and 11 are not.
  return offset <= buf_len && length <= buf_len - offset;
}

}  // namespace

extern "C" {

int fcpGetInqData(uint32_t id, void *buf, uint32_t len) {
  // The last test keeps the sum in the next step from wrapping to a small number, which would
  // allocate far less than the len bytes copied later.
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
  store32(req, kInqDataReqId, id);
  store32(req, kInqDataReqLength, len);
  fcpTrace(1, "fcpGetInqData(0x%x, %s, 0x%x)\n", id, "ok", len);

  int rc = link.exchange(kOpInqData, req, sizeof req, rsp, &send_rcv_size);
  if (rc != 0) {
    fcpTrace(1, "IPC ERROR: fcpGetInqData()\n");
    free(rsp);
    return -1;
  }
  // Stays -1 for a reply of any other length. buf is written only when a reply of the full
  // capacity arrives with status 0; on an error status the caller's bytes are left alone.
  int32_t result = -1;
  if (send_rcv_size == kStatusOnlyLen) {
    result = loadS32(rsp, kStatus);
  } else if (send_rcv_size == capacity) {
    result = loadS32(rsp, kStatus);
    if (result == 0)
      std::memcpy(buf, rsp + kInqDataBytes, len);
    fcpTrace(1, "fcpGetInqData() returning %s\n", result == 0 ? "ok" : "error");
  } else {
    fcpTrace(1, "IPC ERROR: fcpGetInqData() wrong size %d\n", static_cast<int>(send_rcv_size));
  }
  free(rsp);
  return result;
}

// buf must have room for FCP_SCSI_INQUIRY_BUF_SIZE bytes, as the reply is received straight into
// it. The result is the number of bytes received, the daemon's status when the reply held nothing
// else, or -1.
int fcpGetScsiInquiry(uint32_t sel_a, uint32_t sel_b, void *buf) {
  fcpTrace(4, "fcpGetScsiInquiry() - enter\n");
  // Without a buffer or an information block there is nowhere to receive
  // the answer or no timeout to wait by: nothing is sent.
  if (buf == nullptr || mmap_info == nullptr)
    return -1;
  DaemonLink link;
  // The division drops the fraction: 2500 ms become 2 seconds.
  link.open(mmap_info->inquiry_timeout_ms / kMsecPerSec);
  uint8_t req[kScsiInquiryReqLen];
  store32(req, kScsiInquiryReqSelB, sel_b);
  store32(req, kScsiInquiryReqSelA, sel_a);

  uint32_t send_rcv_size = FCP_SCSI_INQUIRY_BUF_SIZE;
  int rc = link.exchange(kOpScsiInquiry, req, sizeof req, buf, &send_rcv_size);
  if (rc != 0) {
    fcpTrace(1, "fcpGetScsiInquiry: rval %d, send_rcv_size %d, rcv_size %d\n", rc,
             static_cast<int>(send_rcv_size), FCP_SCSI_INQUIRY_BUF_SIZE);
    return -1;
  }
  fcpTrace(4, "fcpGetScsiInquiry() - exit\n");
  if (send_rcv_size == kStatusOnlyLen) {
    int32_t status = loadS32(buf, kStatus);
    // The status was received into the caller's buffer, so it is wiped there and cannot be taken
    // for inquiry data.
    std::memset(buf, 0, kStatusOnlyLen);
    return status;
  }
  return static_cast<int>(send_rcv_size);
}

// On 0 the caller owns *lun_data and frees it. Otherwise the result is -3 without memory, the
// daemon's status if the reply held only that, or -1. Each output that was given is cleared first,
// so on failure it holds 0 or null.
int fcpReportLuns(uint32_t id, uint32_t *lun_len, uint8_t **lun_data) {
  if (lun_len != nullptr)
    *lun_len = 0;
  if (lun_data != nullptr)
    *lun_data = nullptr;
  if (lun_len == nullptr || lun_data == nullptr)
    return -1;
  constexpr uint32_t kCapacity = replyCapacity(kOpReportLuns);
  uint32_t send_rcv_size = kCapacity;
  DaemonLink link;
  link.open(kReportLunsTimeoutSec);
  // Zeroed, so that a message header received only in part is decoded from zeros and not from old
  // heap contents.
  uint8_t *rsp = static_cast<uint8_t *>(calloc(1, kCapacity));
  if (rsp == nullptr)
    return -3;

  uint8_t req[kPortReqLen];
  store32(req, kReqDeviceId, id);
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
  if (payloadInside(rsp, kCapacity, payload, n) && n >= kStatusOnlyLen) {
    int32_t status = loadS32(payload, kStatus);
    if (n == kStatusOnlyLen) {
      // A reply of the status alone brings no list, so even a status of 0 is reported as -1; 0 is
      // kept for the case where *lun_data was set.
      result = status != 0 ? status : -1;
    } else if (status == 0) {
      uint32_t data_len = n - kReportLunsData;
      uint8_t *copy = static_cast<uint8_t *>(malloc(data_len));
      if (copy == nullptr) {
        result = -3;
      } else {
        std::memcpy(copy, payload + kReportLunsData, data_len);
        *lun_len = data_len;
        *lun_data = copy;
        result = 0;
      }
    }
  }
  // msg is rsp under another type, so the destroy has to run while the buffer still exists.
  zebIpcArgsDestroy(msg);
  free(rsp);
  return result;
}

// buf is both the request and the result: its elements are sent as they stand and overwritten by
// the reply's. That happens only when everything succeeded, so after -1 the array is unchanged.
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
  // A null list stands for a failed call and for a reply without content; r alone would show the
  // second as 0.
  if (list == nullptr) {
    fcpTrace(1, "fcpGetDevTypes: NULL rcvd\n");
    return -1;
  }
  // The reply has to hold exactly as many elements as were sent, since they are copied back by
  // position. The list is freed here because fcpIpcCall has already handed it over.
  if (r != count) {
    fcpTrace(1, "fcpGetDevTypes: rval %d num_of_dev %d\n", r, count);
    free(list);
    return -1;
  }
  // With a count of 0 buf may be null, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (bytes != 0)
    std::memcpy(buf, list, bytes);
  free(list);
  fcpTrace(4, "fcpGetDevTypes() - exit\n");
  return 0;
}

}  // extern "C"
