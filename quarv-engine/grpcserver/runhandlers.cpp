// The run management handlers: listing, descriptions, rename, delete,
// export, import and label updates over the daemon's run store.

#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/grpcserver/conversion/runconversion.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/grpcserver/recipeinfohandler.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/sourcepaths.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::grpcserver {

namespace {

// The text becomes the cause under the general message code, so a client gets both the code and
// the text.
Error UnknownError(const std::string& text) { return message::Wrap("common.UNKNOWN_ERROR", errors::New(text)); }

// The answer of the handlers here when no run store is set. Each of them checks for the store
// before using it.
Error NoStore() { return errors::New("run store is not configured"); }

}  // namespace

// Fills the listing with typed messages, for callers that read its fields.
Error QuarvServer::ListRuns(const Context& ctx, const ::google::protobuf::Empty& /*req*/, ::quarv::RunListing* resp) {
  return listRuns(ctx, resp, /*encoded=*/false);
}

// Gives the same listing with the runs appended in encoded form. The message is meant to be
// serialised; its bytes equal those of the typed listing.
Error QuarvServer::ServeListRuns(const Context& ctx, const ::google::protobuf::Empty& /*req*/,
                                 ::quarv::RunListing* resp) {
  return listRuns(ctx, resp, /*encoded=*/true);
}

// The shared body of both listings. One run's failure becomes an entry in the list, while a
// failure to read the store as a whole fails the call.
Error QuarvServer::listRuns(const Context& ctx, ::quarv::RunListing* resp, bool encoded) {
  if (!parts_.Runs) return NoStore();
  auto runs = parts_.Runs->ListRunDescriptions(ctx);
  if (!runs.ok()) {
    logging::ProcessLogger()->WithError(runs.error()).Error("failed to read run dir");
    return runs.error();
  }
  resp->mutable_runs();  // an empty store answers an empty list
  if (!encoded) resp->mutable_runs()->Reserve(static_cast<int>(runs->size()));
  // The pass works on the converted replies kept from earlier listings. Each described run is
  // handed to it before Finish, which drops the kept replies of runs the pass did not see.
  auto pass = run_replies_->Begin();
  // A run that cannot be described, or whose description cannot be sent,
  // is listed with its error; the others are listed as they are.
  const auto list_failed = [&](const run::RunID& id, const Error& err) {
    ::quarv::ListedRun failed;
    failed.set_id(id.Value);
    // The error may quote the run's files: a text field holds UTF-8 only.
    failed.mutable_list_error()->set_message(
        util::ToValidUTF8("failed to list run with ID " + id.Value + ": " + err->Text()));
    if (encoded) {
      quarvproto::AppendEncodedRun(resp, RunListingReplies::Encode(failed));
    } else {
      *resp->add_runs() = std::move(failed);
    }
  };
  for (const auto& run : *runs) {
    const run::RunID& id = run.ID;
    const auto& desc = run.Description;
    if (!desc.ok()) {
      list_failed(id, desc.error());
      continue;
    }
    if (encoded) {
      if (Error err = pass.AppendEncoded(id.Value, *desc, resp)) list_failed(id, err);
    } else {
      ::quarv::ListedRun listed;
      listed.set_id(id.Value);
      // Fill works on a local message, so a run that fails halfway leaves no partial entry; it is
      // listed with its error instead.
      if (Error err = pass.Fill(id.Value, *desc, &listed)) {
        list_failed(id, err);
      } else {
        *resp->add_runs() = std::move(listed);
      }
    }
  }
  pass.Finish();  // the runs not seen now leave the kept ones
  return nullptr;
}

Error QuarvServer::GetRunDescription(const Context& ctx, const ::quarv::GetRunDescriptionRequest& req,
                                     ::quarv::RunDescription* resp) {
  if (!parts_.Runs) return NoStore();
  // The ID becomes part of a file path further down, so it is validated before it is used.
  if (Error err = ValidateRunID(req.id().value())) return err;
  const run::RunID id{req.id().value()};
  auto desc = parts_.Runs->RunDescription(ctx, id);
  if (!desc.ok()) return desc.error();
  auto proto = DescToProto(*desc);
  if (!proto.ok()) return proto.error();
  *resp = std::move(*proto);

  // The paths are optional: if the file cannot be read the field stays unset and the call goes on.
  // This comes after the assignment to resp above, which replaces the whole message and would
  // erase them.
  auto [paths, err] = run::ReadHostSourceCodePath(parts_.Runs->GetRunPath(id) + "/" + cdf::kSourceCodeFileName);
  if (!err) {
    // Calling the mutable accessor marks the field as present even if no path follows. A file with
    // {"paths":null} therefore gives a present but empty list, unlike a missing file.
    auto* out = resp->mutable_host_source_code_paths();
    if (paths.Paths) {
      for (const auto& p : *paths.Paths) out->add_paths(p);
    }
  }

  // Extras are answered in request order, one entry per request, so asking twice gives two
  // entries. One unrecognised value fails the whole call.
  for (int extra : req.extras_request_std()) {
    if (extra == quarv::EXTRA_TARGET_INFO) {
      ::quarv::RunId run_id;
      run_id.set_value(id.Value);
      *resp->add_extra() = QueryRunExtra(
          ctx, {run_id}, "TargetInfoRenderer", nullptr,
          [this](const Context& c, const ::quarv::InvokeRenderRequest& r) -> Result<::quarv::InvokeRenderResponse> {
            ::quarv::InvokeRenderResponse out;
            // The extra is produced by a render through this server's own InvokeRender. If that
            // render fails, the error goes into the extra and the description is still returned.
            if (Error err = InvokeRender(c, r, &out)) return err;
            return out;
          });
      continue;
    }
    // A value with a name in the enum is reported by that name, any other by its number: 7 gives
    // "unrecognized extra request: 7".
    const std::string name = quarv::StandardRunDescriptionExtras_IsValid(extra)
                                 ? quarv::StandardRunDescriptionExtras_Name(
                                       static_cast<quarv::StandardRunDescriptionExtras>(extra))
                                 : std::to_string(extra);
    return UnknownError("unrecognized extra request: " + name);
  }
  return nullptr;
}

