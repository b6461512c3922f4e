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

// digits is the least number of hex digits, padded with zeros: hexLabel(0x1, 2) gives "0x01" and
// hexLabel(0xa1b2, 6) gives "0x00a1b2". A 32-bit value needs at most 11 bytes with its end mark,
// so text has room.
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

// Puts the value in the member that belongs to the family's type. A type other than Counter is
// written as a gauge, so a histogram or summary would need a branch of its own here.
void add(MetricFamily *f, Labels labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f->type == MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f->metric.push_back(std::move(m));
}

// Indexed by the same k as DeviceSample::counters, so the order here must stay that of the comment
// there: link failure first, invalid CRC last. Swapping two rows would serve one counter under the
// other's name.
const struct {
  const char *name;
  const char *help;
} kLinkCounters[fcp_proto::kRlsCounterCount] = {
    {"fcp_link_failure_total",
     "Link failures of the device (Link Error Status Block), as of the last collection."},
    {"fcp_loss_of_sync_total",
     "Losses of synchronization of the device, as of the last collection."},
    {"fcp_loss_of_signal_total", "Losses of signal of the device, as of the last collection."},
    {"fcp_primitive_seq_protocol_error_total",
     "Primitive sequence protocol errors of the device, as of the last collection."},
    {"fcp_invalid_tx_words_total",
     "Invalid transmission words (bad words) of the device, as of the last collection."},
    {"fcp_invalid_crc_total", "Invalid CRCs of the device, as of the last collection."},
};

}  // namespace

