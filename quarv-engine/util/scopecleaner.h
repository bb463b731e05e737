#pragma once
// Small generic helpers.

#include <functional>
#include <string>
#include <utility>

namespace lumetra::util {

// Runs a clean-up on every way out of a scope unless the work succeeded:
//
//   ScopeCleaner cleaner([&] { RemovePartialRun(dir); });
//   ... work that may return early ...
//   cleaner.CancelCleanup();  // success: keep the results
//
// MaybeCleanup runs a given clean-up unless cancelled, for callers that
// register several.
class ScopeCleaner {
 public:
  ScopeCleaner() = default;
  explicit ScopeCleaner(std::function<void()> on_exit) : on_exit_(std::move(on_exit)) {}
  ScopeCleaner(const ScopeCleaner&) = delete;
  ScopeCleaner& operator=(const ScopeCleaner&) = delete;
  ~ScopeCleaner() { MaybeCleanup(on_exit_); }

  void CancelCleanup() { cancelled_ = true; }
  void MaybeCleanup(const std::function<void()>& cleanup) const {
    if (!cancelled_ && cleanup) cleanup();
  }
  bool Cancelled() const { return cancelled_; }

 private:
  std::function<void()> on_exit_;
  bool cancelled_ = false;
};

// A value with a name.
template <typename T>
struct Named {
  std::string Name;
  T Value{};
};

}  // namespace lumetra::util
