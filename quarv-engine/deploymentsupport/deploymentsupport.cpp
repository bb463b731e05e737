#include "quarv-engine/deploymentsupport/deploymentsupport.h"

#include <map>
#include <optional>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::deploymentsupport {

namespace {

Error UnknownError(const std::string& cause) {
  return message::WithCause(message::New("common.UNKNOWN_ERROR"), errors::New(cause));
}

Error InvalidRequirementType(const RequirementType& type) {
  return UnknownError("invalid requirement type for parameter check: " + util::QuoteText(type));
}

Error DependencyNotAllowed() { return message::New("engine.deploymentsupport.DEPENDENCY_NOT_ALLOWED"); }

Error LocalityNotAllowedForTool() {
  return message::New("engine.deploymentsupport.LOCALITY_NOT_ALLOWED_FOR_TOOL_DEPENDENCY");
}

bool IsComparable(const scriptutils::Value& v) {
  switch (v.kind()) {
    case scriptutils::Value::Kind::Bool:
    case scriptutils::Value::Kind::Int:
    case scriptutils::Value::Kind::Double:
    case scriptutils::Value::Kind::String:
      return true;
    default:
      return false;
  }
}

// Same kind and same value; lists, maps and the rest never compare equal.
bool ValuesEqual(const scriptutils::Value& bound, const scriptutils::Value& wanted) {
  return IsComparable(bound) && IsComparable(wanted) && bound == wanted;
}

// The bound value of a parameter; none when it is not bound (also when no
// parameters were bound at all).
std::optional<scriptutils::Value> FindBound(const parameters::BoundParameters& bound, const std::string& name) {
  if (!bound.Params) return std::nullopt;
  return bound.FindValue(name);
}

bool SameCondition(const RequirementSpec& a, const RequirementSpec& b) {
  if (a.Type != b.Type || a.Parameters.size() != b.Parameters.size()) return false;
  for (const auto& [key, value] : a.Parameters) {
    auto it = b.Parameters.find(key);
    if (it == b.Parameters.end() || scriptutils::FormatValue(it->second) != scriptutils::FormatValue(value)) {
      return false;
    }
  }
  return true;
}

PlatformSupport Unsupported(const std::string& architecture, const std::string& os) {
  PlatformSupport s;
  s.Platform = conductor::PlatformConfiguration{architecture, os};
  s.Result = kPlatformUnsupported;
  return s;
}

// The platform-support verdict of one dependency: satisfied or not, or a
// failure.
Result<bool> DependencySatisfied(const DeploymentLookup& lookup, MatchFlags flags, const runspec::Dependency& dep,
                                 const std::string& architecture, const std::string& os, int depth) {
  if (dep.Type == kDependencyTool) {
    if (!dep.Locality.empty()) return LocalityNotAllowedForTool();
    if (depth >= 1) return DependencyNotAllowed();
    if (!lookup) return UnknownError("no tool integration look-up given");
    auto nested_decls = lookup(dep.Name, dep.Version);
    if (!nested_decls.ok()) return nested_decls.error();
    auto [nested, err] =
        getDeploymentSupportForPlatformInternal(lookup, flags, *nested_decls, architecture, os, depth + 1);
    if (err) return err;
    if (nested.Result == kPlatformConditionallySupported) {
      return UnknownError("conditional platform support in dependencies (tools) not supported");
    }
    return nested.Result == kPlatformSupported;
  }
  if (dep.Type == kDependencyToolBundle && !dep.Name.empty() && !dep.Version.empty()) {
    auto locality = resolveLocality(dep.Locality);
    if (!locality.ok()) return locality.error();
    return true;
  }
  return false;
}

struct bundleSet {
  std::map<std::string, size_t> index;
  std::vector<ToolBundleInfo> bundles;
};

Error resolveToolBundles(const Context& ctx, const std::string& architecture, const std::string& os,
                         const parameters::BoundParameters* bound, const DeploymentLookup& lookup,
                         const std::vector<runspec::DeploymentDeclaration>& declarations, int depth, bundleSet& out) {
  const conductor::PlatformConfiguration platform{architecture, os};
  for (size_t d = 0; d < declarations.size(); ++d) {
    const auto& decl = declarations[d];
    if (!appliesToPlatform(decl, platform, kMatchOS | kMatchArchitecture)) {
      logx::FromContext(ctx)
          .WithField("deploymentIndex", d)
          .WithField("targetArchitecture", architecture)
          .WithField("targetOS", os)
          .Warn("deployment skipped for target platform");
      continue;
    }
    for (size_t i = 0; i < decl.Dependencies.size(); ++i) {
      const auto& dep = decl.Dependencies[i];
      if (dep.Type == kDependencyTool) {
        if (!dep.Locality.empty()) return LocalityNotAllowedForTool();
        auto deploy = shouldDeployDependency(ctx, bound, dep);
        if (!deploy.ok()) return deploy.error();
        if (!*deploy) continue;
        if (depth >= 1) return DependencyNotAllowed();
        if (!lookup) return UnknownError("no tool integration look-up given");
        auto nested = lookup(dep.Name, dep.Version);
        if (!nested.ok()) return nested.error();
        if (auto err = resolveToolBundles(ctx, architecture, os, bound, lookup, *nested, depth + 1, out)) return err;
      } else if (dep.Type == kDependencyToolBundle) {
        if (dep.Name.empty() || dep.Version.empty()) {
          return message::New("engine.deploymentsupport.TOOL_BUNDLE_MISSING_FIELDS");
        }
        auto locality = resolveLocality(dep.Locality);
        if (!locality.ok()) return locality.error();
        auto deploy = shouldDeployDependency(ctx, bound, dep);
        if (!deploy.ok()) return deploy.error();
        if (!*deploy) continue;
        ToolBundleInfo info{dep.Name, dep.Version, *locality};
        const std::string key = bundleKey(info);
        if (out.index.count(key)) continue;
        out.index.emplace(key, out.bundles.size());
        out.bundles.push_back(std::move(info));
      } else {
        logx::FromContext(ctx)
            .WithField("deploymentIndex", d)
            .WithField("dependencyIndex", i)
            .WithField("dependencyType", dep.Type)
            .Warn("unsupported dependency type skipped");
      }
    }
  }
  return nullptr;
}

}  // namespace

