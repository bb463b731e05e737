#include "quarv-cli/cmd/ssh/ssh.h"

#include <ostream>

#include "quarv-cli/cmd/clierror/clierror.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/ssh/keys.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::sshcmd {

namespace {

// The listing with empty fields left out: a key without a pass phrase shows
// only its path, an empty listing is an empty object.
util::OrderedJSON ListingJSON(const quarv::PrivateSSHKeyListing& listing) {
  util::OrderedJSON data = util::OrderedJSON::object();
  if (listing.keys_size() == 0) return data;
  util::OrderedJSON keys = util::OrderedJSON::array();
  for (const auto& k : listing.keys()) {
    util::OrderedJSON j = util::OrderedJSON::object();
    if (!k.path().empty()) j["path"] = k.path();
    if (k.has_passphrase()) j["has_passphrase"] = true;
    keys.push_back(j);
  }
  data["keys"] = keys;
  return data;
}

Error listSSHKeys(cli::Command& cmd, client::ClientConnector& connector) {
  auto config = serverconfig::FromConfigStoreForBackground();
  Result<quarvproto::QuarvClient> quarv = config.ok() ? connector.QuarvClient(*config)
                                                      : Result<quarvproto::QuarvClient>(config.error());
  if (!quarv.ok()) {
    return clierror::DecorateError(
        "Could not connect to the gRPC server. Make sure that the gRPC\n\tserver is running and accessible, check your "
        "network connection, firewall settings, and\n\tserver address, then try again. If the issue persists, contact "
        "support.",
        quarv.error());
  }
  auto listing = quarv->ListPrivateSSHKeys(Context::Background(), google::protobuf::Empty{});
  if (!listing.ok()) return clierror::DecorateError("Failed to list private ssh keys.", listing.error());
  std::ostream& out = cmd.OutOrStdout();
  if (clijson::JSONOutputRequested()) {
    return clijson::MarshalJSONCLIResponseValue(ListingJSON(*listing), out, nullptr, "");
  }
  if (listing->keys_size() == 0) {
    out << "No valid SSH private keys found.\n";
  } else {
    out << "SSH private keys found:\n";
    for (const auto& k : listing->keys()) {
      out << "  - " << k.path() << " (passphrase: " << (k.has_passphrase() ? "yes" : "no") << ")\n";
    }
  }
  out.flush();
  return nullptr;
}

}  // namespace

std::unique_ptr<cli::Command> NewSSHCommand(std::shared_ptr<client::ClientConnector> client) {
  auto group = std::make_unique<cli::Command>("ssh");
  group->short_desc = "Operations related to SSH key management.";
  group->annotations[grouping::kGroupAnnotation] = "ssh";

  auto list = std::make_unique<cli::Command>("list-keys");
  list->short_desc = "Recursively list all SSH private keys found in standard SSH directories.";
  std::string dirs;
  for (const auto& d : ssh::GetPrivateKeySearchDirs()) {
    if (!dirs.empty()) dirs += "\n";
    dirs += "  - " + d;
  }
  list->long_desc =
      "Recursively list all SSH private keys found in the standard directories for the OS.\nOutput includes whether "
      "each key has a passphrase. Directories searched:\n" +
      dirs;
  list->annotations[grouping::kGroupAnnotation] = "sshSub";
  list->args = cli::ExactArgs(0);
  list->run = [client](cli::Command& cmd, const std::vector<std::string>&) { return listSSHKeys(cmd, *client); };
  group->AddCommand(std::move(list));
  return group;
}

}  // namespace lumetra::sshcmd
