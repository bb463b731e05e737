#include "quarv-engine/conductor/sshkeyfinder.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/ssh/client.h"
#include "quarv-engine/ssh/keys.h"
#include "quarv-engine/util/text.h"

namespace lumetra::conductor {
namespace {

bool StoppingKind(FailureKind k) {
  switch (k) {
    case FailureKind::FailedNet:
    case FailureKind::FailedDns:
    case FailureKind::FailedTimeout:
    case FailureKind::FailedClosed:
    case FailureKind::FailedAlgs:
    case FailureKind::FailedKnownHosts:
      return true;
    default:
      return false;
  }
}

// The single error the dial's error wraps, if any.
Error Wrapped(const Error& err) {
  if (!err) return nullptr;
  auto causes = err->Causes();
  if (causes.size() != 1) return nullptr;
  return causes[0];
}

message::Message Msg(const char* key, const Error& cause, const message::Metadata& md) {
  auto m = message::New(key);
  if (cause) m = message::WithCause(m, cause);
  return message::WithMetadata(m, md);
}

}  // namespace

Error handleFindKeysDirectErr(const Error& err, const std::string& host, int32_t port) {
  Error inner = Wrapped(err);
  if (!inner || !StoppingKind(getErrType(inner))) return nullptr;
  return Msg("engine.conductor.ssh.FIND_KEYS_FAILED_DIRECT", err,
             {{"address", host + ":" + std::to_string(port)}, {"hostName", host}, {"portNum", std::to_string(port)}});
}

Error handleFindKeysJumpErr(const Error& err, const std::string& prev_host, const std::string& host, int32_t port) {
  Error inner = Wrapped(err);
  if (!inner || !StoppingKind(getErrType(inner))) return nullptr;
  return Msg("engine.conductor.ssh.FIND_KEYS_FAILED_JUMP", err,
             {{"nextAddress", host + ":" + std::to_string(port)},
              {"nextHost", host},
              {"nextPort", std::to_string(port)},
              {"prevHost", prev_host}});
}

Error checkTCPConnectivity(const Context& ctx, const std::string& host, int32_t port) {
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                             : host + ":" + std::to_string(port);
  auto fd = ssh::ConnectTCP(ctx, address, std::chrono::seconds(3));
  if (!fd.ok()) return fd.error();
  ::close(*fd);
  return nullptr;
}

Result<std::vector<std::string>> SSHKeyFinder::FindSSHKeysForTarget(const Context& ctx,
                                                                    const target::SSHTarget& t) const {
  auto log = logx::FromContext(ctx);
  std::vector<std::string> result;
  std::vector<SSHClientPtr> opened;
  struct CloseAll {
    std::vector<SSHClientPtr>& c;
    ~CloseAll() { closeClients(c); }
  } close_all{opened};

  const int n = static_cast<int>(t.Jumps.size());
  for (int i = 0; i < n; ++i) {
    const auto& hop = t.Jumps[static_cast<size_t>(i)];
    if (i == 0 && CheckPortConnectivity) {
      if (Error err = CheckPortConnectivity(ctx, hop.Host, hop.Port)) {
        log.WithFields({{"target", t.String()}, {"error", err->Text()}})
            .Infof("tcp connectivity check failed for {}", hop.DisplayString());
        if (n == 1) {
          return Error(Msg("engine.conductor.ssh.TCP_CONNECT_FAILED_FOR_TARGET", err,
                           {{"target", hop.DisplayString()}, {"port", std::to_string(hop.Port)}}));
        }
        return Error(Msg("engine.conductor.ssh.TCP_CONNECT_FAILED", err,
                         {{"jumpNode", hop.DisplayString()}, {"port", std::to_string(hop.Port)}}));
      }
    }
    std::vector<std::string> candidates = HostPrivateKeyPaths;
    if (!hop.PrivateKeyFilename.empty() &&
        std::find(candidates.begin(), candidates.end(), hop.PrivateKeyFilename) == candidates.end()) {
      candidates.insert(candidates.begin(), hop.PrivateKeyFilename);
    }
    SSHClientPtr prev = i == 0 ? nullptr : opened.back();
    std::string prev_host = i == 0 ? "" : t.Jumps[static_cast<size_t>(i - 1)].Host;
    bool found = false;
    for (const auto& candidate : candidates) {
      target::SSHHostConfig h = hop;
      h.PrivateKeyFilename = candidate;
      SSHDialInfo info;
      info.CurrentHost = prev_host;
      info.HopIndex = i;
      info.TotalHops = n;
      auto c = Dial(ctx, h, prev, 0, info);
      if (c.ok()) {
        opened.push_back(*c);
        result.push_back(candidate);
        found = true;
        break;
      }
      Error stop = i == 0 ? handleFindKeysDirectErr(c.error(), hop.Host, hop.Port)
                          : handleFindKeysJumpErr(c.error(), prev_host, hop.Host, hop.Port);
      if (stop) return stop;
    }
    if (!found) {
      log.WithField("target", t.String()).Info("searching for compatible ssh keys: failed");
      message::Metadata md = {{"keyPaths", util::DisplayErrorStringSlice(candidates)},
                              {"keyDirs", util::DisplayErrorStringSlice(HostPrivateKeyDirs)}};
      if (i == n - 1) {
        md["target"] = hop.DisplayString();
        return Error(Msg("engine.conductor.ssh.MISSING_KEY_FOR_TARGET", nullptr, md));
      }
      md["jumpNode"] = hop.DisplayString();
      return Error(Msg("engine.conductor.ssh.MISSING_KEY_FOR_JUMP", nullptr, md));
    }
  }
  log.WithField("target", t.String()).Info("searching for compatible ssh keys: success");
  return result;
}

SSHKeyFinder NewDefaultSSHKeyFinder() {
  auto connector = std::make_shared<SecureConnector>(NewSecureConnector());
  SSHKeyFinder f;
  f.Dial = [connector](const Context& ctx, const target::SSHHostConfig& hop, const SSHClientPtr& prev, int retry,
                       const SSHDialInfo& info) { return connector->DialSSHWithRetry(ctx, hop, prev, retry, info); };
  f.HostPrivateKeyDirs = ssh::GetPrivateKeySearchDirs();
  for (const auto& k : ssh::ListHostPrivateKeys(*cdf::HostFileSystem())) {
    if (!k.HasPassphrase) f.HostPrivateKeyPaths.push_back(k.Path);
  }
  f.CheckPortConnectivity = checkTCPConnectivity;
  return f;
}

Result<std::vector<std::string>> FindSSHKeysForTarget(const Context& ctx, const target::SSHTarget& t) {
  return NewDefaultSSHKeyFinder().FindSSHKeysForTarget(ctx, t);
}

}  // namespace lumetra::conductor
