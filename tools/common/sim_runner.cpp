// SPDX-License-Identifier: Apache-2.0
#include "sim_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "fcp_host.h"
#include "fcp_platform.h"
#include "launch.h"
#include "message.h"

namespace fcptools {

namespace {

constexpr int kReadyTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// What a signal handler needs to clean up: plain storage, set with the
// cleanup signals blocked.
volatile pid_t g_sim_pid = -1;
char g_sim_dir[PATH_MAX];

// The dispositions that the cleanup handlers replaced, restored by stop().
// A signal the caller ignores (nohup, a background job) is left ignored.
constexpr size_t kNumCleanupSignals = sizeof kCleanupSignals / sizeof kCleanupSignals[0];
struct sigaction g_saved_actions[kNumCleanupSignals];
bool g_installed[kNumCleanupSignals];

void blockCleanupSignals(sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) {
    sigaddset(&set, sig);
  }
  sigprocmask(SIG_BLOCK, &set, old);
}

// SIGTERM, then SIGKILL if it has not gone within the stop timeout.
// Async-signal-safe. Returns the wait status, or -1 when waiting failed.
int terminateAndReap(pid_t pid) {
  return fcpsim::stopSimulator(pid, SIGTERM, kStopTimeoutMs);
}

// Empties and removes the directory with system calls only, so that a
// signal handler may use it. The simulator creates plain files and sockets.
// No link is followed: a symlink put in the directory's place fails the
// open, and entries go relative to the descriptor.
void removeDirFromHandler(const char *dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      for (long off = 0; off < n;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short reclen;
        std::memcpy(&reclen, buf + off + 16, sizeof reclen);
        unsigned char type = static_cast<unsigned char>(buf[off + 18]);
        const char *name = buf + off + 19;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
          unlinkat(fd, name, type == DT_DIR ? AT_REMOVEDIR : 0);
        }
        off += reclen;
      }
    }
    close(fd);
  }
  rmdir(dir);
}

void onCleanupSignal(int sig) {
  int saved_errno = errno;
  if (g_sim_pid > 0) {
    terminateAndReap(g_sim_pid);
    g_sim_pid = -1;
  }
  if (g_sim_dir[0] != '\0') {
    removeDirFromHandler(g_sim_dir);
    g_sim_dir[0] = '\0';
  }
  // Die of the same signal, as the caller expects.
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  errno = saved_errno;
  _exit(128 + sig);
}

// Called with the cleanup signals blocked.
void installCleanupHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onCleanupSignal;
  sigfillset(&sa.sa_mask);
  for (size_t i = 0; i < kNumCleanupSignals; ++i) {
    if (g_installed[i]) {
      continue;
    }
    struct sigaction old {};
    if (sigaction(kCleanupSignals[i], nullptr, &old) != 0 ||
        ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN)) {
      continue;
    }
    g_installed[i] = sigaction(kCleanupSignals[i], &sa, &g_saved_actions[i]) == 0;
  }
}

// Called with the cleanup signals blocked.
void restoreHandlers() {
  for (size_t i = 0; i < kNumCleanupSignals; ++i) {
    if (g_installed[i]) {
      sigaction(kCleanupSignals[i], &g_saved_actions[i], nullptr);
      g_installed[i] = false;
    }
  }
}

// In the child before exec: the handlers of ours go back to the default;
// ignored signals stay ignored across exec.
void resetHandlersInChild() {
  for (size_t i = 0; i < kNumCleanupSignals; ++i) {
    if (g_installed[i]) {
      signal(kCleanupSignals[i], SIG_DFL);
    }
  }
}

// What the child does before exec: standard input from /dev/null, its
// standard output to our standard error (never mixed with the command's
// output), gone with us, default handlers and no blocked signals.
struct ChildSetup {
  int devnull = -1;
  pid_t parent = -1;
};

