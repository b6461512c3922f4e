// Whether the FCP daemon's socket takes a connection, without sending it a
// request. The displays of the library cannot report a missing daemon, so
// fcpdiag asks this first.
#ifndef FCPDIAG_REACH_H
#define FCPDIAG_REACH_H

#include <string>

namespace fcpdiag {

// True when something listens on the daemon's socket for this node and
// switch. *where names the socket for messages either way.
bool daemonListening(std::string *where);

}  // namespace fcpdiag

#endif  // FCPDIAG_REACH_H
