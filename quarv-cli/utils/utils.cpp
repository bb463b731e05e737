#include "quarv-cli/utils/utils.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "quarv-cli/flagbinding/flagbinding.h"
#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::utils {

namespace {

std::mutex g_lookup_mu;
std::function<std::optional<std::string>()> g_lookup;

std::optional<std::string> AccountName() {
  {
    std::lock_guard lock(g_lookup_mu);
    if (g_lookup) return g_lookup();
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace

void SetPersistentFlags(cli::Command& root) {
  auto& flags = root.PersistentFlags();
  flags.String("adb-path", "", "adb", "Path to the Android Debug Bridge (adb) executable.");
  flags.String("server-hostname", "s", "127.0.0.1",
               "The gRPC host name for communication between the client (CLI) and the server (daemon).");
  flags.Int("server-port", "p", 0,
            "The gRPC port number for communication between the client (CLI) and the server (daemon). The default "
            "value 0 implies automatic port allocation.");
  flags.Bool("daemon-autostart", "", true, "Automatically start the daemon if it is not already running.")->hidden =
      true;
  flags.Bool("json", "", false, "Request the output in JSON format.");
  for (const char* name : {"adb-path", "server-hostname", "server-port", "daemon-autostart", "json"}) {
    flagbinding::ConfigStoreBindFlag(root, name, true);
  }
}

Result<std::string> CurrentUsername() {
  if (auto name = AccountName()) {
    std::string trimmed = std::string(util::TrimASCII(*name));
    if (!trimmed.empty()) return trimmed;
  }
  for (const char* var : {"USER", "LOGNAME", "USERNAME", "SUDO_USER", "SUDO_UID", "SUDO_USERNAME"}) {
    const char* v = std::getenv(var);
    if (!v) continue;
    std::string trimmed = std::string(util::TrimASCII(v));
    if (!trimmed.empty()) return trimmed;
  }
  return errors::New("unable to determine current username");
}

namespace testhooks {
void SetAccountLookup(std::function<std::optional<std::string>()> lookup) {
  std::lock_guard lock(g_lookup_mu);
  g_lookup = std::move(lookup);
}
}  // namespace testhooks

}  // namespace lumetra::utils
