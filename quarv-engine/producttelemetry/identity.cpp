// The anonymous user ID and the classification markers of the telemetry
// directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "quarv-engine/producttelemetry/producttelemetry.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/timeutil.h"
#include "quarv-engine/util/uuid.h"

namespace lumetra::producttelemetry {

namespace {

std::mutex& ClassificationMutex() {
  static std::mutex mu;
  return mu;
}

// The home of the user this program acts for, found as every other part
// finds it (under sudo the invoking user's).
Result<std::string> HomeDir() {
  if (auto home = userdirs::UserHomeDir()) return std::move(*home);
  return errors::New("$HOME is not defined");
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// 8-4-4-4-12 hexadecimal digits.
bool IsHyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i : {8u, 13u, 18u, 23u}) {
    if (s[i] != '-') return false;
  }
  return IsHex(s.substr(0, 8)) && IsHex(s.substr(9, 4)) && IsHex(s.substr(14, 4)) && IsHex(s.substr(19, 4)) &&
         IsHex(s.substr(24, 12));
}

bool IsValidUUID(std::string_view s) {
  switch (s.size()) {
    case 32:
      return IsHex(s);
    case 36:
      return IsHyphenated(s);
    case 38:
      return s.front() == '{' && s.back() == '}' && IsHyphenated(s.substr(1, 36));
    case 45: {
      std::string prefix(s.substr(0, 9));
      for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return prefix == "urn:uuid:" && IsHyphenated(s.substr(9));
    }
    default:
      return false;
  }
}

// The ID in the file `file` names: none when there is no file, an error when
// it cannot be read or holds no valid UUID.
Result<std::optional<std::string>> ReadUserID(const util::UserFile& file, const std::string& path) {
  auto content = file.Read(4096);
  if (!content.ok()) return content.error();
  if (!content->exists) return std::optional<std::string>();
  std::string id(util::TrimUnicodeSpace(content->data));
  if (!IsValidUUID(id)) return errors::New("invalid telemetry user ID in " + path);
  return std::optional<std::string>(std::move(id));
}

}  // namespace

Result<std::string> MarkerDirectory() {
#if defined(__APPLE__)
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return util::JoinPath({*home, "Library", "Application Support", "Orvane", "Lumetra"});
#else
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return util::JoinPath({s, "orvane", "lumetra"});
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return util::JoinPath({*home, ".local", "state", "orvane", "lumetra"});
#endif
}

// The folder is the user's: under sudo with their HOME kept, root finds it
// in the invoking user's home. The file is found once, as any other file of
// a user's (no link another user controls is followed, a folder root makes
// there is the user's), and the new ID takes the name only while nothing
// has it, so that the first of several processes doing this wins and the
// others read its ID.
Result<std::string> GetOrCreateUserID(const std::string& dir) {
  const std::string path = util::JoinPath({dir, kUserIDFile});
  auto file = util::UserFile::Open(path, mode_t{0755});
  if (!file.ok()) return file.error();
  auto existing = ReadUserID(*file, path);
  if (!existing.ok()) return existing.error();
  if (*existing) return **existing;

  auto id = util::TryNewUUIDv4();
  if (!id.ok()) return id.error();
  // What first runs killed mid-write left goes first.
  (void)util::SweepDeadTempsAt(file->DirFd(), file->Name());
  const std::optional<util::FileOwner> owner = util::OwnerForNewIn(file->DirFd());
  int owner_errno = 0;
  util::PlaceSteps steps;
  steps.no_replace = true;
  steps.after = [&](std::string_view step, int fd, const std::string&) -> int {
    if (step != "created" || !owner) return 0;
    if (::fchown(fd, owner->uid, owner->gid) == 0) return 0;
    owner_errno = errno;
    return owner_errno;
  };
  const util::PlaceFailure placed = util::ReplaceFileAt(file->DirFd(), file->Name(), *id + "\n", 0600, steps);
  if (!placed) return *id;
  if (placed.err == EEXIST && std::string_view(placed.step) == "rename") {
    // Another process won.
    auto theirs = ReadUserID(*file, path);
    if (!theirs.ok()) return theirs.error();
    if (*theirs) return **theirs;
    return errors::New(path + " was removed while it was being made");
  }
  if (owner_errno != 0) return util::NewSysError("chown", file->ResolvedPath(), owner_errno);
  return util::NewSysError(placed.step, file->ResolvedPath(), placed.err);
}

Error Mark(const std::string& dir, bool internal, bool core_dev) {
  std::lock_guard lock(ClassificationMutex());
  if (!internal && !core_dev) return nullptr;
  const std::string now = util::UTCRFC3339(std::chrono::system_clock::now(), util::SecondFraction::kNanos);
  for (auto [set, name] : {std::pair{internal, kInternalMarkerFile}, std::pair{core_dev, kCoreDevMarkerFile}}) {
    if (!set) continue;
    auto file = util::UserFile::Open(util::JoinPath({dir, name}), mode_t{0755});
    if (!file.ok()) return file.error();
    if (auto err = file->Write(now, 0644)) return err;
  }
  return nullptr;
}

Classification Classify(const std::string& dir, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(ClassificationMutex());
  Classification c;
  auto read = [&](const char* name) -> std::optional<std::string> {
    auto file = util::UserFile::Open(util::JoinPath({dir, name}));
    if (!file.ok()) return std::nullopt;
    auto content = file->Read(4096);
    if (!content.ok() || !content->exists) return std::nullopt;
    return std::move(content->data);
  };
  c.IsOrvaneInternal = read(kInternalMarkerFile).has_value();
  auto text = read(kCoreDevMarkerFile);
  if (text) {
    auto when = util::UTCRFC3339Time::Parse(*text);
    if (when.ok()) c.IsCoreDev = now - when->Time() <= kCoreDevFreshness;
  }
  return c;
}

}  // namespace lumetra::producttelemetry
