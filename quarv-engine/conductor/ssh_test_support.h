#pragma once
// Shared pieces of the connector tests that run against real SSH peers.

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "quarv-engine/conductor/secureconnector.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/ssh/testing_peers.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::conductor::testing {

using ssh::testing::MakeKey;
using ssh::testing::ParamikoServer;
using ssh::testing::PublicKeyLine;
using ssh::testing::Sshd;

inline std::string ParamikoScript() {
  return std::string(LUMETRA_SOURCE_DIR) + "/quarv-engine/conductor/testdata/paramiko_server.py";
}

// A private HOME with ~/.ssh holding a client key (id_ed25519) and an empty
// known_hosts.
class TestHome {
 public:
  TestHome() {
    ::chmod(dir_.path().c_str(), 0755);
    ::mkdir(SshDir().c_str(), 0700);
    MakeKey(Key());
    testsupport::WriteFile(KnownHosts(), "");
  }
  const std::string& path() const { return dir_.path(); }
  std::string SshDir() const { return dir_ / ".ssh"; }
  std::string Key() const { return SshDir() + "/id_ed25519"; }
  std::string KnownHosts() const { return SshDir() + "/known_hosts"; }

 private:
  testsupport::TempDir dir_{"lumetra-home"};
  testsupport::ScopedEnv env_{"HOME", dir_.path()};
};

// Records the connector's pauses instead of sleeping.
struct SleepRecorder {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> slept;
  Sleeper Fn() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lk(mu);
      slept.push_back(d);
    };
  }
};

inline SecureConnector Connector(const TestHome& home, SleepRecorder* sleeps = nullptr) {
  std::string h = home.path();
  return NewSecureConnector(nullptr, nullptr, nullptr, [h]() -> Result<std::string> { return h; },
                            sleeps ? sleeps->Fn() : Sleeper([](std::chrono::milliseconds) {}));
}

inline target::SSHHostConfig Hop(const std::string& host, int port, const std::string& key,
                                  target::HostKeyPolicy policy = target::HostKeyPolicy::AcceptNew,
                                  target::SSHAuthMethod method = target::SSHAuthMethod::Key) {
  return target::SSHHostConfig{host, port, "root", key, policy, method};
}

inline std::string Code(const Error& e) {
  auto m = message::IsMessage(e);
  return m ? m->Code() : "(no message: " + errors::TextOf(e) + ")";
}

inline std::string Meta(const Error& e, const std::string& key) {
  auto m = message::IsMessage(e);
  if (!m) return "(no message)";
  auto it = m->GetMetadata().find(key);
  return it == m->GetMetadata().end() ? "(absent)" : it->second;
}

inline bool IsRoot() { return ::geteuid() == 0; }

}  // namespace lumetra::conductor::testing
