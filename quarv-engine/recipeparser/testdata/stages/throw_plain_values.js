// Thrown values that name no catalogue message.
var recipe = {
  Name: "throw_plain_values", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [
    {Name: "UnknownCode", Description: "", Exec: function () { throw {code: "no.such.CODE", cause: "x"}; }},
    {Name: "Text", Description: "", Exec: function () { throw "plain text"; }},
    {Name: "Undefined", Description: "", Exec: function () { throw undefined; }},
  ],
  ReadyStages: [], RenderStages: [],
};
