// SPDX-License-Identifier: Apache-2.0
#include "collect.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "decode.h"
#include "fcp.h"
#include "fcp_proto.h"
#include "owned.h"
#include "ports.h"
#include "results.h"

namespace fcpexporter {

namespace {

using namespace fcp_proto;

// Takes one snapshot of the daemon's ports and devices and returns it whole or not at all. For
// each port it fetches the port record, then the device entries, then each device's link counters
// and INQUIRY data, appending samples to one collection. An unanswered port, entry or link status
// request stops the walk and drops the samples gathered so far. Softer problems, such as a
// repeated device, become notes or skip that device alone.
static_assert(sizeof(DeviceSample{}.counters) / sizeof(uint32_t) == kRlsCounterCount,
              "a sample holds every counter");

using fcptools::FreeDeleter;

// Strips spaces only, at both ends; a string of nothing but spaces becomes empty, which keeps the
// second search from finding no position.
std::string trimBlanks(const std::string &s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos)
    return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The stored INQUIRY data of a device; nothing when the daemon has none.
void addInquiry(uint32_t id, DeviceSample *d) {
  uint8_t buf[kInqDataMinLen] = {};
  // A failure here is not passed on: the device is still served with its counters, only without
  // INQUIRY fields.
  if (fcpGetInqData(id, buf, sizeof buf) != fcptools::kResultOk)
    return;
  fcptools::InquiryFields f = fcptools::decodeInquiry(buf, sizeof buf);
  d->has_inquiry = true;
  d->vendor = trimBlanks(f.vendor.value_or(""));
  d->product = trimBlanks(f.product.value_or(""));
  d->revision = trimBlanks(f.revision.value_or(""));
  d->device_type = f.device_type;
  d->device_type_name = f.device_type_name;
}

// One port: its record, then each valid device entry's counters and INQUIRY
// data. False (with *why) when an exchange went unanswered.
bool collectPort(uint32_t port, Collection *c, std::string *why) {
  auto sport = static_cast<int32_t>(port);
  fcp_port_info rec;
  fcp_reply reply;
  int result = fcpPortInfoGet(sport, &rec, &reply);
  // Takes ownership at once, so that each return below frees the reply's bytes.
  std::unique_ptr<uint8_t, FreeDeleter> reply_bytes(reply.bytes);
  if (result == FCP_ERR_EXCHANGE || result == FCP_ERR_NOMEM) {
    *why = "port " + std::to_string(port) + ": the port record went unanswered (platform result " +
           std::to_string(result == FCP_ERR_NOMEM ? -1 : reply.platform_result) + ")";
    return false;
  }
  PortSample ps;
  ps.port = port;
  ps.type = "other";
  // Stays 0 unless the record arrives, so a port without one gets its sample and skips the device
  // requests.
  int32_t announced = 0;
  if (result == FCP_OK) {
    ps.type = rec.port_status == kPortStatusFPort   ? "F_Port"
              : rec.port_status == kPortStatusLPort ? "L_Port"
                                                    : "other";
    ps.online = true;
    ps.has_record = true;
    ps.nodes_probed = rec.nodes_probed;
    ps.plogis = rec.successful_plogis;
    ps.prlis = rec.successful_prlis;
    ps.inquiries = rec.successful_inquiries;
    ps.logos = rec.successful_logos;
    ps.outstanding_ius = rec.outstanding_ius;
    announced = rec.data_entry_count;
  } else if (result == FCP_ERR_STATUS && reply.size == kProbeErrorLen) {
    // The daemon's error reply still tells the type of an offline port, so the sample carries it
    // while online is not set.
    if (reply.daemon_status == kProbeLPortOffline)
      ps.type = "L_Port";
    else if (reply.daemon_status == kProbeFPortOffline)
      ps.type = "F_Port";
  }
  c->ports.push_back(ps);
  if (announced <= 0)
    return true;

  fcp_device_entry *raw_list = nullptr;
  uint32_t held_entries = 0;
  result = fcpDeviceEntriesGet(sport, &raw_list, &held_entries, &reply);
  // The second call reused reply, so the holder frees the first reply's bytes and takes the new
  // ones. This comes before the result check so that a failure releases them too.
  reply_bytes.reset(reply.bytes);
  std::unique_ptr<fcp_device_entry, FreeDeleter> list(raw_list);
  if (result != FCP_OK) {
    *why = "port " + std::to_string(port) + ": the device entries went unanswered (result " +
           std::to_string(result == FCP_ERR_EXCHANGE ? reply.platform_result : -1) + ")";
    return false;
  }
  auto held = static_cast<int32_t>(held_entries);
  // The smaller count bounds the loop: with 10 announced and 8 held, only 8 entries are read,
  // which keeps the index inside the list.
  int32_t n = held < announced ? held : announced;
  // A device's series are its port's and AL_PA's (its address follows from
  // them): one listed again would give the same series twice, and is
  // neither asked nor served again.
  std::set<uint8_t> seen;
  size_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    const fcp_device_entry &e = list.get()[i];
    // Skipped before the AL_PA is recorded, so an invalid entry does not shadow a later valid one
    // with the same AL_PA.
    if (e.status != FCP_DEVICE_ENTRY_VALID)
      continue;
    if (!seen.insert(e.alpa).second) {
      char what[96];
      std::snprintf(what, sizeof what,
                    "port %u: the device 0x%06x at AL_PA 0x%02x is listed again; counted once",
                    port, e.device_id, e.alpa);
      c->notes.push_back(what);
      continue;
    }
    // Checked after the duplicate test, so repeats do not use up the limit. Devices whose link
    // status is refused below do count towards it.
    if (kept == kMaxDevicesPerPort) {
      c->notes.push_back("port " + std::to_string(port) + ": more than " +
                         std::to_string(kMaxDevicesPerPort) + " devices; the rest left out");
      break;
    }
    ++kept;
    DeviceSample d;
    d.port = port;
    d.alpa = e.alpa;
    fcp_rls_data rls;
    int rc = fcpRlsGet(port, d.alpa, &rls);
    // No answer fails the whole collection, whereas a refusal from the daemon drops just this
    // device.
    if (rc == fcptools::kRlsNoAnswer) {
      *why = "port " + std::to_string(port) + ": link status went unanswered";
      return false;
    }
    if (rc != fcptools::kResultOk)
      continue;  // gone from the loop, or no such AL_PA: nothing to count
    // The assertion at the top ties the array's size to this loop's bound; a changed counter count
    // must be matched in the sample.
    for (size_t k = 0; k < kRlsCounterCount; ++k)
      d.counters[k] = rls.word[k];
    d.fc_address = rls.word[kRlsWordFcAddress];
    addInquiry(e.device_id, &d);
    c->devices.push_back(std::move(d));
  }
  return true;
}

}  // namespace

Collection collect(const std::optional<std::vector<uint32_t>> &ports) {
  // A steady clock keeps the duration right when the system time is adjusted.
  auto start = std::chrono::steady_clock::now();
  Collection c;
  std::vector<uint32_t> asked;
  // An empty list differs from no list: it asks nothing and yields an up collection without ports,
  // while no list starts a scan.
  if (ports) {
    asked = *ports;
  } else {
    fcptools::PortScan scan = fcptools::scanPorts();
    if (!scan.answered)
      c.failure = "the port scan's link status request went unanswered";
    asked = scan.ports;
  }
  // An empty failure text means success so far, so each failing path has to set it.
  bool answered = c.failure.empty();
  for (uint32_t port : asked) {
    if (!answered)
      break;
    answered = collectPort(port, &c, &c.failure);
  }
  c.up = answered;
  // Partial samples would look like ports and devices that had vanished, so they are cleared; the
  // notes and the failure text remain.
  if (!c.up) {
    c.ports.clear();
    c.devices.clear();
  }
  c.finished = std::chrono::steady_clock::now();
  c.duration_seconds = std::chrono::duration<double>(c.finished - start).count();
  return c;
}

}  // namespace fcpexporter
