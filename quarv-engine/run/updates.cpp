// Run updates: categorization and host source-code paths of existing runs.

#include <algorithm>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::run {
namespace {

// Shared by the empty-update path and the locked path of UpdateRun, so a missing run gets the same
// code and "runID" metadata from both.
Error DoesNotExist(const RunID& id) {
  return message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", id.Value}});
}

// Exact byte comparison in a linear scan: "A" and "a" count as different tags.
bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::string RunCollection::getSourceCodePath(const RunID& id) const {
  return util::JoinPath({GetRunPath(id), cdf::kSourceCodeFileName});
}

// Adds the run ID and path to a read failure and keeps the original error as the cause. A missing
// or empty file is no failure: it reads as an empty record.
Result<RunCategorization> RunCollection::readCategorization(const RunID& id) const {
  std::string path = getCategorizationPath(id);
  auto r = ReadRunCategorization(path);
  if (!r.ok()) {
    return message::WithMetadata(message::WithCause(message::New("engine.run.READ_CATEGORIZATION"), r.error()),
                                 {{"runID", id.Value}, {"path", path}});
  }
  return r;
}

// Replaces the whole record, so a caller changing only the tags must still pass the current group,
// or it is lost.
Error RunCollection::writeCategorization(const RunID& id, const std::string& group,
                                         const std::vector<std::string>& tags) const {
  RunCategorization record{group, tags};
  return WriteRunCategorization(getCategorizationPath(id), &record);
}

Error RunCollection::updateHostSourceCodePaths(const RunID& id, const HostSourceCodePath& paths) const {
  return WriteHostSourceCodePath(getSourceCodePath(id), paths);
}

// Normalizes before locking, so invalid input fails without waiting for the lock. Operations are
// then applied in memory, and files are written only once all of them have succeeded.
Error RunCollection::UpdateRun(const Context& ctx, const RunID& id, const RunUpdate& update) const {
  auto normalized = update.Normalize();
  if (!normalized.ok()) return normalized.error();
  // With nothing to apply, the only question left is whether the run exists; no lock is taken and
  // the recorded size stays as it is.
  if (normalized->Operations.empty()) {
    if (!runExists(id)) return DoesNotExist(id);
    return nullptr;
  }

  auto release = LockRun(ctx, id);
  if (!release.ok()) return release.error();
  // The work sits in a lambda so that each early return inside it still reaches the single release
  // call after it.
  Error err = [&]() -> Error {
    if (!runExists(id)) return DoesNotExist(id);

    std::optional<RunCategorization> categorization;  // read at the first categorization operation
    std::optional<HostSourceCodePath> host_paths;      // the last host-path operation wins
    // Hands out a pointer into the one shared record, so later operations see the edits of earlier
    // ones and the file is read at most once per update.
    auto current = [&]() -> Result<RunCategorization*> {
      if (!categorization) {
        auto r = readCategorization(id);
        if (!r.ok()) return r.error();
        categorization = std::move(r).value();
      }
      return &*categorization;
    };

    for (const auto& op : normalized->Operations) {
      // The dereference of op relies on Normalize having refused absent operations.
      Error op_err = std::visit(
          [&](const auto& o) -> Error {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, SetHostSourceCodePaths>) {
              host_paths = o.HostSourceCodePaths;
              return nullptr;
            } else if constexpr (std::is_same_v<T, ClearHostSourceCodePaths>) {
              // An engaged optional holding an empty list: this writes {"paths":[]}, while an
              // unset host_paths leaves the file alone.
              host_paths = HostSourceCodePath{std::vector<std::string>{}};
              return nullptr;
            } else {
              // Reaching this branch loads the record and so causes a rewrite below, even if the
              // edit changes nothing, such as removing an absent tag.
              auto c = current();
              if (!c.ok()) return c.error();
              RunCategorization& cat = **c;
              if constexpr (std::is_same_v<T, SetRunGroup>) {
                cat.Group = o.Group;
              } else if constexpr (std::is_same_v<T, ClearRunGroup>) {
                cat.Group.clear();
              } else if constexpr (std::is_same_v<T, SetRunTags>) {
                cat.Tags = o.Tags;
              } else if constexpr (std::is_same_v<T, AddRunTags>) {
                // Keeps the existing order and appends only new tags: [a, c, a2] plus [b, a] gives
                // [a, c, a2, b].
                for (const auto& tag : o.Tags) {
                  if (!Contains(cat.Tags, tag)) cat.Tags.push_back(tag);
                }
              } else if constexpr (std::is_same_v<T, RemoveRunTags>) {
                // Drops every occurrence, so [a, c, a] without a becomes [c].
                std::erase_if(cat.Tags, [&](const std::string& t) { return Contains(o.Tags, t); });
              } else if constexpr (std::is_same_v<T, ClearRunTags>) {
                cat.Tags.clear();
              }
              return nullptr;
            }
          },
          *op);
      if (op_err) return op_err;
    }

    // The two files are written one after the other with no rollback: if the categorization write
    // fails, the new host paths stay.
    if (host_paths) {
      if (auto werr = updateHostSourceCodePaths(id, *host_paths)) {
        return message::WithMetadata(message::WithCause(message::New("engine.run.UPDATE_SOURCE_CODE_PATHS"), werr),
                                     {{"runID", id.Value}, {"path", getSourceCodePath(id)}});
      }
    }
    if (categorization) {
      if (auto werr = writeCategorization(id, categorization->Group, categorization->Tags)) {
        return message::WithMetadata(message::WithCause(message::New("engine.run.UPDATE_CATEGORIZATION"), werr),
                                     {{"runID", id.Value}, {"path", getCategorizationPath(id)}});
      }
    }
    // Runs after the writes, so that the size covers the new files, and before the lock is
    // released. A failure is only logged, because the update itself is already on disk.
    auto [written, size_err] = persistRunSizeLocked(ctx, id);
    (void)written;
    if (size_err) {
      logx::FromContext(ctx).WithField("runId", id.Value).Warnf("failed to update run size field: {}", size_err->Text());
    }
    return nullptr;
  }();
  (void)(*release)();
  return err;
}

// Slot i of the result belongs to ids[i], with nullptr for success. Runs are locked and updated
// one at a time, and a failure does not stop the ones after it.
std::vector<Error> RunCollection::UpdateRuns(const Context& ctx, const std::vector<RunID>& ids,
                                             const RunUpdate& update) const {
  std::vector<Error> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(UpdateRun(ctx, id, update));
  return out;
}

}  // namespace lumetra::run
