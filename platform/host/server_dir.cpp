// SPDX-License-Identifier: Apache-2.0
// The platform directory as a daemon trusts it, the name claim and the bind.
// Everything after the check goes through the directory's descriptor, so
// that a directory renamed or replaced after the check is not followed.

#include "server_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace fcphost {
namespace detail {
namespace {

bool fail(std::string *error, const std::string &why) {
  if (error != nullptr)
    *error = why;
  return false;
}

// Links followed on the way, as the kernel allows.
constexpr int kMaxLinks = 40;

bool trustedOwner(uid_t uid) {
  return uid == 0 || uid == geteuid();
}

// A directory on the way: this user's or root's, and writable by no one
// else unless sticky (then others cannot remove or replace what is ours).
// Anyone else able to write there could squat the names, or swap the
// directory or the socket under running clients.
bool trustedDir(int fd, const std::string &shown, std::string *error) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return fail(error, shown + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode))
    return fail(error, shown + ": not a directory");
  if (!trustedOwner(st.st_uid))
    return fail(error, shown + ": owned by uid " + std::to_string(st.st_uid) +
                           ", not by this user or root; refusing to serve there");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fail(error, shown + ": writable by group or others without the sticky bit; " +
                           "refusing to serve there");
  return true;
}

// Appends the components of path to todo so that the first is taken first.
void pushComponents(const std::string &path, std::vector<std::string> *todo) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos)
      slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".")
      parts.push_back(std::move(part));
    at = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    todo->push_back(std::move(*it));
}

std::string joined(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names)
    out += "/" + n;
  return out.empty() ? "/" : out;
}

}  // namespace

UniqueFd openPlatformDir(const std::string &dir, std::string *error) {
  std::string full = dir;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      fail(error, dir + ": getcwd: " + std::strerror(errno));
      return UniqueFd();
    }
    full = std::string(cwd) + "/" + dir;
  }
  // The walk holds each directory open, so that ".." after a link goes to
  // where the link led, as the kernel's walk does.
  std::vector<UniqueFd> held;
  std::vector<std::string> names;
  // The root through /proc where it can be: a user-mode emulator given a
  // prefix for the target's files reads "/" as that prefix.
  held.emplace_back(open("/proc/self/root", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.back())
    held.back().reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.back() || !trustedDir(held.back().get(), "/", error)) {
    if (!held.back())
      fail(error, std::string("/: ") + std::strerror(errno));
    return UniqueFd();
  }
  std::vector<std::string> todo;
  pushComponents(full, &todo);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      if (held.size() > 1) {
        held.pop_back();
        names.pop_back();
      }
      continue;
    }
    const bool last = todo.empty();
    const int parent = held.back().get();
    names.push_back(name);
    const std::string shown = joined(names);
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last ||
          (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) ||
          fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(error, shown + ": " + std::strerror(errno));
        return UniqueFd();
      }
    }
    if (S_ISLNK(st.st_mode)) {
      if (last) {
        fail(error, dir + ": a symbolic link; name the directory itself");
        return UniqueFd();
      }
      if (!trustedOwner(st.st_uid)) {
        fail(error, shown + ": a symbolic link of uid " + std::to_string(st.st_uid) +
                        ", not of this user or root; refusing to serve there");
        return UniqueFd();
      }
      char target[PATH_MAX];
      ssize_t n = readlinkat(parent, name.c_str(), target, sizeof target - 1);
      if (n < 0 || ++links > kMaxLinks) {
        fail(error, shown + ": " + std::strerror(n < 0 ? errno : ELOOP));
        return UniqueFd();
      }
      target[n] = '\0';
      names.pop_back();
      if (target[0] == '/') {
        held.resize(1);
        names.clear();
      }
      pushComponents(target, &todo);
      continue;
    }
    UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      fail(error,
           shown + ": " +
               (errno == ELOOP ? std::string("became a symbolic link; refusing to serve there")
                               : std::string(std::strerror(errno))));
      return UniqueFd();
    }
    if (!trustedDir(fd.get(), shown, error))
      return UniqueFd();
    held.push_back(std::move(fd));
  }
  return std::move(held.back());
}

