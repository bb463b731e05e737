#include "quarv-engine/renderimpls/crvavuziz.h"

#include <filesystem>
#include <system_error>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/packages/packages.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/coretype.h"
#include "quarv-engine/run/renderfs.h"
#include "quarv-engine/telemetry/telemetry.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "tessan-agent/process/launch.h"

namespace lumetra::renderimpls {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultEntity = "tool/drevik/0/";
constexpr const char* kCPUsInput = "target_info_cpus";
// How much of the end of the analyser's output a failure shows.
constexpr size_t kFailureOutputBytes = 64 * 1024;

// The parts joined by single "/" (empty parts and repeated separators
// dropped); a leading "/" of the first part stays.
std::string joinSlash(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    size_t b = 0, e = part.size();
    while (b < e && part[b] == '/' && !out.empty()) ++b;
    while (e > b && part[e - 1] == '/') --e;
    if (b == e) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(part, b, e - b);
  }
  return out;
}

bool offCPUFlag(const cdf::ModelView& model) {
  const nlohmann::json params = model.GetMetadata().Parameters;
  if (!params.is_object()) return false;
  auto it = params.find("collect_off_cpu_time");
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// True for the two move errors that an optional report may give.
bool isMissingOutput(const Error& err) {
  if (errors::Is(err, run::ErrRenderTempFileNotFound())) return true;
  return errors::Walk(err, [](const Error& e) { return e->Text() == "render glob has no matches"; });
}

std::string hostArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#else
  return "unknown";
#endif
}

Error unsupportedHost(const std::string& os, const std::string& arch) {
  return errors::New("unsupported host platform " + os + "/" + arch + " for cr-analyze");
}

}  // namespace

Error CrVavuzizRendererConfigJSON::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("filter_pid", FilterPid)) return err;
  if (auto err = r.Get("filter_tid", FilterTid)) return err;
  if (auto err = r.Get("filter_start_time_ns", FilterStartTimeNs)) return err;
  if (auto err = r.Get("filter_end_time_ns", FilterEndTimeNs)) return err;
  if (auto err = r.Get("filter_core_type", FilterCoreType)) return err;
  if (auto err = r.Get("grouping", Grouping)) return err;
  return r.Get("entity", Entity);
}

const std::vector<CrVavuzizOutput>& crVavuzizOutputs() {
  static const std::vector<CrVavuzizOutput> outputs = {
      {"symbols.json", "cr-collect-symbols", "1.1", false, false},
      {"sources-capture-periodic_sampling*", "cr-collect-source-line-attribution", "1.0", true, false},
      {"call_tree.json", "cr-collect-call-tree", "1.0", true, false},
      {"call_tree_samples.json", "cr-collect-call-tree", "1.0", false, false},
      {"callpath_self_samples.json", "cr-collect-metrics", "1.0", false, false},
      {"callpath_self_metrics.json", "cr-collect-metrics", "1.0", true, false},
      {"callpath_total_samples.json", "cr-collect-metrics", "1.0", false, false},
      {"callpath_total_metrics.json", "cr-collect-metrics", "1.0", true, false},
      {"callpaths-capture-periodic_sampling.csv", "cr-collect", "1.0", false, false},
      {"functions-capture-periodic_sampling.csv", "cr-collect-flat-functions-csv", "1.1", true, false},
      {"functions-capture-metrics.csv", "cr-collect-flat-functions-csv", "1.1", true, false},
      {"disassembly-capture-periodic_sampling*", "disassembly_capture_samples", "1.1", true, false},
      {"call_tree_off-cpu.json", "cr-collect-call-tree", "1.0", false, true},
      {"callpath_self_off-cpu.json", "cr-collect-metrics", "1.0", false, true},
      {"callpath_total_off-cpu.json", "cr-collect-metrics", "1.0", false, true},
      {"callpaths-capture-off_cpu.csv", "cr-collect", "1.0", false, true},
      {"functions-capture-off_cpu.csv", "cr-collect-flat-functions-csv", "1.1", false, true},
      {"disassembly-capture-off_cpu-*.csv", "disassembly_capture_samples", "1.1", true, true},
      {"sources-capture-off_cpu-*.csv", "cr-collect-source-line-attribution", "1.0", true, true},
  };
  return outputs;
}

const Error& ErrCrVavuzizBinaryPath() {
  static const Error& err = errors::Immortal(
      errors::New("failed to resolve cr-analyze binary path for current platform"));
  return err;
}

Result<std::string> crVavuzizBinaryNameForPlatform(const std::string& os, const std::string& arch) {
  if (arch != "amd64" && arch != "arm64") return unsupportedHost(os, arch);
  if (os == "darwin" || os == "linux") return std::string("cr-vavuziz");
  if (os == "windows") return std::string("cr-vavuziz.exe");
  return unsupportedHost(os, arch);
}

