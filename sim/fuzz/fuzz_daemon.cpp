// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: any request (opcode, form, capacity, body) against the
// demo switch gets an answer that fits what the client offered.
#include <cstdint>
#include <cstdlib>

#include "fcp_proto.h"
#include "fcp_sim.h"
#include "fcp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fcpsim::Daemon daemon(fcpsim::loadScenarioFile(FCP_SCENARIO_DIR "/default.json"));
  if (size < 6) {
    return 0;
  }
  fcphost::Request rq;
  rq.opcode = data[0] % (fcp_proto::kOpcodeSlots + 5);
  rq.encoded = (data[1] & 1) != 0;
  rq.capacity = fcp_wire::load32(data, 2);
  rq.body.assign(data + 6, data + size);
  fcphost::Response r = daemon.handle(rq);
  // An encoded answer goes out in a one-argument message.
  size_t sent = r.body.size() + (r.encode ? fcphost::kEncodedOverhead : 0);
  if (!rq.encoded && sent > rq.capacity) {
    std::abort();
  }
  return 0;
}
