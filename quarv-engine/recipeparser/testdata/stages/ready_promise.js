// Ready functions must return their output directly.
var recipe = {
  Name: "ready_promise", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [], RunStages: [],
  ReadyStages: [{Name: "Check", Description: "", Exec: async function () { return {status: "ready", advice: []}; }}],
  RenderStages: [],
};
