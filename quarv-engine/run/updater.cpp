/*
 * Decides whether two destinations with different compression settings could end up as the same
 * file, and keeps the run's builder, the log of unwritten changes and the last written manifest in
 * agreement. Callers apply a change to the builder under mu_, append it to log_, and then wait for
 * a write that holds it or leave it to the background thread. WriteNow is where manifests are
 * written; it drops the mutex for the write itself, and writing_ keeps a second one from starting
 * meanwhile. Finished writes wake the waiters through cv_, and each rechecks its own condition.
 */
#include "quarv-engine/run/updater.h"

#include <algorithm>
#include <cctype>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/paths.h"

namespace lumetra::run {
namespace {


// The views point into the caller's string, which must outlive them. Adjacent slashes give empty
// segments: "a//b" becomes "a", "", "b".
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
  // The length test stops prefix and suffix from sharing characters: the name "a" starts and ends
  // like "a*a", but 1 < 2, so it does not match.
  return name.size() >= prefix.size() + suffix.size() && StartsWith(name, prefix) && EndsWith(name, suffix);
}

// "**" counts as two stars, so a segment that may span several directories is given up on here as
// well.
bool Unprovable(std::string_view segment) {
  return segment.find_first_of("?[{") != std::string_view::npos || std::count(segment.begin(), segment.end(), '*') > 1;
}

std::string StorageOf(const cdf::ManifestEntry& e) { return e.Compressed ? e.Path + cdf::kCompressedSuffix : e.Path; }

}  // namespace

// ---- compression collisions ----

std::string cleanDeclarationPath(std::string_view path) { return util::CleanPath(cdf::NormalizePath(path)); }

// With one star on each side, the two overlap exactly when one prefix begins the other and one
// suffix ends the other, because the longer prefix followed by the longer suffix then matches
// both. "ab*" and "a*c" meet in "abc"; "a*" and "b*" have no common name.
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
  // The lowered copies need names of their own, since Split returns views into them.
  const std::string la = util::LowerASCII(a), lb = util::LowerASCII(b);
  const auto sa = Split(la), sb = Split(lb);
  for (size_t i = 0; i < sa.size() && i < sb.size(); ++i) {
    if (Unprovable(sa[i]) || Unprovable(sb[i])) return false;
    if (destinationSegmentsDisjoint(sa[i], sb[i])) return true;
  }
  // The shared segments all overlap. A path directly above the other ends here too: "out/x" and
  // "out/x/y" agree on two segments and the third is not looked at.
  return false;
}

