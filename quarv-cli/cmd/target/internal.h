#pragma once
// What the subcommands of the `target` group share: message helpers, the
// daemon's key search, the aligned-column writer and the Android address
// recorder. Not part of the group's interface.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/quarvproto/quarv_service.h"
#include "api/rpc/rpc.h"
#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-cli/service/columns/columns.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/target/manager.h"
#include "quarv-engine/target/target.h"

namespace lumetra::targetcmd::internal {

inline constexpr const char* kSub = "targetSub";

Error Msg(const std::string& key, const message::Metadata& meta = {});
Error UnsupportedType(const std::string& type);
// The empty success envelope with --json; nothing otherwise.
Error PrintEmptySuccess(cli::Command& c);
cli::ArgsFunc MaximumArgs(size_t n);
// Completes the first argument with the stored target names.
cli::CompletionFunc CompleteTargetNames(std::shared_ptr<target::TargetManagerService> targets);

// Asks the daemon for one working private key per hop and puts them into
// `hops`. An answer with fewer paths than hops changes nothing and fails.
Error FindKeys(client::ClientConnector& connector, std::vector<target::SSHHostConfig>& hops);

// The password-with-key and password-with-find-keys checks shared by add and
// update.
Error CheckPasswordHops(const std::vector<target::SSHHostConfig>& hops, bool find_keys);

// The aligned-column writer of the command line (block form).
using service::columns::AlignedWriter;

// Stores the last value of the resolved-address entry of `trailer`, if any,
// as the last known bridge address of the Android target `name` when the
// store still holds it with `target`'s serial, and then in `target` too; a
// failure or a target changed meanwhile is only a warning.
void recordAddress(target::TargetManagerService& manager, const std::string& name, target::AndroidTarget& target,
                   const rpc::Metadata& trailer);

// Keeps an Android target's last known bridge address from the daemon's
// answers to TargetTest and TargetPrepare.
class androidAddressClient {
 public:
  androidAddressClient(const quarvproto::QuarvClient& client, std::string name,
                       std::shared_ptr<target::AndroidTarget> target, std::shared_ptr<target::TargetManagerService> manager)
      : client_(client), name_(std::move(name)), target_(std::move(target)), manager_(std::move(manager)) {}

  Result<quarv::TargetTestResponse> TargetTest(const Context& ctx, const quarv::TargetTestRequest& req,
                                               rpc::CallOptions opts = {}) const;
  Result<quarv::TargetPrepareResponse> TargetPrepare(const Context& ctx, const quarv::TargetPrepareRequest& req,
                                                     rpc::CallOptions opts = {}) const;
  void recordAddress(const rpc::Metadata& trailer) const;

 private:
  const quarvproto::QuarvClient& client_;
  std::string name_;
  std::shared_ptr<target::AndroidTarget> target_;
  std::shared_ptr<target::TargetManagerService> manager_;
};

}  // namespace lumetra::targetcmd::internal

#include "quarv-cli/cmd/target/target.h"

namespace lumetra::targetcmd::internal {

// The subcommands built in their own files.
std::unique_ptr<cli::Command> NewListCmd(const Collaborators& c);
std::unique_ptr<cli::Command> NewInfoCmd(const Collaborators& c);
std::unique_ptr<cli::Command> NewUpdateCmd(const Collaborators& c);

}  // namespace lumetra::targetcmd::internal
