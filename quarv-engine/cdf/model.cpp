/*
 * Finds the components and directories of a stored run by combining its manifest, path migrations
 * and files on disk, and can stack one such view over another. Single lookups normalize the path,
 * search the manifest, retry with a migrated path and, for the exact-path form, probe the disk;
 * the typed variants then check the result. Listings work the other way round: they start from
 * files on disk, map each stored name to its logical name and resolve that. A stacked view runs
 * the same operation on both of its views, and for lookups only a not-found error from the overlay
 * lets the base answer. Which error a lookup returns is therefore part of the control flow, not
 * just a message.
 */
#include "quarv-engine/cdf/model.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/glob.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::cdf {
namespace {

using util::QuoteText;

// The size test has to come first: with a suffix longer than the text the unsigned subtraction
// would wrap around and substr would throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Keeps ComponentNotFound() as a cause beneath the longer text, because FindComponents,
// ResolveStoredFile and AskOverlayThenBase test for it with errors::Is. An error built with plain
// errors::New would stop them from falling back.
Error NotFoundWithDetail(const std::string& detail) {
  return errors::WithCauses(ComponentNotFound()->Text() + detail, {ComponentNotFound()});
}

// Every "\" turned into "/" and one leading "/" removed.
std::string NormalizeGlob(std::string_view pattern) {
  std::string p(pattern);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

// Decides in FindComponents between a single lookup and a tree walk. Closing brackets alone do not
// count, so "a]b" is a literal path.
bool HasGlobMeta(std::string_view p) { return p.find_first_of("*?[{") != std::string_view::npos; }

// The "/"-separated segments before the first one holding a glob character.
std::string LiteralGlobPrefix(std::string_view p) {
  std::string out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (HasGlobMeta(seg)) break;
    if (!out.empty()) out += '/';
    out.append(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// True when the pattern match succeeds; a malformed pattern counts as no
// match.
bool MatchesQuietly(std::string_view pattern, std::string_view path) {
  // Used where a pattern is only a side condition of another lookup, so that one bad manifest
  // entry does not fail a request that is not about it.
  auto m = util::GlobMatch(pattern, path);
  return m.ok() && *m;
}

// Matters when the overlay directory lies inside the base directory, where a listing of the base
// also meets the overlay's own files. With base "/runs/r" and overlay "/runs/r/render", the base
// item "render/a.txt" is dropped and "a.txt" stays. Without this the same file could appear twice,
// as "a.txt" from the overlay and "render/a.txt" from the base. If either root is empty or the
// overlay is not below the base, the items pass through unchanged.
template <typename T>
std::vector<T> FilterOutsideOverlayRoot(const std::string& base_root, const std::string& overlay_root,
                                        std::vector<T> items) {
  if (base_root.empty() || overlay_root.empty()) return items;
  const std::string co = util::CleanPath(overlay_root);
  if (!util::IsChildPath(base_root, co)) return items;
  std::vector<T> kept;
  for (auto& item : items) {
    std::string p = util::CleanPath(util::JoinPath({base_root, item.RelativePath}));
    if (p == co || util::IsChildPath(co, p)) continue;
    kept.push_back(std::move(item));
  }
  return kept;
}

// An overlay item hides a base item with the same RelativePath, whatever their types. The set
// holds overlay paths only, so repeats within one side are kept.
template <typename T>
std::vector<T> MergeByRelativePath(std::vector<T> overlay, const std::vector<T>& base) {
  std::set<std::string> seen;
  for (const auto& item : overlay) seen.insert(item.RelativePath);
  for (const auto& item : base) {
    if (!seen.count(item.RelativePath)) overlay.push_back(item);
  }
  return overlay;
}

// Takes the list by value so that kept components can be moved out; their order is preserved.
std::vector<Component> FilterComponents(std::vector<Component> all, const ComponentPredicate& keep) {
  std::vector<Component> out;
  for (auto& c : all) {
    if (keep(c)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// ---- OnDiskModel ----

OnDiskModel::OnDiskModel(std::string base_path, std::shared_ptr<Manifest> manifest, Metadata metadata)
    : base_path_(std::move(base_path)),
      manifest_(manifest ? std::move(manifest) : std::make_shared<Manifest>()),
      metadata_(std::move(metadata)) {}

std::shared_ptr<OnDiskModel> NewOnDiskModel(std::string base_path, std::shared_ptr<Manifest> manifest,
                                            Metadata metadata) {
  return std::make_shared<OnDiskModel>(std::move(base_path), std::move(manifest), std::move(metadata));
}

// FS is a public member read on each call, so a file system assigned after construction is used
// from the next access on.
const ModelFileSystem& OnDiskModel::Fs() const { return FS ? *FS : *HostModelFileSystem(); }

// Turns a model-relative path into a host path and refuses one that ends up outside the base. It
// does not consult the model's file system, so the result need not exist; callers that care use
// Stat or ReadDir afterwards.
Result<std::string> OnDiskModel::ResolveModelPath(std::string_view component_path) const {
  std::string base = util::CleanPath(base_path_);
  std::string joined = util::JoinPath({base, component_path});
  std::string rel;
  if (!util::RelPath(base, joined, &rel)) {
    return errors::Wrap("failed to resolve path " + QuoteText(component_path) + " relative to model " +
                            QuoteText(base_path_),
                        errors::New("cannot make " + joined + " relative to " + base));
  }
  // The base itself is accepted through the "." case. FindComponents needs that when a pattern
  // such as "*.txt" has no literal prefix, and ListEntityComponents needs it for the run
  // directory, whose entity path is empty.
  if (rel != "." && !util::IsChildPath(base, joined)) {
    return errors::New("path " + QuoteText(component_path) + " escapes model base " + QuoteText(base_path_));
  }
  return joined;
}

// StoragePath() names the file to read, while callers go on reporting entry.Path as the
// component's RelativePath.
Result<std::string> OnDiskModel::ResolveManifestEntry(const ManifestEntry& entry) const {
  return ResolveModelPath(entry.StoragePath());
}

// Goes through three stages, each entered only if the one before found nothing: manifest entry,
// migrated manifest entry, plain file on disk. A pending entry or a path that escapes the base
// ends the search with its own error instead of moving on.
Result<Component> OnDiskModel::ResolveComponent(std::string_view path) const {
  const std::string normalized = NormalizePath(path);
  const ManifestEntry* found = manifest_->Lookup(normalized);
  std::string migrated;
  bool changed = false;
  // Migration is tried only after a miss, so a run whose manifest still lists the old path keeps
  // using that entry.
  if (!found) {
    auto m = MigratePath(normalized, migrations_);
    if (!m.ok()) return errors::Wrap("failed to migrate path " + QuoteText(path), m.error());
    if (m->changed) {
      migrated = m->value;
      changed = true;
      found = manifest_->Lookup(migrated);
      if (found) logging::ProcessLogger()->Debugf("path-migration: rewrote {} to {}", QuoteText(path), QuoteText(migrated));
    }
  }
  if (!found) {
    // Once a migration has changed the path, only the new path is probed on disk and named in the
    // error. If "old/a.txt" migrates to "new/a.txt", a file still lying at "old/a.txt" is not
    // picked up here.
    const std::string& q = changed ? migrated : normalized;
    auto host = ResolveModelPath(q);
    if (!host.ok()) return host.error();
    auto st = Fs().Stat(*host);
    // A failed Stat and a directory both lead to the not-found error below; only a file can stand
    // in for a missing entry. Such a file gets the unknown type and counts as uncompressed, since
    // there is no manifest entry to say otherwise.
    if (st.ok() && !st->IsDir) {
      logging::ProcessLogger()->Warnf("Component {} missing manifest entry but exists on disk", QuoteText(*host));
      return Component{UnknownComponentType(), q, *host, false};
    }
    return NotFoundWithDetail(": " + QuoteText(q));
  }
  const ManifestEntry entry = *found;
  if (entry.Pending) return ComponentPendingTransfer();
  // A pattern entry is unreadable while any file it names is still arriving.
  for (const auto& e : manifest_->Entries) {
    if (e.Pending && MatchesQuietly(entry.Path, e.Path)) return ComponentPendingTransfer();
  }
  auto host = ResolveManifestEntry(entry);
  if (!host.ok()) return host.error();
  return Component{entry.ComponentType, entry.Path, *host, entry.Compressed};
}

// A mismatch is a plain error without ComponentNotFound() as a cause. In a stacked view, a wrongly
// typed overlay component therefore ends the lookup instead of exposing the base's component.
Result<Component> OnDiskModel::ResolveComponentExpectType(std::string_view path, const ComponentType& type) const {
  auto c = ResolveComponent(path);
  if (!c.ok()) return c.error();
  if (c->Type != type) {
    return errors::New("wrong component type for component '" + std::string(path) + "' in run '" + base_path_ +
                       "': " + c->Type.String() + "; expected " + type.String());
  }
  return c;
}

// One equal type in the list is enough; an empty list rejects every component that resolves.
Result<Component> OnDiskModel::ResolveComponentExpectTypes(std::string_view path,
                                                           const std::vector<ComponentType>& types) const {
  auto c = ResolveComponent(path);
  if (!c.ok()) return c.error();
  if (std::find(types.begin(), types.end(), c->Type) == types.end()) {
    return errors::New("wrong component type for component '" + std::string(path) + "' in run '" + base_path_ +
                       "': " + c->Type.String() + "; expected one of: " + DetailedTypeList(types));
  }
  return c;
}

// Checks the name before parsing the version, so a component of another type is reported as such
// even if its schema version cannot be parsed.
Result<VersionedComponent> OnDiskModel::ResolveComponentExpectTypeV(std::string_view path, std::string_view type_name,
                                                                    const semver::VersionRange& range) const {
  auto c = ResolveComponent(path);
  if (!c.ok()) return c.error();
  const std::string p(path), n(type_name);
  if (c->Type.Name != type_name) {
    return errors::New("wrong component type for '" + p + "' in run '" + base_path_ + "': got {" + c->Type.Name +
                       " " + c->Type.SchemaVersion + "}, expected {" + n + " <range>}");
  }
  auto v = semver::ParseSemVer(c->Type.SchemaVersion);
  if (!v.ok()) {
    return errors::New("invalid schema_version " + QuoteText(c->Type.SchemaVersion) + " for component '" + p +
                       "': " + v.error()->Text());
  }
  if (!semver::InRange(*v, range)) {
    return errors::New("schema_version " + QuoteText(c->Type.SchemaVersion) + " for '" + p + "' (type " + n +
                       ") does not satisfy constraint (" + range.String() + ")");
  }
  return VersionedComponent{*c, *v};
}

Result<Component> OnDiskModel::ResolveComponentByManifestPattern(std::string_view path) const {
  const std::string normalized = NormalizePath(path);
  // Has three outcomes: an error ends the lookup, a component is the answer, and an empty optional
  // means nothing matched, so the migrated path may be tried.
  auto try_path = [&](const std::string& p, bool migrated) -> Result<std::optional<Component>> {
    for (const auto& e : manifest_->Entries) {
      auto m = util::GlobMatch(e.Path, p);
      // Unlike MatchesQuietly, a malformed pattern met before the first match fails the lookup.
      if (!m.ok()) return errors::Wrap("pattern match error", m.error());
      if (!*m) continue;
      if (migrated) logging::ProcessLogger()->Debugf("pattern-migration: rewrote {} \xe2\x86\x92 {}", QuoteText(path), QuoteText(p));
      if (e.Pending) return ComponentPendingTransfer();
      // The suffix goes on the requested path because the entry's own path may be a pattern and
      // would not name one file.
      auto host = ResolveModelPath(e.Compressed ? p + kCompressedSuffix : p);
      if (!host.ok()) return host.error();
      return std::optional<Component>(Component{e.ComponentType, e.Path, *host, e.Compressed});
    }
    return std::optional<Component>();
  };
  auto direct = try_path(normalized, false);
  if (!direct.ok()) return direct.error();
  if (*direct) return **direct;
  auto m = MigratePath(normalized, migrations_);
  if (!m.ok()) return errors::Wrap("failed to migrate path " + QuoteText(path), m.error());
  if (m->changed) {
    auto via = try_path(m->value, true);
    if (!via.ok()) return via.error();
    if (*via) return **via;
  }
  return NotFoundWithDetail(" in manifest (pattern match): '" + std::string(path) + "'");
}

Result<std::optional<Component>> OnDiskModel::FindPatternComponentByType(const std::string& path,
                                                                         const std::string& reported,
                                                                         std::string_view type_name) const {
  const ManifestEntry* first_match = nullptr;
  for (const auto& e : manifest_->Entries) {
    auto m = util::GlobMatch(e.Path, path);
    if (!m.ok()) return errors::Wrap("pattern match error", m.error());
    if (!*m) continue;
    if (!first_match) first_match = &e;
    if (e.ComponentType.Name != type_name) continue;
    // Tested after the type, so a pending entry of another type does not block a later entry of
    // the wanted one.
    if (e.Pending) return ComponentPendingTransfer();
    auto host = ResolveModelPath(e.Compressed ? path + kCompressedSuffix : path);
    if (!host.ok()) return host.error();
    return std::optional<Component>(Component{e.ComponentType, e.Path, *host, e.Compressed});
  }
  // The path is covered but not with this type. Returning an error rather than an empty optional
  // keeps the caller from trying a migrated path; the first matching entry is the one quoted.
  if (first_match) {
    return errors::New("wrong component type for " + QuoteText(reported) + ": got " +
                       first_match->ComponentType.Name + "@" + first_match->ComponentType.SchemaVersion +
                       "; expected " + std::string(type_name));
  }
  return std::optional<Component>();
}

// The version is checked only on the first entry with the right type name. A later entry of that
// type with a fitting version is not tried, so manifest order matters when patterns overlap.
Result<VersionedComponent> OnDiskModel::ResolveComponentByPatternExpectTypeV(std::string_view path,
                                                                             std::string_view type_name,
                                                                             const semver::VersionRange& range) const {
  const std::string normalized = NormalizePath(path);
  auto found = FindPatternComponentByType(normalized, normalized, type_name);
  if (!found.ok()) return found.error();
  if (!*found) {
    auto m = MigratePath(normalized, migrations_);
    if (!m.ok()) return errors::Wrap("failed to migrate path " + QuoteText(normalized), m.error());
    if (m->changed) {
      logging::ProcessLogger()->Debugf("pattern-migration: rewrote {} \xe2\x86\x92 {}", QuoteText(normalized), QuoteText(m->value));
      found = FindPatternComponentByType(m->value, normalized, type_name);
      if (!found.ok()) return found.error();
    }
  }
  if (!*found) return NotFoundWithDetail(" in manifest (pattern match): '" + normalized + "'");
  // Refers into found, which must not be reassigned from here on.
  const Component& c = **found;
  auto v = semver::ParseSemVer(c.Type.SchemaVersion);
  if (!v.ok()) {
    return errors::New("bad schema_version for " + QuoteText(path) + " (" + std::string(type_name) + "@" +
                       c.Type.SchemaVersion + "): " + v.error()->Text());
  }
  if (!semver::InRange(*v, range)) {
    return errors::New("version constraint not satisfied for " + QuoteText(path) + ": have " +
                       std::string(type_name) + "@" + v->String() + ", require " + range.String());
  }
  return VersionedComponent{c, *v};
}

// Maps a file name on disk to the name the manifest knows it by. The suffix is removed only if a
// compressed entry covers the shorter name, exactly or as a pattern; otherwise the stored name is
// returned as it is.
std::string OnDiskModel::LogicalPathFromStoredPath(const std::string& stored) const {
  if (!EndsWith(stored, kCompressedSuffix)) return stored;
  for (const auto& e : manifest_->Entries) {
    if (e.Path == stored) {
      // An uncompressed entry with exactly this name means the suffix belongs to the component's
      // own name, so it must stay even if a compressed pattern would cover the shorter one.
      if (!e.Compressed) return stored;
      break;
    }
  }
  std::string logical = stored.substr(0, stored.size() - std::string_view(kCompressedSuffix).size());
  for (const auto& e : manifest_->Entries) {
    if (e.Compressed && (e.Path == logical || MatchesQuietly(e.Path, logical))) return logical;
  }
  return stored;
}

// Resolves a file that a listing has just seen on disk. The second attempt is for compressed
// members of a pattern family: no file carries the logical name on disk, so the disk probe in
// ResolveComponent cannot find them and the pattern has to supply type and host path. When logical
// and stored names are equal there is no such gap and the first answer stands.
Result<Component> OnDiskModel::ResolveStoredFile(const std::string& logical, const std::string& stored) const {
  auto c = ResolveComponent(logical);
  if (c.ok() || logical == stored || !errors::Is(c.error(), ComponentNotFound())) return c;
  auto by_pattern = ResolveComponentByManifestPattern(logical);
  if (!by_pattern.ok()) return by_pattern.error();
  // The pattern lookup reports the entry's pattern as RelativePath. Without this line all members
  // found this way would share one path, and a merge with an overlay could not tell them apart.
  by_pattern->RelativePath = logical;
  return by_pattern;
}

Result<std::vector<Entity>> OnDiskModel::FindEntities(std::string_view pattern) const {
  const std::string pat = NormalizeGlob(pattern);
  std::vector<Entity> entities;
  // The empty prefix makes the reported paths relative to the model, with the run directory itself
  // as "".
  Error err = WalkModelTree(Fs(), util::CleanPath(base_path_), "", [&](const std::string& rel, bool is_dir) -> Error {
    if (!is_dir) return nullptr;
    auto m = util::GlobMatch(pat, rel);
    if (!m.ok()) return errors::Wrap("failure during pattern match", m.error());
    if (*m) entities.push_back(Entity{rel});
    return nullptr;
  });
  // A run directory that does not exist ends here as an error, whereas FindComponents turns a
  // missing starting directory into an empty list.
  if (err) {
    return errors::Wrap("failed to list entities for pattern '" + pat + "' in model '" + base_path_ + "'", err);
  }
  return entities;
}

// A literal pattern is answered by one lookup, with migrations applied. A glob pattern is matched
// against files on disk, so a manifest entry without a file is not listed, and the pattern itself
// is not migrated.
Result<std::vector<Component>> OnDiskModel::FindComponents(std::string_view pattern) const {
  const std::string pat = NormalizeGlob(pattern);
  // The match result is ignored; the pattern is run against itself so that a malformed one is
  // reported even when the walk would visit no file.
  if (auto check = util::GlobMatch(pat, pat); !check.ok()) {
    return errors::Wrap("failure during pattern match", check.error());
  }
  if (!HasGlobMeta(pat)) {
    auto c = ResolveComponent(pat);
    if (c.ok()) return std::vector<Component>{*c};
    // Finding nothing is an empty result for a search. Other failures, such as a pending transfer,
    // still reach the caller.
    if (errors::Is(c.error(), ComponentNotFound())) return std::vector<Component>{};
    return errors::Wrap("failed to resolve component " + QuoteText(pat), c.error());
  }
  const std::string list_failure = "failed to list components for pattern '" + pat + "' in model '" + base_path_ + "'";
  auto root = ResolveModelPath(LiteralGlobPrefix(pat));
  if (!root.ok()) return errors::Wrap(list_failure, root.error());
  auto st = Fs().Stat(*root);
  if (!st.ok()) {
    if (util::IsNotExist(st.error())) return std::vector<Component>{};
    return errors::Wrap(list_failure, st.error());
  }
  if (!st->IsDir) return std::vector<Component>{};

  std::string root_rel;
  // The return value can be ignored because ResolveModelPath has already formed this same relative
  // path. The "." for the base must become empty, since it serves as the prefix of the paths the
  // walk reports.
  util::RelPath(util::CleanPath(base_path_), *root, &root_rel);
  if (root_rel == ".") root_rel.clear();

  std::vector<Component> out;
  Error err = WalkModelTree(Fs(), *root, root_rel, [&](const std::string& rel, bool is_dir) -> Error {
    if (is_dir) return nullptr;
    // Matching uses the logical name, so "*.txt" also finds a text file that is stored compressed
    // with a suffix after ".txt".
    std::string logical = LogicalPathFromStoredPath(rel);
    auto m = util::GlobMatch(pat, logical);
    if (!m.ok()) return errors::Wrap("failure during pattern match", m.error());
    if (!*m) return nullptr;
    auto c = ResolveStoredFile(logical, rel);
    // One file that cannot be resolved fails the whole search, rather than giving a list that
    // silently lacks it.
    if (!c.ok()) return errors::Wrap("failed to resolve component " + QuoteText(logical), c.error());
    out.push_back(std::move(*c));
    return nullptr;
  });
  if (err) return errors::Wrap(list_failure, err);
  // Orders by the resolved paths, which can differ from the stored names the walk saw once a
  // suffix is removed or a path migrated. Components with equal paths keep their walk order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Component& a, const Component& b) { return a.RelativePath < b.RelativePath; });
  return out;
}

Result<std::vector<Component>> OnDiskModel::ListEntityComponents(const Entity& entity) const {
  const std::string failure = "failed to list components in entity '" + entity.RelativePath + "'";
  // The entity must lie inside the model, like every component path.
  auto dir = ResolveModelPath(entity.RelativePath);
  if (!dir.ok()) return errors::Wrap(failure, dir.error());
  // A missing directory is an error here, not an empty list; MergeListings depends on telling the
  // two apart.
  auto entries = Fs().ReadDir(*dir);
  if (!entries.ok()) return errors::Wrap(failure, entries.error());
  std::vector<Component> out;
  for (const auto& e : *entries) {
    if (e.IsDir) continue;
    // Manifest lookups compare model-relative paths, so the bare file name is joined to the entity
    // and normalized first.
    std::string stored = NormalizePath(util::JoinPath({entity.RelativePath, e.Name}));
    std::string logical = LogicalPathFromStoredPath(stored);
    auto c = ResolveStoredFile(logical, stored);
    if (!c.ok()) return errors::Wrap(failure, c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Compares the type name only; components of any schema version are included.
Result<std::vector<Component>> OnDiskModel::ListEntityComponentsByTypeName(const Entity& entity,
                                                                           std::string_view type_name) const {
  return ListEntityComponentsMatching(entity, [&](const Component& c) { return c.Type.Name == type_name; });
}

// The predicate sees components after all of them have resolved, so a pending file fails the call
// even if keep would have rejected it.
Result<std::vector<Component>> OnDiskModel::ListEntityComponentsMatching(const Entity& entity,
                                                                         const ComponentPredicate& keep) const {
  auto all = ListEntityComponents(entity);
  if (!all.ok()) return all.error();
  return FilterComponents(std::move(*all), keep);
}

// Changes the shared manifest, so its other holders see the entry too. The append may move the
// list in memory, which would break a lookup that is iterating over it at the same time.
// Duplicates are not checked.
void OnDiskModel::AddEntry(ManifestEntry entry) { manifest_->Entries.push_back(std::move(entry)); }

void OnDiskModel::AddToolOutput(ToolUsed tool) { manifest_->ToolsUsed.push_back(std::move(tool)); }

// Migrations added earlier stay ahead of later ones in the list given to MigratePath.
void OnDiskModel::AddPathMigrations(const std::vector<PathMigration>& migrations) {
  migrations_.insert(migrations_.end(), migrations.begin(), migrations.end());
}

void OnDiskModel::InjectLegacyToolOutputs(std::string_view version) {
  // Starts with the tools already listed and grows with each one found, so a tool with many
  // entries is added once and a second call adds nothing.
  std::set<std::string> known;
  for (const auto& t : manifest_->ToolsUsed) known.insert(t.Tool);
  std::vector<std::string> added;
  for (const auto& e : manifest_->Entries) {
    std::string_view p = e.Path;
    size_t first = p.find('/');
    if (first == std::string_view::npos || p.substr(0, first) != "tool") continue;
    std::string_view rest = p.substr(first + 1);
    // Takes the segment after "tool/": both "tool/lint/out.txt" and "tool/lint" give "lint".
    std::string tool(rest.substr(0, rest.find('/')));
    if (known.insert(tool).second) added.push_back(tool);
  }
  for (auto& tool : added) manifest_->ToolsUsed.push_back(ToolUsed{std::move(tool), std::string(version), 0});
}

// ---- OverlayModel ----

OverlayModel::OverlayModel(std::shared_ptr<const ModelView> base, std::shared_ptr<const ModelView> overlay)
    : base_(std::move(base)), overlay_(std::move(overlay)) {}

// Both arguments have the same type, so swapping them still compiles; the second one is the view
// that answers first.
std::shared_ptr<OverlayModel> NewOverlayModel(std::shared_ptr<const ModelView> base,
                                              std::shared_ptr<const ModelView> overlay) {
  return std::make_shared<OverlayModel>(std::move(base), std::move(overlay));
}

namespace {

// The overlay's answer unless it is "component not found"; then the base's.
template <typename Op>
auto AskOverlayThenBase(const ModelView& overlay, const ModelView& base, Op op) {
  // Other overlay errors, such as pending, wrong type or unsatisfied version, are final and hide
  // whatever the base holds. If both views find nothing, the caller gets the base's error.
  auto r = op(overlay);
  if (r.ok() || !errors::Is(r.error(), ComponentNotFound())) return r;
  return op(base);
}

// Runs the listing on both views and joins the results. A directory may be missing from one side,
// which then counts as empty; any other error on either side fails the whole listing.
template <typename T, typename Op>
Result<std::vector<T>> MergeListings(const ModelView& overlay, const ModelView& base, Op op) {
  auto over = op(overlay);
  bool over_missing = false, base_missing = false;
  if (!over.ok()) {
    if (!util::IsNotExist(over.error())) return over.error();
    over_missing = true;
  }
  auto under = op(base);
  if (!under.ok()) {
    if (!util::IsNotExist(under.error())) return under.error();
    base_missing = true;
  }
  // Missing on both sides stays a not-exist error instead of an empty list, so a further view
  // stacked on this one can apply the same rule.
  if (over_missing && base_missing) return util::NewSysError("", "", ENOENT);
  std::vector<T> over_items = over_missing ? std::vector<T>{} : std::move(*over);
  std::vector<T> base_items = base_missing ? std::vector<T>{} : std::move(*under);
  // Has to precede the merge, which compares relative paths only and cannot see that two different
  // paths lead to the same file.
  base_items = FilterOutsideOverlayRoot(base.BasePath(), overlay.BasePath(), std::move(base_items));
  return MergeByRelativePath(std::move(over_items), base_items);
}

}  // namespace

// The lists are not combined: one migration in the overlay is enough to hide all of the base's.
// Lookups do not use this result, since each view applies its own migrations.
std::vector<PathMigration> OverlayModel::Migrations() const {
  auto own = overlay_->Migrations();
  return own.empty() ? base_->Migrations() : own;
}

// The overlay goes through its complete search before the base is asked. With an OnDiskModel as
// overlay, a file without a manifest entry there wins over a proper entry in the base.
Result<Component> OverlayModel::ResolveComponent(std::string_view path) const {
  return AskOverlayThenBase(*overlay_, *base_, [&](const ModelView& m) { return m.ResolveComponent(path); });
}

Result<Component> OverlayModel::ResolveComponentByManifestPattern(std::string_view path) const {
  return AskOverlayThenBase(*overlay_, *base_,
                            [&](const ModelView& m) { return m.ResolveComponentByManifestPattern(path); });
}

Result<VersionedComponent> OverlayModel::ResolveComponentByPatternExpectTypeV(std::string_view path,
                                                                              std::string_view type_name,
                                                                              const semver::VersionRange& range) const {
  return AskOverlayThenBase(*overlay_, *base_, [&](const ModelView& m) {
    return m.ResolveComponentByPatternExpectTypeV(path, type_name, range);
  });
}

Result<Component> OverlayModel::ResolveComponentExpectType(std::string_view path, const ComponentType& type) const {
  return AskOverlayThenBase(*overlay_, *base_,
                            [&](const ModelView& m) { return m.ResolveComponentExpectType(path, type); });
}

Result<VersionedComponent> OverlayModel::ResolveComponentExpectTypeV(std::string_view path,
                                                                     std::string_view type_name,
                                                                     const semver::VersionRange& range) const {
  return AskOverlayThenBase(*overlay_, *base_, [&](const ModelView& m) {
    return m.ResolveComponentExpectTypeV(path, type_name, range);
  });
}

Result<Component> OverlayModel::ResolveComponentExpectTypes(std::string_view path,
                                                            const std::vector<ComponentType>& types) const {
  return AskOverlayThenBase(*overlay_, *base_,
                            [&](const ModelView& m) { return m.ResolveComponentExpectTypes(path, types); });
}

Result<std::vector<Entity>> OverlayModel::FindEntities(std::string_view pattern) const {
  return MergeListings<Entity>(*overlay_, *base_, [&](const ModelView& m) { return m.FindEntities(pattern); });
}

Result<std::vector<Component>> OverlayModel::FindComponents(std::string_view pattern) const {
  return MergeListings<Component>(*overlay_, *base_, [&](const ModelView& m) { return m.FindComponents(pattern); });
}

// An entity that exists in only one view is listed from that view alone.
Result<std::vector<Component>> OverlayModel::ListEntityComponents(const Entity& entity) const {
  return MergeListings<Component>(*overlay_, *base_,
                                  [&](const ModelView& m) { return m.ListEntityComponents(entity); });
}

Result<std::vector<Component>> OverlayModel::ListEntityComponentsByTypeName(const Entity& entity,
                                                                            std::string_view type_name) const {
  return ListEntityComponentsMatching(entity, [&](const Component& c) { return c.Type.Name == type_name; });
}

// Filters after the merge on purpose of shadowing: an overlay component that keep rejects still
// hides the base component at the same path. Filtering each view first would let the hidden one
// reappear.
Result<std::vector<Component>> OverlayModel::ListEntityComponentsMatching(const Entity& entity,
                                                                          const ComponentPredicate& keep) const {
  auto all = ListEntityComponents(entity);
  if (!all.ok()) return all.error();
  return FilterComponents(std::move(*all), keep);
}

}  // namespace lumetra::cdf
