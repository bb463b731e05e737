#include "quarv-cli/service/termtable/termtable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>

namespace lumetra::termtable {

namespace {

// Columns on screen: one per code point (continuation bytes do not count).
size_t DisplayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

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

std::string Repeat(const char* piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string UpperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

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
  if (w >= width) return s;
  return right ? std::string(width - w, ' ') + s : s + std::string(width - w, ' ');
}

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

std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  const size_t e = s.find('e');
  const int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;  // "1e+06", "1.5e-05"
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

std::string FormatCell(const Cell& c) { return ExpandTabs(Nested(c)); }

void Table::AppendRow(const std::vector<Cell>& row) {
  std::vector<Text> cells;
  cells.reserve(row.size());
  for (const auto& c : row) cells.push_back({FormatCell(c), c.is_number()});
  rows_.push_back(std::move(cells));
}

std::string Table::Render() const {
  const size_t ncols = header_.size();
  if (ncols == 0) return "";
  std::vector<std::string> head;
  for (const auto& h : header_) head.push_back(ExpandTabs(UpperASCII(h)));
  // A column is numeric when it has body cells and all are numbers.
  std::vector<bool> numeric(ncols, !rows_.empty());
  for (const auto& row : rows_) {
    for (size_t i = 0; i < ncols; ++i) {
      if (i >= row.size() || !row[i].number) numeric[i] = false;
    }
  }
  static const std::string kEmpty;
  auto cell = [&](const std::vector<Text>& row, size_t i) -> const std::string& {
    return i < row.size() ? row[i].text : kEmpty;
  };
  std::vector<size_t> width(ncols, 0);
  auto widen = [&](size_t i, const std::string& text) {
    if (text.find('\n') == std::string::npos) {
      width[i] = std::max(width[i], DisplayWidth(text));
      return;
    }
    for (const auto& line : Lines(text)) width[i] = std::max(width[i], DisplayWidth(line));
  };
  for (size_t i = 0; i < ncols; ++i) widen(i, head[i]);
  for (const auto& row : rows_) {
    for (size_t i = 0; i < ncols; ++i) widen(i, cell(row, i));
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
    if (need > inner()) width.back() += need - inner();
  }

  auto rule = [&](const char* left, const char* mid, const char* right) {
    std::string out = left;
    for (size_t i = 0; i < ncols; ++i) {
      if (i > 0) out += mid;
      out += Repeat("━", width[i] + 2);
    }
    return out + right + "\n";
  };
  // Appends one row of cells (`get(i)` is the text of column i).
  auto add_row = [&](std::string& out, const auto& get) {
    bool multi = false;
    for (size_t i = 0; i < ncols && !multi; ++i) multi = get(i).find('\n') != std::string::npos;
    if (!multi) {
      out += "┃";
      for (size_t i = 0; i < ncols; ++i) {
        const std::string& text = get(i);
        const size_t w = DisplayWidth(text);
        const size_t fill = width[i] > w ? width[i] - w : 0;
        out += ' ';
        if (numeric[i]) out.append(fill, ' ');
        out += text;
        if (!numeric[i]) out.append(fill, ' ');
        out += " ┃";
      }
      out += '\n';
      return;
    }
    std::vector<std::vector<std::string>> split;
    size_t height = 1;
    for (size_t i = 0; i < ncols; ++i) {
      split.push_back(Lines(get(i)));
      height = std::max(height, split.back().size());
    }
    for (size_t l = 0; l < height; ++l) {
      out += "┃";
      for (size_t i = 0; i < ncols; ++i) {
        const std::string& text = l < split[i].size() ? split[i][l] : kEmpty;
        out += " " + Pad(text, width[i], numeric[i]) + " ┃";
      }
      out += "\n";
    }
  };

  std::string out;
  if (!title.empty()) {
    out += "┏" + Repeat("━", inner()) + "┓\n";
    for (const auto& line : Lines(title)) out += "┃ " + Pad(line, inner() - 2, false) + " ┃\n";
    out += rule("┣", "┳", "┫");
  } else {
    out += rule("┏", "┳", "┓");
  }
  add_row(out, [&](size_t i) -> const std::string& { return head[i]; });
  if (!rows_.empty()) out += rule("┣", "╋", "┫");
  for (const auto& row : rows_) add_row(out, [&](size_t i) -> const std::string& { return cell(row, i); });
  out += rule("┗", "┻", "┛");
  return out;
}

void Table::Print(std::ostream& out) const {
  out << Render();
  out.flush();
}

}  // namespace lumetra::termtable
