/* SPDX-License-Identifier: Apache-2.0 */
/*
 * libfcp: client of the switch's FCP daemon.
 *
 * Rules of this interface:
 * - Every function has C linkage and runs on the caller's thread. The library
 *   holds no state between calls: no initialisation, no shutdown, no locks.
 * - Results are plain integers; no function throws or aborts.
 * - Records handed to the caller hold native values. Byte buffers (INQUIRY
 *   data, LUN data, device types) are passed through untouched.
 * - Memory the library hands out (the LUN data of fcpReportLuns) is the
 *   caller's, released with the standard free().
 * - Displays (functions ending in Show) print to standard output.
 */
#ifndef FCP_FCP_H
#define FCP_FCP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Link error status of one device: the words the daemon sends, in order. */
typedef struct fcp_rls_data {
  uint32_t word[7];
} fcp_rls_data;

/* One step of a walk over the daemon's link error entries. */
typedef struct fcp_rls_next_data {
  uint32_t word[4];
} fcp_rls_next_data;

/* One entry of the daemon's event log, fields in wire order. */
#define FCP_LOG_TIMESTAMP_WORDS 11
typedef struct fcp_log_entry {
  /* Broken-down time as the daemon's tm: sec, min, hour, mday, mon, year,
   * wday, yday, isdst, gmtoff, zone (the last is never followed). */
  int32_t timeStamp[FCP_LOG_TIMESTAMP_WORDS];
  uint32_t msec;
  int32_t event;
  int32_t port;
  uint32_t fileLine; /* bits 31..24 file number, 23..0 line number */
  uint32_t arg0;
  uint32_t arg1;
  uint32_t arg2;
  uint32_t arg3;
  uint32_t arg4;
  uint32_t cursor; /* opaque; fetches the entry after this one */
} fcp_log_entry;

#define FCP_LOG_ENTRY_SIZE 84
#if defined(__cplusplus)
static_assert(sizeof(fcp_log_entry) == FCP_LOG_ENTRY_SIZE, "fcp_log_entry is 84 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(fcp_log_entry) == FCP_LOG_ENTRY_SIZE, "fcp_log_entry is 84 bytes");
#else
/* C99 has no static assertion: an array of negative size stops the build. */
typedef char fcp_log_entry_is_84_bytes[sizeof(fcp_log_entry) == FCP_LOG_ENTRY_SIZE ? 1 : -1];
#endif

/* One element of the device type list; opaque to the library. */
typedef struct fcp_dev_type {
  uint8_t bytes[8];
} fcp_dev_type;

/* The size that the buffer of fcpGetScsiInquiry must have. */
#define FCP_SCSI_INQUIRY_BUF_SIZE 255

/* Link error status. */
int fcpRlsGet(uint32_t port, uint8_t alpa, fcp_rls_data *rls);
int fcpRlsGetNext(uint32_t *key, fcp_rls_next_data *rls);
void fcpRlsShow(int32_t port);
void fcpRlsDbgInfoShow(int32_t port, int32_t count);

/* SCSI device queries. buf of fcpGetInqData holds at least len (>= 255)
 * bytes; buf of fcpGetScsiInquiry holds FCP_SCSI_INQUIRY_BUF_SIZE bytes. */
int fcpGetInqData(uint32_t id, void *buf, uint32_t len);
int fcpGetScsiInquiry(uint32_t sel_a, uint32_t sel_b, void *buf);
int fcpReportLuns(uint32_t id, uint32_t *lun_len, uint8_t **lun_data);
int fcpGetDevTypes(fcp_dev_type *buf, int32_t count);

/* Event log. */
int fcpLogEnab(uint32_t flag);
int fcpLogDisab(uint32_t flag);
void fcpLogClear(void);
void fcpLogShow(void);
void fcpPrintLogEntry(const fcp_log_entry *entry);
const char *fcpEventStr(int32_t code);

/* Probe and port diagnostics. */
void fcpProbeShow(int32_t port);
void fcpPortInfoShow(int32_t port);
void fcpPortDbgCtrl(int32_t port, int32_t flag);

#ifdef __cplusplus
}
#endif

#endif /* FCP_FCP_H */
