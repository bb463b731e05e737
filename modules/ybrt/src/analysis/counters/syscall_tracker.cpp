/*
 * Rebuilds system calls from a trace by following the value of X8, which carries the call number
 * on AArch64 Linux. X8 comes either from register records or, without a register trace, from
 * decoding the instructions that load constants into it. An SVC stores the number and start time
 * as a pending call, and a later ending event turns that into an entry in calls_. Context records
 * supply the process and exception level in between.
 */
#include "ybrt/analysis/counters/syscall_tracker.h"

#include <optional>

namespace corlith::ybrt::counters {
namespace {

constexpr std::uint32_t x8_register = 8;

// A count of 64 is handled apart because shifting a 64-bit value by 64 is undefined.
[[nodiscard]] constexpr std::uint64_t ones(unsigned count) noexcept {
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

/// The value of a bit-mask immediate (N:immr:imms) for a register of
/// `width` bits, or none for a reserved encoding.
[[nodiscard]] std::optional<std::uint64_t> decode_bit_mask(unsigned n, unsigned immr, unsigned imms,
                                                           unsigned width) noexcept {
    const unsigned combined = (n << 6) | (~imms & 0x3f);
    if (combined == 0) {
        return std::nullopt;
    }
    unsigned length = 0;
    // The highest set bit gives the element size. For N = 0 and imms = 0b111100 the combined value
    // is 0b11, so length is 1 and the element has 2 bits; with immr = 0 the result is
    // 0x5555555555555555.
    for (unsigned bit = 6; bit > 0; --bit) {
        if ((combined >> bit) & 1) {
            length = bit;
            break;
        }
    }
    if (length == 0) {
        return std::nullopt;
    }
    const unsigned element = 1U << length;
    if (element > width) {
        return std::nullopt;
    }
    const unsigned levels = element - 1;
    // An element of all ones is a reserved encoding.
    if ((imms & levels) == levels) {
        return std::nullopt;
    }
    const unsigned s = imms & levels;
    const unsigned r = immr & levels;
    const std::uint64_t mask = ones(element);
    const std::uint64_t welem = ones(s + 1);
    // Zero rotation is separate because a 64-bit element would otherwise be shifted by 64.
    const std::uint64_t rotated = r == 0 ? welem : ((welem >> r) | (welem << (element - r))) & mask;
    std::uint64_t value = 0;
    for (unsigned position = 0; position < width; position += element) {
        value |= rotated << position;
    }
    return value & ones(width);
}

}  // namespace

std::uint64_t x8_after_instruction(std::uint32_t e, std::uint64_t x8) noexcept {
    // Drops the immediate and shift but keeps the destination register: 0xd2800808 becomes
    // 0xd2800008 with imm16 = 64.
    const std::uint32_t wide = e & 0xff80001fU;
    const std::uint64_t imm16 = (e >> 5) & 0xffffU;
    const unsigned shift = 16 * ((e >> 21) & 3U);
    switch (wide) {
        case 0xd2800008U:  // MOVZ X8
            return imm16 << shift;
        case 0x52800008U:  // MOVZ W8; shifts of 32 and 48 are unallocated
            return shift >= 32 ? unknown_syscall_number : imm16 << shift;
        case 0x92800008U:  // MOVN X8
            return ~(imm16 << shift);
        case 0x12800008U:  // MOVN W8
            return shift >= 32 ? unknown_syscall_number : ~(imm16 << shift) & 0xffffffffU;
        case 0xf2800008U:  // MOVK X8
        case 0x72800008U:  // MOVK W8
            // MOVK replaces 16 bits and keeps the others; the merged value is not worked out here.
            return unknown_syscall_number;
        default:
            break;
    }
    const std::uint32_t logical = e & 0xff8003ffU;
    if (logical == 0xb20003e8U || logical == 0x320003e8U) {  // ORR X8, XZR, #imm / ORR W8, WZR, #imm
        const unsigned width = logical == 0xb20003e8U ? 64 : 32;
        const auto value = decode_bit_mask((e >> 22) & 1U, (e >> 16) & 0x3fU, (e >> 10) & 0x3fU, width);
        return value ? *value : unknown_syscall_number;
    }
    if (e == 0x110003e8U || e == 0x910003e8U) {  // MOV W8, WSP / MOV X8, SP
        return unknown_syscall_number;
    }
    const std::uint32_t from_register = e & 0xffe0ffffU;
    if (from_register == 0xaa0003e8U || from_register == 0x2a0003e8U) {  // MOV X8, Xm / MOV W8, Wm
        return unknown_syscall_number;
    }
    return x8;
}

void syscall_tracker_t::on_registers(std::int64_t /*timestamp*/, const ybrt_record_t& record) {
    if (!register_trace_) {
        return;
    }
    // Slot A wins when both slots name X8.
    if (register_slot_a_used(record) && register_slot_a_number(record) == x8_register) {
        x8_ = register_slot_a_value(record);
    } else if (register_slot_b_used(record) && register_slot_b_number(record) == x8_register) {
        x8_ = register_slot_b_value(record);
    }
}

void syscall_tracker_t::on_context(std::int64_t /*timestamp*/, const ybrt_record_t& record) {
    const std::uint8_t level = context_exception_level(record);
    // Higher levels change only the level, so calls keep the last level-0 process and context.
    if (level == 0) {
        process_word_ = context_word_1(record);
        context_id_ = context_id(record);
    }
    exception_level_ = level;
}

void syscall_tracker_t::on_instruction(std::int64_t timestamp, const ybrt_record_t& record) {
    const std::uint32_t encoding = instruction_encoding(record);
    // The mask ignores the SVC immediate. A second SVC before an ending event replaces the pending
    // call.
    if ((encoding & 0xffe0001fU) == 0xd4000001U) {  // SVC #imm
        call_pending_ = true;
        pending_number_ = static_cast<std::uint32_t>(x8_);
        pending_start_ = timestamp;
        return;
    }
    if (register_trace_) {
        return;
    }
    x8_ = x8_after_instruction(encoding, x8_);
}

void syscall_tracker_t::on_event(std::int64_t /*timestamp*/, const ybrt_record_t& record) {
    // Bit 3 is ignored, so codes 0x10 and 0x18 both end a call.
    if (!call_pending_ || (event_code(record) & 0x37U) != 0x10U) {
        return;
    }
    // Number and start date from the SVC; core, context and level are those current at the ending
    // event. An equal entry is not added twice.
    calls_.insert(syscall_entry_t{core_, pending_number_, pending_start_, process_word_, context_id_, exception_level_});
    call_pending_ = false;
    pending_number_ = static_cast<std::uint32_t>(unknown_syscall_number);
    pending_start_ = 0;
}

}  // namespace corlith::ybrt::counters
