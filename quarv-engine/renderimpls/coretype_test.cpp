// Core-type look-ups and the supported-core-types renderer over the CPU
// tables that the target information renderer makes of real run files.
#include "quarv-engine/renderimpls/coretype.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/stages/builtin/targetinfo.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/renderimpls/supportedcoretypes.h"
#include "quarv-engine/renderimpls/test_fixture.h"
#include "quarv-engine/telemetry/telemetry.h"
#include "tessan-agent/systeminfo/systeminfo.h"

namespace lumetra::renderimpls {
namespace {

using ::testing::ElementsAre;
using testing::File;
using testing::Table;

constexpr const char* kCPUsPath = "collector/cr-collect-target-info/cr-collect-target-info-cpus.json";

std::vector<File> TargetFiles(const std::string& cpus) {
  return {{"collector/cr-collect-target-info/cr-collect-target-info-os.json", "cr-collect-target-info-os", "1.1.0",
           R"({"os_family":1,"os_description":"d","kernel_version":"k"})"},
          {"collector/cr-collect-target-info/cr-collect-target-info-cluster.json", "cr-collect-target-info-cluster",
           "1.0", R"([{"id":0,"name":"c0"},{"id":1,"name":"c1"}])"},
          {kCPUsPath, "cr-collect-target-info-cpus", "1.0", cpus}};
}

std::string CPU(int core, int cluster, const std::string& name) {
  return R"({"core_number":)" + std::to_string(core) + R"(,"cluster_id":)" + std::to_string(cluster) +
         R"(,"midr":"0x4100)" + std::to_string(core) + R"(","name":")" + name + R"("})";
}

// A catalog whose model table names the given CPU models.
void InstallModels(const std::vector<std::string>& names) {
  std::string table = "{";
  for (size_t i = 0; i < names.size(); ++i)
    table += std::string(i ? "," : "") + "\"" + names[i] + R"(":{"product_configuration":{"product_name":"x"}})";
  auto catalog = telemetry::TelemetryCatalog::FromTables(table + "}", "[]", "");
  ASSERT_TRUE(catalog.ok()) << errors::TextOf(catalog.error());
  telemetry::InstallProcessCatalog(*catalog);
}

std::string SupportedConfig(const std::vector<std::string>& tables) {
  std::string list;
  for (const auto& t : tables) list += std::string(list.empty() ? "" : ",") + R"({"name":")" + t + R"("})";
  return R"({"data_source":{"tables":{"target_info_cpus":[)" + list + "]}}}";
}

class CoreTypeTest : public testing::RenderFixture {
 protected:
  void TearDown() override {
    telemetry::InstallProcessCatalog(nullptr);
    RenderFixture::TearDown();
  }
  render::sql::Conn& Conn(render::Session& s) { return *s.Database()->Conn(); }
};

TEST_F(CoreTypeTest, CoreNumbersOfACoreType) {
  // Cores 4-7 of model A, 0-3 of model B, core 5 listed twice.
  std::string cpus = "[";
  for (int c : {5, 0, 4, 1, 6, 2, 7, 3, 5})
    cpus += std::string(cpus.size() > 1 ? "," : "") + CPU(c, c / 4, c >= 4 ? "A" : "B");
  auto s = StartOK({MakeRun(TargetFiles(cpus + "]"))}, "TargetInfoRenderer", "{}");
  ASSERT_NE(s, nullptr);
  const Context ctx = Context::Background();

  auto a = resolveCoreNumbers(ctx, Conn(*s), "target_info_cpus", "A");
  ASSERT_TRUE(a.ok()) << errors::TextOf(a.error());
  EXPECT_THAT(*a, ElementsAre(4, 5, 6, 7));
  auto b = resolveCoreNumbers(ctx, Conn(*s), "target_info_cpus", "B");
  ASSERT_TRUE(b.ok());
  EXPECT_THAT(*b, ElementsAre(0, 1, 2, 3));

  for (const std::string type : {"a", "A ", " A", ""}) {
    auto missing = resolveCoreNumbers(ctx, Conn(*s), "target_info_cpus", type);
    ASSERT_FALSE(missing.ok()) << type;
    EXPECT_EQ(errors::TextOf(missing.error()), "core type '" + type + "' not found");
  }
  auto missing = resolveCoreNumbers(ctx, Conn(*s), "target_info_cpus", "a");
  Error wrapped = coreTypeUnavailableError("a", missing.error());
  auto m = message::IsMessage(wrapped);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code(), kCoreTypeUnavailableKey);
  EXPECT_EQ(m->GetMetadata().at("coreType"), "a");
  EXPECT_TRUE(errors::Is(wrapped, missing.error()));
  auto [entry, lookup_err] = message::LookupMessage(wrapped);
  EXPECT_EQ(lookup_err, nullptr);
  EXPECT_EQ(entry.Message, "The selected CPU core type `a` is unavailable.");

