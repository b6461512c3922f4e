// SPDX-License-Identifier: Apache-2.0
// fcp-exporter: the link error counters, port records and devices of one
// switch's FCP daemon for Prometheus. A background thread collects through
// the library every --interval seconds; the metrics path serves the last
// complete collection with its time, so a daemon that hangs inside an
// exchange (the library waits up to 2 s for each) never holds up a scrape.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "atomic_file.h"
#include "collect.h"
#include "exposition.h"
#include "http.h"
#include "message.h"
#include "ports.h"
#include "process_metrics.h"
#include "sim_runner.h"
#include "target_options.h"

namespace fcpexporter {
// A const array at namespace scope has internal linkage in C++ unless declared extern, so the file
// that defines this text needs the extern declaration as well, or the link fails.
extern const char kRunbookHtml[];
}  // namespace fcpexporter

namespace {

using Clock = std::chrono::steady_clock;
using fcpexporter::Collection;

using fcptools::kExitExchange;
using fcptools::kExitOk;
using fcptools::kExitOutput;
using fcptools::kExitUsage;

// Used only when no address is given: a single --web.listen-address replaces it and does not add
// to it. The help of that option and the footer repeat the value in words, so the three change
// together.
const char kDefaultListen[] = "127.0.0.1:9757";

// A raw string: the text runs to the first closing parenthesis followed by a quote, so that pair
// cannot occur inside it. Defaults, limits and exit codes are spelled out by hand here and have to
// follow the code.
const char kFooter[] = R"(
Listening: the default 127.0.0.1:9757 serves this machine only, since the
metrics name the switch's devices and, without --web.config.file, anyone who
reaches the port reads them: give --web.listen-address :9757 (every
interface) once TLS and a password are set, or behind a firewall. Repeat
--web.listen-address for several addresses; IPv6 as [ADDR]:PORT. The server
answers / (a page naming the exporter), the metrics path (GET and HEAD, gzip
when asked), /runbook (what each shipped alert means); 405 for other methods.
SIGHUP is ignored (nothing is re-read).

Metrics (node and switch label every series in --textfile mode only; over
HTTP they sit on fcp_switch_info, the rest carry the target's labels):
fcp_exporter_build_info (version, revision), fcp_collection_interval_seconds,
fcp_switch_info (node, switch, domain), fcp_up, fcp_collection_duration_seconds,
fcp_last_collection_timestamp_seconds (fcp_up and the rest are absent until
the first collection ends); per device (port, alpa) the six link error
counters fcp_link_failure_total, fcp_loss_of_sync_total,
fcp_loss_of_signal_total, fcp_primitive_seq_protocol_error_total,
fcp_invalid_tx_words_total, fcp_invalid_crc_total, and fcp_device_info
(fc_address, vendor, product, revision, device_type, device_type_name); per
port (port) fcp_port_info (port_type), fcp_port_online, fcp_port_nodes_probed,
fcp_port_plogi_total, fcp_port_prli_total, fcp_port_inquiry_total,
fcp_port_logo_total, fcp_port_outstanding_ius; over HTTP also process_*.

Ports: without --ports, ports 0, 1, 2, ... are asked until 4 in a row answer
"not present" (at most 256).

Exit codes: 0 stopped by SIGINT or SIGTERM, or --textfile written with the
daemon answering; 2 usage (also a scenario that cannot be read or that fcpd-sim
refuses, and a --web.config.file that cannot be used); 3 the daemon did not
answer (--textfile: the file is written with fcp_up 0), an address could not
be served, or --sim failed; 5 the --textfile could not be written.

Environment: FCP_NODE, FCP_SWITCH (--node, --switch win), FCP_PLATFORM_DIR,
FCPD_SIM (the fcpd-sim that --sim runs), TMPDIR (where --sim makes its
directory).)";

// The text goes through a %s format, so a percent sign in a path, a note or an error message is
// printed and not read as a conversion.
void logLine(const std::string &what) {
  fcptools::complain("%s", what.c_str());
}

// Collects in the background and hands the last complete collection to the
// scrapes. exposition() only copies under a lock: it never waits for the daemon.
class Collector {
 public:
  // Starts no thread, so a collector that was never started can be destroyed freely. An empty
  // ports means the scan rule; an engaged one lists exactly the ports to ask.
  Collector(fcpexporter::Target target, std::optional<std::vector<uint32_t>> ports,
            std::chrono::duration<double> interval)
      : target_(std::move(target)), ports_(std::move(ports)), interval_(interval) {
    // An empty collection stands in until the first real one ends, so exposition() can dereference
    // last_ at any time; collected_ is what tells the two apart.
    last_ = std::make_shared<Collection>();
  }

