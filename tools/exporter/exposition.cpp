// SPDX-License-Identifier: Apache-2.0
#include "exposition.h"

#include <cstdio>

#include <prometheus/text_serializer.h>

#include "fcp_proto.h"

namespace fcpexporter {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

using Labels = std::vector<ClientMetric::Label>;

std::string hexLabel(unsigned v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, v);
  return text;
}

MetricFamily family(const char *name, const char *help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

void add(MetricFamily *f, Labels labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f->type == MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f->metric.push_back(std::move(m));
}

const struct {
  const char *name;
  const char *help;
} kLinkCounters[fcp_proto::kRlsCounterCount] = {
    {"fcp_link_failure_total", "Link failures of the device (Link Error Status Block)."},
    {"fcp_loss_of_sync_total", "Losses of synchronization of the device."},
    {"fcp_loss_of_signal_total", "Losses of signal of the device."},
    {"fcp_primitive_seq_protocol_error_total", "Primitive sequence protocol errors of the device."},
    {"fcp_invalid_tx_words_total", "Invalid transmission words (bad words) of the device."},
    {"fcp_invalid_crc_total", "Invalid CRCs of the device."},
};

}  // namespace

std::vector<MetricFamily> families(const Target &target, const Collection &c, double age_seconds) {
  const Labels sw = {{"node", target.node}, {"switch", target.switch_}};
  std::vector<MetricFamily> out;

  MetricFamily up = family("fcp_up", "1 when the daemon answered the last collection, else 0.",
                           MetricType::Gauge);
  add(&up, sw, c.up ? 1 : 0);
  out.push_back(std::move(up));
  MetricFamily duration =
      family("fcp_scrape_duration_seconds", "Seconds the last collection from the daemon took.",
             MetricType::Gauge);
  add(&duration, sw, c.duration_seconds);
  out.push_back(std::move(duration));
  MetricFamily age =
      family("fcp_collection_age_seconds", "Seconds since the collection served here was complete.",
             MetricType::Gauge);
  add(&age, sw, age_seconds);
  out.push_back(std::move(age));

  for (size_t k = 0; k < fcp_proto::kRlsCounterCount; ++k) {
    MetricFamily f = family(kLinkCounters[k].name, kLinkCounters[k].help, MetricType::Counter);
    for (const DeviceSample &d : c.devices) {
      Labels l = sw;
      l.push_back({"port", std::to_string(d.port)});
      l.push_back({"alpa", hexLabel(d.alpa, 2)});
      l.push_back({"fc_address", hexLabel(d.fc_address, 6)});
      add(&f, std::move(l), d.counters[k]);
    }
    out.push_back(std::move(f));
  }

  MetricFamily info =
      family("fcp_device_info", "1 for each device, with its stored INQUIRY data as labels.",
             MetricType::Gauge);
  for (const DeviceSample &d : c.devices) {
    if (!d.has_inquiry)
      continue;
    Labels l = sw;
    l.push_back({"port", std::to_string(d.port)});
    l.push_back({"alpa", hexLabel(d.alpa, 2)});
    l.push_back({"fc_address", hexLabel(d.fc_address, 6)});
    l.push_back({"vendor", d.vendor});
    l.push_back({"product", d.product});
    l.push_back({"revision", d.revision});
    l.push_back({"device_type", hexLabel(d.device_type, 2)});
    l.push_back({"device_type_name", d.device_type_name});
    add(&info, std::move(l), 1);
  }
  out.push_back(std::move(info));

  struct PortMetric {
    const char *name;
    const char *help;
    MetricType type;
    bool needs_record;
    uint16_t PortSample::*field;
  };
  const PortMetric port_metrics[] = {
      {"fcp_port_online", "1 when the port record says the port is online.", MetricType::Gauge,
       false, nullptr},
      {"fcp_port_nodes_probed", "Nodes probed on the port.", MetricType::Gauge, true,
       &PortSample::nodes_probed},
      {"fcp_port_plogi_total", "Successful PLOGIs on the port.", MetricType::Counter, true,
       &PortSample::plogis},
      {"fcp_port_prli_total", "Successful PRLIs on the port.", MetricType::Counter, true,
       &PortSample::prlis},
      {"fcp_port_inquiry_total", "Successful INQUIRies on the port.", MetricType::Counter, true,
       &PortSample::inquiries},
      {"fcp_port_logo_total", "Successful LOGOs on the port.", MetricType::Counter, true,
       &PortSample::logos},
      {"fcp_port_outstanding_ius", "Outstanding information units of the port.", MetricType::Gauge,
       true, &PortSample::outstanding_ius},
  };
  for (const PortMetric &pm : port_metrics) {
    MetricFamily f = family(pm.name, pm.help, pm.type);
    for (const PortSample &p : c.ports) {
      if (pm.needs_record && !p.has_record)
        continue;
      Labels l = sw;
      l.push_back({"port", std::to_string(p.port)});
      l.push_back({"port_type", p.type});
      add(&f, std::move(l), pm.field == nullptr ? (p.online ? 1 : 0) : p.*pm.field);
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string exposition(const std::vector<MetricFamily> &families) {
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace fcpexporter
