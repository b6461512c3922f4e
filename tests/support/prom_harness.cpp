// SPDX-License-Identifier: Apache-2.0
#include "prom_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace promtest {
namespace {

using Clock = std::chrono::steady_clock;

// Counts for each start attempt on its own: the deadline is taken afresh after each fork, so a
// start that has to change ports can take longer in total.
constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 10000;
constexpr int kRequestTimeoutMs = 5000;
constexpr size_t kMaxReply = 16 << 20;  // far above any reply a test reads

// Never negative, because poll takes a negative timeout as "wait forever". The cast drops
// fractions: with 0.4 ms left the result is 0, and poll only looks at the current state.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until the deadline; false on timeout or error.
bool waitFd(int fd, short events, Clock::time_point deadline, std::string *error) {
  // The time left is worked out again on each turn, so a wait interrupted by signals still ends at
  // the caller's deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, msLeft(deadline));
    // POLLERR and POLLHUP also land here, though nobody asks for them; the caller's next
    // getsockopt, send or recv tells what happened.
    if (r > 0) {
      return true;
    }
    if (r == 0) {
      *error = "timed out";
      return false;
    }
    if (errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
  }
}

// Closes its descriptor at the end of the scope, which covers the early returns of httpGet and
// freePort. A failed socket() leaves -1 in it, and the destructor skips that.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Keeps the unreserved URL characters and writes other bytes as % and two hex digits, so that
// PromQL's braces, quotes and plus signs survive in a query string: up{a="b"} becomes
// up%7Ba%3D%22b%22%7D.
std::string urlEncode(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and c >> 4 has to stay
  // within 0..15 to index hex. Byte 0xC3 gives hex[12] and hex[3], "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string makeTempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/fcp-prom-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

// Waits for pid up to timeout_ms; true once it has exited.
bool reap(pid_t pid, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as exited too.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A JSON string is also a valid YAML double-quoted scalar, so quotes and backslashes in a path or
// target cannot break the generated configuration.
std::string quoted(const std::string &s) {
  return nlohmann::json(s).dump();
}

}  // namespace

std::optional<HttpResponse> httpGet(const std::string &host, uint16_t port, const std::string &path,
                                    int timeout_ms, std::string *error) {
  // One deadline covers connecting, sending and receiving together, so a peer that trickles bytes
  // cannot stretch the call. A status other than 200 is still a response; the callers judge it.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes dotted IPv4 only: "localhost" fails here, and no name lookup can block past the
  // deadline.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + host;
    return std::nullopt;
  }
  // Non-blocking, so that all waiting happens in waitFd, against the deadline.
  Fd sock{socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      *error = std::string("connect: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (!waitFd(sock.fd, POLLOUT, deadline, error)) {
      *error = "connect: " + *error;
      return std::nullopt;
    }
    // A refused connection wakes poll as well; SO_ERROR holds the real outcome of the connect.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      *error = std::string("connect: ") + std::strerror(err);
      return std::nullopt;
    }
  }

