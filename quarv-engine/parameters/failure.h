#pragma once
// Helpers shared by extraction, binding and render parameters.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::parameters::detail {

// The message `key` with `paramName` and `source`, `value` when given and
// `cause` when present.
Error ParamFailure(std::string_view key, std::string_view source, std::string_view param_name,
                   std::optional<std::string> value = std::nullopt, Error cause = nullptr);

// Whether `value` is one of `values` (exact comparison).
bool Contains(const std::vector<std::string>& values, const std::string& value);

}  // namespace lumetra::parameters::detail
