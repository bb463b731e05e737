#pragma once
// What the deployment declarations of a recipe and of the tool integrations
// it uses mean for one platform: whether the recipe runs there (always, never,
// or only under conditions on its parameters), and which tool bundles must be
// deployed on which side for a run with given parameter values.
//
// Declarations are tried against a platform by architecture and OS word,
// compared exactly. A "tool" dependency names a tool integration whose own
// declarations must hold; tool integrations cannot depend on other tools.
// Tool integrations are looked up through a function the caller gives; this
// package never finds them itself. Nothing is cached between calls.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/parameters/binding.h"
#include "quarv-engine/runspec/deployment.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::deploymentsupport {

// The side a tool bundle goes to: "target" or "host" (empty in a
// declaration means "target").
using DeploymentLocality = std::string;
inline const DeploymentLocality kLocalityTarget = "target";
inline const DeploymentLocality kLocalityHost = "host";

using DependencyType = std::string;
inline const DependencyType kDependencyToolBundle = "tool_bundle";
inline const DependencyType kDependencyTool = "tool";

using RequirementType = std::string;
inline const RequirementType kRequirementAlways = "always";
inline const RequirementType kRequirementParamIsSet = "param_is_set";
inline const RequirementType kRequirementParamIsNotSet = "param_is_not_set";

// When a dependency is required: always, or when the named parameters are
// (not) bound to the named values.
using RequirementSpec = runspec::DependencyRequiredWhen;

// "param_is_set" and "param_is_not_set" swap; other types stay.
RequirementType Negate(const RequirementType& type);

// Numbered like the service protocol's PlatformSupportResult.
enum PlatformSupportResult : int32_t {
  kPlatformSupported = 0,
  kPlatformUnsupported = 1,
  kPlatformConditionallySupported = 2,
};

struct PlatformSupport {
  conductor::PlatformConfiguration Platform;
  PlatformSupportResult Result = kPlatformUnsupported;
  // Only for kPlatformConditionallySupported: the platform is supported when
  // every condition holds.
  std::vector<RequirementSpec> ConditionList;
};

struct ToolBundleInfo {
  std::string Name;
  std::string Version;
  DeploymentLocality Locality;  // always "target" or "host"
  bool operator==(const ToolBundleInfo&) const = default;
};

// What a filter compares: 1 the OS, 2 the architecture; 0 counts as every
// bit set. Callers pass kMatchAll.
using MatchFlags = int;
inline constexpr MatchFlags kMatchOS = 1;
inline constexpr MatchFlags kMatchArchitecture = 2;
inline constexpr MatchFlags kMatchAll = 15;

// The declarations of one tool integration by name and version, or the
// look-up's error (passed on unchanged).
using DeploymentLookup = std::function<Result<std::vector<runspec::DeploymentDeclaration>>(
    const std::string& name, const std::string& version)>;

// False when a compared field of the filter is set and differs from the
// platform's; kernel version and labels are never compared.
bool MatchesPlatform(const runspec::PlatformConfigurationFilter& filter, const conductor::PlatformConfiguration& platform,
                     MatchFlags flags);
// True when the declaration names no platform or any filter matches.
bool appliesToPlatform(const runspec::DeploymentDeclaration& declaration,
                       const conductor::PlatformConfiguration& platform, MatchFlags flags);

// Whether the declarations support the platform: the first declaration that
// applies and has no unsatisfied dependency that is always required decides.
// A failure gives kPlatformUnsupported together with the error.
std::pair<PlatformSupport, Error> GetDeploymentSupportForPlatform(
    const DeploymentLookup& lookup, const std::vector<runspec::DeploymentDeclaration>& declarations,
    const conductor::PlatformConfiguration& platform);
std::pair<PlatformSupport, Error> getDeploymentSupportForPlatformInternal(
    const DeploymentLookup& lookup, MatchFlags flags, const std::vector<runspec::DeploymentDeclaration>& declarations,
    const std::string& architecture, const std::string& os, int depth);

// Settles a conditional support against bound parameters: supported when
// every condition holds, otherwise (or on error) unsupported. Other results
// come back unchanged.
std::pair<PlatformSupport, Error> ResolveParameterSupport(const Context& ctx, const PlatformSupport& support,
                                                          const parameters::BoundParameters& bound);

// Whether a "param_is_set" / "param_is_not_set" condition holds. Values are
// equal only with the same kind and value (the number 1 never equals the
// text "1"); only booleans, numbers and texts are compared.
Result<bool> CheckParameterRequirement(const Context& ctx, const RequirementType& type,
                                       const scriptutils::ValueMap& parameters,
                                       const parameters::BoundParameters& bound);

// The bundles to deploy for a run on the platform, each (name, version,
// side) once, in the order of their first declaration. Without bound
// parameters "always" and "param_is_not_set" dependencies count, and
// "param_is_set" ones do not.
Result<std::vector<ToolBundleInfo>> ResolveToolBundles(const Context& ctx, const std::string& architecture,
                                                       const std::string& os, const parameters::BoundParameters* bound,
                                                       const DeploymentLookup& lookup,
                                                       const std::vector<runspec::DeploymentDeclaration>& declarations);

bool ContainsHostToolBundles(const std::vector<ToolBundleInfo>& bundles);

// ---- internals, exposed for tests ----

// Keeps the first of conditions with the same type and parameter maps whose
// values print alike.
std::vector<RequirementSpec> dedupConditions(const std::vector<RequirementSpec>& conditions);
// Empty gives "target"; "target" and "host" stay; anything else is
// engine.deploymentsupport.INVALID_LOCALITY.
Result<DeploymentLocality> resolveLocality(const std::string& locality);
Result<bool> shouldDeployDependency(const Context& ctx, const parameters::BoundParameters* bound,
                                    const runspec::Dependency& dependency);
std::string bundleKey(const ToolBundleInfo& bundle);

}  // namespace lumetra::deploymentsupport