// Builds the list in a fixed order: what the exporter knows of itself, then the switch and the
// collection, then devices, then ports. It only reads its arguments.
std::vector<MetricFamily> families(const Target &target, const Collection &c,
                                   const Serving &serving) {
  // Empty over HTTP, so a series built from sw alone then has no labels.
  const Labels sw =
      serving.textfile ? Labels{{"node", target.node}, {"switch", target.switch_}} : Labels{};
  // Puts the node and switch labels, if there are any, ahead of a series' own. It works on a copy,
  // so sw stays as it is for the next series.
  auto with = [&sw](Labels more) {
    Labels l = sw;
    l.insert(l.end(), more.begin(), more.end());
    return l;
  };
  std::vector<MetricFamily> out;

  MetricFamily build =
      family("fcp_exporter_build_info",
             "1, with the version and the commit of the exporter as labels.", MetricType::Gauge);
  // These labels do not go through sw: the build info has no node or switch label, with --textfile
  // either.
  add(&build, {{"version", serving.version}, {"revision", serving.revision}}, 1);
  out.push_back(std::move(build));
  if (serving.interval_seconds > 0) {
    MetricFamily interval = family(
        "fcp_collection_interval_seconds",
        "Seconds from the start of one collection to the next (--interval).", MetricType::Gauge);
    add(&interval, sw, serving.interval_seconds);
    out.push_back(std::move(interval));
  }
  // Before the first collection has ended there is nothing to say about the
  // daemon: fcp_up is absent rather than 0.
  if (!serving.collected)
    return out;

  // The domain of the switch: the top byte of its devices' addresses.
  std::string domain;
  // For the address 0x0a1b2c the shift leaves 0x0a, so the label is "10". The first device stands
  // for the whole switch; with no devices the label is empty.
  if (!c.devices.empty())
    domain = std::to_string(c.devices.front().fc_address >> 16 & 0xff);
  MetricFamily switch_info =
      family("fcp_switch_info", "1, with the node, logical switch and domain of the switch.",
             MetricType::Gauge);
  // Node and switch are named here in both modes. Going through with() would give the series each
  // of them twice under --textfile.
  add(&switch_info, {{"node", target.node}, {"switch", target.switch_}, {"domain", domain}}, 1);
  out.push_back(std::move(switch_info));

  MetricFamily up =
      family("fcp_up", "1 when the daemon answered every exchange of the last collection, else 0.",
             MetricType::Gauge);
  // A failed collection still gets the families below, filled with whatever ports and devices c
  // holds.
  add(&up, sw, c.up ? 1 : 0);
  out.push_back(std::move(up));
  MetricFamily duration =
      family("fcp_collection_duration_seconds", "Seconds the last collection from the daemon took.",
             MetricType::Gauge);
  add(&duration, sw, c.duration_seconds);
  out.push_back(std::move(duration));
  MetricFamily when = family("fcp_last_collection_timestamp_seconds",
                             "Unix time at which the last collection ended.", MetricType::Gauge);
  add(&when, sw, serving.last_collection_unix_seconds);
  out.push_back(std::move(when));

  // Counters are the outer loop and devices the inner one because a family must hold all its
  // series: the text format wants the lines of one metric name together.
  for (size_t k = 0; k < fcp_proto::kRlsCounterCount; ++k) {
    MetricFamily f = family(kLinkCounters[k].name, kLinkCounters[k].help, MetricType::Counter);
    for (const DeviceSample &d : c.devices)
      add(&f, with({{"port", std::to_string(d.port)}, {"alpa", hexLabel(d.alpa, 2)}}),
          d.counters[k]);
    out.push_back(std::move(f));
  }

  MetricFamily info =
      family("fcp_device_info",
             "1 for each device of the last collection, with its address and stored INQUIRY data "
             "(empty where the daemon has none) as labels.",
             MetricType::Gauge);
  for (const DeviceSample &d : c.devices) {
    Labels l = with({{"port", std::to_string(d.port)},
                     {"alpa", hexLabel(d.alpa, 2)},
                     {"fc_address", hexLabel(d.fc_address, 6)}});
    // Without INQUIRY data the labels are left off. Prometheus treats a missing label as an empty
    // one, so queries see the same thing.
    if (d.has_inquiry) {
      l.push_back({"vendor", d.vendor});
      l.push_back({"product", d.product});
      l.push_back({"revision", d.revision});
      l.push_back({"device_type", hexLabel(d.device_type, 2)});
      l.push_back({"device_type_name", d.device_type_name});
    }
    add(&info, std::move(l), 1);
  }
  out.push_back(std::move(info));

  MetricFamily port_info =
      family("fcp_port_info", "1 for each port of the last collection, with its type as a label.",
             MetricType::Gauge);
  for (const PortSample &p : c.ports)
    add(&port_info, with({{"port", std::to_string(p.port)}, {"port_type", p.type}}), 1);
  out.push_back(std::move(port_info));

  // One row of the table below. needs_record leaves out ports whose counters were never filled in;
  // field says which PortSample member to read, and a null field stands for the online flag, which
  // is a bool and so cannot be pointed to by this type.
  struct PortMetric {
    const char *name;
    const char *help;
    MetricType type;
    bool needs_record;
    uint16_t PortSample::*field;
  };
  const PortMetric port_metrics[] = {
      {"fcp_port_online", "1 when the port record of the last collection says the port is online.",
       MetricType::Gauge, false, nullptr},
      {"fcp_port_nodes_probed", "Nodes probed on the port, as of the last collection.",
       MetricType::Gauge, true, &PortSample::nodes_probed},
      {"fcp_port_plogi_total", "Successful PLOGIs on the port, as of the last collection.",
       MetricType::Counter, true, &PortSample::plogis},
      {"fcp_port_prli_total", "Successful PRLIs on the port, as of the last collection.",
       MetricType::Counter, true, &PortSample::prlis},
      {"fcp_port_inquiry_total", "Successful INQUIRies on the port, as of the last collection.",
       MetricType::Counter, true, &PortSample::inquiries},
      {"fcp_port_logo_total", "Successful LOGOs on the port, as of the last collection.",
       MetricType::Counter, true, &PortSample::logos},
      {"fcp_port_outstanding_ius",
       "Outstanding information units of the port, as of the last collection.", MetricType::Gauge,
       true, &PortSample::outstanding_ius},
  };
  for (const PortMetric &pm : port_metrics) {
    MetricFamily f = family(pm.name, pm.help, pm.type);
    for (const PortSample &p : c.ports) {
      // No series rather than a 0: the members still hold their defaults here, and Prometheus
      // would take a counter that fell to 0 for a reset. fcp_port_online is served for such a port
      // all the same.
      if (pm.needs_record && !p.has_record)
        continue;
      add(&f, with({{"port", std::to_string(p.port)}}),
          pm.field == nullptr ? (p.online ? 1 : 0) : p.*pm.field);
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string exposition(const std::vector<MetricFamily> &families) {
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace fcpexporter
