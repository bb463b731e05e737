#pragma once

// Bounds of the recipe parameters one request carries, checked by the
// clients (the command line, the MCP server) before the request leaves them.

#include <google/protobuf/struct.pb.h>

#include <cstddef>
#include <map>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::grpcserver {

// At most this many parameters in one request.
inline constexpr size_t kMaxRequestParameters = 512;
// At most this many bytes of names and values in one request.
inline constexpr size_t kMaxRequestParameterBytes = 1u << 20;

// engine.parameters.TOO_MANY_PARAMETERS or engine.parameters.PARAMETERS_TOO_LARGE
// (naming the largest parameter, never a value) when `params` passes a
// bound; null otherwise.
Error CheckRequestParameters(const std::map<std::string, google::protobuf::Value>& params);
// The count alone: engine.parameters.TOO_MANY_PARAMETERS for more than
// kMaxRequestParameters.
Error CheckRequestParameterCount(size_t count);

}  // namespace lumetra::grpcserver
