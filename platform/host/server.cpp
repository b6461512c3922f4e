// SPDX-License-Identifier: Apache-2.0
// Server side of the local IPC: a daemon takes a module name on (node,
// switch) and answers requests. One thread runs an epoll loop over every
// connection, so an idle client costs a descriptor and a small record, not
// a thread; a delayed answer waits on a timer, so it delays no other
// client. Connections are capped in all and per user, with a reserve for
// root's clients; a newcomer beyond a cap takes the place of a connection of
// the user that holds the most, idle or not, so that no client can lock the
// others out. Replies left unread are bounded per user, and idle
// connections time out.

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fcp_host_server.h"
#include "fcp_platform.h"
#include "fcp_wire.h"
#include "host_internal.h"
#include "server_dir.h"
#include "unique_fd.h"

using namespace fcphost::detail;

namespace fcphost {
namespace {

bool fail(std::string *error, const std::string &why) {
  if (error != nullptr)
    *error = why;
  return false;
}

int64_t nowMs() {
  return monotonicNs() / 1000000;
}

// Descriptors kept free of connections for the listener, the loop and
// whatever else the daemon opens.
constexpr size_t kReservedDescriptors = 64;
// Clients accepted per turn of the loop, so that a flood of newcomers does
// not keep requests of those already connected waiting.
constexpr int kAcceptBurst = 64;
// How long accepting pauses when descriptors or memory run out and no idle
// connection can give way.
constexpr int64_t kAcceptPauseMs = 100;
// A client that leaves its replies unread this long is dropped.
constexpr int64_t kSendTimeoutMs = 30000;
// Idle connections passed over at most when one gives way, because a
// request has just arrived on them.
constexpr int kIdleTries = 8;
// The send buffer a reply asks for is rounded up to this, so that replies
// of similar sizes do not each change it.
constexpr size_t kSendBufferStep = 4096;
// Complaints to standard error: at most kLogBurst a window, then a count.
constexpr int64_t kLogWindowMs = 1000;
constexpr int kLogBurst = 10;

// Complaints about clients are what a hostile client controls, so they are
// rate-limited; what was held back is counted in the next line that goes out.
class Complaints {
 public:
  explicit Complaints(const std::string &path) : path_(path) {}
  [[gnu::format(printf, 3, 4)]] void say(int64_t now, const char *fmt, ...) {
    roll(now);
    if (said_ >= kLogBurst) {
      ++suppressed_;
      return;
    }
    ++said_;
    char line[400];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    logError("%s: %s", path_.c_str(), line);
  }
  // Reports what the window held back once it has ended.
  void roll(int64_t now) {
    if (now - window_start_ < kLogWindowMs)
      return;
    flush();
    window_start_ = now;
    said_ = 0;
  }
  void flush() {
    if (suppressed_ == 0)
      return;
    logError("%s: %lu similar messages suppressed", path_.c_str(), suppressed_);
    suppressed_ = 0;
  }
  // When roll() next has something to report, or -1.
  int64_t due() const { return suppressed_ > 0 ? window_start_ + kLogWindowMs : -1; }

 private:
  const std::string &path_;
  int64_t window_start_ = INT64_MIN / 2;
  int said_ = 0;
  unsigned long suppressed_ = 0;
};

// Threads connections through one of the server's orders (idle, unread,
// delayed; of the server or of a user) without allocating.
struct Connection;
struct Link {
  Connection *prev = nullptr;
  Connection *next = nullptr;
  bool linked = false;
};

class List {
 public:
  explicit List(Link Connection::*link) : link_(link) {}
  Connection *oldest() const { return head_; }
  Connection *newer(const Connection *c) const;
  size_t size() const { return size_; }
  void pushNewest(Connection *c);
  void remove(Connection *c);

