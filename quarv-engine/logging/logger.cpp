#include "quarv-engine/logging/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "quarv-engine/logging/process_output.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::logging {

std::string_view LevelString(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::optional<Level> ParseLevelName(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [n, l] : kNames)
    if (n == name) return l;
  return std::nullopt;
}

int ToSpdlogLevel(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal: return spdlog::level::critical;
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

namespace {

Level FromSpdlogLevel(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err: return Level::Error;
    default: return Level::Fatal;
  }
}

// Set while a Logger hands spdlog a line it has formatted itself, so that
// the sinks write it unchanged.
thread_local bool t_preformatted = false;

struct PreformattedScope {
  PreformattedScope() { t_preformatted = true; }
  ~PreformattedScope() { t_preformatted = false; }
};

// The formatter of every sink behind the process output: lines of a Logger
// pass unchanged; text logged directly through spdlog gets the process
// logger's format.
class BridgeFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    if (t_preformatted) {
      dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
      return;
    }
    Entry e;
    e.time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(msg.time);
    e.level = FromSpdlogLevel(msg.level);
    e.message.assign(msg.payload.data(), msg.payload.size());
    std::string text;
    if (ProcessLogger()->GetFormatter()->Format(e, text)) {
      text = e.message + "\n";
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<BridgeFormatter>(); }
};

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::shared_ptr<LogFile> file) : file_(std::move(file)) {
    set_formatter_(std::make_unique<BridgeFormatter>());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (Error err = file_->Write(std::string_view(buf.data(), buf.size()))) {
      std::fprintf(stderr, "Failed to write to log, %s\n", err->Text().c_str());
    }
  }
  void flush_() override {}
  // The process format is the Logger's; spdlog patterns do not apply here.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter> f) override {
    if (dynamic_cast<BridgeFormatter*>(f.get())) formatter_ = std::move(f);
  }

 private:
  std::shared_ptr<LogFile> file_;
};

// Set in a child made by fork(), which has no writer thread: its lines go
// straight to the file. (The process's own spawns exec at once and log
// nothing.)
std::atomic<bool> g_forkedChild{false};

// A sink whose lines a thread of its own writes, so that a task logging
// pays no write to the file: lines wait in one buffer of at most `bound`
// bytes, in the order they were logged, and the writer takes them all with
// one write. A task finding the buffer full waits for the writer (lines are
// never dropped; a log that cannot be written fast enough slows the tasks
// that log, as a direct write would). The writer looks again every
// kLinger while lines keep coming, so a steady stream of lines costs the
// tasks no wake-up (waking the writer costs a task about what the write
// it saves would); a line then reaches the file at most kLinger late. A
// writer that found nothing for kLinger sleeps until the next line.
class QueuedFileSink final : public spdlog::sinks::sink {
 public:
  static constexpr auto kLinger = std::chrono::milliseconds(10);

  QueuedFileSink(std::shared_ptr<LogFile> file, size_t bound)
      : file_(std::move(file)), bound_(std::max<size_t>(bound, 1)) {
    static const bool watched = [] {
      return ::pthread_atfork(nullptr, nullptr, [] { g_forkedChild.store(true, std::memory_order_relaxed); }) == 0;
    }();
    forkWatched_ = watched;
    writer_ = std::thread([this] { Run(); });
  }

