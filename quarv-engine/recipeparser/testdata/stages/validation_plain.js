// Declared options and no validation function.
var recipe = {
  Name: "validation_plain", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [
    {ID: "s", Label: "", Description: "", Required: false,
     Config: {type: "single_select", defaultValue: "a", options: ["a", "b"]}},
  ],
  RunStages: [], ReadyStages: [], RenderStages: [],
};
