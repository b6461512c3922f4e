// SPDX-License-Identifier: Apache-2.0
// The subcommands of fcpdiag, one per exported operation of libfcp. Each
// prints its text on standard output, or fills *out when JSON is asked for,
// and returns fcpdiag's exit code.
#ifndef FCPDIAG_COMMANDS_H
#define FCPDIAG_COMMANDS_H

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "message.h"

#include "fcp_proto.h"

namespace fcpdiag {

using Json = nlohmann::ordered_json;

// The version of the JSON that fcpdiag prints: every document it prints
// (not a scenario) carries it as "format_version", first. A change that
// renames, removes or retypes a key raises it.
constexpr int kJsonFormatVersion = 1;

// body as a document: format_version, then the keys of body.
Json document(const Json &body);
// The document's text: indented, or on one line (watch's JSON lines).
std::string documentText(const Json &body, bool one_line);

// The daemon's status for a port it does not have.
constexpr int32_t kStatusNoPort = fcp_proto::kStatusPortNotPresent;

struct Ctx {
  bool json = false;
  bool hex = false;
  // The text arguments given to the subcommand, by name ("--ports", "PORT").
  std::map<std::string, std::string> texts;
};

// Limits of fcpdiag's own, on top of the types of the arguments.
constexpr int64_t kMaxRlsDbgCount = 65536;
constexpr int64_t kMinInquiryLen = fcp_proto::kInqDataMinLen;  // the library's least
constexpr int64_t kMaxInquiryLen = 65535;
// The host platform carries requests of up to 256 KiB: the encoded list of
// device types fits for at most this many elements.
constexpr int64_t kMinDevTypes = 1;
constexpr int64_t kMaxDevTypes = 32761;
constexpr uint32_t kDefaultInquiryLen = 255;
constexpr uint32_t kDefaultLogFlag = 1;

// Displays: the library's text, unchanged.
int probeShow(const Ctx &ctx, int32_t port, Json *out);
int portInfo(const Ctx &ctx, int32_t port, Json *out);
int portDebug(const Ctx &ctx, int32_t port, int32_t flag, Json *out);
int rlsShow(const Ctx &ctx, int32_t port, Json *out);
int rlsDbg(const Ctx &ctx, int32_t port, int32_t count, Json *out);
int logClear(const Ctx &ctx, Json *out);
int logShow(const Ctx &ctx, Json *out);

// Queries and controls with a result code.
int rlsGet(const Ctx &ctx, uint32_t port, uint8_t alpa, Json *out);
int rlsWalk(const Ctx &ctx, Json *out);
int logEnable(const Ctx &ctx, uint32_t flag, Json *out);
int logDisable(const Ctx &ctx, uint32_t flag, Json *out);
int inquiry(const Ctx &ctx, uint32_t id, uint32_t len, Json *out);
int scsiInquiry(const Ctx &ctx, uint32_t sel_a, uint32_t sel_b, Json *out);
int reportLuns(const Ctx &ctx, uint32_t id, Json *out);
int devTypes(const Ctx &ctx, int32_t count, Json *out);

}  // namespace fcpdiag

#endif  // FCPDIAG_COMMANDS_H
