#pragma once
// Decoding XML documents into records.
//
// A record takes part by providing
//
//   lumetra::Error FromXML(const util::XMLElement& root);
//
// which reads the attributes and children it knows from the document's root
// element; whatever it does not know is ignored and what is absent keeps its
// zero value.

#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::util {

// One element of a parsed document.
struct XMLElement {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attributes;  // in document order
  std::string Text;                                             // the character data directly inside
  std::vector<XMLElement> Children;

  // The attribute's value, or null when the element has none of that name.
  const std::string* Attribute(std::string_view name) const;
};

// The root element of an XML document; a document that is not well-formed
// fails with the parser's error.
Result<XMLElement> ParseXMLDocument(std::string_view data);

template <typename T>
concept XMLRecord = requires(T& t, const XMLElement& root) {
  { t.FromXML(root) } -> std::convertible_to<Error>;
};

// A new zero record, then the document decoded into it.
template <XMLRecord T>
Result<T> DecodeXML(std::string_view data) {
  auto root = ParseXMLDocument(data);
  if (!root.ok()) return root.error();
  T out{};
  if (Error err = out.FromXML(*root)) return err;
  return out;
}

// The identity card of a database or package directory: the root element's
// attributes "version", "name", "edition" and "created", kept as written.
struct XMLIdentity {
  std::string Version;
  std::string Name;
  std::string Edition;
  std::string Created;

  Error FromXML(const XMLElement& root);
};

}  // namespace lumetra::util
