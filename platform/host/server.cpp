// SPDX-License-Identifier: Apache-2.0
// Server side of the local IPC: a daemon takes a module name on (node,
// switch) and answers requests. One thread runs an epoll loop over every
// connection, so an idle client costs a descriptor and a small record, not
// a thread; a delayed answer waits on a timer, so it delays no other
// client. Connections are capped in all and per peer process, the one idle
// longest giving way to a newcomer, and idle ones time out.

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fcp_host_server.h"
#include "fcp_wire.h"
#include "host_internal.h"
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

// A daemon claims its module's name with an flock on a lock file beside the
// socket, held for as long as it listens, so that two starting together
// cannot both take a stale socket for theirs to replace. The holder removes
// the file as it lets go, and a claimer checks that the file it locked is
// still the one at the path; one left by a killed daemon is simply taken.
// Anything at the path but a regular file of this user is refused: opened
// without following a link and without blocking, so a FIFO cannot stall us.
UniqueFd claimName(const std::string &lock, const std::string &sock, std::string *error) {
  for (;;) {
    UniqueFd fd(open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd) {
      fail(error, lock + ": " +
                      (errno == ELOOP ? std::string("is a symbolic link; remove it")
                                      : std::string(std::strerror(errno))));
      return UniqueFd();
    }
    struct stat held, now;
    if (fstat(fd.get(), &held) != 0) {
      fail(error, lock + ": " + std::strerror(errno));
      return UniqueFd();
    }
    if (!S_ISREG(held.st_mode) || held.st_uid != geteuid()) {
      fail(error, lock + ": not a regular file of uid " + std::to_string(geteuid()) +
                      " (not made by this server); remove it");
      return UniqueFd();
    }
    int rc;
    while ((rc = flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      int err = errno;
      fail(error, err == EWOULDBLOCK ? sock + ": the module is already served"
                                     : lock + ": flock: " + std::strerror(err));
      return UniqueFd();
    }
    if (lstat(lock.c_str(), &now) == 0) {
      if (now.st_dev == held.st_dev && now.st_ino == held.st_ino)
        return fd;
    } else if (errno != ENOENT) {
      fail(error, lock + ": " + std::strerror(errno));
      return UniqueFd();
    }
    // The previous holder removed it meanwhile: claim the next one.
  }
}

// The platform directory as ssh's StrictModes would have it: made 0755 when
// missing; when present, a directory of this user or root that no one else
// can write to, unless sticky (then others cannot remove or replace our
// files). Anyone else able to write there could squat the names or swap
// the socket under running clients.
bool checkPlatformDir(const std::string &dir, std::string *error) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(error, dir + ": " + std::strerror(errno));
  struct stat st;
  if (stat(dir.c_str(), &st) != 0)
    return fail(error, dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode))
    return fail(error, dir + ": not a directory");
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return fail(error, dir + ": owned by uid " + std::to_string(st.st_uid) +
                           ", not by this user or root; refusing to serve there");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fail(error, dir + ": writable by group or others without the sticky bit; " +
                           "refusing to serve there");
  return true;
}

// Threads connections through one of the orders of idleness (of the server,
// of a peer) without allocating.
struct Connection;
struct IdleLink {
  Connection *prev = nullptr;
  Connection *next = nullptr;
  bool linked = false;
};

class IdleList {
 public:
  explicit IdleList(IdleLink Connection::*link) : link_(link) {}
  Connection *oldest() const { return head_; }
  void pushNewest(Connection *c);
  void remove(Connection *c);

 private:
  IdleLink Connection::*link_;
  Connection *head_ = nullptr;
  Connection *tail_ = nullptr;
};

struct Peer;
using PeerKey = std::pair<uid_t, pid_t>;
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
  IdleLink all_link;
  IdleLink peer_link;
  bool timed = false;
  TimerMap::iterator timer;
  uint32_t seq = 0;          // of the request being answered
  Response pending;          // Delayed
  std::vector<uint8_t> out;  // Sending: the whole packet
};

struct Peer {
  Peer() : idle(&Connection::peer_link) {}
  size_t count = 0;  // connections, and one while a newcomer is placed
  IdleList idle;
};

void IdleList::pushNewest(Connection *c) {
  IdleLink &l = c->*link_;
  l.prev = tail_;
  l.next = nullptr;
  l.linked = true;
  if (tail_ != nullptr)
    (tail_->*link_).next = c;
  else
    head_ = c;
  tail_ = c;
}

