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

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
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
  // The same row built cell by cell from texts already in a cell's form
  // (tabs are still expanded here): AddCell for each cell, then EndRow.
  void AddCell(std::string_view text, bool number);
  void EndRow();
  size_t RowCount() const { return row_end_.size(); }

  // The whole table followed by a line break; nothing for a table without
  // columns.
  std::string Render() const;
  // Render's text, written to `out` piece by piece.
  void Print(std::ostream& out) const;

 private:
  // Appends the table to `buf`; with `out`, hands `buf` to it whenever it
  // has grown large.
  void Emit(std::string& buf, std::ostream* out) const;
  std::string_view CellText(size_t cell) const {
    const size_t begin = cell == 0 ? 0 : cell_end_[cell - 1];
    return std::string_view(text_).substr(begin, cell_end_[cell] - begin);
  }

  std::string title_;
  std::vector<std::string> header_;
  // The body: the texts of all cells one after the other; for each cell
  // where its text ends and its flags; for each row where its cells end.
  std::string text_;
  std::vector<size_t> cell_end_;
  std::vector<uint8_t> cell_flags_;
  std::vector<size_t> row_end_;
};

// A number as a cell shows it.
std::string FormatNumber(double v);
// The same text written to `buf`, which holds at least kNumberChars
// characters; gives its length.
inline constexpr size_t kNumberChars = 64;
size_t FormatNumberTo(double v, char* buf);
// A cell's text.
std::string FormatCell(const Cell& c);

}  // namespace lumetra::termtable
