// SPDX-License-Identifier: Apache-2.0
// The library's documented results that the tools compare, by name. A
// result that is neither of these is the daemon's status word, passed
// through (fcp_proto's kStatus... names them).
#ifndef FCPTOOLS_RESULTS_H
#define FCPTOOLS_RESULTS_H

namespace fcptools {

constexpr int kResultOk = 0;

// The platform's result for an exchange that took place (ipcSendRcv's, and
// what the library's trace and records carry of it).
constexpr int kPlatformOk = 0;

// fcpRlsGet and fcpRlsGetNext.
constexpr int kRlsEndOfWalk = 1;  // fcpRlsGetNext: past the last device
constexpr int kRlsNoBuffer = 2;   // fcpRlsGet: no place for the answer
constexpr int kRlsNoAnswer = 3;   // no answer from the daemon, or one of a wrong size

// The other calls that return an int.
constexpr int kResultFailed = -1;    // a bad argument, or the exchange failed
constexpr int kResultNoMemory = -3;  // fcpReportLuns: no memory for the reply

}  // namespace fcptools

#endif  // FCPTOOLS_RESULTS_H
