// Server side of the local IPC: a daemon takes a module name on (node,
// switch) and answers requests. One thread per client connection, so a slow
// answer to one client delays no other; run() accepts and, on stop(), shuts
// every connection down and joins its thread.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fcp_host_server.h"
#include "fcp_wire.h"
#include "host_internal.h"

using namespace fcphost::detail;

namespace fcphost {
namespace {

class ServerImpl;

bool fail(std::string *error, const std::string &why) {
  if (error != nullptr)
    *error = why;
  return false;
}

// A daemon claims its module's name with an flock on a lock file beside the
// socket, held for as long as it listens, so that two starting together
// cannot both take a stale socket for theirs to replace. The holder removes
// the file as it lets go, and a claimer checks that the file it locked is
// still the one at the path; one left by a killed daemon is simply taken.
int claimName(const std::string &lock, const std::string &sock, std::string *error) {
  for (;;) {
    int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      fail(error, lock + ": " + std::strerror(errno));
      return -1;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      int err = errno;
      close(fd);
      fail(error, err == EWOULDBLOCK ? sock + ": the module is already served"
                                     : lock + ": flock: " + std::strerror(err));
      return -1;
    }
    struct stat held, now;
    if (fstat(fd, &held) != 0) {
      fail(error, lock + ": " + std::strerror(errno));
      close(fd);
      return -1;
    }
    if (lstat(lock.c_str(), &now) == 0) {
      if (now.st_dev == held.st_dev && now.st_ino == held.st_ino)
        return fd;
    } else if (errno != ENOENT) {
      fail(error, lock + ": " + std::strerror(errno));
      close(fd);
      return -1;
    }
    close(fd);  // the previous holder removed it meanwhile: claim the next one
  }
}

void releaseName(const std::string &lock, int fd) {
  unlink(lock.c_str());
  close(fd);
}

struct Connection {
  int fd = -1;  // -1 once closed; guarded by ServerImpl::mutex_
  pid_t pid = 0;
  uid_t uid = 0;
  std::thread thread;
  std::atomic<bool> done{false};
};

class ServerImpl final : public Server {
 public:
  ServerImpl(std::string path, int listen_fd, std::string lock_path, int lock_fd, int wake_read,
             int wake_write, dev_t dev, ino_t ino, Handler handler)
      : path_(std::move(path)),
        listen_fd_(listen_fd),
        lock_path_(std::move(lock_path)),
        lock_fd_(lock_fd),
        wake_read_(wake_read),
        wake_write_(wake_write),
        dev_(dev),
        ino_(ino),
        handler_(std::move(handler)) {}

  ~ServerImpl() override {
    shutdownConnections();
    closeListener();
    close(wake_read_);
    close(wake_write_);
  }

  void run() override;
  void stop() override {
    stopping_.store(true);
    char byte = 1;
    // Never drained: once written, every poll on wake_read_ sees it.
    ssize_t ignored = write(wake_write_, &byte, 1);
    (void)ignored;
  }
  const std::string &path() const override { return path_; }

 private:
  void serve(Connection *conn);
  bool handleRequest(Connection *conn, const uint8_t *packet, size_t len);
  bool sendReply(Connection *conn, uint32_t seq, const Response &response);
  bool waitDelay(const Connection *conn, uint32_t delay_ms);
  void closeConnection(Connection *conn);
  void reapFinished();
  void shutdownConnections();
  void closeListener();
  void acceptOne();

  const std::string path_;
  int listen_fd_;
  const std::string lock_path_;
  const int lock_fd_;
  const int wake_read_;
  const int wake_write_;
  const dev_t dev_;
  const ino_t ino_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

void ServerImpl::run() {
  while (!stopping_.load()) {
    reapFinished();
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      logError("%s: poll: %s", path_.c_str(), std::strerror(errno));
      break;
    }
    if (p[1].revents != 0)
      break;
    if (p[0].revents != 0)
      acceptOne();
  }
  // New clients should find no daemon rather than wait on a backlog.
  closeListener();
  shutdownConnections();
}

void ServerImpl::acceptOne() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      logError("%s: accept: %s", path_.c_str(), std::strerror(errno));
      pollfd p = {wake_read_, POLLIN, 0};
      poll(&p, 1, 100);  // let descriptors free up instead of spinning
    }
    return;
  }
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    logError("%s: dropped a client whose credentials cannot be read", path_.c_str());
    close(fd);
    return;
  }
  if (cred.uid != geteuid() && cred.uid != 0) {
    logError("%s: refused peer pid %ld uid %lu (serving uid %lu only, or root)", path_.c_str(),
             static_cast<long>(cred.pid), static_cast<unsigned long>(cred.uid),
             static_cast<unsigned long>(geteuid()));
    close(fd);
    return;
  }
  // A reply goes out as one packet, which the send buffer must hold whole.
  int sndbuf = 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  auto conn = std::make_unique<Connection>();
  conn->fd = fd;
  conn->pid = cred.pid;
  conn->uid = cred.uid;
  Connection *raw = conn.get();
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    conn->thread = std::thread([this, raw] { serve(raw); });
  } catch (const std::exception &e) {
    logError("%s: no thread for a client: %s", path_.c_str(), e.what());
    close(fd);
    return;
  }
  connections_.push_back(std::move(conn));
}

