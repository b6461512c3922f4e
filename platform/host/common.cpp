// SPDX-License-Identifier: Apache-2.0
// Socket naming, the clock and the platform's own diagnostics: what the
// client side and the server side both use.

#include <sys/un.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_internal.h"

namespace fcphost {
namespace detail {

// Builds socket paths, reads the clock and prints diagnostics, keeping no state between calls. The
// string form of modulePath takes the directory from platformDirName and passes it to the buffer
// form, which has validModuleName vet the module before formatting. The environment is read afresh
// each time.
bool validModuleName(const char *name, size_t len) {
  if (name == nullptr || len == 0)
    return false;
  size_t n = 0;
  while (n < len && name[n] != '\0') {
    char c = name[n];
    // Neither '/' nor '.' passes, so a name cannot step out of the directory.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok)
      return false;
    ++n;
  }
  // Non-empty, and the terminator must lie inside the field.
  return n > 0 && n < len;
}

const char *platformDirName() {
  const char *dir = std::getenv("FCP_PLATFORM_DIR");
  // A variable set to an empty string counts as unset.
  return dir != nullptr && dir[0] != '\0' ? dir : kDefaultPlatformDir;
}

std::string platformDir() {
  return platformDirName();
}

bool modulePath(const char *dir, uint16_t node, uint16_t switch_num, const char *module,
                size_t module_len, char *path, size_t path_len) {
  if (!validModuleName(module, module_len) || dir == nullptr)
    return false;
  int n = std::snprintf(path, path_len, "%s/fcp.%u.%u.%.*s.sock", dir, static_cast<unsigned>(node),
                        static_cast<unsigned>(switch_num),
                        static_cast<int>(strnlen(module, module_len)), module);
  // snprintf returns the length it wanted, so n equal to path_len already means a cut path, which
  // would name a different socket.
  return n > 0 && static_cast<size_t>(n) < path_len;
}

bool modulePath(uint16_t node, uint16_t switch_num, const char *module, size_t module_len,
                std::string *path) {
  char p[sizeof(sockaddr_un::sun_path)];
  if (!modulePath(platformDirName(), node, switch_num, module, module_len, p, sizeof p))
    return false;
  *path = p;
  return true;
}

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so the product is computed in 64 bits.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void logError(const char *fmt, ...) {
  char line[512];
  int n = std::snprintf(line, sizeof line, "fcp_host: ");
  va_list ap;
  va_start(ap, fmt);
  // The prefix takes 10 bytes, leaving a limit of 501: at most 500 characters and the NUL, with a
  // byte spare for the line break.
  int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, fmt, ap);
  va_end(ap);
  // vsnprintf also reports the untruncated length, hence the clamp below; if it fails, just the
  // prefix is printed.
  size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
  if (len > sizeof line - 2)
    len = sizeof line - 2;
  line[len++] = '\n';
  std::fwrite(line, 1, len, stderr);
}

}  // namespace detail
}  // namespace fcphost
