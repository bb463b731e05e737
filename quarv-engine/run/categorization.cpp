/*
 * Stores a run's group and tags as a JSON record and brings user input into one form before it is
 * used. Reading and writing go through the shared file helpers and wrap failures with the path.
 * RunUpdate::Normalize applies the group and tag rules to each operation in turn and returns a new
 * update, leaving its own operations unchanged.
 */
#include "quarv-engine/run/categorization.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "quarv-engine/message/message.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/text.h"

namespace lumetra::run {
namespace {

constexpr mode_t kFileMode = fsops::kPrivateFileMode;

}  // namespace

std::string TrimUnicodeSpace(std::string_view text) { return std::string(util::TrimUnicodeSpace(text)); }

util::OrderedJSON RunCategorization::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["group"] = Group;
  j["tags"] = util::ToJSONValue(Tags);
  return j;
}

Error RunCategorization::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("group", Group)) return err;
  return r.Get("tags", Tags);
}

Error WriteRunCategorization(const std::string& path, const RunCategorization* categorization) {
  // A null pointer writes the default record, replacing whatever the file held with an empty group
  // and no tags.
  RunCategorization record = categorization ? *categorization : RunCategorization{};
  if (auto err = fsops::WriteJSONFile(path, record, kFileMode)) {
    return errors::Wrap("failed to write run categorization at " + util::QuoteText(path), err);
  }
  return nullptr;
}

Result<RunCategorization> ReadRunCategorization(const std::string& path) {
  auto r = fsops::ReadJSONFile<RunCategorization>(path);
  if (!r.ok()) {
    // Only a missing file counts as an uncategorized run; other failures are passed on, so that
    // damaged content is not mistaken for an empty record.
    if (util::IsNotExist(r.error())) return RunCategorization{};
    return errors::Wrap("failed to read run categorization at " + util::QuoteText(path), r.error());
  }
  return std::move(r).value();
}

Result<std::string> normalizeRunGroup(std::string_view group) {
  std::string trimmed = TrimUnicodeSpace(group);
  if (trimmed.empty()) {
    // Quotes the text as given, so the blanks that caused the refusal stay visible.
    return message::WithMetadata(message::New("engine.run.INVALID_GROUP"), {{"group", util::QuoteText(group)}});
  }
  return trimmed;
}

// Keeps the order of first appearance, comparing tags after trimming: {" a", "b", "a "} becomes
// {"a", "b"}. An empty list is valid and stays empty.
Result<std::vector<std::string>> normalizeRunTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& tag : tags) {
    std::string trimmed = TrimUnicodeSpace(tag);
    if (trimmed.empty()) {
      return message::WithMetadata(message::New("engine.run.INVALID_TAGS"),
                                   {{"tags", util::DisplayErrorStringSlice(tags)}});
    }
    // insert copies the string into the set, so it can still be moved into the result afterwards.
    if (seen.insert(trimmed).second) out.push_back(std::move(trimmed));
  }
  return out;
}

Result<RunUpdate> RunUpdate::Normalize() const {
  RunUpdate out;
  out.Operations.reserve(Operations.size());
  for (const auto& op : Operations) {
    if (!op) return message::New("engine.run.INVALID_UPDATE");
    // The visitor has to return an operation, so it reports errors through this variable. The
    // placeholder it returns on failure is dropped by the check after the visit.
    Error failure;
    RunUpdateOperation normalized = std::visit(
        [&](const auto& o) -> RunUpdateOperation {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, SetRunGroup>) {
            auto g = normalizeRunGroup(o.Group);
            if (!g.ok()) failure = g.error();
            return SetRunGroup{g.ok() ? *g : std::string()};
          } else if constexpr (std::is_same_v<T, SetRunTags> || std::is_same_v<T, AddRunTags> ||
                               std::is_same_v<T, RemoveRunTags>) {
            auto t = normalizeRunTags(o.Tags);
            if (!t.ok()) failure = t.error();
            return T{t.ok() ? *t : std::vector<std::string>{}};
          } else {
            // The clearing operations and the host source-code paths are copied as they are,
            // without validation.
            return o;
          }
        },
        *op);
    if (failure) return failure;
    out.Operations.emplace_back(std::move(normalized));
  }
  return out;
}

}  // namespace lumetra::run
