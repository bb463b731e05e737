/*
 * Turns the renderer configurations of a request and their dependencies into a directed graph.
 * Nodes are positions in the configuration list, and an edge runs from a renderer to one that
 * needs it. NewRendererSpec adds the edges, has the graph validated, then takes out one cycle
 * after another from a copy until none is left. Unknown references and cycles become errors at the
 * index of the renderer concerned, while a failed graph operation fails the whole call. The
 * returned graph still contains its cycles, so a caller must look at the errors before walking it.
 */
#include "quarv-engine/render/rendererspec.h"

#include <algorithm>

#include "quarv-engine/message/message.h"

namespace lumetra::render {

namespace {
constexpr const char* kCycleKey = "engine.render.rendererspec.RENDERER_DEPENDENCY_CYCLE";
}

Error nodeNotExistError(NodeID n) {
  return errors::New("the node `" + std::to_string(n) + "` does not exist in this graph");
}

// Looks at the edges of known nodes only: an entry whose key is not in `nodes` passes, which is
// why GetRoots and GetDirectParents test the key again.
Error validateNodesAndSuccessors(const NodeSet& nodes, const std::map<NodeID, NodeSet>& successors) {
  for (NodeID n : nodes) {
    auto it = successors.find(n);
    if (it == successors.end()) continue;
    for (NodeID s : it->second)
      if (!nodes.contains(s))
        return errors::New("node " + std::to_string(n) + " has an unknown successor " + std::to_string(s));
  }
  return nullptr;
}

std::map<NodeID, NodeSet> cloneSuccessors(const std::map<NodeID, NodeSet>& successors) { return successors; }

Result<Digraph> Digraph::NewDigraph(NodeSet nodes, std::map<NodeID, NodeSet> successors) {
  if (auto err = validateNodesAndSuccessors(nodes, successors)) return err;
  Digraph g;
  g.nodes_ = std::move(nodes);
  g.successors_ = std::move(successors);
  return g;
}

// Starts with all nodes and strikes out those that are a successor of some node. With 0 -> 1 -> 2
// this leaves {0}; with 0 -> 1 -> 0 nothing is left.
NodeSet Digraph::GetRoots() const {
  NodeSet roots = nodes_;
  for (const auto& [n, succ] : successors_) {
    if (!nodes_.contains(n)) continue;
    for (NodeID s : succ) roots.erase(s);
  }
  return roots;
}

NodeSet Digraph::getDirectChildren(NodeID n) const {
  auto it = successors_.find(n);
  return it == successors_.end() ? NodeSet{} : it->second;
}

// `seen` is both the result and the guard that ends the walk on a cycle. The start node is in the
// result only when a path leads back to it: for 0 -> 1 -> 0, starting at 0 gives {0, 1}.
NodeSet Digraph::getAllChildren(NodeID n) const {
  NodeSet seen;
  std::vector<NodeID> stack{n};
  while (!stack.empty()) {
    NodeID cur = stack.back();
    stack.pop_back();
    auto it = successors_.find(cur);
    if (it == successors_.end()) continue;
    for (NodeID s : it->second)
      if (seen.insert(s).second) stack.push_back(s);
  }
  return seen;
}

Result<NodeSet> Digraph::GetDirectParents(NodeID n) const {
  if (!NodeExists(n)) return nodeNotExistError(n);
  NodeSet parents;
  for (const auto& [p, succ] : successors_)
    if (nodes_.contains(p) && succ.contains(n)) parents.insert(p);
  return parents;
}

Result<Digraph> Digraph::RemoveAllNodes(const NodeSet& remove) const {
  for (NodeID n : remove)
    if (!NodeExists(n)) return nodeNotExistError(n);
  NodeSet nodes = nodes_;
  auto successors = cloneSuccessors(successors_);
  // One pass over the edges instead of a parent search per removed node: a
  // removed cycle may be as long as the request.
  for (NodeID n : remove) {
    nodes.erase(n);
    successors.erase(n);
  }
  // Edges into the removed nodes have to go as well, or NewDigraph would refuse the graph for an
  // unknown successor.
  for (auto& [p, succ] : successors)
    std::erase_if(succ, [&](NodeID s) { return remove.contains(s); });
  return NewDigraph(std::move(nodes), std::move(successors));
}

// Depth-first search with its own stack, so a long dependency chain does not deepen the call
// stack. The cycle is given with its first node repeated at the end and without the path leading
// to it: for 0 -> 1 -> 2 -> 1, starting at 0, the child 1 is found at path position 1 and the
// result is 1, 2, 1.
std::pair<bool, std::vector<NodeID>> Digraph::findCycleFrom(NodeID start, NodeSet& done) const {
  if (done.contains(start)) return {false, {}};
  struct Frame {
    NodeID node;
    std::vector<NodeID> next;
    size_t pos = 0;
  };
  std::vector<Frame> stack;
  std::map<NodeID, size_t> on_path;  // node -> its position on the path
  auto push = [&](NodeID n) {
    on_path[n] = stack.size();
    auto children = getDirectChildren(n);
    stack.push_back(Frame{n, std::vector<NodeID>(children.begin(), children.end())});
  };
  push(start);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.pos < f.next.size()) {
      // The position moves on before push, because push may reallocate the stack and leave `f`
      // dangling; on return to this frame the search goes on with the next child.
      NodeID s = f.next[f.pos++];
      auto hit = on_path.find(s);
      if (hit != on_path.end()) {
        std::vector<NodeID> cycle;
        for (size_t i = hit->second; i < stack.size(); ++i) cycle.push_back(stack[i].node);
        cycle.push_back(s);
        return {true, cycle};
      }
      if (!done.contains(s)) push(s);
      continue;
    }
    // A node is done once its last child has been handled, and it leaves the path then, so a
    // second route to it is not mistaken for a cycle.
    done.insert(f.node);
    on_path.erase(f.node);
    stack.pop_back();
  }
  return {false, {}};
}

