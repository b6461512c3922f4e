// SPDX-License-Identifier: Apache-2.0
#include "watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <type_traits>

#include "cause.h"
#include "commands.h"
#include "fcp.h"
#include "fcp_records.h"
#include "message.h"
#include "ports.h"
#include "results.h"

namespace fcpdiag {
namespace {

constexpr int kCounters = static_cast<int>(fcp_proto::kRlsCounterCount);
const char *const kCounterHeads[kCounters] = {"LINK FAIL", "LOSS SYNC", "LOSS SIG",
                                              "PRIM SEQ",  "BAD WORD",  "BAD CRC"};
// A walk longer than every device a switch can have has gone wrong.
constexpr size_t kMaxWalk = 256 * 256;
// The width assumed when the terminal does not tell its own.
constexpr int kDefaultColumns = 80;

struct Row {
  uint32_t port = 0;
  uint32_t alpa = 0;  // 0..255
  uint32_t fc_address = 0;
  uint32_t counters[kCounters] = {};
};
// Rows cross from the sampling process as they lie in memory: no padding,
// so that no byte sent is left undefined.
static_assert(std::is_trivially_copyable<Row>::value && sizeof(Row) == 4 * (3 + kCounters),
              "rows are copied as bytes");

struct Sample {
  bool answered = true;
  std::vector<Row> rows;
};

std::string timeOfDay() {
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
    if (wanted.count(port) == 0 || next.word[fcp_proto::kRnwAlpa] > 0xff) {
      continue;
    }
    Row r;
    r.port = port;
    r.alpa = next.word[fcp_proto::kRnwAlpa];
    fcp_rls_data rls;
    rc = fcpRlsGet(port, static_cast<uint8_t>(r.alpa), &rls);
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

// ---------------------------------------------------------------------------
// Samples are taken by a child process, so that the view reads keys and
// signals while the daemon is slow to answer, and ends at once, killing the
// child, without waiting for a reply in flight (the library's calls cannot
// be cut short, and a thread left inside one would still run while the
// process exits). The two talk over a socket pair: a byte asks for a sample;
// the answer is its header, then its rows.
struct SampleHeader {
  uint32_t answered;
  uint32_t rows;
};

bool sendAll(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void serveSamples(int fd, const WatchOptions &o) {
  for (;;) {
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n == 0) {
      _exit(0);
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      _exit(1);
    }
    Sample s = take(o);
    clearTrace();  // nobody asks why a sample failed: keep nothing of it
    SampleHeader h{s.answered ? 1u : 0u, static_cast<uint32_t>(s.rows.size())};
    if (!sendAll(fd, &h, sizeof h) || !sendAll(fd, s.rows.data(), s.rows.size() * sizeof(Row))) {
      _exit(1);
    }
  }
}

class Sampler {
 public:
  Sampler() = default;
  ~Sampler() { stop(); }
  Sampler(const Sampler &) = delete;
  Sampler &operator=(const Sampler &) = delete;

  // Starts the child; false after a message when it cannot be.
  bool start(const WatchOptions &o) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      fcptools::complain("watch: cannot set up sampling: %s", std::strerror(errno));
      return false;
    }
    std::fflush(stdout);  // nothing buffered is written twice
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      close(sv[0]);
      // The view handles the signals and ends this process: it takes none
      // of those meant for the view (Ctrl-C reaches the whole foreground
      // group), and none of the handlers it inherited.
      for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGWINCH}) {
        signal(sig, SIG_IGN);
      }
      signal(SIGPIPE, SIG_DFL);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) {
        _exit(0);
      }
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);  // the keys are the view's
        close(devnull);
      }
      sigprocmask(SIG_SETMASK, &old, nullptr);
      serveSamples(sv[1], o);
    }
    int err = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(sv[1]);
    if (pid < 0) {
      close(sv[0]);
      fcptools::complain("watch: cannot start sampling: %s", std::strerror(err));
      return false;
    }
    pid_ = pid;
    fd_ = sv[0];
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Asks for a sample; false when the child is gone.
  bool ask() {
    char c = 's';
    return sendAll(fd_, &c, 1);
  }

  int fd() const { return fd_; }

  enum class Got { More, Sample, Gone };

  // Takes what has come of the answer: a whole sample, not yet, or the
  // child gone.
  Got read(Sample *s) {
    char chunk[16384];
    bool gone = false;
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.insert(buf_.end(), chunk, chunk + n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    SampleHeader h;
    if (buf_.size() >= sizeof h) {
      std::memcpy(&h, buf_.data(), sizeof h);
      if (h.rows > kMaxWalk) {
        return Got::Gone;
      }
      size_t whole = sizeof h + h.rows * sizeof(Row);
      if (buf_.size() >= whole) {
        s->answered = h.answered != 0;
        s->rows.resize(h.rows);
        // No copy for a sample of no rows: its data() may be null.
        if (h.rows > 0) {
          std::memcpy(s->rows.data(), buf_.data() + sizeof h, h.rows * sizeof(Row));
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(whole));
        return Got::Sample;
      }
    }
    return gone ? Got::Gone : Got::More;
  }

  // Kills the child, whatever it is waiting for, and reaps it.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<char> buf_;
};

