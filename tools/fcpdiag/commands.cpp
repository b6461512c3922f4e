// SPDX-License-Identifier: Apache-2.0
#include "commands.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "capture.h"
#include "cause.h"
#include "decode.h"
#include "fcp.h"
#include "fcp_proto.h"
#include "fcp_records.h"
#include "fcp_wire.h"
#include "owned.h"
#include "ports.h"
#include "results.h"
#include "table.h"
#include "watch.h"

namespace fcpdiag {

namespace {

using fcptools::kPlatformOk;
using fcptools::kResultFailed;
using fcptools::kResultNoMemory;
using fcptools::kResultOk;
using fcptools::kRlsEndOfWalk;
using fcptools::kRlsNoAnswer;

// A walk that never reaches its end is the daemon's fault; stop it here.
constexpr size_t kMaxWalkEntries = 1u << 20;

// Runs a display with standard output sent to a temporary file, and returns
// what it printed.
bool captureStdout(const std::function<void()> &call, std::string *text) {
  // Text that is still in stdio's buffer belongs to the real output. Without this flush it would
  // be written after the descriptor is switched and would turn up in the captured text.
  std::fflush(stdout);
  // The FILE is owned by the unique_ptr, so each return below closes it, and a tmpfile() is
  // removed once it is closed.
  std::unique_ptr<FILE, int (*)(FILE *)> tmp(std::tmpfile(), &std::fclose);
  if (!tmp) {
    return false;
  }
  // The copy keeps the real output reachable while descriptor 1 points at the temporary file. The
  // switch affects the whole process, so anything another thread prints during the call would be
  // captured as well.
  int saved = dup(STDOUT_FILENO);
  if (saved < 0) {
    return false;
  }
  // Swapping the descriptor rather than the stdout stream catches printf output of the library
  // without the library knowing. If the swap fails, the call is not made, and only the saved copy
  // needs closing.
  if (dup2(fileno(tmp.get()), STDOUT_FILENO) < 0) {
    close(saved);
    return false;
  }
  call();
  // What the display printed may still be in stdio's buffer. It has to reach the temporary file
  // before the next step puts the old descriptor back, or it would appear on the real output and
  // be missing from the text.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // After dup2 both descriptors share one file offset, which the display's writes have moved to
  // the end. Reading without going back to the start would yield nothing.
  std::rewind(tmp.get());
  text->clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp.get())) > 0) {
    text->append(buf, n);
  }
  // A zero count from fread means either end of file or a read error, so the error flag decides
  // whether the text is complete.
  return std::ferror(tmp.get()) == 0;
}

// What the library's display texts and trace say about a display that went
// wrong; nothing when it went well.
std::optional<Failure> logControlFailure(const std::string &function) {
  // "fcpLogEnab: rval R, retVal V, rcv_size S"
  std::optional<std::vector<long>> n = traceNumbers(function + ": rval");
  // No matching trace message, or one with fewer than three numbers, is taken as no failure. The
  // three indexes used below rely on this test.
  if (!n || n->size() < 3) {
    return std::nullopt;
  }
  // The platform's result is judged first, since the daemon's word and the reply's size mean
  // something only after an exchange that worked. For example "rval 0, retVal -5, rcv_size 4"
  // gives the numbers 0, -5 and 4; with 0 as the platform's good result and 4 as a size that is
  // not empty, the cause ends in "status -5: no such device".
  if ((*n)[0] != kPlatformOk) {
    return platformFailure(static_cast<int>((*n)[0]));
  }
  if ((*n)[2] == 0) {
    return Failure{fcptools::kExitExchange, "the daemon's reply was empty"};
  }
  return Failure{fcptools::kExitStatus,
                 "the daemon refused: " + statusText(static_cast<int32_t>((*n)[1]))};
}

// Turns a display's printed text into a failure, because the displays themselves return nothing.
// The text is searched first, then the trace, then the platform's last result, and the first match
// wins, so one cause is reported even when several signs are present. It must run before any
// further exchange or clearTrace(), which would replace the evidence in the trace and in the
// platform's result. The patterns follow the library's wording and must change along with it.
std::optional<Failure> judgeDisplay(const std::string &text) {
  // The patterns are static, so they are compiled once, on the first call. Each captures the piece
  // that goes into the cause in its first group, except the last one, which needs only the match.
  static const std::regex refused(R"(error in disabling updates \[(-?\d+)\])");
  static const std::regex failed_exchange(
      R"((?:port =-?\d+, rc=|fcpRlsDbgInfoShow: rc = )(-?\d+), send_rcv_size = (-?\d+))");
  static const std::regex wrong_size(R"((?:^|\n)send_rcv_size=(\d+)\n)");
  static const std::regex unusable(R"((port -?\d+: the daemon's reply could not be used[^\n]*))");
  static const std::regex absent(R"((?:^|\n)port -?\d+ is not present\n)");
  std::smatch m;
  if (std::regex_search(text, m, refused)) {
    return Failure{fcptools::kExitStatus, "the daemon refused: " + statusText(std::stoi(m[1]))};
  }
  // Two wordings share this pattern, and the alternation does not capture, so group 1 is the
  // platform's result in both. From "port =3, rc=-2, send_rcv_size = 0" it takes -2, not the port
  // number.
  if (std::regex_search(text, m, failed_exchange)) {
    int rc = std::stoi(m[1]);
    // The display prints this message for an empty reply too. In that case the platform's result
    // is good and passing it to platformFailure() would describe a failed exchange that did not
    // happen.
    if (rc != kPlatformOk) {
      return platformFailure(rc);
    }
    return Failure{fcptools::kExitExchange, "the daemon's reply was empty"};
  }
  // The match is anchored to a whole line, so the "send_rcv_size = N" inside the messages handled
  // above, which has spaces around the sign, is not mistaken for this one.
  if (std::regex_search(text, m, wrong_size)) {
    return Failure{fcptools::kExitExchange,
                   "the daemon's reply had " + m[1].str() + " bytes, not the size of the record"};
  }
  if (std::regex_search(text, m, unusable)) {
    return Failure{fcptools::kExitExchange, m[1].str()};
  }
  // An absent port is reported by the display in words only, so the daemon's status is put back
  // from the constant to make the cause read like those of the queries.
  if (std::regex_search(text, m, absent)) {
    return Failure{fcptools::kExitStatus, "the daemon answered with " + statusText(kStatusNoPort)};
  }
  // fcpLogShow: logging off before the dump, each entry, logging on after.
  for (const char *function : {"fcpLogDisab", "fcpLogEnab", "fcpLogClear"}) {
    // Each name is tried as a trace prefix. A display that made none of these calls leaves no such
    // message behind, and the loop falls through.
    if (std::optional<Failure> f = logControlFailure(function)) {
      return f;
    }
  }
  // The mere presence of this message counts as a failed dump; its first number only selects the
  // cause. A result other than kPlatformOk describes a failed exchange, and otherwise the reply
  // was empty.
  if (std::optional<std::vector<long>> n = traceNumbers("fcpLogShow: rval =")) {
    if (!n->empty() && (*n)[0] != kPlatformOk) {
      return platformFailure(static_cast<int>((*n)[0]));
    }
    return Failure{fcptools::kExitExchange, "an empty reply ended the event log dump"};
  }
  // The displays that print nothing when an exchange fails.
  return lastExchangeFailure();
}

