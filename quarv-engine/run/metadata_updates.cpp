// Single-field updates of a run's metadata.json and the recorded run size.

#include <sys/stat.h>

#include <limits>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::run {
namespace {

// Keeps the failed write's own error in the chain as the cause, so a caller sees both the message
// code and the reason, with the run and file named as metadata.
Error UpdateMetadataError(const RunID& id, const std::string& path, Error cause) {
  return message::WithMetadata(message::WithCause(message::New("engine.run.UPDATE_METADATA"), std::move(cause)),
                               {{"runID", id.Value}, {"path", path}});
}

Error UnknownError(Error cause) { return message::WithCause(message::New("common.UNKNOWN_ERROR"), std::move(cause)); }

// Starts at 1 so that 0 counts as one digit, which is how it is printed; 1000 is divided three
// times and gives 4.
int Digits(uint64_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

bool IsExecuting(const std::string& result) {
  return result == kRunResultInProgress || result == kRunResultInProgressPhase1Complete;
}

// Depth-first, names in lexical order, links not followed; <root>/render is
// skipped with everything below it.
class SizeWalker {
 public:
  // `ctx` is kept by reference and must outlive the walker. `skip` is compared as text, so it must
  // be spelled the way WalkDir builds paths: the root, a slash and the entry name.
  SizeWalker(const Context& ctx, std::string skip) : ctx_(ctx), skip_(std::move(skip)) {}

  Error Walk(const std::string& path) {
    if (auto err = ctx_.Err()) return err;
    struct stat st {};
    if (auto err = fsops::Lstat(path, &st)) return err;
    if (!S_ISDIR(st.st_mode)) return Add(st);
    return WalkDir(path);
  }

  uint64_t Sum() const { return sum_; }

 private:
  // Adds up the entries that are not directories; a directory contributes only what lies below it.
  // The first error ends the whole walk, and the sum is then partial and not to be used.
  Error WalkDir(const std::string& dir) {
    std::vector<fsops::DirEntry> entries;
    if (auto err = fsops::ReadDir(dir, &entries)) return err;
    for (const auto& e : entries) {
      if (auto err = ctx_.Err()) return err;
      const std::string path = dir + "/" + e.name;
      if (e.is_dir) {
        if (path == skip_) continue;
        if (auto err = WalkDir(path)) return err;
        continue;
      }
      struct stat st {};
      if (auto err = fsops::Lstat(path, &st)) return err;
      // An entry not marked as a directory in the listing can still prove to be one here, so the
      // skip test and the descent are repeated on what Lstat reports.
      if (S_ISDIR(st.st_mode)) {
        if (path == skip_) continue;
        if (auto err = WalkDir(path)) return err;
        continue;
      }
      if (auto err = Add(st)) return err;
    }
    return nullptr;
  }

  Error Add(const struct stat& st) {
    if (st.st_size < 0) return errors::New("file size invalid");
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Compares against the room left instead of adding first, because an unsigned sum would wrap
    // round without notice.
    if (size > std::numeric_limits<uint64_t>::max() - sum_) return errors::New("file size invalid");
    sum_ += size;
    return nullptr;
  }

  const Context& ctx_;
  std::string skip_;
  uint64_t sum_ = 0;
};

}  // namespace

// The read, the change and the write happen under one exclusive lock, so concurrent updates of
// different fields cannot overwrite each other. `change` gets the freshly read metadata and must
// write it itself; returning without a write leaves the file as it was.
template <typename F>
Error RunCollection::UpdateFields(const Context& ctx, const RunID& id, F&& change) const {
  auto release = LockRun(ctx, id);
  if (!release.ok()) return release.error();
  // The inner lambda lets its early returns all lead to the release below. Existence is checked
  // only once the lock is held, since the run may have gone while this call waited.
  Error err = [&]() -> Error {
    if (!runExists(id)) {
      return message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", id.Value}});
    }
    auto md = readMetadata(id);
    if (!md.ok()) return md.error();
    return change(*md);
  }();
  (void)(*release)();
  return err;
}

Error RunCollection::UpdateRunResult(const Context& ctx, const RunID& id, const RunResult& result,
                                     const Error& run_error) const {
  return UpdateFields(ctx, id, [&](cdf::Metadata& md) -> Error {
    md.RunResult = result;
    // A null `run_error` keeps the error text already stored. For a catalogue message the text of
    // its entry is stored, not that of the whole wrapped chain.
    if (run_error) {
      if (message::IsMessage(run_error)) {
        md.RunError = message::LookupMessage(run_error).first.Text();
      } else {
        md.RunError = run_error->Text();
      }
    }
    return writeMetadata(id, md);
  });
}

Error RunCollection::SetRunEndTime(const Context& ctx, const RunID& id) const {
  return UpdateFields(ctx, id, [&](cdf::Metadata& md) -> Error {
    // The first end time wins; a later call writes the metadata back with that time unchanged.
    if (md.EndTime.IsZero()) md.EndTime = util::CurrentTime();
    return writeMetadata(id, md);
  });
}

Error RunCollection::UpdateWorkingDir(const Context& ctx, const RunID& id, const std::string& dir) const {
  return UpdateFields(ctx, id, [&](cdf::Metadata& md) -> Error {
    // Fills the directory once, for "Launch" runs only; in the other cases nothing is written and
    // the call succeeds.
    if (md.WorkloadType != "Launch" || !md.WorkingDir.empty() || dir.empty()) return nullptr;
    md.WorkingDir = dir;
    if (auto err = writeMetadata(id, md)) return UpdateMetadataError(id, getMetadataPath(id), err);
    return nullptr;
  });
}

Error RunCollection::RenameRun(const Context& ctx, const RunID& id, const std::string& name) const {
  return UpdateFields(ctx, id, [&](cdf::Metadata& md) -> Error {
    md.Name = name;
    if (auto err = writeMetadata(id, md)) return UpdateMetadataError(id, getMetadataPath(id), err);
    // The new name changes the length of the metadata file, which is part of the run's size. The
    // lock is already held, hence the Locked variant; its failure is only logged, because the
    // rename itself has been written.
    auto [written, err] = persistRunSizeLocked(ctx, id);
    (void)written;
    if (err) {
      logx::FromContext(ctx).WithField("runID", id.Value).Warnf("failed to update run size field: {}", err->Text());
    }
    return nullptr;
  });
}

// ---- run size ----

Result<uint64_t> RunCollection::calculateRunSizeLocked(const Context& ctx, const RunID& id) const {
  const std::string root = GetRunPath(id);
  SizeWalker walker(ctx, root + "/render");
  if (auto err = walker.Walk(root)) {
    return UnknownError(errors::Wrap("failed to calculate size of run " + id.Value, err));
  }
  // Catches a cancellation that came after the walk's last check.
  if (auto err = ctx.Err()) return err;
  return walker.Sum();
}

// Finds the value to store so that it still equals the run's size once it is written into the
// metadata file, whose own length depends on the number's digits.
Result<uint64_t> RunCollection::adjustSizeForMetadata(uint64_t size, const cdf::Metadata& metadata) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t b = 0;
  if (metadata.SizeBytes) {
    // The walked size already contains the old number, so only the difference in digits counts:
    // stored 95 and walked 100 need one more byte, giving 101.
    int d = Digits(size) - Digits(*metadata.SizeBytes);
    if (d == 0) return size;
    if (d > 0) {
      if (size > kMax - static_cast<uint64_t>(d)) {
        return UnknownError(errors::New("updated run size too large: " + std::to_string(d)));
      }
      b = size + static_cast<uint64_t>(d);
    } else {
      if (size < static_cast<uint64_t>(-d)) return UnknownError(errors::New("updated run size less than 0"));
      b = size - static_cast<uint64_t>(-d);
    }
  } else {
    // "run.size_bytes":<digits>, -- the key with its quotes, the colon,
    // the number and the comma that follows it in the compact encoding.
    uint64_t added = 18 + static_cast<uint64_t>(Digits(size));
    if (size > kMax - added) return UnknownError(errors::New("updated run size too large: " + std::to_string(added)));
    b = size + added;
  }
  // The correction may itself change the digit count. With no stored value, 999 grows by 18 + 3 to
  // 1020, which has four digits where three were counted, so the result is 1021.
  int e = Digits(b) - Digits(size);
  if (e > 0) {
    if (b == kMax) return UnknownError(errors::New("updated run size too large: 1"));
    return b + 1;
  }
  if (e < 0) return b - 1;
  return b;
}

