// SPDX-License-Identifier: Apache-2.0
// Client side of the local IPC: ipcSendRcv and zebIpcSendRcv, and the extras
// of fcp_host.h about them (the failure texts, a module's socket path, the
// last result, letting go of the connections).
//
// Each thread keeps one open connection per module it talks to, so that an
// exchange costs one send and one receive. A connection that turns out dead
// when the request is sent (the daemon restarted or dropped it while idle) is
// replaced once, transparently; any failure after the request went out drops
// the connection, so a late reply can never be taken for the next one. A
// forked child closes its inherited copies (pthread_atfork) and connects
// afresh; a thread's connections close when the thread ends.
//
// Nothing here allocates or throws: a C caller gets a result code, never an
// exception or an abort, whatever memory is left.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "fcp_host.h"
#include "fcp_platform.h"
#include "fcp_wire.h"
#include "host_internal.h"

using namespace fcphost::detail;

namespace {

// --- Deadlines -------------------------------------------------------------------

// The end of the whole exchange (connect, send, receive). A zero or negative
// timeout allows exactly one look at the socket, never a wait.
class Deadline {
 public:
  explicit Deadline(const fcp_ipc_timeout *t) {
    int64_t ns = static_cast<int64_t>(t->sec) * 1000000000 + static_cast<int64_t>(t->usec) * 1000;
    if (ns < 0)
      ns = 0;
    total_ = ns;
    end_ = monotonicNs() + ns;
  }
  // The whole timeout asked for.
  int64_t totalNs() const { return total_; }
  int64_t leftNs() const { return end_ - monotonicNs(); }
  // Time left, clamped at zero.
  timespec remaining() const {
    int64_t left = end_ - monotonicNs();
    if (left < 0)
      left = 0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(left / 1000000000);
    ts.tv_nsec = static_cast<long>(left % 1000000000);
    return ts;
  }
  bool expired() const { return monotonicNs() >= end_; }

