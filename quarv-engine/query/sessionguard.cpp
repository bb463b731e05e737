#include "quarv-engine/query/sessionguard.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/serializer/serializer.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/parsed_data/alter_info.hpp"
#include "duckdb/parser/parsed_data/create_info.hpp"
#include "duckdb/parser/parsed_data/create_type_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/parser/parsed_data/load_info.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/qualified_name.hpp"
#include "duckdb/parser/statement/alter_statement.hpp"
#include "duckdb/parser/statement/call_statement.hpp"
#include "duckdb/parser/statement/copy_statement.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "duckdb/parser/statement/delete_statement.hpp"
#include "duckdb/parser/statement/drop_statement.hpp"
#include "duckdb/parser/statement/explain_statement.hpp"
#include "duckdb/parser/statement/insert_statement.hpp"
#include "duckdb/parser/statement/load_statement.hpp"
#include "duckdb/parser/statement/merge_into_statement.hpp"
#include "duckdb/parser/statement/multi_statement.hpp"
#include "duckdb/parser/statement/pragma_statement.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/statement/set_statement.hpp"
#include "duckdb/parser/statement/update_statement.hpp"
#include "duckdb/parser/statement/vacuum_statement.hpp"
#include "quarv-engine/message/message.h"
#include "quarv-engine/query/sessionguard_kinds.h"
#include "quarv-engine/render/sessionid/sessionid.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::query {

namespace {

const char* const kRefused = "session query refused: ";
const char* const kOwnSchemaOnly = "a render session works only in its own schema";
const char* const kSharedConfig = "it changes the database that the render sessions of the same runs share";


Error Refused(const std::string& why) { return errors::New(why); }
Error NotAllowed(const std::string& what, const std::string& why) {
  return Refused(what + " is not allowed in a render session's queries: " + why);
}

Error TooLong(size_t size) {
  return message::WithMetadata(message::New("engine.render.session_query.QUERY_TOO_LONG"),
                               {{"sizeBytes", std::to_string(size)},
                                {"limitBytes", std::to_string(kMaxSessionQueryBytes)}});
}
Error TooDeep(const std::string& limit, Error cause) {
  return message::WithCause(
      message::WithMetadata(message::New("engine.render.session_query.QUERY_TOO_DEEP"), {{"limit", limit}}),
      std::move(cause));
}

Error TooComplex(const std::string& limit, const std::string& what) {
  return message::WithMetadata(message::New("engine.render.session_query.QUERY_TOO_COMPLEX"),
                               {{"limit", limit}, {"what", what}});
}

// The form of every session's schema: its session's ID.
bool SessionSchemaForm(const std::string& lower) { return render::SessionIDForm(lower); }

// ---- what the names name ----

// Functions that read tables or run SQL given as text (which no check of
// the statement sees), act on the whole instance, or list the objects and
// definitions of every session of the instance.
const std::set<std::string>& RefusedFunctions() {
  static const std::set<std::string> names = {
      "query", "query_table", "json_execute_serialized_sql", "json_deserialize_sql", "checkpoint",
      "force_checkpoint", "enable_logging", "disable_logging", "truncate_duckdb_logs", "enable_profiling",
      "disable_profiling", "arrow_scan", "arrow_scan_dumb", "duckdb_tables", "duckdb_columns", "duckdb_views",
      "duckdb_indexes", "duckdb_sequences", "duckdb_constraints", "duckdb_dependencies", "duckdb_functions",
      "duckdb_types", "duckdb_schemas", "duckdb_secrets", "duckdb_secret_types", "which_secret", "duckdb_logs",
      "duckdb_log_contexts", "duckdb_prepared_statements", "duckdb_temporary_files",
      "duckdb_external_file_cache", "sql_auto_complete", "pragma_show_tables_expanded", "pg_get_viewdef",
      "pg_get_constraintdef", "pg_get_expr", "obj_description", "col_description", "shobj_description",
      "getenv", "sqlsmith", "fuzzyduck", "set_variable",
      // SQL given as text, parsed or bound: the plan of a query names the
      // columns and types of whatever it reads.
      "json_serialize_plan", "json_serialize_sql", "check_peg_parser",
      // The instance's log, which every session shares.
      "write_log", "duckdb_logs_parsed",
      // The instance's extensions, listed from a folder of the daemon's
      // home.
      "duckdb_extensions"};
  return names;
}

// The catalogue views of the instance that list every session's objects;
// unqualified names reach them through the search path.
const std::set<std::string>& ListingViews() {
  static const std::set<std::string> names = {
      "duckdb_columns", "duckdb_constraints", "duckdb_databases", "duckdb_indexes", "duckdb_schemas",
      "duckdb_tables", "duckdb_types", "duckdb_views", "duckdb_logs", "pragma_database_list", "sqlite_master",
      "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema", "pg_am", "pg_attrdef", "pg_attribute",
      "pg_class", "pg_constraint", "pg_database", "pg_depend", "pg_description", "pg_enum", "pg_index",
      "pg_indexes", "pg_namespace", "pg_prepared_statements", "pg_proc", "pg_sequence", "pg_sequences",
      "pg_settings", "pg_tables", "pg_tablespace", "pg_type", "pg_views",
      // SHOW ALL TABLES
      "__show_tables_expanded"};
  return names;
}

// Functions (and read-only pragmas) whose string arguments name a table,
// view or sequence; each such argument must be a constant that names one
// of the session's own.
const std::set<std::string>& NamesInText() {
  static const std::set<std::string> names = {"nextval",     "currval",      "pragma_table_info",
                                              "pragma_storage_info", "pragma_show", "table_info",
                                              "storage_info", "show",         "duckdb_table_sample"};
  return names;
}

// Functions that change the database (or read what another statement of
// the same transaction changed). Where DuckDB evaluates an expression while
// it binds the statement (the arguments of table functions, COPY's path and
// options), the change happens outside what DuckDB counts as the
// statement's writes, and its commit fails with the change half made; a
// macro's body may be expanded into such a place.
const std::set<std::string>& BindTimeRefused() {
  static const std::set<std::string> names = {"nextval", "setval", "currval"};
  return names;
}

// The tags of the parts of a statement that DuckDB evaluates while binding
// it, or that a later statement may expand there.
const std::set<std::string>& BindTimeTags() {
  static const std::set<std::string> tags = {"call", "copy_path", "copy_option", "macro"};
  return tags;
}

const std::set<std::string>& ReadOnlyPragmas() {
  static const std::set<std::string> names = {"collations", "database_list", "database_size", "functions",
                                              "metadata_info", "platform", "show", "show_databases", "show_tables",
                                              "storage_info", "table_info", "user_agent", "version"};
  return names;
}

// ---- the serialized form ----

// The string properties the checks read; the serialization's other
// strings are not kept.
constexpr const char* kKeptKeys[] = {"function_name", "catalog",     "schema",       "table_name", "catalog_name",
                                     "schema_name",   "owner_schema", "name",        "table",      "view_name",
                                     "index_name",    "user_type_name", "value",     "alias"};
constexpr size_t kKeptKeyCount = sizeof(kKeptKeys) / sizeof(kKeptKeys[0]);

// The index of `key` in kKeptKeys, or kKeptKeyCount.
size_t KeptKey(const char* key) {
  for (size_t i = 0; i < kKeptKeyCount; ++i) {
    if (std::strcmp(kKeptKeys[i], key) == 0) return i;
  }
  return kKeptKeyCount;
}

// One object of a statement's serialized form: where it hangs and under
// which property of its parent. Its kept strings are the entries from
// `first` up to the next object's `first` (once the collection is done).
struct Node {
  int32_t parent;     // index of the enclosing object, -1 at the top
  uint32_t first;     // its first entry
  const char* tag;    // the property of the parent that holds it (DuckDB's literal)
  uint16_t flags;     // the NodeFlag values that its properties have
  uint8_t type;       // its "type", when one the checks ask about (NodeType)
  uint8_t cls;        // its "class" (an expression's), when one the checks ask about (NodeClass)
};
static_assert(sizeof(Node) == 24);

enum NodeFlag : uint16_t {
  kVarchar = 1,      // "id": the type VARCHAR
  kExpression = 2,   // it has a "class": it is an expression
  kGenerated = 4,    // "category": a generated column
};

// The values of "type" the checks ask about (table references, query nodes).
enum NodeType : uint8_t {
  kOtherType = 0,
  kTableFunction,
  kSelectNode,
  kSetOperationNode,
  kExpressionList,
  kSubqueryRef,
  kJoinRef,
  kShowRef,
};

// The values of "class" the checks ask about.
enum NodeClass : uint8_t {
  kOtherClass = 0,
  kConstantClass,
  kFunctionClass,
  kSubqueryClass,
  kWindowClass,
  kLambdaClass,
  kCaseClass,
  kStarClass,
};

struct Entry {
  uint32_t node;
  uint8_t key;      // index in kKeptKeys
  uint32_t offset;  // of the value in the arena
  uint32_t length;
};

struct NestingExceeded {};
// The check's own work is bounded: what it walks and what it keeps.
struct ComplexityExceeded {
  std::string limit;
  std::string what;
};

// What the checks of one client text may use together, however many
// statements it holds.
struct CheckBudget {
  size_t objects = 0;
  size_t held_bytes = 0;
};

// The objects DuckDB's serialization of a parsed statement visits, in order
// (an object's descendants follow it), with bounds on nesting, on the number
// of objects and on the bytes kept.
class Collected {
 public:
  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  const Node& operator[](size_t i) const { return nodes_[i]; }
  bool Is(size_t i, NodeFlag f) const { return (nodes_[i].flags & f) != 0; }
  NodeType Type(size_t i) const { return static_cast<NodeType>(nodes_[i].type); }
  NodeClass Class(size_t i) const { return static_cast<NodeClass>(nodes_[i].cls); }

