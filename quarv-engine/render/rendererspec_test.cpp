/*
 * Checks the renderer graph, the error each renderer gets from it, and the merging of two error
 * lists. Cfg writes a configuration as JSON, Build parses it with ParseDependenciesFromConfig and
 * feeds NewRendererSpec, and Describe turns a resulting error into a short string to compare with
 * a table. Node numbers in the spec tests are positions in the configuration list, while the
 * Digraph tests pick their own integers.
 */
#include "quarv-engine/render/rendererspec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/render/test_util.h"

namespace lumetra::render {
namespace {

using testing::TextOf;

constexpr const char* kCycle = "engine.render.rendererspec.RENDERER_DEPENDENCY_CYCLE";

// A configuration whose dependencies name `tables` (through output
// references) and `renderers`.
RendererConfig Cfg(const std::string& name, std::optional<std::string> id, const std::vector<std::string>& tables = {},
                   const std::vector<std::string>& renderers = {}) {
  // Cfg("A", "a", {"x"}, {"y"}) gives
  // {"data_source":{"tables":{"in":[{"renderer_id":"x","output":"o"}]},"renderers":[{"renderer_id":"y"}]}}.
  std::string json = R"({"data_source":{)";
  if (!tables.empty()) {
    json += R"("tables":{"in":[)";
    for (size_t i = 0; i < tables.size(); ++i)
      json += (i ? "," : "") + std::string(R"({"renderer_id":")") + tables[i] + R"(","output":"o"})";
    json += "]}";
  }
  if (!renderers.empty()) {
    // The comma belongs only after a tables object; with no tables it would open the object and
    // the JSON would not parse.
    json += std::string(tables.empty() ? "" : ",") + R"("renderers":[)";
    for (size_t i = 0; i < renderers.size(); ++i)
      json += (i ? "," : "") + std::string(R"({"renderer_id":")") + renderers[i] + R"("})";
    json += "]";
  }
  json += "}}";
  return RendererConfig{name, std::move(id), json};
}

Result<RendererSpecResult> Build(const std::vector<RendererConfig>& configs) {
  std::vector<Dependencies> deps;
  for (const auto& c : configs) {
    auto d = ParseDependenciesFromConfig(c.ConfigJSON);
    EXPECT_TRUE(d.ok()) << TextOf(d.error());
    // A failed parse still adds an empty entry, so deps keeps one element per configuration and
    // the positions go on matching.
    deps.push_back(d.ok() ? *d : Dependencies{});
  }
  return NewRendererSpec(configs, deps);
}

// "cycle:<text>" for a cycle message, else the error's text, "" for none.
std::string Describe(const Error& err) {
  if (!err) return "";
  if (auto m = message::IsMessage(err); m && m->Code() == kCycle) {
    EXPECT_EQ(m->GetMetadata().count("type"), 1u);
    EXPECT_EQ(m->GetMetadata().count("id"), 1u);
    return "cycle:" + m->GetMetadata().at("cycle");
  }
  return err->Text();
}

TEST(RendererSpec, ErrorsPerRenderer) {
  // Both members of a cycle expect the same text, starting at the lower index (A at 0) and not at
  // the renderer that holds the error.
  const std::string ab = "cycle:A (id: `a`) -> B (id: `b`) -> A (id: `a`)";
  struct Case {
    std::string name;
    std::vector<RendererConfig> configs;
    std::vector<std::string> want;
  };
  // Each want list has one string per configuration. In "mutual", C depends on a cycle without
  // being on it and gets no error. In "unknown in both", one unknown ID from tables and one from
  // renderers are joined by a newline, while "first unknown kept" drops z because x precedes it in
  // the same group. In "cycle and unknown", A keeps its unknown-ID error, yet B's cycle text still
  // runs through A.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"independent", {Cfg("A", std::nullopt), Cfg("B", std::nullopt)}, {"", ""}},
      {"chain", {Cfg("A", "a"), Cfg("B", "b", {"a"}), Cfg("C", "c", {}, {"b", "a"})}, {"", "", ""}},
      {"mutual", {Cfg("A", "a", {"b"}), Cfg("B", "b", {}, {"a"}), Cfg("C", "c", {"a"})},
       {ab, "cycle:A (id: `a`) -> B (id: `b`) -> A (id: `a`)", ""}},
      {"self", {Cfg("A", "a", {}, {"a"})}, {"cycle:A (id: `a`) -> A (id: `a`)"}},
      {"unknown in tables", {Cfg("A", "a", {"x"})}, {"unknown renderer ID x"}},
      {"unknown in renderers", {Cfg("A", "a", {}, {"y"})}, {"unknown renderer ID y"}},
      {"unknown in both", {Cfg("A", "a", {"x"}, {"y"})}, {"unknown renderer ID x\nunknown renderer ID y"}},
      {"first unknown kept", {Cfg("A", "a", {"x", "z"})}, {"unknown renderer ID x"}},
      {"cycle and unknown", {Cfg("A", "a", {"b"}, {"x"}), Cfg("B", "b", {"a"})},
       {"unknown renderer ID x", "cycle:A (id: `a`) -> B (id: `b`) -> A (id: `a`)"}},
      {"two cycles",
       {Cfg("A", "a", {"b"}), Cfg("B", "b", {"a"}), Cfg("C", "c", {"d"}), Cfg("D", "d", {"c"})},
       {ab, ab, "cycle:C (id: `c`) -> D (id: `d`) -> C (id: `c`)", "cycle:C (id: `c`) -> D (id: `d`) -> C (id: `c`)"}},
      {"no id cannot be named", {Cfg("A", std::nullopt), Cfg("B", "b", {"undefined"})},
       {"", "unknown renderer ID undefined"}},
  };
  for (const auto& c : cases) {
    auto spec = Build(c.configs);
    ASSERT_TRUE(spec.ok()) << c.name << ": " << TextOf(spec.error());
    ASSERT_EQ(spec->Errors.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(Describe(spec->Errors[i]), c.want[i]) << c.name << " #" << i;
    EXPECT_EQ(spec->Spec.Configs.size(), c.configs.size());
    EXPECT_EQ(spec->Spec.Dependencies.size(), c.configs.size());
    EXPECT_EQ(spec->Spec.Graph.IsEmpty(), c.configs.empty()) << c.name;
  }
}

TEST(RendererSpec, CycleMessageCarriesRendererAndCycle) {
  auto spec = Build({Cfg("A", "a", {"b"}), Cfg("B", "b", {"a"})});
  ASSERT_TRUE(spec.ok());
  auto m = message::IsMessage(spec->Errors[1]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetMetadata().at("type"), "B");
  EXPECT_EQ(m->GetMetadata().at("id"), "b");
  EXPECT_TRUE(errors::Is(spec->Errors[0], message::New(kCycle)));
}

TEST(RendererSpec, ARendererNamedTwiceGivesOneEdge) {
  // B names a three times, twice in tables and once in renderers. The edge runs from the
  // dependency to the dependent, 0 -> 1, which leaves A as the only root.
  auto spec = Build({Cfg("A", "a"), Cfg("B", "b", {"a", "a"}, {"a"})});
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->Spec.Graph.getDirectChildren(0), (NodeSet{1}));
  EXPECT_EQ(spec->Spec.Graph.GetRoots(), (NodeSet{0}));
}

TEST(Digraph, Operations) {
  EXPECT_EQ(TextOf(Digraph::NewDigraph({0, 1}, {{0, {2}}}).error()), "node 0 has an unknown successor 2");
  // Successor entries of nodes outside the graph are not examined.
  EXPECT_TRUE(Digraph::NewDigraph({0}, {{5, {6}}}).ok());

  // 0 -> 1 -> 2 -> 1, 3 alone.
  auto g = Digraph::NewDigraph({0, 1, 2, 3}, {{0, {1}}, {1, {2}}, {2, {1}}});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->GetRoots(), (NodeSet{0, 3}));
  EXPECT_EQ(g->getAllChildren(0), (NodeSet{1, 2}));
  EXPECT_EQ(g->getAllChildren(1), (NodeSet{1, 2}));
  EXPECT_EQ(g->getAllChildren(3), NodeSet{});
  EXPECT_EQ(*g->GetDirectParents(1), (NodeSet{0, 2}));
  EXPECT_EQ(TextOf(g->GetDirectParents(9).error()), "the node `9` does not exist in this graph");
  auto [found, cycle] = g->ContainsCycle();
  EXPECT_TRUE(found);
  // Node 0 leads into the cycle but is not on it, so it must not appear in the list.
  EXPECT_EQ(cycle, (std::vector<NodeID>{1, 2, 1}));
  EXPECT_FALSE(g->findCycle(3).first);

  auto without = g->RemoveAllNodes({2});
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->NodeExists(2));
  EXPECT_EQ(without->getDirectChildren(1), NodeSet{});
  EXPECT_FALSE(without->ContainsCycle().first);
  EXPECT_TRUE(g->NodeExists(2));  // the receiver is unchanged
  EXPECT_TRUE(g->ContainsCycle().first);
  EXPECT_EQ(TextOf(g->RemoveAllNodes({7}).error()), "the node `7` does not exist in this graph");
  EXPECT_FALSE(Digraph().ContainsCycle().first);
}

TEST(Digraph, DiamondsAreSearchedOnce) {
  // 60 layers of two nodes, each node leading to both of the next layer:
  // 2^60 paths, which a search that forgets finished nodes never ends.
  NodeSet nodes;
  std::map<NodeID, NodeSet> succ;
  for (int layer = 0; layer < 60; ++layer) {
    for (int k = 0; k < 2; ++k) {
      nodes.insert(layer * 2 + k);
      // Nodes 0 and 1 both lead to 2 and 3. The last layer gets no successors, since 120 and 121
      // are not nodes and NewDigraph would refuse them.
      if (layer < 59) succ[layer * 2 + k] = {(layer + 1) * 2, (layer + 1) * 2 + 1};
    }
  }
  auto g = Digraph::NewDigraph(nodes, succ);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->ContainsCycle().first);
}