void IdleList::remove(Connection *c) {
  IdleLink &l = c->*link_;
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
  l = IdleLink();
}

// epoll data of the two descriptors that are not connections.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;

class ServerImpl final : public Server {
 public:
  using Buffer = std::unique_ptr<uint8_t, decltype(&std::free)>;
  // Room for the largest request a client may send, plus one byte so that
  // an oversized one shows as truncated.
  static constexpr size_t kBufferSize = kRequestHeaderSize + kMaxRequestBody + 1;

  ServerImpl(std::string path, UniqueFd listen_fd, std::string lock_path, UniqueFd lock_fd,
             UniqueFd wake_read, UniqueFd wake_write, UniqueFd epoll_fd, dev_t dev, ino_t ino,
             const ServerLimits &limits, Handler handler, Buffer buffer)
      : path_(std::move(path)),
        listen_fd_(std::move(listen_fd)),
        lock_path_(std::move(lock_path)),
        lock_fd_(std::move(lock_fd)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        epoll_fd_(std::move(epoll_fd)),
        dev_(dev),
        ino_(ino),
        limits_(limits),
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
  bool makeRoom(int64_t now, Peer *peer);
  bool closeIdlest(IdleList *list, int64_t now);
  void onEvent(Connection *c, uint32_t events, int64_t now);
  void readRequest(Connection *c, int64_t now);
  bool handleRequest(Connection *c, const uint8_t *packet, size_t len, int64_t now);
  bool act(Connection *c, Response &response, int64_t now);
  bool sendReply(Connection *c, const Response &response, int64_t now);
  bool trySend(Connection *c, int64_t now);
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
  UniqueFd listen_fd_;
  const std::string lock_path_;
  UniqueFd lock_fd_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  UniqueFd epoll_fd_;
  const dev_t dev_;
  const ino_t ino_;
  const ServerLimits limits_;
  Handler handler_;
  Complaints complaints_;
  std::atomic<bool> stopping_{false};
  // Shared by every connection: the loop reads one packet at a time and
  // copies out only what arrived.
  Buffer buffer_;
  uint64_t next_id_ = kWakeId + 1;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<PeerKey, Peer> peers_;
  IdleList all_idle_;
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
        // Let the connection idle longest give way, or else stop accepting
        // for a moment rather than spin on the listener.
        if (closeIdlest(&all_idle_, now))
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
    if (cred.uid != geteuid() && cred.uid != 0) {
      complaints_.say(now, "refused peer pid %ld uid %lu (serving uid %lu only, or root)",
                      static_cast<long>(cred.pid), static_cast<unsigned long>(cred.uid),
                      static_cast<unsigned long>(geteuid()));
      continue;
    }
    // A reply goes out as one packet, which the send buffer must hold whole.
    // The kernel allocates as packets are queued, not for the room offered.
    int sndbuf = 1024 * 1024;
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    const PeerKey key(cred.uid, cred.pid);
    Peer *peer = nullptr;
    try {
      peer = &peers_[key];
      ++peer->count;  // keeps the entry while room is made
      if (!makeRoom(now, peer)) {
        if (--peer->count == 0)
          peers_.erase(key);
        continue;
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
        continue;
      }
      c->idle_since = now;
      all_idle_.pushNewest(c);
      peer->idle.pushNewest(c);
    } catch (const std::bad_alloc &) {
      complaints_.say(now, "no memory for a client; dropped");
      if (peer != nullptr && --peer->count == 0)
        peers_.erase(key);
    }
  }
}

// Makes room for one more connection of peer under both caps; false when a
// cap is reached and nothing there is idle.
bool ServerImpl::makeRoom(int64_t now, Peer *peer) {
  if (limits_.max_per_peer > 0 && peer->count > limits_.max_per_peer &&
      !closeIdlest(&peer->idle, now)) {
    complaints_.say(now, "refused a client: its process holds %zu busy connections",
                    peer->count - 1);
    return false;
  }
  if (connections_.size() >= limits_.max_connections && !closeIdlest(&all_idle_, now)) {
    complaints_.say(now, "refused a client: %zu connections, none idle", connections_.size());
    return false;
  }
  return true;
}

