#pragma once
// The structured, levelled logger of the host programs.
//
// An entry is a message with a level, a time and named fields. A Logger
// decides by its level whether an entry is emitted, passes it to the hooks
// registered for that level, formats it with its Formatter and writes the
// text to its output, an spdlog logger. The process logger (ProcessLogger)
// writes through spdlog's default logger, so that text logged directly
// through spdlog and entries of this logger come out alike.
//
//   auto log = logging::ProcessLogger()->WithField("runID", id);
//   log.Info("run started");
//   log.WithError(err).Warnf("retrying in {} s", delay);

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarv-engine/errors/errors.h"

namespace spdlog {
class logger;
}

namespace lumetra::logging {

// Seven levels; a logger set to a level emits entries of that level and of
// every lower number.
enum class Level : uint32_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

inline constexpr std::array<Level, 7> kAllLevels = {Level::Panic, Level::Fatal, Level::Error, Level::Warn,
                                                    Level::Info,  Level::Debug, Level::Trace};

// The written name of a level: "panic", "fatal", "error", "warning", "info",
// "debug", "trace"; "unknown" for any other number.
std::string_view LevelString(Level level);

// The level of a configuration name: "panic", "fatal", "error", "warn",
// "info", "debug" or "trace", exactly as written.
std::optional<Level> ParseLevelName(std::string_view name);

// Field values are JSON values; records pass their JSON form.
using FieldValue = nlohmann::ordered_json;
using Fields = std::map<std::string, FieldValue>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields data;
};

// Turns an entry into the bytes written for it (with its line end).
class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the entry's text to `out`; on failure nothing is appended.
  virtual Error Format(const Entry& entry, std::string& out) const = 0;
};

// Sees every emitted entry of the levels it names, before it is written.
class Hook {
 public:
  virtual ~Hook() = default;
  // Read once, when the hook is added to a logger.
  virtual std::vector<Level> Levels() const = 0;
  virtual Error Fire(const Entry& entry) = 0;
  // The same, for an entry that the logger needs no more (it goes to the
  // last hook of its level), which a hook that keeps entries may keep
  // without copying it.
  virtual Error FireOwned(Entry&& entry) { return Fire(entry); }
};

// Thrown after an entry was logged at panic level.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Logger;
class FieldLogger;

// The logging calls shared by Logger and FieldLogger. On a temporary
// (`log.WithField(k, v).Info(...)`) the calls hand the logger's fields to
// the entry instead of copying them.
template <typename Self>
class LevelMethods {
 public:
  void Trace(std::string_view msg) const& { self().Log(Level::Trace, msg); }
  void Trace(std::string_view msg) && { moved().Log(Level::Trace, msg); }
  void Debug(std::string_view msg) const& { self().Log(Level::Debug, msg); }
  void Debug(std::string_view msg) && { moved().Log(Level::Debug, msg); }
  void Info(std::string_view msg) const& { self().Log(Level::Info, msg); }
  void Info(std::string_view msg) && { moved().Log(Level::Info, msg); }
  void Warn(std::string_view msg) const& { self().Log(Level::Warn, msg); }
  void Warn(std::string_view msg) && { moved().Log(Level::Warn, msg); }
  void Error(std::string_view msg) const& { self().Log(Level::Error, msg); }
  void Error(std::string_view msg) && { moved().Log(Level::Error, msg); }
  // Logs, then ends the process with exit code 1 (whatever the level).
  void Fatal(std::string_view msg) const {
    self().Log(Level::Fatal, msg);
    self().Exit(1);
  }
  // Logs, then throws PanicError (whatever the level).
  void Panic(std::string_view msg) const {
    self().Log(Level::Panic, msg);
    throw PanicError(std::string(msg));
  }

