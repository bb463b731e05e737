#pragma once
// The renderer specification of a render request: its configurations, their
// parsed dependencies and the graph of which renderer depends on which,
// used to give each renderer its unknown-identifier or cycle error. The
// walks over the graph keep their own stacks: a request may hold any number
// of renderers in one chain.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/datasource.h"
#include "quarv-engine/render/renderer.h"

namespace lumetra::render {

using NodeID = int;
using NodeSet = std::set<NodeID>;

// A directed graph over integer nodes. An edge p -> c of a renderer graph
// means that c depends on p.
class Digraph {
 public:
  Digraph() = default;
  // Fails with "node <n> has an unknown successor <s>" when a node's
  // successor is not a node.
  static Result<Digraph> NewDigraph(NodeSet nodes, std::map<NodeID, NodeSet> successors);

  bool NodeExists(NodeID n) const { return nodes_.contains(n); }
  bool IsEmpty() const { return nodes_.empty(); }
  const NodeSet& Nodes() const { return nodes_; }
  // The nodes that are nobody's successor.
  NodeSet GetRoots() const;
  NodeSet getDirectChildren(NodeID n) const;
  // Every node reachable by one or more edges; `n` itself only when it lies
  // on a cycle.
  NodeSet getAllChildren(NodeID n) const;
  Result<NodeSet> GetDirectParents(NodeID n) const;
  // A new graph without those nodes and their edges.
  Result<Digraph> RemoveAllNodes(const NodeSet& remove) const;
  // Whether there is a cycle, and one: a list that starts and ends with the
  // same node, each node after the first being a successor of the one before.
  std::pair<bool, std::vector<NodeID>> ContainsCycle() const;
  std::pair<bool, std::vector<NodeID>> findCycle(NodeID start) const;

 private:
  // As findCycle; nodes in `done` are known to reach no cycle and are
  // skipped, and the nodes fully searched are added to it.
  std::pair<bool, std::vector<NodeID>> findCycleFrom(NodeID start, NodeSet& done) const;

  NodeSet nodes_;
  std::map<NodeID, NodeSet> successors_;
};

Error validateNodesAndSuccessors(const NodeSet& nodes, const std::map<NodeID, NodeSet>& successors);
std::map<NodeID, NodeSet> cloneSuccessors(const std::map<NodeID, NodeSet>& successors);
Error nodeNotExistError(NodeID n);

struct RendererSpec {
  Digraph Graph;
  std::vector<RendererConfig> Configs;
  std::vector<render::Dependencies> Dependencies;
  // Identifier to the index of the first configuration that has it.
  std::map<std::string, int> IndexByID;

  // The index of the first configuration with that identifier, or -1.
  int IndexOf(const std::string& id) const;
};

std::map<std::string, int> IndexRendererIDs(const std::vector<RendererConfig>& configs);

struct RendererSpecResult {
  RendererSpec Spec;
  // One entry per configuration; null where the renderer has no problem.
  std::vector<Error> Errors;
};

// Builds the renderer graph; a failure of the whole build (which well-formed
// input cannot cause) is returned as the error.
Result<RendererSpecResult> NewRendererSpec(const std::vector<RendererConfig>& configs,
                                           const std::vector<Dependencies>& dependencies);

// The index of the first configuration with that identifier, or -1.
int rendererIndexFromID(const std::vector<RendererConfig>& configs, const std::string& id);

// Gives the renderers on each cycle of the graph the cycle error, unless
// they already have an error in `errs`.
Result<std::vector<Error>> propagateCycleErrs(const Digraph& graph, const std::vector<RendererConfig>& configs,
                                              const std::vector<Error>& errs);

// Per position, the entry of `a` when present, else that of `b`.
std::vector<Error> merge(const std::vector<Error>& a, const std::vector<Error>& b);

}  // namespace lumetra::render
