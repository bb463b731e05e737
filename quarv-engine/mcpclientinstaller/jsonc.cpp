#include "quarv-engine/mcpclientinstaller/jsonc.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::mcpclientinstaller::jsonc {

namespace {

// How many levels below a parsed value are listed: Document::Parse lists
// the top-level value's own members, a Find one level at a time, ToStandard
// all of them.
constexpr int kAllLevels = 1 << 20;

// Whether `tok` (a run of letters, digits and "+-.") is a JSON number:
// an optional minus, an integer part without leading zeros, then optional
// fraction and exponent.
bool IsJSONNumber(std::string_view tok) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < tok.size() && tok[i] >= '0' && tok[i] <= '9') ++i;
    return i > from;
  };
  if (i < tok.size() && tok[i] == '-') ++i;
  if (i < tok.size() && tok[i] == '0') {
    ++i;
  } else if (i >= tok.size() || tok[i] < '1' || tok[i] > '9' || !digits()) {
    return false;
  }
  if (i < tok.size() && tok[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == tok.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `s[i]`, or -1.
long EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Whether `s`, a quoted text from its opening to its closing quote, is a
// JSON string as the strict reading takes it: no control character, only
// JSON's escapes, surrogates in pairs, well-formed UTF-8.
bool IsJSONString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  const size_t end = s.size() - 1;
  for (size_t i = 1; i < end;) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"') return false;
    if (c >= 0x80) {
      const size_t n = util::UTF8SequenceLength(s.substr(0, end), i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= end) return false;
    const char e = s[i + 1];
    if (e != 'u') {
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      i += 2;
      continue;
    }
    const long unit = EscapedUnit(s.substr(0, end), i);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    i += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = EscapedUnit(s.substr(0, end), i);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
    }
  }
  return true;
}

class Parser {
 public:
  // With `check` false the text is known to be valid (strict JSON already
  // read whole): only places are found, and member names decoded where
  // members are listed.
  Parser(const std::string& t, int levels, size_t from = 0, bool check = true)
      : t_(t), p_(from), levels_(levels), check_(check) {}

  Result<std::unique_ptr<Node>> ParseDocument() {
    if (Error err = skip()) return err;
    auto v = value(0);
    if (!v.ok()) return v.error();
    if (Error err = skip()) return err;
    if (p_ != t_.size()) return fail("unexpected content after the value");
    return std::move(v).value();
  }

  // The value at the parser's place; the values below the first `levels_`
  // levels folded.
  Result<std::unique_ptr<Node>> Value() { return value(0); }

 private:
  Error fail(const std::string& what) const {
    return errors::New("invalid JSON with comments at offset " + std::to_string(p_) + ": " + what);
  }