  template <typename... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... args) const& {
    logf(self(), Level::Trace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... args) && {
    logf(moved(), Level::Trace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const& {
    logf(self(), Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) && {
    logf(moved(), Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const& {
    logf(self(), Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) && {
    logf(moved(), Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const& {
    logf(self(), Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) && {
    logf(moved(), Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const& {
    logf(self(), Level::Error, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) && {
    logf(moved(), Level::Error, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Fatalf(fmt::format_string<Args...> f, Args&&... args) const {
    Fatal(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Panicf(fmt::format_string<Args...> f, Args&&... args) const {
    Panic(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
  Self&& moved() { return static_cast<Self&&>(*this); }
  template <typename S, typename... Args>
  static void logf(S&& s, Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!s.IsLevelEnabled(level)) return;
    std::forward<S>(s).Log(level, fmt::format(f, std::forward<Args>(args)...));
  }
};

// A logger with fields that every entry it logs carries. Cheap to copy:
// copies share their fields, which never change.
class FieldLogger : public LevelMethods<FieldLogger> {
 public:
  FieldLogger(std::shared_ptr<const Logger> logger, Fields data);

  FieldLogger WithField(std::string key, FieldValue value) const;
  FieldLogger WithFields(const Fields& fields) const;
  FieldLogger WithFields(Fields&& fields) const;
  // The field "error" with the error's text (null for no error).
  FieldLogger WithError(const lumetra::Error& err) const;

  void Log(Level level, std::string_view msg) const&;
  // The same, handing this logger's fields to the entry when no copy of it
  // shares them.
  void Log(Level level, std::string_view msg) &&;
  bool IsLevelEnabled(Level level) const;
  void Exit(int code) const;

  const Fields& Data() const;
  const std::shared_ptr<const Logger>& GetLogger() const { return logger_; }

 private:
  struct Shared {};
  FieldLogger(std::shared_ptr<const Logger> logger, std::shared_ptr<Fields> data, Shared);

  std::shared_ptr<const Logger> logger_;
  // Null for none. Never changed once shared.
  std::shared_ptr<Fields> data_;
};

class Logger : public LevelMethods<Logger>, public std::enable_shared_from_this<Logger> {
 public:
  // `output` null means spdlog's default logger at the time of each entry.
  static std::shared_ptr<Logger> Create(std::shared_ptr<const Formatter> formatter, Level level,
                                        std::shared_ptr<spdlog::logger> output);

  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  // Atomic; takes effect for the next entry.
  void SetLevel(Level level);
  bool IsLevelEnabled(Level level) const { return static_cast<uint32_t>(level) <= level_.load(); }

  std::shared_ptr<const Formatter> GetFormatter() const;
  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<spdlog::logger> GetOutput() const;
  void SetOutput(std::shared_ptr<spdlog::logger> output);
  void AddHook(std::shared_ptr<Hook> hook);
  // Applied to every entry's message and to every text among its field
  // values (keys stay) before the entry is formatted or any hook sees it,
  // so that the output and every hook get the same masked entry. Null for
  // none.
  void SetTextMask(std::function<std::string(std::string)> mask);
  // What Fatal calls after logging; std::exit by default.
  void SetExitFunc(std::function<void(int)> exit_func);

  FieldLogger WithField(std::string key, FieldValue value) const;
  FieldLogger WithFields(const Fields& fields) const;
  FieldLogger WithFields(Fields&& fields) const;
  FieldLogger WithError(const lumetra::Error& err) const;

  void Log(Level level, std::string_view msg) const;
  void LogEntry(Level level, std::string_view msg, const Fields& data) const;
  void LogEntry(Level level, std::string_view msg, Fields&& data) const;
  void Exit(int code) const;

 private:
  Logger(std::shared_ptr<const Formatter> formatter, Level level, std::shared_ptr<spdlog::logger> output);
  friend class FieldLogger;

  // A hook with the levels it named when it was added, one bit each.
  struct HookSlot {
    std::shared_ptr<Hook> hook;
    uint32_t levels = 0;
  };
  using Hooks = std::vector<HookSlot>;

  friend class HeldEntries;
  friend void EmitHeldEntries();

  void emit(Entry& e) const;
  void emitNow(Entry& e) const;

  std::atomic<uint32_t> level_;
  mutable std::mutex mu_;
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<spdlog::logger> output_;
  // Replaced, never changed, when a hook is added: an entry takes the list
  // as it stands without copying it.
  std::shared_ptr<const Hooks> hooks_;
  std::shared_ptr<const std::function<std::string(std::string)>> mask_;
  std::function<void(int)> exit_;
};

// Holds back the info, debug and trace entries that loggers emit on this
// thread, from its making until EmitHeldEntries() or its end, and then emits
// them in their order, with their own times. For a short stretch whose time
// counts and which has better to do than write its log: a process start
// between its call's arrival and its request to the controller, which makes
// the workload while the start's lines are written. A warning or worse ends
// the holding: it is emitted at once, after what was held. Other threads'
// entries are never held. One thread holds at most one set: a second
// HeldEntries on the thread holds nothing itself.
class HeldEntries {
 public:
  HeldEntries();
  ~HeldEntries();
  HeldEntries(const HeldEntries&) = delete;
  HeldEntries& operator=(const HeldEntries&) = delete;

 private:
  struct Held {
    std::shared_ptr<const Logger> logger;
    Entry entry;
  };
  friend class Logger;
  friend void EmitHeldEntries();
  std::vector<Held> held_;
  bool owner_ = false;
};

// Emits what this thread holds back, in order, and stops holding back; does
// nothing on a thread that holds nothing back.
void EmitHeldEntries();

// The text format of the process logger, one entry per line:
//   time="2025-03-07T14:05:09.812+01:00" level=info msg="run started" runID=abc
// Fields follow in name order; values that are not plain words are quoted.
class TextFormatter final : public Formatter {
 public:
  Error Format(const Entry& entry, std::string& out) const override;
};

// The process-wide logger: text format, level info, written to standard
// error through spdlog's default logger until given another output.
std::shared_ptr<Logger> ProcessLogger();

// A new spdlog logger writing where the process logger writes now; later
// changes of the process output do not reach it.
std::shared_ptr<spdlog::logger> SnapshotProcessOutput();

// The spdlog level that carries a level of this logger.
int ToSpdlogLevel(Level level);

}  // namespace lumetra::logging
