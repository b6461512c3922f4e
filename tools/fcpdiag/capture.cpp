// SPDX-License-Identifier: Apache-2.0
#include "capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cause.h"
#include "decode.h"
#include "fcp.h"
#include "fcp_platform.h"
#include "fcp_proto.h"
#include "fcp_wire.h"
#include "ports.h"

namespace fcpdiag {

using namespace fcp_proto;
using fcp_wire::load16;
using fcp_wire::load32;
using fcp_wire::loadS32;

namespace {

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// One exchange as a data API query handed it back; its bytes are released
// with it.
struct Reply {
  fcp_reply r{};
  Reply() = default;
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;
  ~Reply() { std::free(r.bytes); }
};

// A fixed-layout reply: the platform's result, the size it reported, and the
// bytes that came, zero-filled to the capacity.
struct RawReply {
  int32_t rc = 0;
  uint32_t size = 0;  // never more than the capacity
  std::vector<uint8_t> raw;
};

RawReply rawReply(const fcp_reply &r, uint32_t capacity) {
  RawReply out;
  out.rc = r.platform_result;
  out.size = std::min(r.size, capacity);
  out.raw.assign(capacity, 0);
  if (r.bytes != nullptr) {
    std::memcpy(out.raw.data(), r.bytes, out.size);
  }
  return out;
}

struct CaptureOptions {
  std::string output;  // empty: standard output
  std::string ports;   // empty: the tools' port rule
  bool with_scsi = false;
  bool redact = false;
};

// What a scenario holds (fcpd-sim's limits).
constexpr uint32_t kScenarioMaxPort = 255;
constexpr size_t kScenarioMaxLuns = 240;
constexpr size_t kMaxLogEntries = 1000000;
constexpr size_t kDefaultLogCapacity = 256;
constexpr size_t kTextDetailMax = 7;

// INQUIRY's vendor-specific bytes, where a serial number lives.
constexpr size_t kInquirySerial = 36;
constexpr size_t kInquirySerialLen = 20;
constexpr size_t kInquiryAdditionalLength = 4;
constexpr size_t kInquiryHeaderLen = 5;

// Progress is shown from this many log entries or devices on.
constexpr size_t kLargeLog = 1000;
constexpr size_t kManyDevices = 32;
constexpr size_t kLogProgressStep = 10000;  // a line every so many, off a terminal

// Ends the capture: nothing is written.
struct Stopped {
  int code;
  std::string message;
};

[[noreturn]] void stopExchange(const std::string &what, const std::optional<Failure> &f) {
  std::string cause = f ? f->cause : std::string("the exchange failed");
  throw Stopped{f ? f->code : fcptools::kExitExchange,
                "the daemon stopped answering (" + what + "): " + cause};
}

[[noreturn]] void stopShape(const std::string &what, const std::string &why) {
  throw Stopped{fcptools::kExitExchange, what + ": " + why};
}

void warn(const std::string &what) {
  std::fprintf(stderr, "fcpdiag: capture: %s\n", what.c_str());
}

std::string portText(uint32_t port) {
  return "port " + std::to_string(port);
}

// Printable ASCII up to the first NUL of len bytes.
std::string text(const uint8_t *p, size_t len, const std::string &what, bool *clean) {
  std::string s;
  for (size_t i = 0; i < len && p[i] != 0; ++i) {
    char c = static_cast<char>(p[i]);
    if (c < 0x20 || c > 0x7e) {
      *clean = false;
      c = '?';
    }
    s += c;
  }
  if (!*clean) {
    warn(what + ": bytes that are not printable ASCII, written as '?'");
  }
  return s;
}

std::string hexWord(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

// Progress on standard error: a count and, on a terminal, an estimate.
class Progress {
 public:
  Progress() : tty_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}
  void devices(size_t done, size_t total) {
    if (total < kManyDevices) {
      return;
    }
    if (tty_) {
      double secs = elapsed();
      double left = done == 0 ? 0 : secs / static_cast<double>(done) * (total - done);
      std::fprintf(stderr, "\rcapture: device %zu of %zu, about %.0f s left   ", done, total, left);
      finish(done == total);
    } else if (done == total) {
      std::fprintf(stderr, "capture: %zu devices\n", total);
    }
  }
  void log(size_t done, bool end) {
    if (done < kLargeLog) {
      return;
    }
    if (tty_) {
      double secs = elapsed();
      double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
      std::fprintf(stderr, "\rcapture: log entry %zu, %.0f a second   ", done, rate);
      finish(end);
    } else if (end) {
      std::fprintf(stderr, "capture: log: %zu entries\n", done);
    } else if (done % kLogProgressStep == 0) {
      std::fprintf(stderr, "capture: log: %zu entries so far\n", done);
    }
  }
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  void finish(bool end) {
    if (end) {
      std::fputc('\n', stderr);
    }
    std::fflush(stderr);
  }
  bool tty_;
  std::chrono::steady_clock::time_point start_;
};

// A reply the structure of a scenario cannot reproduce, recorded as it came
// so that the replay answers the same.
// names: what the request it answers names (port, alpa, device_id).
Json answerFault(int opcode, std::initializer_list<std::pair<const char *, uint32_t>> names,
                 const std::string &raw_hex) {
  Json f;
  f["opcode"] = opcode;
  for (const auto &[key, value] : names) {
    f[key] = value;
  }
  f["action"] = "answer";
  f["raw"] = raw_hex;
  return f;
}

std::string statusBytes(int32_t status) {
  uint8_t b[kStatusOnlyLen];
  fcp_wire::store32(b, kStatus, static_cast<uint32_t>(status));
  return fcptools::hexString(b, sizeof b);
}

struct DeviceState {
  uint32_t port = 0;
  uint32_t id = 0;
  uint8_t alpa = 0;
  uint8_t status = 0;
  std::string detail;
  std::string name;
  bool reachable = false;
  bool have_counters = false;
  uint32_t counters[kRlsCounterCount] = {};
  std::vector<uint8_t> inquiry;  // stored data, as long as it is known to be
  bool has_inquiry = false;
  bool luns_known = false;
  std::vector<uint8_t> luns;
};

struct PortState {
  uint32_t number = 0;
  Json kind;
  bool online = true;
  std::optional<Json> probe;
  std::vector<std::vector<uint8_t>> ius;
  std::vector<DeviceState> devices;
};

class Capturer {
 public:
  explicit Capturer(const CaptureOptions &opts) : opts_(opts) {}

