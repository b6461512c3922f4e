// SPDX-License-Identifier: Apache-2.0
#include "watch.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <memory>
#include <optional>

#include "fcp.h"
#include "fcp_proto.h"
#include "ports.h"
#include "results.h"

namespace fcpdiag {
namespace {

using fcp_proto::kRlsCounterNames;
constexpr int kCounters = fcp_proto::kRlsCounterCount;
const char *const kCounterHeads[kCounters] = {"LINK FAIL", "LOSS SYNC", "LOSS SIG",
                                              "PRIM SEQ",  "BAD WORD",  "BAD CRC"};
// A walk longer than every device a switch can have has gone wrong.
constexpr size_t kMaxWalk = 256 * 256;

struct Row {
  uint32_t port = 0;
  uint8_t alpa = 0;
  uint32_t fc_address = 0;
  uint32_t counters[kCounters] = {};
};

struct Sample {
  std::string time;  // local time of day, "YYYY-MM-DDTHH:MM:SS"
  bool answered = true;
  std::vector<Row> rows;
};

std::string now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// One sample through the library's public calls: the ports to watch (given,
// or found by the tools' shared scan), the walk over every reachable device
// for who is there, then each one's six counters.
Sample take(const WatchOptions &o) {
  Sample s;
  s.time = now();
  std::vector<uint32_t> ports = o.ports;
  if (ports.empty()) {
    fcptools::PortScan scan = fcptools::scanPorts();
    if (!scan.answered) {
      s.answered = false;
      return s;
    }
    ports = scan.ports;
  }
  std::set<uint32_t> wanted(ports.begin(), ports.end());
  uint32_t cursor = 0;
  for (size_t steps = 0; steps < kMaxWalk; ++steps) {
    fcp_rls_next_data next{};
    uint32_t key = cursor;
    int rc = fcpRlsGetNext(&key, &next);
    if (rc == fcptools::kRlsEndOfWalk) {
      break;
    }
    if (rc != fcptools::kResultOk || key == cursor) {
      s.answered = false;  // no answer, or a walk that does not go on
      return s;
    }
    cursor = key;
    uint32_t port = next.word[fcp_proto::kRnwPort];
    uint32_t alpa = next.word[fcp_proto::kRnwAlpa];
    if (wanted.count(port) == 0 || alpa > UINT8_MAX) {
      continue;
    }
    Row r;
    r.port = port;
    r.alpa = static_cast<uint8_t>(alpa);
    fcp_rls_data rls;
    rc = fcpRlsGet(port, r.alpa, &rls);
    if (rc == fcptools::kRlsNoAnswer) {
      s.answered = false;
      return s;
    }
    if (rc != fcptools::kResultOk) {
      continue;  // gone since the walk saw it
    }
    for (int k = 0; k < kCounters; ++k) {
      r.counters[k] = rls.word[k];
    }
    r.fc_address = rls.word[fcp_proto::kRlsWordFcAddress];
    s.rows.push_back(r);
  }
  return s;
}

using Key = std::pair<uint32_t, uint8_t>;

// What the view knows: every device seen since it started, with the
// counters it last reported, so that one that goes away keeps its row and
// its change counts from where it left off.
struct Known {
  std::map<Key, Row> last;
};

// The rows of a sample: each device seen so far, in port and AL_PA order;
// null for one not there now.
std::vector<std::pair<Key, const Row *>> rowsOf(const Sample &s, const Known &known) {
  std::map<Key, const Row *> rows;
  for (const auto &k : known.last) {
    rows[k.first] = nullptr;
  }
  for (const Row &r : s.rows) {
    rows[{r.port, r.alpa}] = &r;
  }
  return {rows.begin(), rows.end()};
}

// The change of a counter since the device last reported; none the first
// time. Counters wrap at 2^32, and so does the change.
std::optional<uint32_t> change(const Known &known, const Row &r, int k) {
  auto it = known.last.find({r.port, r.alpa});
  if (it == known.last.end()) {
    return std::nullopt;
  }
  return r.counters[k] - it->second.counters[k];
}

void printLines(const Sample &s, const Known &known) {
  if (!s.answered) {
    std::printf("%s no answer from the daemon\n", s.time.c_str());
    std::fflush(stdout);
    return;
  }
  for (const auto &[key, r] : rowsOf(s, known)) {
    std::printf("%s port %u alpa 0x%02x", s.time.c_str(), key.first, key.second);
    if (r == nullptr) {
      std::printf(" away\n");
      continue;
    }
    std::printf(" fc_address 0x%06x", r->fc_address);
    for (int k = 0; k < kCounters; ++k) {
      std::optional<uint32_t> d = change(known, *r, k);
      std::printf(" %s %u", kRlsCounterNames[k], r->counters[k]);
      if (d) {
        std::printf(" +%u", *d);
      } else {
        std::printf(" -");
      }
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The table, from the top left of a cleared screen; a changed counter is
// shown in reverse video with a '*'. Only input is made raw: the terminal
// still turns each newline into CR LF.
void printTable(const Sample &s, const Known &known, const WatchOptions &o, uint64_t number) {
  std::printf("\x1b[H\x1b[2J");
  std::printf("fcpdiag watch: sample %llu at %s, every %g s; q quits\n",
              static_cast<unsigned long long>(number), s.time.c_str(), o.interval_s);
  if (!s.answered) {
    std::printf("no answer from the daemon\n");
  }
  std::printf("%4s %5s %8s", "PORT", "AL_PA", "FC_ADDR");
  for (const char *h : kCounterHeads) {
    std::printf(" %20s", h);
  }
  std::printf("\n");
  const Sample empty;
  for (const auto &[key, r] : rowsOf(s.answered ? s : empty, known)) {
    std::printf("%4u  0x%02x", key.first, key.second);
    if (r == nullptr) {
      std::printf(" %8s  away\n", "-");
      continue;
    }
    std::printf(" 0x%06x", r->fc_address);
    for (int k = 0; k < kCounters; ++k) {
      std::optional<uint32_t> d = change(known, *r, k);
      char delta[16] = "";
      if (d) {
        std::snprintf(delta, sizeof delta, "+%u", *d);
      }
      bool changed = d && *d != 0;
      std::printf(" %s%10u %8s%s%s", changed ? "\x1b[7m" : "", r->counters[k], delta,
                  changed ? "*" : " ", changed ? "\x1b[0m" : "");
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The stop signals end the wait through a pipe, so that the terminal is put
// back by the ordinary way out.
int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;

extern "C" void onSignal(int sig) {
  g_signal = sig;
  int saved = errno;
  char c = 0;
  ssize_t n = write(g_wake[1], &c, 1);
  (void)n;
  errno = saved;
}

// The terminal in a mode that gives single keys without echo, and the
// cursor hidden, until this goes.
class TerminalMode {
 public:
  TerminalMode() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      keys_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    std::printf("\x1b[?25l");
  }
  ~TerminalMode() {
    std::printf("\x1b[?25h");
    std::fflush(stdout);
    if (keys_) {
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
  }
  TerminalMode(const TerminalMode &) = delete;
  TerminalMode &operator=(const TerminalMode &) = delete;
  bool keys() const { return keys_; }

 private:
  termios saved_{};
  bool keys_ = false;
};

enum class Wake { Timeout, Quit, Signal };

// Waits until the deadline, a q on the terminal or a stop signal.
Wake waitUntil(std::chrono::steady_clock::time_point deadline, bool keys) {
  for (;;) {
    if (g_signal != 0) {
      return Wake::Signal;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      return Wake::Timeout;
    }
    pollfd fds[2] = {{g_wake[0], POLLIN, 0}, {keys ? STDIN_FILENO : -1, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      char buf[64];
      ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      for (ssize_t i = 0; i < got; ++i) {
        if (buf[i] == 'q' || buf[i] == 'Q') {
          return Wake::Quit;
        }
      }
    }
  }
}

constexpr double kMinInterval = 0.1;
constexpr double kMaxInterval = 86400;

}  // namespace

const std::string kIntervalRange = "0.1..86400";

std::optional<double> parseInterval(const std::string &text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
    return std::nullopt;
  }
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || v < kMinInterval || v > kMaxInterval) {
    return std::nullopt;
  }
  return v;
}

int watch(const WatchOptions &o) {
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("fcpdiag: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {
  }, old_term{}, old_hup{};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  sigaction(SIGHUP, &sa, &old_hup);

  bool terminal = isatty(STDOUT_FILENO) != 0;
  int result = 0;
  {
    std::optional<TerminalMode> mode;
    if (terminal) {
      mode.emplace();
    }
    Known known;
    auto next = std::chrono::steady_clock::now();
    for (uint64_t number = 1;; ++number) {
      Sample s = take(o);
      if (terminal) {
        printTable(s, known, o, number);
      } else {
        printLines(s, known);
      }
      for (const Row &r : s.rows) {
        known.last[{r.port, r.alpa}] = r;
      }
      if (o.count != 0 && number >= o.count) {
        break;
      }
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(o.interval_s));
      Wake w = waitUntil(next, mode && mode->keys());
      if (w == Wake::Quit) {
        break;
      }
      if (w == Wake::Signal) {
        result = 128 + g_signal;
        break;
      }
    }
  }
  if (terminal) {
    std::printf("\n");
  }
  std::fflush(stdout);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  close(g_wake[0]);
  close(g_wake[1]);
  return result;
}

}  // namespace fcpdiag
