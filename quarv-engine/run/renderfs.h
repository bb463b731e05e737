#pragma once
// Render directories of a run. A re-render writes its outputs into its own
// directory inside the run, never into the recorded part:
//
//   <run>/render/<render ID>/        finished outputs at their destination paths
//   <run>/render/<render ID>/temp/   where renderers write
//   <locks>/<run ID>/render/<render ID>   the render's lock file
//
// A render is alive while someone holds the exclusive lock on its lock file
// (the render session holds it for the render's whole life). Renders whose
// lock is free, and lock files without a render, are swept away by
// CleanupStaleRenders, which the run collection runs whenever it loads a run.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/filelock.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::run {

class RunCollection;

// The fixed error that a missing temporary file wraps; renderers test for it
// to pass over optional outputs that were not produced.
const Error& ErrRenderTempFileNotFound();  // "render temp file not found"

// Render IDs must be one plain path segment (no "/", no backslash, not "." or
// ".."); other IDs are refused with "invalid render ID: %q".
class RunRenderFS {
 public:
  RunRenderFS(RunID id, std::shared_ptr<const RunCollection> collection)
      : run_id_(std::move(id)), collection_(std::move(collection)) {}

  const RunID& ID() const { return run_id_; }

  // A fresh render ID (a random UUID in text form).
  Result<std::string> GenerateNewRenderID() const;
  // Creates <run>/render/<id>/temp (exclusive run lock) and returns it.
  Result<std::string> CreateTempRenderDir(const Context& ctx, const std::string& render_id) const;
  // Moves one finished file from the render's temporary directory to its
  // destination in the render directory (exclusive run lock). Paths that
  // leave their directory are refused; an existing destination is never
  // overwritten.
  Error MoveTempFile(const Context& ctx, const std::string& render_id, const std::string& temp_path,
                     const std::string& destination) const;
  // Removes <run>/render/<id> with everything below it (exclusive run lock).
  Error RemoveRenderDir(const Context& ctx, const std::string& render_id) const;
  // Names of the render directories in ascending order (shared run lock);
  // empty without taking the lock when the run never rendered.
  Result<std::vector<std::string>> ListRenderDirs(const Context& ctx) const;
  // Removes renders whose lock is free and lock files without a render.
  Error CleanupStaleRenders(const Context& ctx) const;

  struct LockAttempt {
    ReleaseFunc unlock;     // set when acquired
    bool acquired = false;  // false without error: held by someone else
    Error err;
  };
  // One attempt, without waiting, at the exclusive lock of the render.
  LockAttempt TryLockRender(const std::string& render_id) const;
  // Deletes the render's lock file.
  Error RemoveRenderLock(const std::string& render_id) const;

  // <locks>/<run ID>/render and the lock file of one render.
  std::string renderLockDir() const;
  std::string renderLockPath(const std::string& render_id) const;
  // <run>/render and <run>/render/<id>.
  std::string renderRoot() const;
  std::string renderDir(const std::string& render_id) const;

 private:
  Result<FileLock> newRenderLock(const std::string& render_id) const;

  RunID run_id_;
  std::shared_ptr<const RunCollection> collection_;
};

// The render ID maker: a random version-4 UUID, 36 characters.
std::string newRenderHash();

// Path rules for render files (lexical, "/"-separated).
// "path is empty", "path must be relative: %s", "path escapes render
// directory: %s"; otherwise the cleaned path.
Result<std::string> cleanRelativePath(std::string_view path);
// A path inside the temporary directory, relative or absolute, as a cleaned
// relative path; "failed to relativize temp path: %w" when an absolute path
// cannot be related to the directory.
Result<std::string> normalizeTempFilePath(std::string_view path, std::string_view temp_dir);

}  // namespace lumetra::run
