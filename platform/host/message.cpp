// SPDX-License-Identifier: Apache-2.0
// Encoded messages: one heap block per message, decoded in place. The layout
// is in host_internal.h and README.md; codec.cpp reads and writes it.

#include <cstdlib>
#include <cstdint>

#include "fcp_host.h"
#include "fcp_platform.h"
#include "host_internal.h"

namespace fcphost {
namespace detail {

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

}  // namespace detail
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
