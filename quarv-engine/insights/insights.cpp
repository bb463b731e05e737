#include "quarv-engine/insights/insights.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <map>
#include <set>
#include <tuple>

#include "quarv-engine/message/message.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::insights {

const char* const kRunDetailsPromptFragment =
    "Run metadata. SamplingParameters (optional) holds the profiling recipe parameters. AndroidActivityArguments "
    "(optional) holds the arguments passed to an Android activity. Os (optional) holds the target operating system "
    "Description and KernelVersion. CpuTopology (optional) summarizes the target CPUs: TotalCpuCount is the total "
    "core count, and CpuTypes groups cores sharing the same model Name and Midr (Orvane MIDR_EL1 register value), "
    "each with its CoreCount and the ClusterIds those cores belong to.";

namespace {

// The table of the session's only manifest entry of that component type.
std::optional<std::string> onlyTableOfType(render::Session& session, const std::string& type) {
  std::optional<std::string> found;
  for (const auto& e : session.Manifest().Entries()) {
    if (e.Info().ComponentType().Name != type) continue;
    if (found) return std::nullopt;
    found = e.TableName();
  }
  return found;
}

std::optional<int64_t> parseInt64(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<OSInfo> loadRunDetailsOSInfo(const Context& ctx, render::Session& session) {
  auto table = onlyTableOfType(session, "target-info-os");
  if (!table) return std::nullopt;
  auto db = session.Database();
  if (!db) return std::nullopt;
  // Manifest table names are sanitised (letters, digits, "_"), so they are
  // used as they are.
  auto rows = db->Conn()->Query(
      ctx, "SELECT COALESCE(os_description, ''), COALESCE(kernel_version, '') FROM " + *table + " LIMIT 1");
  if (!rows.ok() || rows->RowCount() == 0 || rows->Columns().size() < 2) return std::nullopt;
  OSInfo os{rows->At(0, 0).value_or(""), rows->At(0, 1).value_or("")};
  if (os.Description.empty() && os.KernelVersion.empty()) return std::nullopt;
  return os;
}

std::optional<CPUTopology> loadRunDetailsCPUTopology(const Context& ctx, render::Session& session) {
  auto table = onlyTableOfType(session, "target-info-cpus");
  if (!table) return std::nullopt;
  auto db = session.Database();
  if (!db) return std::nullopt;
  auto rows = db->Conn()->Query(ctx, "SELECT COALESCE(name, ''), COALESCE(midr, ''), cluster_id FROM " + *table);
  if (!rows.ok() || rows->Columns().size() < 3 || rows->RowCount() == 0) return std::nullopt;

  struct group {
    std::string name, midr;
    int64_t cores = 0;
    std::set<uint32_t> clusters;
  };
  std::vector<group> groups;  // in order of first appearance
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (size_t i = 0; i < rows->RowCount(); ++i) {
    const std::string name = rows->At(i, 0).value_or("");
    const std::string midr = rows->At(i, 1).value_or("");
    std::optional<int64_t> cluster;
    if (const auto& cell = rows->At(i, 2)) {
      cluster = parseInt64(*cell);
      if (!cluster) return std::nullopt;  // a row that cannot be read
    }
    auto [it, added] = index.try_emplace({name, midr}, groups.size());
    if (added) groups.push_back(group{name, midr, 0, {}});
    group& g = groups[it->second];
    ++g.cores;
    if (cluster && *cluster >= 0 && *cluster <= 4294967295LL) g.clusters.insert(static_cast<uint32_t>(*cluster));
  }

  CPUTopology topo;
  topo.TotalCpuCount = static_cast<int64_t>(rows->RowCount());
  for (auto& g : groups) {
    topo.CpuTypes.push_back(CPUType{g.name, g.midr, g.cores, std::vector<uint32_t>(g.clusters.begin(), g.clusters.end())});
  }
  std::stable_sort(topo.CpuTypes.begin(), topo.CpuTypes.end(), [](const CPUType& a, const CPUType& b) {
    if (a.CoreCount != b.CoreCount) return a.CoreCount > b.CoreCount;
    return std::tie(a.Name, a.Midr) < std::tie(b.Name, b.Midr);
  });
  return topo;
}

Result<RunSummary> NewRunSummary(const std::string& name, const std::string& prompt_fragment,
                                 const nlohmann::ordered_json& value) {
  try {
    return RunSummary{name, prompt_fragment, value.dump()};
  } catch (const nlohmann::json::exception& e) {
    return message::Wrap("engine.insights.RUN_SUMMARY_MARSHAL_FAILED", errors::New(e.what()));
  }
}

Result<RunSummary> SummarizeRunDetails(const Context& ctx, const run::RunDescription& desc,
                                       render::Session* session) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["RunId"] = desc.ID;
  out["RunName"] = desc.Name;
  out["RecipeName"] = desc.RecipeName;
  out["RunResult"] = desc.RunResult;
  out["RunError"] = desc.RunError;
  out["WorkloadType"] = desc.WorkloadType;
  out["WorkloadCmdline"] = desc.Cmdline;
  if (!desc.AndroidPackageName.empty()) out["AndroidPackageName"] = desc.AndroidPackageName;
  if (!desc.AndroidActivityName.empty()) out["AndroidActivityName"] = desc.AndroidActivityName;
  if (!desc.AndroidActivityArguments.empty()) out["AndroidActivityArguments"] = desc.AndroidActivityArguments;
  out["TargetName"] = desc.TargetName;
  out["StartTime"] = desc.StartTime;
  out["EndTime"] = desc.EndTime;
  out["Timeout"] = desc.Timeout;
  if (desc.Parameters.is_object() && !desc.Parameters.empty()) {
    // The parameters keep the key order of the stored object (sorted).
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [k, v] : desc.Parameters.items()) {
      auto value = util::ParseJSON(v.dump());
      params[k] = value.ok() ? std::move(value).value() : nlohmann::ordered_json();
    }
    out["SamplingParameters"] = std::move(params);
  }
  if (session != nullptr && session->Database()) {
    if (auto os = loadRunDetailsOSInfo(ctx, *session)) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      if (!os->Description.empty()) o["Description"] = os->Description;
      if (!os->KernelVersion.empty()) o["KernelVersion"] = os->KernelVersion;
      out["Os"] = std::move(o);
    }
    if (auto topo = loadRunDetailsCPUTopology(ctx, *session)) {
      nlohmann::ordered_json t = nlohmann::ordered_json::object();
      t["TotalCpuCount"] = topo->TotalCpuCount;
      nlohmann::ordered_json types = nlohmann::ordered_json::array();
      for (const auto& c : topo->CpuTypes) {
        nlohmann::ordered_json ct = nlohmann::ordered_json::object();
        if (!c.Name.empty()) ct["Name"] = c.Name;
        if (!c.Midr.empty()) ct["Midr"] = c.Midr;
        ct["CoreCount"] = c.CoreCount;
        ct["ClusterIds"] = c.ClusterIds;
        types.push_back(std::move(ct));
      }
      t["CpuTypes"] = std::move(types);
      out["CpuTopology"] = std::move(t);
    }
  }
  return NewRunSummary(kRunDetailsName, kRunDetailsPromptFragment, out);
}

}  // namespace lumetra::insights
