#include "tessan-agent/grpcserver/logbuffer.h"

#include "tessan-agent/grpcserver/conversion/conversion.h"

namespace lumetra::grpcserver {

void LogBuffer::Put(::LogEntry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || capacity_ == 0) return;
  while (q_.size() >= capacity_) q_.pop_front();
  q_.push_back(std::move(entry));
  cv_.notify_one();
}

std::optional<::LogEntry> LogBuffer::Next(const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stop && stop()) return std::nullopt;
    if (!q_.empty()) {
      ::LogEntry e = std::move(q_.front());
      q_.pop_front();
      return e;
    }
    if (closed_) return std::nullopt;
    cv_.wait(lock);
  }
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
  if (Buffer) Buffer->Put(conversion::ProtoFromLogEntry(entry));
  return nullptr;
}

const std::shared_ptr<LogBuffer>& ProcessLogBuffer() {
  static const std::shared_ptr<LogBuffer> buffer = std::make_shared<LogBuffer>(kLogBufferSize);
  return buffer;
}

}  // namespace lumetra::grpcserver