 private:
  Link Connection::*link_;
  Connection *head_ = nullptr;
  Connection *tail_ = nullptr;
  size_t size_ = 0;
};

struct Peer;
using TimerMap = std::multimap<int64_t, uint64_t>;

struct Connection {
  enum class State {
    Idle,     // reading requests
    Delayed,  // holding a response until its delay ends
    Sending,  // a reply waits for room in the socket
  };
  uint64_t id = 0;
  UniqueFd fd;
  pid_t pid = 0;
  uid_t uid = 0;
  Peer *peer = nullptr;
  State state = State::Idle;
  int64_t idle_since = 0;
  Link all_link;   // the server's idle connections
  Link peer_link;  // the user's connections in this state
  Link held_link;  // the user's connections holding reply bytes
  bool timed = false;
  TimerMap::iterator timer;
  uint32_t seq = 0;  // of the request being answered
  // Delayed, Sending: the reply held, its buffer taken from the server's.
  Response pending;
  // Sending: the packet's head (reply header, an encoded reply's message
  // header), sent before pending.body.
  uint8_t head[kReplyHeaderSize + kEncodedOverhead] = {};
  size_t head_len = 0;
  // Reply bytes counted against the user: at most what was last measured
  // unread plus every reply sent since (a bound, refreshed from the kernel
  // only when the user's total passes the cap).
  size_t held = 0;
  int sndbuf = 0;  // SO_SNDBUF last asked for
};

// What one user's clients hold.
struct Peer {
  size_t count = 0;  // connections, and one while a newcomer is placed
  size_t held = 0;   // the sum of its connections' held
  List idle{&Connection::peer_link};
  List sending{&Connection::peer_link};
  List delayed{&Connection::peer_link};
  List holding{&Connection::held_link};  // in the order they began to hold
  List *of(Connection::State state) {
    switch (state) {
      case Connection::State::Idle:
        return &idle;
      case Connection::State::Delayed:
        return &delayed;
      case Connection::State::Sending:
        return &sending;
    }
    return &idle;
  }
};

void List::pushNewest(Connection *c) {
  Link &l = c->*link_;
  if (l.linked)
    remove(c);
  l.prev = tail_;
  l.next = nullptr;
  l.linked = true;
  if (tail_ != nullptr)
    (tail_->*link_).next = c;
  else
    head_ = c;
  tail_ = c;
  ++size_;
}

Connection *List::newer(const Connection *c) const {
  return (c->*link_).next;
}

void List::remove(Connection *c) {
  Link &l = c->*link_;
  if (!l.linked)
    return;
  if (l.prev != nullptr)
    (l.prev->*link_).next = l.next;
  else
    head_ = l.next;
  if (l.next != nullptr)
    (l.next->*link_).prev = l.prev;
  else
    tail_ = l.prev;
  l = Link();
  --size_;
}

// epoll data of the two descriptors that are not connections.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;

// Bytes the kernel still holds of what was sent on fd, unread by the peer.
size_t unreadBytes(int fd) {
  int n = 0;
  if (ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0)
    return 0;
  return static_cast<size_t>(n);
}

// True when a request waits unread on c: it is about to be busy, not idle.
bool requestWaiting(const Connection *c) {
  uint8_t byte;
  return recv(c->fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

class ServerImpl final : public Server {
 public:
  using Buffer = std::unique_ptr<uint8_t, decltype(&std::free)>;
  // Room for the largest request a client may send, plus one byte so that
  // an oversized one shows as truncated.
  static constexpr size_t kBufferSize = kRequestHeaderSize + kMaxRequestBody + 1;

  ServerImpl(std::string path, UniqueFd dir_fd, DirEntry sock, DirEntry lock, UniqueFd listen_fd,
             UniqueFd lock_fd, UniqueFd wake_read, UniqueFd wake_write, UniqueFd epoll_fd,
             dev_t dev, ino_t ino, const ServerLimits &limits, Handler handler, Buffer buffer)
      : path_(std::move(path)),
        dir_fd_(std::move(dir_fd)),
        sock_(std::move(sock)),
        lock_(std::move(lock)),
        listen_fd_(std::move(listen_fd)),
        lock_fd_(std::move(lock_fd)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        epoll_fd_(std::move(epoll_fd)),
        dev_(dev),
        ino_(ino),
        limits_(limits),
        served_uid_(geteuid()),
        handler_(std::move(handler)),
        complaints_(path_),
        buffer_(std::move(buffer)),
        all_idle_(&Connection::all_link) {}

  ~ServerImpl() override {
    closeAll();
    closeListener();
  }

  void run() override;
  void stop() override {
    stopping_.store(true);
    char byte = 1;
    // Never drained: once written, every wait on wake_read_ sees it.
    ssize_t ignored = write(wake_write_.get(), &byte, 1);
    (void)ignored;
  }
  const std::string &path() const override { return path_; }

 private:
  void acceptSome(int64_t now);
  void place(UniqueFd fd, const ucred &cred, int64_t now);
  size_t capOf(uid_t uid) const;
  bool makeRoom(int64_t now, uid_t uid, Peer *peer);
  Peer *holdingMost(const Peer *newcomer);
  bool giveWay(Peer *peer, int64_t now);
  void onEvent(Connection *c, uint32_t events, int64_t now);
  void readRequest(Connection *c, int64_t now);
  bool handleRequest(Connection *c, const uint8_t *packet, size_t len, int64_t now);
  bool act(Connection *c, Response &response, int64_t now);
  bool sendReply(Connection *c, Response &response, int64_t now);
  size_t packetSize(const Connection *c) const;
  void keep(Connection *c, Response &response);
  void release(Connection *c);
  bool boundHeld(Connection *c, int64_t now);
  bool trySend(Connection *c, const std::vector<uint8_t> &body, int64_t now);
  void setHeld(Connection *c, size_t bytes);
  void expireTimers(int64_t now);
  void expireIdle(int64_t now);
  int waitMs(int64_t now) const;
  bool setState(Connection *c, Connection::State state, int64_t now);
  bool watch(Connection *c, uint32_t events);
  bool armTimer(Connection *c, int64_t deadline);
  void disarmTimer(Connection *c);
  void closeConnection(Connection *c);
  void closeAll();
  void closeListener();

  const std::string path_;
  UniqueFd dir_fd_;
  const DirEntry sock_;
  const DirEntry lock_;
  UniqueFd listen_fd_;
  UniqueFd lock_fd_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  UniqueFd epoll_fd_;
  const dev_t dev_;
  const ino_t ino_;
  const ServerLimits limits_;
  const uid_t served_uid_;
  Handler handler_;
  Complaints complaints_;
  std::atomic<bool> stopping_{false};
  // Shared by every connection: the loop reads one packet at a time and
  // copies out only what arrived.
  Buffer buffer_;
  // What the handler is given, reused from request to request so that
  // serving one allocates nothing once the buffers have grown to the sizes
  // in use: the request (its body copied from buffer_) and the reply it
  // writes. A reply that cannot go out at once (delayed, or the socket
  // full) moves to its connection with the reply buffer, which returns
  // once the reply is sent.
  Request request_;
  Response reply_;
  uint64_t next_id_ = kWakeId + 1;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  // Only the served user and root are let in: two entries at most.
  std::map<uid_t, Peer> peers_;
  List all_idle_;
  TimerMap timers_;
  int64_t accept_paused_until_ = -1;
};

void ServerImpl::run() {
  epoll_event events[64];
  while (!stopping_.load()) {
    int64_t now = nowMs();
    int n = epoll_wait(epoll_fd_.get(), events, 64, waitMs(now));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      logError("%s: epoll_wait: %s", path_.c_str(), std::strerror(errno));
      break;
    }
    now = nowMs();
    bool accept_ready = false;
    for (int i = 0; i < n && !stopping_.load(); ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId)
        break;
      if (id == kListenerId) {
        accept_ready = true;
        continue;
      }
      // A connection closed earlier in this batch is simply not found.
      auto it = connections_.find(id);
      if (it != connections_.end())
        onEvent(it->second.get(), events[i].events, now);
    }
    if (stopping_.load())
      break;
    expireTimers(now);
    expireIdle(now);
    if (accept_paused_until_ >= 0 && now >= accept_paused_until_) {
      accept_paused_until_ = -1;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerId;
      epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, listen_fd_.get(), &ev);
    }
    if (accept_ready)
      acceptSome(now);
    complaints_.roll(now);
  }
  // New clients should find no daemon rather than wait on a backlog, and
  // pending requests end now rather than when their delays would.
  closeListener();
  closeAll();
  complaints_.flush();
}

int ServerImpl::waitMs(int64_t now) const {
  int64_t next = -1;
  auto earliest = [&next](int64_t t) {
    if (t >= 0 && (next < 0 || t < next))
      next = t;
  };
  if (!timers_.empty())
    earliest(timers_.begin()->first);
  if (limits_.idle_timeout_ms > 0 && all_idle_.oldest() != nullptr)
    earliest(all_idle_.oldest()->idle_since + limits_.idle_timeout_ms);
  earliest(accept_paused_until_);
  earliest(complaints_.due());
  if (next < 0)
    return -1;
  int64_t wait = next - now;
  if (wait < 0)
    return 0;
  return wait > 60000 ? 60000 : static_cast<int>(wait) + 1;
}

void ServerImpl::acceptSome(int64_t now) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // A connection of the user holding the most gives way, or else
        // accepting stops for a moment rather than spin on the listener.
        Peer *most = holdingMost(nullptr);
        if (most != nullptr && giveWay(most, now))
          continue;
        complaints_.say(now, "accept: %s", std::strerror(err));
        epoll_event ev{};
        ev.data.u64 = kListenerId;
        epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, listen_fd_.get(), &ev);
        accept_paused_until_ = now + kAcceptPauseMs;
      } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
        complaints_.say(now, "accept: %s", std::strerror(err));
      }
      return;
    }
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
      complaints_.say(now, "dropped a client whose credentials cannot be read");
      continue;
    }
    if (cred.uid != served_uid_ && cred.uid != 0) {
      complaints_.say(now, "refused peer pid %ld uid %lu (serving uid %lu only, or root)",
                      static_cast<long>(cred.pid), static_cast<unsigned long>(cred.uid),
                      static_cast<unsigned long>(served_uid_));
      continue;
    }
    place(std::move(fd), cred, now);
  }
}

