// SPDX-License-Identifier: Apache-2.0
// The server side under idle, slow and hostile clients: the caps and the
// idle timeout, a request it has no memory for, complaints a client can
// provoke, and the platform directory it is asked to trust.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <regex>

#include "fcp_wire.h"
#include "host_internal.h"
#include "support.h"

using fcphost::Request;
using fcphost::Response;
using fcptest::Daemon;
using fcptest::moduleAddr;
using fcptest::seconds;

// While non-zero, allocations of at least this many bytes fail. Set only in
// a daemon's process, to reach its out-of-memory paths.
static std::atomic<size_t> g_fail_new_from{0};

void *operator new(size_t n) {
  size_t from = g_fail_new_from.load(std::memory_order_relaxed);
  if (from != 0 && n >= from)
    throw std::bad_alloc();
  void *p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}
// Out of line, so that the compiler does not pair the free with a new.
__attribute__((noinline)) void operator delete(void *p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept {
  std::free(p);
}

namespace {

// Answers opcode 1 after 1 s and everything else at once, with its opcode.
Response slowOne(const Request &req) {
  Response r;
  r.body.resize(4);
  fcp_wire::store32(r.body.data(), 0, static_cast<uint32_t>(req.opcode));
  r.delay_ms = req.opcode == 1 ? 1000 : 0;
  return r;
}

std::string socketPath() {
  return std::string(std::getenv("FCP_PLATFORM_DIR")) + "/fcp.0.0.FCPIPC.sock";
}

// A connection made by hand, outside the platform's connection cache.
int rawConnect() {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::string path = socketPath();
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendRequest(int fd, int opcode) {
  using namespace fcphost::detail;
  uint8_t hdr[kRequestHeaderSize] = {};
  fcp_wire::store32(hdr, 0, kRequestMagic);
  fcp_wire::store16(hdr, 4, kFrameVersion);
  fcp_wire::store16(hdr, 6, kKindFixed);
  fcp_wire::store32(hdr, 8, static_cast<uint32_t>(opcode));
  fcp_wire::store32(hdr, 12, 32);
  fcp_wire::store32(hdr, 16, 1);
  return send(fd, hdr, sizeof hdr, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hdr);
}

// What the daemon did on fd within ms: 0 it closed it, 1 a reply came, -1 nothing.
int outcomeWithin(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0)
    return -1;
  uint8_t buf[64];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : -1;
}

int call(int opcode, fcp_ipc_timeout timeout = seconds(5)) {
  fcp_ipc_addr addr = moduleAddr("FCPIPC");
  uint8_t rsp[32];
  uint32_t size = sizeof rsp;
  return ipcSendRcv(&addr, opcode, nullptr, 0, rsp, &size, &timeout);
}

// A connection made by a child process that hands it over (SCM_RIGHTS) and
// exits, as a client evading a count per process would.
int connectedByExitedChild() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = rawConnect();
    char byte = 1;
    iovec iov = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    _exit(fd >= 0 && sendmsg(pair[1], &msg, 0) == 1 ? 0 : 1);
  }
  close(pair[1]);
  char byte;
  iovec iov = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  int fd = -1;
  if (recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&msg) != nullptr)
    std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
  close(pair[0]);
  waitpid(pid, nullptr, 0);
  return fd;
}

// Answers opcode 3 with a large reply, the rest as slowOne.
constexpr size_t kLargeReply = 100000;
Response largeThree(const Request &req) {
  Response r = slowOne(req);
  if (req.opcode == 3)
    r.body.resize(kLargeReply);
  return r;
}

constexpr uid_t kNobody = 65534;

