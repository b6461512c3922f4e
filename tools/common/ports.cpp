// SPDX-License-Identifier: Apache-2.0
#include "ports.h"

#include <algorithm>

#include "decode.h"
#include "fcp.h"
#include "fcp_proto.h"
#include "results.h"

namespace fcptools {

// Supplies the port numbers a tool queries, either by parsing a list or by asking for link status
// port by port. The parser expands each comma-separated item as a range, a single number being a
// range of one, and gives up at the first bad item. The scan walks upward from port 0 and returns
// early, still unanswered, if an exchange fails. Neither function keeps state between calls.
std::optional<std::vector<uint32_t>> parsePortList(const std::string &text, std::string *why) {
  std::vector<uint32_t> ports;
  size_t at = 0;
  while (true) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t dash = item.find('-');
    std::string reason;
    auto first = fcptools::parseNumber(item.substr(0, dash), 0, UINT32_MAX, &reason);
    std::optional<int64_t> last = first;
    if (first && dash != std::string::npos)
      last = fcptools::parseNumber(item.substr(dash + 1), 0, UINT32_MAX, &reason);
    if (!first || !last) {
      *why = "--ports: '" + item + "': " + reason;
      return std::nullopt;
    }
    if (*last < *first) {
      *why = "--ports: '" + item + "': the range runs backwards";
      return std::nullopt;
    }
    // The limit holds for each item, not for the whole list: 0-255 differs by 255 and passes,
    // 0-256 is refused.
    if (*last - *first >= static_cast<int64_t>(kPortScanLimit)) {
      *why = "--ports: '" + item + "': more than " + std::to_string(kPortScanLimit) + " ports";
      return std::nullopt;
    }
    // The 64-bit counter lets a range ending at 0xffffffff finish; a 32-bit one would wrap to 0
    // and loop on.
    for (int64_t p = *first; p <= *last; ++p) {
      auto port = static_cast<uint32_t>(p);
      if (std::find(ports.begin(), ports.end(), port) == ports.end())
        ports.push_back(port);
    }
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  return ports;
}

PortScan scanPorts() {
  PortScan scan;
  uint32_t absent = 0;
  for (uint32_t port = 0; port < kPortScanLimit && absent < kAbsentRun; ++port) {
    fcp_rls_data rls;
    int rc = fcpRlsGet(port, 0, &rls);
    if (rc == kRlsNoAnswer)
      return scan;
    if (rc == fcp_proto::kStatusPortNotPresent) {
      ++absent;
    } else {
      // Any other result counts as present and restarts the run: with 0 and 1 present and 2 to 5
      // absent, the scan ends after port 5.
      absent = 0;
      scan.ports.push_back(port);
    }
  }
  scan.answered = true;
  return scan;
}

}  // namespace fcptools
