// SPDX-License-Identifier: Apache-2.0
#include "capture_stdout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace fcptest {

// Points descriptor 1 at a temporary file while fn runs, then restores it and reads the file from
// its start.
std::string captureStdout(const std::function<void()> &fn) {
  // Text buffered earlier would otherwise land in the capture.
  std::fflush(stdout);
  FILE *tmp = std::tmpfile();
  if (tmp == nullptr) {
    ADD_FAILURE() << "tmpfile failed";
    return "";
  }
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(tmp), STDOUT_FILENO);
  fn();
  // Must precede the restore, or fn's buffered text would miss the file.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) {
    out.append(buf, n);
  }
  std::fclose(tmp);
  return out;
}

}  // namespace fcptest
