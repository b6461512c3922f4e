// SPDX-License-Identifier: Apache-2.0
#include "reach.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fcp_host.h"
#include "fcp_platform.h"
#include "message.h"

namespace fcpdiag {

namespace {

// The socket of the FCP daemon for this node and switch, as the host platform names it.
std::string daemonSocketPath() {
  // Sized like sun_path, so a string that fits here with its terminator also fits the socket
  // address.
  char path[sizeof(sockaddr_un::sun_path)];
  if (fcp_host_module_path(static_cast<uint16_t>(myNode()), static_cast<uint16_t>(getMySwitch()),
                           "FCPIPC", path, sizeof path) != 0)
    return "";
  return path;
}

}  // namespace

std::optional<Failure> probeDaemon() {
  std::string path = daemonSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Empty is how daemonSocketPath() reports failure. The size test keeps room for the terminator
  // copied below: with Linux's 108-byte sun_path, 107 characters pass and 108 do not.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Failure{fcptools::kExitExchange,
                   "no socket path for the FCP daemon: FCP_PLATFORM_DIR is too long"};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so a full backlog makes connect() fail with EAGAIN instead of stalling the
  // probe.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return Failure{fcptools::kExitExchange,
                   std::string("cannot make a socket: ") + std::strerror(errno)};
  }
  int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  // Saved at once, since later calls may overwrite errno.
  int err = errno;
  std::optional<Failure> failure;
  // A full backlog still means a listener is there.
  if (rc == 0 || err == EAGAIN) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only a completed connection has a peer to ask; after EAGAIN the uid is neither noted nor
    // compared.
    if (rc == 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        len == sizeof cred) {
      setDaemonUid(static_cast<long>(cred.uid));
      // For user 1000, a daemon running as 1000 or 0 passes, while 1001 gives kExitAccess.
      if (cred.uid != geteuid() && cred.uid != 0) {
        failure = Failure{fcptools::kExitAccess,
                          "the FCP daemon at " + path + " runs as uid " + std::to_string(cred.uid) +
                              ", and this user (uid " + std::to_string(geteuid()) +
                              ") talks only to root or itself"};
      }
    }
  } else if (err == EACCES || err == EPERM) {
    failure = Failure{fcptools::kExitAccess, "permission denied: this user may not open " + path};
  } else if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) {
    // ECONNREFUSED means the socket file exists but nothing listens on it.
    failure = Failure{fcptools::kExitExchange, "no FCP daemon listens at " + path};
  } else {
    failure =
        Failure{fcptools::kExitExchange, "cannot connect to " + path + ": " + std::strerror(err)};
  }
  // The branches above set failure rather than return, so each one reaches this close.
  close(fd);
  return failure;
}

}  // namespace fcpdiag