// ---------------------------------------------------------------------------
// What is shown of a sample.

using Key = std::pair<uint32_t, uint8_t>;

Key keyOf(const Row &r) {
  return {r.port, static_cast<uint8_t>(r.alpa)};
}

// What the view knows: every device seen since it started, with the
// counters it last reported, so that one that goes away keeps its row and
// its change counts from where it left off.
struct Known {
  std::map<Key, Row> last;
};

struct ShownRow {
  Key key;
  bool present = false;  // false: seen before, not there now
  Row row;
  // The change of each counter since the device last reported; none the
  // first time. Counters wrap at 2^32, and so does the change.
  std::optional<uint32_t> change[kCounters];
};

struct Frame {
  std::string time;  // local time of day, "YYYY-MM-DDTHH:MM:SS"
  bool answered = true;
  uint64_t number = 0;
  std::vector<ShownRow> rows;  // each device seen so far, in port and AL_PA order
};

// A sample the daemon did not answer shows every device known as away.
Frame frameOf(const Sample &s, const std::string &time, uint64_t number, const Known &known) {
  std::map<Key, const Row *> rows;
  for (const auto &k : known.last) {
    rows[k.first] = nullptr;
  }
  if (s.answered) {
    for (const Row &r : s.rows) {
      rows[keyOf(r)] = &r;
    }
  }
  Frame f;
  f.time = time;
  f.answered = s.answered;
  f.number = number;
  for (const auto &[key, r] : rows) {
    ShownRow shown;
    shown.key = key;
    if (r != nullptr) {
      shown.present = true;
      shown.row = *r;
      auto it = known.last.find(key);
      for (int k = 0; it != known.last.end() && k < kCounters; ++k) {
        shown.change[k] = r->counters[k] - it->second.counters[k];
      }
    }
    f.rows.push_back(shown);
  }
  return f;
}

void appendf(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string *out, const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) {
    out->append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
  }
}

// Not a terminal, or one that cannot draw: one line per device and sample.
std::string linesOf(const Frame &f) {
  std::string out;
  if (!f.answered) {
    appendf(&out, "%s no answer from the daemon\n", f.time.c_str());
    return out;
  }
  for (const ShownRow &d : f.rows) {
    appendf(&out, "%s port %u alpa 0x%02x", f.time.c_str(), d.key.first, d.key.second);
    if (!d.present) {
      out += " away\n";
      continue;
    }
    appendf(&out, " fc_address 0x%06x", d.row.fc_address);
    for (int k = 0; k < kCounters; ++k) {
      appendf(&out, " %s %u", fcp_proto::kRlsCounterNames[k], d.row.counters[k]);
      if (d.change[k]) {
        appendf(&out, " +%u", *d.change[k]);
      } else {
        out += " -";
      }
    }
    out += "\n";
  }
  return out;
}

// --json: the same lines as JSON objects, under the names of the text lines.
std::string jsonLinesOf(const Frame &f) {
  Json head;
  head["command"] = "watch";
  head["time"] = f.time;
  head["sample"] = f.number;
  head["answered"] = f.answered;
  if (!f.answered) {
    return documentText(head, true) + "\n";
  }
  std::string out;
  for (const ShownRow &d : f.rows) {
    Json j = head;
    j["port"] = d.key.first;
    j["alpa"] = d.key.second;
    j["present"] = d.present;
    if (d.present) {
      j[fcp_proto::kRlsGetFields[fcp_proto::kRgFcAddress].name] = d.row.fc_address;
      Json change;
      for (int k = 0; k < kCounters; ++k) {
        j[fcp_proto::kRlsCounterNames[k]] = d.row.counters[k];
        if (d.change[k]) {
          change[fcp_proto::kRlsCounterNames[k]] = *d.change[k];
        }
      }
      // null the first time a device reports: no change to tell yet
      j["change"] = change;
    }
    out += documentText(j, true) + "\n";
  }
  return out;
}

