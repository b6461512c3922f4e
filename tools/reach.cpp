#include "reach.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fcp_platform.h"

namespace fcpdiag {

namespace {

// The host platform's socket name of a module: DIR/fcp.NODE.SWITCH.MODULE.sock.
std::string daemonSocketPath() {
  const char *dir = std::getenv("FCP_PLATFORM_DIR");
  std::string path = dir != nullptr && dir[0] != '\0' ? dir : "/run/fcp";
  int sw = getMySwitch();
  int node = myNode();
  char name[64];
  std::snprintf(name, sizeof name, "/fcp.%u.%u.FCPIPC.sock", static_cast<unsigned>(node) & 0xffff,
                static_cast<unsigned>(sw) & 0xffff);
  return path + name;
}

}  // namespace

bool daemonListening(std::string *where) {
  std::string path = daemonSocketPath();
  *where = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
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
