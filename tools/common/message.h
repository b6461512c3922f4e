// SPDX-License-Identifier: Apache-2.0
// The tools' messages on standard error, one way for every part of a tool,
// and the exit codes they share.
#ifndef FCPDIAG_MESSAGE_H
#define FCPDIAG_MESSAGE_H

#include <string>

namespace fcptools {

enum ExitCode {
  kExitOk = 0,        // success
  kExitStatus = 1,    // the daemon answered with a failure
  kExitUsage = 2,     // bad arguments
  kExitExchange = 3,  // no daemon, no answer in time, or an answer of the wrong size
  kExitAccess = 4,    // the daemon's socket is closed to this user, or the daemon refused it
  kExitOutput = 5,    // the output could not be written
};

// The name complain() prints before each message: "fcpdiag" unless a tool
// sets its own before its first message.
void setProgramName(const char *name);

// Prints the program name, ": " and the message on standard error, after flushing
// standard output so that the two keep their order on a terminal.
void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The last message complain() printed, without the program name: the
// "error" of a JSON failure object. complain() may be called from any thread;
// this is for a program that complains from one.
const std::string &lastComplaint();

}  // namespace fcptools

#endif  // FCPDIAG_MESSAGE_H
