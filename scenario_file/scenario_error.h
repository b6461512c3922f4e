// SPDX-License-Identifier: Apache-2.0
#ifndef SCENARIO_FILE_SCENARIO_ERROR_H
#define SCENARIO_FILE_SCENARIO_ERROR_H

#include <stdexcept>

namespace scenario_file {

// A scenario that cannot be read: "FILE: /json/path: what is wrong", or
// "FILE: what is wrong" when no value is to blame.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace scenario_file

#endif  // SCENARIO_FILE_SCENARIO_ERROR_H
