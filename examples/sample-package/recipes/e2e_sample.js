// A recipe that launches the user's workload through the e2e_rows tool and
// renders the tool's CSV table.
var recipe = {
  Name: "e2e_sample",
  Title: "End-to-end sample",
  Version: "1.0.0",
  api_version: "1.0",
  Description: "Runs the workload and records a table of three rows.",
  Parameters: [],
  Deployments: [{Dependencies: [{Type: "tool", Name: "e2e_rows", Version: "1.0", RequiredWhen: {Type: "always"}}]}],
  RunStages: [
    {Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("preparing the sample"); }},
    {Name: "Capturing", Description: "", Exec: function (api) {
      api.runTools({toolConfigs: [{name: "e2e_rows", params: {}, workload: api.getWorkload(), env: {}}]});
    }},
  ],
  ReadyStages: [],
  RenderStages: [{Name: "Render", Description: "", Exec: function (api) {
    return {Renderers: [{Type: "CSV", ID: "rows", Config: {component: "tool/e2e_rows/0/rows.csv"}}]};
  }}],
};
