// fcpdiag: the FCP daemon's diagnostics from the command line, one
// subcommand per operation of libfcp.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "decode.h"
#include "reach.h"
#include "sim_runner.h"

#include <unistd.h>

#if !defined(FCPDIAG_DEFAULT_SCENARIO) || !defined(FCPDIAG_INSTALLED_SCENARIO) || \
    !defined(FCPDIAG_VERSION)
#error "FCPDIAG_DEFAULT_SCENARIO, FCPDIAG_INSTALLED_SCENARIO and FCPDIAG_VERSION must be defined"
#endif

namespace fcpdiag {
namespace {

// A raw string that ends at a closing parenthesis followed by a quote; the last line has two
// parentheses, of which the first belongs to the text. Codes and defaults are written out by hand
// and have to follow the code.
const char kFooter[] = R"(Numbers are decimal or 0x hex, negative where the range allows.

Exit codes:
  0  success
  1  the daemon answered with a non-zero status
  2  usage error: a bad, missing or out-of-range argument, an unknown subcommand,
     a scenario that fcpd-sim refuses
  3  the exchange failed: no daemon, no answer in time, a reply of the wrong size;
     also --sim when fcpd-sim cannot be set up, started or stopped (among them a
     TMPDIR so long that the socket path would not fit in 107 bytes)
Some results of the library stand both for a failed exchange and for a status
from the daemon; fcpdiag cannot tell which, says so, and exits 3 for them:
  log-enable, log-disable  -1 (a refusal by the daemon gives it too)
  rls-get, rls-walk        3
  inquiry, scsi-inquiry    -1
  report-luns              -1 and -3
Displays (probe-show, port-info, port-debug, rls-show, rls-dbg, log-clear,
log-show) print the library's text and exit 0 once the daemon's socket has
taken a connection; every command exits 3 at once when nothing listens there.

Environment:
  FCP_PLATFORM_DIR        directory of the daemon sockets (default /run/fcp)
  FCP_NODE, FCP_SWITCH    node and logical switch of this program (default 0)
  FCP_TRACE_LEVEL         initial trace level of the library (default 0)
  FCP_TRACE_FILE          trace lines go here instead of standard error
  FCP_INQUIRY_TIMEOUT_MS  timeout of scsi-inquiry in milliseconds (default 5000); the
                          library waits whole seconds of it, rounded down: below 1000
                          means no wait at all
  FCPD_SIM                the fcpd-sim that --sim runs (default: next to fcpdiag))";

// A numeric argument: kept as text while CLI11 parses, checked by the
// validator, converted once parsing is done.
struct Number {
  // CLI11 writes here through a reference, so a Number must stay where it is until parsing and the
  // chosen action are over. Text set beforehand is the default of an optional argument.
  std::string text;
  int64_t min;
  int64_t max;
  // Repeats the parse that the validator already passed, with the same bounds, so 0 comes back
  // only for text that was never checked. The validator does not see a default, so a default has
  // to lie within min and max itself.
  int64_t value() const {
    std::string why;
    return parseNumber(text, min, max, &why).value_or(0);
  }
};

// Both ends are included: 0 and 255 give "0..255". The text becomes the validator's description in
// the help.
std::string rangeText(int64_t min, int64_t max) {
  return std::to_string(min) + ".." + std::to_string(max);
}

// Binds one positional argument to n->text. Checking during the parse turns a bad number into a
// usage error before a simulator is started or the daemon is asked.
CLI::Option *addNumber(CLI::App *sub, const std::string &name, Number *n, const std::string &help,
                       bool required = true) {
  int64_t min = n->min;
  int64_t max = n->max;
  // The bounds are captured by value, so the validator does not depend on n. CLI11 takes an empty
  // string as acceptance and anything else as the error message.
  CLI::Validator check(
      [min, max](std::string &text) {
        std::string why;
        return parseNumber(text, min, max, &why) ? std::string() : why;
      },
      rangeText(min, max));
  CLI::Option *opt = sub->add_option(name, n->text, help)->check(check)->type_name("NUMBER");
  if (required) {
    opt->required();
  }
  return opt;
}

// All bounds are 64-bit so that one Number type covers signed and unsigned 32-bit arguments:
// 4294967295 would not fit in an int32_t.
constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;
constexpr int64_t kUint32Max = UINT32_MAX;

// What the tour runs, chosen to show every kind of output of the default
// scenario.
struct TourStep {
  // Printed after the program's name, so it reads as the command line that gives the same output.
  std::string heading;
  std::function<int(const Ctx &, Json *)> run;
};

// Each heading repeats the arguments of its lambda by hand; a change to one needs the same change
// to the other.
std::vector<TourStep> tourSteps() {
  // The event log comes before the SCSI queries: those add entries with the
  // time of day, and the tour prints the same every time.
  return {
      {"probe-show 1", [](const Ctx &c, Json *o) { return probeShow(c, 1, o); }},
      {"port-info 1", [](const Ctx &c, Json *o) { return portInfo(c, 1, o); }},
      {"rls-show 1", [](const Ctx &c, Json *o) { return rlsShow(c, 1, o); }},
      {"rls-dbg 1 3", [](const Ctx &c, Json *o) { return rlsDbg(c, 1, 3, o); }},
      {"log-show", [](const Ctx &c, Json *o) { return logShow(c, o); }},
      {"rls-get 1 0x01", [](const Ctx &c, Json *o) { return rlsGet(c, 1, 0x01, o); }},
      {"rls-walk", [](const Ctx &c, Json *o) { return rlsWalk(c, o); }},
      {"inquiry 0x010108",
       [](const Ctx &c, Json *o) { return inquiry(c, 0x010108, kDefaultInquiryLen, o); }},
      {"scsi-inquiry 1 0x01", [](const Ctx &c, Json *o) { return scsiInquiry(c, 1, 0x01, o); }},
      {"report-luns 0x01010f", [](const Ctx &c, Json *o) { return reportLuns(c, 0x01010f, o); }},
      {"dev-types 6", [](const Ctx &c, Json *o) { return devTypes(c, 6, o); }},
  };
}

// The scenario of a bare --sim: the installed one when fcpdiag runs from its
// installed place, else the source tree's.
std::string defaultScenario() {
  // Decided at run time by whether the installed file can be read, so the same binary works from a
  // build directory and from its installed place.
  std::string installed = besideExecutable(FCPDIAG_INSTALLED_SCENARIO);
  return access(installed.c_str(), R_OK) == 0 ? installed : std::string(FCPDIAG_DEFAULT_SCENARIO);
}

// A failing step does not end the tour. The result is the highest code of all steps: 0, 1, 3, 0
// gives 3, which ranks a failed exchange above a status from the daemon.
int runTour(const Ctx &ctx, Json *out) {
  int worst = kExitOk;
  Json steps = Json::array();
  bool first = true;
  for (const TourStep &step : tourSteps()) {
    if (!ctx.json) {
      // No headings in JSON mode, where standard output must hold a single document. The flush
      // that follows puts the heading out before the step can write by any other route.
      std::printf("%s=== fcpdiag %s\n", first ? "" : "\n", step.heading.c_str());
      std::fflush(stdout);
    }
    first = false;
    // A fresh value for each step, so nothing of one result carries over into the next.
    Json j;
    int code = step.run(ctx, &j);
    std::fflush(stdout);
    if (code > worst) {
      worst = code;
    }
    if (ctx.json) {
      steps.push_back(j);
    }
  }
  *out = Json{{"command", "tour"}, {"steps", steps}};
  return worst;
}

// Declares the commands, parses, then runs the one chosen. The actions capture the Number
// variables of this function by reference, so declaring, parsing and running have to stay within
// its scope; moving the declarations to a helper would leave the references dangling.
int run(int argc, char **argv) {
  CLI::App app{
      "fcpdiag: diagnostics of the switch's FCP daemon through libfcp.\n"
      "Displays print the library's text unchanged; queries print decoded results.",
      "fcpdiag"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("fcpdiag ") + FCPDIAG_VERSION);
  // Exactly one subcommand; the lookup of the chosen one after the parse relies on it.
  app.require_subcommand(1);
  // An option the subcommand does not know is passed up to the program, so --json works after the
  // subcommand as well as before it.
  app.fallthrough();

  Ctx ctx;
  app.add_flag("--json", ctx.json, "print JSON (snake_case, with the call's result code)");
  app.add_flag("--hex", ctx.hex, "add a hex dump of the raw bytes of a query");
  std::string scenario;
  // The scenario is optional, so two things are asked later: count() tells whether --sim was
  // given, and an empty scenario tells that it was bare.
  CLI::Option *sim_opt =
      app.add_option(
             "--sim", scenario,
             "run against a private fcpd-sim on SCENARIO (default: " FCPDIAG_INSTALLED_SCENARIO
             " beside fcpdiag once installed, else " FCPDIAG_DEFAULT_SCENARIO ")")
          ->expected(0, 1)
          ->type_name("[SCENARIO]");

  // Keyed by the subcommand's address, which stays fixed because app owns it. Each subcommand
  // needs an entry here, or at() throws when it is chosen.
  std::map<CLI::App *, std::function<int(const Ctx &, Json *)>> actions;
  auto add = [&](const char *name, const char *help) {
    CLI::App *sub = app.add_subcommand(name, help);
    return sub;
  };

  const std::string port_help = "switch port (signed 32-bit)";

  // The empty text is no default: addNumber makes the argument required unless told otherwise.
  Number probe_port{"", kInt32Min, kInt32Max};
  CLI::App *sub = add("probe-show", "display a port's probe status and its devices");
  addNumber(sub, "PORT", &probe_port, port_help);
  // The text is converted when the action runs, since nothing has been parsed at this point. The
  // range of the Number guarantees that the cast to int32_t keeps the value, and the same pairing
  // of range and cast holds for the commands that follow.
  actions[sub] = [&](const Ctx &c, Json *o) {
    return probeShow(c, static_cast<int32_t>(probe_port.value()), o);
  };

  Number info_port{"", kInt32Min, kInt32Max};
  sub = add("port-info", "display a port's raw probe record, devices and link error table");
  addNumber(sub, "PORT", &info_port, port_help);
  actions[sub] = [&](const Ctx &c, Json *o) {
    return portInfo(c, static_cast<int32_t>(info_port.value()), o);
  };

  Number dbg_port{"", kInt32Min, kInt32Max};
  Number dbg_flag{"", kInt32Min, kInt32Max};
  sub = add("port-debug", "send the port debug control FLAG for a port");
  addNumber(sub, "PORT", &dbg_port, port_help);
  addNumber(sub, "FLAG", &dbg_flag, "debug control flag (signed 32-bit)");
  actions[sub] = [&](const Ctx &c, Json *o) {
    return portDebug(c, static_cast<int32_t>(dbg_port.value()),
                     static_cast<int32_t>(dbg_flag.value()), o);
  };

  Number show_port{"", kInt32Min, kInt32Max};
  sub = add("rls-show", "display the link error table of a port");
  addNumber(sub, "PORT", &show_port, port_help);
  actions[sub] = [&](const Ctx &c, Json *o) {
    return rlsShow(c, static_cast<int32_t>(show_port.value()), o);
  };

  Number rdbg_port{"", kInt32Min, kInt32Max};
  // Negative counts are let through to the call; only the upper end is narrower than the type.
  Number rdbg_count{"", kInt32Min, kMaxRlsDbgCount};
  sub = add("rls-dbg", "display up to COUNT link error entries of a port (signed counters)");
  addNumber(sub, "PORT", &rdbg_port, port_help);
  addNumber(sub, "COUNT", &rdbg_count, "number of entries to ask for");
  actions[sub] = [&](const Ctx &c, Json *o) {
    return rlsDbg(c, static_cast<int32_t>(rdbg_port.value()),
                  static_cast<int32_t>(rdbg_count.value()), o);
  };

  // Unsigned here, unlike the ports of the display commands: 4294967295 is accepted by rls-get and
  // refused by rls-show, while -1 is the other way round.
  Number get_port{"", 0, kUint32Max};
  // This range is what lets the cast to uint8_t below lose nothing.
  Number get_alpa{"", 0, 255};
  sub = add("rls-get", "query the link error status of one device");
  addNumber(sub, "PORT", &get_port, "switch port (unsigned 32-bit, as fcpRlsGet takes it)");
  addNumber(sub, "ALPA", &get_alpa, "the device's AL_PA on the port");
  actions[sub] = [&](const Ctx &c, Json *o) {
    return rlsGet(c, static_cast<uint32_t>(get_port.value()),
                  static_cast<uint8_t>(get_alpa.value()), o);
  };

  sub = add("rls-walk", "walk the daemon's link error entries from the first cursor to the end");
  actions[sub] = [](const Ctx &c, Json *o) { return rlsWalk(c, o); };

  // The default is stored as text, the form in which a typed argument arrives, so value() treats
  // both alike.
  Number enab_flag{std::to_string(kDefaultLogFlag), 0, kUint32Max};
  sub = add("log-enable", "switch the daemon's event logging on");
  addNumber(sub, "FLAG", &enab_flag, "flag passed to the daemon (default 1)", false);
  actions[sub] = [&](const Ctx &c, Json *o) {
    return logEnable(c, static_cast<uint32_t>(enab_flag.value()), o);
  };

  Number disab_flag{std::to_string(kDefaultLogFlag), 0, kUint32Max};
  sub = add("log-disable", "switch the daemon's event logging off");
  addNumber(sub, "FLAG", &disab_flag, "flag passed to the daemon (default 1)", false);
  actions[sub] = [&](const Ctx &c, Json *o) {
    return logDisable(c, static_cast<uint32_t>(disab_flag.value()), o);
  };

  sub = add("log-clear", "empty the daemon's event log");
  actions[sub] = [](const Ctx &c, Json *o) { return logClear(c, o); };

  sub = add("log-show", "display the daemon's event log");
  actions[sub] = [](const Ctx &c, Json *o) { return logShow(c, o); };

  Number inq_id{"", 0, kUint32Max};
  // LEN has a lower bound of its own besides the upper one, and the default comes from the same
  // constant that the tour uses.
  Number inq_len{std::to_string(kDefaultInquiryLen), kMinInquiryLen, kMaxInquiryLen};
  sub = add("inquiry", "query the stored INQUIRY data of a device");
  addNumber(sub, "ID", &inq_id, "device identifier (unsigned 32-bit)");
  addNumber(sub, "LEN", &inq_len, "bytes of data to ask for (default 255)", false);
  actions[sub] = [&](const Ctx &c, Json *o) {
    return inquiry(c, static_cast<uint32_t>(inq_id.value()), static_cast<uint32_t>(inq_len.value()),
                   o);
  };

  Number sel_a{"", 0, kUint32Max};
  Number sel_b{"", 0, kUint32Max};
  sub = add("scsi-inquiry", "ask a device for a fresh INQUIRY answer");
  addNumber(sub, "SEL_A", &sel_a, "first selector (unsigned 32-bit)");
  addNumber(sub, "SEL_B", &sel_b, "second selector (unsigned 32-bit)");
  actions[sub] = [&](const Ctx &c, Json *o) {
    return scsiInquiry(c, static_cast<uint32_t>(sel_a.value()),
                       static_cast<uint32_t>(sel_b.value()), o);
  };

  Number luns_id{"", 0, kUint32Max};
  sub = add("report-luns", "query the LUNs of a device");
  addNumber(sub, "ID", &luns_id, "device identifier (unsigned 32-bit)");
  actions[sub] = [&](const Ctx &c, Json *o) {
    return reportLuns(c, static_cast<uint32_t>(luns_id.value()), o);
  };

  Number types_count{"", 0, kMaxDevTypes};
  sub = add("dev-types", "query the device type list of COUNT elements");
  addNumber(sub, "COUNT", &types_count, "number of 8-byte elements the daemon holds");
  actions[sub] = [&](const Ctx &c, Json *o) {
    return devTypes(c, static_cast<int32_t>(types_count.value()), o);
  };

  // Takes no arguments; its steps call the same functions with fixed ones. log-enable,
  // log-disable, log-clear and port-debug are not among them.
  sub = add("tour", "run every display and query once, with a heading before each");
  actions[sub] = [](const Ctx &c, Json *o) { return runTour(c, o); };

  // The help and version requests derive from ParseError in CLI11, so they are caught first;
  // otherwise --help would be reported as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::string what = e.what();
    // The words that no option or subcommand took. With no subcommand found, the first of them is
    // the likely misspelling and is named in place of the parser's general message.
    std::vector<std::string> rest = app.remaining();
    if (app.get_subcommands().empty() && !rest.empty()) {
      what = "unknown subcommand '" + rest.front() + "'";
      // --sim takes the word after it as its scenario unless it names a
      // subcommand, so a misspelt subcommand lands there.
      if (sim_opt->count() > 0 && !scenario.empty()) {
        what += " ('" + scenario + "' was taken as the scenario of --sim)";
      }
    } else if (app.get_subcommands().empty() && sim_opt->count() > 0 && !scenario.empty()) {
      // For example, "fcpdiag --sim rls-wlk" has no word left over, as the misspelling became the
      // scenario; the message has to show where it went.
      what = "no subcommand ('" + scenario + "' was taken as the scenario of --sim)";
    }
    complain("%s", what.c_str());
    std::fprintf(stderr, "Run 'fcpdiag --help' for the commands and their arguments.\n");
    return kExitUsage;
  }