TEST(RendererSpec, LongChainsAndCyclesNeedNoDeepStack) {
  constexpr int kN = 10000;
  std::vector<RendererConfig> chain;
  std::vector<Dependencies> deps;
  for (int i = 0; i < kN; ++i) {
    // Each renderer depends on the one before it, giving a single path of 10000 nodes from r0. All
    // share the name R, so only the IDs tell them apart in the cycle text.
    chain.push_back(i == 0 ? Cfg("R", "r0") : Cfg("R", "r" + std::to_string(i), {}, {"r" + std::to_string(i - 1)}));
    deps.push_back(*ParseDependenciesFromConfig(chain.back().ConfigJSON));
  }
  auto spec = NewRendererSpec(chain, deps);
  ASSERT_TRUE(spec.ok());
  for (const auto& e : spec->Errors) ASSERT_EQ(e, nullptr);

  // Closing the chain into one cycle.
  chain[0] = Cfg("R", "r0", {}, {"r" + std::to_string(kN - 1)});
  // The dependencies were parsed before chain[0] changed, so its entry has to be parsed again to
  // carry the new edge.
  deps[0] = *ParseDependenciesFromConfig(chain[0].ConfigJSON);
  spec = NewRendererSpec(chain, deps);
  ASSERT_TRUE(spec.ok());
  for (const auto& e : spec->Errors) ASSERT_TRUE(errors::Is(e, message::New(kCycle)));
  const std::string text = message::IsMessage(spec->Errors[5])->GetMetadata().at("cycle");
  EXPECT_EQ(text.rfind("R (id: `r0`) -> R (id: `r1`) -> ", 0), 0u) << text.substr(0, 200);
  // The cycle list has 10001 entries, as r0 stands at both ends. The text keeps 16 at each end and
  // gives the rest as a count: 10001 - 32 = 9969.
  EXPECT_NE(text.find(" -> ... (" + std::to_string(kN + 1 - 2 * 16) + " more) -> "), std::string::npos);
  const std::string tail = "R (id: `r9999`) -> R (id: `r0`)";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(RendererSpec, MergeKeepsTheFirstError) {
  Error a = errors::New("a"), b = errors::New("b");
  // The result is as long as the longer list. Position 0 takes b because the first list is null
  // there, position 2 is null in both, and position 3 lies past the end of the first list.
  auto m = merge({nullptr, a, nullptr}, {b, b, nullptr, b});
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], b);
  EXPECT_EQ(m[1], a);
  EXPECT_EQ(m[2], nullptr);
  EXPECT_EQ(m[3], b);
}

}  // namespace
}  // namespace lumetra::render
