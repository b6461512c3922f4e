// SPDX-License-Identifier: Apache-2.0
// Identity, trace, information block and IU display of the host platform.
//
// Settings come from the environment when the library is loaded:
//   FCP_TRACE_LEVEL         initial level of mod_FCP_IPC (default 0)
//   FCP_TRACE_FILE          trace destination, appended to (default standard error)
//   FCP_INQUIRY_TIMEOUT_MS  INQUIRY timeout word of the information block (default 5000)
// and at every call: FCP_NODE, FCP_SWITCH (default 0).
//
// The level of a running process changes from outside with a control file
// and SIGUSR1: write the level to $FCP_PLATFORM_DIR/trace.<pid> (or, for
// every process, $FCP_PLATFORM_DIR/trace), then signal the process. The
// handler only raises a flag; the next trace point sees it and reads the file.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fcp_host.h"
#include "fcp_platform.h"
#include "fcp_wire.h"
#include "host_internal.h"

using namespace fcphost::detail;

namespace {

constexpr int32_t kDefaultInquiryTimeoutMs = 5000;

fcp_info_block g_info = {1, 0, kDefaultInquiryTimeoutMs, {}};

// Set by SIGUSR1; read with one load at every trace point.
int g_trace_pending = 0;
int g_trace_fd = STDERR_FILENO;
// Set by a program that reads the trace itself (fcp_host_set_trace_sink).
fcp_host_trace_sink g_trace_sink = nullptr;
void *g_trace_sink_data = nullptr;

const char *skipBlanks(const char *p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
    ++p;
  return p;
}

// Parses a whole decimal number in [lo, hi] (with hex, also 0x hexadecimal),
// surrounding blanks allowed.
bool parseNumber(const char *text, long lo, long hi, long *out, bool hex = false) {
  if (text == nullptr)
    return false;
  const char *digits = skipBlanks(text);
  int base = 10;
  if (hex && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits += 2;
    if (!std::isxdigit(static_cast<unsigned char>(*digits)))
      return false;
  }
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(digits, &end, base);
  if (end == digits || errno != 0)
    return false;
  if (*skipBlanks(end) != '\0' || v < lo || v > hi)
    return false;
  *out = v;
  return true;
}

long envNumber(const char *name, long lo, long hi, long fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr)
    return fallback;
  long v;
  if (parseNumber(text, lo, hi, &v))
    return v;
  logError("%s=\"%s\" is not a number from %ld to %ld; using %ld", name, text, lo, hi, fallback);
  return fallback;
}

// The identity text gives: 0 when unset, or not a number from 0 to
// 65535 (said once).
int idOf(const char *name, const char *text, bool *warned) {
  long v = 0;
  if (text == nullptr || parseNumber(text, 0, 65535, &v, true))
    return static_cast<int>(v);
  if (!__atomic_exchange_n(warned, true, __ATOMIC_RELAXED))
    logError("%s=\"%s\" is not a number from 0 to 65535 (decimal or 0x hex); using 0", name, text);
  return 0;
}

// The library asks for each identity at every exchange, and a getenv is a
// walk of the whole environment. So each thread keeps, per variable, where
// the environment held it at the last call, its text then and the identity
// it gave. The next call checks that the same entry still holds the same
// text (or, unset, that nothing was added or removed at the environment's
// end) and otherwise looks again: whatever the caller changed (setenv,
// putenv, unsetenv, the text of a putenv'd entry rewritten in place, a new
// environ) is seen at its next call, as long as the environment changes
// through those or by a new array.
struct IdCache {
  char **env = nullptr;         // environ then; null: nothing kept
  size_t index = 0;             // set: the entry's index; unset: the entries' count
  const char *entry = nullptr;  // set: env[index]; unset: the last entry (null: none)
  bool set = false;
  char text[32] = {};  // the value then; longer values are not kept
  int id = 0;
};

bool entryNames(const char *entry, const char *name, size_t name_len) {
  return std::strncmp(entry, name, name_len) == 0 && entry[name_len] == '=';
}

