#include "quarv-engine/target/manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/jsonnesting.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::target {
namespace {

constexpr const char* kLocalhost = "localhost";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kLockFileMode = 0600;
constexpr std::chrono::milliseconds kLockRetry{5};
constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

// The file as stored.
struct jsonTargetConfig {
  std::string SchemaVersion;
  std::string Default;
  std::map<std::string, JSONTarget> Targets;

  Error FromJSON(const util::JSONObjectReader& r) {
    if (auto err = r.Get("schema_version", SchemaVersion)) return err;
    if (auto err = r.Get("default", Default)) return err;
    return r.Get("targets", Targets);
  }

  util::OrderedJSON ToJSON() const {
    util::OrderedJSON j = util::OrderedJSON::object();
    if (!SchemaVersion.empty()) j["schema_version"] = SchemaVersion;
    j["default"] = Default;
    j["targets"] = util::ToJSONValue(Targets);
    return j;
  }
};

message::Message WithPath(const char* key, const std::string& path, const Error& cause = nullptr) {
  return message::WithMetadata(message::WithCause(message::New(key), cause), {{"path", path}});
}

Error DoesNotExist(const std::string& name) {
  return message::WithMetadata(message::New("engine.target.config.DOES_NOT_EXIST"), {{"name", name}});
}

Error MissingDefault() { return message::New("engine.target.config.MISSING_DEFAULT"); }

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

bool Has(const TargetConfig& config, const std::string& name) { return config.Targets.count(name) > 0; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The end of the JSON value that starts at `at` of the valid text `t`:
// just past a string's closing quote, a container's closing bracket, or the
// last character of a number or word.
size_t ValueEnd(std::string_view t, size_t at) {
  int depth = 0;
  for (size_t i = at; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return t.size();
}

// The text of each top-level member of the valid JSON object `t` whose
// value is a number, by the member's name (the last of a name said twice,
// as the reader takes its value): written back as the user spelled it
// (1.0, 1e3), not as the number it reads as.
std::map<std::string, std::string> TopLevelNumberTexts(std::string_view t) {
  std::map<std::string, std::string> out;
  auto space = [&](size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
  };
  size_t i = space(t.rfind(kUTF8BOM, 0) == 0 ? kUTF8BOM.size() : 0);
  if (i >= t.size() || t[i] != '{') return out;
  i = space(i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t key_end = ValueEnd(t, i);
    auto key = util::ParseJSON(t.substr(i, key_end - i));
    i = space(key_end);
    if (i >= t.size() || t[i] != ':' || !key.ok() || !key->is_string()) return out;
    i = space(i + 1);
    const size_t value_end = ValueEnd(t, i);
    if (i < t.size() && (t[i] == '-' || (t[i] >= '0' && t[i] <= '9'))) {
      out[key->get<std::string>()] = std::string(t.substr(i, value_end - i));
    } else {
      out.erase(key->get<std::string>());
    }
    i = space(value_end);
    if (i >= t.size() || t[i] != ',') break;
    i = space(i + 1);
  }
  return out;
}

// A member's name as SameName compares it.
std::string FoldedName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

bool HasMemberNamed(const util::OrderedJSON& object, const std::string& name) {
  for (const auto& [k, v] : object.items()) {
    if (SameName(k, name)) return true;
  }
  return false;
}

// Puts back into `written` the members of `stored` that the reader read past:
// those not in `known`, the record as this program reads and writes it.
// Objects are followed member by member and arrays item by item, where the
// written value still has the same shape.
void KeepUnknownMembers(const util::OrderedJSON& stored, const util::OrderedJSON& known, util::OrderedJSON& written) {
  if (stored.is_object() && known.is_object() && written.is_object()) {
    for (const auto& [k, v] : stored.items()) {
      const util::OrderedJSON* k_known = util::FindMember(known, k);
      if (!k_known) {
        if (!HasMemberNamed(written, k)) written[k] = v;
        continue;
      }
      for (auto& [wk, wv] : written.items()) {
        if (SameName(wk, k)) KeepUnknownMembers(v, *k_known, wv);
      }
    }
  } else if (stored.is_array() && known.is_array() && written.is_array() && stored.size() == known.size() &&
             stored.size() == written.size()) {
    for (size_t i = 0; i < stored.size(); ++i) KeepUnknownMembers(stored[i], known[i], written[i]);
  }
}

}  // namespace

// An exclusive flock on "targets.json.lock", released when destroyed.
class TargetManager::WriteLock {
 public:
  WriteLock(int fd, util::UserFile file) : fd_(fd), file_(std::move(file)) {}
  // The store's file, found once when the lock was taken.
  const util::UserFile& File() const { return file_; }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
  util::UserFile file_;
};

TargetManager::TargetManager(std::string target_config_filepath, std::shared_ptr<const localHostVerifier> verifier,
                             std::chrono::milliseconds lock_wait)
    : path_(std::move(target_config_filepath)), verifier_(std::move(verifier)), lock_wait_(lock_wait) {
  if (!verifier_) verifier_ = std::make_shared<concreteLocalhostVerifier>();
}

std::unique_ptr<TargetManager> NewDefaultTargetManager() {
  auto dir = userdirs::ConfigDir();
  std::string path = dir.ok() ? util::JoinPath({*dir, kTargetConfigFileName}) : std::string(kTargetConfigFileName);
  bool ok = true;
  std::string abs = util::AbsPath(path, &ok);
  if (!ok || abs.empty()) return nullptr;
  return std::make_unique<TargetManager>(abs, std::make_shared<concreteLocalhostVerifier>());
}

Result<util::UserFile> TargetManager::OpenStore() const {
  auto file = util::UserFile::Open(path_, kDirMode);
  if (!file.ok()) {
    const std::string dir = util::DirPath(path_);
    return Error(message::WithMetadata(
        message::WithCause(message::New("engine.target.config.CREATE_FAILURE"), file.error()),
        {{"path", path_}, {"parentDir", dir}}));
  }
  return file;
}

Result<std::unique_ptr<TargetManager::WriteLock>> TargetManager::LockForWrite() const {
  auto file = OpenStore();
  if (!file.ok()) return file.error();
  // The lock lies beside the file the path really names, so that two paths
  // of one file share it.
  const std::string lock_path = file->ResolvedPath() + kTargetConfigLockSuffix;
  auto opened = file->OpenBeside(kTargetConfigLockSuffix, kLockFileMode);
  if (!opened.ok()) return Error(WithPath("engine.target.config.WRITE_FAILURE", path_, opened.error()));
  int fd = opened->release();
  const auto deadline = std::chrono::steady_clock::now() + lock_wait_;
  for (;;) {
    if (util::RetryOnEINTR([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
      return std::make_unique<WriteLock>(fd, std::move(file).value());
    }
    const int e = errno;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return Error(WithPath("engine.target.config.WRITE_FAILURE", path_, util::NewSysError("flock", lock_path, e)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      const auto ms = lock_wait_.count();
      const std::string wait = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
      return Error(WithPath("engine.target.config.WRITE_FAILURE", path_,
                            errors::New("timed out after " + wait + " waiting for the lock " + lock_path)));
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

Result<TargetConfig> TargetManager::readTargetConfigFile(const util::UserFile* store) const {
  std::optional<util::UserFile> opened;
  if (!store) {
    auto found = util::UserFile::Open(path_);
    if (!found.ok()) return Error(WithPath("engine.target.config.READ_FAILURE", path_, found.error()));
    if (found->FolderMissing()) {
      // A store that is not there yet gets its folder, as a write would.
      found = OpenStore();
      if (!found.ok()) return found.error();
    }
    opened.emplace(std::move(found).value());
    store = &*opened;
  }
  auto file = store->Read();
  if (!file.ok()) return Error(WithPath("engine.target.config.READ_FAILURE", path_, file.error()));
  const std::string* data = &file->data;
  if (!file->exists) return TargetConfig{};
  if (IsBlank(*data)) return TargetConfig{};
  // Too deep to be taken apart safely: the file cannot be read.
  if (auto err = util::CheckJSONNesting(*data)) {
    return Error(WithPath("engine.target.config.READ_FAILURE", path_, err));
  }

  auto stored = util::DecodeJSON<jsonTargetConfig>(*data);
  if (!stored.ok()) return Error(WithPath("engine.target.config.PARSE_FAILURE", path_, stored.error()));

  TargetConfig config;
  config.SchemaVersion = stored->SchemaVersion;
  config.Default = stored->Default;
  for (const auto& [name, jt] : stored->Targets) {
    auto t = EngineTargetFromJSON(jt.Value);
    if (!t.ok()) {
      return Error(message::WithMetadata(
          message::WithCause(message::New("engine.target.config.PARSE_TARGET_FAILURE"), t.error()),
          {{"path", path_}, {"target", name}}));
    }
    config.Targets[name] = *t;
  }
  return config;
}

Error TargetManager::writeTargetConfig(const TargetConfig& config, const util::UserFile& store,
                                       const std::map<std::string, std::string>& renamed) const {
  jsonTargetConfig stored;
  stored.SchemaVersion = config.SchemaVersion.empty() ? kTargetConfigSchemaVersion : config.SchemaVersion;
  stored.Default = config.Default;
  for (const auto& [name, t] : config.Targets) {
    // The built-in localhost is offered on reading and never stored (a stored member of that name blocks reading).
    // Every other target, a local one read from the file included, is written back so that the next reader finds
    // it and a default naming it still resolves.
    if (name == kLocalhost) continue;
    auto record = JSONTargetFromEngine(t);
    if (!record.ok()) return WithPath("engine.target.config.WRITE_FAILURE", path_, record.error());
    stored.Targets[name] = JSONTarget{*record};
  }
  util::OrderedJSON doc = stored.ToJSON();
  // A record as the file holds it keeps what a newer program wrote into it,
  // and a file that ended with a line break still does.
  bool final_newline = false;
  bool bom = false;
  bool crlf = false;
  // Unknown top-level numbers, by the stand-ins written for them.
  std::vector<std::pair<std::string, std::string>> spelled;
  const std::string number_stand_in = "\x01number " + std::to_string(std::random_device{}()) + " ";
  if (auto before = store.Read(); before.ok() && before->exists) {
    final_newline = !before->data.empty() && before->data.back() == '\n';
    // The file's byte order mark and Windows line ends, as an editor wrote them.
    bom = before->data.rfind(kUTF8BOM, 0) == 0;
    crlf = before->data.find("\r\n") != std::string::npos;
    auto raw = util::ParseJSON(before->data);
    const util::OrderedJSON* targets = raw.ok() ? util::FindMember(*raw, "targets") : nullptr;
    if (raw.ok() && raw->is_object()) {
      // Members this program does not know, from a newer one or the user,
      // stay in the file, each once whatever the letter case of its name.
      // Each name is looked up in a set and appended, not searched for in
      // the members already written: a file of many members is rewritten
      // in linear time.
      std::unordered_set<std::string> taken;
      for (const auto& [k, v] : doc.items()) taken.insert(FoldedName(k));
      auto& members = static_cast<util::OrderedJSON::object_t::Container&>(*doc.get_ptr<util::OrderedJSON::object_t*>());
      const std::map<std::string, std::string> number_texts = TopLevelNumberTexts(before->data);
      for (const auto& [k, v] : raw->items()) {
        if (SameName(k, "schema_version") || SameName(k, "default") || SameName(k, "targets")) continue;
        if (!taken.insert(FoldedName(k)).second) continue;
        auto text = v.is_number() ? number_texts.find(k) : number_texts.end();
        if (text == number_texts.end()) {
          members.emplace_back(k, v);
          continue;
        }
        // A stand-in string the written text then holds the number's own
        // text in place of.
        const std::string stand_in = number_stand_in + std::to_string(spelled.size());
        members.emplace_back(k, stand_in);
        spelled.emplace_back(stand_in, text->second);
      }
    }
    if (targets && targets->is_object()) {
      for (auto& [name, record] : doc["targets"].items()) {
        // A renamed record keeps what it held under its former name.
        auto from = renamed.find(name);
        auto it = targets->find(from == renamed.end() ? name : from->second);
        if (it == targets->end()) continue;
        JSONTarget read;
        if (read.UnmarshalJSONValue(*it) || read.Empty()) continue;
        KeepUnknownMembers(*it, read.ToJSON(), record);
      }
    }
  }
  auto text = util::SerializeJSON(doc, "  ");
  if (!text.ok()) return message::Wrap("common.UNKNOWN_ERROR", text.error());
  if (!spelled.empty()) {
    // The stand-ins come in the order of the members, each found after the
    // one before: one pass over the text.
    std::string with_numbers;
    with_numbers.reserve(text->size());
    size_t from = 0;
    for (const auto& [stand_in, number] : spelled) {
      std::string quoted;
      util::AppendJSONString(quoted, stand_in);
      const size_t at = text->find(quoted, from);
      if (at == std::string::npos) continue;
      with_numbers.append(*text, from, at - from);
      with_numbers += number;
      from = at + quoted.size();
    }
    with_numbers.append(*text, from, std::string::npos);
    *text = std::move(with_numbers);
  }
  std::string out = final_newline ? *text + "\n" : *text;
  if (crlf) {
    // The serialised text holds line breaks only between tokens (inside a
    // string they are escaped).
    std::string converted;
    converted.reserve(out.size() + out.size() / 16);
    for (char c : out) {
      if (c == '\n') converted += '\r';
      converted += c;
    }
    out = std::move(converted);
  }
  if (bom) out.insert(0, kUTF8BOM);
  if (auto err = store.Write(out, kFileMode)) {
    return WithPath("engine.target.config.WRITE_FAILURE", path_, err);
  }
  return nullptr;
}

Result<TargetConfig> TargetManager::ReadTargetConfig() { return ReadTargetConfigFrom(nullptr); }

Result<TargetConfig> TargetManager::ReadTargetConfigFrom(const util::UserFile* store) {
  auto config = readTargetConfigFile(store);
  if (!config.ok()) return config.error();
  if (Has(*config, kLocalhost)) return Error(message::New("engine.target.config.LOCALHOST_ALREADY_EXISTS"));
  if (verifier_->IsLocalhostSupported()) {
    config->Targets[kLocalhost] = std::make_shared<LocalTarget>();
    if (!Has(*config, config->Default)) config->Default = kLocalhost;
  }
  return config;
}

Result<TargetPtr> TargetManager::GetTarget(const std::string& name) {
  auto as_json = TryUnmarshalJSONTargetString(name);
  if (!as_json.ok()) return as_json.error();
  auto config = ReadTargetConfig();
  if (!config.ok()) return config.error();
  const std::string& wanted = name.empty() ? config->Default : name;
  auto it = config->Targets.find(wanted);
  if (it == config->Targets.end() || wanted.empty()) return name.empty() ? MissingDefault() : DoesNotExist(name);
  return it->second;
}

Result<TargetPtr> TargetManager::GetDefaultTarget() {
  auto config = ReadTargetConfig();
  if (!config.ok()) return config.error();
  auto it = config->Targets.find(config->Default);
  if (config->Default.empty() || it == config->Targets.end()) return MissingDefault();
  return it->second;
}

Result<std::string> TargetManager::GetDefaultTargetName() {
  auto config = ReadTargetConfig();
  if (!config.ok()) return config.error();
  if (config->Default.empty()) return MissingDefault();
  return config->Default;
}

Error TargetManager::AddTarget(const std::string& name, const TargetPtr& target) {
  if (!target) return message::Wrap("common.UNKNOWN_ERROR", errors::New("no target given"));
  if (auto err = target->Validate(name)) return err;
  auto lock = LockForWrite();
  if (!lock.ok()) return lock.error();
  auto config = ReadTargetConfigFrom(&(*lock)->File());
  if (!config.ok()) return config.error();
  if (Has(*config, name)) {
    return message::WithMetadata(message::New("engine.target.config.ALREADY_EXISTS"), {{"name", name}});
  }
  if (!Has(*config, config->Default) || config->Default == kLocalhost) config->Default = name;
  config->Targets[name] = target;
  return writeTargetConfig(*config, (*lock)->File());
}

Error TargetManager::RemoveTarget(const std::string& name) {
  auto lock = LockForWrite();
  if (!lock.ok()) return lock.error();
  auto config = ReadTargetConfigFrom(&(*lock)->File());
  if (!config.ok()) return config.error();
  if (!Has(*config, name)) return DoesNotExist(name);
  if (name == kLocalhost) {
    return message::WithMetadata(message::New("engine.target.config.CANNOT_REMOVE_RESERVED"), {{"name", kLocalhost}});
  }
  config->Targets.erase(name);
  if (config->Default == name) config->Default.clear();
  return writeTargetConfig(*config, (*lock)->File());
}

Error TargetManager::RemoveAllTargets() {
  auto lock = LockForWrite();
  if (!lock.ok()) return lock.error();
  return writeTargetConfig(TargetConfig{}, (*lock)->File());
}

Error TargetManager::SetDefaultTarget(const std::string& name) {
  auto lock = LockForWrite();
  if (!lock.ok()) return lock.error();
  auto config = ReadTargetConfigFrom(&(*lock)->File());
  if (!config.ok()) return config.error();
  if (!Has(*config, name)) return DoesNotExist(name);
  config->Default = name;
  return writeTargetConfig(*config, (*lock)->File());
}

Error TargetManager::UpdateTarget(const std::string& name, UpdateTargetFields& fields) {
  auto lock = LockForWrite();
  if (!lock.ok()) return lock.error();
  auto config = ReadTargetConfigFrom(&(*lock)->File());
  if (!config.ok()) return config.error();
  if (!Has(*config, name)) return DoesNotExist(name);
  if (fields.Name.empty()) fields.Name = name;
  if (fields.Name != name && Has(*config, fields.Name)) {
    return message::WithMetadata(message::New("engine.target.config.ALREADY_EXISTS"), {{"name", fields.Name}});
  }
  if (!fields.UpdatedTarget) return message::Wrap("common.UNKNOWN_ERROR", errors::New("no target given"));
  if (auto err = fields.UpdatedTarget->Validate(fields.Name)) return err;
  config->Targets.erase(name);
  config->Targets[fields.Name] = fields.UpdatedTarget;
  if (fields.DefaultFlag || config->Default == name) config->Default = fields.Name;
  std::map<std::string, std::string> renamed;
  if (fields.Name != name) renamed[fields.Name] = name;
  return writeTargetConfig(*config, (*lock)->File(), renamed);
}

Result<bool> TargetManager::UpdateAndroidTargetLastKnownADBAddress(const std::string& name, const std::string& serial,
                                                                   const std::string& address) {
  auto lock = LockForWrite();
  if (!lock.ok()) return lock.error();
  auto config = ReadTargetConfigFrom(&(*lock)->File());
  if (!config.ok()) return config.error();
  auto it = config->Targets.find(name);
  if (it == config->Targets.end()) return false;
  const auto* android = dynamic_cast<const AndroidTarget*>(it->second.get());
  if (!android || android->SerialNumber != serial) return false;
  if (android->LastKnownADBAddress && *android->LastKnownADBAddress == address) return true;
  auto updated = std::make_shared<AndroidTarget>(*android);
  updated->LastKnownADBAddress = address;
  it->second = std::move(updated);
  if (auto err = writeTargetConfig(*config, (*lock)->File())) return err;
  return true;
}

}  // namespace lumetra::target
