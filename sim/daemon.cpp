// SPDX-License-Identifier: Apache-2.0
// The daemon's answers. Every request body is checked against its exact
// length before a field is read, and no answer is larger than the capacity
// the client offered (unless a fault says otherwise), so any bytes a client
// sends get a defined reply.
#include <algorithm>
#include <ctime>

#include "fcp_proto.h"
#include "fcp_sim.h"
#include "fcp_wire.h"

namespace fcpsim {
namespace {

using fcp_wire::load32;
using fcp_wire::store32;
using namespace fcp_proto;

// The answer that is a status word alone, written into out.
void statusOnly(std::vector<uint8_t> &out, int32_t status) {
  // assign() also discards whatever a handler had already put in out, so this can replace a
  // finished answer.
  out.assign(kStatusOnlyLen, 0);
  store32(out.data(), kStatus, static_cast<uint32_t>(status));
}

// RlsCounters' members in the order every record carries the counters.
constexpr uint32_t RlsCounters::*kCounterMembers[kRlsCounterCount] = {
    &RlsCounters::link_fail, &RlsCounters::loss_sync, &RlsCounters::loss_sig,
    &RlsCounters::prtc_err,  &RlsCounters::bad_word,  &RlsCounters::crc_err,
};

// The six counters into a field of six.
void putCounters(uint8_t *rec, const Field &f, const RlsCounters &c) {
  // The index pairs member k with element k of the field, so the table above alone decides the
  // order on the wire.
  for (size_t k = 0; k < kRlsCounterCount; ++k) {
    fieldStore(rec, f, c.*kCounterMembers[k], k);
  }
}

// Line numbers of the daemon's own log events (file kSimScsiFile).
constexpr uint32_t kLineInqSend = 211;
constexpr uint32_t kLineInqResp = 236;
constexpr uint32_t kLineInqFail = 244;
constexpr uint32_t kLineLunsSend = 318;
constexpr uint32_t kLineLunsResp = 341;
constexpr uint32_t kLineLunsTimeout = 352;

// The SCSI operation codes; here they serve only as the third argument of the log events.
constexpr uint32_t kScsiInquiry = 0x12;
constexpr uint32_t kScsiReportLuns = 0xa0;
// The allocation length of REPORT LUNS: the client's buffer for the answer.
constexpr uint32_t kReportLunsAlloc = replyCapacity(kOpReportLuns);

// The largest answers a scenario can hold fit what the client offers.
static_assert(kMaxInquiryLen <= replyCapacity(kOpScsiInquiry), "INQUIRY data fits its buffer");
// The sum counts the reply as sent, encoding included, because handle() compares that size with
// the capacity and would otherwise turn the longest list into kStatusTooLarge.
static_assert(fcphost::kEncodedOverhead + kReportLunsData + kLunHeaderSize + kMaxLuns * kLunSize <=
                  replyCapacity(kOpReportLuns),
              "a scenario's longest LUN list fits the client's buffer");

}  // namespace

size_t Daemon::replySize(size_t body_len, bool encode) {
  return body_len + (encode ? fcphost::kEncodedOverhead : 0);
}

const char *opcodeName(int opcode) {
  const OpDesc *op = opDesc(opcode);
  return op != nullptr ? op->name : "unknown";
}

// The members after scenario_ are built from it and not from the moved-from parameter, so it has
// to be declared ahead of them. An empty clock is replaced by the system's, and the default uptime
// counts from this construction.
Daemon::Daemon(Scenario scenario, Clock clock, Uptime uptime)
    : scenario_(std::move(scenario)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      uptime_(uptime ? std::move(uptime) : Uptime([start = std::chrono::steady_clock::now()] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      })),
      logging_(scenario_.log_enabled),
      port_dbg_flag_(scenario_.ports.size(), 0),
      fault_seen_(scenario_.faults.size(), 0),
      fault_fired_(scenario_.faults.size(), 0) {
  for (const Port &p : scenario_.ports) {
    for (const Device &d : p.devices) {
      if (d.reachable()) {
        // walk_ and moving_ hold addresses inside scenario_, so its ports and devices must not be
        // added, removed or moved from here on. The position in walk_ is the cursor that
        // kOpRlsGetNext hands out.
        walk_.emplace_back(&p, &d);
      }
      // Only a step per request needs a count of reports; movement by time alone is worked out
      // from the uptime.
      if (std::any_of(d.motion.begin(), d.motion.end(),
                      [](const CounterMotion &m) { return m.per_request != 0; })) {
        moving_.push_back(&d);
      }
      // Without a table in the scenario, one is derived from the valid devices that have INQUIRY
      // data; the others get no row.
      if (!scenario_.device_types && d.status == kEntryValid && !d.inquiry.empty()) {
        std::array<uint8_t, kDevTypeSize> t{};
        fieldStore(t.data(), kDevTypeFields[kDtDeviceId], d.device_id);
        // The peripheral byte of the INQUIRY data: qualifier and device type.
        fieldStore(t.data(), kDevTypeFields[kDtType], d.inquiry[0] & 0x1fu);
        // The top three bits, beside the low five of the type: a first byte of 0x65 gives
        // qualifier 3 and type 5.
        fieldStore(t.data(), kDevTypeFields[kDtQualifier], d.inquiry[0] >> 5u);
        fieldStore(t.data(), kDevTypeFields[kDtPort], p.number);
        fieldStore(t.data(), kDevTypeFields[kDtAlpa], d.alpa);
        dev_types_.push_back(t);
      }
    }
  }
  if (scenario_.device_types) {
    dev_types_ = *scenario_.device_types;
  }
  // Sized only after the loop has filled moving_, because the two are matched by index.
  reports_.assign(moving_.size(), 0);
  for (size_t i = 0; i < scenario_.ports.size(); ++i) {
    // Copied out because kOpPortDbgCtrl changes the flag while the daemon runs, and the scenario
    // stays as it was loaded.
    port_dbg_flag_[i] = scenario_.ports[i].probe.debug_flag;
  }
  // The scenario's entries become the ring's first contents, the oldest at index 0. The ring's
  // limit is held apart, in log_capacity, and remains readable after the move.
  ring_ = std::move(scenario_.log);
  count_ = ring_.size();
}

bool Daemon::loggingEnabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logging_;
}

