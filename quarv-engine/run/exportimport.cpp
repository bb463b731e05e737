// Export of runs into zip archives and import of such archives.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/archive.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/text.h"

namespace lumetra::run {
namespace {

// The environment values of a run (its metadata's "run.workload.env").
std::vector<std::string> EnvironmentValues(const nlohmann::json& doc) {
  std::vector<std::string> out;
  auto env = doc.find("run.workload.env");
  if (env == doc.end() || !env->is_object()) return out;
  for (const auto& [name, value] : env->items()) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) out.push_back(value.get<std::string>());
  }
  // The longest first, so that a value holding a shorter one is masked whole.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// Whether `c` may stand beside a value standing alone: anything but a
// letter, a digit or one of the characters that join words into one
// ("-", "_", ".", "/"), so a separator, a quote, the "=" of NAME=value, a
// line end or punctuation.
bool ArgumentEdge(char c) {
  const auto u = static_cast<unsigned char>(c);
  return !(std::isalnum(u) || u >= 0x80 || c == '-' || c == '_' || c == '.' || c == '/');
}

}  // namespace

std::string MaskCommandLineValues(const std::string& line, const std::vector<std::string>& values) {
  if (values.empty()) return line;
  std::string out;
  size_t pos = 0, copied = 0;
  while (pos < line.size()) {
    const bool at_edge = pos == 0 || ArgumentEdge(line[pos - 1]);
    size_t matched = 0;
    if (at_edge) {
      for (const auto& v : values) {  // longest first
        if (line.compare(pos, v.size(), v) != 0) continue;
        const size_t end = pos + v.size();
        if (end == line.size() || ArgumentEdge(line[end])) {
          matched = v.size();
          break;
        }
      }
    }
    if (matched == 0) {
      ++pos;
      continue;
    }
    out.append(line, copied, pos - copied);
    out += kRedactedEnvValue;
    pos += matched;
    copied = pos;
  }
  out.append(line, copied, std::string::npos);
  return out;
}

namespace {

// metadata.json with the values of "run.workload.env" masked and everything
// else as it was; a file that is no JSON object is not stored at all.
Result<std::string> MaskMetadataEnv(const std::string& content) {
  auto doc = util::ParseJSON(content);
  if (!doc.ok()) return errors::Wrap("failed to read the run's metadata to mask its environment", doc.error());
  if (!doc->is_object()) return errors::New("failed to read the run's metadata to mask its environment: no object");
  auto env = doc->find("run.workload.env");
  if (env == doc->end() || !env->is_object()) return content;
  for (auto& [name, value] : env->items()) value = kRedactedEnvValue;
  return util::SerializeJSON(*doc);
}

// The collected process list with the environment's values masked where
// they stand as arguments of a command line (`--env NAME=value`), every
// other field as it was; a list that cannot be read so is not stored.
ContentRewrite MaskProcessList(std::vector<std::string> values) {
  return [values = std::move(values)](const std::string& content) -> Result<std::string> {
    auto doc = util::ParseJSON(content);
    if (!doc.ok()) return errors::Wrap("failed to read the run's process list to mask its environment", doc.error());
    auto procs = doc->is_object() ? doc->find("processes") : doc->end();
    if (procs == doc->end() || !procs->is_array()) {
      return errors::New("failed to read the run's process list to mask its environment: no process array");
    }
    for (auto& p : *procs) {
      if (!p.is_object()) continue;
      auto line = p.find("command_line");
      if (line != p.end() && line->is_string()) *line = MaskCommandLineValues(line->get<std::string>(), values);
    }
    return util::SerializeJSON(*doc);
  };
}

// Moves without ever replacing what is at `to`, on every file system.
Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (const int e = util::RenameNoReplace(from, to)) return util::NewSysError("rename", from + " " + to, e);
  return nullptr;
}

Result<uint64_t> DefaultFreeSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return util::NewSysError("statfs", path, errno);
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

Error LowDiskTemp(Error cause, const std::string& required) {
  return message::WithMetadata(message::WithCause(message::New("engine.run.LOW_DISK_SPACE_TEMP_DIR"), std::move(cause)),
                               {{"requiredDiskSpace", required}});
}

// The reason is shown in the explanation: without it, a text answer could
// not say which requirement the archive missed.
Error ZipInvalid(const std::string& zip_path, Error cause) {
  const std::string reason = cause ? errors::TextOf(cause) : "unknown";
  return message::WithMetadata(message::WithCause(message::New("engine.run.ZIP_FILE_INVALID"), std::move(cause)),
                               {{"zipPath", zip_path}, {"reason", reason}});
}

}  // namespace