void ServerImpl::place(UniqueFd fd, const ucred &cred, int64_t now) {
  Peer *peer = nullptr;
  try {
    peer = &peers_[cred.uid];
    ++peer->count;  // keeps the entry while room is made
    if (!makeRoom(now, cred.uid, peer)) {
      if (--peer->count == 0)
        peers_.erase(cred.uid);
      return;
    }
    auto conn = std::make_unique<Connection>();
    Connection *c = conn.get();
    c->id = next_id_++;
    c->pid = cred.pid;
    c->uid = cred.uid;
    c->peer = peer;
    c->fd = std::move(fd);
    connections_.emplace(c->id, std::move(conn));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = c->id;
    if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) != 0) {
      complaints_.say(now, "epoll_ctl: %s", std::strerror(errno));
      closeConnection(c);
      return;
    }
    c->idle_since = now;
    all_idle_.pushNewest(c);
    peer->idle.pushNewest(c);
  } catch (const std::bad_alloc &) {
    complaints_.say(now, "no memory for a client; dropped");
    if (peer != nullptr && --peer->count == 0)
      peers_.erase(cred.uid);
  }
}

// Connections uid may hold: its own cap, and for a user other than root
// all but root's reserve.
size_t ServerImpl::capOf(uid_t uid) const {
  size_t cap = limits_.max_per_peer > 0 && limits_.max_per_peer < limits_.max_connections
                   ? limits_.max_per_peer
                   : limits_.max_connections;
  if (uid == 0 || served_uid_ == 0)
    return cap;
  size_t reserve = limits_.root_reserve > 0 ? limits_.root_reserve : limits_.max_connections / 16;
  if (reserve == 0)
    reserve = 1;
  if (reserve >= limits_.max_connections)
    reserve = limits_.max_connections - 1;
  size_t left = limits_.max_connections - reserve;
  return cap < left ? cap : left;
}

