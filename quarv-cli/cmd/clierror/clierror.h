#pragma once
// A command's failure with a human sentence in front, ready for printing.
// The result is a plain error: catalogue messages inside the original error
// are no longer found, so the command line prints it as text and exits
// with 1.

#include <iosfwd>
#include <string>

#include "quarv-cli/service/grpcerrors/grpcerrors.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::clierror {

// Texts the run commands put in front of their failures.
inline constexpr const char* kCouldNotListRuns =
    "Could not list the run. Check that you have permission to write to the runs \n\t\t"
    "directory and then try again. If the issue continues, contact support.";
inline constexpr const char* kCouldNotProcessRunList =
    "Could not process the run list. Check for empty entries or formatting \n\t\t"
    "issues and then try again. If the issue continues, contact support.";
inline constexpr const char* kInvalidRendererConfig =
    "The renderer configuration is invalid. Review the settings to make sure \n\t\t"
    "that all parameters are correctly specified and then try again. If the issue continues, contact support.";
inline constexpr const char* kCouldNotRenderRun =
    "Could not render the run. Check the data and settings, make sure that your system has\n\t\t"
    "sufficient resources, and then try again. If the issue continues, contact support.";

// What decorateError needs of the gRPC error reader.
class ErrorService {
 public:
  virtual ~ErrorService() = default;
  virtual service::GRPCErrorParts ExtractGRPCError(const Error& err) const = 0;
};

// "<text>\n- <error text>" with `--json`; otherwise, for an error carrying a
// gRPC status, "<text>\n<detail lines>\n- gRPC Message: <status message>",
// and "<text>\n- <error text>" for any other error. No error stays none
// (without `--json`).
Error DecorateErrorWith(const ErrorService& service, const std::string& text, const Error& err);
// DecorateErrorWith the gRPC error reader of the command line.
Error DecorateError(const std::string& text, const Error& err);

// Prints a refusal (a catalogue message whose innermost cause says which
// file and why) as the message followed by that reason, as the JSON output
// holds it, and answers the marker of a printed failure joined with `err`.
Error ShowRefusal(std::ostream& out, const Error& err);

}  // namespace lumetra::clierror
