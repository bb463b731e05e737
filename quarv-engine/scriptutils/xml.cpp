/*
 * Turns an XML text into a tree of name, attributes and children, and offers it to scripts as the
 * parse function of a native module. parseXML hands the whole text to Expat, whose callbacks reach
 * one Reader through the user data pointer and build Nodes under the innermost open element. A
 * broken rule is recorded by Fail, which stops the parser, while Expat's own errors are worded by
 * Translate. The finished tree is copied into a Value, which ValueToJS turns into script objects.
 */
#include "quarv-engine/scriptutils/xml.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumetra::scriptutils {

namespace {

// Children are held by pointer so that a Node keeps its address when its parent's vector grows;
// Reader::open relies on that.
struct Node {
  std::string name;
  ValueMap attributes;
  std::vector<std::unique_ptr<Node>> children;
};

// The recursion is bounded by kMaxXMLDepth, which OnStart enforces while the tree is built. An
// element without attributes or children still gets an empty map and an empty list, so the three
// fields are present on each node.
Value ToValue(const Node& n) {
  ValueList children;
  children.reserve(n.children.size());
  for (const auto& c : n.children) children.push_back(ToValue(*c));
  ValueMap m;
  m.emplace("name", n.name);
  m.emplace("attributes", n.attributes);
  m.emplace("children", std::move(children));
  return Value(std::move(m));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Reader {
  XML_Parser parser = nullptr;
  std::string_view text;
  // The elements started but not yet ended, innermost last. The pointers don't own anything: the
  // nodes belong to root and its descendants.
  std::vector<Node*> open;
  std::unique_ptr<Node> root;
  int elements = 0;
  Error failure;

  // The first failure wins. Expat may still deliver some callbacks after XML_StopParser, so the
  // element and text handlers test failure before they do anything.
  void Fail(const char* text_of_failure) {
    if (!failure) failure = errors::New(text_of_failure);
    XML_StopParser(parser, XML_FALSE);
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* r = static_cast<Reader*>(data);
    if (r->failure) return;
    // The depth is tested before the new element is pushed, so 64 open elements are allowed and
    // the 65th is refused. The element count includes the root, and exactly kMaxXMLElements pass.
    if (static_cast<int>(r->open.size()) >= kMaxXMLDepth || ++r->elements > kMaxXMLElements) {
      r->Fail("XML structure exceeds limits");
      return;
    }
    std::string_view n(name);
    // The parser is created without namespace processing, so prefixed names arrive unsplit and a
    // colon is enough to recognise them.
    if (n.find(':') != std::string_view::npos) {
      r->Fail("XML namespaces are not supported");
      return;
    }
    auto node = std::make_unique<Node>();
    node->name = std::string(n);
    // Expat passes names and values in turn and ends the array with a null name.
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      std::string_view a(attrs[i]);
      if (a == "xmlns" || a.find(':') != std::string_view::npos) {
        r->Fail("XML namespaces are not supported");
        return;
      }
      node->attributes.emplace(std::string(a), std::string(attrs[i + 1]));
    }
    // Taken before the move below, which leaves node empty.
    Node* raw = node.get();
    if (r->open.empty()) {
      if (r->root) {
        r->Fail("multiple XML roots");
        return;
      }
      r->root = std::move(node);
    } else {
      r->open.back()->children.push_back(std::move(node));
    }
    r->open.push_back(raw);
  }

  // The name needs no comparison here, because Expat reports a mismatched end tag as an error of
  // its own.
  static void OnEnd(void* data, const XML_Char*) {
    auto* r = static_cast<Reader*>(data);
    if (!r->failure && !r->open.empty()) r->open.pop_back();
  }

  static void OnText(void* data, const XML_Char* s, int len) {
    auto* r = static_cast<Reader*>(data);
    // Text inside an element is dropped, so an open element ends the work at once.
    if (r->failure || !r->open.empty()) return;
    for (int i = 0; i < len; ++i) {
      if (!IsSpace(s[i])) {
        r->Fail("text outside XML root");
        return;
      }
    }
  }

  // Refused before anything inside the declaration is read, so no entity
  // is ever declared, expanded or loaded.
  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(data)->Fail("XML directives are not supported");
  }

