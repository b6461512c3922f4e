// SPDX-License-Identifier: Apache-2.0
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fcptools {

namespace {

// Builds new content under a temporary name and swaps it over the target path in one rename. The
// constructor checks the target, opens its directory and creates the temporary file there; write()
// or the stream from stream() fills it; commit() syncs, closes, renames and syncs the directory.
// Each failure goes through fail(), which records the message that turns ok() false and then lets
// abandon() release what is held. The directory descriptor stays open throughout, so creating,
// renaming and unlinking act on one directory even if its path changes meanwhile. The fault hook
// is shared by all writers in the process.
AtomicFile::FaultHook g_hook = nullptr;

// The errno a test's hook injects at a step, or 0.
int injected(AtomicFile::Step step) {
  return g_hook != nullptr ? g_hook(step) : 0;
}

// A name nobody can guess: ".BASE." and twelve random letters.
std::string temporaryName(const std::string &base) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[12];
  size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  std::string name = "." + base + ".";
  for (size_t i = 0; i < sizeof random; ++i) {
    // Without randomness the name is still unique per attempt: O_EXCL
    // refuses one that exists and the caller tries again.
    unsigned v = i < got ? random[i] : static_cast<unsigned>(rand());
    // The table has 62 characters and the subtraction leaves out its closing NUL. A byte of 200
    // gives 200 % 62 = 14, the letter 'o'.
    name += kLetters[v % (sizeof kLetters - 1)];
  }
  return name;
}

}  // namespace

void AtomicFile::setFaultHook(FaultHook hook) {
  g_hook = hook;
}

AtomicFile::AtomicFile(const std::string &path, mode_t new_mode) : path_(path) {
  size_t slash = path.rfind('/');
  // "a/b" gives directory "a" and base "b", "/b" gives "/", and a bare "b" gives ".". A path
  // ending in a slash leaves the base empty, which is refused below.
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  base_ = slash == std::string::npos ? path : path.substr(slash + 1);

  struct stat st {};
  int err = injected(Step::Check);
  bool exists = false;
  if (err == 0) {
    if (base_.empty()) {
      fail(Step::Check, path_ + ": not a regular file; not replaced", 0);
      return;
    }
    // lstat reports a link itself, not its target, so the symbolic link test below can see it.
    // ENOENT just means a new file; other errors stop here.
    if (lstat(path.c_str(), &st) == 0) {
      exists = true;
    } else if (errno != ENOENT) {
      err = errno;
    }
  }
  if (err != 0) {
    fail(Step::Check, path_, err);
    return;
  }
  if (exists && S_ISLNK(st.st_mode)) {
    fail(Step::Check, path_ + ": a symbolic link; not replaced", 0);
    return;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    fail(Step::Check, path_ + ": not a regular file; not replaced", 0);
    return;
  }

  err = injected(Step::OpenDir);
  if (err == 0) {
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0)
      err = errno;
  }
  if (err != 0) {
    fail(Step::OpenDir, "cannot open the directory of " + path_, err);
    return;
  }

  // An existing file's mode is set once its owner is: a change of owner
  // clears the set-id bits.
  mode_t create_mode = exists ? 0600 : new_mode;
  // Only a name that is already taken leads to another attempt; other errors end the loop at once.
  // After 100 collisions err still holds EEXIST for the message.
  for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
    err = injected(Step::Create);
    if (err != 0)
      break;
    std::string name = temporaryName(base_);
    fd_ = openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 create_mode);
    if (fd_ >= 0) {
      tmp_ = name;
    } else if (errno != EEXIST) {
      err = errno;
      break;
    } else {
      err = EEXIST;
    }
  }
  if (fd_ < 0) {
    fail(Step::Create, "cannot create a file beside " + path_, err);
    return;
  }
  if (!exists)
    return;

  err = injected(Step::Owner);
  if (err == 0 && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
      fchown(fd_, st.st_uid, st.st_gid) != 0) {
    // Only root gives a file away; a member of the file's group may keep
    // the group. What the writer may not do, it leaves.
    if (errno != EPERM)
      err = errno;
    else if (fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
      err = errno;
  }
  if (err != 0) {
    fail(Step::Owner, "cannot give the owner of " + path_ + " to its new content", err);
    return;
  }
  err = injected(Step::Mode);
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644. Unlike the mode given to openat, this one is not cut by the umask.
  if (err == 0 && fchmod(fd_, st.st_mode & 07777) != 0)
    err = errno;
  if (err != 0)
    fail(Step::Mode, "cannot give the mode of " + path_ + " to its new content", err);
}

