/*
 * Describes the deployment structs to the script layer: a Fields() function pairs member names
 * with pointers to members and hands the list to a record builder. The built description sits in a
 * function-local static, so the first call creates it, even with several threads calling at once,
 * and later calls return a reference to the same object.
 */
#include "quarv-engine/runspec/deployment.h"

namespace lumetra::runspec {

const scriptutils::RecordDesc& PlatformConfigurationFilter::Fields() {
  static const auto d = scriptutils::RecordBuilder<PlatformConfigurationFilter>("PlatformConfigurationFilter")
                            .Field("Architecture", &PlatformConfigurationFilter::Architecture)
                            .Field("OS", &PlatformConfigurationFilter::OS)
                            .Field("KernelVersion", &PlatformConfigurationFilter::KernelVersion)
                            .Field("Labels", &PlatformConfigurationFilter::Labels)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& DependencyRequiredWhen::Fields() {
  // This record passes a third string per field besides the member's name, while the other records
  // in this file pass none.
  static const auto d = scriptutils::RecordBuilder<DependencyRequiredWhen>("DependencyRequiredWhen")
                            .Field("Type", &DependencyRequiredWhen::Type, "type")
                            .Field("Parameters", &DependencyRequiredWhen::Parameters, "parameters,omitempty")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& Dependency::Fields() {
  // A member added to the struct stays out of the description until it gets a Field line here too.
  static const auto d = scriptutils::RecordBuilder<Dependency>("Dependency")
                            .Field("Type", &Dependency::Type)
                            .Field("Name", &Dependency::Name)
                            .Field("Version", &Dependency::Version)
                            .Field("Locality", &Dependency::Locality)
                            .Field("RequiredWhen", &Dependency::RequiredWhen)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& DeploymentDeclaration::Fields() {
  static const auto d = scriptutils::RecordBuilder<DeploymentDeclaration>("DeploymentDeclaration")
                            .Field("AppliesTo", &DeploymentDeclaration::AppliesTo)
                            .Field("Dependencies", &DeploymentDeclaration::Dependencies)
                            .Build();
  return *d;
}

}  // namespace lumetra::runspec
