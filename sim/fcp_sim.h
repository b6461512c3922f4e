// SPDX-License-Identifier: Apache-2.0
// fcpd-sim's logic: a scenario (the switch the daemon pretends to serve) and
// the daemon that answers the library's requests from it. No I/O here: a
// request goes in, the reply comes out, so tests and fuzzers drive it
// directly and fcpd-sim's main only adds the socket server.
#ifndef FCP_SIM_H
#define FCP_SIM_H

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fcp_host_server.h"
#include "fcp_proto.h"

namespace fcpsim {

// Status words of the daemon's replies (the leading word, or the whole of a
// 4-byte reply): the protocol's.
using fcp_proto::kStatusBadRequest;
using fcp_proto::kStatusEndOfWalk;
using fcp_proto::kStatusNoData;
using fcp_proto::kStatusNoDevice;
using fcp_proto::kStatusOk;
using fcp_proto::kStatusTooLarge;
constexpr int32_t kStatusNoPort = fcp_proto::kStatusPortNotPresent;

// Record sizes on the wire.
using fcp_proto::kDataEntrySize;
using fcp_proto::kDevTypeSize;
using fcp_proto::kIuRecordSize;
using fcp_proto::kLogEntrySize;
using fcp_proto::kRlsEntrySize;
// REPORT LUNS parameter data: SCSI's layout, carried after the status word.
constexpr size_t kLunSize = 8;
constexpr size_t kLunHeaderSize = 8;
constexpr size_t kLunListLength = 0;

// Limits a scenario is checked against.
constexpr uint32_t kMaxPort = 255;
constexpr size_t kMaxLuns = 240;  // the REPORT LUNS answer fits the client's 2048 bytes
constexpr size_t kMaxInquiryLen = 255;
constexpr size_t kMaxLogCapacity = 1000000;
constexpr uint32_t kMaxInqDataLen = 65536;  // opcode 2's len

// Where the daemon's own log events say they come from.
constexpr uint32_t kSimScsiFile = 9;

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RlsCounters {
  // Link Error Status Block order.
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
  uint8_t status = 1;  // 1: a valid entry
  bool on_loop = true;
  std::string detail;  // up to 7 characters
  std::string name;    // up to 28 characters
  RlsCounters rls;
  std::array<CounterMotion, 6> motion{};  // in the order of RlsCounters
  std::optional<Schedule> away;           // off the loop meanwhile
  std::vector<uint8_t> inquiry;           // standard INQUIRY data; empty: none
  bool has_luns = false;
  std::vector<uint8_t> luns;  // whole 8-byte LUN entries
  // A device that the daemon can talk to: a valid entry still on the loop.
  bool reachable() const { return status == 1 && on_loop; }
};

enum class PortKind { FPort, LPort, Other };

struct ProbeRecord {
  uint32_t port_status = 0;  // derived from the kind unless given
  std::optional<int32_t> data_entry_count;
  int32_t probestate = 0;
  std::array<uint32_t, 4> pmap{};
  std::array<uint32_t, 4> updatepmap{};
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
  std::vector<std::array<uint8_t, kIuRecordSize>> ius;
  std::vector<Device> devices;
  std::optional<Schedule> away;  // not present meanwhile
};

struct LogEntry {
  std::array<int32_t, 11> tm{};  // sec, min, hour, mday, mon, year, wday, yday, isdst, gmtoff, zone
  uint32_t msec = 0;
  int32_t event = 0;
  int32_t port = 0;
  uint32_t file_line = 0;
  std::array<uint32_t, 5> args{};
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
  uint8_t domain = 1;
  std::vector<Port> ports;  // ascending port numbers
  bool log_enabled = true;  // "unknown" in the file is taken as on
  size_t log_capacity = 256;
  std::vector<LogEntry> log;
  std::optional<std::vector<std::array<uint8_t, kDevTypeSize>>> device_types;
  std::vector<Fault> faults;
};

// Parses a scenario; throws ScenarioError "FILE: /json/path: what is wrong".
Scenario parseScenario(const std::string &text, const std::string &file);
Scenario loadScenarioFile(const std::string &path);

// Builds standard INQUIRY data (36 bytes, 56 with a serial number).
std::vector<uint8_t> buildInquiry(uint8_t qualifier, uint8_t type, bool removable, uint8_t version,
                                  bool cmdque, const std::string &vendor,
                                  const std::string &product, const std::string &revision,
                                  const std::string &serial);

// Short name of an opcode, for the verbose log.
const char *opcodeName(int opcode);

class Daemon {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Time since the daemon started, for the counters and schedules that
  // follow it; by default a steady clock from construction.
  using Uptime = std::function<std::chrono::milliseconds()>;
  explicit Daemon(Scenario scenario, Clock clock = nullptr, Uptime uptime = nullptr);

