#pragma once
// Boxed text tables for the terminal, drawn with heavy box-drawing lines:
//
//   ┏━━━━━━━━━━━━━━━━━━━━━━━━━┓
//   ┃ SELECT a, n FROM t      ┃   <- title, when set
//   ┣━━━━━━━━━━━━━┳━━━━━━━━━━━┫
//   ┃ A           ┃         N ┃   <- header, upper case
//   ┣━━━━━━━━━━━━━╋━━━━━━━━━━━┫
//   ┃ x           ┃     1e+06 ┃   <- body rows, no rules between them
//   ┃ <nil>       ┃       0.5 ┃
//   ┗━━━━━━━━━━━━━┻━━━━━━━━━━━┛
//
// Cells are JSON values shown as: text unchanged except that each tab
// becomes four blanks; numbers in their shortest round-trip form, in
// exponent form when the decimal exponent is below -4 or at least 6 (1e+06,
// 1.5e-05); true or false; null as "<nil>"; objects as map[key:value ...]
// with keys in ascending order; arrays as [a b c]. A column whose body
// cells are all numbers is right-aligned, header included; other columns
// are left-aligned. There is no width limit: long cells widen their column,
// and a cell with line breaks takes several lines.

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumetra::termtable {

using Cell = nlohmann::ordered_json;

class Table {
 public:
  void SetTitle(std::string title) { title_ = std::move(title); }
  void SetHeader(std::vector<std::string> header) { header_ = std::move(header); }
  // A row shorter than the header is filled with empty cells. The cells
  // are turned into their text at once.
  void AppendRow(const std::vector<Cell>& row);
  size_t RowCount() const { return rows_.size(); }

  // The whole table followed by a line break; nothing for a table without
  // columns.
  std::string Render() const;
  void Print(std::ostream& out) const;

 private:
  std::string title_;
  std::vector<std::string> header_;
  struct Text {
    std::string text;
    bool number = false;
  };
  std::vector<std::vector<Text>> rows_;
};

// A number as a cell shows it.
std::string FormatNumber(double v);
// A cell's text.
std::string FormatCell(const Cell& c);

}  // namespace lumetra::termtable