// Runs a display: its text is the output (under "output" with --json), and
// the text, trace and platform's result say how it went. With --json, data
// then adds the display's data as fields through the data API: exchanges of
// their own, made after the display's, so that the display sees the daemon
// as it does without --json and its text and exit status stay the same.
int display(const Ctx &ctx, const char *name, Json *out, const std::function<void()> &call,
            const std::function<void(Json *)> &data = nullptr) {
  std::string text;
  // Lines left by an earlier call would be read as the cause of this one, since traceNumbers()
  // returns the first match it finds.
  clearTrace();
  // On failure nothing is stored under "output" and no verdict is attempted, because the text
  // would be missing or incomplete.
  if (!captureStdout(call, &text)) {
    fcptools::complain("cannot capture the output: %s", std::strerror(errno));
    return fcptools::kExitExchange;
  }
  if (ctx.json) {
    (*out)["output"] = text;
  } else {
    // fwrite with the explicit length passes on the captured bytes as they are, including a NUL or
    // a percent sign.
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  // The verdict is taken before the data function runs. Its exchanges overwrite the platform's
  // last result and may add trace lines, so in the other order a failed data query could be
  // charged to the display, or a good one could hide the display's failure.
  std::optional<Failure> f = judgeDisplay(text);
  // The data function has no return value: its trouble shows up as "data_error" or "daemon_status"
  // in the document and leaves the exit code alone. It runs even after a failed display, so the
  // document may hold both the text and the data.
  if (ctx.json && data) {
    data(out);
  }
  if (!f) {
    return fcptools::kExitOk;
  }
  fcptools::complain("%s: %s", name, f->cause.c_str());
  return f->code;
}

// ---------------------------------------------------------------------------
// The displays' data, as the data API hands it back, under the names of
// proto's record tables.

using fcptools::Reply;

// A list the data API allocated.
template <typename T>
struct List {
  // The pointer and the count are filled in through their addresses by the data API and released
  // with free() by the destructor. Copying is deleted because two owners would free the same
  // block. A list that was never filled keeps its null pointer, for which free() does nothing.
  T *items = nullptr;
  uint32_t count = 0;
  List() = default;
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  ~List() { std::free(items); }
};

// What the data of a display lacks when its query did not give FCP_OK: the
// daemon's answer as a number, or why there is none.
void dataFailure(int rc, const fcp_reply &reply, Json *out) {
  // The reply is read differently for each result: the daemon's word, the platform's result or the
  // size. Callers therefore have to pass the reply of the exchange that went wrong, which matters
  // where a query makes more than one.
  switch (rc) {
    case FCP_ERR_STATUS:
      (*out)["daemon_status"] = reply.daemon_status;
      return;
    case FCP_ERR_EXCHANGE:
      (*out)["data_error"] = platformFailure(reply.platform_result).cause;
      return;
    case FCP_ERR_SIZE:
      (*out)["data_error"] =
          "the daemon's reply had " + std::to_string(reply.size) + " bytes, not the size expected";
      return;
    case FCP_ERR_NOMEM:
      (*out)["data_error"] = "out of memory";
      return;
    default:
      (*out)["data_error"] = "the data API gave result " + std::to_string(rc);
      return;
  }
}

// The enumerator is used directly as the index into the table, so the order of PortInfoField and
// that of kPortInfoFields have to agree.
const char *pi(fcp_proto::PortInfoField f) {
  return fcp_proto::kPortInfoFields[f].name;
}

// Pairs each member of the record with its name from the proto table. The pairing is written out
// by hand, so a new field in the record appears in the JSON only after a line is added here.
Json portInfoJson(const fcp_port_info &p) {
  using namespace fcp_proto;
  Json j;
  j[pi(kPiPortStatus)] = p.port_status;
  j[pi(kPiDataEntryCount)] = p.data_entry_count;
  j[pi(kPiPortnum)] = p.portnum;
  j[pi(kPiProbestate)] = p.probestate;
  j[pi(kPiPmap)] = p.pmap;
  j[pi(kPiUpdatePmap)] = p.updatepmap;
  j[pi(kPiOutstandingIus)] = p.outstanding_ius;
  j[pi(kPiProbingTov)] = p.probing_tov;
  j[pi(kPiProbingCount)] = p.probing_count;
  j[pi(kPiProbingNext)] = p.probing_next;
  j[pi(kPiPlogis)] = p.successful_plogis;
  j[pi(kPiPrlis)] = p.successful_prlis;
  j[pi(kPiInquiries)] = p.successful_inquiries;
  j[pi(kPiLogos)] = p.successful_logos;
  j[pi(kPiNodesProbed)] = p.nodes_probed;
  return j;
}

// The device entries the displays consider: at most the record's count.
Json deviceEntriesJson(const List<fcp_device_entry> &list, int32_t announced) {
  using namespace fcp_proto;
  Json a = Json::array();
  // Two limits apply: what arrived and what the record announced. With four entries and an
  // announced count of 2, the first two are listed. The comparison is made in 64 bits because an
  // announced -1 converted to uint32_t would be 4294967295 and let all entries through; as it
  // stands it lets none through.
  for (uint32_t i = 0; i < list.count && static_cast<int64_t>(i) < announced; ++i) {
    const fcp_device_entry &e = list.items[i];
    Json j;
    j[kDataEntryFields[kDeDeviceId].name] = e.device_id;
    j[kDataEntryFields[kDeAlpa].name] = e.alpa;
    j[kDataEntryFields[kDeStatus].name] = e.status;
    j[kDataEntryFields[kDeDetailText].name] = e.detail_text;
    j[kDataEntryFields[kDeDeviceName].name] = e.device_name;
    a.push_back(j);
  }
  return a;
}

Json rlsEntriesJson(const List<fcp_rls_entry> &list) {
  using namespace fcp_proto;
  // The six counters in the order of kRlsCounterNames.
  static constexpr uint32_t fcp_rls_entry::*kCounters[kRlsCounterCount] = {
      &fcp_rls_entry::link_fail, &fcp_rls_entry::loss_sync, &fcp_rls_entry::loss_sig,
      &fcp_rls_entry::prtc_err,  &fcp_rls_entry::bad_word,  &fcp_rls_entry::crc_err};
  Json a = Json::array();
  for (uint32_t i = 0; i < list.count; ++i) {
    const fcp_rls_entry &e = list.items[i];
    Json j;
    j[kRlsEntryFields[kReAlpa].name] = e.alpa;
    j[kRlsEntryFields[kReValid].name] = e.valid;
    // Names and member pointers are matched by position alone: index 0 pairs link_fail with the
    // first counter name. Reordering either array by itself would still compile and would put
    // values under the wrong names.
    for (size_t k = 0; k < kRlsCounterCount; ++k) {
      j[kRlsCounterNames[k]] = e.*kCounters[k];
    }
    a.push_back(j);
  }
  return a;
}

// The port's device entries (opcode 5), as both port displays ask them when
// the record announces any.
void addDeviceEntries(int32_t port, int32_t announced, Json *out) {
  // A count of zero gives an empty list without an exchange. A negative count does go to the
  // daemon, as this test is for zero only, and deviceEntriesJson() then lists nothing.
  if (announced == 0) {
    (*out)["devices"] = Json::array();
    return;
  }
  List<fcp_device_entry> list;
  Reply reply;
  int rc = fcpDeviceEntriesGet(port, &list.items, &list.count, &reply.r);
  // On failure "devices" is left out rather than set to an empty array, so a reader can tell a
  // port without devices from a query that failed.
  if (rc != FCP_OK) {
    dataFailure(rc, reply.r, out);
    return;
  }
  (*out)["devices"] = deviceEntriesJson(list, announced);
}

// Collects the probe record, then the IU records, then the devices, each stored as soon as it is
// known. A failure in a later step ends the sequence but keeps what is already in the document,
// with the reason next to it.
void probeData(int32_t port, Json *out) {
  fcp_port_info info{};
  Reply reply;
  int rc = fcpProbeStatusGet(port, &info, &reply.r);
  if (rc != FCP_OK) {
    dataFailure(rc, reply.r, out);
    return;
  }
  (*out)["probe_status"] = portInfoJson(info);
  Json ius = Json::array();
  // The IU records are asked for only when the record counts some. With a count of zero
  // "iu_records" is still written, as an empty array.
  if (info.outstanding_ius != 0) {
    List<fcp_iu_record> list;
    Reply iu_reply;
    rc = fcpIuRecordsGet(port, info.outstanding_ius, &list.items, &list.count, &iu_reply.r);
    if (rc != FCP_OK) {
      dataFailure(rc, iu_reply.r, out);
      return;
    }
    for (uint32_t i = 0; i < list.count; ++i) {
      const fcp_iu_record &r = list.items[i];
      Json j;
      // The raw bytes of the record are given in full as hex, next to the one field that is also
      // decoded by name.
      j["bytes"] = fcptools::hexString(r.bytes, sizeof r.bytes);
      j[fcp_proto::kIuRecordFields[fcp_proto::kIuAppsPrivateField].name] = r.iu_apps_private;
      ius.push_back(j);
    }
  }
  (*out)["iu_records"] = ius;
  addDeviceEntries(port, info.data_entry_count, out);
}

// Makes up to three queries in a row: the port record, the device entries and the link error list.
// The last two take their size from the record's data_entry_count, so the record has to come
// first.
void portInfoData(int32_t port, Json *out) {
  fcp_port_info info{};
  Reply reply;
  int rc = fcpPortInfoGet(port, &info, &reply.r);
  if (rc != FCP_OK) {
    dataFailure(rc, reply.r, out);
    return;
  }
  (*out)["port_info"] = portInfoJson(info);
  addDeviceEntries(port, info.data_entry_count, out);
  // addDeviceEntries() returns nothing, so its failure is recognised by the keys that
  // dataFailure() writes. This works because the document starts from command() with neither key
  // in it. Going on after a failure could replace the first reason with a second one.
  if (out->contains("data_error") || out->contains("daemon_status")) {
    return;
  }
  // The link error list, with the record's count as the display asks it.
  if (info.data_entry_count <= 0) {
    (*out)["rls_entries"] = Json::array();
    return;
  }
  List<fcp_rls_entry> list;
  Reply list_reply;
  rc = fcpRlsListGet(port, info.data_entry_count, &list.items, &list.count, &list_reply.r);
  if (rc != FCP_OK) {
    dataFailure(rc, list_reply.r, out);
    return;
  }
  (*out)["rls_entries"] = rlsEntriesJson(list);
}

void rlsTableData(int32_t port, Json *out) {
  List<fcp_rls_entry> list;
  Reply count_reply;
  Reply list_reply;
  int rc = fcpRlsTableGet(port, &list.items, &list.count, &count_reply.r, &list_reply.r);
  if (rc != FCP_OK) {
    // The list's exchange when it was made and went wrong, else the count's.
    bool list_failed = list_reply.r.opcode != 0 && rc != FCP_ERR_STATUS;
    dataFailure(rc, list_failed ? list_reply.r : count_reply.r, out);
    return;
  }
  (*out)["rls_entries"] = rlsEntriesJson(list);
}

void rlsListData(int32_t port, int32_t count, Json *out) {
  // COUNT may be negative on the command line, so zero and below are answered here with an empty
  // array, and the query below sees positive counts only.
  if (count <= 0) {
    (*out)["rls_entries"] = Json::array();  // the display asks nothing
    return;
  }
  List<fcp_rls_entry> list;
  Reply reply;
  int rc = fcpRlsListGet(port, count, &list.items, &list.count, &reply.r);
  if (rc != FCP_OK) {
    dataFailure(rc, reply.r, out);
    return;
  }
  (*out)["rls_entries"] = rlsEntriesJson(list);
}

void logData(Json *out) {
  using namespace fcp_proto;
  List<fcp_log_entry> list;
  uint32_t flags = 0;
  Reply reply;
  // The limit is 1 << 20, that is 1048576 entries, the same bound that rlsWalk() puts on its own
  // walk, so a log whose cursor goes round in circles still comes to an end.
  int rc = fcpLogEntriesGet(static_cast<uint32_t>(kMaxWalkEntries), &list.items, &list.count,
                            &flags, &reply.r);
  // A walk cut short keeps the entries read before it, as the display does.
  Json entries = Json::array();
  // The result is deliberately not tested before this loop. The list starts out empty, so a query
  // that brought nothing yields an empty array, while one that stopped halfway yields the entries
  // it had read.
  for (uint32_t i = 0; i < list.count; ++i) {
    const fcp_log_entry &e = list.items[i];
    Json j;
    j[kLogEntryFields[kLeTimeStamp].name] = e.timeStamp;
    j[kLogEntryFields[kLeMsec].name] = e.msec;
    j[kLogEntryFields[kLeEvent].name] = e.event;
    j["event_name"] = fcpEventStr(e.event);
    j[kLogEntryFields[kLePort].name] = e.port;
    j[kLogEntryFields[kLeFileLine].name] = e.fileLine;
    // The five arguments become one JSON array under a single name, in the order arg0 to arg4.
    j[kLogEntryFields[kLeArgs].name] = {e.arg0, e.arg1, e.arg2, e.arg3, e.arg4};
    j[kLogEntryFields[kLeCursor].name] = e.cursor;
    entries.push_back(j);
  }
  (*out)["entries"] = entries;
  (*out)["at_max"] = (flags & FCP_LOG_AT_MAX) != 0;
  (*out)["logging_resumed"] = (flags & FCP_LOG_NOT_RESUMED) == 0;
  // The reason is added beside the entries instead of replacing them, so a shortened list can be
  // recognised by "data_error" or "daemon_status".
  if (rc != FCP_OK) {
    dataFailure(rc, reply.r, out);
  }
}

// The cause of a result that the library gives both for a failed exchange
// and for the daemon's status: the platform's last result, else a reply of
// the wrong size in the trace, else the daemon's status.
Failure ambiguousResult(int rc, const std::string &wrong_size_trace) {
  // Works only right after the library call in question, with clearTrace() before that call: both
  // the platform's result and the trace describe the latest activity. The platform comes first
  // because a failed exchange leaves no answer whose size or status could be judged.
  if (std::optional<Failure> f = lastExchangeFailure()) {
    return *f;
  }
  // The prefix has to match the start of the library's message exactly, and the first number after
  // it is taken as the size received. A message "... wrong size 12" would give a cause that speaks
  // of 12 bytes.
  if (std::optional<std::vector<long>> n = traceNumbers(wrong_size_trace)) {
    std::string bytes = n->empty() ? std::string("a") : std::to_string(n->front());
    return Failure{fcptools::kExitExchange,
                   "the daemon's reply had " + bytes + " bytes, not the size expected"};
  }
  return Failure{fcptools::kExitStatus, "the daemon answered with " + statusText(rc)};
}

// Prints the cause under the subcommand's name and hands back the exit code, so a caller can
// report and return in one statement.
int fail(const char *name, const Failure &f) {
  fcptools::complain("%s: %s", name, f.cause.c_str());
  return f.code;
}

// A result that is the daemon's status word.
int statusFailure(const char *name, int32_t status, Json *out) {
  // The name is stored only for words that statusName() knows. A status without a meaning leaves
  // "status_name" out, and the number remains in the "result" that the callers set beforehand.
  const char *meaning = statusName(status);
  if (meaning != nullptr) {
    (*out)["status_name"] = meaning;
  }
  return fail(name,
              Failure{fcptools::kExitStatus, "the daemon answered with " + statusText(status)});
}

Json command(const char *name) {
  Json j;
  j["command"] = name;
  return j;
}

// Does nothing unless --hex was given. With --json the bytes go under "raw" in the document, which
// keeps the standard output free of a dump that would break the JSON.
void printHex(const Ctx &ctx, const uint8_t *data, size_t len, Json *out) {
  if (!ctx.hex) {
    return;
  }
  if (ctx.json) {
    (*out)["raw"] = fcptools::hexString(data, len);
  } else {
    std::fputs(fcptools::hexDump(data, len).c_str(), stdout);
  }
}

std::string quoted(const std::optional<std::string> &s) {
  return s ? "\"" + *s + "\"" : std::string("(not in the data)");
}

// What --hex shows of INQUIRY data: the bytes the record says are valid.
size_t validInquiryBytes(const uint8_t *data, size_t len) {
  fcptools::InquiryFields f = fcptools::decodeInquiry(data, len);
  // Without a header there is no stated length to rely on, so the whole buffer is shown. With one,
  // padding behind the valid bytes is left out of the dump.
  return f.has_header ? f.valid_length : len;
}

// Prints or stores the fields of standard INQUIRY data.
void showInquiry(const Ctx &ctx, const uint8_t *data, size_t len, Json *out) {
  // The two forms treat missing fields differently. The JSON leaves the key out, so a reader must
  // test for it; the text prints "(not in the data)" by way of quoted(). An empty string in the
  // data is thus distinct from an absent field in both.
  fcptools::InquiryFields f = fcptools::decodeInquiry(data, len);
  if (ctx.json) {
    Json j;
    j["length"] = f.length;
    // The header fields are meaningful only when has_header is set. For shorter data the document
    // carries the length and no decoded header values that could be taken for real ones.
    if (f.has_header) {
      j["peripheral_qualifier"] = f.qualifier;
      j["peripheral_qualifier_name"] = f.qualifier_name;
      j["device_type"] = f.device_type;
      j["device_type_name"] = f.device_type_name;
      j["removable"] = f.removable;
      j["version"] = f.version;
      j["version_name"] = f.version_name;
      j["response_data_format"] = f.response_format;
      j["additional_length"] = f.additional_length;
    }
    if (!f.flags.empty()) {
      Json flags;
      for (const fcptools::InquiryFields::Flag &flag : f.flags) {
        flags[flag.key] = flag.value;
      }
      j["flags"] = flags;
    }
    if (f.vendor) {
      j["vendor"] = *f.vendor;
    }
    if (f.product) {
      j["product"] = *f.product;
    }
    if (f.revision) {
      j["revision"] = *f.revision;
    }
    (*out)["inquiry"] = j;
    return;
  }
  if (!f.has_header) {
    std::printf("%zu bytes: too short for standard INQUIRY data\n", len);
    return;
  }
  std::printf("peripheral qualifier  %u (%s)\n", f.qualifier, f.qualifier_name);
  std::printf("device type           0x%02x (%s)\n", f.device_type, f.device_type_name);
  std::printf("removable             %s\n", f.removable ? "yes" : "no");
  std::printf("version               0x%02x (%s)\n", f.version, f.version_name);
  std::printf("response data format  %u\n", f.response_format);
  std::printf("additional length     %u\n", f.additional_length);
  // One line per byte, as sg_inq groups them.
  std::string line;
  for (size_t i = 0; i < f.flags.size(); ++i) {
    line += (line.empty() ? "" : " ") + std::string(f.flags[i].name) + "=" +
            std::to_string(f.flags[i].value);
    // A line is printed when the current flag is the last one or the next belongs to another byte.
    // For flags of bytes 5, 5 and 6 that makes two lines, the first with two flags. The end test
    // stands first so that the element after the last is not read, and flags of one byte have to
    // be adjacent in the list.
    if (i + 1 == f.flags.size() || f.flags[i + 1].byte != f.flags[i].byte) {
      std::printf("flags of byte %zu       %s\n", f.flags[i].byte, line.c_str());
      line.clear();
    }
  }
  std::printf("vendor                %s\n", quoted(f.vendor).c_str());
  std::printf("product               %s\n", quoted(f.product).c_str());
  std::printf("revision              %s\n", quoted(f.revision).c_str());
}

}  // namespace