 private:
  int64_t total_;
  int64_t end_;
};

// The kernel's longest tick (HZ=100).
constexpr int64_t kTickNs = 10000000;

// How late a socket receive timeout of ns may end at most: the kernel
// rounds it up to ticks and, on long waits, to its timer wheel's coarser
// levels (an eighth of the wait at most).
int64_t coarseSlackNs(int64_t ns) {
  return ns / 8 + 3 * kTickNs;
}

// The socket receive timeout an exchange of total ns waits under first: a
// fixed share of the timeout, so that exchanges with the same timeout keep
// the option as it is, short enough that the kernel's rounding ends it
// before the deadline; ppoll waits out the rest exactly. 0 when the timeout
// is too short for one.
int64_t coarseTimeoutNs(int64_t total_ns) {
  int64_t ns = (total_ns - 4 * kTickNs) / 4 * 3;
  if (ns < 4 * kTickNs)
    return 0;
  return ns / kTickNs * kTickNs;
}

// Waits until fd reports one of events (or an error/hangup). 0 when ready.
int waitFd(int fd, short events, const Deadline &deadline) {
  for (;;) {
    timespec left = deadline.remaining();
    pollfd p = {fd, events, 0};
    int r = ppoll(&p, 1, &left, nullptr);
    if (r > 0)
      return 0;
    if (r < 0 && errno != EINTR)
      return FCP_HOST_EIO;
    if (deadline.expired())
      return FCP_HOST_ETIMEDOUT;
  }
}

// --- Connections and their registry ----------------------------------------------

struct Conn {
  Conn *prev = nullptr;  // registry links, under g_registry_lock
  Conn *next = nullptr;
  int fd = -1;
  uint16_t node = 0;
  uint16_t switch_num = 0;
  char module[FCP_IPC_MODULE_NAME_LEN] = {};
  // The platform directory the connection was opened in: with the address,
  // it names the socket. Longer ones fit no socket path and are never cached.
  char dir[sizeof(sockaddr_un::sun_path)] = {};
  uint32_t seq = 0;
  uint64_t last_use = 0;
  // SO_RCVTIMEO as last set (0: none); -1 when the socket refused it, and
  // waits are ppoll's alone.
  int64_t rcvtimeo_ns = 0;
};

// Every open connection of the process, so that a forked child can close
// the copies it inherited from all threads.
pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
Conn *g_registry = nullptr;

void registryAdd(Conn *c) {
  c->prev = nullptr;
  c->next = g_registry;
  if (g_registry != nullptr)
    g_registry->prev = c;
  g_registry = c;
}

void registryRemove(Conn *c) {
  if (c->prev != nullptr)
    c->prev->next = c->next;
  else if (g_registry == c)
    g_registry = c->next;
  if (c->next != nullptr)
    c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

void closeConn(Conn *c) {
  if (c->fd < 0)
    return;
  pthread_mutex_lock(&g_registry_lock);
  registryRemove(c);
  close(c->fd);
  c->fd = -1;
  pthread_mutex_unlock(&g_registry_lock);
}

void atforkPrepare() {
  pthread_mutex_lock(&g_registry_lock);
}
void atforkParent() {
  pthread_mutex_unlock(&g_registry_lock);
}
void atforkChild() {
  for (Conn *c = g_registry; c != nullptr;) {
    Conn *next = c->next;
    close(c->fd);
    c->fd = -1;
    c->prev = c->next = nullptr;
    c = next;
  }
  g_registry = nullptr;
  pthread_mutex_unlock(&g_registry_lock);
}

__attribute__((constructor)) void registerAtfork() {
  pthread_atfork(atforkPrepare, atforkParent, atforkChild);
}

constexpr int kCacheSlots = 8;

struct ThreadCache {
  Conn slots[kCacheSlots];
  uint64_t clock = 0;
};

// The cache is closed at thread exit by a key destructor rather than by a
// C++ thread_local destructor, whose registration allocates and aborts the
// process when that fails. Trivially destructible, constant-initialised
// thread_locals need neither registration nor an init call.
static_assert(std::is_trivially_destructible<ThreadCache>::value, "no thread_local destructor");

// 0: not registered for closing yet, 1: live, 2: closed (thread exiting).
thread_local int tl_cache_state = 0;
thread_local ThreadCache tl_cache;

pthread_key_t g_cache_key;
bool g_cache_key_made = false;

void closeThreadCache(void *cache) {
  for (Conn &c : static_cast<ThreadCache *>(cache)->slots)
    closeConn(&c);
  tl_cache_state = 2;
}

__attribute__((constructor)) void makeCacheKey() {
  g_cache_key_made = pthread_key_create(&g_cache_key, closeThreadCache) == 0;
}

void setKey(Conn *c, const fcp_ipc_addr *addr, const char *dir) {
  c->node = addr->node;
  c->switch_num = addr->switch_num;
  std::memset(c->module, 0, sizeof c->module);
  std::memcpy(c->module, addr->module_name, strnlen(addr->module_name, sizeof c->module));
  size_t n = strnlen(dir, sizeof c->dir);
  std::memset(c->dir, 0, sizeof c->dir);
  if (n < sizeof c->dir)
    std::memcpy(c->dir, dir, n);
}

bool sameKey(const Conn &c, const fcp_ipc_addr *addr, const char *dir) {
  if (c.node != addr->node || c.switch_num != addr->switch_num)
    return false;
  size_t n = strnlen(addr->module_name, sizeof c.module);
  return std::memcmp(c.module, addr->module_name, n) == 0 &&
         (n == sizeof c.module || c.module[n] == '\0') && std::strcmp(c.dir, dir) == 0;
}

// The cached connection for addr in dir, or the slot to open it in. Null
// when the thread is past its cache (exiting): the caller then uses a
// one-off one.
Conn *cachedConn(const fcp_ipc_addr *addr, const char *dir) {
  if (tl_cache_state == 2)
    return nullptr;
  if (tl_cache_state == 0) {
    // Without a way to close them at thread exit, connections are not kept.
    if (!g_cache_key_made || pthread_setspecific(g_cache_key, &tl_cache) != 0)
      return nullptr;
    tl_cache_state = 1;
  }
  ThreadCache &cache = tl_cache;
  Conn *free_slot = nullptr;
  Conn *oldest = &cache.slots[0];
  for (Conn &c : cache.slots) {
    if (c.fd >= 0 && sameKey(c, addr, dir)) {
      c.last_use = ++cache.clock;
      return &c;
    }
    if (c.fd < 0 && free_slot == nullptr)
      free_slot = &c;
    if (c.last_use < oldest->last_use)
      oldest = &c;
  }
  Conn *slot = free_slot != nullptr ? free_slot : oldest;
  closeConn(slot);
  setKey(slot, addr, dir);
  slot->last_use = ++cache.clock;
  return slot;
}

// Opens c's connection in dir and checks who serves it.
int connectConn(Conn *c, const fcp_ipc_addr *addr, const char *dir, const Deadline &deadline) {
  sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (!modulePath(dir, addr->node, addr->switch_num, addr->module_name, sizeof addr->module_name,
                  sa.sun_path, sizeof sa.sun_path))
    return FCP_HOST_EINVAL;

  // Made and registered under the lock the fork handlers take, so that a
  // child forked meanwhile by another thread closes it whatever stage the
  // connection has reached.
  pthread_mutex_lock(&g_registry_lock);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int err = errno;
  if (fd >= 0) {
    c->fd = fd;
    c->seq = 0;
    c->rcvtimeo_ns = 0;
    registryAdd(c);
  }
  pthread_mutex_unlock(&g_registry_lock);
  if (fd < 0)
    return err == ENOMEM || err == ENOBUFS ? FCP_HOST_ENOMEM : FCP_HOST_EIO;
  // A request goes out as one packet, which the send buffer must hold whole;
  // the default one is smaller than the largest request.
  int sndbuf = static_cast<int>(kRequestHeaderSize + kMaxRequestBody);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  int rc = 0;
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
      break;
    err = errno;
    if (err == EINTR)
      continue;
    if (err == EAGAIN || err == EINPROGRESS) {
      // The daemon's backlog is full: try again until the deadline.
      if (deadline.expired()) {
        rc = FCP_HOST_ETIMEDOUT;
        break;
      }
      timespec left = deadline.remaining();
      timespec nap = {0, 1000000};
      if (left.tv_sec == 0 && left.tv_nsec < nap.tv_nsec)
        nap = left;
      nanosleep(&nap, nullptr);
      continue;
    }
    if (err == EISCONN)
      break;
    rc = (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) ? FCP_HOST_ENODAEMON
         : (err == EACCES || err == EPERM)                        ? FCP_HOST_EACCES
                                                                  : FCP_HOST_EIO;
    break;
  }
  // Connected, the socket blocks: a receive waits in the kernel under the
  // coarse receive timeout (see receive()); sends and every other receive
  // are MSG_DONTWAIT.
  if (rc == 0 && fcntl(fd, F_SETFL, 0) != 0)
    rc = FCP_HOST_EIO;
  if (rc == 0) {
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
      rc = FCP_HOST_EIO;
    else if (cred.uid != geteuid() && cred.uid != 0)
      rc = FCP_HOST_EPEER;
  }
  if (rc != 0)
    closeConn(c);
  return rc;
}

// Result of sendRequest when the connection was found dead before the
// request went out: safe to retry on a new connection.
constexpr int kDeadPeer = 1;

int sendRequest(Conn *c, uint16_t kind, int opcode, uint32_t capacity, const iovec *body,
                int body_count, size_t body_len, const Deadline &deadline) {
  uint8_t hdr[kRequestHeaderSize];
  fcp_wire::store32(hdr, 0, kRequestMagic);
  fcp_wire::store16(hdr, 4, kFrameVersion);
  fcp_wire::store16(hdr, 6, kind);
  fcp_wire::store32(hdr, 8, static_cast<uint32_t>(opcode));
  fcp_wire::store32(hdr, 12, capacity);
  fcp_wire::store32(hdr, 16, ++c->seq);
  fcp_wire::store32(hdr, 20, static_cast<uint32_t>(body_len));
  iovec iov[3];
  iov[0].iov_base = hdr;
  iov[0].iov_len = sizeof hdr;
  for (int i = 0; i < body_count; ++i)
    iov[1 + i] = body[i];
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<size_t>(1 + body_count);
  for (;;) {
    ssize_t r = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0)
      return static_cast<size_t>(r) == sizeof hdr + body_len ? 0 : FCP_HOST_EIO;
    int err = errno;
    if (err == EINTR)
      continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      int rc = waitFd(c->fd, POLLOUT, deadline);
      if (rc != 0)
        return rc;
      continue;
    }
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED)
      return kDeadPeer;
    if (err == EMSGSIZE)
      return FCP_HOST_ETOOBIG;
    return err == ENOBUFS || err == ENOMEM ? FCP_HOST_ENOMEM : FCP_HOST_EIO;
  }
}