// Makes room for one more connection of uid (counted in peer already)
// under both caps; false when nothing can give way.
bool ServerImpl::makeRoom(int64_t now, uid_t uid, Peer *peer) {
  if (peer->count > capOf(uid) && !giveWay(peer, now)) {
    complaints_.say(now, "refused a client of uid %lu: %zu connections of its user",
                    static_cast<unsigned long>(uid), peer->count - 1);
    return false;
  }
  if (connections_.size() >= limits_.max_connections) {
    Peer *most = holdingMost(peer);
    if (most == nullptr || !giveWay(most, now)) {
      complaints_.say(now, "refused a client: %zu connections", connections_.size());
      return false;
    }
  }
  return true;
}

// The user whose clients hold the most connections (newcomer's not counted).
Peer *ServerImpl::holdingMost(const Peer *newcomer) {
  Peer *most = nullptr;
  size_t most_count = 0;
  for (auto &entry : peers_) {
    Peer &p = entry.second;
    size_t count = &p == newcomer ? p.count - 1 : p.count;
    if (count > most_count) {
      most = &p;
      most_count = count;
    }
  }
  return most;
}

// Closes one connection of peer to make room: the one idle longest (passing
// over a few whose request has just arrived), else the one whose reply has
// waited unread longest (its client is not reading), else the one delayed
// longest. False when peer has none.
bool ServerImpl::giveWay(Peer *peer, int64_t now) {
  for (int tries = 0; tries < kIdleTries; ++tries) {
    Connection *c = peer->idle.oldest();
    if (c == nullptr)
      break;
    if (!requestWaiting(c)) {
      closeConnection(c);
      return true;
    }
    setState(c, Connection::State::Idle, now);  // now the newest
  }
  Connection *c = peer->sending.oldest();
  if (c == nullptr)
    c = peer->delayed.oldest();
  if (c == nullptr)
    c = peer->idle.oldest();
  if (c == nullptr)
    return false;
  complaints_.say(now, "closed a busy connection of pid %ld uid %lu to make room",
                  static_cast<long>(c->pid), static_cast<unsigned long>(c->uid));
  closeConnection(c);
  return true;
}

void ServerImpl::onEvent(Connection *c, uint32_t events, int64_t now) {
  switch (c->state) {
    case Connection::State::Idle:
      if ((events & EPOLLIN) != 0)
        readRequest(c, now);  // a request sent before a hang-up is still answered
      else if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        closeConnection(c);
      return;
    case Connection::State::Delayed:
      // A client that hangs up meanwhile ends the connection there.
      if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        closeConnection(c);
      return;
    case Connection::State::Sending:
      if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 ||
          ((events & EPOLLOUT) != 0 && !trySend(c, c->pending.body, now)))
        closeConnection(c);
      else if (c->state != Connection::State::Sending)
        release(c);
      return;
  }
}

