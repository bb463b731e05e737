// The server's usage text and the four instruction guides that AI clients
// read as resources.

#include <string_view>

#include "quarv-cli/service/mcpserver/mcpserver.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpserver {

namespace {

// Replaces every "{PRODUCT}" with the product's full name.
std::string WithProduct(std::string_view text) {
  const std::string product = terminology::GetProductFullName();
  std::string out(text);
  // The match is exact and case-sensitive. Other placeholders, such as the angle-bracketed
  // relation names in the JVM queries, reach the client as written.
  const std::string mark = "{PRODUCT}";
  // The search resumes just past the inserted name, so a name that itself contained the mark could
  // not make the loop run forever. In "# Using {PRODUCT} over MCP" the mark is found at offset 8;
  // with a five-character name the nine characters of the mark become five and the next search
  // starts at 13, the space before "over". A text without the mark ends the loop at the first
  // search and is returned unchanged.
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + product.size())) {
    out.replace(at, mark.size(), product);
  }
  return out;
}

// Sent as the server's instructions, so a client has it before it reads any guide. The links in
// the guide table are written out by hand and must equal kInstructionsURIPrefix plus a name in
// InstructionResources(); nothing at compile time ties them together, so renaming a resource means
// editing this text too.
constexpr std::string_view kUsage = R"md(# Using {PRODUCT} over MCP

## Terminology & Core Concepts

{PRODUCT} is a performance-analysis toolkit for profiling an application and turning the captured data into actionable insights. Prefer this MCP server wherever it exposes the function you need.

| Term | Meaning |
| --- | --- |
| Recipe | A performance-analysis pathway that defines the tools, parameters, execution stages and data processing of a measurement. You or the user choose a recipe and run it against a target and a workload to produce a run. |
| Target | The system on which the workload runs or will run: localhost or a remote machine, usually saved under a friendly name. Always name the target when you run a recipe over MCP. |
| Run | The recorded result of a recipe on a target and workload: a run ID, the recipe metadata, the captured data and the artefacts needed for rendering or AI-generated insights. {PRODUCT} keeps an archive of earlier runs. |

## Capabilities

1. Manage targets: list the configured targets and add SSH or Android targets.
2. Select recipes and record workloads on a target.
3. Inspect, import and export runs, and generate Dynamic Insights for supported runs. Runs may come from MCP, the command line or a graphical front end.
4. Follow performance-investigation pathways to diagnose issues and validate optimizations.

Unless the user asks for a new recording, first check whether a suitable run already exists.

## Task Guides

Read each guide that is relevant before you start the task; several may apply. Discover this server's resources first and use the server identifier that discovery returns, not one inferred from a tool namespace.

