// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: any scenario text is either a scenario or a refusal.
#include <cstdint>
#include <string>

#include "fcp_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    fcpsim::Daemon daemon(
        fcpsim::parseScenario(std::string(reinterpret_cast<const char *>(data), size), "fuzz"));
  } catch (const fcpsim::ScenarioError &) {
  }
  return 0;
}