  // Skips white space and comments.
  Error skip() {
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++p_;
      } else if (c == '/' && p_ + 1 < t_.size() && t_[p_ + 1] == '/') {
        while (p_ < t_.size() && t_[p_] != '\n') ++p_;
      } else if (c == '/' && p_ + 1 < t_.size() && t_[p_ + 1] == '*') {
        auto e = t_.find("*/", p_ + 2);
        if (e == std::string::npos) return fail("unterminated comment");
        p_ = e + 2;
      } else {
        break;
      }
    }
    return nullptr;
  }

  Result<size_t> stringEnd() {
    size_t q = p_ + 1;
    while (q < t_.size()) {
      const char c = t_[q];
      if (c == '\\') {
        q += 2;
        continue;
      }
      if (c == '"') return q + 1;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      ++q;
    }
    return fail("unterminated string");
  }

  Result<std::unique_ptr<Node>> value(int depth) {
    auto n = std::make_unique<Node>();
    if (Error err = read(depth, n.get())) return err;
    return n;
  }

  // Reads the value at the parser's place into `n`, or, with `n` null (a
  // value below a folded one), checks it and keeps nothing: a large file's
  // values cost no allocation each.
  Error read(int depth, Node* n) {
    if (depth > 512) return fail("nesting too deep");
    if (p_ >= t_.size()) return fail("unexpected end of input");
    const size_t start = p_;
    const char c = t_[p_];
    // A folded value's members and items are checked as they are read and
    // dropped at once.
    const bool list = n != nullptr && depth < levels_;
    if (n) {
      n->start = start;
      n->folded = !list && (c == '{' || c == '[');
    }
    // Whether the last member or item read had a comma after it.
    bool comma = false, any = false;
    if (c == '{') {
      if (n) n->kind = Kind::Object;
      ++p_;
      while (true) {
        if (Error err = skip()) return err;
        if (p_ >= t_.size()) return fail("unterminated object");
        if (t_[p_] == '}') break;
        if (any && !comma) return fail("expected ',' or '}'");
        if (t_[p_] != '"') return fail("expected a member name");
        Member m;
        m.keyStart = p_;
        auto ke = stringEnd();
        if (!ke.ok()) return ke.error();
        const std::string_view name = std::string_view(t_).substr(p_, *ke - p_);
        if (list) {
          auto key = util::ParseJSON(name);
          if (!key.ok()) return fail("invalid member name");
          m.key = key->get<std::string>();
        } else if (check_ && !IsJSONString(name)) {
          return fail("invalid member name");
        }
        p_ = *ke;
        if (Error err = skip()) return err;
        if (p_ >= t_.size() || t_[p_] != ':') return fail("expected ':'");
        ++p_;
        if (Error err = skip()) return err;
        if (list) {
          auto v = value(depth + 1);
          if (!v.ok()) return v.error();
          m.value = std::move(v).value();
        } else if (Error err = read(depth + 1, nullptr)) {
          return err;
        }
        if (Error err = skip()) return err;
        if (p_ < t_.size() && t_[p_] == ',') m.comma = p_++;
        any = true;
        comma = m.comma.has_value();
        if (list) n->members.push_back(std::move(m));
      }
      ++p_;
    } else if (c == '[') {
      if (n) n->kind = Kind::Array;
      ++p_;
      while (true) {
        if (Error err = skip()) return err;
        if (p_ >= t_.size()) return fail("unterminated array");
        if (t_[p_] == ']') break;
        if (any && !comma) return fail("expected ',' or ']'");
        std::unique_ptr<Node> item;
        if (list) {
          auto v = value(depth + 1);
          if (!v.ok()) return v.error();
          item = std::move(v).value();
        } else if (Error err = read(depth + 1, nullptr)) {
          return err;
        }
        if (Error err = skip()) return err;
        std::optional<size_t> at;
        if (p_ < t_.size() && t_[p_] == ',') at = p_++;
        any = true;
        comma = at.has_value();
        if (list) {
          n->items.push_back(std::move(item));
          n->commas.push_back(at);
        }
      }
      ++p_;
    } else if (c == '"') {
      if (n) n->kind = Kind::String;
      auto e = stringEnd();
      if (!e.ok()) return e.error();
      p_ = *e;
      if (check_ && !IsJSONString(std::string_view(t_).substr(start, p_ - start))) return fail("invalid string");
    } else {
      size_t q = p_;
      while (q < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[q])) || t_[q] == '-' || t_[q] == '+' ||
                               t_[q] == '.')) {
        ++q;
      }
      const std::string_view tok = std::string_view(t_).substr(p_, q - p_);
      if (tok.empty()) return fail("unexpected character");
      const Kind kind = tok == "null"                    ? Kind::Null
                        : tok == "true" || tok == "false" ? Kind::Bool
                                                          : Kind::Number;
      if (check_ && kind == Kind::Number && !IsJSONNumber(tok)) return fail("invalid value " + std::string(tok));
      // The strict reading also refuses a number too large for a double:
      // only one with an exponent or hundreds of digits can be.
      if (check_ && kind == Kind::Number && (tok.size() > 300 || tok.find_first_of("eE") != std::string_view::npos) &&
          !util::ParseJSON(tok).ok()) {
        return fail("invalid value " + std::string(tok));
      }
      if (n) n->kind = check_ ? kind : c == 'n' ? Kind::Null : c == 't' || c == 'f' ? Kind::Bool : Kind::Number;
      p_ = q;
    }
    if (n) n->end = p_;
    return nullptr;
  }

  const std::string& t_;
  size_t p_ = 0;
  int levels_;
  bool check_;
};