int recvError(int err) {
  if (err == ECONNRESET || err == EPIPE)
    return FCP_HOST_ECLOSED;
  return err == ENOMEM || err == ENOBUFS ? FCP_HOST_ENOMEM : FCP_HOST_EIO;
}

// Sets c's receive timeout to ns when it differs from what it has; false
// when the socket does not take it (c then waits in ppoll only).
bool setReceiveTimeout(Conn *c, int64_t ns) {
  if (c->rcvtimeo_ns == ns)
    return true;
  if (c->rcvtimeo_ns < 0)
    return false;
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ns / 1000000000);
  tv.tv_usec = static_cast<suseconds_t>(ns % 1000000000 / 1000);
  if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    c->rcvtimeo_ns = -1;
    return false;
  }
  c->rcvtimeo_ns = ns;
  return true;
}

// Receives the next packet of c with recvmsg(m, flags) within the deadline.
// In the common case that is one blocking recvmsg under a socket receive
// timeout a share of the whole (set when it changes), which the reply ends
// long before it expires. The kernel rounds that timeout up coarsely (by
// up to a second on long waits), so it is short enough to end before the
// deadline, and what then remains is waited in ppoll, whose timer is exact.
int receive(Conn *c, msghdr *m, int flags, const Deadline &deadline, ssize_t *received) {
  int64_t coarse = coarseTimeoutNs(deadline.totalNs());
  if (coarse > 0 && deadline.leftNs() >= coarse + coarseSlackNs(coarse) &&
      setReceiveTimeout(c, coarse)) {
    ssize_t r = recvmsg(c->fd, m, flags);
    if (r >= 0) {
      *received = r;
      return 0;
    }
    int err = errno;
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)
      return recvError(err);
  }
  for (;;) {
    int rc = waitFd(c->fd, POLLIN, deadline);
    if (rc != 0)
      return rc;
    ssize_t r = recvmsg(c->fd, m, flags | MSG_DONTWAIT);
    if (r >= 0) {
      *received = r;
      return 0;
    }
    int err = errno;
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)
      return recvError(err);
    if (deadline.expired())
      return FCP_HOST_ETIMEDOUT;
  }
}

