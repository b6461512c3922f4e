// SPDX-License-Identifier: Apache-2.0
// fcpdiag: the FCP daemon's diagnostics from the command line, one
// subcommand per operation of libfcp.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "capture.h"
#include "cause.h"
#include "commands.h"
#include "decode.h"
#include "ports.h"
#include "reach.h"
#include "sim_runner.h"
#include "table.h"
#include "target_options.h"
#include "watch.h"

#if !defined(FCPDIAG_DEFAULT_SCENARIO) || !defined(FCPDIAG_INSTALLED_SCENARIO) || \
    !defined(FCPDIAG_VERSION)
#error "FCPDIAG_DEFAULT_SCENARIO, FCPDIAG_INSTALLED_SCENARIO and FCPDIAG_VERSION must be defined"
#endif

namespace fcpdiag {

const char kDescription[] =
    "fcpdiag: diagnostics of the switch's FCP daemon through libfcp.\n"
    "Displays print the library's text unchanged; queries print decoded results.";

const char kHelpIntro[] = R"(Run 'fcpdiag SUBCOMMAND --help' for a subcommand's arguments.
Numbers are decimal or 0x hex, negative where the range allows.)";

const char kExitCodes[] = R"(  0  success
  1  the daemon answered with a failure: a status other than 0, or a display
     that printed the library's text for the daemon's refusal
  2  usage error: a bad, missing or out-of-range argument, an unknown subcommand,
     an invalid FCP_NODE or FCP_SWITCH, a scenario that cannot be read or that
     fcpd-sim refuses
  3  the exchange failed: no daemon, no answer in time, a reply of the wrong size;
     also --sim when fcpd-sim cannot be set up, started or stopped (among them a
     TMPDIR so long that the socket path would not fit in 107 bytes)
  4  access: this user may not open the daemon's socket, or the daemon refused
     this user's credentials (or runs as a user this one does not talk to)
  5  the output could not be written)";

const char kExitNotes[] =
    R"(watch ends with 0 on q or after --count samples, 130 on Ctrl-C (SIGINT), 143 on
SIGTERM, 129 on SIGHUP and 131 on SIGQUIT (one ignored at its start stays
ignored).
report-luns cannot tell some failed exchanges from the daemon's status and
exits 3 for those: results -1 and -3.)";

const char kOutputNotes[] =
    R"(Displays (probe-show, port-info, port-debug, rls-show, rls-dbg, log-clear,
log-show) print the library's text; fcpdiag reads that text, the library's
trace and the platform's last result to tell how they went.
With --json every command prints one JSON object (watch: one a line; capture
without -o: the scenario), with "format_version" first; a display's holds
its text as "output" and its data beside it, read by exchanges of their own
after the display's. A failure prints one JSON object too, with "error" (the
message on standard error) and "exit_code".)";

const char kEnvironment[] =
    R"(  FCP_PLATFORM_DIR        directory of the daemon sockets (default /run/fcp)
  FCP_NODE, FCP_SWITCH    node and logical switch of this program (default 0;
                          decimal or 0x hex, 0..65535; --node, --switch win)
  FCP_TRACE_LEVEL         initial trace level of the library (default 0)
  FCP_TRACE_FILE          trace lines go here instead of standard error
  FCP_INQUIRY_TIMEOUT_MS  timeout of scsi-inquiry in milliseconds (default 5000); the
                          library waits whole seconds of it, rounded down: below 1000
                          means no wait at all
  FCPD_SIM                the fcpd-sim that --sim runs (default: next to fcpdiag)
  TMPDIR                  where --sim makes its directory (default /tmp))";

// Each raw literal begins right after its opening parenthesis, so the two leading spaces of the
// first exit code and of the first variable survive and line up under the headings added here. A
// new section needs its own separators, since none of the literals ends in a newline.
std::string helpFooter() {
  return std::string(kHelpIntro) + "\n\nExit codes:\n" + kExitCodes + "\n" + kExitNotes + "\n" +
         kOutputNotes + "\n\nEnvironment:\n" + kEnvironment;
}

