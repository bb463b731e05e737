#include "quarv-engine/collector/collector.h"

#include <gtest/gtest.h>

#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::collector {
namespace {

::TargetInfo AgentInfo(const std::string& os, const std::string& arch) {
  ::TargetInfo t;
  t.set_os(os);
  t.set_arch(arch);
  t.set_os_description("Ubuntu 24.04");
  t.set_kernel_version("6.8.0");
  t.set_is_root(true);
  auto* topo = t.mutable_cpu_topology();
  topo->set_primarycpuname("Big Core");
  for (uint32_t i = 0; i < 3; ++i) {
    auto* c = topo->add_cpus();
    c->set_corenumber(i);
    c->set_clusterid(i / 2);
    c->set_midr(i == 2 ? "" : "0x410fd0c0");
    c->set_name(i == 2 ? "Big Core" : "Little Core");
  }
  for (uint32_t i = 0; i < 2; ++i) {
    auto* c = topo->add_clusterinfo();
    c->set_clusterid(i);
    c->set_name("Cluster " + std::to_string(i));
  }
  return t;
}

TEST(ConversionTest, FamiliesAndArchitectures) {
  struct Case {
    std::string os, arch;
    quarv::OsFamily family;
    quarv::CpuArch cpu;
  };
  for (const auto& c : std::vector<Case>{{"android", "orvane64", quarv::OS_FAMILY_ANDROID, quarv::CPU_ARCH_AARCH64},
                                         {"linux", "amd64", quarv::OS_FAMILY_LINUX, quarv::CPU_ARCH_X86_64},
                                         {"windows", "amd64", quarv::OS_FAMILY_WINDOWS, quarv::CPU_ARCH_X86_64}}) {
    auto r = TargetInfoAgentProtoToQuarvProto(AgentInfo(c.os, c.arch));
    ASSERT_TRUE(r.ok()) << c.os;
    ASSERT_TRUE(r->has_system());
    EXPECT_EQ(r->system().os().family(), c.family);
    EXPECT_EQ(r->system().cpu_arch(), c.cpu);
  }
}

TEST(ConversionTest, UnsupportedOperatingSystemsAndArchitectures) {
  struct Case {
    std::string os, arch, key, field, value;
  };
  for (const auto& c : std::vector<Case>{
           {"darwin", "orvane64", "engine.common.UNSUPPORTED_TARGET_OS", "os", "darwin"},
           {"plan9", "amd64", "engine.common.UNSUPPORTED_TARGET_OS", "os", "plan9"},
           {"linux", "386", "engine.common.UNSUPPORTED_TARGET_ARCH", "arch", "386"},
           {"android", "", "engine.common.UNSUPPORTED_TARGET_ARCH", "arch", ""}}) {
    auto r = TargetInfoAgentProtoToQuarvProto(AgentInfo(c.os, c.arch));
    ASSERT_FALSE(r.ok()) << c.os << "/" << c.arch;
    auto m = message::IsMessage(r.error());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), c.key);
    EXPECT_EQ(m->GetMetadata().at(c.field), c.value);
  }
}

TEST(ConversionTest, SystemVariantCarriesEveryFieldInOrder) {
  auto in = AgentInfo("linux", "orvane64");
  in.set_os_description("");
  auto r = TargetInfoAgentProtoToQuarvProto(in);
  ASSERT_TRUE(r.ok());
  const auto& sys = r->system();
  EXPECT_TRUE(sys.os().has_description());
  EXPECT_EQ(sys.os().description(), "");
  EXPECT_TRUE(sys.os().has_kernelversion());
  EXPECT_EQ(sys.os().kernelversion(), "6.8.0");
  ASSERT_EQ(sys.cpus_size(), 3);
  EXPECT_TRUE(sys.cpus(0).has_core_number());
  EXPECT_EQ(sys.cpus(0).core_number(), 0u);
  EXPECT_TRUE(sys.cpus(0).has_cluster_id());
  EXPECT_EQ(sys.cpus(2).cluster_id(), 1u);
  EXPECT_TRUE(sys.cpus(2).has_midr());
  EXPECT_EQ(sys.cpus(2).midr(), "");
  EXPECT_EQ(sys.cpus(2).name(), "Big Core");
  ASSERT_EQ(sys.clusters_size(), 2);
  EXPECT_TRUE(sys.clusters(0).has_id());
  EXPECT_EQ(sys.clusters(1).name(), "Cluster 1");
  EXPECT_EQ(sys.tool_size(), 0);
  EXPECT_EQ(r->status(), quarv::PLATFORM_PROBE_STATUS_UNKNOWN);
  EXPECT_EQ(r->error_messages_size(), 0);

  ::TargetInfo bare;
  bare.set_os("linux");
  bare.set_arch("amd64");
  auto b = TargetInfoAgentProtoToQuarvProto(bare);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->system().cpus_size(), 0);
  EXPECT_EQ(b->system().clusters_size(), 0);
}