int cachedEnvId(const char *name, size_t name_len, IdCache *cache, bool *warned) {
  char **env = environ;
  if (env != nullptr && env == cache->env) {
    if (cache->set) {
      const char *e = env[cache->index];
      if (e == cache->entry && entryNames(e, name, name_len) &&
          std::strcmp(e + name_len + 1, cache->text) == 0)
        return cache->id;
    } else if (env[cache->index] == nullptr &&
               (cache->index == 0 ? cache->entry == nullptr
                                  : env[cache->index - 1] == cache->entry)) {
      return cache->id;
    }
  }
  // Found as getenv finds it: the first entry of the name.
  size_t i = 0;
  const char *text = nullptr;
  for (; env != nullptr && env[i] != nullptr; ++i) {
    if (entryNames(env[i], name, name_len)) {
      text = env[i] + name_len + 1;
      break;
    }
  }
  int id = idOf(name, text, warned);
  cache->env = nullptr;
  if (env != nullptr) {
    size_t n = text == nullptr ? 0 : strnlen(text, sizeof cache->text);
    if (n < sizeof cache->text) {
      cache->set = text != nullptr;
      cache->index = i;
      cache->entry = text != nullptr ? env[i] : (i > 0 ? env[i - 1] : nullptr);
      std::memcpy(cache->text, text != nullptr ? text : "", n);
      cache->text[n] = '\0';
      cache->id = id;
      cache->env = env;
    }
  }
  return id;
}

thread_local IdCache tl_switch_cache;
thread_local IdCache tl_node_cache;

void writeAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes one trace line: time, module, level, file:line, text. The text's
// line breaks become blanks so that one call is one line.
__attribute__((format(printf, 5, 0))) void traceLine(const char *module, int level,
                                                     const char *file, int line, const char *fmt,
                                                     va_list ap) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);

  char small[512];
  char *buf = small;
  size_t cap = sizeof small;
  int n = std::snprintf(buf, cap, "%s.%06ldZ %.*s %d %s:%d ", stamp, now.tv_nsec / 1000,
                        FCP_TRACE_MODULE_NAME_LEN, module, level, file, line);
  if (n < 0)
    return;
  size_t head = static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
  va_list copy;
  va_copy(copy, ap);
  int m = std::vsnprintf(buf + head, cap - head, fmt, ap);
  if (m >= 0 && head + static_cast<size_t>(m) + 2 > cap) {
    size_t want = head + static_cast<size_t>(m) + 2;
    if (want > 65536)
      want = 65536;
    auto *big = static_cast<char *>(std::malloc(want));
    if (big != nullptr) {
      std::memcpy(big, buf, head);
      buf = big;
      cap = want;
      m = std::vsnprintf(buf + head, cap - head, fmt, copy);
    }
  }
  va_end(copy);
  size_t len = head + (m > 0 ? static_cast<size_t>(m) : 0);
  if (len > cap - 2)
    len = cap - 2;
  while (len > head && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
    --len;
  for (size_t i = head; i < len; ++i) {
    if (buf[i] == '\n' || buf[i] == '\r')
      buf[i] = ' ';
  }
  fcp_host_trace_sink sink = __atomic_load_n(&g_trace_sink, __ATOMIC_ACQUIRE);
  if (sink != nullptr)
    sink(level, buf, len, __atomic_load_n(&g_trace_sink_data, __ATOMIC_ACQUIRE));
  else {
    buf[len++] = '\n';
    writeAll(g_trace_fd, buf, len);
  }
  if (buf != small)
    std::free(buf);
}

void platformNote(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

void platformNote(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  traceLine(mod_FCP_IPC.name, 0, "fcp_host", 0, fmt, ap);
  va_end(ap);
}

// Reads the level from a control file: 1 read, 0 no such file, -1 no
// level in it, -2 not a regular file. The open never blocks (a FIFO planted
// there would otherwise hold the trace point until a writer came) and
// follows no link.
int readLevelFile(const char *path, long *level) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return errno == ENOENT ? 0 : errno == ELOOP ? -2 : -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -2;
  }
  char text[32];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0)
    return -1;
  text[n] = '\0';
  return parseNumber(text, INT32_MIN, INT32_MAX, level) ? 1 : -1;
}

void onLevelSignal(int) {
  __atomic_store_n(&g_trace_pending, 1, __ATOMIC_RELAXED);
}

