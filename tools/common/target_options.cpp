// SPDX-License-Identifier: Apache-2.0
#include "target_options.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <CLI/CLI.hpp>

#include "decode.h"
#include "sim_runner.h"

namespace fcptools {

namespace {
// Settles which daemon a tool addresses before its own work starts. Node and switch texts come
// from CLI11 options, fall back to environment variables, and go back into the environment as
// checked numbers. The --sim forms are removed from the arguments first, so the parser works on
// what is left.
constexpr int64_t kIdMax = 65535;
}  // namespace

void addTargetOptions(CLI::App *app, std::string *node_text, std::string *switch_text) {
  app->add_option("--node", *node_text, "node to talk to (0..65535; wins over FCP_NODE)")
      ->type_name("N");
  app->add_option("--switch", *switch_text,
                  "logical switch to talk to (0..65535; wins over FCP_SWITCH)")
      ->type_name("N");
}

bool settleId(const char *env_name, const std::string &option_text, const std::string &option_name,
              std::string *why) {
  std::string text = option_text;
  std::string source = option_name;
  // An option that was not given falls back to the variable. When that is unset too, the
  // environment stays untouched and the call succeeds.
  if (text.empty()) {
    const char *env = std::getenv(env_name);
    if (env == nullptr) {
      return true;
    }
    text = env;
    source = env_name;
  }
  std::string reason;
  std::optional<int64_t> v = fcptools::parseNumber(text, 0, kIdMax, &reason);
  if (!v) {
    *why = source + ": " + reason;
    return false;
  }
  // Writes the number back in decimal, so 0x10 from either source becomes 16 for later readers.
  setenv(env_name, std::to_string(*v).c_str(), 1);
  return true;
}

std::vector<std::string> takeSimOptions(int argc, char **argv, SimChoice *sim) {
  std::vector<std::string> rest;
  bool options_end = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (i > 0 && !options_end && arg == "--sim") {
      sim->wanted = true;
      // The following word is only noted, not consumed: the loop still visits it, so it also
      // reaches the remaining arguments or is taken as another --sim form.
      if (i + 1 < argc) {
        sim->after_bare = argv[i + 1];
      }
      continue;
    }
    if (i > 0 && !options_end && arg.compare(0, 6, "--sim=") == 0) {
      sim->wanted = true;
      sim->scenario = arg.substr(6);
      sim->empty_file = sim->scenario.empty();
      continue;
    }
    // The "--" itself is kept, and a --sim after it passes through as an ordinary argument.
    options_end = options_end || arg == "--";
    rest.push_back(arg);
  }
  return rest;
}

// The last test depends on the current directory: a bare word counts as a file if an entry of that
// name exists there.
bool looksLikeFile(const std::string &word) {
  return word.find('/') != std::string::npos ||
         (word.size() > 5 && word.compare(word.size() - 5, 5, ".json") == 0) ||
         access(word.c_str(), F_OK) == 0;
}

std::string defaultScenario(const char *installed_relative, const char *source_path) {
  std::string installed = fcptools::besideExecutable(installed_relative);
  // The source path is returned unchecked, so a missing file shows up only when it is used.
  return access(installed.c_str(), R_OK) == 0 ? installed : std::string(source_path);
}

}  // namespace fcptools