  ~QueuedFileSink() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_.format(msg, buf);
    const std::string_view line(buf.data(), buf.size());
    if (InChild()) {
      Write(line);
      return;
    }
    std::unique_lock<std::mutex> lk(mu_);
    // A line longer than the bound goes alone into an empty buffer.
    room_.wait(lk, [&] { return stop_ || pending_.empty() || pending_.size() + line.size() <= bound_; });
    if (stop_) {
      lk.unlock();
      Write(line);
      return;
    }
    const bool halfFull = pending_.size() < bound_ / 2 && pending_.size() + line.size() >= bound_ / 2;
    pending_.append(line);
    ++queued_;
    if (parked_ || halfFull) {
      parked_ = false;
      lk.unlock();
      wake_.notify_one();
    }
  }

  // Returns once every line logged before the call is in the file.
  void flush() override {
    if (InChild()) return;
    std::unique_lock<std::mutex> lk(mu_);
    const uint64_t target = queued_;
    if (written_ >= target) return;
    flushWanted_ = true;
    parked_ = false;
    wake_.notify_one();
    room_.wait(lk, [&] { return written_ >= target || writerGone_; });
  }

  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // The most bytes the buffer held at once.
  size_t HighWater() {
    std::lock_guard<std::mutex> lk(mu_);
    return highWater_;
  }

 private:
  bool InChild() const {
    return forkWatched_ ? g_forkedChild.load(std::memory_order_relaxed) : ::getpid() != owner_;
  }

  void Write(std::string_view text) {
    if (Error err = file_->Write(text)) std::fprintf(stderr, "Failed to write to log, %s\n", err->Text().c_str());
  }

  void Run() {
    std::string batch;
    bool recent = false;  // lines were written within the last linger
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (recent) {
        // Lines keep coming: take what the linger brings in one write,
        // without anyone waking us.
        wake_.wait_for(lk, kLinger, [&] { return stop_ || flushWanted_ || pending_.size() >= bound_ / 2; });
        recent = false;
      }
      while (pending_.empty() && !stop_) {
        parked_ = true;
        wake_.wait(lk, [&] { return !parked_ || stop_; });
        parked_ = false;
      }
      flushWanted_ = false;
      if (pending_.empty()) break;  // stopped, and every line is written
      highWater_ = std::max(highWater_, pending_.size());
      batch.clear();
      batch.swap(pending_);
      const uint64_t taken = queued_;
      lk.unlock();
      room_.notify_all();
      Write(batch);
      lk.lock();
      written_ = taken;
      recent = true;
      room_.notify_all();
    }
    writerGone_ = true;
    room_.notify_all();
  }

  std::shared_ptr<LogFile> file_;
  const size_t bound_;
  const pid_t owner_ = ::getpid();
  bool forkWatched_ = false;
  BridgeFormatter formatter_;
  std::mutex mu_;
  std::condition_variable wake_;  // the writer waits here
  std::condition_variable room_;  // loggers wait for room, flushes for the writer
  std::string pending_;
  uint64_t queued_ = 0;   // lines put in the buffer
  uint64_t written_ = 0;  // of those, lines written to the file
  size_t highWater_ = 0;
  bool parked_ = false;
  bool flushWanted_ = false;
  bool stop_ = false;
  bool writerGone_ = false;
  std::thread writer_;
};

