/*
 * Settles node and switch ids into the environment, and filters the --sim forms out of argv into a
 * struct.
 */
#include "target_options.h"

#include <cstdlib>
#include <optional>

#include "decode.h"

namespace fcptools {

bool settleId(const char *env_name, const std::string &option_text, const std::string &option_name,
              std::string *why) {
  std::string text = option_text;
  std::string source = option_name;
  if (text.empty()) {
    const char *env = std::getenv(env_name);
    // With neither option nor variable, nothing is set and the call succeeds.
    if (env == nullptr)
      return true;
    text = env;
    source = env_name;
  }
  std::string reason;
  std::optional<int64_t> v = fcpdiag::parseNumber(text, 0, 65535, &reason);
  if (!v) {
    *why = source + ": " + reason;
    return false;
  }
  // Rewritten in decimal, replacing any old value: 0x10 becomes 16.
  setenv(env_name, std::to_string(*v).c_str(), 1);
  return true;
}

std::vector<std::string> takeSimOptions(int argc, char **argv, SimChoice *sim) {
  std::vector<std::string> args;
  bool options_end = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (i > 0 && !options_end && arg == "--sim") {
      sim->wanted = true;
      continue;
    }
    if (i > 0 && !options_end && arg.compare(0, 6, "--sim=") == 0) {
      sim->wanted = true;
      sim->scenario = arg.substr(6);
      // Recomputed each time, so the last --sim=FILE wins; a later plain --sim keeps its scenario.
      sim->empty_file = sim->scenario.empty();
      continue;
    }
    // The "--" itself stays in the result, and any --sim after it passes through.
    if (arg == "--")
      options_end = true;
    args.push_back(arg);
  }
  return args;
}

}  // namespace fcptools
