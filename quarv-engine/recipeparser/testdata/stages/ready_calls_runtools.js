// runTools is no operation of ready stages.
var recipe = {
  Name: "ready_calls_runtools", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [], RunStages: [],
  ReadyStages: [{Name: "Check", Description: "", Exec: function (api) {
    api.runTools({toolConfigs: []});
    return {status: "ready", advice: []};
  }}],
  RenderStages: [],
};
