// SPDX-License-Identifier: Apache-2.0
// Test support for the host platform: a private platform directory and a
// daemon in a child process built on the server side.
#ifndef FCP_TESTS_PLATFORM_SUPPORT_H
#define FCP_TESTS_PLATFORM_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fcp_host.h"
#include "fcp_host_server.h"
#include "fcp_platform.h"

// ThreadSanitizer runs a thread of its own in every process and makes system
// calls of its own: tests that count either cannot run under it.
#if defined(__SANITIZE_THREAD__)
#define FCP_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FCP_UNDER_TSAN 1
#endif
#endif

namespace fcptest {

#ifdef FCP_UNDER_TSAN
constexpr bool kThreadsCountable = false;
#else
constexpr bool kThreadsCountable = true;
#endif

// A fresh directory that FCP_PLATFORM_DIR points to for the test's life.
class PlatformDir {
 public:
  PlatformDir() {
    char tmpl[] = "/tmp/fcp-platform-XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (made == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    path_ = made;
    setenv("FCP_PLATFORM_DIR", path_.c_str(), 1);
  }
  ~PlatformDir() {
    fcp_host_release_connections();
    DIR *d = opendir(path_.c_str());
    if (d != nullptr) {
      while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
          unlink((path_ + "/" + name).c_str());
      }
      closedir(d);
    }
    rmdir(path_.c_str());
    unsetenv("FCP_PLATFORM_DIR");
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline fcp_ipc_addr moduleAddr(const char *module, uint16_t node = 0, uint16_t switch_num = 0) {
  fcp_ipc_addr addr;
  std::memset(&addr, 0, sizeof addr);
  addr.node = node;
  addr.switch_num = switch_num;
  std::memcpy(addr.module_name, module, strnlen(module, sizeof addr.module_name));
  return addr;
}

inline fcp_ipc_timeout seconds(int32_t sec, int32_t usec = 0) {
  return fcp_ipc_timeout{sec, usec};
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline int openDescriptors() {
  int count = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr)
    return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.')
      ++count;
  }
  closedir(d);
  return count - 1;  // the directory stream itself
}

// Entries of /proc/PID/<what>: a process's descriptors ("fd") or threads ("task").
inline int procEntries(pid_t pid, const char *what) {
  std::string dir = "/proc/" + std::to_string(pid) + "/" + what;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return -1;
  int count = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.')
      ++count;
  }
  closedir(d);
  return count;
}
inline int threadsOf(pid_t pid) {
  return procEntries(pid, "task");
}
inline int descriptorsOf(pid_t pid) {
  return procEntries(pid, "fd");
}

// Waits, generously, for count() to give want; the last count seen.
template <typename Count>
int waitFor(Count count, int want) {
  int seen = count();
  for (int i = 0; i < 600 && seen != want; ++i) {
    usleep(50000);
    seen = count();
  }
  return seen;
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A daemon in a child process: listens on (node, switch, module) with the
// handler and serves until stopped. Its standard error goes to a log file.
// A responder as the tests write one, its answer returned by value, and
// the server's handler that writes it.
using Answer = std::function<fcphost::Response(const fcphost::Request &)>;
inline fcphost::Handler answering(Answer answer) {
  return [answer](const fcphost::Request &rq, fcphost::Response &resp) { resp = answer(rq); };
}

class Daemon {
 public:
  struct Options {
    uint16_t node = 0;
    uint16_t switch_num = 0;
    uid_t uid = 0;  // drop to this user before listening when non-zero
    fcphost::ServerLimits limits;
    void (*in_child)() = nullptr;  // run in the daemon's process before it listens
  };

  Daemon(const std::string &module, Answer answer) : Daemon(module, answer, Options()) {}
  Daemon(const std::string &module, Answer answer, Options options)
      : Daemon(module, answering(std::move(answer)), options) {}

  // A handler that writes into the response the server lends.
  Daemon(const std::string &module, fcphost::Handler handler)
      : Daemon(module, std::move(handler), Options()) {}
  Daemon(const std::string &module, fcphost::Handler handler, Options options) {
    const char *dir = std::getenv("FCP_PLATFORM_DIR");
    log_ = std::string(dir != nullptr ? dir : "/tmp") + "/daemon-" + module + ".log";
    int ready[2];
    if (pipe(ready) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      if (fd >= 0)
        dup2(fd, STDERR_FILENO);
      if (options.uid != 0 && (setgid(options.uid) != 0 || setuid(options.uid) != 0))
        _exit(3);
      if (options.in_child != nullptr)
        options.in_child();
      std::string error;
      auto server = fcphost::Server::listen(options.node, options.switch_num, module,
                                            options.limits, std::move(handler), &error);
      if (!server) {
        dprintf(STDERR_FILENO, "listen: %s\n", error.c_str());
        _exit(2);
      }
      running() = server.get();
      signal(SIGTERM, [](int) { running()->stop(); });
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1)
        _exit(4);
      server->run();
      server.reset();
      _exit(0);
    }
    close(ready[1]);
    char byte;
    ssize_t n;
    do {
      n = read(ready[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    close(ready[0]);
    if (n != 1)
      ADD_FAILURE() << "daemon did not start: " << readFile(log_);
  }

  ~Daemon() { stop(); }

  // Stops the daemon and waits for it; its exit status, or -1.
  int stop() {
    if (pid_ <= 0)
      return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill9() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  std::string log() const { return readFile(log_); }

 private:
  static fcphost::Server *&running() {
    static fcphost::Server *server = nullptr;
    return server;
  }

  pid_t pid_ = -1;
  std::string log_;
};

// Runs fn in a forked child and returns its exit status (or -1 if it died).
template <typename Fn>
int inChild(Fn fn) {
  pid_t pid = fork();
  if (pid == 0)
    _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace fcptest

#endif  // FCP_TESTS_PLATFORM_SUPPORT_H