namespace {

const char kSubcommandFooter[] =
    "Run 'fcpdiag --help' for the global options, the exit codes and the environment.";

// The name a TextArg goes by in Ctx::texts: its last, "--name" of "-n,--name".
std::string textKey(const char *name) {
  std::string n = name;
  // run() uses this key to link exclusions, to ask the parser whether an option was given and to
  // fill Ctx::texts; runWatch then looks the same keys up as literals, so a change to this rule
  // must reach all of them.
  size_t comma = n.rfind(',');
  return comma == std::string::npos ? n : n.substr(comma + 1);
}

// The arguments' text checked against their ranges; an argument not given
// takes its default.
std::optional<Values> parseArgs(const Subcommand &sub, const std::vector<std::string> &texts,
                                std::string *why) {
  // The result has one value per entry of sub.args, in that order. texts may be shorter, as with a
  // tour step's words, or longer, as in run(), where the text arguments follow the numbers and are
  // not read here.
  Values values;
  for (size_t i = 0; i < sub.args.size(); ++i) {
    const Arg &a = sub.args[i];
    // An empty text counts as not given, which is how run() leaves the slot of an omitted option.
    std::string text = i < texts.size() && !texts[i].empty() ? texts[i] : "";
    if (text.empty()) {
      text = a.fallback != nullptr ? a.fallback : "";
    }
    // Defaults go through the same range check as typed text, so a fallback outside min..max in
    // the table makes the command fail.
    std::optional<int64_t> v = fcptools::parseNumber(text, a.min, a.max, why);
    if (!v) {
      return std::nullopt;
    }
    values.push_back(*v);
  }
  return values;
}

}  // namespace

int runWatch(const Ctx &ctx, const Values &, Json *out) {
  // The exclusions set up in run() link text arguments of one subcommand; --json is an option of
  // the whole app, so this pair is checked here.
  if (ctx.json && ctx.texts.count("--logfmt") != 0) {
    fcptools::complain("watch: --json and --logfmt exclude each other");
    Json j{{"command", "watch"},
           {"error", fcptools::lastComplaint()},
           {"exit_code", fcptools::kExitUsage}};
    std::printf("%s\n", documentText(j, true).c_str());
    *out = Json(Json::value_t::discarded);
    return fcptools::kExitUsage;
  }
  WatchOptions o;
  std::string why;
  // The parsers' results are dereferenced untested from here on. That holds only while the check
  // of each TextArg, applied by run() during parsing, rejects whatever these parsers reject.
  if (auto it = ctx.texts.find("PORT"); it != ctx.texts.end()) {
    o.ports = {static_cast<uint32_t>(*fcptools::parseNumber(it->second, 0, UINT32_MAX, &why))};
  }
  // Read after PORT, so the list replaces the single port if both are present.
  if (auto it = ctx.texts.find("--ports"); it != ctx.texts.end()) {
    o.ports = *fcptools::parsePortList(it->second, &why);
  }
  if (auto it = ctx.texts.find("--interval"); it != ctx.texts.end()) {
    o.interval_s = *parseInterval(it->second);
  }
  if (auto it = ctx.texts.find("--count"); it != ctx.texts.end()) {
    o.count = static_cast<uint64_t>(*fcptools::parseNumber(it->second, 1, kMaxWatchCount, &why));
  }
  o.json = ctx.json;
  o.logfmt = ctx.texts.count("--logfmt") != 0;
  int code = watch(o);
  // Its lines are out already; a failure adds one more (not the end by a
  // key, a count or a signal).
  if (ctx.json && code != fcptools::kExitOk && code < 128) {
    Json j{{"command", "watch"}, {"error", fcptools::lastComplaint()}, {"exit_code", code}};
    std::printf("%s\n", documentText(j, true).c_str());
  }
  *out = Json(Json::value_t::discarded);
  return code;
}

