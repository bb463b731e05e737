/*
 * Reads and replaces single members of a JSON settings file under an advisory lock kept beside it.
 * A call checks the name, and for a write the value, before touching the disk; it then takes a
 * FileLock and splits the text into raw member texts. Reading parses again just the member asked
 * for, while writing changes one map entry, encodes the whole map and hands it to the UserFile
 * opened earlier. Because values stay raw text, unknown members keep their digits and inner order.
 * The list of extra settings is shared between threads and has its own mutex.
 */
#include "quarv-engine/settings/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::settings {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
constexpr auto kLockRetry = std::chrono::milliseconds(10);

// Member name -> raw JSON text of its value.
using RawMembers = std::map<std::string, std::string>;

// `valid` sees a value on Write as the caller passed it and on Read after PlainValue, so the
// number 3 arrives as an integer first and as 3.0 later. A check that took integers alone would
// refuse on reading what it let in on writing.
struct Known {
  std::string name;
  bool (*valid)(const nlohmann::json&);
};

bool ValidProfilingFocus(const nlohmann::json& v) {
  // The type is tested first because get_ref throws on a value that is not a string.
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "mobile" || s == "server" || s == "none";
}

std::mutex g_known_mu;
// Settings lookups on threads still running at exit reach it: never freed.
std::vector<Known>& ExtraSettings() {
  static auto* extra = new std::vector<Known>;
  return *extra;
}

// Returns a copy, so the caller can run `valid` after the mutex is released, even if the list is
// cleared meanwhile. The built-in name is matched first and needs no lock.
std::optional<Known> FindKnown(const std::string& name) {
  if (name == kProfilingFocus) return Known{kProfilingFocus, ValidProfilingFocus};
  std::lock_guard<std::mutex> lk(g_known_mu);
  for (const auto& k : ExtraSettings()) {
    if (k.name == name) return k;
  }
  return std::nullopt;
}

Error Failure(const char* key, const std::string& path, Error cause = nullptr) {
  auto m = message::WithMetadata(message::New(key), {{"path", path}});
  if (cause) m = message::WithCause(m, std::move(cause));
  return m;
}

Error ValidateName(const std::string& name) {
  if (FindKnown(name)) return nullptr;
  return message::WithMetadata(message::New("engine.settings.INVALID_NAME"), {{"name", name}});
}

// An unknown name fails here too, with INVALID_VALUE; Read and Write call ValidateName first so
// that such a name gets its own key.
Error ValidateValue(const std::string& name, const nlohmann::json& value) {
  auto known = FindKnown(name);
  if (known && known->valid(value)) return nullptr;
  return message::WithMetadata(message::New("engine.settings.INVALID_VALUE"), {{"name", name}});
}

// An advisory lock on "<path>.lock", held until Release or destruction.
class FileLock {
 public:
  FileLock() = default;
  // A copy would hold the same descriptor and close it a second time.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // Tries without blocking every 10 ms until taken or `ctx` ends.
  Error Acquire(const Context& ctx, const std::string& lock_path, bool shared) {
    // Beneath its folder, found as a user's folder is, never through a link
    // and never a file with a second name (root acting in the user's home).
    auto dir = util::OpenUserFolder(util::DirPath(lock_path));
    if (!dir.ok()) return dir.error();
    auto opened = util::OpenFileInFolderAt(dir->get(), util::BasePath(lock_path), lock_path, kFileMode, O_RDWR);
    if (!opened.ok()) return opened.error();
    fd_ = opened->release();
    // flock ties the lock to this open file, not to the process, so two threads that each call
    // Acquire exclude one another as two processes do. LOCK_NB makes a busy lock return at once,
    // which leaves the waiting to the context below.
    const int op = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    for (;;) {
      if (util::RetryOnEINTR([&] { return ::flock(fd_, op); }) == 0) break;
      if (errno != EWOULDBLOCK) {
        // Built before Close, since close may change errno.
        Error err = util::NewSysError("flock", lock_path, errno);
        Close();
        return err;
      }
      if (ctx.WaitFor(kLockRetry)) {
        Close();
        return ctx.Err();
      }
    }
    // The lock can be won after the context has ended; it is then given back, so an ended context
    // is not reported as success.
    if (auto err = ctx.Err()) {
      Release();
      return err;
    }
    return nullptr;
  }

