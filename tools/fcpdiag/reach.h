// SPDX-License-Identifier: Apache-2.0
// Whether the FCP daemon's socket takes a connection, without sending it a
// request. The displays of the library cannot report a missing daemon, so
// fcpdiag asks this first.
#ifndef FCPDIAG_REACH_H
#define FCPDIAG_REACH_H

#include <optional>
#include <string>

#include "cause.h"

namespace fcpdiag {

// Nothing when a daemon listens on the socket of this node and switch and
// runs as a user that this one may talk to (it is noted for setDaemonUid);
// else why not: nothing listens (exit 3), the socket is closed to this user
// or the daemon runs as another (exit 4).
std::optional<Failure> probeDaemon();

}  // namespace fcpdiag

#endif  // FCPDIAG_REACH_H