size_t Daemon::logSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

uint64_t Daemon::uptimeMs() const {
  auto ms = uptime_().count();
  // A supplied uptime may be negative; the cast alone would turn -1 into an enormous time.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool Daemon::presentNow(const Port &p) const {
  // Presence is worked out from the uptime at each call and not stored, so it can change between
  // two requests with nothing to update.
  return !p.away || !p.away->awayAt(uptimeMs());
}

bool Daemon::reachableNow(const Device &d) const {
  // Being away only takes from the device's fixed reachability. The port is not looked at here:
  // callers come through findPort() or findDevice(), or ask presentNow() themselves.
  return d.reachable() && (!d.away || !d.away->awayAt(uptimeMs()));
}

namespace {

// How far a counter has moved: floor(rate * uptime) and a step per earlier
// report, modulo 2^32. The uptime is split at 1000 s so that no product
// overflows 64 bits.
uint32_t moved(const CounterMotion &m, uint64_t uptime_ms, uint32_t reports) {
  constexpr uint64_t kSplit = 1000000;  // ms, times the thousandths of the rate
  // Thousandths per second times milliseconds gives millionths. With rate_milli 1500 and 2500000
  // ms, q is 2 and r is 500000: 1500 * 2 + 1500 * 500000 / 1000000 = 3000 + 750 = 3750, which is
  // 1.5 per second over 2500 s.
  uint64_t q = uptime_ms / kSplit;
  uint64_t r = uptime_ms % kSplit;
  // The result is cut to 32 bits, so masking both factors of the first product loses nothing. That
  // product is whole, and rounding down touches only the remainder's part.
  uint64_t by_time = (m.rate_milli & 0xffffffffu) * (q & 0xffffffffu) + m.rate_milli * r / kSplit;
  return static_cast<uint32_t>(by_time) + m.per_request * reports;
}

}  // namespace

// Takes mu_ itself, and the mutex is not recursive, so a handler must not hold it when calling.
// Each call counts as a report and advances the per-request steps, so it belongs only where the
// counters go into an answer.
RlsCounters Daemon::reportCounters(const Device &d) {
  RlsCounters c = d.rls;
  if (std::none_of(d.motion.begin(), d.motion.end(),
                   [](const CounterMotion &m) { return m.moves(); })) {
    return c;
  }
  uint32_t reports = 0;
  auto it = std::find(moving_.begin(), moving_.end(), &d);
  // A device missing from moving_ moves with time only, and its count of reports stays 0.
  if (it != moving_.end()) {
    std::lock_guard<std::mutex> lock(mu_);
    // Post-increment: the first report sees 0 earlier ones, the second sees 1. Reading and raising
    // under one lock keeps two simultaneous reports from getting the same number.
    reports = reports_[static_cast<size_t>(it - moving_.begin())]++;
  }
  uint64_t t = uptimeMs();
  static_assert(std::tuple_size<decltype(d.motion)>::value == kRlsCounterCount,
                "one motion per counter");
  for (size_t i = 0; i < d.motion.size(); ++i) {
    // Unsigned addition, so a counter wraps as a 32-bit one does: 0xffffffff moved by 2 is 1.
    c.*kCounterMembers[i] += moved(d.motion[i], t, reports);
  }
  return c;
}

const Port *Daemon::findPort(uint32_t number) const {
  for (const Port &p : scenario_.ports) {
    if (p.number == number) {
      // A port that is away ends the search with null, so handlers answer as if it did not exist.
      return presentNow(p) ? &p : nullptr;
    }
  }
  return nullptr;
}

// Only the port's absence hides a device. One that is itself away is still returned, and the
// handlers that care ask reachableNow(). port is written only on success and may be null.
const Device *Daemon::findDevice(uint32_t device_id, const Port **port) const {
  for (const Port &p : scenario_.ports) {
    for (const Device &d : p.devices) {
      if (d.device_id == device_id) {
        if (!presentNow(p)) {
          return nullptr;
        }
        if (port != nullptr) {
          *port = &p;
        }
        return &d;
      }
    }
  }
  return nullptr;
}

