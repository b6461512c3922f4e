// SPDX-License-Identifier: Apache-2.0
// A collection as Prometheus metric families: what /metrics serves and what
// --textfile writes.
#ifndef FCP_EXPORTER_EXPOSITION_H
#define FCP_EXPORTER_EXPOSITION_H

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "collect.h"

namespace fcpexporter {

struct Target {
  std::string node;  // decimal, as labels
  std::string switch_;
};

// age_seconds: how old the collection is at the time of serving.
std::vector<prometheus::MetricFamily> families(const Target &target, const Collection &c,
                                               double age_seconds);

// The text exposition format of families.
std::string exposition(const std::vector<prometheus::MetricFamily> &families);

}  // namespace fcpexporter

#endif  // FCP_EXPORTER_EXPOSITION_H
