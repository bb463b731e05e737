var recipe = {
  Name: "ready_advice", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [], RunStages: [],
  ReadyStages: [{Name: "Check", Description: "", Exec: function () {
    return {status: "error", advice: [
      {toolName: "t", adviceSeverity: "error", messageCode: "X"},
      {toolName: "t", adviceSeverity: "warning", messageCode: "", metadata: {a: "1"}},
      {ToolName: "u", AdviceSeverity: "message", MessageCode: "engine.recipe.DOES_NOT_EXIST",
       Metadata: {recipe: "r"}, Cause: "because"},
    ]};
  }}],
  RenderStages: [],
};
