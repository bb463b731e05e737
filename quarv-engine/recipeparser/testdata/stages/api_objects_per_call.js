// The first call keeps its API object; later calls compare theirs with it.
var first;
var recipe = {
  Name: "api_objects_per_call", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [{Name: "Twice", Description: "", Exec: function (api) {
    if (first === undefined) { first = api; api.mark = 1; return; }
    api.logInfo(String(first === api) + ":" + typeof api.mark + ":" + first.mark);
  }}],
  ReadyStages: [], RenderStages: [],
};