  // The first value of `key` kept for object `i` (empty when none).
  std::string_view Find(size_t i, const char* key, bool* found = nullptr) const {
    if (found != nullptr) *found = false;
    const size_t k = KeptKey(key);
    const uint32_t end = i + 1 < nodes_.size() ? nodes_[i + 1].first : static_cast<uint32_t>(entries_.size());
    for (uint32_t e = nodes_[i].first; e < end; ++e) {
      if (entries_[e].key != k) continue;
      if (found != nullptr) *found = true;
      return std::string_view(arena_).substr(entries_[e].offset, entries_[e].length);
    }
    return {};
  }

 private:
  friend class Collector;
  std::vector<Node> nodes_;
  std::vector<Entry> entries_;
  std::string arena_;
};

class Collector final : public duckdb::Serializer {
 public:
  explicit Collector(CheckBudget& budget) : budget_(budget) {
    options.serialize_enum_as_string = true;
    options.serialize_default_values = false;
    options.serialization_compatibility = duckdb::SerializationCompatibility::Latest();
  }

  // Serializes a part of the statement as an object of its own.
  template <typename T>
  void Root(const char* tag, const T& part) {
    open_.clear();
    tags_.assign(1, tag);
    OnObjectBegin();
    part.Serialize(*this);
    OnObjectEnd();
  }

  // The objects, each with its kept strings; the collector is spent.
  Collected Take() {
    // Entries come in the order of the values; an object's values may
    // follow those of its descendants. Ordered by object, each keeps the
    // order of its own values (the first of a list comes first).
    std::stable_sort(out_.entries_.begin(), out_.entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.node < b.node; });
    if (out_.entries_.size() >= (size_t{1} << 29)) {
      throw ComplexityExceeded{std::to_string(kMaxSessionQueryHeldBytes), "bytes of names and strings"};
    }
    size_t e = 0;
    for (size_t i = 0; i < out_.nodes_.size(); ++i) {
      while (e < out_.entries_.size() && out_.entries_[e].node < i) ++e;
      out_.nodes_[i].first = static_cast<uint32_t>(e);
    }
    return std::move(out_);
  }

 private:
  void OnPropertyBegin(const duckdb::field_id_t, const char* tag) override { tags_.push_back(tag); }
  void OnPropertyEnd() override { tags_.pop_back(); }
  void OnOptionalPropertyBegin(const duckdb::field_id_t, const char* tag, bool) override { tags_.push_back(tag); }
  void OnOptionalPropertyEnd(bool) override { tags_.pop_back(); }
  void OnObjectBegin() override {
    if (open_.size() >= kMaxSessionQueryNesting) throw NestingExceeded{};
    if (++budget_.objects > kMaxSessionQueryObjects) {
      throw ComplexityExceeded{std::to_string(kMaxSessionQueryObjects), "parsed objects"};
    }
    out_.nodes_.push_back({open_.empty() ? -1 : open_.back(), 0, tags_.empty() ? "" : tags_.back(), 0, 0, 0});
    open_.push_back(static_cast<int32_t>(out_.nodes_.size() - 1));
  }
  void OnObjectEnd() override { open_.pop_back(); }
  void OnListBegin(duckdb::idx_t) override {}
  void OnListEnd() override {}
  void OnNullableBegin(bool) override {}
  void OnNullableEnd() override {}
  void WriteNull() override {}
  void WriteValue(bool) override {}
  void WriteValue(uint8_t) override {}
  void WriteValue(int8_t) override {}
  void WriteValue(uint16_t) override {}
  void WriteValue(int16_t) override {}
  void WriteValue(uint32_t) override {}
  void WriteValue(int32_t) override {}
  void WriteValue(uint64_t) override {}
  void WriteValue(int64_t) override {}
  void WriteValue(duckdb::hugeint_t) override {}
  void WriteValue(duckdb::uhugeint_t) override {}
  void WriteValue(float) override {}
  void WriteValue(double) override {}
  void WriteValue(const duckdb::string_t value) override { Put(std::string_view(value.GetData(), value.GetSize())); }
  void WriteValue(const std::string& value) override { Put(value); }
  void WriteValue(const char* value) override { Put(value); }
  void WriteDataPtr(duckdb::const_data_ptr_t, duckdb::idx_t) override {}

  void Charge(size_t bytes) {
    budget_.held_bytes += bytes;
    if (budget_.held_bytes > kMaxSessionQueryHeldBytes) {
      throw ComplexityExceeded{std::to_string(kMaxSessionQueryHeldBytes), "bytes of names and strings"};
    }
  }

  void Put(std::string_view value) {
    if (open_.empty() || tags_.empty()) return;
    Node& node = out_.nodes_[static_cast<size_t>(open_.back())];
    const char* tag = tags_.back();
    if (std::strcmp(tag, "type") == 0) {
      static const std::pair<std::string_view, NodeType> kTypes[] = {
          {"TABLE_FUNCTION", kTableFunction}, {"SELECT_NODE", kSelectNode}, {"SET_OPERATION_NODE", kSetOperationNode},
          {"EXPRESSION_LIST", kExpressionList}, {"SUBQUERY", kSubqueryRef}, {"JOIN", kJoinRef},
          {"SHOW_REF", kShowRef}};
      for (const auto& [name, t] : kTypes) {
        if (value == name && node.type == kOtherType) node.type = t;
      }
      return;
    }
    if (std::strcmp(tag, "class") == 0) {
      node.flags |= kExpression;
      static const std::pair<std::string_view, NodeClass> kClasses[] = {
          {"CONSTANT", kConstantClass}, {"FUNCTION", kFunctionClass}, {"SUBQUERY", kSubqueryClass},
          {"WINDOW", kWindowClass},     {"LAMBDA", kLambdaClass},     {"CASE", kCaseClass},
          {"STAR", kStarClass}};
      for (const auto& [name, c] : kClasses) {
        if (value == name) node.cls = c;
      }
      return;
    }
    if (std::strcmp(tag, "id") == 0) {
      if (value == "VARCHAR") node.flags |= kVarchar;
      return;
    }
    if (std::strcmp(tag, "category") == 0) {
      if (value == "GENERATED") node.flags |= kGenerated;
      return;
    }
    const size_t key = KeptKey(tags_.back());
    if (key == kKeptKeyCount) return;
    Charge(sizeof(Entry) + value.size());
    out_.entries_.push_back({static_cast<uint32_t>(open_.back()), static_cast<uint8_t>(key),
                             static_cast<uint32_t>(out_.arena_.size()), static_cast<uint32_t>(value.size())});
    out_.arena_.append(value);
  }

