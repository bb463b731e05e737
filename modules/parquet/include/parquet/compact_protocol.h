#pragma once

// Thrift's compact protocol, as Parquet's footer (FileMetaData) and page
// headers use it: the writer the direct table writer builds them with, and
// the reader that walks a struct's fields (the data tools patch a footer's
// fields with it). One implementation of both, so that what one writes the
// other reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corlith::parquet::compact {

// The field and element types of the protocol.
enum : int {
    kBoolTrue = 1,
    kBoolFalse = 2,
    kByte = 3,
    kI16 = 4,
    kI32 = 5,
    kI64 = 6,
    kDouble = 7,
    kBinary = 8,
    kList = 9,
    kSet = 10,
    kMap = 11,
    kStruct = 12,
};

/// An unsigned LEB128 number, as the protocol (and the RLE runs of Parquet's
/// levels) write them.
inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

inline std::uint64_t zigzag_encode(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

inline std::int64_t zigzag_decode(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

/// The header of field `id` of type `type` after field `last` of the same
/// struct: the id as a delta of 1 to 15 in the header byte, or else a
/// zigzag varint after it.
inline void put_field_header(std::string& out, std::int16_t last, std::int16_t id, int type) {
    const int delta = id - last;
    if (delta > 0 && delta <= 15) {
        out.push_back(static_cast<char>((delta << 4) | type));
        return;
    }
    out.push_back(static_cast<char>(type));
    put_varint(out, zigzag_encode(id));
}

/// Writes a struct's fields to `out`, nested structs and lists included.
class writer_t {
public:
    explicit writer_t(std::string& out) : out_(out) {}

    void i32(std::int16_t id, std::int32_t value) {
        field(id, kI32);
        put_varint(out_, zigzag_encode(value));
    }
    void i64(std::int16_t id, std::int64_t value) {
        field(id, kI64);
        put_varint(out_, zigzag_encode(value));
    }
    void i16(std::int16_t id, std::int16_t value) {
        field(id, kI16);
        put_varint(out_, zigzag_encode(value));
    }
    void boolean(std::int16_t id, bool value) { field(id, value ? kBoolTrue : kBoolFalse); }
    void binary(std::int16_t id, std::string_view value) {
        field(id, kBinary);
        element(value);
    }
    void begin_struct(std::int16_t id) {
        field(id, kStruct);
        begin_element();
    }
    void end_struct() { end_element(); }
    void begin_list(std::int16_t id, int element_type, std::size_t size) {
        field(id, kList);
        if (size < 15) {
            out_.push_back(static_cast<char>((size << 4) | static_cast<std::size_t>(element_type)));
        } else {
            out_.push_back(static_cast<char>(0xF0 | element_type));
            put_varint(out_, size);
        }
    }
    /// A struct as an element of a list.
    void begin_element() {
        ids_.push_back(last_);
        last_ = 0;
    }
    void end_element() {
        out_.push_back('\0');
        last_ = ids_.back();
        ids_.pop_back();
    }
    void element(std::string_view value) {
        put_varint(out_, value.size());
        out_.append(value);
    }
    void element(std::int32_t value) { put_varint(out_, zigzag_encode(value)); }
    /// The end of the outermost struct.
    void stop() { out_.push_back('\0'); }

private:
    void field(std::int16_t id, int type) {
        put_field_header(out_, last_, id, type);
        last_ = id;
    }

    std::string& out_;
    std::int16_t last_ = 0;
    std::vector<std::int16_t> ids_;
};

/// Reads the varint at `i` into `v`; `i` ends after it. False when the bytes
/// end first or it is longer than 64 bits can hold.
inline bool read_varint(std::string_view b, std::size_t& i, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (i >= b.size()) {
            return false;
        }
        const auto c = static_cast<std::uint8_t>(b[i++]);
        v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
        if ((c & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

/// One field of a struct as read: where its value's bytes are.
struct field_t {
    std::int16_t id = 0;
    int type = 0;
    std::size_t value = 0;  ///< where its value begins
    std::size_t end = 0;    ///< where its value ends
};

inline bool skip(std::string_view b, std::size_t& i, int type, int depth = 0);

/// Steps `i` over one element of a list, set or map of `type`. A boolean
/// there is a byte of its own (a field's is in its header): every element
/// takes at least a byte, so a count past the bytes left ends at their end
/// instead of being counted to.
inline bool skip_element(std::string_view b, std::size_t& i, int type, int depth) {
    if (type == kBoolTrue || type == kBoolFalse) {
        if (i >= b.size()) {
            return false;
        }
        ++i;
        return true;
    }
    return skip(b, i, type, depth);
}

/// The fields of the struct at `i` up to its stop byte; `i` ends after it.
/// False for bytes that are not such a struct (cut short, an unknown type,
/// nested more than 64 deep).
inline bool read_fields(std::string_view b, std::size_t& i, std::vector<field_t>& fields, int depth = 0) {
    std::int16_t last = 0;
    for (;;) {
        if (i >= b.size()) {
            return false;
        }
        const auto header = static_cast<std::uint8_t>(b[i++]);
        if (header == 0) {
            return true;
        }
        field_t f;
        f.type = header & 0x0f;
        if ((header >> 4) != 0) {
            f.id = static_cast<std::int16_t>(last + (header >> 4));
        } else {
            std::uint64_t v = 0;
            if (!read_varint(b, i, v)) {
                return false;
            }
            f.id = static_cast<std::int16_t>(zigzag_decode(v));
        }
        last = f.id;
        f.value = i;
        if (!skip(b, i, f.type, depth + 1)) {
            return false;
        }
        f.end = i;
        fields.push_back(f);
    }
}

/// Steps `i` over one value of `type`.
inline bool skip(std::string_view b, std::size_t& i, int type, int depth) {
    if (depth > 64) {
        return false;
    }
    std::uint64_t v = 0;
    switch (type) {
        case kBoolTrue:
        case kBoolFalse: return true;
        case kByte: ++i; return i <= b.size();
        case kI16:
        case kI32:
        case kI64: return read_varint(b, i, v);
        case kDouble: i += 8; return i <= b.size();
        case kBinary:
            if (!read_varint(b, i, v) || v > b.size() - i) {
                return false;
            }
            i += v;
            return true;
        case kList:
        case kSet: {
            if (i >= b.size()) {
                return false;
            }
            const auto header = static_cast<std::uint8_t>(b[i++]);
            std::uint64_t n = header >> 4;
            const int element = header & 0x0f;
            if (n == 15 && !read_varint(b, i, n)) {
                return false;
            }
            for (std::uint64_t k = 0; k < n; ++k) {
                if (!skip_element(b, i, element, depth + 1)) {
                    return false;
                }
            }
            return true;
        }
        case kMap: {
            if (!read_varint(b, i, v)) {
                return false;
            }
            if (v == 0) {
                return true;
            }
            if (i >= b.size()) {
                return false;
            }
            const auto kinds = static_cast<std::uint8_t>(b[i++]);
            for (std::uint64_t k = 0; k < v; ++k) {
                if (!skip_element(b, i, kinds >> 4, depth + 1) || !skip_element(b, i, kinds & 0x0f, depth + 1)) {
                    return false;
                }
            }
            return true;
        }
        case kStruct: {
            std::vector<field_t> ignored;
            return read_fields(b, i, ignored, depth);
        }
        default: return false;
    }
}

}  // namespace corlith::parquet::compact
