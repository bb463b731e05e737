#pragma once
// A JSON Schema validator for the keywords the MCP tool schemas use: type,
// enum, const, default, minimum, maximum, pattern, minLength, maxLength,
// items, uniqueItems, minItems, maxItems, required, properties,
// additionalProperties, minProperties, oneOf, anyOf, allOf, not, $id, $ref
// and $defs. Annotation keywords (description, title, ...) are accepted and
// ignored; a keyword this validator does not know is ignored too.
//
//   auto schema = jsonschema::Schema::Compile(document);   // checks $ref targets
//   jsonschema::ApplyDefaults(*schema, args);               // fills declared defaults
//   if (Error err = schema->Validate(args)) ...             // first violation, with its path

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quarv-engine/errors/errors.h"

namespace lumetra::mcpproto::jsonschema {

using Json = nlohmann::ordered_json;

class Schema {
 public:
  // Indexes the document's $id resources and checks that every $ref
  // resolves; a schema that is not an object or boolean, or a dangling
  // reference, is an error.
  static Result<std::shared_ptr<const Schema>> Compile(Json document);

  // Null when `instance` conforms, else the first violation found, its text
  // naming the place in the instance ("/recipes/0/name") and the keyword.
  Error Validate(const Json& instance) const;

  const Json& Document() const { return doc_; }

 private:
  Schema() = default;
  Error Check(const Json& schema, const Json& instance, const std::string& path, const std::string& base,
              int depth) const;
  Result<std::pair<const Json*, std::string>> Resolve(const std::string& ref, const std::string& base) const;
  Error Index(const Json& node, const std::string& base);
  Error CheckRefs(const Json& node, const std::string& base) const;

  Json doc_;
  std::map<std::string, const Json*> resources_;  // $id -> schema node
};

// Sets every property that `schema` declares with a "default" and that the
// object `instance` lacks, recursively into nested object properties. Only
// "properties" of object schemas are visited; references are followed.
void ApplyDefaults(const Schema& schema, Json& instance);

}  // namespace lumetra::mcpproto::jsonschema