  CheckBudget& budget_;
  Collected out_;
  std::vector<int32_t> open_;
  std::vector<const char*> tags_;
};

std::string Get(const Collected& nodes, size_t i, const char* key) { return std::string(nodes.Find(i, key)); }

// ---- the checks ----

// The parts of a statement that DuckDB evaluates row by row while it runs
// the statement, by the tag of the part: queries (a SELECT's, an INSERT's,
// COPY's), expressions (an UPDATE's SET values, a WHERE), and the column
// defaults of a created or altered table. A statement that DuckDB only binds
// (under EXPLAIN, a view's query, an enumeration type's) runs none; `bound`
// then names it.
struct RunningParts {
  std::set<std::string> queries;
  std::set<std::string> expressions;
  bool column_defaults = false;
  const char* bound = nullptr;
};

class Checker {
 public:
  explicit Checker(const SessionScope& scope)
      : scope_(scope), own_schema_(util::LowerASCII(scope.schema)), own_catalog_(util::LowerASCII(scope.catalog)) {}

  // The refusal when a [catalog.][schema.]name reference leaves the session.
  Error CheckQualified(const std::string& catalog, const std::string& schema, const std::string& name) const {
    const std::string c = util::LowerASCII(catalog), s = util::LowerASCII(schema);
    if (c.empty() && s.empty()) return nullptr;
    if (c == "temp" && (s.empty() || s == "main")) return nullptr;
    if ((c.empty() || c == own_catalog_) && s == own_schema_) return nullptr;
    std::string written;
    for (const std::string* p : {&catalog, &schema, &name}) {
      if (p->empty()) continue;
      written += (written.empty() ? "" : ".") + *p;
    }
    const std::string hint = "; a render session's queries can use only the session's own schema " +
                             util::QuoteText(scope_.schema) + " (unqualified names, or " + scope_.schema + ".name)";
    // Two parts read by DuckDB as schema.name may also mean catalog.name.
    const std::string first = c.empty() ? s : c;
    if (first == own_catalog_) {
      const bool shared = c.empty() || s.empty() || s == "main";
      return Refused(written + " names " +
                     (shared ? std::string("the shared schema \"main\"") : "the schema " + util::QuoteText(s)) +
                     " of the database " + util::QuoteText(scope_.catalog) + hint);
    }
    if (SessionSchemaForm(first)) {
      return Refused(written + " names the schema " + util::QuoteText(first) + " of another render session" + hint);
    }
    return Refused(written + " names " + util::QuoteText(first) + ", which is not this session's schema" + hint);
  }

  // The refusal when a constant naming a table or sequence names one
  // outside the session.
  Error CheckNameInText(const std::string& function, const std::string& text) const {
    duckdb::QualifiedName q;
    try {
      q = duckdb::QualifiedName::Parse(text);
    } catch (const std::exception&) {
      return Refused("the argument " + util::QuoteText(text) + " of " + function + "() could not be read as a name");
    }
    return CheckQualified(q.catalog, q.schema, q.name);
  }

