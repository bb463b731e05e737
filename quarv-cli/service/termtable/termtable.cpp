/*
 * Turns cells into text and draws them as a box. AddCell appends each text to one shared string
 * and records where it ends together with its flags, and EndRow closes a row by recording the cell
 * count, so cells added after the last EndRow are not drawn. Emit goes over the body first to find
 * the numeric columns and the widths and then again to write the lines, since no line can be
 * written before every width is known. Render and Print share Emit and differ in whether a sink
 * takes the text along the way.
 */
#include "quarv-cli/service/termtable/termtable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::termtable {

namespace {

// Columns on screen: one per code point (continuation bytes do not count).
size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the form 10xxxxxx, so "größe" counts 5 columns from 7 bytes.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Empty pieces are kept: "a\n" gives "a" and "", and an empty text gives one empty line. The
// result thus has at least one line.
std::vector<std::string> Lines(const std::string& s) {
  if (s.find('\n') == std::string::npos) return {s};
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The piece is a string because a box-drawing character takes three bytes in UTF-8.
std::string Repeat(const char* piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Has to run before widths are measured, since DisplayWidth counts a tab as one column.
std::string ExpandTabs(std::string s) {
  if (s.find('\t') == std::string::npos) return s;
  std::string out;
  for (char c : s) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Pad(const std::string& s, size_t width, bool right) {
  const size_t w = DisplayWidth(s);
  // Also keeps width - w below from wrapping around.
  if (w >= width) return s;
  return right ? std::string(width - w, ' ') + s : s + std::string(width - w, ' ');
}

// Calls itself for the elements of arrays and objects, whose strings appear without quotes. Tabs
// are left in; FormatCell and AddCell expand them once over the whole text.
std::string Nested(const Cell& c) {
  switch (c.type()) {
    case Cell::value_t::null: return "<nil>";
    case Cell::value_t::string: return c.get<std::string>();
    case Cell::value_t::boolean: return c.get<bool>() ? "true" : "false";
    case Cell::value_t::number_integer: return std::to_string(c.get<int64_t>());
    case Cell::value_t::number_unsigned: return std::to_string(c.get<uint64_t>());
    case Cell::value_t::number_float: return FormatNumber(c.get<double>());
    case Cell::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : c) {
        if (!first) out += " ";
        first = false;
        out += Nested(e);
      }
      return out + "]";
    }
    case Cell::value_t::object: {
      // An ordered_json object iterates in insertion order, so the keys are sorted here by their
      // bytes.
      std::vector<std::string> keys;
      for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += " ";
        out += keys[i] + ":" + Nested(c.at(keys[i]));
      }
      return out + "]";
    }
    default: return "";
  }
}

}  // namespace