  Json run() {
    std::vector<uint32_t> ports = choosePorts();
    for (uint32_t p : ports) {
      capturePort(p);
    }
    size_t total = 0;
    for (const PortState &p : ports_) {
      total += p.devices.size();
    }
    size_t done = 0;
    progress_.restart();
    for (PortState &p : ports_) {
      for (DeviceState &d : p.devices) {
        captureDevice(d);
        progress_.devices(++done, total);
      }
    }
    walk();
    Json types = deviceTypes();
    Json log = captureLog();
    if (opts_.with_scsi) {
      // After the log: these reach the devices and add entries to it.
      for (PortState &p : ports_) {
        for (DeviceState &d : p.devices) {
          freshInquiry(d);
          reportLuns(d);
        }
      }
    }
    return scenario(types, log);
  }

  size_t portCount() const { return ports_.size(); }
  size_t deviceCount() const {
    size_t n = 0;
    for (const PortState &p : ports_) {
      n += p.devices.size();
    }
    return n;
  }
  size_t logCount() const { return log_count_; }

 private:
  std::vector<uint32_t> choosePorts() {
    if (!opts_.ports.empty()) {
      std::string why;
      std::optional<std::vector<uint32_t>> list = fcptools::parsePortList(opts_.ports, &why);
      if (!list) {
        throw Stopped{fcptools::kExitUsage, why};
      }
      return *list;
    }
    fcptools::PortScan scan = fcptools::scanPorts();
    if (!scan.answered) {
      stopExchange("scanning the ports", lastExchangeFailure());
    }
    return scan.ports;
  }