  // Checks the objects that a collector gathered.
  Error CheckNodes(const Collected& nodes, const RunningParts& running = {}) const {
    // Which objects DuckDB evaluates while binding: the parts listed by
    // their tag and the function of a table function reference, with all
    // that lies below them (an object's parent comes before it).
    std::vector<bool> bind_time(nodes.size(), false);
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node& n = nodes[i];
      const size_t parent = static_cast<size_t>(n.parent);
      const bool root = n.parent < 0 ? BindTimeTags().count(n.tag) > 0
                                     : bind_time[parent] || (std::strcmp(n.tag, "function") == 0 &&
                                                             nodes.Type(parent) == kTableFunction);
      bind_time[i] = root;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      bool found = false;
      if (const std::string fn(nodes.Find(i, "function_name", &found)); found) {
        const std::string name = util::LowerASCII(fn);
        if (RefusedFunctions().count(name)) {
          return NotAllowed("the function " + name + "()",
                            "it reads tables or runs SQL given as text, lists the objects of every render "
                            "session, or acts on the whole shared database");
        }
        // DuckDB's parser itself calls the built-in functions that stand for
        // literals and operators as main.<name>; what "main" holds for
        // functions are the built-in ones and those of the engine.
        const std::string fc = util::LowerASCII(Get(nodes, i, "catalog")), fs = util::LowerASCII(Get(nodes, i, "schema"));
        const bool builtin = fs == "main" && (fc.empty() || fc == "system");
        if (!builtin) {
          if (Error err = CheckQualified(Get(nodes, i, "catalog"), Get(nodes, i, "schema"), fn)) return err;
        }
        if (NamesInText().count(name)) {
          if (Error err = CheckTextArguments(nodes, i, name, "children")) return err;
        }
        if (bind_time[i] && BindTimeRefused().count(name)) {
          return NotAllowed("the function " + name + "() in a table function's arguments, COPY's path or options, "
                                                     "or a macro",
                            "DuckDB runs it while it reads the statement, where the change it makes cannot be "
                            "committed; use it in the statement's own expressions");
        }
        if (BindTimeRefused().count(name)) {
          if (const char* place = NotPerRowAt(nodes, i, running)) {
            return NotAllowed("the function " + name + "() in " + place,
                              "DuckDB may run it there while it reads the statement, where the change it makes "
                              "cannot be committed; use it in a select list, WHERE, HAVING, JOIN ... ON, VALUES, SET "
                              "values or a column DEFAULT of a statement that runs");
          }
        }
        continue;
      }
      if (const std::string t(nodes.Find(i, "table_name", &found)); found) {
        const std::string catalog = Get(nodes, i, "catalog_name"), schema = Get(nodes, i, "schema_name");
        if (ListingViews().count(util::LowerASCII(t)) && (schema.empty() || catalog.empty())) {
          return NotAllowed("the catalogue view " + util::LowerASCII(t), "it lists the objects of every render session");
        }
        if (Error err = CheckQualified(catalog, schema, t)) return err;
        continue;
      }
      if (const std::string t(nodes.Find(i, "user_type_name", &found)); found) {
        if (Error err = CheckQualified(Get(nodes, i, "catalog"), Get(nodes, i, "schema"), t)) return err;
        continue;
      }
      // Everything else that DuckDB qualifies: created, altered, dropped
      // and copied objects.
      std::string catalog = Get(nodes, i, "catalog");
      if (catalog.empty()) catalog = Get(nodes, i, "catalog_name");
      std::string schema = Get(nodes, i, "schema");
      if (schema.empty()) schema = Get(nodes, i, "schema_name");
      if (schema.empty()) schema = Get(nodes, i, "owner_schema");
      if (!catalog.empty() || !schema.empty()) {
        std::string name = Get(nodes, i, "name");
        for (const char* key : {"table", "view_name", "index_name", "table_name"}) {
          if (name.empty()) name = Get(nodes, i, key);
        }
        if (Error err = CheckQualified(catalog, schema, name)) return err;
      }
    }
    return nullptr;
  }

  // Where the call at nodes[f] is, when DuckDB does not evaluate it row by
  // row while the statement runs (and may evaluate it while it binds);
  // nullptr when it does. The climb goes from the call through the
  // expressions that hold it (a CASE's branches, the replacements of
  // * REPLACE) to a select list, WHERE, HAVING, QUALIFY, JOIN ... ON, VALUES
  // row, SET value or column default, and from there through the queries
  // and table references that hold that part to one of the statement's
  // running parts. Any other step (a named argument, a window, a lambda,
  // ORDER BY, LIMIT, a CTE, DESCRIBE, a table function) ends the climb
  // there, and names it.
  static const char* NotPerRowAt(const Collected& nodes, size_t f, const RunningParts& running) {
    static const char* const kElsewhere = "this part of the statement";
    auto tag_is = [&](size_t i, const char* t) { return std::strcmp(nodes[i].tag, t) == 0; };
    auto parent = [&](size_t i) { return static_cast<size_t>(nodes[i].parent); };
    bool in_expression = true;
    size_t i = f;
    for (size_t steps = 0; steps <= nodes.size(); ++steps) {
      if (nodes[i].parent < 0) {
        const bool runs = in_expression ? running.expressions.count(nodes[i].tag) > 0
                                        : running.queries.count(nodes[i].tag) > 0;
        if (runs) return nullptr;
        if (running.bound != nullptr) return running.bound;
        if (in_expression && tag_is(i, "expression")) return "RETURNING";
        return kElsewhere;
      }
      const size_t p = parent(i);
      if (in_expression) {
        if (nodes.Is(i, kExpression) && nodes.Is(p, kExpression)) {
          const NodeClass pc = nodes.Class(p);
          if (pc == kWindowClass) return "a window function or its OVER clause";
          if (pc == kLambdaClass) return "a lambda";
          // COLUMNS(...): DuckDB evaluates it to learn which columns it names.
          if (pc == kStarClass) return "COLUMNS(...)";
          // A named argument: binders evaluate them (unnest's max_depth).
          // The fields of a struct literal are the parser's own call of the
          // built-in struct_pack, whose binder reads only their names.
          if (pc == kFunctionClass && !nodes.Find(i, "alias").empty() && !BuiltinStructPack(nodes, p)) {
            return "a named argument (name := value)";
          }
          i = p;
          continue;
        }
        // A CASE's WHEN and THEN, and the replacements of * REPLACE, hang in
        // an object of their own below the expression.
        if (nodes.Is(i, kExpression) && !nodes.Is(p, kExpression) && nodes[p].parent >= 0) {
          const size_t g = parent(p);
          if ((tag_is(p, "case_checks") && nodes.Class(g) == kCaseClass) ||
              (tag_is(p, "replace_list") && nodes.Class(g) == kStarClass)) {
            i = g;
            continue;
          }
        }
        if ((tag_is(i, "select_list") || tag_is(i, "where_clause") || tag_is(i, "having") || tag_is(i, "qualify")) &&
            nodes.Type(p) == kSelectNode) {
          in_expression = false;
        } else if (tag_is(i, "values") && nodes.Type(p) == kExpressionList) {
          in_expression = false;
        } else if (tag_is(i, "condition") && nodes.Type(p) == kJoinRef) {
          in_expression = false;
        } else if (tag_is(i, "expression") && (tag_is(p, "columns") || tag_is(p, "new_column"))) {
          if (nodes.Is(p, kGenerated)) return "a generated column";
          // A column's default: the table's definition is the statement's.
          size_t top = p;
          while (nodes[top].parent >= 0) top = parent(top);
          if (running.column_defaults && std::strcmp(nodes[top].tag, "info") == 0) return nullptr;
          return running.bound != nullptr ? running.bound : "a column DEFAULT";
        } else if (tag_is(i, "expression") && tag_is(p, "orders")) {
          if (nodes.Is(parent(p), kExpression)) return "a window function or its OVER clause";
          return tag_is(parent(p), "order_bys") ? "an aggregate's ORDER BY" : "ORDER BY";
        } else if (tag_is(i, "limit") || tag_is(i, "offset")) {
          return "LIMIT or OFFSET";
        } else if (tag_is(i, "group_expressions")) {
          return "GROUP BY";
        } else if (tag_is(i, "distinct_on_targets")) {
          return "DISTINCT ON";
        } else if ((tag_is(i, "expressions") || tag_is(i, "parsed_expressions")) && nodes[p].parent < 0 &&
                   tag_is(p, "info")) {
          return "an index's expressions";
        } else if (tag_is(i, "expression") && tag_is(p, "constraints")) {
          return "a CHECK constraint";
        } else {
          return kElsewhere;
        }
        i = p;
        continue;
      }
      // A query node, a table reference or a SELECT statement held in one.
      const NodeType t = nodes.Type(i);
      if (t == kSelectNode || t == kSetOperationNode) {
        if (!tag_is(i, "node") && !((tag_is(i, "left") || tag_is(i, "right")) && nodes.Type(p) == kSetOperationNode)) {
          return nodes.Type(p) == kShowRef ? "DESCRIBE, SUMMARIZE or SHOW" : kElsewhere;
        }
      } else if (t == kExpressionList || t == kSubqueryRef || t == kJoinRef) {
        if (!(tag_is(i, "from_table") && nodes.Type(p) == kSelectNode) &&
            !((tag_is(i, "left") || tag_is(i, "right")) && nodes.Type(p) == kJoinRef)) {
          return kElsewhere;
        }
      } else if (tag_is(i, "subquery") && nodes.Class(p) == kSubqueryClass) {
        in_expression = true;
      } else if (tag_is(i, "subquery") && nodes.Type(p) == kSubqueryRef) {
      } else if (tag_is(i, "query") && nodes[p].parent < 0 && tag_is(p, "info")) {
        // CREATE TABLE ... AS: its query runs with the statement; a view's
        // is bound only.
        if (running.column_defaults) return nullptr;
        return running.bound != nullptr ? running.bound : "a view's query";
      } else if (tag_is(i, "query") && tag_is(p, "value")) {
        return "a WITH clause (CTE)";
      } else {
        return t == kShowRef ? "DESCRIBE, SUMMARIZE or SHOW" : kElsewhere;
      }
      i = p;
    }
    return kElsewhere;
  }

  // Whether the call at nodes[f] is the built-in struct_pack, as the
  // parser writes a struct literal ({'a': 1}) or a client main.struct_pack.
  static bool BuiltinStructPack(const Collected& nodes, size_t f) {
    if (util::LowerASCII(Get(nodes, f, "function_name")) != "struct_pack") return false;
    const std::string c = util::LowerASCII(Get(nodes, f, "catalog")), s = util::LowerASCII(Get(nodes, f, "schema"));
    return s == "main" && (c.empty() || c == "system");
  }

  // Checks the arguments of the call at nodes[f] held under `tag`.
  Error CheckTextArguments(const Collected& nodes, size_t f, const std::string& function, const char* tag) const {
    const long self = static_cast<long>(f);
    for (size_t j = f + 1; j < nodes.size() && nodes[j].parent >= self; ++j) {
      if (nodes[j].parent != self || std::strcmp(nodes[j].tag, tag) != 0) continue;
      std::optional<std::string> text;
      if (nodes.Class(j) == kConstantClass) {
        for (size_t k = j + 1; k < nodes.size() && nodes[k].parent >= static_cast<long>(j); ++k) {
          if (nodes[k].parent != static_cast<long>(j) || std::strcmp(nodes[k].tag, "value") != 0) continue;
          // The value's type is the next object, below it.
          const bool varchar = k + 1 < nodes.size() && nodes[k + 1].parent == static_cast<long>(k) &&
                               nodes.Is(k + 1, kVarchar);
          if (varchar) text = Get(nodes, k, "value");
          break;
        }
      }
      if (!text) {
        return Refused(function + "() names a table or sequence by text; a render session's queries must give it "
                                  "as a constant string");
      }
      if (Error err = CheckNameInText(function, *text)) return err;
    }
    return nullptr;
  }

 private:
  const SessionScope& scope_;
  std::string own_schema_, own_catalog_;
};

