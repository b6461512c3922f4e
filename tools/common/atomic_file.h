// SPDX-License-Identifier: Apache-2.0
// The one way the tools write a file: a writer that fills a temporary file
// beside the path and, on commit, renames it over the path, so that a reader
// sees the old file or the new one, never a part. It replaces only a regular
// file (never a device, a directory, a socket, a fifo or a symbolic link),
// keeps an existing file's mode and, where the writer may, its owner and
// group, syncs the file and then its directory, and leaves nothing behind
// when any step fails.
#ifndef FCPTOOLS_ATOMIC_FILE_H
#define FCPTOOLS_ATOMIC_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace fcptools {

class AtomicFile {
 public:
  // The steps that can fail, in the order they run; a test's fault hook
  // names one of them.
  enum class Step { Check, OpenDir, Create, Mode, Owner, Write, Sync, Close, Rename, SyncDir };

  // Starts a file for path. new_mode is the mode of a file that does not
  // exist yet, less the umask (an existing file keeps its own mode). On
  // failure, ok() is false and error() says why; nothing was created.
  AtomicFile(const std::string &path, mode_t new_mode);
  ~AtomicFile();  // abandons what was not committed
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }

  // Appends bytes; false (and error()) once any write has failed.
  bool write(std::string_view bytes);
  // The same as a stdio stream, for writers that print (null when the
  // writer has failed or no stream can be made). commit() flushes and closes
  // it; the caller never closes it.
  std::FILE *stream();
  // Syncs the file, renames it over the path and syncs the directory.
  bool commit();
  // Removes the temporary file; the path is left as it was.
  void abandon();

  // For tests: when set, called before each step; a non-zero return is
  // taken as that step's errno.
  using FaultHook = int (*)(Step);
  static void setFaultHook(FaultHook hook);

 private:
  bool fail(Step step, const std::string &what, int err);

  std::string path_;
  std::string dir_;
  std::string base_;
  std::string tmp_;  // the temporary file's name in dir_
  int dir_fd_ = -1;
  int fd_ = -1;
  std::FILE *stream_ = nullptr;
  bool dropping_ = false;  // abandoning: what the stream still holds goes nowhere
  bool committed_ = false;
  std::string error_;
};

}  // namespace fcptools

#endif  // FCPTOOLS_ATOMIC_FILE_H
