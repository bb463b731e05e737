/*
 * Splits a login string from left to right into user, host, port and key field, then splits the
 * key field into a path and a method. The second piece is tried as a port first and otherwise
 * becomes the start of the key field, so a bad port is not an error but a path. Failure comes only
 * from an empty host or from a "~" path without a home directory.
 */
#include "quarv-engine/ssh/login.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "quarv-engine/message/message.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::ssh {
namespace {

constexpr std::string_view kAuthPrefix = "auth=";
constexpr std::string_view kAuthSuffix = ":auth=";

// A base-10 integer with an optional sign that fits in 32 bits.
std::optional<int32_t> ParsePort(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Empty text or a lone sign is no port, so "h:" ends with port 0.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // Allows one more than the maximum, so that the digits of -2147483648 get through before the
    // sign is applied. Stopping here also keeps a long run of digits from overflowing v.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// The key path and method text of a key field.
std::pair<std::string, std::string> splitKeyPathAndAuth(const std::string& field) {
  // Tested before the search below, so "auth=x:auth=y" gives no path and the method "x:auth=y".
  if (field.compare(0, kAuthPrefix.size(), kAuthPrefix) == 0) return {"", field.substr(kAuthPrefix.size())};
  // The last marker wins: "/a:auth=x:auth=y" gives the path "/a:auth=x" and the method "y".
  size_t at = field.rfind(kAuthSuffix);
  if (at != std::string::npos) return {field.substr(0, at), field.substr(at + kAuthSuffix.size())};
  return {field, ""};
}

// A leading "~" stands for the current user's home directory ("~name" is
// "name" under it, not another user's home).
Result<std::string> expandPath(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const auto home = userdirs::UserHomeDir();
  if (!home) {
    return message::WithMetadata(
        message::Wrap("engine.ssh.MISSING_HOME_DIR", errors::New("$HOME is not defined")),
        {{"privateKeyPath", path}});
  }
  return util::JoinPath({*home, std::string_view(path).substr(1)});
}

}  // namespace

Result<LoginString> ParseLoginString(const std::string& text) {
  LoginString out;
  std::string address = text;
  if (size_t at = text.find('@'); at != std::string::npos) {
    out.User = text.substr(0, at);
    address = text.substr(at + 1);
  }

  // At most three pieces; the third keeps any further colons.
  std::vector<std::string> pieces;
  size_t start = 0;
  while (pieces.size() < 2) {
    size_t colon = address.find(':', start);
    if (colon == std::string::npos) break;
    pieces.push_back(address.substr(start, colon - start));
    start = colon + 1;
  }
  pieces.push_back(address.substr(start));

  out.Host = pieces[0];
  if (out.Host.empty()) {
    return message::WithMetadata(message::New("engine.ssh.MISSING_HOST"), {{"loginString", text}});
  }

  std::string key_field;
  if (pieces.size() >= 2) {
    auto port = ParsePort(pieces[1]);
    if (port) {
      out.Port = *port;
      if (pieces.size() == 3) key_field = pieces[2];
    } else {
      // Puts back the colon the split removed: "C" and "\keys\id" become "C:\keys\id" again.
      key_field = pieces.size() == 3 ? pieces[1] + ":" + pieces[2] : pieces[1];
    }
  }

  auto [key_path, method] = splitKeyPathAndAuth(key_field);
  out.AuthMethod = method;
  auto expanded = expandPath(key_path);
  if (!expanded.ok()) return expanded.error();
  out.PrivateKeyPath = *expanded;
  return out;
}

}  // namespace lumetra::ssh
