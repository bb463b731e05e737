/*
 * Carries CPU counter requests from their check to their final outcomes. A request is
 * canonicalized and validated against the registry, then compared with what discovery reported
 * before the tool is run. Outcomes are staged or recorded in a set shared through the context and
 * guarded by its mutex. finalizeCounterOutcomes publishes the staged ones, and
 * validateCounterOutcomes looks only at published ones, so it has to come after. Requests, and
 * outcomes filled in for ids without one, are written as JSON files through the locality's
 * publisher.
 */
#include "quarv-engine/tool/counters.h"

#include <filesystem>

#include "quarv-engine/message/message.h"
#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::tool {
namespace {

using capabilities::CapabilityRequest;
using capabilities::CPUCounterCapabilityValue;
using capabilities::JSON;
using util::QuoteText;

// The JSON form of a discovery's value for `id`; null when it has none.
Result<JSON> DiscoveryValue(const ProbeResult* discovery, const std::string& id) {
  if (!discovery) return JSON();
  auto it = discovery->Capabilities.find(id);
  if (it == discovery->Capabilities.end()) return JSON();
  return scriptutils::EncodeJSON(it->second);
}

// On a parse error `out` has already been overwritten, while an encoding error leaves it as it
// was; callers test the error before they use the value.
Error ParseDiscoveryValue(const ProbeResult* discovery, const std::string& id, CPUCounterCapabilityValue& out) {
  auto raw = DiscoveryValue(discovery, id);
  if (!raw.ok()) return raw.error();
  auto [value, err] = capabilities::ParseCPUCounterCapabilityValue(id, *raw, false);
  out = std::move(value);
  return err;
}

// Runs f with the set locked and skips it when the context has no set. The mutex is not recursive,
// so f, and any publisher called from it, must not enter a function here that locks the same set.
template <typename F>
void WithSet(const IntegrationContext& context, F&& f) {
  const auto& set = context.counterOutcomes;
  if (!set) return;
  std::lock_guard<std::mutex> lk(set->mu);
  f(*set);
}

}  // namespace

// Puts the common code in front of the cause, as in "engine.tool.COUNTER_COLLECTION_INVALID: CPU
// discovery did not return counter.cpu_cycles".
Error invalidCounterCollectionError(Error err) { return message::Wrap(kCounterCollectionInvalidCode, std::move(err)); }

std::string CapabilityOutcomePath(const std::string& id) {
  // The suffix is appended as text because ids contain dots: counter.cpu_cycles gives
  // counter.cpu_cycles.json, where replacing the extension would give counter.json.
  return (std::filesystem::path("capabilities") / (id + ".json")).string();
}

Error canonicalizeCapabilityRequest(IntegrationContext& context) {
  if (!context.CapabilityRequest) return nullptr;
  // The request goes through its JSON form and the parser, and a new object takes its place, so
  // other holders of the old pointer see no change. On a parse error the context keeps the request
  // it had.
  auto parsed = capabilities::ParseCapabilityRequest(context.CapabilityRequest->ToJSON());
  if (!parsed.ok()) return invalidCounterCollectionError(parsed.error());
  context.CapabilityRequest = std::make_shared<CapabilityRequest>(std::move(parsed).value());
  return nullptr;
}

Error PersistCounterRequest(IntegrationContext& context) {
  if (!context.CapabilityRequest) return nullptr;
  if (auto err = canonicalizeCapabilityRequest(context)) return err;
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8; the exception becomes an ordinary error
    // here.
    text = context.CapabilityRequest->ToJSON().dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::New(std::string("json: ") + e.what());
  }
  return PublishJSONComponent(context.DefaultEngineLocality, context.OutputEntityDir,
                              {kCounterCollectionRequestType, kCounterCollectionRequestVersion},
                              (std::filesystem::path("requests") / "counter_collection.json").string(), text);
}

std::string CapabilityInterfaceVersion(const Factory& factory) {
  // Factories opt in by also implementing CapabilityInterfaceSupporter. The others give an empty
  // string, which does not match the supported version.
  if (const auto* s = dynamic_cast<const CapabilityInterfaceSupporter*>(&factory)) return s->CapabilityInterfaceVersion();
  return "";
}