void ServerImpl::readRequest(Connection *c, int64_t now) {
  ssize_t n;
  while ((n = recv(c->fd.get(), buffer_.get(), kBufferSize, MSG_TRUNC | MSG_DONTWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return;
  if (n <= 0) {
    closeConnection(c);  // the client left
    return;
  }
  if (static_cast<size_t>(n) >= kBufferSize) {
    complaints_.say(now, "pid %ld sent an oversized request; dropped", static_cast<long>(c->pid));
    closeConnection(c);
    return;
  }
  if (!handleRequest(c, buffer_.get(), static_cast<size_t>(n), now))
    closeConnection(c);
}
bool ServerImpl::handleRequest(Connection *c, const uint8_t *packet, size_t len, int64_t now) {
  if (len < kRequestHeaderSize || fcp_wire::load32(packet, 0) != kRequestMagic ||
      fcp_wire::load16(packet, 4) != kFrameVersion ||
      fcp_wire::load32(packet, 20) != len - kRequestHeaderSize) {
    complaints_.say(now, "pid %ld sent a malformed request; dropped", static_cast<long>(c->pid));
    return false;
  }
  uint16_t kind = fcp_wire::load16(packet, 6);
  c->seq = fcp_wire::load32(packet, 16);
  const uint8_t *body = packet + kRequestHeaderSize;
  size_t body_len = len - kRequestHeaderSize;
  MsgView view;
  if (kind == kKindEncoded && !parseMessage(body, body_len, true, &view)) {
    complaints_.say(now, "pid %ld sent a malformed encoded request; dropped",
                    static_cast<long>(c->pid));
    return false;
  }
  if (kind != kKindFixed && kind != kKindEncoded) {
    complaints_.say(now, "pid %ld sent a request of unknown kind %u; dropped",
                    static_cast<long>(c->pid), static_cast<unsigned>(kind));
    return false;
  }
  Response &response = reply_;
  try {
    Request &request = request_;
    request.opcode = fcp_wire::loadS32(packet, 8);
    request.capacity = fcp_wire::load32(packet, 12);
    request.peer_pid = c->pid;
    request.peer_uid = c->uid;
    if (kind == kKindFixed) {
      request.encoded = false;
      request.body.assign(body, body + body_len);
    } else {
      request.encoded = true;
      request.capacity = 0;
      request.body.assign(body + view.first_offset, body + view.first_offset + view.first_length);
    }
    response.kind = Response::Kind::Reply;
    response.body.clear();  // keeps its room
    response.encode = false;
    response.delay_ms = 0;
    handler_(request, response);
  } catch (const std::bad_alloc &) {
    // This client loses its connection; the others are served on.
    complaints_.say(now, "no memory for a request of %zu bytes from pid %ld; dropped", len,
                    static_cast<long>(c->pid));
    return false;
  } catch (const std::exception &e) {
    complaints_.say(now, "handler failed on opcode %d: %s", fcp_wire::loadS32(packet, 8), e.what());
    return false;
  } catch (...) {
    complaints_.say(now, "handler failed on opcode %d", fcp_wire::loadS32(packet, 8));
    return false;
  }
  if (response.delay_ms > 0) {
    keep(c, response);
    int64_t deadline = now + c->pending.delay_ms;
    return setState(c, Connection::State::Delayed, now) && armTimer(c, deadline);
  }
  return act(c, response, now);
}

// c holds response (the server's reply) until it can act on it: the
// buffer goes with it, and the server takes c's empty one meanwhile.
void ServerImpl::keep(Connection *c, Response &response) {
  if (&response == &c->pending)
    return;
  c->pending.kind = response.kind;
  c->pending.encode = response.encode;
  c->pending.delay_ms = response.delay_ms;
  c->pending.body.swap(response.body);
}

// c's held reply is done with: the larger of its buffer and the server's
// stays with the server, the other is freed.
void ServerImpl::release(Connection *c) {
  if (c->pending.body.capacity() > reply_.body.capacity())
    reply_.body.swap(c->pending.body);
  std::vector<uint8_t>().swap(c->pending.body);
  c->pending = Response();
}

// Does what the response asks, its delay over; false to close.
bool ServerImpl::act(Connection *c, Response &response, int64_t now) {
  switch (response.kind) {
    case Response::Kind::Reply:
      return sendReply(c, response, now);
    case Response::Kind::NoReply:
      return setState(c, Connection::State::Idle, now);
    case Response::Kind::Close:
      return false;
  }
  return false;
}

// The packet being sent on c: its head and its body.
size_t ServerImpl::packetSize(const Connection *c) const {
  if (c->head_len == 0)
    return 0;
  // An idle connection is answering the request just read, from the
  // server's reply; a delayed or sending one, from the reply it holds.
  const Response &r = c->state == Connection::State::Idle ? reply_ : c->pending;
  return c->head_len + r.body.size();
}

// Sends response on c: the reply header and, for an encoded reply, the
// message around the body are written into c's head; the body goes out
// from where the handler wrote it.
bool ServerImpl::sendReply(Connection *c, Response &response, int64_t now) {
  size_t body_len = response.body.size();
  uint8_t *h = c->head;
  fcp_wire::store32(h, 0, kReplyMagic);
  fcp_wire::store32(h, 4, c->seq);
  c->head_len = kReplyHeaderSize;
  if (response.encode) {
    if (body_len > kMsgMaxSize - kEncodedOverhead) {
      complaints_.say(now, "cannot build a reply: payload of %zu bytes too large", body_len);
      c->head_len = 0;
      return false;
    }
    uint8_t *m = h + kReplyHeaderSize;
    std::memset(m, 0, kMsgHeaderSize);
    fcp_wire::store32(m, kMsgOffMagic, kMsgMagic);
    fcp_wire::store32(m, kMsgOffVersion, kMsgVersion);
    fcp_wire::store32(m, kMsgOffTotal, static_cast<uint32_t>(kEncodedOverhead + body_len));
    fcp_wire::store32(m, kMsgOffCount, 1);
    fcp_wire::store32(m, kMsgHeaderSize, static_cast<uint32_t>(body_len));
    c->head_len += kEncodedOverhead;
  }
  size_t packet = c->head_len + body_len;
  if (!boundHeld(c, now))
    return false;
  // A reply goes out as one packet, which the send buffer must hold whole;
  // asked for that and no more (the kernel doubles what is asked), a
  // client that does not read holds one reply in the kernel, not dozens.
  size_t want = (packet / 2 + 64 + kSendBufferStep - 1) / kSendBufferStep * kSendBufferStep;
  int sndbuf = want > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(want);
  if (sndbuf != c->sndbuf &&
      setsockopt(c->fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) == 0)
    c->sndbuf = sndbuf;
  if (!trySend(c, response.body, now))
    return false;
  // Still sending: c keeps the reply until its socket has room.
  if (c->state == Connection::State::Sending)
    keep(c, response);
  else if (&response == &c->pending)
    release(c);
  return true;
}

// Counts what c holds now (the reply it is about to send, what its client
// has not read) against its user and keeps the user's total under the cap:
// the connection that has held unread replies longest is closed, which may
// be c itself. False when c is to close.
bool ServerImpl::boundHeld(Connection *c, int64_t now) {
  Peer *peer = c->peer;
  // The bounds only grow between measurements: a client in steady use costs
  // the kernel a question once every cap's worth of replies, not once a
  // reply.
  setHeld(c, c->held + packetSize(c));
  if (limits_.max_queued_per_peer == 0 || peer->held <= limits_.max_queued_per_peer)
    return true;
  // What the user's clients really left unread, and the replies waiting to go.
  for (Connection *h = peer->holding.oldest(); h != nullptr;) {
    Connection *newer = peer->holding.newer(h);
    setHeld(h, unreadBytes(h->fd.get()) + packetSize(h));
    h = newer;
  }
  // Each turn takes one connection off the list of those holding bytes.
  while (peer->held > limits_.max_queued_per_peer) {
    Connection *h = peer->holding.oldest();
    if (h == nullptr || (h == c && peer->holding.size() == 1))
      return true;  // a reply larger than the cap, and nothing else held
    complaints_.say(now, "pid %ld uid %lu left %zu bytes of replies unread, its user %zu; dropped",
                    static_cast<long>(h->pid), static_cast<unsigned long>(h->uid), h->held,
                    peer->held);
    if (h == c)
      return false;
    closeConnection(h);
  }
  return true;
}

void ServerImpl::setHeld(Connection *c, size_t bytes) {
  Peer *peer = c->peer;
  peer->held = peer->held - c->held + bytes;
  if (c->held == 0 && bytes > 0)
    peer->holding.pushNewest(c);
  else if (c->held > 0 && bytes == 0)
    peer->holding.remove(c);
  c->held = bytes;
}

// Sends c's head and body as one packet, or waits for room without holding
// up others; false to close.
bool ServerImpl::trySend(Connection *c, const std::vector<uint8_t> &body, int64_t now) {
  iovec iov[2];
  iov[0].iov_base = c->head;
  iov[0].iov_len = c->head_len;
  iov[1].iov_base = const_cast<uint8_t *>(body.data());
  iov[1].iov_len = body.size();
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = iov;
  m.msg_iovlen = body.empty() ? 1 : 2;
  for (;;) {
    ssize_t r = sendmsg(c->fd.get(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      c->head_len = 0;  // what was sent stays in c's bound
      disarmTimer(c);
      return setState(c, Connection::State::Idle, now);
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (c->state == Connection::State::Sending)
        return true;
      return setState(c, Connection::State::Sending, now) && armTimer(c, now + kSendTimeoutMs);
    }
    if (errno == EMSGSIZE)
      complaints_.say(now, "reply of %zu bytes too large to send",
                      c->head_len - kReplyHeaderSize + body.size());
    return false;
  }
}

bool ServerImpl::watch(Connection *c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c->id;
  return epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, c->fd.get(), &ev) == 0;
}

// Moves c to state. An idle connection that was just served (or passed
// over) becomes the newest idle one: its idle time starts again. False
// when the descriptor cannot be watched.
bool ServerImpl::setState(Connection *c, Connection::State state, int64_t now) {
  if (c->state != state) {
    uint32_t events = EPOLLRDHUP;
    if (state == Connection::State::Idle)
      events |= EPOLLIN;
    else if (state == Connection::State::Sending)
      events |= EPOLLOUT;
    if (!watch(c, events))
      return false;
    c->peer->of(c->state)->remove(c);
    if (c->state == Connection::State::Idle)
      all_idle_.remove(c);
    c->state = state;
  }
  if (state == Connection::State::Idle) {
    c->idle_since = now;
    all_idle_.pushNewest(c);
    c->peer->idle.pushNewest(c);
  } else if (!c->peer_link.linked) {
    c->peer->of(state)->pushNewest(c);  // busy since now
  }
  return true;
}

bool ServerImpl::armTimer(Connection *c, int64_t deadline) {
  try {
    c->timer = timers_.emplace(deadline, c->id);
    c->timed = true;
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

void ServerImpl::disarmTimer(Connection *c) {
  if (c->timed) {
    timers_.erase(c->timer);
    c->timed = false;
  }
}

void ServerImpl::expireTimers(int64_t now) {
  // Timers armed meanwhile wait for the next turn.
  for (size_t due = timers_.size(); due > 0 && !stopping_.load(); --due) {
    if (timers_.empty() || timers_.begin()->first > now)
      break;
    auto it = connections_.find(timers_.begin()->second);
    timers_.erase(timers_.begin());
    if (it == connections_.end())
      continue;
    Connection *c = it->second.get();
    c->timed = false;
    if (c->state == Connection::State::Delayed) {
      if (!act(c, c->pending, now))
        closeConnection(c);
      else if (c->state == Connection::State::Idle)
        release(c);
    } else {
      complaints_.say(now, "pid %ld left its reply unread; dropped", static_cast<long>(c->pid));
      closeConnection(c);
    }
  }
}

void ServerImpl::expireIdle(int64_t now) {
  if (limits_.idle_timeout_ms == 0)
    return;
  // Each idle connection is looked at once at most: one whose request has
  // arrived is served on its event instead, and goes to the back.
  for (size_t left = all_idle_.size(); left > 0; --left) {
    Connection *c = all_idle_.oldest();
    if (c == nullptr || now - c->idle_since < static_cast<int64_t>(limits_.idle_timeout_ms))
      break;
    if (requestWaiting(c))
      setState(c, Connection::State::Idle, now);
    else
      closeConnection(c);
  }
}

void ServerImpl::closeConnection(Connection *c) {
  all_idle_.remove(c);
  c->peer->of(c->state)->remove(c);
  setHeld(c, 0);
  disarmTimer(c);
  if (--c->peer->count == 0)
    peers_.erase(c->uid);
  // Closing the descriptor takes it out of the epoll set.
  connections_.erase(c->id);
}

void ServerImpl::closeAll() {
  timers_.clear();
  connections_.clear();
  peers_.clear();
  all_idle_ = List(&Connection::all_link);
}

void ServerImpl::closeListener() {
  if (!listen_fd_)
    return;
  listen_fd_.reset();
  // Remove the socket only if it is still ours, not a successor's.
  struct stat st;
  if (sock_.status(&st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    sock_.unlink();
  lock_.unlink();
  lock_fd_.reset();
}

// Removes the socket this listen bound if it fails before a server owns it.
class BoundPath {
 public:
  explicit BoundPath(const DirEntry &sock) : sock_(sock) {}
  ~BoundPath() {
    struct stat now;
    if (armed_ && sock_.status(&now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
      sock_.unlink();
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }
  struct stat st {};

 private:
  const DirEntry &sock_;
  bool armed_ = false;
};

// Lets go of the module's name if listen fails after claiming it.
class ClaimedName {
 public:
  ClaimedName(const DirEntry &lock, UniqueFd fd) : lock_(lock), fd_(std::move(fd)) {}
  ~ClaimedName() {
    if (fd_)
      lock_.unlink();
  }
  UniqueFd release() { return std::move(fd_); }

 private:
  const DirEntry &lock_;
  UniqueFd fd_;
};

size_t defaultMaxConnections() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return 1u << 20;
  size_t limit = static_cast<size_t>(rl.rlim_cur);
  return limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors : limit / 2 + 1;
}

}  // namespace

std::unique_ptr<Server> Server::listen(uint16_t node, uint16_t switch_num,
                                       const std::string &module, Handler handler,
                                       std::string *error) {
  return listen(node, switch_num, module, ServerLimits(), std::move(handler), error);
}

std::unique_ptr<Server> Server::listen(uint16_t node, uint16_t switch_num,
                                       const std::string &module, const ServerLimits &limits,
                                       Handler handler, std::string *error) {
  std::string path;
  if (module.size() >= FCP_IPC_MODULE_NAME_LEN ||
      !validModuleName(module.c_str(), module.size() + 1) ||
      !modulePath(node, switch_num, module.c_str(), module.size() + 1, &path)) {
    fail(error, "invalid module name \"" + module +
                    "\" (1 to 27 of A-Z a-z 0-9 _ -), or socket path too long");
    return nullptr;
  }
  if (!handler) {
    fail(error, "no handler");
    return nullptr;
  }
  const std::string dir = platformDir();
  UniqueFd dir_fd = openPlatformDir(dir, error);
  if (!dir_fd)
    return nullptr;
  // fcp.N.S.NAME.sock beside fcp.N.S.NAME.lock
  const std::string sock_name = path.substr(path.rfind('/') + 1);
  const DirEntry sock(dir_fd.get(), dir, sock_name);
  const DirEntry lock(dir_fd.get(), dir,
                      sock_name.substr(0, sock_name.size() - std::strlen(".sock")) + ".lock");
  if (!sock.addressFits()) {
    fail(error, path + ": socket path too long");
    return nullptr;
  }
  UniqueFd lock_fd = claimName(lock, sock, error);
  if (!lock_fd)
    return nullptr;
  ClaimedName claimed(lock, std::move(lock_fd));
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    fail(error, std::string("socket: ") + std::strerror(errno));
    return nullptr;
  }
  if (!bindSocket(fd.get(), sock, error))
    return nullptr;
  BoundPath bound(sock);
  if (sock.status(&bound.st) != 0) {
    fail(error, path + ": " + std::strerror(errno));
    return nullptr;
  }
  bound.arm();
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    fail(error, path + ": listen: " + std::strerror(errno));
    return nullptr;
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail(error, std::string("pipe: ") + std::strerror(errno));
    return nullptr;
  }
  UniqueFd wake_read(wake[0]), wake_write(wake[1]);
  UniqueFd epoll_fd(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd) {
    fail(error, std::string("epoll_create1: ") + std::strerror(errno));
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerId;
  bool added = epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd.get(), &ev) == 0;
  ev.data.u64 = kWakeId;
  if (!added || epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, wake_read.get(), &ev) != 0) {
    fail(error, std::string("epoll_ctl: ") + std::strerror(errno));
    return nullptr;
  }
  ServerLimits effective = limits;
  if (effective.max_connections == 0)
    effective.max_connections = defaultMaxConnections();
  ServerImpl::Buffer buffer(static_cast<uint8_t *>(std::malloc(ServerImpl::kBufferSize)),
                            &std::free);
  if (!buffer) {
    fail(error, "out of memory");
    return nullptr;
  }
  std::unique_ptr<ServerImpl> server;
  try {
    server = std::make_unique<ServerImpl>(
        path, std::move(dir_fd), sock, lock, std::move(fd), claimed.release(), std::move(wake_read),
        std::move(wake_write), std::move(epoll_fd), bound.st.st_dev, bound.st.st_ino, effective,
        std::move(handler), std::move(buffer));
  } catch (const std::bad_alloc &) {
    fail(error, "out of memory");
    return nullptr;
  }
  bound.disarm();
  return server;
}

std::vector<uint8_t> encodeMessage(const std::vector<uint8_t> &payload) {
  fcp_ipc_arg arg = {const_cast<uint8_t *>(payload.data()), static_cast<uint32_t>(payload.size())};
  fcp_ipc_args args = {&arg, 1};
  if (payload.size() > detail::kMsgMaxSize)
    throw std::length_error("fcphost::encodeMessage: payload too large");
  size_t size = detail::encodedSize(&args);
  if (size == 0)
    throw std::length_error("fcphost::encodeMessage: payload too large");
  std::vector<uint8_t> out(size);
  detail::encodeInto(&args, out.data(), size);
  return out;
}

}  // namespace fcphost
