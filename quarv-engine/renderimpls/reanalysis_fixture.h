#pragma once
// Render sessions over runs that hold an analyser capture, with the analyser
// placed (as a stand-in script or the real program) at the development path
// beside a pretended engine executable in a private directory.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/packages/packages.h"
#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls::testing {

inline constexpr const char* kCapturePattern = "tool/drevik/0/capture.jubrel/**/*";

class ReanalysisFixture : public RenderFixture {
 protected:
  void SetUp() override {
    RenderFixture::SetUp();
    bin_ = dir_.Mkdir("bin");
    const std::string exe = bin_ + "/quvex";
    packages::testhooks::SetExecutablePath([exe]() -> Result<std::string> { return exe; });
  }
  void TearDown() override {
    packages::testhooks::SetExecutablePath(nullptr);
    RenderFixture::TearDown();
  }

  std::string AnalyserPath() const { return bin_ + "/cr-analyze-host-tools/linux-x64/cr-vavuziz"; }

  // A shell script at the development path.
  void StandIn(const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(AnalyserPath()).parent_path());
    std::ofstream(AnalyserPath()) << "#!/bin/sh\n" << body << "\n";
    ::chmod(AnalyserPath().c_str(), 0755);
  }
  // A link to a real program at the development path.
  void PlaceProgram(const std::string& program) {
    std::filesystem::create_directories(std::filesystem::path(AnalyserPath()).parent_path());
    std::filesystem::create_symlink(program, AnalyserPath());
  }

  // A finished run whose manifest records a capture directory (an empty one
  // on disk unless pending), with the recipe parameters given, and `files`.
  run::RunID MakeCaptureRun(const nlohmann::json& parameters = nullptr, bool pending = false,
                            const std::vector<File>& files = {}) {
    auto builder = collection_->RunBuilder();
    EXPECT_TRUE(builder.ok());
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                          cdf::kMetadataFileName);
    builder->AddComponentWithFlags(cdf::ComponentType{"cr-collect-capture", "1.0"}, kCapturePattern,
                                   run::ComponentFlags{pending, false});
    for (const auto& f : files)
      builder->AddComponentWithFlags(cdf::ComponentType{f.type, f.version}, f.path, run::ComponentFlags{f.pending, false});
    cdf::Metadata md = run::testing::FinishedMetadata();
    md.Parameters = parameters;
    auto [id, err] = collection_->CreateRun(*builder, md);
    EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    if (!pending) std::filesystem::create_directories(RunPath(id) + "/tool/drevik/0/capture.jubrel");
    for (const auto& f : files)
      if (!f.pending) run::testing::WriteFile(RunPath(id) + "/" + f.path, f.content);
    return id;
  }

  render::RenderSessionStart StartWith(const Context& ctx, const std::vector<run::RunID>& runs,
                                       std::vector<render::RendererConfig> renderers) {
    render::RenderSessionParams p;
    p.RunIDs = runs;
    p.Renderers = std::move(renderers);
    p.DatabaseFactory = std::make_shared<render::DuckDBFactory>();
    return render::StartRenderSession(ctx, &factory_, &storage_, registry_.get(), provider_, p);
  }

  // Every file below the run's render area, relative to the run.
  std::vector<std::string> RenderFiles(const run::RunID& id) {
    std::vector<std::string> out;
    const std::filesystem::path root = RunPath(id);
    if (!std::filesystem::exists(root / "render")) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root / "render"))
      if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string bin_;
};

}  // namespace lumetra::renderimpls::testing
