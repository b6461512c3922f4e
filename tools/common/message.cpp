// SPDX-License-Identifier: Apache-2.0
#include "message.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace fcptools {

namespace {
// The exporter complains from its collecting thread and its main thread.
std::mutex g_mu;
std::string g_last_complaint;
const char *g_program = "fcpdiag";
}  // namespace

void setProgramName(const char *name) {
  g_program = name;
}

void complain(const char *fmt, ...) {
  std::fflush(stdout);
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(g_mu);
  g_last_complaint = text;
  std::fprintf(stderr, "%s: %s\n", g_program, text);
}

const std::string &lastComplaint() {
  return g_last_complaint;
}

}  // namespace fcptools
