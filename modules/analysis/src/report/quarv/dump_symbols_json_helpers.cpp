/*
 * Builds JSON text for a symbol dump: escaped string contents, an image id, and a symbol's source
 * line range as an object or the word null. source_line_info_json ties the line part together: it
 * tests its inputs in a fixed order, takes the lines from the symbol record or from overlapping
 * inlined ranges, and hands the chosen span to source_line_object. Each null result is explained
 * through trace_missing. Nothing here keeps state between calls.
 */
#include "analysis/report/quarv/dump_symbols_json_helpers.h"

#include <algorithm>
#include <optional>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "core/types/strong_ids.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace corlith::analysis::report {

namespace {

// Both line numbers are inclusive, so a span of one line has first_line equal to last_line.
struct source_span_t {
    std::uint64_t source_file_id = 0;
    std::uint32_t first_line = 0;
    std::uint32_t last_line = 0;
};

std::string source_line_object(const source_span_t& span, const images::function_record_map_t& map) {
    // The pointer is used without a null test, so the id must be present in the map. Both paths
    // into this function look it up in source_files() first.
    const images::source_file_record_t* file = map.find_source_file(span.source_file_id);
    std::string text = "{\n      \"source_file_id\": ";
    text += std::to_string(span.source_file_id);
    text += ",\n      \"source_file_path\": \"";
    // The path is the only free text in the object; the other values are decimal numbers and need
    // no escaping.
    text += json_escape_string(file->path);
    text += "\",\n      \"first_source_line\": ";
    text += std::to_string(span.first_line);
    text += ",\n      \"last_source_line\": ";
    text += std::to_string(span.last_line);
    text += "\n    }";
    return text;
}

void trace_missing(profile::global_symbol_uid_t uid, std::string_view reason) {
    auto record = CORLITH_LOG(trace);
    // The message is put together only when the record is enabled. The reason brings its own
    // leading separator, since nothing is added between it and the id.
    if (record.enabled()) {
        record << "symbol_id ";
        if (uid == profile::global_symbol_uid_t::unknown) {
            record << "unknown";
        } else {
            record << static_cast<std::uint64_t>(uid);
        }
        record << reason;
    }
}

/// The lines of inlined code that the ranges of `inline_id` in the symbol's
/// regions overlap, in the first source file met.
std::optional<source_span_t> inline_source_span(const images::function_record_t& symbol,
                                                const images::function_record_map_t& map, std::uint64_t inline_id) {
    std::optional<source_span_t> found;
    const auto& regions = map.regions();
    for (std::uint64_t r = 0; r < symbol.region_count; ++r) {
        const std::uint64_t index = symbol.first_region + r;
        // The indexes come from the symbol record, so each is checked against the region table
        // before use. A region_count of 0 skips the loop and gives an empty result.
        CORLITH_CHECK(index < regions.size());
        const images::function_region_t& region = regions[index];
        for (const images::inline_span_t& inline_range : region.inline_spans) {
            if (inline_range.inlined_subroutine_uid != inline_id) {
                continue;
            }
            const std::uint64_t inline_end = inline_range.pos + inline_range.size;
            for (const images::source_line_span_t& line_range : region.source_line_spans) {
                const std::uint64_t line_end = line_range.pos + line_range.size;
                // Both ranges are half-open, so touching is not overlapping: [0, 8) meets [6, 10)
                // because 0 < 10 and 6 < 8, but it does not meet [8, 12).
                if (!(inline_range.pos < line_end && line_range.pos < inline_end)) {
                    continue;
                }
                // The line inside the inlined code, not the call site.
                const images::source_line_t& line = line_range.inline_location;
                // File id 0 is refused even if the map has an entry for it. Ids without an entry
                // are skipped too, so a returned span can be looked up by source_line_object.
                if (line.source_file_uid == 0 || map.source_files().count(line.source_file_uid) == 0) {
                    continue;
                }
                // The first usable line fixes the file, so the order of regions and spans decides
                // which file is reported. Later lines of that file widen the range, and lines of
                // other files are dropped.
                if (!found) {
                    found = source_span_t{line.source_file_uid, line.line_no, line.line_no};
                } else if (found->source_file_id == line.source_file_uid) {
                    found->first_line = std::min(found->first_line, line.line_no);
                    found->last_line = std::max(found->last_line, line.line_no);
                }
            }
        }
    }
    return found;
}

}  // namespace

// Returns only what goes between the quotes; the caller adds the quotes themselves. The reserved
// size is a lower bound, because an escape is longer than the byte it replaces.
std::string json_escape_string(std::string_view text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below
        // without this cast.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case 0x08:
                    out += "\\b";
                    break;
                case 0x09:
                    out += "\\t";
                    break;
                case 0x0A:
                    out += "\\n";
                    break;
                case 0x0C:
                    out += "\\f";
                    break;
                case 0x0D:
                    out += "\\r";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex_digits[c >> 4];
                        out += hex_digits[c & 0x0F];
                    } else {
                        out += static_cast<char>(c);
                    }
                    break;
            }
            ++i;
            continue;
        }
        const std::size_t length = lumetra::util::UTF8SequenceLength(text, i);
        // A length of 0 rejects one byte only, and the scan resumes at the next, so E2 28 A1
        // becomes ?(? and the bracket survives.
        if (length == 0) {
            out += '?';
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string image_id_text(const images::function_record_map_t* map) {
    if (map == nullptr) {
        return "0";
    }
    return std::to_string(to_underlying_type(map->image_uid()));
}

std::string source_line_info_json(profile::global_symbol_uid_t uid, const images::function_record_t* symbol_entry,
                                  const images::function_record_map_t* frm_ptr, std::uint64_t inline_id) {
    if (symbol_entry == nullptr) {
        trace_missing(uid, " : symbol_entry is nullptr");
        return "null";
    }
    if (frm_ptr == nullptr) {
        trace_missing(uid, " : frm_ptr (function record map) is nullptr");
        return "null";
    }
    // A nonzero inline_id commits to the inlined code: if no line is found the result is null,
    // without falling back to the symbol's own mapping.
    if (inline_id != 0) {
        const std::optional<source_span_t> span = inline_source_span(*symbol_entry, *frm_ptr, inline_id);
        if (!span) {
            trace_missing(uid, " : no inline source mapping found");
            return "null";
        }
        return source_line_object(*span, *frm_ptr);
    }
    if (!symbol_entry->source_line_mapping.has_value()) {
        trace_missing(uid, " : source_line_mapping empty");
        return "null";
    }
    const std::uint64_t source_file_id = symbol_entry->source_line_mapping->source_file_uid;
    if (source_file_id == 0) {
        trace_missing(uid, " : source_file_id shows no source file");
        return "null";
    }
    if (frm_ptr->source_files().count(source_file_id) == 0) {
        trace_missing(uid, " : source_file_id not found in source_files map");
        return "null";
    }
    // Only the file comes from source_line_mapping; the range is the symbol's own lowest and
    // highest line.
    return source_line_object(source_span_t{source_file_id, symbol_entry->min_line_no, symbol_entry->max_line_no},
                              *frm_ptr);
}

}  // namespace corlith::analysis::report
