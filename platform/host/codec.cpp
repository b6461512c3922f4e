// SPDX-License-Identifier: Apache-2.0
// The wire form of encoded messages, as the client and the server both read
// and write it: checked, measured, written. The layout is in host_internal.h
// and README.md.

#include <cstring>

#include "fcp_platform.h"
#include "fcp_wire.h"
#include "host_internal.h"

namespace fcphost {
namespace detail {

// Checks, measures and writes the encoded form of a message. A writer calls encodedSize first,
// provides that many bytes and hands the same size to encodeInto, which checks nothing itself; a
// size of 0 means there is nothing to encode. parseMessage goes the other way and fills the view
// only after every check has passed, so a false return leaves it untouched.
bool parseMessage(const uint8_t *p, size_t avail, bool exact, MsgView *view) {
  if (p == nullptr || avail < kMsgHeaderSize)
    return false;
  if (fcp_wire::load32(p, kMsgOffMagic) != kMsgMagic ||
      fcp_wire::load32(p, kMsgOffVersion) != kMsgVersion)
    return false;
  uint32_t total = fcp_wire::load32(p, kMsgOffTotal);
  if (total < kMsgHeaderSize || total > kMsgMaxSize || total > avail || (exact && total != avail))
    return false;
  uint32_t count = fcp_wire::load32(p, kMsgOffCount);
  // Bounds the length table before the loop reads it: with total 56, (56 - 48) / 4 allows 2
  // arguments. The subtraction cannot wrap, since total is at least the header size by now.
  if (count > kMsgMaxArgs || count > (total - kMsgHeaderSize) / 4)
    return false;
  uint64_t data_off = kMsgHeaderSize + 4ull * count;
  // 64 bits, so that 4096 lengths near 4 GiB cannot wrap round to a matching total.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i)
    sum += fcp_wire::load32(p, kMsgHeaderSize + 4 * i);
  if (data_off + sum != total)
    return false;
  view->total = total;
  view->count = count;
  view->first_offset = static_cast<uint32_t>(data_off);
  view->first_length = count > 0 ? fcp_wire::load32(p, kMsgHeaderSize) : 0;
  return true;
}

size_t encodedSize(const fcp_ipc_args *args) {
  if (args == nullptr || args->count > kMsgMaxArgs || (args->count > 0 && args->args == nullptr))
    return 0;
  uint64_t size = kMsgHeaderSize + 4ull * args->count;
  for (uint32_t i = 0; i < args->count; ++i) {
    const fcp_ipc_arg &arg = args->args[i];
    if (arg.length > 0 && arg.data == nullptr)
      return 0;
    size += arg.length;
    // Tested per argument, so an accepted size also fits the 32-bit total field.
    if (size > kMsgMaxSize)
      return 0;
  }
  return static_cast<size_t>(size);
}

void encodeInto(const fcp_ipc_args *args, uint8_t *out, size_t size) {
  std::memset(out, 0, kMsgHeaderSize);
  fcp_wire::store32(out, kMsgOffMagic, kMsgMagic);
  fcp_wire::store32(out, kMsgOffVersion, kMsgVersion);
  fcp_wire::store32(out, kMsgOffTotal, static_cast<uint32_t>(size));
  fcp_wire::store32(out, kMsgOffCount, args->count);
  size_t off = kMsgHeaderSize + 4u * args->count;
  for (uint32_t i = 0; i < args->count; ++i) {
    const fcp_ipc_arg &arg = args->args[i];
    fcp_wire::store32(out, kMsgHeaderSize + 4u * i, arg.length);
    // An empty argument may carry a null data pointer, which memcpy must not be given.
    if (arg.length > 0)
      std::memcpy(out + off, arg.data, arg.length);
    off += arg.length;
  }
}

}  // namespace detail
}  // namespace fcphost
