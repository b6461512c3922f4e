/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Internal entry points of libfcp. C linkage so that tests can call them;
 * the shared library does not export them.
 */
#ifndef FCP_FCP_INTERNAL_H
#define FCP_FCP_INTERNAL_H

#include <stdint.h>

#include "fcp.h"
#include "fcp_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module name of the FCP daemon on the local IPC. */
#define FCP_DAEMON_MODULE "FCPIPC"

/* Seconds to wait for a reply, unless an operation says otherwise. */
#define FCP_IPC_TIMEOUT_SEC 2

/* Timeout of fcpIpcCall when its caller gives none: 500 s. */
extern const fcp_ipc_timeout DEFAULT_IPC_TIMEOUT;

/* Fills addr for the FCP daemon: switch and node of the caller, "FCPIPC". */
void fcpIpcAddrInit(fcp_ipc_addr *addr);

/*
 * One encoded-argument exchange with the daemon. Sends data/length as the
 * single argument; on success *list is a heap copy of the reply payload
 * (released with free) and the result is its number of whole elem_size
 * elements. Negative on failure (the platform's result, or -1 for no memory),
 * 0 with a null *list for an empty payload. timeout may be null.
 */
int32_t fcpIpcCall(int32_t opcode, void *data, uint32_t length, void **list, uint32_t elem_size,
                   const fcp_ipc_timeout *timeout);

/*
 * The exchange of fcpIpcCall, telling its failures apart: 0 with *payload a
 * heap copy of the reply payload (null for an empty one) and *payload_len its
 * bytes; FCP_IPC_CALL_FAILED with the platform's negative result in
 * *platform_result; FCP_IPC_CALL_NO_MEMORY when the copy could not be had.
 */
#define FCP_IPC_CALL_FAILED (-1)
#define FCP_IPC_CALL_NO_MEMORY (-2)
int32_t fcpIpcCallRaw(int32_t opcode, void *data, uint32_t length, void **payload,
                      uint32_t *payload_len, const fcp_ipc_timeout *timeout,
                      int32_t *platform_result);

/* One device entry of a port, as the daemon sends it (big-endian). */
#define FCP_DATA_ENTRY_SIZE 264
typedef struct fcp_data_entry {
  uint8_t raw[FCP_DATA_ENTRY_SIZE];
} fcp_data_entry;

/*
 * The device entries of a port (opcode 5). On success *list is a heap array
 * (released with free, whatever the count) and the result the number of whole
 * entries; negative on failure with a null *list.
 */
int32_t fcpGetDataEntry(int32_t port, fcp_data_entry **list);

/* A fixed-layout reply as it arrived: ipcSendRcv's result, the size it left
 * in send_rcv_size, and the bytes it wrote (never more than raw holds). The
 * caller decides what of it to trust. */
#define FCP_PORT_RECORD_SIZE 80
typedef struct fcp_port_record {
  int32_t rc;
  uint32_t size;
  uint8_t raw[FCP_PORT_RECORD_SIZE];
} fcp_port_record;

/* One port record exchange, opcode 3 (probe status) or 8 (port record), as
 * the displays make it; the reply as it arrived. */
void fcpPortRecordRaw(int32_t opcode, int32_t port, fcp_port_record *record);

/*
 * What fcpProbeShow reads of a port: the probe status record (opcode 3) and,
 * only when that is a whole record, the IU records it announces (opcode 7,
 * capacity outstanding_ius records, asked when that is non-zero) and the
 * device entries (fcpGetDataEntry, asked when the entry count is non-zero).
 * Lists that were not asked stay null with a zero capacity and result.
 */
typedef struct fcp_probe_status {
  fcp_port_record record;
  int32_t iu_rc;        /* ipcSendRcv's result for the IU records */
  uint32_t iu_capacity; /* bytes offered for them: 0 when not asked */
  uint32_t iu_size;     /* send_rcv_size after that exchange */
  uint8_t *iu_list;     /* iu_capacity bytes (heap); null when not asked or
                           when that exchange failed or brought nothing */
  int32_t entry_rc;     /* fcpGetDataEntry's result, when asked */
  fcp_data_entry *entries;
} fcp_probe_status;

