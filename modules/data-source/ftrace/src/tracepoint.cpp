/*
 * Turns the text descriptions that the kernel gives of its trace data into structures a decoder
 * can use. Text is taken line by line; split_format_line cuts a line into key and value pairs, and
 * parse_field_declaration makes a typed field from the pairs of a field line. The tracepoint and
 * page header parsers collect such fields in text order and fail when there are none, while the
 * event header parser picks out single numbers. A separate scanner finds wanted keys in loosely
 * formatted statistics text. No state is kept between calls.
 */
#include "data-source/ftrace/tracepoint.h"

#include <string>
#include <system_error>

#include "core/codec/codec_exception.h"
#include "core/parse_integer_text.h"

namespace corlith::ds::ftrace {
namespace {

// Counts the space and the control characters as white. The cast makes bytes from 0x80 up negative
// on every platform, so they count as white too.
bool is_white(char c) noexcept {
    return static_cast<signed char>(c) <= 0x20;
}

// Only a missing key fails; a key with an empty value is returned as it is.
std::string_view required_value(const format_line_map_t& pairs, std::string_view key, const char* message) {
    const auto found = pairs.find(key);
    if (found == pairs.end()) {
        CORLITH_FAIL(message);
    }
    return found->second;
}

/// An array count: the decimal text rules of the integer parser (one
/// optional '+', digits only), 1 to 2^32 - 1; names such as TASK_COMM_LEN or
/// a count of 0 give nothing.
std::optional<std::uint32_t> parse_unit_count(std::string_view text) {
    try {
        const std::uint32_t count = parse_integer_text_2(text, 10);
        // The caller divides the field size by this count, so 0 must not get through.
        if (count == 0) {
            return std::nullopt;
        }
        return count;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Chooses the kind from the size of one element, and looks at the declared type just for single
// bytes. The match is exact: "char" gives character, but "unsigned char" gives integer. A size
// such as 3 or 16 has no integer form and becomes bytes.
tracepoint_value_type_t unit_value_type(std::uint32_t unit_size, std::string_view declared_type) noexcept {
    switch (unit_size) {
        case 1:
            if (declared_type == "bool") {
                return tracepoint_value_type_t::boolean;
            }
            if (declared_type == "char") {
                return tracepoint_value_type_t::character;
            }
            return tracepoint_value_type_t::integer;
        case 2:
        case 4:
        case 8:
            return tracepoint_value_type_t::integer;
        default:
            return tracepoint_value_type_t::bytes;
    }
}

[[noreturn]] void fail_without_fields(std::string_view text) {
    throw codec_exception_t(codec_error_code_t::invalid_tracepoint_format, std::string(text));
}

}  // namespace

// Returns a view into the same characters, empty when the text is all white. The result is valid
// as long as the text is.
std::string_view trim_trace_text(std::string_view text) noexcept {
    while (!text.empty() && is_white(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_white(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits at tabs, then at the first colon of a segment. A line with "field:unsigned short
// common_type;", "offset:0;", "size:2;" and "signed:0;" gives four pairs without their semicolons.
// A segment without a colon becomes a key with an empty value.
format_line_map_t split_format_line(std::string_view line) {
    format_line_map_t pairs;
    std::size_t position = 0;
    while (position < line.size()) {
        if (line[position] == '\t') {
            ++position;
            continue;
        }
        std::size_t end = line.find('\t', position);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        const std::string_view segment = line.substr(position, end - position);
        // Only the first colon separates, so a value such as a print format may contain more of
        // them.
        const std::size_t colon = segment.find(':');
        std::string_view key = segment;
        std::string_view value;
        if (colon != std::string_view::npos) {
            key = segment.substr(0, colon);
            value = segment.substr(colon + 1);
            if (!value.empty() && value.back() == ';') {
                value.remove_suffix(1);
            }
        }
        pairs.emplace(trim_trace_text(key), trim_trace_text(value));
        position = end;
    }
    return pairs;
}

// Takes a C-like declaration apart into type, name and array brackets, then derives the element
// count and element size from the stated total size. The location prefix is removed first, so
// declared_type names the data pointed to and not the location word.
tracepoint_field_t parse_field_declaration(const format_line_map_t& pairs) {
    std::string_view declaration = required_value(pairs, "field", "Expected 'field' in tracepoint format file");
    const std::string_view offset_text = required_value(pairs, "offset", "Expected 'offset' in tracepoint format file");
    const std::string_view size_text = required_value(pairs, "size", "Expected 'size' in tracepoint format file");
    const std::string_view signed_text = required_value(pairs, "signed", "Expected 'signed' in tracepoint format file");

    constexpr std::string_view dataloc_prefix = "__data_loc ";
    const bool is_dataloc = declaration.size() > 10 && declaration.substr(0, dataloc_prefix.size()) == dataloc_prefix;
    if (is_dataloc) {
        declaration.remove_prefix(dataloc_prefix.size());
    }
    declaration = trim_trace_text(declaration);

    // The brackets may stand after the name or after the type. "char comm[16]" gives prefix "char
    // comm", contents "16" and no suffix; "char[] name" gives prefix "char", empty contents and
    // suffix "name".
    const std::size_t open = declaration.find('[');
    const bool is_array = open != std::string_view::npos;
    std::string_view contents;
    std::string_view prefix = declaration;
    std::string_view suffix;
    if (is_array) {
        const std::size_t close = declaration.find(']', open + 1);
        if (close == std::string_view::npos) {
            contents = declaration.substr(open + 1);
        } else {
            contents = declaration.substr(open + 1, close - open - 1);
            suffix = trim_trace_text(declaration.substr(close + 1));
            while (!suffix.empty() && suffix.back() == ';') {
                suffix.remove_suffix(1);
            }
        }
        contents = trim_trace_text(contents);
        prefix = declaration.substr(0, open);
    }
    prefix = trim_trace_text(prefix);
    const bool is_dynarray = is_array && contents.empty();

    tracepoint_field_t field;
    // Text after the brackets is the name. Otherwise the last space divides type from name, so
    // "unsigned long long ts" gives "unsigned long long" and "ts". A single word serves as both.
    if (!suffix.empty()) {
        field.declared_type = std::string(prefix);
        field.name = std::string(suffix);
    } else {
        const std::size_t space = prefix.rfind(' ');
        if (space == std::string_view::npos) {
            field.declared_type = std::string(prefix);
            field.name = std::string(prefix);
        } else {
            field.declared_type = std::string(trim_trace_text(prefix.substr(0, space)));
            field.name = std::string(trim_trace_text(prefix.substr(space + 1)));
        }
    }

    const std::uint32_t signed_value = parse_integer_text_2(signed_text, 10);
    const std::uint32_t size = parse_integer_text_2(size_text, 10);
    field.offset = parse_integer_text_2(offset_text, 10);
    field.type.is_signed = signed_value != 0;

    std::uint32_t unit_count = 1;
    if (!contents.empty()) {
        const std::optional<std::uint32_t> count = parse_unit_count(contents);
        // A count given by name can't be resolved here, so the array is kept as one block: "char
        // comm[TASK_COMM_LEN]" with size 16 becomes bytes, count 1, size 16.
        if (!count.has_value()) {
            CORLITH_CHECK((!is_dataloc) || is_dynarray);
            field.type.value_type = tracepoint_value_type_t::bytes;
            field.type.count = 1;
            field.type.size = size;
            return field;
        }
        unit_count = *count;
    }
    // A location field names the type of the data it points to; kernels
    // write it with empty brackets ("__data_loc char[] name") or, for types
    // such as cpumask_t, without brackets. Only a count contradicts it.
    if (is_array) {
        CORLITH_CHECK((!is_dataloc) || is_dynarray);
    }
    // The size stays as stated. For a location field this is the size of the location word in the
    // record, not the length of the data it points to.
    if (is_dataloc || is_dynarray) {
        field.type.value_type = is_dataloc ? tracepoint_value_type_t::data_loc : tracepoint_value_type_t::dynamic_array;
        field.type.count = 1;
        field.type.size = size;
        return field;
    }
    // The division rounds down, and the check catches a total that isn't a multiple of the count:
    // 48 bytes for 6 elements gives 8, while 10 bytes for 4 gives 2 and fails, as 4 * 2 is 8. The
    // product can't exceed size, so it can't wrap.
    const std::uint32_t unit_size = size / unit_count;
    CORLITH_CHECK((unit_count * unit_size) == size);
    field.type.value_type = unit_value_type(unit_size, field.declared_type);
    field.type.count = unit_count;
    field.type.size = unit_size;
    return field;
}

// A leading tab marks a field line; other lines are looked up by key. Lines with none of the known
// keys, such as "format:" or a blank one, are ignored. The ID, name and print format may be absent
// without an error, but a text without fields throws.
tracepoint_format_t parse_tracepoint_format(std::string_view text) {
    tracepoint_format_t format;
    for_each_format_line(text, [&](std::string_view line) {
        const format_line_map_t pairs = split_format_line(line);
        if (!line.empty() && line.front() == '\t') {
            format.fields.push_back(parse_field_declaration(pairs));
            return;
        }
        if (const auto id = pairs.find("ID"); id != pairs.end()) {
            format.id = parse_integer_text(id->second, 10);
        } else if (const auto name = pairs.find("name"); name != pairs.end()) {
            format.name = std::string(name->second);
        } else if (const auto print = pairs.find("print fmt"); print != pairs.end()) {
            format.print_fmt = std::string(print->second);
        }
    });
    if (format.fields.empty()) {
        fail_without_fields(text);
    }
    return format;
}

// Uses the same field lines as a tracepoint format and keeps their order, which callers may use to
// address the fields by index. Lines without a leading tab are ignored.
std::vector<tracepoint_field_t> parse_header_page_format(std::string_view text) {
    std::vector<tracepoint_field_t> fields;
    for_each_format_line(text, [&](std::string_view line) {
        if (!line.empty() && line.front() == '\t') {
            fields.push_back(parse_field_declaration(split_format_line(line)));
        }
    });
    if (fields.empty()) {
        fail_without_fields(text);
    }
    return fields;
}

// The pointer refers into format.fields, so it is valid until that vector changes or the format is
// destroyed. When names repeat, the first one wins; an unknown name gives null.
const tracepoint_field_t* find_tracepoint_field(const tracepoint_format_t& format, std::string_view name) noexcept {
    for (const tracepoint_field_t& field : format.fields) {
        if (field.name == name) {
            return &field;
        }
    }
    return nullptr;
}

// Looks for the wanted names and stores the word that follows. With names "entries" and "lost",
// the text "stats: entries=10,lost" sets the first value to "10" and the second to an empty view.
// Values for names that don't occur are left untouched, so the caller must initialise them. The
// stored views point into text, and a later occurrence replaces an earlier one.
void parse_key_value_text(std::string_view text, std::span<const std::string_view> names,
                          std::span<std::optional<std::string_view>> values) {
    CORLITH_CHECK(names.size() == values.size());
    if (names.empty()) {
        return;
    }
    const auto wanted = [&](std::string_view word) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == word) {
                return i;
            }
        }
        return std::nullopt;
    };
    // Tabs and commas end a piece, and a key can't take its value from the next piece. The loop
    // condition admits an empty piece at the very end; piece_start then passes the size and the
    // loop stops.
    std::size_t piece_start = 0;
    while (piece_start <= text.size()) {
        std::size_t piece_end = text.find_first_of("\t,", piece_start);
        if (piece_end == std::string_view::npos) {
            piece_end = text.size();
        }
        const std::string_view piece = text.substr(piece_start, piece_end - piece_start);
        // The last word not taken as a value: a key, when a value follows.
        std::string_view pending;
        bool has_pending = false;
        std::size_t word_start = 0;
        while (word_start < piece.size()) {
            std::size_t word_end = piece.find_first_of(" :=", word_start);
            if (word_end == std::string_view::npos) {
                word_end = piece.size();
            }
            const std::string_view word = piece.substr(word_start, word_end - word_start);
            word_start = word_end + 1;
            if (word.empty()) {
                continue;
            }
            // If the pending word is wanted, this word is its value and is used up, so it can't
            // serve as a key itself. Otherwise the pending word is dropped and this one takes its
            // place: in "stats: entries=10", "stats" gives way to "entries".
            if (has_pending) {
                if (const auto index = wanted(pending)) {
                    values[*index] = word;
                    has_pending = false;
                    continue;
                }
            }
            pending = word;
            has_pending = true;
        }
        if (has_pending) {
            if (const auto index = wanted(pending)) {
                // A wanted key at the end of a piece gets an empty view that still points into
                // text, which tells "present without a value" apart from "absent".
                values[*index] = pending.substr(pending.size());
            }
        }
        piece_start = piece_end + 1;
    }
}

// Accepts "5 bits" as well as a plain "5"; the blank left before the unit is trimmed away, since
// the number alone goes to the integer parser.
std::uint64_t parse_bit_width(std::string_view value) {
    const std::size_t bits = value.find("bits");
    if (bits == std::string_view::npos) {
        return parse_integer_text(value, 10);
    }
    return parse_integer_text(trim_trace_text(value.substr(0, bits)), 10);
}

std::uint64_t parse_type_code(std::string_view value) {
    constexpr std::string_view prefix = "type == ";
    // The prefix must match exactly, blanks included, so "type == 29" gives 29. Values from
    // split_format_line are already trimmed, so the prefix starts at the first character.
    if (value.size() < prefix.size() || value.substr(0, prefix.size()) != prefix) {
        CORLITH_FAIL("invalid header_event type code");
    }
    return parse_integer_text(value.substr(prefix.size()), 10);
}

header_event_format_t parse_header_event_format(std::string_view text) {
    header_event_format_t format;
    for_each_format_line(text, [&](std::string_view line) {
        const format_line_map_t field_map = split_format_line(line);
        // A description line holds one key at most; a line that splits into more pairs is not in
        // the expected layout and is rejected.
        CORLITH_CHECK(field_map.size() < 2);
        // Assigns only when the line has the key, so the six reads below can run on each line and
        // at most one takes effect. A key that the text doesn't mention leaves its member at the
        // initial value without an error.
        const auto read = [&](std::string_view key, std::uint64_t& target, auto parse) {
            if (const auto found = field_map.find(key); found != field_map.end()) {
                target = parse(found->second);
            }
        };
        read("array", format.event_array_bits, parse_bit_width);
        read("time_delta", format.event_time_delta_bits, parse_bit_width);
        read("type_len", format.event_type_len_bits, parse_bit_width);
        read("padding", format.padding_type, parse_type_code);
        read("time_extend", format.time_extend_type, parse_type_code);
        read("time_stamp", format.time_stamp_type, parse_type_code);
    });
    return format;
}

}  // namespace corlith::ds::ftrace
