// SPDX-License-Identifier: Apache-2.0
// Reading a scenario file: JSON in, a checked Scenario out. Every value is
// checked where it is read against the schema's limits, and a bad one is
// reported with its JSON path, so that a typo in a test scenario never turns
// into a daemon that quietly answers something else.
#ifndef SCENARIO_FILE_SCENARIO_READER_H
#define SCENARIO_FILE_SCENARIO_READER_H

#include <string>

#include "scenario_error.h"
#include "scenario_model.h"

namespace scenario_file {

// Parses a scenario; throws ScenarioError "FILE: /json/path: what is wrong".
Scenario parseScenario(const std::string &text, const std::string &file);
Scenario loadScenarioFile(const std::string &path);

}  // namespace scenario_file

#endif  // SCENARIO_FILE_SCENARIO_READER_H
