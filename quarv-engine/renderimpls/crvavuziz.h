#pragma once
// The re-analysis renderer: runs the native analyser cr-vavuziz again over
// the capture recorded in each run, with the user's render filters (process,
// thread, time window, core type, grouping), and moves the fresh report
// files into the run's current render as components, where the profile
// renderers later in the same render find them in place of the recorded
// ones. It makes no tables and has no output ports.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/cdf/model.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/rerender.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct CrVavuzizRendererConfigJSON {
  std::optional<int32_t> FilterPid;            // "filter_pid"
  std::optional<int32_t> FilterTid;            // "filter_tid"
  std::optional<int64_t> FilterStartTimeNs;    // "filter_start_time_ns"
  std::optional<int64_t> FilterEndTimeNs;      // "filter_end_time_ns"
  std::optional<std::string> FilterCoreType;   // "filter_core_type"
  std::optional<std::vector<std::string>> Grouping;  // "grouping"
  std::string Entity;                          // "entity"; empty: "tool/drevik/0/"

  Error FromJSON(const util::JSONObjectReader& r);
};

// One report file (or file pattern) of the analyser that the render takes
// over, with its component type.
struct CrVavuzizOutput {
  std::string Source;
  std::string ComponentType;
  std::string Version;
  bool Optional = false;
  bool OffCPU = false;
};
// The 19 report files in the order they are emitted.
const std::vector<CrVavuzizOutput>& crVavuzizOutputs();

// "failed to resolve cr-analyze binary path for current platform"
const Error& ErrCrVavuzizBinaryPath();

// Whether a file exists: false for a missing file, an error when the check
// itself fails.
using FileExistsFunc = std::function<Result<bool>(const std::string& path)>;

// The analyser's file name on the host ("cr-vavuziz", "cr-vavuziz.exe" on
// Windows), and the development directory of the host platform.
Result<std::string> crVavuzizBinaryNameForPlatform(const std::string& os, const std::string& arch);
Result<std::string> crVavuzizHostSubdirFor(const std::string& os, const std::string& arch);
// "tools/cr-analyze-host" and "cr-analyze-host-tools/<host directory>".
std::string crVavuzizBinarySubPathProd();
Result<std::string> crVavuzizBinarySubPathDev(const std::string& os, const std::string& arch);

// The analyser beside `executable` for the platform: the production path,
// else the development path.
Result<std::string> resolveCrVavuzizBinaryPathWithFS(const FileExistsFunc& exists, const std::string& executable,
                                                     const std::string& os, const std::string& arch);
// The same for the running engine on the host it was built for.
Result<std::string> resolveCrVavuzizBinaryPath();

// The capture directory of the run: the directory the manifest records as
// "<entity>capture.jubrel/**/*". Resolution errors come back unchanged.
Result<std::string> resolveCaptureRoot(const cdf::ModelView& model, const std::string& entity);

// The analyser's full argument vector, program first.
std::vector<std::string> buildCrVavuzizArgs(const CrVavuzizRendererConfigJSON& config, const std::string& binary,
                                            const std::string& output_dir, const std::string& capture,
                                            const std::vector<int64_t>& cores);

// Runs the analyser to its end under `ctx`.
Error runCrVavuziz(const Context& ctx, const std::vector<std::string>& args);

// Moves the run's report files into its render (or, pending, declares them
// as components still to come).
Error emitOutputs(render::SessionRenderFS& fs, const run::RunID& id, const std::string& entity, bool off_cpu,
                  bool pending);

class CrVavuzizRenderer final : public render::Renderer, public render::StartContextReceiver {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override { return {}; }
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "CrVavuzizRenderer"; }
  std::string Version() const override { return "1.0"; }
  void SetStartContext(const Context& ctx) override { ctx_ = ctx; }

  // Any filter is present, or the grouping has an element.
  bool DoRenderParamsExist() const;
  const CrVavuzizRendererConfigJSON& SpecificConfig() const { return specificConfig_; }

 private:
  std::string entity() const;

  render::Config config_;
  CrVavuzizRendererConfigJSON specificConfig_;
  Context ctx_ = Context::Background();
};

}  // namespace lumetra::renderimpls
