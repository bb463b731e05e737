// A tool stage's failure thrown by the API and not caught; the argument
// tells the test's API which kind of value to throw.
var recipe = {
  Name: "nested_stage_error", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [
    {Name: "R", Description: "", Exec: function (api) { api.runTools("T"); }},
    {Name: "R", Description: "", Exec: function (api) { api.runTools(""); }},
    {Name: "R", Description: "", Exec: function (api) { api.runTools("plain value"); }},
  ],
  ReadyStages: [], RenderStages: [],
};
