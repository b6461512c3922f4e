// SPDX-License-Identifier: Apache-2.0
// Encoded messages: the wire form, decoding in place, malformed messages, and
// encoded exchanges over real sockets.

#include <cstdlib>

#include "fcp_wire.h"
#include "support.h"

using fcphost::Request;
using fcphost::Response;
using fcptest::Daemon;
using fcptest::moduleAddr;
using fcptest::seconds;

namespace {

using Bytes = std::vector<uint8_t>;

// A heap copy of exactly these bytes, so that the sanitizer sees any read past them.
struct HeapMessage {
  explicit HeapMessage(const Bytes &bytes) : size(bytes.size()) {
    block = static_cast<uint8_t *>(std::malloc(bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
  }
  ~HeapMessage() { std::free(block); }
  fcp_ipc_msg *msg() { return reinterpret_cast<fcp_ipc_msg *>(block); }
  uint8_t *block;
  size_t size;
};

Bytes payloadOf(fcp_ipc_msg *msg) {
  const auto *p = static_cast<const uint8_t *>(msg->payload);
  return Bytes(p, p + msg->length);
}

TEST(MessageWire, OneArgumentMessageHasTheDocumentedBytes) {
  Bytes expected(32, 0);  // room for the decoded view
  Bytes rest = {
      0x46, 0x43, 0x4d, 0x47,  // "FCMG"
      0,    0,    0,    1,     // version
      0,    0,    0,    55,    // total length
      0,    0,    0,    1,     // one argument
      0,    0,    0,    3,     // of 3 bytes
      0xaa, 0xbb, 0xcc,
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(fcphost::encodeMessage({0xaa, 0xbb, 0xcc}), expected);

  // zebIpcArgsEncode gives the same bytes after the reserved room.
  uint8_t data[3] = {0xaa, 0xbb, 0xcc};
  fcp_ipc_arg arg = {data, 3};
  fcp_ipc_args args = {&arg, 1};
  fcp_ipc_msg *msg = nullptr;
  ASSERT_EQ(zebIpcArgsEncode(&args, &msg), 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(msg) + 32, reinterpret_cast<uint8_t *>(msg) + 55),
            rest);
  std::free(msg);
}

TEST(MessageWire, DecodeGivesTheFirstArgumentInPlace) {
  uint8_t first[5] = {1, 2, 3, 4, 5};
  uint8_t second[2] = {9, 9};
  struct Case {
    std::vector<fcp_ipc_arg> args;
    Bytes payload;
  } cases[] = {
      {{{first, 5}, {second, 2}}, {1, 2, 3, 4, 5}},
      {{{first, 0}, {second, 2}}, {}},
      {{{nullptr, 0}}, {}},
      {{}, {}},
  };
  for (Case &c : cases) {
    fcp_ipc_args args = {c.args.data(), static_cast<uint32_t>(c.args.size())};
    fcp_ipc_msg *msg = nullptr;
    ASSERT_EQ(zebIpcArgsEncode(&args, &msg), 0);
    ASSERT_EQ(zebIpcArgsDecode(msg), 0);
    EXPECT_EQ(msg->length, c.payload.size());
    if (msg->length > 0) {
      EXPECT_GT(static_cast<uint8_t *>(msg->payload), reinterpret_cast<uint8_t *>(msg));
      EXPECT_EQ(payloadOf(msg), c.payload);
    }
    // Decoding again, after the view overwrote the reserved room, still works.
    ASSERT_EQ(zebIpcArgsDecode(msg), 0);
    EXPECT_EQ(msg->length, c.payload.size());
    zebIpcArgsDestroy(msg);
    std::free(msg);
  }
}

TEST(MessageWire, MalformedMessagesFailToDecode) {
  const Bytes good = fcphost::encodeMessage({1, 2, 3, 4});  // 56 bytes
  struct Case {
    const char *what;
    size_t offset;
    Bytes bytes;  // written at offset
    size_t size;  // of the buffer, 0 for the whole message
  } cases[] = {
      {"magic", 32, {0x46, 0x43, 0x4d, 0x48}, 0},
      {"version", 36, {0, 0, 0, 2}, 0},
      {"total below the header", 40, {0, 0, 0, 47}, 0},
      {"total beyond the argument", 40, {0, 0, 0, 57}, 0},
      {"total short of the argument", 40, {0, 0, 0, 55}, 0},
      {"total huge", 40, {0xff, 0xff, 0xff, 0xff}, 0},
      {"no arguments but bytes left", 44, {0, 0, 0, 0}, 0},
      {"more arguments than room", 44, {0, 0, 0, 3}, 0},
      {"argument count huge", 44, {0x40, 0, 0, 0}, 0},
      {"argument longer than the message", 48, {0, 0, 0, 5}, 0},
      {"argument length wraps", 48, {0xff, 0xff, 0xff, 0xff}, 0},
      {"header cut short", 0, {}, 47},
  };
  for (const Case &c : cases) {
    Bytes bytes = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.offset));
    if (c.size != 0)
      bytes.resize(c.size);
    // Never smaller than the view the caller passes a pointer to.
    if (bytes.size() < sizeof(fcp_ipc_msg))
      bytes.resize(sizeof(fcp_ipc_msg));
    HeapMessage m(bytes);
    if (c.size != 0)
      std::memset(m.block + 40, 0, 4);  // a cut header carries no length
    EXPECT_LT(zebIpcArgsDecode(m.msg()), 0) << c.what;
    zebIpcArgsDestroy(m.msg());  // safe after a failed decode
  }
  // The untouched message decodes, and destroy is safe on one never decoded.
  HeapMessage fine(good);
  zebIpcArgsDestroy(fine.msg());
  HeapMessage again(good);
  EXPECT_EQ(zebIpcArgsDecode(again.msg()), 0);
  EXPECT_EQ(payloadOf(again.msg()), (Bytes{1, 2, 3, 4}));
  zebIpcArgsDestroy(again.msg());
  EXPECT_EQ(zebIpcArgsDecode(nullptr), FCP_HOST_EINVAL);
  zebIpcArgsDestroy(nullptr);
}

TEST(MessageWire, EncodeRefusesBadArguments) {
  uint8_t data[4] = {};
  fcp_ipc_arg null_data = {nullptr, 4};
  fcp_ipc_args with_null_data = {&null_data, 1};
  fcp_ipc_args null_array = {nullptr, 1};
  fcp_ipc_arg ok = {data, 4};
  fcp_ipc_args fine = {&ok, 1};
  for (fcp_ipc_args *args : {static_cast<fcp_ipc_args *>(nullptr), &with_null_data, &null_array}) {
    fcp_ipc_msg *msg = reinterpret_cast<fcp_ipc_msg *>(&data);
    EXPECT_EQ(zebIpcArgsEncode(args, &msg), FCP_HOST_EINVAL);
    EXPECT_EQ(msg, nullptr);
  }
  EXPECT_EQ(zebIpcArgsEncode(&fine, nullptr), FCP_HOST_EINVAL);
}

class EncodedExchange : public ::testing::Test {
 protected:
  fcptest::PlatformDir dir_;
};

// Answers opcode 5 with the request's argument reversed, encoded.
Response reverser(const Request &req) {
  Response r;
  r.body.assign(req.body.rbegin(), req.body.rend());
  r.encode = true;
  if (!req.encoded)
    r.body = {0xde, 0xad};
  return r;
}

TEST_F(EncodedExchange, RoundTrip) {
  Daemon daemon("FCPIPC", reverser);
  fcp_ipc_addr addr = moduleAddr("FCPIPC");
  for (const Bytes &arg : {Bytes{1, 2, 3, 4}, Bytes(264 * 40, 7), Bytes{}}) {
    fcp_ipc_arg a = {const_cast<uint8_t *>(arg.data()), static_cast<uint32_t>(arg.size())};
    fcp_ipc_args args = {&a, 1};
    fcp_ipc_msg *req = nullptr;
    ASSERT_EQ(zebIpcArgsEncode(&args, &req), 0);
    fcp_ipc_msg *rsp = nullptr;
    fcp_ipc_timeout timeout = seconds(5);
    ASSERT_EQ(zebIpcSendRcv(&addr, 5, req, &rsp, &timeout), 0);
    std::free(req);
    ASSERT_NE(rsp, nullptr);
    ASSERT_EQ(zebIpcArgsDecode(rsp), 0);
    EXPECT_EQ(payloadOf(rsp), Bytes(arg.rbegin(), arg.rend()));
    zebIpcArgsDestroy(rsp);
    std::free(rsp);
  }
}

TEST_F(EncodedExchange, ReplyToAPlainRequestDecodesInPlace) {
  // The LUN report's road: a fixed request, an encoded reply received into a
  // zero-filled 2048-byte heap buffer and decoded there.
  Daemon daemon("FCPIPC", [](const Request &req) {
    Response r;
    r.body = {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    r.body.push_back(static_cast<uint8_t>(req.capacity >> 8));
    r.encode = true;
    return r;
  });
  fcp_ipc_addr addr = moduleAddr("FCPIPC");
  fcp_ipc_timeout timeout = seconds(5);
  uint32_t id = 0x01020304;
  auto *buf = static_cast<uint8_t *>(std::calloc(2048, 1));
  uint32_t size = 2048;
  ASSERT_EQ(ipcSendRcv(&addr, 18, &id, 4, buf, &size, &timeout), 0);
  auto *msg = reinterpret_cast<fcp_ipc_msg *>(buf);
  ASSERT_EQ(zebIpcArgsDecode(msg), 0);
  EXPECT_EQ(payloadOf(msg),
            (Bytes{0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 2048 >> 8}));
  zebIpcArgsDestroy(msg);
  std::free(buf);
}

// A reply whose header claims total bytes and count arguments, the first of
// first_len, whatever it carries; requests ask for the reply by opcode.
struct Lie {
  const char *what;
  uint32_t total, count, first_len;
};

Response lyingReply(const Lie &lie) {
  Response r;
  r.body = fcphost::encodeMessage({0, 0, 0, 0});
  fcp_wire::store32(r.body.data(), 40, lie.total);
  fcp_wire::store32(r.body.data(), 44, lie.count);
  fcp_wire::store32(r.body.data(), 48, lie.first_len);
  return r;
}

TEST_F(EncodedExchange, InPlaceDecodeIsBoundedByTheBytesThatArrived) {
  const Lie lies[] = {
      // An argument table that would run past the 2048-byte buffer.
      {"table past the buffer", 64 * 1024, 4000, 0},
      // A consistent message if the zeros after the 56 bytes that arrived
      // were part of it: only the bound tells them apart.
      {"total inside the buffer", 2048, 1, 2048 - 52},
  };
  Daemon daemon("FCPIPC", [&lies](const Request &req) { return lyingReply(lies[req.opcode]); });
  for (int i = 0; i < 2; ++i) {
    fcp_ipc_addr addr = moduleAddr("FCPIPC");
    fcp_ipc_timeout timeout = seconds(5);
    uint32_t id = 1;
    auto *buf = static_cast<uint8_t *>(std::calloc(2048, 1));
    uint32_t size = 2048;
    ASSERT_EQ(ipcSendRcv(&addr, i, &id, 4, buf, &size, &timeout), 0);
    ASSERT_EQ(size, 56u);
    auto *msg = reinterpret_cast<fcp_ipc_msg *>(buf);
    // A message may be decoded twice: the bound holds for both.
    EXPECT_LT(zebIpcArgsDecode(msg), 0) << lies[i].what;
    EXPECT_LT(zebIpcArgsDecode(msg), 0) << lies[i].what << ", decoded again";
    zebIpcArgsDestroy(msg);
    std::free(buf);
  }
}

TEST_F(EncodedExchange, InPlaceBoundEndsWithTheBuffersUse) {
  // After the bound's buffer is destroyed, or a message is made or received
  // (whose block may take a freed buffer's address), a longer message at
  // that address decodes by its own total.
  Daemon daemon("FCPIPC", reverser);
  const Bytes longer = fcphost::encodeMessage(Bytes(1000, 9));
  fcp_ipc_addr addr = moduleAddr("FCPIPC");
  fcp_ipc_timeout timeout = seconds(5);
  uint8_t data[4] = {1, 2, 3, 4};
  fcp_ipc_arg a = {data, 4};
  fcp_ipc_args args = {&a, 1};
  fcp_ipc_msg *req = nullptr;
  ASSERT_EQ(zebIpcArgsEncode(&args, &req), 0);
  const char *ends[] = {"destroy", "encode", "encoded exchange"};
  for (const char *end : ends) {
    auto *buf = static_cast<uint8_t *>(std::calloc(2048, 1));
    uint32_t size = 2048;
    uint32_t id = 1;
    ASSERT_EQ(ipcSendRcv(&addr, 1, &id, 4, buf, &size, &timeout), 0);
    auto *msg = reinterpret_cast<fcp_ipc_msg *>(buf);
    ASSERT_EQ(zebIpcArgsDecode(msg), 0);
    if (std::strcmp(end, "destroy") == 0) {
      zebIpcArgsDestroy(msg);
    } else if (std::strcmp(end, "encode") == 0) {
      fcp_ipc_msg *made = nullptr;
      ASSERT_EQ(zebIpcArgsEncode(&args, &made), 0);
      std::free(made);
    } else {
      fcp_ipc_msg *rsp = nullptr;
      ASSERT_EQ(zebIpcSendRcv(&addr, 5, req, &rsp, &timeout), 0);
      std::free(rsp);
    }
    std::memcpy(buf, longer.data(), longer.size());
    EXPECT_EQ(zebIpcArgsDecode(msg), 0) << end;
    EXPECT_EQ(msg->length, 1000u) << end;
    std::free(buf);
  }
  std::free(req);
}

TEST_F(EncodedExchange, ReplyThatIsNoMessageFails) {
  struct Case {
    const char *what;
    Bytes body;
    bool encode;
  } cases[] = {
      {"a bare word", {0, 0, 0, 5}, false},
      {"nothing", {}, false},
      {"a message with one byte cut", {}, true},
  };
  for (const Case &c : cases) {
    Daemon daemon("FCPIPC", [&c](const Request &) {
      Response r;
      r.body = c.body;
      if (c.encode) {
        r.body = fcphost::encodeMessage({1, 2, 3});
        r.body.pop_back();
      }
      return r;
    });
    fcp_ipc_addr addr = moduleAddr("FCPIPC");
    uint8_t data[4] = {1, 2, 3, 4};
    fcp_ipc_arg a = {data, 4};
    fcp_ipc_args args = {&a, 1};
    fcp_ipc_msg *req = nullptr;
    ASSERT_EQ(zebIpcArgsEncode(&args, &req), 0);
    fcp_ipc_msg *rsp = reinterpret_cast<fcp_ipc_msg *>(data);
    fcp_ipc_timeout timeout = seconds(5);
    EXPECT_EQ(zebIpcSendRcv(&addr, 5, req, &rsp, &timeout), FCP_HOST_EPROTO) << c.what;
    EXPECT_EQ(rsp, nullptr) << c.what;
    std::free(req);
  }
}

TEST_F(EncodedExchange, MalformedRequestIsNotSent) {
  Daemon daemon("FCPIPC", reverser);
  HeapMessage bad(Bytes(64, 0));
  fcp_ipc_addr addr = moduleAddr("FCPIPC");
  fcp_ipc_msg *rsp = nullptr;
  fcp_ipc_timeout timeout = seconds(5);
  EXPECT_EQ(zebIpcSendRcv(&addr, 5, bad.msg(), &rsp, &timeout), FCP_HOST_EINVAL);
  EXPECT_EQ(rsp, nullptr);
  EXPECT_EQ(zebIpcSendRcv(&addr, 5, bad.msg(), nullptr, &timeout), FCP_HOST_EINVAL);
}

}  // namespace
