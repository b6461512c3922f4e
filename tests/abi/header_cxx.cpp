// SPDX-License-Identifier: Apache-2.0
// fcp.h as a C++ caller sees it: it compiles under -pedantic, its records keep
// the C layout, and every function keeps the signature the ABI fixes.
#include "fcp.h"

#include "exported_ops.h"

#include <cstddef>
#include <type_traits>

#define FCP_SAME_TYPE(fn, type) \
  static_assert(std::is_same<decltype(&fn), type>::value, #fn " changed its signature")

// The signatures are the table's: every function of fcp.h has its row there.
#define FCP_SIGNATURE_OF(name, version, ret, params, ...) FCP_SAME_TYPE(name, ret(*) params);
FCP_EXPORTED_OPS(FCP_SIGNATURE_OF)

static_assert(sizeof(fcp_rls_data) == 28, "fcp_rls_data");
static_assert(sizeof(fcp_rls_next_data) == 16, "fcp_rls_next_data");
static_assert(offsetof(fcp_log_entry, msec) == 44, "fcp_log_entry.msec");
static_assert(offsetof(fcp_log_entry, cursor) == 80, "fcp_log_entry.cursor");
static_assert(sizeof(fcp_dev_type) == 8, "fcp_dev_type");
static_assert(std::is_standard_layout<fcp_log_entry>::value, "fcp_log_entry is a C record");
static_assert(offsetof(fcp_port_info, outstanding_ius) == 56, "fcp_port_info.outstanding_ius");
static_assert(offsetof(fcp_port_info, probing_tov) == 60, "fcp_port_info.probing_tov");
static_assert(offsetof(fcp_port_info, nodes_probed) == 76, "fcp_port_info.nodes_probed");
static_assert(offsetof(fcp_rls_entry, link_fail) == 8, "fcp_rls_entry.link_fail");
static_assert(offsetof(fcp_rls_entry, crc_err) == 28, "fcp_rls_entry.crc_err");
static_assert(offsetof(fcp_device_entry, detail_text) == 8, "fcp_device_entry.detail_text");
static_assert(offsetof(fcp_iu_record, iu_apps_private) == 116, "fcp_iu_record.iu_apps_private");
static_assert(std::is_standard_layout<fcp_reply>::value, "fcp_reply is a C record");
