#pragma once
// Rerender output of a session: per run of the content, a scratch directory
// inside the run and a way to move finished files into the run's render
// area and declare them in the run's render model, which content loading
// laid over the run's own model. Closing the session removes the render
// areas again.
//
//   <run>/render/<render ID>/        emitted files at their destinations
//   <run>/render/<render ID>/temp/   the scratch directory
//
// The render's lock (held from the first scratch directory until the
// render is removed) keeps the run store's sweep of stale renders away.

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quarv-engine/cdf/model.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/filelock.h"
#include "quarv-engine/run/renderfs.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::render {

// The component type of an emitted output.
struct OutputMetadata {
  std::string ComponentType;  // "name"
  std::string Version;        // "version": the schema version
};
void to_json(nlohmann::json& j, const OutputMetadata& m);
// Missing keys stay empty; a key of another type than text fails.
void from_json(const nlohmann::json& j, OutputMetadata& m);

// The render of one run: its render ID and its render model.
class RenderTarget {
 public:
  RenderTarget() = default;
  RenderTarget(std::string render_id, std::shared_ptr<cdf::OnDiskModel> model)
      : renderID_(std::move(render_id)), renderModel_(std::move(model)) {}
  const std::string& RenderID() const { return renderID_; }
  const std::shared_ptr<cdf::OnDiskModel>& RenderModel() const { return renderModel_; }

 private:
  std::string renderID_;
  std::shared_ptr<cdf::OnDiskModel> renderModel_;
};

inline RenderTarget NewRenderTarget(std::string render_id, std::shared_ptr<cdf::OnDiskModel> model) {
  return RenderTarget(std::move(render_id), std::move(model));
}

class SessionRenderFS {
 public:
  virtual ~SessionRenderFS() = default;
  // Removes the render of every run; all are tried, the first error is
  // returned.
  virtual Error Cleanup() = 0;
  // The run's scratch directory, taking the render's lock the first time.
  virtual Result<std::string> CreateTempDirForRun(const run::RunID& id) = 0;
  // Moves `source` (in the scratch directory; "*" and "**" allowed) to
  // `destination` (in the render area; the same wildcards) and declares it.
  virtual Error EmitOutputForRun(const run::RunID& id, const std::string& source, const std::string& destination,
                                 const OutputMetadata& metadata) = 0;
  // Declares `destination` as a pending component; nothing is moved.
  virtual Error EmitPendingOutputForRun(const run::RunID& id, const std::string& destination,
                                        const OutputMetadata& metadata) = 0;
  // Removes the run's render area and gives its lock up.
  virtual Error RemoveRenderForRun(const run::RunID& id) = 0;
};

class SessionRenderFSImpl final : public SessionRenderFS {
 public:
  SessionRenderFSImpl(Context ctx, std::map<run::RunID, run::RunRenderFS> builders,
                      std::map<run::RunID, RenderTarget> targets)
      : ctx_(std::move(ctx)), builders_(std::move(builders)), targets_(std::move(targets)) {}
  ~SessionRenderFSImpl() override = default;

  Error Cleanup() override;
  Result<std::string> CreateTempDirForRun(const run::RunID& id) override;
  Error EmitOutputForRun(const run::RunID& id, const std::string& source, const std::string& destination,
                         const OutputMetadata& metadata) override;
  Error EmitPendingOutputForRun(const run::RunID& id, const std::string& destination,
                                const OutputMetadata& metadata) override;
  Error RemoveRenderForRun(const run::RunID& id) override;

  // The render of a run of the content, if any.
  const RenderTarget* Target(const run::RunID& id) const;

 private:
  struct Found {
    const run::RunRenderFS* fs = nullptr;
    const RenderTarget* target = nullptr;
  };
  Result<Found> lookup(const run::RunID& id) const;
  Error emitGlob(const run::RunID& id, const Found& found, const std::string& source, const std::string& destination,
                 const OutputMetadata& metadata);

  Context ctx_;
  std::map<run::RunID, run::RunRenderFS> builders_;
  std::map<run::RunID, RenderTarget> targets_;
  std::map<run::RunID, run::ReleaseFunc> renderLocks_;
};

std::shared_ptr<SessionRenderFSImpl> NewSessionRenderFS(Context ctx, std::map<run::RunID, run::RunRenderFS> builders,
                                                        std::map<run::RunID, RenderTarget> targets);

// The regular files below the pattern's fixed leading directories that the
// glob pattern ("*" within one path element, "**" across any number) matches,
// sorted. Symbolic links to directories are not followed.
Result<std::vector<std::string>> GlobFiles(const std::string& pattern);

}  // namespace lumetra::render
