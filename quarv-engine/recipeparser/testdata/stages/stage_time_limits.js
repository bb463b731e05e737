// An endless stage, a stage after it, and one that waits inside the API.
var recipe = {
  Name: "stage_time_limits", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [
    {Name: "Waits", Description: "", Exec: function (api) { api.runCommand({type: "exec", cmd: "sleep 1"}); }},
    {Name: "Spins", Description: "", Exec: function () { for (;;) {} }},
    {Name: "After", Description: "", Exec: function (api) { api.logInfo("ran"); }},
  ],
  ReadyStages: [], RenderStages: [],
};
