// SPDX-License-Identifier: Apache-2.0
// One collection: everything the exporter serves about its switch, read
// through the library's calls only (link status, the port record, the device
// entries, the stored INQUIRY data). No REPORT LUNS and no fresh INQUIRY: a
// collection reaches the daemon, never the devices.
#ifndef FCP_EXPORTER_COLLECT_H
#define FCP_EXPORTER_COLLECT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fcpexporter {

struct PortSample {
  uint32_t port = 0;
  std::string type;  // "F_Port", "L_Port" or "other"
  bool online = false;
  bool has_record = false;  // the counters below came in a whole port record
  uint16_t nodes_probed = 0;
  uint16_t plogis = 0;
  uint16_t prlis = 0;
  uint16_t inquiries = 0;
  uint16_t logos = 0;
  uint16_t outstanding_ius = 0;
};

struct DeviceSample {
  uint32_t port = 0;
  uint8_t alpa = 0;
  uint32_t fc_address = 0;
  // Link failure, loss of sync, loss of signal, primitive sequence protocol
  // error, invalid transmission word, invalid CRC.
  uint32_t counters[6] = {};
  bool has_inquiry = false;
  std::string vendor, product, revision;  // escaped, blanks trimmed
  unsigned device_type = 0;
  std::string device_type_name;
};

// The devices a port's series come from, at most: an arbitrated loop has
// 127 addresses, so more are a daemon's fault, cut here rather than served.
constexpr size_t kMaxDevicesPerPort = 128;

struct Collection {
  bool up = false;      // every exchange of the collection was answered
  std::string failure;  // why not, for the log
  // What the collection left out (a device listed twice, devices past the
  // cap), for the log: each text once.
  std::vector<std::string> notes;
  double duration_seconds = 0;
  std::chrono::steady_clock::time_point finished;
  std::vector<PortSample> ports;
  std::vector<DeviceSample> devices;
};

// Collects from the daemon of this node and switch (the platform's): the
// ports given, or by the scan rule of ports.h when none are.
Collection collect(const std::optional<std::vector<uint32_t>> &ports);

}  // namespace fcpexporter

#endif  // FCP_EXPORTER_COLLECT_H
