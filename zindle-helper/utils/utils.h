#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zindle-helper/common/common.h"

namespace zindle::utils {

// Splits a workload command line into the resolved program path followed by
// its arguments. Throws common::Error; a missing program file gives an error
// whose IsNotExist() is true.
std::vector<std::string> ParseCommandLine(std::string_view commandLine);

// Searches the directories of PATH for an executable regular file of that
// name; throws common::Error "executable not found: ..." otherwise.
std::string LookPath(const std::string& name);

// The text without its leading and trailing white space (ASCII and the UTF-8
// forms of U+0085 and U+00A0).
std::string_view TrimSpace(std::string_view s);

// Writers. Each creates the file with mode 0644 through a temporary name in the
// same directory and renames it into place, so readers see a complete file or
// the previous one. Failures throw common::Error.
void WriteToJSONFile(const std::string& fileName, const nlohmann::ordered_json& value);
void WriteCSVToFile(const std::string& fileName, const std::vector<std::vector<std::string>>& rows);
void WriteToFile(const std::string& fileName, std::string_view text);

// CSV encoding of one record (comma separated, LF terminated, quoted where needed).
std::string EncodeCSVRecord(const std::vector<std::string>& fields);

// Windows lexical path cleaning with "\" as separator.
std::string CleanOSPath(std::string_view path);

// Creates the directory and its missing parents with rwxr-xr-x; an existing
// directory is fine. Throws common::Error.
void CreateDirs(const std::string& path);

// Path checks; throw common::Error describing the problem.
void DirExists(const std::string& path);
void FileExists(const std::string& path);

// Prints a dot per interval on an output stream (standard output by default),
// breaking lines after lineLength dots, until stopped.
class ProgressIndicator {
public:
  ProgressIndicator(std::chrono::milliseconds interval, int lineLength, std::ostream* out = nullptr);
  ~ProgressIndicator();
  ProgressIndicator(const ProgressIndicator&) = delete;
  ProgressIndicator& operator=(const ProgressIndicator&) = delete;

  void Start();
  void Stop();
  std::int64_t Count() const;

private:
  void tick();

  std::chrono::milliseconds interval_;
  int lineLength_;
  std::ostream* out_;
  std::mutex opMtx_;        // serialises Start and Stop
  mutable std::mutex mtx_;  // guards stopRequested_ for the ticking thread
  std::condition_variable stopCv_;
  bool stopRequested_ = false;
  bool started_ = false;
  std::thread worker_;
  mutable std::mutex countMtx_;
  std::int64_t count_ = 0;
};

std::unique_ptr<ProgressIndicator> NewProgressIndicator(std::chrono::milliseconds interval, int lineLength);

// Hands out small integer ids in the order names are first met.
class NameIDAllocator {
public:
  explicit NameIDAllocator(std::int64_t firstID = 0) : nextID_(firstID) {}
  std::int64_t GetID(const std::string& name);
  bool Has(const std::string& name) const { return allocatedIDs_.count(name) != 0; }

private:
  std::unordered_map<std::string, std::int64_t> allocatedIDs_;
  std::int64_t nextID_;
};

inline NameIDAllocator NewNameIDAllocator(std::int64_t firstID) { return NameIDAllocator(firstID); }

// Keeps one shared copy of each distinct text.
class UniqueStringRegistry {
public:
  std::shared_ptr<const std::string> GetString(const std::string& s);

private:
  std::unordered_map<std::string, std::shared_ptr<const std::string>> strings_;
};

}  // namespace zindle::utils
