/*
 * Turns the raw bytes of one trace record into typed values, guided by a parsed field description.
 * Decoding picks a branch by the field's value type, checks that the bytes lie inside the record,
 * and returns a variant holding a scalar, an array or text. The typed getters decode first and
 * then convert, giving an empty optional when the decoded alternative does not suit the requested
 * type. Their lenient flag widens what is accepted but does not change how the bytes are decoded.
 * No state is kept between calls.
 */
#include <cstring>
#include <type_traits>

#include "data-source/ftrace/tracepoint.h"

namespace corlith::ds::ftrace {
namespace {

/// Element `index` of width sizeof(IntType) of a field's bytes, little-endian.
template <typename IntType>
IntType read_element(std::span<const std::uint8_t> bytes, std::size_t index) {
    const std::size_t offset = index * sizeof(IntType);
    // Both checks come before the subspan call, whose arguments must lie in range. With 12 bytes
    // of 4-byte elements, index 2 gives offset 8 and passes, while index 3 gives offset 12 and
    // fails.
    CORLITH_CHECK(offset < bytes.size());
    CORLITH_CHECK((offset + sizeof(IntType)) <= bytes.size());
    const std::span<const std::uint8_t> field_span = bytes.subspan(offset, sizeof(IntType));
    CORLITH_CHECK(field_span.size() == sizeof(IntType));
    using unsigned_t = std::make_unsigned_t<IntType>;
    // Assembling byte by byte in the unsigned type avoids alignment needs, host byte order and
    // shifts into a sign bit. For a 16-bit signed element, the bytes FE FF become 0xFFFE, which
    // the final cast turns into -2.
    unsigned_t value = 0;
    for (std::size_t i = 0; i < sizeof(IntType); ++i) {
        value = static_cast<unsigned_t>(value | (static_cast<unsigned_t>(field_span[i]) << (8 * i)));
    }
    return static_cast<IntType>(value);
}

/// The scalar (count 1) or the array (any other count) of `count` elements.
template <typename IntType>
tracepoint_value_t read_integers(std::span<const std::uint8_t> bytes, std::uint32_t count) {
    // One element is returned as a scalar so that the numeric getters can convert it; they reject
    // arrays. A count of 0 gives an empty array.
    if (count == 1) {
        return read_element<IntType>(bytes, 0);
    }
    std::vector<IntType> values(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        values[i] = read_element<IntType>(bytes, i);
    }
    return values;
}

/// A zero byte ends the text only when it is the range's last byte.
std::string text_keeping_inner_zeros(std::span<const std::uint8_t> bytes) {
    // The empty test must come first, because back() needs at least one byte. At most one zero is
    // dropped: "ab" followed by two zeros becomes three characters, the last of them a zero.
    if (!bytes.empty() && bytes.back() == 0) {
        bytes = bytes.first(bytes.size() - 1);
    }
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Unlike the helper above, this cuts at the first zero byte and drops whatever follows. If there
// is no zero, the whole range is the text.
std::string text_stopping_at_zero(std::span<const std::uint8_t> bytes) {
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    const void* zero = std::memchr(data, 0, bytes.size());
    const std::size_t length = zero == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(zero) - data);
    return {data, length};
}

/// Checks that a length fits 32 bits, as every length of a record must.
std::uint32_t narrow_to_u32(std::size_t v) {
    // The cast drops the high bits, so the comparison fails for a length that does not fit: 2 to
    // the power 32 plus 5 would become 5.
    const auto u_t_v = static_cast<std::uint32_t>(v);
    CORLITH_CHECK(u_t_v == v);
    return u_t_v;
}

// A single byte becomes a scalar, which the integer getters accept; any other length, including 0,
// becomes a byte array.
tracepoint_value_t decode_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() == 1) {
        return bytes[0];
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

// A field that does not fit in the record yields a default value, whereas a field description that
// contradicts its own value type fails a check. Callers therefore need to handle both outcomes.
tracepoint_value_t decode_tracepoint_field(const tracepoint_field_t& tf, std::span<const std::uint8_t> record) {
    // Widening to 64 bits keeps the product of the 32-bit count and unit size from wrapping before
    // it is compared with the record size.
    const std::uint64_t off = tf.offset;
    const std::uint64_t n = record.size();
    const std::uint64_t count = tf.type.count;
    const std::uint64_t unit = tf.type.size;
    // The field's bytes when `length` bytes from its offset lie in the record.
    const auto field_bytes = [&](std::uint64_t length) -> std::optional<std::span<const std::uint8_t>> {
        // The offset must be strictly inside the record, so even a zero-length field at its very
        // end is absent. With 28 record bytes, offset 24 and length 4 fit, but length 5 does not.
        if (off < n && off + length <= n) {
            return record.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(length));
        }
        return std::nullopt;
    };

    switch (tf.type.value_type) {
        case tracepoint_value_type_t::boolean: {
            CORLITH_CHECK(tf.type.size == 1);
            const auto bytes = field_bytes(count);
            if (!bytes) {
                return {};
            }
            if (count == 1) {
                return (*bytes)[0] != 0;
            }
            std::vector<bool> values(bytes->size());
            for (std::size_t i = 0; i < bytes->size(); ++i) {
                values[i] = (*bytes)[i] != 0;
            }
            return values;
        }
        case tracepoint_value_type_t::character: {
            CORLITH_CHECK(tf.type.size == 1);
            const auto bytes = field_bytes(count);
            if (!bytes) {
                return {};
            }
            // Text is returned even for a count of 1, and a lone zero byte gives an empty string.
            // The lenient bool getter relies on this.
            return text_keeping_inner_zeros(*bytes);
        }
        case tracepoint_value_type_t::integer: {
            if (unit == 1) {
                const auto bytes = field_bytes(count);
                if (!bytes) {
                    return {};
                }
                // Signed single bytes need their own path, because decode_bytes yields unsigned
                // values.
                if (tf.type.is_signed) {
                    return read_integers<std::int8_t>(*bytes, tf.type.count);
                }
                return decode_bytes(*bytes);
            }
            const auto bytes = field_bytes(count * unit);
            if (!bytes) {
                return {};
            }
            switch (unit) {
                case 2:
                    return tf.type.is_signed ? read_integers<std::int16_t>(*bytes, tf.type.count)
                                             : read_integers<std::uint16_t>(*bytes, tf.type.count);
                case 4:
                    return tf.type.is_signed ? read_integers<std::int32_t>(*bytes, tf.type.count)
                                             : read_integers<std::uint32_t>(*bytes, tf.type.count);
                case 8:
                    return tf.type.is_signed ? read_integers<std::int64_t>(*bytes, tf.type.count)
                                             : read_integers<std::uint64_t>(*bytes, tf.type.count);
                default:
                    // Widths without a matching integer type are handed over raw: 2 units of 3
                    // bytes come back as 6 bytes.
                    return decode_bytes(*bytes);
            }
        }
        case tracepoint_value_type_t::bytes: {
            const auto bytes = field_bytes(count * unit);
            if (!bytes) {
                return {};
            }
            return decode_bytes(*bytes);
        }
        case tracepoint_value_type_t::data_loc: {
            CORLITH_CHECK(tf.type.count == 1);
            const std::uint32_t size = tf.type.size;
            CORLITH_CHECK(size == 4);
            const auto bytes = field_bytes(4);
            if (!bytes) {
                return {};
            }
            // The field itself holds only a location: the low 16 bits are an offset from the start
            // of the record, the high 16 bits a length. For example, 0x00050020 means 5 bytes at
            // offset 32.
            const std::uint32_t location = read_element<std::uint32_t>(*bytes, 0);
            const std::uint64_t data_offset = location & 0xFFFFU;
            const std::uint64_t data_length = location >> 16;
            // The record may be shorter than the location claims, so the end is checked before the
            // subspan is taken. An end equal to the record size is allowed.
            if (data_offset + data_length > n) {
                return {};
            }
            return text_keeping_inner_zeros(
                record.subspan(static_cast<std::size_t>(data_offset), static_cast<std::size_t>(data_length)));
        }
        case tracepoint_value_type_t::dynamic_array: {
            CORLITH_CHECK(tf.type.count == 1);
            CORLITH_CHECK(tf.type.size == 0);
            // The declared size is 0, so the length comes from the record: the text runs from the
            // offset to the record's end or to the first zero byte.
            if (off >= n) {
                return {};
            }
            const std::span<const std::uint8_t> rest = record.subspan(static_cast<std::size_t>(off));
            (void)narrow_to_u32(rest.size());
            return text_stopping_at_zero(rest);
        }
    }
    // Each case above returns on its own paths, so control arrives here only with a value outside
    // the listed ones.
    CORLITH_FAIL("unexpected tracepoint_value_type_t");
}

namespace {

/// Conversions of a decoded scalar: `strict` lists the alternatives always
/// accepted, `relaxed` those accepted only when lenient.
template <typename Result>
struct integer_conversion_t {
    bool lenient;

