// fcpdiag's messages on standard error, one way for every part of the tool.
#ifndef FCPDIAG_MESSAGE_H
#define FCPDIAG_MESSAGE_H

#include <string>

namespace fcpdiag {

// Prints "fcpdiag: " and the message on standard error, after flushing
// standard output so that the two keep their order on a terminal.
void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The last message complain() printed, without the "fcpdiag: ": the
// "error" of a JSON failure object.
const std::string &lastComplaint();

}  // namespace fcpdiag

#endif  // FCPDIAG_MESSAGE_H
