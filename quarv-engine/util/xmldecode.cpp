#include "quarv-engine/util/xmldecode.h"

#include <tinyxml2.h>

namespace lumetra::util {
namespace {

XMLElement Convert(const tinyxml2::XMLElement& e) {
  XMLElement out;
  out.Name = e.Name();
  for (const tinyxml2::XMLAttribute* a = e.FirstAttribute(); a; a = a->Next()) {
    out.Attributes.emplace_back(a->Name(), a->Value());
  }
  for (const tinyxml2::XMLNode* n = e.FirstChild(); n; n = n->NextSibling()) {
    if (const auto* child = n->ToElement()) {
      out.Children.push_back(Convert(*child));
    } else if (const auto* text = n->ToText()) {
      out.Text += text->Value();
    }
  }
  return out;
}

}  // namespace

const std::string* XMLElement::Attribute(std::string_view name) const {
  for (const auto& [key, value] : Attributes)
    if (key == name) return &value;
  return nullptr;
}

Result<XMLElement> ParseXMLDocument(std::string_view data) {
  tinyxml2::XMLDocument doc(/*processEntities=*/true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc.Parse(data.data(), data.size()) != tinyxml2::XML_SUCCESS) {
    const char* detail = doc.ErrorStr();
    return errors::New(std::string("XML syntax error: ") + (detail ? detail : doc.ErrorName()));
  }
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root) return errors::New("XML syntax error: no root element");
  return Convert(*root);
}

Error XMLIdentity::FromXML(const XMLElement& root) {
  auto take = [&](const char* name, std::string& field) {
    if (const std::string* v = root.Attribute(name)) field = *v;
  };
  take("version", Version);
  take("name", Name);
  take("edition", Edition);
  take("created", Created);
  return nullptr;
}

}  // namespace lumetra::util