// Copies the body key by key behind the format version, so the body has to be a JSON object or
// null: asking an array's iterator for its key throws. A "format_version" in the body would
// overwrite the one set here.
Json document(const Json &body) {
  Json doc;
  doc["format_version"] = kJsonFormatVersion;
  for (auto it = body.begin(); it != body.end(); ++it) {
    doc[it.key()] = it.value();
  }
  return doc;
}

std::string documentText(const Json &body, bool one_line) {
  // An indent of -1 makes dump() write one line, and 2 makes it indent. Strings that come from
  // devices need not be valid UTF-8; the replace handler substitutes the bad bytes, where the
  // default handler would throw and lose the document.
  return document(body).dump(one_line ? -1 : 2, ' ', false, Json::error_handler_t::replace);
}

// Displays.

int probeShow(const Ctx &ctx, int32_t port, Json *out) {
  *out = command("probe-show");
  (*out)["port"] = port;
  return display(
      ctx, "probe-show", out, [port] { fcpProbeShow(port); },
      [port](Json *o) { probeData(port, o); });
}

int portInfo(const Ctx &ctx, int32_t port, Json *out) {
  *out = command("port-info");
  (*out)["port"] = port;
  return display(
      ctx, "port-info", out, [port] { fcpPortInfoShow(port); },
      [port](Json *o) { portInfoData(port, o); });
}

