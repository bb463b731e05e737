#pragma once
// What the parts of the SSH client (dial, session, SFTP) share inside this
// folder.

#include <memory>
#include <mutex>
#include <utility>

#include <libssh/libssh.h>

#include "quarv-engine/errors/errors.h"

namespace lumetra::ssh::detail {

template <typename T, typename... A>
Error Make(A&&... a) {
  return std::make_shared<T>(std::forward<A>(a)...);
}

// Initialises libssh once per process, before its first use.
inline void InitLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace lumetra::ssh::detail
