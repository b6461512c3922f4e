// SPDX-License-Identifier: Apache-2.0
// A daemon that speaks the framing but lies, against every exported function
// of the library (the shared table of them) through the real platform: each
// call must end within its timeout with its failure result, leaving no
// descriptor behind.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "exported_ops.h"
#include "fcp.h"
#include "fcp_proto.h"
#include "fcp_internal.h"
#include "fcp_wire.h"
#include "host_internal.h"
#include "support.h"

using namespace fcphost::detail;
namespace proto = fcp_proto;

namespace {

enum class Lie {
  None,
  BadMagic,      // reply magic is not FCRP
  BadSequence,   // answers another request
  ShortHeader,   // fewer bytes than a reply header
  CloseNoReply,  // hangs up after the request
  WithFds,       // a good reply carrying a descriptor
  Late,          // a good reply after the deadline
  TwoReplies,    // a good reply, then another
  BadVersion,    // encoded body with message version 2
  TotalMore,     // encoded body claims more than was sent
  TotalLess,     // encoded body claims less than was sent
  SumOverflow,   // argument lengths whose sum wraps 32 bits
  HugeCount,     // argument count 0xffffffff
  CutShort,      // a good reply cut past its middle, then a hang-up
};

constexpr uint32_t kLateMs = 2500;  // past every call's timeout in this test

// The calls' arguments: what the replies below fit (the device types asked).
fcp_op_args hostileArgs() {
  fcp_op_args a = {};
  a.port = 1;
  a.alpa = 0;
  a.device_id = 0x010100;
  a.show_port = 1;
  a.rls_count = 2;
  a.type_count = 4;
  a.event = 1;
  a.iu_count = 1;
  a.log_max = 1;
  return a;
}

// Whether the call returns a result code of its own from an exchange; for
// the others only the time and what they leave behind are checked.
bool answers(const fcp_op &op) {
  return op.result == FCP_RESULT_RC && (op.flags & FCP_OP_ASKS) != 0;
}

// The body of a good reply to opcode of kind with capacity, before any lie:
// zeros of the full size for a fixed layout (status 0), an encoded message
// for the calls that decode one (the element count fcpGetDevTypes asks for).
std::vector<uint8_t> goodBody(uint16_t kind, uint32_t opcode, uint32_t capacity) {
  if (kind == kKindEncoded)
    return fcphost::encodeMessage(
        std::vector<uint8_t>(hostileArgs().type_count * proto::kDevTypeSize, 0));
  if (opcode == proto::kOpReportLuns)
    return fcphost::encodeMessage(std::vector<uint8_t>(64, 0));
  return std::vector<uint8_t>(capacity, 0);
}

// The body of the reply to a request of kind for opcode with capacity: the
// message lies are told in the replies that carry an encoded message.
std::vector<uint8_t> replyBody(Lie lie, uint16_t kind, uint32_t opcode, uint32_t capacity) {
  std::vector<uint8_t> body = goodBody(kind, opcode, capacity);
  bool message = kind == kKindEncoded || opcode == proto::kOpReportLuns;
  if (!message)
    return body;
  switch (lie) {
    case Lie::BadVersion:
      fcp_wire::store32(body.data(), kMsgOffVersion, 2);
      break;
    case Lie::TotalMore:
      fcp_wire::store32(body.data(), kMsgOffTotal, static_cast<uint32_t>(body.size() + 64));
      break;
    case Lie::TotalLess:
      fcp_wire::store32(body.data(), kMsgOffTotal, static_cast<uint32_t>(body.size() - 4));
      break;
    case Lie::SumOverflow:
      fcp_wire::store32(body.data(), kMsgOffCount, 2);
      fcp_wire::store32(body.data(), kMsgHeaderSize, 0xffffffffu);
      fcp_wire::store32(body.data(), kMsgHeaderSize + 4, 0x41u);
      break;
    case Lie::HugeCount:
      fcp_wire::store32(body.data(), kMsgOffCount, 0xffffffffu);
      break;
    default:
      break;
  }
  return body;
}

class HostileDaemon {
 public:
  explicit HostileDaemon(Lie lie) : lie_(lie) {
    fcp_ipc_addr addr;
    fcpIpcAddrInit(&addr);
    char path[sizeof(sockaddr_un::sun_path)];
    EXPECT_EQ(fcp_host_module_path(addr.node, addr.switch_num, addr.module_name, path, sizeof path),
              0);
    path_ = path;
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path, std::strlen(path) + 1);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(listen_fd_, 64), 0);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~HostileDaemon() {
    fcp_host_release_connections();
    char byte = 1;
    EXPECT_EQ(write(stop_[1], &byte, 1), 1);
    thread_.join();
    for (std::thread &t : clients_)
      t.join();
    close(listen_fd_);
    close(stop_[0]);
    close(stop_[1]);
    unlink(path_.c_str());
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
        return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0)
        clients_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Answers requests on fd until the client or the test ends it.
  void serve(int fd) {
    std::vector<uint8_t> req(kRequestHeaderSize + kMaxRequestBody);
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
        break;
      ssize_t n = recv(fd, req.data(), req.size(), 0);
      if (n < static_cast<ssize_t>(kRequestHeaderSize))
        break;
      uint16_t kind = fcp_wire::load16(req.data(), 6);
      uint32_t opcode = fcp_wire::load32(req.data(), 8);
      uint32_t capacity = fcp_wire::load32(req.data(), 12);
      uint32_t seq = fcp_wire::load32(req.data(), 16);
      std::vector<uint8_t> out(kReplyHeaderSize);
      fcp_wire::store32(out.data(), 4, seq);
      // A log walk goes on until the daemon says it ended: the lie is told
      // to its first request, and every later one hears that the log ended.
      if (opcode == proto::kOpLogNext &&
          n >= static_cast<ssize_t>(kRequestHeaderSize + proto::kLogNextReqLen) &&
          fcp_wire::load32(req.data(), kRequestHeaderSize + proto::kLogNextReqFirst) == 0) {
        fcp_wire::store32(out.data(), 0, kReplyMagic);
        out.resize(kReplyHeaderSize + proto::kStatusOnlyLen, 0);
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0)
          break;
        continue;
      }
      if (lie_ == Lie::CloseNoReply)
        break;
      fcp_wire::store32(out.data(), 0, lie_ == Lie::BadMagic ? 0x46435251u : kReplyMagic);
      fcp_wire::store32(out.data(), 4, lie_ == Lie::BadSequence ? seq + 1 : seq);
      std::vector<uint8_t> body = replyBody(lie_, kind, opcode, capacity);
      out.insert(out.end(), body.begin(), body.end());
      if (lie_ == Lie::ShortHeader)
        out.resize(5);
      // Past the middle, so that no cut reply is a status-only one.
      if (lie_ == Lie::CutShort)
        out.resize(kReplyHeaderSize + body.size() / 2 + 1);
      if (lie_ == Lie::Late) {
        pollfd s = {stop_[0], POLLIN, 0};
        if (poll(&s, 1, static_cast<int>(kLateMs)) != 0)
          break;
      }
      iovec iov = {out.data(), out.size()};
      msghdr m = {};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      int passed = -1;
      if (lie_ == Lie::WithFds) {
        passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
      }
      bool sent = sendmsg(fd, &m, MSG_NOSIGNAL) >= 0;
      if (passed >= 0)
        close(passed);
      if (sent && lie_ == Lie::TwoReplies)
        sent = sendmsg(fd, &m, MSG_NOSIGNAL) >= 0;
      if (!sent || lie_ == Lie::CutShort)
        break;
    }
    close(fd);
  }

  Lie lie_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::thread> clients_;  // joined at the end: few per test
};