  auto no_table = resolveCoreNumbers(ctx, Conn(*s), "no_such_table", "A");
  ASSERT_FALSE(no_table.ok());
  EXPECT_TRUE(errors::TextOf(no_table.error()).starts_with("failed to query target CPU information from table "
                                                           "'no_such_table': "));
  // The table name is an identifier: a crafted name cannot change the query.
  auto crafted = resolveCoreNumbers(ctx, Conn(*s), "target_info_cpus WHERE 1=1 --", "A");
  EXPECT_FALSE(crafted.ok());
  // A core number that is not a number.
  ASSERT_EQ(Conn(*s).Exec(ctx, "CREATE TABLE odd AS SELECT 'x' AS core_number, 'A' AS name"), nullptr);
  auto odd = resolveCoreNumbers(ctx, Conn(*s), "odd", "A");
  ASSERT_FALSE(odd.ok());
  EXPECT_TRUE(errors::TextOf(odd.error()).starts_with("failed to read target CPU information for core type 'A': "));
}

TEST_F(CoreTypeTest, TelemetryCPUName) {
  auto s = StartOK({MakeRun(TargetFiles("[" + CPU(0, 0, "A") + "]"))}, "TargetInfoRenderer", "{}");
  ASSERT_NE(s, nullptr);
  const Context ctx = Context::Background();
  auto configured = resolveTelemetryCPUName(ctx, Conn(*s), "missing_table", "Configured-1");
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(*configured, "Configured-1");
  auto first = resolveTelemetryCPUName(ctx, Conn(*s), "target_info_cpus", "");
  ASSERT_TRUE(first.ok()) << errors::TextOf(first.error());
  EXPECT_EQ(*first, "A");

  ASSERT_EQ(Conn(*s).Exec(ctx, "CREATE TABLE empty_cpus (core_number BIGINT, name VARCHAR)"), nullptr);
  auto empty = resolveTelemetryCPUName(ctx, Conn(*s), "empty_cpus", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(errors::TextOf(empty.error()).starts_with("failed to query target CPU name from table 'empty_cpus': "))
      << errors::TextOf(empty.error());
  auto missing = resolveTelemetryCPUName(ctx, Conn(*s), "missing_table", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(
      errors::TextOf(missing.error()).starts_with("failed to query target CPU name from table 'missing_table': "));
}

TEST_F(CoreTypeTest, SupportedCoreTypesKeepsCoresOfSupportedModels) {
  InstallModels({"Model-A", "Model-C"});
  auto run = MakeRun(TargetFiles("[" + CPU(0, 0, "Model-A") + "," + CPU(1, 0, "Model-B") + "," + CPU(2, 1, "Model-A") +
                                 "," + CPU(3, 1, "model-a") + "]"));
  auto s = Start({run}, {{"TargetInfoRenderer", "ti", "{}"},
                         {"SupportedCoreTypes", "sct", SupportedConfig({"target_info_cpus"})}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  ASSERT_EQ(s.Statuses[1], nullptr) << errors::TextOf(s.Statuses[1]);
  auto& session = *s.Session;
  EXPECT_EQ(Query(session, "SELECT * FROM target_info_supported_core_types ORDER BY core_number"),
            (Table{{"0", "0", "0x41000", "Model-A"}, {"2", "1", "0x41002", "Model-A"}}));
  EXPECT_EQ(Describe(session, "target_info_supported_core_types"),
            (Table{{"core_number", "BIGINT"}, {"cluster_id", "BIGINT"}, {"midr", "VARCHAR"}, {"name", "VARCHAR"}}));
  const Table entries = Entries(session);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), (std::vector<std::string>{"target_info_supported_core_types",
                                                      "target-info-supported-core-types:0.1", run.Value, "ready"}));

  auto r = registry_->NewRenderer("SupportedCoreTypes");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Name(), "SupportedCoreTypes");
  EXPECT_EQ((*r)->Version(), "0.1.0");
}

TEST_F(CoreTypeTest, SupportedCoreTypesWithoutSupportedModels) {
  auto r1 = MakeRun(TargetFiles("[" + CPU(0, 0, "Model-A") + "]"));
  auto r2 = MakeRun(TargetFiles("[" + CPU(0, 0, "Model-B") + "," + CPU(1, 0, "Model-B") + "]"));
  const std::string config = SupportedConfig({"target_info_cpus", "target_info_cpus_1"});
  auto s = Start({r1, r2}, {{"TargetInfoRenderer", "ti", "{}"}, {"SupportedCoreTypes", "sct", config}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  ASSERT_EQ(s.Statuses[1], nullptr) << errors::TextOf(s.Statuses[1]);
  for (const std::string t : {"target_info_supported_core_types", "target_info_supported_core_types_1"}) {
    EXPECT_EQ(Query(*s.Session, "SELECT count(*) FROM " + t), (Table{{"0"}})) << t;
    EXPECT_EQ(Describe(*s.Session, t), (Table{{"core_number", "BIGINT"},
                                              {"cluster_id", "BIGINT"},
                                              {"midr", "VARCHAR"},
                                              {"name", "VARCHAR"}}));
  }
}

TEST_F(CoreTypeTest, SupportedCoreTypesInputFaults) {
  auto r1 = MakeRun(TargetFiles("[" + CPU(0, 0, "Model-A") + "]"));
  auto r2 = MakeRun(TargetFiles("[" + CPU(0, 0, "Model-A") + "]"));
  struct Case {
    std::vector<run::RunID> runs;
    std::string config, error;
  };
  for (const auto& c : std::vector<Case>{
           {{r1}, "{}", "missing required input 'target_info_cpus'"},
           {{r1, r2}, SupportedConfig({"target_info_cpus"}),
            "expected one 'target_info_cpus' input per run: got 1 inputs for 2 runs"},
       }) {
    auto s = Start(c.runs, {{"TargetInfoRenderer", "ti", "{}"}, {"SupportedCoreTypes", "sct", c.config}});
    ASSERT_EQ(s.Statuses.size(), 2u);
    EXPECT_EQ(errors::TextOf(s.Statuses[1]), "failed to initialize renderer 'SupportedCoreTypes': " + c.error);
  }
}

TEST_F(CoreTypeTest, SupportedCoreTypesAddressesQuotedNames) {
  InstallModels({"Model-A"});
  auto run = MakeRun({});
  auto s = StartOK({run}, "DummyRenderer", R"({"schema":[],"content":[]})");
  ASSERT_NE(s, nullptr);
  const Context ctx = Context::Background();
  ASSERT_EQ(Conn(*s).Exec(ctx, "CREATE TABLE \"a\"\"b\" AS SELECT 7 AS core_number, 1 AS cluster_id, 'm' AS midr, "
                               "'Model-A' AS name UNION ALL SELECT 8, 1, 'm', 'Model-B'"),
            nullptr);
  SupportedCoreTypesRenderer r;
  ASSERT_EQ(r.Configure(render::Config{render::RendererIdentity{5, "x", "SupportedCoreTypes"}, "not json"}), nullptr);
  render::TableRefMap inputs{{"target_info_cpus", {render::TableRef{"a\"b", false}}}};
  ASSERT_EQ(r.Initialize(*s, inputs), nullptr);
  EXPECT_EQ(Query(*s, "SELECT core_number, name FROM target_info_supported_core_types"), (Table{{"7", "Model-A"}}));

  // A table without the columns fails with the input's name.
  ASSERT_EQ(Conn(*s).Exec(ctx, "CREATE TABLE bare (x INTEGER)"), nullptr);
  render::TableRefMap bare{{"target_info_cpus", {render::TableRef{"bare", false}}}};
  Error err = r.Initialize(*s, bare);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::TextOf(err).starts_with("failed to create supported core types table from 'bare': "))
      << errors::TextOf(err);
  EXPECT_EQ(r.Initialize(*s, render::TableRefMap{{"target_info_cpus", {}}}) != nullptr, true);
}

TEST_F(CoreTypeTest, ThisMachinesCoresThroughTheAgentsTopology) {
  // This machine's CPUs as the agent's system information reads them,
  // written into a run by the target-information stage's encoder.
  systeminfo::LinuxSystemInfo host;
  auto topology = host.GetCPUTopology();
  if (!topology.ok() || topology->CPUs.empty()) GTEST_SKIP() << "no CPU topology on this machine";
  target::Description d;
  d.Os = target::OsInfo{"linux", "host", "1"};
  std::vector<std::string> names;
  for (const auto& cpu : topology->CPUs) {
    d.CPUs.push_back({cpu.CoreNumber, cpu.ClusterID == systeminfo::kNoCluster ? 0 : cpu.ClusterID, cpu.Midr, cpu.Name});
    if (std::find(names.begin(), names.end(), cpu.Name) == names.end()) names.push_back(cpu.Name);
  }
  InstallModels({topology->PrimaryCPUName.empty() ? names.front() : topology->PrimaryCPUName});
  const std::string primary = telemetry::SupportedCPUModels().front();
  auto run = MakeRun({}, "2026-01-02T03:04:05Z", [&](run::RunBuilder& b) {
    StagingStore store(*this, b);
    const std::string dir = "collector/cr-collect-target-info/cr-collect-target-info-";
    auto os = store.StoreComponent(dir + "os.json", {"cr-collect-target-info-os", "1.1"});
    auto cl = store.StoreComponent(dir + "cluster.json", {"cr-collect-target-info-cluster", "1.0"});
    auto cpus = store.StoreComponent(dir + "cpus.json", {"cr-collect-target-info-cpus", "1.0"});
    ASSERT_TRUE(os.ok() && cl.ok() && cpus.ok());
    ASSERT_EQ(recipe::stages::marshallAndWrite(*os, recipe::stages::targetInfoOSJSON(d, 1)), nullptr);
    ASSERT_EQ(recipe::stages::marshallAndWrite(*cl, recipe::stages::targetInfoClusterJSON(d)), nullptr);
    ASSERT_EQ(recipe::stages::marshallAndWrite(*cpus, recipe::stages::targetInfoCPUsJSON(d)), nullptr);
  });
  auto s = Start({run}, {{"TargetInfoRenderer", "ti", "{}"},
                         {"SupportedCoreTypes", "sct", SupportedConfig({"target_info_cpus"})}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  ASSERT_EQ(s.Statuses[1], nullptr) << errors::TextOf(s.Statuses[1]);
  std::vector<int64_t> expected;
  for (const auto& cpu : topology->CPUs)
    if (cpu.Name == primary) expected.push_back(cpu.CoreNumber);
  std::sort(expected.begin(), expected.end());
  auto cores = resolveCoreNumbers(Context::Background(), Conn(*s.Session), "target_info_cpus", primary);
  ASSERT_TRUE(cores.ok()) << errors::TextOf(cores.error());
  EXPECT_EQ(*cores, expected);
  EXPECT_EQ(Query(*s.Session, "SELECT count(*) FROM target_info_supported_core_types"),
            (Table{{std::to_string(expected.size())}}));
  auto name = resolveTelemetryCPUName(Context::Background(), Conn(*s.Session), "target_info_cpus", "");
  ASSERT_TRUE(name.ok());
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace lumetra::renderimpls
