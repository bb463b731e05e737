#pragma once
// The version both programs report: the build-time version, or, in a
// development build ("0.0.0-dev" or empty), the VERSION line of the version
// file built into the program. Set once before any command runs; a version
// that is not a semantic version ends the program at start-up.

#include <string>
#include <string_view>

#include "quarv-engine/cdf/semver/semver.h"

namespace lumetra::versions {

const std::string& EffectiveVersionString();
const semver::SemVer& EffectiveVersionSemVer();

// The quoted value of the first line VERSION = "<value>" of `text`, trimmed;
// empty when there is none.
std::string VersionFromFile(std::string_view text);
// The effective version text of a build-time version and a version file.
std::string ComputeEffectiveVersion(std::string_view build_version, std::string_view version_file);
// "current engine version '<v>' isn't a valid semver", or null.
Result<semver::SemVer> ParseEffectiveVersion(const std::string& version);

// The version file built into the program.
std::string_view EmbeddedVersionFile();

}  // namespace lumetra::versions
