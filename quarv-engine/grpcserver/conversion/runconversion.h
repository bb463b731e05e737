#pragma once
// Conversions of the run management handlers: the update patch into the run
// store's update, and per-run outcomes of the batch calls into their
// answers.

#include <string>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/categorization.h"

namespace lumetra::grpcserver {

// nullptr for a run ID of the run store's form (twelve lower-case
// hexadecimal digits); for anything else the store's engine.run.DOES_NOT_EXIST
// with the ID as runID. Every run ID a client sends is checked with it before
// it reaches the store.
Error ValidateRunID(const std::string& id);

// The store update a patch asks for, normalised; an absent patch is an empty
// update. An entry without an operation fails with engine.run.INVALID_UPDATE.
Result<run::RunUpdate> RunUpdateFromProto(const quarv::RunUpdatePatch* patch);

// One status per run, in order, with the error chain of each failed run;
// common.UNKNOWN_ERROR when the two lists differ in length.
Result<quarv::DeleteRunsResponse> DeleteRunsErrsToProto(const std::vector<std::string>& ids,
                                                        const std::vector<Error>& errs);
Result<quarv::UpdateRunsResponse> UpdateRunsErrsToProto(const std::vector<std::string>& ids,
                                                        const std::vector<Error>& errs);

}  // namespace lumetra::grpcserver