Error validateCapabilityRequest(const Registry& registry, const IntegrationContext& context) {
  const auto& request = context.CapabilityRequest;
  if (!request) return nullptr;
  // A native counter id is accepted among the required ids only; an optional id must have a
  // catalogue definition.
  for (const auto& id : request->Required) {
    if (!capabilities::LookupDefinition(id) && !capabilities::IsNativeCPUCounterID(id)) {
      return invalidCounterCollectionError(errors::New("unsupported capability " + QuoteText(id)));
    }
  }
  for (const auto& id : request->Optional) {
    if (!capabilities::LookupDefinition(id)) {
      return invalidCounterCollectionError(errors::New("unsupported optional capability " + QuoteText(id)));
    }
  }
  auto factory = registry.FindTool(context.Name, context.Version);
  if (!factory) return invalidCounterCollectionError(errors::New("tool " + context.Name + " not found"));
  if (CapabilityInterfaceVersion(*factory) != kCapabilityInterfaceVersion) {
    return invalidCounterCollectionError(errors::New("tool " + context.Name +
                                                     " does not support capability interface version " +
                                                     kCapabilityInterfaceVersion));
  }
  return nullptr;
}

bool requiresLogicalDiscovery(const CapabilityRequest* request) {
  // Without a request the whole catalogue has to be reported. One optional id is enough as well,
  // since validated optional ids are catalogue ids. A request for nativecounter.cpu_pmu.11 alone
  // gives false.
  if (!request || !request->Optional.empty()) return true;
  for (const auto& id : request->Required) {
    if (capabilities::LookupDefinition(id)) return true;
  }
  return false;
}

Error validateCPUDiscovery(const ProbeResult& discovery, bool supports_interface, bool require_logical) {
  if (!supports_interface) return nullptr;
  // A missing catalogue entry is an error only under require_logical, but an entry that was
  // reported must parse in either case.
  for (const auto& [id, definition] : capabilities::Definitions()) {
    auto it = discovery.Capabilities.find(id);
    if (it == discovery.Capabilities.end()) {
      if (require_logical) return invalidCounterCollectionError(errors::New("CPU discovery did not return " + id));
      continue;
    }
    auto raw = scriptutils::EncodeJSON(it->second);
    if (!raw.ok()) return invalidCounterCollectionError(raw.error());
    if (auto err = capabilities::ParseCPUCounterValue(id, *raw, false).second) return invalidCounterCollectionError(err);
  }
  std::map<std::string, capabilities::NativeCPUCounterValue> natives;
  for (const auto& [id, value] : discovery.Capabilities) {
    auto raw = scriptutils::EncodeJSON(value);
    // Entries that are not marked as native counters are passed over here; one that carries the
    // native type name must parse, or the discovery is rejected.
    if (!raw.ok() || !raw->is_object()) continue;
    auto ct = raw->find("componentType");
    if (ct == raw->end() || !ct->is_object()) continue;
    auto name = ct->find("name");
    if (name == ct->end() || !name->is_string() || name->get<std::string>() != capabilities::kNativeCPUCounterType) {
      continue;
    }
    auto [native, err] = capabilities::ParseNativeCPUCounterValue(id, *raw, false);
    if (err) return invalidCounterCollectionError(err);
    natives.emplace(id, std::move(native));
  }
  // Native values are collected first because this check needs all of them together.
  if (auto err = capabilities::ValidateNativeCPUCounterDiscovery(natives)) return invalidCounterCollectionError(err);
  return nullptr;
}

