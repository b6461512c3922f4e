// SPDX-License-Identifier: Apache-2.0
// Internals of the host platform shared by the client, the server and the
// message codec. Not installed; see README.md for the wire forms.
// common.cpp and codec.cpp define what the server uses too; they go into both
// the shared library (local there) and the server's archive. The fixed reply
// bound is the client's own (message.cpp).
#ifndef FCP_HOST_INTERNAL_H
#define FCP_HOST_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "fcp_host_server.h"
#include "fcp_platform.h"

namespace fcphost {
namespace detail {

// --- Socket addresses -------------------------------------------------------

constexpr const char *kDefaultPlatformDir = "/run/fcp";

// True when name is a usable module name: 1 to 27 characters of
// [A-Za-z0-9_-], NUL-terminated inside the field of len bytes.
bool validModuleName(const char *name, size_t len);

// The platform directory: FCP_PLATFORM_DIR or the default.
std::string platformDir();
// The same without a copy; valid until the environment changes.
const char *platformDirName();

// Socket path of (node, switch, module) in dir, written into path (path_len
// bytes with the NUL; a sockaddr_un's sun_path holds any usable one). False
// when the module name is not valid or the path does not fit. Allocates
// nothing, so the client's exchanges cannot fail on memory here.
bool modulePath(const char *dir, uint16_t node, uint16_t switch_num, const char *module,
                size_t module_len, char *path, size_t path_len);
// The same in the platform directory, for the server side.
bool modulePath(uint16_t node, uint16_t switch_num, const char *module, size_t module_len,
                std::string *path);

// --- Exchange framing ---------------------------------------------------------
//
// Request packet (client to daemon), big-endian:
//   0  magic 'FCRQ'   4  version (16 bits)   6  kind (16 bits)
//   8  opcode (signed)   12  reply capacity   16  sequence number
//   20 body length (the rest of the packet)   24 body
// Reply packet (daemon to client):
//   0  magic 'FCRP'   4  sequence number of the request   8  body
constexpr uint32_t kRequestMagic = 0x46435251u;  // "FCRQ"
constexpr uint32_t kReplyMagic = 0x46435250u;    // "FCRP"
constexpr uint16_t kFrameVersion = 1;
constexpr uint16_t kKindFixed = 1;
constexpr uint16_t kKindEncoded = 2;
constexpr size_t kRequestHeaderSize = 24;
constexpr size_t kReplyHeaderSize = 8;
// Largest request body a daemon accepts; bigger ones are refused by the client.
constexpr uint32_t kMaxRequestBody = 256 * 1024;

// --- Encoded messages -----------------------------------------------------------
//
//   0   32  reserved: zero on the wire; in memory it holds the fcp_ipc_msg view
//           (header, payload, length, flags) that decoding fills in
//   32  4   magic 'FCMG'
//   36  4   version 1
//   40  4   total length of the message in bytes, from offset 0
//   44  4   number of arguments n
//   48  4n  length of each argument
//   48+4n   the arguments' bytes, back to back, in order
constexpr size_t kMsgReserved = 32;
constexpr uint32_t kMsgMagic = 0x46434d47u;  // "FCMG"
constexpr uint32_t kMsgVersion = 1;
constexpr size_t kMsgOffMagic = 32;
constexpr size_t kMsgOffVersion = 36;
constexpr size_t kMsgOffTotal = 40;
constexpr size_t kMsgOffCount = 44;
constexpr size_t kMsgHeaderSize = 48;
static_assert(kEncodedOverhead == kMsgHeaderSize + 4, "one argument's message around a payload");
constexpr uint32_t kMsgMaxSize = 16u * 1024 * 1024;
constexpr uint32_t kMsgMaxArgs = 4096;
constexpr uint32_t kMsgFlagDecoded = 1;
static_assert(sizeof(fcp_ipc_msg) <= kMsgReserved, "decoded view must fit the reserved room");

// The reply buffer of this thread's last ipcSendRcv and the bytes it
// received. A message decoded in place in that buffer is bounded by what
// arrived, not only by the total it claims, for as long as the buffer can
// still be the one that received: until the next ipcSendRcv, until it is
// destroyed, or until a message block is allocated (it may take the
// buffer's address once that is freed).
void noteFixedReply(const void *buf, uint32_t received);
size_t fixedReplyBound(const void *buf, size_t otherwise);
// Forgets the bound if it is buf's, or whatever buffer it is when buf is null.
void forgetFixedReply(const void *buf);

// Where the first argument lies in a checked message.
struct MsgView {
  uint32_t total = 0;
  uint32_t count = 0;
  uint32_t first_offset = 0;
  uint32_t first_length = 0;
};

// Checks the message at p. avail is how many bytes are known to be readable
// there; the carried total length must fit it (and equal it when exact).
// Reads nothing outside [p, p + min(avail, total)). False when inconsistent.
bool parseMessage(const uint8_t *p, size_t avail, bool exact, MsgView *view);

// Size of a message with args' lengths; 0 when too large or invalid.
size_t encodedSize(const fcp_ipc_args *args);
// Writes the wire form of args into out (encodedSize bytes, reserved part zero).
void encodeInto(const fcp_ipc_args *args, uint8_t *out, size_t size);

// --- Misc -----------------------------------------------------------------------

// CLOCK_MONOTONIC in nanoseconds: the clock of every deadline and timer.
int64_t monotonicNs();

// Writes a diagnostic line of the platform itself to standard error.
void logError(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace detail
}  // namespace fcphost

#endif  // FCP_HOST_INTERNAL_H