Error QuarvServer::RenameRun(const Context& ctx, const ::quarv::RunRenameRequest& req,
                             ::quarv::RunRenameResponse* resp) {
  if (!parts_.Runs) return NoStore();
  if (Error err = ValidateRunID(req.run_id().value())) return err;
  if (Error err = parts_.Runs->RenameRun(ctx, run::RunID{req.run_id().value()}, req.new_name())) return err;
  resp->set_return_code(quarv::SUCCESS);
  return nullptr;
}

Error QuarvServer::DeleteRun(const Context& ctx, const ::quarv::RunId& req, ::quarv::DeleteRunResponse* resp) {
  if (!parts_.Runs) return NoStore();
  if (Error err = ValidateRunID(req.value())) return err;
  if (Error err = parts_.Runs->DeleteRun(ctx, run::RunID{req.value()})) return err;
  resp->set_return_code(quarv::SUCCESS);
  return nullptr;
}

// ids and errs run in parallel: errs[i] is the outcome for ids[i], null for success. Both branches
// must keep them equally long, since the conversion at the end refuses a mismatch.
Error QuarvServer::DeleteRuns(const Context& ctx, const ::quarv::DeleteRunsRequest& req,
                              ::quarv::DeleteRunsResponse* resp) {
  if (!parts_.Runs) return NoStore();
  std::vector<std::string> ids;
  std::vector<Error> errs;
  if (req.delete_all()) {
    auto all = parts_.Runs->DeleteAllRuns(ctx);
    // Only an error of the operation as a whole fails the call. The errors of single runs are in
    // all.errors and become statuses.
    if (all.err) return all.err;
    for (const auto& id : all.ids) ids.push_back(id.Value);
    errs = std::move(all.errors);
  } else {
    // A malformed ID fails alone, like an unknown one.
    for (const auto& id : req.ids()) {
      ids.push_back(id);
      Error err = ValidateRunID(id);
      errs.push_back(err ? err : parts_.Runs->DeleteRun(ctx, run::RunID{id}));
    }
  }
  auto out = DeleteRunsErrsToProto(ids, errs);
  if (!out.ok()) return out.error();
  *resp = std::move(*out);
  return nullptr;
}

Error QuarvServer::ExportRun(const Context& ctx, const ::quarv::RunExportRequest& req,
                             ::quarv::RunExportResponse* resp) {
  if (!parts_.Runs) return NoStore();
  // The archive is named after the ID: only a valid one may name it.
  if (Error err = ValidateRunID(req.run_id().value())) return err;
  if (Error err = parts_.Runs->ExportRun(ctx, run::RunID{req.run_id().value()}, req.target_directory())) return err;
  resp->set_return_code(quarv::SUCCESS);
  return nullptr;
}

Error QuarvServer::ImportRun(const Context& ctx, const ::quarv::RunImportRequest& req,
                             ::quarv::RunImportResponse* resp) {
  if (!parts_.Runs) return NoStore();
  auto log = grpclogging::LoggerFromContext(ctx);
  log.Info("Importing run: " + req.external_run_path());
  // The request gives a path and no ID; the store returns the ID of the imported run, which the
  // client learns from new_id.
  auto [id, err] = parts_.Runs->ImportRun(req.external_run_path());
  if (err) {
    log.Info("Failed to importing run: " + req.external_run_path() + ": " + err->Text());
    return err;
  }
  resp->set_return_code(quarv::SUCCESS);
  resp->mutable_new_id()->set_value(id.Value);
  return nullptr;
}

Error QuarvServer::UpdateRuns(const Context& ctx, const ::quarv::UpdateRunsRequest& req,
                              ::quarv::UpdateRunsResponse* resp) {
  if (!parts_.Runs) return NoStore();
  // The patch is converted before the store is called, so an invalid one changes no run. Without a
  // patch there are no operations, but the runs are still looked up and a missing one gets its
  // error.
  auto update = RunUpdateFromProto(req.has_patch() ? &req.patch() : nullptr);
  if (!update.ok()) return update.error();
  std::vector<std::string> ids;
  std::vector<run::RunID> run_ids;
  // For the IDs a, malformed, c the store gets a and c, and valid holds 0 and 2. The store's
  // second result then goes to errs[2], and errs[1] keeps the validation error.
  std::vector<size_t> valid;  // where each ID given to the store stands
  std::vector<Error> errs;
  for (const auto& id : req.run_ids()) {
    ids.push_back(id.value());
    errs.push_back(ValidateRunID(id.value()));
    if (!errs.back()) {
      valid.push_back(ids.size() - 1);
      run_ids.push_back(run::RunID{id.value()});
    }
  }
  auto stored = parts_.Runs->UpdateRuns(ctx, run_ids, *update);
  // Puts the store's results back in the places of the request, so the statuses come out in
  // request order.
  for (size_t i = 0; i < stored.size() && i < valid.size(); ++i) errs[valid[i]] = stored[i];
  auto out = UpdateRunsErrsToProto(ids, errs);
  if (!out.ok()) return out.error();
  *resp = std::move(*out);
  return nullptr;
}

}  // namespace lumetra::grpcserver