Error prepareCounterCollection(const IntegrationContext& context) {
  const auto& request = context.CapabilityRequest;
  if (!request) return nullptr;
  const ProbeResult* discovery = context.Discovery.get();
  if (!discovery || !discovery->Available) {
    if (discovery) {
      // The first error advice whose code contains a dot becomes the returned error, with its
      // metadata and cause. Advice with a plain code is skipped, and if none fits, the general "is
      // not ready" error follows.
      for (const auto& advice : discovery->Advice) {
        if (advice.Level != kAdviceLevelError || advice.MessageCode.find('.') == std::string::npos) continue;
        auto m = message::WithMetadata(message::New(advice.MessageCode), advice.Metadata);
        if (!advice.Cause.empty()) m = message::WithCause(m, errors::New(advice.Cause));
        return m;
      }
    }
    return invalidCounterCollectionError(errors::New("tool " + context.Name + " is not ready"));
  }
  // Interface support is taken as given: validateCapabilityRequest turns down a request to a tool
  // without it.
  if (auto err = validateCPUDiscovery(*discovery, true, requiresLogicalDiscovery(request.get()))) return err;
  for (const auto& id : request->Required) {
    CPUCounterCapabilityValue value;
    if (auto err = ParseDiscoveryValue(discovery, id, value)) return invalidCounterCollectionError(err);
    // Any state but "available" stops a required counter here. Optional ids are not looked at, so
    // an unavailable one does not prevent the run.
    if (value.State != "available") {
      return message::WithMetadata(message::New(kRequiredCapabilityUnavailableCode), {{"capability", id}});
    }
  }
  return nullptr;
}

Error AddCapabilitySelectionAdvice(ProbeResult& result, const CapabilityRequest* request) {
  if (!request || !result.Available) return nullptr;
  const std::pair<const std::vector<std::string>*, bool> lists[] = {{&request->Required, true},
                                                                    {&request->Optional, false}};
  for (const auto& [ids, required] : lists) {
    for (const auto& id : *ids) {
      // A counter that discovery left out is an error, whereas one reported as "unavailable" only
      // yields advice. Advice added for earlier ids stays in the result when a later id fails.
      if (!result.Capabilities.count(id)) {
        return invalidCounterCollectionError(errors::New("counter discovery did not return " + id));
      }
      CPUCounterCapabilityValue value;
      if (auto err = ParseDiscoveryValue(&result, id, value)) return invalidCounterCollectionError(err);
      if (value.State != "unavailable") continue;
      // An unavailable required id gives error advice and an optional one a warning;
      // result.Available is left as it is.
      result.Advice.push_back(ProbeAdvice{required ? kAdviceLevelError : kAdviceLevelWarning,
                                          required ? kRequiredCapabilityUnavailableCode
                                                   : kOptionalCapabilityUnavailableCode,
                                          {{"capability", id}},
                                          ""});
    }
  }
  return nullptr;
}

// Returns false when the context has no outcome set, in which case nothing was kept. Staging an id
// again replaces its earlier value and publisher.
bool StageCPUCounterOutcome(const IntegrationContext& context, const std::string& id,
                            const CPUCounterCapabilityValue& value, CounterOutcomePublisher publish) {
  bool staged = false;
  WithSet(context, [&](CounterOutcomeSet& set) {
    set.staged[id] = stagedCounterOutcome{value, std::move(publish)};
    staged = true;
  });
  return staged;
}

void RecordCPUCounterOutcome(const IntegrationContext& context, const std::string& id,
                             const CPUCounterCapabilityValue& value) {
  // Only notes the outcome as published: no file is written, and a staged entry for the same id
  // stays.
  WithSet(context, [&](CounterOutcomeSet& set) { set.published[id] = value; });
}

void discardStagedCounterOutcomes(const IntegrationContext& context) {
  WithSet(context, [](CounterOutcomeSet& set) { set.staged.clear(); });
}

