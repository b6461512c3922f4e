// SPDX-License-Identifier: Apache-2.0
// Fixed-layout exchanges over real sockets: a daemon in a child process,
// the platform's ipcSendRcv in the test.

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fcp_wire.h"
#include "host_internal.h"
#include "support.h"

using fcphost::Request;
using fcphost::Response;
using fcptest::Daemon;
using fcptest::moduleAddr;
using fcptest::seconds;
using fcptest::secondsSince;
using Clock = std::chrono::steady_clock;

// Every socket option this process sets, the platform's included: this
// definition stands in for the C library's (the executable's symbols come
// first), notes the receive timeouts, and passes the call on. Reading a
// timeout back would not do: qemu-ppc mistranslates that under 64-bit time.
static std::atomic<int> g_setsockopt_calls{0};
static std::atomic<int> g_receive_timeouts{0};
// In microseconds: the tests set none longer than half an hour, and a
// 32-bit target has no lock-free 64-bit atomics.
static std::atomic<int32_t> g_longest_receive_timeout_us{0};
static std::atomic<int> g_send_timeouts{0};
extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t len) noexcept {
  g_setsockopt_calls.fetch_add(1);
  if (level == SOL_SOCKET && name == SO_RCVTIMEO && len == sizeof(timeval)) {
    const auto *tv = static_cast<const timeval *>(value);
    int64_t us = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec;
    g_receive_timeouts.fetch_add(1);
    if (us > g_longest_receive_timeout_us.load())
      g_longest_receive_timeout_us = static_cast<int32_t>(std::min<int64_t>(us, INT32_MAX));
  }
  if (level == SOL_SOCKET && name == SO_SNDTIMEO)
    g_send_timeouts.fetch_add(1);
  // The C library's own call, which under 64-bit time on a 32-bit target
  // converts the timeout for kernels of either kind.
  using Setsockopt = int (*)(int, int, int, const void *, socklen_t);
  static const auto libc = reinterpret_cast<Setsockopt>(dlsym(RTLD_NEXT, "setsockopt"));
  if (libc != nullptr)
    return libc(fd, level, name, value, len);
  return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, len));
}

namespace {

// Replies opcode, capacity, peer pid and the request body, big-endian words.
Response echo(const Request &req) {
  Response r;
  r.body.resize(12);
  fcp_wire::store32(r.body.data(), 0, static_cast<uint32_t>(req.opcode));
  fcp_wire::store32(r.body.data(), 4, req.capacity);
  fcp_wire::store32(r.body.data(), 8, static_cast<uint32_t>(req.peer_pid));
  r.body.insert(r.body.end(), req.body.begin(), req.body.end());
  return r;
}

Response replyOfSize(size_t n) {
  Response r;
  r.body.assign(n, 0x5a);
  return r;
}

class IpcTest : public ::testing::Test {
 protected:
  // One fixed exchange with FCPIPC; the result, reply bytes in rsp.
  int call(int opcode, std::vector<uint8_t> req, std::vector<uint8_t> *rsp, uint32_t capacity = 64,
           fcp_ipc_timeout timeout = seconds(5)) {
    fcp_ipc_addr addr = moduleAddr("FCPIPC");
    rsp->assign(capacity, 0);
    uint32_t size = capacity;
    int rc = ipcSendRcv(&addr, opcode, req.empty() ? nullptr : req.data(),
                        static_cast<uint32_t>(req.size()), rsp->data(), &size, &timeout);
    if (rc == 0)
      rsp->resize(size);
    return rc;
  }

