/*
 * Gives tests a controlled environment variable, a temporary folder, simple file reading and
 * writing, a spdlog output to a file, a fixed time and a hook that remembers its entries.
 * ScopedEnv and TempDir undo their effect in the destructor, so their scope must enclose the code
 * that relies on them.
 */
#pragma once
// Helpers shared by the logging tests.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "quarv-engine/logging/logfile.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/logging/process_output.h"

namespace lumetra::logging::testing {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied at once, since setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    // The C library reads TZ here, so a changed zone takes effect for local times; the destructor
    // does the same after restoring.
    tzset();
  }
  ~ScopedEnv() {
    // A variable that was unset is unset again, not left as an empty string.
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
    tzset();
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumetra-logging-XXXXXX").string();
    // mkdtemp replaces the six X in place, hence the writable string.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A newline at the end adds no empty line: a\nb\n gives two lines.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A spdlog output that writes a Logger's lines unchanged to `file`, as the
// process output does.
inline std::shared_ptr<spdlog::logger> OutputTo(std::shared_ptr<LogFile> file) {
  auto out = std::make_shared<spdlog::logger>("test", internal::NewFileSink(std::move(file)));
  // A new spdlog logger starts at info and would drop debug and trace lines.
  out->set_level(spdlog::level::trace);
  return out;
}

// 14:05:09.812 at +01:00 on 7 March 2025.
inline std::chrono::system_clock::time_point March7() {
  using namespace std::chrono;
  return sys_days{year{2025} / March / 7} + hours{13} + minutes{5} + seconds{9} + milliseconds{812};
}

// Records what it is fired with.
class RecordingHook final : public Hook {
 public:
  explicit RecordingHook(std::vector<Level> levels = {kAllLevels.begin(), kAllLevels.end()}, Error fail = nullptr)
      : levels_(std::move(levels)), fail_(std::move(fail)) {}
  std::vector<Level> Levels() const override { return levels_; }
  Error Fire(const Entry& e) override {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.push_back(e);
    return fail_;
  }
  // Returns a copy made under the lock, so a caller can inspect it while other threads still fire.
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_;
  }

 private:
  std::vector<Level> levels_;
  Error fail_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace lumetra::logging::testing
