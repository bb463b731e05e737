/*
 * Buffers text as lines and, on Flush, pads tab-separated cells so that columns line up. Write
 * holds back an unfinished line until a newline or Flush ends it. Flush hands FlushRun all lines
 * at once or, with elastic_ set, each block of consecutive tabbed lines, so separate blocks get
 * their own widths.
 */
#include "quarv-cli/service/columns/columns.h"

#include <algorithm>

namespace lumetra::service::columns {

namespace {

std::vector<std::string> Cells(const std::string& l) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (size_t tab = l.find('\t'); tab != std::string::npos; tab = l.find('\t', start)) {
    cells.push_back(l.substr(start, tab - start));
    start = tab + 1;
  }
  cells.push_back(l.substr(start));
  return cells;
}

}  // namespace

size_t AlignedWriter::Columns(const std::string& s) {
  size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so "é", two bytes, counts as one.
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

void AlignedWriter::Write(const std::string& text) {
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines_.push_back(open_ + text.substr(start, nl - start));
    open_.clear();
    start = nl + 1;
  }
  open_ += text.substr(start);
}

void AlignedWriter::FlushRun(size_t begin, size_t end) {
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> width;
  for (size_t i = begin; i < end; ++i) {
    std::vector<std::string> cells = Cells(lines_[i]);
    // The last cell is neither measured nor padded, so long trailing text widens no column.
    for (size_t c = 0; c + 1 < cells.size(); ++c) {
      if (width.size() <= c) width.resize(c + 1, 1);
      width[c] = std::max(width[c], Columns(cells[c]));
    }
    rows.push_back(std::move(cells));
  }
  for (const auto& cells : rows) {
    std::string line;
    for (size_t c = 0; c < cells.size(); ++c) {
      line += cells[c];
      // With width 5, "ab" gets 5 + 2 - 2 = 5 spaces.
      if (c + 1 < cells.size()) line += std::string(width[c] + 2 - Columns(cells[c]), ' ');
    }
    out_ << line << "\n";
  }
}

void AlignedWriter::Flush() {
  const bool open = !open_.empty();
  // An unfinished line is printed too, and gains a newline.
  if (open) lines_.push_back(open_);
  if (!elastic_) {
    FlushRun(0, lines_.size());
  } else {
    size_t i = 0;
    while (i < lines_.size()) {
      if (lines_[i].find('\t') == std::string::npos) {
        out_ << lines_[i] << "\n";
        ++i;
        continue;
      }
      size_t end = i;
      while (end < lines_.size() && lines_[end].find('\t') != std::string::npos) ++end;
      FlushRun(i, end);
      i = end;
    }
  }
  lines_.clear();
  open_.clear();
  out_.flush();
}

}  // namespace lumetra::service::columns
