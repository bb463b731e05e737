#include "quarv-engine/grpcserver/conversion/parameterbounds.h"

#include "quarv-engine/message/message.h"

namespace lumetra::grpcserver {

Error CheckRequestParameterCount(size_t count) {
  if (count <= kMaxRequestParameters) return nullptr;
  return message::WithMetadata(message::New("engine.parameters.TOO_MANY_PARAMETERS"),
                               {{"count", std::to_string(count)}, {"limit", std::to_string(kMaxRequestParameters)}});
}

Error CheckRequestParameters(const std::map<std::string, google::protobuf::Value>& params) {
  if (Error err = CheckRequestParameterCount(params.size())) return err;
  size_t total = 0, largest = 0;
  std::string largest_name;
  for (const auto& [name, value] : params) {
    const size_t bytes = name.size() + value.ByteSizeLong();
    total += bytes;
    if (bytes > largest) {
      largest = bytes;
      largest_name = name;
    }
  }
  if (total <= kMaxRequestParameterBytes) return nullptr;
  // A name too long to show is cut: the message names, it does not echo.
  if (largest_name.size() > 64) largest_name = largest_name.substr(0, 64) + "...";
  return message::WithMetadata(message::New("engine.parameters.PARAMETERS_TOO_LARGE"),
                               {{"bytes", std::to_string(total)},
                                {"limit", std::to_string(kMaxRequestParameterBytes)},
                                {"paramName", largest_name}});
}

}  // namespace lumetra::grpcserver