  // To be called once, after setServing(). The thread uses this object through a plain pointer, so
  // the collector must outlive it.
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Ends the collections. False when one was in flight: it is abandoned,
  // not waited for (the daemon may take seconds an answer), and the caller
  // must end the process without destroying this collector.
  bool stop() {
    // Reading collecting_ in the same locked section that sets stopping_ makes the answer final:
    // run() tests stopping_ and sets collecting_ under one hold of mu_, so no collection can begin
    // after this block.
    bool in_flight;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      in_flight = collecting_;
    }
    // Cuts short the wait between two collections; without it a stop could take up to a whole
    // interval, an hour at most.
    wake_.notify_all();
    // Not joinable means start() was never called or an earlier stop() already finished the
    // thread, so there is nothing to wait for.
    if (!thread_.joinable())
      return true;
    if (in_flight) {
      // The detached thread goes on using the members when its collection returns. That is why
      // false obliges the caller to keep this object alive until the process is gone.
      thread_.detach();
      return false;
    }
    // Here the thread is in its wait or about to test stopping_, so the join is short.
    thread_.join();
    return true;
  }

  // The text of one scrape: the last collection and the process.
  std::string exposition() const {
    // Holding a shared_ptr keeps this collection alive while it is formatted, even if the
    // collector thread replaces last_ meanwhile. A published collection is not modified again, so
    // it is read without the lock.
    std::shared_ptr<const Collection> c;
    // A private copy, completed below with the values of this scrape, so that scrapes answered by
    // several threads at once do not write to serving_.
    fcpexporter::Serving serving = serving_;
    {
      // The pointer, the flag and the time are taken in one locked section, so they belong to the
      // same collection. Formatting waits until the lock is released, which keeps a slow scrape
      // from delaying the collector.
      std::lock_guard<std::mutex> lock(mu_);
      c = last_;
      serving.collected = collected_;
      serving.last_collection_unix_seconds = last_unix_;
    }
    auto f = fcpexporter::families(target_, *c, serving);
    // The process values are read anew for each scrape, while the families before them may be up
    // to an interval old, or older when the daemon hangs.
    fcpexporter::addProcessFamilies(&f);
    return fcpexporter::exposition(f);
  }

  // Writes serving_ without the lock, and exposition() reads it without the lock: call this before
  // the server can answer a scrape.
  void setServing(fcpexporter::Serving s) { serving_ = std::move(s); }

 private:
  // The body of the collector thread. mu_ is held at the loop test, while publishing and on entry
  // to the wait, and released for the collection and its logging.
  void run() {
    bool was_up = true;  // so that a daemon down from the start is logged
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      collecting_ = true;
      lock.unlock();
      // The next start is fixed before collecting, so the interval runs from start to start. With
      // 5 s, a collection of 2 s is followed by a wait of 3 s; one of 7 s by the next collection
      // at once. The steady clock keeps this free of changes to the system time.
      Clock::time_point next =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(interval_);
      auto c = std::make_shared<Collection>(fcpexporter::collect(ports_));
      for (const std::string &note : c->notes) {
        // insert() reports whether the note is new, so a condition that lasts is logged once in
        // the life of the process and not every interval.
        if (noted_.insert(note).second)
          logLine(where() + note);
      }
      // Only changes are logged: a daemon that stays down for a hundred collections gives one
      // line, and one more when it answers again.
      if (c->up != was_up) {
        logLine(where() + (c->up ? "the daemon answers again; fcp_up 1"
                                 : "the daemon did not answer (" + c->failure + "); fcp_up 0"));
        was_up = c->up;
      }
      // The wall clock this time, since the value is published as a timestamp; it marks the end of
      // the collection, not its start.
      double unix_now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      lock.lock();
      collecting_ = false;
      // The move leaves c empty, so everything that reads it, the notes and the up state, comes
      // before this.
      last_ = std::move(c);
      last_unix_ = unix_now;
      collected_ = true;
      // The predicate guards against spurious wakeups and against a stop() that came before the
      // wait began: it is tested before sleeping. When next has already passed, the wait returns
      // at once.
      wake_.wait_until(lock, next, [this] { return stopping_; });
    }
  }

  std::string where() const { return "node " + target_.node + " switch " + target_.switch_ + ": "; }

  const fcpexporter::Target target_;
  const std::optional<std::vector<uint32_t>> ports_;
  const std::chrono::duration<double> interval_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool collecting_ = false;  // a collection is in flight (under mu_)
  // Replaced whole under mu_, never changed in place, and never null.
  std::shared_ptr<const Collection> last_;
  bool collected_ = false;
  double last_unix_ = 0;
  fcpexporter::Serving serving_;
  // Touched by no other thread, hence outside mu_. It grows with the number of distinct notes.
  std::set<std::string> noted_;  // the collector thread's notes already logged
  std::thread thread_;
};