// The indentation of the line that holds `pos`.
std::string LineIndent(const std::string& t, size_t pos) {
  size_t ls = t.rfind('\n', pos == 0 ? 0 : pos - 1);
  ls = ls == std::string::npos ? 0 : ls + 1;
  size_t e = ls;
  while (e < t.size() && (t[e] == ' ' || t[e] == '\t')) ++e;
  return t.substr(ls, e - ls);
}

const Member* FindMember(const Node& obj, const std::string& key) {
  const Member* found = nullptr;
  for (const auto& m : obj.members) {
    if (m.key == key) found = &m;
  }
  return found;
}

Result<size_t> ArrayIndex(const std::string& token, size_t size, bool allowEnd) {
  if (token == "-" && allowEnd) return size;
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return errors::New("invalid array index " + token);
  for (char c : token) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return errors::New("invalid array index " + token);
  }
  size_t i = std::stoull(token);
  if (i > size || (!allowEnd && i == size)) return errors::New("array index " + token + " out of range");
  return i;
}

// Widens a deletion so that a line left holding only white space goes too.
void WidenToLines(const std::string& t, size_t& a, size_t& b) {
  size_t s = a;
  while (s > 0 && (t[s - 1] == ' ' || t[s - 1] == '\t')) --s;
  size_t e = b;
  while (e < t.size() && (t[e] == ' ' || t[e] == '\t')) ++e;
  const bool lineStart = s == 0 || t[s - 1] == '\n';
  const bool lineEnd = e == t.size() || t[e] == '\n' || t[e] == '\r';
  if (lineStart && lineEnd) {
    a = s;
    if (e < t.size() && t[e] == '\r') ++e;
    if (e < t.size() && t[e] == '\n') ++e;
    b = e;
  }
}

}  // namespace

Result<std::vector<std::string>> SplitPointer(const std::string& pointer) {
  std::vector<std::string> out;
  if (pointer.empty()) return out;
  if (pointer[0] != '/') return errors::New("JSON pointer " + pointer + " does not start with /");
  size_t start = 1;
  while (true) {
    size_t e = pointer.find('/', start);
    std::string raw = pointer.substr(start, e == std::string::npos ? std::string::npos : e - start);
    std::string tok;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~') {
        if (i + 1 < raw.size() && raw[i + 1] == '0') {
          tok += '~';
        } else if (i + 1 < raw.size() && raw[i + 1] == '1') {
          tok += '/';
        } else {
          return errors::New("invalid escape in JSON pointer " + pointer);
        }
        ++i;
      } else {
        tok += raw[i];
      }
    }
    out.push_back(tok);
    if (e == std::string::npos) break;
    start = e + 1;
  }
  return out;
}

void Document::unfold(Node& node) const {
  if (!node.folded) return;
  // The text was checked whole when it was parsed: this reading succeeds.
  auto listed = Parser(text_, 1, node.start, !checked_).Value();
  if (!listed.ok()) return;
  node.members = std::move((*listed)->members);
  node.items = std::move((*listed)->items);
  node.commas = std::move((*listed)->commas);
  node.folded = false;
}

Result<Document> Document::Parse(std::string text) {
  Document d;
  d.text_ = std::move(text);
  if (Error err = d.reparse()) return err;
  return d;
}

Result<Document> Document::ParseChecked(std::string text) {
  Document d;
  d.text_ = std::move(text);
  d.checked_ = true;
  if (Error err = d.reparse()) return err;
  return d;
}

Error Document::replaceText(std::string text) {
  // The old text and tree stay when the new text does not parse. An edited
  // text is checked whole.
  checked_ = false;
  std::swap(text, text_);
  if (Error err = reparse()) {
    std::swap(text, text_);
    reparse();
    return err;
  }
  return nullptr;
}

Error Document::reparse() {
  // The old tree goes first: a large text's two trees are not held at once.
  root_.reset();
  auto root = Parser(text_, 1, 0, !checked_).ParseDocument();
  if (!root.ok()) return root.error();
  root_ = std::move(root).value();
  return nullptr;
}