  void capturePort(uint32_t number) {
    auto port = static_cast<int32_t>(number);
    std::string where = portText(number);
    // Presence: the link status count says "not present" for a port the
    // daemon does not know. The list comes with it, room for the count.
    Reply count_reply;
    Reply rls_reply;
    fcp_rls_entry *rls_list = nullptr;
    uint32_t rls_n = 0;
    int rls_result = fcpRlsTableGet(port, &rls_list, &rls_n, &count_reply.r, &rls_reply.r);
    std::free(rls_list);  // the bytes are what is recorded
    // A count whose list does not fit is recorded below like any other that
    // is not the port's; only a count reply without its bytes stops here.
    if (rls_result == FCP_ERR_NOMEM && count_reply.r.platform_result == 0 &&
        count_reply.r.size != 0 && count_reply.r.bytes == nullptr) {
      throw Stopped{fcptools::kExitExchange, where + ": no memory for the link status count"};
    }
    RawReply count = rawReply(count_reply.r, kRlsCountReplyLen);
    if (count.rc != 0) {
      stopExchange(where + ", link status count", platformFailure(count.rc));
    }
    if (count.size >= kStatusOnlyLen &&
        loadS32(count.raw.data(), kStatus) == kStatusPortNotPresent) {
      return;
    }
    if (number > kScenarioMaxPort) {
      warn(where + ": beyond the ports a scenario holds (0.." + std::to_string(kScenarioMaxPort) +
           "), left out");
      return;
    }
    PortState ps;
    ps.number = number;

    Reply probe_reply;
    fcp_port_info probe;
    if (fcpProbeStatusGet(port, &probe, &probe_reply.r) == FCP_ERR_NOMEM) {
      throw Stopped{fcptools::kExitExchange, where + ": no memory for the probe status"};
    }
    RawReply rec = rawReply(probe_reply.r, kPortInfoLen);
    if (rec.rc != 0) {
      stopExchange(where + ", probe status", platformFailure(rec.rc));
    }
    bool structural = probeRecord(&ps, rec);
    if (!structural) {
      faults_.push_back(answerFault(kOpProbeStatus, {{"port", number}},
                                    fcptools::hexString(rec.raw.data(), rec.size)));
    }
    // The IU records the record announces, as the probe display asks them.
    if (rec.size == kPortInfoLen && probe.outstanding_ius != 0) {
      Reply iu_reply;
      fcp_iu_record *ius = nullptr;
      uint32_t n = 0;
      int result = fcpIuRecordsGet(port, probe.outstanding_ius, &ius, &n, &iu_reply.r);
      std::unique_ptr<fcp_iu_record, FreeDeleter> hold(ius);
      if (result == FCP_ERR_NOMEM) {
        throw Stopped{fcptools::kExitExchange, where + ": no memory for the IU records"};
      }
      if (result == FCP_ERR_EXCHANGE) {
        stopExchange(where + ", IU records", platformFailure(iu_reply.r.platform_result));
      }
      if (ps.probe) {
        for (uint32_t i = 0; i < n; ++i) {
          ps.ius.emplace_back(ius[i].bytes, ius[i].bytes + sizeof ius[i].bytes);
        }
      }
    }

    // The device entries, as both port displays ask them.
    Reply entries_reply;
    fcp_device_entry *entries = nullptr;
    uint32_t held_entries = 0;
    int entries_result = fcpDeviceEntriesGet(port, &entries, &held_entries, &entries_reply.r);
    std::free(entries);  // read from the bytes, with their checks
    if (entries_result == FCP_ERR_NOMEM) {
      throw Stopped{fcptools::kExitExchange, where + ": no memory for the device entries"};
    }
    if (entries_result != FCP_OK) {
      stopExchange(where + ", device entries", lastExchangeFailure());
    }

    Reply info_reply;
    fcp_port_info info_record;
    if (fcpPortInfoGet(port, &info_record, &info_reply.r) == FCP_ERR_NOMEM) {
      throw Stopped{fcptools::kExitExchange, where + ": no memory for the port record"};
    }
    RawReply info = rawReply(info_reply.r, kPortInfoLen);
    if (info.rc != 0) {
      stopExchange(where + ", port record", platformFailure(info.rc));
    }
    if (info.size != rec.size || std::memcmp(info.raw.data(), rec.raw.data(), rec.size) != 0 ||
        !structural) {
      faults_.push_back(answerFault(kOpPortInfo, {{"port", number}},
                                    fcptools::hexString(info.raw.data(), info.size)));
    }

    auto held = static_cast<int32_t>(held_entries);
    for (int32_t i = 0; i < held; ++i) {
      ps.devices.push_back(
          deviceEntry(number, entries_reply.r.bytes + static_cast<size_t>(i) * kDataEntrySize, i));
    }

    // The count and the list as the link status displays ask them: the list
    // with room for the device entries.
    bool count_fits = count.size == kRlsCountReplyLen && loadS32(count.raw.data(), kStatus) == 0 &&
                      loadS32(count.raw.data(), kRlsCountReplyCount) == held;
    if (!count_fits) {
      faults_.push_back(answerFault(
          kOpRlsCount, {{"port", number}},
          fcptools::hexString(count.raw.data(), std::min<size_t>(count.size, kRlsCountReplyLen))));
    }
    if (held > 0) {
      if (!count_fits || rls_reply.r.opcode == 0) {
        std::free(rls_reply.r.bytes);
        rls_reply.r.bytes = nullptr;
        fcp_rls_entry *again = nullptr;
        rls_result = fcpRlsListGet(port, held, &again, &rls_n, &rls_reply.r);
        std::free(again);
        if (rls_result == FCP_ERR_NOMEM || rls_result == FCP_ERR_ARG) {
          throw Stopped{fcptools::kExitExchange, where + ": no memory for the link status list"};
        }
      }
      if (rls_reply.r.platform_result != 0) {
        stopExchange(where + ", link status list", platformFailure(rls_reply.r.platform_result));
      }
      linkStatusList(&ps, rls_reply.r);
    }
    ports_.push_back(std::move(ps));
  }

