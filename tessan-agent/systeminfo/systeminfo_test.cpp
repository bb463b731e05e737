#include "tessan-agent/systeminfo/systeminfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::systeminfo {
namespace {

using testsupport::TempDir;

// Names for the lookups only; not the product's table.
const orvanecpus::CPUNameTable kFixtureNames = {
    {0x41D0C, "Fixture Core A"},
    {0x41D49, "Fixture Core B"},
    {0x3F412, "Fixture Core C"},
};

void AddCPU(const TempDir& root, int n, std::optional<std::string> cluster = std::nullopt,
            std::optional<std::string> package = std::nullopt, std::optional<std::string> midr = std::nullopt) {
  std::string base = "sys/devices/system/cpu/cpu" + std::to_string(n) + "/";
  root.Mkdir(base + "topology");
  if (cluster) root.Write(base + "topology/cluster_id", *cluster + "\n");
  if (package) root.Write(base + "topology/physical_package_id", *package + "\n");
  if (midr) root.Write(base + "regs/identification/midr_el1", *midr + "\n");
}

CPUTopology Topology(const TempDir& root) {
  SysfsCPUTopologyProvider p(root.path(), kFixtureNames);
  auto t = p.GetCPUTopology();
  EXPECT_TRUE(t.ok()) << errors::TextOf(t.error());
  return t.ok() ? t.value() : CPUTopology{};
}

TEST(CPUTopology, NoClusterFiles) {
  TempDir root;
  for (int i = 0; i < 3; ++i) AddCPU(root, i);
  root.Mkdir("sys/devices/system/cpu/cpufreq");
  root.Mkdir("sys/devices/system/cpu/cpuidle");
  root.Write("sys/devices/system/cpu/online", "0-2\n");
  auto t = Topology(root);
  ASSERT_EQ(t.CPUs.size(), 3u);
  for (const auto& c : t.CPUs) EXPECT_EQ(c.ClusterID, 4294967295u);
  EXPECT_EQ(t.ClusterInfo, (std::vector<ClusterDescription>{{4294967295u, "Cluster 0"}}));
  EXPECT_EQ(t.CPUs[0].Name, "Unknown CPU");
}

TEST(CPUTopology, ClustersByPosition) {
  TempDir root;
  AddCPU(root, 0, "0");
  AddCPU(root, 1, "1");
  AddCPU(root, 2);
  auto t = Topology(root);
  EXPECT_EQ(t.ClusterInfo, (std::vector<ClusterDescription>{{0, "Cluster 0"}, {1, "Cluster 1"}, {4294967295u, "Cluster 2"}}));

  TempDir r2;
  AddCPU(r2, 10, "8");
  AddCPU(r2, 2, "4");
  AddCPU(r2, 3, "-1", "0");   // falls back to the package id
  AddCPU(r2, 4, "0xffffffff");  // "no cluster" and no package id
  auto t2 = Topology(r2);
  ASSERT_EQ(t2.CPUs.size(), 4u);
  EXPECT_EQ(t2.CPUs[0].CoreNumber, 2u);
  EXPECT_EQ(t2.CPUs[1].ClusterID, 0u);
  EXPECT_EQ(t2.CPUs[2].ClusterID, 4294967295u);
  EXPECT_EQ(t2.CPUs[3].CoreNumber, 10u);
  EXPECT_EQ(t2.ClusterInfo, (std::vector<ClusterDescription>{
                                {0, "Cluster 0"}, {4, "Cluster 1"}, {8, "Cluster 2"}, {4294967295u, "Cluster 3"}}));
}

TEST(CPUTopology, NamesFromMidrCpuinfoAndModel) {
  TempDir root;
  AddCPU(root, 0, "0", std::nullopt, "0x00000000410fd0c0");
  AddCPU(root, 1, "0", std::nullopt, "0x6d0fd490");
  AddCPU(root, 2, "0", std::nullopt, "0x1234567890");  // above 32 bits: kept as text
  AddCPU(root, 3, "0", std::nullopt, "0x410fd999");     // unknown key: falls back to cpuinfo
  AddCPU(root, 4);
  AddCPU(root, 5);
  // The last block has no empty line after it.
  root.Write("proc/cpuinfo",
             "processor\t: 2\nmodel name\t: Model Two\n\nprocessor : 3\nCPU implementer : 0x3f\nCPU part : 0x412\n\n"
             "processor\t: 4\nmodel name\t: \nCPU implementer\t: 0x41\nCPU part\t: 0xfff\n\n"
             "processor\t: 5\nmodel name\t: Last Block");
  auto t = Topology(root);
  ASSERT_EQ(t.CPUs.size(), 6u);
  EXPECT_EQ(t.CPUs[0].Midr, "0x410fd0c0");
  EXPECT_EQ(t.CPUs[0].Name, "Fixture Core A");
  EXPECT_EQ(t.CPUs[1].Name, "Fixture Core B");
  EXPECT_EQ(t.CPUs[2].Midr, "0x1234567890");
  EXPECT_EQ(t.CPUs[2].Name, "Model Two");
  EXPECT_EQ(t.CPUs[3].Name, "Fixture Core C");
  EXPECT_EQ(t.CPUs[4].Name, "Unknown CPU");
  EXPECT_EQ(t.CPUs[4].Midr, "");
  EXPECT_EQ(t.CPUs[5].Name, "Last Block");
  EXPECT_EQ(t.PrimaryCPUName, "Fixture Core A");
}

TEST(CPUTopology, NoCPUDirectories) {
  TempDir root;
  root.Mkdir("sys/devices/system/cpu/cpufreq");
  SysfsCPUTopologyProvider p(root.path(), kFixtureNames);
  auto t = p.GetCPUTopology();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(errors::TextOf(t.error()), "found no CPU directories under /sys/devices/system/cpu");
  TempDir empty;
  EXPECT_FALSE(SysfsCPUTopologyProvider(empty.path()).GetCPUTopology().ok());
}

TEST(CPUNames, KeysAndProductTable) {
  EXPECT_EQ(orvanecpus::CPUNameKey(0x41, 0xD49), 0x41D49u);
  EXPECT_EQ(orvanecpus::CPUNameKey(0x6D, 0xD49), 0x41D49u);
  EXPECT_EQ(orvanecpus::CPUNameKey(0x6D, 0xD4A), 0x6DD4Au);
  EXPECT_EQ(orvanecpus::Lookup(kFixtureNames, 0x6D, 0xD49), "Fixture Core B");
  EXPECT_EQ(orvanecpus::Lookup(kFixtureNames, 0x41, 0x123), "");
  for (const auto& [key, name] : orvanecpus::Table()) EXPECT_FALSE(name.empty()) << key;
}

TEST(OSDescription, PrettyName) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nID=debian\n", "Debian GNU/Linux 13 (trixie)"},
      {"PRETTY_NAME=\"a \"quoted\" b\"", "a \"quoted\" b"},
      {"PRETTY_NAME=Debian\n", std::nullopt},
      {"PRETTY_NAME=\"\"\n", std::nullopt},
      {" PRETTY_NAME=\"x\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = FindPrettyName(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got.value(), *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(errors::TextOf(got.error()),
                "'(?m)^PRETTY_NAME=\"(?P<description>.+)\"$' did not match any substring of '" + c.text + "'");
    }
  }
}

