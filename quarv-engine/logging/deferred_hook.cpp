#include "quarv-engine/logging/deferred_hook.h"

#include <fcntl.h>

namespace lumetra::logging {

DeferredFileOpenLogHook::DeferredFileOpenLogHook(std::shared_ptr<const Formatter> formatter)
    : formatter_(std::move(formatter)) {}

std::vector<Level> DeferredFileOpenLogHook::Levels() const {
  return std::vector<Level>(kAllLevels.begin(), kAllLevels.end());
}

Error DeferredFileOpenLogHook::Fire(const Entry& entry) {
  std::lock_guard<std::mutex> lk(mu_);
  if (isOpened_) return writeUnprotected(entry);
  initialEntries_.push_back(entry);
  return nullptr;
}

Error DeferredFileOpenLogHook::SwapToFile(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  if (isOpened_) {
    if (path == filename_) return nullptr;
    return errors::New("cannot open log file '" + path + "': log already opened with a different filename '" +
                       filename_ + "'");
  }
  // Appending keeps whatever an existing file at the path holds. The log is
  // a run's, private to its user like the rest of the store.
  auto opened = LogFile::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!opened.ok()) return errors::Wrap("failed to swap to log file '" + path + "'", opened.error());
  return swapLocked(path, *opened);
}

Error DeferredFileOpenLogHook::SwapToFile(const std::string& path, std::shared_ptr<LogFile> opened) {
  std::lock_guard<std::mutex> lk(mu_);
  if (isOpened_) {
    (void)opened->Close();
    if (path == filename_) return nullptr;
    return errors::New("cannot open log file '" + path + "': log already opened with a different filename '" +
                       filename_ + "'");
  }
  return swapLocked(path, std::move(opened));
}

Error DeferredFileOpenLogHook::swapLocked(const std::string& path, std::shared_ptr<LogFile> opened) {
  file_ = std::move(opened);
  pool_created_ = true;

  // An entry that cannot be formatted can never be written; it is left out
  // (and reported) rather than keep the run's whole log in memory.
  std::vector<Error> unformattable;
  std::string buf;
  for (const auto& e : initialEntries_) {
    buf.clear();
    if (Error err = formatter_->Format(e, buf)) {
      unformattable.push_back(err);
      continue;
    }
    if (Error err = file_->Write(buf)) {
      // Stay unopened with every entry kept: a later swap writes them all
      // again rather than lose any.
      (void)file_->Close();
      file_.reset();
      return err;
    }
  }
  if (pool_.empty()) pool_.push_back(std::move(buf));
  initialEntries_.clear();
  initialEntries_.shrink_to_fit();
  filename_ = path;
  isOpened_ = true;
  if (unformattable.empty()) return nullptr;
  std::string text = "log file '" + path + "' opened; " + std::to_string(unformattable.size()) +
                     " earlier log entries could not be formatted and were left out";
  return errors::WithCauses(std::move(text), std::move(unformattable));
}

Error DeferredFileOpenLogHook::writeUnprotected(const Entry& entry) {
  if (!file_) return nullptr;
  std::string buf;
  if (pool_created_ && !pool_.empty()) {
    buf = std::move(pool_.back());
    pool_.pop_back();
  }
  buf.clear();
  Error err = formatter_->Format(entry, buf);
  if (!err) err = file_->Write(buf);
  buf.clear();
  if (pool_created_) pool_.push_back(std::move(buf));
  return err;
}

Error DeferredFileOpenLogHook::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!file_ || file_->Fd() < 0) return nullptr;
  return file_->Close();
}

bool DeferredFileOpenLogHook::IsOpened() const {
  std::lock_guard<std::mutex> lk(mu_);
  return isOpened_;
}

size_t DeferredFileOpenLogHook::BufferedEntries() const {
  std::lock_guard<std::mutex> lk(mu_);
  return initialEntries_.size();
}

}  // namespace lumetra::logging
