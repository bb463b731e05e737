#include <algorithm>

#include "quarv-cli/cmd/target/internal.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/clijson/responses.h"
#include "quarv-engine/grpcserver/config/trailers.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::targetcmd::internal {

Error Msg(const std::string& key, const message::Metadata& meta) { return message::WithMetadata(message::New(key), meta); }

Error UnsupportedType(const std::string& type) { return Msg("common.UNSUPPORTED_TARGET_TYPE", {{"targetType", type}}); }

Error PrintEmptySuccess(cli::Command& c) {
  if (!clijson::JSONOutputRequested()) return nullptr;
  return clijson::MarshalJSONCLIResponse(clijson::EmptyStruct{}, c.OutOrStdout());
}

cli::ArgsFunc MaximumArgs(size_t n) {
  return [n](const cli::Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() > n) {
      return errors::New("accepts at most " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    }
    return nullptr;
  };
}

cli::CompletionFunc CompleteTargetNames(std::shared_ptr<target::TargetManagerService> targets) {
  return [targets](cli::Command&, const std::vector<std::string>& args, const std::string& to_complete) {
    cli::Completions out;
    out.directive = cli::kCompNoFileComp;
    if (!args.empty()) return out;
    auto config = targets->ReadTargetConfig();
    if (!config.ok()) return out;
    for (const auto& [name, _] : config->Targets) {
      if (name.rfind(to_complete, 0) == 0) out.candidates.push_back(name);
    }
    return out;
  };
}

Error FindKeys(client::ClientConnector& connector, std::vector<target::SSHHostConfig>& hops) {
  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return config.error();
  auto quarv = connector.QuarvClient(*config);
  if (!quarv.ok()) return quarv.error();
  auto proto = grpcserver::TargetToProto(std::make_shared<const target::SSHTarget>(hops));
  if (!proto) return UnsupportedType("unknown");
  auto resp = quarv->FindSSHKeysForTarget(Context::Background(), *proto);
  if (!resp.ok()) return resp.error();
  if (resp->has_error()) return message::ReconstructFromChain(resp->error());
  const auto& paths = resp->private_key_paths().values();
  // A short answer would leave hops without a key; store nothing then.
  if (static_cast<size_t>(paths.size()) < hops.size()) {
    return errors::New("the daemon found private keys for " + std::to_string(paths.size()) + " of " +
                       std::to_string(hops.size()) + " hops");
  }
  for (size_t i = 0; i < hops.size(); ++i) hops[i].PrivateKeyFilename = paths[static_cast<int>(i)];
  return nullptr;
}

Error CheckPasswordHops(const std::vector<target::SSHHostConfig>& hops, bool find_keys) {
  bool any_password = false;
  for (const auto& hop : hops) {
    if (hop.AuthMethod != target::SSHAuthMethod::Password) continue;
    any_password = true;
    if (!hop.PrivateKeyFilename.empty()) {
      return Msg("cli.cmd.validation.PASSWORD_AUTH_WITH_KEY", {{"host", hop.Host}, {"key", hop.PrivateKeyFilename}});
    }
  }
  if (any_password && find_keys) {
    return Msg("cli.cmd.validation.PASSWORD_AUTH_UNSUPPORTED_FLAG", {{"flag", "--find-keys"}});
  }
  return nullptr;
}

// ------------------------------------------------------------------ Android addresses

Result<quarv::TargetTestResponse> androidAddressClient::TargetTest(const Context& ctx,
                                                                    const quarv::TargetTestRequest& req,
                                                                    rpc::CallOptions opts) const {
  rpc::Metadata trailer;
  opts.trailer = &trailer;
  auto resp = client_.TargetTest(ctx, req, opts);
  recordAddress(trailer);
  return resp;
}

Result<quarv::TargetPrepareResponse> androidAddressClient::TargetPrepare(const Context& ctx,
                                                                          const quarv::TargetPrepareRequest& req,
                                                                          rpc::CallOptions opts) const {
  rpc::Metadata trailer;
  opts.trailer = &trailer;
  auto resp = client_.TargetPrepare(ctx, req, opts);
  recordAddress(trailer);
  return resp;
}

void androidAddressClient::recordAddress(const rpc::Metadata& trailer) const {
  internal::recordAddress(*manager_, name_, *target_, trailer);
}

void recordAddress(target::TargetManagerService& manager, const std::string& name, target::AndroidTarget& target,
                   const rpc::Metadata& trailer) {
  auto [first, last] = trailer.equal_range(grpcserver::kResolvedADBAddressTrailer);
  if (first == last) return;
  std::string address;
  for (auto it = first; it != last; ++it) address = it->second;  // the last value counts
  auto stored = manager.UpdateAndroidTargetLastKnownADBAddress(name, target.SerialNumber, address);
  const std::string quoted = "\"" + name + "\"";
  if (!stored.ok()) {
    logging::ProcessLogger()->Warn("Unable to persist the resolved Android ADB address for target " + quoted + ": " +
                                   stored.error()->Text());
    return;
  }
  if (*stored) {
    target.LastKnownADBAddress = address;
  } else {
    logging::ProcessLogger()->Warn("Skipped persisting the resolved Android ADB address because target " + quoted +
                                   " changed during the RPC");
  }
}

}  // namespace lumetra::targetcmd::internal
