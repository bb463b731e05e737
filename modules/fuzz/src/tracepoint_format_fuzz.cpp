/*
 * Parses a tracepoint description from the input and decodes its fields from record bytes in the
 * same input. The first byte picks one of three parsers, the text runs up to the first zero byte,
 * and the record follows it. For event and page header formats, every field is decoded at three
 * record lengths, and the typed getters are compared with the decoded value. Parser refusals
 * become outcomes, while a broken rule throws std::logic_error.
 */
#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/ftrace/tracepoint.h"
#include "fuzz/trace_source_fuzz.h"

namespace corlith::fuzz {
namespace {

using ds::ftrace::tracepoint_field_t;
using ds::ftrace::tracepoint_value_t;
using ds::ftrace::tracepoint_value_type_t;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

/// The variant alternatives a field of its type may decode to.
bool alternative_fits(const tracepoint_field_t& field, std::size_t index) {
    // Alternative 0 means that no value was decoded, which is possible for any type when the
    // record is too short.
    if (index == 0) {
        return true;
    }
    const auto& type = field.type;
    // The alternatives for arrays lie ten above those for single values: a signed four-byte
    // integer gives 4 with a count of 1 and 14 with a count of 3.
    const bool scalar = type.count == 1;
    switch (type.value_type) {
        case tracepoint_value_type_t::boolean:
            return index == (scalar ? 1U : 11U);
        case tracepoint_value_type_t::character:
        case tracepoint_value_type_t::data_loc:
        case tracepoint_value_type_t::dynamic_array:
            return index == 10;
        case tracepoint_value_type_t::bytes:
            // Bytes may come back as a single value or as an array whatever the count says, so
            // both are allowed.
            return index == 6 || index == 16;
        case tracepoint_value_type_t::integer:
            switch (type.size) {
                case 1:
                    return type.is_signed ? index == (scalar ? 2U : 12U) : (index == 6 || index == 16);
                case 2:
                    return index == (type.is_signed ? (scalar ? 3U : 13U) : (scalar ? 7U : 17U));
                case 4:
                    return index == (type.is_signed ? (scalar ? 4U : 14U) : (scalar ? 8U : 18U));
                case 8:
                    return index == (type.is_signed ? (scalar ? 5U : 15U) : (scalar ? 9U : 19U));
                default:
                    // Sizes without an integer type of their own, such as 3, are handed over as
                    // raw bytes, as for the bytes type above.
                    return index == 6 || index == 16;
            }
    }
    // Reached only by a value type that no case names, so a decoded value of such a type fails the
    // check.
    return false;
}

void check_field(const tracepoint_field_t& field, std::span<const std::uint8_t> record) {
    require(field.type.count >= 1, "field without units");
    const tracepoint_value_t value = ds::ftrace::decode_tracepoint_field(field, record);
    require(alternative_fits(field, value.index()), "value of the wrong alternative");
    if (const auto* text = std::get_if<std::string>(&value)) {
        // The text comes out of the record, so a longer one would mean a read past its end.
        require(text->size() <= record.size(), "text longer than the record");
    }
    // Only a field that starts at or behind the end must give no value. One that starts inside and
    // runs over the end is not held to either result.
    if (field.offset >= record.size()) {
        require(value.index() == 0, "value from outside the record");
    }
    (void)ds::ftrace::get_tracepoint_string(field, record);
    for (const bool lenient : {false, true}) {
        const auto flag = ds::ftrace::get_tracepoint_bool(lenient, field, record);
        const auto i32 = ds::ftrace::get_tracepoint_int32(lenient, field, record);
        const auto i64 = ds::ftrace::get_tracepoint_int64(lenient, field, record);
        const auto u32 = ds::ftrace::get_tracepoint_uint32(lenient, field, record);
        const auto u64 = ds::ftrace::get_tracepoint_uint64(lenient, field, record);
        if (value.index() == 0) {
            // If the decoder found no value, no getter may return one, in lenient mode either.
            require(!flag && !i32 && !i64 && !u32 && !u64, "a getter read a field outside the record");
        }
        if (i32.has_value()) {
            // Where a 32-bit read succeeds, the 64-bit read must give the same number. The
            // exception is a single unsigned 32-bit value in lenient mode: 0xFFFFFFFF may be -1 as
            // int32 but 4294967295 as int64.
            require((i64.has_value() && *i64 == *i32) || (lenient && value.index() == 8),
                    "int32 and int64 getters disagree");
        }
    }
}

void check_fields(const std::vector<tracepoint_field_t>& fields, std::span<const std::uint8_t> record) {
    require(!fields.empty(), "description without fields accepted");
    // The whole record and a few prefixes, so fields at its end fall outside.
    for (std::size_t length : {record.size(), record.size() / 2, std::size_t{0}}) {
        for (const tracepoint_field_t& field : fields) {
            // A nine-byte record is tried with 9, 4 and 0 bytes. At length 0 each offset lies
            // outside, so no field may give a value.
            check_field(field, record.first(length));
        }
    }
}

}  // namespace

input_outcome_t process_tracepoint_format_input(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    // The remainder spreads all byte values over the three parsers: 3 picks the event format, 4
    // the page header, 5 the event header.
    const std::uint8_t kind = data[0] % 3;
    data = data.subspan(1);
    const auto zero = std::find(data.begin(), data.end(), 0);
    const std::string_view text(reinterpret_cast<const char*>(data.data()),
                                static_cast<std::size_t>(zero - data.begin()));
    // Without a zero byte the record is empty. Otherwise it starts just after the zero: the bytes
    // a, b, 0, 5 give the text "ab" and a record of one byte. A zero in last place leaves an empty
    // record, since a subspan may start at the end.
    const std::span<const std::uint8_t> record =
        zero == data.end() ? std::span<const std::uint8_t>() : data.subspan(text.size() + 1);
    try {
        switch (kind) {
            case 0: {
                const ds::ftrace::tracepoint_format_t format = ds::ftrace::parse_tracepoint_format(text);
                check_fields(format.fields, record);
                for (const tracepoint_field_t& field : format.fields) {
                    // Only a match is required, not this very field, so a description that repeats
                    // a name still passes.
                    require(ds::ftrace::find_tracepoint_field(format, field.name) != nullptr, "field not found by name");
                }
                (void)ds::ftrace::short_name(format);
                break;
            }
            case 1:
                check_fields(ds::ftrace::parse_header_page_format(text), record);
                break;
            default:
                (void)ds::ftrace::parse_header_event_format(text);
                break;
        }
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    } catch (const std::system_error& error) {
        // Codes made from std::errc belong to the generic category and count as refused input. Any
        // other category throws std::logic_error from inside the handler, which the neighbouring
        // handlers do not catch.
        require(error.code().category() == std::generic_category(), "system error of an unexpected category");
        return input_outcome_t::codec_error;
    }
    return input_outcome_t::accepted;
}

// Discards the outcome, as descriptions that do not parse are expected here, and returns the 0
// that libFuzzer asks for.
int fuzz_tracepoint_format(const std::uint8_t* data, std::size_t size) {
    (void)process_tracepoint_format_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