bool replyHeaderOk(const uint8_t *hdr, const Conn *c) {
  return fcp_wire::load32(hdr, 0) == kReplyMagic && fcp_wire::load32(hdr, 4) == c->seq;
}

// Receives a fixed-layout reply straight into the caller's buffer.
int recvFixed(Conn *c, void *rsp, uint32_t capacity, uint32_t *received, const Deadline &deadline) {
  uint8_t hdr[kReplyHeaderSize];
  iovec iov[2];
  iov[0].iov_base = hdr;
  iov[0].iov_len = sizeof hdr;
  iov[1].iov_base = rsp;
  iov[1].iov_len = capacity;
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  ssize_t r = 0;
  int rc = receive(c, &m, 0, deadline, &r);
  if (rc != 0)
    return rc;
  if (r == 0)
    return FCP_HOST_ECLOSED;  // every reply has a header, so this is the end
  if (m.msg_flags & MSG_TRUNC)
    return FCP_HOST_ETOOBIG;
  // Descriptors sent along were dropped by the kernel (no room was given for
  // them); no reply carries any.
  if (m.msg_flags & MSG_CTRUNC)
    return FCP_HOST_EPROTO;
  if (static_cast<size_t>(r) < sizeof hdr || !replyHeaderOk(hdr, c))
    return FCP_HOST_EPROTO;
  *received = static_cast<uint32_t>(static_cast<size_t>(r) - sizeof hdr);
  return 0;
}

