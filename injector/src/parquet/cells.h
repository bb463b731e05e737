#pragma once
// The cells and columns of the JFR tables: what one row value may be, and
// the name, nullability and type of one column.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace lumetra::injector {

enum class ColumnType { string, int64, uint64, bool_ };

struct ColumnSpec {
  std::string name;
  bool required = false;
  ColumnType type = ColumnType::string;

  bool operator==(const ColumnSpec&) const = default;
};

// One value of a row: null, a text, a signed or unsigned 64-bit integer or a
// boolean.
using CellValue = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, bool>;

inline bool is_null(const CellValue& cell) { return std::holds_alternative<std::monostate>(cell); }

// "string", "int64", "uint64" or "bool".
inline std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::string: return "string";
    case ColumnType::int64: return "int64";
    case ColumnType::uint64: return "uint64";
    case ColumnType::bool_: return "bool";
  }
  return "string";
}

// The kind name of a cell, as column_type_name names column types ("null"
// for a null cell).
inline std::string_view cell_kind_name(const CellValue& cell) {
  switch (cell.index()) {
    case 1: return "string";
    case 2: return "int64";
    case 3: return "uint64";
    case 4: return "bool";
  }
  return "null";
}

}  // namespace lumetra::injector