// Writes text to path through the tools' atomic file: a reader sees the old
// file or the new one, never a part. A new file is 0644 less the umask, for
// the node exporter's textfile collector to read; one already there keeps
// its mode and owner.
bool writeAtomically(const std::string &path, const std::string &text, std::string *why) {
  // The mode applies to a file that is created here.
  fcptools::AtomicFile f(path, 0644);
  // A failed write skips the commit, so an incomplete text does not take the place of the old
  // file. *why is set only on failure.
  if (f.write(text) && f.commit())
    return true;
  *why = f.error();
  return false;
}

// Returns the exit code so that a check in main can report and leave in one statement.
int usage(const std::string &what) {
  logLine(what);
  std::fprintf(stderr, "Run 'fcp-exporter --help' for the options.\n");
  return kExitUsage;
}

// Only an unset variable gives the fallback; one that is set but empty comes back empty. The value
// is copied, since the pointer from getenv may not survive a later change to the environment.
std::string envOr(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// One pass over the input, so the ampersands of the entities it writes are not escaped again.
// Single quotes stay as they are: an attribute holding the result has to use double quotes.
std::string htmlEscape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Built once before the server starts, since nothing on the page changes afterwards. The version
// and revision macros are joined to their neighbours by the compiler and must therefore be string
// literals.
std::string landingPage(const fcpexporter::Target &target, const std::string &metrics_path) {
  // Escaped once for both uses, the link's target and its visible text.
  std::string path = htmlEscape(metrics_path);
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<title>fcp-exporter</title></head>\n<body>\n<h1>fcp-exporter</h1>\n"
         "<p>Version " FCP_EXPORTER_VERSION " (" FCP_EXPORTER_REVISION
         ")</p>\n"
         "<p>The FCP daemon of node " +
         target.node + " switch " + target.switch_ + "</p>\n<ul>\n<li><a href=\"" + path + "\">" +
         path +
         "</a>: the metrics</li>\n<li><a href=\"/runbook\">/runbook</a>: what the alerts mean "
         "and what to check first</li>\n</ul>\n</body></html>\n";
}

}  // namespace