int portDebug(const Ctx &ctx, int32_t port, int32_t flag, Json *out) {
  *out = command("port-debug");
  (*out)["port"] = port;
  (*out)["flag"] = flag;
  // No data function is passed, so with --json this subcommand makes no exchange beyond the
  // display's own, and the document holds just the text. log-clear does the same.
  return display(ctx, "port-debug", out, [port, flag] { fcpPortDbgCtrl(port, flag); });
}

int rlsShow(const Ctx &ctx, int32_t port, Json *out) {
  *out = command("rls-show");
  (*out)["port"] = port;
  return display(
      ctx, "rls-show", out, [port] { fcpRlsShow(port); },
      [port](Json *o) { rlsTableData(port, o); });
}

int rlsDbg(const Ctx &ctx, int32_t port, int32_t count, Json *out) {
  *out = command("rls-dbg");
  (*out)["port"] = port;
  (*out)["count"] = count;
  return display(
      ctx, "rls-dbg", out, [port, count] { fcpRlsDbgInfoShow(port, count); },
      [port, count](Json *o) { rlsListData(port, count, o); });
}

int logClear(const Ctx &ctx, Json *out) {
  *out = command("log-clear");
  return display(ctx, "log-clear", out, [] { fcpLogClear(); });
}

int logShow(const Ctx &ctx, Json *out) {
  *out = command("log-show");
  return display(
      ctx, "log-show", out, [] { fcpLogShow(); }, logData);
}