// Writes no terminating zero, so the caller has to use the length returned.
size_t FormatNumberTo(double v, char* buf) {
  auto put = [&](const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(buf, text, n);
    return n;
  };
  // These have no exponent in their converted form, and the parsing below relies on one.
  if (std::isnan(v)) return put("NaN");
  if (std::isinf(v)) return put(v > 0 ? "+Inf" : "-Inf");
  // The shortest digits that read back as `v`, in exponent form.
  char sci[kNumberChars];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(sci), end, 'e');
  int exp = 0;
  // The exponent has a sign and at least two digits, so its digits start two past the 'e':
  // "1.5e-05" gives 5, negated on the next line.
  for (const char* p = e + 2; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (e + 1 < end && e[1] == '-') exp = -exp;
  if (exp < -4 || exp >= 6) {  // "1e+06", "1.5e-05"
    std::memcpy(buf, sci, static_cast<size_t>(end - sci));
    return static_cast<size_t>(end - sci);
  }
  // Otherwise the same digits with the point moved: the shortest positional
  // form, as the positional conversion would give it.
  char digits[kNumberChars];
  size_t n = 0;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  for (; p < e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  char* out = buf;
  if (negative) *out++ = '-';
  if (exp < 0) {
    *out++ = '0';
    *out++ = '.';
    // For 1.5e-04 exp is -4, so three zeros follow the point: 0.00015.
    for (int k = 0; k < -exp - 1; ++k) *out++ = '0';
    std::memcpy(out, digits, n);
    out += n;
  } else {
    const size_t whole = static_cast<size_t>(exp) + 1;
    // Zeros stand in where the digits run out: 1.2e+05 has digits "12" and six whole places,
    // giving 120000. With 1.225e+01 two places take "12", and "25" goes behind the point.
    for (size_t k = 0; k < whole; ++k) *out++ = k < n ? digits[k] : '0';
    if (n > whole) {
      *out++ = '.';
      std::memcpy(out, digits + whole, n - whole);
      out += n - whole;
    }
  }
  return static_cast<size_t>(out - buf);
}

std::string FormatNumber(double v) {
  char buf[kNumberChars];
  return std::string(buf, FormatNumberTo(v, buf));
}

std::string FormatCell(const Cell& c) { return ExpandTabs(Nested(c)); }

namespace {

// Bits of an entry in cell_flags_, set once in AddCell so that Emit can choose the quick way for a
// cell without scanning its text again.
constexpr uint8_t kNumber = 1;
constexpr uint8_t kMultiLine = 2;
constexpr uint8_t kASCII = 4;  // one column per byte

}  // namespace

// `number` is taken from the caller unchecked and decides the column's alignment. The flags found
// on the unexpanded text still hold afterwards, as a tab and its four blanks are all ASCII and no
// line breaks.
void Table::AddCell(std::string_view text, bool number) {
  bool tab = false, multi = false, ascii = true;
  for (char c : text) {
    tab |= c == '\t';
    multi |= c == '\n';
    ascii &= static_cast<unsigned char>(c) < 0x80;
  }
  if (!tab) {
    text_.append(text);
  } else {
    for (char c : text) {
      if (c == '\t') {
        text_.append(4, ' ');
      } else {
        text_ += c;
      }
    }
  }
  cell_end_.push_back(text_.size());
  cell_flags_.push_back(
      static_cast<uint8_t>((number ? kNumber : 0) | (multi ? kMultiLine : 0) | (ascii ? kASCII : 0)));
}

// Without any AddCell since the last call this adds a row of empty cells.
void Table::EndRow() {
  row_end_.push_back(cell_end_.size());
}

void Table::AppendRow(const std::vector<Cell>& row) {
  // Nested is enough here because AddCell expands the tabs.
  for (const auto& c : row) AddCell(Nested(c), c.is_number());
  EndRow();
}

std::string Table::Render() const {
  std::string out;
  Emit(out, nullptr);
  return out;
}

void Table::Print(std::ostream& out) const {
  std::string buf;
  Emit(buf, &out);
  // What Emit has not handed on yet, at least the bottom border when there are columns.
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out.flush();
}

void Table::Emit(std::string& out, std::ostream* sink) const {
  const size_t ncols = header_.size();
  if (ncols == 0) return;
  const size_t nrows = row_end_.size();
  // Row r's cells are [first(r), row_end_[r]); a missing cell is empty.
  auto first = [&](size_t r) { return r == 0 ? size_t{0} : row_end_[r - 1]; };
  std::vector<std::string> head;
  for (const auto& h : header_) head.push_back(ExpandTabs(util::UpperASCII(h)));
  // A column is numeric when it has body cells and all are numbers.
  std::vector<bool> numeric(ncols, nrows > 0);
  for (size_t r = 0; r < nrows; ++r) {
    const size_t b = first(r), n = row_end_[r] - b;
    for (size_t i = 0; i < ncols; ++i) {
      // A missing cell counts as not numeric, so one short row makes the columns it lacks
      // left-aligned. Testing i >= n first keeps the index inside the row.
      if (i >= n || (cell_flags_[b + i] & kNumber) == 0) numeric[i] = false;
    }
  }
  std::vector<size_t> width(ncols, 0);
  auto widen = [&](size_t i, std::string_view text, bool multi) {
    if (!multi) {
      width[i] = std::max(width[i], DisplayWidth(text));
      return;
    }
    for (const auto& line : Lines(std::string(text))) width[i] = std::max(width[i], DisplayWidth(line));
  };
  for (size_t i = 0; i < ncols; ++i) widen(i, head[i], head[i].find('\n') != std::string::npos);
  for (size_t r = 0; r < nrows; ++r) {
    // Cells beyond the header are neither measured nor drawn.
    const size_t b = first(r), n = std::min(row_end_[r] - b, ncols);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t f = cell_flags_[b + i];
      if ((f & kASCII) != 0 && (f & kMultiLine) == 0) {
        // One column per byte, so the length is the width.
        width[i] = std::max(width[i], CellText(b + i).size());
      } else {
        widen(i, CellText(b + i), (f & kMultiLine) != 0);
      }
    }
  }
  // The inner width of the box: every column with its blanks and the
  // separators between them. A longer title widens the last column.
  auto inner = [&] {
    size_t n = ncols - 1;
    for (size_t w : width) n += w + 2;
    return n;
  };
  const std::string title = ExpandTabs(title_);
  if (!title.empty()) {
    size_t need = 0;
    for (const auto& line : Lines(title)) need = std::max(need, DisplayWidth(line) + 2);
    // Column widths 12, 5 and 5 give an inner width of 2 + 14 + 7 + 7 = 30; a title of 33 columns
    // needs 35, so the last column grows to 10.
    if (need > inner()) width.back() += need - inner();
  }

  auto rule = [&](const char* left, const char* mid, const char* right) {
    std::string line = left;
    for (size_t i = 0; i < ncols; ++i) {
      if (i > 0) line += mid;
      // The 2 stands for the blanks on both sides of a cell, which keeps the joints in line with
      // the bars of the rows.
      line += Repeat("━", width[i] + 2);
    }
    return line + right + "\n";
  };
  std::vector<size_t> fill(ncols);  // per column, the blanks of the row being written
  // Appends one row of cells (`get(i)` is the text of column i, `multi(i)`
  // whether it has line breaks, `cols(text, i)` its width on screen).
  auto add_row = [&](const auto& get, const auto& multi, const auto& cols) {
    bool any_multi = false;
    for (size_t i = 0; i < ncols && !any_multi; ++i) any_multi = multi(i);
    if (!any_multi) {
      // The line's length first, then its bytes in place.
      static constexpr std::string_view kBar = "┃";
      // The left bar and the line break. This sum must match the bytes put below exactly, since
      // they are copied without a bounds check; it therefore counts text.size(), while the fill
      // comes from the width on screen.
      size_t need = kBar.size() + 1;
      for (size_t i = 0; i < ncols; ++i) {
        const std::string_view text = get(i);
        const size_t w = cols(text, i);
        fill[i] = width[i] > w ? width[i] - w : 0;
        need += 2 + fill[i] + text.size() + kBar.size();
      }
      const size_t at = out.size();
      out.resize(at + need);
      // Taken after the resize, which may move the storage.
      char* p = out.data() + at;
      auto put = [&](std::string_view piece) {
        std::memcpy(p, piece.data(), piece.size());
        p += piece.size();
      };
      auto blanks = [&](size_t n) {
        std::memset(p, ' ', n);
        p += n;
      };
      put(kBar);
      for (size_t i = 0; i < ncols; ++i) {
        blanks(1);
        if (numeric[i]) blanks(fill[i]);
        put(get(i));
        if (!numeric[i]) blanks(fill[i]);
        blanks(1);
        put(kBar);
      }
      *p = '\n';
      return;
    }
    // Some cell has several lines: the row becomes as high as its tallest cell, and each line is
    // padded by itself.
    std::vector<std::vector<std::string>> split;
    size_t height = 1;
    for (size_t i = 0; i < ncols; ++i) {
      split.push_back(Lines(std::string(get(i))));
      height = std::max(height, split.back().size());
    }
    static const std::string kEmpty;
    for (size_t l = 0; l < height; ++l) {
      out += "┃";
      for (size_t i = 0; i < ncols; ++i) {
        // Shorter cells sit at the top and go on as blanks.
        const std::string& text = l < split[i].size() ? split[i][l] : kEmpty;
        out += " " + Pad(text, width[i], numeric[i]) + " ┃";
      }
      out += "\n";
    }
  };
  // Hands what has been built so far to the sink once it is large.
  constexpr size_t kFlushAt = size_t{1} << 16;
  // Without a sink the text has to stay whole for Render. Clearing between rows is fine because
  // add_row takes its offset from the current size.
  auto spill = [&] {
    if (sink == nullptr || out.size() < kFlushAt) return;
    sink->write(out.data(), static_cast<std::streamsize>(out.size()));
    out.clear();
  };

  if (!title.empty()) {
    out += "┏" + Repeat("━", inner()) + "┓\n";
    // The two blanks beside the line are part of the inner width.
    for (const auto& line : Lines(title)) out += "┃ " + Pad(line, inner() - 2, false) + " ┃\n";
    out += rule("┣", "┳", "┫");
  } else {
    out += rule("┏", "┳", "┓");
  }
  // The header has no flags, so its line breaks are searched for and its width is counted.
  add_row([&](size_t i) -> std::string_view { return head[i]; },
          [&](size_t i) { return head[i].find('\n') != std::string::npos; },
          [](std::string_view text, size_t) { return DisplayWidth(text); });
  if (nrows > 0) out += rule("┣", "╋", "┫");
  for (size_t r = 0; r < nrows; ++r) {
    const size_t b = first(r), n = row_end_[r] - b;
    // The i < n tests matter in all three functions: past the row's end, b + i would be a cell of
    // the next row or none at all.
    add_row([&](size_t i) -> std::string_view { return i < n ? CellText(b + i) : std::string_view(); },
            [&](size_t i) { return i < n && (cell_flags_[b + i] & kMultiLine) != 0; },
            [&](std::string_view text, size_t i) {
              return i < n && (cell_flags_[b + i] & kASCII) != 0 ? text.size() : DisplayWidth(text);
            });
    spill();
  }
  out += rule("┗", "┻", "┛");
}

}  // namespace lumetra::termtable