| Guide | Read it when |
| --- | --- |
| [recipe-selection](quvex://instructions/recipe-selection) | choosing a first or follow-up recipe, choosing a target, deciding between attaching and launching, or setting collection options |
| [analysing-runs](quvex://instructions/analysing-runs) | discovering, importing or exporting runs, generating Dynamic Insights or applying filters |
| [performance-investigation](quvex://instructions/performance-investigation) | a multi-step investigation or validating an optimization; not needed for single-step operations |
)md";

// The recipe, tool and parameter names here are plain text that a client will copy into its calls,
// so they have to follow any rename of the real ones. The same goes for the timeout advice, which
// tells apart leaving the value out (10 seconds) and passing 0 (no limit).
constexpr std::string_view kRecipeSelection = R"md(# Choosing and Running a Recipe

## Choose the recipe that fits the goal

Pick the recipe whose measurement answers the user's question. Default to `code_hotspots` only for general CPU profiling, or for Dynamic Insights when no better-suited measurement exists.

- Use `list_recipes` to see what is available. Recipes that are disabled or failed to load cannot run.
- Call `recipe_info` before `run_recipe`, with the target when you know it, and follow its `mcp_guidance`.

| Recipe | Usage guidance |
| --- | --- |
| `system_utilization` | Default for system-level profiling: CPU, memory and I/O use across the whole system. |
| `code_hotspots` | Default for general CPU profiling: where the application spends its CPU time. |
| `cpu_microarchitecture` | Why hot code is slow on the CPU: front-end, back-end, speculation and retiring behaviour. |
| `memory_access` | Memory latency, bandwidth and cache behaviour of the workload. |
| `instruction_mix` | Which kinds of instructions the workload executes (vector, scalar, branches, loads and stores). |
| `zorsk` | System characterisation of the machine itself; not a first pass. |
| `cache_sharing` | Contention on shared caches between threads or processes. |
| `ostrel_analysis` | Mesh and interconnect analysis; not a first pass. |
| `syscall_trace_summary` | Which system calls the workload makes, how often and how long they take. |

## Managing Targets

- `run_recipe` needs an explicit `target` and never falls back to the default target. Use `list_targets` first.
- When several targets exist and the user gave no preference, confirm the target with the user.
- The pre-configured localhost target is the default for a user who never added a target.
- Add targets with `add_target`, or from the command line or a graphical front end of {PRODUCT}.
- SSH targets added over MCP require every host key of the connection to be in the user's known_hosts file.

## Workloads & Running a Recipe

- `run_recipe` makes a new run and returns its ID.
- To attach to a running process, find its PID with `search_target_processes` and pass it as `attach_to_pid`.
- Omit the timeout for first runs to get the MCP default of 10 seconds, unless `recipe_info` says otherwise.
- Use a longer timeout when the workload needs it, and 0 only when the user wants no collection timeout at all.
)md";

// The list of recipes with Dynamic Insights is kept apart from the recipe table in
// kRecipeSelection: it has eight of that table's nine names, all but ostrel_analysis. A recipe
// added to or renamed in one text needs a look at the other.
constexpr std::string_view kAnalysingRuns = R"md(# Analysing Runs

A new live run may take minutes. Check whether the user asked for a new recording; otherwise use `list_runs` to find existing runs first.

## Archives

- `import_run` brings a run archive into the run store and returns the new run's ID.
- `export_run` writes a run to an archive in a host directory.

## Dynamic Insights

Dynamic Insights are available only for successful runs of these recipes: `zorsk`, `cache_sharing`, `code_hotspots`, `cpu_microarchitecture`, `instruction_mix`, `memory_access`, `syscall_trace_summary` and `system_utilization`. This is a limit of insights, not of `run_recipe`.

1. Find the run with `list_runs`.
2. Call `generate_ai_insights` with its run ID.
3. To focus on part of the data, look up the matching render parameters (PID, TID, time range or other filters) with `recipe_info` and pass them in `render_parameters`.

## Querying

`run_query` gives advanced SELECT access to a run's rendered tables. Use it when guidance asks for it or when the user asks to query a run.
)md";

// Step 2 points to another guide by its bare resource name, so that name must stay the one listed
// in InstructionResources(). The order of the steps matters to the reader: the baseline of step 3
// is what step 8 measures against, with the same method.
constexpr std::string_view kPerformanceInvestigation = R"md(# Performance Investigation Pathway

Work through these steps as a loop; go back to an earlier step whenever the evidence asks for it.

1. **Clarify the goal.** Establish the workload's scope and parameters, the profiling target, the success metric (elapsed time, throughput or latency) and the correctness constraints. Ask for all missing details at once and wait for the answer.
2. **Choose measurements.** Follow the `recipe-selection` guide.
3. **Establish a baseline run.** Reuse an existing run only when its recorded CPU model and core count, memory, operating system and kernel, source and build, inputs, concurrency, load and collection settings match the validation you plan.
4. **Check evidence quality.** Confirm that the run completed, covers the workload and is free of competing activity. Repeat comparisons that were contaminated.
5. **Follow the evidence.** Treat insights as hypotheses, and tie every causal claim to run data.
6. **Isolate experiments.** Change one thing at a time and keep the work the benchmark requires.
7. **Verify correctness.** Run a separate functional check on identical inputs and confirm that the changed program does equal work.
8. **Measure the benefit.** Use the same method as the baseline, repeated; compare the variation between repetitions rather than best results, and confirm any improvement with the success metric.
9. **Summarise.** Report the steps, recipes, run IDs, changes, checks, before and after measurements, repetitions, variation and conclusions. Separate measured findings from hypotheses.
)md";

// The md delimiter of the raw string is needed here: column names such as "Used (bytes)" contain a
// parenthesis followed by a quote, which would end a raw string without a delimiter. In the
// settings query, row_number counts from the newest event down, so a flag captured at times 100
// and 200 keeps only the row of 200. In the heap query, dividing by 1048576.0 keeps fractions, so
// 1572864 bytes give 1.5, and the parentheses give each half its own ORDER BY and LIMIT.
constexpr std::string_view kJVMGuidance = R"md(# JVM Analysis Guide

Query JVM data with `run_query` and the render session's `session_id` (or run `table_schemas_query` first when the table schemas were omitted).

## Find the JFR relations

Identify the relations in `table_schemas` by their columns, and always use each relation's physical `name` in queries:

- the recording index: columns "Source JFR" and "Parse Complete";
- garbage collections: "GC Cause" and "Total Pause (ns)";
- heap summaries: "GC Phase" and "Used (bytes)".

Claim no JFR evidence when there is no recording index.

## Pick the recording

