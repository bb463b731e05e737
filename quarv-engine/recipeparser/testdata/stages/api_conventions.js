// Calls operations that fail in each of the ways operations throw, and
// reads a record result.
var recipe = {
  Name: "api_conventions", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [{Name: "Conventions", Description: "", Exec: function (api) {
    const out = [];
    try { api.getParameter(); } catch (e) { out.push(typeof e + ":" + e); }
    try { api.getTool("x"); } catch (e) { out.push(typeof e + ":" + (e instanceof Error) + ":" + e); }
    try { api.readHostFile("x"); } catch (e) { out.push(typeof e + ":" + (e instanceof Error) + ":" + e.message); }
    try { api.getWorkload({type: "launch", extra: 1}); } catch (e) { out.push(typeof e + ":" + e); }
    out.push(api.getWorkload({TYPE: "launch", count: "3"}));
    const info = api.targetInfo();
    out.push(info.PrimaryCPUName + "/" + info.CPUs[1].CoreNumber + "/" + info.Os.OSFamily);
    api.logInfo(out.join("|"));
  }}],
  ReadyStages: [], RenderStages: [],
};
