// `recipe list`: the recipes the daemon can load, and the recipe files it
// could not.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string_view>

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

const std::string& EntryText(const quarv::RecipeNameEntry& e) {
  return e.identifier_case() == quarv::RecipeNameEntry::kName ? e.name() : e.path();
}

}  // namespace

std::string PrintableText(std::string_view text) {
  bool plain = true;
  std::string escaped;
  for (size_t i = 0; i < text.size();) {
    const util::UTF8Char ch = util::DecodeUTF8(text, i);
    if (ch.fault != util::UTF8Fault::kNone) {
      plain = false;
      escaped += "\uFFFD";
      i += ch.length > 0 ? ch.length : 1;
      continue;
    }
    const char32_t c = ch.code_point;
    // C0 controls, DEL and the C1 controls (CSI, OSC and the rest) that a
    // terminal acts on, and what ends or escapes a quoted text.
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == '"' || c == '\\') {
      plain = false;
      switch (c) {
        case '"': escaped += "\\\""; break;
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case '\r': escaped += "\\r"; break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          escaped += buf;
        }
      }
    } else {
      escaped.append(text.substr(i, ch.length));
    }
    i += ch.length;
  }
  return plain ? std::string(text) : "\"" + escaped + "\"";
}

namespace {

// A failure's message with the file it names printable: its path is
// metadata that the catalogue text places as it is.
Error WithPrintablePath(Error err) {
  message::Message m = message::IsMessage(err);
  if (!m) return err;
  message::Metadata md = m->GetMetadata();
  auto it = md.find("path");
  if (it == md.end()) return err;
  it->second = PrintableText(it->second);
  return message::WithMetadata(m, md);
}

// The printed text of a failure, with every control character other than
// its own line breaks escaped and bytes that are not UTF-8 replaced: texts
// inside it (an error a script threw) come from the recipe file.
std::string TerminalSafe(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const util::UTF8Char ch = util::DecodeUTF8(text, i);
    if (ch.fault != util::UTF8Fault::kNone) {
      out += "\uFFFD";
      i += ch.length > 0 ? ch.length : 1;
      continue;
    }
    const char32_t c = ch.code_point;
    if (c != '\n' && (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f))) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(i, ch.length));
    }
    i += ch.length;
  }
  return out;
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
      out << PrintableText(e->name()) << "\n";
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
      std::ostringstream text;
      printErrorMessage(text, WithPrintablePath(message::ReconstructFromChain(f->load_error())), 2);
      out << TerminalSafe(text.str()) << "\n";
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