  static void OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(data)->Fail("XML directives are not supported");
  }

  // Expat's own refusals that stand for the reader's structural rules.
  Error Translate(enum XML_Error code) const {
    // The index is negative when Expat has no position to give; at is then empty and the cases
    // below find nothing to examine.
    auto index = XML_GetCurrentByteIndex(parser);
    std::string_view at = index >= 0 && static_cast<size_t>(index) < text.size()
                              ? text.substr(static_cast<size_t>(index))
                              : std::string_view();
    switch (code) {
      case XML_ERROR_DUPLICATE_ATTRIBUTE: {
        // Expat points at the second occurrence of the name.
        size_t end = 0;
        while (end < at.size() && !IsSpace(at[end]) && at[end] != '=' && at[end] != '/' && at[end] != '>') ++end;
        std::string name(at.substr(0, end));
        std::string quoted = "\"";
        for (char c : name) {
          if (c == '"' || c == '\\') quoted.push_back('\\');
          quoted.push_back(c);
        }
        return errors::New("duplicate XML attribute " + quoted + "\"");
      }
      case XML_ERROR_NO_ELEMENTS:
        return errors::New("incomplete XML document");
      case XML_ERROR_SYNTAX:
      case XML_ERROR_INVALID_TOKEN:
      case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
        if (open.empty() && index >= 0) {
          // Expat stops at a second root, or at or just behind text outside
          // the root (in the prolog it points behind the text).
          size_t pos = std::min(static_cast<size_t>(index), text.size());
          // Looks back from the error to the end of the previous markup. In a prolog such as
          // "<?xml version="1.0"?> x <r/>" the stray x lies behind the position and is found here.
          for (size_t i = pos; i > 0 && text[i - 1] != '>'; --i) {
            if (!IsSpace(text[i - 1])) return errors::New("text outside XML root");
          }
          if (!at.empty() && at[0] == '<') {
            // Tells a start tag from a comment, an instruction or an end tag. For <a/><b/> the
            // rest is "<b/>" and root is already set, so this is a second root.
            bool element = at.size() > 1 && at[1] != '!' && at[1] != '?' && at[1] != '/';
            if (element && root) return errors::New("multiple XML roots");
          } else if (!at.empty() && !IsSpace(at[0])) {
            return errors::New("text outside XML root");
          }
        }
        break;
      default:
        break;
    }
    return errors::New("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
                       XML_ErrorString(code));
  }
};

}  // namespace

Result<Value> parseXML(std::string_view text) {
  // Checked before a parser exists; it also keeps the size within the int that XML_Parse takes.
  if (text.size() > kMaxXMLBytes) return errors::New("XML exceeds 8 MiB");
  Reader r;
  r.text = text;
  // Frees the parser on each return path. It is declared after r, so it is destroyed before the
  // Reader that its callbacks point to.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                                  XML_ParserFree);
  if (!parser) return errors::New("cannot create an XML reader");
  r.parser = parser.get();
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, &Reader::OnStart, &Reader::OnEnd);
  XML_SetCharacterDataHandler(r.parser, &Reader::OnText);
  XML_SetStartDoctypeDeclHandler(r.parser, &Reader::OnDoctype);
  XML_SetEntityDeclHandler(r.parser, &Reader::OnEntity);
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  if (XML_Parse(r.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
    // After Fail has stopped the parser, Expat's code says no more than that parsing was aborted,
    // so the recorded failure has to come first.
    if (r.failure) return r.failure;
    return r.Translate(XML_GetErrorCode(r.parser));
  }
  if (r.failure) return r.failure;
  if (!r.root || !r.open.empty()) return errors::New("incomplete XML document");
  return ToValue(*r.root);
}

void RegisterXML(ModuleRegistry& registry) {
  registry.RegisterNativeModule("lumetra/xml", [](Interpreter& interp, const ScriptValue&, const ScriptValue& exports) {
    ScriptValue parse = interp.NewFunction(
        "parse", [](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>& args) -> Result<JSValueRef> {
          // A call without arguments parses the text "undefined", which is what JavaScript makes
          // of a missing value converted to a string.
          std::string text = args.empty() ? "undefined" : ValueText(ctx, args[0]);
          auto node = parseXML(text);
          if (!node.ok()) return node.error();
          return ValueToJS(ctx, *node);
        });
    return exports.SetProperty("parse", parse.Get());
  });
}

}  // namespace lumetra::scriptutils
