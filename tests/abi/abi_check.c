/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A C99 caller of libfcp, linked against the shared library and a platform
 * written in C: every exported function is called through the C declarations
 * of fcp.h, and what crosses the boundary (records, request bytes, the daemon
 * address) is checked from the C side.
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "abi_stub.h"
#include "exported_ops.h"
#include "fcp.h"

static int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

static void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static uint32_t get32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static void check_layouts(void) {
  CHECK(sizeof(fcp_rls_data) == 28);
  CHECK(sizeof(fcp_rls_next_data) == 16);
  CHECK(sizeof(fcp_log_entry) == FCP_LOG_ENTRY_SIZE);
  CHECK(offsetof(fcp_log_entry, msec) == 44);
  CHECK(offsetof(fcp_log_entry, fileLine) == 56);
  CHECK(offsetof(fcp_log_entry, cursor) == 80);
  CHECK(sizeof(fcp_dev_type) == 8);
  CHECK(sizeof(fcp_port_info) == FCP_PORT_INFO_SIZE);
  CHECK(offsetof(fcp_port_info, outstanding_ius) == 56);
  CHECK(offsetof(fcp_port_info, probing_tov) == 60);
  CHECK(offsetof(fcp_port_info, nodes_probed) == 76);
  CHECK(sizeof(fcp_rls_entry) == FCP_RLS_ENTRY_SIZE);
  CHECK(offsetof(fcp_rls_entry, link_fail) == 8);
  CHECK(offsetof(fcp_rls_entry, crc_err) == 28);
  CHECK(offsetof(fcp_device_entry, detail_text) == 8);
  CHECK(offsetof(fcp_device_entry, device_name) == 8 + FCP_DETAIL_TEXT_MAX + 1);
  CHECK(offsetof(fcp_iu_record, iu_apps_private) == FCP_IU_RECORD_BYTES);
  CHECK(sizeof(fcp_ipc_addr) == 32);
  /* Platform records whose words the switch's platform reads by position. */
  CHECK(offsetof(fcp_trace_module, level) == 8);
  CHECK(offsetof(fcp_info_block, inquiry_timeout_ms) == 8);
  if (sizeof(void *) == 4) {
    CHECK(offsetof(fcp_ipc_msg, payload) == 4);
    CHECK(offsetof(fcp_ipc_msg, length) == 8);
  }
}

/* A full reply crosses into the caller's record as native words, and the
 * request leaves in wire order to the daemon's address. */
static void check_rls_get_reply(void) {
  uint8_t reply[32];
  fcp_rls_data rls;
  uint32_t i;

  put32(reply, 0);
  for (i = 0; i < 7; i++) {
    put32(reply + 4 + 4 * i, 0x01020304u * (i + 1));
  }
  abi_stub.reply = reply;
  abi_stub.reply_len = sizeof reply;
  memset(&rls, 0, sizeof rls);

  CHECK(fcpRlsGet(0x11223344u, 0xef, &rls) == 0);
  for (i = 0; i < 7; i++) {
    CHECK(rls.word[i] == 0x01020304u * (i + 1));
  }
  CHECK(abi_stub.last_opcode == 1);
  CHECK(abi_stub.last_req_len == 5);
  CHECK(get32(abi_stub.last_req) == 0x11223344u);
  CHECK(abi_stub.last_req[4] == 0xef);
  CHECK(abi_stub.last_addr.node == ABI_STUB_NODE);
  CHECK(abi_stub.last_addr.switch_num == ABI_STUB_SWITCH);
  CHECK(strcmp(abi_stub.last_addr.module_name, "FCPIPC") == 0);
  CHECK(abi_stub.traces > 0);
}

/* A whole port record crosses into fcp_port_info as native values, and its
 * bytes come back as they arrived. */
static void check_port_info_reply(void) {
  uint8_t reply[FCP_PORT_INFO_SIZE];
  fcp_port_info info;
  fcp_reply r;
  uint32_t i;

  for (i = 0; i < sizeof reply / 4; i++) {
    put32(reply + 4 * i, 0x01000000u + i);
  }
  abi_stub.reply = reply;
  abi_stub.reply_len = sizeof reply;
  CHECK(fcpProbeStatusGet(0x01020304, &info, &r) == FCP_OK);
  CHECK(abi_stub.last_opcode == 3);
  CHECK(get32(abi_stub.last_req) == 0x01020304u);
  CHECK(info.port_status == 0x01000000u);
  CHECK(info.data_entry_count == 0x01000001);
  CHECK(info.pmap[3] == 0x01000007u);
  CHECK(info.outstanding_ius == 0x0100); /* the high half of word 14 */
  CHECK(info.probing_tov == 0x0100000f);
  CHECK(info.nodes_probed == 0x0100); /* the high half of word 19 */
  CHECK(r.opcode == 3 && r.size == sizeof reply && r.bytes != NULL);
  CHECK(r.bytes != NULL && memcmp(r.bytes, reply, sizeof reply) == 0);
  free(r.bytes);
}

/* With every exchange failing, each query leaves the caller's storage alone;
 * bad arguments fail before any exchange. */