  fcptest::PlatformDir dir_;
};

TEST_F(IpcTest, ExchangeCarriesOpcodeBodyAndCapacity) {
  Daemon daemon("FCPIPC", echo);
  std::vector<uint8_t> rsp;
  ASSERT_EQ(call(4, {1, 2, 3, 4, 5, 6, 7, 8}, &rsp, 32), 0);
  ASSERT_EQ(rsp.size(), 20u);
  EXPECT_EQ(fcp_wire::load32(rsp.data(), 0), 4u);
  EXPECT_EQ(fcp_wire::load32(rsp.data(), 4), 32u);
  EXPECT_EQ(fcp_wire::load32(rsp.data(), 8), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(std::vector<uint8_t>(rsp.begin() + 12, rsp.end()),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A request without a body, and the connection kept for the next one.
  ASSERT_EQ(call(14, {}, &rsp, 32), 0);
  EXPECT_EQ(rsp.size(), 12u);
  EXPECT_EQ(fcp_wire::load32(rsp.data(), 0), 14u);
}

TEST_F(IpcTest, EmptyReplyIsNotAClose) {
  Daemon daemon("FCPIPC", [](const Request &) { return replyOfSize(0); });
  std::vector<uint8_t> rsp;
  EXPECT_EQ(call(1, {0}, &rsp, 32), 0);
  EXPECT_EQ(rsp.size(), 0u);
}

TEST_F(IpcTest, AddressSelectsNodeSwitchAndModule) {
  Daemon::Options other;
  other.node = 2;
  other.switch_num = 7;
  Daemon daemon("FCP-aux_1", echo, other);
  fcp_ipc_timeout timeout = seconds(2);
  uint8_t rsp[32];
  struct Case {
    uint16_t node, switch_num;
    const char *module;
    int expected;
  } cases[] = {
      {2, 7, "FCP-aux_1", 0},
      {0, 7, "FCP-aux_1", FCP_HOST_ENODAEMON},
      {2, 0, "FCP-aux_1", FCP_HOST_ENODAEMON},
      {2, 7, "FCP-aux_2", FCP_HOST_ENODAEMON},
  };
  for (const Case &c : cases) {
    fcp_ipc_addr addr = moduleAddr(c.module, c.node, c.switch_num);
    uint32_t size = sizeof rsp;
    EXPECT_EQ(ipcSendRcv(&addr, 1, nullptr, 0, rsp, &size, &timeout), c.expected)
        << c.node << "/" << c.switch_num << "/" << c.module;
  }
}

TEST_F(IpcTest, ChangedPlatformDirectoryReachesItsOwnDaemon) {
  auto tagged = [](uint8_t tag) {
    return [tag](const Request &) {
      Response r;
      r.body = {tag};
      return r;
    };
  };
  Daemon first("FCPIPC", tagged(1));
  fcptest::PlatformDir other;  // now FCP_PLATFORM_DIR
  Daemon second("FCPIPC", tagged(2));
  struct Case {
    const std::string *dir;
    uint8_t tag;
  } cases[] = {{&dir_.path(), 1}, {&other.path(), 2}, {&dir_.path(), 1}, {&other.path(), 2}};
  for (const Case &c : cases) {
    setenv("FCP_PLATFORM_DIR", c.dir->c_str(), 1);
    std::vector<uint8_t> rsp;
    ASSERT_EQ(call(1, {}, &rsp, 32), 0) << *c.dir;
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(rsp[0], c.tag) << *c.dir;
  }
}

TEST_F(IpcTest, MissingDaemonFailsAtOnce) {
  // No socket at all, and a socket file left behind by a daemon that died.
  std::string stale = dir_.path() + "/fcp.0.0.STALE.sock";
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, stale.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  close(fd);
  for (const char *module : {"FCPIPC", "STALE"}) {
    fcp_ipc_addr addr = moduleAddr(module);
    fcp_ipc_timeout timeout = seconds(30);
    uint8_t rsp[8];
    uint32_t size = sizeof rsp;
    auto start = Clock::now();
    EXPECT_EQ(ipcSendRcv(&addr, 1, nullptr, 0, rsp, &size, &timeout), FCP_HOST_ENODAEMON) << module;
    EXPECT_LT(secondsSince(start), 5.0) << module;
  }
}

TEST_F(IpcTest, DaemonsStartingTogetherOverAStaleSocketLeaveOneServing) {
  const std::string sock = dir_.path() + "/fcp.0.0.FCPIPC.sock";
  constexpr int kDaemons = 8;
  for (int round = 0; round < 30; ++round) {
    // A socket file left by a daemon that died.
    unlink(sock.c_str());
    int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(stale);

    // All start at once when go closes; each reports its pid if it listens,
    // else 0, and a listening one serves until finish closes.
    int go[2], results[2], finish[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(finish), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kDaemons; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        close(results[0]);
        close(finish[1]);
        char byte;
        while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        std::string error;
        auto server = fcphost::Server::listen(
            0, 0, "FCPIPC",
            [](const Request &, Response &r) {
              r.body.resize(4);
              fcp_wire::store32(r.body.data(), 0, static_cast<uint32_t>(getpid()));
            },
            &error);
        int32_t me = server ? getpid() : 0;
        std::thread serving;
        if (server)
          serving = std::thread([&] { server->run(); });
        if (write(results[1], &me, sizeof me) != sizeof me)
          _exit(1);
        while (read(finish[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (server) {
          server->stop();
          serving.join();
        }
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(results[1]);
    close(finish[0]);
    close(go[1]);
    std::vector<int32_t> winners;
    for (int i = 0; i < kDaemons; ++i) {
      int32_t pid = 0;
      if (read(results[0], &pid, sizeof pid) != sizeof pid)
        break;
      if (pid != 0)
        winners.push_back(pid);
    }
    std::vector<uint8_t> rsp;
    int rc = winners.size() == 1 ? call(1, {}, &rsp, 32) : -1;
    close(finish[1]);
    close(results[0]);
    for (pid_t pid : pids)
      waitpid(pid, nullptr, 0);
    fcp_host_release_connections();
    ASSERT_EQ(winners.size(), 1u) << "round " << round;
    ASSERT_EQ(rc, 0) << "round " << round;
    EXPECT_EQ(fcp_wire::load32(rsp.data(), 0), static_cast<uint32_t>(winners[0]))
        << "the one serving is the one that listens, round " << round;
  }
  // The last one removed its socket and claims nothing any more.
  Daemon daemon("FCPIPC", echo);
  std::vector<uint8_t> rsp;
  EXPECT_EQ(call(1, {}, &rsp, 32), 0);
}

TEST_F(IpcTest, ModuleNamesThatCouldLeaveTheDirectoryAreRefused) {
  const std::string bad[] = {
      "", "../FCPIPC", "a/b", "FCP.IPC", "FCP IPC", "FCP\\IPC", std::string(27, 'A') + "B"};
  for (const std::string &name : bad) {
    std::string error;
    EXPECT_EQ(fcphost::Server::listen(0, 0, name, fcptest::answering(echo), &error), nullptr)
        << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  // The client checks the fixed field: no NUL inside it, or a bad character.
  fcp_ipc_addr addr = moduleAddr("FCPIPC");
  std::memset(addr.module_name, 'A', sizeof addr.module_name);
  fcp_ipc_timeout timeout = seconds(1);
  uint8_t rsp[8];
  uint32_t size = sizeof rsp;
  EXPECT_EQ(ipcSendRcv(&addr, 1, nullptr, 0, rsp, &size, &timeout), FCP_HOST_EINVAL);
  for (const char *name : {"", "../x", "x/y", ".."}) {
    addr = moduleAddr(name);
    EXPECT_EQ(ipcSendRcv(&addr, 1, nullptr, 0, rsp, &size, &timeout), FCP_HOST_EINVAL) << name;
  }
  // The longest valid name still works end to end.
  std::string longest(27, 'M');
  Daemon daemon(longest, echo);
  addr = moduleAddr(longest.c_str());
  size = sizeof rsp;
  uint8_t big[32];
  size = sizeof big;
  EXPECT_EQ(ipcSendRcv(&addr, 1, nullptr, 0, big, &size, &timeout), 0);
}

TEST_F(IpcTest, BadArgumentsAreRefused) {
  Daemon daemon("FCPIPC", echo);
  fcp_ipc_addr addr = moduleAddr("FCPIPC");
  fcp_ipc_timeout timeout = seconds(1);
  uint8_t req[4] = {};
  uint8_t rsp[32];
  uint32_t size = sizeof rsp;
  EXPECT_EQ(ipcSendRcv(nullptr, 1, req, 4, rsp, &size, &timeout), FCP_HOST_EINVAL);
  EXPECT_EQ(ipcSendRcv(&addr, 1, req, 4, rsp, nullptr, &timeout), FCP_HOST_EINVAL);
  EXPECT_EQ(ipcSendRcv(&addr, 1, req, 4, rsp, &size, nullptr), FCP_HOST_EINVAL);
  EXPECT_EQ(ipcSendRcv(&addr, 1, nullptr, 4, rsp, &size, &timeout), FCP_HOST_EINVAL);
  EXPECT_EQ(ipcSendRcv(&addr, 1, req, 4, nullptr, &size, &timeout), FCP_HOST_EINVAL);
  std::vector<uint8_t> huge(1024 * 1024);
  EXPECT_EQ(
      ipcSendRcv(&addr, 1, huge.data(), static_cast<uint32_t>(huge.size()), rsp, &size, &timeout),
      FCP_HOST_ETOOBIG);
  EXPECT_EQ(size, sizeof rsp);
}

TEST_F(IpcTest, ReplyOverCapacityFailsWithoutWritingPastIt) {
  Daemon daemon("FCPIPC", [](const Request &req) { return replyOfSize(req.body[0]); });
  struct Case {
    uint8_t reply;
    int expected;
  } cases[] = {{31, 0}, {32, 0}, {33, FCP_HOST_ETOOBIG}, {200, FCP_HOST_ETOOBIG}};
  for (const Case &c : cases) {
    fcp_ipc_addr addr = moduleAddr("FCPIPC");
    fcp_ipc_timeout timeout = seconds(5);
    std::vector<uint8_t> buf(64, 0xee);
    uint32_t size = 32;
    uint8_t req = c.reply;
    EXPECT_EQ(ipcSendRcv(&addr, 1, &req, 1, buf.data(), &size, &timeout), c.expected)
        << int(c.reply);
    if (c.expected == 0) {
      EXPECT_EQ(size, c.reply);
    }
    for (size_t i = 32; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0xee) << "byte " << i << " written for a reply of " << int(c.reply);
  }
}

TEST_F(IpcTest, LargeReplyArrivesWhole) {
  // Larger than a socket's default send buffer, which one packet must fit.
  constexpr size_t big = 600 * 1024;
  Daemon daemon("FCPIPC", [](const Request &) {
    Response r;
    r.body.resize(big);
    for (size_t i = 0; i < big; ++i)
      r.body[i] = static_cast<uint8_t>(i * 7);
    return r;
  });
  std::vector<uint8_t> rsp;
  ASSERT_EQ(call(6, {}, &rsp, static_cast<uint32_t>(big)), 0);
  ASSERT_EQ(rsp.size(), big);
  for (size_t i = 0; i < big; ++i)
    ASSERT_EQ(rsp[i], static_cast<uint8_t>(i * 7)) << i;
}

TEST_F(IpcTest, LargestRequestGoesThrough) {
  // Larger than a socket's default send buffer, which one packet must fit.
  // The reply: the body's length and a position-weighted sum of its bytes.
  Daemon daemon("FCPIPC", [](const Request &req) {
    uint32_t sum = 0;
    for (size_t i = 0; i < req.body.size(); ++i)
      sum += static_cast<uint32_t>(req.body[i]) * static_cast<uint32_t>(i % 251 + 1);
    Response r;
    r.body.resize(8);
    fcp_wire::store32(r.body.data(), 0, static_cast<uint32_t>(req.body.size()));
    fcp_wire::store32(r.body.data(), 4, sum);
    r.encode = req.encoded;
    return r;
  });
  constexpr uint32_t max = fcphost::detail::kMaxRequestBody;
  auto body = [](size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
      b[i] = static_cast<uint8_t>(i * 13);
    return b;
  };
  auto sumOf = [](const uint8_t *p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i)
      sum += static_cast<uint32_t>(p[i]) * static_cast<uint32_t>(i % 251 + 1);
    return sum;
  };
  fcp_ipc_addr addr = moduleAddr("FCPIPC");
  fcp_ipc_timeout timeout = seconds(10);
  for (uint32_t len : {max, max + 1}) {
    std::vector<uint8_t> req = body(len);
    uint8_t rsp[8];
    uint32_t size = sizeof rsp;
    int rc = ipcSendRcv(&addr, 1, req.data(), len, rsp, &size, &timeout);
    if (len > max) {
      EXPECT_EQ(rc, FCP_HOST_ETOOBIG);
      continue;
    }
    ASSERT_EQ(rc, 0) << fcp_host_strerror(rc);
    ASSERT_EQ(size, 8u);
    EXPECT_EQ(fcp_wire::load32(rsp, 0), len);
    EXPECT_EQ(fcp_wire::load32(rsp, 4), sumOf(req.data(), len));
  }
  // An encoded request whose whole message is the largest allowed.
  std::vector<uint8_t> arg = body(max - fcphost::detail::kMsgHeaderSize - 4);
  fcp_ipc_arg a = {arg.data(), static_cast<uint32_t>(arg.size())};
  fcp_ipc_args args = {&a, 1};
  fcp_ipc_msg *req = nullptr;
  ASSERT_EQ(zebIpcArgsEncode(&args, &req), 0);
  fcp_ipc_msg *rsp = nullptr;
  int rc = zebIpcSendRcv(&addr, 5, req, &rsp, &timeout);
  std::free(req);
  ASSERT_EQ(rc, 0) << fcp_host_strerror(rc);
  ASSERT_EQ(zebIpcArgsDecode(rsp), 0);
  ASSERT_EQ(rsp->length, 8u);
  const auto *p = static_cast<const uint8_t *>(rsp->payload);
  EXPECT_EQ(fcp_wire::load32(p, 0), arg.size());
  EXPECT_EQ(fcp_wire::load32(p, 4), sumOf(arg.data(), arg.size()));
  zebIpcArgsDestroy(rsp);
  std::free(rsp);
}

TEST_F(IpcTest, SilentDaemonFailsAfterTheTimeout) {
  Daemon daemon("FCPIPC", [](const Request &) {
    Response r;
    r.kind = Response::Kind::NoReply;
    return r;
  });
  std::vector<uint8_t> rsp;
  auto start = Clock::now();
  EXPECT_EQ(call(1, {1}, &rsp, 32, seconds(0, 300000)), FCP_HOST_ETIMEDOUT);
  double took = secondsSince(start);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 3.0);
  // Zero and negative timeouts take one look and give up.
  for (fcp_ipc_timeout t : {seconds(0), seconds(-1), seconds(0, -5), seconds(-3, 999999)}) {
    start = Clock::now();
    EXPECT_EQ(call(1, {1}, &rsp, 32, t), FCP_HOST_ETIMEDOUT) << t.sec << "." << t.usec;
    EXPECT_LT(secondsSince(start), 1.0);
  }
}

TEST_F(IpcTest, SocketTimeoutEndsBeforeTheDeadlineAndIsSetOnce) {
  // An exchange may first wait under a socket receive timeout, which the
  // kernel rounds up coarsely (an eighth of a long wait and a few ticks of
  // 10 ms at most): the one it sets must end before the deadline even so,
  // leaving the rest to an exact wait, and is set only when it changes.
  Daemon daemon("FCPIPC", echo);
  std::vector<uint8_t> rsp;
  for (int64_t timeout_us : {30000000, 2000000, 300000}) {
    fcp_host_release_connections();
    const int calls = g_setsockopt_calls.load();
    g_receive_timeouts = 0;
    g_longest_receive_timeout_us = 0;
    fcp_ipc_timeout t = seconds(static_cast<int32_t>(timeout_us / 1000000),
                                static_cast<int32_t>(timeout_us % 1000000));
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(call(1, {1}, &rsp, 32, t), 0);
    EXPECT_GT(g_setsockopt_calls.load(), calls) << "the stand-in sees the platform's options";
    EXPECT_LE(g_receive_timeouts.load(), 1) << timeout_us;
    int64_t set = g_longest_receive_timeout_us.load();
    EXPECT_LT(set + set / 8 + 30000, timeout_us) << "set " << set << " us";
  }
  EXPECT_EQ(g_send_timeouts.load(), 0);
}

TEST_F(IpcTest, SilentDaemonFailsOnItsDeadline) {
  // However the wait is made, it ends when the timeout does: on a new
  // connection and on one whose options are already set.
  Daemon daemon("FCPIPC", [](const Request &req) {
    Response r = echo(req);
    if (req.opcode == 1)
      r.kind = Response::Kind::NoReply;
    return r;
  });
  fcp_host_release_connections();
  std::vector<uint8_t> rsp;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      ASSERT_EQ(call(2, {2}, &rsp, 32, seconds(1, 500000)), 0);
    }
    auto start = Clock::now();
    EXPECT_EQ(call(1, {1}, &rsp, 32, seconds(1, 500000)), FCP_HOST_ETIMEDOUT);
    double late = secondsSince(start) - 1.5;
    EXPECT_GE(late, 0.0) << round;
    EXPECT_LT(late, 0.1) << round;
  }
}

TEST_F(IpcTest, LateReplyIsNotTakenForTheNextOne) {
  // The first request is answered after its timeout; the second must get its own reply.
  Daemon daemon("FCPIPC", [](const Request &req) {
    Response r = echo(req);
    r.delay_ms = req.opcode == 1 ? 400 : 0;
    return r;
  });
  std::vector<uint8_t> rsp;
  EXPECT_EQ(call(1, {1}, &rsp, 32, seconds(0, 100000)), FCP_HOST_ETIMEDOUT);
  usleep(500000);
  ASSERT_EQ(call(2, {2}, &rsp, 32), 0);
  EXPECT_EQ(fcp_wire::load32(rsp.data(), 0), 2u);
}

TEST_F(IpcTest, ClientGivingUpOnADelayReleasesItsConnection) {
  Daemon daemon("FCPIPC", [](const Request &req) {
    Response r = echo(req);
    r.delay_ms = req.opcode == 1 ? 600000 : 0;
    return r;
  });
  using fcptest::descriptorsOf;
  using fcptest::threadsOf;
  using fcptest::waitFor;
  const int threads = threadsOf(daemon.pid());
  const int idle = descriptorsOf(daemon.pid());
  ASSERT_GT(threads, 0);
  // A connection holds a descriptor while the client keeps it, and no thread.
  std::vector<uint8_t> rsp;
  ASSERT_EQ(call(2, {}, &rsp, 32), 0);
  ASSERT_EQ(waitFor([&] { return descriptorsOf(daemon.pid()); }, idle + 1), idle + 1);
  if (fcptest::kThreadsCountable) {
    EXPECT_EQ(threadsOf(daemon.pid()), threads);
  }
  fcp_host_release_connections();
  ASSERT_EQ(waitFor([&] { return descriptorsOf(daemon.pid()); }, idle), idle);
  // The client times out and closes; the daemon need not wait out the delay.
  EXPECT_EQ(call(1, {}, &rsp, 32, seconds(0, 200000)), FCP_HOST_ETIMEDOUT);
  EXPECT_EQ(waitFor([&] { return descriptorsOf(daemon.pid()); }, idle), idle);
  ASSERT_EQ(call(2, {}, &rsp, 32), 0) << "still serving";
  if (fcptest::kThreadsCountable) {
    EXPECT_EQ(threadsOf(daemon.pid()), threads);
  }
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(IpcTest, DaemonClosingOrDyingMidExchangeFailsIt) {
  Daemon closer("FCPIPC", [](const Request &req) {
    Response r = echo(req);
    if (req.opcode == 9)
      r.kind = Response::Kind::Close;
    return r;
  });
  std::vector<uint8_t> rsp;
  EXPECT_EQ(call(9, {}, &rsp, 32), FCP_HOST_ECLOSED);
  EXPECT_EQ(call(1, {}, &rsp, 32), 0) << "next exchange reconnects";
  closer.stop();

  Daemon sleeper("FCPIPC", [](const Request &req) {
    Response r = echo(req);
    r.delay_ms = 20000;
    return r;
  });
  std::thread killer([&] {
    usleep(200000);
    sleeper.kill9();
  });
  auto start = Clock::now();
  EXPECT_EQ(call(1, {}, &rsp, 32, seconds(10)), FCP_HOST_ECLOSED);
  EXPECT_LT(secondsSince(start), 5.0);
  killer.join();
}

TEST_F(IpcTest, RestartedDaemonIsReachedWithoutAFailure) {
  std::vector<uint8_t> rsp;
  {
    Daemon first("FCPIPC", echo);
    ASSERT_EQ(call(1, {}, &rsp, 32), 0);
  }
  Daemon second("FCPIPC", echo);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(call(1, {}, &rsp, 32), 0) << i;
}

TEST_F(IpcTest, ForkedChildNeverSharesTheParentsConnection) {
  Daemon daemon("FCPIPC", echo);
  std::vector<uint8_t> rsp;
  ASSERT_EQ(call(1, {}, &rsp, 32), 0);
  // The daemon reports the pid that opened the connection: the child's own.
  int status = fcptest::inChild([&] {
    std::vector<uint8_t> child_rsp;
    for (int i = 0; i < 10; ++i) {
      if (call(1, {}, &child_rsp, 32) != 0)
        return 1;
      if (fcp_wire::load32(child_rsp.data(), 8) != static_cast<uint32_t>(getpid()))
        return 2;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(call(1, {}, &rsp, 32), 0);
    EXPECT_EQ(fcp_wire::load32(rsp.data(), 8), static_cast<uint32_t>(getpid()));
  }
}

// Sequenced-packet sockets this process holds. Only system calls, so that a
// child forked from a multithreaded parent can count its own.
int seqpacketSockets() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET)
      ++count;
  }
  return count;
}

TEST_F(IpcTest, ForkWhileOtherThreadsConnectLeavesTheChildNoSocket) {
  Daemon daemon("FCPIPC", echo);
  fcp_host_release_connections();
  ASSERT_EQ(seqpacketSockets(), 0);
  // Threads open a new connection for every exchange, so that forks land in
  // all stages of opening one.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      fcp_ipc_addr addr = moduleAddr("FCPIPC");
      fcp_ipc_timeout timeout = seconds(10);
      while (!stop.load()) {
        fcp_host_release_connections();
        uint8_t rsp[32];
        uint32_t size = sizeof rsp;
        if (ipcSendRcv(&addr, 1, nullptr, 0, rsp, &size, &timeout) != 0)
          failures.fetch_add(1);
      }
    });
  }
  int holding = 0;
  for (int i = 0; i < 300; ++i) {
    if (fcptest::inChild([] { return seqpacketSockets() > 0 ? 1 : 0; }) != 0)
      ++holding;
  }
  stop = true;
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(holding, 0) << "of 300 children held a socket";
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(IpcTest, SlowAnswerToOneClientDelaysNoOther) {
  Daemon daemon("FCPIPC", [](const Request &req) {
    Response r = echo(req);
    r.delay_ms = req.opcode == 1 ? 30000 : 0;
    return r;
  });
  std::atomic<bool> slow_done{false};
  std::atomic<int> slow_rc{1};
  std::thread slow([&] {
    std::vector<uint8_t> rsp;
    slow_rc = call(1, {}, &rsp, 32, seconds(60));
    slow_done = true;
  });
  usleep(100000);
  std::vector<uint8_t> rsp;
  EXPECT_EQ(call(2, {}, &rsp, 32), 0);
  EXPECT_FALSE(slow_done.load());
  // Stopping the daemon ends the pending request instead of waiting it out.
  EXPECT_EQ(daemon.stop(), 0);
  slow.join();
  EXPECT_EQ(slow_rc.load(), FCP_HOST_ECLOSED);
}

TEST_F(IpcTest, SixteenThreadsLeaveNoDescriptorOpen) {
  Daemon daemon("FCPIPC", echo);
  fcp_host_release_connections();
  int before = fcptest::openDescriptors();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 16; ++t) {
    threads.emplace_back([t, &failures] {
      fcp_ipc_addr addr = moduleAddr("FCPIPC");
      fcp_ipc_timeout timeout = seconds(10);
      for (uint32_t i = 0; i < 1000; ++i) {
        uint8_t req[8];
        fcp_wire::store32(req, 0, t);
        fcp_wire::store32(req, 4, i);
        uint8_t rsp[32];
        uint32_t size = sizeof rsp;
        int rc = ipcSendRcv(&addr, static_cast<int>(t), req, sizeof req, rsp, &size, &timeout);
        if (rc != 0 || size != 20 || fcp_wire::load32(rsp, 0) != t ||
            fcp_wire::load32(rsp, 12) != t || fcp_wire::load32(rsp, 16) != i)
          failures.fetch_add(1);
      }
    });
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fcptest::openDescriptors(), before);
}

TEST_F(IpcTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a peer as another user";
  const uid_t nobody = 65534;
  // Sticky and open to all, as /tmp: both users may serve there.
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);

