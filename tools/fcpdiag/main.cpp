// SPDX-License-Identifier: Apache-2.0
#include <exception>

#include "message.h"
#include "table.h"

// Hands the command line to run() and turns an escaping std::exception into a message and
// kExitExchange.
int main(int argc, char **argv) {
  try {
    return fcpdiag::run(argc, argv);
  } catch (const std::exception &e) {
    fcptools::complain("%s", e.what());
    return fcptools::kExitExchange;
  }
}
