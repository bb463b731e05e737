#include "tessan-agent/grpcserver/logbuffer.h"

#include "tessan-agent/conversion/conversion.h"

namespace lumetra::grpcserver {

void LogBuffer::Put(logging::Entry entry) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_ || capacity_ == 0) return;
  // A dropped entry is freed outside the lock.
  std::optional<logging::Entry> dropped;
  while (q_.size() >= capacity_) {
    dropped = std::move(q_.front());
    q_.pop_front();
  }
  q_.push_back(std::move(entry));
  bool wake = waiters_ > 0;
  lock.unlock();
  if (wake) cv_.notify_one();
}

std::optional<::LogEntry> LogBuffer::Next(const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  bool gathered = false;
  for (;;) {
    if (stop && stop()) return std::nullopt;
    if (!q_.empty()) return takeFront(lock);
    if (closed_) return std::nullopt;
    if (!gathered) {
      // Entries that come meanwhile wait for the reader (Wake and Close
      // still end this at once).
      gathered = true;
      cv_.wait_for(lock, kGatherTime);
      continue;
    }
    ++waiters_;
    cv_.wait(lock);
    --waiters_;
    gathered = false;
  }
}

std::optional<::LogEntry> LogBuffer::TryNext() {
  std::unique_lock<std::mutex> lock(mu_);
  if (q_.empty()) return std::nullopt;
  return takeFront(lock);
}

::LogEntry LogBuffer::takeFront(std::unique_lock<std::mutex>& lock) {
  logging::Entry e = std::move(q_.front());
  q_.pop_front();
  lock.unlock();
  return conversion::ProtoFromLogEntry(e);
}

void LogBuffer::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void LogBuffer::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t LogBuffer::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return q_.size();
}

std::vector<logging::Level> LogBufferHook::Levels() const {
  return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
}

Error LogBufferHook::Fire(const logging::Entry& entry) {
  if (Buffer) Buffer->Put(entry);
  return nullptr;
}

Error LogBufferHook::FireOwned(logging::Entry&& entry) {
  if (Buffer) Buffer->Put(std::move(entry));
  return nullptr;
}

const std::shared_ptr<LogBuffer>& ProcessLogBuffer() {
  static const std::shared_ptr<LogBuffer> buffer = std::make_shared<LogBuffer>(kLogBufferSize);
  return buffer;
}

}  // namespace lumetra::grpcserver
