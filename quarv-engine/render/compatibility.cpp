/*
 * Decides whether the current engine can render a selection of runs and answers with at most one
 * message, where a null message means there is nothing to tell. CheckRunCompatibility describes
 * each run, turns its engine version into a range and records it; consolidateRuns then looks for a
 * pair of runs with no common engine before it sorts the rest into too new and too old. The two
 * handlers choose the message code by the number of runs and whether their versions agree. Runs
 * keep their selection order throughout, so the IDs in a message follow it.
 */
#include "quarv-engine/render/compatibility.h"

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/util/text.h"

namespace lumetra::render {

namespace {

// An absent bound becomes empty text, so the metadata key is present even for an open range.
std::string bound(const std::optional<semver::SemVer>& v) { return v ? v->String() : ""; }

message::Message build(std::string_view key, const message::Metadata& md) {
  return message::WithMetadata(message::New(key), md);
}

}  // namespace

Result<message::Message> CheckRunCompatibility(const Context& ctx, const RunDescriptionProvider& runs, int policy,
                                               const std::vector<run::RunID>& ids,
                                               const compatibility::CompatibilityChecker& checker) {
  auto log = logx::FromContext(ctx);
  // Tested before any run is described, so another policy costs no lookups and can't fail.
  if (policy != kSelectionPolicyUseInstalledVersion) {
    log.Debugf(
        "recipe selection policy is not use-installed-version (policy='{}'), skipping static compatibility check",
        policy);
    return message::Message();
  }
  // Past this point the loop runs at least once, so last_recipe is set when the current range is
  // looked up.
  if (ids.empty()) return message::Message();
  const semver::SemVer current = checker.GetCurrentEngineVersion();
  std::vector<RunDetails> recorded;
  std::string last_recipe;
  for (const auto& id : ids) {
    auto desc = runs.RunDescription(ctx, id);
    if (!desc.ok()) return desc.error();
    last_recipe = desc->RecipeName;
    // One unlisted recipe ends the check for the whole selection, dropping runs already recorded,
    // even too new ones.
    if (!checker.ListsRecipe(desc->RecipeName)) {
      log.Debugf("recipe is user-created ('{}'), skipping static compatibility check", desc->RecipeName);
      return message::Message();
    }
    auto version = semver::ParseSemVer(desc->EngineVersion);
    if (!version.ok()) {
      log.Warnf("can't parse engine version of run '{}' ({}), skipping ({})", id.Value, desc->EngineVersion,
                version.error()->Text());
      // The run is left out of the judgement but the others still count; if all are skipped,
      // recorded stays empty and no message results.
      continue;
    }
    // The range is asked for only up to and including the current version: with engine 0.33.0, a
    // run from 0.33.0 is looked up, one from 0.34.0 is not.
    if (semver::Cmp(*version, current) <= 0) {
      auto range = checker.CompatibleVersionRange(desc->RecipeName, *version);
      if (!range.ok()) {
        log.Warnf("compatibility for run '{}' undefined, skipping ({})", id.Value, range.error()->Text());
        continue;
      }
      recorded.push_back(RunDetails{id, *range, *version});
      log.Debugf("run '{}' from engine version {}, compatible with {}-{}", id.Value, version->String(),
                 bound(range->Min), bound(range->Max));
    } else {
      // Recorded without bounds, because consolidateRuns recognises a too new run by its version
      // and not by its range.
      recorded.push_back(RunDetails{id, semver::VersionRange{}, *version});
      log.Warnf("run '{}' is too new (engine version {})", id.Value, version->String());
    }
  }
  // Uses the recipe of the last ID, even if that run was skipped above. A failure here drops the
  // recorded runs and gives no message.
  auto current_range = checker.GetCurrentCompatibilityForRecipe(last_recipe);
  if (!current_range.ok()) {
    log.Warnf("compatibility range for '{}' undefined for current engine version ({})", last_recipe,
              current_range.error()->Text());
    return message::Message();
  }
  semver::SemVer min_supported = current_range->Min ? *current_range->Min : semver::SemVer{};
  return consolidateRuns(recorded, current, min_supported);
}

message::Message consolidateRuns(const std::vector<RunDetails>& runs, const semver::SemVer& current,
                                 const semver::SemVer& current_min_supported) {
  std::vector<semver::VersionRange> ranges;
  ranges.reserve(runs.size());
  for (const auto& r : runs) ranges.push_back(r.compatibilityRange);
  // Goes first, so a disjoint pair is reported even when one of its runs is also too old. ranges
  // is built in the order of runs, which is what lets i and j index both.
  auto [i, j] = semver::FindDisjointRanges(ranges);
  if (i >= 0 && j >= 0) {
    const auto& a = runs[static_cast<size_t>(i)];
    const auto& b = runs[static_cast<size_t>(j)];
    return build("engine.render.compatibility.incompatible.MUTUALLY_INCOMPATIBLE",
                 {{"runID1", a.runID.Value},
                  {"run1MinVersion", bound(a.compatibilityRange.Min)},
                  {"run1MaxVersion", bound(a.compatibilityRange.Max)},
                  {"runID2", b.runID.Value},
                  {"run2MinVersion", bound(b.compatibilityRange.Min)},
                  {"run2MaxVersion", bound(b.compatibilityRange.Max)}});
  }
  std::vector<RunDetails> too_new, too_old;
  for (const auto& r : runs) {
    // The version must be compared before the range: a too new run has no bounds that could place
    // the current engine outside.
    if (semver::Cmp(r.runVersion, current) > 0) {
      too_new.push_back(r);
    } else if (!semver::InRange(current, r.compatibilityRange)) {
      too_old.push_back(r);
    }
  }
  if (too_new.empty() && too_old.empty()) return message::Message();
  // The intersection covers all recorded runs, not just the too old ones, so the versions
  // suggested to the user suit the whole selection.
  if (too_new.empty()) return handleTooOld(too_old, current, current_min_supported, semver::Intersection(ranges));
  return handleTooNew(too_new, too_old, current);
}

namespace {

// Comparing with the first run is enough to prove all equal. An empty list gives true without
// touching front().
bool sameVersion(const std::vector<RunDetails>& runs) {
  for (const auto& r : runs)
    if (!(r.runVersion == runs.front().runVersion)) return false;
  return true;
}

std::vector<std::string> runIDs(const std::vector<RunDetails>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.runID.Value);
  return out;
}

std::vector<std::string> versionMapping(const std::vector<RunDetails>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.runID.Value + " (" + r.runVersion.String() + ")");
  return out;
}

}  // namespace

