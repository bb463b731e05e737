// Every kind of stage function reports the names its API object carries.
function report(kind) {
  return function (api) {
    api.logInfo(kind + ":" + Object.keys(api).join(","));
    api.logInfo(kind + ":" + (api.engineVersion === lumetra.engineVersion) + ":" + typeof api.runTools + ":" +
                typeof api.getPrimaryCPUName);
  };
}
var recipe = {
  Name: "api_keys", Title: "API keys", Version: "1", api_version: "1.0", Description: "",
  Parameters: [{ID: "cpu", Label: "", Description: "", Required: false,
                Config: {type: "single_select", options: function (api) { report("options")(api); return ["a"]; }}}],
  RunStages: [{Name: "Run", Description: "", Exec: report("run")}],
  ReadyStages: [{Name: "Ready", Description: "",
                 Exec: function (api) { report("ready")(api); return {status: "ready", advice: []}; }}],
  RenderStages: [{Name: "Render", Description: "",
                  Exec: function (api) { report("render")(api); return {Renderers: []}; }}],
  ParameterValidation: function (api) { report("validation")(api); return {errors: []}; },
};