// --logfmt: the keys of the JSON lines as key=value pairs; a change not yet
// known is left out.
std::string logfmtOf(const Frame &f) {
  std::string head;
  appendf(&head, "time=%s sample=%llu answered=%s", f.time.c_str(),
          static_cast<unsigned long long>(f.number), f.answered ? "true" : "false");
  if (!f.answered) {
    return head + "\n";
  }
  std::string out;
  for (const ShownRow &d : f.rows) {
    out += head;
    appendf(&out, " port=%u alpa=%u present=%s", d.key.first, d.key.second,
            d.present ? "true" : "false");
    if (d.present) {
      appendf(&out, " %s=%u", fcp_proto::kRlsGetFields[fcp_proto::kRgFcAddress].name,
              d.row.fc_address);
      for (int k = 0; k < kCounters; ++k) {
        appendf(&out, " %s=%u", fcp_proto::kRlsCounterNames[k], d.row.counters[k]);
      }
      for (int k = 0; k < kCounters; ++k) {
        if (d.change[k]) {
          appendf(&out, " %s_change=%u", fcp_proto::kRlsCounterNames[k], *d.change[k]);
        }
      }
    }
    out += "\n";
  }
  return out;
}

const char *const kReverse = "\x1b[7m";
const char *const kPlain = "\x1b[0m";

bool changed(const ShownRow &d, int k) {
  return d.change[k] && *d.change[k] != 0;
}

std::string changeText(const ShownRow &d, int k) {
  char text[16] = "";
  if (d.change[k]) {
    std::snprintf(text, sizeof text, "+%u", *d.change[k]);
  }
  return text;
}

// The lines that head every table.
std::vector<std::string> headOf(const Frame &f, double interval_s) {
  std::vector<std::string> lines(1);
  appendf(&lines[0], "fcpdiag watch: sample %llu at %s, every %g s; q quits",
          static_cast<unsigned long long>(f.number), f.time.c_str(), interval_s);
  if (!f.answered) {
    lines.emplace_back("no answer from the daemon");
  }
  return lines;
}

// One line per device, a column of count and change for each counter; a
// changed counter in reverse video with a '*'.
std::vector<std::string> wideTable(const Frame &f, double interval_s) {
  std::vector<std::string> lines = headOf(f, interval_s);
  std::string &head = lines.emplace_back();
  appendf(&head, "%4s %5s %8s", "PORT", "AL_PA", "FC_ADDR");
  for (const char *h : kCounterHeads) {
    appendf(&head, " %20s", h);
  }
  for (const ShownRow &d : f.rows) {
    std::string &line = lines.emplace_back();
    appendf(&line, "%4u  0x%02x", d.key.first, d.key.second);
    if (!d.present) {
      appendf(&line, " %8s  away", "-");
      continue;
    }
    appendf(&line, " 0x%06x", d.row.fc_address);
    for (int k = 0; k < kCounters; ++k) {
      bool c = changed(d, k);
      appendf(&line, " %s%10u %8s%s%s", c ? kReverse : "", d.row.counters[k],
              changeText(d, k).c_str(), c ? "*" : " ", c ? kPlain : "");
    }
  }
  return lines;
}

void trimRight(std::string *line) {
  while (!line->empty() && line->back() == ' ') {
    line->pop_back();
  }
}

// Narrower: two lines per device, the counts over their changes (77
// columns while the changes stay within ten characters).
std::vector<std::string> narrowTable(const Frame &f, double interval_s) {
  std::vector<std::string> lines = headOf(f, interval_s);
  std::string &head = lines.emplace_back();
  head = "PORT AL_PA";
  for (const char *h : kCounterHeads) {
    appendf(&head, " %10s", h);
  }
  for (const ShownRow &d : f.rows) {
    std::string counts;
    appendf(&counts, "%4u  0x%02x", d.key.first, d.key.second);
    if (!d.present) {
      appendf(&counts, " %10s", "away");
      lines.push_back(counts);
      continue;
    }
    std::string changes;
    appendf(&changes, "  0x%06x", d.row.fc_address);
    for (int k = 0; k < kCounters; ++k) {
      bool c = changed(d, k);
      appendf(&counts, " %s%10u%s", c ? kReverse : "", d.row.counters[k], c ? kPlain : "");
      // A '*' takes the place of the space before the next column.
      if (k == 0 || !changed(d, k - 1)) {
        changes += ' ';
      }
      appendf(&changes, "%s%10s%s", c ? kReverse : "", changeText(d, k).c_str(),
              c ? "*\x1b[0m" : "");
    }
    trimRight(&changes);
    lines.push_back(counts);
    lines.push_back(changes);
  }
  return lines;
}

