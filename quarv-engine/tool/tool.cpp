#include "quarv-engine/tool/tool.h"

#include <utility>

namespace lumetra::tool {

const scriptutils::RecordDesc& ProbeAdvice::Fields() {
  static const auto d = scriptutils::RecordBuilder<ProbeAdvice>("ProbeAdvice")
                            .Field("Level", &ProbeAdvice::Level, "level")
                            .Field("MessageCode", &ProbeAdvice::MessageCode, "messageCode")
                            .Field("Metadata", &ProbeAdvice::Metadata, "metadata")
                            .Field("Cause", &ProbeAdvice::Cause, "cause")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ProbeResult::Fields() {
  static const auto d = scriptutils::RecordBuilder<ProbeResult>("ProbeResult")
                            .Field("Available", &ProbeResult::Available, "available")
                            .Field("Capabilities", &ProbeResult::Capabilities, "capabilities")
                            .Field("Advice", &ProbeResult::Advice, "advice")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& Migration::Fields() {
  static const auto d = scriptutils::RecordBuilder<Migration>("Migration")
                            .Field("Type", &Migration::Type, "type,omitempty")
                            .Field("From", &Migration::From, "from")
                            .Field("To", &Migration::To, "to")
                            .Field("Version", &Migration::Version, "version")
                            .Field("OldSuffix", &Migration::OldSuffix, "oldSuffix,omitempty")
                            .Field("NewSuffix", &Migration::NewSuffix, "newSuffix,omitempty")
                            .Build();
  return *d;
}

std::string OutputEntityDir(const std::string& tool_name, int invocation_index) {
  return "tool/" + tool_name + "/" + std::to_string(invocation_index);
}

void Registry::RegisterTool(std::shared_ptr<const Factory> factory) {
  if (!factory) return;
  if (!Tools) Tools.emplace();
  (*Tools)[integrationID{factory->Name(), factory->Version()}] = std::move(factory);
}

std::shared_ptr<const Factory> Registry::FindTool(const std::string& name, const std::string& version) const {
  if (!Tools) return nullptr;
  auto it = Tools->find(integrationID{name, version});
  return it == Tools->end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Factory>> Registry::Factories() const {
  std::vector<std::shared_ptr<const Factory>> out;
  if (!Tools) return out;
  out.reserve(Tools->size());
  for (const auto& [id, factory] : *Tools) out.push_back(factory);
  return out;
}

bool ConstructToolIntegrations(std::vector<IntegrationContext>& contexts, const Registry& registry,
                               std::vector<Error>& errs, std::vector<std::shared_ptr<ToolIntegration>>& integrations) {
  errs.assign(contexts.size(), nullptr);
  integrations.assign(contexts.size(), nullptr);
  bool failed = false;
  for (size_t i = 0; i < contexts.size(); ++i) {
    IntegrationContext& ctx = contexts[i];
    auto factory = registry.FindTool(ctx.Name, ctx.Version);
    if (!factory) {
      errs[i] = errors::New("tool " + ctx.Name + " not found in tool registry");
      failed = true;
      continue;
    }
    auto integration = factory->NewIntegration(ctx);
    if (!integration.ok()) {
      errs[i] = errors::Wrap("failed to create tool integration for " + ctx.Name, integration.error());
      failed = true;
      continue;
    }
    integrations[i] = std::move(integration).value();
  }
  return failed;
}

}  // namespace lumetra::tool