Result<std::string> crVavuzizHostSubdirFor(const std::string& os, const std::string& arch) {
  if (os == "darwin" && arch == "arm64") return std::string("darwin-orvane64");
  if (os == "linux" && arch == "amd64") return std::string("linux-x64");
  if (os == "linux" && arch == "arm64") return std::string("linux-orvane64");
  if (os == "windows" && arch == "amd64") return std::string("windows-x64");
  if (os == "windows" && arch == "arm64") return std::string("windows-orvane64");
  return unsupportedHost(os, arch);
}

std::string crVavuzizBinarySubPathProd() { return "tools/cr-analyze-host"; }

Result<std::string> crVavuzizBinarySubPathDev(const std::string& os, const std::string& arch) {
  auto dir = crVavuzizHostSubdirFor(os, arch);
  if (!dir.ok()) return dir.error();
  return "cr-analyze-host-tools/" + *dir;
}

Result<std::string> resolveCrVavuzizBinaryPathWithFS(const FileExistsFunc& exists, const std::string& executable,
                                                     const std::string& os, const std::string& arch) {
  std::string exe = executable;
  if (!fs::path(exe).is_absolute()) {
    if (exe.rfind("./", 0) == 0) exe = exe.substr(2);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
      return errors::WithCauses(ErrCrVavuzizBinaryPath()->Text() + ": failed to resolve executable path: " + ec.message(),
                                {ErrCrVavuzizBinaryPath()});
    exe = (cwd / exe).string();
  }
  const fs::path dir = fs::path(exe).parent_path();
  auto name = crVavuzizBinaryNameForPlatform(os, arch);
  if (!name.ok()) return errors::WrapSentinel(ErrCrVavuzizBinaryPath(), name.error());
  auto check = [&](const std::string& path) -> Result<bool> {
    auto found = exists(path);
    if (!found.ok())
      return errors::WithCauses(ErrCrVavuzizBinaryPath()->Text() + ": stat failed for " + path + ": " +
                                    found.error()->Text(),
                                {ErrCrVavuzizBinaryPath()});
    return *found;
  };
  const std::string prod = (dir / crVavuzizBinarySubPathProd() / *name).string();
  auto prod_found = check(prod);
  if (!prod_found.ok()) return prod_found.error();
  if (*prod_found) return prod;
  auto sub = crVavuzizBinarySubPathDev(os, arch);
  if (!sub.ok()) return errors::WrapSentinel(ErrCrVavuzizBinaryPath(), sub.error());
  const std::string dev = (dir / *sub / *name).string();
  auto dev_found = check(dev);
  if (!dev_found.ok()) return dev_found.error();
  if (*dev_found) return dev;
  return ErrCrVavuzizBinaryPath();
}

Result<std::string> resolveCrVavuzizBinaryPath() {
  auto exe = packages::ExecutablePath();
  if (!exe.ok())
    return errors::WithCauses(ErrCrVavuzizBinaryPath()->Text() + ": failed to resolve executable path: " +
                                  exe.error()->Text(),
                              {ErrCrVavuzizBinaryPath(), exe.error()});
  FileExistsFunc exists = [](const std::string& path) -> Result<bool> {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return errors::New(ec.message());
    return fs::exists(st);
  };
  return resolveCrVavuzizBinaryPathWithFS(exists, *exe, process::HostOSName(), hostArch());
}

Result<std::string> resolveCaptureRoot(const cdf::ModelView& model, const std::string& entity) {
  const std::string pattern = joinSlash({entity.empty() ? kDefaultEntity : entity, "capture.jubrel", "**", "*"});
  auto component = model.ResolveComponent(pattern);
  if (!component.ok()) return component.error();
  std::string root = fs::path(component->AbsolutePath).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string suffix = "/**/*";
  if (root.size() > suffix.size() && root.compare(root.size() - suffix.size(), suffix.size(), suffix) == 0)
    root.resize(root.size() - suffix.size());
  return root;
}

std::vector<std::string> buildCrVavuzizArgs(const CrVavuzizRendererConfigJSON& config, const std::string& binary,
                                            const std::string& output_dir, const std::string& capture,
                                            const std::vector<int64_t>& cores) {
  std::vector<std::string> args = {binary,        "-o",           output_dir,          "--all-images",
                                   "--quarv-export", "--include-empty-columns", "--annotate-source",
                                   "--disassemble", "--no-analyze-all-symbols"};
  if (config.FilterPid) {
    args.push_back("--pid");
    args.push_back(std::to_string(*config.FilterPid));
  }
  if (config.FilterTid) {
    args.push_back("--tid");
    args.push_back(std::to_string(*config.FilterTid));
  }
  if (config.FilterStartTimeNs || config.FilterEndTimeNs) {
    args.push_back("--between");
    args.push_back((config.FilterStartTimeNs ? std::to_string(*config.FilterStartTimeNs) : "") + "-" +
                   (config.FilterEndTimeNs ? std::to_string(*config.FilterEndTimeNs) : ""));
  }
  for (int64_t core : cores) {
    args.push_back("--core");
    args.push_back(std::to_string(core));
  }
  std::string grouping = "none";
  if (config.Grouping && !config.Grouping->empty()) {
    grouping.clear();
    for (const auto& g : *config.Grouping) {
      if (g != "core" && g != "none" && g != "thread" && g != "process") continue;
      if (!grouping.empty()) grouping += ",";
      grouping += g;
    }
  }
  args.push_back("--group-by");
  args.push_back(grouping);
  args.push_back(capture);
  return args;
}