  // Fills kind, online and probe from the probe status record; false when
  // the reply is none that a scenario's port produces.
  static bool probeRecord(PortState *ps, const RawReply &rec) {
    if (rec.size == kProbeErrorLen) {
      int32_t error = loadS32(rec.raw.data(), kProbeErrorMsg);
      bool plain = load32(rec.raw.data(), 4) == 0;
      switch (error) {
        case kProbeNotFOrFlPort:
          ps->kind = "other";
          return plain;
        case kProbeLPortOffline:
          ps->kind = "L_Port";
          ps->online = false;
          return plain;
        case kProbeFPortOffline:
          ps->kind = "F_Port";
          ps->online = false;
          return plain;
        default:
          ps->kind = "other";
          return false;
      }
    }
    if (rec.size != kPortInfoLen) {
      ps->kind = "other";
      return false;
    }
    const uint8_t *r = rec.raw.data();
    uint32_t port_status = load32(r, kPortInfoStatus);
    ps->kind = port_status == kPortStatusFPort ? "F_Port" : "L_Port";
    Json p;
    p["port_status"] = port_status;
    p["data_entry_count"] = loadS32(r, kPortInfoDataEntryCount);
    p["probestate"] = loadS32(r, kPortInfoProbestate);
    Json pmap = Json::array();
    Json update = Json::array();
    for (size_t i = 0; i < kPortInfoMapWords; ++i) {
      pmap.push_back(hexWord(load32(r, kPortInfoPmap + 4 * i)));
      update.push_back(hexWord(load32(r, kPortInfoUpdatePmap + 4 * i)));
    }
    p["pmap"] = pmap;
    p["updatepmap"] = update;
    p["outstanding_ius"] = load16(r, kPortInfoOutstandingIus);
    p["probing_tov"] = loadS32(r, kPortInfoProbingTov);
    p["probing_count"] = load16(r, kPortInfoProbingCount);
    p["probing_next"] = load16(r, kPortInfoProbingNext);
    p["successful_plogis"] = load16(r, kPortInfoPlogis);
    p["successful_prlis"] = load16(r, kPortInfoPrlis);
    p["successful_inquiries"] = load16(r, kPortInfoInquiries);
    p["successful_logos"] = load16(r, kPortInfoLogos);
    p["nodes_probed"] = load16(r, kPortInfoNodesProbed);
    uint32_t flag = load32(r, kPortInfoDbgFlag);
    if (flag != 0) {
      p["debug_flag"] = flag;
    }
    ps->probe = p;
    // The words a scenario does not describe: the port number and the
    // reserved bytes, as fcpd-sim fills them.
    constexpr size_t kReservedWord = 52;
    constexpr size_t kReservedHalf = 58;
    return load32(r, kPortInfoPortnum) == ps->number && load32(r, kReservedWord) == 0 &&
           load16(r, kReservedHalf) == 0;
  }

  DeviceState deviceEntry(uint32_t port, const uint8_t *e, int32_t i) {
    std::string where = portText(port) + ", device entry " + std::to_string(i);
    DeviceState d;
    d.port = port;
    d.id = load32(e, kEntryDeviceId);
    d.alpa = e[kEntryAlpa];
    d.status = e[kEntryStatus];
    bool clean = true;
    d.detail = text(e + kEntryDetailText, kTextDetailMax + 1, where + " detail", &clean);
    if (d.detail.size() > kTextDetailMax) {
      warn(where + ": a detail text of 8 characters or more, cut to 7");
      d.detail.resize(kTextDetailMax);
    }
    clean = true;
    d.name = text(e + kEntryDeviceName, kEntryDeviceNameLen, where + " name", &clean);
    return d;
  }

