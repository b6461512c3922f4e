/* SPDX-License-Identifier: Apache-2.0 */
/* The rows of FCP_EXPORTED_OPS as data and calls, in C: the C caller of
 * tests/abi runs them through fcp.h's C declarations. */
#include "exported_ops.h"

#include <stdlib.h>
#include <string.h>

/* The first elements of a list the library allocated (as many as the array
 * room holds) copied into room, and the list released. */
#define FCP_OP_KEEP_LIST(list, count, room)                                                    \
  do {                                                                                         \
    if ((list) != NULL) {                                                                      \
      size_t n_ =                                                                              \
          (count) < sizeof(room) / sizeof(room)[0] ? (count) : sizeof(room) / sizeof(room)[0]; \
      memcpy((room), (list), n_ * sizeof(room)[0]);                                            \
      free(list);                                                                              \
      (list) = NULL;                                                                           \
    }                                                                                          \
  } while (0)

/* What the call handed back, made plain bytes: the LUN data and the lists the
 * library allocated copied into the record and released, the replies' copies
 * of their bytes released, a string copied. */
static void keep(fcp_op_out *o, const char *text) {
  if (o->lun_data != NULL) {
    size_t n = o->lun_len < sizeof o->luns ? o->lun_len : sizeof o->luns;
    memcpy(o->luns, o->lun_data, n);
    free(o->lun_data);
    o->lun_data = NULL;
  }
  FCP_OP_KEEP_LIST(o->device_list, o->device_count, o->devices);
  FCP_OP_KEEP_LIST(o->iu_list, o->iu_received, o->ius);
  FCP_OP_KEEP_LIST(o->rls_list, o->rls_received, o->rls_entries);
  FCP_OP_KEEP_LIST(o->log_list, o->log_count, o->log);
  free(o->reply.bytes);
  o->reply.bytes = NULL;
  free(o->list_reply.bytes);
  o->list_reply.bytes = NULL;
  if (text != NULL) {
    strncpy(o->text, text, sizeof o->text - 1);
  }
}

#define FCP_OP_CALL_RC(call) rc = call
#define FCP_OP_CALL_NONE(call) call
#define FCP_OP_CALL_TEXT(call) text = call

#define X(name, version, ret, params, result, args, ...)        \
  static int call_##name(const fcp_op_args *a, fcp_op_out *o) { \
    int rc = 0;                                                 \
    const char *text = NULL;                                    \
    (void)a;                                                    \
    FCP_OP_CALL_##result(name args);                            \
    keep(o, text);                                              \
    return rc;                                                  \
  }
FCP_EXPORTED_OPS(X)
#undef X

#define X(name, version, ret, params, result, args, flags, failure, short_reply, no_memory, \
          subcommand, cmd_args)                                                             \
  {#name,       version,   FCP_RESULT_##result, flags,    failure,                          \
   short_reply, no_memory, subcommand,          cmd_args, call_##name},
const fcp_op fcp_ops[] = {FCP_EXPORTED_OPS(X)};
#undef X

const size_t fcp_op_count = sizeof fcp_ops / sizeof fcp_ops[0];
