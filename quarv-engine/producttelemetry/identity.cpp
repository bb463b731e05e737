// The anonymous user ID and the classification markers of the telemetry
// directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "quarv-engine/producttelemetry/producttelemetry.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/timeutil.h"
#include "quarv-engine/util/uuid.h"

namespace lumetra::producttelemetry {

namespace {

std::mutex& ClassificationMutex() {
  static std::mutex mu;
  return mu;
}

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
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

Result<std::string> ReadUserID(const std::string& path) {
  auto data = util::ReadSmallFile(path, 4096);
  if (!data.ok()) return data.error();
  const std::string id(util::TrimUnicodeSpace(*data));
  if (!IsValidUUID(id)) return errors::New("invalid telemetry user ID in " + path);
  return id;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = util::RetryOnEINTR([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      return errors::New(util::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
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

Result<std::string> GetOrCreateUserID(const std::string& dir) {
  const std::string path = util::JoinPath({dir, kUserIDFile});
  auto existing = ReadUserID(path);
  if (existing.ok()) return existing;
  if (!util::IsNotExist(existing.error())) return existing.error();

  if (auto err = util::MkdirAll(dir, 0755)) return err;
  std::string tmpl = util::JoinPath({dir, ".telemetry-user-id-XXXXXX"});
  int fd = ::mkstemp(tmpl.data());  // 0600
  if (fd < 0) return util::NewSysError("open", tmpl, errno);
  struct RemoveTmp {
    std::string path;
    ~RemoveTmp() { ::unlink(path.c_str()); }
  } remove_tmp{tmpl};

  auto id = util::TryNewUUIDv4();
  if (!id.ok()) {
    ::close(fd);
    return id.error();
  }
  Error write_err = WriteAll(fd, *id + "\n");
  Error close_err = ::close(fd) == 0 ? nullptr : errors::New(util::ErrnoText(errno));
  if (write_err || close_err) {
    return errors::Join({write_err ? errors::Wrap("write " + tmpl, write_err) : nullptr,
                         close_err ? errors::Wrap("close " + tmpl, close_err) : nullptr});
  }
  if (::link(tmpl.c_str(), path.c_str()) == 0) return *id;
  if (errno == EEXIST) return ReadUserID(path);  // another process won
  const int e = errno;
  return errors::New("link " + tmpl + " " + path + ": " + util::ErrnoText(e));
}

Error Mark(const std::string& dir, bool internal, bool core_dev) {
  std::lock_guard lock(ClassificationMutex());
  if (!internal && !core_dev) return nullptr;
  if (auto err = util::MkdirAll(dir, 0755)) return err;
  const std::string now = util::UTCRFC3339(std::chrono::system_clock::now(), util::SecondFraction::kNanos);
  for (auto [set, name] : {std::pair{internal, kInternalMarkerFile}, std::pair{core_dev, kCoreDevMarkerFile}}) {
    if (!set) continue;
    const std::string path = util::JoinPath({dir, name});
    if (auto err = util::WriteFileBytes(path, now, 0644)) return err;
  }
  return nullptr;
}

Classification Classify(const std::string& dir, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(ClassificationMutex());
  Classification c;
  c.IsOrvaneInternal = util::ReadSmallFile(util::JoinPath({dir, kInternalMarkerFile}), 4096).ok();
  auto text = util::ReadSmallFile(util::JoinPath({dir, kCoreDevMarkerFile}), 4096);
  if (text.ok()) {
    auto when = util::UTCRFC3339Time::Parse(*text);
    if (when.ok()) c.IsCoreDev = now - when->Time() <= kCoreDevFreshness;
  }
  return c;
}

}  // namespace lumetra::producttelemetry