  // A successful parse guarantees one element, so front() is valid.
  CLI::App *chosen = app.get_subcommands().front();
  // Started only after a successful parse, and before the check for a listening daemon, which then
  // finds the simulator. With no --sim it is never started, and stop() below is called all the
  // same.
  PrivateSim sim;
  if (sim_opt->count() > 0) {
    int code = sim.start(scenario.empty() ? defaultScenario() : scenario);
    if (code != 0) {
      return code;
    }
  }

  int code;
  std::string where;
  // Asked before the action because a display's own result does not reveal a missing daemon;
  // without this check it could exit 0 with nothing behind it.
  if (!daemonListening(&where)) {
    complain("no FCP daemon listens at %s", where.c_str());
    code = kExitExchange;
  } else {
    // Each action fills this, but it is printed only with --json.
    Json out;
    code = actions.at(chosen)(ctx, &out);
    if (ctx.json) {
      // Strings from a device may hold bytes that are not UTF-8. The replace handler turns them
      // into the replacement character, where the default handler would throw and lose the whole
      // result.
      std::string text = out.dump(2, ' ', false, Json::error_handler_t::replace);
      std::printf("%s\n", text.c_str());
    }
    // The output leaves the buffer before the simulator is stopped, so it precedes whatever
    // stopping reports.
    std::fflush(stdout);
  }
  // Reached with and without a listening daemon, so a started simulator is stopped in both cases.
  // The command's code wins: 1 with a failing stop stays 1, while 0 gives way to the code of the
  // stop.
  int stop_code = sim.stop();
  return code != kExitOk ? code : stop_code;
}

}  // namespace
}  // namespace fcpdiag

// Catching here also guarantees that the stack of run() is unwound, so the destructor of its
// PrivateSim runs; with an uncaught exception C++ leaves that open. Such an exception ends in exit
// code 3, not in an abort.
int main(int argc, char **argv) {
  try {
    return fcpdiag::run(argc, argv);
  } catch (const std::exception &e) {
    fcpdiag::complain("%s", e.what());
    return fcpdiag::kExitExchange;
  }
}
