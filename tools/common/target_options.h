// SPDX-License-Identifier: Apache-2.0
// The options that pick the daemon a tool talks to, the same in every tool:
// --node, --switch (over FCP_NODE, FCP_SWITCH) and --sim / --sim=FILE.
#ifndef FCPTOOLS_TARGET_OPTIONS_H
#define FCPTOOLS_TARGET_OPTIONS_H

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace fcptools {

// --node N and --switch N on app, their texts to *node_text and *switch_text
// (empty when not given) for settleId.
void addTargetOptions(CLI::App *app, std::string *node_text, std::string *switch_text);

// FCP_NODE or FCP_SWITCH, or the option that wins over it (option_text, empty
// when not given), checked as a number 0..65535 (decimal or 0x) and handed to
// the platform through the environment. False with *why for a bad value.
bool settleId(const char *env_name, const std::string &option_text, const std::string &option_name,
              std::string *why);

// --sim takes no value and --sim=FILE is the only way to name a scenario, so
// that --sim never swallows the word after it: both are taken out of the
// arguments before CLI11 sees them.
struct SimChoice {
  bool wanted = false;
  std::string scenario;     // empty: the default
  std::string after_bare;   // the word that followed a bare --sim
  bool empty_file = false;  // --sim= with nothing after it
};

// argv without the --sim options (those before a "--"), which go to *sim.
std::vector<std::string> takeSimOptions(int argc, char **argv, SimChoice *sim);

// The word after a bare --sim names a file (the form of --sim that the README
// showed once): the parse error should say --sim=FILE.
bool looksLikeFile(const std::string &word);

// The scenario of a bare --sim: the installed one (a path relative to this
// executable's directory) when the tool runs from its installed place, else
// the source tree's.
std::string defaultScenario(const char *installed_relative, const char *source_path);

}  // namespace fcptools

#endif  // FCPTOOLS_TARGET_OPTIONS_H
