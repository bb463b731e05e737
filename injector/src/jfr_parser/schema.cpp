// The extraction schema reader: a small XML pull reader over the text and the
// state machine and validation on top of it.
#include "injector/src/jfr_parser/schema.h"

#include <clocale>
#include <cwctype>
#include <set>
#include <unordered_map>

#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::injector::jfr {

namespace {

// ---------------------------------------------------------------- XML reader

struct XmlAttribute {
  std::string name;
  // Kept as written, so that start_tag can tell a literal '<' from "&lt;". Callers unescape the
  // value when they need it.
  std::string raw_value;  // still escaped
};

// Empty stands for a self-closing tag and has no End event after it. CData tells only that a
// section was there; its content is not passed on.
enum class XmlEventKind { Start, Empty, End, Text, CData, Eof };

struct XmlEvent {
  XmlEvent() = default;
  explicit XmlEvent(XmlEventKind k) : kind(k) {}
  XmlEventKind kind = XmlEventKind::Eof;
  std::string name;                    // tags
  std::vector<XmlAttribute> attributes;  // start and empty tags
  std::string text;                    // text, trimmed and unescaped
};

// Just the four characters XML counts as white space. A no-break space is not among them, so
// between elements it comes out as text.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's buffer, which has to outlive the result.
std::string_view trim_xml(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// Replaces the predefined entities and character references. With
// `drop_references` the references are removed instead (text between
// elements, where a reference is not content).
Result<std::string, SchemaError> unescape(std::string_view s, bool drop_references) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    // The reference runs from the '&' to the next ';': in "&lt;" the view ref is "lt". A bare '&'
    // before some later ';' takes in all the text between them and fails as an unrecognized
    // entity.
    const std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) return SchemaError{"unterminated entity reference"};
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    std::uint32_t c = 0;
    if (ref == "lt") {
      c = '<';
    } else if (ref == "gt") {
      c = '>';
    } else if (ref == "amp") {
      c = '&';
    } else if (ref == "apos") {
      c = '\'';
    } else if (ref == "quot") {
      c = '"';
    } else if (ref.size() > 1 && ref[0] == '#') {
      // Only a small 'x' marks hexadecimal. In "&#X41;" the 'X' is taken for a decimal digit and
      // refused.
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      // Eight digits are the most that c can hold without wrapping: FFFFFFFF just fits 32 bits,
      // and 99999999 does too. Leading zeros count towards the eight.
      if (digits.empty() || digits.size() > 8) {
        return SchemaError{"invalid character reference '&" + std::string(ref) + ";'"};
      }
      for (char d : digits) {
        int v;
        if (d >= '0' && d <= '9') {
          v = d - '0';
        } else if (hex && d >= 'a' && d <= 'f') {
          v = d - 'a' + 10;
        } else if (hex && d >= 'A' && d <= 'F') {
          v = d - 'A' + 10;
        } else {
          return SchemaError{"invalid character reference '&" + std::string(ref) + ";'"};
        }
        // For "&#x41;" c goes from 0 to 4 and then to 4 * 16 + 1 = 65, the letter A.
        c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      // Zero, surrogates and numbers past the last code point are not characters that XML text can
      // hold, and the last two have no valid UTF-8 form.
      if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return SchemaError{"invalid character reference '&" + std::string(ref) + ";'"};
      }
    } else {
      return SchemaError{"unrecognized entity '" + std::string(ref) + "'"};
    }
    // Dropped references have still passed the checks above, so a malformed one is an error
    // between elements too.
    if (!drop_references) util::AppendUTF8(out, c);
    i = semi + 1;
  }
  return out;
}