AtomicFile::~AtomicFile() {
  abandon();
}

bool AtomicFile::fail(Step step, const std::string &what, int err) {
  (void)step;
  // The message is set before abandon() runs, so ok() is already false while things are torn down.
  // An err of 0 means there is no system error text to add.
  error_ = err != 0 ? what + ": " + std::strerror(err) : what;
  abandon();
  return false;
}

// Each handle is reset as it is released, so calling this again, or from the destructor after a
// commit, does nothing more.
void AtomicFile::abandon() {
  if (stream_ != nullptr) {
    // fclose flushes buffered text through write(), which returns early while this flag is set.
    dropping_ = true;
    std::FILE *s = stream_;
    stream_ = nullptr;
    std::fclose(s);
    dropping_ = false;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  // The unlink needs the directory descriptor, so it comes before that is closed.
  if (!tmp_.empty() && !committed_ && dir_fd_ >= 0)
    unlinkat(dir_fd_, tmp_.c_str(), 0);
  tmp_.clear();
  if (dir_fd_ >= 0) {
    close(dir_fd_);
    dir_fd_ = -1;
  }
}

bool AtomicFile::write(std::string_view bytes) {
  if (!ok() || dropping_)
    return false;
  // After a commit or an abandon without error ok() is still true, but there is no file left to
  // write to.
  if (fd_ < 0)
    return fail(Step::Write, "cannot write " + path_, EBADF);
  size_t done = 0;
  while (done < bytes.size()) {
    int err = injected(Step::Write);
    ssize_t n = err != 0 ? -1 : ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && err == 0 && errno == EINTR)
      continue;
    // A return of 0 is reported as EIO, since looping on it might never end.
    if (n <= 0)
      return fail(Step::Write, "cannot write " + path_, err != 0 ? err : n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return true;
}

std::FILE *AtomicFile::stream() {
  // One stream is made and handed out again on later calls. Its text waits in stdio's buffer, so
  // bytes given straight to write() may land ahead of it.
  if (stream_ == nullptr && ok() && fd_ >= 0) {
    cookie_io_functions_t io{};
    io.write = [](void *cookie, const char *buf, size_t n) -> ssize_t {
      return static_cast<AtomicFile *>(cookie)->write(std::string_view(buf, n))
                 ? static_cast<ssize_t>(n)
                 : -1;
    };
    stream_ = fopencookie(this, "w", io);
  }
  return stream_;
}

bool AtomicFile::commit() {
  if (stream_ != nullptr) {
    std::FILE *s = stream_;
    // Cleared before fclose, so that a write failing during the flush does not make abandon()
    // close the same stream again.
    stream_ = nullptr;
    if (std::fclose(s) != 0 && ok())
      return fail(Step::Write, "cannot write " + path_, errno != 0 ? errno : EIO);
  }
  if (!ok())
    return false;
  if (fd_ < 0)
    return fail(Step::Sync, "cannot write " + path_, EBADF);
  // The content must be on disk before the rename, or a crash could leave the path naming a file
  // whose data never arrived.
  int err = injected(Step::Sync);
  if (err == 0 && fsync(fd_) != 0)
    err = errno;
  if (err != 0)
    return fail(Step::Sync, "cannot write " + path_, err);
  err = injected(Step::Close);
  int fd = fd_;
  // Forgotten before the close, so abandon() cannot close the same number twice. The close runs
  // even when the hook injects an error.
  fd_ = -1;
  if (close(fd) != 0 && err == 0)
    err = errno;
  if (err != 0)
    return fail(Step::Close, "cannot write " + path_, err);

  // The path is looked at again: what was planted there since the start is
  // not replaced either.
  struct stat st {};
  if (fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return fail(Step::Check,
                path_ + (S_ISLNK(st.st_mode) ? ": a symbolic link; not replaced"
                                             : ": not a regular file; not replaced"),
                0);
  }
  err = injected(Step::Rename);
  if (err == 0 && renameat(dir_fd_, tmp_.c_str(), dir_fd_, base_.c_str()) != 0)
    err = errno;
  if (err != 0)
    return fail(Step::Rename, "cannot write " + path_, err);
  // From here the new content is at the path. If the directory sync fails, commit() returns false
  // but the replacement stays.
  committed_ = true;
  tmp_.clear();
  err = injected(Step::SyncDir);
  if (err == 0 && fsync(dir_fd_) != 0)
    err = errno;
  if (err != 0)
    return fail(Step::SyncDir, "cannot sync the directory of " + path_, err);
  abandon();
  return true;
}

}  // namespace fcptools
