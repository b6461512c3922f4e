// SPDX-License-Identifier: Apache-2.0
// The library's trace gate, shared by its source files. Not installed.
#ifndef FCP_FCP_TRACE_H
#define FCP_FCP_TRACE_H

#include "fcp_platform.h"

namespace fcp_detail {

constexpr const char *baseName(const char *path) {
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p) {
    if (*p == '/')
      base = p + 1;
  }
  return base;
}

// The trace gate, first half: apply a pending level change, then compare the
// level afresh. Runs at every trace point, also when nothing is written.
bool fcpTraceLevelReached(int level);

}  // namespace fcp_detail

// Trace gate: the line is written only when the module's level reaches the
// trace point's level. A macro, so that the line and the format (checked by
// log_debug's format attribute) are the trace point's own.
#define fcpTrace(level, ...)                                                                   \
  do {                                                                                         \
    if (fcp_detail::fcpTraceLevelReached(level)) {                                             \
      log_debug(fcp_detail::baseName(__FILE__), __LINE__, &mod_FCP_IPC, (level), __VA_ARGS__); \
    }                                                                                          \
  } while (0)

#endif  // FCP_FCP_TRACE_H
