#pragma once
// JSON with comments and trailing commas, kept as written. A Document holds
// the text and a tree of its values with their places in the text; patches
// (RFC 6902 "add" and "remove", addressed by RFC 6901 pointers) edit the text
// in place, so comments, white space and trailing commas outside the changed
// value survive.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::mcpclientinstaller::jsonc {

enum class Kind { Null, Bool, Number, String, Object, Array };

struct Node;
struct Member {
  std::string key;
  size_t keyStart = 0;
  std::unique_ptr<Node> value;
  std::optional<size_t> comma;  // the comma after the value, if any
};
struct Node {
  Kind kind = Kind::Null;
  size_t start = 0;  // first byte of the value
  size_t end = 0;    // one past its last byte
  // An object or array whose members or items are not listed yet: checked,
  // but listed only when a look-up goes into it (Document::Find), so that
  // a large file costs little more than its text.
  bool folded = false;
  std::vector<Member> members;                 // objects
  std::vector<std::unique_ptr<Node>> items;    // arrays
  std::vector<std::optional<size_t>> commas;   // arrays: comma after each item
};

class Document {
 public:
  // Checks the whole text; lists the members (or items) of the top-level
  // value only, the values below them folded.
  static Result<Document> Parse(std::string text);
  // Parse of a text known to be strict JSON (util::CheckJSON found no
  // fault): its tokens are not checked again.
  static Result<Document> ParseChecked(std::string text);
  // The value at an RFC 6901 pointer ("" is the whole document), or null;
  // the values on the way and the value found are listed (no longer folded).
  const Node* Find(const std::string& pointer) const;
  const Node& Root() const { return *root_; }
  // A copy of a value as standard JSON (comments and trailing commas gone).
  Result<util::OrderedJSON> ToStandard(const Node& node) const;
  // Applies an RFC 6902 patch document (a JSON array of operations) in place.
  Error ApplyPatch(const std::string& patch);
  const std::string& Text() const { return text_; }

 private:
  Error add(const std::string& pointer, const std::string& value);
  Error remove(const std::string& pointer);
  Error reparse();
  Error replaceText(std::string text);
  // Lists the members or items of a folded value (its own values folded).
  void unfold(Node& node) const;
  std::string text_;
  bool checked_ = false;  // the text is known to be strict JSON
  // Changed by look-ups only as far as unfolding goes.
  mutable std::unique_ptr<Node> root_;
};

// RFC 6901 reference tokens of a pointer.
Result<std::vector<std::string>> SplitPointer(const std::string& pointer);

}  // namespace lumetra::mcpclientinstaller::jsonc
