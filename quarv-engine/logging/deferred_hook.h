#pragma once
// A hook that writes a run's log entries to the run's own log file, which
// does not exist yet when the run starts: entries are kept in memory, in
// order, until SwapToFile opens the file and writes them; later entries go
// straight to the file.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarv-engine/logging/logfile.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::logging {

class DeferredFileOpenLogHook final : public Hook {
 public:
  explicit DeferredFileOpenLogHook(std::shared_ptr<const Formatter> formatter);

  // All seven levels.
  std::vector<Level> Levels() const override;
  // Buffers the entry until a file is open, then writes it there.
  Error Fire(const Entry& entry) override;
  // Opens `path` (created with mode 0644 when missing, appended to when it
  // exists; no directories are created) and writes the buffered entries to
  // it. On failure the hook keeps buffering and keeps every entry. Once a
  // file is open, the same path again does nothing and another one fails.
  Error SwapToFile(const std::string& path);
  // SwapToFile with the file at `path` already opened by the caller (for
  // appending), as a file in another user's folder is: beneath that folder,
  // through no link. On failure `opened` is closed.
  Error SwapToFile(const std::string& path, std::shared_ptr<LogFile> opened);
  // Closes the file, if one is open; entries fired later fail to write.
  Error Close();

  // For tests and diagnostics.
  bool IsOpened() const;
  size_t BufferedEntries() const;

 private:
  Error writeUnprotected(const Entry& entry);
  // Writes the buffered entries to `opened` and keeps it; mu_ is held.
  Error swapLocked(const std::string& path, std::shared_ptr<LogFile> opened);

  std::shared_ptr<LogFile> file_;
  std::string filename_;
  std::shared_ptr<const Formatter> formatter_;
  std::vector<std::string> pool_;  // formatting buffers, reused
  bool pool_created_ = false;
  std::vector<Entry> initialEntries_;
  bool isOpened_ = false;
  mutable std::mutex mu_;
};

}  // namespace lumetra::logging
