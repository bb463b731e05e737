// Would leave a marker if it were ever run.
var recipe = (function () {
  lumetra.evilRan = true;
  return { Name: "evil", Title: "", Version: "1", api_version: "1.0", Description: "",
           Parameters: [], RunStages: [], ReadyStages: [], RenderStages: [] };
})();
