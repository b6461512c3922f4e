// SPDX-License-Identifier: Apache-2.0
// fcp.h as a C++ caller sees it: it compiles under -pedantic, its records keep
// the C layout, and every function keeps the signature the ABI fixes.
#include "fcp.h"

#include <cstddef>
#include <type_traits>

#define FCP_SAME_TYPE(fn, type) \
  static_assert(std::is_same<decltype(&fn), type>::value, #fn " changed its signature")

FCP_SAME_TYPE(fcpRlsGet, int (*)(uint32_t, uint8_t, fcp_rls_data *));
FCP_SAME_TYPE(fcpRlsGetNext, int (*)(uint32_t *, fcp_rls_next_data *));
FCP_SAME_TYPE(fcpGetInqData, int (*)(uint32_t, void *, uint32_t));
FCP_SAME_TYPE(fcpGetScsiInquiry, int (*)(uint32_t, uint32_t, void *));
FCP_SAME_TYPE(fcpReportLuns, int (*)(uint32_t, uint32_t *, uint8_t **));
FCP_SAME_TYPE(fcpGetDevTypes, int (*)(fcp_dev_type *, int32_t));
FCP_SAME_TYPE(fcpLogEnab, int (*)(uint32_t));
FCP_SAME_TYPE(fcpLogDisab, int (*)(uint32_t));
FCP_SAME_TYPE(fcpLogClear, void (*)());
FCP_SAME_TYPE(fcpLogShow, void (*)());
FCP_SAME_TYPE(fcpPrintLogEntry, void (*)(const fcp_log_entry *));
FCP_SAME_TYPE(fcpEventStr, const char *(*)(int32_t));
FCP_SAME_TYPE(fcpProbeShow, void (*)(int32_t));
FCP_SAME_TYPE(fcpPortInfoShow, void (*)(int32_t));
FCP_SAME_TYPE(fcpPortDbgCtrl, void (*)(int32_t, int32_t));
FCP_SAME_TYPE(fcpRlsShow, void (*)(int32_t));
FCP_SAME_TYPE(fcpRlsDbgInfoShow, void (*)(int32_t, int32_t));
FCP_SAME_TYPE(fcpProbeStatusGet, int (*)(int32_t, fcp_port_info *, fcp_reply *));
FCP_SAME_TYPE(fcpPortInfoGet, int (*)(int32_t, fcp_port_info *, fcp_reply *));
FCP_SAME_TYPE(fcpDeviceEntriesGet, int (*)(int32_t, fcp_device_entry **, uint32_t *, fcp_reply *));
FCP_SAME_TYPE(fcpIuRecordsGet,
              int (*)(int32_t, uint32_t, fcp_iu_record **, uint32_t *, fcp_reply *));
FCP_SAME_TYPE(fcpRlsTableGet,
              int (*)(int32_t, fcp_rls_entry **, uint32_t *, fcp_reply *, fcp_reply *));
FCP_SAME_TYPE(fcpRlsListGet, int (*)(int32_t, int32_t, fcp_rls_entry **, uint32_t *, fcp_reply *));
FCP_SAME_TYPE(fcpLogGetNext, int (*)(const uint32_t *, fcp_log_entry *, uint32_t *, fcp_reply *));
FCP_SAME_TYPE(fcpLogEntriesGet,
              int (*)(uint32_t, fcp_log_entry **, uint32_t *, uint32_t *, fcp_reply *));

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