std::optional<uint32_t> Daemon::portOf(const fcphost::Request &rq) const {
  const OpDesc *op = opDesc(rq.opcode);
  const auto &b = rq.body;
  // Faults are matched before dispatch() has checked the body's length, so the size has to be
  // tested before the word is read.
  if (op == nullptr || op->addresses == Addresses::Nothing || b.size() < op->address_at + 4) {
    return std::nullopt;
  }
  uint32_t word = load32(b.data(), op->address_at);
  if (op->addresses == Addresses::Port) {
    return word;
  }
  const Port *p = nullptr;
  // An unknown id, or one on a port that is away, gives no port, and a fault bound to a port then
  // does not match.
  if (findDevice(word, &p) != nullptr) {
    return p->number;
  }
  return std::nullopt;
}

std::optional<uint32_t> Daemon::addressedAlpa(const fcphost::Request &rq) {
  const auto &b = rq.body;
  // The two opcodes carry the alpa differently: one byte here, a 32-bit word below. Other opcodes
  // give nothing, so a fault bound to an alpa does not fire on them.
  if (rq.opcode == kOpRlsGet && b.size() > kRlsGetReqAlpa) {
    return b[kRlsGetReqAlpa];
  }
  if (rq.opcode == kOpScsiInquiry && b.size() >= kScsiInquiryReqSelB + 4) {
    return load32(b.data(), kScsiInquiryReqSelB);
  }
  return std::nullopt;
}

std::optional<uint32_t> Daemon::addressedDevice(const fcphost::Request &rq) {
  const OpDesc *op = opDesc(rq.opcode);
  if (op == nullptr || op->addresses != Addresses::Device || rq.body.size() < op->address_at + 4) {
    return std::nullopt;
  }
  // The id as the client sent it, without a search: a fault can match an id that no device has.
  return load32(rq.body.data(), op->address_at);
}

const Fault *Daemon::takeFault(const fcphost::Request &rq) {
  std::optional<uint32_t> port;
  bool port_known = false;
  // Held over the whole search, so that the seen and fired counts change together. portOf() and
  // what it calls must therefore not take mu_.
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < scenario_.faults.size(); ++i) {
    const Fault &f = scenario_.faults[i];
    if (f.opcode != rq.opcode) {
      continue;
    }
    if (f.port) {
      // Worked out at most once per request and only if a fault names a port. No port is itself a
      // possible result, so a separate flag records that the search was done.
      if (!port_known) {
        port = portOf(rq);
        port_known = true;
      }
      if (port != f.port) {
        continue;
      }
    }
    if ((f.alpa && addressedAlpa(rq) != f.alpa) ||
        (f.device_id && addressedDevice(rq) != f.device_id)) {
      continue;
    }
    // A used-up fault is out of the list; otherwise the first fault that
    // matches owns the request, skipped or fired.
    if (f.times && fault_fired_[i] >= *f.times) {
      continue;
    }
    // With skip 2 and times 1, the first two matching requests return null and are answered
    // normally, the third fires, and from the fourth on the later faults in the list get their
    // turn.
    if (fault_seen_[i]++ < f.skip) {
      return nullptr;
    }
    ++fault_fired_[i];
    return &f;
  }
  return nullptr;
}

void Daemon::appendEvent(int32_t event, int32_t port, uint32_t line, std::array<uint32_t, 5> args) {
  // The entry is prepared before the lock is taken, which keeps the lock short; two threads may
  // therefore append in another order than their time stamps.
  auto now = clock_();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  LogEntry e;
  e.tm = {tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday,  tm.tm_mon,
          tm.tm_year, tm.tm_wday, tm.tm_yday, tm.tm_isdst, static_cast<int32_t>(tm.tm_gmtoff),
          0};
  // The remainder takes the sign of a time before the epoch, so it is brought back into 0 to 999:
  // -250 becomes 750.
  e.msec = static_cast<uint32_t>(ms < 0 ? ms + 1000 : ms);
  e.event = event;
  e.port = port;
  // The file number goes in the top byte and the line below it, so a line has to fit 24 bits.
  e.file_line = kSimScsiFile << 24 | line;
  e.args = args;
  std::lock_guard<std::mutex> lock(mu_);
  // Tested under the lock that kOpLogDisable also takes, so no event is added once a disable has
  // been carried out.
  if (!logging_) {
    return;
  }
  pushLog(e);
}

void Daemon::pushLog(const LogEntry &e) {
  // Called with mu_ held. Slots lie free only after a clear, which sets count_ to 0 and keeps the
  // storage.
  if (count_ < ring_.size()) {
    ring_[(head_ + count_) % ring_.size()] = e;
    ++count_;
  } else if (ring_.size() < scenario_.log_capacity) {
    ring_.push_back(e);  // not yet wrapped: head_ is 0
    ++count_;
  } else {
    // Full: the oldest goes.
    ring_[head_] = e;
    // In a full ring of 3 with head_ 0, the new entry takes slot 0 and slot 1 becomes the oldest.
    // first_seq_ rises in step, so the entries that stay keep their sequence numbers.
    head_ = (head_ + 1) % ring_.size();
    ++first_seq_;
  }
}