  void Release() {
    // Lets the destructor run after an Acquire that failed and already closed the descriptor.
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_UN) != 0) {
      logging::ProcessLogger()
          ->WithError(util::NewSysError("flock", "", errno))
          .Warn("Failed to release settings lock");
    }
    Close();
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the JSON string token starting at s[i] == '"'.
size_t StringEnd(std::string_view s, size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the token: for the
  // six characters "a\"b" the index goes 1, 2, 4, 5 and the result is 6.
  ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// End of the JSON value starting at s[i].
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds because the text is known to be balanced. Strings are
    // skipped whole, so in {"a":"}"} the brace at index 6 is not counted and the result is 9.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number, true, false or null has no closing mark of its own: it ends at a comma, a closing
  // bracket or a blank.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return i;
}

// The members of a JSON object text that is known to be valid, with their
// raw value texts; a later duplicate replaces an earlier one.
RawMembers SplitMembers(std::string_view text) {
  RawMembers members;
  size_t i = SkipSpace(text, 0);
  ++i;  // '{'
  for (;;) {
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    size_t key_end = StringEnd(text, i);
    std::string key = nlohmann::json::parse(text.substr(i, key_end - i)).get<std::string>();
    i = SkipSpace(text, key_end);
    ++i;  // ':'
    i = SkipSpace(text, i);
    size_t value_end = ValueEnd(text, i);
    members[key] = std::string(text.substr(i, value_end - i));
    i = value_end;
  }
  return members;
}

// The members of the settings text `data` read from `path`.
Result<RawMembers> ParseMembers(const std::string& path, const std::string* data) {
  if (IsBlank(*data)) return RawMembers{};
  // Parsed to establish that the text is one JSON object, which SplitMembers relies on. The parsed
  // tree is then dropped, as it would not keep the spelling of a number such as 2.50.
  auto parsed = util::ParseJSON(*data);
  if (!parsed.ok()) return Failure("engine.settings.PARSE_FAILED", path, parsed.error());
  // A bare null parses without an error, so this failure has no cause to carry.
  if (parsed->is_null()) return Failure("engine.settings.PARSE_FAILED", path);
  if (!parsed->is_object()) {
    return Failure(
        "engine.settings.PARSE_FAILED", path,
        errors::New(std::string("json: cannot unmarshal ") + parsed->type_name() + " into value of type object"));
  }
  return SplitMembers(*data);
}

Result<RawMembers> ReadFile(const std::string& path) {
  auto data = util::ReadFileBytes(path);
  if (!data.ok()) {
    if (util::IsNotExist(data.error())) return RawMembers{};
    return Failure("engine.settings.READ_FAILED", path, data.error());
  }
  return ParseMembers(path, &*data);
}

// The members of the user's file found once, through which it is then
// replaced.
Result<RawMembers> ReadUserFileMembers(const std::string& path, const util::UserFile& file) {
  // Reading goes through `file`, so what is read and what is later replaced are the same file;
  // `path` serves the error metadata alone.
  auto data = file.Read();
  if (!data.ok()) return Failure("engine.settings.READ_FAILED", path, data.error());
  if (!data->exists) return RawMembers{};
  return ParseMembers(path, &data->data);
}

// Numbers as floating-point values, at any depth.
nlohmann::json PlainValue(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(PlainValue(e));
    return out;
  }
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v.items()) out[k] = PlainValue(e);
    return out;
  }
  return v;
}

// The whole object, members in name order, indented by two blanks.
Result<std::string> Encode(const RawMembers& members) {
  // The map iterates in key order, which sorts the output. Members are joined in compact form
  // first so that IndentJSON lays them all out alike, whatever their spacing was; an empty map
  // gives "{}".
  std::string compact = "{";
  bool first = true;
  for (const auto& [name, raw] : members) {
    auto key = util::EncodeJSON(name);
    if (!key.ok()) return key.error();
    auto value = util::CompactJSON(raw, true);
    if (!value.ok()) return value.error();
    if (!first) compact += ',';
    first = false;
    compact += *key + ":" + *value;
  }
  compact += '}';
  return util::IndentJSON(compact, "  ");
}


}  // namespace

