// `recipe list`: the recipes the daemon can load, and the recipe files it
// could not.

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/recipe/recipe.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::recipecmd {

namespace {

// 0 for a name, 1 for a path, 2 for an entry without identifier.
int EntryKind(const quarv::RecipeNameEntry* e) {
  if (e == nullptr) return 2;
  switch (e->identifier_case()) {
    case quarv::RecipeNameEntry::kName:
      return 0;
    case quarv::RecipeNameEntry::kPath:
      return 1;
    default:
      return 2;
  }
}

// A name as it is printed on its line: as it is when it is plain text, else
// as the JSON output writes it (quoted, control characters escaped, bytes
// that are not UTF-8 replaced), so that no name can end its line early, hide
// behind a NUL or send escape sequences to the terminal.
std::string PrintableName(const std::string& name) {
  const bool plain = std::none_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || c == '"' || c == '\\';
  });
  if (plain && util::IsValidUTF8(name)) return name;
  return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const std::string& EntryText(const quarv::RecipeNameEntry& e) {
  return e.identifier_case() == quarv::RecipeNameEntry::kName ? e.name() : e.path();
}

}  // namespace

int compareRecipeNameEntry(const quarv::RecipeNameEntry* a, const quarv::RecipeNameEntry* b) {
  const int ka = EntryKind(a);
  const int kb = EntryKind(b);
  if (ka != kb) return ka < kb ? -1 : 1;
  if (ka == 2) return 0;
  return EntryText(*a).compare(EntryText(*b)) < 0 ? -1 : (EntryText(*a) == EntryText(*b) ? 0 : 1);
}

void printErrorMessage(std::ostream& out, const Error& err, int indent) {
  if (!err) return;
  auto [entry, lookup_err] = message::LookupMessage(err);
  if (lookup_err) return;
  out << entry.StringWithIndent(indent);
}

Error listRecipes(client::ClientConnector& connector, std::ostream& out) {
  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return config.error();
  auto client = connector.QuarvClient(*config);
  if (!client.ok()) return client.error();
  auto listing = client->ListRecipes(Context::Background(), {});
  if (!listing.ok()) return listing.error();

  std::vector<const quarv::RecipeNameEntry*> entries;
  for (const auto& e : listing->recipe_names()) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return compareRecipeNameEntry(a, b) < 0; });

  if (clijson::JSONOutputRequested()) {
    util::OrderedJSON list = nullptr;
    for (const auto* e : entries) {
      const int kind = EntryKind(e);
      if (kind == 2) continue;
      util::OrderedJSON item = util::OrderedJSON::object();
      item["name"] = kind == 0 ? util::OrderedJSON(e->name()) : util::OrderedJSON(nullptr);
      item["path"] = kind == 1 ? util::OrderedJSON(e->path()) : util::OrderedJSON(nullptr);
      item["load_error"] = nullptr;
      if (kind == 1 && e->has_load_error()) {
        if (auto tree = clijson::BuildErrorTree(message::ReconstructFromChain(e->load_error()))) {
          item["load_error"] = message::ToJSON(*tree);
        }
      }
      if (list.is_null()) list = util::OrderedJSON::array();
      list.push_back(std::move(item));
    }
    util::OrderedJSON data = util::OrderedJSON::object();
    data["recipes"] = std::move(list);
    return clijson::MarshalJSONCLIResponseValue(data, out, nullptr, "");
  }

  std::vector<const quarv::RecipeNameEntry*> failed;
  for (const auto* e : entries) {
    const int kind = EntryKind(e);
    if (kind == 0) {
      out << PrintableName(e->name()) << "\n";
    } else if (kind == 1 && e->has_load_error()) {
      failed.push_back(e);
    }
  }
  if (!failed.empty()) {
    printErrorMessage(out, message::New("cli.cmd.recipe.list.RECIPE_FILES_FAILED"), 0);
    out << "\n";
    // Each failure ends its line, the last one too, so that nothing printed
    // after the listing (the shell's prompt) runs into its last line.
    for (const auto* f : failed) {
      printErrorMessage(out, message::ReconstructFromChain(f->load_error()), 2);
      out << "\n";
    }
  }
  return nullptr;
}

std::unique_ptr<cli::Command> NewListCommand(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("list");
  cmd->short_desc = "List all available recipes.";
  cmd->long_desc =
      "List all available recipes. For detailed information about an individual recipe, use `recipe info [recipe "
      "name]`.";
  cmd->annotations[grouping::kGroupAnnotation] = "recipeSub";
  cmd->args = cli::NoArgs();
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>&) -> Error {
    return listRecipes(*c.client, cmd.OutOrStdout());
  };
  return cmd;
}

}  // namespace lumetra::recipecmd
