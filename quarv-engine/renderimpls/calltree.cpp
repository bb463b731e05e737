/*
 * Turns call-tree text into rows of a session table in three stages. A SAX reader fills one flat
 * node list whose links are positions, a walk over an explicit stack turns those links into parent
 * ids and sorts the rows by id, and an appender writes them to the database. The stages hand over
 * by value and stop at the first error, so no manifest entry is registered unless parsing and
 * flattening have both succeeded. Several top-level objects in one text share the same tree, each
 * adding a root.
 */
#include "quarv-engine/renderimpls/calltree.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "quarv-engine/render/database.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

namespace {

// SAX reader of one top-level node object. Frames are kept on an explicit
// stack, so the depth of the document costs heap, never call stack.
class CallTreeReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit CallTreeReader(CorlithJSONCalltree& tree) : tree_(tree) {}

  bool null() override { return scalar(false, 0); }
  bool boolean(bool) override { return scalar(false, 0); }
  bool number_integer(number_integer_t v) override { return scalar(true, v); }
  // Non-negative integers arrive here rather than in number_integer. The range check comes before
  // the field is looked at, so 9223372036854775808 stops the read even under a key that is
  // otherwise ignored.
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return fail("call tree number out of range: " + std::to_string(v));
    return scalar(true, static_cast<int64_t>(v));
  }
  // An id written as 1.0 is refused instead of rounded; a float under any other key is passed
  // over.
  bool number_float(number_float_t, const string_t& text) override {
    if (isNodeField()) return fail("call tree field '" + key_ + "' is not an integer: " + text);
    return scalar(false, 0);
  }
  bool string(string_t&) override {
    if (isNodeField()) return fail("call tree field '" + key_ + "' is not an integer");
    return scalar(false, 0);
  }
  bool binary(binary_t&) override { return scalar(false, 0); }

  bool start_object(std::size_t) override {
    if (stack_.empty() || stack_.back().kind == Kind::Children) {
      // The position is taken before the node is added. Positions stay valid when Nodes
      // reallocates, which pointers or references kept in the frames would not.
      const size_t pos = tree_.Nodes.size();
      tree_.Nodes.emplace_back();
      if (stack_.empty())
        tree_.Roots.push_back(pos);
      else
        tree_.Nodes[stack_.back().node].Children.push_back(pos);
      stack_.push_back({Kind::Node, pos});
      // The new node starts with no pending key, so the "children" that led here can't be taken
      // for one of its own fields.
      key_.clear();
      return true;
    }
    if (stack_.back().kind == Kind::Node && key_ == "children") return fail("call tree field 'children' is not a list");
    stack_.push_back({Kind::Skip, 0});
    return true;
  }
  bool key(string_t& k) override {
    // Keys inside a skipped value are dropped, so {"id":3,"meta":{"id":7}} leaves the node's ID at
    // 3.
    if (stack_.back().kind == Kind::Node) key_ = k;
    return true;
  }
  bool end_object() override {
    // Each accepted start_object or start_array pushes exactly one frame, so one pop restores the
    // enclosing value whatever its kind.
    stack_.pop_back();
    key_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.empty()) return fail("call tree document is not an object");
    if (stack_.back().kind == Kind::Node && key_ == "children") {
      // The list frame carries the position of the node that owns it; start_object reads it to
      // attach each child.
      stack_.push_back({Kind::Children, stack_.back().node});
    } else if (stack_.back().kind == Kind::Children) {
      return fail("call tree child is not an object");
    } else {
      if (isNodeField()) return fail("call tree field '" + key_ + "' is not an integer");
      stack_.push_back({Kind::Skip, 0});
    }
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    key_.clear();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  Error error() const { return error_; }

 private:
  enum class Kind { Node, Children, Skip };
  struct Frame {
    Kind kind;
    size_t node;
  };

  bool isNodeField() const {
    return !stack_.empty() && stack_.back().kind == Kind::Node && (key_ == "id" || key_ == "symbol_id");
  }
  // Handles a value that is not a container. Under a node it is stored only for the two integer
  // fields, and the key is cleared afterwards because its value is complete.
  bool scalar(bool integral, int64_t v) {
    if (stack_.empty()) return fail("call tree document is not an object");
    if (stack_.back().kind == Kind::Children) return fail("call tree child is not an object");
    if (stack_.back().kind == Kind::Node) {
      if (key_ == "id" || key_ == "symbol_id") {
        if (!integral) return fail("call tree field '" + key_ + "' is not an integer");
        (key_ == "id" ? tree_.Nodes[stack_.back().node].ID : tree_.Nodes[stack_.back().node].SymbolID) = v;
      }
      key_.clear();
    }
    return true;
  }
  bool fail(std::string text) {
    // The first error is kept. Returning false makes the parser stop at once.
    if (!error_) error_ = errors::New(std::move(text));
    return false;
  }

  CorlithJSONCalltree& tree_;
  std::vector<Frame> stack_;
  std::string key_;
  Error error_;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that starts at `begin` (an object or list),
