// An independent MCP client for `quvex mcp start`: the official TypeScript
// SDK over standard input and output, which checks every structured result
// against the tool's output schema, and ajv, which checks every error tree
// against the schema of its identifier.
//
//   node sdk_client_test.cjs <quvex> <working directory>
//
// Prints one JSON report on standard output; the C++ test judges it.
"use strict";

const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const Ajv = require("ajv").default;

const [quvex, cwd] = process.argv.slice(2);

// The calls made after the listing, in order.
const calls = [
  ["list_recipes", {}],
  ["recipe_info", { recipe: "rich" }],
  ["recipe_info", { recipe: "rich", target: "here" }],
  ["recipe_info", { recipe: "nope" }],
  ["recipe_info", { recipe: "rich", target: "nope" }],
  ["recipe_info", {}],
  ["list_targets", {}],
  ["list_runs", {}],
  ["list_render_sessions", {}],
  ["update_runs", { run_ids: ["a", " a"], updates: { group: { operation: "clear" } } }],
  ["update_runs", { run_ids: ["nosuchrun"], updates: { group: { operation: "clear" } } }],
  ["generate_ai_insights", { run_id: " " }],
  ["close_render_session", { session_id: "sX" }],
];

function collectIdentified(schema, out) {
  if (!schema || typeof schema !== "object") return;
  if (typeof schema.$id === "string" && schema.$id.startsWith("urn:") && !(schema.$id in out)) out[schema.$id] = schema;
  for (const v of Object.values(schema)) collectIdentified(v, out);
}

async function main() {
  const report = { calls: [], treeChecks: [], treeFailures: [] };
  const transport = new StdioClientTransport({ command: quvex, args: ["mcp", "start"], env: process.env, cwd,
                                                stderr: "ignore" });
  const client = new Client({ name: "sdk-smoke", version: "1" }, { capabilities: {} });
  await client.connect(transport);
  report.server = client.getServerVersion();
  report.instructions = client.getInstructions();
  report.resources = (await client.listResources()).resources;
  report.jvm = (await client.readResource({ uri: "quvex://instructions/jvm-guidance" })).contents;
  try {
    await client.readResource({ uri: "quvex://instructions/nope" });
    report.unknownResource = "no error";
  } catch (e) {
    report.unknownResource = e.message;
  }
  const tools = (await client.listTools()).tools;
  report.tools = tools.map((t) => ({ name: t.name, annotations: t.annotations ?? null }));

  // One validator per error identifier, wherever it sits in an output schema.
  const identified = {};
  for (const t of tools) collectIdentified(t.outputSchema, identified);
  const ajv = new Ajv({ strict: false, allErrors: true });
  const validators = {};
  report.compileFailures = [];
  for (const [id, schema] of Object.entries(identified)) {
    try {
      validators[id] = ajv.compile(JSON.parse(JSON.stringify(schema)));
    } catch (e) {
      report.compileFailures.push(id + ": " + e.message);
    }
  }
  report.errorSchemaIDs = Object.keys(validators).sort();

  // Walks a structured result along its output schema and checks each value
  // that sits where an identified schema is.
  const checkTrees = (schema, value, where) => {
    if (!schema || typeof schema !== "object" || value === undefined) return;
    if (typeof schema.$id === "string" && validators[schema.$id]) {
      const ok = validators[schema.$id](value);
      report.treeChecks.push({ where, id: schema.$id, ok });
      if (!ok) report.treeFailures.push({ where, id: schema.$id, errors: validators[schema.$id].errors });
      return;
    }
    if (schema.properties && value && typeof value === "object" && !Array.isArray(value)) {
      for (const [k, s] of Object.entries(schema.properties)) checkTrees(s, value[k], where + "." + k);
    }
    if (schema.items && Array.isArray(value)) value.forEach((v, i) => checkTrees(schema.items, v, where + "[" + i + "]"));
  };

  const schemas = Object.fromEntries(tools.map((t) => [t.name, t.outputSchema]));
  for (const [name, args] of calls) {
    const entry = { name, args };
    try {
      const r = await client.callTool({ name, arguments: args });
      entry.isError = !!r.isError;
      entry.content = r.content;
      if (r.structuredContent !== undefined) {
        entry.structured = r.structuredContent;
        entry.textIsStructured = r.content.length === 1 && r.content[0].type === "text" &&
          JSON.stringify(JSON.parse(r.content[0].text)) === JSON.stringify(r.structuredContent);
        checkTrees(schemas[name], r.structuredContent, name);
      }
    } catch (e) {
      entry.thrown = e.message;
    }
    report.calls.push(entry);
  }
  await client.close();
  process.stdout.write(JSON.stringify(report) + "\n");
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e) }) + "\n");
  process.exit(1);
});
