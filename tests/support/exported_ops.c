/* SPDX-License-Identifier: Apache-2.0 */
/* The rows of FCP_EXPORTED_OPS as data and calls, in C: the C caller of
 * tests/abi runs them through fcp.h's C declarations. */
#include "exported_ops.h"

#include <stdlib.h>
#include <string.h>

/* What the call handed back, made plain bytes: the LUN data the library
 * allocated copied into the record and released, a string copied. */
static void keep(fcp_op_out *o, const char *text) {
  if (o->lun_data != NULL) {
    size_t n = o->lun_len < sizeof o->luns ? o->lun_len : sizeof o->luns;
    memcpy(o->luns, o->lun_data, n);
    free(o->lun_data);
    o->lun_data = NULL;
  }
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

#define X(name, version, ret, params, result, args, flags, failure, no_memory, subcommand, \
          cmd_args)                                                                        \
  {#name,      version,  FCP_RESULT_##result, flags, failure, no_memory,                   \
   subcommand, cmd_args, call_##name},
const fcp_op fcp_ops[] = {FCP_EXPORTED_OPS(X)};
#undef X

const size_t fcp_op_count = sizeof fcp_ops / sizeof fcp_ops[0];
