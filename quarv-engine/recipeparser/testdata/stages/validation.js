// Select and radio parameters with declared options; the validation
// function's output is picked by the value of getParameter("case").
var recipe = {
  Name: "validation", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [
    {ID: "s", Label: "", Description: "", Required: false,
     Config: {type: "single_select", defaultValue: "a", options: ["a", "b"]}},
    {ID: "m", Label: "", Description: "", Required: false,
     Config: {type: "multi_select", options: ["x", "y"]}},
    {ID: "r", Label: "", Description: "", Required: false,
     Config: {type: "radio", defaultValue: "p", options: ["p", "q"]}},
    {ID: "r2", Label: "", Description: "", Required: false,
     Config: {type: "radio", defaultValue: "", options: ["", "z"]}},
  ],
  RunStages: [], ReadyStages: [], RenderStages: [],
  ParameterValidation: function (api) {
    switch (api.getParameter("case")) {
      case "none": return {errors: []};
      case "unknown": return {errors: [
        {parameterId: "s", value: "v1", messageCode: "no.such.CODE", metadata: {k: "v"}, cause: "why"},
        {parameterId: "m", value: "v2", messageCode: ""}]};
      case "known": return {errors: [
        {parameterId: "q", value: "w", messageCode: "engine.recipe.DOES_NOT_EXIST", metadata: {recipe: "x"}}]};
      case "missing": return {errors: [{parameterId: "s", value: "v"}]};
      case "throws": throw new Error("validation broke");
    }
    return {errors: []};
  },
};
