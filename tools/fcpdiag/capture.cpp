// SPDX-License-Identifier: Apache-2.0
#include "capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "cause.h"
#include "decode.h"
#include "fcp.h"
#include "fcp_platform.h"
#include "fcp_proto.h"
#include "fcp_wire.h"
#include "owned.h"
#include "ports.h"
#include "results.h"
#include "scenario_model.h"
#include "scenario_rules.h"
#include "scenario_schema.h"
#include "scenario_writer.h"

namespace fcpdiag {

using namespace fcp_proto;
using fcp_wire::load32;
using fcp_wire::loadS32;
using fcptools::kResultFailed;
using fcptools::kResultNoMemory;
using fcptools::kResultOk;
using fcptools::kRlsEndOfWalk;
using fcptools::kRlsNoAnswer;
namespace sf = scenario_file;

namespace {

using fcptools::FreeDeleter;
using fcptools::Reply;

// A fixed-layout reply: the platform's result, the size it reported, and the
// bytes that came, zero-filled to the capacity.
struct RawReply {
  int32_t rc = 0;
  // When bytes is null this still holds the reported size while raw stays all zero, so a size
  // above zero does not prove that data came.
  uint32_t size = 0;  // never more than the capacity
  std::vector<uint8_t> raw;
};

// The buffer has the full capacity even for a short reply, so fixed-offset loads stay in bounds.
// The loads read zeros past what arrived, which is why callers test size before they trust a
// field.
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

// INQUIRY's vendor-specific bytes, where a serial number lives.
constexpr size_t kInquirySerial = 36;
constexpr size_t kInquiryAdditionalLength = 4;
// Added to the byte at kInquiryAdditionalLength to get the whole length: a value of 31 there means
// 36 bytes of INQUIRY data.
constexpr size_t kInquiryHeaderLen = 5;

// Progress is shown from this many log entries or devices on.
constexpr size_t kLargeLog = 1000;
constexpr size_t kManyDevices = 32;
constexpr size_t kLogProgressStep = 10000;  // a line every so many, off a terminal

// Ends the capture: nothing is written.
struct Stopped {
  // capture() returns this code as its own result and prints the message through complain.
  int code;
  std::string message;
};

// Callers pass whatever failure they could find. With one, its cause and exit code are used; with
// none, a generic cause and kExitExchange stand in, so the message has a cause either way. It
// throws, so control never returns to the capture step that called it.
[[noreturn]] void stopExchange(const std::string &what, const std::optional<Failure> &f) {
  std::string cause = f ? f->cause : std::string("the exchange failed");
  throw Stopped{f ? f->code : fcptools::kExitExchange,
                "the daemon stopped answering (" + what + "): " + cause};
}

// For an answer that did arrive but cannot be used, which is why no exchange failure is passed and
// the code is fixed to kExitExchange.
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
  // *clean must be true on entry: it is cleared here but never set, and the warning below depends
  // on it. It also makes for one warning per text, however many bytes were replaced.
  std::string s;
  for (size_t i = 0; i < len && p[i] != 0; ++i) {
    char c = static_cast<char>(p[i]);
    // Bytes from 0x80 up are caught whether char is signed or not: signed they are negative and
    // below 0x20, unsigned they are above 0x7e.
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

// Progress on standard error: a count and, on a terminal, an estimate.
class Progress {
 public:
  // The terminal test is made once and picks the style for the whole run: a line rewritten in
  // place on a terminal, plain separate lines elsewhere.
  Progress() : tty_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}
  void devices(size_t done, size_t total) {
    if (total < kManyDevices) {
      return;
    }
    if (tty_) {
      double secs = elapsed();
      // Average time per finished device times the devices left: 10 of 40 done in 5 s gives 5 / 10
      // * 30 = 15 s. With nothing done yet the division is skipped.
      double left = done == 0 ? 0 : secs / static_cast<double>(done) * (total - done);
      std::fprintf(stderr, "\rcapture: device %zu of %zu, about %.0f s left   ", done, total, left);
      finish(done == total);
    } else if (done == total) {
      std::fprintf(stderr, "capture: %zu devices\n", total);
    }
  }
  // Called once per entry with end false and once more after the last with end true, so the final
  // count is printed even if it is no multiple of the step.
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
  // Called at the start of the device phase and of the log phase, so that the estimate and the
  // rate do not include time spent on earlier work.
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  // The progress text starts with a carriage return and has no newline, so the next one overwrites
  // it. The newline comes only at the end, to keep later messages off that line, and the flush
  // makes the unfinished line visible.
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
struct Names {
  // Which names are set follows the request: the port alone for port queries, port and AL_PA for
  // the link status and fresh INQUIRY of a device, the device id alone for stored INQUIRY data and
  // REPORT LUNS.
  std::optional<uint32_t> port;
  std::optional<uint32_t> alpa;
  std::optional<uint32_t> device_id;
};
sf::Fault answerFault(int opcode, const Names &names, std::vector<uint8_t> raw) {
  sf::Fault f;
  f.opcode = opcode;
  f.port = names.port;
  f.alpa = names.alpa;
  f.device_id = names.device_id;
  f.action = sf::FaultAction::Answer;
  f.raw = std::move(raw);
  return f;
}

// Builds a reply that is nothing but its status word. A negative status is stored as its two's
// complement bits, which loadS32 turns back into the same number.
std::vector<uint8_t> statusBytes(int32_t status) {
  std::vector<uint8_t> b(kStatusOnlyLen);
  fcp_wire::store32(b.data(), kStatus, static_cast<uint32_t>(status));
  return b;
}

std::vector<uint8_t> bytes(const uint8_t *p, size_t n) {
  return std::vector<uint8_t>(p, p + n);
}

// Filled in steps: deviceEntry sets the identity and texts, linkStatusList the reachability and
// counters, captureDevice the stored INQUIRY data, and with SCSI queries allowed freshInquiry and
// reportLuns add the rest. device() then turns it into the scenario's form.
struct DeviceState {
  uint32_t port = 0;
  uint32_t id = 0;
  uint8_t alpa = 0;
  uint8_t status = 0;
  std::string detail;
  std::string name;
  bool reachable = false;
  // Set only along with reachable. The counters of an unreachable device stay zero, and this flag
  // tells the writer that those zeros were not read from the daemon.
  bool have_counters = false;
  uint32_t counters[kRlsCounterCount] = {};
  std::vector<uint8_t> inquiry;  // stored data, as long as it is known to be
  bool has_inquiry = false;
  // Separates an empty LUN list that was answered from a list that was not asked for or did not
  // come; luns is empty in both cases.
  bool luns_known = false;
  // The list without its header, which reportLuns strips.
  std::vector<uint8_t> luns;
};

struct PortState {
  uint32_t number = 0;
  sf::PortKind kind = sf::PortKind::Other;
  bool online = true;
  // Set only from a full-length record. A short error reply gives just the kind and the online
  // state.
  std::optional<sf::ProbeRecord> probe;
  std::vector<std::array<uint8_t, kIuRecordSize>> ius;
  std::vector<DeviceState> devices;
};

// Where the capture goes while it is written: the tools' atomic file at the
// output, committed once the capture is whole; for standard output
// one in TMPDIR (or, failing that, memory), copied out once it is whole. A
// capture that stops writes nothing.
class Output {
 public:
  Output() = default;
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() {
    // The stream is ours to close only without an atomic file, which owns its own. commit() clears
    // file_ first, so the stream is not closed twice. A memory stream must be closed before its
    // buffer is freed below, as closing still writes to that buffer.
    if (file_ != nullptr && atomic_ == nullptr) {
      std::fclose(file_);
    }
    free(memory_);
  }

  // Returns nothing on success, or the text of the error. An empty path selects standard output.
  std::optional<std::string> open(const std::string &path) {
    path_ = path;
    if (path.empty()) {
      const char *tmp = std::getenv("TMPDIR");
      std::string tmpl =
          std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fcpdiag-capture.XXXXXX";
      // mkstemp writes the chosen name into its argument, so it needs a writable buffer that ends
      // in NUL.
      std::vector<char> name(tmpl.begin(), tmpl.end());
      name.push_back('\0');
      int fd = mkstemp(name.data());
      if (fd >= 0) {
        // Removing the name at once leaves a file that lives only as long as its descriptor, so no
        // temporary file remains however the process ends.
        unlink(name.data());
        // Opened for reading too, because commit() rewinds the stream and copies it to standard
        // output.
        file_ = fdopen(fd, "w+");
        if (file_ == nullptr) {
          // A failed fdopen does not take over the descriptor, so it has to be closed here before
          // the memory stream is tried.
          close(fd);
        }
      }
      if (file_ == nullptr) {
        // The fallback when no temporary file could be opened. memory_ and memory_size_ are up to
        // date only after a flush or close of the stream.
        file_ = open_memstream(&memory_, &memory_size_);
      }
      if (file_ == nullptr) {
        return std::string("no memory for the capture");
      }
      return std::nullopt;
    }
    // A capture is the switch's state: only its owner reads a new one.
    atomic_ = std::make_unique<fcptools::AtomicFile>(path, 0600);
    file_ = atomic_->stream();
    if (file_ == nullptr) {
      return atomic_->ok() ? std::string("no memory for the capture") : atomic_->error();
    }
    return std::nullopt;
  }

  std::FILE *file() const { return file_; }

  // Puts the whole capture where it goes.
  // write_error: the errno of a write that failed on the way, or 0.
  std::optional<std::string> commit(int write_error) {
    std::FILE *f = file_;
    // From here on commit() or the atomic file closes the stream, and the destructor must leave it
    // alone. This makes commit() a call for one use.
    file_ = nullptr;
    // Cleared so that a value found below comes from this flush and not from some earlier call.
    errno = 0;
    bool written = write_error == 0 && std::fflush(f) == 0 && !std::ferror(f);
    // The atomic file's own error is preferred where it has one, as it is more exact than an
    // errno.
    if (!written && atomic_ != nullptr && !atomic_->ok()) {
      return atomic_->error();
    }
    // The first known cause wins: the writer's saved error, then the errno of the flush, then EIO
    // when the stream is marked bad but no number is left.
    int err = write_error != 0 ? write_error : errno != 0 ? errno : EIO;
    if (path_.empty()) {
      // A null memory_ means that the temporary file was used. The flush above has already set
      // memory_ for a memory stream, which is written out below instead.
      if (written && memory_ == nullptr) {
        std::rewind(f);
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
          std::fwrite(buf, 1, n, stdout);
        }
      }
      // Closing comes before the memory copy because it brings the buffer and its size to their
      // final state. The buffer outlives the stream until the destructor frees it.
      std::fclose(f);
      if (written && memory_ != nullptr) {
        std::fwrite(memory_, 1, memory_size_, stdout);
      }
      if (!written) {
        return std::string("cannot write a temporary file: ") + std::strerror(err);
      }
      return std::nullopt;
    }
    // The stream is the atomic file's own: its commit flushes and closes it.
    if (!written) {
      atomic_.reset();
      return "cannot write " + path_ + ": " + std::strerror(err);
    }
    if (!atomic_->commit()) {
      return atomic_->error();
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  std::unique_ptr<fcptools::AtomicFile> atomic_;  // the file at path_, until committed
  // Borrowed from atomic_ when there is an output path, otherwise owned by this class.
  std::FILE *file_ = nullptr;
  char *memory_ = nullptr;
  size_t memory_size_ = 0;
};

class Capturer {
 public:
  explicit Capturer(const CaptureOptions &opts) : opts_(opts) {}

  // Asks the daemon and writes the scenario to out as it goes: the log
  // entries as they come, the rest as it is known whole.
  void run(sf::Writer &w) {
    std::vector<uint32_t> ports = choosePorts();
    for (uint32_t p : ports) {
      capturePort(p);
    }
    // The total is needed before the first device query so that progress can tell whether to show
    // at all and how much is left.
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
    // Needs the reachability that capturePort took from the link status lists, since it uses the
    // number of reachable devices as its limit.
    walk();
    // Has to follow the device queries, which find out how many devices have stored INQUIRY data,
    // and comes before any fresh INQUIRY can add to that number.
    deviceTypes();
    w.beginDocument();
    writeOrigin(w);
    // The domain is known only if some device answered its link status query, and it is written
    // only if a replay can reproduce it; otherwise the switch object is left out.
    if (domain_ && sf::domainReplays(*domain_)) {
      w.beginObject(sf::kTopKeys[sf::kTopSwitch], sf::kSwitchObject);
      w.put(sf::kSwitchKeys[sf::kSwDomain], *domain_);
      w.endObject();
    }
    captureLog(w);
    if (opts_.with_scsi) {
      // After the log: these reach the devices and add entries to it.
      for (PortState &p : ports_) {
        for (DeviceState &d : p.devices) {
          freshInquiry(d);
          reportLuns(d);
        }
      }
    }
    // The ports come last in the document because the SCSI queries above may still change INQUIRY
    // data and LUN lists and add recorded answers.
    writeRest(w);
    w.endDocument();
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
  // An explicit list is used as parsed, without a scan, and a bad one ends the capture with the
  // usage exit code. Otherwise the scan decides, and a scan without an answer stops the capture
  // instead of giving an empty one.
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
    // One call brings both replies: the count, which shows whether the port exists, and the list,
    // which is used further down if its count agrees with the device entries.
    int rls_result = fcpRlsTableGet(port, &rls_list, &rls_n, &count_reply.r, &rls_reply.r);
    std::free(rls_list);  // the bytes are what is recorded
    // A count whose list does not fit is recorded below like any other that
    // is not the port's; only a count reply without its bytes stops here.
    if (rls_result == FCP_ERR_NOMEM && count_reply.r.platform_result == 0 &&
        count_reply.r.size != 0 && count_reply.r.bytes == nullptr) {
      throw Stopped{fcptools::kExitExchange, where + ": no memory for the link status count"};
    }
    RawReply count = rawReply(count_reply.r, kRlsCountReplyLen);
    if (count.rc != fcptools::kPlatformOk) {
      stopExchange(where + ", link status count", platformFailure(count.rc));
    }
    // An unknown port is left out without a message or a recorded answer, even when it was named
    // by the user.
    if (count.size >= kStatusOnlyLen &&
        loadS32(count.raw.data(), kStatus) == kStatusPortNotPresent) {
      return;
    }
    // Tested after presence, so the warning appears only for a high port that the daemon really
    // knows.
    if (number > sf::kMaxPort) {
      warn(where + ": beyond the ports a scenario holds (0.." + std::to_string(sf::kMaxPort) +
           "), left out");
      return;
    }
    PortState ps;
    ps.number = number;

    Reply probe_reply;
    fcp_port_info probe;
    // Only lack of memory is judged from the return value. Anything else is read from the raw
    // reply, because an odd reply is to be recorded, not refused.
    if (fcpProbeStatusGet(port, &probe, &probe_reply.r) == FCP_ERR_NOMEM) {
      throw Stopped{fcptools::kExitExchange, where + ": no memory for the probe status"};
    }
    RawReply rec = rawReply(probe_reply.r, kPortInfoLen);
    if (rec.rc != fcptools::kPlatformOk) {
      stopExchange(where + ", probe status", platformFailure(rec.rc));
    }
    // False means the scenario's port fields cannot reproduce this reply, so its bytes are kept as
    // a recorded answer. The port itself is captured all the same.
    bool structural = probeRecord(&ps, rec);
    if (!structural) {
      faults_.push_back(
          answerFault(kOpProbeStatus, {number, {}, {}}, bytes(rec.raw.data(), rec.size)));
    }
    // The IU records the record announces, as the probe display asks them.
    if (rec.size == kPortInfoLen && probe.outstanding_ius != 0) {
      Reply iu_reply;
      fcp_iu_record *ius = nullptr;
      uint32_t n = 0;
      int result = fcpIuRecordsGet(port, probe.outstanding_ius, &ius, &n, &iu_reply.r);
      // Owns the list from here, so it is freed on the throwing paths below as well.
      std::unique_ptr<fcp_iu_record, FreeDeleter> hold(ius);
      if (result == FCP_ERR_NOMEM) {
        throw Stopped{fcptools::kExitExchange, where + ": no memory for the IU records"};
      }
      if (result == FCP_ERR_EXCHANGE) {
        stopExchange(where + ", IU records", platformFailure(iu_reply.r.platform_result));
      }
      if (ps.probe) {
        for (uint32_t i = 0; i < n; ++i) {
          std::array<uint8_t, kIuRecordSize> record;
          static_assert(sizeof ius[i].bytes == kIuRecordSize, "one wire record");
          std::copy(ius[i].bytes, ius[i].bytes + kIuRecordSize, record.begin());
          ps.ius.push_back(record);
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
    if (info.rc != fcptools::kPlatformOk) {
      stopExchange(where + ", port record", platformFailure(info.rc));
    }
    // The port record is expected to equal the probe record byte for byte, and nothing is stored
    // then. The size test comes first, so the comparison covers the same length in both. If the
    // probe reply was not reproducible, this one is recorded even when equal, as the port's fields
    // cannot produce it either.
    if (info.size != rec.size || std::memcmp(info.raw.data(), rec.raw.data(), rec.size) != 0 ||
        !structural) {
      faults_.push_back(
          answerFault(kOpPortInfo, {number, {}, {}}, bytes(info.raw.data(), info.size)));
    }

    // Signed from here on because the count it is compared with is loaded as signed and the list
    // query is given it as its number of elements.
    auto held = static_cast<int32_t>(held_entries);
    for (int32_t i = 0; i < held; ++i) {
      ps.devices.push_back(
          deviceEntry(number, entries_reply.r.bytes + static_cast<size_t>(i) * kDataEntrySize, i));
    }

    // The count and the list as the link status displays ask them: the list
    // with room for the device entries.
    bool count_fits = count.size == kRlsCountReplyLen &&
                      loadS32(count.raw.data(), kStatus) == kStatusOk &&
                      loadS32(count.raw.data(), kRlsCountReplyCount) == held;
    // A count that disagrees with the device entries, has an error status or is cut short is
    // replayed from its own bytes. For example, a count of 5 beside 4 device entries is recorded
    // here.
    if (!count_fits) {
      faults_.push_back(
          answerFault(kOpRlsCount, {number, {}, {}},
                      bytes(count.raw.data(), std::min<size_t>(count.size, kRlsCountReplyLen))));
    }
    // Without device entries there is nothing to match the list with, so it is neither asked again
    // nor read.
    if (held > 0) {
      // The list that came with the count is reused only when that count matched the device
      // entries. Otherwise it is asked again with room for exactly the entries held.
      if (!count_fits || rls_reply.r.opcode == 0) {
        // The old buffer is released and its pointer cleared before the same reply is filled a
        // second time, so it is neither leaked nor freed twice.
        std::free(rls_reply.r.bytes);
        rls_reply.r.bytes = nullptr;
        fcp_rls_entry *again = nullptr;
        rls_result = fcpRlsListGet(port, held, &again, &rls_n, &rls_reply.r);
        std::free(again);
        if (rls_result == FCP_ERR_NOMEM || rls_result == FCP_ERR_ARG) {
          throw Stopped{fcptools::kExitExchange, where + ": no memory for the link status list"};
        }
      }
      if (rls_reply.r.platform_result != fcptools::kPlatformOk) {
        stopExchange(where + ", link status list", platformFailure(rls_reply.r.platform_result));
      }
      linkStatusList(&ps, rls_reply.r);
    }
    // The port is added only once complete; the early returns above leave nothing half filled in
    // the list.
    ports_.push_back(std::move(ps));
  }

  // Fills kind, online and probe from the probe status record; false when
  // the reply is none that a scenario's port produces.
  static bool probeRecord(PortState *ps, const RawReply &rec) {
    if (rec.size == kProbeErrorLen) {
      int32_t error = loadS32(rec.raw.data(), kProbeErrorMsg);
      // The error form has a second word that a scenario does not store. If it is not zero, the
      // kind is still set but the result is false, so the caller keeps the bytes.
      bool plain = load32(rec.raw.data(), sf::kProbeErrorSecondWord) == 0;
      switch (error) {
        case kProbeNotFOrFlPort:
          ps->kind = sf::PortKind::Other;
          return plain;
        case kProbeLPortOffline:
          ps->kind = sf::PortKind::LPort;
          ps->online = false;
          return plain;
        case kProbeFPortOffline:
          ps->kind = sf::PortKind::FPort;
          ps->online = false;
          return plain;
        default:
          ps->kind = sf::PortKind::Other;
          return false;
      }
    }
    // A reply that is neither an error nor a full record has no fields to rely on, so no probe is
    // stored and the caller records the bytes.
    if (rec.size != kPortInfoLen) {
      ps->kind = sf::PortKind::Other;
      return false;
    }
    const uint8_t *r = rec.raw.data();
    auto u16 = [&](size_t f) { return static_cast<uint16_t>(fieldLoad(r, kPortInfoFields[f])); };
    auto s32 = [&](size_t f) { return fieldLoadS(r, kPortInfoFields[f]); };
    sf::ProbeRecord p;
    p.port_status = fieldLoad(r, kPortInfoFields[kPiPortStatus]);
    // Any status other than that of an F_Port counts as an L_Port here. Other is used only for the
    // error and odd-length replies above.
    ps->kind = p.port_status == kPortStatusFPort ? sf::PortKind::FPort : sf::PortKind::LPort;
    p.data_entry_count = s32(kPiDataEntryCount);
    p.probestate = s32(kPiProbestate);
    for (size_t i = 0; i < kPortInfoMapWords; ++i) {
      p.pmap[i] = fieldLoad(r, kPortInfoFields[kPiPmap], i);
      p.updatepmap[i] = fieldLoad(r, kPortInfoFields[kPiUpdatePmap], i);
    }
    p.outstanding_ius = u16(kPiOutstandingIus);
    p.probing_tov = s32(kPiProbingTov);
    p.probing_count = u16(kPiProbingCount);
    p.probing_next = u16(kPiProbingNext);
    p.successful_plogis = u16(kPiPlogis);
    p.successful_prlis = u16(kPiPrlis);
    p.successful_inquiries = u16(kPiInquiries);
    p.successful_logos = u16(kPiLogos);
    p.nodes_probed = u16(kPiNodesProbed);
    p.debug_flag = fieldLoad(r, kPortInfoFields[kPiDebugFlag]);
    // Stored even if the check below fails, so the scenario still shows the decoded fields next to
    // the recorded bytes.
    ps->probe = p;
    return sf::portRecordReplays(r, ps->number);
  }

  // e must point at a whole entry inside the device entries reply; i serves only to name the entry
  // in warnings.
  DeviceState deviceEntry(uint32_t port, const uint8_t *e, int32_t i) {
    std::string where = portText(port) + ", device entry " + std::to_string(i);
    DeviceState d;
    d.port = port;
    d.id = fieldLoad(e, kDataEntryFields[kDeDeviceId]);
    d.alpa = static_cast<uint8_t>(fieldLoad(e, kDataEntryFields[kDeAlpa]));
    d.status = static_cast<uint8_t>(fieldLoad(e, kDataEntryFields[kDeStatus]));
    bool clean = true;
    // One character more than the limit is read on purpose: a result of kMaxDetailLen + 1
    // characters proves the text was too long, while one of exactly kMaxDetailLen needs no cut.
    d.detail = text(fieldBytes(e, kDataEntryFields[kDeDetailText]), sf::kMaxDetailLen + 1,
                    where + " detail", &clean);
    if (d.detail.size() > sf::kMaxDetailLen) {
      warn(where + ": a detail text of " + std::to_string(sf::kMaxDetailLen + 1) +
           " characters or more, cut to " + std::to_string(sf::kMaxDetailLen));
      d.detail.resize(sf::kMaxDetailLen);
    }
    // Reset because text() warns whenever the flag is false; a bad byte in the detail would
    // otherwise bring a second warning about the name.
    clean = true;
    d.name = text(fieldBytes(e, kDataEntryFields[kDeDeviceName]),
                  kDataEntryFields[kDeDeviceName].count, where + " name", &clean);
    return d;
  }

  void linkStatusList(PortState *ps, const fcp_reply &rls) {
    // Counts whole elements only. The smaller of size and capacity keeps the reads inside the
    // buffer when the daemon reports more than was kept, and the division drops a partial element
    // at the end.
    size_t whole = rls.bytes == nullptr ? 0 : std::min(rls.size, rls.capacity) / kRlsEntrySize;
    // Elements and devices are paired by position. Devices beyond the end of a short list keep
    // reachable false.
    for (size_t i = 0; i < whole && i < ps->devices.size(); ++i) {
      const uint8_t *e = rls.bytes + i * kRlsEntrySize;
      DeviceState &d = ps->devices[i];
      // A different AL_PA is only reported: the element is still applied to the device at the same
      // position.
      if (fieldLoad(e, kRlsEntryFields[kReAlpa]) != d.alpa) {
        warn(portText(ps->number) + ": link status element " + std::to_string(i) +
             " is not the device entry's AL_PA");
      }
      // The list tells who is reachable; a device query may be answered
      // otherwise, and is recorded then.
      d.reachable = fieldLoad(e, kRlsEntryFields[kReValid]) != 0;
      if (d.reachable) {
        d.have_counters = true;
        for (size_t k = 0; k < kRlsCounterCount; ++k) {
          d.counters[k] = fieldLoad(e, kRlsEntryFields[kReCounters], k);
        }
      }
    }
  }

  void captureDevice(DeviceState &d) {
    std::string where = portText(d.port) + ", AL_PA " + std::to_string(d.alpa);
    fcp_rls_data rls;
    int rc = fcpRlsGet(d.port, d.alpa, &rls);
    if (rc == kRlsNoAnswer) {
      stopExchange(where + ", link status", lastExchangeFailure());
    }
    // The first device that answers decides the domain for the whole switch; later addresses are
    // not compared with it.
    if (rc == kResultOk && !domain_) {
      domain_ = fcAddressDomain(rls.word[kRlsWordFcAddress]);
    }
    // A reachable device answers with its counters (those of the list: a
    // counter that moves has moved since), another gets -5; any other answer
    // the structure cannot say.
    if (rc != sf::rlsGetStatus(d.reachable)) {
      // The answer contradicts the reachability in the list, so it is rebuilt as wire bytes. A
      // failure is its status alone; a success is the status followed by the words, word k at
      // kRlsGetReplyWords + 4 * k.
      std::vector<uint8_t> raw = statusBytes(rc);
      if (rc == kResultOk) {
        raw.resize(kRlsGetReplyLen);
        for (size_t k = 0; k < kRlsGetWordCount; ++k) {
          fcp_wire::store32(raw.data(), kRlsGetReplyWords + 4 * k, rls.word[k]);
        }
      }
      faults_.push_back(answerFault(kOpRlsGet, {d.port, d.alpa, {}}, raw));
    }
    // An invalid entry gets -5 from every device query; it is asked all the
    // same, for an answer that says otherwise.
    bool valid = d.status == kEntryValid;
    uint8_t buf[kInqDataMinLen];
    std::memset(buf, 0, sizeof buf);
    int result = fcpGetInqData(d.id, buf, sizeof buf);
    // This result can be a status from the daemon or a broken exchange. A failure on record tells
    // the second case, which ends the capture; without one it is handled below as an ordinary
    // status.
    if (result == kResultFailed) {
      if (std::optional<Failure> f = lastExchangeFailure()) {
        stopExchange(where + ", stored INQUIRY data", f);
      }
    }
    if (result == kResultOk && !valid) {
      warn(where + ": INQUIRY data for an invalid entry, which the replay does not give");
    } else if (result == kResultOk) {
      d.has_inquiry = true;
      // The daemon zero-fills to the length asked: keep what the
      // additional length says, and any byte past it that is not zero.
      size_t len = buf[kInquiryAdditionalLength] + kInquiryHeaderLen;
      // Ends just past the last byte that is not zero, or at 0 if the whole buffer is zero.
      size_t last = sizeof buf;
      while (last > 0 && buf[last - 1] == 0) {
        --last;
      }
      // With 31 in the additional length byte the data is 36 bytes long; a non-zero byte at index
      // 39 raises that to 40. The limit on the next line is needed because the length byte can be
      // as high as 255, which would mean 260 bytes.
      len = std::max<size_t>({len, last, 1});
      len = std::min<size_t>(len, sizeof buf);
      d.inquiry.assign(buf, buf + len);
    } else if (result != sf::noAnswerStatus(valid)) {
      // Only a status that the replay would not derive from the entry's validity is recorded,
      // under the device id, as this query names no port.
      faults_.push_back(answerFault(kOpInqData, {{}, {}, d.id}, statusBytes(result)));
    }
  }

  // Stores nothing: the replay derives the walk from the ports, so this compares the daemon's walk
  // with that and warns where they differ.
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
      if (rc == kRlsNoAnswer) {
        stopExchange("the link status walk", lastExchangeFailure());
      }
      if (rc != kResultOk) {
        if (rc != kRlsEndOfWalk) {
          warn("the link status walk ended with the status " + std::to_string(rc) +
               ", which the replay does not give");
        }
        break;
      }
      // With 3 reachable devices the fourth successful step ends the loop. This also stops a walk
      // that would never report its end.
      if (++steps > reachable) {
        warn("the link status walk visits more devices than answer by port and AL_PA");
        break;
      }
    }
  }

  // Asks for as many types as there are devices with stored INQUIRY data. With none there is no
  // request and the list is left out of the scenario.
  void deviceTypes() {
    int32_t n = 0;
    for (const PortState &p : ports_) {
      for (const DeviceState &d : p.devices) {
        n += d.has_inquiry ? 1 : 0;
      }
    }
    if (n == 0) {
      return;
    }
    std::vector<fcp_dev_type> types(static_cast<size_t>(n));
    int rc = fcpGetDevTypes(types.data(), n);
    if (rc != kResultOk) {
      // A broken exchange ends the capture, while a mere refusal costs only the type list and
      // gives a warning.
      if (std::optional<Failure> f = lastExchangeFailure()) {
        stopExchange("device types", f);
      }
      warn("the device types did not come as asked; the replay derives them");
      return;
    }
    device_types_ = std::move(types);
  }

  void captureLog(sf::Writer &w) {
    const sf::Key *k = sf::kLogKeys;
    w.beginObject(sf::kTopKeys[sf::kTopLog], sf::kLogObject);
    w.put(k[sf::kLgEnabled], sf::kLogStateUnknown);
    w.beginList(k[sf::kLgEntries]);
    progress_.restart();
    uint32_t cursor = 0;
    for (bool first = true;; first = false) {
      Reply r;
      fcp_log_entry e;
      uint32_t at_end = 0;
      // The first request passes no cursor, to start at the beginning of the log; later ones pass
      // the cursor of the entry just written.
      int result = fcpLogGetNext(first ? nullptr : &cursor, &e, &at_end, &r.r);
      if (result == FCP_ERR_NOMEM) {
        throw Stopped{fcptools::kExitExchange,
                      "no memory for event log entry " + std::to_string(log_count_)};
      }
      if (result == FCP_ERR_EXCHANGE) {
        stopExchange("event log entry " + std::to_string(log_count_),
                     platformFailure(r.r.platform_result));
      }
      // At the end of the log the call succeeds without an entry, so this test must come before e
      // is used.
      if (result == FCP_OK && at_end != 0) {
        break;
      }
      if (result != FCP_OK) {
        stopShape("event log entry " + std::to_string(log_count_),
                  "a reply of " + std::to_string(r.r.size) + " bytes");
      }
      // Tested before the entry is written: a log of exactly kMaxLogCapacity entries passes, and
      // one more ends the capture.
      if (log_count_ == sf::kMaxLogCapacity) {
        stopShape("the event log", "more than " + std::to_string(sf::kMaxLogCapacity) + " entries");
      }
      // Written at once and not kept, so memory use does not grow with the length of the log. The
      // entries are therefore the one part that cannot be changed later in the run.
      sf::writeLogEntry(w, logEntry(e));
      cursor = e.cursor;
      progress_.log(++log_count_, false);
    }
    progress_.log(log_count_, true);
    w.endList();
    // Put after the entries because their number is known only now. Taking the larger value means
    // the replayed log has room for all of them, and an empty log gets the default.
    w.put(k[sf::kLgCapacity], static_cast<uint64_t>(std::max(sf::kDefaultLogCapacity, log_count_)));
    w.endObject();
  }

  static sf::LogEntry logEntry(const fcp_log_entry &e) {
    sf::LogEntry m;
    std::copy(e.timeStamp, e.timeStamp + FCP_LOG_TIMESTAMP_WORDS, m.tm.begin());
    m.msec = e.msec;
    m.event = e.event;
    m.port = e.port;
    m.file_line = e.fileLine;
    m.args = {e.arg0, e.arg1, e.arg2, e.arg3, e.arg4};
    return m;
  }

  void freshInquiry(DeviceState &d) {
    bool valid = d.status == kEntryValid;
    constexpr uint8_t kFill = 0xa5;
    uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
    std::memset(buf, kFill, sizeof buf);
    int rc = fcpGetScsiInquiry(d.port, d.alpa, buf);
    if (rc == kResultFailed) {
      if (std::optional<Failure> f = lastExchangeFailure()) {
        stopExchange(portText(d.port) + ", AL_PA " + std::to_string(d.alpa) + ", fresh INQUIRY", f);
      }
    }
    // A positive result is the number of bytes answered. It is accepted as data only for a valid
    // entry and within the buffer, which keeps the copy below in bounds.
    if (valid && rc > 0 && rc <= static_cast<int>(sizeof buf) &&
        rc != static_cast<int>(kStatusOnlyLen)) {
      // The answer's own length beats the guess from zero-filled data; the
      // daemon never answers exactly four bytes, so three may be four.
      auto n = static_cast<size_t>(rc);
      if (n == sf::kFreshInquiryShortLen && d.inquiry.size() >= kStatusOnlyLen) {
        return;
      }
      std::vector<uint8_t> fresh(buf, buf + n);
      // The fresh bytes are compared with the same length of stored data. With 96 bytes stored and
      // a fresh answer of 36 that equals the first 36, the stored data is cut to 36. An answer
      // longer than the stored data compares unequal.
      if (d.has_inquiry && !std::equal(fresh.begin(), fresh.end(), d.inquiry.begin(),
                                       d.inquiry.begin() + std::min(n, d.inquiry.size()))) {
        warn(portText(d.port) + ", AL_PA " + std::to_string(d.alpa) +
             ": the fresh INQUIRY answer differs from the stored data; the stored is kept");
        return;
      }
      d.inquiry = fresh;
      // A device without stored data can gain it here, and the scenario then gives it INQUIRY data
      // like the others.
      d.has_inquiry = true;
      return;
    }
    // A status: "no data" is what a device without data or off the loop gets.
    if (!sf::freshInquiryStatusReplays(rc, valid, d.has_inquiry, d.reachable)) {
      faults_.push_back(answerFault(kOpScsiInquiry, {d.port, d.alpa, {}}, statusBytes(rc)));
    }
  }

  void reportLuns(DeviceState &d) {
    bool valid = d.status == kEntryValid;
    uint32_t len = 0;
    uint8_t *data = nullptr;
    int rc = fcpReportLuns(d.id, &len, &data);
    // Frees the list on each way out, including the throw below; freeing a null pointer does
    // nothing.
    std::unique_ptr<uint8_t, void (*)(void *)> hold(data, &free);
    // Both results can also be plain statuses, so the capture stops only if an exchange failure is
    // on record.
    if (rc == kResultFailed || rc == kResultNoMemory) {
      if (std::optional<Failure> f = lastExchangeFailure()) {
        stopExchange(portText(d.port) + ", device " + fcptools::hex32(d.id) + ", REPORT LUNS", f);
      }
    }
    if (rc == kResultOk && valid) {
      // The list goes into the device's own field only if the replay can build the same reply from
      // it. The header is dropped because it is not part of the stored list.
      if (sf::lunDataReplays(data, len)) {
        d.luns_known = true;
        d.luns.assign(data + sf::kLunHeaderSize, data + len);
        return;
      }
      // A list the structure cannot rebuild is kept as a whole reply: the OK status word, then the
      // data with its header exactly as it came.
      std::vector<uint8_t> raw = statusBytes(kStatusOk);
      raw.insert(raw.end(), data, data + len);
      faults_.push_back(answerFault(kOpReportLuns, {{}, {}, d.id}, raw));
      return;
    }
    if (rc == sf::noAnswerStatus(valid)) {
      return;  // no list, off the loop, or an invalid entry: the replay answers the same
    }
    faults_.push_back(answerFault(kOpReportLuns, {{}, {}, d.id}, statusBytes(rc)));
  }

  // A serial number's stable stand-in: the same serial, the same text.
  std::string serialPlaceholder(const std::string &serial) {
    auto it = serials_.find(serial);
    if (it == serials_.end()) {
      char buf[32];
      // Numbered by first appearance: the first serial becomes SERIAL0001, the next new one
      // SERIAL0002. Devices that report the same serial therefore still match each other.
      std::snprintf(buf, sizeof buf, "SERIAL%04zu", serials_.size() + 1);
      it = serials_.emplace(serial, buf).first;
    }
    return it->second;
  }

  std::vector<uint8_t> redactInquiry(std::vector<uint8_t> inq) {
    // Data that ends at or before byte 36 has no serial field and is returned unchanged.
    if (!opts_.redact || inq.size() <= kInquirySerial) {
      return inq;
    }
    size_t n = std::min(sf::kMaxSerialLen, inq.size() - kInquirySerial);
    std::string serial(inq.begin() + kInquirySerial, inq.begin() + kInquirySerial + n);
    std::string stand_in = serialPlaceholder(serial);
    // Padded with spaces or cut to the length of the field, so the INQUIRY data keeps its size.
    // For n = 12, SERIAL0001 gets two spaces.
    stand_in.resize(n, ' ');
    std::copy(stand_in.begin(), stand_in.end(), inq.begin() + kInquirySerial);
    return inq;
  }

  void writeOrigin(sf::Writer &w) {
    const sf::Key *k = sf::kCaptureKeys;
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // Broken down as UTC, which the Z at the end of the time format promises.
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    w.beginObject(sf::kTopKeys[sf::kTopCapture], sf::kCaptureObject);
    w.put(k[sf::kCapTime], when);
    if (opts_.redact) {
      w.put(k[sf::kCapNode], sf::kRedacted);
      w.put(k[sf::kCapSwitch], sf::kRedacted);
    } else {
      w.put(k[sf::kCapNode], static_cast<int64_t>(myNode()));
      w.put(k[sf::kCapSwitch], static_cast<int64_t>(getMySwitch()));
    }
    w.put(k[sf::kCapToolVersion], std::string("fcpdiag ") + FCPDIAG_VERSION);
    w.endObject();
  }

  // The ports, the device types and the recorded answers.
  void writeRest(sf::Writer &w) {
    w.beginList(sf::kTopKeys[sf::kTopPorts]);
    for (const PortState &p : ports_) {
      sf::Port port;
      port.number = p.number;
      port.kind = p.kind;
      port.online = p.online;
      if (p.probe) {
        port.probe = *p.probe;
      }
      port.ius = p.ius;
      // Runs parallel to port.devices, one flag per device in the same order, so both must be
      // filled in the same loop.
      std::vector<bool> counters;
      for (const DeviceState &d : p.devices) {
        port.devices.push_back(device(d));
        counters.push_back(d.have_counters);
      }
      sf::writePort(w, port, p.probe.has_value(), counters);
    }
    w.endList();
    if (device_types_) {
      const sf::Key &k = sf::kTopKeys[sf::kTopDeviceTypes];
      w.beginList(k);
      for (const fcp_dev_type &t : *device_types_) {
        w.element(k, sf::hexString(t.bytes, sizeof t.bytes));
      }
      w.endList();
    }
    if (!faults_.empty()) {
      w.beginList(sf::kTopKeys[sf::kTopFaults]);
      for (const sf::Fault &f : faults_) {
        sf::writeFault(w, f);
      }
      w.endList();
    }
  }

  sf::Device device(const DeviceState &d) {
    sf::Device m;
    m.device_id = d.id;
    m.alpa = d.alpa;
    m.status = d.status;
    // Only a valid entry that the list calls unreachable is off the loop. An invalid entry counts
    // as on it, since its status already explains why it does not answer.
    m.on_loop = !(d.status == kEntryValid && !d.reachable);
    m.detail = d.detail;
    m.name = d.name;
    // The order must match that of the counters in a link status element, as the loop below pairs
    // them by index. Swapping two pointers would silently swap two counters.
    uint32_t *words[] = {&m.rls.link_fail, &m.rls.loss_sync, &m.rls.loss_sig,
                         &m.rls.prtc_err,  &m.rls.bad_word,  &m.rls.crc_err};
    for (size_t k = 0; k < kRlsCounterCount; ++k) {
      *words[k] = d.counters[k];
    }
    if (d.has_inquiry) {
      // Works on a copy, so the captured state keeps the real serial and only the scenario's
      // device gets the replaced one.
      m.inquiry = redactInquiry(d.inquiry);
    }
    m.has_luns = d.luns_known;
    m.luns = d.luns;
    return m;
  }

  // A reference, not a copy: the options must outlive the Capturer, as they do in capture().
  const CaptureOptions &opts_;
  Progress progress_;
  std::vector<PortState> ports_;
  // Unset when no types were asked for or the request was refused; the list is then not written.
  std::optional<std::vector<fcp_dev_type>> device_types_;
  std::vector<sf::Fault> faults_;
  std::optional<uint32_t> domain_;
  // Counts the entries written so far, and so is also the index of the entry being fetched when an
  // error message names it.
  size_t log_count_ = 0;
  // Maps a real serial to its replacement text. It is shared by all devices, which keeps the
  // numbering the same across ports.
  std::map<std::string, std::string> serials_;
};

}  // namespace

int capture(const Ctx &ctx, Json *out) {
  CaptureOptions opts;
  // Returns null for an option that was not given. The two flags below are judged by presence
  // alone, whatever text they carry.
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
  Output output;
  // The output is opened before the daemon is asked anything, so a path that cannot be written
  // fails at once and not after a long capture.
  if (std::optional<std::string> why = output.open(opts.output)) {
    fcptools::complain("capture: %s", why->c_str());
    return fcptools::kExitOutput;
  }
  Capturer c(opts);
  sf::Writer w(output.file());
  try {
    c.run(w);
  } catch (const Stopped &s) {
    fcptools::complain("capture: %s%s", s.message.c_str(),
                       opts.output.empty() ? "" : "; nothing written");
    // Returning without commit() is what discards the partial output: the Output object is
    // destroyed with its file uncommitted.
    return s.code;
  }
  // The writer's saved error is handed over because a write that failed early in the run may no
  // longer show in errno here.
  if (std::optional<std::string> why = output.commit(w.error())) {
    fcptools::complain("capture: %s", why->c_str());
    return fcptools::kExitOutput;
  }
  if (opts.output.empty()) {
    // The scenario is the output, in both forms: nothing more to print.
    *out = Json(Json::value_t::discarded);
    return fcptools::kExitOk;
  }
  // The JSON form fills in the object for the caller to print, while the text form prints its one
  // summary line here.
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
