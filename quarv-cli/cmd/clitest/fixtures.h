#pragma once
// Recipe and tool-integration sources that the command line's tests put in
// an extension folder.

namespace lumetra::clitest {

// A recipe whose one stage runs the "waittool" integration on the workload
// (kWaitToolIntegration): the run lasts until it is stopped or cancelled.
inline constexpr const char* kWaitingRecipe = R"JS(var recipe = {
  Name: "waiting", Title: "waiting", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [],
  Deployments: [{Dependencies: [{Type: "tool", Name: "waittool", Version: "1.0", RequiredWhen: {Type: "always"}}]}],
  RunStages: [
    {Name: "Capturing", Description: "", Exec: function (api) {
      api.runTools({toolConfigs: [{name: "waittool", params: {}, workload: api.getWorkload(), env: {}}]});
    }},
  ],
  ReadyStages: [], RenderStages: [],
};
)JS";

// A tool integration that runs until it is told to stop or cancel.
inline constexpr const char* kWaitToolIntegration = R"JS(var state = { stopped: false, cancelled: false };
var tool = {
  name: 'waittool',
  version: '1.0',
  description: { short: 'waits', long: '' },
  parameters: [],
  probe: async function (engine, context) { return { available: true, capabilities: {}, advice: [] }; },
  validate: function (engine, context) { return []; },
  run: async function (engine, context) {
    while (!state.stopped && !state.cancelled) await engine.execCommand(['sleep', '0.05'], {});
  },
  reformat: async function (engine, context) {},
  onStop: function () { state.stopped = true; },
  onCancel: function () { state.cancelled = true; },
};
)JS";

// Logs and throws the run's secret and environment values wherever a
// recipe, its parameter check, its readiness check or a tool can, as the
// parameter `where` says; its tool (kLeakToolIntegration) logs the key it is
// given when probed, and runs the workload and fails with what it printed
// when it fails.
inline constexpr const char* kLeakyRecipe = R"JS(var recipe = {
  Name: "leaky", Title: "leaky", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [
    {ID: "where", Label: "", Description: "", Required: false, Config: {type: "input"}},
    {ID: "api_key", Label: "", Description: "", Required: false,
     Config: {type: "input", custom: {secret: "true", type: "password"}}},
  ],
  Deployments: [{Dependencies: [{Type: "tool", Name: "leaktool", Version: "1.0", RequiredWhen: {Type: "always"}}]}],
  ParameterValidation: function (api) {
    // A check outside a run has no resolved workload.
    var key = api.getParameter("api_key"), env = {};
    try { env = api.getWorkload().environment || {}; } catch (e) {}
    api.logInfo("validating with key " + key + " env " + env.TOKEN);
    if (api.getParameter("where") === "validation") throw new Error("validation throws with key " + key + " env " + env.TOKEN);
    return {errors: []};
  },
  RunStages: [
    {Name: "Leaking", Description: "", Exec: function (api) {
      var key = api.getParameter("api_key"), w = api.getWorkload(), env = w.environment || {};
      var where = api.getParameter("where");
      if (where === "stage") throw new Error("stage throws with key " + key + " env " + env.TOKEN);
      if (where === "tool" || where === "workload") {
        api.runTools({toolConfigs: [{name: "leaktool", params: {key: key, where: where}, workload: w, env: {}}]});
      }
    }},
  ],
  ReadyStages: [{Name: "Checking", Description: "", Exec: function (api) {
    var key = api.getParameter("api_key");
    api.logInfo("ready with key " + key);
    api.probeTools({toolConfigs: [{name: "leaktool", params: {key: key, where: "probe"}, workload: api.getWorkload(), env: {}}]});
    if (api.getParameter("where") === "ready") throw new Error("ready throws with key " + key);
    return {status: "warning", advice: [{toolName: "leaktool", adviceSeverity: "warning",
                                         messageCode: "engine.recipe.DOES_NOT_EXIST", metadata: {recipe: "key " + key},
                                         cause: "cause " + key}]};
  }}],
  RenderStages: [],
};
)JS";

inline constexpr const char* kLeakToolIntegration = R"JS(var tool = {
  name: 'leaktool',
  version: '1.0',
  description: { short: 'leaks', long: '' },
  parameters: [{ id: 'key', label: '', description: '', required: false, config: { type: 'input' } },
               { id: 'where', label: '', description: '', required: false, config: { type: 'input' } }],
  SupportsWorkloadLaunch: true,
  probe: async function (engine, context) {
    engine.log('info', 'probing with key ' + context.params.key);
    return { available: true, capabilities: {}, advice: [] };
  },
  validate: function (engine, context) { return []; },
  run: async function (engine, context) {
    var w = context.workload, env = w.environment || {};
    if (context.params.where === 'tool') throw new Error('tool throws with key ' + context.params.key + ' env ' + env.TOKEN);
    var done = await engine.execCommand(w.command, { environment: env });
    if (done.rc !== 0) throw new Error('the workload failed with ' + done.rc + ': ' + done.stdout + done.stderr);
  },
  reformat: async function (engine, context) {},
  onStop: function () {},
  onCancel: function () {},
};
)JS";

}  // namespace lumetra::clitest
