// fcpdiag capture: the live daemon's state, asked through the library and
// written as a scenario that fcpd-sim replays.
#ifndef FCPDIAG_CAPTURE_H
#define FCPDIAG_CAPTURE_H

#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace fcpdiag {

struct CaptureOptions {
  std::string output;  // empty: standard output
  std::string ports;   // empty: the tools' port rule
  bool with_scsi = false;
  bool redact = false;
};

// The options of the capture subcommand, bound to what capture() reads.
CaptureOptions &captureOptions();
void addCaptureOptions(CLI::App *cli);

int capture(const Ctx &ctx, const CaptureOptions &opts, Json *out);

}  // namespace fcpdiag

#endif  // FCPDIAG_CAPTURE_H
