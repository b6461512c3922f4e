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

#ifdef __cplusplus
}
#endif

#endif /* FCP_FCP_INTERNAL_H */