// Pull reader: one call to next gives one event, and comments, processing instructions and the
// document type are passed over. It keeps a view of the text, not a copy, so the text must outlive
// the reader. Start and end tags are matched here; which elements may appear where is left to
// parse_jfr_schema.
class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : s_(text) {}

  Result<XmlEvent, SchemaError> next() {
    for (;;) {
      // Elements still open are not reported here. parse_jfr_schema notices them at Eof through
      // its own state. Further calls give Eof again.
      if (pos_ >= s_.size()) {
        return XmlEvent(XmlEventKind::Eof);
      }
      if (s_[pos_] != '<') {
        // Without another '<', find returns npos and min cuts it down to the end of the text.
        const std::size_t end = std::min(s_.find('<', pos_), s_.size());
        const std::string_view raw = s_.substr(pos_, end - pos_);
        pos_ = end;
        auto text = unescape(raw, true);
        if (!text) return text.error();
        const std::string_view trimmed = trim_xml(*text);
        // Indentation between tags ends up empty and yields no event, so the caller may treat a
        // Text event as real content.
        if (trimmed.empty()) continue;
        XmlEvent e(XmlEventKind::Text);
        e.text = std::string(trimmed);
        return e;
      }
      const std::string_view rest = s_.substr(pos_);
      if (rest.starts_with("<!--")) {
        // The search starts behind the opening marker, so the dashes of "<!-->" can't serve as the
        // closing ones as well.
        const std::size_t end = s_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return SchemaError{"comment not closed"};
        pos_ = end + 3;
        continue;
      }
      if (rest.starts_with("<![CDATA[")) {
        const std::size_t end = s_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return SchemaError{"CDATA not closed"};
        pos_ = end + 3;
        return XmlEvent(XmlEventKind::CData);
      }
      // The XML declaration at the top of a document has this form too and is skipped without
      // reading its version or encoding.
      if (rest.starts_with("<?")) {
        const std::size_t end = s_.find("?>", pos_ + 2);
        if (end == std::string_view::npos) return SchemaError{"processing instruction not closed"};
        pos_ = end + 2;
        continue;
      }
      // This test has to follow the ones for comments and CDATA, which also begin with "<!".
      if (rest.starts_with("<!")) {
        // Document type declaration, with an optional internal subset.
        int brackets = 0;
        std::size_t i = pos_ + 2;
        for (; i < s_.size(); ++i) {
          // A '>' inside the brackets ends an inner declaration, not the whole. In "<!DOCTYPE r
          // [<!ELEMENT r ANY>]>" the first '>' is met at depth 1 and passed over, the last at
          // depth 0 ends the loop. Entities declared there are not recorded, so unescape refuses
          // references to them.
          if (s_[i] == '[') ++brackets;
          if (s_[i] == ']') --brackets;
          if (s_[i] == '>' && brackets <= 0) break;
        }
        if (i >= s_.size()) return SchemaError{"DOCTYPE not closed"};
        pos_ = i + 1;
        continue;
      }
      if (rest.starts_with("</")) return end_tag();
      return start_tag();
    }
  }

 private:
  // A name is whatever stands before one of these delimiters. The '<' is among them so that an
  // unfinished tag does not swallow the start of the next one.
  static bool name_end(char c) { return is_xml_space(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

  // May return an empty string without moving the position; start_tag turns that into an error for
  // elements and attributes.
  std::string read_name() {
    const std::size_t begin = pos_;
    while (pos_ < s_.size() && !name_end(s_[pos_])) ++pos_;
    return std::string(s_.substr(begin, pos_ - begin));
  }

  void skip_space() {
    while (pos_ < s_.size() && is_xml_space(s_[pos_])) ++pos_;
  }

  Result<XmlEvent, SchemaError> end_tag() {
    pos_ += 2;
    std::string name = read_name();
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '>') return SchemaError{"end tag '" + name + "' not closed"};
    ++pos_;
    // Only tags pushed by start_tag can be closed, innermost first. Self-closing tags never enter
    // the stack.
    if (open_.empty()) return SchemaError{"unmatched end tag '" + name + "'"};
    if (open_.back() != name) {
      return SchemaError{"mismatched end tag: expected '" + open_.back() + "', found '" + name + "'"};
    }
    open_.pop_back();
    XmlEvent e(XmlEventKind::End);
    e.name = std::move(name);
    return e;
  }

  Result<XmlEvent, SchemaError> start_tag() {
    ++pos_;
    XmlEvent e(XmlEventKind::Start);
    e.name = read_name();
    if (e.name.empty()) return SchemaError{"missing element name"};
    for (;;) {
      // Remembers where the last name or value ended. If skip_space did not move and the tag
      // doesn't end here, the next attribute is glued on, as in a="1"b="2", and is refused.
      const std::size_t before = pos_;
      skip_space();
      if (pos_ >= s_.size()) return SchemaError{"start tag '" + e.name + "' not closed"};
      if (s_[pos_] == '>') {
        ++pos_;
        open_.push_back(e.name);
        return e;
      }
      if (s_[pos_] == '/') {
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '>') {
          return SchemaError{"start tag '" + e.name + "' not closed"};
        }
        pos_ += 2;
        e.kind = XmlEventKind::Empty;
        return e;
      }
      if (before == pos_) return SchemaError{"expected white space before attribute in '" + e.name + "'"};
      XmlAttribute a;
      a.name = read_name();
      if (a.name.empty()) return SchemaError{"bad attribute syntax in '" + e.name + "'"};
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '=') {
        return SchemaError{"attribute '" + a.name + "' has no value"};
      }
      ++pos_;
      skip_space();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
        return SchemaError{"attribute '" + a.name + "' value is not quoted"};
      }
      // Either quote may open the value, and only the same one closes it, so the other kind can
      // stand inside.
      const char quote = s_[pos_++];
      const std::size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return SchemaError{"attribute '" + a.name + "' value not closed"};
      a.raw_value = std::string(s_.substr(pos_, end - pos_));
      if (a.raw_value.find('<') != std::string::npos) {
        return SchemaError{"'<' in the value of attribute '" + a.name + "'"};
      }
      pos_ = end + 1;
      e.attributes.push_back(std::move(a));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Names of the elements now open, outermost first. A document in good order leaves it empty.
  std::vector<std::string> open_;
};

