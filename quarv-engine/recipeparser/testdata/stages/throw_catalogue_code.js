var recipe = {
  Name: "throw_catalogue_code", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [{Name: "Collect", Description: "", Exec: function () {
    throw {code: "engine.recipe.DOES_NOT_EXIST", metadata: {recipe: "wanted"}, cause: ""};
  }}],
  ReadyStages: [], RenderStages: [],
};