// Receives an encoded reply into a new heap block, checked whole.
int recvEncoded(Conn *c, fcp_ipc_msg **out, const Deadline &deadline) {
  // Learn the size first: a peek with MSG_TRUNC gives the whole length. (One
  // byte of buffer rather than none: emulators mishandle an empty iovec.)
  uint8_t first;
  iovec peek_iov;
  peek_iov.iov_base = &first;
  peek_iov.iov_len = 1;
  msghdr peek;
  std::memset(&peek, 0, sizeof peek);
  peek.msg_iov = &peek_iov;
  peek.msg_iovlen = 1;
  ssize_t len = 0;
  int rc = receive(c, &peek, MSG_PEEK | MSG_TRUNC, deadline, &len);
  if (rc != 0)
    return rc;
  if (len == 0)
    return FCP_HOST_ECLOSED;
  if (static_cast<size_t>(len) < kReplyHeaderSize + kMsgHeaderSize)
    return FCP_HOST_EPROTO;
  size_t msg_len = static_cast<size_t>(len) - kReplyHeaderSize;
  if (msg_len > kMsgMaxSize)
    return FCP_HOST_ETOOBIG;
  auto *block = static_cast<uint8_t *>(std::malloc(msg_len));
  if (block == nullptr)
    return FCP_HOST_ENOMEM;
  uint8_t hdr[kReplyHeaderSize];
  iovec iov[2];
  iov[0].iov_base = hdr;
  iov[0].iov_len = sizeof hdr;
  iov[1].iov_base = block;
  iov[1].iov_len = msg_len;
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  ssize_t r = recvmsg(c->fd, &m, MSG_DONTWAIT);
  MsgView view;
  if (r < 0)
    rc = recvError(errno);
  else if (r != len || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
    rc = FCP_HOST_EPROTO;
  else if (!replyHeaderOk(hdr, c) || !parseMessage(block, msg_len, true, &view))
    rc = FCP_HOST_EPROTO;
  if (rc != 0) {
    std::free(block);
    return rc;
  }
  *out = reinterpret_cast<fcp_ipc_msg *>(block);
  return 0;
}

// The result of this thread's last exchange, for fcp_host_last_error.
thread_local int t_last_exchange = 0;

// One exchange on the thread's connection to addr: connect if needed, send,
// receive with recv(conn). Retries once on a new connection when a cached one
// is found dead before the request went out.
template <typename Receive>
int exchange(const fcp_ipc_addr *addr, const fcp_ipc_timeout *timeout, uint16_t kind, int opcode,
             uint32_t capacity, const iovec *body, int body_count, size_t body_len,
             Receive receive) {
  Deadline deadline(timeout);
  // Read once per exchange: the process may point it elsewhere at any time.
  const char *dir = platformDirName();
  Conn one_off;
  Conn *c = cachedConn(addr, dir);
  bool cached_slot = c != nullptr;
  if (c == nullptr) {
    c = &one_off;
    setKey(c, addr, dir);
  }
  int rc = 0;
  for (int attempt = 0;; ++attempt) {
    bool reused = c->fd >= 0;
    if (!reused) {
      rc = connectConn(c, addr, dir, deadline);
      if (rc != 0)
        break;
    }
    rc = sendRequest(c, kind, opcode, capacity, body, body_count, body_len, deadline);
    if (rc == kDeadPeer) {
      closeConn(c);
      if (reused && attempt == 0)
        continue;
      rc = FCP_HOST_ECLOSED;
      break;
    }
    if (rc == 0)
      rc = receive(c, deadline);
    break;
  }
  if (rc != 0 || !cached_slot)
    closeConn(c);
  t_last_exchange = rc;
  return rc;
}

bool addrOk(const fcp_ipc_addr *addr) {
  return addr != nullptr && validModuleName(addr->module_name, sizeof addr->module_name);
}

}  // namespace