// ---------------------------------------------------------------- helpers

// Decodes one UTF-8 sequence at `i`; each byte of one that is not UTF-8
// comes back as U+FFFD.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const util::UTF8Char c = util::DecodeUTF8(s, i);
  // A faulty sequence advances by one byte, so loops over the text keep moving and take up again
  // at the next byte. Callers pass an index below the size.
  if (c.fault != util::UTF8Fault::kNone) {
    ++i;
    return 0xFFFD;
  }
  i += c.length;
  return c.code_point;
}

// Wider than is_xml_space: this one decides whether an attribute value is blank, so a value of
// no-break spaces (U+00A0) counts as empty.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True for the empty string. A byte that is not UTF-8 decodes to U+FFFD, which is not a space, so
// such a value is not blank.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_unicode_space(decode_utf8(s, i))) return false;
  }
  return true;
}

// Character classes of the naming rule. glibc's wide functions follow the
// Unicode tables under a UTF-8 locale; ASCII is handled without one.
locale_t utf8_locale() {
  // Created on first use and kept for the life of the process. If the locale can't be had the
  // handle is null: non-ASCII characters then count as neither letters nor digits and keep their
  // case, while ASCII names are unaffected.
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}
bool u_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return utf8_locale() && ::iswalnum_l(static_cast<wint_t>(c), utf8_locale());
}
bool u_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return utf8_locale() && ::iswlower_l(static_cast<wint_t>(c), utf8_locale());
}
bool u_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return utf8_locale() && ::iswupper_l(static_cast<wint_t>(c), utf8_locale());
}
char32_t u_tolower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return utf8_locale() ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale())) : c;
}

