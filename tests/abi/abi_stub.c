/* SPDX-License-Identifier: Apache-2.0 */
#include "abi_stub.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Static storage starts this zeroed, so reply is null and exchanges fail until a test stages one.
   The counters are never reset; compare them with a value read beforehand. */
abi_stub_state abi_stub;

/* Level 7 runs every trace point through log_debug. */
fcp_trace_module mod_FCP_IPC = {1, 0, 7, "FCP_IPC"};

static fcp_info_block info_block = {1, 0, 1000, {0}};
fcp_info_block *mmap_info = &info_block;

static void record(fcp_ipc_addr *addr, int opcode, const void *req, uint32_t req_len) {
  abi_stub.ipc_calls++;
  abi_stub.last_opcode = opcode;
  abi_stub.last_addr = *addr;
  abi_stub.last_req_len = req_len;
  /* Clears what an earlier, longer request left, so bytes past a short one read as zero. */
  memset(abi_stub.last_req, 0, sizeof abi_stub.last_req);
  if (req != NULL) {
    /* Only the copy is capped: a 100-byte request keeps 64 bytes here while last_req_len still
       says 100. */
    memcpy(abi_stub.last_req, req, req_len < ABI_STUB_REQ_MAX ? req_len : ABI_STUB_REQ_MAX);
  }
}

int ipcSendRcv(fcp_ipc_addr *addr, int opcode, void *req, uint32_t req_len, void *rsp,
               uint32_t *send_rcv_size, fcp_ipc_timeout *timeout) {
  const uint8_t *reply = abi_stub.reply;
  (void)timeout;
  record(addr, opcode, req, req_len);
  /* Unstaged before the size check, so a reply too big for the caller is used up too. */
  abi_stub.reply = NULL;
  /* On entry *send_rcv_size is the room in rsp; failure leaves both untouched. */
  if (reply == NULL || abi_stub.reply_len > *send_rcv_size) {
    return -1;
  }
  memcpy(rsp, reply, abi_stub.reply_len);
  *send_rcv_size = abi_stub.reply_len;
  return 0;
}

int getMySwitch(void) {
  return ABI_STUB_SWITCH;
}
int myNode(void) {
  return ABI_STUB_NODE;
}
int isDebugLevelChanged(void) {
  return 0;
}
void processDebugLevelChange(int change) {
  (void)change;
}

void log_debug(const char *file, int line, fcp_trace_module *module, int level, const char *fmt,
               ...) {
  char text[512];
  va_list ap;
  (void)file;
  (void)line;
  (void)module;
  (void)level;
  va_start(ap, fmt);
  /* Formatting reads the variadic arguments as fmt describes them; text past 511 characters is
     cut. */
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  abi_stub.traces++;
}

void iu_show(const void *iu) {
  (void)iu;
}

int zebIpcArgsEncode(fcp_ipc_args *args, fcp_ipc_msg **msg) {
  (void)args;
  /* Counted here because record() is bypassed, which leaves last_opcode and last_req unchanged. */
  abi_stub.ipc_calls++;
  *msg = NULL;
  return -1;
}

int zebIpcSendRcv(fcp_ipc_addr *addr, int opcode, fcp_ipc_msg *req, fcp_ipc_msg **rsp,
                  fcp_ipc_timeout *timeout) {
  (void)timeout;
  record(addr, opcode, NULL, 0);
  (void)req;
  *rsp = NULL;
  return -1;
}

int zebIpcArgsDecode(fcp_ipc_msg *msg) {
  (void)msg;
  return -1;
}

void zebIpcArgsDestroy(fcp_ipc_msg *msg) {
  (void)msg;
}