// The columns a line takes on the screen: its escape sequences take none.
size_t visibleWidth(const std::string &line) {
  size_t width = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      for (i += 2; i < line.size() && (line[i] < 0x40 || line[i] > 0x7e); ++i) {
      }
      continue;
    }
    ++width;
  }
  return width;
}

// The line cut to its first `columns` columns, reverse video ended if it
// was cut inside it.
std::string cut(const std::string &line, size_t columns) {
  std::string out;
  size_t width = 0;
  bool reverse = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t end = i + 2;
      while (end < line.size() && (line[end] < 0x40 || line[end] > 0x7e)) {
        ++end;
      }
      std::string seq = line.substr(i, end + 1 - i);
      reverse = seq == kReverse ? true : seq == kPlain ? false : reverse;
      out += seq;
      i = end;
      continue;
    }
    if (width == columns) {
      if (reverse) {
        out += kPlain;
      }
      return out;
    }
    out += line[i];
    ++width;
  }
  return out;
}

// The table in the layout that fits `columns`, from the top left of a
// cleared screen; lines wider than the screen are cut, never wrapped. Only
// input is made raw: the terminal still turns each newline into CR LF.
std::string tableOf(const Frame &f, double interval_s, size_t columns) {
  std::vector<std::string> lines = wideTable(f, interval_s);
  size_t widest = 0;
  for (const std::string &line : lines) {
    widest = std::max(widest, visibleWidth(line));
  }
  if (widest > columns) {
    lines = narrowTable(f, interval_s);
    for (std::string &line : lines) {
      line = cut(line, columns);
    }
  }
  std::string out = "\x1b[H\x1b[2J";
  for (const std::string &line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

size_t terminalColumns() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  if (const char *env = std::getenv("COLUMNS")) {
    char *end = nullptr;
    long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n > 0 && n <= 100000) {
      return static_cast<size_t>(n);
    }
  }
  return kDefaultColumns;
}

// A terminal that takes the cursor and clearing escapes: TERM names one
// other than "dumb".
bool terminalDraws() {
  const char *term = std::getenv("TERM");
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

// Writes all of text to standard output, past stdio; false with errno set
// when it cannot.
bool emit(const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        poll(&out, 1, -1);
        continue;
      }
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Signals and the terminal.

// A stop signal, or SIGWINCH, wakes the loop through a pipe; the loop ends
// the ordinary way, putting the terminal back.
int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_resized = 0;

extern "C" void onSignal(int sig) {
  int saved = errno;
  if (sig == SIGWINCH) {
    g_resized = 1;
  } else if (g_signal == 0) {
    g_signal = sig;
  }
  char c = 0;
  ssize_t n = write(g_wake[1], &c, 1);
  (void)n;
  errno = saved;
}

// The signals that end the view, and SIGWINCH when it draws a table,
// handled while this lives and then as before. A stop signal ignored at the
// start (nohup, a background job of a shell without job control) stays
// ignored.
class Signals {
 public:
  explicit Signals(bool resize) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) != 0 ||
          ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN)) {
        continue;
      }
      install(sig, sa);
    }
    if (resize) {
      install(SIGWINCH, sa);
    }
  }
  ~Signals() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      sigaction(it->first, &it->second, nullptr);
    }
  }
  Signals(const Signals &) = delete;
  Signals &operator=(const Signals &) = delete;

 private:
  void install(int sig, const struct sigaction &sa) {
    struct sigaction old {};
    if (sigaction(sig, &sa, &old) == 0) {
      saved_.emplace_back(sig, old);
    }
  }
  std::vector<std::pair<int, struct sigaction>> saved_;
};

