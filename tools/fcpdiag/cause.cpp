// SPDX-License-Identifier: Apache-2.0
#include "cause.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "fcp_host.h"
#include "fcp_platform.h"
#include "fcp_proto.h"
#include "message.h"
#include "results.h"

namespace fcpdiag {

namespace {

// The level at which the library traces its failures (with the platform's
// result and the reply's size); lines up to it are taken.
constexpr int32_t kCauseTraceLevel = 1;

int32_t g_user_level = 0;
std::vector<std::string> g_trace;
long g_daemon_uid = -1;

void takeLine(int level, const char *line, size_t len, void *) {
  if (level <= g_user_level) {
    fcp_host_trace_write(line, len);
  }
  if (level <= kCauseTraceLevel) {
    g_trace.emplace_back(line, len);
  }
}

// The message of a trace line: what follows "file:line ".
std::string messageOf(const std::string &line) {
  // time, module, level, place, message
  size_t pos = 0;
  for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
    pos = line.find(' ', pos);
    if (pos != std::string::npos) {
      ++pos;
    }
  }
  return pos == std::string::npos ? std::string() : line.substr(pos);
}

}  // namespace

const char *statusName(int32_t status) {
  // As fcpd-sim documents the daemon's answers (scenarios/README.md).
  switch (status) {
    case fcp_proto::kStatusOk:
      return "done";
    case fcp_proto::kStatusEndOfWalk:
      return "the walk is over";
    case fcp_proto::kStatusBadRequest:
      return "bad request";
    case fcp_proto::kStatusPortNotPresent:
      return "the port is not present";
    case fcp_proto::kStatusNoDevice:
      return "no such device";
    case fcp_proto::kStatusNoData:
      return "no data";
    case fcp_proto::kStatusTooLarge:
      return "the answer would not fit the reply";
    default:
      return nullptr;
  }
}

std::string statusText(int32_t status) {
  std::string text = "status " + std::to_string(status);
  const char *name = statusName(status);
  if (name != nullptr) {
    text += ": ";
    text += name;
  }
  return text;
}

Failure platformFailure(int platform_rc) {
  switch (platform_rc) {
    case FCP_HOST_EACCES:
      return {fcptools::kExitAccess,
              "permission denied: this user may not open the daemon's socket"};
    case FCP_HOST_EPEER:
      return {fcptools::kExitAccess,
              "the daemon runs as another user, and this user does not talk to it"};
    case FCP_HOST_ECLOSED:
      // The daemon deals only with root and its own user: when it runs as
      // root and this user is not root, a closed connection is its refusal.
      if (g_daemon_uid == 0 && geteuid() != 0) {
        return {fcptools::kExitAccess, "refused by the daemon: it takes requests only from root"};
      }
      break;
    default:
      break;
  }
  return {fcptools::kExitExchange,
          std::string("the exchange failed: ") + fcp_host_strerror(platform_rc)};
}

std::optional<Failure> lastExchangeFailure() {
  int rc = fcp_host_last_error();
  if (rc == fcptools::kPlatformOk) {
    return std::nullopt;
  }
  return platformFailure(rc);
}

void captureTrace() {
  g_user_level = mod_FCP_IPC.level;
  if (mod_FCP_IPC.level < kCauseTraceLevel) {
    mod_FCP_IPC.level = kCauseTraceLevel;
  }
  fcp_host_set_trace_sink(takeLine, nullptr);
}

void clearTrace() {
  g_trace.clear();
}

std::optional<std::vector<long>> traceNumbers(const std::string &prefix) {
  for (const std::string &line : g_trace) {
    std::string msg = messageOf(line);
    if (msg.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::vector<long> numbers;
    const char *p = msg.c_str() + prefix.size();
    while (*p != '\0') {
      bool negative = *p == '-' && std::isdigit(static_cast<unsigned char>(p[1]));
      if (std::isdigit(static_cast<unsigned char>(*p)) || negative) {
        char *end = nullptr;
        numbers.push_back(std::strtol(p, &end, 10));
        p = end;
      } else {
        ++p;
      }
    }
    return numbers;
  }
  return std::nullopt;
}

void setDaemonUid(long uid) {
  g_daemon_uid = uid;
}

}  // namespace fcpdiag
