/*
 * Carries out the fcpdiag queries: each command calls the library, records its arguments and
 * result in a Json object, prints text unless JSON was asked for, and returns an exit code.
 * Commands whose library call prints for itself go through display(), which captures standard
 * output in JSON mode. The others decode the returned data and print it here. kExitStatus means
 * that the daemon answered with an error status, and kExitExchange that no usable answer came or
 * that the two cannot be told apart. Error text goes to standard error through complain(), so the
 * Json object still holds what was recorded before a failure.
 */
#include "commands.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "fcp.h"
#include "fcp_proto.h"
#include "fcp_wire.h"

namespace fcpdiag {

namespace {

// A walk that never reaches its end is the daemon's fault; stop it here.
constexpr size_t kMaxWalkEntries = 1u << 20;

// Runs a display with standard output sent to a temporary file, and returns
// what it printed.
bool captureStdout(const std::function<void()> &call, std::string *text) {
  // Text still waiting in the stdio buffer would otherwise be written after the switch and end up
  // in the capture.
  std::fflush(stdout);
  std::unique_ptr<FILE, int (*)(FILE *)> tmp(std::tmpfile(), &std::fclose);
  if (!tmp) {
    return false;
  }
  // The copy of the descriptor is the one way back to the real output, so without it the call is
  // not made.
  int saved = dup(STDOUT_FILENO);
  if (saved < 0) {
    return false;
  }
  if (dup2(fileno(tmp.get()), STDOUT_FILENO) < 0) {
    close(saved);
    return false;
  }
  call();
  // The captured text must leave the stdio buffer while the descriptor still points at the
  // temporary file; after the switch back it would go to the real output.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // The redirected descriptor shares its file position with the temporary file, which now stands
  // at the end of what was written.
  std::rewind(tmp.get());
  text->clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp.get())) > 0) {
    text->append(buf, n);
  }
  // fread() returns 0 at the end of the file and on an error alike, so the error flag decides
  // whether the text is complete.
  return std::ferror(tmp.get()) == 0;
}

// In text mode the call prints directly. In JSON mode its text becomes the "output" member. The
// call returns nothing, so kExitOk says that it ran, not that the daemon answered.
int display(const Ctx &ctx, Json *out, const std::function<void()> &call) {
  if (!ctx.json) {
    call();
    std::fflush(stdout);
    return kExitOk;
  }
  std::string text;
  if (!captureStdout(call, &text)) {
    complain("cannot capture the output: %s", std::strerror(errno));
    return kExitExchange;
  }
  (*out)["output"] = text;
  return kExitOk;
}

// Starts a fresh object. Assigning it to *out drops the members already there, so the commands do
// this before they add their own.
Json command(const char *name) {
  Json j;
  j["command"] = name;
  return j;
}

// Does nothing unless a hex dump was asked for, so callers need not test for it. JSON gets one
// string under "raw", text gets a dump.
void printHex(const Ctx &ctx, const uint8_t *data, size_t len, Json *out) {
  if (!ctx.hex) {
    return;
  }
  if (ctx.json) {
    (*out)["raw"] = hexString(data, len);
  } else {
    std::fputs(hexDump(data, len).c_str(), stdout);
  }
}

// Keeps an empty field, shown as two quotes, apart from a field that the data was too short to
// hold.
std::string quoted(const std::optional<std::string> &s) {
  return s ? "\"" + *s + "\"" : std::string("(not in the data)");
}

// Prints or stores the fields of standard INQUIRY data.
void showInquiry(const Ctx &ctx, const uint8_t *data, size_t len, Json *out) {
  InquiryFields f = decodeInquiry(data, len);
  if (ctx.json) {
    Json j;
    j["length"] = f.length;
    // Data too short for a header yields the length alone in JSON. Members that are absent mean
    // that the data did not reach them, so a reader must not take them for zero.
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
  std::printf("vendor                %s\n", quoted(f.vendor).c_str());
  std::printf("product               %s\n", quoted(f.product).c_str());
  std::printf("revision              %s\n", quoted(f.revision).c_str());
}

}  // namespace