// Needs at least one run, since front() is read; consolidateRuns calls it only with a non-empty
// too_old.
message::Message handleTooOld(const std::vector<RunDetails>& too_old, const semver::SemVer& current,
                              const semver::SemVer& current_min_supported,
                              const std::optional<semver::VersionRange>& intersection) {
  message::Metadata md = {
      {"currentEngineVersion", current.String()},
      {"currentMinSupportedVersion", current_min_supported.String()},
      {"minCompatibleVersion", intersection ? bound(intersection->Min) : ""},
      {"maxCompatibleVersion", intersection ? bound(intersection->Max) : ""},
  };
  if (too_old.size() == 1) {
    md["runID"] = too_old.front().runID.Value;
    md["runVersion"] = too_old.front().runVersion.String();
    return build("engine.render.compatibility.incompatible.TOO_OLD", md);
  }
  if (sameVersion(too_old)) {
    md["runVersion"] = too_old.front().runVersion.String();
    md["runIDs"] = util::DisplayErrorStringSlice(runIDs(too_old));
    return build("engine.render.compatibility.incompatible.TOO_OLD_SAME_VERSION", md);
  }
  md["versionMapping"] = util::DisplayErrorStringSlice(versionMapping(too_old));
  return build("engine.render.compatibility.incompatible.TOO_OLD_PLURAL", md);
}

// Needs a non-empty too_new. too_old matters only beside a single too new run; with two or more,
// the message speaks of the new ones alone.
message::Message handleTooNew(const std::vector<RunDetails>& too_new, const std::vector<RunDetails>& too_old,
                              const semver::SemVer& current) {
  message::Metadata md = {{"currentEngineVersion", current.String()}};
  if (too_new.size() == 1) {
    const auto& n = too_new.front();
    if (too_old.empty()) {
      md["runID"] = n.runID.Value;
      md["runVersion"] = n.runVersion.String();
      return build("engine.render.compatibility.indeterminable.TOO_NEW", md);
    }
    // Names only the first too old run in selection order, however many there are.
    md["oldRunID"] = too_old.front().runID.Value;
    md["newRunID"] = n.runID.Value;
    md["newRunVersion"] = n.runVersion.String();
    return build("engine.render.compatibility.indeterminable.OLD_AND_NEW", md);
  }
  if (sameVersion(too_new)) {
    md["runVersion"] = too_new.front().runVersion.String();
    md["runIDs"] = util::DisplayErrorStringSlice(runIDs(too_new));
    return build("engine.render.compatibility.indeterminable.TOO_NEW_SAME_VERSION", md);
  }
  // Finds the highest version by semver order: 0.34.0 and 0.35.2 give 0.35.2, whichever comes
  // first.
  semver::SemVer newest = too_new.front().runVersion;
  for (const auto& r : too_new)
    if (semver::Cmp(r.runVersion, newest) > 0) newest = r.runVersion;
  md["versionMapping"] = util::DisplayErrorStringSlice(versionMapping(too_new));
  md["newestRunVersion"] = newest.String();
  return build("engine.render.compatibility.indeterminable.TOO_NEW_PLURAL", md);
}

}  // namespace lumetra::render