fcphost::Response Daemon::handle(const fcphost::Request &rq) {
  fcphost::Response resp;
  handle(rq, resp);
  return resp;
}

void Daemon::handle(const fcphost::Request &rq, fcphost::Response &resp) {
  // The caller may pass a response used before, and some faults return early, so these are reset
  // first.
  resp.kind = fcphost::Response::Kind::Reply;
  resp.body.clear();
  resp.encode = false;
  resp.delay_ms = 0;
  const Fault *fault = takeFault(rq);
  // The faults handled here replace the answer and return before dispatch(): apart from the
  // fault's own counts the request changes nothing, logs no event and counts as no report.
  if (fault != nullptr) {
    switch (fault->action) {
      case FaultAction::NoReply:
        resp.kind = fcphost::Response::Kind::NoReply;
        return;
      case FaultAction::Close:
        resp.kind = fcphost::Response::Kind::Close;
        return;
      case FaultAction::Answer: {
        // A recorded reply, in the form the opcode answers in.
        const OpDesc *op = opDesc(rq.opcode);
        resp.body.assign(fault->raw.begin(), fault->raw.end());
        // An unknown opcode has no row to give the form of its reply, so the request's own form is
        // used.
        resp.encode = op != nullptr ? op->reply == Form::Encoded : rq.encoded;
        return;
      }
      case FaultAction::Garbage: {
        // Repeatable bytes, sent as they are: not a well-formed reply of any kind.
        uint32_t x = 0x9e3779b9u ^ static_cast<uint32_t>(rq.opcode);
        resp.body.resize(fault->bytes);
        for (auto &byte : resp.body) {
          // One xorshift step per byte, of which the low eight bits are sent. The state starts
          // from the opcode alone, so the same opcode gets the same bytes each time.
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          byte = static_cast<uint8_t>(x);
        }
        return;
      }
      default:
        break;
    }
  }
  resp.encode = dispatch(rq, resp.body);
  // An answer to a fixed-layout request never exceeds what the client can
  // take, counted as sent: an encoded one with its message around it.
  if (!rq.encoded && replySize(resp.body.size(), resp.encode) > rq.capacity) {
    // Only the answer is replaced: what the handler changed, such as a device's count of reports,
    // stays changed.
    statusOnly(resp.body, kStatusTooLarge);
    // The status alone can still be too large once encoded, so it then goes out plain. Where the
    // capacity does not hold even the plain status, the body is left empty.
    if (replySize(resp.body.size(), resp.encode) > rq.capacity) {
      resp.encode = false;
      if (rq.capacity < kStatusOnlyLen) {
        resp.body.clear();
      }
    }
  }
  // These faults alter the finished answer after the capacity test, so ReplyBytes can exceed what
  // the client offered.
  if (fault != nullptr) {
    switch (fault->action) {
      case FaultAction::Delay:
        resp.delay_ms = fault->delay_ms;
        break;
      case FaultAction::ReplyBytes:
        resp.body.resize(fault->bytes, 0);
        break;
      case FaultAction::Status:
        // A handler may leave the body empty, as for a list of an unknown port, so room is made
        // for the status. A longer body keeps its length, and only its status field changes.
        if (resp.body.size() < kStatusOnlyLen) {
          resp.body.resize(kStatusOnlyLen, 0);
        }
        store32(resp.body.data(), kStatus, static_cast<uint32_t>(fault->status));
        break;
      default:
        break;
    }
  }
}

template <>
void Daemon::answer<kOpProbeStatus>(const fcphost::Request &rq, Body &out) {
  const Port *p = findPort(load32(rq.body.data(), kReqPort));
  int32_t error = 0;
  // An unknown port, one that is away and one of another kind share this error. Being offline is
  // tested afterwards, since its error depends on the kind.
  if (p == nullptr || p->kind == PortKind::Other) {
    error = kProbeNotFOrFlPort;
  } else if (!p->online) {
    error = p->kind == PortKind::FPort ? kProbeFPortOffline : kProbeLPortOffline;
  }
  if (error != 0) {
    out.assign(kProbeErrorLen, 0);
    store32(out.data(), kProbeErrorMsg, static_cast<uint32_t>(error));
    return;
  }
  const ProbeRecord &pr = p->probe;
  out.assign(kPortInfoLen, 0);
  uint8_t *o = out.data();
  auto put = [o](PortInfoField f, uint32_t v, size_t i = 0) {
    fieldStore(o, kPortInfoFields[f], v, i);
  };
  auto entries = static_cast<int32_t>(p->devices.size());
  put(kPiPortStatus, pr.port_status);
  // A recorded count wins over the number of devices, so a scenario can report a count that
  // differs from its list.
  put(kPiDataEntryCount, static_cast<uint32_t>(pr.data_entry_count.value_or(entries)));
  put(kPiPortnum, p->number);
  put(kPiProbestate, static_cast<uint32_t>(pr.probestate));
  static_assert(std::tuple_size<decltype(pr.pmap)>::value == kPortInfoMapWords &&
                    std::tuple_size<decltype(pr.updatepmap)>::value == kPortInfoMapWords,
                "the maps' words");
  for (size_t i = 0; i < kPortInfoMapWords; ++i) {
    put(kPiPmap, pr.pmap[i], i);
    put(kPiUpdatePmap, pr.updatepmap[i], i);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // p points into the ports vector, so the subtraction gives the port's index. Only this flag
    // needs the lock; the rest of the record comes from the unchanging scenario.
    put(kPiDebugFlag, port_dbg_flag_[static_cast<size_t>(p - scenario_.ports.data())]);
  }
  put(kPiOutstandingIus, pr.outstanding_ius.value_or(static_cast<uint16_t>(p->ius.size())));
  put(kPiProbingTov, static_cast<uint32_t>(pr.probing_tov));
  put(kPiProbingCount, pr.probing_count);
  put(kPiProbingNext, pr.probing_next);
  put(kPiPlogis, pr.successful_plogis);
  put(kPiPrlis, pr.successful_prlis);
  put(kPiInquiries, pr.successful_inquiries);
  put(kPiLogos, pr.successful_logos);
  put(kPiNodesProbed, pr.nodes_probed.value_or(static_cast<uint16_t>(p->devices.size())));
  return;
}

