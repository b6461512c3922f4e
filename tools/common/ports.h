// SPDX-License-Identifier: Apache-2.0
// Which ports to ask: no request lists a switch's ports, so a tool takes them
// from --ports LIST or scans for them by the rule below.
#ifndef FCPTOOLS_PORTS_H
#define FCPTOOLS_PORTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fcptools {

// The scan asks ports 0, 1, 2, ... and ends after this many absent ports in a
// row (so a gap of fewer absent ports does not end it), or at kPortScanLimit.
constexpr uint32_t kAbsentRun = 4;
constexpr uint32_t kPortScanLimit = 256;

// "1,3,8-11": decimal or 0x numbers and ranges, 0..0xffffffff, in the order
// given and without repeats. Nothing, with *why, for a bad list.
std::optional<std::vector<uint32_t>> parsePortList(const std::string &text, std::string *why);

struct PortScan {
  bool answered = false;        // false: an exchange failed, the list is incomplete
  std::vector<uint32_t> ports;  // the ports that are present
};

// The present ports by the rule above. A port is absent when fcpRlsGet on it
// answers "port not present" (-4); result 3 is a failed exchange and ends the
// scan unanswered.
PortScan scanPorts();

}  // namespace fcptools

#endif  // FCPTOOLS_PORTS_H
