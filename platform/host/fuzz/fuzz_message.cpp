// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: any bytes from the daemon, received as an encoded reply
// (a block of exactly what arrived) or into a caller's fixed buffer, either
// fail to decode or decode to a first argument that lies inside what arrived
// and encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fcp_host.h"
#include "fcp_platform.h"
#include "fcp_wire.h"
#include "host_internal.h"

using namespace fcphost::detail;

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

// Decodes the size bytes at block and checks the view against them.
void decodeAndCheck(uint8_t *block, size_t size, bool expect_ok) {
  auto *msg = reinterpret_cast<fcp_ipc_msg *>(block);
  int rc = zebIpcArgsDecode(msg);
  check(rc == 0 || rc == FCP_HOST_EINVAL);
  check(!expect_ok || rc == 0);
  if (rc != 0)
    return;
  uint32_t count = fcp_wire::load32(block, kMsgOffCount);
  uint32_t total = fcp_wire::load32(block, kMsgOffTotal);
  check(total <= size);
  auto *payload = static_cast<uint8_t *>(msg->payload);
  if (count == 0) {
    check(payload == nullptr && msg->length == 0);
  } else {
    check(payload >= block + kMsgHeaderSize + 4ull * count);
    check(static_cast<size_t>(payload - block) + msg->length <= total);
    // The first argument encodes back to the same bytes; with no other
    // argument, to the whole message past the reserved room.
    fcp_ipc_arg arg = {payload, msg->length};
    fcp_ipc_args args = {&arg, 1};
    size_t again = encodedSize(&args);
    check(again != 0);
    std::vector<uint8_t> out(again);
    encodeInto(&args, out.data(), again);
    check(std::memcmp(out.data() + kMsgHeaderSize + 4, payload, msg->length) == 0);
    if (count == 1) {
      check(again == total);
      check(std::memcmp(out.data() + kMsgReserved, block + kMsgReserved, total - kMsgReserved) ==
            0);
    }
  }
  zebIpcArgsDestroy(msg);
  check(msg->payload == nullptr && msg->length == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  bool fixed = (data[0] & 1) != 0;
  ++data;
  --size;
  // A block of exactly the bytes that arrived, so that any read past them is
  // caught; decoding writes its view into the reserved room.
  std::vector<uint8_t> block(data, data + size);
  if (!fixed) {
    // An encoded reply is checked whole on arrival, then decoded by the caller.
    MsgView view;
    bool whole = parseMessage(block.data(), block.size(), true, &view);
    if (whole)
      decodeAndCheck(block.data(), block.size(), true);
    return 0;
  }
  // A reply in a fixed buffer is bounded by what arrived there.
  noteFixedReply(block.data(), static_cast<uint32_t>(block.size()));
  decodeAndCheck(block.data(), block.size(), false);
  forgetFixedReply(nullptr);
  return 0;
}
