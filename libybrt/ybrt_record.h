/*
 * Reads and builds record fields one byte at a time with shifts, so the result depends neither on
 * the host's byte order nor on alignment. The accessors do not check the kind: test `record_kind`
 * first, because the same bytes mean different things. Bytes 8 to 15, for example, hold an address
 * in kind 1, slot A's value in kind 2 and the time in kind 69. The builders start from a zeroed
 * record and write at the offsets that the accessors read, so both sides must change together.
 */
#pragma once

// One record of a YBRT trace: 32 bytes, the record kind in byte 0, the other
// fields little-endian at fixed offsets that depend on the kind. The
// accessors read the fields the analyser uses; the `make_*` functions build
// records (trace writers, tests).

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace corlith::ybrt {

// These values are stored in byte 0 of trace files, so changing one makes existing traces
// unreadable.
inline constexpr std::uint8_t YBRT_REC_INSTRUCTION = 1;
inline constexpr std::uint8_t YBRT_REC_REGISTERS = 2;
inline constexpr std::uint8_t YBRT_REC_EVENT = 5;
/// Kinds 7, 67 ("C") and 68 ("D") reach the consumers, which ignore them.
inline constexpr std::uint8_t YBRT_REC_KIND_7 = 7;
inline constexpr std::uint8_t YBRT_REC_CONTEXT = 8;
inline constexpr std::uint8_t YBRT_REC_KIND_67 = 67;
inline constexpr std::uint8_t YBRT_REC_KIND_68 = 68;
inline constexpr std::uint8_t YBRT_REC_TIMESTAMP = 69;

/// The only time unit of timestamp records that the analyser accepts.
inline constexpr std::uint8_t ybrt_time_unit_microseconds = 1;

/// Context flags (byte 7 of a context record).
inline constexpr std::uint8_t ybrt_context_exception_level_mask = 0x03;
// The flags combine with the level in the low two bits. A flag byte of 0xC2 means exception level
// 2, a process id present, and the context id in word 2.
inline constexpr std::uint8_t ybrt_context_has_process_id = 0x40;
inline constexpr std::uint8_t ybrt_context_id_in_word_2 = 0x80;

// One kind byte and 31 payload bytes fill the record without padding.
struct ybrt_generic_record_t {
    std::uint8_t type = 0;
    std::array<std::uint8_t, 31> data{};
};

struct ybrt_record_t {
    ybrt_generic_record_t generic;
};

// The trace reader and writer treat an array of records as a plain run of bytes, 32 per record, so
// the size must be exact. Alignment 1 and trivial copying allow a record to be filled from raw
// bytes at any address.
static_assert(sizeof(ybrt_record_t) == 32);
static_assert(alignof(ybrt_record_t) == 1);
static_assert(std::is_trivially_copyable_v<ybrt_record_t>);

namespace detail {

// Byte access through this pointer is allowed for an object of any type, so the cast breaks no
// aliasing rule.
[[nodiscard]] inline const std::uint8_t* record_bytes(const ybrt_record_t& record) noexcept {
    return reinterpret_cast<const std::uint8_t*>(&record);
}

// The offset is a template argument, so a field that would run past byte 31 fails to compile.
// Bytes 0x34 0x12 read as `std::uint16_t` give 0x1234.
template <typename T, std::size_t Offset>
[[nodiscard]] inline T read_le(const ybrt_record_t& record) noexcept {
    static_assert(Offset + sizeof(T) <= sizeof(ybrt_record_t));
    const std::uint8_t* bytes = record_bytes(record) + Offset;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The byte is widened to `T` before the shift. Left as an `int`, it could not be shifted
        // by the 56 bits that the top byte of a 64-bit field needs.
        value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    }
    return value;
}

// The type of `value` decides how many bytes are written, so passing a wider type overwrites the
// fields that follow. The offset is not checked here: `offset + sizeof(T)` must stay within 32.
template <typename T>
inline void write_le(ybrt_record_t& record, std::size_t offset, T value) noexcept {
    auto* bytes = reinterpret_cast<std::uint8_t*>(&record) + offset;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace detail

[[nodiscard]] inline std::uint8_t record_kind(const ybrt_record_t& record) noexcept { return record.generic.type; }

/// Byte `index` (0 to 31) of the record.
[[nodiscard]] inline std::uint8_t record_byte(const ybrt_record_t& record, std::size_t index) noexcept {
    return detail::record_bytes(record)[index];
}

// Instruction records (kind 1).
[[nodiscard]] inline std::uint32_t instruction_encoding(const ybrt_record_t& r) noexcept {
    return detail::read_le<std::uint32_t, 4>(r);
}
// Starts at byte 8; the encoding ends at byte 7.
[[nodiscard]] inline std::uint64_t instruction_address(const ybrt_record_t& r) noexcept {
    return detail::read_le<std::uint64_t, 8>(r);
}

// Register-write records (kind 2): slot A and slot B.
[[nodiscard]] inline bool register_slot_a_used(const ybrt_record_t& r) noexcept { return record_byte(r, 2) == 1; }
// A slot counts as used only when its byte is exactly 1; other nonzero values read as unused, as
// they do for slot A.
[[nodiscard]] inline bool register_slot_b_used(const ybrt_record_t& r) noexcept { return record_byte(r, 3) == 1; }
// The number and value accessors return whatever bytes are there, so check the matching `used`
// accessor first.
[[nodiscard]] inline std::uint16_t register_slot_a_number(const ybrt_record_t& r) noexcept {
    return detail::read_le<std::uint16_t, 4>(r);
}
[[nodiscard]] inline std::uint16_t register_slot_b_number(const ybrt_record_t& r) noexcept {
    return detail::read_le<std::uint16_t, 6>(r);
}
[[nodiscard]] inline std::uint64_t register_slot_a_value(const ybrt_record_t& r) noexcept {
    return detail::read_le<std::uint64_t, 8>(r);
}
[[nodiscard]] inline std::uint64_t register_slot_b_value(const ybrt_record_t& r) noexcept {
    return detail::read_le<std::uint64_t, 16>(r);
}

// Kind-5 records.
[[nodiscard]] inline std::uint8_t event_code(const ybrt_record_t& r) noexcept { return record_byte(r, 2); }

// Context records (kind 8).
[[nodiscard]] inline std::uint8_t context_flags(const ybrt_record_t& r) noexcept { return record_byte(r, 7); }
// The mask leaves a level from 0 to 3.
[[nodiscard]] inline std::uint8_t context_exception_level(const ybrt_record_t& r) noexcept {
    return context_flags(r) & ybrt_context_exception_level_mask;
}
// When this is false, bytes 8 to 11 still read as a number, but not as a process id.
[[nodiscard]] inline bool context_has_process_id(const ybrt_record_t& r) noexcept {
    return (context_flags(r) & ybrt_context_has_process_id) != 0;
}
/// Bytes 8 to 15.
[[nodiscard]] inline std::uint64_t context_word_1(const ybrt_record_t& r) noexcept {
    return detail::read_le<std::uint64_t, 8>(r);
}
/// Bytes 16 to 23.
[[nodiscard]] inline std::uint64_t context_word_2(const ybrt_record_t& r) noexcept {
    return detail::read_le<std::uint64_t, 16>(r);
}
/// The process id of bytes 8 to 11 (meaningful when `context_has_process_id`).
[[nodiscard]] inline std::uint32_t context_process_id(const ybrt_record_t& r) noexcept {
    return detail::read_le<std::uint32_t, 8>(r);
}
/// Word 2 when flag bit 7 is set, else word 1.
[[nodiscard]] inline std::uint64_t context_id(const ybrt_record_t& r) noexcept {
    return (context_flags(r) & ybrt_context_id_in_word_2) != 0 ? context_word_2(r) : context_word_1(r);
}

// Timestamp records (kind 69).
[[nodiscard]] inline std::uint8_t timestamp_unit(const ybrt_record_t& r) noexcept { return record_byte(r, 1); }
// The value comes without its unit. Compare `timestamp_unit` with `ybrt_time_unit_microseconds`
// before using it as a time.
[[nodiscard]] inline std::uint64_t timestamp_value(const ybrt_record_t& r) noexcept {
    return detail::read_le<std::uint64_t, 8>(r);
}

// Builders.
[[nodiscard]] inline ybrt_record_t make_record(std::uint8_t kind) noexcept {
    // Zeroes all 32 bytes, so fields that a builder does not set read as 0.
    ybrt_record_t record{};
    record.generic.type = kind;
    return record;
}

// `encoding` fills bytes 4 to 7 and `address` bytes 8 to 15, following the widths of their types.
[[nodiscard]] inline ybrt_record_t make_instruction_record(std::uint32_t encoding, std::uint64_t address) noexcept {
    ybrt_record_t record = make_record(YBRT_REC_INSTRUCTION);
    detail::write_le(record, 4, encoding);
    detail::write_le(record, 8, address);
    return record;
}

/// A register-write record; a slot whose register is absent is left unused.
[[nodiscard]] inline ybrt_record_t make_registers_record(bool a_used, std::uint16_t a_register, std::uint64_t a_value,
                                                        bool b_used = false, std::uint16_t b_register = 0,
                                                        std::uint64_t b_value = 0) noexcept {
    ybrt_record_t record = make_record(YBRT_REC_REGISTERS);
    // The type is given explicitly because `1 : 0` is an `int`, which would write four bytes
    // instead of one.
    detail::write_le<std::uint8_t>(record, 2, a_used ? 1 : 0);
    detail::write_le<std::uint8_t>(record, 3, b_used ? 1 : 0);
    detail::write_le(record, 4, a_register);
    detail::write_le(record, 6, b_register);
    detail::write_le(record, 8, a_value);
    detail::write_le(record, 16, b_value);
    return record;
}

// The code is a `std::uint8_t`, so only byte 2 is written.
[[nodiscard]] inline ybrt_record_t make_event_record(std::uint8_t code) noexcept {
    ybrt_record_t record = make_record(YBRT_REC_EVENT);
    detail::write_le(record, 2, code);
    return record;
}

// A process id goes into the low half of `word_1`: 0x0000000100000002 is read back as process id
// 2. The builder does not derive the flags, so the caller has to set the bits that match the
// words.
[[nodiscard]] inline ybrt_record_t make_context_record(std::uint8_t flags, std::uint64_t word_1,
                                                      std::uint64_t word_2 = 0) noexcept {
    ybrt_record_t record = make_record(YBRT_REC_CONTEXT);
    detail::write_le(record, 7, flags);
    detail::write_le(record, 8, word_1);
    detail::write_le(record, 16, word_2);
    return record;
}

// The unit goes in byte 1 and the value in bytes 8 to 15. Another unit can be stored, but the
// analyser accepts only the default.
[[nodiscard]] inline ybrt_record_t make_timestamp_record(std::uint64_t value,
                                                        std::uint8_t unit = ybrt_time_unit_microseconds) noexcept {
    ybrt_record_t record = make_record(YBRT_REC_TIMESTAMP);
    detail::write_le(record, 1, unit);
    detail::write_le(record, 8, value);
    return record;
}

}  // namespace corlith::ybrt