// The statement kinds of the prepared form, for the check after DuckDB
// prepared a statement.
std::vector<duckdb_statement_type> PreparedTypes(const duckdb::SQLStatement& st) {
  using duckdb::StatementType;
  switch (st.type) {
    case StatementType::SELECT_STATEMENT: return {DUCKDB_STATEMENT_TYPE_SELECT};
    case StatementType::INSERT_STATEMENT: return {DUCKDB_STATEMENT_TYPE_INSERT};
    case StatementType::UPDATE_STATEMENT: return {DUCKDB_STATEMENT_TYPE_UPDATE};
    case StatementType::DELETE_STATEMENT: return {DUCKDB_STATEMENT_TYPE_DELETE};
    case StatementType::CREATE_STATEMENT: return {DUCKDB_STATEMENT_TYPE_CREATE, DUCKDB_STATEMENT_TYPE_CREATE_FUNC};
    case StatementType::DROP_STATEMENT: return {DUCKDB_STATEMENT_TYPE_DROP};
    case StatementType::ALTER_STATEMENT: return {DUCKDB_STATEMENT_TYPE_ALTER};
    case StatementType::TRANSACTION_STATEMENT: return {DUCKDB_STATEMENT_TYPE_TRANSACTION};
    case StatementType::COPY_STATEMENT: return {DUCKDB_STATEMENT_TYPE_COPY};
    case StatementType::ANALYZE_STATEMENT:
    case StatementType::VACUUM_STATEMENT: return {DUCKDB_STATEMENT_TYPE_VACUUM, DUCKDB_STATEMENT_TYPE_ANALYZE};
    case StatementType::EXPLAIN_STATEMENT: return {DUCKDB_STATEMENT_TYPE_EXPLAIN};
    case StatementType::CALL_STATEMENT: return {DUCKDB_STATEMENT_TYPE_CALL, DUCKDB_STATEMENT_TYPE_SELECT};
    // A read-only pragma runs as the query it stands for.
    case StatementType::PRAGMA_STATEMENT: return {DUCKDB_STATEMENT_TYPE_PRAGMA, DUCKDB_STATEMENT_TYPE_SELECT};
    // The C interface has no statement type of its own for MERGE INTO.
    case StatementType::MERGE_INTO_STATEMENT: return {DUCKDB_STATEMENT_TYPE_INVALID};
    case StatementType::MULTI_STATEMENT: {
      auto& multi = st.Cast<duckdb::MultiStatement>();
      if (multi.statements.empty()) return {};
      auto last = PreparedTypes(*multi.statements.back());
      last.push_back(DUCKDB_STATEMENT_TYPE_SELECT);
      return last;
    }
    default: return {};
  }
}

std::string CatalogTypeWord(duckdb::CatalogType t) {
  using duckdb::CatalogType;
  switch (t) {
    case CatalogType::TABLE_ENTRY: return "TABLE";
    case CatalogType::VIEW_ENTRY: return "VIEW";
    case CatalogType::MACRO_ENTRY:
    case CatalogType::TABLE_MACRO_ENTRY: return "MACRO";
    case CatalogType::SEQUENCE_ENTRY: return "SEQUENCE";
    case CatalogType::INDEX_ENTRY: return "INDEX";
    case CatalogType::TYPE_ENTRY: return "TYPE";
    case CatalogType::SCHEMA_ENTRY: return "SCHEMA";
    case CatalogType::SECRET_ENTRY: return "SECRET";
    case CatalogType::DATABASE_ENTRY: return "DATABASE";
    default: return util::UpperASCII(duckdb::CatalogTypeToString(t));
  }
}

// The statement's first words as DuckDB's tokenizer reads them, upper
// case; only used to name a refused statement as the client wrote it.
std::vector<std::string> HeadWords(const duckdb::SQLStatement& st, size_t count) {
  std::vector<std::string> out;
  if (st.stmt_location >= st.query.size()) return out;
  const std::string text = st.query.substr(st.stmt_location, st.stmt_length);
  std::vector<duckdb::SimplifiedToken> tokens;
  try {
    tokens = duckdb::Parser::Tokenize(text);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& t : tokens) {
    if (out.size() >= count) break;
    if (t.type != duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_KEYWORD &&
        t.type != duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_IDENTIFIER) {
      if (t.type == duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_COMMENT) continue;
      if (t.type == duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_OPERATOR && out.empty()) continue;
      break;
    }
    size_t e = t.start;
    while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_')) ++e;
    out.push_back(util::UpperASCII(text.substr(t.start, e - t.start)));
  }
  return out;
}

struct Checked {
  std::string head;
};

class StatementChecker {
 public:
  explicit StatementChecker(const SessionScope& scope) : scope_(scope), names_(scope) {}

  // The refusal of a statement of a kind that is not checked.
  Error RefusedKind(const duckdb::SQLStatement& st) const {
    using duckdb::StatementType;
    switch (st.type) {
      case StatementType::SET_STATEMENT:
      case StatementType::VARIABLE_SET_STATEMENT: {
        const auto words = HeadWords(st, 1);
        const std::string w = words.empty() ? std::string("SET") : words[0];
        if (w == "USE") return NotAllowed("USE", std::string(kOwnSchemaOnly) + ", " + util::QuoteText(scope_.schema));
        if (w == "PRAGMA") return NotAllowed("PRAGMA " + util::LowerASCII(st.Cast<duckdb::SetStatement>().name), kSharedConfig);
        return NotAllowed(w == "RESET" ? "RESET" : "SET", kSharedConfig);
      }
      case StatementType::LOAD_STATEMENT: {
        auto t = st.Cast<duckdb::LoadStatement>().info->load_type;
        return NotAllowed(t == duckdb::LoadType::LOAD      ? "LOAD"
                          : t == duckdb::LoadType::INSTALL ? "INSTALL"
                                                           : "FORCE INSTALL",
                          kSharedConfig);
      }
      case StatementType::UPDATE_EXTENSIONS_STATEMENT: return NotAllowed("UPDATE EXTENSIONS", kSharedConfig);
      case StatementType::ATTACH_STATEMENT: return NotAllowed("ATTACH", kOwnSchemaOnly);
      case StatementType::DETACH_STATEMENT: return NotAllowed("DETACH", kOwnSchemaOnly);
      case StatementType::EXPORT_STATEMENT: return NotAllowed("EXPORT DATABASE", kOwnSchemaOnly);
      case StatementType::COPY_DATABASE_STATEMENT: return NotAllowed("COPY FROM DATABASE", kOwnSchemaOnly);
      case StatementType::PREPARE_STATEMENT: return NotAllowed("PREPARE", "run the statement itself instead");
      case StatementType::EXECUTE_STATEMENT: return NotAllowed("EXECUTE", "run the statement itself instead");
      default: {
        const auto words = HeadWords(st, 1);
        return Refused("statements that begin with " + (words.empty() ? std::string("this") : words[0]) +
                       " are not allowed in a render session's queries");
      }
    }
  }