  // HTTP/1.0 and no Accept-Encoding: the reply is plain and ends at EOF.
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + ":" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    if (!waitFd(sock.fd, POLLOUT, deadline, error)) {
      *error = "send: " + *error;
      return std::nullopt;
    }
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; a SIGPIPE would by
    // default end the test process.
    ssize_t n = send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      *error = std::string("send: ") + std::strerror(errno);
      return std::nullopt;
    }
    // After EAGAIN or EINTR n is -1, which must not reach the unsigned counter; the loop just
    // waits and sends again.
    sent += n > 0 ? static_cast<size_t>(n) : 0;
  }

  std::string reply;
  char buf[8192];
  for (;;) {
    if (!waitFd(sock.fd, POLLIN, deadline, error)) {
      *error = "receive: " + *error;
      return std::nullopt;
    }
    ssize_t n = recv(sock.fd, buf, sizeof buf, 0);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      *error = std::string("receive: ") + std::strerror(errno);
      return std::nullopt;
    }
    reply.append(buf, static_cast<size_t>(n));
    if (reply.size() > kMaxReply) {
      *error = "reply larger than " + std::to_string(kMaxReply) + " bytes";
      return std::nullopt;
    }
  }

  size_t head_end = reply.find("\r\n\r\n");
  size_t line_end = reply.find("\r\n");
  int status = 0;
  if (head_end == std::string::npos || std::sscanf(reply.c_str(), "HTTP/1.%*d %3d", &status) != 1) {
    *error = "malformed reply: " + reply.substr(0, 200);
    return std::nullopt;
  }
  HttpResponse response;
  response.status = status;
  // The + 2 keeps the line break of the last header. In "HTTP/1.0 200 OK\r\nA: b\r\n\r\nhi"
  // line_end is 15 and head_end 21, so the headers are the 6 characters from 17 and the body
  // starts at 25. Without header lines both positions are equal and the length is 0.
  response.headers = reply.substr(line_end + 2, head_end + 2 - (line_end + 2));
  response.body = reply.substr(head_end + 4);
  return response;
}

