#pragma once
// Deployment declarations, as recipes and tool integrations state them: the
// platforms a declaration applies to and the dependencies (tool bundles,
// other tools) it brings, each required always or only for some parameter
// values.

#include <map>
#include <string>
#include <vector>

#include "quarv-engine/scriptutils/types.h"

namespace lumetra::runspec {

struct PlatformConfigurationFilter {
  std::string Architecture;
  std::string OS;
  std::string KernelVersion{};
  std::map<std::string, std::string> Labels{};
  static const scriptutils::RecordDesc& Fields();
};

struct DependencyRequiredWhen {
  std::string Type;
  scriptutils::ValueMap Parameters;
  static const scriptutils::RecordDesc& Fields();
};

struct Dependency {
  std::string Type;
  std::string Name;
  std::string Version;
  std::string Locality;
  DependencyRequiredWhen RequiredWhen;
  static const scriptutils::RecordDesc& Fields();
};

struct DeploymentDeclaration {
  std::vector<PlatformConfigurationFilter> AppliesTo;
  std::vector<Dependency> Dependencies;
  static const scriptutils::RecordDesc& Fields();
};

}  // namespace lumetra::runspec
