#pragma once
// The DisassemblyRenderer: per run, the analyser's disassembled instructions
// with their periodic samples, each tied to its function symbol, its offset
// from the symbol's start and its source file.

#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/model.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct DisassemblyRendererConfig {
  std::string Component;  // "component": empty: "disassembly-capture-periodic_sampling"
  std::string Entity;     // "entity": empty: "tool/drevik/0/"
  bool IsEnabled = false; // "is_enabled": accepted, not consulted
  Error FromJSON(const util::JSONObjectReader& r);
};

class DisassemblyRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "DisassemblyRenderer"; }
  std::string Version() const override { return "0.1"; }

  // The run-relative path of the disassembly component.
  std::string ComponentPath() const;
  std::string ComponentName() const;

 private:
  render::Config config_;
  DisassemblyRendererConfig specificConfig_;
};

// The analyser's file-name form of an image or entry name
// (util::SanitisedFileName, which the analyser names the files with).
std::string sanitisedImageFileName(const std::string& name);
// The images row whose file-name form is the image part of a disassembly
// file name, or ends it after a "-" (an entry of a package); the longest
// such name wins. Null when none.
std::optional<int64_t> imageOfDisassemblyFile(const std::string& image_part,
                                             const std::vector<std::pair<int64_t, std::string>>& images);
// An SQL expression that reads the hexadecimal text `expr` (no "0x") of up
// to 16 digits as the BIGINT with the same 64 bits; NULL for anything else.
std::string hexBitsSQL(const std::string& expr);

}  // namespace lumetra::renderimpls
