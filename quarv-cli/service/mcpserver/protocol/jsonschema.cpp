/*
 * Compiles a JSON document into a schema and checks JSON values against it, stopping at the first
 * violation. Compile stores the document, indexes its $id resources and then tests that its
 * references resolve; Validate later walks schema and value together through the recursive Check,
 * which follows $ref through the same Resolve. The index holds pointers into the stored document,
 * so that document must stay in place and unchanged once compiled. ApplyDefaults is a separate
 * pass that edits the value, and it has to run before Validate if a default is to satisfy a
 * required property.
 */
#include "quarv-cli/service/mcpserver/protocol/jsonschema.h"

#include <cmath>
#include <regex>

namespace lumetra::mcpproto::jsonschema {

namespace {

// Deeper nesting than this (a reference cycle through $ref) is refused
// instead of exhausting the stack.
constexpr int kMaxDepth = 256;

std::string Where(const std::string& path) { return path.empty() ? "root" : path; }

// Gives texts such as "validating /1: type: integer should be string"; the tests match on parts of
// this form.
Error Violation(const std::string& path, const std::string& keyword, const std::string& detail) {
  return errors::New("validating " + Where(path) + ": " + keyword + ": " + detail);
}

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // A float without a fraction counts as an integer: 2.0 gives "integer", 2.5 gives "number".
      // The isfinite test is needed because floor of infinity equals infinity.
      return std::isfinite(d) && std::floor(d) == d ? "integer" : "number";
    }
    default: return "unknown";
  }
}

bool HasType(const Json& v, const std::string& want) {
  const std::string got = TypeName(v);
  // TypeName reports the narrower name, so a wanted "number" has to accept "integer" as well.
  if (want == "number") return got == "number" || got == "integer";
  return got == want;
}