  Result<Checked> Check(const duckdb::SQLStatement& st, int depth) {
    using duckdb::StatementType;
    if (depth > 16) return TooDeep("16", errors::New("statements nest inside each other too deeply"));
    if (!SessionStatementKind(st.type)) return RefusedKind(st);
    Collector c(budget_);
    std::string head;
    RunningParts running;
    try {
      switch (st.type) {
        case StatementType::SELECT_STATEMENT: {
          head = "SELECT";
          running.queries = {"select"};
          c.Root("select", st.Cast<duckdb::SelectStatement>());
          break;
        }
        case StatementType::INSERT_STATEMENT: {
          head = "INSERT";
          running.queries = {"select"};
          running.expressions = {"set_value", "condition"};
          auto& s = st.Cast<duckdb::InsertStatement>();
          if (Error err = names_.CheckQualified(s.catalog, s.schema, s.table)) return err;
          if (s.select_statement) Part(c, "select", *s.select_statement);
          if (s.table_ref) Part(c, "table", *s.table_ref);
          Exprs(c, s.returning_list);
          if (s.on_conflict_info) {
            if (s.on_conflict_info->condition) Part(c, "condition", *s.on_conflict_info->condition);
            if (s.on_conflict_info->set_info) SetInfo(c, *s.on_conflict_info->set_info);
          }
          Part(c, "cte", s.cte_map);
          break;
        }
        case StatementType::UPDATE_STATEMENT: {
          head = "UPDATE";
          running.queries = {"from"};
          running.expressions = {"set_value", "condition"};
          auto& s = st.Cast<duckdb::UpdateStatement>();
          if (s.table) Part(c, "table", *s.table);
          if (s.from_table) Part(c, "from", *s.from_table);
          if (s.set_info) SetInfo(c, *s.set_info);
          Exprs(c, s.returning_list);
          Part(c, "cte", s.cte_map);
          break;
        }
        case StatementType::DELETE_STATEMENT: {
          head = "DELETE";
          running.queries = {"using"};
          running.expressions = {"condition"};
          auto& s = st.Cast<duckdb::DeleteStatement>();
          if (s.table) Part(c, "table", *s.table);
          if (s.condition) Part(c, "condition", *s.condition);
          for (auto& u : s.using_clauses) Part(c, "using", *u);
          Exprs(c, s.returning_list);
          Part(c, "cte", s.cte_map);
          break;
        }
        case StatementType::MERGE_INTO_STATEMENT: {
          head = "MERGE";
          running.queries = {"source"};
          running.expressions = {"condition", "set_value", "insert_value"};
          auto& s = st.Cast<duckdb::MergeIntoStatement>();
          if (s.target) Part(c, "target", *s.target);
          if (s.source) Part(c, "source", *s.source);
          if (s.join_condition) Part(c, "condition", *s.join_condition);
          for (auto& [cond, actions] : s.actions) {
            for (auto& a : actions) {
              if (a->condition) Part(c, "condition", *a->condition);
              if (a->update_info) SetInfo(c, *a->update_info);
              for (auto& e : a->expressions) Part(c, "insert_value", *e);
            }
          }
          Exprs(c, s.returning_list);
          Part(c, "cte", s.cte_map);
          break;
        }
        case StatementType::CREATE_STATEMENT: {
          auto& info = *st.Cast<duckdb::CreateStatement>().info;
          const std::string what = CatalogTypeWord(info.type);
          head = "CREATE " + what;
          if (info.type == duckdb::CatalogType::SECRET_ENTRY) return NotAllowed("CREATE SECRET", kSharedConfig);
          if (!SessionCatalogKind(info.type)) return NotAllowed(head, kOwnSchemaOnly);
          using duckdb::CatalogType;
          switch (info.type) {
            // What these hold is all in their serialized form.
            case CatalogType::TABLE_ENTRY:
              running.column_defaults = true;
              Part(c, "info", info);
              break;
            case CatalogType::VIEW_ENTRY:
            case CatalogType::SEQUENCE_ENTRY:
            case CatalogType::INDEX_ENTRY: Part(c, "info", info); break;
            // A macro's body is expanded wherever it is called.
            case CatalogType::MACRO_ENTRY:
            case CatalogType::TABLE_MACRO_ENTRY: Part(c, "macro", info); break;
            // The query of an enumeration type (CREATE TYPE ... AS ENUM
            // (SELECT ...), and PIVOT's) is not part of the serialized form:
            // it is checked as a statement of its own.
            case CatalogType::TYPE_ENTRY: {
              // Not DuckDB's Cast: where NDEBUG is not defined it checks the
              // cast with dynamic_cast, whose type identities come from
              // DuckDB's library and would make quvex load it at start.
              auto& type = static_cast<duckdb::CreateTypeInfo&>(info);
              if (type.bind_function) return Refused(head + " could not be checked");
              Part(c, "info", info);
              if (type.query) {
                // DuckDB runs the type's query while it binds the statement.
                BindOnly only(bound_by_, "an enumeration type's query");
                auto inner = Check(*type.query, depth + 1);
                if (!inner.ok()) return inner.error();
              }
              break;
            }
            default: return Refused(head + " could not be checked");
          }
          break;
        }
        case StatementType::DROP_STATEMENT: {
          auto& info = *st.Cast<duckdb::DropStatement>().info;
          const std::string what = CatalogTypeWord(info.type);
          head = "DROP " + what;
          if (info.type == duckdb::CatalogType::SECRET_ENTRY) return NotAllowed("DROP SECRET", kSharedConfig);
          if (info.type == duckdb::CatalogType::PREPARED_STATEMENT) {
            return NotAllowed("DEALLOCATE", "run the statement itself instead");
          }
          if (!SessionCatalogKind(info.type)) return NotAllowed(head, kOwnSchemaOnly);
          Part(c, "info", info);
          break;
        }
        case StatementType::ALTER_STATEMENT: {
          auto& info = *st.Cast<duckdb::AlterStatement>().info;
          using duckdb::AlterType;
          // A column's comment names its table or view, whose kind DuckDB
          // learns only when it binds the statement.
          const bool column = info.type == AlterType::SET_COLUMN_COMMENT;
          const bool ok = SessionAlterKind(info.type) && (column || SessionCatalogKind(info.GetCatalogType()));
          head = column ? std::string("COMMENT ON COLUMN")
                 : info.type == AlterType::SET_COMMENT ? "COMMENT ON " + CatalogTypeWord(info.GetCatalogType())
                                                       : "ALTER " + CatalogTypeWord(info.GetCatalogType());
          if (!ok) return NotAllowed(head, kOwnSchemaOnly);
          running.column_defaults = info.type == AlterType::ALTER_TABLE;
          Part(c, "info", info);
          break;
        }
        case StatementType::COPY_STATEMENT: {
          head = "COPY";
          running.queries = {"select"};
          // Where COPY writes or reads is the file system's to allow.
          auto& info = *st.Cast<duckdb::CopyStatement>().info;
          if (!info.table.empty()) {
            if (Error err = names_.CheckQualified(info.catalog, info.schema, info.table)) return err;
          }
          if (info.select_statement) Part(c, "select", *info.select_statement);
          // The path and the options DuckDB evaluates while binding.
          if (info.file_path_expression) Part(c, "copy_path", *info.file_path_expression);
          for (auto& [name, option] : info.parsed_options) {
            if (option) Part(c, "copy_option", *option);
          }
          break;
        }
        case StatementType::EXPLAIN_STATEMENT: {
          auto& s = st.Cast<duckdb::ExplainStatement>();
          // What EXPLAIN ANALYZE runs must pass on its own; what EXPLAIN
          // shows is bound and planned only.
          BindOnly only(bound_by_, "EXPLAIN");
          auto inner = Check(*s.stmt, depth + 1);
          if (!inner.ok()) return inner.error();
          return Checked{"EXPLAIN"};
        }
        case StatementType::MULTI_STATEMENT: {
          auto& s = st.Cast<duckdb::MultiStatement>();
          std::string first;
          for (auto& sub : s.statements) {
            auto inner = Check(*sub, depth + 1);
            if (!inner.ok()) return inner.error();
            if (first.empty()) first = inner->head;
          }
          return Checked{first};
        }
        case StatementType::CALL_STATEMENT: {
          const auto words = HeadWords(st, 2);
          if (!words.empty() && words[0] == "CHECKPOINT") return NotAllowed("CHECKPOINT", kSharedConfig);
          if (words.size() == 2 && words[0] == "FORCE") return NotAllowed("FORCE " + words[1], kSharedConfig);
          head = "CALL";
          Part(c, "call", *st.Cast<duckdb::CallStatement>().function);
          break;
        }
        case StatementType::PRAGMA_STATEMENT: {
          auto& info = *st.Cast<duckdb::PragmaStatement>().info;
          const std::string name = util::LowerASCII(info.name);
          const auto words = HeadWords(st, 2);
          if (!words.empty() && words[0] == "IMPORT") return NotAllowed("IMPORT DATABASE", kOwnSchemaOnly);
          if (!words.empty() && words[0] == "COPY") return NotAllowed("COPY FROM DATABASE", kOwnSchemaOnly);
          // The read-only pragmas take constant strings ("PRAGMA name = 2"
          // is read as a call with the parameter 2).
          const bool constants = std::all_of(info.parameters.begin(), info.parameters.end(), [](const auto& p) {
            return p->GetExpressionClass() == duckdb::ExpressionClass::CONSTANT &&
                   p->template Cast<duckdb::ConstantExpression>().value.type().id() == duckdb::LogicalTypeId::VARCHAR;
          });
          if (!ReadOnlyPragmas().count(name) || !info.named_parameters.empty() || !constants) {
            return NotAllowed("PRAGMA " + name, kSharedConfig);
          }
          head = "PRAGMA";
          Part(c, "info", info);
          const Collected nodes = c.Take();
          if (Error err = names_.CheckNodes(nodes)) return err;
          // The pragma's parameters are the first object's "parameters".
          if (NamesInText().count(name) && !nodes.empty()) {
            if (Error err = names_.CheckTextArguments(nodes, 0, name, "parameters")) return err;
          }
          return Checked{head};
        }
        case StatementType::TRANSACTION_STATEMENT: return Checked{"TRANSACTION"};
        case StatementType::VACUUM_STATEMENT: {
          head = "VACUUM";
          Part(c, "info", *st.Cast<duckdb::VacuumStatement>().info);
          break;
        }
        default:
          // A kind listed as checked that this switch does not walk.
          return Refused("statements of the kind " + duckdb::StatementTypeToString(st.type) +
                         " could not be checked");
      }
    } catch (const ComplexityExceeded& e) {
      return TooComplex(e.limit, e.what);
    } catch (const NestingExceeded&) {
      return TooDeep(std::to_string(kMaxSessionQueryNesting),
                     errors::New("the statement nests more than " + std::to_string(kMaxSessionQueryNesting) +
                                 " levels of expressions, table references and queries"));
    } catch (const std::exception& e) {
      return Refused("the statement could not be checked: " + duckdb::ErrorData(e).Message());
    }
    if (Error err = names_.CheckNodes(c.Take(), bound_by_ != nullptr ? RunningParts{{}, {}, false, bound_by_} : running)) return err;
    return Checked{head};
  }

