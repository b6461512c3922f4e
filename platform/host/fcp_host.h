/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Host platform extras beside the switch services of fcp_platform.h: the
 * failure codes its exchanges return, and a way to let go of this thread's
 * cached daemon connections early. C linkage.
 */
#ifndef FCP_HOST_H
#define FCP_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of ipcSendRcv and the encoded-message functions other than 0. */
enum fcp_host_error {
  FCP_HOST_EINVAL = -1,    /* bad argument: null pointer, bad module name, malformed message */
  FCP_HOST_ENODAEMON = -2, /* nobody serves the module */
  FCP_HOST_ETIMEDOUT = -3, /* the exchange did not complete within its timeout */
  FCP_HOST_EPEER = -4,     /* the peer runs as another user */
  FCP_HOST_EPROTO = -5,    /* the peer sent something that is not a reply */
  FCP_HOST_ETOOBIG = -6,   /* the reply (or request) exceeds what fits */
  FCP_HOST_ECLOSED = -7,   /* the daemon closed the connection mid-exchange */
  FCP_HOST_ENOMEM = -8,    /* no memory */
  FCP_HOST_EIO = -9,       /* any other system error */
  FCP_HOST_EACCES = -10    /* the caller may not open the daemon's socket */
};

/* A short text for one of the codes above. */
const char *fcp_host_strerror(int code);

/* Writes the socket path that serves module (a NUL-terminated name of at most
 * 27 characters) of node and switch_num into path (len bytes, NUL included).
 * 0, or FCP_HOST_EINVAL for a bad module name or a path too long. */
int fcp_host_module_path(uint16_t node, uint16_t switch_num, const char *module, char *path,
                         size_t len);

/* The result of the calling thread's last exchange with a daemon (0 or one
 * of the codes above), so that a caller of a function that returns nothing
 * (a display) can still learn why it failed. */
int fcp_host_last_error(void);

/* A program that reads the trace itself: while a sink is set, each trace
 * line (time, module, level, file:line, text; no line break) goes to it
 * instead of the trace destination. NULL restores the destination.
 * fcp_host_trace_write writes one such line to the destination. */
typedef void (*fcp_host_trace_sink)(int level, const char *line, size_t len, void *data);
void fcp_host_set_trace_sink(fcp_host_trace_sink sink, void *data);
void fcp_host_trace_write(const char *line, size_t len);

/* Closes the calling thread's cached daemon connections (also done at thread exit). */
void fcp_host_release_connections(void);

#ifdef __cplusplus
}
#endif

#endif /* FCP_HOST_H */
