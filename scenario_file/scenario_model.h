// SPDX-License-Identifier: Apache-2.0
// A switch's state as a scenario holds it: what the reader makes of a
// scenario file and what fcpd-sim answers from. Plain values; the schema
// (scenario_schema.h) says how each one is spelt in the file and its limits.
#ifndef SCENARIO_FILE_SCENARIO_MODEL_H
#define SCENARIO_FILE_SCENARIO_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fcp_records.h"
#include "scenario_schema.h"

namespace scenario_file {

struct RlsCounters {
  // Link Error Status Block order (fcp_proto::kRlsCounterNames).
  uint32_t link_fail = 0;
  uint32_t loss_sync = 0;
  uint32_t loss_sig = 0;
  uint32_t prtc_err = 0;
  uint32_t bad_word = 0;
  uint32_t crc_err = 0;
};

// How a counter moves: by rate_milli thousandths a second of the daemon's
// uptime and by per_request each time it is reported. Counters are 32-bit
// and wrap, as hardware counters do.
struct CounterMotion {
  uint64_t rate_milli = 0;
  uint32_t per_request = 0;
  bool moves() const { return rate_milli != 0 || per_request != 0; }
};

// When something is away, in milliseconds of uptime: from `from` for
// `length`, again every `every` when it is not 0.
struct Schedule {
  uint64_t from = 0;
  uint64_t length = 0;
  uint64_t every = 0;
  bool awayAt(uint64_t uptime_ms) const {
    if (uptime_ms < from) {
      return false;
    }
    uint64_t t = uptime_ms - from;
    return (every != 0 ? t % every : t) < length;
  }
};

struct Device {
  uint32_t device_id = 0;
  uint8_t alpa = 0;
  uint8_t status = fcp_proto::kEntryValid;
  bool on_loop = true;
  std::string detail;  // up to kMaxDetailLen characters
  std::string name;    // up to kMaxNameLen characters
  RlsCounters rls;
  std::array<CounterMotion, fcp_proto::kRlsCounterCount> motion{};  // in the order of RlsCounters
  std::optional<Schedule> away;                                     // off the loop meanwhile
  std::vector<uint8_t> inquiry;  // standard INQUIRY data; empty: none
  bool has_luns = false;
  std::vector<uint8_t> luns;  // whole kLunSize-byte LUN entries
  // A device that the daemon can talk to: a valid entry still on the loop.
  bool reachable() const { return status == fcp_proto::kEntryValid && on_loop; }
};

enum class PortKind { FPort, LPort, Other };

struct ProbeRecord {
  uint32_t port_status = 0;  // derived from the kind unless given
  std::optional<int32_t> data_entry_count;
  int32_t probestate = 0;
  std::array<uint32_t, fcp_proto::kPortInfoMapWords> pmap{};
  std::array<uint32_t, fcp_proto::kPortInfoMapWords> updatepmap{};
  std::optional<uint16_t> outstanding_ius;
  int32_t probing_tov = 0;
  uint16_t probing_count = 0;
  uint16_t probing_next = 0;
  uint16_t successful_plogis = 0;
  uint16_t successful_prlis = 0;
  uint16_t successful_inquiries = 0;
  uint16_t successful_logos = 0;
  std::optional<uint16_t> nodes_probed;
  uint32_t debug_flag = 0;  // the word at offset 48 until opcode 9 sets it
};

struct Port {
  uint32_t number = 0;
  PortKind kind = PortKind::Other;
  bool online = true;
  ProbeRecord probe;
  std::vector<std::array<uint8_t, fcp_proto::kIuRecordSize>> ius;
  std::vector<Device> devices;
  std::optional<Schedule> away;  // not present meanwhile
};

struct LogEntry {
  // sec, min, hour, mday, mon, year, wday, yday, isdst, gmtoff, zone
  std::array<int32_t, fcp_proto::kLogTimeStampWords> tm{};
  uint32_t msec = 0;
  int32_t event = 0;
  int32_t port = 0;
  uint32_t file_line = 0;
  std::array<uint32_t, fcp_proto::kLogEntryArgCount> args{};
};

enum class FaultAction { NoReply, Delay, ReplyBytes, Status, Garbage, Close, Answer };

struct Fault {
  int opcode = 0;
  std::optional<uint32_t> port;
  std::optional<uint32_t> alpa;       // opcodes 1 and 17 only
  std::optional<uint32_t> device_id;  // opcodes 2 and 18 only
  FaultAction action = FaultAction::NoReply;
  uint32_t delay_ms = 0;          // Delay
  uint32_t bytes = 0;             // ReplyBytes, Garbage
  int32_t status = 0;             // Status
  std::vector<uint8_t> raw;       // Answer: the reply, as it is sent
  uint32_t skip = 0;              // matching requests let through before it fires
  std::optional<uint32_t> times;  // how often it fires; unset: always
};

struct Scenario {
  std::string file;  // where it came from, for messages
  uint8_t domain = kDefaultDomain;
  std::vector<Port> ports;  // ascending port numbers
  bool log_enabled = true;  // "unknown" in the file is taken as on
  size_t log_capacity = kDefaultLogCapacity;
  std::vector<LogEntry> log;
  std::optional<std::vector<std::array<uint8_t, fcp_proto::kDevTypeSize>>> device_types;
  std::vector<Fault> faults;
};

// Builds standard INQUIRY data (36 bytes, 56 with a serial number).
std::vector<uint8_t> buildInquiry(uint8_t qualifier, uint8_t type, bool removable, uint8_t version,
                                  bool cmdque, const std::string &vendor,
                                  const std::string &product, const std::string &revision,
                                  const std::string &serial);

}  // namespace scenario_file

#endif  // SCENARIO_FILE_SCENARIO_MODEL_H
