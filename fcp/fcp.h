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
 * - Memory the library hands out (the LUN data of fcpReportLuns, the lists
 *   and reply bytes of the data API) is the caller's, released with the
 *   standard free().
 * - Displays (functions ending in Show) print to standard output.
 * - The data API (version FCP_1.1, below the functions of version FCP_1)
 *   prints nothing: each query makes the exchanges that the display of the
 *   same datum makes and hands back native values. Its results are the
 *   FCP_OK ... FCP_ERR_NOMEM codes only; the daemon's status and the
 *   platform's result come back in an fcp_reply.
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

/* ------------------------------------------------------------------------
 * Data API (FCP_1.1)
 * ------------------------------------------------------------------------ */

/* Results of the data API. */
#define FCP_OK 0 /* the datum is in the caller's storage */
#define FCP_ERR_ARG                                                                \
  1                        /* a required pointer was null or a count out of range; \
                              nothing was sent */
#define FCP_ERR_EXCHANGE 2 /* the exchange failed: reply->platform_result */
#define FCP_ERR_SIZE                                 \
  3 /* the reply had a length the query cannot read: \
       reply->size (0: nothing came) */
#define FCP_ERR_STATUS                                                       \
  4                     /* the daemon answered with a status or error reply: \
                           reply->daemon_status */
#define FCP_ERR_NOMEM 5 /* no memory for a list or a copy of the reply */

/*
 * One exchange with the daemon as it went. Every query takes one (or two)
 * and accepts null where the caller does not want it; when given, it is
 * filled on every path, and bytes is released with free() whatever the
 * result.
 */
typedef struct fcp_reply {
  int32_t opcode;          /* the request sent; 0: this exchange was not made */
  int32_t platform_result; /* the platform's result for it: 0 when it took place */
  int32_t daemon_status;   /* the status word or error_msg of a status or error
                              reply (FCP_ERR_STATUS); 0 otherwise */
  uint32_t capacity;       /* bytes offered for the reply; 0 for an encoded
                              exchange, which the platform sizes */
  uint32_t size;           /* bytes received, as the platform reported them */
  uint8_t *bytes;          /* heap copy of the bytes received (never more than
                              capacity); null when none came */
} fcp_reply;

/* The daemon's probe status and port record of one port (opcodes 3 and 8),
 * fields in wire order; reserved bytes are the daemon's, kept as they came. */
#define FCP_PORT_MAP_WORDS 4
#define FCP_PORT_STATUS_F_PORT 1 /* port_status of an F_Port; others show as L_Port */
typedef struct fcp_port_info {
  uint32_t port_status;
  int32_t data_entry_count; /* device entries the daemon holds for the port */
  int32_t portnum;
  int32_t probestate;
  uint32_t pmap[FCP_PORT_MAP_WORDS];
  uint32_t updatepmap[FCP_PORT_MAP_WORDS];
  uint8_t reserved_48[8];
  uint16_t outstanding_ius; /* also the IU records to ask fcpIuRecordsGet for */
  uint8_t reserved_58[2];
  int32_t probing_tov;
  uint16_t probing_count;
  uint16_t probing_next;
  uint16_t successful_plogis;
  uint16_t successful_prlis;
  uint16_t successful_inquiries;
  uint16_t successful_logos;
  uint16_t nodes_probed;
  uint8_t reserved_78[2];
} fcp_port_info;

/* One device entry of a port (opcode 5). The texts are NUL-terminated copies
 * cut where the displays cut them: detail_text at its first NUL or the end of
 * the entry, device_name at its first NUL or 28 characters. */
#define FCP_DEVICE_ENTRY_VALID 1 /* status of an entry that names a device */
#define FCP_DETAIL_TEXT_MAX 256
#define FCP_DEVICE_NAME_MAX 28
typedef struct fcp_device_entry {
  uint32_t device_id;
  uint8_t alpa;
  uint8_t status;
  uint8_t reserved[2];
  char detail_text[FCP_DETAIL_TEXT_MAX + 1];
  char device_name[FCP_DEVICE_NAME_MAX + 1];
} fcp_device_entry;

/* One element of a port's link error list (opcode 6), fields in wire order:
 * the six counts of the Link Error Status Block. */
typedef struct fcp_rls_entry {
  uint8_t alpa;
  uint8_t valid; /* 0: the element holds no device's counters */
  uint8_t reserved[6];
  uint32_t link_fail;
  uint32_t loss_sync;
  uint32_t loss_sig;
  uint32_t prtc_err;
  uint32_t bad_word;
  uint32_t crc_err;
} fcp_rls_entry;