  // Answers one request. Safe to call from several threads at once.
  fcphost::Response handle(const fcphost::Request &request);

  // Observers for tests.
  bool loggingEnabled() const;
  size_t logSize() const;

 private:
  struct Reply {
    std::vector<uint8_t> body;
    bool encode = false;
  };

  static size_t replySize(const Reply &r);  // as sent, with an encoded one's message
  // One handler per opcode, called with a body of the length the opcode's
  // descriptor gives; it returns the reply's bytes.
  using Body = std::vector<uint8_t>;
  using Handler = Body (Daemon::*)(const fcphost::Request &rq);
  struct HandlerSlot {
    int op;  // the opcode of the slot: its index in kHandlers
    Handler handler;
  };
  static const HandlerSlot kHandlers[fcp_proto::kOpcodeSlots];  // indexed by opcode
  Reply dispatch(const fcphost::Request &rq);
  Body portInfo(const fcphost::Request &rq);
  Body rlsGet(const fcphost::Request &rq);
  Body inqData(const fcphost::Request &rq);
  Body rlsCount(const fcphost::Request &rq);
  Body dataEntries(const fcphost::Request &rq);
  Body rlsList(const fcphost::Request &rq);
  Body iuRecords(const fcphost::Request &rq);
  Body portDbgCtrl(const fcphost::Request &rq);
  Body logNext(const fcphost::Request &rq);
  Body logControl(const fcphost::Request &rq);
  Body devTypes(const fcphost::Request &rq);
  Body rlsNext(const fcphost::Request &rq);
  Body scsiInquiry(const fcphost::Request &rq);
  Body reportLuns(const fcphost::Request &rq);

  // The port if it is present now.
  const Port *findPort(uint32_t number) const;
  uint64_t uptimeMs() const;
  bool presentNow(const Port &p) const;
  bool reachableNow(const Device &d) const;
  // The counters as reported now; a report steps the counters that move by
  // request.
  RlsCounters reportCounters(const Device &d);
  const Device *findDevice(uint32_t device_id, const Port **port) const;
  std::optional<uint32_t> portOf(const fcphost::Request &rq) const;
  // The AL_PA (opcodes 1 and 17) or device_id (2 and 18) a request names.
  static std::optional<uint32_t> addressedAlpa(const fcphost::Request &rq);
  static std::optional<uint32_t> addressedDevice(const fcphost::Request &rq);
  const Fault *takeFault(const fcphost::Request &rq);
  void appendEvent(int32_t event, int32_t port, uint32_t line, std::array<uint32_t, 5> args);

  Scenario scenario_;  // not changed after construction (its log moves to ring_)
  Clock clock_;
  Uptime uptime_;
  std::vector<const Device *> moving_;  // devices with counters that step by request
  // Every device with link error counters, in walk order (opcode 16).
  std::vector<std::pair<const Port *, const Device *>> walk_;
  std::vector<std::array<uint8_t, kDevTypeSize>> dev_types_;

  mutable std::mutex mu_;  // guards everything below
  bool logging_;
  // The log as a ring: entry i (0 the oldest) is ring_[(head_ + i) %
  // ring_.size()] and has the sequence number first_seq_ + i, so a cursor
  // finds its successor without a search.
  std::vector<LogEntry> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint32_t first_seq_ = 1;
  void pushLog(const LogEntry &e);
  std::vector<uint32_t> port_dbg_flag_;  // by index into scenario_.ports
  std::vector<uint32_t> fault_seen_;     // matching requests so far, by fault
  std::vector<uint32_t> fault_fired_;
  std::vector<uint32_t> reports_;  // by index into moving_
};

}  // namespace fcpsim

#endif  // FCP_SIM_H