// found by counting brackets outside strings; npos when it does not close.
size_t valueEnd(std::string_view text, size_t begin) {
  // Bracket kinds are not told apart, so "{]" closes at 2 and is left for the parser to reject. In
  // {"a":"}"} the brace inside the string is not counted and the result is 9.
  int64_t depth = 0;
  bool in_string = false;
  for (size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<CorlithJSONCalltree> parseCallTree(std::string_view text) {
  CorlithJSONCalltree tree;
  if (text.empty()) {
    tree.Nodes.push_back({});
    tree.Roots.push_back(0);
    return tree;
  }
  size_t at = 0;
  bool any = false;
  while (true) {
    while (at < text.size() && isSpace(text[at])) ++at;
    // Trailing space after a value ends the loop, but text made of space alone still reaches the
    // parser, which reports it as an error.
    if (at == text.size() && any) break;
    // The last value (or a malformed rest) goes to the parser whole, which
    // reports what is wrong with it.
    size_t end = at < text.size() && text[at] == '{' ? valueEnd(text, at) : std::string_view::npos;
    if (end == std::string_view::npos) end = text.size();
    // A reader serves one value, while the tree outlives it, so positions carry on from one root
    // to the next.
    CallTreeReader reader(tree);
    // The parser refuses anything after a complete value, hence the slices: `{"id":0} {"id":1}` is
    // parsed as [0, 8) and then [9, 17).
    const bool ok = nlohmann::json::sax_parse(text.substr(at, end - at), &reader);
    if (!ok) return reader.error() ? reader.error() : errors::New("invalid call tree document");
    any = true;
    at = end;
  }
  return tree;
}

Result<CorlithJSONCalltree> readCallTree(const cdf::Component& component) {
  auto data = component.ReadAll();
  if (!data.ok()) return data.error();
  return parseCallTree(*data);
}

Result<std::vector<CallTreeNode>> flattenCallTree(const CorlithJSONCalltree& tree) {
  std::vector<CallTreeNode> out;
  out.reserve(tree.Nodes.size());
  struct Visit {
    size_t node;
    int64_t parent;
  };
  std::vector<Visit> stack;
  for (size_t root : tree.Roots) {
    stack.push_back({root, -1});
    while (!stack.empty()) {
      // Copied, since the pop and the pushes below would invalidate a reference into the stack.
      const Visit v = stack.back();
      stack.pop_back();
      const auto& node = tree.Nodes[v.node];
      out.push_back({node.ID, v.parent, node.SymbolID});
      // Pushed in reverse, so the children are visited in file order.
      for (auto it = node.Children.rbegin(); it != node.Children.rend(); ++it) stack.push_back({*it, node.ID});
    }
  }
  // Sorting first lets one pass find every bad id set: ids 0, 1, 1 fail at index 2, ids 0, 2 at
  // index 1, and a negative id at index 0.
  std::stable_sort(out.begin(), out.end(), [](const CallTreeNode& a, const CallTreeNode& b) { return a.ID < b.ID; });
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].ID != static_cast<int64_t>(i)) return errors::New("flattened call tree node ID must match array index");
  return out;
}

Result<std::string> loadCallTreeFile(render::Session& session, const run::RunID& run,
                                     const cdf::Component& component, const render::RendererIdentity& identity,
                                     const std::string& version) {
  auto tree = readCallTree(component);
  if (!tree.ok()) return tree.error();
  auto rows = flattenCallTree(*tree);
  if (!rows.ok()) return rows.error();
  // The rows hold all that is needed from here on, so the parsed tree is dropped before the load.
  tree = CorlithJSONCalltree{};
  // The manifest picks the table name, so the entry has to exist before the table can be created.
  const std::string table = session.Manifest().AddEntryHidden(
      render::NewManifestEntryInfo(cdf::ComponentType{"call_tree", version}, identity, {run}, false));
  if (Error err = execSQL(session, "CREATE TABLE " + sqlDoubleQuoteString(table) +
                                       " (call_tree_id INTEGER, call_tree_parent_id INTEGER, symbol_id INTEGER)"))
    return err;
  auto app = newSessionAppender(session, table);
  if (!app.ok()) return app.error();
  Error result;
  for (const auto& r : *rows) {
    if (Error err = (*app)->Append({r.ID, r.ParentID, r.SymbolID})) {
      result = err;
      break;
    }
  }
  // The appender is closed even after a failed append, and the append error then wins over the one
  // from closing.
  Error closed = (*app)->Close();
  if (result) return result;
  if (closed) return closed;
  return table;
}

}  // namespace lumetra::renderimpls