// The terminal in a mode that gives single keys without echo, and for a
// table the cursor hidden, until this goes.
class Terminal {
 public:
  Terminal(bool keys, bool table) : table_(table) {
    if (keys && tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      keys_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    if (table_) {
      emit("\x1b[?25l");
    }
  }
  ~Terminal() {
    if (table_) {
      emit("\x1b[?25h");
    }
    if (keys_) {
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;
  bool keys() const { return keys_; }

 private:
  bool table_;
  termios saved_{};
  bool keys_ = false;
};

int outputFailed() {
  int err = errno;
  fcptools::complain("cannot write the output: %s", std::strerror(err));
  return fcptools::kExitOutput;
}

int samplingEnded() {
  fcptools::complain("watch: the sampling process ended unexpectedly");
  return fcptools::kExitExchange;
}

// The view: a sample at each tick unless one is still in flight, each shown
// as it comes; keys, signals and a new terminal size taken meanwhile.
int view(const WatchOptions &o, Sampler &sampler, bool keys, bool table) {
  using Clock = std::chrono::steady_clock;
  const int64_t interval_ns = std::llround(o.interval_s * 1e9);
  const Clock::time_point first = Clock::now();
  Clock::time_point due = first;
  uint64_t tick = 0;
  bool in_flight = false;
  std::string stamp;
  Known known;
  std::optional<Frame> shown;
  uint64_t number = 0;
  auto show = [&](const Frame &f) {
    if (o.json || o.logfmt) {
      return emit(o.json ? jsonLinesOf(f) : logfmtOf(f));
    }
    return emit(table ? tableOf(f, o.interval_s, terminalColumns()) : linesOf(f));
  };
  for (;;) {
    if (g_signal != 0) {
      return 128 + g_signal;
    }
    if (g_resized != 0) {
      g_resized = 0;
      if (shown && !show(*shown)) {
        return outputFailed();
      }
    }
    Clock::time_point now = Clock::now();
    if (!in_flight && now >= due) {
      stamp = timeOfDay();
      if (!sampler.ask()) {
        return samplingEnded();
      }
      in_flight = true;
    }
    int timeout = -1;
    if (!in_flight) {
      timeout = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(due - now).count(), INT_MAX));
    }
    pollfd fds[3] = {{g_wake[0], POLLIN, 0},
                     {keys ? STDIN_FILENO : -1, POLLIN, 0},
                     {in_flight ? sampler.fd() : -1, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fcptools::complain("watch: poll: %s", std::strerror(errno));
      return fcptools::kExitExchange;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(g_wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (g_signal != 0) {
      continue;  // before anything else that came
    }
    if (fds[1].revents != 0) {
      char buf[64];
      ssize_t got = (fds[1].revents & POLLIN) != 0 ? read(STDIN_FILENO, buf, sizeof buf) : -1;
      for (ssize_t i = 0; i < got; ++i) {
        if (buf[i] == 'q' || buf[i] == 'Q') {
          return 0;
        }
      }
      if (got <= 0 && !(got < 0 && (errno == EINTR || errno == EAGAIN))) {
        keys = false;  // the terminal hung up: nothing more to read
      }
    }
    if (fds[2].revents != 0) {
      Sample s;
      Sampler::Got got = sampler.read(&s);
      if (got == Sampler::Got::Gone) {
        return samplingEnded();
      }
      if (got == Sampler::Got::Sample) {
        in_flight = false;
        Frame f = frameOf(s, stamp, ++number, known);
        for (const Row &r : s.rows) {
          known.last[keyOf(r)] = r;
        }
        if (!show(f)) {
          return outputFailed();
        }
        shown = std::move(f);
        if (o.count != 0 && number >= o.count) {
          return 0;
        }
        tick = nextTick(
            tick,
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - first).count(),
            interval_ns);
        due = first + std::chrono::nanoseconds(static_cast<int64_t>(tick) * interval_ns);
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
  std::fflush(stdout);  // what follows is written past stdio
  bool terminal = isatty(STDOUT_FILENO) != 0;
  bool table = terminal && terminalDraws() && !o.json && !o.logfmt;
  bool keys = terminal && isatty(STDIN_FILENO) != 0;
  g_signal = 0;
  g_resized = 0;
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    fcptools::complain("watch: pipe: %s", std::strerror(errno));
    return fcptools::kExitExchange;
  }
  int result = fcptools::kExitExchange;
  Sampler sampler;
  if (sampler.start(o)) {
    Signals signals(table);
    {
      Terminal mode(keys, table);
      result = view(o, sampler, mode.keys(), table);
    }
    if (table) {
      emit("\n");
    }
    sampler.stop();
  }
  close(g_wake[0]);
  close(g_wake[1]);
  g_wake[0] = g_wake[1] = -1;
  return result;
}

}  // namespace fcpdiag