Error runCrVavuziz(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return errors::New("cr-analyze command is empty");
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  logging::ProcessLogger()->Infof("Running cr-analyze with args: {}", line);
  process::LaunchCommand command;
  command.Command = args;
  conductor::CombinedOutputOptions options;
  options.TailBytes = kFailureOutputBytes;
  auto [result, err] = conductor::LocalCommandRunner().RunProcessCombined(ctx, command, options);
  if (!err) return nullptr;
  std::string output;
  if (result) {
    output = std::string(util::TrimASCII(result->Tail));
    if (result->Truncated) output = "[…] " + output;
  }
  return errors::WithCauses("cr-analyze failed: " + err->Text() + ": " + output, {err});
}

Error emitOutputs(render::SessionRenderFS& rfs, const run::RunID& id, const std::string& entity, bool off_cpu,
                  bool pending) {
  const std::string prefix = entity.empty() ? kDefaultEntity : entity;
  for (const auto& out : crVavuzizOutputs()) {
    if (out.OffCPU && !off_cpu) continue;
    const std::string destination = joinSlash({prefix, "output", out.Source});
    const render::OutputMetadata metadata{out.ComponentType, out.Version};
    if (pending) {
      if (Error err = rfs.EmitPendingOutputForRun(id, destination, metadata)) return err;
      continue;
    }
    Error err = rfs.EmitOutputForRun(id, out.Source, destination, metadata);
    if (!err) continue;
    if (out.Optional && isMissingOutput(err)) continue;
    return err;
  }
  return nullptr;
}

Error CrVavuzizRenderer::Configure(const render::Config& config) {
  config_ = config;
  return decodeRendererConfig(config, specificConfig_);
}

render::InputSpec CrVavuzizRenderer::GetInputSpec() const {
  if (!specificConfig_.FilterCoreType) return {};
  return render::InputSpec{{outputPort(kCPUsInput, render::CardinalityPerRun, "target-info-cpus", "0.1")}};
}

bool CrVavuzizRenderer::DoRenderParamsExist() const {
  const auto& c = specificConfig_;
  return c.FilterPid || c.FilterTid || c.FilterStartTimeNs || c.FilterEndTimeNs || c.FilterCoreType ||
         (c.Grouping && !c.Grouping->empty());
}

std::string CrVavuzizRenderer::entity() const {
  return specificConfig_.Entity.empty() ? kDefaultEntity : specificConfig_.Entity;
}

Error CrVavuzizRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) {
  if (!DoRenderParamsExist()) return nullptr;
  const auto& entries = session.Content().Entries;

  bool any_capture = false;
  for (const auto& entry : entries) {
    auto root = resolveCaptureRoot(*entry.Model, entity());
    if (root.ok() || errors::Is(root.error(), cdf::ComponentPendingTransfer())) {
      any_capture = true;
      break;
    }
  }
  if (!any_capture) return errors::New("capture.jubrel directory not found in session content");

  auto rfs = session.Rerender();
  if (!rfs) return errors::New("rerender filesystem is not available");

  bool any_pending = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const bool off_cpu = offCPUFlag(*entry.Model);
    auto root = resolveCaptureRoot(*entry.Model, entity());
    if (!root.ok()) {
      if (!errors::Is(root.error(), cdf::ComponentPendingTransfer())) return root.error();
      if (Error err = emitOutputs(*rfs, entry.ID, entity(), off_cpu, true)) return err;
      any_pending = true;
      continue;
    }

    std::vector<int64_t> cores;
    if (specificConfig_.FilterCoreType) {
      const std::vector<render::TableRef>* tables = nullptr;
      if (inputs) {
        auto it = inputs->find(kCPUsInput);
        if (it != inputs->end()) tables = &it->second;
      }
      if (tables == nullptr || tables->size() < i + 1)
        return errors::New("missing required input 'target_info_cpus' for content index " + std::to_string(i));
      auto db = session.Database();
      if (!db) return errors::New("session has no database");
      auto numbers = resolveCoreNumbers(Context::Background(), *db->Conn(), (*tables)[i].Name,
                                        *specificConfig_.FilterCoreType);
      if (!numbers.ok()) return coreTypeUnavailableError(*specificConfig_.FilterCoreType, numbers.error());
      cores = std::move(numbers).value();
    }

    auto temp = rfs->CreateTempDirForRun(entry.ID);
    if (!temp.ok()) return temp.error();
    auto binary = resolveCrVavuzizBinaryPath();
    if (!binary.ok()) return binary.error();
    if (Error err = runCrVavuziz(ctx_, buildCrVavuzizArgs(specificConfig_, *binary, *temp, *root, cores))) return err;
    if (Error err = emitOutputs(*rfs, entry.ID, entity(), off_cpu, false)) return err;
  }
  if (any_pending) return cdf::ComponentPendingTransfer();
  return nullptr;
}

}  // namespace lumetra::renderimpls