static void check_failing_queries(void) {
  fcp_rls_next_data next;
  uint32_t key = 42;
  uint8_t buf[8];
  uint32_t lun_len = 99;
  uint8_t *lun_data = buf;
  int before = abi_stub.ipc_calls;

  CHECK(fcpRlsGet(1, 2, NULL) == 2);
  CHECK(fcpRlsGetNext(NULL, &next) == -1);
  CHECK(abi_stub.ipc_calls == before);

  CHECK(fcpRlsGetNext(&key, &next) == 3);
  CHECK(key == 42);
  CHECK(fcpReportLuns(1, &lun_len, &lun_data) == -1);
  CHECK(lun_len == 0 && lun_data == NULL);
}

/* The data API over the same failing platform: the library's own result
 * codes, the platform's result in the reply, no list. */
static void check_failing_data_queries(void) {
  fcp_port_info info;
  fcp_reply r, r2;
  fcp_device_entry *entries = NULL;
  fcp_iu_record *ius = NULL;
  fcp_rls_entry *rls = NULL;
  fcp_log_entry entry, *log = NULL;
  uint32_t n = 99, flags = 99;

  CHECK(fcpProbeStatusGet(1, &info, &r) == FCP_ERR_EXCHANGE);
  CHECK(r.opcode == 3 && r.platform_result == -1 && r.bytes == NULL);
  CHECK(fcpPortInfoGet(1, &info, NULL) == FCP_ERR_EXCHANGE);
  CHECK(fcpDeviceEntriesGet(1, &entries, &n, &r) == FCP_ERR_EXCHANGE);
  CHECK(entries == NULL && n == 0 && r.opcode == 5);
  CHECK(fcpIuRecordsGet(1, 2, &ius, &n, &r) == FCP_ERR_EXCHANGE);
  CHECK(ius == NULL && n == 0 && r.capacity == 2 * FCP_IU_RECORD_BYTES);
  CHECK(fcpRlsTableGet(1, &rls, &n, &r, &r2) == FCP_ERR_EXCHANGE);
  CHECK(rls == NULL && r.opcode == 4 && r2.opcode == 0);
  CHECK(fcpRlsListGet(1, 3, &rls, &n, &r) == FCP_ERR_EXCHANGE);
  CHECK(rls == NULL && r.opcode == 6 && r.capacity == 3 * FCP_RLS_ENTRY_SIZE);
  CHECK(fcpLogGetNext(NULL, &entry, &n, &r) == FCP_ERR_EXCHANGE);
  CHECK(fcpLogEntriesGet(10, &log, &n, &flags, &r) == FCP_ERR_EXCHANGE);
  CHECK(log == NULL && n == 0 && flags == 0 && r.opcode == 12);
  CHECK(fcpLogEntriesGet(0, &log, &n, &flags, NULL) == FCP_ERR_ARG);
}

#define CHECK_OP(op, cond)                                                                     \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      fprintf(stderr, "%s:%d: %s: check failed: %s\n", __FILE__, __LINE__, (op)->name, #cond); \
      failures++;                                                                              \
    }                                                                                          \
  } while (0)

/* Every function of fcp.h through its C declaration, with every exchange
 * failing: a query gives its documented failure code after one call of the
 * IPC services; a display still reaches the platform; the rest never do. */
static void check_every_function(void) {
  fcp_op_args args;
  size_t i;

  memset(&args, 0, sizeof args);
  args.port = 1;
  args.alpa = 2;
  args.device_id = 1;
  args.show_port = 0;
  args.rls_count = 4;
  args.type_count = 4;
  args.event = 1;
  args.iu_count = 2;
  args.log_max = 10;
  for (i = 0; i < fcp_op_count; i++) {
    const fcp_op *op = &fcp_ops[i];
    fcp_op_out out;
    int before = abi_stub.ipc_calls;
    int rc;

    memset(&out, 0, sizeof out);
    rc = op->call(&args, &out);
    if ((op->flags & FCP_OP_ASKS) == 0) {
      CHECK_OP(op, abi_stub.ipc_calls == before);
    } else if (op->result == FCP_RESULT_RC) {
      CHECK_OP(op, rc == op->failure);
      CHECK_OP(op, abi_stub.ipc_calls == before + 1);
    } else {
      CHECK_OP(op, abi_stub.ipc_calls > before);
    }
  }
}

/* The functions without an exchange, on their own inputs. */
static void check_displays(void) {
  fcp_log_entry entry;
  int before;

  memset(&entry, 0, sizeof entry);
  entry.event = 1;
  before = abi_stub.ipc_calls;
  fcpPrintLogEntry(&entry);
  fcpPrintLogEntry(NULL);
  CHECK(abi_stub.ipc_calls == before);

  CHECK(fcpEventStr(1) != NULL && strcmp(fcpEventStr(1), "NA") != 0);
  CHECK(strcmp(fcpEventStr(0), "NA") == 0);
  CHECK(strcmp(fcpEventStr(-1), "NA") == 0);
}

int main(void) {
  check_layouts();
  check_rls_get_reply();
  check_port_info_reply();
  check_failing_queries();
  check_failing_data_queries();
  check_every_function();
  check_displays();
  fflush(stdout);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
