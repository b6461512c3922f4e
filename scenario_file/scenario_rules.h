// SPDX-License-Identifier: Apache-2.0
// What fcpd-sim answers from a scenario, as far as a writer of scenarios
// must know it: capture records an answer in the scenario's own terms where
// these rules give the same answer back, and as a recorded reply otherwise.
#ifndef SCENARIO_FILE_SCENARIO_RULES_H
#define SCENARIO_FILE_SCENARIO_RULES_H

#include <cstddef>
#include <cstdint>

#include "fcp_proto.h"
#include "fcp_wire.h"
#include "scenario_schema.h"

namespace scenario_file {

// The status a device query gets that finds nothing to answer with: an
// invalid entry is no device; a valid one has no data (or is off the loop).
constexpr int32_t noAnswerStatus(bool valid_entry) {
  return valid_entry ? fcp_proto::kStatusNoData : fcp_proto::kStatusNoDevice;
}

// Opcode 1: a reachable device answers with its counters, another is no device.
constexpr int32_t rlsGetStatus(bool reachable) {
  return reachable ? fcp_proto::kStatusOk : fcp_proto::kStatusNoDevice;
}

// Opcode 17 with no data to give: the status a device of the scenario gets.
// A valid entry gets "no data" when it has no INQUIRY data or is off the loop.
constexpr bool freshInquiryStatusReplays(int32_t status, bool valid_entry, bool has_inquiry,
                                         bool reachable) {
  return valid_entry ? status == fcp_proto::kStatusNoData && (!has_inquiry || !reachable)
                     : status == fcp_proto::kStatusNoDevice;
}
// Opcode 17 never answers with exactly a status word's length of data: it
// sends one byte less.
constexpr size_t kFreshInquiryShortLen = fcp_proto::kStatusOnlyLen - 1;

// The error reply of opcodes 3 and 8 for a port of each kind: fcpd-sim sends
// the word after error_msg as 0.
constexpr size_t kProbeErrorSecondWord = fcp_proto::kProbeErrorIgnored;

// The bytes of the port record that a scenario does not describe, as
// fcpd-sim fills them: the port's own number and the reserved bytes.
inline bool portRecordReplays(const uint8_t *rec, uint32_t port) {
  using fcp_proto::kPortInfoFields;
  return fcp_proto::fieldLoad(rec, kPortInfoFields[fcp_proto::kPiPortnum]) == port &&
         fcp_wire::load32(rec, fcp_proto::kPortInfoSpareWord) == 0 &&
         fcp_wire::load16(rec, fcp_proto::kPortInfoSpareHalf) == 0;
}

// REPORT LUNS parameter data that a LUN list of the scenario gives: the
// list's length, 4 reserved bytes of zero, whole LUNs, at most kMaxLuns.
constexpr size_t kLunHeaderSize = 8;
constexpr size_t kLunListLength = 0;
constexpr size_t kLunReserved = 4;
inline bool lunDataReplays(const uint8_t *data, size_t len) {
  if (len < kLunHeaderSize) {
    return false;
  }
  uint32_t list_len = fcp_wire::load32(data, kLunListLength);
  return list_len == len - kLunHeaderSize && list_len % kLunSize == 0 &&
         list_len / kLunSize <= kMaxLuns && fcp_wire::load32(data, kLunReserved) == 0;
}

// The domain a scenario gives its switch, from a device's FC address.
constexpr bool domainReplays(uint32_t domain) {
  return domain >= 1 && domain <= kMaxDomain;
}

}  // namespace scenario_file

#endif  // SCENARIO_FILE_SCENARIO_RULES_H
