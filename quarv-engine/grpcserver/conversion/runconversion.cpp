// Conversions of the run management handlers: run IDs checked before they
// reach the store, the update patch into the store's update, and per-run
// outcomes of the batch calls into their answers.

#include "quarv-engine/grpcserver/conversion/runconversion.h"

#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::grpcserver {

namespace {

Error UnknownError(const std::string& text) { return message::Wrap("common.UNKNOWN_ERROR", errors::New(text)); }

std::vector<std::string> Values(const quarv::StringArray* array) {
  if (!array) return {};
  return {array->values().begin(), array->values().end()};
}

template <typename Response>
Result<Response> ErrsToProto(const std::vector<std::string>& ids, const std::vector<Error>& errs, const char* verb) {
  if (ids.size() != errs.size()) {
    return UnknownError(std::string("length of errors slice doesn't match number of runs to ") + verb +
                        "; len(ids) = " + std::to_string(ids.size()) + ", len(errs) = " + std::to_string(errs.size()));
  }
  Response resp;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto* status = resp.add_statuses();
    status->set_id(ids[i]);
    if (errs[i]) {
      if (auto chain = message::BuildErrorChain(errs[i])) *status->mutable_error() = std::move(*chain);
    }
  }
  return resp;
}

}  // namespace

Error ValidateRunID(const std::string& id) {
  if (run::IsRunIDForm(id)) return nullptr;
  return message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", id}});
}

Result<run::RunUpdate> RunUpdateFromProto(const quarv::RunUpdatePatch* patch) {
  run::RunUpdate update;
  if (!patch) return update;
  for (const auto& op : patch->operations()) {
    switch (op.operation_case()) {
      case quarv::RunUpdateOperation::kSetHostSourceCodePaths: {
        run::HostSourceCodePath paths;
        std::vector<std::string> list;
        if (op.set_host_source_code_paths().has_value()) {
          const auto& v = op.set_host_source_code_paths().value().paths();
          list.assign(v.begin(), v.end());
        }
        paths.Paths = std::move(list);
        update.Operations.emplace_back(std::in_place, run::SetHostSourceCodePaths{std::move(paths)});
        break;
      }
      case quarv::RunUpdateOperation::kClearHostSourceCodePaths:
        update.Operations.emplace_back(std::in_place, run::ClearHostSourceCodePaths{});
        break;
      case quarv::RunUpdateOperation::kSetGroup:
        update.Operations.emplace_back(std::in_place, run::SetRunGroup{op.set_group().value()});
        break;
      case quarv::RunUpdateOperation::kClearGroup:
        update.Operations.emplace_back(std::in_place, run::ClearRunGroup{});
        break;
      case quarv::RunUpdateOperation::kSetTags:
        update.Operations.emplace_back(std::in_place, 
            run::SetRunTags{Values(op.set_tags().has_value() ? &op.set_tags().value() : nullptr)});
        break;
      case quarv::RunUpdateOperation::kAddTags:
        update.Operations.emplace_back(std::in_place, 
            run::AddRunTags{Values(op.add_tags().has_value() ? &op.add_tags().value() : nullptr)});
        break;
      case quarv::RunUpdateOperation::kRemoveTags:
        update.Operations.emplace_back(std::in_place, 
            run::RemoveRunTags{Values(op.remove_tags().has_value() ? &op.remove_tags().value() : nullptr)});
        break;
      case quarv::RunUpdateOperation::kClearTags:
        update.Operations.emplace_back(std::in_place, run::ClearRunTags{});
        break;
      default:
        return Error(message::New("engine.run.INVALID_UPDATE"));
    }
  }
  return update.Normalize();
}

Result<quarv::DeleteRunsResponse> DeleteRunsErrsToProto(const std::vector<std::string>& ids,
                                                        const std::vector<Error>& errs) {
  return ErrsToProto<quarv::DeleteRunsResponse>(ids, errs, "delete");
}

Result<quarv::UpdateRunsResponse> UpdateRunsErrsToProto(const std::vector<std::string>& ids,
                                                        const std::vector<Error>& errs) {
  return ErrsToProto<quarv::UpdateRunsResponse>(ids, errs, "update");
}

}  // namespace lumetra::grpcserver