void prepareChild(void *data) {
  const ChildSetup *setup = static_cast<const ChildSetup *>(data);
  dup2(setup->devnull, STDIN_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != setup->parent) {
    _exit(127);
  }
  resetHandlersInChild();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// False, after a message, when the daemon's socket in a directory named like
// dir would not fit in a socket address.
bool socketPathFits(const std::string &dir) {
  const char *old = std::getenv("FCP_PLATFORM_DIR");
  std::string saved = old != nullptr ? old : "";
  setenv("FCP_PLATFORM_DIR", dir.c_str(), 1);
  uint16_t node = static_cast<uint16_t>(myNode());
  uint16_t sw = static_cast<uint16_t>(getMySwitch());
  char path[sizeof(sockaddr_un::sun_path)];
  bool fits = fcp_host_module_path(node, sw, "FCPIPC", path, sizeof path) == 0;
  if (old != nullptr) {
    setenv("FCP_PLATFORM_DIR", saved.c_str(), 1);
  } else {
    unsetenv("FCP_PLATFORM_DIR");
  }
  if (!fits) {
    complain(
        "TMPDIR is too long for --sim: the socket %s/fcp.%u.%u.FCPIPC.sock would exceed %zu "
        "bytes; set TMPDIR to a shorter directory",
        dir.c_str(), static_cast<unsigned>(node), static_cast<unsigned>(sw), sizeof path - 1);
  }
  return fits;
}

std::string describeStatus(int status) {
  char buf[64];
  if (status < 0) {
    std::snprintf(buf, sizeof buf, "could not be waited for");
  } else if (WIFEXITED(status)) {
    std::snprintf(buf, sizeof buf, "exited with status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    std::snprintf(buf, sizeof buf, "was killed by signal %d (%s)", WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
  } else {
    std::snprintf(buf, sizeof buf, "ended with wait status 0x%x", static_cast<unsigned>(status));
  }
  return buf;
}

std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return ".";
  }
  buf[n] = '\0';
  std::string path(buf);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::string besideExecutable(const std::string &relative) {
  return (std::filesystem::path(executableDir()) / relative).lexically_normal().string();
}

std::string findSimulator() {
  const char *env = std::getenv("FCPD_SIM");
  if (env != nullptr && env[0] != '\0') {
    return env;
  }
  return besideExecutable("fcpd-sim");
}

int PrivateSim::start(const std::string &scenario) {
  if (access(scenario.c_str(), R_OK) != 0) {
    complain("cannot read scenario %s: %s", scenario.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  std::string sim = findSimulator();
  if (access(sim.c_str(), X_OK) != 0) {
    complain("cannot run fcpd-sim at %s: %s (set FCPD_SIM to its path)", sim.c_str(),
             std::strerror(errno));
    return kExitExchange;
  }

  const char *tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fcpdiag-sim-XXXXXX";
  if (templ.size() >= sizeof g_sim_dir) {
    complain("temporary directory name too long: %s", templ.c_str());
    return kExitExchange;
  }
  // The directory's name has the template's length.
  if (!socketPathFits(templ)) {
    return kExitExchange;
  }
  std::vector<char> dir_buf(templ.begin(), templ.end());
  dir_buf.push_back('\0');

  sigset_t old_mask;
  blockCleanupSignals(&old_mask);
  installCleanupHandlers();
  if (mkdtemp(dir_buf.data()) == nullptr) {
    int err = errno;
    restoreHandlers();
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    complain("cannot create a directory from %s: %s", templ.c_str(), std::strerror(err));
    return kExitExchange;
  }
  dir_ = dir_buf.data();
  std::memcpy(g_sim_dir, dir_.c_str(), dir_.size() + 1);
  setenv("FCP_PLATFORM_DIR", dir_.c_str(), 1);

  ChildSetup setup;
  setup.devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  setup.parent = getpid();
  if (setup.devnull < 0) {
    int err = errno;
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    complain("cannot set up fcpd-sim: %s", std::strerror(err));
    stop();
    return kExitExchange;
  }
  std::vector<std::string> args = {sim,
                                   "--scenario",
                                   scenario,
                                   "--node",
                                   std::to_string(myNode()),
                                   "--switch",
                                   std::to_string(getMySwitch())};
  int ready_fd = -1;
  pid_t pid = fcpsim::spawnSimulator(args, prepareChild, &setup, &ready_fd);
  int spawn_errno = errno;
  close(setup.devnull);
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    complain("cannot start fcpd-sim: %s", std::strerror(spawn_errno));
    stop();
    return kExitExchange;
  }
  pid_ = pid;
  g_sim_pid = pid;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);

  fcpsim::Readiness ready = fcpsim::awaitReady(pid, ready_fd, kReadyTimeoutMs, kStopTimeoutMs);
  if (ready.ready) {
    return kExitOk;
  }

  // Not ready: find out why and clean up.
  blockCleanupSignals(&old_mask);
  int status = ready.wait_status;
  if (status == -1) {
    status = terminateAndReap(pid_);
  }
  g_sim_pid = -1;
  pid_ = -1;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  int code = kExitExchange;
  // fcpd-sim's exit code for a scenario it refuses is its usage error's.
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == kExitUsage) {
    complain("fcpd-sim refused scenario %s", scenario.c_str());
    code = kExitUsage;
  } else if (ready.timed_out) {
    complain("fcpd-sim did not get ready within %d ms", kReadyTimeoutMs);
  } else {
    complain("fcpd-sim did not start: it %s", describeStatus(status).c_str());
  }
  stop();
  return code;
}

int PrivateSim::stop() {
  int code = kExitOk;
  sigset_t old_mask;
  blockCleanupSignals(&old_mask);
  if (pid_ > 0) {
    int status = terminateAndReap(pid_);
    g_sim_pid = -1;
    pid_ = -1;
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fflush(stdout);
      complain("fcpd-sim %s", describeStatus(status).c_str());
      code = kExitExchange;
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) {
      complain("cannot remove %s: %s", dir_.c_str(), ec.message().c_str());
    }
    dir_.clear();
    g_sim_dir[0] = '\0';
  }
  restoreHandlers();
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return code;
}

}  // namespace fcptools
