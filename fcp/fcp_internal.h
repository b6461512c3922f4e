/*
 * Internal entry points of libfcp. C linkage so that tests can call them;
 * the shared library does not export them.
 */
#ifndef FCP_FCP_INTERNAL_H
#define FCP_FCP_INTERNAL_H

#include <stdint.h>

#include "fcp_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module name of the FCP daemon on the local IPC. */
#define FCP_DAEMON_MODULE "FCPIPC"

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
int32_t fcpProbeStatusGet(int32_t port, fcp_probe_status *status);
void fcpProbeStatusFree(fcp_probe_status *status);

/* The port record (opcode 8) of port, as it arrived. */
void fcpPortInfoGet(int32_t port, fcp_port_record *record);

#ifdef __cplusplus
}
#endif

#endif /* FCP_FCP_INTERNAL_H */