struct Result {
  int rc = 0;
  double seconds = 0;
};

// Every exported function at once, each on a thread of its own (their waits
// overlap), against a daemon telling lie.
std::vector<Result> runAll(Lie lie) {
  std::vector<Result> results(fcp_op_count);
  fflush(stdout);
  ::testing::internal::CaptureStdout();  // the displays' text is not checked here
  {
    HostileDaemon daemon(lie);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < fcp_op_count; ++i) {
      threads.emplace_back([i, &results] {
        fcp_op_args args = hostileArgs();
        fcp_op_out out = {};
        auto start = std::chrono::steady_clock::now();
        results[i].rc = fcp_ops[i].call(&args, &out);
        results[i].seconds = fcptest::secondsSince(start);
        fcp_host_release_connections();
      });
    }
    for (std::thread &t : threads)
      t.join();
  }
  ::testing::internal::GetCapturedStdout();
  return results;
}

TEST(HostileDaemon, EveryCallGetsItsFailureResultInTime) {
  enum class Fails {
    Every,     // the exchange itself fails, whatever the call
    Decoders,  // the message is bad: the calls that decode one fail
    Sized,     // the reply is short: the calls that check its size fail
    None,      // the reply the call waited for was good
  };
  struct Case {
    const char *what;
    Lie lie;
    Fails fails;
  } cases[] = {
      {"bad magic", Lie::BadMagic, Fails::Every},
      {"bad sequence", Lie::BadSequence, Fails::Every},
      {"short header", Lie::ShortHeader, Fails::Every},
      {"close without a reply", Lie::CloseNoReply, Fails::Every},
      {"descriptor passed", Lie::WithFds, Fails::Every},
      {"reply after the deadline", Lie::Late, Fails::Every},
      {"two replies to one request", Lie::TwoReplies, Fails::None},
      {"message version 2", Lie::BadVersion, Fails::Decoders},
      {"total claims more than sent", Lie::TotalMore, Fails::Decoders},
      {"total claims less than sent", Lie::TotalLess, Fails::Decoders},
      {"argument lengths wrap", Lie::SumOverflow, Fails::Decoders},
      {"huge argument count", Lie::HugeCount, Fails::Decoders},
      {"close mid-reply", Lie::CutShort, Fails::Sized},
  };
  fcptest::PlatformDir dir;
  int before = fcptest::openDescriptors();
  // What each call gives an honest daemon with these replies.
  std::vector<Result> honest = runAll(Lie::None);
  for (size_t i = 0; i < honest.size(); ++i) {
    if (answers(fcp_ops[i])) {
      EXPECT_NE(honest[i].rc, fcp_ops[i].failure) << "honest: " << fcp_ops[i].name;
    }
  }
  for (const Case &c : cases) {
    std::vector<Result> results = runAll(c.lie);
    for (size_t i = 0; i < results.size(); ++i) {
      const fcp_op &call = fcp_ops[i];
      // Every call's timeout is 2 s or less here; a late reply costs one of them.
      EXPECT_LT(results[i].seconds, 2.0 * kLateMs / 1000) << c.what << ": " << call.name;
      if (!answers(call))
        continue;  // a display: only its time and what it leaves behind
      bool decodes = (call.flags & FCP_OP_DECODES) != 0;
      bool any_size = (call.flags & FCP_OP_ANY_SIZE) != 0;
      bool fails = c.fails == Fails::Every || (c.fails == Fails::Decoders && decodes) ||
                   (c.fails == Fails::Sized && !any_size);
      if (c.lie == Lie::Late && (call.flags & FCP_OP_WAITS_LONG) != 0)
        fails = false;  // its timeout outlasts the delay
      // Its next exchange reads the second reply to the first.
      if (c.lie == Lie::TwoReplies && (call.flags & FCP_OP_SEVERAL) != 0)
        fails = true;
      if (fails) {
        // The data API tells a reply of the wrong size from a failed exchange.
        int want = c.fails == Fails::Sized ? call.short_reply : call.failure;
        // A call of several exchanges may send its next request before the
        // hang-up after a cut reply reaches it: that exchange fails instead.
        if (c.lie == Lie::CutShort && (call.flags & FCP_OP_SEVERAL) != 0 &&
            results[i].rc == call.failure)
          want = call.failure;
        EXPECT_EQ(results[i].rc, want) << c.what << ": " << call.name;
      } else if (c.fails != Fails::Sized) {
        EXPECT_EQ(results[i].rc, honest[i].rc) << c.what << ": " << call.name;
      }
    }
    EXPECT_EQ(fcptest::openDescriptors(), before) << c.what;
  }
}

}  // namespace
