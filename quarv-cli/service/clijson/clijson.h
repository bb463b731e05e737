#pragma once
// What the command line prints: with `--json` a command's result (or its
// failure) as one envelope object on one line,
//
//   {"code":"0","error":{...},"data":...,"grpc_info":{"grpc_code":"OK","grpc_message":""}}
//
// and otherwise failures as catalogue text ([Error], [Explanation],
// [Advice], [Code]) or as their plain text.

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::clijson {

// The marker a command returns after printing its own failure; the printing
// operations below print nothing for it (or for an error wrapping it).
const Error& ErrCLIErrorAlreadyHandled();
bool IsCLIErrorAlreadyHandled(const Error& err);
// The marker joined with `err` (in that order): not printed again, but the
// exit status still follows `err`.
Error MarkErrorHandled(const Error& err);

struct GRPCInfo {
  std::string GRPCCode = "OK";
  std::string GRPCMessage;
  util::OrderedJSON ToJSON() const;
};

// An error that reads as `text`, with no causes (its error tree is that
// one node), and carries into the envelope the status that `source` would
// show there; `text` alone when `source` carries none.
Error WithStatusOf(std::string text, const Error& source);

// The envelope with its data already in JSON form.
Error MarshalJSONCLIResponseValue(const util::OrderedJSON& data, std::ostream& out, const Error& err,
                                  const std::string& severity);
// The envelope with its data already as compact JSON text, given in pieces
// that are written one after the other (a large result is not copied).
Error MarshalJSONCLIResponseText(const std::vector<std::string_view>& data, std::ostream& out, const Error& err,
                                 const std::string& severity);

// Prints the envelope of `data` (any value the engine's JSON conventions
// can write) to `out` followed by a line break. With an error the code is
// "-1", the error tree replaces the empty one (its top-level severity
// overwritten by a non-empty `severity`), and a catalogue message given
// directly (not wrapped) supplies the gRPC code and message. A value that
// cannot be written gives cli.cmd.common.JSON_MARSHAL_FAILED and prints
// nothing.
template <typename T>
Error MarshalJSONCLIResponseWithErrorAndSeverity(const T& data, std::ostream& out, const Error& err,
                                                 const std::string& severity) {
  return MarshalJSONCLIResponseValue(util::ToJSONValue(data), out, err, severity);
}

template <typename T>
Error MarshalJSONCLIResponse(const T& data, std::ostream& out) {
  return MarshalJSONCLIResponseWithErrorAndSeverity(data, out, nullptr, "");
}

// Prints a failure once: nothing for the marker; the envelope (with `{}` as
// data) when the configuration value `json` is true; otherwise the
// catalogue text or the plain text.
void HandleCLIError(std::ostream& out, const Error& err);
void HandlePlaintextCLIErrorWithIndent(std::ostream& out, const Error& err, int indent);

// The error tree printed in the envelope; nullopt for no error.
std::optional<message::ErrorPayload> BuildErrorTree(const Error& err);

// The status message of a gRPC status error, else the error's text.
std::string ExtractGRPCMessage(const Error& err);

// Whether the configuration asks for JSON output (false when the value
// does not read as a boolean).
bool JSONOutputRequested();

}  // namespace lumetra::clijson