TEST(ServerLoad, RealClientIsServedWhileThousandsOfIdleClientsAreHeld) {
  const int kIdle = 3000;
  fcptest::PlatformDir dir;
  Daemon::Options options;
  options.limits.max_per_peer = 0;
  Daemon daemon("FCPIPC", slowOne, options);
  const int threads = fcptest::threadsOf(daemon.pid());
  const int descriptors = fcptest::descriptorsOf(daemon.pid());
  // Another process holds the idle connections, as a flood would.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    for (int i = 0; i < kIdle; ++i) {
      if (rawConnect() < 0)
        _exit(1);
    }
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1)
      _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not connect";
  close(ready[0]);
  EXPECT_EQ(
      fcptest::waitFor([&] { return fcptest::descriptorsOf(daemon.pid()); }, descriptors + kIdle),
      descriptors + kIdle);
  int failures = 0;
  for (int i = 0; i < 2000; ++i)
    failures += call(2) != 0;
  EXPECT_EQ(failures, 0);
  if (fcptest::kThreadsCountable) {
    EXPECT_EQ(fcptest::threadsOf(daemon.pid()), threads) << "no thread per client";
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST(ServerLoad, CapsCountTheUserAndMakeRoomFromTheUserHoldingTheMost) {
  fcptest::PlatformDir dir;
  {
    Daemon::Options per_user;
    per_user.limits.max_per_peer = 3;
    Daemon daemon("FCPIPC", slowOne, per_user);
    // Five of this user, each connected by a process that handed it over
    // and exited: the two idle longest gave way.
    int fd[5];
    for (int &f : fd)
      f = connectedByExitedChild();
    const int want[5] = {0, 0, -1, -1, -1};
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(outcomeWithin(fd[i], want[i] == 0 ? 5000 : 200), want[i]) << i;
    for (int f : fd)
      close(f);
  }
  {
    Daemon::Options in_all;
    in_all.limits.max_connections = 2;
    Daemon daemon("FCPIPC", slowOne, in_all);
    // The older connection is busy with a slow request: the newer idle one goes.
    int busy = rawConnect();
    ASSERT_TRUE(sendRequest(busy, 1));
    usleep(100000);
    int idle = rawConnect();
    usleep(100000);
    fcp_host_release_connections();
    EXPECT_EQ(call(2), 0);
    EXPECT_EQ(outcomeWithin(idle, 5000), 0);
    EXPECT_EQ(outcomeWithin(busy, 5000), 1) << "the busy one is answered";
    // Both places busy: the newcomer is served all the same, and the one
    // busy longest gives way.
    fcp_host_release_connections();
    int a = rawConnect(), b = rawConnect();
    ASSERT_TRUE(sendRequest(a, 1));
    usleep(50000);
    ASSERT_TRUE(sendRequest(b, 1));
    usleep(100000);
    int late = rawConnect();
    ASSERT_TRUE(sendRequest(late, 2));
    EXPECT_EQ(outcomeWithin(late, 500), 1);
    EXPECT_EQ(outcomeWithin(a, 5000), 0);
    EXPECT_EQ(outcomeWithin(b, 5000), 1);
    for (int f : {busy, idle, a, b, late})
      close(f);
  }
}

// The served user (not root) sends requests on connection after connection
// and never reads a reply, far beyond the cap: root's client is served all
// the same, from the connections kept for root.
TEST(ServerLoad, RootIsServedWhileTheServedUserFloodsWithUnreadReplies) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run the daemon and the flood as another user";
  fcptest::PlatformDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  Daemon::Options options;
  options.uid = kNobody;
  options.limits.max_connections = 16;
  Daemon daemon("FCPIPC", largeThree, options);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t flood = fork();
  if (flood == 0) {
    close(ready[0]);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
      _exit(1);
    std::vector<int> held;
    for (long i = 0;; ++i) {
      int fd = rawConnect();
      for (int r = 0; fd >= 0 && r < 4; ++r)
        sendRequest(fd, 3);
      if (fd >= 0)
        held.push_back(fd);
      if (held.size() > 64) {
        close(held.front());
        held.erase(held.begin());
      }
      if (i == 64 && write(ready[1], "x", 1) != 1)
        _exit(2);
    }
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the flood did not start";
  close(ready[0]);
  // Raw connections: the platform's own client deals with a daemon of its
  // own user only, or root's.
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    int fd = rawConnect();
    served += fd >= 0 && sendRequest(fd, 2) && outcomeWithin(fd, 2000) == 1;
    close(fd);
  }
  EXPECT_EQ(served, 20);
  kill(flood, SIGKILL);
  waitpid(flood, nullptr, 0);
}

