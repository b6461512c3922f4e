/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The functions of fcp.h, one row each, for the suites that go through all of
 * them: the C and C++ callers of tests/abi, the hostile daemon, the
 * allocation failures, the stress test and the capture round trip. The
 * table test (tests/abi/exported_ops_test.cpp) holds it against fcp.h and
 * the library's symbol versions, so a function added to fcp.h without its
 * row, or a row without its function, fails the build or that test.
 *
 * C99 and C++: the abi tests compile it as both.
 */
#ifndef FCP_TESTS_EXPORTED_OPS_H
#define FCP_TESTS_EXPORTED_OPS_H

#include <stddef.h>
#include <stdint.h>

#include "fcp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a call does (the flags column). */
#define FCP_OP_ASKS 0x01u        /* exchanges with the daemon */
#define FCP_OP_PRINTS 0x02u      /* may print on standard output */
#define FCP_OP_CHANGES 0x04u     /* changes the daemon's state */
#define FCP_OP_ASKS_DEVICE 0x08u /* the daemon asks the device itself (capture --with-scsi) */
#define FCP_OP_DECODES 0x10u     /* reads an encoded message from the reply */
#define FCP_OP_WAITS_LONG 0x20u  /* waits the library's default timeout, longer than the rest */
#define FCP_OP_ANY_SIZE 0x40u    /* takes a reply of any size: a short one is no failure */
#define FCP_OP_SEVERAL                                           \
  0x80u /* after a good reply, asks again on the same connection \
           whatever that reply held */

/* What the function returns (the result column). */
enum fcp_op_result {
  FCP_RESULT_RC,   /* a result code */
  FCP_RESULT_NONE, /* nothing */
  FCP_RESULT_TEXT  /* a string, kept in fcp_op_out.text */
};

/* The arguments of the fcpdiag subcommand that shows what the function reads
 * of the daemon's state (the subcommand column). */
enum fcp_cmd_args {
  FCP_CMD_NONE,             /* none */
  FCP_CMD_PORT,             /* PORT */
  FCP_CMD_PORT_COUNT,       /* PORT COUNT */
  FCP_CMD_DEVICE,           /* PORT ALPA */
  FCP_CMD_DEVICE_ID,        /* DEVICE-ID */
  FCP_CMD_DEVICE_ID_LENGTH, /* DEVICE-ID [LENGTH] */
  FCP_CMD_TYPE_COUNT        /* COUNT */
};

/* What a suite calls with; each suite picks its own. */
typedef struct fcp_op_args {
  uint32_t port; /* a device: its port and AL_PA; the port of a debug control */
  uint8_t alpa;
  uint32_t device_id; /* a device by its id */
  int32_t show_port;  /* the port the displays and the data API's queries show */
  int32_t rls_count;  /* link error entries a display or fcpRlsListGet asks for */
  int32_t type_count; /* device type elements asked for (at most FCP_OP_MAX_TYPES) */
  int32_t event;      /* an event code */
  uint32_t iu_count;  /* IU records fcpIuRecordsGet offers room for */
  uint32_t log_max;   /* log entries fcpLogEntriesGet reads at most */
} fcp_op_args;

#define FCP_OP_MAX_TYPES 16
#define FCP_OP_MAX_LUN_BYTES 1024
/* The first elements of a data API list that are kept; its count is kept
 * whole. */
#define FCP_OP_MAX_DEVICES 8
#define FCP_OP_MAX_IUS 4
#define FCP_OP_MAX_RLS 16
#define FCP_OP_MAX_LOG 16

/* What a call handed back, as plain bytes (comparable with memcmp once the
 * call returned), and the records it reads from (key, entry). Zero it before
 * the call. */
