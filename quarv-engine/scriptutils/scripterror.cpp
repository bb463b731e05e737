/*
 * Turns a thrown script value into an engine error. processScriptError runs the reading under the
 * interpreter's guard; readScriptError then returns the engine message carried by a host object,
 * or else builds a ScriptError from the value's text, structured fields and stack. Each stack line
 * is tried against two textual forms, and lines that fit neither are dropped. Frames of the
 * origin's own source have their line numbers shifted by LineOffset.
 */
#include "quarv-engine/scriptutils/scripterror.h"

#include <cctype>
#include <charconv>
#include <utility>

#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::scriptutils {

namespace {

// A property that is present and neither undefined nor null.
std::optional<ScriptValue> Defined(const ScriptValue& object, std::string_view name) {
  auto v = object.Property(name);
  // A failed read counts as absent, so one throwing getter does not stop the rest of the object
  // from being read.
  if (!v.ok() || v->IsNullish()) return std::nullopt;
  return std::move(v).value();
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Numbers too large to read give 0.
int64_t ParseNumber(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// Splits "<rest>:<line>:<column>" at its end.
bool SplitPosition(std::string_view s, std::string_view* rest, std::string_view* line, std::string_view* column) {
  // Working from the end keeps other colons in the rest: "C:/a.js:12:5" gives "C:/a.js", "12" and
  // "5".
  size_t c2 = s.rfind(':');
  if (c2 == std::string_view::npos || !AllDigits(s.substr(c2 + 1))) return false;
  // With the last colon at index 0 this search finds the same colon again, and the c1 >= c2 test
  // rejects it.
  size_t c1 = s.rfind(':', c2 == 0 ? 0 : c2 - 1);
  if (c1 == std::string_view::npos || c1 >= c2 || !AllDigits(s.substr(c1 + 1, c2 - c1 - 1))) return false;
  *rest = s.substr(0, c1);
  *line = s.substr(c1 + 1, c2 - c1 - 1);
  *column = s.substr(c2 + 1);
  return !rest->empty();
}

// The views point into the parsed line, so a frame must be copied into strings before that text
// goes away.
struct RawFrame {
  std::string_view function, file, line, column;
};

// "at name (file:line:column(n))" and "at file:line:column(n)".
bool MatchAtForm(std::string_view text, RawFrame* out) {
  std::string_view s = util::TrimLeftASCII(text);
  if (s.size() < 3 || s.substr(0, 2) != "at" || !std::isspace(static_cast<unsigned char>(s[2]))) return false;
  s = util::TrimLeftASCII(s.substr(2));
  // Candidate bodies: with and without the closing parenthesis and the
  // interpreter's own "(n)" mark.
  std::vector<std::string_view> bodies;
  // For "at f (a.js:3:7(12))" the outer parenthesis is cut first, then the "(12)" mark, leaving "f
  // (a.js:3:7". The uncut candidates fail because "7(12)" is not all digits.
  auto add_marks = [&](std::string_view b) {
    bodies.push_back(b);
    if (!b.empty() && b.back() == ')') {
      size_t open = b.rfind('(');
      if (open != std::string_view::npos && AllDigits(b.substr(open + 1, b.size() - open - 2))) {
        bodies.push_back(b.substr(0, open));
      }
    }
  };
  if (!s.empty() && s.back() == ')') add_marks(s.substr(0, s.size() - 1));
  add_marks(s);
  for (std::string_view body : bodies) {
    // With a function name: "<name><blanks>(" ahead of the location.
    size_t blank = 0;
    while (blank < body.size() && !std::isspace(static_cast<unsigned char>(body[blank]))) ++blank;
    if (blank > 0 && blank < body.size()) {
      std::string_view after = util::TrimLeftASCII(body.substr(blank));
      // The size test demands at least one blank between the name and the parenthesis.
      if (after.size() < body.size() - blank && !after.empty() && after.front() == '(') {
        RawFrame f{body.substr(0, blank), {}, {}, {}};
        if (SplitPosition(after.substr(1), &f.file, &f.line, &f.column)) {
          *out = f;
          return true;
        }
      }
    }
    RawFrame f;
    if (SplitPosition(body, &f.file, &f.line, &f.column)) {
      *out = f;
      return true;
    }
  }
  return false;
}

// "name@file:line:column", "@file:line:column" and "file:line:column".
bool MatchAtSignForm(std::string_view text, RawFrame* out) {
  std::string_view s = util::TrimLeftASCII(text);
  RawFrame f;
  std::string_view rest;
  if (!SplitPosition(s, &rest, &f.line, &f.column)) return false;
  size_t at = rest.find('@');
  // An '@' with nothing after it is no separator, and the whole text is then taken as the file.
  if (at != std::string_view::npos && at + 1 < rest.size()) {
    f.function = rest.substr(0, at);
    f.file = rest.substr(at + 1);
  } else {
    f.file = rest;
  }
  // These labels stand for top-level code, not for a function, so such frames get an empty name.
  if (f.function == "global code" || f.function == "eval code" || f.function == "module code") f.function = {};
  *out = f;
  return true;
}

// "/x/y/a.js" gives "a.js"; a path of slashes alone gives "/".
std::string LastElement(std::string_view path) {
  std::string p = util::ToSlash(path);
  if (p.empty()) return p;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string ComparisonPath(std::string_view path) {
  std::string p = util::CleanPath(util::ToSlash(path));
  // Only the drive letter is folded, so "C:/x/a.js" equals "c:/x/a.js" while the rest stays
  // case-sensitive.
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    p[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
  }
  return p;
}

// Appends just the first frame, as in "boom a.js:f:3:7"; a nameless function leaves "a.js::3:7".
std::string ScriptError::Error() const {
  if (Stack.empty()) return Message;
  const auto& f = Stack.front();
  return Message + " " + f.File + ":" + f.Function + ":" + std::to_string(f.Line) + ":" + std::to_string(f.Column);
}

std::string ScriptError::FormatStack() const {
  std::string out;
  for (const auto& f : Stack) {
    if (!out.empty()) out += "\n";
    out += f.File + ":" + f.Function + ":" + std::to_string(f.Line) + ":" + std::to_string(f.Column);
  }
  return out;
}

StructuredMessage ExtractStructuredMessage(const ScriptValue& object) {
  StructuredMessage out;
  if (auto code = Defined(object, "code")) out.Code = code->ToText();
  if (auto cause = Defined(object, "cause")) out.Cause = cause->ToText();
  auto metadata = Defined(object, "metadata");
  if (metadata && metadata->IsObject()) {
    Interpreter* interp = Interpreter::FromContext(metadata->Context());
    if (interp != nullptr) {
      auto keys = interp->OwnKeys(metadata->Object());
      std::map<std::string, std::string> entries;
      if (keys.ok()) {
        for (const auto& k : *keys) {
          if (auto v = Defined(*metadata, k)) entries[k] = v->ToText();
        }
      }
      // Metadata stays unset when the keys cannot be listed or no key has a usable value.
      if (!entries.empty()) out.Metadata = std::move(entries);
    }
  }
  return out;
}

// Null tells the caller that no engine message is attached and that the object must be read as an
// ordinary script error.
message::Message scriptObjectToMessageImpl(const ScriptValue& object) {
  if (!object.IsObject()) return nullptr;
  auto value = Defined(object, "value");
  if (!value) return nullptr;
  auto host = HostObjectOf(value->Context(), value->Get());
  if (!host) return nullptr;
  return message::IsMessage(host->EngineError());
}

StackFrame ScriptOrigin::parseAndAdjustFrame(std::string_view line) const {
  RawFrame raw;
  // The order matters: "at a.js:3:7" would also fit the second form, with "at a.js" as its file.
  if (!MatchAtForm(line, &raw) && !MatchAtSignForm(line, &raw)) return {};
  StackFrame f;
  f.Matched = true;
  f.Function = std::string(raw.function);
  f.Line = ParseNumber(raw.line);
  f.Column = ParseNumber(raw.column);
  if (!SourceFileName.empty() && ComparisonPath(raw.file) == ComparisonPath(SourceFileName)) {
    f.Line -= LineOffset;
    if (f.Line <= 0) f.Line = 1;
  }
  f.File = LastElement(raw.file);
  return f;
}

lumetra::Error ScriptOrigin::processScriptError(const ScriptValue& object) const {
  // Reading a thrown object runs its getters and conversions: the whole
  // reading is one entry into script code, under the limits of the call in
  // progress or of the interpreter. A reading cut at a limit gives that
  // limit's error.
  Interpreter* interp = object.Present() ? Interpreter::FromContext(object.Context()) : nullptr;
  if (interp == nullptr) return readScriptError(object);
  lumetra::Error out;
  if (lumetra::Error err = interp->Guard([&] { out = readScriptError(object); })) return err;
  return out;
}

lumetra::Error ScriptOrigin::readScriptError(const ScriptValue& object) const {
  // An attached engine message is returned as it is, ahead of any text, so its own type is kept.
  if (auto m = scriptObjectToMessageImpl(object)) return m;
  auto err = std::make_shared<ScriptError>();
  if (auto message = Defined(object, "message")) {
    err->Message = message->ToText();
  } else {
    // Without a usable `message`, the thrown value's own text serves, as for a thrown string.
    err->Message = object.ToText();
  }
  err->Message = std::string(util::TrimASCII(err->Message));
  StructuredMessage sm = ExtractStructuredMessage(object);
  err->Code = std::move(sm.Code);
  err->Cause = std::move(sm.Cause);
  err->Metadata = std::move(sm.Metadata);
  if (auto stack = Defined(object, "stack")) {
    std::string text = stack->ToText();
    size_t start = 0;
    // The bound includes text.size() because a trailing newline leaves start there; that last
    // empty line matches no form and the loop ends.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      std::string_view l(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
      while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      StackFrame f = parseAndAdjustFrame(l);
      // Frames keep the order of the text, so Stack.front(), which Error() prints, is the first
      // line that parsed.
      if (f.Matched) err->Stack.push_back({f.File, f.Function, f.Line, f.Column});
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return err;
}

}  // namespace lumetra::scriptutils