/*
 * Fills *status for port. 0 when every exchange that was due took place, -1
 * when there was no memory for the IU records (the device entries are then
 * not asked). Release with fcpProbeStatusFree in either case.
 */
int32_t fcpProbeStatusRaw(int32_t port, fcp_probe_status *status);
void fcpProbeStatusFree(fcp_probe_status *status);

/* A list reply as it arrived: ipcSendRcv's result, the bytes offered, the
 * size it left in send_rcv_size, and the bytes (heap, capacity long; null
 * when nothing was asked, or when the exchange failed or brought nothing). */
typedef struct fcp_reply_list {
  int32_t rc;
  uint32_t capacity;
  uint32_t size;
  uint8_t *raw;
} fcp_reply_list;

/* Releases reply->raw and leaves the list as not asked. */
void fcpReplyListFree(fcp_reply_list *reply);

/*
 * The IU records of port (opcode 7), room for count records offered, as
 * fcpProbeShow asks them. 0 when the exchange took place or count is 0
 * (nothing asked), -1 when count records do not fit in 32 bits or there was
 * no memory (nothing sent). Release with fcpReplyListFree in either case.
 */
int32_t fcpIuRecordsRaw(int32_t port, uint32_t count, fcp_reply_list *reply);

/* The link status count of port (opcode 4), as fcpRlsShow asks it. */
#define FCP_RLS_COUNT_REPLY_SIZE 8
typedef struct fcp_rls_count_reply {
  int32_t rc;
  uint32_t size;
  uint8_t raw[FCP_RLS_COUNT_REPLY_SIZE];
} fcp_rls_count_reply;
void fcpRlsCountRaw(int32_t port, fcp_rls_count_reply *reply);

/*
 * The link status list of port (opcode 6), room for count elements offered,
 * as fcpRlsShow and fcpRlsDbgInfoShow ask it. 0 when the exchange took place,
 * -1 for a count below 1, one whose bytes do not fit in 32 bits, or no memory
 * (nothing sent). Release with fcpReplyListFree in either case.
 */
int32_t fcpRlsListRaw(int32_t port, int32_t count, fcp_reply_list *reply);

/*
 * One next-entry exchange of the event log (opcode 11), as fcpLogShow makes
 * it: first 1 asks the oldest entry, first 0 the one after cursor. Nothing
 * else is sent: logging is neither disabled nor enabled around it. A reply of
 * 4 bytes ends the log.
 */
#define FCP_LOG_NEXT_REPLY_SIZE 88
typedef struct fcp_log_next_reply {
  int32_t rc;
  uint32_t size;
  uint8_t raw[FCP_LOG_NEXT_REPLY_SIZE];
} fcp_log_next_reply;
void fcpLogNextRaw(uint32_t first, uint32_t cursor, fcp_log_next_reply *reply);

/* One log control exchange (opcode 12 or 13 with a 4-byte flag, 14 with
 * nothing) as fcpLogEnab, fcpLogDisab and fcpLogClear make it: the
 * exchange's result, the bytes received, and retVal (0 unless a reply wrote
 * it). */
#define FCP_LOG_CTRL_REPLY_SIZE 4
typedef struct fcp_log_ctrl_reply {
  int32_t rc;
  uint32_t size;
  int32_t retVal;
  uint8_t raw[FCP_LOG_CTRL_REPLY_SIZE];
} fcp_log_ctrl_reply;
void fcpLogCtrlRaw(int32_t opcode, void *req, uint32_t req_len, fcp_log_ctrl_reply *reply);

/* Decodes the 84-byte wire entry of a next-entry reply (at offset 4). */
void fcpLogEntryDecode(const uint8_t *wire, fcp_log_entry *entry);

#ifdef __cplusplus
}
#endif

#endif /* FCP_FCP_INTERNAL_H */