typedef struct fcp_op_out {
  fcp_rls_data rls;
  uint32_t key; /* the cursor of a link error walk */
  fcp_rls_next_data next;
  uint8_t inq[256];
  uint8_t scsi[FCP_SCSI_INQUIRY_BUF_SIZE];
  uint32_t lun_len;
  uint8_t *lun_data; /* copied into luns and released when the call returns */
  uint8_t luns[FCP_OP_MAX_LUN_BYTES];
  fcp_dev_type types[FCP_OP_MAX_TYPES];
  fcp_log_entry entry; /* the entry a print is given */
  char text[64];
  /* The data API: a list the library allocated is copied into the array
   * beside it and released, as is each reply's copy of the bytes (bytes is
   * null again once the call returned). */
  fcp_port_info port_info;
  fcp_device_entry *device_list;
  uint32_t device_count;
  fcp_device_entry devices[FCP_OP_MAX_DEVICES];
  fcp_iu_record *iu_list;
  uint32_t iu_received;
  fcp_iu_record ius[FCP_OP_MAX_IUS];
  fcp_rls_entry *rls_list;
  uint32_t rls_received;
  fcp_rls_entry rls_entries[FCP_OP_MAX_RLS];
  fcp_log_entry *log_list;
  uint32_t log_count;
  uint32_t log_flags;
  fcp_log_entry log[FCP_OP_MAX_LOG];
  fcp_log_entry log_next; /* the entry fcpLogGetNext fetched */
  uint32_t log_at_end;
  fcp_reply reply;      /* the exchange a query reports */
  fcp_reply list_reply; /* fcpRlsTableGet's second one, the list's */
} fcp_op_out;

/*
 * The table. Columns:
 *   name, symbol version,
 *   return type, parameter types (the signature fcp.h must keep),
 *   result, the call's arguments (from a: fcp_op_args, o: fcp_op_out),
 *   flags,
 *   the result of a failed exchange, of a reply cut short (0 for one of
 *     FCP_OP_ANY_SIZE, which takes it), and when memory runs out (0, 0 and 0
 *     for a function without a result code),
 *   the fcpdiag subcommand that shows what it reads (0 for one that changes
 *     the daemon's state or reads none of it), that subcommand's arguments.
 * A new function is one row here.
 */
