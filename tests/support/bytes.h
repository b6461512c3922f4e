// SPDX-License-Identifier: Apache-2.0
// Wire fixtures written by hand: big-endian words spelled out with shifts,
// independent of proto/'s helpers, so that a fault there fails a test.
#ifndef FCP_TESTS_SUPPORT_BYTES_H
#define FCP_TESTS_SUPPORT_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace fcptest {

using Bytes = std::vector<uint8_t>;

// be32({1, 2}): the words in big-endian order.
Bytes be32(std::initializer_list<uint32_t> words);
// The parts one after the other.
Bytes cat(std::initializer_list<Bytes> parts);

}  // namespace fcptest

#endif  // FCP_TESTS_SUPPORT_BYTES_H