std::string lower_word(const std::u32string& word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char32_t c = word[i];
    // A capital sigma that ends a word of two or more characters becomes the final form; a word
    // that is a lone sigma goes through u_tolower like the rest.
    if (c == 0x03A3 && i + 1 == word.size() && i > 0) {
      c = 0x03C2;  // final sigma
    } else {
      c = u_tolower(c);
    }
    util::AppendUTF8(out, c);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<OutputType> output_type_from(std::string_view s) {
  // The names must stay in step with output_type_name, which maps the other way. Matching is
  // exact, so "Int64" is not accepted.
  static const std::pair<std::string_view, OutputType> table[] = {
      {"string", OutputType::string},           {"int64", OutputType::int64},
      {"bool", OutputType::bool_},              {"timestamp_ns", OutputType::timestamp_ns},
      {"duration_ns", OutputType::duration_ns}, {"epoch_milliseconds", OutputType::epoch_milliseconds},
      {"uint64", OutputType::uint64},           {"hex64", OutputType::hex64}};
  for (const auto& [name, type] : table) {
    if (name == s) return type;
  }
  return std::nullopt;
}

std::optional<native_handler> handler_from(std::string_view s) {
  if (s == "gc_heap_summary") return native_handler::gc_heap_summary;
  if (s == "jvm_information") return native_handler::jvm_information;
  if (s == "initial_system_property") return native_handler::initial_system_property;
  if (s == "jvm_flags") return native_handler::jvm_flags;
  return std::nullopt;
}

// ---------------------------------------------------------------- schema

using SchemaResult = Result<JfrSchema, SchemaError>;

// The pointer leads into the event's own attribute list and is valid only as long as the event is.
const XmlAttribute* find_attribute(const XmlEvent& e, std::string_view name) {
  for (const auto& a : e.attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Result<std::string, SchemaError> required_attribute(const XmlEvent& e, std::string_view name) {
  const XmlAttribute* a = find_attribute(e, name);
  if (!a) return SchemaError{"missing attribute '" + std::string(name) + "'"};
  auto value = unescape(a->raw_value, false);
  if (!value) return value.error();
  // Tested after unescaping, so a value written as "&#32;" is refused as well. A value that passes
  // is returned as it is, with its outer spaces.
  if (is_blank(*value)) return SchemaError{"attribute '" + std::string(name) + "' must not be empty"};
  return std::move(*value);
}

Result<std::vector<std::string>, SchemaError> split_source(const std::string& source) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = source.find('.', start);
    std::string segment = source.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Checked before the loop may end, so "a." fails on its last, empty segment, just as ".a" and
    // "a..b" do. A plain "a.b" gives the segments a and b.
    if (segment.empty()) return SchemaError{"source path '" + source + "' contains an empty segment"};
    segments.push_back(std::move(segment));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return segments;
}

// Reads name, source and type in this order and reports the first one that is wrong. Unlike
// validate it sees one field only, so duplicates are not its concern.
Result<SchemaField, SchemaError> parse_field(const XmlEvent& e) {
  auto name = required_attribute(e, "name");
  if (!name) return name.error();
  auto source = required_attribute(e, "source");
  if (!source) return source.error();
  auto path = split_source(*source);
  if (!path) return path.error();
  auto type = required_attribute(e, "type");
  if (!type) return type.error();
  auto output = output_type_from(*type);
  if (!output) return SchemaError{"unsupported field type '" + *type + "'"};
  return SchemaField{std::move(*name), std::move(*path), *output};
}

std::string table_name_of(const std::string& event_name, std::optional<native_handler> handler) {
  // The JVM flag events share one table whatever their own names are; validate makes sure that
  // their columns fit together.
  if (handler == native_handler::jvm_flags) return "jvm_flags";
  const std::size_t dot = event_name.rfind('.');
  // Only the part after the last dot counts: "jdk.ExecutionSample" gives "jfr_execution_sample".
  // Two events that differ only before that dot get the same table, which validate refuses.
  return "jfr_" + to_snake_case(dot == std::string::npos ? event_name : event_name.substr(dot + 1));
}

// Holds the checks that need the whole schema, so it runs once, at the end of the text. It returns
// nothing when the schema is good, else the first error found.
std::optional<SchemaError> validate(const JfrSchema& schema) {
  if (schema.events.empty()) return SchemaError{"schema must define at least one event"};
  std::unordered_map<std::string, std::optional<native_handler>> tables;
  for (const auto& [name, event] : schema.events) {
    if (event.fields.empty() && event.objects.empty()) {
      return SchemaError{"event '" + name + "' has no output fields"};
    }
    if (event.handler == native_handler::jvm_flags) {
      auto kind = flag_value_kind(name);
      if (!kind) return SchemaError{"unsupported JVM flag event '" + name + "'"};
      const auto& f = event.fields;
      // The flag fields must be these four in this order. The size is tested first, since the
      // indexing after it relies on four elements. The type of "value" follows the event: int64
      // for jdk.IntFlag, bool for jdk.BooleanFlag.
      const bool ok = f.size() == 4 && event.objects.empty() && f[0].name == "event_start_epoch_ns" &&
                      f[0].output_type == OutputType::timestamp_ns && f[1].name == "name" &&
                      f[1].output_type == OutputType::string && f[2].name == "value" &&
                      f[2].output_type == kind->second && f[3].name == "origin" &&
                      f[3].output_type == OutputType::string;
      if (!ok) return SchemaError{"incompatible JVM flag fields for '" + name + "'"};
    }
    auto [it, inserted] = tables.emplace(event.table_name, event.handler);
    // emplace keeps the first event's handler when the table name is taken, so it->second is that
    // earlier one. Sharing a table is allowed only if both events are handled as JVM flags.
    if (!inserted && !(it->second == native_handler::jvm_flags && event.handler == native_handler::jvm_flags)) {
      return SchemaError{"duplicate output '" + event.table_name + "'"};
    }
    // Starts with a name already taken, so a schema field called "recording_id" is refused. The
    // set is new for each event, as column names need to differ only within one.
    std::set<std::string> columns{"recording_id"};
    for (const auto& field : event.fields) {
      if (!columns.insert(field.name).second) {
        return SchemaError{"duplicate output column '" + field.name + "'"};
      }
    }
    for (const auto& object : event.objects) {
      auto set = schema.field_sets.find(object.field_set);
      if (set == schema.field_sets.end()) return SchemaError{"unknown fieldSet '" + object.field_set + "'"};
      // The object's path becomes the column prefix: the path heapSpace.start and a field "size"
      // give "heap_space_start_size". One field set can thus serve several objects of an event as
      // long as their paths give different prefixes.
      const std::string prefix = to_snake_case(join(object.source_path, "_"));
      for (const auto& field : set->second) {
        const std::string column = prefix + "_" + field.name;
        if (!columns.insert(column).second) return SchemaError{"duplicate output column '" + column + "'"};
      }
    }
  }
  return std::nullopt;
}

// An event whose end tag has not been read yet. It moves into the schema only when the tag comes.
struct OpenEvent {
  std::string name;
  SchemaEvent event;
};
struct OpenFieldSet {
  std::string name;
  std::vector<SchemaField> fields;
};

}  // namespace

// The inverse of output_type_from; a new type has to be added to both. The returned views refer to
// literals and stay valid.
std::string_view output_type_name(OutputType type) {
  switch (type) {
    case OutputType::string: return "string";
    case OutputType::int64: return "int64";
    case OutputType::bool_: return "bool";
    case OutputType::timestamp_ns: return "timestamp_ns";
    case OutputType::duration_ns: return "duration_ns";
    case OutputType::epoch_milliseconds: return "epoch_milliseconds";
    case OutputType::uint64: return "uint64";
    case OutputType::hex64: return "hex64";
  }
  return "string";
}

// Gives the label of the flag kind and the column type its value needs, or nothing for an event
// that is not a known flag event. validate uses the type to check the "value" field.
std::optional<std::pair<std::string_view, OutputType>> flag_value_kind(std::string_view event_name) {
  static const std::tuple<std::string_view, std::string_view, OutputType> table[] = {
      {"jdk.BooleanFlag", "Boolean", OutputType::bool_},
      {"jdk.IntFlag", "Int", OutputType::int64},
      {"jdk.UnsignedIntFlag", "UnsignedInt", OutputType::uint64},
      {"jdk.LongFlag", "Long", OutputType::int64},
      {"jdk.UnsignedLongFlag", "UnsignedLong", OutputType::uint64},
      {"jdk.StringFlag", "String", OutputType::string}};
  for (const auto& [name, label, type] : table) {
    if (name == event_name) return std::pair{label, type};
  }
  return std::nullopt;
}

std::string to_snake_case(std::string_view text) {
  std::vector<std::string> words;
  // Letters and digits gather in run until another character or the end of the text. flush_run
  // then splits the run at changes of case, so separators and capitals both start new words.
  std::u32string run;
  auto flush_run = [&] {
    // The case of the last cased letter in the current word; Boundary means that none has been
    // seen yet. Digits leave it as it is, which is how "x86Flag" splits into x86 and flag.
    enum class Mode { Boundary, Lower, Upper } mode = Mode::Boundary;
    std::size_t word_start = 0;
    // The loop stops one short because it looks at the next character. The last character belongs
    // to the word added after the loop.
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
      const char32_t c = run[i];
      const char32_t n = run[i + 1];
      const bool c_lower = u_lower(c);
      const bool c_upper = u_upper(c);
      // A lower-case letter, or a digit after one, followed by a capital ends the word behind c:
      // "heapSize" is cut between p and S.
      if ((c_lower || (!c_lower && !c_upper && mode == Mode::Lower)) && u_upper(n)) {
        words.push_back(lower_word(run.substr(word_start, i + 1 - word_start)));
        word_start = i + 1;
        mode = Mode::Boundary;
      } else if (mode == Mode::Upper && c_upper && u_lower(n)) {
        // Here c is the last capital of a row and already begins the next word, so the cut goes
        // before it. In "GCHeap" the H is followed by e: "gc" is added and the new word starts at
        // H.
        if (i > word_start) words.push_back(lower_word(run.substr(word_start, i - word_start)));
        word_start = i;
        mode = Mode::Boundary;
      } else if (c_lower) {
        mode = Mode::Lower;
      } else if (c_upper) {
        mode = Mode::Upper;
      }
    }
    if (word_start < run.size()) words.push_back(lower_word(run.substr(word_start)));
    run.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode_utf8(text, i);
    if (u_alnum(c)) {
      run.push_back(c);
    } else if (!run.empty()) {
      flush_run();
    }
  }
  // A text that ends in a letter or digit has no separator to trigger the last flush. A text
  // without letters or digits gives an empty string.
  if (!run.empty()) flush_run();
  return join(words, "_");
}