  void linkStatusList(PortState *ps, const fcp_reply &rls) {
    size_t whole = rls.bytes == nullptr ? 0 : std::min(rls.size, rls.capacity) / kRlsEntrySize;
    for (size_t i = 0; i < whole && i < ps->devices.size(); ++i) {
      const uint8_t *e = rls.bytes + i * kRlsEntrySize;
      DeviceState &d = ps->devices[i];
      if (e[kRlsEntryAlpa] != d.alpa) {
        warn(portText(ps->number) + ": link status element " + std::to_string(i) +
             " is not the device entry's AL_PA");
      }
      // The list tells who is reachable; a device query may be answered
      // otherwise, and is recorded then.
      d.reachable = e[kRlsEntryValid] != 0;
      if (d.reachable) {
        d.have_counters = true;
        for (size_t k = 0; k < kRlsCounterCount; ++k) {
          d.counters[k] = load32(e, kRlsEntryCounters + 4 * k);
        }
      }
    }
  }

  void captureDevice(DeviceState &d) {
    std::string where = portText(d.port) + ", AL_PA " + std::to_string(d.alpa);
    fcp_rls_data rls;
    int rc = fcpRlsGet(d.port, d.alpa, &rls);
    if (rc == 3) {
      stopExchange(where + ", link status", lastExchangeFailure());
    }
    if (rc == kStatusOk && !domain_) {
      domain_ = rls.word[kRlsCounterCount] >> 16 & 0xff;
    }
    // A reachable device answers with its counters (those of the list: a
    // counter that moves has moved since), another gets -5; any other answer
    // the structure cannot say.
    if (rc != (d.reachable ? kStatusOk : -5)) {
      std::string raw = statusBytes(rc);
      if (rc == kStatusOk) {
        uint8_t words[kRlsGetReplyLen - kStatusOnlyLen];
        for (size_t k = 0; k < kRlsGetWordCount; ++k) {
          fcp_wire::store32(words, 4 * k, rls.word[k]);
        }
        raw += fcptools::hexString(words, sizeof words);
      }
      faults_.push_back(answerFault(kOpRlsGet, {{"port", d.port}, {"alpa", d.alpa}}, raw));
    }
    // An invalid entry gets -5 from every device query; it is asked all the
    // same, for an answer that says otherwise.
    bool valid = d.status == kEntryValid;
    uint8_t buf[kInqDataMinLen];
    std::memset(buf, 0, sizeof buf);
    int result = fcpGetInqData(d.id, buf, sizeof buf);
    if (result == -1) {
      if (std::optional<Failure> f = lastExchangeFailure()) {
        stopExchange(where + ", stored INQUIRY data", f);
      }
    }
    if (result == kStatusOk && !valid) {
      warn(where + ": INQUIRY data for an invalid entry, which the replay does not give");
    } else if (result == kStatusOk) {
      d.has_inquiry = true;
      // The daemon zero-fills to the length asked: keep what the
      // additional length says, and any byte past it that is not zero.
      size_t len = buf[kInquiryAdditionalLength] + kInquiryHeaderLen;
      size_t last = sizeof buf;
      while (last > 0 && buf[last - 1] == 0) {
        --last;
      }
      len = std::max<size_t>({len, last, 1});
      len = std::min<size_t>(len, sizeof buf);
      d.inquiry.assign(buf, buf + len);
    } else if (result != (valid ? -6 : -5)) {
      faults_.push_back(answerFault(kOpInqData, {{"device_id", d.id}}, statusBytes(result)));
    }
  }

  void walk() {
    uint32_t key = 0;
    size_t steps = 0;
    size_t reachable = 0;
    for (const PortState &p : ports_) {
      for (const DeviceState &d : p.devices) {
        reachable += d.reachable ? 1 : 0;
      }
    }
    for (;;) {
      fcp_rls_next_data next;
      int rc = fcpRlsGetNext(&key, &next);
      if (rc == 3) {
        stopExchange("the link status walk", lastExchangeFailure());
      }
      if (rc != kStatusOk) {
        if (rc != 1) {
          warn("the link status walk ended with the status " + std::to_string(rc) +
               ", which the replay does not give");
        }
        break;
      }
      if (++steps > reachable) {
        warn("the link status walk visits more devices than answer by port and AL_PA");
        break;
      }
    }
  }

