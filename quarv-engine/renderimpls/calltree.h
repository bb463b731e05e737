#pragma once
// Call-tree files of the analyser (cr-collect-call-tree "1.0"): one nested
// JSON object per root, several roots one after another when the analysis
// was grouped. They are read and flattened without recursion, since the
// analyser writes chains of any depth, and loaded into a hidden call_tree
// table (call_tree_id, call_tree_parent_id, symbol_id) in id order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::renderimpls {

// The nodes of a call-tree document in one flat list: a node's children are
// positions in Nodes, in file order.
struct CorlithJSONCalltreeNode {
  int64_t ID = 0;
  int64_t SymbolID = 0;
  std::vector<size_t> Children;
};
struct CorlithJSONCalltree {
  std::vector<CorlithJSONCalltreeNode> Nodes;
  std::vector<size_t> Roots;  // positions in Nodes, in file order
};

struct CallTreeNode {
  int64_t ID = 0;
  int64_t ParentID = 0;
  int64_t SymbolID = 0;
  bool operator==(const CallTreeNode&) const = default;
};

// The document's roots; a zero-byte document is the single root (0, 0).
Result<CorlithJSONCalltree> parseCallTree(std::string_view text);
Result<CorlithJSONCalltree> readCallTree(const cdf::Component& component);
// Every node with its parent's id (-1 for a root), sorted by id; the ids must
// be exactly 0 .. n-1 over all roots together.
Result<std::vector<CallTreeNode>> flattenCallTree(const CorlithJSONCalltree& tree);

// Reads and flattens the component, registers the hidden call_tree entry
// (schema version `version`) for the run and loads the rows through the
// appender; returns the table name.
Result<std::string> loadCallTreeFile(render::Session& session, const run::RunID& run,
                                     const cdf::Component& component, const render::RendererIdentity& identity,
                                     const std::string& version);

}  // namespace lumetra::renderimpls