// Standard output is flushed first so that the message follows the text printed before it when
// both go to the same place. The prefix and the newline are added here, so callers pass neither.
void complain(const char *fmt, ...) {
  std::fflush(stdout);
  std::fputs("fcpdiag: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// Displays.

int probeShow(const Ctx &ctx, int32_t port, Json *out) {
  *out = command("probe-show");
  (*out)["port"] = port;
  return display(ctx, out, [port] { fcpProbeShow(port); });
}

int portInfo(const Ctx &ctx, int32_t port, Json *out) {
  *out = command("port-info");
  (*out)["port"] = port;
  return display(ctx, out, [port] { fcpPortInfoShow(port); });
}

int portDebug(const Ctx &ctx, int32_t port, int32_t flag, Json *out) {
  *out = command("port-debug");
  (*out)["port"] = port;
  (*out)["flag"] = flag;
  return display(ctx, out, [port, flag] { fcpPortDbgCtrl(port, flag); });
}

int rlsShow(const Ctx &ctx, int32_t port, Json *out) {
  *out = command("rls-show");
  (*out)["port"] = port;
  return display(ctx, out, [port] { fcpRlsShow(port); });
}

int rlsDbg(const Ctx &ctx, int32_t port, int32_t count, Json *out) {
  *out = command("rls-dbg");
  (*out)["port"] = port;
  (*out)["count"] = count;
  return display(ctx, out, [port, count] { fcpRlsDbgInfoShow(port, count); });
}

int logClear(const Ctx &ctx, Json *out) {
  *out = command("log-clear");
  // The clear takes the same path as the displays, so whatever the library prints while clearing
  // ends up in "output" in JSON mode.
  return display(ctx, out, [] { fcpLogClear(); });
}

int logShow(const Ctx &ctx, Json *out) {
  *out = command("log-show");
  return display(ctx, out, [] { fcpLogShow(); });
}

// Link status queries.

int rlsGet(const Ctx &ctx, uint32_t port, uint8_t alpa, Json *out) {
  fcp_rls_data rls{};
  int rc = fcpRlsGet(port, alpa, &rls);
  *out = command("rls-get");
  (*out)["port"] = port;
  (*out)["alpa"] = alpa;
  (*out)["result"] = rc;
  // The library uses 3 for its own failure, and the daemon may send the same number. The two
  // cannot be separated, so this value is tested before the general status branch and counts as a
  // failed exchange.
  if (rc == 3) {
    complain(
        "rls-get: result 3: the exchange failed (no answer, or a reply of the wrong size), or "
        "the daemon answered with status 3");
    return kExitExchange;
  }
  if (rc != 0) {
    complain("rls-get: the daemon answered with status %d", rc);
    return kExitStatus;
  }
  // The words as the daemon defines them: the six counters of the Link
  // Error Status Block in block order, then the device's address.
  static const char *const kJsonNames[fcp_proto::kRlsGetWordCount] = {
      "link_fail", "loss_sync", "loss_sig", "prtc_err", "bad_word", "crc_err", "fc_address"};
  static const char *const kTextNames[fcp_proto::kRlsGetWordCount] = {
      "link failure",    "loss of sync", "loss of signal", "primitive sequence error",
      "invalid tx word", "invalid CRC",  "FC address"};
  if (ctx.json) {
    // In JSON the address is stored as a plain number like the counters, so one loop serves all
    // words.
    for (size_t i = 0; i < fcp_proto::kRlsGetWordCount; ++i) {
      (*out)[kJsonNames[i]] = rls.word[i];
    }
    return kExitOk;
  }
  std::printf("rls-get port %" PRIu32 " alpa 0x%02x: result %d\n", port, alpa, rc);
  // Stops before the address, which is not a count and is printed in hexadecimal below.
  for (size_t i = 0; i < fcp_proto::kRlsCounterCount; ++i) {
    std::printf("%-26s %10" PRIu32 "\n", kTextNames[i], rls.word[i]);
  }
  // After the counters, the device's address.
  constexpr size_t kAddress = fcp_proto::kRlsCounterCount;
  std::printf("%-26s 0x%06" PRIx32 "\n", kTextNames[kAddress], rls.word[kAddress]);
  return kExitOk;
}

// Follows the daemon's list from cursor 0. Each answer brings one entry and the cursor for the
// next request, until a result other than 0 ends the loop. Result 1 is the regular end; entries
// collected before another result are still put out.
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
  for (;;) {
    fcp_rls_next_data next{};
    // The library overwrites the key with the next cursor. Working on a copy keeps the old one for
    // the comparison and for the output line.
    uint32_t key = cursor;
    rc = fcpRlsGetNext(&key, &next);
    if (rc != 0) {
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
      e["port"] = next.word[0];
      e["alpa"] = next.word[1];
      e["link_fail"] = next.word[2];
      e["crc_err"] = next.word[3];
      entries.push_back(e);
    } else {
      std::printf("0x%08" PRIx32 "  0x%08" PRIx32 "  %4" PRIu32 "  0x%02" PRIx32 "  %10" PRIu32
                  "  %10" PRIu32 "\n",
                  cursor, key, next.word[0], next.word[1], next.word[2], next.word[3]);
    }
    ++count;
    // Tested after the entry was put out, so the walk stops with 1048576 entries shown. This also
    // ends a walk whose cursors run in a circle, which the comparison with the previous cursor
    // alone would not notice.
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
  // Has to come before the tests of rc: a stuck walk leaves rc at 0, which would otherwise be
  // reported as a daemon status.
  if (stuck != nullptr) {
    complain("rls-walk: stopped after %zu entries: %s", count, stuck);
    return kExitExchange;
  }
  if (rc == 1) {
    return kExitOk;  // the end of the walk
  }
  if (rc == 3) {
    complain(
        "rls-walk: result 3: the exchange failed (no answer, or a reply of the wrong size), or "
        "the daemon answered with status 3");
    return kExitExchange;
  }
  complain("rls-walk: the daemon answered with status %d", rc);
  return kExitStatus;
}

// Event log control. The library's -1 stands for a failed exchange and for
// the daemon's refusal alike, so it counts as a failed exchange.

namespace {

// Shared by enabling and disabling, which differ in the library function passed as call and in the
// two names used for the messages. The result is recorded before it is tested, so JSON output has
// it on failure too.
int logControl(const Ctx &ctx, const char *name, const char *function, uint32_t flag,
               int (*call)(uint32_t), Json *out) {
  int rc = call(flag);
  *out = command(name);
  (*out)["flag"] = flag;
  (*out)["result"] = rc;
  if (rc != 0) {
    complain("%s: %s failed: no answer, an empty reply, or the daemon refused", name, function);
    return kExitExchange;
  }
  if (!ctx.json) {
    std::printf("%s flag 0x%" PRIx32 ": result %d\n", name, flag, rc);
  }
  return kExitOk;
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
  // The buffer's size and the len passed on must stay the same value, since the library writes up
  // to len bytes.
  std::vector<uint8_t> buf(len, 0);
  int rc = fcpGetInqData(id, buf.data(), len);
  *out = command("inquiry");
  (*out)["id"] = id;
  (*out)["len"] = len;
  (*out)["result"] = rc;
  // Tested before the other statuses because -1 is also what the library returns when it has no
  // usable reply.
  if (rc == -1) {
    complain(
        "inquiry: result -1: the exchange failed (no answer, or a reply of the wrong size), or "
        "the daemon answered with status -1");
    return kExitExchange;
  }
  if (rc != 0) {
    complain("inquiry: the daemon answered with status %d", rc);
    return kExitStatus;
  }
  if (!ctx.json) {
    std::printf("inquiry id 0x%08" PRIx32 " len %" PRIu32 ": result %d\n", id, len, rc);
  }
  showInquiry(ctx, buf.data(), buf.size(), out);
  printHex(ctx, buf.data(), buf.size(), out);
  return kExitOk;
}

int scsiInquiry(const Ctx &ctx, uint32_t sel_a, uint32_t sel_b, Json *out) {
  // The result is a byte count or, for a bare status reply, the status. The
  // library zeroes the first four bytes only in the second case, so a filled
  // buffer tells them apart.
  constexpr uint8_t kFill = 0xa5;
  uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
  std::memset(buf, kFill, sizeof buf);
  int rc = fcpGetScsiInquiry(sel_a, sel_b, buf);
  *out = command("scsi-inquiry");
  (*out)["sel_a"] = sel_a;
  (*out)["sel_b"] = sel_b;
  (*out)["result"] = rc;
  // The library fails the exchange with -1, and the platform may have
  // written into the buffer by then: a status -1 looks the same.
  if (rc == -1) {
    complain(
        "scsi-inquiry: result -1: the exchange failed (no answer in time, or a bad reply), or "
        "the daemon answered with status -1");
    return kExitExchange;
  }
  // Status 0 in these four bytes is the library's mark for a bare status, but data may begin with
  // zeros too, so the rest of the buffer is examined as well.
  bool head_zero = fcp_wire::load32(buf, fcp_proto::kStatus) == 0;
  bool rest_fill = true;
  for (size_t i = fcp_proto::kStatusOnlyLen; i < sizeof buf; ++i) {
    rest_fill = rest_fill && buf[i] == kFill;
  }
  // A status of 5 leaves four zero bytes and then the fill, so 5 is not taken for a length. A
  // result of 4 is a status as well, because a reply of four bytes is not handed over as data.
  // Negative results and those above the buffer size cannot be byte counts. An empty answer gives
  // 0 with the fill intact at the front, and so passes on as data of length 0.
  bool status_only = rc == static_cast<int>(fcp_proto::kStatusOnlyLen) ||
                     (head_zero && rest_fill) || rc < 0 || rc > static_cast<int>(sizeof buf);
  if (status_only) {
    if (ctx.json) {
      (*out)["status_only"] = true;
    }
    if (rc != 0) {
      complain("scsi-inquiry: the daemon answered with status %d", rc);
      return kExitStatus;
    }
    if (!ctx.json) {
      std::printf("scsi-inquiry sel_a 0x%08" PRIx32 " sel_b 0x%08" PRIx32 ": status 0, no data\n",
                  sel_a, sel_b);
    }
    return kExitOk;
  }
  // The status test has removed negative values and those above the buffer size, so the conversion
  // keeps the value and the length stays within buf.
  size_t len = static_cast<size_t>(rc);
  if (ctx.json) {
    (*out)["status_only"] = false;
  } else {
    std::printf("scsi-inquiry sel_a 0x%08" PRIx32 " sel_b 0x%08" PRIx32 ": result %d (%zu bytes)\n",
                sel_a, sel_b, rc, len);
  }
  showInquiry(ctx, buf, len, out);
  printHex(ctx, buf, len, out);
  return kExitOk;
}

int reportLuns(const Ctx &ctx, uint32_t id, Json *out) {
  uint32_t lun_len = 0;
  uint8_t *lun_data = nullptr;
  int rc = fcpReportLuns(id, &lun_len, &lun_data);
  // The library hands over memory that the caller must free. Taking ownership right after the call
  // covers all the returns below.
  std::unique_ptr<uint8_t, void (*)(void *)> owned(lun_data, &std::free);
  *out = command("report-luns");
  (*out)["id"] = id;
  (*out)["result"] = rc;
  // -3 and -1 can come from the library as well as from the daemon, so both are sorted out before
  // the general status branch.
  if (rc == -3) {
    complain("report-luns: result -3: out of memory, or the daemon answered with status -3");
    return kExitExchange;
  }
  if (rc == -1) {
    complain(
        "report-luns: result -1: the exchange failed, the reply was malformed or carried an "
        "error with data, or the daemon answered with a bare status -1 or 0");
    return kExitExchange;
  }
  if (rc != 0) {
    complain("report-luns: the daemon answered with status %d", rc);
    return kExitStatus;
  }
  LunList list = decodeLunList(lun_data, lun_len);
  if (ctx.json) {
    (*out)["lun_data_length"] = lun_len;
    if (list.has_header) {
      (*out)["list_length"] = list.list_length;
      (*out)["truncated"] = list.truncated;
      Json luns = Json::array();
      for (const LunInfo &l : list.luns) {
        Json e;
        // "0x", 16 digits and the terminator need 19 bytes. The value goes out as a string, since
        // readers that hold JSON numbers as doubles are exact only up to 2^53.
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
      for (const LunInfo &l : list.luns) {
        std::printf("0x%016" PRIx64 "  %-12s  %s\n", l.value, l.method.c_str(),
                    l.description.c_str());
      }
    }
  }
  // The dump comes before the two checks below, so the raw bytes of a short or truncated list can
  // still be seen.
  printHex(ctx, lun_data, lun_len, out);
  if (!list.has_header) {
    complain("report-luns: %" PRIu32 " bytes of LUN data are too few for a LUN list", lun_len);
    return kExitExchange;
  }
  // The LUNs that did arrive have been put out by now; the exit code tells a script that the list
  // is incomplete.
  if (list.truncated) {
    complain("report-luns: the list length says %" PRIu32 " bytes, but only %zu LUNs arrived",
             list.list_length, list.present);
    return kExitExchange;
  }
  return kExitOk;
}

// count must not be negative, because the conversion to size_t would turn it into a huge size. The
// new elements are zeroed, and the library sends the array's contents along with the request, so
// the daemon receives zeros.
int devTypes(const Ctx &ctx, int32_t count, Json *out) {
  std::vector<fcp_dev_type> types(static_cast<size_t>(count));
  int rc = fcpGetDevTypes(types.data(), count);
  *out = command("dev-types");
  (*out)["count"] = count;
  (*out)["result"] = rc;
  // The library has one failure result here and passes on no daemon status, so kExitStatus does
  // not occur.
  if (rc != 0) {
    complain("dev-types: no answer, or an answer of other than %" PRId32 " device types", count);
    return kExitExchange;
  }
  if (ctx.json) {
    Json list = Json::array();
    for (const fcp_dev_type &t : types) {
      list.push_back(hexString(t.bytes, sizeof t.bytes));
    }
    (*out)["device_types"] = list;
  } else {
    std::printf("dev-types count %" PRId32 ": result %d\n", count, rc);
    for (size_t i = 0; i < types.size(); ++i) {
      std::printf("%4zu ", i);
      for (uint8_t b : types[i].bytes) {
        std::printf(" %02x", b);
      }
      std::printf("\n");
    }
  }
  // With a count of 0 there is no types[0] to refer to, so a null pointer and length 0 are passed.
  // Otherwise the elements lie one behind the other and are dumped as a single run of bytes.
  printHex(ctx, types.empty() ? nullptr : types[0].bytes, types.size() * sizeof(fcp_dev_type), out);
  return kExitOk;
}

}  // namespace fcpdiag
