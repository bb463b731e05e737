#include "quarv-engine/run/updater.h"

#include <algorithm>
#include <cctype>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::run {
namespace {

bool Escapes(const std::string& normalized) { return normalized == ".." || normalized.rfind("../", 0) == 0; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// `pattern` holds at most one "*", which stands for any run of characters.
bool WildMatch(std::string_view pattern, std::string_view name) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  return name.size() >= prefix.size() + suffix.size() && StartsWith(name, prefix) && EndsWith(name, suffix);
}

bool Unprovable(std::string_view segment) {
  return segment.find_first_of("?[{") != std::string_view::npos || std::count(segment.begin(), segment.end(), '*') > 1;
}

std::string StorageOf(const cdf::ManifestEntry& e) { return e.Compressed ? e.Path + cdf::kCompressedSuffix : e.Path; }

}  // namespace

// ---- compression collisions ----

std::string cleanDeclarationPath(std::string_view path) { return util::CleanPath(cdf::NormalizePath(path)); }

bool destinationSegmentsDisjoint(std::string_view s, std::string_view t) {
  size_t s_star = s.find('*'), t_star = t.find('*');
  if (s_star == std::string_view::npos) return !WildMatch(t, s);
  if (t_star == std::string_view::npos) return !WildMatch(s, t);
  std::string_view sp = s.substr(0, s_star), ss = s.substr(s_star + 1);
  std::string_view tp = t.substr(0, t_star), ts = t.substr(t_star + 1);
  bool prefixes_compatible = StartsWith(sp, tp) || StartsWith(tp, sp);
  bool suffixes_compatible = EndsWith(ss, ts) || EndsWith(ts, ss);
  return !prefixes_compatible || !suffixes_compatible;
}

bool destinationsProvablyDisjoint(std::string_view a, std::string_view b) {
  const std::string la = Lower(a), lb = Lower(b);
  const auto sa = Split(la), sb = Split(lb);
  for (size_t i = 0; i < sa.size() && i < sb.size(); ++i) {
    if (Unprovable(sa[i]) || Unprovable(sb[i])) return false;
    if (destinationSegmentsDisjoint(sa[i], sb[i])) return true;
  }
  return false;
}

bool componentCompressionConflict(const cdf::ManifestEntry& a, const cdf::ManifestEntry& b) {
  if (a.Compressed == b.Compressed) return false;
  return !destinationsProvablyDisjoint(a.Path, b.Path) || !destinationsProvablyDisjoint(StorageOf(a), StorageOf(b));
}

Error validateComponentCompression(const std::vector<cdf::ManifestEntry>& declarations, std::string_view path,
                                   bool compressed) {
  cdf::ManifestEntry added;
  added.Path = cleanDeclarationPath(path);
  added.Compressed = compressed;
  for (const auto& d : declarations) {
    if (d.Compressed == compressed) continue;  // the same setting never conflicts
    cdf::ManifestEntry earlier;
    earlier.Path = cleanDeclarationPath(d.Path);
    earlier.Compressed = d.Compressed;
    if (componentCompressionConflict(earlier, added)) {
      return message::WithMetadata(message::New("engine.run.COMPONENT_COMPRESSION_CONFLICT"),
                                   {{"first", earlier.Path}, {"second", added.Path}});
    }
  }
  return nullptr;
}

// ---- manifest updater ----

RunManifestUpdater::RunManifestUpdater(std::shared_ptr<RunBuilder> builder, std::shared_ptr<RunWriter> writer)
    : builder_(std::move(builder)), writer_(std::move(writer)) {
  for (const auto& c : builder_->Components()) {
    declarations_.push_back(cdf::ManifestEntry{c.RelativePath, c.Type, c.Pending, c.Compressed});
  }
  staged_ = *builder_;
}

void RunManifestUpdater::LeadWrite(std::unique_lock<std::mutex>& lk) {
  writing_ = true;
  RunBuilder snapshot = staged_;
  const size_t batch = log_.size();
  lk.unlock();
  Error err = writer_->WriteManifest(snapshot);
  lk.lock();
  writing_ = false;
  if (!err) *builder_ = std::move(snapshot);
  for (size_t i = 0; i < batch; ++i) {
    auto& change = *log_.front();
    if (!err && change.declaration) declarations_.push_back(*change.declaration);
    change.done = true;
    change.err = err;
    log_.pop_front();
  }
  if (err) {
    // The failed changes never happened: rebuild what is still waiting on
    // top of the state that is on disk.
    staged_ = *builder_;
    for (const auto& change : log_) change->apply(staged_);
  }
  cv_.notify_all();
}

Error RunManifestUpdater::Submit(std::unique_lock<std::mutex>& lk, std::function<void(RunBuilder&)> apply,
                                 std::optional<cdf::ManifestEntry> declaration) {
  if (log_.empty()) staged_ = *builder_;
  auto change = std::make_shared<Change>();
  change->apply = std::move(apply);
  change->declaration = std::move(declaration);
  change->apply(staged_);
  log_.push_back(change);
  while (!change->done) {
    if (!writing_) {
      LeadWrite(lk);
    } else {
      cv_.wait(lk);
    }
  }
  return change->err;
}

