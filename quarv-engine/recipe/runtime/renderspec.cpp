// The renderers and widgets a recipe's render stages declare for stored
// runs, checked as they arrive.

#include <algorithm>

#include "quarv-engine/recipe/runtime/stagelists.h"
#include "quarv-engine/recipe/stages/transfer/transferstages.h"

namespace lumetra::recipe::runtime {

namespace {

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// A letter first, then letters, digits, "_" and "-".
bool validID(const std::string& id) {
  if (id.empty() || !isASCIILetter(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '_' || c == '-'; });
}

template <typename T>
std::vector<std::string> idsOf(const std::vector<T>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(i.ID);
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

Error checkIDsAreValidStrings(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (id.empty()) return errors::New("ID cannot be empty");
    if (!validID(id)) {
      return errors::New("invalid ID '" + id +
                         "': must start with a letter and contain only letters, numbers, underscores, or hyphens");
    }
  }
  return nullptr;
}

Error checkUniqueStrings(const std::vector<std::string>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = i + 1; j < texts.size(); ++j) {
      if (texts[i] == texts[j]) return errors::New("duplicate id found: " + texts[i]);
    }
  }
  return nullptr;
}

Error checkRendererIDsAreValid(const std::vector<std::string>& references,
                               const std::vector<std::string>& renderer_ids) {
  for (const auto& ref : references) {
    if (std::find(renderer_ids.begin(), renderer_ids.end(), ref) == renderer_ids.end()) {
      return errors::New("renderer ID is not valid: " + ref);
    }
  }
  return nullptr;
}

Error validateRenderers(const std::vector<recipe::RendererConfig>& added,
                        const std::vector<recipe::RendererConfig>& renderers,
                        const std::vector<recipe::WidgetConfig>&) {
  if (Error err = checkIDsAreValidStrings(idsOf(added))) return err;
  return checkUniqueStrings(concat(idsOf(added), idsOf(renderers)));
}

Error validateWidgets(const std::vector<recipe::WidgetConfig>& added,
                      const std::vector<recipe::RendererConfig>& renderers,
                      const std::vector<recipe::WidgetConfig>& widgets) {
  if (Error err = checkIDsAreValidStrings(idsOf(added))) return err;
  if (Error err = checkUniqueStrings(concat(idsOf(added), idsOf(widgets)))) return err;
  std::vector<std::string> refs;
  for (const auto& w : added) refs.push_back(w.RendererID);
  for (const auto& w : widgets) refs.push_back(w.RendererID);
  return checkRendererIDsAreValid(refs, idsOf(renderers));
}

Error RendererStageCollector::OnRender(const recipe::RenderOutput& output) {
  std::lock_guard lk(mu_);
  if (Error err = validateRenderers(output.Renderers, Output.Renderers, Output.Widgets)) return err;
  Output.Renderers.insert(Output.Renderers.end(), output.Renderers.begin(), output.Renderers.end());
  if (Error err = validateWidgets(output.Widgets, Output.Renderers, Output.Widgets)) return err;
  Output.Widgets.insert(Output.Widgets.end(), output.Widgets.begin(), output.Widgets.end());
  return nullptr;
}

BuiltStages ConfigureRendererStages(StageConfiguration& config,
                                    const std::vector<std::shared_ptr<recipe::ScriptedStage>>& render_stages,
                                    const std::vector<run::RunDescription>& descriptions,
                                    const std::vector<run::RunCapabilities>& capabilities) {
  auto exec = NewRunExecutionContext(config);
  exec->RunDescriptions = descriptions;
  exec->RunCapabilities = capabilities;
  std::vector<std::shared_ptr<recipe::Stage>> list;
  for (const auto& s : render_stages) {
    list.push_back(std::make_shared<recipe::CustomRecipeStage>(s->Name(), s, exec.get()));
  }
  return BuiltStages{std::move(list), exec};
}

Result<RendererSpec> GetRendererSpec(const Context& ctx, StageConfiguration& config,
                                     const std::vector<run::RunDescription>& descriptions,
                                     const std::vector<run::RunCapabilities>& capabilities) {
  auto collector = std::make_shared<RendererStageCollector>();
  recipe::StageContext sc;
  sc.Context = ctx;
  sc.CommandState = std::make_shared<cmdsync::CommandState>();
  sc.ReadinessNotifier = std::make_shared<recipe::NullReadinessNotifier>();
  sc.RendererNotifier = collector;
  sc.StageNotifier = std::make_shared<recipe::NullStageNotifier>();
  const std::vector<std::shared_ptr<recipe::ScriptedStage>> none;
  BuiltStages built =
      ConfigureRendererStages(config, config.Recipe ? config.Recipe->RenderStages : none, descriptions, capabilities);
  auto [result, err] = DriveRecipeExecutionStages(built.Stages, sc);
  (void)result;
  if (err) return err;
  return RendererSpec{collector->Output.Renderers, collector->Output.Widgets};
}

}  // namespace lumetra::recipe::runtime
