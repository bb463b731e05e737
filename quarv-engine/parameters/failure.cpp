#include "quarv-engine/parameters/failure.h"

#include "quarv-engine/message/message.h"

namespace lumetra::parameters::detail {

Error ParamFailure(std::string_view key, std::string_view source, std::string_view param_name,
                   std::optional<std::string> value, Error cause) {
  message::Metadata md{{"paramName", std::string(param_name)}, {"source", std::string(source)}};
  if (value) md["value"] = std::move(*value);
  auto m = message::WithMetadata(message::New(key), md);
  if (cause) m = message::WithCause(m, std::move(cause));
  return m;
}

bool Contains(const std::vector<std::string>& values, const std::string& value) {
  for (const auto& v : values) {
    if (v == value) return true;
  }
  return false;
}

}  // namespace lumetra::parameters::detail
