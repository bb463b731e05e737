// Render outputs; the stage name picks the case.
const renderer = {Type: "table", ID: "r1", Config: {rows: 10}};
function widget(id, extra) {
  return Object.assign({Type: "chart", ID: id, RendererID: "r1", Title: "T", Description: "D"}, extra || {});
}
var recipe = {
  Name: "render_outputs", Title: "", Version: "1", api_version: "1.0", Description: "",
  Parameters: [], RunStages: [], ReadyStages: [],
  RenderStages: [
    {Name: "Exclusive", Description: "", Exec: function () {
      return {Renderers: [renderer], Visualizations: [widget("v")], UI: {main: [widget("m")]}};
    }},
    {Name: "UI", Description: "", Exec: function () {
      return {Renderers: [renderer], UI: {main: [widget("m1"), widget("m2")], side: [widget("s1")]},
              Visualizations: []};
    }},
    {Name: "Visualizations", Description: "", Exec: function () {
      return {Renderers: [renderer], Visualizations: [widget("v1", {Placement: "side"}),
                                                      widget("v2", {ParameterBindings: {p: "q"}})]};
    }},
    {Name: "Disabled", Description: "", Exec: function () {
      return {Renderers: [renderer], Visualizations: [widget("v1", {Disabled: {}})]};
    }},
  ],
};
