/*
 * Writes text, JSON and CSV files, checks and creates directories, cleans Windows paths, and hands
 * out IDs and shared strings by name. The three writers build their full text in memory and pass
 * it to one function that replaces the target file. Failures of system calls become exceptions
 * whose message names the path and which carry the error code, so callers can tell a missing file
 * from other causes.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "quarv-engine/util/fd/rename.h"
#include "zindle-helper/utils/utils.h"

namespace zindle::utils {
namespace {

using common::Error;

// Must be called right after the failing call, before anything else can overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// Writes the whole text to a temporary file next to the target and renames it
// over the target, so an interrupted write never leaves a truncated file.
void writeAtomically(const std::string& fileName, std::string_view text) {
  const lumetra::util::PlaceFailure failed = lumetra::util::ReplaceFile(fileName, text, 0644);
  if (!failed) return;
  // The failure brings its own error number along, so errno is not consulted here.
  const std::error_code ec(failed.err, std::generic_category());
  throw Error(std::string(failed.step) + " " + fileName + ": " + ec.message(), ec);
}

bool beginsWithSpace(const std::string& f) {
  if (f.empty()) return false;
  switch (f[0]) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return true;
    default: break;
  }
  return f.size() >= 2 && static_cast<unsigned char>(f[0]) == 0xC2 &&
         (static_cast<unsigned char>(f[1]) == 0x85 || static_cast<unsigned char>(f[1]) == 0xA0);
}

bool fieldNeedsQuotes(const std::string& f) {
  if (f.empty()) return false;
  // A field consisting of just \. is quoted because PostgreSQL's COPY can take it for the end of
  // the data.
  if (f == "\\.") return true;
  return f.find_first_of(",\"\r\n") != std::string::npos || beginsWithSpace(f);
}

struct stat statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    auto ec = lastError();
    // ENOTDIR arises when a parent in the path is a plain file, as in f/x with f a file. It is
    // reported under the same code as a missing path, while the message keeps the system's own
    // text.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      throw Error("path does not exist: " + path + ": " + ec.message(),
                  std::make_error_code(std::errc::no_such_file_or_directory));
    throw Error("cannot stat path " + path + ": " + ec.message(), ec);
  }
  return st;
}

}  // namespace

// Quotes a field only when it needs it and doubles the quotes inside: say "hi" becomes "say
// ""hi""". The record ends with a bare line feed on every platform.
std::string EncodeCSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    const std::string& f = fields[i];
    if (!fieldNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
  return out;
}

// The ordered JSON type keeps keys in the order of insertion, so the output is stable for the same
// input.
void WriteToJSONFile(const std::string& fileName, const nlohmann::ordered_json& value) {
  // Invalid UTF-8 in texts from the capture becomes U+FFFD instead of failing.
  std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.push_back('\n');
  writeAtomically(fileName, text);
}

void WriteCSVToFile(const std::string& fileName, const std::vector<std::vector<std::string>>& rows) {
  std::string text;
  for (const auto& row : rows) text += EncodeCSVRecord(row);
  writeAtomically(fileName, text);
}

void WriteToFile(const std::string& fileName, std::string_view text) { writeAtomically(fileName, text); }

// Works on the text alone and never looks at the disk. In C:/a/b/../c the volume is C:, the parts
// grow to a, b, then ".." removes b, and the result is C:\a\c.
std::string CleanOSPath(std::string_view input) {
  std::string path(input);
  for (char& c : path)
    if (c == '/') c = '\\';
  // Volume name: a drive letter and colon, or a \\server\share prefix.
  std::string volume;
  std::size_t pos = 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    volume = path.substr(0, 2);
    pos = 2;
  } else if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    std::size_t server = path.find('\\', 2);
    // Server and share must both be non-empty to form a volume. Otherwise the path is treated as
    // merely rooted: \\server alone becomes \server.
    if (server != std::string::npos && server > 2) {
      std::size_t share = path.find('\\', server + 1);
      if (share == std::string::npos) share = path.size();
      if (share > server + 1) {
        volume = path.substr(0, share);
        pos = share;
      }
    }
  }
  std::string rest = path.substr(pos);
  bool rooted = !rest.empty() && rest[0] == '\\';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound includes rest.size(), and j + 1 then moves i beyond it, so the last element is
  // handled and the loop ends.
  while (i <= rest.size()) {
    std::size_t j = rest.find('\\', i);
    if (j == std::string::npos) j = rest.size();
    std::string elem = rest.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it. At the start of a relative path it is kept, as in
      // ..\..\x; below a root there is nothing above, so it is dropped.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
      continue;
    }
    parts.push_back(elem);
  }
  std::string joined;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) joined.push_back('\\');
    joined += parts[k];
  }
  if (rooted) return volume + "\\" + joined;
  // An empty relative path means the current directory, also on a drive: C: becomes C:. with the
  // dot.
  if (joined.empty()) joined = ".";
  return volume + joined;
}

// Creates one level after the other: for a/b/c first a, then a/b, then a/b/c. Levels made before a
// failure stay in place.
void CreateDirs(const std::string& path) {
  std::filesystem::path target(path);
  std::filesystem::path current;
  for (const auto& part : target) {
    current /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(current.c_str(), 0755) == 0) continue;
    auto ec = lastError();
    struct stat st {};
    // An existing directory is fine, also through a symbolic link, because stat follows links.
    // Relying on the mkdir result instead of checking beforehand also copes with another process
    // creating the directory at the same time.
    if (ec == std::errc::file_exists && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (ec == std::errc::file_exists) ec = std::make_error_code(std::errc::not_a_directory);
    throw Error("mkdir " + current.string() + ": " + ec.message(), ec);
  }
}

void DirExists(const std::string& path) {
  struct stat st = statPath(path);
  if (!S_ISDIR(st.st_mode)) throw Error("path is not a directory: " + path);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    auto ec = lastError();
    throw Error("directory not readable: " + path + ": " + ec.message(), ec);
  }
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero before the loop.
  errno = 0;
  while (::readdir(d) != nullptr) {
  }
  // The error is read before closedir, which may change errno.
  auto ec = lastError();
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) throw Error("directory not readable: " + path + ": " + ec.message(), ec);
}

void FileExists(const std::string& path) {
  struct stat st = statPath(path);
  if (!S_ISREG(st.st_mode)) throw Error("path is not a regular file: " + path);
  // Opening the file is the actual test for read permission; nothing is read from it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto ec = lastError();
    throw Error("file is not readable: " + path + ": " + ec.message(), ec);
  }
  ::close(fd);
}

std::int64_t NameIDAllocator::GetID(const std::string& name) {
  // Inserts only when the name is new, so a repeated name gets its first ID and uses up no number.
  auto [it, inserted] = allocatedIDs_.try_emplace(name, nextID_);
  if (inserted) ++nextID_;
  return it->second;
}

std::shared_ptr<const std::string> UniqueStringRegistry::GetString(const std::string& s) {
  // A new key starts with a null pointer, which is filled once. The registry keeps its own
  // reference, so a string lives at least as long as its entry.
  auto& slot = strings_[s];
  if (!slot) slot = std::make_shared<const std::string>(s);
  return slot;
}

}  // namespace zindle::utils
