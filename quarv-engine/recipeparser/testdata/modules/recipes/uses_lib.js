// Requires a helper beside it and reports what loading other modules does.
const util = require('./lib/util.js');
const data = require('./lib/data.json');
function attempt(name) {
  try { require(name); return "loaded"; } catch (e) { return String(e.message); }
}
var recipe = {
  Name: "uses_lib", Title: util.title(), Version: String(data.version), api_version: "1.0",
  Description: [attempt('../../x.js'), attempt('/etc/hostname'), attempt('fs'), attempt('./lib/a.js')].join("|"),
  Parameters: [], RunStages: [], ReadyStages: [], RenderStages: [],
};
