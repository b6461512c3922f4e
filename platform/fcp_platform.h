/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Switch platform services used by libfcp.
 *
 * Declarations only: the library is linked against whichever platform sits
 * under it (the switch's own, the host platform in platform/host/, or the test
 * fake in tests/fake/). Everything here has C linkage.
 */
#ifndef FCP_PLATFORM_H
#define FCP_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Address of an IPC module: node, logical switch and module name. */
#define FCP_IPC_MODULE_NAME_LEN 28
typedef struct fcp_ipc_addr {
  uint16_t node;
  uint16_t switch_num;
  char module_name[FCP_IPC_MODULE_NAME_LEN];
} fcp_ipc_addr;

/* Longest wait for a reply. */
typedef struct fcp_ipc_timeout {
  int32_t sec;
  int32_t usec;
} fcp_ipc_timeout;

/*
 * Fixed-layout exchange: sends req_len bytes of req with the opcode and waits
 * for one reply. On entry *send_rcv_size is the capacity of rsp; after a zero
 * result it holds the number of bytes received. Non-zero (negative) on failure.
 */
int ipcSendRcv(fcp_ipc_addr *addr, int opcode, void *req, uint32_t req_len, void *rsp,
               uint32_t *send_rcv_size, fcp_ipc_timeout *timeout);

/* Identity of the calling program. */
int getMySwitch(void);
int myNode(void);

/* Trace services. */
int isDebugLevelChanged(void);
void processDebugLevelChange(int change);

/* A trace module; the third word is the current level. */
#define FCP_TRACE_MODULE_NAME_LEN 16
typedef struct fcp_trace_module {
  int32_t id;
  int32_t flags;
  int32_t level;
  char name[FCP_TRACE_MODULE_NAME_LEN];
} fcp_trace_module;

/* The library's own trace module. */
extern fcp_trace_module mod_FCP_IPC;

void log_debug(const char *file, int line, fcp_trace_module *module, int level, const char *fmt,
               ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

/* The platform's shared information block: 32-bit words. */
#define FCP_INFO_BLOCK_WORDS 16
typedef struct fcp_info_block {
  int32_t version;
  int32_t flags;
  int32_t inquiry_timeout_ms; /* timeout of a fresh INQUIRY, milliseconds */
  int32_t reserved[FCP_INFO_BLOCK_WORDS - 3];
} fcp_info_block;

extern fcp_info_block *mmap_info;

/* Size of one information unit record as iu_show prints it. */
#define FCP_IU_RECORD_SIZE 116
void iu_show(const void *iu);

/* Encoded-argument messages. */
typedef struct fcp_ipc_arg {
  void *data;
  uint32_t length;
} fcp_ipc_arg;

typedef struct fcp_ipc_args {
  fcp_ipc_arg *args;
  uint32_t count;
} fcp_ipc_args;

/*
 * An encoded message. After a successful zebIpcArgsDecode, payload and length
 * describe the bytes of the message's first argument. The platform may keep
 * more after these three fields.
 */
typedef struct fcp_ipc_msg {
  uint32_t header;
  void *payload;
  uint32_t length;
  uint32_t flags; /* platform-private */
} fcp_ipc_msg;

/* Builds a new heap message (released with free) from args; negative on failure. */
int zebIpcArgsEncode(fcp_ipc_args *args, fcp_ipc_msg **msg);
/* Sends req and stores a new heap reply message in *rsp; negative on failure. */
int zebIpcSendRcv(fcp_ipc_addr *addr, int opcode, fcp_ipc_msg *req, fcp_ipc_msg **rsp,
                  fcp_ipc_timeout *timeout);
/* Decodes msg in place; negative on failure. */
int zebIpcArgsDecode(fcp_ipc_msg *msg);
/* Releases what decoding allocated inside msg (not msg itself). */
void zebIpcArgsDestroy(fcp_ipc_msg *msg);

#ifdef __cplusplus
}
#endif

#endif /* FCP_PLATFORM_H */
