#pragma once
// The terminal progress display of a recipe run: one tracker per stage,
// each drawn as its message, a 30-character bar, the percentage, the
// elapsed time and a done or failed mark. The display redraws on a task of
// its own until it is stopped (or, with auto-stop, until every tracker has
// finished); trackers may be changed from any task.
//
// The activity form draws a tracker without total, percentage or time: its
// message, the separator, then a blank and a bar in which an indicator moves
// back and forth one step per redraw while it runs, and the done or failed
// text once it has finished:
//
//   Adding X to cursor -  ║░░░▒█▒░░░░░░░░░░░░░░░░░░░░░░░║
//   Adding X to codex - failed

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

// The look of the activity form. The texts are written as given (colour
// sequences included).
struct ActivityStyle {
  std::string Edge = "\u2551";                   // ║
  std::string Empty = "\u2591";                  // ░
  std::string Indicator = "\u2592\u2588\u2592";  // ▒█▒
  std::string DoneText = "done";
  std::string ErrorText = "failed";
};

struct DisplayOptions {
  size_t BarLength = 30;
  std::string Separator = " - ";
  std::chrono::milliseconds RefreshInterval{100};
  // Set: trackers are drawn in the activity form.
  std::optional<ActivityStyle> Activity;
  // The drawing task ends by itself after the first drawing in which every
  // tracker (at least one) has finished.
  bool AutoStop = false;
  // Cleared for an output that is no terminal (a pipe or a file): nothing
  // is redrawn and no cursor movement is written; each tracker is written
  // once, as one line, when it has finished (the last drawing writes those
  // still open too).
  bool Terminal = true;
};

// One line of the activity form at redraw number `frame`.
std::string RenderActivityLine(const Tracker& t, const DisplayOptions& options, size_t frame);

class ProgressDisplay {
 public:
  ProgressDisplay(std::ostream& out, DisplayOptions options);
  ~ProgressDisplay();

  void AppendTracker(std::shared_ptr<Tracker> t);
  // Starts the drawing task; later calls do nothing.
  void Render();
  // Ends the drawing task after one last drawing; later calls do nothing.
  void Stop();
  // Waits until the drawing task has ended (by Stop or by auto-stop); the
  // final state has been drawn by then. Returns at once when it never ran.
  void Wait();
  bool IsRenderInProgress() const { return rendering_.load(); }
  // Trackers neither done nor failed.
  size_t LengthActive() const;
  std::vector<std::shared_ptr<Tracker>> Trackers() const;

 private:
  void draw(bool last);
  bool AllFinished() const;
  std::ostream& out_;
  DisplayOptions options_;
  mutable std::mutex mu_;
  std::mutex wait_mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Tracker>> trackers_;
  size_t drawnLines_ = 0;
  // Without a terminal: the trackers already written.
  std::vector<const Tracker*> written_;
  size_t frame_ = 0;
  bool stopping_ = false;
  std::atomic<bool> rendering_{false};
  std::thread task_;
};

}  // namespace lumetra::service::recipe
