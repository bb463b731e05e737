#include "quarv-cli/service/recipe/display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "quarv-cli/service/columns/columns.h"

namespace lumetra::service::recipe {

namespace {

std::string Elapsed(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char buf[32];
  if (ms < 60000) {
    std::snprintf(buf, sizeof buf, "%.3fs", static_cast<double>(ms) / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lldm%.3fs", static_cast<long long>(ms / 60000),
                  static_cast<double>(ms % 60000) / 1000.0);
  }
  return buf;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string RenderActivityLine(const Tracker& t, const DisplayOptions& options, size_t frame) {
  const ActivityStyle style = options.Activity.value_or(ActivityStyle{});
  std::string line = t.Message() + options.Separator;
  if (t.IsDone()) return line + style.DoneText;
  if (t.IsErrored()) return line + style.ErrorText;
  const size_t indicator = columns::AlignedWriter::Columns(style.Indicator);
  const size_t span = options.BarLength > indicator ? options.BarLength - indicator : 0;
  size_t pos = 0;
  if (span > 0) {
    pos = frame % (2 * span);
    if (pos > span) pos = 2 * span - pos;
  }
  return line + " " + style.Edge + Repeat(style.Empty, pos) + style.Indicator + Repeat(style.Empty, span - pos) +
         style.Edge;
}

Tracker::Tracker(std::string message) : message_(std::move(message)) {}

void Tracker::SetMessage(std::string message) {
  std::lock_guard lock(mu_);
  message_ = std::move(message);
}
void Tracker::SetTotal(int64_t total) {
  std::lock_guard lock(mu_);
  if (total > 0) total_ = total;
  else total_.reset();
}
void Tracker::SetValue(int64_t value) {
  std::lock_guard lock(mu_);
  value_ = value;
}
void Tracker::MarkAsDone() {
  std::lock_guard lock(mu_);
  if (done_ || errored_) return;
  done_ = true;
  end_ = std::chrono::steady_clock::now();
}
void Tracker::MarkAsErrored() {
  std::lock_guard lock(mu_);
  if (done_ || errored_) return;
  errored_ = true;
  end_ = std::chrono::steady_clock::now();
}
std::string Tracker::Message() const {
  std::lock_guard lock(mu_);
  return message_;
}
bool Tracker::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}
bool Tracker::IsErrored() const {
  std::lock_guard lock(mu_);
  return errored_;
}
bool Tracker::IsActive() const {
  std::lock_guard lock(mu_);
  return !done_ && !errored_;
}
std::optional<double> Tracker::Percent() const {
  std::lock_guard lock(mu_);
  if (done_) return 100.0;
  if (!total_) return std::nullopt;
  double p = 100.0 * static_cast<double>(value_) / static_cast<double>(*total_);
  return std::clamp(p, 0.0, 100.0);
}

std::string Tracker::Render(std::chrono::steady_clock::time_point now) const {
  const auto percent = Percent();
  std::lock_guard lock(mu_);
  constexpr size_t kBar = 30;
  std::string bar = "[";
  const size_t filled = percent ? static_cast<size_t>(std::floor(*percent / 100.0 * kBar)) : 0;
  for (size_t i = 0; i < kBar; ++i) bar += i < filled ? "#" : (percent ? "." : " ");
  bar += "]";
  char pct[16] = "";
  if (percent) std::snprintf(pct, sizeof pct, " %6.2f%%", *percent);
  std::string line = message_ + " - " + bar + pct + " (" + Elapsed((done_ || errored_ ? end_ : now) - start_) + ")";
  if (done_) line += " done";
  if (errored_) line += " FAILED";
  return line;
}

ProgressDisplay::ProgressDisplay(std::ostream& out, DisplayOptions options)
    : out_(out), options_(std::move(options)) {}

ProgressDisplay::~ProgressDisplay() { Stop(); }

void ProgressDisplay::AppendTracker(std::shared_ptr<Tracker> t) {
  std::lock_guard lock(mu_);
  trackers_.push_back(std::move(t));
}

std::vector<std::shared_ptr<Tracker>> ProgressDisplay::Trackers() const {
  std::lock_guard lock(mu_);
  return trackers_;
}

size_t ProgressDisplay::LengthActive() const {
  size_t n = 0;
  for (const auto& t : Trackers()) n += t->IsActive() ? 1 : 0;
  return n;
}

void ProgressDisplay::Render() {
  std::lock_guard lock(mu_);
  if (task_.joinable() || stopping_) return;
  rendering_ = true;
  task_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      const bool finished = options_.AutoStop && AllFinished();
      draw(finished);
      if (finished) {
        rendering_ = false;
        return;
      }
      lock.lock();
      cv_.wait_for(lock, options_.RefreshInterval, [&] { return stopping_; });
    }
    lock.unlock();
    draw(true);
    rendering_ = false;
  });
}

void ProgressDisplay::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  Wait();
  rendering_ = false;
}

void ProgressDisplay::Wait() {
  std::lock_guard lock(wait_mu_);
  if (task_.joinable()) task_.join();
}

bool ProgressDisplay::AllFinished() const {
  auto trackers = Trackers();
  if (trackers.empty()) return false;
  for (const auto& t : trackers) {
    if (t->IsActive()) return false;
  }
  return true;
}

void ProgressDisplay::draw(bool last) {
  const auto now = std::chrono::steady_clock::now();
  auto trackers = Trackers();
  std::string frame;
  if (!options_.Terminal) {
    for (const auto& t : trackers) {
      if (t->IsActive() && !last) continue;
      if (std::find(written_.begin(), written_.end(), t.get()) != written_.end()) continue;
      written_.push_back(t.get());
      frame += (options_.Activity ? RenderActivityLine(*t, options_, frame_) : t->Render(now)) + "\n";
    }
    ++frame_;
    if (frame.empty()) return;
    out_ << frame;
    out_.flush();
    return;
  }
  // Back to the first line of the previous drawing, then every tracker on
  // a cleared line of its own.
  for (size_t i = 0; i < drawnLines_; ++i) frame += "\x1b[1A";
  for (const auto& t : trackers) {
    frame += "\r\x1b[2K" + (options_.Activity ? RenderActivityLine(*t, options_, frame_) : t->Render(now)) + "\n";
  }
  ++frame_;
  drawnLines_ = trackers.size();
  out_ << frame;
  out_.flush();
}

}  // namespace lumetra::service::recipe
