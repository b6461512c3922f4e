// The daemon's answers. Every request body is checked against its exact
// length before a field is read, and no answer is larger than the capacity
// the client offered (unless a fault says otherwise), so any bytes a client
// sends get a defined reply.
#include <algorithm>
#include <ctime>

#include "fcp_sim.h"
#include "fcp_wire.h"
#include "host_internal.h"

namespace fcpsim {
namespace {

using fcp_wire::load32;
using fcp_wire::store16;
using fcp_wire::store32;

// What the server's one-argument message adds around an encoded answer: its
// header and the argument's length word.
constexpr size_t kEncodedOverhead = fcphost::detail::kMsgHeaderSize + 4;

std::vector<uint8_t> statusOnly(int32_t status) {
  std::vector<uint8_t> b(4);
  store32(b.data(), 0, static_cast<uint32_t>(status));
  return b;
}

void putWords(std::vector<uint8_t> *b, size_t off, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    store32(b->data(), off, w);
    off += 4;
  }
}

// Line numbers of the daemon's own log events (file kSimScsiFile).
constexpr uint32_t kLineInqSend = 211;
constexpr uint32_t kLineInqResp = 236;
constexpr uint32_t kLineInqFail = 244;
constexpr uint32_t kLineLunsSend = 318;
constexpr uint32_t kLineLunsResp = 341;
constexpr uint32_t kLineLunsTimeout = 352;

constexpr int32_t kEvSndInq = 3;
constexpr int32_t kEvInqRsp = 4;
constexpr int32_t kEvAsyTo = 10;
constexpr int32_t kEvAsyResp = 17;
constexpr int32_t kEvPrbMsg = 22;
constexpr int32_t kEvSndInqFail = 27;

constexpr uint32_t kScsiInquiry = 0x12;
constexpr uint32_t kScsiReportLuns = 0xa0;
constexpr uint32_t kReportLunsAlloc = 2048;

// Pads device types past the end of the table: SCSI's "no device" byte.
constexpr uint8_t kNoDeviceType = 0x1f;
constexpr uint8_t kNoDeviceQualifier = 3;

}  // namespace

size_t Daemon::replySize(const Reply &r) {
  return r.body.size() + (r.encode ? kEncodedOverhead : 0);
}

const char *opcodeName(int opcode) {
  switch (opcode) {
    case 1:
      return "rls-get";
    case 2:
      return "inq-data";
    case 3:
      return "probe-status";
    case 4:
      return "rls-count";
    case 5:
      return "data-entries";
    case 6:
      return "rls-list";
    case 7:
      return "iu-records";
    case 8:
      return "port-info";
    case 9:
      return "port-dbg-ctrl";
    case 11:
      return "log-next";
    case 12:
      return "log-disable";
    case 13:
      return "log-enable";
    case 14:
      return "log-clear";
    case 15:
      return "dev-types";
    case 16:
      return "rls-next";
    case 17:
      return "scsi-inquiry";
    case 18:
      return "report-luns";
    default:
      return "unknown";
  }
}

Daemon::Daemon(Scenario scenario, Clock clock)
    : scenario_(std::move(scenario)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      logging_(scenario_.log_enabled),
      port_dbg_flag_(scenario_.ports.size(), 0),
      fault_seen_(scenario_.faults.size(), 0),
      fault_fired_(scenario_.faults.size(), 0) {
  for (const Port &p : scenario_.ports) {
    for (const Device &d : p.devices) {
      if (d.reachable()) {
        walk_.emplace_back(&p, &d);
      }
      if (!scenario_.device_types && d.status == 1 && !d.inquiry.empty()) {
        std::array<uint8_t, kDevTypeSize> t{};
        store32(t.data(), 0, d.device_id);
        t[4] = d.inquiry[0] & 0x1f;
        t[5] = static_cast<uint8_t>(d.inquiry[0] >> 5);
        t[6] = static_cast<uint8_t>(p.number);
        t[7] = d.alpa;
        dev_types_.push_back(t);
      }
    }
  }
  if (scenario_.device_types) {
    dev_types_ = *scenario_.device_types;
  }
  for (const LogEntry &e : scenario_.log) {
    log_.push_back({next_seq_++, e});
  }
}

bool Daemon::loggingEnabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logging_;
}

