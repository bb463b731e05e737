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

}  // namespace lumetra::clitest
