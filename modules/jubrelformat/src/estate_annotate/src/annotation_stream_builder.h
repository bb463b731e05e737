#pragma once

// Builds the bytes of an annotation client's connection for the tests.

#include <cstdint>
#include <string>
#include <vector>

namespace corlith::jubrelformat::external::testing {

using bytes_t = std::vector<std::uint8_t>;

/// A signed LEB128 integer.
inline void put_varint(bytes_t& out, std::int64_t value) {
    for (;;) {
        const auto byte = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
        out.push_back(done ? byte : static_cast<std::uint8_t>(byte | 0x80));
        if (done) {
            return;
        }
    }
}

inline void put_text(bytes_t& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

inline void put_u32(bytes_t& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

/// The connection header: thread id, process id, and from version 3 on a
/// spare byte.
inline bytes_t header(int version, std::uint32_t tid = 11, std::uint32_t pid = 22) {
    bytes_t out;
    put_u32(out, tid);
    put_u32(out, pid);
    if (version >= 3) {
        out.push_back(0xEE);
    }
    return out;
}

inline void put_record(bytes_t& out, std::uint8_t type, const bytes_t& payload) {
    out.push_back(type);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

inline bytes_t text_payload(std::int64_t ts, std::int32_t channel, const std::string& text) {
    bytes_t p;
    put_varint(p, ts);
    put_varint(p, channel);
    put_text(p, text);
    return p;
}

/// A counter definition: id, class, display and divisor codes, the colour
/// 0xFF102030, no activities, and the title, name, units and description.
inline bytes_t counter_definition(std::int32_t id, std::int32_t class_code, std::int32_t display,
                                  std::int32_t divisor, const std::string& name) {
    bytes_t p;
    for (const std::int32_t v : {id, 0, class_code, display, divisor, 0, 0, 0, 0, 0, 0, 0}) {
        put_varint(p, v);
    }
    put_text(p, std::string("\x10\x20\x30\xFF", 4));
    put_text(p, std::string("Title\0", 6) + name + std::string("\0units\0", 7) + "description");
    return p;
}

}  // namespace corlith::jubrelformat::external::testing