// An empty reason publishes the staged values unchanged. Any other reason marks them incomplete
// and also gives an outcome to each requested id that has none. Errors are collected, so one
// failure does not keep the remaining outcomes from being tried.
Error finalizeCounterOutcomes(const IntegrationContext& context, const std::string& reason) {
  std::vector<Error> errs;
  WithSet(context, [&](CounterOutcomeSet& set) {
    for (auto it = set.staged.begin(); it != set.staged.end();) {
      CPUCounterCapabilityValue value = reason.empty() ? it->second.value : it->second.value.Incomplete(reason);
      Error err = it->second.publish ? it->second.publish(value) : errors::New("no publisher for outcome " + it->first);
      if (err) {
        errs.push_back(std::move(err));
        // An outcome that could not be published stays staged, so a later call can try it again.
        ++it;
        continue;
      }
      // Must come before the erase, which destroys the key and value read here.
      set.published[it->first] = std::move(value);
      it = set.staged.erase(it);
    }
    if (reason.empty() || !context.CapabilityRequest) return;
    for (const auto* ids : {&context.CapabilityRequest->Required, &context.CapabilityRequest->Optional}) {
      for (const auto& id : *ids) {
        // Skips ids already handled, including those whose publishing failed above, so that a
        // fallback built from discovery does not take the place of the staged value.
        if (set.published.count(id) || set.staged.count(id)) continue;
        CPUCounterCapabilityValue value;
        if (auto err = ParseDiscoveryValue(context.Discovery.get(), id, value)) {
          errs.push_back(std::move(err));
          continue;
        }
        value = value.Incomplete(reason);
        auto text = value.MarshalOutcome();
        if (!text.ok()) {
          errs.push_back(text.error());
          continue;
        }
        if (auto err = PublishJSONComponent(context.DefaultEngineLocality, context.OutputEntityDir,
                                            value.componentType, CapabilityOutcomePath(id), *text)) {
          errs.push_back(std::move(err));
          continue;
        }
        // Recorded only after the write succeeded; a failed id stays absent from the published
        // set.
        set.published[id] = std::move(value);
      }
    }
  });
  return errors::Join(std::move(errs));
}

Error validateCounterOutcomes(const IntegrationContext& context) {
  Error result;
  WithSet(context, [&](CounterOutcomeSet& set) {
    if (!context.CapabilityRequest) return;
    const auto& request = *context.CapabilityRequest;
    // The first pass covers required and optional ids: each needs a published outcome, and some
    // failures count whatever the policy. A return leaves only the lambda, so the first failure
    // found is kept in result.
    for (const auto* ids : {&request.Required, &request.Optional}) {
      for (const auto& id : *ids) {
        auto it = set.published.find(id);
        if (it == set.published.end()) {
          result = invalidCounterCollectionError(errors::New("successful tool invocation omitted final outcome for " + id));
          return;
        }
        if (it->second.FailsCollectionRegardlessOfPolicy()) {
          result = invalidCounterCollectionError(errors::New("capability " + id + " finished with " + it->second.Reason()));
          return;
        }
      }
    }
    for (const auto& id : request.Required) {
      // The pass above found every requested id, so at cannot throw. Only required outcomes must
      // satisfy the selection; an optional one may end otherwise.
      const auto& outcome = set.published.at(id);
      if (!outcome.SatisfiesRequiredSelection()) {
        result = invalidCounterCollectionError(
            errors::New("required capability " + id + " finished with " + outcome.State));
        return;
      }
    }
  });
  return result;
}

Error PublishJSONComponent(const EngineLocality& locality, const std::string& entity_dir,
                           const capabilities::ComponentType& type, const std::string& relative_path,
                           const std::string& json) {
  if (!locality.CapabilityPublisher) {
    return errors::New("locality " + QuoteText(locality.Name) + " has no capability publisher");
  }
  auto engine = locality.Engine;
  if (!engine) return errors::New("locality " + QuoteText(locality.Name) + " has no engine");
  // The publisher's interface carries the type name only; every component
  // written here is of version "1.0" (kept in `type.Version`).
  return locality.CapabilityPublisher->PublishCapabilityComponent(
      entity_dir, type.Name, relative_path, [&](const std::string& path) -> Error {
        auto file = engine->CreateRunFile(path);
        if (!file.ok()) return file.error();
        Error append = (*file)->Append(json + "\n");
        // The file is closed even when the append failed, and both errors are reported.
        Error close = (*file)->Close();
        return errors::Join({append, close});
      });
}

}  // namespace lumetra::tool
