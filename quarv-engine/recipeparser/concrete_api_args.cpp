// The record tables of the values that cross the script boundary of the
// recipe API.
#include "quarv-engine/recipeparser/concrete_api.h"

namespace lumetra::recipeparser {

using scriptutils::RecordBuilder;

const scriptutils::RecordDesc& RunDescriptionArg::Fields() {
  static const auto d = RecordBuilder<RunDescriptionArg>("RunDescription")
                            .Field("WorkloadType", &RunDescriptionArg::WorkloadType)
                            .Field("Parameters", &RunDescriptionArg::Parameters)
                            .Field("ToolsUsed", &RunDescriptionArg::ToolsUsed)
                            .Field("IsRunInProgress", &RunDescriptionArg::IsRunInProgress)
                            .Field("IsRunPhaseTwoComplete", &RunDescriptionArg::IsRunPhaseTwoComplete)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ComponentTypeArg::Fields() {
  static const auto d = RecordBuilder<ComponentTypeArg>("ComponentType")
                            .Field("Name", &ComponentTypeArg::Name, "name")
                            .Field("Version", &ComponentTypeArg::Version, "version")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ComponentEntry::Fields() {
  static const auto d = RecordBuilder<ComponentEntry>("ComponentEntry")
                            .Field("RelativePath", &ComponentEntry::RelativePath, "relativePath")
                            .Field("FileName", &ComponentEntry::FileName, "fileName")
                            .Field("ComponentType", &ComponentEntry::ComponentType, "componentType")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& LaunchWorkloadData::Fields() {
  static const auto d = RecordBuilder<LaunchWorkloadData>("LaunchWorkloadData")
                            .Field("RawCommand", &LaunchWorkloadData::RawCommand)
                            .Field("Command", &LaunchWorkloadData::Command)
                            .Field("Environment", &LaunchWorkloadData::Environment)
                            .Field("WorkingDir", &LaunchWorkloadData::WorkingDir)
                            .Field("UseShell", &LaunchWorkloadData::UseShell)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& AndroidLaunchWorkloadData::Fields() {
  static const auto d = RecordBuilder<AndroidLaunchWorkloadData>("AndroidLaunchWorkloadData")
                            .Field("PackageName", &AndroidLaunchWorkloadData::PackageName)
                            .Field("ActivityName", &AndroidLaunchWorkloadData::ActivityName)
                            .Field("ActivityArguments", &AndroidLaunchWorkloadData::ActivityArguments)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& WorkloadArg::Fields() {
  static const auto d = RecordBuilder<WorkloadArg>("WorkloadArg")
                            .Field("Type", &WorkloadArg::Type)
                            .Field("Data", &WorkloadArg::Data)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& TransferOptionsArg::Fields() {
  static const auto d = RecordBuilder<TransferOptionsArg>("TransferOptions")
                            .Field("ImmediateRetrieval", &TransferOptionsArg::ImmediateRetrieval, "immediateRetrieval")
                            .Field("Exclude", &TransferOptionsArg::Exclude, "exclude")
                            .Field("BackgroundTransfer", &TransferOptionsArg::BackgroundTransfer, "backgroundTransfer")
                            .Field("Compressed", &TransferOptionsArg::Compressed, "compressed")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& FileArg::Fields() {
  static const auto d = RecordBuilder<FileArg>("FileArg")
                            .Field("TargetPath", &FileArg::TargetPath, "targetPath")
                            .Field("DestRelativePath", &FileArg::DestRelativePath, "destRelativePath")
                            .Field("ComponentType", &FileArg::ComponentType, "componentType")
                            .Field("TransferOptions", &FileArg::TransferOptions, "transferOptions")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& CommandOutputArg::Fields() {
  static const auto d = RecordBuilder<CommandOutputArg>("RunCommandOutput")
                            .Field("ReturnCode", &CommandOutputArg::ReturnCode)
                            .Field("Stdout", &CommandOutputArg::Stdout)
                            .Field("Stderr", &CommandOutputArg::Stderr)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& OsInfoArg::Fields() {
  static const auto d = RecordBuilder<OsInfoArg>("OsInfo")
                            .Field("OSFamily", &OsInfoArg::OSFamily)
                            .Field("OSDescription", &OsInfoArg::OSDescription)
                            .Field("KernelVersion", &OsInfoArg::KernelVersion)
                            .Build();
  return *d;
}
const scriptutils::RecordDesc& CPUDescriptionArg::Fields() {
  static const auto d = RecordBuilder<CPUDescriptionArg>("CPUDescription")
                            .Field("CoreNumber", &CPUDescriptionArg::CoreNumber)
                            .Field("ClusterID", &CPUDescriptionArg::ClusterID)
                            .Field("Midr", &CPUDescriptionArg::Midr)
                            .Field("Name", &CPUDescriptionArg::Name)
                            .Build();
  return *d;
}
const scriptutils::RecordDesc& ClusterDescriptionArg::Fields() {
  static const auto d = RecordBuilder<ClusterDescriptionArg>("ClusterDescription")
                            .Field("ClusterID", &ClusterDescriptionArg::ClusterID)
                            .Field("Name", &ClusterDescriptionArg::Name)
                            .Build();
  return *d;
}
const scriptutils::RecordDesc& TargetDescriptionArg::Fields() {
  static const auto d = RecordBuilder<TargetDescriptionArg>("Description")
                            .Field("Os", &TargetDescriptionArg::Os)
                            .Field("PrimaryCPUName", &TargetDescriptionArg::PrimaryCPUName)
                            .Field("CPUs", &TargetDescriptionArg::CPUs)
                            .Field("ClusterInfo", &TargetDescriptionArg::ClusterInfo)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ToolDeployment::Fields() {
  static const auto d = RecordBuilder<ToolDeployment>("ToolDeployment").Field("Path", &ToolDeployment::Path).Build();
  return *d;
}
const scriptutils::RecordDesc& ToolProperties::Fields() {
  static const auto d =
      RecordBuilder<ToolProperties>("ToolProperties").Field("Deployment", &ToolProperties::Deployment).Build();
  return *d;
}

const scriptutils::RecordDesc& ToolInvocation::Fields() {
  static const auto d = RecordBuilder<ToolInvocation>("ToolInvocation")
                            .Field("ToolName", &ToolInvocation::ToolName, "toolName")
                            .Field("InvocationIndex", &ToolInvocation::InvocationIndex, "invocationIndex")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ToolCapability::Fields() {
  static const auto d = RecordBuilder<ToolCapability>("ToolCapability")
                            .Field("State", &ToolCapability::State, "state")
                            .Field("Payload", &ToolCapability::Payload, "payload")
                            .Field("ComponentType", &ToolCapability::ComponentType, "componentType")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ToolConfiguration::Fields() {
  // The capability request is parsed by its own strict rules before the
  // rest is decoded, so it has no entry here.
  static const auto d = RecordBuilder<ToolConfiguration>("ToolConfiguration")
                            .Field("Name", &ToolConfiguration::Name, "name")
                            .Field("Params", &ToolConfiguration::Params, "params")
                            .Field("Workload", &ToolConfiguration::Workload, "workload")
                            .Field("Env", &ToolConfiguration::Env, "env")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& RunToolConfigurationsArg::Fields() {
  static const auto d = RecordBuilder<RunToolConfigurationsArg>("RunToolConfigurationsArg")
                            .Field("ToolConfigs", &RunToolConfigurationsArg::ToolConfigs, "toolConfigs")
                            .Build();
  return *d;
}

}  // namespace lumetra::recipeparser