// A client that never reads holds one large reply in the daemon's send
// queue, not as many as a large send buffer takes, and the user's clients
// together no more than the cap of reply bytes.
TEST(ServerLoad, RepliesLeftUnreadAreBoundedPerConnectionAndPerUser) {
  const size_t kCap = 1u << 20;
  const int kClients = 30;
  fcptest::PlatformDir dir;
  Daemon::Options options;
  options.limits.max_queued_per_peer = kCap;
  Daemon daemon("FCPIPC", largeThree, options);
  int fd[kClients];
  for (int &f : fd) {
    f = rawConnect();
    for (int r = 0; r < 4; ++r)
      ASSERT_TRUE(sendRequest(f, 3));
  }
  usleep(500000);
  // What the daemon has sent and the clients could read, with the daemon held still.
  ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
  static uint8_t buf[kLargeReply + 64];
  size_t most = 0, kept_bytes = 0;
  int dropped = 0;
  for (int f : fd) {
    size_t replies = 0, bytes = 0;
    ssize_t n;
    while ((n = recv(f, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      ++replies;
      bytes += static_cast<size_t>(n);
    }
    most = std::max(most, replies);
    if (n == 0 || errno == ECONNRESET)
      ++dropped;
    else
      kept_bytes += bytes;
  }
  ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);
  EXPECT_LE(most, 2u);
  EXPECT_LE(kept_bytes, kCap + kLargeReply);
  EXPECT_GT(dropped, 0);
  for (int f : fd)
    close(f);
  // Clients that read each reply are never dropped, however many times
  // the cap their replies come to.
  int steady[2] = {rawConnect(), rawConnect()};
  for (int i = 0; i < 40; ++i) {
    int f = steady[i % 2];
    ASSERT_TRUE(sendRequest(f, 3));
    ASSERT_EQ(outcomeWithin(f, 2000), 1) << "reply " << i;
  }
  for (int f : steady)
    close(f);
}

TEST(ServerLoad, IdleConnectionsTimeOutButPendingRequestsDoNot) {
  fcptest::PlatformDir dir;
  Daemon::Options options;
  options.limits.idle_timeout_ms = 300;
  Daemon daemon(
      "FCPIPC",
      [](const Request &req) {
        if (req.opcode == 4)
          usleep(800000);  // holds the loop, as a slow handler would
        return slowOne(req);
      },
      options);
  int idle = rawConnect();
  int pending = rawConnect();
  ASSERT_TRUE(sendRequest(pending, 1));  // answered after 1 s, past the idle timeout
  EXPECT_EQ(outcomeWithin(pending, 5000), 1);
  EXPECT_EQ(outcomeWithin(idle, 5000), 0);
  // A client whose cached connection timed out reconnects unharmed.
  EXPECT_EQ(call(2), 0);
  usleep(600000);
  EXPECT_EQ(call(2), 0);
  // In steady use a connection outlives the idle timeout: each reply
  // starts its idle time again.
  int steady = rawConnect();
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(sendRequest(steady, 2));
    ASSERT_EQ(outcomeWithin(steady, 2000), 1) << "request " << i;
    usleep(100000);
  }
  // A request that arrives while the loop is held in a handler, on a
  // connection whose idle time ran out before: the turn of the loop that
  // finds it expired finds its request waiting, serves it on its event, and
  // goes on.
  int late = rawConnect();
  int holder = rawConnect();
  usleep(50000);
  ASSERT_TRUE(sendRequest(holder, 4));  // holds the loop until about 850 ms
  usleep(350000);
  ASSERT_TRUE(sendRequest(holder, 4));  // the next turn, until about 1650 ms
  usleep(700000);
  ASSERT_TRUE(sendRequest(late, 2));
  EXPECT_EQ(outcomeWithin(holder, 5000), 1);
  EXPECT_EQ(outcomeWithin(holder, 5000), 1);
  EXPECT_EQ(outcomeWithin(late, 5000), 1);
  EXPECT_EQ(call(2), 0);
  for (int f : {idle, pending, steady, late, holder})
    close(f);
}

TEST(ServerLoad, ClientLeavingItsRepliesUnreadDelaysNoOther) {
  fcptest::PlatformDir dir;
  // Replies written in place into the buffer the server lends: a reply that
  // waits for room keeps its bytes while others are written and sent.
  Daemon daemon("FCPIPC", fcphost::Handler([](const Request &req, Response &r) {
                  r.body.assign(req.opcode == 3 ? 200000 : 4, static_cast<uint8_t>(req.opcode));
                }));
  // Far more replies than the daemon's send buffer holds.
  const int kRequests = 40;
  int reader = rawConnect();
  for (int i = 0; i < kRequests; ++i)
    ASSERT_TRUE(sendRequest(reader, 3));
  usleep(200000);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call(2, seconds(2)), 0);
  // Read at last, every reply arrives whole and as it was written.
  static uint8_t buf[256 * 1024];
  int whole = 0;
  for (int i = 0; i < kRequests; ++i) {
    pollfd p = {reader, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
      break;
    ssize_t n = recv(reader, buf, sizeof buf, 0);
    whole += n == 8 + 200000 && std::count(buf + 8, buf + n, 3) == 200000;
  }
  EXPECT_EQ(whole, kRequests);
  close(reader);
}

