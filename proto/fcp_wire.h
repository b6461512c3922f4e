// SPDX-License-Identifier: Apache-2.0
// Big-endian wire fields. Every message field of the FCP daemon's protocol is
// read and written through these, at a byte offset into a buffer.
#ifndef FCP_PROTO_FCP_WIRE_H
#define FCP_PROTO_FCP_WIRE_H

#include <cstddef>
#include <cstdint>

namespace fcp_wire {

inline uint16_t load16(const void *buf, size_t off) {
  const uint8_t *p = static_cast<const uint8_t *>(buf) + off;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t load32(const void *buf, size_t off) {
  const uint8_t *p = static_cast<const uint8_t *>(buf) + off;
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline int32_t loadS32(const void *buf, size_t off) {
  return static_cast<int32_t>(load32(buf, off));
}

inline void store16(void *buf, size_t off, uint16_t v) {
  uint8_t *p = static_cast<uint8_t *>(buf) + off;
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void store32(void *buf, size_t off, uint32_t v) {
  uint8_t *p = static_cast<uint8_t *>(buf) + off;
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace fcp_wire

#endif  // FCP_PROTO_FCP_WIRE_H