// State machine over the reader's events. At most one of field_set and event is open at a time;
// fields collect in it and move to the schema at its end tag. The first error ends the parse, and
// no partial schema is returned.
Result<JfrSchema, SchemaError> parse_jfr_schema(std::string_view text) {
  XmlReader reader(text);
  JfrSchema schema;
  bool inside_root = false;
  bool root_closed = false;
  std::optional<OpenFieldSet> field_set;
  std::optional<OpenEvent> event;
  const std::string root = "quvexJfrSchema";

  for (;;) {
    auto next = reader.next();
    if (!next) return next.error();
    XmlEvent& e = *next;
    switch (e.kind) {
      case XmlEventKind::Eof: {
        if (field_set) return SchemaError{"unterminated fieldSet"};
        if (event) return SchemaError{"unterminated event"};
        if (!root_closed) return SchemaError{"missing quvexJfrSchema root"};
        // Only now are all field sets known, so references to them can be checked.
        if (auto error = validate(schema)) return *error;
        return schema;
      }
      case XmlEventKind::Text:
        return SchemaError{"unexpected text in schema"};
      case XmlEventKind::CData:
        return SchemaError{"unexpected CDATA in schema"};
      case XmlEventKind::Start: {
        // Only the root, event and fieldSet may be written with separate start and end tags. A
        // field or object written that way falls through to the unsupported element error.
        if (e.name == root) {
          if (inside_root || root_closed) return SchemaError{"duplicate quvexJfrSchema root"};
          inside_root = true;
        } else if (e.name == "event" || e.name == "fieldSet") {
          if (!inside_root) return SchemaError{e.name + " outside quvexJfrSchema"};
          if (field_set || event) {
            return SchemaError{e.name + " cannot start before the current fieldSet or event is closed"};
          }
          auto name = required_attribute(e, "name");
          if (!name) return name.error();
          if (e.name == "fieldSet") {
            field_set = OpenFieldSet{std::move(*name), {}};
            // Leaves the switch, not just the if: the handler attribute below is for events only.
            break;
          }
          std::optional<native_handler> handler;
          // The handler is optional, but once the attribute is there it must name a known one; a
          // blank value is an error and does not mean "none".
          if (const XmlAttribute* h = find_attribute(e, "native_handler")) {
            auto value = unescape(h->raw_value, false);
            if (!value) return value.error();
            if (is_blank(*value)) return SchemaError{"attribute 'native_handler' must not be empty"};
            handler = handler_from(*value);
            if (!handler) return SchemaError{"unsupported native_handler '" + *value + "'"};
          }
          OpenEvent open{std::move(*name), {}};
          open.event.table_name = table_name_of(open.name, handler);
          open.event.handler = handler;
          event = std::move(open);
        } else {
          return SchemaError{"unsupported XML element '" + e.name + "'"};
        }
        break;
      }
      case XmlEventKind::Empty: {
        if (e.name == root) {
          if (inside_root || root_closed) return SchemaError{"duplicate quvexJfrSchema root"};
          // A self-closing root is accepted here and then fails in validate, because it defines no
          // event.
          root_closed = true;
        } else if (e.name == "field") {
          if (!inside_root) return SchemaError{"field outside quvexJfrSchema"};
          if (!field_set && !event) return SchemaError{"field outside fieldSet or event"};
          auto field = parse_field(e);
          if (!field) return field.error();
          (field_set ? field_set->fields : event->event.fields).push_back(std::move(*field));
        } else if (e.name == "object") {
          if (!inside_root) return SchemaError{"object outside quvexJfrSchema"};
          // A field set holds plain fields only. An object inside one ends up here too, since no
          // event is open then.
          if (!event) return SchemaError{"object outside event"};
          auto source = required_attribute(e, "source");
          if (!source) return source.error();
          auto path = split_source(*source);
          if (!path) return path.error();
          auto set = required_attribute(e, "fieldSet");
          if (!set) return set.error();
          // The field set is stored by name and looked up in validate, so it may be defined after
          // the event that uses it.
          event->event.objects.push_back(SchemaObject{std::move(*path), std::move(*set)});
        } else {
          return SchemaError{"unsupported XML element '" + e.name + "'"};
        }
        break;
      }
      case XmlEventKind::End: {
        if (e.name == root) {
          if (!inside_root) return SchemaError{"quvexJfrSchema end without start"};
          if (field_set) return SchemaError{"unterminated fieldSet"};
          if (event) return SchemaError{"unterminated event"};
          // Later elements now fail as being outside the root, and root_closed keeps a second root
          // from starting.
          inside_root = false;
          root_closed = true;
        } else if (e.name == "event") {
          if (!inside_root) return SchemaError{"event outside quvexJfrSchema"};
          if (!event) return SchemaError{"event end without start"};
          // Has to come before emplace, which would keep the first event and silently drop this
          // one.
          if (schema.events.count(event->name)) return SchemaError{"duplicate event '" + event->name + "'"};
          schema.events.emplace(std::move(event->name), std::move(event->event));
          // Moving from the contents leaves the optional engaged. Without the reset the next event
          // or fieldSet would be refused as nested.
          event.reset();
        } else if (e.name == "fieldSet") {
          if (!inside_root) return SchemaError{"fieldSet outside quvexJfrSchema"};
          if (!field_set) return SchemaError{"fieldSet end without start"};
          // Same order as for events: test for the name first, then move the set in, then reset so
          // that the next element may open.
          if (schema.field_sets.count(field_set->name)) {
            return SchemaError{"duplicate fieldSet '" + field_set->name + "'"};
          }
          schema.field_sets.emplace(std::move(field_set->name), std::move(field_set->fields));
          field_set.reset();
        } else {
          return SchemaError{"unsupported XML end element '" + e.name + "'"};
        }
        break;
      }
    }
  }
}

}  // namespace lumetra::injector::jfr