void ServerImpl::serve(Connection *conn) {
  // Room for the largest request a client may send, plus one byte so that
  // an oversized one shows as truncated.
  const size_t room = kRequestHeaderSize + kMaxRequestBody + 1;
  std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t *>(std::malloc(room)),
                                                     &std::free);
  if (!buf) {
    logError("%s: no memory for a client", path_.c_str());
  } else {
    for (;;) {
      ssize_t n = recv(conn->fd, buf.get(), room, MSG_TRUNC);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;  // the client left, or stop() shut the connection down
      if (static_cast<size_t>(n) >= room) {
        logError("%s: pid %ld sent an oversized request; dropped", path_.c_str(),
                 static_cast<long>(conn->pid));
        break;
      }
      if (!handleRequest(conn, buf.get(), static_cast<size_t>(n)))
        break;
    }
  }
  closeConnection(conn);
  conn->done.store(true);
}

bool ServerImpl::handleRequest(Connection *conn, const uint8_t *packet, size_t len) {
  if (len < kRequestHeaderSize || fcp_wire::load32(packet, 0) != kRequestMagic ||
      fcp_wire::load16(packet, 4) != kFrameVersion ||
      fcp_wire::load32(packet, 20) != len - kRequestHeaderSize) {
    logError("%s: pid %ld sent a malformed request; dropped", path_.c_str(),
             static_cast<long>(conn->pid));
    return false;
  }
  uint16_t kind = fcp_wire::load16(packet, 6);
  Request request;
  request.opcode = fcp_wire::loadS32(packet, 8);
  request.capacity = fcp_wire::load32(packet, 12);
  uint32_t seq = fcp_wire::load32(packet, 16);
  request.peer_pid = conn->pid;
  request.peer_uid = conn->uid;
  const uint8_t *body = packet + kRequestHeaderSize;
  size_t body_len = len - kRequestHeaderSize;
  if (kind == kKindFixed) {
    request.body.assign(body, body + body_len);
  } else if (kind == kKindEncoded) {
    MsgView view;
    if (!parseMessage(body, body_len, true, &view)) {
      logError("%s: pid %ld sent a malformed encoded request; dropped", path_.c_str(),
               static_cast<long>(conn->pid));
      return false;
    }
    request.encoded = true;
    request.capacity = 0;
    request.body.assign(body + view.first_offset, body + view.first_offset + view.first_length);
  } else {
    logError("%s: pid %ld sent a request of unknown kind %u; dropped", path_.c_str(),
             static_cast<long>(conn->pid), static_cast<unsigned>(kind));
    return false;
  }

  Response response;
  try {
    response = handler_(request);
  } catch (const std::exception &e) {
    logError("%s: handler failed on opcode %d: %s", path_.c_str(), request.opcode, e.what());
    return false;
  } catch (...) {
    logError("%s: handler failed on opcode %d", path_.c_str(), request.opcode);
    return false;
  }
  if (response.delay_ms > 0 && !waitDelay(conn, response.delay_ms))
    return false;
  switch (response.kind) {
    case Response::Kind::Reply:
      return sendReply(conn, seq, response);
    case Response::Kind::NoReply:
      return true;
    case Response::Kind::Close:
      return false;
  }
  return false;
}

bool ServerImpl::sendReply(Connection *conn, uint32_t seq, const Response &response) {
  std::vector<uint8_t> encoded;
  const std::vector<uint8_t> *body = &response.body;
  if (response.encode) {
    try {
      encoded = encodeMessage(response.body);
    } catch (const std::exception &e) {
      logError("%s: cannot encode a reply: %s", path_.c_str(), e.what());
      return false;
    }
    body = &encoded;
  }
  uint8_t hdr[kReplyHeaderSize];
  fcp_wire::store32(hdr, 0, kReplyMagic);
  fcp_wire::store32(hdr, 4, seq);
  iovec iov[2];
  iov[0].iov_base = hdr;
  iov[0].iov_len = sizeof hdr;
  iov[1].iov_base = const_cast<uint8_t *>(body->data());
  iov[1].iov_len = body->size();
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  for (;;) {
    ssize_t r = sendmsg(conn->fd, &m, MSG_NOSIGNAL);
    if (r >= 0)
      return true;
    if (errno == EINTR)
      continue;
    if (errno == EMSGSIZE)
      logError("%s: reply of %zu bytes too large to send", path_.c_str(), body->size());
    return false;
  }
}