Error RunManifestUpdater::AddComponent(std::string_view path, const cdf::ComponentType& type) {
  return AddComponentWithFlags(path, type, ComponentFlags{});
}

Error RunManifestUpdater::AddComponentWithFlags(std::string_view path, const cdf::ComponentType& type,
                                                ComponentFlags flags) {
  if (path.empty()) return nullptr;
  const std::string normalized = cdf::NormalizePath(path);
  if (Escapes(normalized)) {
    return errors::New("component path \"" + std::string(path) + "\" escapes the run directory");
  }
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (auto err = validateComponentCompression(declarations_, path, flags.Compressed)) return err;
    // A conflict with a declaration still waiting for its write depends on
    // whether that write succeeds: wait for it, then look again.
    std::shared_ptr<Change> blocking;
    for (const auto& change : log_) {
      if (change->declaration && validateComponentCompression({*change->declaration}, path, flags.Compressed)) {
        blocking = change;
        break;
      }
    }
    if (!blocking) break;
    while (!blocking->done) {
      if (!writing_) {
        LeadWrite(lk);
      } else {
        cv_.wait(lk);
      }
    }
  }
  cdf::ManifestEntry declaration;
  declaration.Path = cleanDeclarationPath(path);
  declaration.Compressed = flags.Compressed;
  std::string p(path);
  return Submit(
      lk, [p, type, flags](RunBuilder& b) { b.AddComponentWithFlags(type, p, flags); }, std::move(declaration));
}

Error RunManifestUpdater::AddToolOutput(const std::string& tool, const std::string& version, int64_t invocation) {
  std::unique_lock<std::mutex> lk(mu_);
  return Submit(
      lk, [tool, version, invocation](RunBuilder& b) { b.AddToolOutput(tool, version, invocation); }, std::nullopt);
}

Error RunManifestUpdater::RemoveToolOutput(const std::string& tool, int64_t invocation) {
  std::unique_lock<std::mutex> lk(mu_);
  return Submit(
      lk, [tool, invocation](RunBuilder& b) { b.RemoveToolOutput(tool, invocation); }, std::nullopt);
}

std::string RunManifestUpdater::ComponentPath(std::string_view path) const {
  std::lock_guard<std::mutex> lk(mu_);
  return util::JoinPath({builder_->RunPath(), cdf::NormalizePath(path)});
}

Error RunManifestUpdater::ClearPending(std::string_view path) {
  if (path.empty()) return nullptr;
  std::unique_lock<std::mutex> lk(mu_);
  std::string p(path);
  return Submit(
      lk, [p](RunBuilder& b) { b.ClearPending(p); }, std::nullopt);
}

Error RunManifestUpdater::RemoveComponent(std::string_view path) {
  if (path.empty()) return nullptr;
  std::unique_lock<std::mutex> lk(mu_);
  std::string p(path);
  return Submit(
      lk, [p](RunBuilder& b) { b.RemoveComponent(p); }, std::nullopt);
}

Error RunManifestUpdater::RemovePendingComponent(std::string_view path) {
  if (path.empty()) return nullptr;
  std::unique_lock<std::mutex> lk(mu_);
  std::string p(path);
  return Submit(
      lk,
      [p](RunBuilder& b) {
        if (b.IsComponentPending(p)) b.RemoveComponent(p);
      },
      std::nullopt);
}

Error RunManifestUpdater::WriteEntityDirs() {
  RunBuilder copy;
  {
    std::lock_guard<std::mutex> lk(mu_);
    copy = *builder_;
  }
  return writer_->WriteEntityDirs(copy);
}

std::vector<cdf::ManifestEntry> RunManifestUpdater::Declarations() const {
  std::lock_guard<std::mutex> lk(mu_);
  return declarations_;
}

// ---- stop support ----

Error RunMetadataUpdater::AccumulateSupportsStop(const Context& ctx, bool supports_stop) {
  auto release = writer_->LockRun(ctx, run_id_);
  if (!release.ok()) return release.error();
  auto md = writer_->readMetadata(run_id_);
  if (!md.ok()) {
    (void)(*release)();
    return md.error();
  }
  bool value = supports_stop;
  if (md->SupportsStop) value = *md->SupportsStop && supports_stop;
  if (md->SupportsStop && *md->SupportsStop == value) {
    (void)(*release)();
    return nullptr;
  }
  md->SupportsStop = value;
  if (auto err = writer_->writeMetadataAtomic(run_id_, *md)) {
    (void)(*release)();
    return err;
  }
  if (auto err = (*release)()) return err;
  if (notifier_) notifier_->OnRunMetadataChanged(RunMetadataUpdateReasonSupportsStop);
  return nullptr;
}

}  // namespace lumetra::run
