// SPDX-License-Identifier: Apache-2.0
// The process_* metrics every Prometheus client library serves, read from
// /proc/self as they do.
#ifndef FCP_EXPORTER_PROCESS_METRICS_H
#define FCP_EXPORTER_PROCESS_METRICS_H

#include <vector>

#include <prometheus/metric_family.h>

namespace fcpexporter {

// Appends process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds; a value that cannot be read is left out.
void addProcessFamilies(std::vector<prometheus::MetricFamily> *out);

}  // namespace fcpexporter

#endif  // FCP_EXPORTER_PROCESS_METRICS_H