// Runs the table's tour steps one after another with the caller's ctx. A step that fails does not
// stop the later ones. tour's own table entry must keep tour_args null, or it would call itself
// without end.
int runTour(const Ctx &ctx, const Values &, Json *out) {
  std::vector<const Subcommand *> steps;
  for (const Subcommand &sub : subcommands()) {
    // Null leaves a subcommand out; an empty string makes it a step without arguments.
    if (sub.tour_args != nullptr) {
      steps.push_back(&sub);
    }
  }
  // std::sort is not stable, so two steps with the same tour_step would run in no defined order.
  std::sort(steps.begin(), steps.end(),
            [](const Subcommand *a, const Subcommand *b) { return a->tour_step < b->tour_step; });
  int worst = fcptools::kExitOk;
  Json step_objects = Json::array();
  bool first = true;
  for (const Subcommand *sub : steps) {
    std::string heading = sub->name;
    std::vector<std::string> texts;
    std::string word;
    // The terminating NUL is handled like a space so that the last word is stored too. For a
    // tour_args of "3 0x10", texts becomes {"3", "0x10"} and both words join the heading; a
    // doubled space adds no empty word. The words fill sub->args by position.
    for (const char *p = sub->tour_args;; ++p) {
      if (*p == ' ' || *p == '\0') {
        if (!word.empty()) {
          texts.push_back(word);
          heading += " " + word;
        }
        word.clear();
        if (*p == '\0') {
          break;
        }
      } else {
        word += *p;
      }
    }
    std::string why;
    std::optional<Values> values = parseArgs(*sub, texts, &why);
    // Ends the tour at once and drops the step objects gathered so far. *out stays as it came, and
    // run() adds the error to it.
    if (!values) {
      fcptools::complain("tour: %s: %s", sub->name, why.c_str());  // the table contradicts itself
      return fcptools::kExitUsage;
    }
    if (!ctx.json) {
      std::printf("%s=== fcpdiag %s\n", first ? "" : "\n", heading.c_str());
      // The heading must leave the buffer before the step runs, or messages on standard error
      // could appear ahead of it.
      std::fflush(stdout);
    }
    first = false;
    Json j;
    int code = sub->run(ctx, *values, &j);
    std::fflush(stdout);
    // The complaint is read before the next step can replace it. A step must leave j null or an
    // object: one that marks it discarded, as runWatch does, would make the assignment throw.
    if (code != fcptools::kExitOk && ctx.json) {
      j["error"] = fcptools::lastComplaint();
      j["exit_code"] = code;
    }
    // The highest code wins, not the last one: steps ending in 1, 3 and 0 give 3.
    if (code > worst) {
      worst = code;
    }
    if (ctx.json) {
      step_objects.push_back(j);
    }
  }
  *out = Json{{"command", "tour"}, {"steps", step_objects}};
  return worst;
}

namespace {

// json is a parameter because a failed parse may come before ctx.json is set; run() then passes
// what it found in the raw arguments.
int usageError(bool json, const std::string &what) {
  fcptools::complain("%s", what.c_str());
  std::fprintf(stderr, "Run 'fcpdiag --help' for the commands and their arguments.\n");
  if (json) {
    Json j{{"error", what}, {"exit_code", fcptools::kExitUsage}};
    std::printf("%s\n", documentText(j, false).c_str());
  }
  return fcptools::kExitUsage;
}

// Flushes standard output: 5 after a message when it could not be written.
int finishOutput(int code) {
  // fflush reports what is still buffered; ferror also catches a write that failed earlier, when
  // the buffer was emptied along the way.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // Saved first, since complain may change errno.
    int err = errno;
    fcptools::complain("cannot write the output: %s", std::strerror(err));
    // An earlier failure keeps its code: 0 becomes 5, but 3 stays 3.
    return code == fcptools::kExitOk ? fcptools::kExitOutput : code;
  }
  return code;
}

}  // namespace

// CLI11 keeps references to the fields of *g, so g must outlive the parse. The --sim flag
// registered here provides the help text; run() acts on the SimChoice taken from the arguments
// beforehand and does not read sim_flag.
void addGlobalOptions(CLI::App *app, GlobalOptions *g) {
  app->set_version_flag("--version", std::string("fcpdiag ") + FCPDIAG_VERSION);
  app->add_flag("--json", g->ctx.json,
                "print JSON (snake_case keys, format_version first; watch: JSON lines)");
  app->add_flag("--hex", g->ctx.hex, "add a hex dump of the raw bytes of a query");
  // No build tree's path: the help is the man page's source.
  app->add_flag(
      "--sim", g->sim_flag,
      "run against a private fcpd-sim on the default scenario (" FCPDIAG_INSTALLED_SCENARIO
      " from fcpdiag's directory once installed, scenarios/default.json of the source "
      "in a build tree); --sim=FILE on another scenario");
  fcptools::addTargetOptions(app, &g->node_text, &g->switch_text);
}

