// SPDX-License-Identifier: Apache-2.0
// Standard output of a piece of code, for tests of the displays.
#ifndef FCP_TESTS_CAPTURE_STDOUT_H
#define FCP_TESTS_CAPTURE_STDOUT_H

#include <functional>
#include <string>

namespace fcptest {

// Runs fn with standard output (the stream and the descriptor) sent to a
// temporary file and returns what it printed.
std::string captureStdout(const std::function<void()> &fn);

}  // namespace fcptest

#endif  // FCP_TESTS_CAPTURE_STDOUT_H
