// Option functions of every kind and outcome.
var recipe = {
  Name: "options_outputs", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [
    {ID: "first", Label: "", Description: "", Required: false,
     Config: {type: "single_select", defaultValue: "a", options: ["a", "b"]}},
    {ID: "cpu", Label: "", Description: "", Required: false,
     Config: {type: "single_select", options: function () { return []; }}},
    {ID: "events", Label: "", Description: "", Required: false,
     Config: {type: "multi_select", options: function () { return []; }}},
    {ID: "mode", Label: "", Description: "", Required: false,
     Config: {type: "radio", options: function () { return {value: "a"}; }}},
    {ID: "core", Label: "", Description: "", Required: false,
     Config: {type: "single_select", options: function () {
       return [{value: "c1", label: "Core 1", description: "big", metadata: {n: "1"}}, "c2"];
     }}},
  ],
  RunStages: [], ReadyStages: [], RenderStages: [],
};
