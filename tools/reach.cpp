#include "reach.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fcp_host.h"
#include "fcp_platform.h"

namespace fcpdiag {

namespace {

// The socket of the FCP daemon for this node and switch, as the host platform names it.
std::string daemonSocketPath() {
  char path[sizeof(sockaddr_un::sun_path)];
  if (fcp_host_module_path(static_cast<uint16_t>(myNode()), static_cast<uint16_t>(getMySwitch()),
                           "FCPIPC", path, sizeof path) != 0)
    return "";
  return path;
}

}  // namespace

bool daemonListening(std::string *where) {
  std::string path = daemonSocketPath();
  *where = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return false;
  }
  int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  // A full backlog still means a listener is there.
  bool listening = rc == 0 || errno == EAGAIN;
  close(fd);
  return listening;
}

}  // namespace fcpdiag