// Works in a fixed order: take the --sim options out, build the parser from the table, parse,
// settle node and switch, convert the arguments, start the private simulator if wanted, probe the
// daemon, run the subcommand, flush, stop the simulator. Usage errors therefore return before a
// simulator is started or a daemon contacted.
int run(int argc, char **argv) {
  fcptools::SimChoice sim_choice;
  std::vector<std::string> args = fcptools::takeSimOptions(argc, argv, &sim_choice);
  // Looked up in the raw words because a parse error can strike before the parser has set
  // ctx.json. Only the exact word --json counts.
  bool json_asked = false;
  for (const std::string &a : args) {
    json_asked = json_asked || a == "--json";
  }

  CLI::App app{kDescription, "fcpdiag"};
  app.footer(helpFooter());
  // Exactly one subcommand; the lookup of the chosen one below relies on it.
  app.require_subcommand(1);
  // Lets global options follow the subcommand, as in "rls-walk --json". Subcommands inherit this
  // setting when they are created, so it must come before add_subcommand.
  app.fallthrough();

  GlobalOptions globals;
  addGlobalOptions(&app, &globals);
  Ctx &ctx = globals.ctx;
  std::string &node_text = globals.node_text;
  std::string &switch_text = globals.switch_text;

  const std::vector<Subcommand> &table = subcommands();
  // CLI11 keeps references to these strings, so neither the outer vector nor a row may change size
  // once its options are added. A row holds the numbers first, then the texts: with 2 args and 3
  // texts, slots 0-1 and 2-4.
  std::vector<std::vector<std::string>> texts(table.size());
  std::vector<CLI::App *> apps;
  for (size_t i = 0; i < table.size(); ++i) {
    const Subcommand &sub = table[i];
    CLI::App *cli = app.add_subcommand(sub.name, sub.help);
    cli->footer(kSubcommandFooter);
    texts[i].resize(sub.args.size() + sub.texts.size());
    std::map<std::string, CLI::Option *> added;
    for (size_t k = 0; k < sub.texts.size(); ++k) {
      const TextArg &t = sub.texts[k];
      // A null type_name marks a flag: its slot stays empty, and only its presence is recorded
      // later.
      if (t.type_name == nullptr) {
        added[textKey(t.name)] = cli->add_flag(t.name, t.help);
        continue;
      }
      // To CLI11 an empty string from a validator means accepted, so a check that returns no
      // message passes.
      auto check = t.check;
      CLI::Validator valid(
          [check](std::string &text) { return check(text).value_or(std::string()); }, "");
      CLI::Option *opt = cli->add_option(t.name, texts[i][sub.args.size() + k], t.help)
                             ->check(valid)
                             ->type_name(t.type_name);
      added[textKey(t.name)] = opt;
    }
    // A second pass, since an option may exclude one that is listed after it. excludes must equal
    // the other argument's textKey; another name would find no option.
    for (const TextArg &t : sub.texts) {
      if (t.excludes != nullptr) {
        added[textKey(t.name)]->excludes(added[t.excludes]);
      }
    }
    for (size_t k = 0; k < sub.args.size(); ++k) {
      // This validator only accepts or rejects; parseArgs converts the text again after the parse.
      const Arg &a = sub.args[k];
      int64_t min = a.min;
      int64_t max = a.max;
      CLI::Validator check(
          [min, max](std::string &text) {
            std::string why;
            return fcptools::parseNumber(text, min, max, &why) ? std::string() : why;
          },
          std::to_string(min) + ".." + std::to_string(max));
      CLI::Option *opt =
          cli->add_option(a.name, texts[i][k], a.help)->check(check)->type_name("NUMBER");
      if (a.fallback == nullptr) {
        opt->required();
      }
    }
    apps.push_back(cli);
  }

  // The pointers refer into args, which must stay unchanged until the parse is over. CLI11 takes
  // the first element for the program's name.
  std::vector<const char *> parse_argv;
  for (const std::string &a : args) {
    parse_argv.push_back(a.c_str());
  }
  // The help and version exceptions derive from ParseError, so that handler must stay last. They
  // pass through finishOutput, so help that cannot be written ends with 5 instead of 0.
  try {
    app.parse(static_cast<int>(parse_argv.size()), parse_argv.data());
  } catch (const CLI::CallForHelp &e) {
    return finishOutput(app.exit(e));
  } catch (const CLI::CallForAllHelp &e) {
    return finishOutput(app.exit(e));
  } catch (const CLI::CallForVersion &e) {
    return finishOutput(app.exit(e));
  } catch (const CLI::ParseError &e) {
    std::string what = e.what();
    std::vector<std::string> rest = app.remaining();
    const std::string &word = sim_choice.after_bare;
    // The hint needs a word that looks like a file and an error about that very word: "--sim
    // lab.json rls-walk" is answered with --sim=lab.json. Otherwise, leftover words count as an
    // unknown subcommand only if no subcommand was recognised.
    if (!word.empty() && fcptools::looksLikeFile(word) &&
        ((!rest.empty() && rest.front() == word) || what.find(word) != std::string::npos)) {
      // The form of --sim that the README showed once.
      what = "a bare --sim takes no scenario: name it as --sim=" + word;
    } else if (app.get_subcommands().empty() && !rest.empty()) {
      what = "unknown subcommand '" + rest.front() + "'";
    }
    return usageError(json_asked, what);
  }
  // Tested after the parse, so a request for help or a parse error comes first.
  if (sim_choice.empty_file) {
    return usageError(ctx.json, "--sim= names no scenario file (a bare --sim runs the default)");
  }
  std::string why;
  if (!fcptools::settleId("FCP_NODE", node_text, "--node", &why) ||
      !fcptools::settleId("FCP_SWITCH", switch_text, "--switch", &why)) {
    return usageError(ctx.json, why);
  }

  CLI::App *chosen = app.get_subcommands().front();
  size_t index = 0;
  // apps runs parallel to table, so the position of the chosen app is also the index of its table
  // entry and of its row in texts.
  while (apps[index] != chosen) {
    ++index;
  }
  const Subcommand &sub = table[index];
  // watch prints JSON lines: its failures too take one line.
  const bool one_line = std::strcmp(sub.name, "watch") == 0;
  for (size_t k = 0; k < sub.texts.size(); ++k) {
    std::string key = textKey(sub.texts[k].name);
    // Presence is what counts: a flag given is stored with an empty text, and an option not given
    // has no entry, which handlers test with find or count.
    if (chosen->count(key) > 0) {
      ctx.texts[key] = texts[index][sub.args.size() + k];  // "" for a flag
    }
  }
  std::optional<Values> values = parseArgs(sub, texts[index], &why);
  if (!values) {
    return usageError(ctx.json, why);
  }

  // The simulator has to be up before probeDaemon looks for a daemon.
  fcptools::PrivateSim sim;
  if (sim_choice.wanted) {
    int code = sim.start(
        sim_choice.scenario.empty()
            ? fcptools::defaultScenario(FCPDIAG_INSTALLED_SCENARIO, FCPDIAG_DEFAULT_SCENARIO)
            : sim_choice.scenario);
    if (code != 0) {
      if (ctx.json) {
        Json j{{"command", sub.name}, {"error", fcptools::lastComplaint()}, {"exit_code", code}};
        std::printf("%s\n", documentText(j, one_line).c_str());
      }
      return finishOutput(code);
    }
  }

  int code;
  // A failed probe skips the subcommand but still reaches the flush and sim.stop() below.
  if (std::optional<Failure> f = probeDaemon()) {
    fcptools::complain("%s", f->cause.c_str());
    code = f->code;
    if (ctx.json) {
      Json j{{"command", sub.name}, {"error", f->cause}, {"exit_code", code}};
      std::printf("%s\n", documentText(j, one_line).c_str());
    }
  } else {
    captureTrace();
    // Starts as null, so adding "error" below turns it into an object even when the subcommand
    // filled in nothing.
    Json out;
    code = sub.run(ctx, *values, &out);
    // A subcommand that printed its whole output itself leaves out discarded.
    if (ctx.json && !out.is_discarded()) {
      if (code != fcptools::kExitOk) {
        out["error"] = fcptools::lastComplaint();
        out["exit_code"] = code;
      }
      std::printf("%s\n", documentText(out, one_line).c_str());
    }
  }
  code = finishOutput(code);
  // Stopped whatever the result was, but its code counts only after success: 0 and 3 give 3, while
  // 1 and 3 give 1.
  int stop_code = sim.stop();
  return code != fcptools::kExitOk ? code : stop_code;
}

}  // namespace fcpdiag