 private:
  template <typename T>
  static void Part(Collector& c, const char* tag, const T& part) {
    c.Root(tag, part);
  }
  static void Exprs(Collector& c, const duckdb::vector<duckdb::unique_ptr<duckdb::ParsedExpression>>& list) {
    for (auto& e : list) Part(c, "expression", *e);
  }
  static void SetInfo(Collector& c, const duckdb::UpdateSetInfo& info) {
    if (info.condition) Part(c, "condition", *info.condition);
    for (auto& e : info.expressions) Part(c, "set_value", *e);
  }

  // Marks the statements checked while it lives as bound only, by what
  // binds them (the outermost such part names it).
  struct BindOnly {
    BindOnly(const char*& slot, const char* what) : slot_(slot), was_(slot) {
      if (slot_ == nullptr) slot_ = what;
    }
    ~BindOnly() { slot_ = was_; }
    const char*& slot_;
    const char* was_;
  };

  const SessionScope& scope_;
  Checker names_;
  CheckBudget budget_;
  const char* bound_by_ = nullptr;
};

const char* TypeName(duckdb_statement_type t) {
  switch (t) {
    case DUCKDB_STATEMENT_TYPE_SELECT: return "SELECT";
    case DUCKDB_STATEMENT_TYPE_INSERT: return "INSERT";
    case DUCKDB_STATEMENT_TYPE_UPDATE: return "UPDATE";
    case DUCKDB_STATEMENT_TYPE_EXPLAIN: return "EXPLAIN";
    case DUCKDB_STATEMENT_TYPE_DELETE: return "DELETE";
    case DUCKDB_STATEMENT_TYPE_PREPARE: return "PREPARE";
    case DUCKDB_STATEMENT_TYPE_CREATE: return "CREATE";
    case DUCKDB_STATEMENT_TYPE_EXECUTE: return "EXECUTE";
    case DUCKDB_STATEMENT_TYPE_ALTER: return "ALTER";
    case DUCKDB_STATEMENT_TYPE_TRANSACTION: return "transaction";
    case DUCKDB_STATEMENT_TYPE_COPY: return "COPY";
    case DUCKDB_STATEMENT_TYPE_ANALYZE: return "ANALYZE";
    case DUCKDB_STATEMENT_TYPE_VARIABLE_SET: return "SET VARIABLE";
    case DUCKDB_STATEMENT_TYPE_CREATE_FUNC: return "CREATE FUNCTION";
    case DUCKDB_STATEMENT_TYPE_DROP: return "DROP";
    case DUCKDB_STATEMENT_TYPE_EXPORT: return "EXPORT";
    case DUCKDB_STATEMENT_TYPE_PRAGMA: return "PRAGMA";
    case DUCKDB_STATEMENT_TYPE_VACUUM: return "VACUUM";
    case DUCKDB_STATEMENT_TYPE_CALL: return "CALL";
    case DUCKDB_STATEMENT_TYPE_SET: return "SET";
    case DUCKDB_STATEMENT_TYPE_LOAD: return "LOAD";
    case DUCKDB_STATEMENT_TYPE_ATTACH: return "ATTACH";
    case DUCKDB_STATEMENT_TYPE_DETACH: return "DETACH";
    default: return "unknown";
  }
}

std::string Ordinal(size_t index, size_t count) {
  return count > 1 ? "statement " + std::to_string(index + 1) + ": " : std::string();
}

// DuckDB's text of a parser error without its advice to raise a limit
// (`Use "SET max_expression_depth TO x" to ...`): a render session refuses
// SET, so the advice would send the user to a statement that cannot run.
std::string WithoutSetAdvice(std::string text) {
  const size_t at = text.find(" Use \"SET ");
  if (at == std::string::npos) return text;
  const size_t closing = text.find('"', at + 6);  // the quote that ends the statement
  const size_t end = closing == std::string::npos ? std::string::npos : text.find('.', closing);
  text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  return text;
}

// The refusal for a text that DuckDB's parser did not accept.
Error NotParsed(const std::string& sql, const std::exception& e) {
  duckdb::ErrorData data(e);
  const std::string raw = data.RawMessage();
  if (raw.find("Max expression depth") != std::string::npos || raw.find("memory exhausted") != std::string::npos) {
    return TooDeep(raw.find("Max expression depth") != std::string::npos ? "1000" : "10000",
                   errors::New(WithoutSetAdvice(data.Message())));
  }
  static const std::pair<const char*, const char*> kUnterminated[] = {
      {"unterminated quoted string", "the query has a string that does not end"},
      {"unterminated /* comment", "the query has a comment that does not end"},
      {"unterminated quoted identifier", "the query has a quoted identifier that does not end"},
      {"unterminated dollar-quoted string", "the query has a dollar-quoted string that does not end"},
  };
  for (const auto& [duck, ours] : kUnterminated) {
    if (raw.find(duck) != std::string::npos) return errors::New(kRefused + std::string(ours));
  }
  // A statement DuckDB does not know at all is named by its first word, and
  // one of a kind that is refused anyway (behind EXPLAIN, where DuckDB's
  // grammar does not take it) by its kind.
  static const std::map<std::string, std::string> kRefusedHeads = {
      {"ATTACH", kOwnSchemaOnly}, {"DETACH", kOwnSchemaOnly}, {"USE", kOwnSchemaOnly},
      {"SET", kSharedConfig}, {"RESET", kSharedConfig}, {"LOAD", kSharedConfig}, {"INSTALL", kSharedConfig},
      {"CHECKPOINT", kSharedConfig}, {"PREPARE", "run the statement itself instead"},
      {"EXECUTE", "run the statement itself instead"}, {"DEALLOCATE", "run the statement itself instead"}};
  static const std::set<std::string> kKnown = {
      "SELECT", "WITH", "FROM", "VALUES", "TABLE", "SHOW", "DESCRIBE", "DESC", "SUMMARIZE", "PIVOT", "UNPIVOT",
      "PIVOT_WIDER", "PIVOT_LONGER", "INSERT", "UPDATE", "DELETE", "TRUNCATE", "MERGE", "EXPLAIN", "CREATE",
      "DROP", "ALTER", "COMMENT", "COPY", "BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT", "ANALYZE",
      "ANALYSE", "VACUUM", "CALL", "PRAGMA", "ATTACH", "DETACH", "USE", "EXPORT", "IMPORT", "SET", "RESET",
      "LOAD", "INSTALL", "FORCE", "CHECKPOINT", "PREPARE", "EXECUTE", "DEALLOCATE"};
  try {
    for (const auto& t : duckdb::Parser::Tokenize(sql)) {
      if (t.type == duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_COMMENT) continue;
      if (t.type == duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_OPERATOR && sql.compare(t.start, 1, "(") == 0) {
        continue;
      }
      if (t.type != duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_KEYWORD &&
          t.type != duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_IDENTIFIER) {
        break;
      }
      size_t e = t.start;
      while (e < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[e])) || sql[e] == '_')) ++e;
      const std::string word = util::UpperASCII(sql.substr(t.start, e - t.start));
      if (word == "EXPLAIN" || word == "ANALYZE" || word == "ANALYSE") continue;
      if (auto r = kRefusedHeads.find(word); r != kRefusedHeads.end()) {
        return errors::New(kRefused + errors::TextOf(NotAllowed(word, r->second)));
      }
      if (!word.empty() && !kKnown.count(word)) {
        return errors::New(kRefused + std::string("statements that begin with ") + word +
                           " are not allowed in a render session's queries");
      }
      break;
    }
  } catch (const std::exception&) {
  }
  return errors::New(data.Message());
}

}  // namespace