template <>
void Daemon::answer<kOpRlsGet>(const fcphost::Request &rq, Body &out) {
  const auto &b = rq.body;
  const Port *p = findPort(load32(b.data(), kReqPort));
  if (p == nullptr) {
    return statusOnly(out, kStatusNoPort);
  }
  for (const Device &d : p->devices) {
    // Both tests stand in one condition, so an unreachable device does not end the search if
    // another has the same alpa.
    if (d.alpa == b[kRlsGetReqAlpa] && reachableNow(d)) {
      out.assign(kRlsGetReplyLen, 0);
      // Domain 1, port 2 and alpa 0xef give 0x0102ef.
      uint32_t fc_address = static_cast<uint32_t>(scenario_.domain) << 16 | p->number << 8 | d.alpa;
      putCounters(out.data(), kRlsGetFields[kRgCounters], reportCounters(d));
      fieldStore(out.data(), kRlsGetFields[kRgFcAddress], fc_address);
      return;
    }
  }
  return statusOnly(out, kStatusNoDevice);
}

template <>
void Daemon::answer<kOpInqData>(const fcphost::Request &rq, Body &out) {
  const auto &b = rq.body;
  uint32_t len = load32(b.data(), kInqDataReqLength);
  // Refused before anything is allocated, and with kStatusBadRequest, where handle() would have
  // answered kStatusTooLarge.
  if (len > kMaxInqDataLen || static_cast<uint64_t>(len) + kInqDataBytes > rq.capacity) {
    return statusOnly(out, kStatusBadRequest);
  }
  const Device *d = findDevice(load32(b.data(), kInqDataReqId), nullptr);
  // reachableNow() is not asked: the answer is stored data, so a device that is away itself still
  // gives it. One on a port that is away is not found.
  if (d == nullptr || d->status != kEntryValid) {
    return statusOnly(out, kStatusNoDevice);
  }
  if (d->inquiry.empty()) {
    return statusOnly(out, kStatusNoData);
  }
  // The stored data, cut or zero-filled to the length asked for.
  out.assign(kInqDataBytes + static_cast<size_t>(len), 0);
  // With 36 bytes stored, a request for 8 gets the first 8, and one for 40 gets the 36 and four
  // zeros.
  std::copy_n(d->inquiry.begin(), std::min<size_t>(len, d->inquiry.size()),
              out.begin() + kInqDataBytes);
  return;
}

template <>
void Daemon::answer<kOpRlsCount>(const fcphost::Request &rq, Body &out) {
  const Port *p = findPort(load32(rq.body.data(), kReqPort));
  // Zeroed first, so the status stays 0 on success and the count stays 0 when there is no port.
  out.assign(kRlsCountReplyLen, 0);
  if (p == nullptr) {
    store32(out.data(), kStatus, static_cast<uint32_t>(kStatusNoPort));
  } else {
    store32(out.data(), kRlsCountReplyCount, static_cast<uint32_t>(p->devices.size()));
  }
  return;
}

template <>
void Daemon::answer<kOpDataEntry>(const fcphost::Request &rq, Body &out) {
  const Port *p = findPort(load32(rq.body.data(), kReqPort));
  if (p == nullptr) {
    return;  // an empty list
  }
  // Devices are listed whether reachable or not, and the list is not cut to the capacity: one that
  // is too long for a fixed-layout request becomes a status in handle().
  out.assign(p->devices.size() * kDataEntrySize, 0);
  for (size_t i = 0; i < p->devices.size(); ++i) {
    const Device &d = p->devices[i];
    uint8_t *e = out.data() + i * kDataEntrySize;
    fieldStore(e, kDataEntryFields[kDeDeviceId], d.device_id);
    fieldStore(e, kDataEntryFields[kDeAlpa], d.alpa);
    fieldStore(e, kDataEntryFields[kDeStatus], d.status);
    // at most 7 characters, so NUL-terminated
    std::copy(d.detail.begin(), d.detail.end(), fieldBytes(e, kDataEntryFields[kDeDetailText]));
    std::copy(d.name.begin(), d.name.end(), fieldBytes(e, kDataEntryFields[kDeDeviceName]));
  }
  return;
}

