var recipe = {
  Name: "ready_no_toolname", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [], RunStages: [],
  ReadyStages: [{Name: "Check", Description: "", Exec: function () {
    return {status: "ready", advice: [{adviceSeverity: "error", messageCode: "X"}]};
  }}],
  RenderStages: [],
};