// Link status queries.

int rlsGet(const Ctx &ctx, uint32_t port, uint8_t alpa, Json *out) {
  fcp_rls_data rls{};
  // The trace has to be empty before the call, because ambiguousResult() searches it for a message
  // about the size of this very reply.
  clearTrace();
  int rc = fcpRlsGet(port, alpa, &rls);
  *out = command("rls-get");
  (*out)["port"] = port;
  (*out)["alpa"] = alpa;
  (*out)["result"] = rc;
  // This one result can mean a failed exchange or a status from the daemon. ambiguousResult()
  // gives kExitStatus only when it found no sign of a failed exchange, and the status path is then
  // used so that "status_name" gets into the document too.
  if (rc == kRlsNoAnswer) {
    Failure f = ambiguousResult(rc, "IPC ERROR: fcpRlsGet() wrong size");
    return f.code == fcptools::kExitStatus ? statusFailure("rls-get", rc, out) : fail("rls-get", f);
  }
  if (rc != kResultOk) {
    return statusFailure("rls-get", rc, out);
  }
  // The words as the daemon defines them: the six counters of the Link
  // Error Status Block in block order, then the device's address.
  using fcp_proto::kRlsCounterCount;
  using fcp_proto::kRlsWordFcAddress;
  static const char *const kTextNames[fcp_proto::kRlsGetWordCount] = {
      "link failure",    "loss of sync", "loss of signal", "primitive sequence error",
      "invalid tx word", "invalid CRC",  "FC address"};
  if (ctx.json) {
    // The counters are the first kRlsCounterCount words, so the loop index serves for both the
    // word and its name. The address follows them and is written separately, as it is not a
    // counter.
    for (size_t k = 0; k < kRlsCounterCount; ++k) {
      (*out)[fcp_proto::kRlsCounterNames[k]] = rls.word[k];
    }
    (*out)[fcp_proto::kRlsGetFields[fcp_proto::kRgFcAddress].name] = rls.word[kRlsWordFcAddress];
    return fcptools::kExitOk;
  }
  std::printf("rls-get port %" PRIu32 " alpa 0x%02x: result %d\n", port, alpa, rc);
  for (size_t k = 0; k < kRlsCounterCount; ++k) {
    std::printf("%-26s %10" PRIu32 "\n", kTextNames[k], rls.word[k]);
  }
  // An FC address has 24 bits, hence six hex digits with leading zeros: 0x010108 rather than
  // 0x10108.
  std::printf("%-26s 0x%06" PRIx32 "\n", kTextNames[kRlsWordFcAddress],
              rls.word[kRlsWordFcAddress]);
  return fcptools::kExitOk;
}

int rlsWalk(const Ctx &ctx, Json *out) {
  *out = command("rls-walk");
  Json entries = Json::array();
  uint32_t cursor = 0;
  int rc = 0;
  size_t count = 0;
  const char *stuck = nullptr;
  if (!ctx.json) {
    std::printf("cursor      next        port  alpa   link fail     crc err\n");
  }
  // The loop ends in one of three ways: a result other than kResultOk, which includes the regular
  // end of the walk; a cursor that did not move; or the entry limit. Only the last two set stuck,
  // and rc is still kResultOk then.
  for (;;) {
    fcp_rls_next_data next{};
    // The library overwrites the key with the next cursor. Working on a copy keeps the old one,
    // which is needed both to notice a cursor that stands still and to print the pair.
    uint32_t key = cursor;
    // Clearing on each round keeps the trace from growing with the walk and makes the verdict
    // after the loop refer to the last call alone.
    clearTrace();
    rc = fcpRlsGetNext(&key, &next);
    if (rc != kResultOk) {
      break;
    }
    // A cursor that stays put would walk forever (a bare status 0 leaves it
    // so too).
    if (key == cursor) {
      stuck = "the daemon's cursor did not advance";
      break;
    }
    if (ctx.json) {
      Json e;
      e["cursor"] = cursor;
      e["next_cursor"] = key;
      // port, AL_PA, link failures, invalid CRCs, as the daemon defines them
      for (size_t i = 0; i < fcp_proto::kRlsNextWordCount; ++i) {
        e[fcp_proto::kRlsNextFields[fcp_proto::kRlsNextWordFields[i]].name] = next.word[i];
      }
      entries.push_back(e);
    } else {
      std::printf("0x%08" PRIx32 "  0x%08" PRIx32 "  %4" PRIu32 "  0x%02" PRIx32 "  %10" PRIu32
                  "  %10" PRIu32 "\n",
                  cursor, key, next.word[fcp_proto::kRnwPort], next.word[fcp_proto::kRnwAlpa],
                  next.word[fcp_proto::kRnwLinkFail], next.word[fcp_proto::kRnwCrcErr]);
    }
    ++count;
    // The entry has already been printed or stored when the limit is tested, so the count in the
    // message agrees with the entries shown.
    if (count >= kMaxWalkEntries) {
      stuck = "the walk did not end";
      break;
    }
    cursor = key;
  }
  if (ctx.json) {
    (*out)["entries"] = entries;
    (*out)["result"] = rc;
  } else {
    std::printf("%zu %s, last result %d\n", count, count == 1 ? "entry" : "entries", rc);
  }
  // This has to come before rc is examined. A stopped walk leaves rc at kResultOk, which the code
  // below would report as a status of the daemon rather than as a walk that was cut off.
  if (stuck != nullptr) {
    fcptools::complain("rls-walk: stopped after %zu entries: %s", count, stuck);
    return fcptools::kExitExchange;
  }
  // Reaching the end is the good outcome, also when it comes on the first call: an empty table
  // gives "0 entries" and exit code kExitOk.
  if (rc == kRlsEndOfWalk) {
    return fcptools::kExitOk;
  }
  if (rc == kRlsNoAnswer) {
    Failure f = ambiguousResult(rc, "IPC ERROR: fcpRlsGetNext() wrong size");
    return f.code == fcptools::kExitStatus ? statusFailure("rls-walk", rc, out)
                                           : fail("rls-walk", f);
  }
  return statusFailure("rls-walk", rc, out);
}

