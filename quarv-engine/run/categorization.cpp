#include "quarv-engine/run/categorization.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "quarv-engine/cdf/semver/quote.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/text.h"

namespace lumetra::run {
namespace {

constexpr mode_t kFileMode = 0644;

// Decodes one UTF-8 character at `i`; returns its length (0 when invalid).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *rune = b;
    return 1;
  }
  size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t r = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  *rune = r;
  return len;
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string TrimUnicodeSpace(std::string_view text) {
  // Leading: walk characters forward while they are spaces.
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t r = 0;
    size_t n = DecodeRune(text, begin, &r);
    if (n == 0 || !IsUnicodeSpace(r)) break;
    begin += n;
  }
  // Trailing: find the end of the last non-space character.
  size_t end = begin;
  size_t i = begin;
  while (i < text.size()) {
    uint32_t r = 0;
    size_t n = DecodeRune(text, i, &r);
    if (n == 0) {
      end = i + 1;  // an invalid byte is content
      i += 1;
      continue;
    }
    if (!IsUnicodeSpace(r)) end = i + n;
    i += n;
  }
  return std::string(text.substr(begin, end - begin));
}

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
  RunCategorization record = categorization ? *categorization : RunCategorization{};
  if (auto err = util::WriteJSONFileAtomic(path, record, kFileMode)) {
    return errors::Wrap("failed to write run categorization at " + semver::QuoteText(path), err);
  }
  return nullptr;
}

Result<RunCategorization> ReadRunCategorization(const std::string& path) {
  auto r = util::ReadJSONFile<RunCategorization>(path);
  if (!r.ok()) {
    if (util::IsNotExist(r.error())) return RunCategorization{};
    return errors::Wrap("failed to read run categorization at " + semver::QuoteText(path), r.error());
  }
  return std::move(r).value();
}

Result<std::string> normalizeRunGroup(std::string_view group) {
  std::string trimmed = TrimUnicodeSpace(group);
  if (trimmed.empty()) {
    return message::WithMetadata(message::New("engine.run.INVALID_GROUP"), {{"group", semver::QuoteText(group)}});
  }
  return trimmed;
}

Result<std::vector<std::string>> normalizeRunTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& tag : tags) {
    std::string trimmed = TrimUnicodeSpace(tag);
    if (trimmed.empty()) {
      return message::WithMetadata(message::New("engine.run.INVALID_TAGS"),
                                   {{"tags", util::DisplayErrorStringSlice(tags)}});
    }
    if (seen.insert(trimmed).second) out.push_back(std::move(trimmed));
  }
  return out;
}

Result<RunUpdate> RunUpdate::Normalize() const {
  RunUpdate out;
  out.Operations.reserve(Operations.size());
  for (const auto& op : Operations) {
    if (!op) return message::New("engine.run.INVALID_UPDATE");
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