    std::optional<Result> operator()(const tracepoint_value_t& value) const {
        return std::visit([this](const auto& v) { return convert(v); }, value);
    }

    template <typename T>
    std::optional<Result> convert(const T& v) const {
        // The bool test is explicit because the standard library counts bool as an integral type.
        // Text and arrays also end here.
        if constexpr (std::is_same_v<T, bool> || !std::is_integral_v<T>) {
            return std::nullopt;
        } else if constexpr (std::is_signed_v<Result>) {
            // Signed results take every narrower integer and the same width
            // of their own sign; the unsigned twin of their width only when
            // lenient (same bits).
            if constexpr (sizeof(T) < sizeof(Result) || (sizeof(T) == sizeof(Result) && std::is_signed_v<T>)) {
                return static_cast<Result>(v);
            } else if constexpr (sizeof(T) == sizeof(Result)) {
                // The bits are reinterpreted, so an unsigned 32-bit 4294967295 read as a signed
                // 32-bit result becomes -1.
                return lenient ? std::optional<Result>(static_cast<Result>(v)) : std::nullopt;
            } else {
                return std::nullopt;
            }
        } else {
            // Unsigned results take unsigned values that fit, and, when
            // lenient, signed ones as their own bit pattern of their width.
            if constexpr (sizeof(T) > sizeof(Result)) {
                return std::nullopt;
            } else if constexpr (std::is_unsigned_v<T>) {
                return static_cast<Result>(v);
            } else {
                if (!lenient) {
                    return std::nullopt;
                }
                // The inner cast to the value's own width prevents sign extension: an 8-bit -1
                // becomes 255 in a 32-bit result, not 4294967295.
                return static_cast<Result>(static_cast<std::make_unsigned_t<T>>(v));
            }
        }
    }
};

}  // namespace

std::optional<std::string> get_tracepoint_string(const tracepoint_field_t& field, std::span<const std::uint8_t> record) {
    // Left non-const so that the decoded text can be moved out instead of copied.
    tracepoint_value_t value = decode_tracepoint_field(field, record);
    if (auto* text = std::get_if<std::string>(&value)) {
        return std::move(*text);
    }
    return std::nullopt;
}

std::optional<bool> get_tracepoint_bool(bool lenient, const tracepoint_field_t& field,
                                        std::span<const std::uint8_t> record) {
    const tracepoint_value_t value = decode_tracepoint_field(field, record);
    // A real boolean is accepted in both modes; everything below this needs the lenient flag.
    if (const auto* flag = std::get_if<bool>(&value)) {
        return *flag;
    }
    if (!lenient) {
        return std::nullopt;
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        // Location fields and dynamic arrays decode to text as well, so the field type has to be
        // checked. For a single character, a zero byte decodes to empty text and means false; any
        // other byte, even the digit '0', means true.
        if (field.type.value_type == tracepoint_value_type_t::character && field.type.size == 1 &&
            field.type.count == 1) {
            return !text->empty();
        }
        return std::nullopt;
    }
    return std::visit(
        [](const auto& v) -> std::optional<bool> {
            using T = std::decay_t<decltype(v)>;
            // Scalar integers of either sign count as true when nonzero; arrays have no single
            // truth value and give an empty optional.
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                return v != 0;
            } else {
                return std::nullopt;
            }
        },
        value);
}

std::optional<std::int32_t> get_tracepoint_int32(bool lenient, const tracepoint_field_t& field,
                                                 std::span<const std::uint8_t> record) {
    return integer_conversion_t<std::int32_t>{lenient}(decode_tracepoint_field(field, record));
}

std::optional<std::int64_t> get_tracepoint_int64(bool lenient, const tracepoint_field_t& field,
                                                 std::span<const std::uint8_t> record) {
    return integer_conversion_t<std::int64_t>{lenient}(decode_tracepoint_field(field, record));
}

std::optional<std::uint32_t> get_tracepoint_uint32(bool lenient, const tracepoint_field_t& field,
                                                   std::span<const std::uint8_t> record) {
    return integer_conversion_t<std::uint32_t>{lenient}(decode_tracepoint_field(field, record));
}

std::optional<std::uint64_t> get_tracepoint_uint64(bool lenient, const tracepoint_field_t& field,
                                                   std::span<const std::uint8_t> record) {
    return integer_conversion_t<std::uint64_t>{lenient}(decode_tracepoint_field(field, record));
}

}  // namespace corlith::ds::ftrace