extern "C" {

int ipcSendRcv(fcp_ipc_addr *addr, int opcode, void *req, uint32_t req_len, void *rsp,
               uint32_t *send_rcv_size, fcp_ipc_timeout *timeout) {
  if (!addrOk(addr) || send_rcv_size == nullptr || timeout == nullptr ||
      (req == nullptr && req_len > 0) || (rsp == nullptr && *send_rcv_size > 0))
    return FCP_HOST_EINVAL;
  if (req_len > kMaxRequestBody)
    return FCP_HOST_ETOOBIG;
  uint32_t capacity = *send_rcv_size;
  iovec body;
  body.iov_base = req;
  body.iov_len = req_len;
  uint32_t received = 0;
  int rc = exchange(addr, timeout, kKindFixed, opcode, capacity, &body, 1, req_len,
                    [&](Conn *c, const Deadline &deadline) {
                      return recvFixed(c, rsp, capacity, &received, deadline);
                    });
  noteFixedReply(rsp, rc == 0 ? received : 0);
  if (rc == 0)
    *send_rcv_size = received;
  return rc;
}

int zebIpcSendRcv(fcp_ipc_addr *addr, int opcode, fcp_ipc_msg *req, fcp_ipc_msg **rsp,
                  fcp_ipc_timeout *timeout) {
  if (rsp == nullptr)
    return FCP_HOST_EINVAL;
  *rsp = nullptr;
  // The reply message may land where the last fixed reply buffer was.
  forgetFixedReply(nullptr);
  if (!addrOk(addr) || req == nullptr || timeout == nullptr)
    return FCP_HOST_EINVAL;
  MsgView view;
  if (!parseMessage(reinterpret_cast<const uint8_t *>(req), kMsgMaxSize, false, &view))
    return FCP_HOST_EINVAL;
  if (view.total > kMaxRequestBody)
    return FCP_HOST_ETOOBIG;
  // The reserved room goes out as zeros: in memory it may hold pointers.
  static const uint8_t zeros[kMsgReserved] = {};
  iovec body[2];
  body[0].iov_base = const_cast<uint8_t *>(zeros);
  body[0].iov_len = kMsgReserved;
  body[1].iov_base = reinterpret_cast<uint8_t *>(req) + kMsgReserved;
  body[1].iov_len = view.total - kMsgReserved;
  fcp_ipc_msg *reply = nullptr;
  int rc =
      exchange(addr, timeout, kKindEncoded, opcode, 0, body, 2, view.total,
               [&](Conn *c, const Deadline &deadline) { return recvEncoded(c, &reply, deadline); });
  if (rc == 0)
    *rsp = reply;
  return rc;
}

const char *fcp_host_strerror(int code) {
  switch (code) {
    case 0:
      return "success";
    case FCP_HOST_EINVAL:
      return "invalid argument";
    case FCP_HOST_ENODAEMON:
      return "no daemon serves the module";
    case FCP_HOST_ETIMEDOUT:
      return "timed out";
    case FCP_HOST_EPEER:
      return "peer runs as another user";
    case FCP_HOST_EPROTO:
      return "malformed reply";
    case FCP_HOST_ETOOBIG:
      return "message too large";
    case FCP_HOST_ECLOSED:
      return "connection closed by the daemon";
    case FCP_HOST_ENOMEM:
      return "out of memory";
    case FCP_HOST_EIO:
      return "system error";
    case FCP_HOST_EACCES:
      return "permission denied";
    default:
      return "unknown error";
  }
}

int fcp_host_module_path(uint16_t node, uint16_t switch_num, const char *module, char *path,
                         size_t len) {
  char p[sizeof(sockaddr_un::sun_path)];
  if (module == nullptr || path == nullptr ||
      strnlen(module, sizeof(fcp_ipc_addr::module_name)) >= sizeof(fcp_ipc_addr::module_name) ||
      !modulePath(platformDirName(), node, switch_num, module, sizeof(fcp_ipc_addr::module_name), p,
                  sizeof p) ||
      std::strlen(p) >= len)
    return FCP_HOST_EINVAL;
  std::memcpy(path, p, std::strlen(p) + 1);
  return 0;
}

int fcp_host_last_error(void) {
  return t_last_exchange;
}

void fcp_host_release_connections(void) {
  if (tl_cache_state != 1)
    return;
  for (Conn &c : tl_cache.slots)
    closeConn(&c);
}

}  // extern "C"