std::pair<bool, std::vector<NodeID>> Digraph::findCycle(NodeID start) const {
  NodeSet done;
  return findCycleFrom(start, done);
}

std::pair<bool, std::vector<NodeID>> Digraph::ContainsCycle() const {
  if (IsEmpty()) return {false, {}};
  // A node whose search ended without a cycle reaches none, so it is not
  // searched again, neither from another root nor from the nodes no root
  // reaches.
  NodeSet done;
  for (NodeID root : GetRoots()) {
    auto found = findCycleFrom(root, done);
    if (found.first) return found;
  }
  // A closed ring such as 0 -> 1 -> 0 has no root, so the loop above never enters it and this one
  // finds it.
  for (NodeID n : nodes_) {
    if (done.contains(n)) continue;
    auto found = findCycleFrom(n, done);
    if (found.first) return found;
  }
  return {false, {}};
}

// When an identifier occurs twice, emplace keeps the first position, the same answer that
// rendererIndexFromID gives by scanning. Configurations without an identifier are left out and
// cannot be referred to.
std::map<std::string, int> IndexRendererIDs(const std::vector<RendererConfig>& configs) {
  std::map<std::string, int> out;
  for (size_t i = 0; i < configs.size(); ++i)
    if (configs[i].ID) out.emplace(*configs[i].ID, static_cast<int>(i));
  return out;
}

int RendererSpec::IndexOf(const std::string& id) const {
  auto it = IndexByID.find(id);
  return it == IndexByID.end() ? -1 : it->second;
}

int rendererIndexFromID(const std::vector<RendererConfig>& configs, const std::string& id) {
  for (size_t i = 0; i < configs.size(); ++i)
    if (configs[i].ID && *configs[i].ID == id) return static_cast<int>(i);
  return -1;
}

