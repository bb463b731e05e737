/*
 * Prints a dot at a fixed interval from a background thread until it is stopped, with a line break
 * after every lineLength_ dots. Start and Stop may be repeated, the count carries on across runs,
 * and the destructor stops a running thread.
 */
#include <iostream>

#include "zindle-helper/utils/utils.h"

namespace zindle::utils {

ProgressIndicator::ProgressIndicator(std::chrono::milliseconds interval, int lineLength, std::ostream* out)
    : interval_(interval), lineLength_(lineLength), out_(out ? out : &std::cout) {}

ProgressIndicator::~ProgressIndicator() { Stop(); }

std::unique_ptr<ProgressIndicator> NewProgressIndicator(std::chrono::milliseconds interval, int lineLength) {
  return std::make_unique<ProgressIndicator>(interval, lineLength);
}

void ProgressIndicator::Start() {
  // Held through the whole of Start and Stop, even while joining. That cannot deadlock, because
  // the worker never takes this mutex.
  std::lock_guard<std::mutex> op(opMtx_);
  if (started_) return;
  started_ = true;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    stopRequested_ = false;
  }
  worker_ = std::thread([this] { tick(); });
}

void ProgressIndicator::Stop() {
  std::lock_guard<std::mutex> op(opMtx_);
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    stopRequested_ = true;
  }
  stopCv_.notify_all();
  // Returns only after the ticking thread wrote its last line feed.
  worker_.join();
  started_ = false;
}

std::int64_t ProgressIndicator::Count() const {
  std::lock_guard<std::mutex> lock(countMtx_);
  return count_;
}

void ProgressIndicator::tick() {
  std::string buffer;
  bool lineJustEnded = false;
  auto next = std::chrono::steady_clock::now() + interval_;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mtx_);
      if (stopCv_.wait_until(lock, next, [this] { return stopRequested_; })) break;
    }
    // Adding to the old deadline instead of the current time keeps slow writes from shifting later
    // ticks.
    next += interval_;
    std::int64_t count;
    {
      std::lock_guard<std::mutex> lock(countMtx_);
      count = ++count_;
    }
    buffer = ".";
    lineJustEnded = false;
    if (lineLength_ > 0 && count % lineLength_ == 0) {
      buffer.push_back('\n');
      lineJustEnded = true;
    }
    out_->write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out_->flush();
  }
  // Ends an unfinished line. A stop before the first dot also lands here and prints just a line
  // feed.
  if (!lineJustEnded) {
    out_->put('\n');
    out_->flush();
  }
}

}  // namespace zindle::utils