TEST(ServerFaults, RequestItHasNoMemoryForDropsOnlyThatClient) {
  fcptest::PlatformDir dir;
  Daemon::Options options;
  options.in_child = [] { g_fail_new_from = 100000; };
  Daemon daemon("FCPIPC", slowOne, options);
  static uint8_t big[150000];
  fcp_ipc_addr addr = moduleAddr("FCPIPC");
  fcp_ipc_timeout timeout = seconds(5);
  uint8_t rsp[32];
  uint32_t size = sizeof rsp;
  EXPECT_EQ(ipcSendRcv(&addr, 2, big, sizeof big, rsp, &size, &timeout), FCP_HOST_ECLOSED);
  EXPECT_EQ(call(2), 0) << "the daemon goes on";
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_NE(daemon.log().find("no memory for a request"), std::string::npos) << daemon.log();
}

TEST(ServerFaults, RequestOneByteOverTheLimitIsRefusedByTheServer) {
  using namespace fcphost::detail;
  fcptest::PlatformDir dir;
  Daemon daemon("FCPIPC", slowOne);
  struct {
    size_t body;
    int outcome;
  } cases[] = {{kMaxRequestBody, 1}, {kMaxRequestBody + 1, 0}};
  static uint8_t packet[kRequestHeaderSize + kMaxRequestBody + 1];
  for (const auto &c : cases) {
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    int sndbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    fcp_wire::store32(packet, 0, kRequestMagic);
    fcp_wire::store16(packet, 4, kFrameVersion);
    fcp_wire::store16(packet, 6, kKindFixed);
    fcp_wire::store32(packet, 8, 2);
    fcp_wire::store32(packet, 12, 32);
    fcp_wire::store32(packet, 16, 1);
    fcp_wire::store32(packet, 20, static_cast<uint32_t>(c.body));
    size_t len = kRequestHeaderSize + c.body;
    ASSERT_EQ(send(fd, packet, len, MSG_NOSIGNAL), static_cast<ssize_t>(len)) << c.body;
    EXPECT_EQ(outcomeWithin(fd, 5000), c.outcome) << c.body;
    close(fd);
  }
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_NE(daemon.log().find("sent an oversized request; dropped"), std::string::npos)
      << daemon.log();
}

TEST(ServerFaults, ComplaintsAreRateLimitedWithACountOfTheRest) {
  const int kBad = 300;
  fcptest::PlatformDir dir;
  Daemon daemon("FCPIPC", slowOne);
  for (int i = 0; i < kBad; ++i) {
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "junk", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(outcomeWithin(fd, 5000), 0) << "dropped";
    close(fd);
  }
  EXPECT_EQ(daemon.stop(), 0);
  std::string log = daemon.log();
  int shown = 0;
  long suppressed = 0;
  std::istringstream lines(log);
  std::regex count_line(".* ([0-9]+) similar messages suppressed");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.find("malformed request") != std::string::npos)
      ++shown;
    else if (std::regex_match(line, m, count_line))
      suppressed += std::stol(m[1]);
  }
  EXPECT_EQ(shown + suppressed, kBad) << log;
  EXPECT_LT(shown, kBad / 3) << log;
}

// Each case prepares the platform directory (or what leads to it, when the
// daemon serves in `serve_in` below it); listen must then refuse, with
// `refusal` in its message, or succeed when refusal is empty.
struct DirCase {
  const char *name;
  bool needs_root;
  void (*prepare)(const std::string &dir, const std::string &lock, const std::string &sock);
  const char *refusal;
  const char *serve_in = nullptr;
};

void bindStale(const std::string &sock) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  close(fd);  // left behind, as by a daemon that died
}