namespace {

// Configurations by identifier: a request may hold many renderers.
using IDIndex = std::map<std::string, int>;

// The edge starts at the renderer referred to: when renderer 2 depends on the identifier at
// position 0, 2 is added to the successors of 0. Naming the same dependency twice adds one edge.
Error addSuccessor(const IDIndex& configs, std::map<NodeID, NodeSet>& successors, NodeID i, const std::string& id) {
  auto it = configs.find(id);
  const int from = it == configs.end() ? -1 : it->second;
  if (from < 0) return errors::New("unknown renderer ID " + id);
  successors[from].insert(i);
  return nullptr;
}

Error addSuccessorFromTableDependencies(const IDIndex& configs,
                                        std::map<NodeID, NodeSet>& successors, NodeID i, const Dependencies& deps) {
  if (!deps.Tables) return nullptr;
  // An unknown identifier does not stop the loop, so the edges of the valid references are still
  // added and cycles through them are found; the first error is the one reported.
  Error first;
  for (const auto& [input, sources] : *deps.Tables) {
    for (const auto& source : sources) {
      const auto* out = dynamic_cast<const OutputTableRef*>(source.get());
      if (out == nullptr) continue;
      auto err = addSuccessor(configs, successors, i, out->RendererID);
      if (err && !first) first = err;
    }
  }
  return first;
}

Error addSuccessorsFromRendererDependencies(const IDIndex& configs,
                                            std::map<NodeID, NodeSet>& successors, NodeID i,
                                            const Dependencies& deps) {
  if (!deps.Renderers) return nullptr;
  Error first;
  for (const auto& dep : *deps.Renderers) {
    auto err = addSuccessor(configs, successors, i, dep.RendererID);
    if (err && !first) first = err;
  }
  return first;
}

Error addSuccessorsFromDependencies(const IDIndex& configs,
                                    std::map<NodeID, NodeSet>& successors, NodeID i, const Dependencies& deps) {
  Error tables = addSuccessorFromTableDependencies(configs, successors, i, deps);
  Error renderers = addSuccessorsFromRendererDependencies(configs, successors, i, deps);
  return errors::Join({tables, renderers});
}

std::string NodeText(const RendererConfig& c) { return c.Name + " (id: `" + c.GetDisplayID() + "`)"; }

// Every renderer of a cycle carries its text, so a long cycle shows its
// first and last renderers and the number left out between them.
constexpr size_t kCycleTextEnds = 16;

std::string CycleText(const std::vector<NodeID>& cycle, const std::vector<RendererConfig>& configs) {
  std::string text;
  // The limit is 40 entries, counting the repeated first node, so a shortened text leaves out at
  // least 9.
  const bool abbreviate = cycle.size() > 2 * kCycleTextEnds + 8;
  for (size_t k = 0; k < cycle.size(); ++k) {
    if (abbreviate && k == kCycleTextEnds) {
      text += " -> ... (" + std::to_string(cycle.size() - 2 * kCycleTextEnds) + " more)";
      // Jumps to just before the last 16 entries, as the loop still adds one. With 41 entries, 0
      // to 15 are written, k becomes 24, and the text resumes at 25 after "(9 more)".
      k = cycle.size() - kCycleTextEnds - 1;
      continue;
    }
    if (k > 0) text += " -> ";
    text += NodeText(configs.at(static_cast<size_t>(cycle[k])));
  }
  return text;
}

}  // namespace

// Works on a copy and removes at least one node per round, so the loop ends. A renderer that
// merely depends on a cycle gets no error here, and one with an error of its own keeps that but is
// still named in the cycle text.
Result<std::vector<Error>> propagateCycleErrs(const Digraph& graph, const std::vector<RendererConfig>& configs,
                                              const std::vector<Error>& errs) {
  std::vector<Error> out(errs.size());
  Digraph g = graph;
  while (true) {
    auto [found, cycle] = g.ContainsCycle();
    if (!found) break;
    const std::string text = CycleText(cycle, configs);
    NodeSet on_cycle(cycle.begin(), cycle.end());
    for (NodeID n : cycle) {
      const auto idx = static_cast<size_t>(n);
      if (idx < errs.size() && errs[idx]) continue;
      // The first node comes up again at the end of `cycle`; the test on `out` keeps its error
      // from being built twice.
      if (idx < out.size() && !out[idx])
        out[idx] = message::WithMetadata(message::New(kCycleKey), {{"cycle", text},
                                                                   {"type", configs[idx].Name},
                                                                   {"id", configs[idx].GetDisplayID()}});
    }
    auto next = g.RemoveAllNodes(on_cycle);
    if (!next.ok()) return next.error();
    g = std::move(next).value();
  }
  return out;
}

std::vector<Error> merge(const std::vector<Error>& a, const std::vector<Error>& b) {
  std::vector<Error> out(std::max(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    if (i < a.size() && a[i])
      out[i] = a[i];
    else if (i < b.size())
      out[i] = b[i];
  }
  return out;
}

Result<RendererSpecResult> NewRendererSpec(const std::vector<RendererConfig>& configs,
                                           const std::vector<Dependencies>& dependencies) {
  const size_t n = configs.size();
  NodeSet nodes;
  for (size_t i = 0; i < n; ++i) nodes.insert(static_cast<NodeID>(i));
  std::vector<Error> errs(n);
  std::map<NodeID, NodeSet> successors;
  const IDIndex index = IndexRendererIDs(configs);
  for (size_t i = 0; i < n; ++i) {
    // `dependencies` may be shorter than `configs`; the renderers beyond its end count as having
    // none, and the resize below gives them empty entries.
    if (i < dependencies.size())
      errs[i] = addSuccessorsFromDependencies(index, successors, static_cast<NodeID>(i), dependencies[i]);
  }
  auto graph = Digraph::NewDigraph(std::move(nodes), std::move(successors));
  if (!graph.ok()) return graph.error();
  auto cycles = propagateCycleErrs(*graph, configs, errs);
  if (!cycles.ok()) return cycles.error();
  RendererSpecResult out;
  out.Spec.Graph = std::move(graph).value();
  out.Spec.Configs = configs;
  out.Spec.Dependencies = dependencies;
  out.Spec.Dependencies.resize(n);
  out.Spec.IndexByID = index;
  out.Errors = merge(errs, *cycles);
  return out;
}

}  // namespace lumetra::render