RequirementType Negate(const RequirementType& type) {
  if (type == kRequirementParamIsSet) return kRequirementParamIsNotSet;
  if (type == kRequirementParamIsNotSet) return kRequirementParamIsSet;
  return type;
}

bool MatchesPlatform(const runspec::PlatformConfigurationFilter& filter, const conductor::PlatformConfiguration& platform,
                     MatchFlags flags) {
  const bool all = flags == 0;
  if ((all || (flags & kMatchArchitecture)) && !filter.Architecture.empty() &&
      filter.Architecture != platform.Architecture) {
    return false;
  }
  if ((all || (flags & kMatchOS)) && !filter.OS.empty() && filter.OS != platform.OS) return false;
  return true;
}

bool appliesToPlatform(const runspec::DeploymentDeclaration& declaration,
                       const conductor::PlatformConfiguration& platform, MatchFlags flags) {
  if (declaration.AppliesTo.empty()) return true;
  for (const auto& f : declaration.AppliesTo) {
    if (MatchesPlatform(f, platform, flags)) return true;
  }
  return false;
}

std::pair<PlatformSupport, Error> GetDeploymentSupportForPlatform(
    const DeploymentLookup& lookup, const std::vector<runspec::DeploymentDeclaration>& declarations,
    const conductor::PlatformConfiguration& platform) {
  return getDeploymentSupportForPlatformInternal(lookup, kMatchAll, declarations, platform.Architecture, platform.OS,
                                                 0);
}

std::pair<PlatformSupport, Error> getDeploymentSupportForPlatformInternal(
    const DeploymentLookup& lookup, MatchFlags flags, const std::vector<runspec::DeploymentDeclaration>& declarations,
    const std::string& architecture, const std::string& os, int depth) {
  if (declarations.empty()) {
    PlatformSupport s = Unsupported(architecture, os);
    s.Result = kPlatformSupported;
    return {s, nullptr};
  }
  const conductor::PlatformConfiguration platform{architecture, os};
  for (const auto& decl : declarations) {
    if (!appliesToPlatform(decl, platform, flags)) continue;
    std::vector<RequirementSpec> conditions;
    bool failed = false;
    for (const auto& dep : decl.Dependencies) {
      auto satisfied = DependencySatisfied(lookup, flags, dep, architecture, os, depth);
      if (!satisfied.ok()) return {Unsupported(architecture, os), satisfied.error()};
      if (*satisfied) continue;
      if (dep.RequiredWhen.Type == kRequirementAlways) {
        failed = true;
        break;
      }
      conditions.push_back(RequirementSpec{Negate(dep.RequiredWhen.Type), dep.RequiredWhen.Parameters});
    }
    if (failed) continue;
    PlatformSupport s = Unsupported(architecture, os);
    if (conditions.empty()) {
      s.Result = kPlatformSupported;
    } else {
      s.Result = kPlatformConditionallySupported;
      s.ConditionList = dedupConditions(conditions);
    }
    return {s, nullptr};
  }
  return {Unsupported(architecture, os), nullptr};
}