  Json deviceTypes() {
    int32_t n = 0;
    for (const PortState &p : ports_) {
      for (const DeviceState &d : p.devices) {
        n += d.has_inquiry ? 1 : 0;
      }
    }
    if (n == 0) {
      return nullptr;
    }
    std::vector<fcp_dev_type> types(static_cast<size_t>(n));
    int rc = fcpGetDevTypes(types.data(), n);
    if (rc != 0) {
      if (std::optional<Failure> f = lastExchangeFailure()) {
        stopExchange("device types", f);
      }
      warn("the device types did not come as asked; the replay derives them");
      return nullptr;
    }
    Json out = Json::array();
    for (const fcp_dev_type &t : types) {
      out.push_back(fcptools::hexString(t.bytes, sizeof t.bytes));
    }
    return out;
  }

  Json captureLog() {
    Json entries = Json::array();
    progress_.restart();
    uint32_t cursor = 0;
    for (bool first = true;; first = false) {
      Reply r;
      fcp_log_entry e;
      uint32_t at_end = 0;
      int result = fcpLogGetNext(first ? nullptr : &cursor, &e, &at_end, &r.r);
      if (result == FCP_ERR_NOMEM) {
        throw Stopped{fcptools::kExitExchange,
                      "no memory for event log entry " + std::to_string(log_count_)};
      }
      if (result == FCP_ERR_EXCHANGE) {
        stopExchange("event log entry " + std::to_string(log_count_),
                     platformFailure(r.r.platform_result));
      }
      if (result == FCP_OK && at_end != 0) {
        break;
      }
      if (result != FCP_OK) {
        stopShape("event log entry " + std::to_string(log_count_),
                  "a reply of " + std::to_string(r.r.size) + " bytes");
      }
      if (log_count_ == kMaxLogEntries) {
        stopShape("the event log", "more than " + std::to_string(kMaxLogEntries) + " entries");
      }
      entries.push_back(logEntry(e));
      cursor = e.cursor;
      progress_.log(++log_count_, false);
    }
    progress_.log(log_count_, true);
    Json log;
    log["enabled"] = "unknown";
    log["capacity"] = std::max(kDefaultLogCapacity, log_count_);
    log["entries"] = entries;
    return log;
  }

  static Json logEntry(const fcp_log_entry &e) {
    const int32_t *tm = e.timeStamp;
    // sec, min, hour, mday, mon, year; wday and yday follow from the date.
    bool in_range = tm[0] >= 0 && tm[0] <= 59 && tm[1] >= 0 && tm[1] <= 59 && tm[2] >= 0 &&
                    tm[2] <= 23 && tm[3] >= 1 && tm[3] <= 31 && tm[4] >= 0 && tm[4] <= 11 &&
                    tm[5] >= 0 && tm[5] <= 8099;
    Json j;
    char date[32];
    char time[32];
    if (in_range) {
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm[5] + 1900, tm[4] + 1, tm[3]);
      std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03u", tm[2], tm[1], tm[0], e.msec % 1000);
    } else {
      std::snprintf(date, sizeof date, "2026-01-01");
      std::snprintf(time, sizeof time, "00:00:00.000");
    }
    j["date"] = date;
    j["time"] = time;
    const char *name = fcpEventStr(e.event);
    if (std::strcmp(name, "NA") != 0) {
      j["event"] = name;
    } else {
      j["event"] = e.event;
    }
    j["port"] = e.port;
    j["file"] = e.fileLine >> kLogFileShift;
    j["line"] = e.fileLine & kLogLineMask;
    j["args"] = {e.arg0, e.arg1, e.arg2, e.arg3, e.arg4};
    if (!in_range || tm[8] != 0 || tm[9] != 0 || tm[10] != 0) {
      j["tm"] = Json(std::vector<int32_t>(tm, tm + FCP_LOG_TIMESTAMP_WORDS));
    }
    if (e.msec > 999) {
      j["msec"] = e.msec;
    }
    return j;
  }