  // A client that runs as another user: the socket's mode keeps it out, and
  // once the socket lets it in, the daemon (root) drops and logs it.
  {
    Daemon daemon("FCPIPC", echo);
    std::string sock = dir_.path() + "/fcp.0.0.FCPIPC.sock";
    auto callAsNobody = [&] {
      return fcptest::inChild([&] {
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
          return 100;
        std::vector<uint8_t> rsp;
        return -call(1, {}, &rsp, 32);
      });
    };
    ASSERT_EQ(chmod(sock.c_str(), 0700), 0);
    EXPECT_EQ(callAsNobody(), -FCP_HOST_EACCES);
    ASSERT_EQ(chmod(sock.c_str(), 0777), 0);  // so that only the credential check stands
    EXPECT_EQ(callAsNobody(), -FCP_HOST_ECLOSED);
    daemon.stop();
    EXPECT_NE(daemon.log().find("refused peer"), std::string::npos) << daemon.log();
  }
  // A daemon that runs as another user: this client refuses it.
  {
    Daemon::Options as_nobody;
    as_nobody.uid = nobody;
    Daemon daemon("FCPIPC", echo, as_nobody);
    std::vector<uint8_t> rsp;
    EXPECT_EQ(call(1, {}, &rsp, 32), FCP_HOST_EPEER);
  }
}

}  // namespace