Error RunCollection::ExportRun(const Context& ctx, const RunID& id, const std::string& dst_dir,
                               bool mask_env) const {
  // The archive's name is made from the ID, so it must be a run ID and
  // nothing that climbs out of the destination.
  if (!IsRunIDForm(id.Value)) {
    return message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", id.Value}});
  }
  auto release = RLockRun(ctx, id);
  if (!release.ok()) return release.error();
  Error err = [&]() -> Error {
    if (!runExists(id)) {
      return message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", id.Value}});
    }
    std::map<std::string, ContentRewrite> rewrites;
    if (mask_env) {
      // The values are masked where the run stores them, field by field,
      // so that every file goes out as valid as it was: the environment
      // map and the command lines that passed them.
      rewrites[cdf::kMetadataFileName] = MaskMetadataEnv;
      std::vector<std::string> values;
      if (auto content = util::ReadSmallFile(util::JoinPath({GetRunPath(id), cdf::kMetadataFileName})); content.ok()) {
        if (auto doc = util::ParseJSON(*content); doc.ok() && doc->is_object()) values = EnvironmentValues(*doc);
      }  // an unreadable metadata.json fails its own rewrite
      rewrites[kProcessListPath] = MaskProcessList(std::move(values));
    }
    return zipDirectory(ctx, GetRunPath(id), util::JoinPath({dst_dir, id.Value + ".zip"}), rewrites);
  }();
  (void)(*release)();
  return err;
}

uint64_t RunCollection::ImportLimit(uint64_t ceiling) { return ceiling == 0 ? kDefaultImportMaxBytes : ceiling; }