// Binds with port 0, so the kernel picks one, and reads it back with getsockname. The socket is
// closed on return, so the port is not reserved. 0 means failure.
uint16_t freePort() {
  Fd sock{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (sock.fd < 0 || bind(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(sock.fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

std::unique_ptr<PrometheusServer> PrometheusServer::start(const Options &options,
                                                          std::string *error) {
  return start(options, "", error);
}

std::unique_ptr<PrometheusServer> PrometheusServer::start(const Options &options,
                                                          const std::string &scrape_configs,
                                                          std::string *error) {
  // Held by the unique_ptr from the start, so each failing return below runs the destructor, which
  // stops a running child and removes the directory.
  std::unique_ptr<PrometheusServer> server(new PrometheusServer);
  server->dir_ = makeTempDir();
  if (server->dir_.empty()) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string config = server->dir_ + "/prometheus.yml";
  {
    // The inner block closes the file, and so flushes it, before a server is started that reads
    // it.
    std::ofstream out(config);
    out << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n";
    if (!options.rule_files.empty()) {
      out << "rule_files:\n";
      for (const auto &f : options.rule_files) {
        out << "  - " << quoted(f) << "\n";
      }
    }
    // The text goes in as it is, so it must already be indented YAML list items.
    if (!scrape_configs.empty()) {
      out << "scrape_configs:\n" << scrape_configs;
    } else {
      out << "scrape_configs:\n  - job_name: fcp\n    static_configs:\n      - targets: [";
      for (size_t i = 0; i < options.targets.size(); ++i) {
        out << (i ? ", " : "") << quoted(options.targets[i]);
      }
      out << "]\n";
    }
    if (!out) {
      *error = "cannot write " + config;
      return nullptr;
    }
  }

  // The port is free when picked but another process may take it before the
  // server binds: then it exits at once, and another port is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = freePort();
    if (server->port_ == 0) {
      *error = "no free port";
      return nullptr;
    }
    std::vector<std::string> args = {
        FCP_PROMETHEUS_PATH,
        "--config.file=" + config,
        "--storage.tsdb.path=" + server->dir_ + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(server->port_),
    };
    // argv points into the strings of args, which must outlive it. Both are built before fork,
    // because allocating in the child could hang on a lock another thread held at that moment.
    std::vector<char *> argv;
    for (auto &a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string log_path = server->dir_ + "/prometheus.log";
    pid_t pid = fork();
    if (pid < 0) {
      *error = std::string("fork: ") + std::strerror(errno);
      return nullptr;
    }
    if (pid == 0) {
      // Never outlive a test that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // O_TRUNC empties the log for each attempt, so the search for a taken address below sees
      // only the output of the latest one.
      int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = open("/dev/null", O_RDONLY);
      if (log < 0 || null < 0) {
        // _exit, not exit: the child must not run the test's exit handlers or flush its copied
        // stdio buffers.
        _exit(126);
      }
      dup2(null, 0);
      dup2(log, 1);
      dup2(log, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    server->pid_ = pid;

    auto deadline = Clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    bool exited = false;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        // waitpid has collected the child, so its number may be given to another process; stop()
        // must not signal it any more.
        server->pid_ = -1;
        break;
      }
      // Failed probes are normal while the server comes up, so their reason is dropped.
      std::string ignored;
      auto ready = httpGet("127.0.0.1", server->port_, "/-/ready", 1000, &ignored);
      if (ready && ready->status == 200) {
        return server;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A server that runs without getting ready has no port clash, so no other port is tried. The
    // log goes into the message before the return destroys the directory.
    if (!exited) {
      *error =
          "not ready within " + std::to_string(kReadyTimeoutMs) + " ms; log:\n" + server->log();
      return nullptr;  // the destructor stops it
    }
    if (server->log().find("address already in use") == std::string::npos) {
      break;
    }
  }
  *error = "prometheus exited; log:\n" + server->log();
  return nullptr;
}

PrometheusServer::~PrometheusServer() {
  stop();
}

void PrometheusServer::stop() {
  // Must hold before kill: with -1 the signal would go to every process this user may signal.
  // Resetting pid_ and dir_ makes a second call, such as the destructor's after an explicit
  // stop(), do nothing.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!reap(pid_, kStopTimeoutMs)) {
      kill(pid_, SIGKILL);
      reap(pid_, kStopTimeoutMs);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters since the destructor
    // calls this.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string PrometheusServer::log() const {
  std::ifstream in(dir_ + "/prometheus.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<nlohmann::json> PrometheusServer::query(const std::string &promql,
                                                      std::string *error) {
  auto reply = httpGet("127.0.0.1", port_, "/api/v1/query?query=" + urlEncode(promql),
                       kRequestTimeoutMs, error);
  if (!reply) {
    return std::nullopt;
  }
  // With exceptions off, a body that is not JSON gives a discarded value, which the next check
  // turns into an error message.
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    *error = "HTTP " + std::to_string(reply->status) + ", not JSON: " + reply->body.substr(0, 200);
    return std::nullopt;
  }
  if (reply->status != 200 || body.value("status", "") != "success" || !body.contains("data")) {
    *error = "HTTP " + std::to_string(reply->status) + ": " + body.value("error", reply->body);
    return std::nullopt;
  }
  return body["data"];
}

std::optional<nlohmann::json> PrometheusServer::queryUntil(
    const std::string &promql, const std::function<bool(const nlohmann::json &)> &done,
    int timeout_ms, std::string *error) {
  // The deadline is looked at only after a query, so at least one is made even with timeout_ms 0.
  // On timeout the last result comes back although done() rejected it, so callers must check it
  // again.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto data = query(promql, error);
    std::optional<nlohmann::json> result;
    if (data && data->contains("result")) {
      result = (*data)["result"];
    }
    if ((result && done(*result)) || Clock::now() >= deadline) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::optional<double> sampleValue(const nlohmann::json &result,
                                  const std::vector<std::pair<std::string, std::string>> &labels) {
  if (!result.is_array()) {
    return std::nullopt;
  }
  // The first match in reply order wins. Labels that were not asked for are ignored, so an empty
  // list of labels matches the first sample.
  for (const auto &sample : result) {
    const auto &metric = sample.value("metric", nlohmann::json::object());
    bool match = true;
    for (const auto &[name, value] : labels) {
      // A missing label reads as "", so asking for an empty value also matches samples without
      // that label, as in PromQL.
      match = match && metric.is_object() && metric.value(name, std::string()) == value;
    }
    const auto &v = sample.value("value", nlohmann::json::array());
    if (match && v.is_array() && v.size() == 2 && v[1].is_string()) {
      // Prometheus sends sample values as strings, as in [1.5, "3"]; strtod also reads "NaN" and
      // "+Inf".
      return std::strtod(v[1].get<std::string>().c_str(), nullptr);
    }
  }
  return std::nullopt;
}

}  // namespace promtest