// Sleeps delay_ms unless stop() comes first or the client hangs up, so that
// a client that gave up does not hold a thread and its buffer for the rest
// of the delay; false in either case.
bool ServerImpl::waitDelay(const Connection *conn, uint32_t delay_ms) {
  pollfd p[2] = {{wake_read_, POLLIN, 0}, {conn->fd, POLLRDHUP, 0}};
  int timeout =
      delay_ms > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(delay_ms);
  int r;
  while ((r = poll(p, 2, timeout)) < 0 && errno == EINTR) {
  }
  if (r > 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
    return false;
  return !stopping_.load();
}

void ServerImpl::closeConnection(Connection *conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn->fd >= 0) {
    close(conn->fd);
    conn->fd = -1;
  }
}

void ServerImpl::reapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &conn : finished)
    conn->thread.join();
}

void ServerImpl::shutdownConnections() {
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Under the lock, so that no descriptor is shut down after its thread
    // closed it and the number went to someone else.
    for (auto &conn : connections_) {
      if (conn->fd >= 0)
        shutdown(conn->fd, SHUT_RDWR);
    }
    all.swap(connections_);
  }
  for (auto &conn : all) {
    if (conn->thread.joinable())
      conn->thread.join();
  }
}

void ServerImpl::closeListener() {
  if (listen_fd_ < 0)
    return;
  close(listen_fd_);
  listen_fd_ = -1;
  // Remove the socket only if it is still ours, not a successor's.
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    unlink(path_.c_str());
  releaseName(lock_path_, lock_fd_);
}

// Binds fd to path. A socket file left by a daemon that died is replaced;
// one that a live daemon answers on is not.
bool bindSocket(int fd, const sockaddr_un &sa, const std::string &path, std::string *error) {
  const sockaddr *addr = reinterpret_cast<const sockaddr *>(&sa);
  if (bind(fd, addr, sizeof sa) == 0)
    return true;
  if (errno != EADDRINUSE)
    return fail(error, path + ": bind: " + std::strerror(errno));
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return fail(error, path + ": exists and is not a socket");
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0)
    return fail(error, std::string("socket: ") + std::strerror(errno));
  int rc = connect(probe, addr, sizeof sa);
  int err = errno;
  close(probe);
  if (rc == 0 || err == EAGAIN)
    return fail(error, path + ": the module is already served");
  if (err != ECONNREFUSED)
    return fail(error, path + ": connect: " + std::strerror(err));
  unlink(path.c_str());
  if (bind(fd, addr, sizeof sa) != 0)
    return fail(error, path + ": bind: " + std::strerror(errno));
  return true;
}

}  // namespace

std::unique_ptr<Server> Server::listen(uint16_t node, uint16_t switch_num,
                                       const std::string &module, Handler handler,
                                       std::string *error) {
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
  std::string dir = platformDir();
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fail(error, dir + ": " + std::strerror(errno));
    return nullptr;
  }
  sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  // fcp.N.S.NAME.sock beside fcp.N.S.NAME.lock
  std::string lock = path.substr(0, path.size() - std::strlen(".sock")) + ".lock";
  int lock_fd = claimName(lock, path, error);
  if (lock_fd < 0)
    return nullptr;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail(error, std::string("socket: ") + std::strerror(errno));
    releaseName(lock, lock_fd);
    return nullptr;
  }
  int wake[2] = {-1, -1};
  struct stat st;
  std::memset(&st, 0, sizeof st);
  bool ok = bindSocket(fd, sa, path, error);
  bool bound = ok;
  if (ok && lstat(path.c_str(), &st) != 0)
    ok = bound = fail(error, path + ": " + std::strerror(errno));
  if (ok && ::listen(fd, SOMAXCONN) != 0)
    ok = fail(error, path + ": listen: " + std::strerror(errno));
  if (ok && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    ok = fail(error, std::string("pipe: ") + std::strerror(errno));
  if (!ok) {
    if (wake[0] >= 0) {
      close(wake[0]);
      close(wake[1]);
    }
    close(fd);
    struct stat now;
    if (bound && lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev)
      unlink(path.c_str());
    releaseName(lock, lock_fd);
    return nullptr;
  }
  return std::make_unique<ServerImpl>(path, fd, lock, lock_fd, wake[0], wake[1], st.st_dev,
                                      st.st_ino, std::move(handler));
}

}  // namespace fcphost
