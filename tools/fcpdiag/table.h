// SPDX-License-Identifier: Apache-2.0
// fcpdiag's subcommand table and global options: what --help lists, what the
// parser takes and what the tour runs, and what the man page and the shell
// completions are generated from (fcpdiag-docs, docs.cpp).
#ifndef FCPDIAG_TABLE_H
#define FCPDIAG_TABLE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace fcpdiag {

// One argument of a subcommand: its name, range, help and, for an optional
// one, its default.
struct Arg {
  const char *name;
  int64_t min;
  int64_t max;
  const char *help;
  const char *fallback = nullptr;  // set: the argument is optional
};

using Values = std::vector<int64_t>;

// An option or positional argument taken as text, for the subcommands whose
// arguments are not plain numbers: checked alone as the arguments are
// (check gives the reason a text is refused, or nothing), handed to the
// subcommand in Ctx::texts when given.
struct TextArg {
  const char *name;       // "--name" or "-n,--name" for an option, "NAME" for a positional
  const char *type_name;  // null: a flag, which takes no value (and no check)
  const char *help;
  std::optional<std::string> (*check)(const std::string &text);
  const char *excludes = nullptr;  // another TextArg that may not come with it
};

// A TextArg whose value names a file to write or read (the completions offer
// file names there).
inline bool takesFile(const TextArg &t) {
  return t.type_name != nullptr && std::string(t.type_name) == "FILE";
}

// One subcommand: what --help lists, what the parser takes, what the tour
// runs (tour_args set: a step, in the order of tour_step) and what prints
// its text and JSON.
struct Subcommand {
  const char *name;
  const char *help;
  std::vector<Arg> args;
  int (*run)(const Ctx &ctx, const Values &v, Json *out);
  const char *tour_args = nullptr;
  int tour_step = 0;
  std::vector<TextArg> texts = {};
};

const std::vector<Subcommand> &subcommands();  // in commands.cpp, beside the runners

// The runners of the table's rows that fcpdiag.cpp holds.
int runTour(const Ctx &ctx, const Values &v, Json *out);
int runWatch(const Ctx &ctx, const Values &v, Json *out);

// The pieces of the tool's --help after the options and subcommands, which
// the man page sets as its own sections.
extern const char kDescription[];  // the first lines of --help
extern const char kHelpIntro[];    // what follows the subcommand list
extern const char kExitCodes[];    // "  0  success" ... one entry a code
extern const char kExitNotes[];    // watch's and report-luns' exit codes
extern const char kOutputNotes[];  // how displays and --json failures are read
extern const char kEnvironment[];  // "  NAME  what it does" ... one entry a variable
std::string helpFooter();

// The global options, bound to where run() reads them.
struct GlobalOptions {
  Ctx ctx;
  bool sim_flag = false;  // --sim is taken out before parsing; listed for --help
  std::string node_text;
  std::string switch_text;
};
void addGlobalOptions(CLI::App *app, GlobalOptions *g);

int run(int argc, char **argv);

}  // namespace fcpdiag

#endif
