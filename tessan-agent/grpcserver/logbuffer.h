#pragma once
// The agent's log entries on their way to its clients: a bounded queue that
// keeps the newest entries, filled by a logger hook without ever waiting, and
// emptied by StreamLogs calls (each entry reaches one of them).
//
// The logger's thread only queues the entry: the conversion to a LogEntry
// happens on the reader's thread. A reader that has emptied the queue waits
// a moment before it asks to be woken, so that a burst of entries (a call
// logs several) wakes it once rather than once per entry.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/targetagentproto/targetagent.pb.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::grpcserver {

inline constexpr size_t kLogBufferSize = 512;

class LogBuffer {
 public:
  explicit LogBuffer(size_t capacity = kLogBufferSize) : capacity_(capacity) {}

  // How long a reader that found the queue empty waits before it asks to be
  // woken by the next entry.
  static constexpr std::chrono::milliseconds kGatherTime{10};

  // Adds an entry; when the queue is full its oldest entry is dropped. An
  // entry put after Close is dropped.
  void Put(logging::Entry entry);
  // The next entry; nullopt once the buffer is closed and empty, or when
  // `stop` returns true (checked whenever Wake is called and on each entry).
  std::optional<::LogEntry> Next(const std::function<bool()>& stop);
  // The oldest queued entry without waiting; nullopt when none is queued.
  std::optional<::LogEntry> TryNext();
  // Wakes every waiting Next so that it checks its stop condition.
  void Wake();
  // Ends the queue for its readers once the entries in it are taken. Once.
  void Close();
  size_t Size() const;

 private:
  // Takes the oldest entry of a queue that has one and converts it once the
  // lock is released.
  ::LogEntry takeFront(std::unique_lock<std::mutex>& lock);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<logging::Entry> q_;
  int waiters_ = 0;  // readers that wait to be woken by an entry
  bool closed_ = false;
};

// Puts every entry the logger emits into the buffer, converted to a LogEntry.
class LogBufferHook final : public logging::Hook {
 public:
  explicit LogBufferHook(std::shared_ptr<LogBuffer> buffer) : Buffer(std::move(buffer)) {}
  std::vector<logging::Level> Levels() const override;
  Error Fire(const logging::Entry& entry) override;
  Error FireOwned(logging::Entry&& entry) override;

  std::shared_ptr<LogBuffer> Buffer;
};

// The process-wide buffer, shared by every role of the program.
const std::shared_ptr<LogBuffer>& ProcessLogBuffer();

}  // namespace lumetra::grpcserver
