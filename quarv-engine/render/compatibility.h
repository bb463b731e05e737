#pragma once
// The check, before a render is prepared, whether the installed engine can
// render the selected runs: each run's range of engine versions that can
// render it, from the built-in compatibility table, against the current
// engine version and against each other. The answer is never an error: at
// most one catalogue message of severity "Warning" for the user.

#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/cdf/semver/semver.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/run/runid.h"
#include "tessan-compatibility/compatibility/compatibility.h"

namespace lumetra::render {

// The recipe selection policy whose value makes the check run: render with
// the installed version of the run's recipe.
inline constexpr int kSelectionPolicyUseInstalledVersion = 0;

struct RunDetails {
  run::RunID runID;
  // Absent bounds for a run newer than the current engine.
  semver::VersionRange compatibilityRange;
  semver::SemVer runVersion;
};

// The warning for the selection, or null. The only error is a failure to
// describe a run.
Result<message::Message> CheckRunCompatibility(const Context& ctx, const RunDescriptionProvider& runs, int policy,
                                               const std::vector<run::RunID>& ids,
                                               const compatibility::CompatibilityChecker& checker);

// The judgement over the recorded runs, in order.
message::Message consolidateRuns(const std::vector<RunDetails>& runs, const semver::SemVer& current,
                                 const semver::SemVer& current_min_supported);
message::Message handleTooOld(const std::vector<RunDetails>& too_old, const semver::SemVer& current,
                              const semver::SemVer& current_min_supported,
                              const std::optional<semver::VersionRange>& intersection);
message::Message handleTooNew(const std::vector<RunDetails>& too_new, const std::vector<RunDetails>& too_old,
                              const semver::SemVer& current);

}  // namespace lumetra::render