// Escapes a JSON Pointer token ("~" and "/").
std::string PointerToken(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The key "a/b" becomes "a~1b", so its slash does not read as a step of the path. Escaping "~"
    // too keeps a key that really contains "~1" apart, as "~01".
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

size_t CodePoints(const std::string& s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
  // and counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Equality of JSON values as the schema keywords mean it: numbers by value.
bool Equal(const Json& a, const Json& b) {
  // Must come before the type comparison: the library keeps signed, unsigned and float numbers as
  // distinct types, so 1 and 1.0 would otherwise differ.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!Equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Members are looked up by key because the comparison built into ordered_json depends on their
    // order. Equal sizes plus each key of a found in b mean that the key sets are the same.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !Equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// A value for a message: scalars as JSON text (cut at 80 bytes), arrays
// and objects by their size only, so that no input's nesting is walked.
std::string Short(const Json& v) {
  if (v.is_array()) return "array of " + std::to_string(v.size());
  if (v.is_object()) return "object of " + std::to_string(v.size());
  // The replace handler substitutes invalid UTF-8, where the default one would throw while the
  // message is being built.
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  // 77 bytes and the three dots make 80.
  if (s.size() > 80) s = s.substr(0, 77) + "...";
  return s;
}

// The resource an $id names: the text before any "#".
std::string ResourceOf(const std::string& id) { return id.substr(0, id.find('#')); }

// A value of the schema itself (trusted, written by this program).
std::string SchemaText(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Result<std::shared_ptr<const Schema>> Schema::Compile(Json document) {
  if (!document.is_object() && !document.is_boolean()) return errors::New("schema is not an object or boolean");
  // The constructor is private, so make_shared cannot reach it. The object is on the heap before
  // the index is built, which keeps the address of doc_ fixed for the pointers in resources_.
  std::shared_ptr<Schema> s(new Schema());
  s->doc_ = std::move(document);
  std::string base;
  if (s->doc_.is_object()) {
    if (auto id = s->doc_.find("$id"); id != s->doc_.end() && id->is_string()) base = ResourceOf(id->get<std::string>());
  }
  // The empty name stands for the document itself, so that "#/..." references resolve in a
  // document without an $id.
  s->resources_[""] = &s->doc_;
  // Index must finish before CheckRefs, since a reference may name an $id that comes later in the
  // document.
  if (Error err = s->Index(s->doc_, base)) return err;
  if (Error err = s->CheckRefs(s->doc_, base)) return err;
  return std::shared_ptr<const Schema>(std::move(s));
}

namespace {

// Calls `visit` with every schema object of the document and the $id of the
// resource it lies in, parents first; values of the data keywords are not
// schemas and are skipped. The first error stops the walk.
template <typename F>
Error WalkSchemas(const Json& node, const std::string& base, F&& visit) {
  if (node.is_array()) {
    for (const auto& e : node)
      if (Error err = WalkSchemas(e, base, visit)) return err;
    return nullptr;
  }
  if (!node.is_object()) return nullptr;
  std::string here = base;
  // An $id sets the base for the node that carries it as well as for its children.
  if (auto id = node.find("$id"); id != node.end() && id->is_string()) here = ResourceOf(id->get<std::string>());
  if (Error err = visit(node, here)) return err;
  for (auto it = node.begin(); it != node.end(); ++it) {
    // An $id or $ref inside such a value is plain data; visiting it could report a false duplicate
    // or a dangling reference.
    if (it.key() == "enum" || it.key() == "const" || it.key() == "default" || it.key() == "examples") continue;
    if (Error err = WalkSchemas(*it, here, visit)) return err;
  }
  return nullptr;
}

}  // namespace

Error Schema::Index(const Json& root, const std::string& base) {
  return WalkSchemas(root, base, [this](const Json& node, const std::string& here) -> Error {
    auto id = node.find("$id");
    if (id == node.end()) return nullptr;
    if (!id->is_string()) return errors::New("$id is not a string");
    // The root is already entered under the empty name, so meeting the same node again is
    // accepted; a different node under a taken name is the duplicate.
    auto [it, inserted] = resources_.emplace(here, &node);
    if (!inserted && it->second != &node) return errors::New("duplicate $id " + here);
    return nullptr;
  });
}

Error Schema::CheckRefs(const Json& root, const std::string& base) const {
  return WalkSchemas(root, base, [this](const Json& node, const std::string& here) -> Error {
    auto ref = node.find("$ref");
    if (ref == node.end()) return nullptr;
    if (!ref->is_string()) return errors::New("$ref is not a string");
    // Only the outcome matters here. Check resolves the reference again when it validates.
    auto target = Resolve(ref->get<std::string>(), here);
    return target.ok() ? nullptr : target.error();
  });
}

// Splits the reference at "#": "urn:x#/$defs/p" looks up the resource urn:x and follows the
// pointer /$defs/p in it, while "#/$defs/p" stays in the caller's base. The returned name becomes
// the base for references inside the target.
Result<std::pair<const Json*, std::string>> Schema::Resolve(const std::string& ref, const std::string& base) const {
  const auto hash = ref.find('#');
  std::string resource = hash == std::string::npos ? ref : ref.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : ref.substr(hash + 1);
  if (resource.empty()) resource = base;
  auto it = resources_.find(resource);
  if (it == resources_.end()) return errors::New("unresolved $ref " + ref);
  const Json* node = it->second;
  // An empty fragment, as in "urn:t" or "#", means the root node of the resource.
  if (!fragment.empty()) {
    if (fragment[0] != '/') return errors::New("unsupported $ref fragment in " + ref);
    // The pointer's constructor throws on bad syntax and at() on a missing step; both turn into an
    // error value here.
    try {
      node = &node->at(Json::json_pointer(fragment));
    } catch (const std::exception&) {
      return errors::New("unresolved $ref " + ref);
    }
  }
  return std::make_pair(node, resource);
}

Error Schema::Validate(const Json& instance) const {
  std::string base;
  if (doc_.is_object()) {
    if (auto id = doc_.find("$id"); id != doc_.end() && id->is_string()) base = ResourceOf(id->get<std::string>());
  }
  // Starts from the same base as Compile, so that references resolve as they did when they were
  // checked.
  return Check(doc_, instance, "", base, 0);
}

// Applies one schema node to one value and recurses for subschemas and child values. The first
// failing keyword ends the call, so the order of the tests below decides which violation is
// reported. path locates the value for messages, base names the resource in which references are
// looked up.
Error Schema::Check(const Json& schema, const Json& v, const std::string& path, const std::string& base_in,
                    int depth) const {
  // Each recursive call adds one, be it for a reference, a combining keyword or a child value.
  // With {"properties":{"c":{"items":{"$ref":"urn:t"}}}} as the schema urn:t, one level of data
  // costs three calls, so 85 nested levels fit (3 * 85 = 255) and the 86th is refused.
  if (depth > kMaxDepth) return Violation(path, "$ref", "schema nesting too deep");
  if (schema.is_boolean()) {
    return schema.get<bool>() ? nullptr : Violation(path, "false", "no value is allowed");
  }
  // Compile tests the type of the root only, so a nested node of another type can arrive here; it
  // restricts nothing.
  if (!schema.is_object()) return nullptr;
  std::string base = base_in;
  if (auto id = schema.find("$id"); id != schema.end() && id->is_string()) base = ResourceOf(id->get<std::string>());
  auto kw = [&](const char* name) -> const Json* {
    auto it = schema.find(name);
    return it == schema.end() ? nullptr : &*it;
  };

  // The target is checked in addition to the keywords beside $ref, not in place of them. The value
  // stays the same, so path does too; only the base changes.
  if (const Json* ref = kw("$ref"); ref && ref->is_string()) {
    auto target = Resolve(ref->get<std::string>(), base);
    if (!target.ok()) return target.error();
    if (Error err = Check(*target->first, v, path, target->second, depth + 1)) return err;
  }

  if (const Json* type = kw("type")) {
    bool ok = false;
    std::string want;
    if (type->is_string()) {
      want = type->get<std::string>();
      ok = HasType(v, want);
    } else if (type->is_array()) {
      // One match is enough, but the names are all gathered for the message: 5 against
      // ["string","null"] reads "integer should be string or null".
      for (const auto& t : *type) {
        if (!t.is_string()) continue;
        want += (want.empty() ? "" : " or ") + t.get<std::string>();
        ok = ok || HasType(v, t.get<std::string>());
      }
    } else {
      // A type keyword that is neither a string nor an array is ignored.
      ok = true;
    }
    if (!ok) return Violation(path, "type", TypeName(v) + " should be " + want);
  }
  if (const Json* e = kw("enum"); e && e->is_array()) {
    bool found = false;
    for (const auto& c : *e) found = found || Equal(c, v);
    if (!found) return Violation(path, "enum", Short(v) + " should be one of " + SchemaText(*e));
  }
  if (const Json* c = kw("const"); c && !Equal(*c, v)) {
    return Violation(path, "const", Short(v) + " should be " + SchemaText(*c));
  }

  // These bounds concern numbers only: a string passes {"minimum":1}. Integers are compared as
  // doubles too.
  if (v.is_number()) {
    const double d = v.get<double>();
    if (const Json* m = kw("minimum"); m && m->is_number() && d < m->get<double>())
      return Violation(path, "minimum", Short(v) + " should be >= " + Short(*m));
    if (const Json* m = kw("maximum"); m && m->is_number() && d > m->get<double>())
      return Violation(path, "maximum", Short(v) + " should be <= " + Short(*m));
    if (const Json* m = kw("exclusiveMinimum"); m && m->is_number() && d <= m->get<double>())
      return Violation(path, "exclusiveMinimum", Short(v) + " should be > " + Short(*m));
    if (const Json* m = kw("exclusiveMaximum"); m && m->is_number() && d >= m->get<double>())
      return Violation(path, "exclusiveMaximum", Short(v) + " should be < " + Short(*m));
  }

  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Lengths are in code points, so "é" satisfies a maxLength of 1.
    if (const Json* m = kw("minLength"); m && m->is_number() && CodePoints(s) < m->get<double>())
      return Violation(path, "minLength", "length should be >= " + Short(*m));
    if (const Json* m = kw("maxLength"); m && m->is_number() && CodePoints(s) > m->get<double>())
      return Violation(path, "maxLength", "length should be <= " + Short(*m));
    if (const Json* p = kw("pattern"); p && p->is_string()) {
      bool matched = false;
      try {
        // regex_search accepts a match anywhere in the string, so a pattern needs ^ and $ to cover
        // all of it. The expression is built anew on each check, and Compile does not look at
        // patterns, so a malformed one first shows up as a violation.
        matched = std::regex_search(s, std::regex(p->get<std::string>(), std::regex::ECMAScript));
      } catch (const std::regex_error&) {
        return Violation(path, "pattern", "invalid pattern " + Short(*p));
      }
      if (!matched) return Violation(path, "pattern", Short(v) + " does not match pattern " + Short(*p));
    }
  }

  if (v.is_array()) {
    if (const Json* m = kw("minItems"); m && m->is_number() && v.size() < m->get<double>())
      return Violation(path, "minItems", "minimum " + Short(*m) + " items required, but found " +
                                              std::to_string(v.size()) + " items");
    if (const Json* m = kw("maxItems"); m && m->is_number() && v.size() > m->get<double>())
      return Violation(path, "maxItems", "maximum " + Short(*m) + " items allowed, but found " +
                                              std::to_string(v.size()) + " items");
    // Compares each pair once, so the work grows with the square of the array's size. In [1,2,1.0]
    // the items at 0 and 2 are equal by value.
    if (const Json* u = kw("uniqueItems"); u && u->is_boolean() && u->get<bool>()) {
      for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = i + 1; j < v.size(); ++j)
          if (Equal(v[i], v[j]))
            return Violation(path, "uniqueItems", "items at " + std::to_string(i) + " and " + std::to_string(j) +
                                                      " are equal");
    }
    // One schema serves all items; an array under this keyword is ignored.
    if (const Json* items = kw("items"); items && (items->is_object() || items->is_boolean())) {
      for (size_t i = 0; i < v.size(); ++i)
        if (Error err = Check(*items, v[i], path + "/" + std::to_string(i), base, depth + 1)) return err;
    }
  }

  if (v.is_object()) {
    if (const Json* req = kw("required"); req && req->is_array()) {
      // Gathers the names instead of stopping at the first, so that one message lists them
      // together.
      std::string missing;
      for (const auto& r : *req) {
        if (r.is_string() && !v.contains(r.get<std::string>()))
          missing += (missing.empty() ? "" : ", ") + Short(r);
      }
      if (!missing.empty()) return Violation(path, "required", "missing properties: [" + missing + "]");
    }
    if (const Json* m = kw("minProperties"); m && m->is_number() && v.size() < m->get<double>())
      return Violation(path, "minProperties", "minimum " + Short(*m) + " properties required, but found " +
                                                   std::to_string(v.size()));
    if (const Json* m = kw("maxProperties"); m && m->is_number() && v.size() > m->get<double>())
      return Violation(path, "maxProperties", "maximum " + Short(*m) + " properties allowed, but found " +
                                                   std::to_string(v.size()));
    const Json* props = kw("properties");
    const Json* additional = kw("additionalProperties");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string child = path + "/" + PointerToken(it.key());
      // A declared property is checked by its own schema; the continue keeps additionalProperties
      // from applying to it as well.
      if (props && props->is_object()) {
        if (auto p = props->find(it.key()); p != props->end()) {
          if (Error err = Check(*p, *it, child, base, depth + 1)) return err;
          continue;
        }
      }
      if (additional) {
        // The value false gets its own message, which names the refused key and the path of the
        // enclosing object. Other values go through Check, where true accepts at once.
        if (additional->is_boolean() && !additional->get<bool>())
          return Violation(path, "additionalProperties", "property " + Short(Json(it.key())) + " is not allowed");
        if (Error err = Check(*additional, *it, child, base, depth + 1)) return err;
      }
    }
  }

  if (const Json* all = kw("allOf"); all && all->is_array()) {
    for (const auto& s : *all)
      if (Error err = Check(s, v, path, base, depth + 1)) return err;
  }
  if (const Json* any = kw("anyOf"); any && any->is_array()) {
    bool ok = false;
    // The error of the first failing alternative is kept as a hint for the message; the later ones
    // are dropped.
    Error first;
    for (const auto& s : *any) {
      Error err = Check(s, v, path, base, depth + 1);
      if (!err) {
        ok = true;
        break;
      }
      if (!first) first = err;
    }
    if (!ok) return Violation(path, "anyOf", "no subschema matched" + (first ? " (" + first->Text() + ")" : ""));
  }
  if (const Json* one = kw("oneOf"); one && one->is_array()) {
    int matched = 0;
    Error first;
    // There is no early exit, since one match has to be told from several: 3 against
    // [{"type":"number"},{"minimum":0}] matches both and is refused.
    for (const auto& s : *one) {
      Error err = Check(s, v, path, base, depth + 1);
      if (!err) ++matched;
      else if (!first) first = err;
    }
    if (matched == 0)
      return Violation(path, "oneOf", "no subschema matched" + (first ? " (" + first->Text() + ")" : ""));
    if (matched > 1) return Violation(path, "oneOf", std::to_string(matched) + " subschemas matched, want one");
  }
  if (const Json* n = kw("not")) {
    // Here a null result, meaning that the value conforms, is the failure.
    if (!Check(*n, v, path, base, depth + 1)) return Violation(path, "not", "the value matches a refused schema");
  }
  return nullptr;
}

namespace {

// Walks the declared properties beside the instance and writes missing defaults in place. A value
// that is not an object is left for Validate to report, and the depth limit ends a reference cycle
// without an error.
void Fill(const Schema& schema, const Json& node, Json& instance, int depth) {
  if (depth > kMaxDepth || !node.is_object() || !instance.is_object()) return;
  if (auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
    const std::string& r = ref->get_ref<const std::string&>();
    // Only references within the same document by pointer are followed.
    if (r.rfind("#/", 0) == 0) {
      try {
        // substr(1) drops the "#" and leaves the pointer. The target is filled in first, so its
        // default for a property wins over one declared beside the $ref.
        Fill(schema, schema.Document().at(Json::json_pointer(r.substr(1))), instance, depth + 1);
      } catch (const std::exception&) {
      }
    }
  }
  auto props = node.find("properties");
  if (props == node.end() || !props->is_object()) return;
  for (auto it = props->begin(); it != props->end(); ++it) {
    if (!it->is_object()) continue;
    auto present = instance.find(it.key());
    if (present == instance.end()) {
      // The default is copied whole and nothing is filled in inside it. Without one the property
      // stays absent: a missing object is not created for the sake of defaults deeper down.
      if (auto def = it->find("default"); def != it->end()) instance[it.key()] = *def;
      continue;
    }
    Fill(schema, *it, *present, depth + 1);
  }
}

}  // namespace

void ApplyDefaults(const Schema& schema, Json& instance) { Fill(schema, schema.Document(), instance, 0); }

}  // namespace lumetra::mcpproto::jsonschema