class FixedChecker final : public PrivilegeChecker {
 public:
  explicit FixedChecker(Result<bool> r) : r_(std::move(r)) {}
  Result<bool> IsPrivileged() const override { return r_; }

 private:
  Result<bool> r_;
};

TEST(TargetInfo, MissingPrettyNameIsOnlyAWarning) {
  TempDir root;
  root.Write("etc/os-release", "NAME=Plain\nPRETTY_NAME=Plain\n");
  AddCPU(root, 0);
  root.Write("proc/cpuinfo", "processor : 0\nmodel name : Fixture Model\n");
  LinuxSystemInfo si(root.path());
  auto& rec = testsupport::LogRecorder::Process();
  rec.Take();
  auto info = GetTargetInfo(si, FixedChecker(true));
  ASSERT_TRUE(info.ok()) << errors::TextOf(info.error());
  EXPECT_EQ(info.value().OSDescription, "");
  EXPECT_TRUE(info.value().IsRoot);
  EXPECT_EQ(info.value().Topology.PrimaryCPUName, "Fixture Model");
  int warnings = 0;
  for (const auto& e : rec.Take()) {
    if (e.level == logging::Level::Warn) {
      ++warnings;
      EXPECT_EQ(e.message.rfind("Failed to get OS info: '", 0), 0u) << e.message;
    }
  }
  EXPECT_EQ(warnings, 1);

  auto failed = GetTargetInfo(si, FixedChecker(errors::New("no id")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(errors::TextOf(failed.error()), "platform not supported: no id");
}

TEST(TargetInfo, LiveMachine) {
  LinuxSystemInfo si;
  auto info = GetTargetInfo(si, FixedChecker(::geteuid() == 0));
  ASSERT_TRUE(info.ok()) << errors::TextOf(info.error());
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(info.value().Platform, (PlatformType{"linux", "amd64"}));
  EXPECT_EQ(info.value().KernelVersion, u.release);
  EXPECT_EQ(info.value().IsRoot, ::geteuid() == 0);
  // Every CPU is named after the model name of its own block in cpuinfo
  // (this machine kind has no MIDR register files); a CPU that cpuinfo
  // leaves out, as it does an offline one, or a block without a model name,
  // gives the unknown name.
  std::map<uint32_t, std::string> models;
  {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::optional<uint32_t> processor;
    auto value = [&line] {
      std::string v = line.substr(line.find(':') + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t") + 1);
      return v;
    };
    while (std::getline(in, line)) {
      if (line.rfind("processor", 0) == 0) {
        processor = static_cast<uint32_t>(std::stoul(value()));
        models[*processor];
      } else if (line.rfind("model name", 0) == 0 && processor) {
        models[*processor] = value();
      }
    }
  }
  ASSERT_FALSE(info.value().Topology.CPUs.empty());
  for (const auto& c : info.value().Topology.CPUs) {
    const auto it = models.find(c.CoreNumber);
    EXPECT_EQ(c.Name, it == models.end() || it->second.empty() ? "Unknown CPU" : it->second) << "CPU " << c.CoreNumber;
  }
}

}  // namespace
}  // namespace lumetra::systeminfo