  void freshInquiry(DeviceState &d) {
    bool valid = d.status == kEntryValid;
    constexpr uint8_t kFill = 0xa5;
    uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
    std::memset(buf, kFill, sizeof buf);
    int rc = fcpGetScsiInquiry(d.port, d.alpa, buf);
    if (rc == -1) {
      if (std::optional<Failure> f = lastExchangeFailure()) {
        stopExchange(portText(d.port) + ", AL_PA " + std::to_string(d.alpa) + ", fresh INQUIRY", f);
      }
    }
    if (valid && rc > 0 && rc <= static_cast<int>(sizeof buf) &&
        rc != static_cast<int>(kStatusOnlyLen)) {
      // The answer's own length beats the guess from zero-filled data; the
      // daemon never answers exactly four bytes, so three may be four.
      auto n = static_cast<size_t>(rc);
      if (n == kStatusOnlyLen - 1 && d.inquiry.size() >= kStatusOnlyLen) {
        return;
      }
      std::vector<uint8_t> fresh(buf, buf + n);
      if (d.has_inquiry && !std::equal(fresh.begin(), fresh.end(), d.inquiry.begin(),
                                       d.inquiry.begin() + std::min(n, d.inquiry.size()))) {
        warn(portText(d.port) + ", AL_PA " + std::to_string(d.alpa) +
             ": the fresh INQUIRY answer differs from the stored data; the stored is kept");
        return;
      }
      d.inquiry = fresh;
      d.has_inquiry = true;
      return;
    }
    // A status: -6 is what a device without data or off the loop gets.
    bool expected = valid ? rc == -6 && (!d.has_inquiry || !d.reachable) : rc == -5;
    if (!expected) {
      faults_.push_back(
          answerFault(kOpScsiInquiry, {{"port", d.port}, {"alpa", d.alpa}}, statusBytes(rc)));
    }
  }

  void reportLuns(DeviceState &d) {
    bool valid = d.status == kEntryValid;
    uint32_t len = 0;
    uint8_t *data = nullptr;
    int rc = fcpReportLuns(d.id, &len, &data);
    std::unique_ptr<uint8_t, void (*)(void *)> hold(data, &free);
    if (rc == -1 || rc == -3) {
      if (std::optional<Failure> f = lastExchangeFailure()) {
        stopExchange(portText(d.port) + ", device " + fcptools::hex32(d.id) + ", REPORT LUNS", f);
      }
    }
    if (rc == kStatusOk && valid) {
      constexpr size_t kLunHeader = 8;
      uint32_t list_len = len >= 4 ? load32(data, 0) : 0;
      bool fits = len >= kLunHeader && list_len == len - kLunHeader && list_len % 8 == 0 &&
                  list_len / 8 <= kScenarioMaxLuns && load32(data, 4) == 0;
      if (fits) {
        d.luns_known = true;
        d.luns.assign(data + kLunHeader, data + len);
        return;
      }
      faults_.push_back(answerFault(kOpReportLuns, {{"device_id", d.id}},
                                    statusBytes(kStatusOk) + fcptools::hexString(data, len)));
      return;
    }
    if (rc == (valid ? -6 : -5)) {
      return;  // no list, off the loop, or an invalid entry: the replay answers the same
    }
    faults_.push_back(answerFault(kOpReportLuns, {{"device_id", d.id}}, statusBytes(rc)));
  }

