// SPDX-License-Identifier: Apache-2.0
// fcpd-sim: the FCP daemon stand-in. Loads a scenario, takes the daemon's
// module name on the host platform's IPC and answers until SIGTERM/SIGINT.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "fcp_host_server.h"
#include "fcp_sim.h"

#ifndef FCPD_SIM_VERSION
#error "FCPD_SIM_VERSION must be defined"
#endif

namespace {

// The exit codes of the other tools: 2 usage, 3 the exchange (here: the
// socket) could not be had.
constexpr int kExitUsage = 2;
constexpr int kExitCannotListen = 3;
constexpr const char *kModuleName = "FCPIPC";

std::atomic<fcphost::Server *> g_server{nullptr};
std::atomic<bool> g_stop_requested{false};

// While the scenario loads there is nothing to tear down, and a load can be
// long (a million log entries) or wait on a file that never ends: a stop
// signal ends the process there and then.
std::atomic<bool> g_loading{false};

extern "C" void onStopSignal(int) {
  if (g_loading.load()) {
    _exit(0);
  }
  g_stop_requested.store(true);
  fcphost::Server *server = g_server.load();
  if (server != nullptr) {
    server->stop();
  }
}

// Declared after the server, so that on every way out it runs before the
// server is destroyed: the stop signals are blocked, then the handler loses
// the pointer. The server's threads are gone by then (run() joins them, and
// none exist before it), so no handler can still be using it.
struct ServerTeardownGuard {
  ServerTeardownGuard() = default;
  ServerTeardownGuard(const ServerTeardownGuard &) = delete;
  ServerTeardownGuard &operator=(const ServerTeardownGuard &) = delete;
  ~ServerTeardownGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_server.store(nullptr);
  }
};

bool parseNumber(const char *text, long max, long *out) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > max) {
    return false;
  }
  *out = v;
  return true;
}