__attribute__((constructor)) void loadSettings() {
  mod_FCP_IPC.level = static_cast<int32_t>(envNumber("FCP_TRACE_LEVEL", INT32_MIN, INT32_MAX, 0));
  g_info.inquiry_timeout_ms = static_cast<int32_t>(
      envNumber("FCP_INQUIRY_TIMEOUT_MS", 0, INT32_MAX, kDefaultInquiryTimeoutMs));
  const char *file = std::getenv("FCP_TRACE_FILE");
  if (file != nullptr && file[0] != '\0') {
    // A link at the last component is not followed: a privileged process
    // would append its trace to whatever file the link names.
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0)
      g_trace_fd = fd;
    else if (errno == ELOOP)
      logError("FCP_TRACE_FILE=%s: a symbolic link, not followed; tracing to standard error", file);
    else
      logError("FCP_TRACE_FILE=%s: %s; tracing to standard error", file, std::strerror(errno));
  }
  // Take SIGUSR1 only when nobody else did; its default would kill the process.
  struct sigaction old;
  if (sigaction(SIGUSR1, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
      !(old.sa_flags & SA_SIGINFO)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onLevelSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
  }
}

bool g_switch_warned = false;
bool g_node_warned = false;

}  // namespace

extern "C" {

fcp_trace_module mod_FCP_IPC = {1, 0, 0, "FCP_IPC"};
fcp_info_block *mmap_info = &g_info;

int getMySwitch(void) {
  return cachedEnvId("FCP_SWITCH", sizeof "FCP_SWITCH" - 1, &tl_switch_cache, &g_switch_warned);
}

int myNode(void) {
  return cachedEnvId("FCP_NODE", sizeof "FCP_NODE" - 1, &tl_node_cache, &g_node_warned);
}

int isDebugLevelChanged(void) {
  return __atomic_load_n(&g_trace_pending, __ATOMIC_RELAXED);
}

void processDebugLevelChange(int change) {
  if (change == 0)
    return;
  // Cleared before reading, so a signal that arrives meanwhile is not lost.
  __atomic_store_n(&g_trace_pending, 0, __ATOMIC_RELAXED);
  // Fixed buffers: a trace point must not fail, or throw, for want of memory.
  const char *dir = platformDirName();
  char own[PATH_MAX];
  char shared[PATH_MAX];
  int own_len = std::snprintf(own, sizeof own, "%s/trace.%ld", dir, static_cast<long>(getpid()));
  int shared_len = std::snprintf(shared, sizeof shared, "%s/trace", dir);
  if (own_len < 0 || static_cast<size_t>(own_len) >= sizeof own || shared_len < 0 ||
      static_cast<size_t>(shared_len) >= sizeof shared) {
    platformNote("trace level unchanged: platform directory name too long");
    return;
  }
  // The process's own file, when there is one, decides alone.
  long level;
  const char *used = own;
  int found = readLevelFile(own, &level);
  if (found == 0) {
    used = shared;
    found = readLevelFile(shared, &level);
  }
  if (found == 0) {
    platformNote("trace level unchanged: neither %s nor %s exists", own, shared);
    return;
  }
  if (found == -2) {
    platformNote("trace level unchanged: %s is not a regular file", used);
    return;
  }
  if (found < 0) {
    platformNote("trace level unchanged: no level in %s", used);
    return;
  }
  __atomic_store_n(&mod_FCP_IPC.level, static_cast<int32_t>(level), __ATOMIC_RELAXED);
  platformNote("trace level of %s set to %ld from %s", mod_FCP_IPC.name, level, used);
}

void log_debug(const char *file, int line, fcp_trace_module *module, int level, const char *fmt,
               ...) {
  if (fmt == nullptr)
    return;
  va_list ap;
  va_start(ap, fmt);
  traceLine(module != nullptr ? module->name : "?", level, file != nullptr ? file : "?", line, fmt,
            ap);
  va_end(ap);
}

void fcp_host_set_trace_sink(fcp_host_trace_sink sink, void *data) {
  __atomic_store_n(&g_trace_sink_data, data, __ATOMIC_RELEASE);
  __atomic_store_n(&g_trace_sink, sink, __ATOMIC_RELEASE);
}

void fcp_host_trace_write(const char *line, size_t len) {
  if (line == nullptr)
    return;
  writeAll(g_trace_fd, line, len);
  writeAll(g_trace_fd, "\n", 1);
}

void iu_show(const void *iu) {
  if (iu == nullptr) {
    std::printf("IU record: none\n");
    return;
  }
  constexpr int kWords = FCP_IU_RECORD_SIZE / 4;
  for (int i = 0; i < kWords; ++i) {
    std::printf("  word %2d: 0x%08x", i, static_cast<unsigned>(fcp_wire::load32(iu, 4u * i)));
    if (i % 4 == 3 || i == kWords - 1)
      std::printf("\n");
  }
}

}  // extern "C"
