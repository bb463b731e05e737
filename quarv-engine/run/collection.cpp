#include "quarv-engine/run/collection.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/run/renderfs.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"

namespace lumetra::run {
namespace {

constexpr mode_t kDirMode = fsops::kPrivateDirMode;
constexpr mode_t kFileMode = fsops::kPrivateFileMode;

Error RunMessage(std::string_view key, const RunID& id, Error cause = nullptr, message::Metadata extra = {}) {
  extra["runID"] = id.Value;
  return message::WithMetadata(message::WithCause(message::New(key), std::move(cause)), extra);
}

bool Exists(const std::string& path) {
  auto r = util::PathExists(path);
  return r.ok() && *r;
}

// Whether the runs directory `dir` holds a folder `name` (a link there is
// no run), the directory found as util::OpenUserFolder finds one.
bool HasRunFolder(const std::string& dir, const std::string& name) {
  auto fd = util::OpenUserFolder(dir);
  if (!fd.ok()) return false;
  struct stat st {};
  return ::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> Absolute(std::string_view path) {
  bool ok = false;
  std::string abs = util::AbsPath(path, &ok);
  if (!ok) return errors::New("cannot determine the working directory");
  return abs;
}

}  // namespace

Error MakeStoreRoot(const std::string& root) {
  // The folders above keep the usual mode; the store itself is private.
  if (auto err = util::MakeUserFolders(util::DirPath(root), 0755)) return err;
  return util::MakeUserFolders(root, kDirMode);
}

Result<std::shared_ptr<RunCollection>> RunCollection::NewRunCollectionWithSecondaryPaths(
    std::string_view primary, const std::vector<std::string>& secondaries) {
  auto abs = Absolute(primary);
  if (!abs.ok()) return errors::Wrap("failed to create runs directory", abs.error());
  std::vector<std::string> all{*abs};
  for (const auto& s : secondaries) {
    auto sec = Absolute(s);
    if (!sec.ok()) return errors::Wrap("failed to resolve secondary runs directory", sec.error());
    all.push_back(*sec);
  }
  return std::shared_ptr<RunCollection>(new RunCollection(*abs, std::move(all)));
}

// ---- paths ----

std::pair<std::string, bool> RunCollection::runBasePath(const RunID& id) const {
  for (const auto& path : all_paths_) {
    if (IsRunIDForm(id.Value) && HasRunFolder(path, id.Value)) return {path, true};
  }
  return {primary_path_, false};
}

bool RunCollection::runExists(const RunID& id) const {
  // Only names of the run-ID form are runs: anything else (".." or a path,
  // an upper-case spelling of another run's ID) would reach other
  // directories, or one run under two names that its locks would not tell
  // apart. A name of that form has no separator and no dot, so joined to a
  // runs directory it always names a child of it.
  if (!IsRunIDForm(id.Value)) return false;
  for (const auto& path : all_paths_) {
    if (HasRunFolder(path, id.Value)) return true;
  }
  return false;
}

std::string RunCollection::GetRunPath(const RunID& id) const {
  return util::JoinPath({runBasePath(id).first, id.Value});
}

std::string RunCollection::getManifestPath(const RunID& id) const {
  return util::JoinPath({GetRunPath(id), cdf::kManifestFileName});
}

std::string RunCollection::getMetadataPath(const RunID& id) const {
  return util::JoinPath({GetRunPath(id), cdf::kMetadataFileName});
}

std::string RunCollection::getCategorizationPath(const RunID& id) const {
  return util::JoinPath({GetRunPath(id), cdf::kCategorizationFileName});
}

bool RunCollection::metadataExists(const RunID& id) const {
  auto [base, found] = runBasePath(id);
  return found && Exists(util::JoinPath({base, id.Value, cdf::kMetadataFileName}));
}

bool RunCollection::manifestExists(const RunID& id) const {
  auto [base, found] = runBasePath(id);
  return found && Exists(util::JoinPath({base, id.Value, cdf::kManifestFileName}));
}

// ---- IDs and creation ----

std::pair<RunID, Error> RunCollection::getNextRunID() const {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto uuid = TryNewUUIDv4();
    if (!uuid.ok()) return {PlaceholderRunID(), errors::Wrap("failed to get next run ID", uuid.error())};
    RunID id{uuid->substr(uuid->size() - 12)};
    if (!runExists(id)) return {id, nullptr};
  }
  return {PlaceholderRunID(), errors::New("failed to get next run ID")};
}

Result<run::RunBuilder> RunCollection::RunBuilder() const {
  auto [id, err] = getNextRunID();
  if (err) return errors::WithCauses("failed to get next run ID, " + err->Text(), {err});
  std::string run_path = GetRunPath(id);
  return run::RunBuilder(std::move(id), primary_path_, std::move(run_path));
}

Error RunCollection::create() const {
  auto fd = util::OpenUserFolder(primary_path_);
  if (fd.ok()) return nullptr;
  if (!util::IsNotExist(fd.error())) return fd.error();
  if (auto err = MakeStoreRoot(primary_path_)) return errors::Wrap("failed to create run directory", err);
  return nullptr;
}

Result<util::UniqueFd> RunCollection::openPrimaryForListing() const {
  auto fd = util::OpenUserFolder(primary_path_);
  if (fd.ok()) return fd;
  if (!util::IsNotExist(fd.error())) return fsops::ListFailure(primary_path_, fd.error());
  if (auto err = MakeStoreRoot(primary_path_)) {
    return errors::Wrap("failed to list runs", errors::Wrap("failed to create run directory", err));
  }
  auto made = util::OpenUserFolder(primary_path_);
  if (!made.ok()) return fsops::ListFailure(primary_path_, made.error());
  return made;
}

std::pair<RunID, Error> RunCollection::CreateRun(const run::RunBuilder& builder, const cdf::Metadata& metadata) const {
  if (auto err = create()) return {PlaceholderRunID(), errors::Wrap("failed to create run", err)};
  const RunID& id = builder.RunID();
  if (runExists(id)) return {PlaceholderRunID(), errors::New("failed to create run, already exists")};
  if (auto err = util::MakeNewUserFolder(GetRunPath(id), kDirMode)) {
    return {PlaceholderRunID(), errors::Wrap("failed to create runID directory", err)};
  }
  if (auto err = CreateEntityDirs(builder)) return {PlaceholderRunID(), err};
  if (auto err = UpdateManifest(builder)) return {PlaceholderRunID(), err};
  if (auto err = writeMetadata(id, metadata)) {
    return {PlaceholderRunID(), errors::Wrap("failed to create metadata for run", err)};
  }
  return {id, nullptr};
}

Error RunCollection::CreateEntityDirs(const run::RunBuilder& builder) const {
  const std::string run_path = GetRunPath(builder.RunID());
  for (const auto& entity : builder.Entities()) {
    if (auto err = util::MakeUserFolders(util::JoinPath({run_path, entity.RelativePath}), kDirMode)) {
      return errors::Wrap("failed to create entity dir for run", err);
    }
  }
  return nullptr;
}

Error RunCollection::UpdateManifest(const run::RunBuilder& builder) const {
  if (auto err = writeManifestBytes(builder.RunID(), builder.EncodeManifest())) {
    return errors::Wrap("failed to create manifest for run", err);
  }
  return nullptr;
}

Error ConcreteRunWriter::WriteEntityDirs(const run::RunBuilder& builder) {
  return collection_->CreateEntityDirs(builder);
}

Error ConcreteRunWriter::WriteManifest(const run::RunBuilder& builder) {
  return collection_->writeManifestBytes(builder.RunID(), builder.EncodeManifest());
}

// ---- files of a run ----

Error RunCollection::writeManifest(const RunID& id, const cdf::Manifest& manifest) const {
  return fsops::WriteJSONFile(getManifestPath(id), manifest, kFileMode);
}

Error RunCollection::writeManifestBytes(const RunID& id, std::string_view encoded) const {
  return fsops::WriteFile(getManifestPath(id), encoded, kFileMode);
}

Result<cdf::Manifest> RunCollection::readManifest(const RunID& id) const { return readManifestIn(id, GetRunPath(id)); }

Result<cdf::Manifest> RunCollection::readManifestIn(const RunID& id, const std::string& run_path) const {
  const std::string path = util::JoinPath({run_path, cdf::kManifestFileName});
  auto m = fsops::ReadJSONFile<cdf::Manifest>(path);
  if (!m.ok()) return RunMessage("engine.run.READ_MANIFEST", id, m.error(), {{"path", path}});
  return m;
}

Result<cdf::Metadata> RunCollection::readMetadata(const RunID& id) const { return readMetadataIn(id, GetRunPath(id)); }

Result<cdf::Metadata> RunCollection::readMetadataIn(const RunID& id, const std::string& run_path) const {
  const std::string path = util::JoinPath({run_path, cdf::kMetadataFileName});
  auto m = fsops::ReadJSONFile<cdf::Metadata>(path);
  if (!m.ok()) return RunMessage("engine.run.READ_METADATA", id, m.error(), {{"path", path}});
  return m;
}

Error RunCollection::writeMetadata(const RunID& id, const cdf::Metadata& metadata) const {
  // Replaced atomically like the manifest: a crash part-way through a
  // rewrite must not leave a torn file that drops the run from listings.
  return writeMetadataAtomic(id, metadata);
}

Error RunCollection::writeMetadataAtomic(const RunID& id, const cdf::Metadata& metadata) const {
  return fsops::WriteJSONFile(getMetadataPath(id), metadata, kFileMode);
}

// ---- listing and loading ----

RunCollection::ListingRead RunCollection::readForListingLocked(const logging::FieldLogger& log, const RunID& id,
                                                               const std::string& run_path) const {
  ListingRead out;
  // A missing file fails its read like an unreadable one.
  out.metadata = readMetadataIn(id, run_path);
  bool metadata_ok = out.metadata.ok();
  if (!metadata_ok && errors::Is(out.metadata.error(), cdf::ErrUnreadableTime())) {
    // The run is there; only a time in its metadata cannot be read. It
    // stays listed, and the log says which file needs attention.
    log.WithField("path", util::JoinPath({run_path, cdf::kMetadataFileName}))
        .WithField("runID", id.Value)
        .WithError(out.metadata.error())
        .Warn("run metadata holds a time that cannot be read; the run is listed anyway");
    metadata_ok = true;
  }
  out.manifest = readManifestIn(id, run_path);
  out.listed = metadata_ok && out.manifest.ok();
  return out;
}

bool RunCollection::entryLooksValid(const Context& ctx, const std::string& name) const {
  RunID id{name};
  auto release = RLockRun(ctx, id);
  if (!release.ok()) return false;
  auto [base, found] = runBasePath(id);
  const bool listed =
      found && readForListingLocked(logx::FromContext(ctx), id, util::JoinPath({base, id.Value})).listed;
  (void)(*release)();
  return listed;
}

namespace {

// The run directories of a listing, in its order: each runs directory's
// subdirectories in name order. Creates a missing primary directory; fails
// when the primary directory cannot be read.
template <typename F>
Error ForEachRunEntry(int primary, const std::vector<std::string>& all_paths, F&& visit) {
  for (size_t i = 0; i < all_paths.size(); ++i) {
    std::vector<fsops::DirEntry> entries;
    // The primary directory as the listing opened it; the others by path,
    // each as the user's folder it is.
    Error err = i == 0 ? fsops::ReadDirAt(primary, all_paths[i], &entries) : fsops::ReadDir(all_paths[i], &entries);
    if (err && i == 0) return fsops::ListFailure(all_paths[i], err);
    for (const auto& e : entries) {
      if (e.is_dir) visit(i, e.name);
    }
  }
  return nullptr;
}

// Whether a run whose metadata.json holds `data` may be in progress: false
// only for an empty file and for a JSON object with one top-level
// "run.result" string that is no in-progress result.
bool MayBeInProgress(const std::string& data) {
  if (data.empty()) return false;  // read as metadata with an empty result
  // The library's reader ends the text at a NUL byte; the metadata reader
  // refuses such a file, so it is not known to be over.
  if (data.find('\0') != std::string::npos) return true;
  struct Scan : nlohmann::json_sax<nlohmann::json> {
    int depth = 0;
    bool object = false;     // the document is an object
    bool at_result = false;  // the next value is the top-level "run.result"
    int results = 0;
    bool other = false;  // a "run.result" that is no string
    std::string result;

    bool Value(bool is_string, const std::string* s = nullptr) {
      if (at_result) {
        at_result = false;
        ++results;
        if (is_string) {
          result = *s;
        } else {
          other = true;
        }
      }
      return true;
    }
    bool null() override { return Value(false); }
    bool boolean(bool) override { return Value(false); }
    bool number_integer(number_integer_t) override { return Value(false); }
    bool number_unsigned(number_unsigned_t) override { return Value(false); }
    bool number_float(number_float_t, const string_t&) override { return Value(false); }
    bool string(string_t& s) override { return Value(true, &s); }
    bool binary(binary_t&) override { return Value(false); }
    bool start_object(std::size_t) override {
      if (depth == 0) object = true;
      Value(false);
      ++depth;
      return true;
    }
    bool key(string_t& k) override {
      at_result = depth == 1 && k == "run.result";
      return true;
    }
    bool end_object() override {
      --depth;
      return true;
    }
    bool start_array(std::size_t) override {
      Value(false);
      ++depth;
      return true;
    }
    bool end_array() override {
      --depth;
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } scan;
  if (!nlohmann::json::sax_parse(data, &scan) || !scan.object || scan.results > 1 || scan.other) return true;
  return scan.result == kRunResultInProgress || scan.result == kRunResultInProgressPhase1Complete;
}

}  // namespace

Result<std::vector<RunID>> RunCollection::ListRuns(const Context& ctx) const {
  auto primary = openPrimaryForListing();
  if (!primary.ok()) return primary.error();
  std::vector<RunID> out;
  Error err = ForEachRunEntry(primary->get(), all_paths_, [&](size_t, const std::string& name) {
    if (entryLooksValid(ctx, name)) out.push_back(RunID{name});
  });
  if (err) return err;
  return out;
}

Error RunCollection::CheckListable() const {
  auto primary = openPrimaryForListing();
  return primary.ok() ? nullptr : primary.error();
}

Error RunCollection::MakePrivate() const {
  auto fd = util::OpenUserFolder(primary_path_);
  if (!fd.ok()) return util::IsNotExist(fd.error()) ? nullptr : fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return util::NewSysError("stat", primary_path_, errno);
  if ((st.st_mode & 077) == 0) return nullptr;
  return fsops::MakeTreePrivateAt(fd->get(), primary_path_);
}

Result<std::vector<RunID>> RunCollection::ListRunsMaybeInProgress(const Context& ctx) const {
  (void)ctx;
  auto primary = openPrimaryForListing();
  if (!primary.ok()) return primary.error();
  std::vector<RunID> out;
  Error err = ForEachRunEntry(primary->get(), all_paths_, [&](size_t dir, const std::string& name) {
    // ListRuns takes the run lock of every entry, which only names of the
    // run-ID form have.
    if (!IsRunIDForm(name)) return;
    const RunID id{name};
    // The copy the run's other operations use: the first runs directory
    // holding the ID.
    const std::string run_path = dir == 0 ? util::JoinPath({primary_path_, name}) : GetRunPath(id);
    auto data = fsops::ReadFile(util::JoinPath({run_path, cdf::kMetadataFileName}));
    if (data.ok() && MayBeInProgress(*data)) out.push_back(id);
  });
  if (err) return err;
  return out;
}

Result<std::shared_ptr<cdf::OnDiskModel>> RunCollection::LoadRun(const RunID& id) const {
  awaitRecovery(Context::Background(), id);
  auto [base, found] = runBasePath(id);
  if (!runExists(id) || !found) return RunMessage("engine.run.DOES_NOT_EXIST", id);

  auto render_fs = NewRunRenderFS(id);
  if (!render_fs.ok()) return render_fs.error();
  if (auto err = render_fs->CleanupStaleRenders(Context::Background())) {
    logx::FromContext(nullptr).WithError(err).WithField("runID", id.Value).Warn("failed to cleanup stale rerenders");
  }

  auto manifest = readManifest(id);
  if (!manifest.ok()) return manifest.error();
  auto metadata = readMetadata(id);
  if (!metadata.ok()) return metadata.error();
  return cdf::NewOnDiskModel(base + "/" + id.Value, std::make_shared<cdf::Manifest>(std::move(manifest).value()),
                             std::move(metadata).value());
}

std::pair<bool, Error> RunCollection::RemovePendingManifestEntries(const RunID& id) const {
  auto manifest = readManifest(id);
  if (!manifest.ok()) return {false, manifest.error()};
  cdf::Manifest kept;
  kept.ToolsUsed = manifest->ToolsUsed;
  if (manifest->Entries.Filled()) kept.Entries.MarkFilled();
  for (const auto& e : manifest->Entries) {
    if (!e.Pending) kept.Entries.push_back(e);
  }
  if (kept.Entries.size() == manifest->Entries.size()) return {false, nullptr};
  return {true, writeManifest(id, kept)};
}

// ---- deletion ----

Error RunCollection::DeleteRun(const Context& ctx, const RunID& id) const {
  auto lease = LeaseRun(ctx, id);
  if (!lease.ok()) return lease.error();
  auto lock = LockRun(ctx, id);
  if (!lock.ok()) {
    (void)(*lease)();
    return lock.error();
  }
  auto release_both = [&] {
    (void)(*lock)();
    (void)(*lease)();
  };
  if (!runExists(id)) {
    release_both();
    return RunMessage("engine.run.DOES_NOT_EXIST", id);
  }
  if (auto err = fsops::RemoveAll(GetRunPath(id))) {
    release_both();
    return message::WithCause(message::New("engine.run.DELETE_FAILURE"), err);
  }
  release_both();
  (void)fsops::RemoveAll(getLockDir(id));
  return nullptr;
}

std::vector<Error> RunCollection::DeleteRuns(const Context& ctx, const std::vector<RunID>& ids) const {
  std::vector<Error> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(DeleteRun(ctx, id));
  return out;
}

RunCollection::DeleteAllResult RunCollection::DeleteAllRuns(const Context& ctx) const {
  DeleteAllResult out;
  auto ids = ListRuns(ctx);
  if (!ids.ok()) {
    out.err = ids.error();
    return out;
  }
  out.ids = std::move(ids).value();
  out.errors = DeleteRuns(ctx, out.ids);
  return out;
}

// ---- render directories ----

Result<RunRenderFS> RunCollection::NewRunRenderFS(const RunID& id) const {
  if (!runExists(id)) return RunMessage("engine.run.DOES_NOT_EXIST", id);
  return RunRenderFS(id, shared_from_this());
}

}  // namespace lumetra::run