void logRequest(const fcphost::Request &rq, const fcphost::Response &resp) {
  char outcome[96];
  switch (resp.kind) {
    case fcphost::Response::Kind::NoReply:
      std::snprintf(outcome, sizeof outcome, "no reply");
      break;
    case fcphost::Response::Kind::Close:
      std::snprintf(outcome, sizeof outcome, "close");
      break;
    default:
      std::snprintf(outcome, sizeof outcome, "%zu bytes%s", resp.body.size(),
                    resp.encode ? " encoded" : "");
      break;
  }
  char delay[32] = "";
  if (resp.delay_ms != 0) {
    std::snprintf(delay, sizeof delay, " after %u ms", resp.delay_ms);
  }
  std::fprintf(stderr, "fcpd-sim: pid %ld opcode %d %s: %zu bytes%s, capacity %u -> %s%s\n",
               static_cast<long>(rq.peer_pid), rq.opcode, fcpsim::opcodeName(rq.opcode),
               rq.body.size(), rq.encoded ? " encoded" : "", rq.capacity, outcome, delay);
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "fcpd-sim: a stand-in for the switch's FCP daemon. Loads a scenario, takes the\n"
      "daemon's module name on this machine's IPC and answers until SIGTERM or SIGINT.",
      "fcpd-sim"};
  app.set_version_flag("--version", std::string("fcpd-sim ") + FCPD_SIM_VERSION);
  app.footer(
      "The socket directory is taken from FCP_PLATFORM_DIR (default /run/fcp).\n"
      "The scenario format is described in README.md beside the installed scenarios\n"
      "(share/fcp/scenarios).\n"
      "Exit status: 0 after SIGTERM or SIGINT, 2 for a usage error or a bad scenario, 3 when\n"
      "it cannot listen.");
  std::string scenario_text;
  std::string node_text;
  std::string switch_text;
  std::string ready_fd_text;
  bool verbose = false;
  // Numbers are taken as text and checked below, so that a bad one is named
  // as the hand-written parser named it.
  app.add_option("--scenario", scenario_text, "the switch to simulate (JSON)")->type_name("FILE");
  app.add_option("--node", node_text, "node number to serve (0..65535, default 0)")->type_name("N");
  app.add_option("--switch", switch_text, "logical switch number to serve (0..65535, default 0)")
      ->type_name("N");
  app.add_flag("--verbose", verbose, "one line per request on standard error");
  app.add_option("--ready-fd", ready_fd_text,
                 "write \"ready\\n\" to FD once listening, then close it")
      ->type_name("FD");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "fcpd-sim: %s\n%s", e.what(), app.help().c_str());
    return kExitUsage;
  }

  long node = 0;
  long switch_num = 0;
  long ready_fd = -1;
  struct NumberArg {
    const char *name;
    const std::string &text;
    long max;
    long *out;
  };
  for (const NumberArg &a : {NumberArg{"--node", node_text, 65535, &node},
                             NumberArg{"--switch", switch_text, 65535, &switch_num},
                             NumberArg{"--ready-fd", ready_fd_text, 1 << 20, &ready_fd}}) {
    if (app.count(a.name) > 0 && !parseNumber(a.text.c_str(), a.max, a.out)) {
      std::fprintf(stderr, "fcpd-sim: bad argument: %s %s\n%s", a.name, a.text.c_str(),
                   app.help().c_str());
      return kExitUsage;
    }
  }
  if (app.count("--scenario") == 0) {
    std::fprintf(stderr, "fcpd-sim: --scenario FILE is required\n%s", app.help().c_str());
    return kExitUsage;
  }
  const char *scenario_path = scenario_text.c_str();
  if (ready_fd >= 0 && fcntl(static_cast<int>(ready_fd), F_GETFD) < 0) {
    std::fprintf(stderr, "fcpd-sim: --ready-fd %ld is not an open descriptor\n", ready_fd);
    return kExitUsage;
  }

  // A stop signal during the load ends the process; one that comes after it,
  // before the server exists, is remembered.
  g_loading.store(true);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // The platform's programs reread their trace level on SIGUSR1; the daemon
  // traces nothing, and the signal's default would end it.
  std::signal(SIGUSR1, SIG_IGN);

  std::unique_ptr<fcpsim::Daemon> daemon;
  try {
    daemon = std::make_unique<fcpsim::Daemon>(fcpsim::loadScenarioFile(scenario_path));
  } catch (const fcpsim::ScenarioError &e) {
    std::fprintf(stderr, "fcpd-sim: %s\n", e.what());
    return kExitUsage;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fcpd-sim: %s: %s\n", scenario_path, e.what());
    return kExitUsage;
  }
  g_loading.store(false);

  fcphost::Handler handler = [&daemon, verbose](const fcphost::Request &rq,
                                                fcphost::Response &resp) {
    daemon->handle(rq, resp);
    if (verbose) {
      logRequest(rq, resp);
    }
  };
  std::string error;
  std::unique_ptr<fcphost::Server> server = fcphost::Server::listen(
      static_cast<uint16_t>(node), static_cast<uint16_t>(switch_num), kModuleName, handler, &error);
  if (!server) {
    std::fprintf(stderr, "fcpd-sim: cannot listen as %s on node %ld switch %ld: %s\n", kModuleName,
                 node, switch_num, error.c_str());
    return kExitCannotListen;
  }

  ServerTeardownGuard teardown_guard;
  g_server.store(server.get());
  if (g_stop_requested.load()) {
    return 0;  // stopped before serving
  }

  if (verbose) {
    std::fprintf(stderr, "fcpd-sim: serving %s on %s\n", scenario_path, server->path().c_str());
  }
  if (ready_fd >= 0) {
    static const char kReady[] = "ready\n";
    ssize_t n;
    do {
      n = write(static_cast<int>(ready_fd), kReady, sizeof kReady - 1);
    } while (n < 0 && errno == EINTR);
    close(static_cast<int>(ready_fd));
  }

  server->run();
  if (verbose) {
    std::fprintf(stderr, "fcpd-sim: stopped\n");
  }
  return 0;
}
