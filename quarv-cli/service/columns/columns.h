#pragma once
// Aligned columns for terminal text. Lines are split at tabs into cells;
// each column is as wide as its widest cell (at least 1) plus two blanks,
// widths counted in characters, not bytes; the text after the last tab of a
// line is not aligned.
//
// In the block form every line of one flush is aligned together. In the
// elastic form only runs of consecutive lines that hold a tab are aligned
// together: a line without a tab is written as it is and ends the run, so
// headings and empty lines between tables do not widen the columns.

#include <ostream>
#include <string>
#include <vector>

namespace lumetra::service::columns {

class AlignedWriter {
 public:
  explicit AlignedWriter(std::ostream& out, bool elastic = false) : out_(out), elastic_(elastic) {}
  void Line(const std::string& line) { lines_.push_back(line); }
  // Text that may hold several lines; a final line without a line break is
  // kept open for the next Write.
  void Write(const std::string& text);
  // Writes the lines taken so far (and an open line), then forgets them.
  void Flush();
  // The number of characters of UTF-8 text.
  static size_t Columns(const std::string& s);

 private:
  void FlushRun(size_t begin, size_t end);
  std::ostream& out_;
  bool elastic_;
  std::vector<std::string> lines_;
  std::string open_;
};

}  // namespace lumetra::service::columns
