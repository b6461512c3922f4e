// The options that pick the daemon a tool talks to: --node, --switch (over
// FCP_NODE, FCP_SWITCH) and --sim / --sim=FILE.
#ifndef FCPTOOLS_TARGET_OPTIONS_H
#define FCPTOOLS_TARGET_OPTIONS_H

#include <string>
#include <vector>

namespace fcptools {

// FCP_NODE or FCP_SWITCH, or the option that wins over it (option_text, empty
// when not given), checked as a number 0..65535 (decimal or 0x) and handed to
// the platform through the environment. False with *why for a bad value.
bool settleId(const char *env_name, const std::string &option_text, const std::string &option_name,
              std::string *why);

// --sim takes no value and --sim=FILE is the only way to name a scenario, so
// that --sim never swallows the word after it.
struct SimChoice {
  bool wanted = false;
  std::string scenario;     // empty: the default
  bool empty_file = false;  // --sim= with nothing after it
};

// argv without the --sim options (those before a "--"), which go to *sim.
std::vector<std::string> takeSimOptions(int argc, char **argv, SimChoice *sim);

}  // namespace fcptools

#endif  // FCPTOOLS_TARGET_OPTIONS_H
