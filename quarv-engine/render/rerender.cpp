/*
 * Moves finished files from a run's scratch directory into its render area and adds a manifest
 * entry for them to the run's render model. Builders and targets are keyed by run ID, and lookup
 * pairs the two for the calls that touch files. CreateTempDirForRun takes the render's lock and
 * keeps its release function in renderLocks_, which RemoveRenderForRun later calls and drops.
 * EmitOutputForRun moves a plain path directly and sends a starred one through emitGlob, which
 * finds the files with GlobFiles.
 */
#include "quarv-engine/render/rerender.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "quarv-engine/cdf/manifest.h"
#include "quarv-engine/util/glob.h"
#include "quarv-engine/util/paths.h"

namespace lumetra::render {

namespace fs = std::filesystem;

namespace {

bool pathUsesGlob(const std::string& p) { return p.find('*') != std::string::npos; }

// Wider than pathUsesGlob, since the fixed leading directories of a pattern must end before any
// wildcard, not only before a star.
bool hasGlobMeta(std::string_view seg) { return seg.find_first_of("*?[{") != std::string_view::npos; }

std::vector<std::string> splitSegments(const std::string& path) {
  std::vector<std::string> segs;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    segs.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segs;
}

cdf::ManifestEntry componentEntry(const std::string& path, const OutputMetadata& metadata, bool pending) {
  cdf::ManifestEntry e;
  e.Path = cdf::NormalizePath(path);
  e.ComponentType = cdf::ComponentType{metadata.ComponentType, metadata.Version};
  e.Pending = pending;
  return e;
}

}  // namespace

void to_json(nlohmann::json& j, const OutputMetadata& m) {
  j = nlohmann::json{{"name", m.ComponentType}, {"version", m.Version}};
}

void from_json(const nlohmann::json& j, OutputMetadata& m) {
  // Resetting first keeps a reused object from holding an old value when a key is missing.
  m = OutputMetadata{};
  if (j.contains("name")) j.at("name").get_to(m.ComponentType);
  if (j.contains("version")) j.at("version").get_to(m.Version);
}

Result<std::vector<std::string>> GlobFiles(const std::string& pattern) {
  if (Error err = util::ValidateGlob(pattern)) return err;
  std::vector<std::string> segs = splitSegments(pattern);
  std::string base;
  size_t i = 0;
  if (!pattern.empty() && pattern[0] == '/') {
    base = "/";
    i = 1;
  }
  for (; i < segs.size() && !hasGlobMeta(segs[i]); ++i) {
    if (segs[i].empty()) continue;
    base = (base.empty() || base == "/") ? base + segs[i] : base + "/" + segs[i];
  }
  std::vector<std::string> out;
  if (i == segs.size()) {
    // No wildcard at all: the path itself, when it is a file.
    std::error_code ec;
    auto st = fs::symlink_status(pattern, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) out.push_back(pattern);
    return out;
  }
  const bool unbounded = pattern.find("**") != std::string::npos;
  const size_t max_depth = segs.size() - i;
  std::string root = base.empty() ? "." : base;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return errors::New("failed to read directory " + root + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return errors::New("failed to read directory " + root + ": " + ec.message());
    size_t depth = static_cast<size_t>(it.depth()) + 1;
    auto st = it->symlink_status(ec);
    if (ec) return errors::New("failed to stat " + it->path().string() + ": " + ec.message());
    // The status is that of a link itself, so a link to a directory is matched like a file instead
    // of being entered.
    if (fs::is_directory(st)) {
      if (!unbounded && depth >= max_depth) it.disable_recursion_pending();
      continue;
    }
    std::string p = it->path().generic_string();
    // With "." as the root the walk yields "./a.txt", which must lose its prefix to fit a pattern
    // such as "*.txt".
    if (base.empty() && p.rfind("./", 0) == 0) p = p.substr(2);
    auto m = util::GlobMatch(pattern, p);
    if (!m.ok()) return m.error();
    if (*m) out.push_back(p);
  }
  // The directory walk has no specified order; sorting gives callers a fixed one.
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<SessionRenderFSImpl> NewSessionRenderFS(Context ctx, std::map<run::RunID, run::RunRenderFS> builders,
                                                        std::map<run::RunID, RenderTarget> targets) {
  return std::make_shared<SessionRenderFSImpl>(std::move(ctx), std::move(builders), std::move(targets));
}

const RenderTarget* SessionRenderFSImpl::Target(const run::RunID& id) const {
  auto it = targets_.find(id);
  return it == targets_.end() ? nullptr : &it->second;
}

// The returned pointers lead into the member maps, which no method changes after construction, so
// they stay valid as long as this object lives.
Result<SessionRenderFSImpl::Found> SessionRenderFSImpl::lookup(const run::RunID& id) const {
  auto b = builders_.find(id);
  if (b == builders_.end()) return errors::New("render fs run builder not found");
  auto t = targets_.find(id);
  if (t == targets_.end()) return errors::New("render target not found");
  return Found{&b->second, &t->second};
}

Result<std::string> SessionRenderFSImpl::CreateTempDirForRun(const run::RunID& id) {
  auto found = lookup(id);
  if (!found.ok()) return found.error();
  const std::string& render_id = found->target->RenderID();
  // An entry here means this session already holds the lock, so it is not tried a second time.
  if (renderLocks_.count(id) > 0) return found->fs->CreateTempRenderDir(ctx_, render_id);
  auto attempt = found->fs->TryLockRender(render_id);
  if (attempt.err) return attempt.err;
  if (!attempt.acquired) return errors::New("render entity is locked");
  auto dir = found->fs->CreateTempRenderDir(ctx_, render_id);
  if (!dir.ok()) {
    // The release function is not stored yet, so the lock must be given up here or nothing could
    // free it later. The next call then starts again by taking it.
    if (attempt.unlock) attempt.unlock();
    return dir.error();
  }
  renderLocks_[id] = attempt.unlock;
  return dir;
}

Error SessionRenderFSImpl::EmitOutputForRun(const run::RunID& id, const std::string& source,
                                            const std::string& destination, const OutputMetadata& metadata) {
  auto found = lookup(id);
  if (!found.ok()) return found.error();
  if (pathUsesGlob(source) || pathUsesGlob(destination)) return emitGlob(id, *found, source, destination, metadata);
  // The move comes before the entry, so a failed move declares nothing.
  if (Error err = found->fs->MoveTempFile(ctx_, found->target->RenderID(), source, destination)) return err;
  found->target->RenderModel()->AddEntry(componentEntry(destination, metadata, false));
  return nullptr;
}

Error SessionRenderFSImpl::emitGlob(const run::RunID& id, const Found& found, const std::string& source,
                                    const std::string& destination, const OutputMetadata& metadata) {
  auto scratch = CreateTempDirForRun(id);
  if (!scratch.ok()) return scratch.error();
  const bool absolute = !source.empty() && source[0] == '/';
  const std::string pattern = absolute ? source : *scratch + "/" + source;
  // All matches are collected before the first move, so moving files cannot disturb the directory
  // walk. A source without wildcards gets here when only the destination has a star, and GlobFiles
  // then looks for that one path.
  auto matches = GlobFiles(pattern);
  if (!matches.ok()) return matches.error();
  if (matches->empty()) return errors::New("render glob has no matches");
  const std::string prefix = *scratch + "/";
  for (const auto& match : *matches) {
    std::string rel = match;
    if (!absolute && match.rfind(prefix, 0) == 0) rel = match.substr(prefix.size());
    auto dest = util::RemapGlobbedPath(destination, rel, source);
    if (!dest.ok()) return dest.error();
    if (Error err = found.fs->MoveTempFile(ctx_, found.target->RenderID(), match, *dest)) return err;
  }
  // One entry covers the whole set, with the destination pattern as its path and not the single
  // files. A failure inside the loop returns before this point: files already moved stay where
  // they are and nothing is declared.
  found.target->RenderModel()->AddEntry(componentEntry(destination, metadata, false));
  return nullptr;
}

Error SessionRenderFSImpl::EmitPendingOutputForRun(const run::RunID& id, const std::string& destination,
                                                   const OutputMetadata& metadata) {
  // Only the target is needed, with no builder and no lock, because no file is touched.
  auto t = targets_.find(id);
  if (t == targets_.end()) return errors::New("render target not found");
  t->second.RenderModel()->AddEntry(componentEntry(destination, metadata, true));
  return nullptr;
}

Error SessionRenderFSImpl::RemoveRenderForRun(const run::RunID& id) {
  auto found = lookup(id);
  if (!found.ok()) return found.error();
  const std::string& render_id = found->target->RenderID();
  auto lock = renderLocks_.find(id);
  if (lock == renderLocks_.end()) return found->fs->RemoveRenderDir(ctx_, render_id);
  // The directory is removed while the lock is still held, and only then is the lock released. If
  // either step fails, the renderLocks_ entry stays, so a later call can try both again.
  if (Error err = found->fs->RemoveRenderDir(ctx_, render_id)) return err;
  if (lock->second) {
    if (Error err = lock->second()) return err;
  }
  (void)found->fs->RemoveRenderLock(render_id);
  renderLocks_.erase(lock);
  return nullptr;
}

Error SessionRenderFSImpl::Cleanup() {
  Error first;
  // RemoveRenderForRun erases from renderLocks_ only, so walking builders_ here stays valid. A
  // builder without a target gives an error, but the loop goes on to the next run.
  for (const auto& [id, _] : builders_) {
    Error err = RemoveRenderForRun(id);
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace lumetra::render
