#pragma once
// Engine errors made from values that scripts throw or reject with: either
// the catalogue message that an engine error object carries, unchanged, or a
// ScriptError with the script's message, structured fields and stack.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/scriptutils/interpreter.h"

namespace lumetra::scriptutils {

// One frame of a script's stack.
struct ScriptStackEntry {
  std::string File;      // last element of the frame's path
  std::string Function;  // empty for top-level code and anonymous functions
  int64_t Line = 0;      // in the script author's file
  int64_t Column = 0;
  bool operator==(const ScriptStackEntry&) const = default;
};

class ScriptError final : public ErrorValue {
 public:
  std::string Message;
  std::string Cause;
  std::string Code;
  std::optional<std::map<std::string, std::string>> Metadata;
  std::vector<ScriptStackEntry> Stack;

  // The message alone, or "<message> <file>:<function>:<line>:<column>" of
  // the first frame.
  std::string Error() const;
  // One "<file>:<function>:<line>:<column>" line per frame.
  std::string FormatStack() const;
  std::string Text() const override { return Error(); }
};

// The structured fields that scripts attach to what they throw.
struct StructuredMessage {
  std::string Code;
  std::string Cause;
  std::optional<std::map<std::string, std::string>> Metadata;
};
StructuredMessage ExtractStructuredMessage(const ScriptValue& object);

// The catalogue message held (at any depth of causes) by the engine error in
// the object's `value`; null otherwise.
message::Message scriptObjectToMessageImpl(const ScriptValue& object);

// One recognised stack line.
struct StackFrame {
  std::string File;
  std::string Function;
  int64_t Line = 0;
  int64_t Column = 0;
  bool Matched = false;
};

// The comparison form of a path: slashes for backslashes, cleaned lexically,
// a drive letter in lower case.
std::string ComparisonPath(std::string_view path);

// Where a script's text came from: the file its frames name and the number
// of lines the engine placed ahead of the author's text.
class ScriptOrigin {
 public:
  std::string SourceFileName;
  int64_t LineOffset = 0;

  lumetra::Error processScriptError(const ScriptValue& object) const;
  // Accepts "name@file:line:column" (with "global code", "eval code" and
  // "module code" read as no name) and "at name (file:line:column(n))".
  StackFrame parseAndAdjustFrame(std::string_view line) const;

 private:
  lumetra::Error readScriptError(const ScriptValue& object) const;
};

}  // namespace lumetra::scriptutils