const Node* Document::Find(const std::string& pointer) const {
  auto tokens = SplitPointer(pointer);
  if (!tokens.ok()) return nullptr;
  Node* n = root_.get();
  unfold(*n);
  for (const auto& tok : *tokens) {
    if (n->kind == Kind::Object) {
      const Member* m = FindMember(*n, tok);
      if (!m) return nullptr;
      n = m->value.get();
    } else if (n->kind == Kind::Array) {
      auto i = ArrayIndex(tok, n->items.size(), false);
      if (!i.ok()) return nullptr;
      n = n->items[*i].get();
    } else {
      return nullptr;
    }
    unfold(*n);
  }
  return n;
}

Result<util::OrderedJSON> Document::ToStandard(const Node& node) const {
  if (node.folded) {
    auto whole = Parser(text_, kAllLevels, node.start).Value();
    if (!whole.ok()) return whole.error();
    return ToStandard(**whole);
  }
  switch (node.kind) {
    case Kind::Object: {
      util::OrderedJSON o = util::OrderedJSON::object();
      for (const auto& m : node.members) {
        auto v = ToStandard(*m.value);
        if (!v.ok()) return v.error();
        o[m.key] = std::move(v).value();
      }
      return o;
    }
    case Kind::Array: {
      util::OrderedJSON a = util::OrderedJSON::array();
      for (const auto& i : node.items) {
        auto v = ToStandard(*i);
        if (!v.ok()) return v.error();
        a.push_back(std::move(v).value());
      }
      return a;
    }
    default:
      return util::ParseJSON(std::string_view(text_).substr(node.start, node.end - node.start));
  }
}

Error Document::ApplyPatch(const std::string& patch) {
  auto ops = util::ParseJSON(patch);
  if (!ops.ok()) return ops.error();
  if (!ops->is_array()) return errors::New("JSON patch is not an array of operations");
  for (const auto& op : *ops) {
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string() || !op.contains("path") ||
        !op["path"].is_string()) {
      return errors::New("invalid JSON patch operation");
    }
    const std::string kind = op["op"].get<std::string>();
    const std::string path = op["path"].get<std::string>();
    if (kind == "add") {
      if (!op.contains("value")) return errors::New("JSON patch add without a value");
      auto value = util::SerializeJSON(op["value"]);
      if (!value.ok()) return value.error();
      if (Error err = add(path, *value)) return err;
    } else if (kind == "remove") {
      if (Error err = remove(path)) return err;
    } else {
      return errors::New("unsupported JSON patch operation " + kind);
    }
  }
  return nullptr;
}

Error Document::add(const std::string& pointer, const std::string& value) {
  auto tokens = SplitPointer(pointer);
  if (!tokens.ok()) return tokens.error();
  if (tokens->empty()) {
    text_ = value;
    return reparse();
  }
  std::string parentPointer;
  for (size_t i = 0; i + 1 < tokens->size(); ++i) {
    std::string t = (*tokens)[i];
    std::string esc;
    for (char c : t) esc += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    parentPointer += "/" + esc;
  }
  const Node* parent = Find(parentPointer);
  if (!parent) return errors::New("JSON patch add: missing parent of " + pointer);
  const std::string& last = tokens->back();
  // Room for what goes in, so that a large text is not copied again as it
  // grows.
  std::string t;
  t.reserve(text_.size() + 2 * value.size() + 1024);
  t.assign(text_);
  // New lines break as the file's own do.
  const std::string nl = t.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  if (parent->kind == Kind::Object) {
    if (const Member* m = FindMember(*parent, last)) {
      t.replace(m->value->start, m->value->end - m->value->start, value);
    } else {
      auto key = util::SerializeJSON(util::OrderedJSON(last));
      if (!key.ok()) return key.error();
      const std::string member = *key + ": " + value;
      const size_t open = parent->start + 1, shut = parent->end - 1;
      const bool blankOneLine =
          std::all_of(t.begin() + static_cast<std::ptrdiff_t>(open), t.begin() + static_cast<std::ptrdiff_t>(shut),
                      [](char c) { return c == ' ' || c == '\t'; });
      if (parent->members.empty() && !parentPointer.empty() && blankOneLine) {
        // An empty object inside the document, written "{}", keeps its
        // style: the member goes between the braces, and removing it
        // later gives "{}" back.
        t.replace(open, shut - open, member);
      } else if (parent->members.empty()) {
        const std::string outer = LineIndent(t, parent->start);
        const size_t close = parent->end - 1;
        t.insert(close, nl + outer + "  " + member + nl + outer);
        // Nothing but white space may stand between the braces before.
        size_t a = parent->start + 1;
        size_t b = close;
        bool blank = true;
        for (size_t i = a; i < b; ++i) blank = blank && std::isspace(static_cast<unsigned char>(t[i]));
        if (blank) t.erase(a, b - a);
      } else {
        // The member goes after whatever ends the object's content (a
        // comment included). Behind a trailing comma it gets one of its own,
        // so that removing it later gives back the text as it was.
        const Member& lastMember = parent->members.back();
        if (t.find('\n', parent->start) >= parent->end) {
          // An object on one line keeps it: the member goes on that line.
          if (lastMember.comma) {
            t.insert(*lastMember.comma + 1, " " + member + ",");
          } else {
            t.insert(lastMember.value->end, ", " + member);
          }
          return replaceText(std::move(t));
        }
        const std::string indent = LineIndent(t, lastMember.keyStart);
        size_t at = parent->end - 1;
        while (at > 0 && std::isspace(static_cast<unsigned char>(t[at - 1]))) --at;
        t.insert(at, nl + indent + member + (lastMember.comma ? "," : ""));
        if (!lastMember.comma) t.insert(lastMember.value->end, ",");
      }
    }
  } else if (parent->kind == Kind::Array) {
    auto idx = ArrayIndex(last, parent->items.size(), true);
    if (!idx.ok()) return idx.error();
    if (parent->items.empty()) {
      t.insert(parent->end - 1, value);
    } else if (*idx == parent->items.size()) {
      t.insert(parent->items.back()->end, ", " + value);
    } else {
      t.insert(parent->items[*idx]->start, value + ", ");
    }
  } else {
    return errors::New("JSON patch add: the parent of " + pointer + " is not an object or array");
  }
  return replaceText(std::move(t));
}

