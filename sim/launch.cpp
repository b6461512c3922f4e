// SPDX-License-Identifier: Apache-2.0
#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace fcpsim {

namespace {

// Milliseconds on a clock that setting the system time does not move, so deadlines built from it
// hold. 2 s and 345678901 ns give 2345.
long monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Polls without blocking: pid once the child is reaped (its status is then consumed), 0 while it
// still runs, -1 on an error other than EINTR.
int reapNow(pid_t pid, int *status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r >= 0 || errno != EINTR) {
      return r;
    }
  }
}

}  // namespace

pid_t spawnSimulator(const std::vector<std::string> &args, void (*in_child)(void *data), void *data,
                     int *ready_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  // Everything the child needs is built before fork: it only calls
  // async-signal-safe functions until exec.
  std::vector<std::string> all = args;
  all.push_back("--ready-fd");
  all.push_back(std::to_string(fds[1]));
  // These pointers lead into the strings of all, which must stay unchanged until exec.
  std::vector<char *> argv;
  for (std::string &a : all) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A simulator never outlives whoever started it, even one killed outright.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent pid shows that
    // it died before.
    if (getppid() != parent)
      _exit(127);
    // The write end must survive exec; the read end closes with it.
    fcntl(fds[1], F_SETFD, 0);
    if (in_child != nullptr) {
      in_child(data);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Saved because close may overwrite the errno that the caller is promised.
  int fork_errno = errno;
  // With the parent's copy open, the pipe would never reach end of file when the child exits, and
  // awaitReady would sit out its whole timeout.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    errno = fork_errno;
    return -1;
  }
  *ready_fd = fds[0];
  return pid;
}

Readiness awaitReady(pid_t pid, int ready_fd, int timeout_ms, int exit_timeout_ms) {
  Readiness r;
  long deadline = monotonicMs() + timeout_ms;
  bool ended = false;
  while (r.got.find('\n') == std::string::npos) {
    // Recomputed on every pass, so signals and partial reads cannot extend the total wait.
    long left = deadline - monotonicMs();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p{ready_fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      r.timed_out = n == 0;
      ended = n < 0;
      break;
    }
    char buf[16];
    ssize_t got = read(ready_fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      ended = true;  // the simulator closed the pipe: it is exiting
      break;
    }
    r.got.append(buf, static_cast<size_t>(got));
  }
  close(ready_fd);
  r.ready = r.got == "ready\n";
  // If execv fails, for example, the child exits with 127, the pipe closes with nothing read, and
  // the status is collected here. After a timeout the child is left unreaped for the caller.
  if (!r.ready && ended) {
    r.wait_status = waitForExit(pid, exit_timeout_ms);
  }
  return r;
}

int waitForExit(pid_t pid, int timeout_ms) {
  int status = 0;
  pid_t r = reapNow(pid, &status);
  if (r == pid) {
    return status;
  }
  if (r < 0) {
    return -1;
  }
  // A pidfd becomes readable when the child ends. Kernels (or emulators)
  // without pidfd_open fall back to short naps.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  long deadline = monotonicMs() + timeout_ms;
  for (;;) {
    long left = deadline - monotonicMs();
    if (left < 0) {
      left = 0;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
        // Polling cannot work, so this pass becomes the last, after one more attempt to reap.
        left = 0;
      }
    } else {
      timespec nap{0, 1000000};
      nanosleep(&nap, nullptr);
    }
    // Reaping comes before the deadline check, so a child that ends right at the deadline still
    // yields its status.
    r = reapNow(pid, &status);
    if (r == pid || r < 0 || left == 0) {
      break;
    }
  }
  if (pidfd >= 0) {
    close(pidfd);
  }
  return r == pid ? status : -1;
}

int stopSimulator(pid_t pid, int sig, int timeout_ms) {
  kill(pid, sig);
  int status = waitForExit(pid, timeout_ms);
  if (status != -1) {
    return status;
  }
  kill(pid, SIGKILL);
  // No time limit is needed here, since SIGKILL can be neither caught nor ignored.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

}  // namespace fcpsim
