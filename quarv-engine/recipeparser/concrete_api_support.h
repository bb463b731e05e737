#pragma once
// What the files of the concrete recipe API share: conversions between JSON
// and script values, argument decoding, and the check that a call has an
// execution context. Only those files include it.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quarv-engine/recipeparser/concrete_api.h"
#include "quarv-engine/scriptutils/decode.h"

namespace lumetra::recipeparser::concreteapi {

scriptutils::Value JSONToValue(const nlohmann::ordered_json& j);
Result<nlohmann::ordered_json> ValueToJSON(const scriptutils::Value& v);
JSValueRef Undefined(JSContextRef ctx);
std::string IntText(int64_t v);
Error ArgCountText(const APICall& call, std::string text);
// The workload as the discovery cache keys it; null for none.
nlohmann::json WorkloadJSON(const tool::Workload* w);

template <typename T>
Result<T> Decode(const APICall& call, size_t index, const scriptutils::Patterns& optional = {}) {
  T out{};
  if (Error err = DecodeArgument(call.Ctx, call.Args.at(index), &out, optional)) return err;
  return out;
}

}  // namespace lumetra::recipeparser::concreteapi

#define LUM_REQUIRE_EXEC(call)                                                           \
  do {                                                                                   \
    if (execCtx == nullptr) return ThrowMessageText((call).Ctx, "no execution context"); \
  } while (0)
