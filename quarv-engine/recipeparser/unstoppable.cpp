#include "quarv-engine/recipeparser/unstoppable.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/recipeparser/files.h"
#include "quarv-engine/recipeparser/parser.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::recipeparser {

namespace {

struct Entry {
  std::string script;
  std::string stamp;
  std::string reason;
};

// Lookups on threads still running at exit reach these: never freed.
struct Record {
  std::mutex mu;
  std::string file;
  // What the file held when first read; none until then.
  std::optional<std::vector<Entry>> entries;
};

Record& TheRecord() {
  static auto* record = new Record;
  return *record;
}

// The stamp of the file and its folder, without the time limit: a file
// that ended a daemon ends the next whatever its limit. Empty when the
// folder cannot be stamped; such a file is neither recorded nor matched.
std::string Stamp(const std::string& script, std::string_view source) {
  const std::string stamp = EvaluationStamp(script, source, std::chrono::milliseconds(0));
  if (stamp.empty()) return {};
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(stamp));
  return std::string(hex) + ":" + std::to_string(stamp.size());
}

// The record's entries; none when the file is missing or is not a record
// (nothing is then refused: the file is evaluated, and watched, again).
std::vector<Entry> Read(const std::string& file) {
  std::vector<Entry> out;
  auto text = util::ReadSmallFile(file, 1 << 20);
  if (!text.ok()) return out;
  auto parsed = util::ParseJSON(*text);
  if (!parsed.ok()) return out;
  const util::OrderedJSON& doc = *parsed;
  if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) return out;
  for (const auto& f : doc["files"]) {
    if (!f.is_object() || !f.contains("script") || !f["script"].is_string() || !f.contains("stamp") ||
        !f["stamp"].is_string()) {
      continue;
    }
    out.push_back({f["script"].get<std::string>(), f["stamp"].get<std::string>(),
                   f.contains("reason") && f["reason"].is_string() ? f["reason"].get<std::string>() : ""});
  }
  return out;
}

}  // namespace

void SetUnstoppableRecordFile(std::string path) {
  Record& r = TheRecord();
  std::lock_guard lock(r.mu);
  r.file = std::move(path);
  r.entries.reset();
}

Error RecordUnstoppableScript(const std::string& script, const std::string& reason) {
  Record& r = TheRecord();
  std::lock_guard lock(r.mu);
  if (r.file.empty() || script.empty() || script.front() == '<') return nullptr;
  auto source = ReadScriptFile(script);
  if (!source.ok()) return source.error();
  const std::string stamp = Stamp(script, *source);
  if (stamp.empty()) return errors::New("the folder of " + script + " cannot be stamped");
  std::vector<Entry> entries = r.entries ? *r.entries : Read(r.file);
  std::erase_if(entries, [&](const Entry& e) { return e.script == script; });
  entries.push_back({script, stamp, reason});
  if (entries.size() > kMaxUnstoppableRecords) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxUnstoppableRecords));
  }
  nlohmann::json files = nlohmann::json::array();
  for (const Entry& e : entries) files.push_back({{"script", e.script}, {"stamp", e.stamp}, {"reason", e.reason}});
  const nlohmann::json doc = {{"files", files}};
  if (Error err = util::WriteFileAtomic(r.file, doc.dump(2) + "\n", 0600)) return err;
  r.entries = std::move(entries);
  return nullptr;
}

Error RecordedUnstoppableError(const std::string& script, std::string_view source) {
  Record& r = TheRecord();
  std::optional<Entry> found;
  {
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return nullptr;
    if (!r.entries) r.entries = Read(r.file);
    for (const Entry& e : *r.entries) {
      if (e.script == script) found = e;
    }
  }
  // Only a recorded file pays for the stamp's walk of its folder.
  if (!found || Stamp(script, source) != found->stamp) return nullptr;
  return errors::New("not evaluated: a daemon ended in it, as its script code could not be stopped (" +
                     found->reason + "); it is evaluated again once it or a file in its folder changes");
}

}  // namespace lumetra::recipeparser