bool SessionStatementKind(duckdb::StatementType t) {
  using duckdb::StatementType;
  switch (t) {
    case StatementType::SELECT_STATEMENT:
    case StatementType::INSERT_STATEMENT:
    case StatementType::UPDATE_STATEMENT:
    case StatementType::DELETE_STATEMENT:
    case StatementType::MERGE_INTO_STATEMENT:
    case StatementType::CREATE_STATEMENT:
    case StatementType::DROP_STATEMENT:
    case StatementType::ALTER_STATEMENT:
    case StatementType::COPY_STATEMENT:
    case StatementType::EXPLAIN_STATEMENT:
    case StatementType::MULTI_STATEMENT:
    case StatementType::CALL_STATEMENT:
    case StatementType::PRAGMA_STATEMENT:
    case StatementType::TRANSACTION_STATEMENT:
    // DuckDB's parser reads ANALYZE as a VACUUM statement.
    case StatementType::VACUUM_STATEMENT: return true;
    default: return false;
  }
}

bool SessionCatalogKind(duckdb::CatalogType t) {
  using duckdb::CatalogType;
  switch (t) {
    case CatalogType::TABLE_ENTRY:
    case CatalogType::VIEW_ENTRY:
    case CatalogType::MACRO_ENTRY:
    case CatalogType::TABLE_MACRO_ENTRY:
    case CatalogType::SEQUENCE_ENTRY:
    case CatalogType::INDEX_ENTRY:
    case CatalogType::TYPE_ENTRY: return true;
    default: return false;
  }
}

bool SessionAlterKind(duckdb::AlterType t) {
  using duckdb::AlterType;
  switch (t) {
    case AlterType::ALTER_TABLE:
    case AlterType::ALTER_VIEW:
    case AlterType::SET_COMMENT:
    case AlterType::SET_COLUMN_COMMENT: return true;
    default: return false;
  }
}

Error CheckSessionStatement(const duckdb::SQLStatement& st, const SessionScope& scope) {
  StatementChecker checker(scope);
  auto checked = checker.Check(st, 0);
  return checked.ok() ? nullptr : checked.error();
}

size_t SessionQueryCheckCost(size_t text_bytes) {
  // Measured on DuckDB's tokenizer and parser: the tokens of a text take up
  // to 25 bytes a byte of it, the parse up to 130 bytes a byte (at most
  // about 36 MiB at the token bound); the check keeps its objects (24
  // bytes each, in a vector that may have twice the room) and its strings.
  const size_t parse = std::min<size_t>(text_bytes * 130, size_t{36} << 20);
  return text_bytes * 25 + parse + 2 * sizeof(Node) * kMaxSessionQueryObjects + 2 * kMaxSessionQueryHeldBytes +
         (size_t{64} << 10);
}

Error CheckSessionTextBounds(const std::string& sql) {
  if (sql.size() > kMaxSessionQueryBytes) return TooLong(sql.size());
  // The parser's memory grows with the tokens, far beyond the text's size
  // for short ones; they are counted before it runs.
  size_t tokens = 0;
  try {
    tokens = duckdb::Parser::Tokenize(sql).size();
  } catch (const std::exception&) {
    // The parser gives the reason.
  }
  if (tokens > kMaxSessionQueryTokens) return TooComplex(std::to_string(kMaxSessionQueryTokens), "tokens");
  return nullptr;
}

Error ReadOnlySQLRequired(Error cause) {
  return message::WithCause(message::New("engine.grpcserver.api_quarv_query.READ_ONLY_SQL_REQUIRED"),
                            std::move(cause));
}

Result<std::vector<CheckedStatement>> CheckSessionSQL(const std::string& sql, const SessionScope& scope) {
  if (Error err = CheckSessionTextBounds(sql)) return err;
  duckdb::Parser parser;
  try {
    parser.ParseQuery(sql);
  } catch (const std::exception& e) {
    Error err = NotParsed(sql, e);
    // A bound the parser met keeps its own message.
    if (scope.select_only && !message::IsMessage(err)) return ReadOnlySQLRequired(std::move(err));
    return err;
  }
  const size_t count = parser.statements.size();
  if (scope.select_only) {
    if (count != 1) {
      return ReadOnlySQLRequired(errors::New("expected one SELECT statement, found " + std::to_string(count)));
    }
    if (parser.statements[0]->type != duckdb::StatementType::SELECT_STATEMENT) {
      const auto words = HeadWords(*parser.statements[0], 1);
      return ReadOnlySQLRequired(errors::New("expected one SELECT statement, found one that begins with " +
                                             (words.empty() ? std::string("something else") : words[0])));
    }
  }
  std::vector<CheckedStatement> out;
  StatementChecker checker(scope);
  for (size_t k = 0; k < count; ++k) {
    const auto& st = *parser.statements[k];
    auto checked = checker.Check(st, 0);
    if (!checked.ok()) {
      if (message::IsMessage(checked.error())) return checked.error();
      return errors::New(kRefused + Ordinal(k, count) + errors::TextOf(checked.error()));
    }
    // DuckDB runs the parts of a statement that its parser turned into
    // several (PIVOT with its enumeration types) as statements of their own.
    if (st.type == duckdb::StatementType::MULTI_STATEMENT) {
      for (const auto& part : st.Cast<duckdb::MultiStatement>().statements) {
        out.push_back({checked->head, PreparedTypes(*part)});
      }
      continue;
    }
    out.push_back({checked->head, PreparedTypes(st)});
  }
  return out;
}

Error CheckPreparedStatementType(const CheckedStatement& checked, duckdb_statement_type type, size_t index,
                                 size_t count) {
  if (std::find(checked.expected.begin(), checked.expected.end(), type) != checked.expected.end()) return nullptr;
  return errors::New(kRefused + Ordinal(index, count) + "the statement begins with " + checked.head +
                     " but DuckDB reads it as a " + TypeName(type) + " statement; it could not be checked");
}

Error CheckStatementCount(size_t checked_count, size_t duckdb_count) {
  if (checked_count == duckdb_count) return nullptr;
  return errors::New(kRefused + std::string("the query holds ") + std::to_string(duckdb_count) +
                     " statement(s) for DuckDB but " + std::to_string(checked_count) +
                     " for the check; it could not be checked");
}

}  // namespace lumetra::query

namespace lumetra::query {

std::string RestrictSuggestions(const std::string& message, const SessionScope& scope) {
  static const std::string kLead = "Did you mean ";
  Checker names(scope);
  std::string out;
  size_t from = 0;
  for (size_t at = message.find(kLead); at != std::string::npos; at = message.find(kLead, from)) {
    // The suggestion: one or more quoted names, up to the question mark.
    size_t p = at + kLead.size();
    bool own = true;
    while (p < message.size() && message[p] == '"') {
      const size_t close = message.find('"', p + 1);
      const std::string name = message.substr(p + 1, (close == std::string::npos ? message.size() : close) - p - 1);
      try {
        const auto q = duckdb::QualifiedName::Parse(name);
        if (names.CheckQualified(q.catalog, q.schema, q.name)) own = false;
      } catch (const std::exception&) {
        own = false;
      }
      if (close == std::string::npos) {
        own = false;
        p = message.size();
        break;
      }
      p = close + 1;
      if (message.compare(p, 2, ", ") == 0) p += 2;
      if (message.compare(p, 4, " or ") == 0) p += 4;
    }
    if (p < message.size() && message[p] == '?') ++p;
    size_t start = at;
    if (!own) {
      // The sentence goes with the line break before it.
      if (start > from && message[start - 1] == '\n') --start;
      out += message.substr(from, start - from);
    } else {
      out += message.substr(from, p - from);
    }
    from = p;
  }
  out += message.substr(from);
  return out;
}

}  // namespace lumetra::query