std::pair<PlatformSupport, Error> ResolveParameterSupport(const Context& ctx, const PlatformSupport& support,
                                                          const parameters::BoundParameters& bound) {
  if (support.Result != kPlatformConditionallySupported) return {support, nullptr};
  PlatformSupport out;
  for (const auto& cond : support.ConditionList) {
    auto holds = CheckParameterRequirement(ctx, cond.Type, cond.Parameters, bound);
    if (!holds.ok()) {
      out.Result = kPlatformUnsupported;
      return {out, holds.error()};
    }
    if (!*holds) {
      out.Result = kPlatformUnsupported;
      return {out, nullptr};
    }
  }
  out.Result = kPlatformSupported;
  return {out, nullptr};
}

Result<bool> CheckParameterRequirement(const Context& ctx, const RequirementType& type,
                                       const scriptutils::ValueMap& parameters,
                                       const parameters::BoundParameters& bound) {
  (void)ctx;
  if (type != kRequirementParamIsSet && type != kRequirementParamIsNotSet) return InvalidRequirementType(type);
  if (parameters.empty()) return UnknownError("no parameters specified as conditions");
  if (type == kRequirementParamIsSet) {
    for (const auto& [name, wanted] : parameters) {
      auto value = FindBound(bound, name);
      if (!value || !ValuesEqual(*value, wanted)) return false;
    }
    return true;
  }
  for (const auto& [name, wanted] : parameters) {
    auto value = FindBound(bound, name);
    if (value && ValuesEqual(*value, wanted)) return false;
  }
  return true;
}

Result<bool> shouldDeployDependency(const Context& ctx, const parameters::BoundParameters* bound,
                                    const runspec::Dependency& dependency) {
  const auto& type = dependency.RequiredWhen.Type;
  if (type == kRequirementAlways) return true;
  if (type == kRequirementParamIsSet || type == kRequirementParamIsNotSet) {
    if (bound) return CheckParameterRequirement(ctx, type, dependency.RequiredWhen.Parameters, *bound);
    return type == kRequirementParamIsNotSet;
  }
  return InvalidRequirementType(type);
}

Result<std::vector<ToolBundleInfo>> ResolveToolBundles(const Context& ctx, const std::string& architecture,
                                                       const std::string& os, const parameters::BoundParameters* bound,
                                                       const DeploymentLookup& lookup,
                                                       const std::vector<runspec::DeploymentDeclaration>& declarations) {
  bundleSet out;
  if (auto err = resolveToolBundles(ctx, architecture, os, bound, lookup, declarations, 0, out)) return err;
  return std::move(out.bundles);
}

bool ContainsHostToolBundles(const std::vector<ToolBundleInfo>& bundles) {
  for (const auto& b : bundles) {
    if (b.Locality == kLocalityHost) return true;
  }
  return false;
}

std::vector<RequirementSpec> dedupConditions(const std::vector<RequirementSpec>& conditions) {
  std::vector<RequirementSpec> out;
  for (const auto& c : conditions) {
    bool seen = false;
    for (const auto& kept : out) {
      if (SameCondition(kept, c)) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(c);
  }
  return out;
}

Result<DeploymentLocality> resolveLocality(const std::string& locality) {
  if (locality.empty()) return kLocalityTarget;
  if (locality == kLocalityTarget || locality == kLocalityHost) return locality;
  return message::WithMetadata(message::New("engine.deploymentsupport.INVALID_LOCALITY"), {{"locality", locality}});
}

std::string bundleKey(const ToolBundleInfo& bundle) {
  // The parts are joined with a byte no name holds, so distinct triples never
  // share a key.
  return bundle.Name + '\0' + bundle.Version + '\0' + bundle.Locality;
}

}  // namespace lumetra::deploymentsupport