// Event log control. The library's -1 stands for a failed exchange and for
// the daemon's refusal alike; its trace tells which.

namespace {

// Shared body of log-enable and log-disable. The function argument is the library function's name
// as it stands in its trace messages, not merely a label: with a wrong spelling the lookup finds
// nothing and the cause falls back to the general wording.
int logControl(const Ctx &ctx, const char *name, const char *function, uint32_t flag,
               int (*call)(uint32_t), Json *out) {
  clearTrace();
  int rc = call(flag);
  *out = command(name);
  (*out)["flag"] = flag;
  (*out)["result"] = rc;
  if (rc != kResultOk) {
    // When the trace holds no usable message, the fallback lists the possible causes, since the
    // result alone does not tell them apart.
    std::optional<Failure> f = logControlFailure(function);
    return fail(name, f ? *f
                        : Failure{fcptools::kExitExchange,
                                  std::string(function) +
                                      " failed: " + "no answer, an empty reply, or a refusal"});
  }
  if (!ctx.json) {
    std::printf("%s flag 0x%" PRIx32 ": result %d\n", name, flag, rc);
  }
  return fcptools::kExitOk;
}

}  // namespace

int logEnable(const Ctx &ctx, uint32_t flag, Json *out) {
  return logControl(ctx, "log-enable", "fcpLogEnab", flag, fcpLogEnab, out);
}

int logDisable(const Ctx &ctx, uint32_t flag, Json *out) {
  return logControl(ctx, "log-disable", "fcpLogDisab", flag, fcpLogDisab, out);
}

// SCSI queries.

int inquiry(const Ctx &ctx, uint32_t id, uint32_t len, Json *out) {
  // The buffer starts out as zeros, so bytes that the library does not fill have a defined value
  // when the whole buffer is decoded below.
  std::vector<uint8_t> buf(len, 0);
  clearTrace();
  int rc = fcpGetInqData(id, buf.data(), len);
  *out = command("inquiry");
  (*out)["id"] = id;
  (*out)["len"] = len;
  (*out)["result"] = rc;
  if (rc == kResultFailed) {
    Failure f = ambiguousResult(rc, "IPC ERROR: fcpGetInqData() wrong size");
    return f.code == fcptools::kExitStatus ? statusFailure("inquiry", rc, out) : fail("inquiry", f);
  }
  if (rc != kResultOk) {
    return statusFailure("inquiry", rc, out);
  }
  if (!ctx.json) {
    std::printf("inquiry id 0x%08" PRIx32 " len %" PRIu32 ": result %d\n", id, len, rc);
  }
  showInquiry(ctx, buf.data(), buf.size(), out);
  // The decoding above gets the full length, while the dump is cut to the bytes that the record
  // itself declares valid.
  printHex(ctx, buf.data(), validInquiryBytes(buf.data(), buf.size()), out);
  return fcptools::kExitOk;
}

int scsiInquiry(const Ctx &ctx, uint32_t sel_a, uint32_t sel_b, Json *out) {
  // The result is a byte count or, for a bare status reply, the status. The
  // library zeroes the first four bytes only in the second case, so a filled
  // buffer tells them apart.
  constexpr uint8_t kFill = 0xa5;
  // The fixed size is the bound for everything below: the library gets no length argument, and the
  // result is checked against this size before it is used as a length.
  uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
  std::memset(buf, kFill, sizeof buf);
  clearTrace();
  int rc = fcpGetScsiInquiry(sel_a, sel_b, buf);
  *out = command("scsi-inquiry");
  (*out)["sel_a"] = sel_a;
  (*out)["sel_b"] = sel_b;
  (*out)["result"] = rc;
  // The library fails the exchange with -1, and the platform may have
  // written into the buffer by then: a status -1 looks the same.
  if (rc == kResultFailed) {
    if (std::optional<Failure> f = lastExchangeFailure()) {
      return fail("scsi-inquiry", *f);
    }
    return statusFailure("scsi-inquiry", rc, out);
  }
  // A zero head alone does not prove a bare status, since real INQUIRY data may also begin with
  // zero bytes. The rest of the buffer must still hold the fill pattern as well.
  bool head_zero = fcp_wire::load32(buf, fcp_proto::kStatus) == 0;
  bool rest_fill = true;
  for (size_t i = fcp_proto::kStatusOnlyLen; i < sizeof buf; ++i) {
    rest_fill = rest_fill && buf[i] == kFill;
  }
  // Take a bare status of 5: the head is zero and the remainder is still 0xa5, so 5 is read as a
  // status and not as five bytes of data. The two range tests catch results that cannot be a
  // length at all. Past this point rc lies between 0 and the buffer's size, which the conversion
  // to size_t and the decoding depend on.
  bool status_only = rc == static_cast<int>(fcp_proto::kStatusOnlyLen) ||
                     (head_zero && rest_fill) || rc < 0 || rc > static_cast<int>(sizeof buf);
  if (status_only) {
    if (ctx.json) {
      (*out)["status_only"] = true;
    }
    // A bare status 0 is a success without data, so the command ends well but shows no INQUIRY
    // fields.
    if (rc != fcp_proto::kStatusOk) {
      return statusFailure("scsi-inquiry", rc, out);
    }
    if (!ctx.json) {
      std::printf("scsi-inquiry sel_a 0x%08" PRIx32 " sel_b 0x%08" PRIx32 ": status 0, no data\n",
                  sel_a, sel_b);
    }
    return fcptools::kExitOk;
  }
  size_t len = static_cast<size_t>(rc);
  if (ctx.json) {
    (*out)["status_only"] = false;
  } else {
    std::printf("scsi-inquiry sel_a 0x%08" PRIx32 " sel_b 0x%08" PRIx32 ": result %d (%zu bytes)\n",
                sel_a, sel_b, rc, len);
  }
  showInquiry(ctx, buf, len, out);
  printHex(ctx, buf, validInquiryBytes(buf, len), out);
  return fcptools::kExitOk;
}

