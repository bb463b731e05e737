#pragma once
// The "ARROW:schema" key-value entry of a Parquet file: the standard base64
// of the encapsulated Arrow IPC Schema message, from which Arrow readers
// restore the column types, their nullability and the schema's metadata.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::tools {

// The key under which Parquet files keep the Arrow schema.
inline constexpr std::string_view kArrowSchemaKey = "ARROW:schema";

// One column: its name, its type in the C data interface's format ("i" int32,
// "l" int64, "u" utf8, "tsu:UTC" timestamp in microseconds with zone UTC...)
// and whether it takes nulls.
struct ArrowField {
  std::string name;
  std::string format;
  bool nullable = false;
};

// The base64 text of the Schema message of `fields` with `metadata` as the
// schema's metadata, in order.
Result<std::string> ArrowSchemaValue(const std::vector<ArrowField>& fields,
                                     const std::vector<std::pair<std::string, std::string>>& metadata);

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace lumetra::tools