template <>
void Daemon::answer<kOpRlsList>(const fcphost::Request &rq, Body &out) {
  const Port *p = findPort(load32(rq.body.data(), kReqPort));
  if (p == nullptr) {
    return;
  }
  // Cut to whole entries: a capacity of two and a half entries gives two.
  size_t n = std::min<size_t>(p->devices.size(), rq.capacity / kRlsEntrySize);
  out.assign(n * kRlsEntrySize, 0);
  for (size_t i = 0; i < n; ++i) {
    const Device &d = p->devices[i];
    uint8_t *e = out.data() + i * kRlsEntrySize;
    fieldStore(e, kRlsEntryFields[kReAlpa], d.alpa);
    bool reachable = reachableNow(d);
    // An unreachable device keeps its place with valid 0 and zero counters. reportCounters() is
    // not called for it, so its count of reports stands still.
    fieldStore(e, kRlsEntryFields[kReValid], reachable ? 1 : 0);
    if (reachable) {
      putCounters(e, kRlsEntryFields[kReCounters], reportCounters(d));
    }
  }
  return;
}

template <>
void Daemon::answer<kOpIuList>(const fcphost::Request &rq, Body &out) {
  const Port *p = findPort(load32(rq.body.data(), kReqPort));
  if (p == nullptr) {
    return;
  }
  // Shortened like the counter list: the first records that fit are sent whole, and the rest are
  // left out without a sign in the answer.
  size_t n = std::min<size_t>(p->ius.size(), rq.capacity / kIuRecordSize);
  out.reserve(n * kIuRecordSize);
  for (size_t i = 0; i < n; ++i) {
    out.insert(out.end(), p->ius[i].begin(), p->ius[i].end());
  }
  return;
}

template <>
void Daemon::answer<kOpPortDbgCtrl>(const fcphost::Request &rq, Body &out) {
  const auto &b = rq.body;
  const Port *p = findPort(load32(b.data(), kReqPort));
  if (p == nullptr) {
    return statusOnly(out, kStatusNoPort);
  }
  uint32_t flag = load32(b.data(), kPortDbgCtrlReqFlag);
  // Tested before the store, so a request can set the flag only to 0 or 1.
  if (flag > 1) {
    return statusOnly(out, kStatusBadRequest);
  }
  std::lock_guard<std::mutex> lock(mu_);
  port_dbg_flag_[static_cast<size_t>(p - scenario_.ports.data())] = flag;
  return statusOnly(out, kStatusOk);
}