int reportLuns(const Ctx &ctx, uint32_t id, Json *out) {
  uint32_t lun_len = 0;
  uint8_t *lun_data = nullptr;
  clearTrace();
  int rc = fcpReportLuns(id, &lun_len, &lun_data);
  // Ownership is taken directly after the call, so the library's block is freed on each of the
  // returns below, the failing ones included. lun_data stays usable until the function ends, as
  // nothing resets the owner.
  std::unique_ptr<uint8_t, void (*)(void *)> owned(lun_data, &std::free);
  *out = command("report-luns");
  (*out)["id"] = id;
  (*out)["result"] = rc;
  // Both results can come from the library itself or from the daemon, so the platform is asked
  // first. Only when the exchange went through do the two messages below list the remaining
  // possibilities.
  if (rc == kResultFailed || rc == kResultNoMemory) {
    if (std::optional<Failure> f = lastExchangeFailure()) {
      return fail("report-luns", *f);
    }
  }
  if (rc == kResultNoMemory) {
    fcptools::complain(
        "report-luns: result -3: out of memory, or the daemon answered with status -3");
    return fcptools::kExitExchange;
  }
  if (rc == kResultFailed) {
    fcptools::complain(
        "report-luns: result -1: the reply was malformed or carried an error with data, or the "
        "daemon answered with a bare status -1 or 0");
    return fcptools::kExitExchange;
  }
  if (rc != kResultOk) {
    return statusFailure("report-luns", rc, out);
  }
  fcptools::LunList list = fcptools::decodeLunList(lun_data, lun_len);
  if (ctx.json) {
    (*out)["lun_data_length"] = lun_len;
    if (list.has_header) {
      (*out)["list_length"] = list.list_length;
      (*out)["truncated"] = list.truncated;
      Json luns = Json::array();
      for (const fcptools::LunInfo &l : list.luns) {
        Json e;
        // The text is "0x", 16 digits and the terminating NUL, 19 bytes in all. The LUN goes into
        // the JSON as a string because many readers keep numbers as doubles, which are exact only
        // up to 2 to the power of 53.
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%016" PRIx64, l.value);
        e["lun"] = hex;
        e["method"] = l.method;
        e["decoded"] = l.description;
        luns.push_back(e);
      }
      (*out)["luns"] = luns;
    }
  } else {
    std::printf("report-luns id 0x%08" PRIx32 ": result %d\n", id, rc);
    std::printf("LUN data     %" PRIu32 " bytes\n", lun_len);
    if (list.has_header) {
      std::printf("list length  %" PRIu32 " bytes (%zu %s)\n", list.list_length, list.present,
                  list.present == 1 ? "LUN" : "LUNs");
      for (const fcptools::LunInfo &l : list.luns) {
        std::printf("0x%016" PRIx64 "  %-12s  %s\n", l.value, l.method.c_str(),
                    l.description.c_str());
      }
    }
  }
  // The dump precedes the two checks below, so with --hex the bytes can be seen even when they do
  // not form a usable list.
  printHex(ctx, lun_data, lun_len, out);
  if (!list.has_header) {
    fcptools::complain("report-luns: %" PRIu32 " bytes of LUN data are too few for a LUN list",
                       lun_len);
    return fcptools::kExitExchange;
  }
  // The LUNs that did arrive have already been shown. The exit code still signals a failure, so a
  // script does not take the partial list for the whole one.
  if (list.truncated) {
    fcptools::complain("report-luns: the list length says %" PRIu32
                       " bytes, but only %zu LUNs arrived",
                       list.list_length, list.present);
    return fcptools::kExitExchange;
  }
  return fcptools::kExitOk;
}

int devTypes(const Ctx &ctx, int32_t count, Json *out) {
  // The count must not be negative, or the conversion to size_t would ask for an enormous vector.
  // The lower bound in the subcommand's row takes care of that, and a new caller has to do the
  // same.
  std::vector<fcp_dev_type> types(static_cast<size_t>(count));
  clearTrace();
  int rc = fcpGetDevTypes(types.data(), count);
  *out = command("dev-types");
  (*out)["count"] = count;
  (*out)["result"] = rc;
  if (rc != kResultOk) {
    if (std::optional<Failure> f = lastExchangeFailure()) {
      return fail("dev-types", *f);
    }
    // After a good exchange the trace tells why the library rejected the answer. A first number of
    // zero or more is taken as how many types the daemon had: with a count of 6 and a traced 4,
    // the message says 4 types, not 6.
    std::optional<std::vector<long>> n = traceNumbers("fcpGetDevTypes: rval");
    if (n && !n->empty() && n->front() >= 0) {
      fcptools::complain("dev-types: the daemon answered %ld device types, not %" PRId32,
                         n->front(), count);
    } else {
      fcptools::complain("dev-types: the daemon's answer could not be used");
    }
    return fcptools::kExitExchange;
  }
  if (ctx.json) {
    Json list = Json::array();
    Json names = Json::array();
    for (const fcp_dev_type &t : types) {
      list.push_back(fcptools::hexString(t.bytes, sizeof t.bytes));
      names.push_back(fcptools::devTypeName(t.bytes));
    }
    (*out)["device_types"] = list;
    (*out)["device_type_names"] = names;
  } else {
    std::printf("dev-types count %" PRId32 ": result %d\n", count, rc);
    for (size_t i = 0; i < types.size(); ++i) {
      std::printf("%4zu ", i);
      for (uint8_t b : types[i].bytes) {
        std::printf(" %02x", b);
      }
      std::printf("  %s\n", fcptools::devTypeName(types[i].bytes).c_str());
    }
  }
  // The vector's elements lie next to each other, so they can be dumped as one run of bytes from
  // the first: 6 elements of 8 bytes make 48. An empty vector has no first element, hence the null
  // pointer, with a length of 0.
  printHex(ctx, types.empty() ? nullptr : types[0].bytes, types.size() * sizeof(fcp_dev_type), out);
  return fcptools::kExitOk;
}

// ---------------------------------------------------------------------------
// The subcommand table: a subcommand's row beside its runner.