Error Document::remove(const std::string& pointer) {
  auto tokens = SplitPointer(pointer);
  if (!tokens.ok()) return tokens.error();
  if (tokens->empty()) return errors::New("JSON patch remove: cannot remove the whole document");
  std::string parentPointer = pointer.substr(0, pointer.rfind('/'));
  const Node* parent = Find(parentPointer);
  if (!parent) return errors::New("JSON patch remove: missing parent of " + pointer);
  const std::string& last = tokens->back();
  size_t a = 0, b = 0;
  std::optional<size_t> extraComma;
  // The value goes with its own comma; the last one without a comma takes
  // the comma before it, so that no trailing comma appears where none was.
  auto span = [&](size_t start, size_t end, std::optional<size_t> comma, std::optional<size_t> prevComma) {
    a = start;
    b = comma ? *comma + 1 : end;
    if (!comma) extraComma = prevComma;
  };
  if (parent->kind == Kind::Object) {
    size_t i = parent->members.size();
    for (size_t k = 0; k < parent->members.size(); ++k) {
      if (parent->members[k].key == last) i = k;
    }
    if (i == parent->members.size()) return errors::New("JSON patch remove: " + pointer + " does not exist");
    const Member& m = parent->members[i];
    span(m.keyStart, m.value->end, m.comma, i > 0 ? parent->members[i - 1].comma : std::nullopt);
  } else if (parent->kind == Kind::Array) {
    auto idx = ArrayIndex(last, parent->items.size(), false);
    if (!idx.ok()) return idx.error();
    const Node& n = *parent->items[*idx];
    span(n.start, n.end, parent->commas[*idx], *idx > 0 ? parent->commas[*idx - 1] : std::nullopt);
  } else {
    return errors::New("JSON patch remove: " + pointer + " does not exist");
  }
  std::string t = text_;
  // The blanks that set the value apart from a comma or an opening bracket
  // on its line go with it.
  size_t before = a;
  while (before > 0 && (t[before - 1] == ' ' || t[before - 1] == '\t')) --before;
  if (before < a && before > 0 && (t[before - 1] == ',' || t[before - 1] == '{' || t[before - 1] == '[')) a = before;
  WidenToLines(t, a, b);
  t.erase(a, b - a);
  if (extraComma) t.erase(*extraComma, 1);
  return replaceText(std::move(t));
}

}  // namespace lumetra::mcpclientinstaller::jsonc
