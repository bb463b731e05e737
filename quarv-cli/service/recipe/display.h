#pragma once
// The terminal progress display of a recipe run: one tracker per stage,
// each drawn as its message, a 30-character bar, the percentage, the
// elapsed time and a done or failed mark. The display redraws on a task of
// its own until it is stopped; trackers may be changed from any task.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace lumetra::service::recipe {

class Tracker {
 public:
  explicit Tracker(std::string message);

  void SetMessage(std::string message);
  // A total of 0 or less leaves the tracker without one.
  void SetTotal(int64_t total);
  void SetValue(int64_t value);
  void MarkAsDone();
  void MarkAsErrored();

  std::string Message() const;
  bool IsDone() const;
  bool IsErrored() const;
  // Neither done nor failed.
  bool IsActive() const;
  // 0 to 100; absent without a total.
  std::optional<double> Percent() const;
  // One line of the display, `width` blanks of bar included.
  std::string Render(std::chrono::steady_clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  std::string message_;
  std::optional<int64_t> total_;
  int64_t value_ = 0;
  bool done_ = false, errored_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point end_{};
};

struct DisplayOptions {
  size_t BarLength = 30;
  std::string Separator = " - ";
  std::chrono::milliseconds RefreshInterval{100};
};

class ProgressDisplay {
 public:
  ProgressDisplay(std::ostream& out, DisplayOptions options);
  ~ProgressDisplay();

  void AppendTracker(std::shared_ptr<Tracker> t);
  // Starts the drawing task; later calls do nothing.
  void Render();
  // Ends the drawing task after one last drawing; later calls do nothing.
  void Stop();
  bool IsRenderInProgress() const { return rendering_.load(); }
  // Trackers neither done nor failed.
  size_t LengthActive() const;
  std::vector<std::shared_ptr<Tracker>> Trackers() const;

 private:
  void draw();
  std::ostream& out_;
  DisplayOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Tracker>> trackers_;
  size_t drawnLines_ = 0;
  bool stopping_ = false;
  std::atomic<bool> rendering_{false};
  std::thread task_;
};

}  // namespace lumetra::service::recipe
