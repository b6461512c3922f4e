// SPDX-License-Identifier: Apache-2.0
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fcptest {

// Starts argv with the given environment changes (an empty value unsets),
// standard output and error on pipes, and the signals in ignored ignored.
Child spawn(const std::vector<std::string> &argv,
            const std::map<std::string, std::string> &env_changes, const std::vector<int> &ignored,
            const char *stdout_path) {
  Child child;
  int out_pipe[2];
  int err_pipe[2];
  // Exec closes these originals in the child; the dup2 copies don't inherit the flag, so its
  // standard output and error stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return child;
  }
  // Everything that allocates is done before the fork. envp and argp point into env_strings and
  // args, which therefore live until execve.
  std::vector<std::string> env_strings = environmentWith(env_changes);
  std::vector<char *> envp = argvOf(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char *> argp = argvOf(args);

  child.start = std::chrono::steady_clock::now();
  child.pid = fork();
  if (child.pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    // The file replaces the pipe as standard output, so the out pipe reaches end of file once exec
    // closes its last write end.
    if (stdout_path != nullptr) {
      int fd = open(stdout_path, O_WRONLY);
      dup2(fd, STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    // Ignored signals stay ignored across execve.
    for (int sig : ignored) {
      signal(sig, SIG_IGN);
    }
    execve(argp[0], argp.data(), envp.data());
    // Reached only if execve fails. _exit leaves the stdio buffers inherited from the parent
    // unflushed, so their text isn't written twice.
    _exit(127);
  }
  // While the parent held a write end, collect would never read end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  return child;
}

// Reads everything the child writes and waits for it; kills it after
// timeout_s.
Result collect(Child &child, int timeout_s) {
  Result run;
  // Counted from the fork in spawn, not from this call.
  auto deadline = child.start + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string *sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(child.pid, SIGKILL);
      killed = true;
      break;
    }
    int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup is read too: the pipe may still hold data, and only a read of 0 marks its end.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          // poll skips negative descriptors and clears their revents.
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
  }
  // Only a timeout leaves descriptors open here.
  for (pollfd &p : fds) {
    if (p.fd >= 0) {
      close(p.fd);
    }
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  run.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - child.start).count();
  // After a timeout exit_code stays -1, even if the child exited just before the kill.
  if (!killed && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    run.term_signal = WTERMSIG(status);
  }
  EXPECT_FALSE(killed) << "timed out after " << timeout_s << " s";
  return run;
}

Result runProcess(const std::vector<std::string> &argv,
                  const std::map<std::string, std::string> &env_changes, int timeout_s) {
  Child child = spawn(argv, env_changes);
  return collect(child, timeout_s);
}

std::optional<std::string> readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // An empty file gives an empty string, distinct from the nullopt of one that can't be opened.
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string> &changes) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Every name in changes is dropped here, so the second loop adds no duplicates: {A: "", B:
    // "2"} removes both and adds back only B=2.
    if (changes.count(kv.substr(0, kv.find('='))) == 0) {
      env.push_back(kv);
    }
  }
  for (const auto &[key, value] : changes) {
    if (!value.empty()) {
      env.push_back(key + "=" + value);
    }
  }
  return env;
}

std::vector<char *> argvOf(std::vector<std::string> &strings) {
  std::vector<char *> argv;
  for (std::string &s : strings) {
    // Adding to or moving strings afterwards can invalidate these pointers.
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);
  return argv;
}

}  // namespace fcptest