  // A serial number's stable stand-in: the same serial, the same text.
  std::string serialPlaceholder(const std::string &serial) {
    auto it = serials_.find(serial);
    if (it == serials_.end()) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "SERIAL%04zu", serials_.size() + 1);
      it = serials_.emplace(serial, buf).first;
    }
    return it->second;
  }

  std::vector<uint8_t> redactInquiry(std::vector<uint8_t> inq) {
    if (!opts_.redact || inq.size() <= kInquirySerial) {
      return inq;
    }
    size_t n = std::min(kInquirySerialLen, inq.size() - kInquirySerial);
    std::string serial(inq.begin() + kInquirySerial, inq.begin() + kInquirySerial + n);
    std::string stand_in = serialPlaceholder(serial);
    stand_in.resize(n, ' ');
    std::copy(stand_in.begin(), stand_in.end(), inq.begin() + kInquirySerial);
    return inq;
  }

  Json scenario(const Json &types, const Json &log) {
    Json doc;
    Json cap;
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    cap["time"] = when;
    if (opts_.redact) {
      cap["node"] = "redacted";
      cap["switch"] = "redacted";
    } else {
      cap["node"] = myNode();
      cap["switch"] = getMySwitch();
    }
    cap["tool_version"] = std::string("fcpdiag ") + FCPDIAG_VERSION;
    doc["capture"] = cap;
    if (domain_ && *domain_ >= 1 && *domain_ <= 239) {
      doc["switch"] = Json{{"domain", *domain_}};
    }
    Json ports = Json::array();
    for (const PortState &p : ports_) {
      Json j;
      j["port"] = p.number;
      j["kind"] = p.kind;
      if (!p.online) {
        j["online"] = false;
      }
      if (p.probe) {
        j["probe"] = *p.probe;
      }
      if (!p.ius.empty()) {
        Json ius = Json::array();
        for (const auto &iu : p.ius) {
          size_t n = iu.size();
          while (n > 0 && iu[n - 1] == 0) {
            --n;
          }
          ius.push_back(Json{{"raw", fcptools::hexString(iu.data(), n)}});
        }
        j["ius"] = ius;
      }
      Json devices = Json::array();
      for (const DeviceState &d : p.devices) {
        devices.push_back(device(d));
      }
      j["devices"] = devices;
      ports.push_back(j);
    }
    doc["ports"] = ports;
    doc["log"] = log;
    if (!types.is_null()) {
      doc["device_types"] = types;
    }
    if (!faults_.empty()) {
      doc["faults"] = faults_;
    }
    return doc;
  }

  Json device(const DeviceState &d) {
    Json j;
    j["device_id"] = hexWord(d.id);
    j["alpa"] = d.alpa;
    j["status"] = d.status;
    if (d.status == kEntryValid && !d.reachable) {
      j["on_loop"] = false;
    }
    j["detail"] = d.detail;
    j["name"] = d.name;
    if (d.have_counters) {
      static const char *const kNames[] = {"link_fail", "loss_sync", "loss_sig",
                                           "prtc_err",  "bad_word",  "crc_err"};
      Json rls;
      for (size_t k = 0; k < kRlsCounterCount; ++k) {
        rls[kNames[k]] = d.counters[k];
      }
      j["rls"] = rls;
    }
    if (d.has_inquiry) {
      std::vector<uint8_t> inq = redactInquiry(d.inquiry);
      j["inquiry"] = Json{{"raw", fcptools::hexString(inq.data(), inq.size())}};
    }
    if (d.luns_known) {
      j["luns"] = Json{{"raw", fcptools::hexString(d.luns.data(), d.luns.size())}};
    }
    return j;
  }

  const CaptureOptions &opts_;
  Progress progress_;
  std::vector<PortState> ports_;
  Json faults_ = Json::array();
  std::optional<uint32_t> domain_;
  size_t log_count_ = 0;
  std::map<std::string, std::string> serials_;
};

// Writes text to path through a temporary file in the same directory, so
// that path holds either nothing new or the whole capture.
std::optional<std::string> writeWhole(const std::string &path, const std::string &text) {
  std::string dir = ".";
  std::string base = path;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  std::string tmpl = dir + "/." + base + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    return std::string("cannot create a file beside ") + path + ": " + std::strerror(errno);
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      int err = errno;
      close(fd);
      unlink(name.data());
      return "cannot write " + path + ": " + std::strerror(err);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(name.data());
    return "cannot write " + path + ": " + std::strerror(err);
  }
  if (rename(name.data(), path.c_str()) != 0) {
    int err = errno;
    unlink(name.data());
    return "cannot write " + path + ": " + std::strerror(err);
  }
  return std::nullopt;
}

}  // namespace

int capture(const Ctx &ctx, Json *out) {
  CaptureOptions opts;
  auto given = [&](const char *key) -> const std::string * {
    auto it = ctx.texts.find(key);
    return it != ctx.texts.end() ? &it->second : nullptr;
  };
  if (const std::string *o = given("--output")) {
    opts.output = *o;
  }
  if (const std::string *p = given("--ports")) {
    opts.ports = *p;
  }
  opts.with_scsi = given("--with-scsi") != nullptr;
  opts.redact = given("--redact") != nullptr;
  *out = Json{{"command", "capture"}};
  Capturer c(opts);
  Json doc;
  try {
    doc = c.run();
  } catch (const Stopped &s) {
    fcptools::complain("capture: %s%s", s.message.c_str(),
                       opts.output.empty() ? "" : "; nothing written");
    return s.code;
  }
  std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (opts.output.empty()) {
    if (ctx.json) {
      *out = doc;
    } else {
      std::fputs(text.c_str(), stdout);
    }
    return fcptools::kExitOk;
  }
  if (std::optional<std::string> why = writeWhole(opts.output, text)) {
    fcptools::complain("capture: %s", why->c_str());
    return fcptools::kExitOutput;
  }
  if (ctx.json) {
    (*out)["file"] = opts.output;
    (*out)["ports"] = c.portCount();
    (*out)["devices"] = c.deviceCount();
    (*out)["log_entries"] = c.logCount();
  } else {
    std::printf("capture: %s: %zu ports, %zu devices, %zu log entries\n", opts.output.c_str(),
                c.portCount(), c.deviceCount(), c.logCount());
  }
  return fcptools::kExitOk;
}

}  // namespace fcpdiag