// Every usage check comes before the simulator, a socket or a thread is started, so a usage error
// has nothing to undo. From there --textfile collects once and returns; otherwise the process
// serves until a signal.
int main(int argc, char **argv) {
  fcptools::setProgramName("fcp-exporter");
  fcptools::SimChoice sim_choice;
  // --sim leaves the arguments before CLI11 sees them, so the parser cannot take the word after a
  // bare --sim as its value.
  std::vector<std::string> args = fcptools::takeSimOptions(argc, argv, &sim_choice);

  CLI::App app{
      "fcp-exporter: the FCP daemon's link error counters, ports and devices of one switch, "
      "served for Prometheus on /metrics.",
      "fcp-exporter"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("fcp-exporter ") + FCP_EXPORTER_VERSION);
  std::vector<std::string> listen;
  app.add_option("--web.listen-address,--listen", listen,
                 "address to serve on, repeatable: HOST:PORT, :PORT (every interface) or "
                 "[IPV6]:PORT (default 127.0.0.1:9757: this machine only, see below)")
      ->type_name("ADDR:PORT");
  std::string telemetry_path = "/metrics";
  app.add_option("--web.telemetry-path", telemetry_path, "the path that serves the metrics")
      ->type_name("PATH")
      ->capture_default_str();
  std::string web_config_file;
  app.add_option("--web.config.file", web_config_file,
                 "TLS and basic-auth users, in the exporter toolkit's YAML format")
      ->type_name("FILE");
  std::string node_text;
  std::string switch_text;
  fcptools::addTargetOptions(&app, &node_text, &switch_text);
  std::string ports_text;
  app.add_option("--ports", ports_text, "ports to ask, e.g. 0,1,4-7 (default: the scan rule)")
      ->type_name("LIST");
  double interval = 5;
  app.add_option("--interval", interval, "seconds from one collection to the next (0.1..3600)")
      ->type_name("S")
      ->capture_default_str();
  std::string textfile;
  app.add_option("--textfile", textfile,
                 "collect once, write the exposition to this file atomically, and exit")
      ->type_name("PATH");
  bool sim_flag = false;  // taken out before parsing; listed for --help
  app.add_flag("--sim", sim_flag,
               "serve a private fcpd-sim on the default scenario; --sim=FILE on another one");

  std::vector<std::string> rest(args.begin() + 1, args.end());
  // CLI11 takes a vector of arguments last first and pops them from the back; element 0, the
  // program name, is already left out.
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // A bare --sim followed by a file name leaves that name as a stray argument, and the parser's
    // own message would not mention --sim.
    const std::string &word = sim_choice.after_bare;
    if (!word.empty() && fcptools::looksLikeFile(word))
      return usage("a bare --sim takes no scenario: name it as --sim=" + word);
    return usage(e.what());
  }
  // An empty textfile selects the serving mode below, so an explicitly empty name has to be
  // refused here or it would start a server.
  if (app.count("--textfile") != 0 && textfile.empty())
    return usage("--textfile names no file");
  if (telemetry_path.empty() || telemetry_path[0] != '/')
    return usage("--web.telemetry-path: " + telemetry_path + " does not start with /");
  if (sim_choice.empty_file)
    return usage("--sim= names no scenario file (a bare --sim runs the default)");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(interval >= 0.1 && interval <= 3600))
    return usage("--interval: " + std::to_string(interval) + " is out of range (0.1 to 3600)");
  std::string why;
  if (!fcptools::settleId("FCP_NODE", node_text, "--node", &why) ||
      !fcptools::settleId("FCP_SWITCH", switch_text, "--switch", &why))
    return usage(why);
  std::optional<std::vector<uint32_t>> ports;
  if (!ports_text.empty()) {
    ports = fcptools::parsePortList(ports_text, &why);
    if (!ports)
      return usage(why);
  }
  // Read back from the environment and not from node_text and switch_text, so it has to follow
  // settleId(). With neither option nor variable set, both are 0.
  fcpexporter::Target target{envOr("FCP_NODE", "0"), envOr("FCP_SWITCH", "0")};
  std::vector<fcpexporter::ListenAddress> addresses;
  fcpexporter::WebConfig web;
  // The listen and web options are examined only when serving; with --textfile they have no
  // effect.
  if (textfile.empty()) {
    if (listen.empty())
      listen.push_back(kDefaultListen);
    for (const std::string &text : listen) {
      fcpexporter::ListenAddress a;
      if (!fcpexporter::parseListenAddress(text, &a, &why))
        return usage("--web.listen-address " + why);
      addresses.push_back(a);
    }
    if (!web_config_file.empty() && !fcpexporter::loadWebConfig(web_config_file, &web, &why))
      return usage("--web.config.file " + why);
  }
  fcpexporter::Serving serving;
  serving.version = FCP_EXPORTER_VERSION;
  serving.revision = FCP_EXPORTER_REVISION;

  fcptools::PrivateSim sim;
  if (sim_choice.wanted) {
    // Started before the first collection in either mode. Its code is returned unchanged when it
    // fails.
    int code = sim.start(sim_choice.scenario.empty()
                             ? fcptools::defaultScenario(FCP_EXPORTER_INSTALLED_SCENARIO,
                                                         FCP_EXPORTER_DEFAULT_SCENARIO)
                             : sim_choice.scenario);
    if (code != 0)
      return code;
  }

  if (!textfile.empty()) {
    Collection c = fcpexporter::collect(ports);
    // An unanswering daemon still gets its file written, with fcp_up 0, so a dashboard sees the
    // outage; the exit code tells the caller.
    int code = c.up ? kExitOk : kExitExchange;
    // The set drops repeated notes and puts the rest in alphabetical order.
    for (const std::string &note : std::set<std::string>(c.notes.begin(), c.notes.end()))
      logLine("node " + target.node + " switch " + target.switch_ + ": " + note);
    if (!c.up)
      logLine("node " + target.node + " switch " + target.switch_ +
              ": the daemon did not answer (" + c.failure + "); fcp_up 0");
    serving.textfile = true;
    serving.last_collection_unix_seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (!writeAtomically(
            textfile, fcpexporter::exposition(fcpexporter::families(target, c, serving)), &why)) {
      logLine("--textfile: " + why);
      // Overrides code 3: when the daemon is down and the file cannot be written, the result is 5.
      code = kExitOutput;
    }
    int stop_code = sim.stop();
    // The simulator's code counts only when everything before it succeeded.
    return code != kExitOk ? code : stop_code;
  }

  // SIGHUP (a unit's reload) re-reads nothing and is ignored. The serving
  // threads and the collector inherit a mask that keeps the stopping signals
  // for sigwait below.
  std::signal(SIGHUP, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A thread inherits the mask of its creator, so this has to precede server.start() and
  // collector->start(). A thread with these signals unblocked could take SIGTERM by its default
  // action and end the process without the orderly stop.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Shared with the metrics callback, whose copy keeps the collector alive for as long as the
  // server holds the callback.
  auto collector =
      std::make_shared<Collector>(target, ports, std::chrono::duration<double>(interval));
  serving.interval_seconds = interval;
  collector->setServing(serving);
  fcpexporter::HttpServer server;
  fcpexporter::HttpServer::Options options;
  // The addresses and the web settings are copied, not moved, because the log line below still
  // reads them.
  options.listen = addresses;
  options.telemetry_path = telemetry_path;
  options.web = web;
  options.landing_html = landingPage(target, telemetry_path);
  options.runbook_html = fcpexporter::kRunbookHtml;
  options.metrics = [collector] { return collector->exposition(); };
  // Served before the collector runs, so a busy port returns here with no thread to end. Scrapes
  // in this gap see collected as false and the empty collection.
  if (!server.start(std::move(options), &why)) {
    logLine("--web.listen-address " + why);
    sim.stop();
    return kExitExchange;
  }
  collector->start();
  // Asks for the real ports, so an address ending in :0 is logged with the port the system chose.
  std::vector<uint16_t> bound = server.ports();
  std::string where;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const fcpexporter::ListenAddress &a = addresses[i];
    // An IPv6 host is put back in brackets, as in [::1]:9757, and every interface shows as an
    // empty host, as in :9757.
    std::string host = a.host.empty() ? "" : a.v6 ? "[" + a.host + "]" : a.host;
    where += (i ? ", " : "") + host + ":" + std::to_string(i < bound.size() ? bound[i] : a.port);
  }
  logLine(std::string("serving ") + telemetry_path + " on " + where + (web.tls ? " (TLS)" : "") +
          (web.users.empty() ? "" : " (basic auth)") + " for node " + target.node + " switch " +
          target.switch_);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // The order matters: first no more scrapes, then no more collections, and the simulator last, so
  // that no new collection starts against a daemon that is gone.
  server.stop();
  bool stopped = collector->stop();
  int stop_code = sim.stop();
  if (!stopped) {
    // A collection is still waiting for the daemon: end without it.
    std::fflush(nullptr);
    // _exit runs no destructors and does not flush stdio, hence the explicit flush above.
    // Returning from main instead would destroy the collector under its detached thread.
    _exit(stop_code);
  }
  return stop_code;
}