Choose the parsed recording that matches the workload's PID and time window using "Recording", "PID", "Recording Start (epoch ns)", "Recording End (epoch ns)", "Parse Complete" and "Parse Error", and filter later queries by "Recording".

## JVM settings

Use the latest captured value per flag:

```sql
SELECT "Recording", "Flag", "Value", "Origin", "Type"
FROM (
  SELECT *, row_number() OVER (PARTITION BY "Recording", "Flag" ORDER BY "Event Start (epoch ns)" DESC) AS rn
  FROM <flags relation>
  WHERE "Flag" IN ('InitialHeapSize', 'MaxHeapSize', 'UseG1GC')
) WHERE rn = 1;
```

## Heap retention

Compare the first and last after-GC samples:

```sql
(SELECT "GC ID", round("Used (bytes)" / 1048576.0, 2) AS used_mib
 FROM <heap relation> WHERE "GC Phase" = 'After GC' ORDER BY "GC ID" ASC LIMIT 8)
UNION ALL
(SELECT "GC ID", round("Used (bytes)" / 1048576.0, 2) AS used_mib
 FROM <heap relation> WHERE "GC Phase" = 'After GC' ORDER BY "GC ID" DESC LIMIT 8);
```

## Garbage collection

Group by "GC Cause" and "GC Name", count the events and sum "Total Pause (ns)". "Duration (ns)" is not pause time.

## Rules for advice

- Recommend resource limits (heap size, container limits) only from the evidence.
- Recommend upgrades only with a reliable source.
- Do not claim a leak from growth before GC; look at after-GC samples.
- JFR names neither the allocator nor the owner that retains memory; do not present either as found.
)md";

}  // namespace

// The returned reference stays valid until the program's static objects are destroyed, so callers
// may hold it without copying.
const std::string& UsageText() {
  // Built on the first call, and only once even when several threads arrive together. The product
  // name is therefore fixed at that moment for the rest of the process.
  static const std::string text = WithProduct(kUsage);
  return text;
}

// The order of the entries is the order in which registerInstructionResources adds them. The test
// fixture ListedInstructionResources repeats the names, titles and descriptions in the same order,
// so a change to any of them belongs in both places.
const std::vector<InstructionResource>& InstructionResources() {
  // Each entry is name, title, description and text, filled by position; all four are strings, so
  // swapping two would still compile. The name is also the last part of the resource's URI, which
  // makes it part of what clients depend on.
  static const std::vector<InstructionResource> resources = {
      {"recipe-selection", "Choosing and Running a Recipe",
       "Read before choosing an initial or follow-up recipe, selecting a target or recording a workload.",
       WithProduct(kRecipeSelection)},
      {"analysing-runs", "Analysing Runs", "Read before discovering, importing or analysing existing recordings.",
       WithProduct(kAnalysingRuns)},
      {"performance-investigation", "Performance Investigation Pathway",
       "Read before a multi-step performance investigation or optimization.", WithProduct(kPerformanceInvestigation)},
      {"jvm-guidance", "JVM Analysis Guide",
       "Read when a render session contains JVM data to interpret configuration, heap and garbage collection "
       "evidence.",
       WithProduct(kJVMGuidance)},
  };
  return resources;
}

// Takes both strings by value and moves them into the handler, which then owns what it serves and
// does not depend on the caller's variables, such as the loop-local URI in
// registerInstructionResources.
mcpproto::ResourceHandler staticTextResourceHandler(std::string uri, std::string text) {
  // The context and the string argument are ignored, because each handler is tied to one resource
  // and has a single answer. The captures are const inside the lambda, so every call copies them
  // into its result and the handler can be called any number of times.
  return [uri = std::move(uri), text = std::move(text)](const Context&, const std::string&)
             -> Result<std::vector<mcpproto::ResourceContents>> {
    // The outer braces make the vector and the inner ones its single element. The MIME type must
    // match the one given to AddResource below, or the listing and the content would disagree.
    return std::vector<mcpproto::ResourceContents>{{uri, "text/markdown", text}};
  };
}

// Adds the guides one by one and stops at the first error. Nothing here takes back those already
// added, so after a failure the caller should drop the server, as newServer does.
Error registerInstructionResources(mcpproto::Server& server) {
  for (const auto& r : InstructionResources()) {
    const std::string uri = kInstructionsURIPrefix + r.name;
    // An Error tests true when it holds a failure, and nullptr stands for success, so the branch
    // is entered only when the resource could not be added.
    if (Error err = server.AddResource({uri, r.name, r.title, r.description, "text/markdown"},
                                       staticTextResourceHandler(uri, r.text))) {
      return err;
    }
  }
  return nullptr;
}

}  // namespace lumetra::mcpserver
