// Run stages written as async functions.
var recipe = {
  Name: "async_run_stages", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [
    {Name: "Rejects", Description: "", Exec: async function (api) { await Promise.resolve(); api.getTool("x"); }},
    {Name: "Pending", Description: "", Exec: async function () { await new Promise(() => {}); }},
    {Name: "Fulfils", Description: "", Exec: async function (api) { await null; api.logInfo("done"); return 5; }},
    {Name: "ThrowsCode", Description: "", Exec: async function () {
      await 0;
      throw {code: "engine.recipe.DOES_NOT_EXIST", metadata: {recipe: "late"}};
    }},
  ],
  ReadyStages: [], RenderStages: [],
};
