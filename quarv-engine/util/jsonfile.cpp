#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/jsonnesting.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// A quoted JSON string; invalid UTF-8 becomes U+FFFD.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that stand for themselves goes in at once.
    size_t j = i;
    while (j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || (escape_html && (b == '<' || b == '>' || b == '&'))) break;
      ++j;
    }
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, c);  // other control characters, and "<", ">", "&"
      }
      ++i;
      continue;
    }
    const UTF8Char ch = DecodeUTF8(s, i);
    const size_t n = ch.length;
    if (ch.fault != UTF8Fault::kNone) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (ch.code_point == 0x2028 || ch.code_point == 0x2029) {
      AppendUnicodeEscape(out, ch.code_point);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Floating-point numbers in their shortest exact form, in positional
// notation unless very small or very large.
Error AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) return errors::New("json: unsupported value: NaN");
  if (std::isinf(v)) return errors::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  const double a = std::fabs(v);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  if (sci) {
    // e-07 -> e-7, as positional readers expect the shortest exponent.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
  }
  out.append(buf, n);
  return nullptr;
}

void NewLine(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

Error Serialize(std::string& out, const OrderedJSON& v, std::string_view indent, int depth) {
  using VT = OrderedJSON::value_t;
  switch (v.type()) {
    case VT::null: out += "null"; return nullptr;
    case VT::boolean: out += v.get<bool>() ? "true" : "false"; return nullptr;
    case VT::number_integer: out += std::to_string(v.get<int64_t>()); return nullptr;
    case VT::number_unsigned: out += std::to_string(v.get<uint64_t>()); return nullptr;
    case VT::number_float: return AppendFloat(out, v.get<double>());
    case VT::string: AppendQuoted(out, v.get_ref<const std::string&>(), true); return nullptr;
    case VT::array: {
      out += '[';
      if (v.empty()) {
        out += ']';
        return nullptr;
      }
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!indent.empty()) NewLine(out, indent, depth + 1);
        if (auto err = Serialize(out, e, indent, depth + 1)) return err;
      }
      if (!indent.empty()) NewLine(out, indent, depth);
      out += ']';
      return nullptr;
    }
    case VT::object: {
      out += '{';
      if (v.empty()) {
        out += '}';
        return nullptr;
      }
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (!indent.empty()) NewLine(out, indent, depth + 1);
        AppendQuoted(out, k, true);
        out += indent.empty() ? ":" : ": ";
        if (auto err = Serialize(out, e, indent, depth + 1)) return err;
      }
      if (!indent.empty()) NewLine(out, indent, depth);
      out += '}';
      return nullptr;
    }
    case VT::binary: return errors::New("json: unsupported type: binary");
    case VT::discarded: return errors::New("json: unsupported value: discarded");
  }
  return errors::New("json: unsupported value");
}

std::string StripExceptionPrefix(const char* what) {
  std::string s = what;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find("] ");
    if (close != std::string::npos) s.erase(0, close + 2);
  }
  return s;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Re-lays out valid JSON text token by token.