const DirCase kDirCases[] = {
    {"private", false, [](const std::string &, const std::string &, const std::string &) {}, ""},
    {"sticky and open to all", false,
     [](const std::string &d, const std::string &, const std::string &) {
       chmod(d.c_str(), 01777);
     },
     ""},
    {"open to all", false,
     [](const std::string &d, const std::string &, const std::string &) { chmod(d.c_str(), 0777); },
     "writable by group or others without the sticky bit"},
    {"open to the group", false,
     [](const std::string &d, const std::string &, const std::string &) { chmod(d.c_str(), 0775); },
     "writable by group or others without the sticky bit"},
    {"another user's", true,
     [](const std::string &d, const std::string &, const std::string &) {
       chown(d.c_str(), kNobody, kNobody);
     },
     "owned by uid 65534"},
    {"lock is a FIFO", false,
     [](const std::string &, const std::string &l, const std::string &) {
       mkfifo(l.c_str(), 0644);
     },
     "not a regular file"},
    {"lock is a link", false,
     [](const std::string &d, const std::string &l, const std::string &) {
       symlink((d + "/elsewhere").c_str(), l.c_str());
     },
     "symbolic link"},
    {"lock of another user", true,
     [](const std::string &d, const std::string &l, const std::string &) {
       chmod(d.c_str(), 01777);
       close(open(l.c_str(), O_CREAT | O_WRONLY, 0644));
       chown(l.c_str(), kNobody, kNobody);
     },
     "not made by this server"},
    {"stale socket of this user", false,
     [](const std::string &, const std::string &, const std::string &s) { bindStale(s); }, ""},
    {"socket of another user", true,
     [](const std::string &d, const std::string &, const std::string &s) {
       chmod(d.c_str(), 01777);
       bindStale(s);
       lchown(s.c_str(), kNobody, kNobody);
     },
     "not made by this server"},
    {"file at the socket path", false,
     [](const std::string &, const std::string &, const std::string &s) {
       close(open(s.c_str(), O_CREAT | O_WRONLY, 0644));
     },
     "not a socket"},
    {"parent of another user", true,
     [](const std::string &d, const std::string &, const std::string &) {
       mkdir((d + "/p").c_str(), 0755);
       mkdir((d + "/p/run").c_str(), 0755);
       chown((d + "/p").c_str(), kNobody, kNobody);
     },
     "p: owned by uid 65534", "p/run"},
    {"parent open to all", false,
     [](const std::string &d, const std::string &, const std::string &) {
       mkdir((d + "/p").c_str(), 0755);
       chmod((d + "/p").c_str(), 0777);
     },
     "p: writable by group or others without the sticky bit", "p/run"},
    {"the directory a symbolic link", false,
     [](const std::string &d, const std::string &, const std::string &) {
       mkdir((d + "/real").c_str(), 0755);
       symlink((d + "/real").c_str(), (d + "/link").c_str());
     },
     "a symbolic link; name the directory itself", "link"},
    {"reached through a link of this user", false,
     [](const std::string &d, const std::string &, const std::string &) {
       mkdir((d + "/real").c_str(), 0755);
       symlink("real/.", (d + "/via").c_str());
     },
     "", "via/run"},
    {"reached through a link of another user", true,
     [](const std::string &d, const std::string &, const std::string &) {
       chmod(d.c_str(), 01777);
       mkdir((d + "/real").c_str(), 0755);
       symlink((d + "/real").c_str(), (d + "/via").c_str());
       lchown((d + "/via").c_str(), kNobody, kNobody);
     },
     "via: a symbolic link of uid 65534", "via/run"},
};

TEST(ServerDirectory, RefusesWhatAnotherUserCouldHaveMadeOrChanged) {
  for (const DirCase &c : kDirCases) {
    if (c.needs_root && geteuid() != 0)
      continue;
    fcptest::PlatformDir dir;
    std::string sock = dir.path() + "/fcp.0.0.FCPIPC.sock";
    std::string lock = dir.path() + "/fcp.0.0.FCPIPC.lock";
    c.prepare(dir.path(), lock, sock);
    if (c.serve_in != nullptr)
      setenv("FCP_PLATFORM_DIR", (dir.path() + "/" + c.serve_in).c_str(), 1);
    std::string error;
    auto server = fcphost::Server::listen(0, 0, "FCPIPC", fcptest::answering(slowOne), &error);
    if (*c.refusal == '\0') {
      EXPECT_NE(server, nullptr) << c.name << ": " << error;
    } else {
      EXPECT_EQ(server, nullptr) << c.name;
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.name << ": " << error;
    }
    server.reset();
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
      std::filesystem::remove_all(entry.path());
  }
}

TEST(ServerDirectory, MissingOneIsMade0755) {
  fcptest::PlatformDir parent;
  std::string sub = parent.path() + "/run";
  setenv("FCP_PLATFORM_DIR", sub.c_str(), 1);
  mode_t old = umask(022);
  std::string error;
  auto server = fcphost::Server::listen(0, 0, "FCPIPC", fcptest::answering(slowOne), &error);
  umask(old);
  ASSERT_NE(server, nullptr) << error;
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  server.reset();
  rmdir(sub.c_str());
}

}  // namespace
