/*
 * Runs one check on many tool integrations at once and collects results and errors by context
 * index. Requests are canonicalized and validated first, then the integrations are constructed,
 * and a thread for each one goes through RunOneCheck. That starts the runtime, runs the check on a
 * further worker thread and waits for its report, the cancel signal or the end of the context.
 * Probing and validation share this path and differ only in the check they pass in.
 */
#include "quarv-engine/tool/checks.h"

#include <mutex>
#include <thread>

#include "quarv-engine/tool/counters.h"

namespace lumetra::tool {
namespace {

// The one-slot report of a check's worker; delivering never blocks.
struct WorkerReport {
  // Closed last by the worker, so whoever sees it closed can read err and the check's result
  // without a lock.
  cmdsync::Signal done;
  Error err;  // written once, before `done` closes
};

Error RunOneCheck(const IntegrationContext& context, const std::shared_ptr<ToolIntegration>& integration,
                  const cmdsync::Signal& cancel, const ToolCheck& check, ProbeResult& result) {
  // Tested before StartRuntime, so that a check cancelled beforehand starts no runtime.
  if (cancel.IsClosed()) return errors::Canceled();
  if (Error err = context.Ctx.Err()) return err;

  // The runtime is started and stopped here, not on the worker: a Cancel
  // made below needs the loop until it returns, also when the check ends
  // meanwhile (a job left on a stopped loop is never run, and its caller
  // would wait for it for ever).
  auto stop = integration->StartRuntime();
  if (!stop.ok()) return stop.error();
  std::function<void()> stop_runtime = std::move(stop).value();

  auto report = std::make_shared<WorkerReport>();
  std::thread worker([&, report] {
    auto [r, check_err] = check(*integration, context);
    result = std::move(r);
    report->err = check_err;
    report->done.Close();
  });

  // Any of three events closes this signal, and more than one may do so; which of them happened is
  // read from their sources after the wait.
  cmdsync::Signal wake;
  auto forget_report = report->done.AfterClose([wake] { wake.Close(); });
  auto forget_cancel = cancel.AfterClose([wake] { wake.Close(); });
  auto forget_ctx = context.Ctx.AfterDone([wake] { wake.Close(); });
  wake.Wait();
  forget_report();
  forget_cancel();
  forget_ctx();

  Error out;
  // The report is looked at before the cancel signal: a check that has finished keeps its own
  // outcome, and its integration gets no Cancel, even when the cancel came at nearly the same
  // time.
  if (report->done.IsClosed()) {
    out = report->err;
  } else {
    Error reason = cancel.IsClosed() ? errors::Canceled() : context.Ctx.Err();
    Error cancel_err = integration->Cancel();
    // The worker still uses the integration and writes result by reference, so this waits for its
    // report even when Cancel failed.
    report->done.Wait();
    // With a cancelled context, a Cancel error "cancel failed" and a check error "probe
    // interrupted", the text is "context canceled", "cancel failed" and "probe interrupted" on
    // three lines.
    out = (!cancel_err && !report->err) ? reason : errors::Join({reason, cancel_err, report->err});
  }
  worker.join();
  if (stop_runtime) stop_runtime();
  return out;
}

}  // namespace

CheckResults checkToolIntegrations(std::vector<IntegrationContext>& contexts, const Registry& registry,
                                   const cmdsync::Signal& cancel, const ToolCheck& check) {
  CheckResults out;
  out.Results.assign(contexts.size(), ProbeResult{});
  out.Errors.assign(contexts.size(), nullptr);
  bool failed = false;
  // The loop goes on after a bad request, so that every bad one gets its error at its own index.
  for (size_t i = 0; i < contexts.size(); ++i) {
    Error err = canonicalizeCapabilityRequest(contexts[i]);
    if (!err) err = validateCapabilityRequest(registry, contexts[i]);
    if (err) {
      out.Errors[i] = std::move(err);
      failed = true;
    }
  }
  if (failed) return out;
  std::vector<std::shared_ptr<ToolIntegration>> integrations;
  if (ConstructToolIntegrations(contexts, registry, out.Errors, integrations)) return out;
  return checkToolInstances(contexts, integrations, cancel, check);
}

CheckResults checkToolInstances(const std::vector<IntegrationContext>& contexts,
                                const std::vector<std::shared_ptr<ToolIntegration>>& integrations,
                                const cmdsync::Signal& cancel, const ToolCheck& check) {
  CheckResults out;
  out.Results.assign(contexts.size(), ProbeResult{});
  out.Errors.assign(contexts.size(), nullptr);
  std::vector<std::thread> tasks;
  tasks.reserve(contexts.size());
  for (size_t i = 0; i < contexts.size() && i < integrations.size(); ++i) {
    // The index is captured by value because the loop moves on. Each task writes only its own
    // slots of vectors sized beforehand, so no lock is needed.
    tasks.emplace_back([&, i] {
      if (!integrations[i]) {
        out.Errors[i] = errors::New("tool " + contexts[i].Name + " has no integration to check");
        return;
      }
      out.Errors[i] = RunOneCheck(contexts[i], integrations[i], cancel, check, out.Results[i]);
    });
  }
  for (auto& t : tasks) t.join();
  return out;
}

ToolCheck probeCheck(const Registry& registry) {
  // The registry is held by reference and must outlive the returned check.
  return [&registry](ToolIntegration& integration, IntegrationContext context) -> std::pair<ProbeResult, Error> {
    auto probed = integration.Probe();
    if (!probed.ok()) return {ProbeResult{}, probed.error()};
    auto factory = registry.FindTool(context.Name, context.Version);
    bool interface_one = factory && CapabilityInterfaceVersion(*factory) == kCapabilityInterfaceVersion;
    bool strict = requiresLogicalDiscovery(context.CapabilityRequest.get());
    Error err = validateCPUDiscovery(*probed, interface_one, strict);
    return {std::move(probed).value(), err};
  };
}

std::pair<ProbeResult, Error> validateTool(ToolIntegration& integration, IntegrationContext context) {
  if (!context.Discovery) return {ProbeResult{}, errors::New("tool " + context.Name + " has no discovery for validation")};
  ProbeResult result = *context.Discovery;  // the advice list is a copy too
  auto advice = integration.Validate();
  if (!advice.ok()) return {result, advice.error()};
  for (const auto& a : *advice) {
    result.Advice.push_back(a);
    if (a.Level == kAdviceLevelError) result.Available = false;
  }
  // Runs after the tool's own advice: once an error there has made the result unavailable, no
  // selection advice is added.
  Error err = AddCapabilitySelectionAdvice(result, context.CapabilityRequest.get());
  return {result, err};
}

CheckResults ProbeToolDiscovery(std::vector<IntegrationContext>& contexts, const Registry& registry,
                                const cmdsync::Signal& cancel) {
  return checkToolIntegrations(contexts, registry, cancel, probeCheck(registry));
}

CheckResults ValidateTools(std::vector<IntegrationContext>& contexts, const Registry& registry,
                           const cmdsync::Signal& cancel) {
  return checkToolIntegrations(contexts, registry, cancel, validateTool);
}

}  // namespace lumetra::tool