bool componentCompressionConflict(const cdf::ManifestEntry& a, const cdf::ManifestEntry& b) {
  if (a.Compressed == b.Compressed) return false;
  // Both forms are needed. Compressed "out/x" and plain "out/x.zst" differ as declared but share a
  // storage path, while the same path declared with both settings differs in storage but not as
  // declared.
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
    // Entries seeded by the constructor carry the builder's path as it came, so earlier paths are
    // cleaned here too.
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

RunManifestUpdater::RunManifestUpdater(std::shared_ptr<RunBuilder> builder, std::shared_ptr<RunWriter> writer,
                                       std::chrono::milliseconds interval)
    : builder_(std::move(builder)), writer_(std::move(writer)), interval_(interval) {
  for (const auto& c : builder_->Components()) {
    Declare(cdf::ManifestEntry{c.RelativePath, c.Type, c.Pending, c.Compressed});
  }
  // The starting state counts as written: if the first write fails, the builder is rebuilt from
  // this copy.
  disk_ = *builder_;
  // Counts as a write, so the first deferred change waits up to a full interval.
  last_write_ = std::chrono::steady_clock::now();
  // Started last, because the thread reads the fields set above.
  background_ = std::thread([this] { BackgroundWriter(); });
}

// The thread must be joined before the members go away, and a destructor has no way to return the
// error, so it is logged.
RunManifestUpdater::~RunManifestUpdater() {
  if (Error err = Close()) {
    logx::DefaultLogger()->WithError(err).Error("failed to write the run manifest when closing its updater");
  }
}

// Entries are only ever appended: removing a component leaves its destination declared.
void RunManifestUpdater::Declare(const cdf::ManifestEntry& declaration) {
  declarations_.push_back(declaration);
  by_compression_[declaration.Compressed ? 1 : 0].push_back(declaration);
}

// Needs the mutex held and writing_ false. The mutex is released during the write and held again
// on return, so callers must recheck whatever they read before.
Error RunManifestUpdater::WriteNow(Lock& lk) {
  writing_ = true;
  RunBuilder snapshot = *builder_;
  // Changes submitted during the write land behind these first entries, and only this function
  // removes entries, so the count still marks what the snapshot holds.
  const size_t batch = log_.size();
  lk.unlock();
  Error err = writer_->WriteManifest(snapshot);
  lk.lock();
  writing_ = false;
  // Set after a failure too, so the background writer waits an interval before it tries again.
  last_write_ = std::chrono::steady_clock::now();
  ++writes_finished_;
  last_write_error_ = err;
  if (!err) {
    disk_ = std::move(snapshot);
    for (size_t i = 0; i < batch; ++i) {
      auto& change = *log_.front();
      // Submit has already declared the deferred ones; declaring them here would list them twice.
      if (change.immediate && change.declaration) Declare(*change.declaration);
      if (!change.immediate) --deferred_in_log_;
      change.done = true;
      log_.pop_front();
    }
    std::erase_if(inflight_declarations_, [](const std::shared_ptr<Change>& c) { return c->done; });
  } else {
    // Immediate changes of the failed write never happened; deferred ones
    // stay in memory and go out with the next write.
    std::deque<std::shared_ptr<Change>> kept;
    for (size_t i = 0; i < log_.size(); ++i) {
      auto& change = log_[i];
      if (i < batch && change->immediate) {
        change->done = true;
        change->err = err;
      } else {
        kept.push_back(change);
      }
    }
    log_ = std::move(kept);
    std::erase_if(inflight_declarations_, [](const std::shared_ptr<Change>& c) { return c->done; });
    // There is no undo, so the failed changes are removed by replaying the kept ones on the last
    // written state. With deferred p and immediate x in the batch and y submitted meanwhile, the
    // result is the disk state plus p and y. The builder object itself is assigned to, not
    // replaced, because others share it.
    RunBuilder rebuilt = disk_;
    for (const auto& change : log_) change->apply(rebuilt);
    *builder_ = std::move(rebuilt);
    if (HasDeferred()) {
      logx::DefaultLogger()->WithError(err).Warn("failed to write the run manifest; the changes are kept for the next write");
    }
  }
  cv_.notify_all();
  return err;
}

Error RunManifestUpdater::WriteUntil(Lock& lk, const std::function<bool()>& done) {
  // Either a write of our own (whose result is returned) or another one that
  // was already under way and took the changes along.
  while (!done()) {
    if (!writing_) {
      if (Error err = WriteNow(lk)) return err;
      continue;
    }
    // The counter is compared instead of writing_, since another thread may have started the next
    // write before this one gets the mutex back.
    const uint64_t seen = writes_finished_;
    cv_.wait(lk, [&] { return writes_finished_ != seen; });
  }
  return nullptr;
}

Error RunManifestUpdater::Submit(Lock& lk, std::shared_ptr<Change> change) {
  // Applying and logging happen under one hold of the mutex, so the log keeps the order of
  // application that a replay relies on.
  change->apply(*builder_);
  log_.push_back(change);
  if (!change->immediate) {
    ++deferred_in_log_;
    if (change->declaration) Declare(*change->declaration);
    if (change->registration) last_registration_ = change;
    last_deferred_ = change;
    cv_.notify_all();  // the background writer
    return nullptr;
  }
  if (change->declaration) inflight_declarations_.push_back(change);
  // A write already under way took its snapshot before this change, so its end does not set done.
  // The first waiter to wake then writes the whole log, which settles the others' changes as well.
  while (!change->done) {
    if (!writing_) {
      // The result can be dropped, since a failure is also stored in change->err.
      WriteNow(lk);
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
  // The check must see the normalised form, in which backslashes have become separators.
  const std::string normalized = cdf::NormalizePath(path);
  if (util::LeavesBase(normalized)) {
    return errors::New("component path \"" + std::string(path) + "\" escapes the run directory");
  }
  Lock lk(mu_);
  for (;;) {
    // Written declarations and deferred ones (which are never undone) count
    // at once; only those with the other compression setting can conflict.
    if (auto err = validateComponentCompression(by_compression_[flags.Compressed ? 0 : 1], path, flags.Compressed)) {
      return err;
    }
    // A conflict with an immediate declaration still waiting for its write
    // depends on whether that write succeeds: wait for it, then look again.
    std::shared_ptr<Change> blocking;
    for (const auto& c : inflight_declarations_) {
      if (validateComponentCompression({*c->declaration}, path, flags.Compressed)) {
        blocking = c;
        break;
      }
    }
    if (!blocking) break;
    while (!blocking->done) {
      if (!writing_) {
        WriteNow(lk);
      } else {
        cv_.wait(lk);
      }
    }
  }
  // The mutex has been held since the last check passed, so no conflicting declaration can slip in
  // before Submit.
  auto change = std::make_shared<Change>();
  cdf::ManifestEntry declaration;
  declaration.Path = cleanDeclarationPath(path);
  declaration.Compressed = flags.Compressed;
  change->declaration = std::move(declaration);
  // The change may be replayed after this call has returned, so it owns a copy of the path.
  std::string p(path);
  change->apply = [p, type, flags](RunBuilder& b) { b.AddComponentWithFlags(type, p, flags); };
  change->immediate = !flags.Pending;
  change->registration = flags.Pending;
  return Submit(lk, std::move(change));
}

Error RunManifestUpdater::AddToolOutput(const std::string& tool, const std::string& version, int64_t invocation) {
  Lock lk(mu_);
  auto change = std::make_shared<Change>();
  change->apply = [tool, version, invocation](RunBuilder& b) { b.AddToolOutput(tool, version, invocation); };
  change->immediate = true;
  return Submit(lk, std::move(change));
}

Error RunManifestUpdater::RemoveToolOutput(const std::string& tool, int64_t invocation) {
  Lock lk(mu_);
  auto change = std::make_shared<Change>();
  change->apply = [tool, invocation](RunBuilder& b) { b.RemoveToolOutput(tool, invocation); };
  change->immediate = true;
  return Submit(lk, std::move(change));
}

std::string RunManifestUpdater::ComponentPath(std::string_view path) const {
  std::lock_guard<std::mutex> lk(mu_);
  return util::JoinPath({builder_->RunPath(), cdf::NormalizePath(path)});
}

Error RunManifestUpdater::ClearPending(std::string_view path) {
  if (path.empty()) return nullptr;
  Lock lk(mu_);
  auto change = std::make_shared<Change>();
  std::string p(path);
  change->apply = [p](RunBuilder& b) { b.ClearPending(p); };
  return Submit(lk, std::move(change));
}

Error RunManifestUpdater::RemoveComponent(std::string_view path) {
  if (path.empty()) return nullptr;
  Lock lk(mu_);
  auto change = std::make_shared<Change>();
  std::string p(path);
  change->apply = [p](RunBuilder& b) { b.RemoveComponent(p); };
  // Must be asked before Submit applies the removal and the component is gone.
  change->immediate = !builder_->IsComponentPending(p);
  return Submit(lk, std::move(change));
}

Error RunManifestUpdater::RemovePendingComponent(std::string_view path) {
  if (path.empty()) return nullptr;
  Lock lk(mu_);
  auto change = std::make_shared<Change>();
  std::string p(path);
  change->apply = [p](RunBuilder& b) {
    // Tested inside the change so that a replay decides again from the state it rebuilds. The
    // change is logged, and so written, even when it removes nothing.
    if (b.IsComponentPending(p)) b.RemoveComponent(p);
  };
  return Submit(lk, std::move(change));
}

// Writes always take the whole log from its start, and a failed write keeps
// every deferred change, so once a deferred change is done every change
// before it is done too: waiting for the newest one is enough. (Immediate
// changes are written by their own callers.)
Error RunManifestUpdater::SyncRegistrations() {
  Lock lk(mu_);
  // Registrations made by other threads during the wait replace the member; this copy keeps the
  // call from waiting for them.
  std::shared_ptr<Change> newest = last_registration_;
  if (!newest) return nullptr;
  return WriteUntil(lk, [&] { return newest->done; });
}

Error RunManifestUpdater::Flush() {
  Lock lk(mu_);
  std::shared_ptr<Change> newest = last_deferred_;
  if (!newest) return nullptr;
  return WriteUntil(lk, [&] { return newest->done; });
}

Error RunManifestUpdater::Close() {
  Error err = Flush();
  {
    Lock lk(mu_);
    // Set under the mutex so the background thread cannot miss it between its test and its wait.
    // The join comes after the unlock, as the thread needs the mutex to leave. A second call finds
    // nothing to join.
    closed_ = true;
  }
  cv_.notify_all();
  if (background_.joinable()) background_.join();
  return err;
}

void RunManifestUpdater::BackgroundWriter() {
  Lock lk(mu_);
  while (!closed_) {
    if (writing_ || !HasDeferred()) {
      cv_.wait(lk);
      continue;
    }
    // Counted from the last write by any thread. With a 1000 ms interval and the last write 5 s
    // ago, a new deferred change goes out at once.
    auto due = last_write_ + interval_;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    WriteNow(lk);  // a failure is logged there; the changes wait for the next write
  }
}

Error RunManifestUpdater::WriteEntityDirs() {
  RunBuilder copy;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Copied so that the directories are created without holding up other callers.
    copy = *builder_;
  }
  return writer_->WriteEntityDirs(copy);
}

std::vector<cdf::ManifestEntry> RunManifestUpdater::Declarations() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<cdf::ManifestEntry> out = declarations_;
  // These may still vanish from a later result if their write fails.
  for (const auto& c : inflight_declarations_) out.push_back(*c->declaration);
  return out;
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
  // A first observation skips this test and is stored even when it is false.
  if (md->SupportsStop && *md->SupportsStop == value) {
    (void)(*release)();
    return nullptr;
  }
  md->SupportsStop = value;
  if (auto err = writer_->writeMetadataAtomic(run_id_, *md)) {
    (void)(*release)();
    return err;
  }
  // Released before the notification, so the listener runs without the run's lock.
  if (auto err = (*release)()) return err;
  if (notifier_) notifier_->OnRunMetadataChanged(RunMetadataUpdateReasonSupportsStop);
  return nullptr;
}

}  // namespace lumetra::run
