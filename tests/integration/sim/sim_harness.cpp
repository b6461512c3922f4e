// SPDX-License-Identifier: Apache-2.0
#include "sim_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fcp_host.h"
#include "launch.h"

namespace simtest {
namespace {

// Starts the simulator as a child process with a fresh temporary directory, points
// FCP_PLATFORM_DIR at it, and waits for the daemon to get ready before a test receives the handle.
// The variable is set ahead of the spawn, so that a child inheriting the environment agrees with
// this process on the directory. From then on pid_ tells whether a child is still to be reaped and
// exit_status_ how it ended; alive(), stop() and the destructor share the two. runSim is the
// one-shot path: it forks by itself, waits for the exit and returns the status with the standard
// error.
constexpr int kReadyTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 10000;

std::string makeTempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/fcp-sim-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return {};
  }
  return buf.data();
}

void usePlatformDir(const std::string &dir) {
  setenv("FCP_PLATFORM_DIR", dir.c_str(), 1);
  // This thread's connections belong to the previous daemon.
  fcp_host_release_connections();
}

// In a forked child: fcpd-sim is killed when the test process ends, also when
// that aborts, so no daemon outlives a failed run.
void endWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent ended before prctl took effect, no death signal would come; the changed parent
  // pid shows that case.
  if (getppid() != parent)
    _exit(127);
}

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged.
// The closing null is what execv stops at.
std::vector<char *> argvOf(std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  return argv;
}

int exitStatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  // Death by SIGKILL (9), for instance, gives 137, the way a shell reports it.
  return 128 + (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
}

}  // namespace

std::string scenarioPath(const char *name) {
  return std::string(FCP_SCENARIO_DIR) + "/" + name;
}

std::string emptyPlatformDir() {
  std::string dir = makeTempDir();
  usePlatformDir(dir);
  return dir;
}

std::unique_ptr<SimDaemon> SimDaemon::start(const std::string &scenario_path,
                                            const std::vector<std::string> &extra_args,
                                            const std::string &stderr_path) {
  std::unique_ptr<SimDaemon> d(new SimDaemon());
  d->dir_ = makeTempDir();
  if (d->dir_.empty()) {
    return nullptr;
  }
  usePlatformDir(d->dir_);
  std::vector<std::string> args = {FCPD_SIM_PATH, "--scenario", scenario_path};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto to_file = [](void *path) {
    int fd = open(static_cast<const char *>(path), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
  };
  int ready_fd = -1;
  // The unary plus turns the captureless lambda into a function pointer, which the conditional
  // needs to find a common type with nullptr.
  pid_t pid = fcpsim::spawnSimulator(args, stderr_path.empty() ? nullptr : +to_file,
                                     const_cast<char *>(stderr_path.c_str()), &ready_fd);
  if (pid < 0) {
    ADD_FAILURE() << "starting fcpd-sim: " << std::strerror(errno);
    return nullptr;
  }
  d->pid_ = pid;
  fcpsim::Readiness r = fcpsim::awaitReady(pid, ready_fd, kReadyTimeoutMs, kStopTimeoutMs);
  if (!r.ready) {
    // The child is already reaped. Clearing pid_ keeps the destructor, which runs on this return,
    // from signalling a pid that may since belong to another process.
    if (r.wait_status != -1) {
      d->pid_ = -1;
      d->exit_status_ = exitStatusOf(r.wait_status);
    }
    ADD_FAILURE() << "fcpd-sim did not get ready on " << scenario_path << " (got \"" << r.got
                  << "\")";
    return nullptr;
  }
  return d;
}

std::unique_ptr<SimDaemon> SimDaemon::startWith(const std::string &scenario_json) {
  std::string file = makeTempDir() + "/scenario.json";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // start hands over its path.
  std::ofstream(file) << scenario_json;
  auto d = start(file);
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
  return d;
}

bool SimDaemon::alive() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // waitpid has reaped the child here, so its status is kept for a later stop() to return.
  if (r == pid_) {
    exit_status_ = exitStatusOf(status);
    pid_ = -1;
  }
  return r == 0;
}

int SimDaemon::stop(int sig) {
  if (pid_ <= 0) {
    return exit_status_;
  }
  kill(pid_, sig);
  int status = fcpsim::waitForExit(pid_, kStopTimeoutMs);
  if (status == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exit_status_ = -1;
  } else {
    exit_status_ = exitStatusOf(status);
  }
  pid_ = -1;
  return exit_status_;
}

SimDaemon::~SimDaemon() {
  // When the test has stopped the daemon itself, stop() returns the saved status, so an unclean
  // end is reported here too.
  EXPECT_EQ(stop(), 0) << "fcpd-sim did not stop cleanly";
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

RunResult runSim(const std::vector<std::string> &extra) {
  RunResult result;
  std::string err_file = makeTempDir();
  std::string err_path = err_file + "/stderr";
  std::vector<std::string> args = {FCPD_SIM_PATH};
  args.insert(args.end(), extra.begin(), extra.end());
  // Built before the fork, so the child does not have to allocate memory ahead of execv.
  std::vector<char *> argv = argvOf(args);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    endWithParent(parent);
    // A file, unlike a pipe, cannot fill up and block the child while the parent waits for its
    // exit.
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = fcpsim::waitForExit(pid, kStopTimeoutMs);
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "fcpd-sim did not exit";
  } else {
    result.status = exitStatusOf(status);
  }
  std::ifstream in(err_path);
  result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(err_file);
  return result;
}

std::unique_ptr<SimDaemon> startIntegrationSim() {
  return SimDaemon::start(scenarioPath("integration.json"));
}

}  // namespace simtest
