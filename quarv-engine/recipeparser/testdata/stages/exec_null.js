var recipe = {
  Name: "exec_null", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [{Name: "Collect", Description: "", Exec: null}],
  ReadyStages: [], RenderStages: [],
};