namespace testhooks {

void AddExtraSetting(const std::string& name, bool (*valid)(const nlohmann::json&)) {
  std::lock_guard<std::mutex> lk(g_known_mu);
  ExtraSettings().push_back({name, valid});
}

void ClearExtraSettings() {
  std::lock_guard<std::mutex> lk(g_known_mu);
  ExtraSettings().clear();
}

}  // namespace testhooks

Result<std::optional<nlohmann::json>> Read(const Context& ctx, const std::string& path, const std::string& name) {
  if (auto err = ValidateName(name)) return err;
  if (auto err = ctx.Err()) return err;

  struct stat st {};
  // Taking the lock needs the folder, and a read must not make one. Other stat errors fall through
  // and surface when the lock is taken.
  if (::stat(util::DirPath(path).c_str(), &st) != 0 && errno == ENOENT) return std::optional<nlohmann::json>();

  FileLock lock;
  if (auto err = lock.Acquire(ctx, path + ".lock", /*shared=*/true)) {
    // An ended context comes back bare, so callers can compare the error with the context's own;
    // other lock failures are wrapped with the path.
    if (auto ctx_err = ctx.Err()) return ctx_err;
    return Failure("engine.settings.READ_FAILED", path, err);
  }
  auto members = ReadFile(path);
  if (!members.ok()) return members.error();
  auto it = members->find(name);
  if (it == members->end()) return std::optional<nlohmann::json>();

  nlohmann::json value;
  try {
    value = PlainValue(nlohmann::json::parse(it->second));
  } catch (const nlohmann::json::exception& e) {
    return Failure("engine.settings.PARSE_FAILED", path, errors::New(e.what()));
  }
  // Checked after PlainValue. The INVALID_VALUE error becomes the cause, so a caller can still
  // find it beneath PARSE_FAILED.
  if (auto err = ValidateValue(name, value)) return Failure("engine.settings.PARSE_FAILED", path, err);
  return std::optional<nlohmann::json>(std::move(value));
}

Error Write(const Context& ctx, const std::string& path, const std::string& name,
            const std::optional<nlohmann::json>& value) {
  if (auto err = ValidateName(name)) return err;
  if (value) {
    if (auto err = ValidateValue(name, *value)) return err;
  }
  if (auto err = ctx.Err()) return err;

  // The user's file, found once (its missing folders made): a link to it
  // stays a link, and it keeps its owner and mode.
  auto file = util::UserFile::Open(path, kDirMode);
  if (!file.ok()) return Failure("engine.settings.WRITE_FAILED", path, file.error());

  // Taken after Open because the lock file lies in the folder that Open makes. As a local it stays
  // held through reading, changing and replacing, and is dropped on each way out.
  FileLock lock;
  if (auto err = lock.Acquire(ctx, path + ".lock", /*shared=*/false)) {
    if (auto ctx_err = ctx.Err()) return ctx_err;
    return Failure("engine.settings.WRITE_FAILED", path, err);
  }
  auto members = ReadUserFileMembers(path, *file);
  if (!members.ok()) return members.error();

  if (value) {
    auto encoded = util::EncodeJSON(*value);
    if (!encoded.ok()) return Failure("engine.settings.WRITE_FAILED", path, encoded.error());
    (*members)[name] = *encoded;
  } else {
    // Erasing an absent name does nothing, yet the file is still written again, so a blank file
    // becomes "{}".
    members->erase(name);
  }
  auto data = Encode(*members);
  if (!data.ok()) return Failure("engine.settings.WRITE_FAILED", path, data.error());

  // The last look at the context: the replacement below is not given it and runs to its own end.
  if (auto err = ctx.Err()) return err;
  if (auto err = file->Write(*data, kFileMode)) {
    return Failure("engine.settings.WRITE_FAILED", path, err);
  }
  return nullptr;
}

}  // namespace lumetra::settings
