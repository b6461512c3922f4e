// SPDX-License-Identifier: Apache-2.0
// fcpdiag capture: the live daemon's state, asked through the library and
// written as a scenario that fcpd-sim replays.
#ifndef FCPDIAG_CAPTURE_H
#define FCPDIAG_CAPTURE_H

#include <string>

#include "commands.h"

namespace fcpdiag {

// The subcommand's options come in ctx.texts: "--output", "--ports",
// "--with-scsi", "--redact".
int capture(const Ctx &ctx, Json *out);

}  // namespace fcpdiag

#endif  // FCPDIAG_CAPTURE_H
