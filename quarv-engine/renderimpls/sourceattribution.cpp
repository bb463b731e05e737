#include "quarv-engine/renderimpls/sourceattribution.h"

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sourcelines.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::renderimpls {

namespace {
constexpr const char* kDefaultSamples = "sources-capture-periodic_sampling";
constexpr const char* kDefaultEntity = "tool/drevik/0/";
constexpr const char* kVersion = "1.0.0";
}  // namespace

Error SourceCodeAttributionConfig::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("periodic-samples", PeriodicSamples)) return err;
  return r.Get("entity", Entity);
}

Result<target::TargetPtr> runTargetFromConfig(const util::OrderedJSON& config) {
  if (config.is_null() || (config.is_object() && config.empty())) return target::TargetPtr{};
  if (config.is_object()) {
    const util::OrderedJSON* type = util::FindMember(config, "type");
    const util::OrderedJSON* value = util::FindMember(config, "value");
    if (type != nullptr && type->is_string()) {
      const std::string kind = type->get<std::string>();
      // The stored form of "no target".
      if (kind.empty() && (value == nullptr || value->is_null())) return target::TargetPtr{};
      if (!kind.empty() && kind != "ssh" && kind != "local" && kind != "android")
        return Error(errors::New("unknown target type: " + kind));
    }
  }
  target::JSONTarget stored;
  if (Error err = stored.UnmarshalJSONValue(config)) return err;
  if (stored.Empty()) return target::TargetPtr{};
  return target::EngineTargetFromJSON(stored.Value);
}

Error SourceCodeAttributionRenderer::Configure(const render::Config& config) {
  config_ = config;
  return decodeRendererConfig(config, specificConfig_);
}

render::InputSpec SourceCodeAttributionRenderer::GetInputSpec() const {
  return {{outputPort("source_files", render::CardinalityPerRun, "source_files", kVersion)}};
}

render::OutputSpec SourceCodeAttributionRenderer::GetOutputSpec() const {
  return {{outputPort("periodic_samples", render::CardinalityPerRun, "periodic_samples", kVersion)}};
}

render::ManifestEntryInfo SourceCodeAttributionRenderer::NewManifestEntryInfo(const std::string& component_type,
                                                                             std::vector<run::RunID> runs) const {
  return outputEntryInfo(config_, cdf::ComponentType{component_type, kVersion}, std::move(runs));
}

std::string SourceCodeAttributionRenderer::SamplesPath() const {
  const std::string entity = specificConfig_.Entity.empty() ? kDefaultEntity : specificConfig_.Entity;
  const std::string samples =
      specificConfig_.PeriodicSamples.empty() ? kDefaultSamples : specificConfig_.PeriodicSamples;
  return util::JoinPath({entity, "output", samples});
}

Error SourceCodeAttributionRenderer::Initialize(render::Session& session,
                                                const std::optional<render::TableRefMap>& inputs) {
  const auto& entries = session.Content().Entries;
  const auto* tables = inputTables(inputs, "source_files");
  // One table per run, at the run's index; with fewer, some run would have
  // no table to extend.
  if (tables == nullptr || tables->empty() || tables->size() < entries.size())
    return errors::New("missing required input 'source_files' for SourceCodeAttribution renderer");
  auto db = session.Database();
  if (!db) return errors::New("session has no database");

  auto run_targets = std::make_shared<RunTargets>();
  std::map<std::string, std::string> tables_by_run;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string run = entries[i].ID.Value;
    auto target = runTargetFromConfig(entries[i].Model->GetMetadata().TargetConfig);
    if (!target.ok()) return errors::Wrap("failed to parse target for run " + run, target.error());
    if (*target) (*run_targets)[run] = *target;
    tables_by_run[run] = (*tables)[i].Name;
  }
  if (Error err = createSourceFilesUnionView(*db->Conn(), kSourceFilesUnionView, tables_by_run))
    return errors::WithCauses("failed to create source_files_union view: " + errors::TextOf(err), {err});
  auto fns = registerLoadSourceContentFunction(*db, kSourceFilesUnionView, session.TargetSessions(), run_targets,
                                               session.ID());
  if (!fns.ok())
    return errors::WithCauses("failed to register load_source_content udf: " + errors::TextOf(fns.error()),
                              {fns.error()});
  functions_ = *fns;

  const std::string samples = SamplesPath();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    TableNameFunc table_name = [&](const std::string& type) {
      return session.Manifest().AddEntry(NewManifestEntryInfo(type, {entry.ID}));
    };
    if (Error err = LoadSourceCodeAttributionTables(*db->Conn(), *entry.Model, samples, (*tables)[i].Name,
                                                    table_name))
      return err;
  }
  return nullptr;
}

void SourceCodeAttributionRenderer::OnInitializeComplete(render::Session& session) {
  if (!functions_) return;
  auto db = session.Database();
  RecordedSources recorded;
  if (db) {
    auto rows = db->Conn()->Query(Context::Background(), std::string("SELECT run_id, source_file_id, host_location, "
                                                                     "target_location FROM ") +
                                                             kSourceFilesUnionView);
    if (!rows.ok()) {
      logging::ProcessLogger()->Warnf("failed to read the recorded source files: {}", rows.error()->Text());
    } else {
      for (size_t i = 0; i < rows->RowCount(); ++i) {
        const auto& id = rows->At(i, 1);
        if (!rows->At(i, 0) || !id) continue;
        recorded[{*rows->At(i, 0), std::stoll(*id)}] = recordedSource{rows->At(i, 2), rows->At(i, 3)};
      }
    }
  }
  functions_->SetRecordedSources(std::move(recorded));
}

void SourceCodeAttributionRenderer::Close() {
  if (functions_) functions_->Close();
  functions_.reset();
}

}  // namespace lumetra::renderimpls