namespace {

TEST_F(IpcTest, ModulePathNamesTheSocketOrRefuses) {
  char path[108];
  ASSERT_EQ(fcp_host_module_path(1, 0x1f, "FCPIPC", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), dir_.path() + "/fcp.1.31.FCPIPC.sock");
  std::string longest(27, 'M');
  EXPECT_EQ(fcp_host_module_path(0, 0, longest.c_str(), path, sizeof path), 0);
  struct Case {
    const char *what;
    const char *module;
    size_t len;
  } cases[] = {{"no module", nullptr, sizeof path},
               {"empty name", "", sizeof path},
               {"name of 28 characters", "MMMMMMMMMMMMMMMMMMMMMMMMMMMM", sizeof path},
               {"name with a slash", "A/B", sizeof path},
               {"buffer one byte short", "FCPIPC", dir_.path().size() + 20}};
  for (const Case &c : cases)
    EXPECT_EQ(fcp_host_module_path(0, 0, c.module, path, c.len), FCP_HOST_EINVAL) << c.what;
  EXPECT_EQ(fcp_host_module_path(0, 0, "FCPIPC", nullptr, 0), FCP_HOST_EINVAL);
}

}  // namespace

namespace {

// A display returns nothing: the caller learns why it failed from the
// result of the thread's last exchange.
TEST_F(IpcTest, LastErrorIsTheResultOfTheThreadsLastExchange) {
  std::vector<uint8_t> rsp;
  EXPECT_EQ(call(1, {}, &rsp, 32), FCP_HOST_ENODAEMON);
  EXPECT_EQ(fcp_host_last_error(), FCP_HOST_ENODAEMON);
  int other_thread = 1;
  std::thread([&] { other_thread = fcp_host_last_error(); }).join();
  EXPECT_EQ(other_thread, 0);
  Daemon daemon("FCPIPC", echo);
  ASSERT_EQ(call(1, {}, &rsp, 32), 0);
  EXPECT_EQ(fcp_host_last_error(), 0);
  EXPECT_EQ(call(1, {}, &rsp, 4), FCP_HOST_ETOOBIG);
  EXPECT_EQ(fcp_host_last_error(), FCP_HOST_ETOOBIG);
}

}  // namespace
