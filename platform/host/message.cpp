// SPDX-License-Identifier: Apache-2.0
// Encoded messages: one heap block per message, decoded in place. The layout
// is in host_internal.h and README.md.

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fcp_host.h"
#include "fcp_host_server.h"
#include "fcp_platform.h"
#include "fcp_wire.h"
#include "host_internal.h"

namespace fcphost {
namespace detail {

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
  if (count > kMsgMaxArgs || count > (total - kMsgHeaderSize) / 4)
    return false;
  uint64_t data_off = kMsgHeaderSize + 4ull * count;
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

namespace {
thread_local const void *tl_reply_buf = nullptr;
thread_local uint32_t tl_reply_received = 0;
}  // namespace

void noteFixedReply(const void *buf, uint32_t received) {
  tl_reply_buf = buf;
  tl_reply_received = received;
}

size_t fixedReplyBound(const void *buf, size_t otherwise) {
  if (buf == nullptr || buf != tl_reply_buf)
    return otherwise;
  return tl_reply_received;
}

void forgetFixedReply(const void *buf) {
  if (buf == nullptr || buf == tl_reply_buf)
    noteFixedReply(nullptr, 0);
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
    if (arg.length > 0)
      std::memcpy(out + off, arg.data, arg.length);
    off += arg.length;
  }
}

}  // namespace detail

std::vector<uint8_t> encodeMessage(const std::vector<uint8_t> &payload) {
  fcp_ipc_arg arg = {const_cast<uint8_t *>(payload.data()), static_cast<uint32_t>(payload.size())};
  fcp_ipc_args args = {&arg, 1};
  if (payload.size() > detail::kMsgMaxSize)
    throw std::length_error("fcphost::encodeMessage: payload too large");
  size_t size = detail::encodedSize(&args);
  if (size == 0)
    throw std::length_error("fcphost::encodeMessage: payload too large");
  std::vector<uint8_t> out(size);
  detail::encodeInto(&args, out.data(), size);
  return out;
}

}  // namespace fcphost

using namespace fcphost::detail;

extern "C" {

int zebIpcArgsEncode(fcp_ipc_args *args, fcp_ipc_msg **msg) {
  if (msg == nullptr)
    return FCP_HOST_EINVAL;
  *msg = nullptr;
  // The new block may land where the last fixed reply buffer was.
  forgetFixedReply(nullptr);
  size_t size = encodedSize(args);
  if (size == 0)
    return FCP_HOST_EINVAL;
  auto *block = static_cast<uint8_t *>(std::malloc(size));
  if (block == nullptr)
    return FCP_HOST_ENOMEM;
  encodeInto(args, block, size);
  *msg = reinterpret_cast<fcp_ipc_msg *>(block);
  return 0;
}

int zebIpcArgsDecode(fcp_ipc_msg *msg) {
  if (msg == nullptr)
    return FCP_HOST_EINVAL;
  auto *base = reinterpret_cast<uint8_t *>(msg);
  MsgView view;
  // A message received by zebIpcSendRcv was checked against its size on
  // arrival. One that ipcSendRcv put in a plain buffer is bounded by the bytes
  // that arrived there: its claimed total may be larger than the buffer.
  if (!parseMessage(base, fixedReplyBound(msg, kMsgMaxSize), false, &view))
    return FCP_HOST_EINVAL;
  msg->payload = view.count > 0 ? base + view.first_offset : nullptr;
  msg->length = view.first_length;
  msg->flags = kMsgFlagDecoded;
  return 0;
}

void zebIpcArgsDestroy(fcp_ipc_msg *msg) {
  // Decoding allocates nothing: the payload lies inside the message block.
  if (msg == nullptr)
    return;
  // The buffer is done with: its address may hold another message next.
  forgetFixedReply(msg);
  msg->payload = nullptr;
  msg->length = 0;
  msg->flags = 0;
}

}  // extern "C"
