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

// What the families say beside the collection itself.
struct Serving {
  // --textfile: node and switch label every series (several switches share
  // one node_exporter); over HTTP they are the target's labels and sit on
  // fcp_switch_info only.
  bool textfile = false;
  bool collected = true;  // false before the first collection has ended
  double last_collection_unix_seconds = 0;
  double interval_seconds = 0;  // exported when above 0
  std::string version;
  std::string revision;
};

std::vector<prometheus::MetricFamily> families(const Target &target, const Collection &c,
                                               const Serving &serving);

// The text exposition format of families.
std::string exposition(const std::vector<prometheus::MetricFamily> &families);

}  // namespace fcpexporter

#endif  // FCP_EXPORTER_EXPOSITION_H