// True when a request waits unread on c: it is about to be busy, not idle.
bool requestWaiting(const Connection *c) {
  uint8_t byte;
  return recv(c->fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// Closes the connection of list idle longest, passing over (a few) whose
// request has arrived but not been read yet; false when none is closed.
bool ServerImpl::closeIdlest(IdleList *list, int64_t now) {
  for (int tries = 0; tries < 8; ++tries) {
    Connection *c = list->oldest();
    if (c == nullptr)
      return false;
    if (!requestWaiting(c)) {
      closeConnection(c);
      return true;
    }
    setState(c, Connection::State::Idle, now);  // now the newest
  }
  return false;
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
          ((events & EPOLLOUT) != 0 && !trySend(c, now)))
        closeConnection(c);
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
  Response response;
  try {
    Request request;
    request.opcode = fcp_wire::loadS32(packet, 8);
    request.capacity = fcp_wire::load32(packet, 12);
    request.peer_pid = c->pid;
    request.peer_uid = c->uid;
    if (kind == kKindFixed) {
      request.body.assign(body, body + body_len);
    } else {
      request.encoded = true;
      request.capacity = 0;
      request.body.assign(body + view.first_offset, body + view.first_offset + view.first_length);
    }
    response = handler_(request);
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
    c->pending = std::move(response);
    int64_t deadline = now + c->pending.delay_ms;
    return setState(c, Connection::State::Delayed, now) && armTimer(c, deadline);
  }
  return act(c, response, now);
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

bool ServerImpl::sendReply(Connection *c, const Response &response, int64_t now) {
  try {
    std::vector<uint8_t> encoded;
    const std::vector<uint8_t> *body = &response.body;
    if (response.encode) {
      encoded = encodeMessage(response.body);
      body = &encoded;
    }
    c->out.resize(kReplyHeaderSize + body->size());
    fcp_wire::store32(c->out.data(), 0, kReplyMagic);
    fcp_wire::store32(c->out.data(), 4, c->seq);
    if (!body->empty())
      std::memcpy(c->out.data() + kReplyHeaderSize, body->data(), body->size());
  } catch (const std::exception &e) {
    complaints_.say(now, "cannot build a reply: %s", e.what());
    return false;
  }
  return trySend(c, now);
}

// Sends the packet in c->out, or waits for room without holding up others;
// false to close.
bool ServerImpl::trySend(Connection *c, int64_t now) {
  for (;;) {
    ssize_t r = send(c->fd.get(), c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      std::vector<uint8_t>().swap(c->out);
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
                      c->out.size() - kReplyHeaderSize);
    return false;
  }
}

bool ServerImpl::watch(Connection *c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c->id;
  return epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, c->fd.get(), &ev) == 0;
}

// Moves c to state; an idle connection that was just served becomes the
// newest idle one. False when the descriptor cannot be watched.
bool ServerImpl::setState(Connection *c, Connection::State state, int64_t now) {
  if (c->state == state) {
    if (state == Connection::State::Idle) {
      all_idle_.remove(c);
      c->peer->idle.remove(c);
      c->idle_since = now;
      all_idle_.pushNewest(c);
      c->peer->idle.pushNewest(c);
    }
    return true;
  }
  uint32_t events = EPOLLRDHUP;
  if (state == Connection::State::Idle)
    events |= EPOLLIN;
  else if (state == Connection::State::Sending)
    events |= EPOLLOUT;
  if (!watch(c, events))
    return false;
  if (state == Connection::State::Idle) {
    c->idle_since = now;
    all_idle_.pushNewest(c);
    c->peer->idle.pushNewest(c);
  } else if (c->state == Connection::State::Idle) {
    all_idle_.remove(c);
    c->peer->idle.remove(c);
  }
  c->state = state;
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
  while (!timers_.empty() && timers_.begin()->first <= now && !stopping_.load()) {
    auto it = connections_.find(timers_.begin()->second);
    timers_.erase(timers_.begin());
    if (it == connections_.end())
      continue;
    Connection *c = it->second.get();
    c->timed = false;
    if (c->state == Connection::State::Delayed) {
      Response response = std::move(c->pending);
      c->pending = Response();
      if (!act(c, response, now))
        closeConnection(c);
    } else {
      complaints_.say(now, "pid %ld left its reply unread; dropped", static_cast<long>(c->pid));
      closeConnection(c);
    }
  }
}

void ServerImpl::expireIdle(int64_t now) {
  if (limits_.idle_timeout_ms == 0)
    return;
  while (Connection *c = all_idle_.oldest()) {
    if (now - c->idle_since < static_cast<int64_t>(limits_.idle_timeout_ms))
      break;
    if (requestWaiting(c))
      setState(c, Connection::State::Idle, now);  // served on its event instead
    else
      closeConnection(c);
  }
}

void ServerImpl::closeConnection(Connection *c) {
  all_idle_.remove(c);
  c->peer->idle.remove(c);
  disarmTimer(c);
  if (--c->peer->count == 0)
    peers_.erase(PeerKey(c->uid, c->pid));
  // Closing the descriptor takes it out of the epoll set.
  connections_.erase(c->id);
}

void ServerImpl::closeAll() {
  timers_.clear();
  connections_.clear();
  peers_.clear();
  all_idle_ = IdleList(&Connection::all_link);
}

void ServerImpl::closeListener() {
  if (!listen_fd_)
    return;
  listen_fd_.reset();
  // Remove the socket only if it is still ours, not a successor's.
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    unlink(path_.c_str());
  unlink(lock_path_.c_str());
  lock_fd_.reset();
}

// Binds fd to path. A socket file of this user left by a daemon that died
// is replaced; one that a live daemon answers on is not, nor anything else.
bool bindSocket(int fd, const sockaddr_un &sa, const std::string &path, std::string *error) {
  const sockaddr *addr = reinterpret_cast<const sockaddr *>(&sa);
  if (bind(fd, addr, sizeof sa) == 0)
    return true;
  if (errno != EADDRINUSE)
    return fail(error, path + ": bind: " + std::strerror(errno));
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return fail(error, path + ": exists and is not a socket");
  if (st.st_uid != geteuid())
    return fail(error, path + ": a socket of uid " + std::to_string(st.st_uid) +
                           ", not made by this server; remove it");
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe)
    return fail(error, std::string("socket: ") + std::strerror(errno));
  int rc = connect(probe.get(), addr, sizeof sa);
  int err = errno;
  probe.reset();
  if (rc == 0 || err == EAGAIN)
    return fail(error, path + ": the module is already served");
  if (err != ECONNREFUSED)
    return fail(error, path + ": connect: " + std::strerror(err));
  unlink(path.c_str());
  if (bind(fd, addr, sizeof sa) != 0)
    return fail(error, path + ": bind: " + std::strerror(errno));
  return true;
}

