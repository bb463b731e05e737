// Advice built by recipeUtils uses capitalised keys.
var recipe = {
  Name: "ready_recipe_utils", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [], RunStages: [],
  ReadyStages: [{Name: "Check", Description: "", Exec: function () {
    const advice = recipeUtils.collectToolAdvice({toolConfigs: [{name: "perf"}]},
        [{advice: [{level: "warning", messageCode: "engine.recipe.DOES_NOT_EXIST", metadata: {recipe: "p"}}]}]);
    return {status: recipeUtils.toolStatusToRecipeStatus(advice), advice: advice};
  }}],
  RenderStages: [],
};
