// SPDX-License-Identifier: Apache-2.0
// A daemon that speaks the framing but lies, against every exported function
// of the library through the real platform: each call must end within its
// timeout with its failure result, leaving no descriptor behind.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <thread>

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

// The body of a good reply to opcode of kind with capacity, before any lie:
// zeros of the full size for a fixed layout (status 0), an encoded message
// for the calls that decode one (the element count fcpGetDevTypes asks for).
std::vector<uint8_t> goodBody(uint16_t kind, uint32_t opcode, uint32_t capacity) {
  if (kind == kKindEncoded)
    return fcphost::encodeMessage(std::vector<uint8_t>(4 * proto::kDevTypeSize, 0));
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

struct Call {
  const char *name;
  int failure;  // the result of a failed exchange; 0 for displays
  std::function<int()> call;
  // Reads an encoded message from the reply, so the message's lies fail it.
  bool decodes = false;
  // Waits longer than a late reply takes (the library's default timeout).
  bool waits_long = false;
  // Takes a reply of any size (returns its size, or reads its status from
  // whatever arrived), so a short one is no failure.
  bool any_size = false;
  // The result for a reply cut short, when it is not the failure's (the
  // data API tells a wrong size from a failed exchange).
  int short_failure = 0;
  // Makes its next exchange on the same connection whatever the first brought,
  // so that a second reply to the first is what the next one reads.
  bool several = false;
};

// The data API's queries, with every list and reply wanted and released.
int dataQuery(const std::function<int(fcp_reply *)> &query) {
  fcp_reply reply;
  int rc = query(&reply);
  std::free(reply.bytes);
  return rc;
}

const std::vector<Call> &calls() {
  static const std::vector<Call> list = {
      {"fcpRlsGet", 3,
       [] {
         fcp_rls_data r;
         return fcpRlsGet(1, 0, &r);
       }},
      {"fcpRlsGetNext", 3,
       [] {
         uint32_t key = 0;
         fcp_rls_next_data r;
         return fcpRlsGetNext(&key, &r);
       }},
      {"fcpGetInqData", -1,
       [] {
         uint8_t b[256];
         return fcpGetInqData(0x010100, b, sizeof b);
       }},
      {"fcpGetScsiInquiry", -1,
       [] {
         uint8_t b[FCP_SCSI_INQUIRY_BUF_SIZE];
         return fcpGetScsiInquiry(1, 0, b);
       },
       false, false, true},
      {"fcpReportLuns", -1,
       [] {
         uint32_t len = 0;
         uint8_t *data = nullptr;
         int rc = fcpReportLuns(0x010100, &len, &data);
         std::free(data);
         return rc;
       },
       true, true},
      {"fcpGetDevTypes", -1,
       [] {
         fcp_dev_type t[4];
         return fcpGetDevTypes(t, 4);
       },
       true},
      {"fcpLogEnab", -1, [] { return fcpLogEnab(1); }, false, false, true},
      {"fcpLogDisab", -1, [] { return fcpLogDisab(1); }, false, false, true},
      {"fcpLogClear", 0,
       [] {
         fcpLogClear();
         return 0;
       }},
      {"fcpLogShow", 0,
       [] {
         fcpLogShow();
         return 0;
       }},
      {"fcpProbeShow", 0,
       [] {
         fcpProbeShow(1);
         return 0;
       }},
      {"fcpPortInfoShow", 0,
       [] {
         fcpPortInfoShow(1);
         return 0;
       }},
      {"fcpPortDbgCtrl", 0,
       [] {
         fcpPortDbgCtrl(1, 1);
         return 0;
       }},
      {"fcpRlsShow", 0,
       [] {
         fcpRlsShow(1);
         return 0;
       }},
      {"fcpRlsDbgInfoShow", 0,
       [] {
         fcpRlsDbgInfoShow(1, 2);
         return 0;
       }},
      {"fcpProbeStatusGet", FCP_ERR_EXCHANGE,
       [] {
         fcp_port_info p;
         return dataQuery([&](fcp_reply *r) { return fcpProbeStatusGet(1, &p, r); });
       },
       false, false, false, FCP_ERR_SIZE},
      {"fcpPortInfoGet", FCP_ERR_EXCHANGE,
       [] {
         fcp_port_info p;
         return dataQuery([&](fcp_reply *r) { return fcpPortInfoGet(1, &p, r); });
       },
       false, false, false, FCP_ERR_SIZE},
      {"fcpDeviceEntriesGet", FCP_ERR_EXCHANGE,
       [] {
         fcp_device_entry *got = nullptr;
         uint32_t n = 0;
         int rc = dataQuery([&](fcp_reply *r) { return fcpDeviceEntriesGet(1, &got, &n, r); });
         std::free(got);
         return rc;
       },
       true},
      {"fcpIuRecordsGet", FCP_ERR_EXCHANGE,
       [] {
         fcp_iu_record *got = nullptr;
         uint32_t n = 0;
         int rc = dataQuery([&](fcp_reply *r) { return fcpIuRecordsGet(1, 1, &got, &n, r); });
         std::free(got);
         return rc;
       },
       false, false, true},
      {"fcpRlsTableGet", FCP_ERR_EXCHANGE,
       [] {
         fcp_rls_entry *got = nullptr;
         uint32_t n = 0;
         fcp_reply count_reply;
         int rc =
             dataQuery([&](fcp_reply *r) { return fcpRlsTableGet(1, &got, &n, &count_reply, r); });
         std::free(count_reply.bytes);
         std::free(got);
         return rc;
       },
       false, false, false, FCP_ERR_SIZE},
      {"fcpRlsListGet", FCP_ERR_EXCHANGE,
       [] {
         fcp_rls_entry *got = nullptr;
         uint32_t n = 0;
         int rc = dataQuery([&](fcp_reply *r) { return fcpRlsListGet(1, 2, &got, &n, r); });
         std::free(got);
         return rc;
       },
       false, false, true},
      {"fcpLogGetNext", FCP_ERR_EXCHANGE,
       [] {
         fcp_log_entry e;
         uint32_t at_end = 0;
         return dataQuery([&](fcp_reply *r) { return fcpLogGetNext(nullptr, &e, &at_end, r); });
       },
       false, false, false, FCP_ERR_SIZE},
      {"fcpLogEntriesGet", FCP_ERR_EXCHANGE,
       [] {
         fcp_log_entry *got = nullptr;
         uint32_t n = 0, flags = 0;
         int rc = dataQuery([&](fcp_reply *r) { return fcpLogEntriesGet(1, &got, &n, &flags, r); });
         std::free(got);
         return rc;
       },
       false, false, false, FCP_ERR_SIZE, true},
  };
  return list;
}

struct Result {
  int rc = 0;
  double seconds = 0;
};

// Every call at once, each on a thread of its own (their waits overlap),
// against a daemon telling lie.
std::vector<Result> runAll(Lie lie) {
  std::vector<Result> results(calls().size());
  fflush(stdout);
  ::testing::internal::CaptureStdout();  // the displays' text is not checked here
  {
    HostileDaemon daemon(lie);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls().size(); ++i) {
      threads.emplace_back([i, &results] {
        auto start = std::chrono::steady_clock::now();
        results[i].rc = calls()[i].call();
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
    if (calls()[i].failure != 0) {
      EXPECT_NE(honest[i].rc, calls()[i].failure) << "honest: " << calls()[i].name;
    }
  }
  for (const Case &c : cases) {
    std::vector<Result> results = runAll(c.lie);
    for (size_t i = 0; i < results.size(); ++i) {
      const Call &call = calls()[i];
      // Every call's timeout is 2 s or less here; a late reply costs one of them.
      EXPECT_LT(results[i].seconds, 2.0 * kLateMs / 1000) << c.what << ": " << call.name;
      if (call.failure == 0)
        continue;  // a display: only its time and what it leaves behind
      bool fails = c.fails == Fails::Every || (c.fails == Fails::Decoders && call.decodes) ||
                   (c.fails == Fails::Sized && !call.any_size);
      if (c.lie == Lie::Late && call.waits_long)
        fails = false;  // its timeout outlasts the delay
      if (c.lie == Lie::TwoReplies && call.several)
        fails = true;
      if (fails) {
        int want =
            c.fails == Fails::Sized && call.short_failure != 0 ? call.short_failure : call.failure;
        EXPECT_EQ(results[i].rc, want) << c.what << ": " << call.name;
      } else if (c.fails != Fails::Sized) {
        EXPECT_EQ(results[i].rc, honest[i].rc) << c.what << ": " << call.name;
      }
    }
    EXPECT_EQ(fcptest::openDescriptors(), before) << c.what;
  }
}

}  // namespace