DirEntry::DirEntry(int dir_fd, std::string dir, std::string name)
    : dir_fd_(dir_fd), name_(std::move(name)), path_(dir + "/" + name_) {
  std::memset(&address_, 0, sizeof address_);
  address_.sun_family = AF_UNIX;
  // The directory's descriptor stands for the directory only if /proc shows
  // it (it is not mounted in every container).
  std::string via = "/proc/self/fd/" + std::to_string(dir_fd);
  struct stat held, shown;
  if (fstat(dir_fd, &held) != 0 || ::stat(via.c_str(), &shown) != 0 ||
      held.st_dev != shown.st_dev || held.st_ino != shown.st_ino)
    via = dir;
  via += "/" + name_;
  fits_ = via.size() < sizeof address_.sun_path;
  if (fits_)
    std::memcpy(address_.sun_path, via.c_str(), via.size() + 1);
}

int DirEntry::status(struct stat *st) const {
  return fstatat(dir_fd_, name_.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int DirEntry::unlink() const {
  return unlinkat(dir_fd_, name_.c_str(), 0);
}

// A daemon claims its module's name with an flock on a lock file beside the
// socket, held for as long as it listens, so that two starting together
// cannot both take a stale socket for theirs to replace. The holder removes
// the file as it lets go, and a claimer checks that the file it locked is
// still the one at the path; one left by a killed daemon is simply taken.
// Anything at the path but a regular file of this user is refused: opened
// without following a link and without blocking, so a FIFO cannot stall us.
UniqueFd claimName(const DirEntry &lock, const DirEntry &sock, std::string *error) {
  for (;;) {
    UniqueFd fd(openat(lock.dirFd(), lock.name().c_str(),
                       O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd) {
      fail(error, lock.path() + ": " +
                      (errno == ELOOP ? std::string("is a symbolic link; remove it")
                                      : std::string(std::strerror(errno))));
      return UniqueFd();
    }
    struct stat held, now;
    if (fstat(fd.get(), &held) != 0) {
      fail(error, lock.path() + ": " + std::strerror(errno));
      return UniqueFd();
    }
    if (!S_ISREG(held.st_mode) || held.st_uid != geteuid()) {
      fail(error, lock.path() + ": not a regular file of uid " + std::to_string(geteuid()) +
                      " (not made by this server); remove it");
      return UniqueFd();
    }
    int rc;
    while ((rc = flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      int err = errno;
      fail(error, err == EWOULDBLOCK ? sock.path() + ": the module is already served"
                                     : lock.path() + ": flock: " + std::strerror(err));
      return UniqueFd();
    }
    if (lock.status(&now) == 0) {
      if (now.st_dev == held.st_dev && now.st_ino == held.st_ino)
        return fd;
    } else if (errno != ENOENT) {
      fail(error, lock.path() + ": " + std::strerror(errno));
      return UniqueFd();
    }
    // The previous holder removed it meanwhile: claim the next one.
  }
}

bool bindSocket(int fd, const DirEntry &sock, std::string *error) {
  const sockaddr *addr = reinterpret_cast<const sockaddr *>(&sock.address());
  if (bind(fd, addr, sizeof(sockaddr_un)) == 0)
    return true;
  if (errno != EADDRINUSE)
    return fail(error, sock.path() + ": bind: " + std::strerror(errno));
  struct stat st;
  if (sock.status(&st) != 0 || !S_ISSOCK(st.st_mode))
    return fail(error, sock.path() + ": exists and is not a socket");
  if (st.st_uid != geteuid())
    return fail(error, sock.path() + ": a socket of uid " + std::to_string(st.st_uid) +
                           ", not made by this server; remove it");
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe)
    return fail(error, std::string("socket: ") + std::strerror(errno));
  int rc = connect(probe.get(), addr, sizeof(sockaddr_un));
  int err = errno;
  probe.reset();
  if (rc == 0 || err == EAGAIN)
    return fail(error, sock.path() + ": the module is already served");
  if (err != ECONNREFUSED)
    return fail(error, sock.path() + ": connect: " + std::strerror(err));
  sock.unlink();
  if (bind(fd, addr, sizeof(sockaddr_un)) != 0)
    return fail(error, sock.path() + ": bind: " + std::strerror(errno));
  return true;
}

}  // namespace detail
}  // namespace fcphost