size_t Daemon::logSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_.size();
}

const Port *Daemon::findPort(uint32_t number) const {
  for (const Port &p : scenario_.ports) {
    if (p.number == number) {
      return &p;
    }
  }
  return nullptr;
}

const Device *Daemon::findDevice(uint32_t device_id, const Port **port) const {
  for (const Port &p : scenario_.ports) {
    for (const Device &d : p.devices) {
      if (d.device_id == device_id) {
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
  const auto &b = rq.body;
  switch (rq.opcode) {
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      if (b.size() >= 4) {
        return load32(b.data(), 0);
      }
      break;
    case 17:
      if (b.size() >= 8) {
        return load32(b.data(), 4);
      }
      break;
    case 2:
    case 18:
      if (b.size() >= 4) {
        const Port *p = nullptr;
        if (findDevice(load32(b.data(), 0), &p) != nullptr) {
          return p->number;
        }
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

const Fault *Daemon::takeFault(const fcphost::Request &rq) {
  std::optional<uint32_t> port;
  bool port_known = false;
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < scenario_.faults.size(); ++i) {
    const Fault &f = scenario_.faults[i];
    if (f.opcode != rq.opcode) {
      continue;
    }
    if (f.port) {
      if (!port_known) {
        port = portOf(rq);
        port_known = true;
      }
      if (port != f.port) {
        continue;
      }
    }
    // A used-up fault is out of the list; otherwise the first fault that
    // matches owns the request, skipped or fired.
    if (f.times && fault_fired_[i] >= *f.times) {
      continue;
    }
    if (fault_seen_[i]++ < f.skip) {
      return nullptr;
    }
    ++fault_fired_[i];
    return &f;
  }
  return nullptr;
}

void Daemon::appendEvent(int32_t event, int32_t port, uint32_t line, std::array<uint32_t, 5> args) {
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
  e.msec = static_cast<uint32_t>(ms < 0 ? ms + 1000 : ms);
  e.event = event;
  e.port = port;
  e.file_line = kSimScsiFile << 24 | line;
  e.args = args;
  std::lock_guard<std::mutex> lock(mu_);
  if (!logging_) {
    return;
  }
  if (log_.size() >= scenario_.log_capacity) {
    log_.erase(log_.begin());
  }
  log_.push_back({next_seq_++, e});
}

fcphost::Response Daemon::handle(const fcphost::Request &rq) {
  fcphost::Response resp;
  const Fault *fault = takeFault(rq);
  if (fault != nullptr) {
    switch (fault->action) {
      case FaultAction::NoReply:
        resp.kind = fcphost::Response::Kind::NoReply;
        return resp;
      case FaultAction::Close:
        resp.kind = fcphost::Response::Kind::Close;
        return resp;
      case FaultAction::Garbage: {
        // Repeatable bytes, sent as they are: not a well-formed reply of any kind.
        uint32_t x = 0x9e3779b9u ^ static_cast<uint32_t>(rq.opcode);
        resp.body.resize(fault->bytes);
        for (auto &byte : resp.body) {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          byte = static_cast<uint8_t>(x);
        }
        return resp;
      }
      default:
        break;
    }
  }
  Reply r = dispatch(rq);
  // An answer to a fixed-layout request never exceeds what the client can
  // take, counted as sent: an encoded one with its message around it.
  if (!rq.encoded && replySize(r) > rq.capacity) {
    Reply too_large{statusOnly(kStatusTooLarge), r.encode};
    if (replySize(too_large) > rq.capacity) {
      too_large = {rq.capacity >= 4 ? statusOnly(kStatusTooLarge) : std::vector<uint8_t>()};
    }
    r = std::move(too_large);
  }
  resp.body = std::move(r.body);
  resp.encode = r.encode;
  if (fault != nullptr) {
    switch (fault->action) {
      case FaultAction::Delay:
        resp.delay_ms = fault->delay_ms;
        break;
      case FaultAction::ReplyBytes:
        resp.body.resize(fault->bytes, 0);
        break;
      case FaultAction::Status:
        if (resp.body.size() < 4) {
          resp.body.resize(4, 0);
        }
        store32(resp.body.data(), 0, static_cast<uint32_t>(fault->status));
        break;
      default:
        break;
    }
  }
  return resp;
}

Daemon::Reply Daemon::dispatch(const fcphost::Request &rq) {
  const auto &b = rq.body;
  // Opcodes 5 and 15 come encoded and are answered encoded; 18 comes in the
  // fixed layout and is answered encoded; the rest are fixed both ways.
  bool want_encoded = rq.opcode == 5 || rq.opcode == 15;
  if (rq.encoded != want_encoded) {
    return {statusOnly(kStatusBadRequest), rq.encoded};
  }
  switch (rq.opcode) {
    case 1:
      return rlsGet(b);
    case 2:
      return inqData(b, rq.capacity);
    case 3:
    case 8:
      return portInfo(b);
    case 4:
      return rlsCount(b);
    case 5:
      return dataEntries(b);
    case 6:
      return rlsList(b, rq.capacity);
    case 7:
      return iuRecords(b, rq.capacity);
    case 9:
      return portDbgCtrl(b);
    case 11:
      return logNext(b);
    case 12:
    case 13:
    case 14:
      return logControl(rq.opcode, b);
    case 15:
      return devTypes(b);
    case 16:
      return rlsNext(b);
    case 17:
      return scsiInquiry(b, rq.capacity);
    case 18:
      return reportLuns(b);
    default:
      return {statusOnly(kStatusBadRequest), rq.encoded};
  }
}

Daemon::Reply Daemon::portInfo(const std::vector<uint8_t> &b) {
  if (b.size() != 4) {
    return {statusOnly(kStatusBadRequest)};
  }
  const Port *p = findPort(load32(b.data(), 0));
  int32_t error = 0;
  if (p == nullptr || p->kind == PortKind::Other) {
    error = kPortNotFOrFl;
  } else if (!p->online) {
    error = p->kind == PortKind::FPort ? kPortFOffline : kPortLOffline;
  }
  if (error != 0) {
    std::vector<uint8_t> out(kPortErrorSize, 0);
    store32(out.data(), 0, static_cast<uint32_t>(error));
    return {out};
  }
  const ProbeRecord &pr = p->probe;
  std::vector<uint8_t> out(kPortInfoSize, 0);
  auto entries = static_cast<int32_t>(p->devices.size());
  putWords(&out, 0,
           {pr.port_status, static_cast<uint32_t>(pr.data_entry_count.value_or(entries)), p->number,
            static_cast<uint32_t>(pr.probestate)});
  for (size_t i = 0; i < 4; ++i) {
    store32(out.data(), 16 + 4 * i, pr.pmap[i]);
    store32(out.data(), 32 + 4 * i, pr.updatepmap[i]);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    store32(out.data(), 48, port_dbg_flag_[static_cast<size_t>(p - scenario_.ports.data())]);
  }
  store16(out.data(), 56, pr.outstanding_ius.value_or(static_cast<uint16_t>(p->ius.size())));
  store32(out.data(), 60, static_cast<uint32_t>(pr.probing_tov));
  store16(out.data(), 64, pr.probing_count);
  store16(out.data(), 66, pr.probing_next);
  store16(out.data(), 68, pr.successful_plogis);
  store16(out.data(), 70, pr.successful_prlis);
  store16(out.data(), 72, pr.successful_inquiries);
  store16(out.data(), 74, pr.successful_logos);
  store16(out.data(), 76, pr.nodes_probed.value_or(static_cast<uint16_t>(p->devices.size())));
  return {out};
}

Daemon::Reply Daemon::rlsGet(const std::vector<uint8_t> &b) {
  if (b.size() != 5) {
    return {statusOnly(kStatusBadRequest)};
  }
  const Port *p = findPort(load32(b.data(), 0));
  if (p == nullptr) {
    return {statusOnly(kStatusNoPort)};
  }
  for (const Device &d : p->devices) {
    if (d.alpa == b[4] && d.reachable()) {
      std::vector<uint8_t> out(32, 0);
      uint32_t fc_address = static_cast<uint32_t>(scenario_.domain) << 16 | p->number << 8 | d.alpa;
      putWords(&out, 4,
               {d.rls.link_fail, d.rls.loss_sync, d.rls.loss_sig, d.rls.prtc_err, d.rls.bad_word,
                d.rls.crc_err, fc_address});
      return {out};
    }
  }
  return {statusOnly(kStatusNoDevice)};
}

Daemon::Reply Daemon::inqData(const std::vector<uint8_t> &b, uint32_t capacity) {
  if (b.size() != 8) {
    return {statusOnly(kStatusBadRequest)};
  }
  uint32_t len = load32(b.data(), 4);
  if (len > kMaxInqDataLen || static_cast<uint64_t>(len) + 4 > capacity) {
    return {statusOnly(kStatusBadRequest)};
  }
  const Device *d = findDevice(load32(b.data(), 0), nullptr);
  if (d == nullptr || d->status != 1) {
    return {statusOnly(kStatusNoDevice)};
  }
  if (d->inquiry.empty()) {
    return {statusOnly(kStatusNoData)};
  }
  // The stored data, cut or zero-filled to the length asked for.
  std::vector<uint8_t> out(4 + static_cast<size_t>(len), 0);
  std::copy_n(d->inquiry.begin(), std::min<size_t>(len, d->inquiry.size()), out.begin() + 4);
  return {out};
}

Daemon::Reply Daemon::rlsCount(const std::vector<uint8_t> &b) {
  if (b.size() != 4) {
    return {statusOnly(kStatusBadRequest)};
  }
  const Port *p = findPort(load32(b.data(), 0));
  std::vector<uint8_t> out(8, 0);
  if (p == nullptr) {
    store32(out.data(), 0, static_cast<uint32_t>(kStatusNoPort));
  } else {
    store32(out.data(), 4, static_cast<uint32_t>(p->devices.size()));
  }
  return {out};
}

Daemon::Reply Daemon::dataEntries(const std::vector<uint8_t> &b) {
  Reply r{{}, true};
  if (b.size() != 4) {
    r.body = statusOnly(kStatusBadRequest);
    return r;
  }
  const Port *p = findPort(load32(b.data(), 0));
  if (p == nullptr) {
    return r;  // an empty list
  }
  r.body.assign(p->devices.size() * kDataEntrySize, 0);
  for (size_t i = 0; i < p->devices.size(); ++i) {
    const Device &d = p->devices[i];
    uint8_t *e = r.body.data() + i * kDataEntrySize;
    store32(e, 0, d.device_id);
    e[4] = d.alpa;
    e[5] = d.status;
    std::copy(d.detail.begin(), d.detail.end(), e + 8);  // at most 7, so NUL-terminated
    std::copy(d.name.begin(), d.name.end(), e + 16);
  }
  return r;
}

Daemon::Reply Daemon::rlsList(const std::vector<uint8_t> &b, uint32_t capacity) {
  if (b.size() != 4) {
    return {statusOnly(kStatusBadRequest)};
  }
  const Port *p = findPort(load32(b.data(), 0));
  if (p == nullptr) {
    return {};
  }
  size_t n = std::min<size_t>(p->devices.size(), capacity / kRlsEntrySize);
  std::vector<uint8_t> out(n * kRlsEntrySize, 0);
  for (size_t i = 0; i < n; ++i) {
    const Device &d = p->devices[i];
    uint8_t *e = out.data() + i * kRlsEntrySize;
    e[0] = d.alpa;
    e[1] = d.reachable() ? 1 : 0;
    if (d.reachable()) {
      store32(e, 8, d.rls.link_fail);
      store32(e, 12, d.rls.loss_sync);
      store32(e, 16, d.rls.loss_sig);
      store32(e, 20, d.rls.prtc_err);
      store32(e, 24, d.rls.bad_word);
      store32(e, 28, d.rls.crc_err);
    }
  }
  return {out};
}

Daemon::Reply Daemon::iuRecords(const std::vector<uint8_t> &b, uint32_t capacity) {
  if (b.size() != 4) {
    return {statusOnly(kStatusBadRequest)};
  }
  const Port *p = findPort(load32(b.data(), 0));
  if (p == nullptr) {
    return {};
  }
  size_t n = std::min<size_t>(p->ius.size(), capacity / kIuRecordSize);
  std::vector<uint8_t> out;
  out.reserve(n * kIuRecordSize);
  for (size_t i = 0; i < n; ++i) {
    out.insert(out.end(), p->ius[i].begin(), p->ius[i].end());
  }
  return {out};
}

Daemon::Reply Daemon::portDbgCtrl(const std::vector<uint8_t> &b) {
  if (b.size() != 8) {
    return {statusOnly(kStatusBadRequest)};
  }
  const Port *p = findPort(load32(b.data(), 0));
  if (p == nullptr) {
    return {statusOnly(kStatusNoPort)};
  }
  uint32_t flag = load32(b.data(), 4);
  if (flag > 1) {
    return {statusOnly(kStatusBadRequest)};
  }
  std::lock_guard<std::mutex> lock(mu_);
  port_dbg_flag_[static_cast<size_t>(p - scenario_.ports.data())] = flag;
  return {statusOnly(kStatusOk)};
}

Daemon::Reply Daemon::logNext(const std::vector<uint8_t> &b) {
  if (b.size() != 8) {
    return {statusOnly(kStatusBadRequest)};
  }
  uint32_t first = load32(b.data(), 0);
  uint32_t cursor = load32(b.data(), 4);
  if (first > 1) {
    return {statusOnly(kStatusBadRequest)};
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The cursor is the entry's sequence number, so a walk survives entries
  // being appended, dropped or cleared behind it.
  auto it = log_.begin();
  if (first == 0) {
    it = std::find_if(log_.begin(), log_.end(),
                      [&](const StoredLogEntry &e) { return e.seq > cursor; });
  }
  if (it == log_.end()) {
    return {statusOnly(kStatusOk)};
  }
  std::vector<uint8_t> out(kLogReplySize, 0);
  const LogEntry &e = it->entry;
  uint8_t *p = out.data() + 4;
  for (size_t i = 0; i < e.tm.size(); ++i) {
    store32(p, 4 * i, static_cast<uint32_t>(e.tm[i]));
  }
  putWords(&out, 4 + 44,
           {e.msec, static_cast<uint32_t>(e.event), static_cast<uint32_t>(e.port), e.file_line,
            e.args[0], e.args[1], e.args[2], e.args[3], e.args[4], it->seq});
  return {out};
}

Daemon::Reply Daemon::logControl(int opcode, const std::vector<uint8_t> &b) {
  if (b.size() != (opcode == 14 ? 0u : 4u)) {
    return {statusOnly(kStatusBadRequest)};
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (opcode == 12) {
    logging_ = false;
  } else if (opcode == 13) {
    logging_ = true;
  } else {
    log_.clear();
  }
  return {statusOnly(kStatusOk)};
}

Daemon::Reply Daemon::devTypes(const std::vector<uint8_t> &b) {
  if (b.size() % kDevTypeSize != 0) {
    return {statusOnly(kStatusBadRequest), true};
  }
  // As many elements as the caller sent, from the table; past its end,
  // elements that say "no device".
  size_t n = b.size() / kDevTypeSize;
  Reply r{std::vector<uint8_t>(n * kDevTypeSize, 0), true};
  for (size_t i = 0; i < n; ++i) {
    uint8_t *e = r.body.data() + i * kDevTypeSize;
    if (i < dev_types_.size()) {
      std::copy(dev_types_[i].begin(), dev_types_[i].end(), e);
    } else {
      e[4] = kNoDeviceType;
      e[5] = kNoDeviceQualifier;
    }
  }
  return r;
}

Daemon::Reply Daemon::rlsNext(const std::vector<uint8_t> &b) {
  if (b.size() != 4) {
    return {statusOnly(kStatusBadRequest)};
  }
  uint32_t cursor = load32(b.data(), 0);
  if (cursor >= walk_.size()) {
    return {statusOnly(kStatusEndOfWalk)};
  }
  const Port *p = walk_[cursor].first;
  const Device *d = walk_[cursor].second;
  std::vector<uint8_t> out(24, 0);
  putWords(&out, 4, {cursor + 1, p->number, d->alpa, d->rls.link_fail, d->rls.crc_err});
  return {out};
}

Daemon::Reply Daemon::scsiInquiry(const std::vector<uint8_t> &b, uint32_t capacity) {
  if (b.size() != 8) {
    return {statusOnly(kStatusBadRequest)};
  }
  uint32_t alpa = load32(b.data(), 0);  // sel_b
  uint32_t port = load32(b.data(), 4);  // sel_a
  const Port *p = findPort(port);
  if (p == nullptr) {
    return {statusOnly(kStatusNoPort)};
  }
  const Device *d = nullptr;
  for (const Device &cand : p->devices) {
    if (cand.status == 1 && cand.alpa == alpa) {
      d = &cand;
    }
  }
  if (d == nullptr) {
    return {statusOnly(kStatusNoDevice)};
  }
  if (d->inquiry.empty()) {
    return {statusOnly(kStatusNoData)};
  }
  auto log_port = static_cast<int32_t>(p->number);
  appendEvent(kEvSndInq, log_port, kLineInqSend, {alpa, d->device_id, kScsiInquiry, capacity, 0});
  if (!d->on_loop) {
    appendEvent(kEvSndInqFail, log_port, kLineInqFail,
                {alpa, d->device_id, static_cast<uint32_t>(kStatusNoData), 0, 0});
    return {statusOnly(kStatusNoData)};
  }
  // As much of the answer as the buffer takes; never exactly 4 bytes, which
  // the client would read as a status.
  size_t n = std::min<size_t>(d->inquiry.size(), capacity);
  if (n == 4) {
    n = 3;
  }
  appendEvent(kEvInqRsp, log_port, kLineInqResp,
              {alpa, d->device_id, static_cast<uint32_t>(n), d->inquiry[0], 0});
  return {std::vector<uint8_t>(d->inquiry.begin(), d->inquiry.begin() + static_cast<long>(n))};
}

Daemon::Reply Daemon::reportLuns(const std::vector<uint8_t> &b) {
  Reply r{{}, true};
  if (b.size() != 4) {
    r.body = statusOnly(kStatusBadRequest);
    return r;
  }
  const Port *p = nullptr;
  const Device *d = findDevice(load32(b.data(), 0), &p);
  if (d == nullptr || d->status != 1) {
    r.body = statusOnly(kStatusNoDevice);
    return r;
  }
  if (!d->has_luns) {
    r.body = statusOnly(kStatusNoData);
    return r;
  }
  auto log_port = static_cast<int32_t>(p->number);
  appendEvent(kEvPrbMsg, log_port, kLineLunsSend,
              {d->alpa, d->device_id, kScsiReportLuns, kReportLunsAlloc, 0});
  if (!d->on_loop) {
    appendEvent(kEvAsyTo, log_port, kLineLunsTimeout,
                {d->alpa, d->device_id, kScsiReportLuns, 0, 0});
    r.body = statusOnly(kStatusNoData);
    return r;
  }
  // Status, then the REPORT LUNS parameter data: list length, 4 reserved
  // bytes, the 8-byte LUNs.
  r.body.assign(4 + kLunHeaderSize + d->luns.size(), 0);
  store32(r.body.data(), 4, static_cast<uint32_t>(d->luns.size()));
  std::copy(d->luns.begin(), d->luns.end(), r.body.begin() + 4 + kLunHeaderSize);
  appendEvent(kEvAsyResp, log_port, kLineLunsResp,
              {d->alpa, d->device_id, kScsiReportLuns,
               static_cast<uint32_t>(d->luns.size() / kLunSize), 0});
  return r;
}

}  // namespace fcpsim
