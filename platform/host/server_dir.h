// SPDX-License-Identifier: Apache-2.0
// The server's hold on the platform directory: the directory checked from /
// down and kept open, the module's name claimed in it, its socket bound
// there. Internal to the host platform.
#ifndef FCP_HOST_SERVER_DIR_H
#define FCP_HOST_SERVER_DIR_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>

#include "unique_fd.h"

namespace fcphost {
namespace detail {

// Opens dir for serving in. Every directory on the way from / is one of
// this user or root that no one else can write to unless it is sticky; a
// symbolic link on the way must belong to this user or root, and dir itself
// must not be one. A missing last component is made 0755.
UniqueFd openPlatformDir(const std::string &dir, std::string *error);

// A name in the opened directory, reached through its descriptor.
class DirEntry {
 public:
  DirEntry(int dir_fd, std::string dir, std::string name);
  const std::string &name() const { return name_; }
  // The entry's path as clients name it.
  const std::string &path() const { return path_; }
  // An address that reaches the entry through the directory's descriptor
  // (/proc/self/fd), or through its path where /proc is not mounted.
  const sockaddr_un &address() const { return address_; }
  bool addressFits() const { return fits_; }
  // lstat of the entry (not following a link).
  int status(struct stat *st) const;
  int unlink() const;
  int dirFd() const { return dir_fd_; }

 private:
  int dir_fd_;
  std::string name_;
  std::string path_;
  sockaddr_un address_;
  bool fits_ = false;
};

// Claims the module's name with an flock on the lock file; see server_dir.cpp.
UniqueFd claimName(const DirEntry &lock, const DirEntry &sock, std::string *error);

// Binds fd to sock, replacing a socket of this user left by a daemon that
// died, never one a live daemon answers on, nor anything else.
bool bindSocket(int fd, const DirEntry &sock, std::string *error);

}  // namespace detail
}  // namespace fcphost

#endif  // FCP_HOST_SERVER_DIR_H