/* One outstanding information unit (opcode 7): the record's bytes as the
 * platform's IU printer takes them, and the one word the library reads. */
#define FCP_IU_RECORD_BYTES 116
typedef struct fcp_iu_record {
  uint8_t bytes[FCP_IU_RECORD_BYTES];
  uint32_t iu_apps_private;
} fcp_iu_record;

#define FCP_PORT_INFO_SIZE 80
#define FCP_RLS_ENTRY_SIZE 32
#define FCP_DEVICE_ENTRY_STRUCT_SIZE 296
#define FCP_IU_RECORD_STRUCT_SIZE 120
#if defined(__cplusplus)
static_assert(sizeof(fcp_port_info) == FCP_PORT_INFO_SIZE, "fcp_port_info is 80 bytes");
static_assert(sizeof(fcp_rls_entry) == FCP_RLS_ENTRY_SIZE, "fcp_rls_entry is 32 bytes");
static_assert(sizeof(fcp_device_entry) == FCP_DEVICE_ENTRY_STRUCT_SIZE,
              "fcp_device_entry is 296 bytes");
static_assert(sizeof(fcp_iu_record) == FCP_IU_RECORD_STRUCT_SIZE, "fcp_iu_record is 120 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(fcp_port_info) == FCP_PORT_INFO_SIZE, "fcp_port_info is 80 bytes");
_Static_assert(sizeof(fcp_rls_entry) == FCP_RLS_ENTRY_SIZE, "fcp_rls_entry is 32 bytes");
_Static_assert(sizeof(fcp_device_entry) == FCP_DEVICE_ENTRY_STRUCT_SIZE,
               "fcp_device_entry is 296 bytes");
_Static_assert(sizeof(fcp_iu_record) == FCP_IU_RECORD_STRUCT_SIZE, "fcp_iu_record is 120 bytes");
#else
typedef char fcp_port_info_is_80_bytes[sizeof(fcp_port_info) == FCP_PORT_INFO_SIZE ? 1 : -1];
typedef char fcp_rls_entry_is_32_bytes[sizeof(fcp_rls_entry) == FCP_RLS_ENTRY_SIZE ? 1 : -1];
typedef char fcp_device_entry_is_296_bytes[sizeof(fcp_device_entry) == FCP_DEVICE_ENTRY_STRUCT_SIZE
                                               ? 1
                                               : -1];
typedef char
    fcp_iu_record_is_120_bytes[sizeof(fcp_iu_record) == FCP_IU_RECORD_STRUCT_SIZE ? 1 : -1];
#endif

/*
 * The probe status record of port (opcode 3, as fcpProbeShow asks it) or its
 * port record (opcode 8, as fcpPortInfoShow asks it) into *info.
 * FCP_OK: the whole 80-byte record came. FCP_ERR_STATUS: the daemon answered
 * with an error reply (8 bytes) or a status alone (4 bytes), whose first word
 * is in reply->daemon_status (-1: neither an FL_Port nor an F_Port, -2: an
 * L_Port offline, -3: an F_Port offline). FCP_ERR_ARG for a null info,
 * FCP_ERR_EXCHANGE, FCP_ERR_SIZE, FCP_ERR_NOMEM (the copy of the reply). *info
 * is written only on FCP_OK. The IU records and device entries that the
 * probe display also shows are fcpIuRecordsGet's and fcpDeviceEntriesGet's.
 */
int fcpProbeStatusGet(int32_t port, fcp_port_info *info, fcp_reply *reply);
int fcpPortInfoGet(int32_t port, fcp_port_info *info, fcp_reply *reply);

/*
 * The device entries of port (opcode 5, as both port displays ask it): every
 * whole entry of the reply, valid or not, in a heap array *list of *count
 * elements (null and 0 when there is none), released with free(). The
 * displays consider at most the record's data_entry_count of them.
 * FCP_OK, FCP_ERR_ARG (list or count null), FCP_ERR_EXCHANGE, FCP_ERR_NOMEM;
 * on any result but FCP_OK the list is null and the count 0.
 */
int fcpDeviceEntriesGet(int32_t port, fcp_device_entry **list, uint32_t *count, fcp_reply *reply);

/*
 * The outstanding IU records of port (opcode 7, room for count records
 * offered, as fcpProbeShow asks outstanding_ius of them): every whole record
 * that came, in a heap array *list of *received elements (null and 0 when
 * there is none), released with free(). Bytes after the last whole record
 * belong to no record. A count of 0 asks nothing and gives FCP_OK.
 * FCP_OK; FCP_ERR_STATUS for a reply of a status alone (4 bytes);
 * FCP_ERR_ARG (list or received null, or count records past 32 bits of
 * bytes); FCP_ERR_EXCHANGE; FCP_ERR_NOMEM. On any result but FCP_OK the list
 * is null and the count 0.
 */
int fcpIuRecordsGet(int32_t port, uint32_t count, fcp_iu_record **list, uint32_t *received,
                    fcp_reply *reply);

/*
 * The link error list of port, as fcpRlsShow reads it: the count (opcode 4),
 * then, for a count above 0, the list with room for that many elements
 * (opcode 6). *list gets every whole element that came, valid or not, up to
 * the count, in a heap array of *count elements (null and 0 when there is
 * none), released with free(). count_reply and list_reply tell the two
 * exchanges apart (list_reply->opcode is 0 when the count was 0 or less and
 * no list was asked).
 * FCP_OK; FCP_ERR_STATUS when the count reply's status says the port is not
 * present (-4) or the reply is a status alone (4 bytes): count_reply->
 * daemon_status (another status with a count is not examined, as the display
 * does not); FCP_ERR_SIZE for a count reply of another length;
 * FCP_ERR_EXCHANGE (either exchange: see its reply); FCP_ERR_NOMEM (also a
 * count whose list does not fit in 32 bits of bytes); FCP_ERR_ARG. On any
 * result but FCP_OK the list is null and the count 0.
 */
int fcpRlsTableGet(int32_t port, fcp_rls_entry **list, uint32_t *count, fcp_reply *count_reply,
                   fcp_reply *list_reply);

/*
 * The link error list of port with room for count elements (opcode 6), as
 * fcpRlsDbgInfoShow reads it for the count its caller gives (fcpPortInfoShow
 * gives the record's data_entry_count): the whole elements that came, up to
 * count, valid or not, in a heap array *list of *received elements (null and
 * 0 when there is none), released with free().
 * FCP_OK; FCP_ERR_STATUS for a reply of a status alone (4 bytes);
 * FCP_ERR_ARG (list or received null, a count below 1 or one whose list does
 * not fit in 32 bits of bytes; nothing sent); FCP_ERR_EXCHANGE;
 * FCP_ERR_NOMEM. On any result but FCP_OK the list is null and the count 0.
 */
int fcpRlsListGet(int32_t port, int32_t count, fcp_rls_entry **list, uint32_t *received,
                  fcp_reply *reply);

/*
 * One next-entry exchange of the event log (opcode 11, as fcpLogShow makes
 * it): the entry after the one whose cursor word *cursor holds, or the oldest
 * entry when cursor is null. Logging is neither switched off nor on around it.
 * FCP_OK with *at_end 0 and *entry filled, or with *at_end 1 when the log
 * holds no further entry (a 4-byte reply; *entry untouched). FCP_ERR_ARG
 * (entry or at_end null), FCP_ERR_EXCHANGE, FCP_ERR_SIZE (a reply of neither
 * 4 nor 88 bytes), FCP_ERR_NOMEM.
 */
int fcpLogGetNext(const uint32_t *cursor, fcp_log_entry *entry, uint32_t *at_end, fcp_reply *reply);

/*
 * The event log as fcpLogShow reads it: logging switched off (opcode 12,
 * flag 1), the entries from the oldest on, one exchange each, and logging
 * switched on again (opcode 13, flag 1) whenever it was switched off. At most
 * max entries (at least 1) in a heap array *list of *count elements
 * (null and 0 when there is none), released with free(). *flags gets
 * FCP_LOG_AT_MAX when the walk stopped at max (more may follow) and
 * FCP_LOG_NOT_RESUMED when logging could not be switched on again. reply is
 * the exchange that decided the result: the one that failed, else the one
 * that ended the walk (the end of the log, or the max-th entry).
 * FCP_OK. Switching off failed: FCP_ERR_EXCHANGE, FCP_ERR_SIZE (empty reply)
 * or FCP_ERR_STATUS (the daemon's retVal), nothing read. A next-entry
 * exchange failed: FCP_ERR_EXCHANGE or FCP_ERR_SIZE, and *list still holds
 * the entries read before it (the display shows those too). FCP_ERR_NOMEM
 * (entries read so far kept likewise), FCP_ERR_ARG (list, count or flags
 * null, or max 0; nothing sent).
 */
#define FCP_LOG_AT_MAX 1u
#define FCP_LOG_NOT_RESUMED 2u
int fcpLogEntriesGet(uint32_t max, fcp_log_entry **list, uint32_t *count, uint32_t *flags,
                     fcp_reply *reply);

#ifdef __cplusplus
}
#endif

#endif /* FCP_FCP_H */
