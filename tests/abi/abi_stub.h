// SPDX-License-Identifier: Apache-2.0
/*
 * A platform written in C for C callers of libfcp: exchanges fail at once
 * unless a fixed-layout reply has been staged, and the last request is kept so
 * that a test can see what crossed the boundary.
 */
#ifndef FCP_ABI_STUB_H
#define FCP_ABI_STUB_H

#include <stdint.h>

#include "fcp_platform.h"

#define ABI_STUB_NODE 5
#define ABI_STUB_SWITCH 3
#define ABI_STUB_REQ_MAX 64

typedef struct abi_stub_state {
  int ipc_calls; /* calls of the IPC services: exchanges and encodings */
  int traces;    /* log_debug calls */
  int last_opcode;
  fcp_ipc_addr last_addr;
  uint8_t last_req[ABI_STUB_REQ_MAX];
  uint32_t last_req_len;
  /* Reply of the next ipcSendRcv; consumed by it. Null: that exchange fails. */
  const uint8_t *reply;
  uint32_t reply_len;
} abi_stub_state;

extern abi_stub_state abi_stub;

#endif /* FCP_ABI_STUB_H */
