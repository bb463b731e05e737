// The utility functions every recipe sees as the frozen global `recipeUtils`.

#include "quarv-engine/recipeparser/parser.h"

namespace lumetra::recipeparser {

namespace {

// The wrapper function keeps the helpers out of the global scope, leaving recipeUtils as the one
// new name. A severity missing from `rank` counts as 0, so it never replaces the result. The CPU
// list is copied before sorting to leave the context's own array alone, and each CPU name is
// looked up once. Advice is given only if some but not all cores lack support: 3 of 4 gives a
// warning, 0 or 4 of 4 gives undefined. collectToolAdvice pairs results and toolConfigs by index,
// so both must be in the same order.
constexpr const char* kRecipeUtils = R"JS(
(function (global) {
  const rank = { ready: 0, unknown: 1, warning: 2, error: 3 };
  function rankOf(severity) {
    return Object.prototype.hasOwnProperty.call(rank, severity) ? rank[severity] : 0;
  }
  function toolStatusToRecipeStatus(advice) {
    let result = "ready";
    for (const a of advice || []) {
      if (rankOf(a.AdviceSeverity) > rankOf(result)) result = a.AdviceSeverity;
    }
    return result;
  }
  function getPartialCPUSupportAdvice(context, messageCode) {
    const info = context.targetInfo();
    const cpus = ((info && info.CPUs) || []).slice().sort((a, b) => a.CoreNumber - b.CoreNumber);
    if (cpus.length === 0) return undefined;
    const supported = new Map();
    for (const cpu of cpus) {
      if (!supported.has(cpu.Name)) supported.set(cpu.Name, !!context.getTelemetrySpecification(cpu.Name));
    }
    const names = [];
    const cores = [];
    for (const cpu of cpus) {
      if (supported.get(cpu.Name)) continue;
      if (!names.includes(cpu.Name)) names.push(cpu.Name);
      cores.push(String(cpu.CoreNumber));
    }
    if (cores.length === 0 || cores.length === cpus.length) return undefined;
    return {
      ToolName: "",
      AdviceSeverity: "warning",
      MessageCode: messageCode,
      Metadata: { cpuNames: names.join(", "), coreNumbers: cores.join(", ") },
      Cause: "",
    };
  }
  function collectToolAdvice(args, results) {
    const out = [];
    (results || []).forEach((result, i) => {
      for (const a of (result && result.advice) || []) {
        out.push({
          ToolName: args.toolConfigs[i].name,
          AdviceSeverity: a.level,
          MessageCode: a.messageCode || "",
          Metadata: a.metadata || {},
          Cause: a.cause || "",
        });
      }
    });
    return out;
  }
  global.recipeUtils = Object.freeze({ toolStatusToRecipeStatus, getPartialCPUSupportAdvice, collectToolAdvice });
})(this);
)JS";

}  // namespace

// Has to run before the recipe's source, whose top-level code may already call these helpers. The
// script's value is dropped and only its failure is passed on.
Error setRecipeUtilsGlobal(scriptutils::Interpreter& vm) {
  auto ran = vm.RunScript(kRecipeUtils, "");
  return ran.ok() ? Error() : ran.error();
}

}  // namespace lumetra::recipeparser
