// SPDX-License-Identifier: Apache-2.0
#include "bytes.h"

namespace fcptest {

// Builds fixture bytes: be32 splits each word high byte first, so 0x01020304 becomes 01 02 03 04,
// and cat joins such vectors in order.
Bytes be32(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) {
    b.push_back(static_cast<uint8_t>(w >> 24));
    b.push_back(static_cast<uint8_t>(w >> 16));
    b.push_back(static_cast<uint8_t>(w >> 8));
    b.push_back(static_cast<uint8_t>(w));
  }
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace fcptest
