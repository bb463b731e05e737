#pragma once

// The parts of the symbols file that need care: JSON string escaping, the
// image id text and the "source_line_info" value of a symbol.

#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/images/function_record_map.h"
#include "analysis/report/sorted_functions_table.h"

namespace corlith::analysis::report {

/// The body of a JSON string (without the quotes) for `text`. Well-formed
/// UTF-8 is kept; every other byte from 0x80 up becomes "?". Control bytes
/// use \b \t \n \f \r or \u00XX; '"' and '\' get a backslash.
[[nodiscard]] std::string json_escape_string(std::string_view text);

/// The decimal image id of `map`, or "0" without a map.
[[nodiscard]] std::string image_id_text(const images::function_record_map_t* map);

/// The JSON value of a symbol's "source_line_info": an object naming its
/// source file and first and last line, or null (with a TRACE message saying
/// why). `inline_id` is 0 for ordinary code, else the inlined subroutine the
/// symbol stands for: its lines are those of the inlined code that overlaps
/// the subroutine's ranges, in the first source file met.
[[nodiscard]] std::string source_line_info_json(profile::global_symbol_uid_t uid,
                                                const images::function_record_t* symbol_entry,
                                                const images::function_record_map_t* frm_ptr,
                                                std::uint64_t inline_id);

}  // namespace corlith::analysis::report
