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

#include "launch.h"
#include "process.h"

namespace simtest {
namespace {

constexpr int kReadyTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 10000;

// What the child does between fork and exec, prepared before fork: it may
// only call async-signal-safe functions (other test threads may hold the
// allocator's or the environment's locks). Assigning environ is a store.
struct ChildSetup {
  char **envp = nullptr;
  const char *stderr_path = nullptr;  // null: the test's standard error
  bool quiet_stdout = false;
};

// Handed to spawnSimulator as a callback, and called directly in runSim's child.
void setUpChild(void *data) {
  const ChildSetup *setup = static_cast<const ChildSetup *>(data);
  // execv passes environ on, so in runSim this store is what gives the simulator its environment.
  environ = setup->envp;
  if (setup->stderr_path != nullptr) {
    int fd = open(setup->stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
  }
  if (setup->quiet_stdout) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
  }
}

// Turns a raw wait status into the shell's convention: exit code 3 gives 3, death by SIGKILL (9)
// gives 137.
int exitStatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  return 128 + (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
}

std::map<std::string, std::string> childEnvChanges(const std::string &dir,
                                                   const std::map<std::string, std::string> &more) {
  std::map<std::string, std::string> changes = more;
  // Assigned after the copy, so dir wins over an FCP_PLATFORM_DIR in more.
  changes["FCP_PLATFORM_DIR"] = dir;
  return changes;
}

}  // namespace

std::string tempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/fcp-sim-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    // Marks the test as failed but does not leave it; the caller goes on with the empty string.
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return {};
  }
  return buf.data();
}

std::string scenarioPath(const char *name) {
  return std::string(FCP_SCENARIO_DIR) + "/" + name;
}

std::unique_ptr<SimDaemon> SimDaemon::start(const SimOptions &options) {
  std::unique_ptr<SimDaemon> d(new SimDaemon());
  d->dir_ = options.dir;
  if (d->dir_.empty()) {
    d->dir_ = tempDir();
    // Set only for a directory made here, so the destructor leaves one named by the caller in
    // place.
    d->own_dir_ = true;
    if (d->dir_.empty()) {
      return nullptr;
    }
  }
  std::vector<std::string> args = options.prefix;
  args.push_back(FCPD_SIM_PATH);
  args.push_back("--scenario");
  args.push_back(options.scenario);
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = fcptest::environmentWith(childEnvChanges(d->dir_, options.env));
  std::vector<char *> envp = fcptest::argvOf(env);
  // Holds bare pointers into envp and options, so both must stay alive until the child has been
  // spawned.
  ChildSetup setup;
  setup.envp = envp.data();
  setup.stderr_path = options.stderr_path.empty() ? nullptr : options.stderr_path.c_str();
  int ready_fd = -1;
  pid_t pid = fcpsim::spawnSimulator(args, setUpChild, &setup, &ready_fd);
  if (pid < 0) {
    ADD_FAILURE() << "starting fcpd-sim: " << std::strerror(errno);
    return nullptr;
  }
  // Stored before the wait, so that if the daemon runs but never gets ready, the destructor stops
  // it.
  d->pid_ = pid;
  fcpsim::Readiness r = fcpsim::awaitReady(pid, ready_fd, kReadyTimeoutMs, kStopTimeoutMs);
  if (!r.ready) {
    // Anything but -1 is the status of a child already collected. Clearing pid_ makes the
    // destructor's stop() return the saved status and signal nothing.
    if (r.wait_status != -1) {
      d->pid_ = -1;
      d->exit_status_ = exitStatusOf(r.wait_status);
    }
    ADD_FAILURE() << "fcpd-sim did not get ready on " << options.scenario << " (got \"" << r.got
                  << "\")";
    return nullptr;
  }
  return d;
}

std::unique_ptr<SimDaemon> SimDaemon::start(const std::string &scenario_path,
                                            const std::vector<std::string> &extra_args,
                                            const std::string &stderr_path) {
  SimOptions options;
  options.scenario = scenario_path;
  options.args = extra_args;
  options.stderr_path = stderr_path;
  return start(options);
}

std::unique_ptr<SimDaemon> SimDaemon::startWith(const std::string &scenario_json) {
  std::string file = tempDir() + "/scenario.json";
  std::ofstream(file) << scenario_json;
  // The file is removed as soon as start() returns, so the daemon has to be done reading it once
  // it reports ready.
  auto d = start(file);
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
  return d;
}

// Does more than ask: if the child has ended, waitpid collects it here, and the status is saved
// for a later stop().
bool SimDaemon::alive() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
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
  // Not gone in time. SIGKILL cannot be ignored, so the blocking waitpid ends and leaves no
  // zombie. The saved status is -1, not 137, which keeps this apart from a daemon that something
  // else killed.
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
  // Any status but 0 fails the test, also one saved earlier by alive() or stop(), so a test that
  // makes the daemon die otherwise gets a failure here.
  EXPECT_EQ(stop(), 0) << "fcpd-sim did not stop cleanly";
  if (own_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

RunResult runSim(const std::vector<std::string> &extra, const std::string &dir) {
  RunResult result;
  // Holds the stderr file in any case, and serves as platform directory only when dir is empty.
  std::string scratch = tempDir();
  std::string err_path = scratch + "/stderr";
  std::vector<std::string> args = {FCPD_SIM_PATH};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char *> argv = fcptest::argvOf(args);
  std::vector<std::string> env =
      fcptest::environmentWith(childEnvChanges(dir.empty() ? scratch : dir, {}));
  std::vector<char *> envp = fcptest::argvOf(env);
  ChildSetup setup;
  setup.envp = envp.data();
  setup.stderr_path = err_path.c_str();
  setup.quiet_stdout = true;
  // Taken before fork. If the parent dies before the child's prctl takes effect, no death signal
  // follows; getppid then differs from this and the child exits by itself.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Killed with the test process, also when that aborts.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(127);
    }
    setUpChild(&setup);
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
  // Read once the child is gone, so the text is complete, and before scratch is removed.
  std::ifstream in(err_path);
  result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(scratch);
  return result;
}

std::unique_ptr<SimDaemon> startIntegrationSim() {
  return SimDaemon::start(scenarioPath("integration.json"));
}

}  // namespace simtest
