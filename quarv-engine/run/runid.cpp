#include "quarv-engine/run/runid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quarv-engine/util/oserror.h"

namespace lumetra::run {

const std::string kRecipeComponentPath = "recipe/source/recipe.js";
const std::string kRecipeVersionPath = "recipe/version.json";

util::OrderedJSON RunID::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["value"] = Value;
  return j;
}

Error RunID::FromJSON(const util::JSONObjectReader& r) { return r.Get("value", Value); }

RunID PlaceholderRunID() { return RunID{std::string(kPlaceholderRunIDValue)}; }

Result<std::string> TryNewUUIDv4() {
  uint8_t b[16];
  size_t have = 0;
  while (have < sizeof(b)) {
    ssize_t n = ::getrandom(b + have, sizeof(b) - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::NewSysError("getrandom", "", errno);
    }
    have += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

std::string NewUUIDv4() {
  auto uuid = TryNewUUIDv4();
  if (!uuid.ok()) {
    std::fprintf(stderr, "fatal: %s\n", uuid.error()->Text().c_str());
    std::abort();
  }
  return std::move(uuid).value();
}

}  // namespace lumetra::run