Result<std::string> Reformat(std::string_view raw, bool escape_html, std::string_view indent, bool indented) {
  if (raw.find('\0') != std::string_view::npos || !OrderedJSON::accept(raw)) {
    auto parsed = ParseJSON(raw);
    return parsed.ok() ? errors::New("invalid JSON") : parsed.error();
  }
  std::string out;
  out.reserve(raw.size());
  int depth = 0;
  size_t i = 0;
  auto next_significant = [&](size_t from) {
    while (from < raw.size() && IsJSONSpace(raw[from])) ++from;
    return from;
  };
  while (i < raw.size()) {
    char c = raw[i];
    if (IsJSONSpace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
      std::string_view tok = raw.substr(i, j + 1 - i);
      if (!escape_html) {
        out.append(tok);
      } else {
        for (size_t k = 0; k < tok.size(); ++k) {
          const auto b = static_cast<unsigned char>(tok[k]);
          if (b == '<' || b == '>' || b == '&') {
            AppendUnicodeEscape(out, b);
          } else if (b == 0xE2 && k + 2 < tok.size() && static_cast<unsigned char>(tok[k + 1]) == 0x80 &&
                     (static_cast<unsigned char>(tok[k + 2]) & ~1u) == 0xA8) {
            AppendUnicodeEscape(out, static_cast<unsigned char>(tok[k + 2]) == 0xA8 ? 0x2028 : 0x2029);
            k += 2;
          } else {
            out += static_cast<char>(b);
          }
        }
      }
      i = j + 1;
      continue;
    }
    if (!indented) {
      out += c;
      ++i;
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        out += c;
        size_t n = next_significant(i + 1);
        if (n < raw.size() && (raw[n] == '}' || raw[n] == ']')) {
          out += raw[n];
          i = n + 1;
        } else {
          ++depth;
          NewLine(out, indent, depth);
          ++i;
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        NewLine(out, indent, depth);
        out += c;
        ++i;
        break;
      case ',':
        out += c;
        NewLine(out, indent, depth);
        ++i;
        break;
      case ':':
        out += ": ";
        ++i;
        break;
      default: out += c; ++i;
    }
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <typename J>
const J* FindMemberImpl(const J& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const J* folded = nullptr;
  for (const auto& [k, v] : object.items()) {
    if (k == name) return &v;
    if (EqualFoldASCII(k, name)) folded = &v;
  }
  return folded;
}

const char* KindOf(const OrderedJSON& v) {
  switch (v.type()) {
    case OrderedJSON::value_t::null: return "null";
    case OrderedJSON::value_t::boolean: return "bool";
    case OrderedJSON::value_t::string: return "string";
    case OrderedJSON::value_t::array: return "array";
    case OrderedJSON::value_t::object: return "object";
    case OrderedJSON::value_t::number_integer:
    case OrderedJSON::value_t::number_unsigned:
    case OrderedJSON::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace

Error CheckJSONNesting(std::string_view text, int max_depth) {
  std::string refusal = JSONNestingRefusal(text, max_depth);
  if (refusal.empty()) return nullptr;
  return errors::New(std::move(refusal));
}

namespace {

// Builds the value a text holds as the library's own reader does (a member
// named twice keeps its first place and takes the later value), but finds a
// member's name in a large object through an index: the library's ordered
// objects look every name up from the first member, so an object of n
// members cost n² comparisons to read.
class OrderedDOMBuilder final : public nlohmann::json_sax<OrderedJSON> {
 public:
  explicit OrderedDOMBuilder(OrderedJSON& root) : root_(root) {}

  bool null() override { return Put(nullptr) != nullptr; }
  bool boolean(bool v) override { return Put(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return Put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return Put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return Put(v) != nullptr; }
  bool string(string_t& v) override { return Put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) override { return Put(OrderedJSON::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) override {
    stack_.push_back(Frame{Put(OrderedJSON::object()), {}});
    return true;
  }
  bool key(string_t& name) override {
    Frame& f = stack_.back();
    // The members as the list they are kept in, in their order.
    auto& members = static_cast<OrderedJSON::object_t::Container&>(*f.value->get_ptr<OrderedJSON::object_t*>());
    if (f.index.empty() && members.size() < kIndexFrom) {
      for (auto& m : members) {
        if (m.first == name) {
          element_ = &m.second;
          return true;
        }
      }
    } else {
      if (f.index.empty()) {
        f.index.reserve(members.size() * 2);
        for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
      }
      auto [at, fresh] = f.index.emplace(name, members.size());
      if (!fresh) {
        element_ = &members[at->second].second;
        return true;
      }
    }
    members.emplace_back(std::move(name), nullptr);
    element_ = &members.back().second;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{Put(OrderedJSON::array()), {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = StripExceptionPrefix(e.what());
    return false;
  }

  std::string failure;

 private:
  // Objects of fewer members are searched; the index costs more than that.
  static constexpr size_t kIndexFrom = 32;

  struct Frame {
    OrderedJSON* value;
    std::unordered_map<std::string, size_t> index;  // member name -> place, once built
  };

  // Places a value where the text puts it: the root, the next item of the
  // open list, or the member whose name was read last.
  template <typename V>
  OrderedJSON* Put(V&& v) {
    if (stack_.empty()) {
      root_ = OrderedJSON(std::forward<V>(v));
      return &root_;
    }
    OrderedJSON* top = stack_.back().value;
    if (top->is_array()) {
      auto& items = *top->get_ptr<OrderedJSON::array_t*>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *element_ = OrderedJSON(std::forward<V>(v));
    return element_;
  }

  OrderedJSON& root_;
  std::vector<Frame> stack_;
  OrderedJSON* element_ = nullptr;
};

}  // namespace

Error RefuseJSONNUL(std::string_view text) {
  std::string refusal = JSONNULRefusal(text);
  if (refusal.empty()) return nullptr;
  return errors::New("invalid JSON: " + refusal);
}

Result<OrderedJSON> ParseJSON(std::string_view text) {
  if (auto err = RefuseJSONNUL(text)) return err;
  if (auto err = CheckJSONNesting(text)) return Error(errors::New("invalid JSON: " + errors::TextOf(err)));
  OrderedJSON out;
  OrderedDOMBuilder builder(out);
  try {
    if (!OrderedJSON::sax_parse(text, &builder)) return errors::New("invalid JSON: " + builder.failure);
  } catch (const nlohmann::json::exception& e) {
    return errors::New("invalid JSON: " + StripExceptionPrefix(e.what()));
  }
  return out;
}

namespace {

// Reads a text and keeps nothing of it but the first failure.
class CheckingSAX final : public nlohmann::json_sax<OrderedJSON> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The exception ParseJSON's parser throws at the same place.
    failure = StripExceptionPrefix(e.what());
    return false;
  }
  std::string failure;
};

}  // namespace

Error CheckJSON(std::string_view text) {
  if (auto err = RefuseJSONNUL(text)) return err;
  if (auto err = CheckJSONNesting(text)) return Error(errors::New("invalid JSON: " + errors::TextOf(err)));
  CheckingSAX sax;
  if (OrderedJSON::sax_parse(text, &sax)) return nullptr;
  return errors::New("invalid JSON: " + sax.failure);
}

Result<std::string> SerializeJSON(const OrderedJSON& value, std::string_view indent) {
  std::string out;
  if (auto err = Serialize(out, value, indent, 0)) return err;
  return out;
}

Result<std::string> CompactJSON(std::string_view raw, bool escape_html) {
  return Reformat(raw, escape_html, "", false);
}

Result<std::string> IndentJSON(std::string_view raw, std::string_view indent) {
  return Reformat(raw, false, indent, true);
}

std::optional<nlohmann::json> DeepCopyJSONObject(const nlohmann::json* object) {
  if (!object) return std::nullopt;
  // nlohmann values own their members: copying one copies every nested
  // object and list by value.
  return nlohmann::json(*object);
}

bool IsJSON(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty() || (text.front() != '{' && text.front() != '[') || RefuseJSONNUL(text)) return false;
  return OrderedJSON::accept(text);
}

const OrderedJSON* FindMember(const OrderedJSON& object, std::string_view name) { return FindMemberImpl(object, name); }

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) {
  return FindMemberImpl(object, name);
}

namespace detail {

std::string JoinField(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return std::string(parent) + "." + std::string(name);
}

Error TypeMismatch(const OrderedJSON& value, std::string_view field, std::string_view type) {
  std::string text = std::string("json: cannot unmarshal ") + KindOf(value) + " into ";
  text += field.empty() ? "value" : "field " + std::string(field);
  text += " of type " + std::string(type);
  return errors::New(std::move(text));
}

Error NumberMismatch(const OrderedJSON& value, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal number " + value.dump() + " into ";
  text += field.empty() ? "value" : "field " + std::string(field);
  text += " of type " + std::string(type);
  return errors::New(std::move(text));
}

Error NotAnObject(const OrderedJSON& value) { return TypeMismatch(value, "", "object"); }

}  // namespace detail

Result<std::string> ReadFileBytes(const std::string& path) {
  // A file of the user's: no link another user controls is followed, and
  // nothing but a regular file is read.
  auto opened = OpenUserFileToRead(path);
  if (!opened.ok()) return opened.error();
  const UniqueFd fd = std::move(opened).value();
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = RetryOnEINTR([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return NewSysError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Error WriteFileBytes(const std::string& path, std::string_view data, mode_t mode) {
  // Opened in the folder really holding it, never through a link at its
  // name nor one another user controls on the way; a new file root makes in
  // another user's folder is that user's.
  auto file = UserFile::Open(path);
  if (!file.ok()) return file.error();
  auto opened = file->OpenBeside("", mode, O_WRONLY | O_TRUNC);
  if (!opened.ok()) return opened.error();
  UniqueFd fd = std::move(opened).value();
  while (!data.empty()) {
    const ssize_t n = RetryOnEINTR([&] { return ::write(fd.get(), data.data(), data.size()); });
    if (n < 0) return NewSysError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (int e = fd.Close()) return NewSysError("close", path, e);
  return nullptr;
}

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) { AppendQuoted(out, s, escape_html); }

Error AppendJSON(std::string& out, const OrderedJSON& value) { return Serialize(out, value, "", 0); }

Error AppendJSONNumber(std::string& out, double v) { return AppendFloat(out, v); }

}  // namespace lumetra::util