TEST(ConversionTest, TargetDescription) {
  auto d = TargetInfoProtoToTargetDescription(AgentInfo("android", "orvane64"));
  EXPECT_EQ(d.Os.OSFamily, "android");
  EXPECT_EQ(d.Os.OSDescription, "Ubuntu 24.04");
  EXPECT_EQ(d.Os.KernelVersion, "6.8.0");
  EXPECT_EQ(d.PrimaryCPUName, "Big Core");
  ASSERT_EQ(d.CPUs.size(), 3u);
  EXPECT_EQ(d.CPUs[1], (target::CPUDescription{1, 0, "0x410fd0c0", "Little Core"}));
  ASSERT_EQ(d.ClusterInfo.size(), 2u);
  EXPECT_EQ(d.ClusterInfo[1], (target::ClusterDescription{1, "Cluster 1"}));
  ::TargetInfo bare;
  bare.set_os("darwin");
  auto e = TargetInfoProtoToTargetDescription(bare);
  EXPECT_EQ(e.Os.OSFamily, "darwin");
  EXPECT_TRUE(e.CPUs.empty());
  EXPECT_EQ(e.PrimaryCPUName, "");
}

// An agent that answers the two calls of the collectors.
class InfoAgent final : public targetagentproto::UnimplementedTargetAgentServer {
 public:
  Error GetTargetInfo(const Context&, const targetagentproto::Empty&, ::TargetInfo* resp) override {
    if (fail) return rpc::NewStatus(grpc::StatusCode::INTERNAL, "no cpus here");
    *resp = AgentInfo("android", "orvane64");
    return nullptr;
  }
  Error ListProcesses(const Context&, const targetagentproto::Empty&, ::ProcessList* resp) override {
    if (fail) return rpc::NewStatus(grpc::StatusCode::INTERNAL, "no processes here");
    for (int pid : {1, 7, 300}) {
      auto* p = resp->add_processes();
      p->set_pid(pid);
      p->set_name("p" + std::to_string(pid));
      p->set_user(pid == 7 ? "" : "root");
      p->set_command_line("/bin/p" + std::to_string(pid) + " -x");
    }
    return nullptr;
  }
  bool fail = false;
};

struct Rig {
  Rig() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    rpc::ServerOptions opts;
    opts.unary.push_back(message::ErrorHandlingServerInterceptor);
    service = targetagentproto::RegisterTargetAgentServer(b, impl, opts);
    server = b.BuildAndStart();
    client = std::make_unique<targetagentproto::TargetAgentClient>(std::make_shared<rpc::ClientConn>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())));
  }
  ~Rig() { server->Shutdown(std::chrono::system_clock::now()); }
  std::shared_ptr<InfoAgent> impl = std::make_shared<InfoAgent>();
  int port = 0;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<targetagentproto::TargetAgentClient> client;
};

TEST(CollectorTest, SystemAndProcessVariants) {
  Rig rig;
  auto sys = AgentTargetInfoCollector().Collect(Context::Background(), *rig.client);
  ASSERT_TRUE(sys.ok()) << sys.error()->Text();
  EXPECT_EQ(sys->system().os().family(), quarv::OS_FAMILY_ANDROID);
  EXPECT_EQ(sys->system().cpus_size(), 3);

  auto pids = AgentPIDCollector().Collect(Context::Background(), *rig.client);
  ASSERT_TRUE(pids.ok()) << pids.error()->Text();
  ASSERT_EQ(pids->pids().process_size(), 3);
  EXPECT_EQ(pids->pids().process(0).pid(), 1u);
  EXPECT_EQ(pids->pids().process(2).pid(), 300u);
  EXPECT_TRUE(pids->pids().process(1).has_username());
  EXPECT_EQ(pids->pids().process(1).username(), "");
  EXPECT_EQ(pids->pids().process(2).command_line(), "/bin/p300 -x");
}

TEST(CollectorTest, AgentFailures) {
  Rig rig;
  rig.impl->fail = true;
  auto sys = AgentTargetInfoCollector().Collect(Context::Background(), *rig.client);
  ASSERT_FALSE(sys.ok());
  EXPECT_EQ(sys.error()->Text().rfind("failed to get target info: ", 0), 0u) << sys.error()->Text();
  auto pids = AgentPIDCollector().Collect(Context::Background(), *rig.client);
  ASSERT_FALSE(pids.ok());
  EXPECT_EQ(pids.error()->Text(), "rpc error: code = Internal desc = no processes here");
}

}  // namespace
}  // namespace lumetra::collector