/* clang-format off */
#define FCP_EXPORTED_OPS(X) \
  X(fcpRlsGet,           "FCP_1",   int,          (uint32_t, uint8_t, fcp_rls_data *),                               RC,   (a->port, a->alpa, &o->rls),                                               FCP_OP_ASKS,                                                           3,                3,                3,             "rls-get",      FCP_CMD_DEVICE) \
  X(fcpRlsGetNext,       "FCP_1",   int,          (uint32_t *, fcp_rls_next_data *),                                 RC,   (&o->key, &o->next),                                                       FCP_OP_ASKS,                                                           3,                3,                3,             "rls-walk",     FCP_CMD_NONE) \
  X(fcpRlsShow,          "FCP_1",   void,         (int32_t),                                                         NONE, (a->show_port),                                                            FCP_OP_ASKS | FCP_OP_PRINTS,                                           0,                0,                0,             "rls-show",     FCP_CMD_PORT) \
  X(fcpRlsDbgInfoShow,   "FCP_1",   void,         (int32_t, int32_t),                                                NONE, (a->show_port, a->rls_count),                                              FCP_OP_ASKS | FCP_OP_PRINTS,                                           0,                0,                0,             "rls-dbg",      FCP_CMD_PORT_COUNT) \
  X(fcpGetInqData,       "FCP_1",   int,          (uint32_t, void *, uint32_t),                                      RC,   (a->device_id, o->inq, sizeof o->inq),                                     FCP_OP_ASKS,                                                           -1,               -1,               -1,            "inquiry",      FCP_CMD_DEVICE_ID_LENGTH) \
  X(fcpGetScsiInquiry,   "FCP_1",   int,          (uint32_t, uint32_t, void *),                                      RC,   (a->port, a->alpa, o->scsi),                                               FCP_OP_ASKS | FCP_OP_ASKS_DEVICE | FCP_OP_ANY_SIZE,                    -1,               0,                -1,            "scsi-inquiry", FCP_CMD_DEVICE) \
  X(fcpReportLuns,       "FCP_1",   int,          (uint32_t, uint32_t *, uint8_t **),                                RC,   (a->device_id, &o->lun_len, &o->lun_data),                                 FCP_OP_ASKS | FCP_OP_ASKS_DEVICE | FCP_OP_DECODES | FCP_OP_WAITS_LONG, -1,               -1,               -3,            "report-luns",  FCP_CMD_DEVICE_ID) \
  X(fcpGetDevTypes,      "FCP_1",   int,          (fcp_dev_type *, int32_t),                                         RC,   (o->types, a->type_count),                                                 FCP_OP_ASKS | FCP_OP_DECODES,                                          -1,               -1,               -1,            "dev-types",    FCP_CMD_TYPE_COUNT) \
  X(fcpLogEnab,          "FCP_1",   int,          (uint32_t),                                                        RC,   (1),                                                                       FCP_OP_ASKS | FCP_OP_CHANGES | FCP_OP_ANY_SIZE,                        -1,               0,                -1,            0,              FCP_CMD_NONE) \
  X(fcpLogDisab,         "FCP_1",   int,          (uint32_t),                                                        RC,   (1),                                                                       FCP_OP_ASKS | FCP_OP_CHANGES | FCP_OP_ANY_SIZE,                        -1,               0,                -1,            0,              FCP_CMD_NONE) \
  X(fcpLogClear,         "FCP_1",   void,         (void),                                                            NONE, (),                                                                        FCP_OP_ASKS | FCP_OP_PRINTS | FCP_OP_CHANGES,                          0,                0,                0,             0,              FCP_CMD_NONE) \
  X(fcpLogShow,          "FCP_1",   void,         (void),                                                            NONE, (),                                                                        FCP_OP_ASKS | FCP_OP_PRINTS | FCP_OP_SEVERAL,                          0,                0,                0,             "log-show",     FCP_CMD_NONE) \
  X(fcpPrintLogEntry,    "FCP_1",   void,         (const fcp_log_entry *),                                           NONE, (&o->entry),                                                               FCP_OP_PRINTS,                                                         0,                0,                0,             0,              FCP_CMD_NONE) \
  X(fcpEventStr,         "FCP_1",   const char *, (int32_t),                                                         TEXT, (a->event),                                                                0,                                                                     0,                0,                0,             0,              FCP_CMD_NONE) \
  X(fcpProbeShow,        "FCP_1",   void,         (int32_t),                                                         NONE, (a->show_port),                                                            FCP_OP_ASKS | FCP_OP_PRINTS,                                           0,                0,                0,             "probe-show",   FCP_CMD_PORT) \
  X(fcpPortInfoShow,     "FCP_1",   void,         (int32_t),                                                         NONE, (a->show_port),                                                            FCP_OP_ASKS | FCP_OP_PRINTS,                                           0,                0,                0,             "port-info",    FCP_CMD_PORT) \
  X(fcpPortDbgCtrl,      "FCP_1",   void,         (int32_t, int32_t),                                                NONE, (a->port, 1),                                                              FCP_OP_ASKS | FCP_OP_PRINTS | FCP_OP_CHANGES,                          0,                0,                0,             0,              FCP_CMD_NONE) \
  X(fcpProbeStatusGet,   "FCP_1.1", int,          (int32_t, fcp_port_info *, fcp_reply *),                           RC,   (a->show_port, &o->port_info, &o->reply),                                  FCP_OP_ASKS,                                                           FCP_ERR_EXCHANGE, FCP_ERR_SIZE,     FCP_ERR_NOMEM, 0,              FCP_CMD_NONE) \
  X(fcpPortInfoGet,      "FCP_1.1", int,          (int32_t, fcp_port_info *, fcp_reply *),                           RC,   (a->show_port, &o->port_info, &o->reply),                                  FCP_OP_ASKS,                                                           FCP_ERR_EXCHANGE, FCP_ERR_SIZE,     FCP_ERR_NOMEM, 0,              FCP_CMD_NONE) \
  X(fcpDeviceEntriesGet, "FCP_1.1", int,          (int32_t, fcp_device_entry **, uint32_t *, fcp_reply *),           RC,   (a->show_port, &o->device_list, &o->device_count, &o->reply),              FCP_OP_ASKS | FCP_OP_DECODES,                                          FCP_ERR_EXCHANGE, FCP_ERR_EXCHANGE, FCP_ERR_NOMEM, 0,              FCP_CMD_NONE) \
  X(fcpIuRecordsGet,     "FCP_1.1", int,          (int32_t, uint32_t, fcp_iu_record **, uint32_t *, fcp_reply *),    RC,   (a->show_port, a->iu_count, &o->iu_list, &o->iu_received, &o->reply),      FCP_OP_ASKS | FCP_OP_ANY_SIZE,                                         FCP_ERR_EXCHANGE, 0,                FCP_ERR_NOMEM, 0,              FCP_CMD_NONE) \
  X(fcpRlsTableGet,      "FCP_1.1", int,          (int32_t, fcp_rls_entry **, uint32_t *, fcp_reply *, fcp_reply *), RC,   (a->show_port, &o->rls_list, &o->rls_received, &o->reply, &o->list_reply), FCP_OP_ASKS,                                                           FCP_ERR_EXCHANGE, FCP_ERR_SIZE,     FCP_ERR_NOMEM, 0,              FCP_CMD_NONE) \
  X(fcpRlsListGet,       "FCP_1.1", int,          (int32_t, int32_t, fcp_rls_entry **, uint32_t *, fcp_reply *),     RC,   (a->show_port, a->rls_count, &o->rls_list, &o->rls_received, &o->reply),   FCP_OP_ASKS | FCP_OP_ANY_SIZE,                                         FCP_ERR_EXCHANGE, 0,                FCP_ERR_NOMEM, 0,              FCP_CMD_NONE) \
  X(fcpLogGetNext,       "FCP_1.1", int,          (const uint32_t *, fcp_log_entry *, uint32_t *, fcp_reply *),      RC,   (NULL, &o->log_next, &o->log_at_end, &o->reply),                           FCP_OP_ASKS,                                                           FCP_ERR_EXCHANGE, FCP_ERR_SIZE,     FCP_ERR_NOMEM, 0,              FCP_CMD_NONE) \
  X(fcpLogEntriesGet,    "FCP_1.1", int,          (uint32_t, fcp_log_entry **, uint32_t *, uint32_t *, fcp_reply *), RC,   (a->log_max, &o->log_list, &o->log_count, &o->log_flags, &o->reply),       FCP_OP_ASKS | FCP_OP_SEVERAL,                                          FCP_ERR_EXCHANGE, FCP_ERR_SIZE,     FCP_ERR_NOMEM, 0,              FCP_CMD_NONE)
/* clang-format on */

typedef struct fcp_op {
  const char *name;
  const char *version;
  enum fcp_op_result result;
  unsigned flags;
  int failure;     /* result of a failed exchange */
  int short_reply; /* result of a reply cut short (not for FCP_OP_ANY_SIZE) */
  int no_memory;   /* result when an allocation fails */
  const char *subcommand;
  enum fcp_cmd_args cmd_args;
  /* Calls the function with a's arguments into o (zeroed before); its
   * result code, 0 for the others. Releases what the library handed out. */
  int (*call)(const fcp_op_args *a, fcp_op_out *o);
} fcp_op;

/* The rows in table order. */
extern const fcp_op fcp_ops[];
extern const size_t fcp_op_count;

#ifdef __cplusplus
}
#endif

#endif /* FCP_TESTS_EXPORTED_OPS_H */
