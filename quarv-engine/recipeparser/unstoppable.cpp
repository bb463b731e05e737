#include "quarv-engine/recipeparser/unstoppable.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "quarv-engine/recipeparser/files.h"
#include "quarv-engine/recipeparser/parser.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace lumetra::recipeparser {

namespace {

struct Entry {
  std::string script;
  std::string stamp;
  std::string reason;
  // A process's own entry while it may still live through what the entry
  // says (a refusal of the engine's): its id and start time. Such an entry
  // refuses nothing while that process runs.
  int64_t pid = 0;
  std::string started;
};

// The start time of process `pid` (the 22nd field of its stat file, in
// clock ticks since boot), which tells it from a later process of the same
// id; empty when it is not running or cannot be read.
std::string ProcessStart(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return {};
  const auto stat = util::ReadProcStat(static_cast<pid_t>(pid));
  return stat ? std::to_string(stat->start_ticks) : std::string();
}

bool StillRunning(const Entry& e) { return e.pid > 0 && !e.started.empty() && ProcessStart(e.pid) == e.started; }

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
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH3_64bits(stamp.data(), stamp.size())));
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
    Entry e;
    e.script = f["script"].get<std::string>();
    e.stamp = f["stamp"].get<std::string>();
    if (f.contains("reason") && f["reason"].is_string()) e.reason = f["reason"].get<std::string>();
    if (f.contains("pid") && f["pid"].is_number_integer() && f.contains("started") && f["started"].is_string()) {
      e.pid = f["pid"].get<int64_t>();
      e.started = f["started"].get<std::string>();
    }
    out.push_back(std::move(e));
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

namespace {

// Writes the entries to the record; they are the record from then on.
Error WriteRecord(Record& r, std::vector<Entry> entries) {
  if (entries.size() > kMaxUnstoppableRecords) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxUnstoppableRecords));
  }
  nlohmann::json files = nlohmann::json::array();
  for (const Entry& e : entries) {
    nlohmann::json f = {{"script", e.script}, {"stamp", e.stamp}, {"reason", e.reason}};
    if (e.pid > 0) {
      f["pid"] = e.pid;
      f["started"] = e.started;
    }
    files.push_back(std::move(f));
  }
  const nlohmann::json doc = {{"files", files}};
  if (Error err = util::WriteFileAtomic(r.file, doc.dump(2) + "\n", 0600)) return err;
  r.entries = std::move(entries);
  return nullptr;
}

// Records `script` as it is on disk now; with `pending`, as this process's
// own entry (see Entry).
Error Keep(const std::string& script, const std::string& reason, bool pending) {
  Record& r = TheRecord();
  std::lock_guard lock(r.mu);
  if (r.file.empty() || script.empty() || script.front() == '<') return nullptr;
  auto source = ReadScriptFile(script);
  if (!source.ok()) return source.error();
  Entry entry;
  entry.script = script;
  entry.stamp = Stamp(script, *source);
  entry.reason = reason;
  if (entry.stamp.empty()) return errors::New("the folder of " + script + " cannot be stamped");
  if (pending) {
    entry.pid = ::getpid();
    entry.started = ProcessStart(entry.pid);
    if (entry.started.empty()) return errors::New("the start time of this process cannot be read");
  }
  std::vector<Entry> entries = r.entries ? *r.entries : Read(r.file);
  std::erase_if(entries, [&](const Entry& e) { return e.script == script; });
  entries.push_back(std::move(entry));
  return WriteRecord(r, std::move(entries));
}

}  // namespace

Error RecordUnstoppableScript(const std::string& script, const std::string& reason) {
  return Keep(script, reason, false);
}

Error RecordEngineRefusalIn(const std::string& script) {
  return Keep(script, "the engine ended it when it was refused memory it could not do without", true);
}

Error ForgetEngineRefusalIn(const std::string& script) {
  Record& r = TheRecord();
  std::lock_guard lock(r.mu);
  if (r.file.empty()) return nullptr;
  std::vector<Entry> entries = r.entries ? *r.entries : Read(r.file);
  const int64_t self = ::getpid();
  const std::string started = ProcessStart(self);
  if (std::erase_if(entries, [&](const Entry& e) {
        return e.script == script && e.pid == self && e.started == started;
      }) == 0) {
    return nullptr;
  }
  return WriteRecord(r, std::move(entries));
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
  // A process that may still live through what its entry says refuses
  // nothing yet.
  if (found && found->pid > 0 && StillRunning(*found)) return nullptr;
  // Only a recorded file pays for the stamp's walk of its folder.
  if (!found || Stamp(script, source) != found->stamp) return nullptr;
  return errors::New("not evaluated: a daemon ended in it (" + found->reason +
                     "); it is evaluated again once it or a file in its folder changes");
}

}  // namespace lumetra::recipeparser
