/*
 * Formats each complaint once into a fixed buffer, so standard error and the remembered copy carry
 * the same text.
 */
#include "message.h"

#include <cstdarg>
#include <cstdio>

namespace fcpdiag {

namespace {
std::string g_last_complaint;
}  // namespace

void complain(const char *fmt, ...) {
  std::fflush(stdout);
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 bytes is cut off.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  g_last_complaint = text;
  std::fprintf(stderr, "fcpdiag: %s\n", text);
}

const std::string &lastComplaint() {
  return g_last_complaint;
}

}  // namespace fcpdiag