template <>
void Daemon::answer<kOpLogNext>(const fcphost::Request &rq, Body &out) {
  const auto &b = rq.body;
  uint32_t first = load32(b.data(), kLogNextReqFirst);
  uint32_t cursor = load32(b.data(), kLogNextReqCursor);
  if (first > 1) {
    return statusOnly(out, kStatusBadRequest);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The cursor is the entry's sequence number, so a walk survives entries
  // being appended, dropped or cleared behind it.
  uint64_t index = 0;
  // With entries 10 to 14 held, cursor 12 gives index 3, which is entry 13; cursor 7, already
  // dropped, gives index 0, which is entry 10. The sum is made in 64 bits, so the largest cursor
  // does not wrap to the start.
  if (first == 0 && cursor >= first_seq_) {
    index = static_cast<uint64_t>(cursor) + 1 - first_seq_;
  }
  // Past the newest entry, or in an empty log, the answer is the status alone. The test also keeps
  // the modulo below from dividing by an empty ring's size.
  if (index >= count_) {
    return statusOnly(out, kStatusOk);
  }
  out.assign(kLogNextReplyLen, 0);
  // index counts from the oldest entry, and head_ turns it into a slot: in a ring of 4 with head_
  // 3, index 2 is slot 1.
  const LogEntry &e = ring_[(head_ + index) % ring_.size()];
  uint8_t *p = out.data() + kLogNextReplyEntry;
  auto put = [p](LogEntryField f, uint32_t v, size_t i = 0) {
    fieldStore(p, kLogEntryFields[f], v, i);
  };
  static_assert(std::tuple_size<decltype(e.tm)>::value == kLogTimeStampWords &&
                    std::tuple_size<decltype(e.args)>::value == kLogEntryArgCount,
                "a log entry's time stamp and args");
  for (size_t i = 0; i < e.tm.size(); ++i) {
    put(kLeTimeStamp, static_cast<uint32_t>(e.tm[i]), i);
  }
  put(kLeMsec, e.msec);
  put(kLeEvent, static_cast<uint32_t>(e.event));
  put(kLePort, static_cast<uint32_t>(e.port));
  put(kLeFileLine, e.file_line);
  for (size_t i = 0; i < e.args.size(); ++i) {
    put(kLeArgs, e.args[i], i);
  }
  // The entry's own number and not the next one's, which is why the request's cursor is raised by
  // one above.
  put(kLeCursor, first_seq_ + static_cast<uint32_t>(index));
  return;
}

template <>
void Daemon::answer<kOpLogDisable>(const fcphost::Request &rq, Body &out) {
  std::lock_guard<std::mutex> lock(mu_);
  // The other two log controls are forwarded here, so the opcode in the request tells them apart
  // and has to reach this point unchanged.
  if (rq.opcode == kOpLogDisable) {
    logging_ = false;
  } else if (rq.opcode == kOpLogEnable) {
    logging_ = true;
  } else {
    // The numbering goes on after a clear: with entries 10 to 14, first_seq_ becomes 15, so an old
    // cursor of 14 lies below it and the walk resumes at the first entry added since.
    first_seq_ += static_cast<uint32_t>(count_);
    head_ = 0;
    count_ = 0;
  }
  return statusOnly(out, kStatusOk);
}

template <>
void Daemon::answer<kOpDevTypes>(const fcphost::Request &rq, Body &out) {
  // As many elements as the caller sent, from the table; past its end,
  // elements that say "no device".
  size_t n = rq.body.size() / kDevTypeSize;
  // Only the number of elements sent matters; their contents are not read.
  out.assign(n * kDevTypeSize, 0);
  for (size_t i = 0; i < n; ++i) {
    uint8_t *e = out.data() + i * kDevTypeSize;
    if (i < dev_types_.size()) {
      std::copy(dev_types_[i].begin(), dev_types_[i].end(), e);
    } else {
      fieldStore(e, kDevTypeFields[kDtType], kNoDeviceType);
      fieldStore(e, kDevTypeFields[kDtQualifier], kNoDeviceQualifier);
    }
  }
  return;
}

template <>
void Daemon::answer<kOpRlsGetNext>(const fcphost::Request &rq, Body &out) {
  uint32_t cursor = load32(rq.body.data(), kRlsNextReqCursor);
  // Devices away now (or on a port away now) are passed over.
  while (cursor < walk_.size() &&
         !(presentNow(*walk_[cursor].first) && reachableNow(*walk_[cursor].second))) {
    ++cursor;
  }
  if (cursor >= walk_.size()) {
    return statusOnly(out, kStatusEndOfWalk);
  }
  const Port *p = walk_[cursor].first;
  const Device *d = walk_[cursor].second;
  // Taken only once the device is settled, so those passed over do not count a report.
  RlsCounters c = reportCounters(*d);
  out.assign(kRlsNextReplyLen, 0);
  uint8_t *o = out.data();
  // The place to resume, past the devices that were skipped: with walk_[0] away, cursor 0 answers
  // for walk_[1] and returns 2.
  fieldStore(o, kRlsNextFields[kRnCursor], cursor + 1);
  fieldStore(o, kRlsNextFields[kRnPort], p->number);
  fieldStore(o, kRlsNextFields[kRnAlpa], d->alpa);
  // This record has separate fields for two of the six counters, so putCounters() does not serve
  // here.
  fieldStore(o, kRlsNextFields[kRnLinkFail], c.*kCounterMembers[kRcLinkFail]);
  fieldStore(o, kRlsNextFields[kRnCrcErr], c.*kCounterMembers[kRcCrcErr]);
  return;
}

template <>
void Daemon::answer<kOpScsiInquiry>(const fcphost::Request &rq, Body &out) {
  const auto &b = rq.body;
  uint32_t alpa = load32(b.data(), kScsiInquiryReqSelB);
  uint32_t port = load32(b.data(), kScsiInquiryReqSelA);
  const Port *p = findPort(port);
  if (p == nullptr) {
    return statusOnly(out, kStatusNoPort);
  }
  const Device *d = nullptr;
  // Status and alpa alone choose the device. Reachability is tested after the send event, so a
  // device that is away leaves both a send and a failure in the log.
  for (const Device &cand : p->devices) {
    if (cand.status == kEntryValid && cand.alpa == alpa) {
      d = &cand;
    }
  }
  if (d == nullptr) {
    return statusOnly(out, kStatusNoDevice);
  }
  if (d->inquiry.empty()) {
    return statusOnly(out, kStatusNoData);
  }
  auto log_port = static_cast<int32_t>(p->number);
  // appendEvent() takes mu_ itself, so it must not be held here.
  appendEvent(kEvSndInq, log_port, kLineInqSend,
              {alpa, d->device_id, kScsiInquiry, rq.capacity, 0});
  if (!reachableNow(*d)) {
    appendEvent(kEvSndInqFail, log_port, kLineInqFail,
                {alpa, d->device_id, static_cast<uint32_t>(kStatusNoData), 0, 0});
    return statusOnly(out, kStatusNoData);
  }
  // As much of the answer as the buffer takes; never exactly a status
  // word's length, which the client would read as a status.
  size_t n = std::min<size_t>(d->inquiry.size(), rq.capacity);
  if (n == kStatusOnlyLen) {
    n = kStatusOnlyLen - 1;
  }
  // n is logged after the cut, so the entry tells what was sent and not what is stored. Reading
  // the first byte relies on the test for empty data above.
  appendEvent(kEvInqRsp, log_port, kLineInqResp,
              {alpa, d->device_id, static_cast<uint32_t>(n), d->inquiry[0], 0});
  out.assign(d->inquiry.begin(), d->inquiry.begin() + static_cast<long>(n));
}

template <>
void Daemon::answer<kOpReportLuns>(const fcphost::Request &rq, Body &out) {
  const Port *p = nullptr;
  const Device *d = findDevice(load32(rq.body.data(), kReqDeviceId), &p);
  if (d == nullptr || d->status != kEntryValid) {
    return statusOnly(out, kStatusNoDevice);
  }
  // A recorded list without LUNs passes this test and is answered with a list length of 0.
  if (!d->has_luns) {
    return statusOnly(out, kStatusNoData);
  }
  auto log_port = static_cast<int32_t>(p->number);
  appendEvent(kEvPrbMsg, log_port, kLineLunsSend,
              {d->alpa, d->device_id, kScsiReportLuns, kReportLunsAlloc, 0});
  // Tested after the send event, so the log shows the command followed by its timeout.
  if (!reachableNow(*d)) {
    appendEvent(kEvAsyTo, log_port, kLineLunsTimeout,
                {d->alpa, d->device_id, kScsiReportLuns, 0, 0});
    return statusOnly(out, kStatusNoData);
  }
  // Status, then the REPORT LUNS parameter data: list length, 4 reserved
  // bytes, the 8-byte LUNs.
  out.assign(kReportLunsData + kLunHeaderSize + d->luns.size(), 0);
  // In bytes, not in LUNs: three LUNs of 8 bytes give 24. The status word ahead of it keeps the 0
  // from assign().
  store32(out.data(), kReportLunsData + kLunListLength, static_cast<uint32_t>(d->luns.size()));
  std::copy(d->luns.begin(), d->luns.end(), out.begin() + kReportLunsData + kLunHeaderSize);
  appendEvent(kEvAsyResp, log_port, kLineLunsResp,
              {d->alpa, d->device_id, kScsiReportLuns,
               static_cast<uint32_t>(d->luns.size() / kLunSize), 0});
  return;
}

// The port record and the probe status record are one record.
template <>
void Daemon::answer<kOpPortInfo>(const fcphost::Request &rq, Body &out) {
  answer<kOpProbeStatus>(rq, out);
}

// The three log controls share one answer.
template <>
void Daemon::answer<kOpLogEnable>(const fcphost::Request &rq, Body &out) {
  answer<kOpLogDisable>(rq, out);
}

template <>
void Daemon::answer<kOpLogClear>(const fcphost::Request &rq, Body &out) {
  answer<kOpLogDisable>(rq, out);
}

// Indexed by opcode; the empty slots are the numbers that name no operation.
constexpr Daemon::HandlerSlot Daemon::kHandlers[kOpcodeSlots] = {
    {kNoOp0, nullptr},
    {kOpRlsGet, &Daemon::answer<kOpRlsGet>},
    {kOpInqData, &Daemon::answer<kOpInqData>},
    {kOpProbeStatus, &Daemon::answer<kOpProbeStatus>},
    {kOpRlsCount, &Daemon::answer<kOpRlsCount>},
    {kOpDataEntry, &Daemon::answer<kOpDataEntry>},
    {kOpRlsList, &Daemon::answer<kOpRlsList>},
    {kOpIuList, &Daemon::answer<kOpIuList>},
    {kOpPortInfo, &Daemon::answer<kOpPortInfo>},
    {kOpPortDbgCtrl, &Daemon::answer<kOpPortDbgCtrl>},
    {kNoOp10, nullptr},
    {kOpLogNext, &Daemon::answer<kOpLogNext>},
    {kOpLogDisable, &Daemon::answer<kOpLogDisable>},
    {kOpLogEnable, &Daemon::answer<kOpLogEnable>},
    {kOpLogClear, &Daemon::answer<kOpLogClear>},
    {kOpDevTypes, &Daemon::answer<kOpDevTypes>},
    {kOpRlsGetNext, &Daemon::answer<kOpRlsGetNext>},
    {kOpScsiInquiry, &Daemon::answer<kOpScsiInquiry>},
    {kOpReportLuns, &Daemon::answer<kOpReportLuns>},
};

bool Daemon::dispatch(const fcphost::Request &rq, Body &out) {
  // The handler is found by index alone, so a row out of place would run another opcode's handler;
  // this stops the build instead.
  static_assert(rowsAtTheirOpcodes(kHandlers), "kHandlers: one slot per opcode, at its opcode");
  const OpDesc *op = opDesc(rq.opcode);
  // An unknown opcode, or a request in the other form, is answered in the
  // form it came in.
  if (op == nullptr || rq.encoded != (op->request == Form::Encoded)) {
    statusOnly(out, kStatusBadRequest);
    return rq.encoded;
  }
  bool encode = op->reply == Form::Encoded;
  // Every field a handler reads lies inside a body of the opcode's length;
  // a list of elements comes whole.
  Handler handler = kHandlers[rq.opcode].handler;
  if (handler == nullptr || !requestLenFits(*op, rq.body.size())) {
    // Here the opcode is known, so the error goes back in the form its replies take and not in the
    // request's.
    statusOnly(out, kStatusBadRequest);
    return encode;
  }
  (this->*handler)(rq, out);
  return encode;
}

}  // namespace fcpsim