namespace {

// The limits are kept in 64 bits so that signed and unsigned 32-bit ranges can stand in the same
// table: -2147483648 and 4294967295 both fit.
constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;
constexpr int64_t kUint32Max = UINT32_MAX;

// The checks for option values share one convention: no value means the text is accepted, and a
// string is the reason for refusing it. Whatever was parsed along the way is dropped here, so the
// check does not hand a number on.
std::optional<std::string> checkWatchPort(const std::string &text) {
  std::string why;
  return fcptools::parseNumber(text, 0, kUint32Max, &why) ? std::nullopt : std::optional(why);
}

std::optional<std::string> checkPortList(const std::string &text) {
  std::string why;
  return fcptools::parsePortList(text, &why) ? std::nullopt : std::optional(why);
}

std::optional<std::string> checkOutputFile(const std::string &text) {
  return text.empty() ? std::optional<std::string>("names no file") : std::nullopt;
}

std::optional<std::string> checkInterval(const std::string &text) {
  return parseInterval(text) ? std::nullopt
                             : std::optional<std::string>("expected seconds, " + kIntervalRange);
}

// Starts at 1, so a count of 0 is refused instead of standing for an unlimited run; leaving the
// option out does that.
std::optional<std::string> checkCount(const std::string &text) {
  std::string why;
  return fcptools::parseNumber(text, 1, kMaxWatchCount, &why) ? std::nullopt : std::optional(why);
}

// Shared by the displays that take a signed port. rls-get has its own row with an unsigned range,
// because fcpRlsGet() takes the port that way.
const Arg kPort{"PORT", kInt32Min, kInt32Max, "switch port (signed 32-bit)"};

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be held. In a row,
// the string and number behind the runner are its arguments and its place in the tour. The places
// run from 1 to 11 without a gap or repeat, so a row inserted in the middle means renumbering
// those after it. Rows that change the daemon's state, such as port-debug and log-clear, have no
// place.
const std::vector<Subcommand> &subcommands() {
  static const std::vector<Subcommand> table = {
      {"probe-show",
       "display a port's probe status and its devices",
       {kPort},
       [](const Ctx &c, const Values &v, Json *o) {
         // The runners narrow the 64-bit values with plain casts, which keep the value only while
         // it lies within the bounds given in the same row. Whoever widens a row's range has to
         // look at the cast and at the parameter's type too.
         return probeShow(c, static_cast<int32_t>(v[0]), o);
       },
       "1",
       1},
      {"port-info",
       "display a port's raw probe record, devices and link error table",
       {kPort},
       [](const Ctx &c, const Values &v, Json *o) {
         return portInfo(c, static_cast<int32_t>(v[0]), o);
       },
       "1",
       2},
      {"port-debug",
       "send the port debug control FLAG for a port",
       {kPort, {"FLAG", kInt32Min, kInt32Max, "debug control flag (signed 32-bit)"}},
       [](const Ctx &c, const Values &v, Json *o) {
         return portDebug(c, static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), o);
       }},
      {"rls-show",
       "display the link error table of a port",
       {kPort},
       [](const Ctx &c, const Values &v, Json *o) {
         return rlsShow(c, static_cast<int32_t>(v[0]), o);
       },
       "1",
       3},
      {"rls-dbg",
       "display up to COUNT link error entries of a port (signed counters)",
       {kPort, {"COUNT", kInt32Min, kMaxRlsDbgCount, "number of entries to ask for"}},
       [](const Ctx &c, const Values &v, Json *o) {
         // COUNT reaches down to the smallest int32_t, so rlsDbg() has to cope with zero and
         // negative counts; the upper end is held by kMaxRlsDbgCount.
         return rlsDbg(c, static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), o);
       },
       "1 3",
       4},
      {"rls-get",
       "query the link error status of one device",
       {{"PORT", 0, kUint32Max, "switch port (unsigned 32-bit, as fcpRlsGet takes it)"},
        {"ALPA", 0, 255, "the device's AL_PA on the port"}},
       [](const Ctx &c, const Values &v, Json *o) {
         // The upper bound of 255 in the row is what makes the cast to uint8_t exact. A value of
         // 256 would turn into 0 and query a different address.
         return rlsGet(c, static_cast<uint32_t>(v[0]), static_cast<uint8_t>(v[1]), o);
       },
       "1 0x01",
       6},
      {"rls-walk",
       "walk the daemon's link error entries from the first cursor to the end",
       {},
       [](const Ctx &c, const Values &, Json *o) { return rlsWalk(c, o); },
       "",
       7},
      {"log-enable",
       "switch the daemon's event logging on",
       {{"FLAG", 0, kUint32Max, "flag passed to the daemon (default 1)", "1"}},
       [](const Ctx &c, const Values &v, Json *o) {
         return logEnable(c, static_cast<uint32_t>(v[0]), o);
       }},
      {"log-disable",
       "switch the daemon's event logging off",
       {{"FLAG", 0, kUint32Max, "flag passed to the daemon (default 1)", "1"}},
       [](const Ctx &c, const Values &v, Json *o) {
         return logDisable(c, static_cast<uint32_t>(v[0]), o);
       }},
      {"log-clear",
       "empty the daemon's event log",
       {},
       [](const Ctx &c, const Values &, Json *o) { return logClear(c, o); }},
      // In the tour the event log comes before the SCSI queries: those add
      // entries with the time of day, and the tour prints the same every time.
      {"log-show",
       "display the daemon's event log",
       {},
       [](const Ctx &c, const Values &, Json *o) { return logShow(c, o); },
       "",
       5},
      {"inquiry",
       "query the stored INQUIRY data of a device",
       {{"ID", 0, kUint32Max, "device identifier (unsigned 32-bit)"},
        {"LEN", kMinInquiryLen, kMaxInquiryLen, "bytes of data to ask for (default 255)", "255"}},
       [](const Ctx &c, const Values &v, Json *o) {
         // LEN becomes the size of the buffer that inquiry() allocates, so kMaxInquiryLen also
         // bounds the memory used.
         return inquiry(c, static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), o);
       },
       "0x010108",
       8},
      {"scsi-inquiry",
       "ask a device for a fresh INQUIRY answer",
       {{"SEL_A", 0, kUint32Max, "first selector (unsigned 32-bit)"},
        {"SEL_B", 0, kUint32Max, "second selector (unsigned 32-bit)"}},
       [](const Ctx &c, const Values &v, Json *o) {
         return scsiInquiry(c, static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), o);
       },
       "1 0x01",
       9},
      {"report-luns",
       "query the LUNs of a device",
       {{"ID", 0, kUint32Max, "device identifier (unsigned 32-bit)"}},
       [](const Ctx &c, const Values &v, Json *o) {
         return reportLuns(c, static_cast<uint32_t>(v[0]), o);
       },
       "0x01010f",
       10},
      {"dev-types",
       "query the device type list of COUNT elements",
       {{"COUNT", kMinDevTypes, kMaxDevTypes,
         "number of 8-byte elements to ask for (1..32761: the most that one request to the "
         "daemon carries)"}},
       [](const Ctx &c, const Values &v, Json *o) {
         return devTypes(c, static_cast<int32_t>(v[0]), o);
       },
       "6",
       11},
      {"tour", "run every display and query once, with a heading before each", {}, runTour},
      {"watch",
       "show every device's six link error counters and their change, sample after sample: a "
       "table redrawn in place on a terminal (q quits), timestamped lines otherwise; JSON lines "
       "with --json, logfmt lines with --logfmt",
       {},
       runWatch,
       nullptr,
       0,
       {{"PORT", "NUMBER", "watch this port only (unsigned 32-bit)", checkWatchPort, "--ports"},
        {"--ports", "LIST",
         "watch these ports: numbers and ranges, \"0,2,5-7\"; default: ports 0, 1, 2, ... up to "
         "four absent ports in a row",
         checkPortList},
        {"--interval", "S", "seconds between samples (default 2; 0.1..86400)", checkInterval},
        {"--count", "N", "stop after N samples (default: on q or Ctrl-C)", checkCount},
        {"--logfmt", nullptr,
         "print logfmt lines (key=value, the keys of the JSON lines), on a terminal too",
         nullptr}}},
      {"capture",
       "write the daemon's state as a scenario that fcpd-sim replays",
       {},
       [](const Ctx &c, const Values &, Json *o) { return capture(c, o); },
       nullptr,
       0,
       {{"-o,--output", "FILE",
         "write the scenario to FILE (whole or not at all) instead of standard output",
         checkOutputFile},
        {"--ports", "LIST",
         "the ports to capture: numbers and ranges, \"0,2,5-7\"; default: ports 0, 1, 2, ... up "
         "to four absent ports in a row",
         checkPortList},
        {"--with-scsi", nullptr,
         "also ask each device a fresh INQUIRY and REPORT LUNS (these reach the devices)", nullptr},
        {"--redact", nullptr,
         "replace INQUIRY serial numbers and the node and switch numbers with stable "
         "placeholders",
         nullptr}}},
  };
  return table;
}

}  // namespace fcpdiag