// The one sink of the process output: forwards to a target that can be
// replaced while other tasks log.
class SwitchSink final : public spdlog::sinks::sink {
 public:
  explicit SwitchSink(std::shared_ptr<spdlog::sinks::sink> target) : target_(std::move(target)) {}
  void log(const spdlog::details::log_msg& msg) override { Target()->log(msg); }
  void flush() override { Target()->flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  std::shared_ptr<spdlog::sinks::sink> Target() {
    std::lock_guard<std::mutex> lk(mu_);
    return target_;
  }
  void SetTarget(std::shared_ptr<spdlog::sinks::sink> t) {
    std::lock_guard<std::mutex> lk(mu_);
    target_ = std::move(t);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<spdlog::sinks::sink> target_;
};

struct ProcessOutput {
  std::shared_ptr<SwitchSink> sw;
  std::shared_ptr<spdlog::logger> out;
};

ProcessOutput& TheProcessOutput() {
  static ProcessOutput* po = [] {
    auto* p = new ProcessOutput();  // lives for the whole process
    p->sw = std::make_shared<SwitchSink>(internal::NewFileSink(LogFile::Borrow(STDERR_FILENO, "/dev/stderr")));
    p->out = std::make_shared<spdlog::logger>("", p->sw);
    p->out->set_level(static_cast<spdlog::level::level_enum>(ToSpdlogLevel(Level::Info)));
    spdlog::set_default_logger(p->out);
    return p;
  }();
  return *po;
}

void DefaultExit(int code) {
  if (auto out = spdlog::default_logger()) out->flush();
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace

namespace internal {

std::shared_ptr<spdlog::sinks::sink> NewFileSink(std::shared_ptr<LogFile> file) {
  return std::make_shared<FileSink>(std::move(file));
}

std::shared_ptr<spdlog::sinks::sink> NewQueuedFileSink(std::shared_ptr<LogFile> file, size_t bound) {
  return std::make_shared<QueuedFileSink>(std::move(file), bound);
}

size_t QueuedSinkHighWater(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto* q = dynamic_cast<QueuedFileSink*>(sink.get());
  return q ? q->HighWater() : 0;
}

void SetProcessSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(std::make_unique<BridgeFormatter>());
  auto& po = TheProcessOutput();
  po.sw->SetTarget(std::move(sink));
  if (spdlog::default_logger() != po.out) spdlog::set_default_logger(po.out);
}

}  // namespace internal

std::shared_ptr<Logger> ProcessLogger() {
  static std::shared_ptr<Logger>* l = [] {
    TheProcessOutput();
    return new std::shared_ptr<Logger>(Logger::Create(std::make_shared<TextFormatter>(), Level::Info, nullptr));
  }();
  return *l;
}

std::shared_ptr<spdlog::logger> SnapshotProcessOutput() {
  auto& po = TheProcessOutput();
  auto current = spdlog::default_logger();
  std::vector<spdlog::sink_ptr> sinks;
  for (const auto& s : current->sinks()) {
    if (s == po.sw) {
      sinks.push_back(po.sw->Target());
    } else {
      sinks.push_back(s);
    }
  }
  auto out = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  out->set_level(spdlog::level::trace);
  return out;
}

// --- Logger ---------------------------------------------------------------

Logger::Logger(std::shared_ptr<const Formatter> formatter, Level level, std::shared_ptr<spdlog::logger> output)
    : level_(static_cast<uint32_t>(level)),
      formatter_(std::move(formatter)),
      output_(std::move(output)),
      exit_(DefaultExit) {}

std::shared_ptr<Logger> Logger::Create(std::shared_ptr<const Formatter> formatter, Level level,
                                       std::shared_ptr<spdlog::logger> output) {
  if (!formatter) formatter = std::make_shared<TextFormatter>();
  return std::shared_ptr<Logger>(new Logger(std::move(formatter), level, std::move(output)));
}

void Logger::SetLevel(Level level) { level_.store(static_cast<uint32_t>(level)); }

std::shared_ptr<const Formatter> Logger::GetFormatter() const {
  std::lock_guard<std::mutex> lk(mu_);
  return formatter_;
}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  if (!formatter) return;
  std::lock_guard<std::mutex> lk(mu_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<spdlog::logger> Logger::GetOutput() const {
  std::lock_guard<std::mutex> lk(mu_);
  return output_ ? output_ : spdlog::default_logger();
}

void Logger::SetOutput(std::shared_ptr<spdlog::logger> output) {
  std::lock_guard<std::mutex> lk(mu_);
  output_ = std::move(output);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  if (!hook) return;
  HookSlot slot{hook, 0};
  for (Level l : hook->Levels()) {
    if (static_cast<uint32_t>(l) < 32) slot.levels |= 1u << static_cast<uint32_t>(l);
  }
  std::lock_guard<std::mutex> lk(mu_);
  auto next = std::make_shared<Hooks>(hooks_ ? *hooks_ : Hooks{});
  next->push_back(std::move(slot));
  hooks_ = std::move(next);
}

void Logger::SetTextMask(std::function<std::string(std::string)> mask) {
  auto next = mask ? std::make_shared<const std::function<std::string(std::string)>>(std::move(mask)) : nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  mask_ = std::move(next);
}

namespace {

void MaskValue(FieldValue& v, const std::function<std::string(std::string)>& mask) {
  if (v.is_string()) {
    v = mask(v.get<std::string>());
  } else if (v.is_structured()) {
    for (auto& item : v) MaskValue(item, mask);
  }
}

}  // namespace

void Logger::SetExitFunc(std::function<void(int)> exit_func) {
  std::lock_guard<std::mutex> lk(mu_);
  exit_ = exit_func ? std::move(exit_func) : std::function<void(int)>(DefaultExit);
}

void Logger::Exit(int code) const {
  std::function<void(int)> f;
  {
    std::lock_guard<std::mutex> lk(mu_);
    f = exit_;
  }
  f(code);
}

FieldLogger Logger::WithField(std::string key, FieldValue value) const {
  Fields f;
  f.emplace(std::move(key), std::move(value));
  return FieldLogger(shared_from_this(), std::move(f));
}

FieldLogger Logger::WithFields(const Fields& fields) const { return FieldLogger(shared_from_this(), fields); }

FieldLogger Logger::WithFields(Fields&& fields) const { return FieldLogger(shared_from_this(), std::move(fields)); }

FieldLogger Logger::WithError(const lumetra::Error& err) const { return FieldLogger(shared_from_this(), {}).WithError(err); }

void Logger::Log(Level level, std::string_view msg) const { LogEntry(level, msg, Fields{}); }

void Logger::LogEntry(Level level, std::string_view msg, const Fields& data) const {
  if (!IsLevelEnabled(level)) return;
  LogEntry(level, msg, Fields(data));
}

void Logger::LogEntry(Level level, std::string_view msg, Fields&& data) const {
  if (!IsLevelEnabled(level)) return;
  Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = level;
  e.message.assign(msg);
  e.data = std::move(data);
  emit(e);
}

namespace {
// The entries this thread holds back; null when it holds none back.
thread_local HeldEntries* t_held = nullptr;
}  // namespace

HeldEntries::HeldEntries() {
  if (t_held) return;
  owner_ = true;
  t_held = this;
}

HeldEntries::~HeldEntries() {
  if (owner_ && t_held == this) EmitHeldEntries();
}

void EmitHeldEntries() {
  HeldEntries* h = t_held;
  if (!h) return;
  // Whatever the held entries' hooks log is emitted at once.
  t_held = nullptr;
  for (auto& held : h->held_) held.logger->emitNow(held.entry);
  h->held_.clear();
}

void Logger::emit(Entry& e) const {
  if (t_held) {
    if (e.level >= Level::Info) {
      t_held->held_.push_back({shared_from_this(), std::move(e)});
      return;
    }
    EmitHeldEntries();
  }
  emitNow(e);
}

void Logger::emitNow(Entry& e) const {
  std::shared_ptr<const Hooks> hooks;
  std::shared_ptr<const Formatter> formatter;
  std::shared_ptr<spdlog::logger> out;
  std::shared_ptr<const std::function<std::string(std::string)>> mask;
  {
    std::lock_guard<std::mutex> lk(mu_);
    hooks = hooks_;
    formatter = formatter_;
    out = output_;
    mask = mask_;
  }
  if (!out) out = spdlog::default_logger();
  if (mask) {
    e.message = (*mask)(std::move(e.message));
    for (auto& [key, value] : e.data) MaskValue(value, *mask);
  }

  // The line is made before the hooks fire, so that the last hook of the
  // entry's level can have the entry itself rather than a copy.
  const auto time = e.time;
  const Level level = e.level;
  std::string line;
  lumetra::Error formatErr = formatter->Format(e, line);
  if (hooks) {
    const uint32_t bit = 1u << static_cast<uint32_t>(level);
    const HookSlot* last = nullptr;
    for (const auto& slot : *hooks) {
      if ((slot.levels & bit) != 0) last = &slot;
    }
    for (const auto& slot : *hooks) {
      if ((slot.levels & bit) == 0) continue;
      lumetra::Error err = &slot == last ? slot.hook->FireOwned(std::move(e)) : slot.hook->Fire(e);
      if (err) std::fprintf(stderr, "Failed to fire hook: %s\n", err->Text().c_str());
    }
  }
  if (formatErr) {
    std::fprintf(stderr, "Failed to obtain reader, %s\n", formatErr->Text().c_str());
    return;
  }
  PreformattedScope scope;
  out->log(std::chrono::time_point_cast<spdlog::log_clock::duration>(time), spdlog::source_loc{},
           static_cast<spdlog::level::level_enum>(ToSpdlogLevel(level)), spdlog::string_view_t(line));
}

// --- FieldLogger ----------------------------------------------------------

namespace {

const Fields& NoFields() {
  static const Fields* none = new Fields();
  return *none;
}

}  // namespace

FieldLogger::FieldLogger(std::shared_ptr<const Logger> logger, Fields data)
    : logger_(std::move(logger)), data_(data.empty() ? nullptr : std::make_shared<Fields>(std::move(data))) {}

FieldLogger::FieldLogger(std::shared_ptr<const Logger> logger, std::shared_ptr<Fields> data, Shared)
    : logger_(std::move(logger)), data_(std::move(data)) {}

const Fields& FieldLogger::Data() const { return data_ ? *data_ : NoFields(); }

FieldLogger FieldLogger::WithField(std::string key, FieldValue value) const {
  auto f = std::make_shared<Fields>(Data());
  (*f)[std::move(key)] = std::move(value);
  return FieldLogger(logger_, std::move(f), Shared{});
}

FieldLogger FieldLogger::WithFields(const Fields& fields) const {
  if (fields.empty()) return *this;
  auto f = std::make_shared<Fields>(Data());
  for (const auto& [k, v] : fields) (*f)[k] = v;
  return FieldLogger(logger_, std::move(f), Shared{});
}

FieldLogger FieldLogger::WithFields(Fields&& fields) const {
  if (fields.empty()) return *this;
  if (!data_) return FieldLogger(logger_, std::make_shared<Fields>(std::move(fields)), Shared{});
  auto f = std::make_shared<Fields>(*data_);
  for (auto& [k, v] : fields) (*f)[k] = std::move(v);
  return FieldLogger(logger_, std::move(f), Shared{});
}

FieldLogger FieldLogger::WithError(const lumetra::Error& err) const {
  return WithField("error", err ? FieldValue(err->Text()) : FieldValue(nullptr));
}

void FieldLogger::Log(Level level, std::string_view msg) const& { logger_->LogEntry(level, msg, Data()); }

void FieldLogger::Log(Level level, std::string_view msg) && {
  if (!logger_->IsLevelEnabled(level)) return;
  if (data_ && data_.use_count() == 1) {
    // No copy of this logger is left to read the fields: they go to the
    // entry as they are.
    std::atomic_thread_fence(std::memory_order_acquire);
    logger_->LogEntry(level, msg, std::move(*data_));
    data_.reset();
    return;
  }
  logger_->LogEntry(level, msg, Data());
}

bool FieldLogger::IsLevelEnabled(Level level) const { return logger_->IsLevelEnabled(level); }

void FieldLogger::Exit(int code) const { logger_->Exit(code); }

// --- TextFormatter --------------------------------------------------------

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void AppendValue(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out += text;
  }
}

}  // namespace

Error TextFormatter::Format(const Entry& entry, std::string& out) const {
  out.reserve(out.size() + 160 + entry.message.size() + 48 * entry.data.size());
  out += "time=\"";
  out += util::LocalRFC3339(entry.time, util::SecondFraction::kMillis);
  out += "\" level=";
  out += LevelString(entry.level);
  out += " msg=";
  AppendValue(out, entry.message);
  for (const auto& [k, v] : entry.data) {
    out += ' ';
    AppendValue(out, k);
    out += '=';
    if (v.is_string()) {
      AppendValue(out, v.get_ref<const std::string&>());
    } else if (v.is_null()) {
      out += "<nil>";
    } else {
      AppendValue(out, v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
  }
  out += '\n';
  return nullptr;
}

}  // namespace lumetra::logging