// Takes no lock itself; callers hold the shared or the exclusive one. `walked` is set only if the
// walk ran and succeeded, so read it only when `due` is true.
Error RunCollection::CheckRunSize(const Context& ctx, const RunID& id, bool* due, cdf::Metadata* md,
                                  uint64_t* walked) const {
  *due = false;
  auto read = readMetadata(id);
  if (!read.ok()) return read.error();
  *md = std::move(read).value();
  if (IsExecuting(md->RunResult)) return nullptr;
  auto size = calculateRunSizeLocked(ctx, id);
  if (!size.ok()) return size.error();
  *walked = *size;
  if (md->SizeBytes && *md->SizeBytes == *size) return nullptr;
  *due = true;
  return nullptr;
}

// Needs the exclusive lock. The flag tells whether metadata was written; it is false both on error
// and when the size was already right.
std::pair<bool, Error> RunCollection::persistRunSizeLocked(const Context& ctx, const RunID& id) const {
  bool due = false;
  cdf::Metadata md;
  uint64_t walked = 0;
  if (auto err = CheckRunSize(ctx, id, &due, &md, &walked)) return {false, err};
  if (!due) return {false, nullptr};
  auto adjusted = adjustSizeForMetadata(walked, md);
  if (!adjusted.ok()) return {false, adjusted.error()};
  md.SizeBytes = *adjusted;
  if (auto err = writeMetadata(id, md)) return {false, UpdateMetadataError(id, getMetadataPath(id), err)};
  return {true, nullptr};
}

// Walks under the shared lock first, so a run whose size is already recorded never needs the
// exclusive one.
std::pair<bool, Error> RunCollection::PersistRunSize(const Context& ctx, const RunID& id) const {
  auto shared = RLockRun(ctx, id);
  if (!shared.ok()) return {false, shared.error()};
  bool due = false;
  cdf::Metadata md;
  uint64_t walked = 0;
  Error err = CheckRunSize(ctx, id, &due, &md, &walked);
  Error release_err = (*shared)();
  if (err) return {false, err};
  if (!due) return {false, nullptr};
  if (release_err) return {false, release_err};
  auto exclusive = LockRun(ctx, id);
  if (!exclusive.ok()) return {false, exclusive.error()};
  // Checks and walks again, because the run may have changed between the release of the shared
  // lock and this one.
  auto result = persistRunSizeLocked(ctx, id);
  (void)(*exclusive)();
  return result;
}

}  // namespace lumetra::run