// Removes the socket this listen bound if it fails before a server owns it.
class BoundPath {
 public:
  explicit BoundPath(const std::string &path) : path_(path) {}
  ~BoundPath() {
    struct stat now;
    if (armed_ && lstat(path_.c_str(), &now) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev)
      unlink(path_.c_str());
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }
  struct stat st {};

 private:
  const std::string &path_;
  bool armed_ = false;
};

// Lets go of the module's name if listen fails after claiming it.
class ClaimedName {
 public:
  ClaimedName(const std::string &lock, UniqueFd fd) : lock_(lock), fd_(std::move(fd)) {}
  ~ClaimedName() {
    if (fd_)
      unlink(lock_.c_str());
  }
  UniqueFd release() { return std::move(fd_); }

 private:
  const std::string &lock_;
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
  if (!checkPlatformDir(platformDir(), error))
    return nullptr;
  sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  // fcp.N.S.NAME.sock beside fcp.N.S.NAME.lock
  std::string lock = path.substr(0, path.size() - std::strlen(".sock")) + ".lock";
  UniqueFd lock_fd = claimName(lock, path, error);
  if (!lock_fd)
    return nullptr;
  ClaimedName claimed(lock, std::move(lock_fd));
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    fail(error, std::string("socket: ") + std::strerror(errno));
    return nullptr;
  }
  if (!bindSocket(fd.get(), sa, path, error))
    return nullptr;
  BoundPath bound(path);
  if (lstat(path.c_str(), &bound.st) != 0) {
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
    server = std::make_unique<ServerImpl>(path, std::move(fd), lock, claimed.release(),
                                          std::move(wake_read), std::move(wake_write),
                                          std::move(epoll_fd), bound.st.st_dev, bound.st.st_ino,
                                          effective, std::move(handler), std::move(buffer));
  } catch (const std::bad_alloc &) {
    fail(error, "out of memory");
    return nullptr;
  }
  bound.disarm();
  return server;
}

}  // namespace fcphost
