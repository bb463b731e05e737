#pragma once
// Login strings of the form [user "@"] host [":" port] [":" key field],
// where the key field is [key path] [":auth=" method] or "auth=" method:
//
//   "u@h:2222:~/k:auth=password"   user u, host h, port 2222, key $HOME/k
//   "h:auth=key"                   host h, method "key"
//   "h:22:C:\keys\id"              a Windows key path survives its colon
//
// The first colon always ends the host, so an IPv6 literal cannot be given.

#include <cstdint>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::ssh {

struct LoginString {
  std::string User;            // empty when not given
  std::string Host;
  int32_t Port = 0;            // 0 when not given
  std::string PrivateKeyPath;  // empty when not given; a leading "~" expanded
  std::string AuthMethod;      // the method text as written; empty when not given
  bool operator==(const LoginString&) const = default;
};

// Splits a login string. An empty host fails with engine.ssh.MISSING_HOST
// (`loginString`); a "~" key path without a home directory (HOME) fails with
// engine.ssh.MISSING_HOME_DIR (`privateKeyPath`). Port and method are not
// checked here.
Result<LoginString> ParseLoginString(const std::string& text);

}  // namespace lumetra::ssh
