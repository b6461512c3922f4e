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
  int32_t show_port;  /* the port the displays show */
  int32_t rls_count;  /* link error entries a display asks for */
  int32_t type_count; /* device type elements asked for (at most FCP_OP_MAX_TYPES) */
  int32_t event;      /* an event code */
} fcp_op_args;

#define FCP_OP_MAX_TYPES 16
#define FCP_OP_MAX_LUN_BYTES 1024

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
} fcp_op_out;

/*
 * The table. Columns:
 *   name, symbol version,
 *   return type, parameter types (the signature fcp.h must keep),
 *   result, the call's arguments (from a: fcp_op_args, o: fcp_op_out),
 *   flags,
 *   the result of a failed exchange, the result when memory runs out
 *     (0 and 0 for a function without a result code),
 *   the fcpdiag subcommand that shows what it reads (0 for one that changes
 *     the daemon's state or reads none of it), that subcommand's arguments.
 * A new function is one row here.
 */
/* clang-format off */
#define FCP_EXPORTED_OPS(X) \
  X(fcpRlsGet,         "FCP_1", int,          (uint32_t, uint8_t, fcp_rls_data *),  RC,   (a->port, a->alpa, &o->rls),                      FCP_OP_ASKS,                                        3,  3,  "rls-get",      FCP_CMD_DEVICE) \
  X(fcpRlsGetNext,     "FCP_1", int,          (uint32_t *, fcp_rls_next_data *),    RC,   (&o->key, &o->next),                              FCP_OP_ASKS,                                        3,  3,  "rls-walk",     FCP_CMD_NONE) \
  X(fcpRlsShow,        "FCP_1", void,         (int32_t),                            NONE, (a->show_port),                                   FCP_OP_ASKS | FCP_OP_PRINTS,                        0,  0,  "rls-show",     FCP_CMD_PORT) \
  X(fcpRlsDbgInfoShow, "FCP_1", void,         (int32_t, int32_t),                   NONE, (a->show_port, a->rls_count),                     FCP_OP_ASKS | FCP_OP_PRINTS,                        0,  0,  "rls-dbg",      FCP_CMD_PORT_COUNT) \
  X(fcpGetInqData,     "FCP_1", int,          (uint32_t, void *, uint32_t),         RC,   (a->device_id, o->inq, sizeof o->inq),            FCP_OP_ASKS,                                        -1, -1, "inquiry",      FCP_CMD_DEVICE_ID_LENGTH) \
  X(fcpGetScsiInquiry, "FCP_1", int,          (uint32_t, uint32_t, void *),         RC,   (a->port, a->alpa, o->scsi),                      FCP_OP_ASKS | FCP_OP_ASKS_DEVICE | FCP_OP_ANY_SIZE, -1, -1, "scsi-inquiry", FCP_CMD_DEVICE) \
  X(fcpReportLuns,     "FCP_1", int,          (uint32_t, uint32_t *, uint8_t **),   RC,   (a->device_id, &o->lun_len, &o->lun_data),        FCP_OP_ASKS | FCP_OP_ASKS_DEVICE | FCP_OP_DECODES | FCP_OP_WAITS_LONG, -1, -3, "report-luns", FCP_CMD_DEVICE_ID) \
  X(fcpGetDevTypes,    "FCP_1", int,          (fcp_dev_type *, int32_t),            RC,   (o->types, a->type_count),                        FCP_OP_ASKS | FCP_OP_DECODES,                       -1, -1, "dev-types",    FCP_CMD_TYPE_COUNT) \
  X(fcpLogEnab,        "FCP_1", int,          (uint32_t),                           RC,   (1),                                              FCP_OP_ASKS | FCP_OP_CHANGES | FCP_OP_ANY_SIZE,     -1, -1, 0,              FCP_CMD_NONE) \
  X(fcpLogDisab,       "FCP_1", int,          (uint32_t),                           RC,   (1),                                              FCP_OP_ASKS | FCP_OP_CHANGES | FCP_OP_ANY_SIZE,     -1, -1, 0,              FCP_CMD_NONE) \
  X(fcpLogClear,       "FCP_1", void,         (void),                               NONE, (),                                               FCP_OP_ASKS | FCP_OP_PRINTS | FCP_OP_CHANGES,       0,  0,  0,              FCP_CMD_NONE) \
  X(fcpLogShow,        "FCP_1", void,         (void),                               NONE, (),                                               FCP_OP_ASKS | FCP_OP_PRINTS,                        0,  0,  "log-show",     FCP_CMD_NONE) \
  X(fcpPrintLogEntry,  "FCP_1", void,         (const fcp_log_entry *),              NONE, (&o->entry),                                      FCP_OP_PRINTS,                                      0,  0,  0,              FCP_CMD_NONE) \
  X(fcpEventStr,       "FCP_1", const char *, (int32_t),                            TEXT, (a->event),                                       0,                                                  0,  0,  0,              FCP_CMD_NONE) \
  X(fcpProbeShow,      "FCP_1", void,         (int32_t),                            NONE, (a->show_port),                                   FCP_OP_ASKS | FCP_OP_PRINTS,                        0,  0,  "probe-show",   FCP_CMD_PORT) \
  X(fcpPortInfoShow,   "FCP_1", void,         (int32_t),                            NONE, (a->show_port),                                   FCP_OP_ASKS | FCP_OP_PRINTS,                        0,  0,  "port-info",    FCP_CMD_PORT) \
  X(fcpPortDbgCtrl,    "FCP_1", void,         (int32_t, int32_t),                   NONE, (a->port, 1),                                     FCP_OP_ASKS | FCP_OP_PRINTS | FCP_OP_CHANGES,       0,  0,  0,              FCP_CMD_NONE)
/* clang-format on */

typedef struct fcp_op {
  const char *name;
  const char *version;
  enum fcp_op_result result;
  unsigned flags;
  int failure;   /* result of a failed exchange */
  int no_memory; /* result when an allocation fails */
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
