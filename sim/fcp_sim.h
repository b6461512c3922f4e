// SPDX-License-Identifier: Apache-2.0
// fcpd-sim's logic: the daemon that answers the library's requests from a
// scenario (the switch it pretends to serve; scenario_file/ reads it). No I/O here: a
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
#include "scenario_model.h"
#include "scenario_reader.h"
#include "scenario_rules.h"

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
using scenario_file::kLunHeaderSize;
using scenario_file::kLunListLength;
using scenario_file::kLunSize;

// Limits a scenario is checked against: the scenario file's.
using scenario_file::kMaxInquiryLen;
using scenario_file::kMaxLogCapacity;
using scenario_file::kMaxLuns;
using scenario_file::kMaxPort;
constexpr uint32_t kMaxInqDataLen = 65536;  // opcode 2's len

// Where the daemon's own log events say they come from.
constexpr uint32_t kSimScsiFile = 9;

// The switch's state as the scenario file holds it.
using scenario_file::buildInquiry;
using scenario_file::CounterMotion;
using scenario_file::Device;
using scenario_file::Fault;
using scenario_file::FaultAction;
using scenario_file::loadScenarioFile;
using scenario_file::LogEntry;
using scenario_file::parseScenario;
using scenario_file::Port;
using scenario_file::PortKind;
using scenario_file::ProbeRecord;
using scenario_file::RlsCounters;
using scenario_file::Scenario;
using scenario_file::ScenarioError;
using scenario_file::Schedule;

// Short name of an opcode, for the verbose log.
const char *opcodeName(int opcode);

class Daemon {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Time since the daemon started, for the counters and schedules that
  // follow it; by default a steady clock from construction.
  using Uptime = std::function<std::chrono::milliseconds()>;
  explicit Daemon(Scenario scenario, Clock clock = nullptr, Uptime uptime = nullptr);

  // Answers one request into response, which it resets first; its body's
  // room is reused, so a server's handler allocates nothing once the
  // replies fit it. Safe to call from several threads at once.
  void handle(const fcphost::Request &request, fcphost::Response &response);
  // The same, into a new response (tests, tools).
  fcphost::Response handle(const fcphost::Request &request);

  // Observers for tests.
  bool loggingEnabled() const;
  size_t logSize() const;

 private:
  // As sent, with an encoded one's message.
  static size_t replySize(size_t body_len, bool encode);
  // One handler per opcode, called with a body of the length the opcode's
  // descriptor gives; it writes the reply's bytes into out (empty).
  using Body = std::vector<uint8_t>;
  using Handler = void (Daemon::*)(const fcphost::Request &rq, Body &out);
  struct HandlerSlot {
    int op;  // the opcode of the slot: its index in kHandlers
    Handler handler;
  };
  static const HandlerSlot kHandlers[fcp_proto::kOpcodeSlots];  // indexed by opcode
  // Answers into out; true when the reply is encoded.
  bool dispatch(const fcphost::Request &rq, Body &out);
  // The answer to opcode Op: a specialization of this in daemon.cpp, whose
  // address fills the opcode's slot in kHandlers (a new operation is one
  // specialization and one slot, both in daemon.cpp).
  template <int Op>
  void answer(const fcphost::Request &rq, Body &out);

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
