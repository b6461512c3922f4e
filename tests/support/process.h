// SPDX-License-Identifier: Apache-2.0
// Running a program as a test does: its output and error on pipes, its exit
// waited for with a timeout. Shared by the tests that run fcpdiag.
#ifndef FCP_TESTS_SUPPORT_PROCESS_H
#define FCP_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fcptest {

struct Result {
  int exit_code = -1;   // -1: killed by a signal or not waited for
  int term_signal = 0;  // the signal that ended it, if one did
  std::string out;
  std::string err;
  double seconds = 0;
};

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::chrono::steady_clock::time_point start;
};

// Starts argv with the given environment changes (an empty value unsets),
// standard output and error on pipes, and the signals in ignored ignored.
Child spawn(const std::vector<std::string> &argv,
            const std::map<std::string, std::string> &env_changes,
            const std::vector<int> &ignored = {}, const char *stdout_path = nullptr);

// Reads everything the child writes and waits for it; kills it after
// timeout_s (a test failure).
Result collect(Child &child, int timeout_s = 60);

Result runProcess(const std::vector<std::string> &argv,
                  const std::map<std::string, std::string> &env_changes, int timeout_s = 60);

std::optional<std::string> readFile(const std::filesystem::path &path);

// This process's environment with changes applied (an empty value unsets),
// as NAME=VALUE strings for execve.
std::vector<std::string> environmentWith(const std::map<std::string, std::string> &changes);

// The null-terminated pointer array that execv and execve take; it points
// into strings, which must outlive it.
std::vector<char *> argvOf(std::vector<std::string> &strings);

}  // namespace fcptest

#endif  // FCP_TESTS_SUPPORT_PROCESS_H
