var recipe = {
  Name: "demo", Title: "demo", Version: "1", api_version: "1.0", Description: "",
  Parameters: [], RunStages: [], ReadyStages: [], RenderStages: [],
};