std::pair<RunID, Error> RunCollection::ImportRun(const std::string& zip_path) const {
  auto get_id = importDeps.getRunIDFromZip ? importDeps.getRunIDFromZip : getRunIDFromZipFn;
  auto estimate_size = importDeps.estimatedUnzipSize ? importDeps.estimatedUnzipSize : estimatedUnzipSizeFn;
  auto unzip = importDeps.unzip ? importDeps.unzip : unzipFn;
  auto rename = importDeps.rename ? importDeps.rename : RenameNoReplace;
  auto free_space = importDeps.freeSpace ? importDeps.freeSpace : DefaultFreeSpace;

  auto archive_id = get_id(zip_path);
  if (!archive_id.ok()) return {RunID{}, archive_id.error()};
  const std::string& aid = *archive_id;
  if (aid.empty() || aid.find_first_of("./\\") != std::string::npos) {
    return {RunID{}, ZipInvalid(zip_path, errors::New("run ID " + util::QuoteText(aid) + " is not a valid archive root"))};
  }

  // The run keeps its archive's name when that is a run ID that is free;
  // any other name (which no run ID check would let through later) gets a
  // fresh ID.
  RunID target{aid};
  if (!IsRunIDForm(aid) || runExists(target)) {
    auto [fresh, err] = getNextRunID();
    if (err) {
      return {PlaceholderRunID(),
              message::WithMetadata(message::WithCause(message::New("engine.run.GENERATE_RUN_ID_FAILED"), err),
                                    {{"zipPath", zip_path}, {"runID", aid}})};
    }
    target = fresh;
  }

  std::string required = "unknown";
  auto estimate = estimate_size(zip_path);
  if (estimate.ok()) {
    required = util::FormatBytesIEC(*estimate);
  } else if (estimate.error()->Text() == "zip contents too large to sum") {
    return {RunID{}, ZipInvalid(zip_path, estimate.error())};
  }

  // What the entries declare bounds what the import writes: extraction
  // never writes an entry past its declared size, and entries never share
  // their data. That total must fit under the configured ceiling and, below,
  // in the free space of the store, however well the archive compressed.
  if (estimate.ok()) {
    std::error_code ec;
    const uint64_t archive = std::filesystem::file_size(zip_path, ec);
    if (ec) return {RunID{}, ZipInvalid(zip_path, util::NewSysError("stat", zip_path, ec.value()))};
    const uint64_t limit = ImportLimit(import_max_bytes_);
    if (*estimate > limit) {
      return {RunID{}, message::WithMetadata(message::New("engine.run.IMPORT_TOO_LARGE"),
                                             {{"zipPath", zip_path},
                                              {"size", required},
                                              {"archiveSize", util::FormatBytesIEC(archive)},
                                              {"limit", util::FormatBytesIEC(limit)}})};
    }
  }

  if (auto err = MakeStoreRoot(primary_path_)) {
    return {RunID{}, message::WithCause(message::New("common.UNKNOWN_ERROR"), err)};
  }
  // The archive's declared content must fit before anything is written.
  if (estimate.ok()) {
    auto free = free_space(primary_path_);
    // Space that cannot be measured is not counted on.
    if (!free.ok()) return {RunID{}, message::WithCause(message::New("common.UNKNOWN_ERROR"), free.error())};
    if (*free < *estimate) {
      return {RunID{}, LowDiskTemp(errors::New("the archive needs " + required + " but only " +
                                               util::FormatBytesIEC(*free) + " are free"),
                                   required)};
    }
  }

  util::UniqueFd store(::open(primary_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!store) {
    return {RunID{}, message::WithCause(message::New("common.UNKNOWN_ERROR"),
                                        util::NewSysError("open", primary_path_, errno))};
  }
  // The archive is unpacked into a folder of this call in the store, made
  // under the shared temporary names (what a killed import left goes first)
  // and reached through its descriptor, so that it stays the one written
  // whatever is renamed or linked in the store meanwhile.
  struct ImportFolder {
    int store = -1;
    std::string name;  // in the store; empty for a folder a test's mkdirTemp made
    util::UniqueFd fd;
    std::string path;
    ~ImportFolder() {
      if (!name.empty()) {
        if (!util::RemoveTempDirAt(store, name)) {
          logx::DefaultLogger()->Warnf("ImportRun: failed to clean up temporary dir `{}`", name);
        }
        return;
      }
      if (path.empty()) return;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) {
        logx::DefaultLogger()->Warnf("ImportRun: failed to clean up temporary dir `{}`: {}", path, ec.message());
      }
    }
  } tmp;
  tmp.store = store.get();
  if (importDeps.mkdirTemp) {
    std::string pattern = terminology::GetProductBinaryName() + "-run-" + target.Value + "-import-*";
    auto made = importDeps.mkdirTemp(primary_path_, pattern);
    if (!made.ok()) {
      if (util::IsLowDiskSpace(made.error())) return {RunID{}, LowDiskTemp(made.error(), required)};
      return {RunID{}, message::WithCause(message::New("common.UNKNOWN_ERROR"), made.error())};
    }
    tmp.path = *made;
  } else {
    const std::string base = terminology::GetProductBinaryName() + "-run-import";
    (void)util::SweepDeadTempDirsAt(store.get(), base);
    std::string name;
    if (int e = util::MakeTempDirAt(store.get(), base, 0700, &name)) {
      Error err = util::NewSysError("mkdir", util::JoinPath({primary_path_, base}), e);
      if (util::IsLowDiskSpace(err)) return {RunID{}, LowDiskTemp(err, required)};
      return {RunID{}, message::WithCause(message::New("common.UNKNOWN_ERROR"), err)};
    }
    tmp.name = name;
    tmp.fd.reset(util::RetryOnEINTR(
        [&] { return ::openat(store.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!tmp.fd) {
      return {RunID{}, message::WithCause(message::New("common.UNKNOWN_ERROR"),
                                          util::NewSysError("open", util::JoinPath({primary_path_, name}), errno))};
    }
    tmp.path = "/proc/self/fd/" + std::to_string(tmp.fd.get());
  }

  if (auto err = unzip(zip_path, tmp.path)) {
    if (util::IsLowDiskSpace(err)) return {RunID{}, LowDiskTemp(err, required)};
    if (auto m = message::IsMessage(err); m && m->Code() == "engine.run.ZIP_ENTRIES_OVERLAP") return {RunID{}, err};
    // The folder is reached through its descriptor; the user is told its
    // place in the store.
    if (!tmp.name.empty() && tmp.path != util::JoinPath({primary_path_, tmp.name})) {
      err = message::MaskError(err, [from = tmp.path, to = util::JoinPath({primary_path_, tmp.name})](std::string t) {
        for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size())) {
          t.replace(at, from.size(), to);
        }
        return t;
      });
    }
    return {RunID{}, ZipInvalid(zip_path, err)};
  }
  // Unpacked where only this process could write; a run root imports into
  // a store of another user (under sudo, in that user's home) becomes that
  // user's before it takes its place.
  if (auto owner = util::OwnerForNewIn(store.get())) {
    if (auto err = fsops::GiveTreeTo(util::JoinPath({tmp.path, aid}), *owner)) {
      return {RunID{}, message::WithCause(message::New("common.UNKNOWN_ERROR"), err)};
    }
  }
  const std::string to = util::JoinPath({primary_path_, target.Value});
  Error moved;
  if (importDeps.rename || !tmp.fd) {
    moved = rename(util::JoinPath({tmp.path, aid}), to);
  } else if (const int e = util::RenameNoReplaceAt(tmp.fd.get(), aid.c_str(), store.get(), target.Value.c_str())) {
    moved = util::NewSysError("rename", util::JoinPath({primary_path_, tmp.name, aid}) + " " + to, e);
  }
  if (moved) {
    if (util::IsLowDiskSpace(moved)) {
      return {RunID{}, message::WithMetadata(
                           message::WithCause(message::New("engine.run.LOW_DISK_SPACE_RUN_DIR"), moved),
                           {{"requiredDiskSpace", required}, {"runsDir", util::CleanPath(primary_path_)}})};
    }
    return {RunID{}, ZipInvalid(zip_path, moved)};
  }

  auto [written, size_err] = PersistRunSize(Context::Background(), target);
  if (size_err) {
    logx::DefaultLogger()->WithError(size_err).WithField("runId", target.Value).Warn("Could not persist imported run size");
  } else if (written) {
    logx::DefaultLogger()->WithField("runId", target.Value).Debug("Supplemented run with on-disk size");
  }
  return {target, nullptr};
}

}  // namespace lumetra::run
