#include "quarv-engine/collector/collector.h"

#include "quarv-engine/message/message.h"

namespace lumetra::collector {

Result<quarv::TargetInfo> TargetInfoAgentProtoToQuarvProto(const ::TargetInfo& info) {
  quarv::OsFamily family;
  if (info.os() == "linux") {
    family = quarv::OS_FAMILY_LINUX;
  } else if (info.os() == "android") {
    family = quarv::OS_FAMILY_ANDROID;
  } else if (info.os() == "windows") {
    family = quarv::OS_FAMILY_WINDOWS;
  } else {
    return Error(message::WithMetadata(message::New("engine.common.UNSUPPORTED_TARGET_OS"), {{"os", info.os()}}));
  }
  quarv::CpuArch arch;
  if (info.arch() == "amd64") {
    arch = quarv::CPU_ARCH_X86_64;
  } else if (info.arch() == "orvane64") {
    arch = quarv::CPU_ARCH_AARCH64;
  } else {
    return Error(
        message::WithMetadata(message::New("engine.common.UNSUPPORTED_TARGET_ARCH"), {{"arch", info.arch()}}));
  }
  quarv::TargetInfo out;
  auto* sys = out.mutable_system();
  auto* os = sys->mutable_os();
  os->set_family(family);
  os->set_description(info.os_description());
  os->set_kernelversion(info.kernel_version());
  for (const auto& c : info.cpu_topology().clusterinfo()) {
    auto* cl = sys->add_clusters();
    cl->set_id(c.clusterid());
    cl->set_name(c.name());
  }
  for (const auto& c : info.cpu_topology().cpus()) {
    auto* cpu = sys->add_cpus();
    cpu->set_core_number(c.corenumber());
    cpu->set_cluster_id(c.clusterid());
    cpu->set_midr(c.midr());
    cpu->set_name(c.name());
  }
  sys->set_cpu_arch(arch);
  return out;
}

quarv::TargetInfo ProcessListToQuarvProto(const ::ProcessList& list) {
  quarv::TargetInfo out;
  auto* pids = out.mutable_pids();
  for (const auto& p : list.processes()) {
    auto* e = pids->add_process();
    e->set_pid(static_cast<uint32_t>(p.pid()));
    e->set_name(p.name());
    e->set_username(p.user());
    e->set_command_line(p.command_line());
  }
  return out;
}

Result<quarv::TargetInfo> AgentTargetInfoCollector::Collect(const Context& ctx,
                                                            const targetagentproto::TargetAgentClient& client) const {
  auto info = client.GetTargetInfo(ctx, google::protobuf::Empty());
  if (!info.ok()) return Error(errors::Wrap("failed to get target info", info.error()));
  return TargetInfoAgentProtoToQuarvProto(*info);
}

Result<quarv::TargetInfo> AgentPIDCollector::Collect(const Context& ctx,
                                                     const targetagentproto::TargetAgentClient& client) const {
  auto list = client.ListProcesses(ctx, google::protobuf::Empty());
  if (!list.ok()) return list.error();
  return ProcessListToQuarvProto(*list);
}

target::Description TargetInfoProtoToTargetDescription(const ::TargetInfo& info) {
  target::Description d;
  d.Os.OSFamily = info.os();
  d.Os.OSDescription = info.os_description();
  d.Os.KernelVersion = info.kernel_version();
  d.PrimaryCPUName = info.cpu_topology().primarycpuname();
  for (const auto& c : info.cpu_topology().cpus()) {
    d.CPUs.push_back(target::CPUDescription{c.corenumber(), c.clusterid(), c.midr(), c.name()});
  }
  for (const auto& c : info.cpu_topology().clusterinfo()) {
    d.ClusterInfo.push_back(target::ClusterDescription{c.clusterid(), c.name()});
  }
  return d;
}

}  // namespace lumetra::collector
