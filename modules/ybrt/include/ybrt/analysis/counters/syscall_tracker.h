#pragma once

// Finds the Linux system calls of traced AArch64 code: follows register X8
// (the call number) from register-write records or from the instructions
// that write it, takes each SVC as the start of a call and records the call
// when a kind-5 record with (code AND 0x37) = 0x10 follows.

#include <cstdint>
#include <set>
#include <string_view>
#include <tuple>

#include "ybrt/analysis/record_consumer.h"

namespace corlith::ybrt::counters {

/// The number that stands for a value of X8 that is not known; it lies above
/// every number of the system-call table.
inline constexpr std::uint64_t unknown_syscall_number = 512;

/// The name of Linux system call `number` in the generic table that AArch64
/// uses (numbers 0 to 456), "UNKNOWN" for unassigned and larger numbers.
[[nodiscard]] std::string_view syscall_name(std::uint32_t number) noexcept;

/// The value of X8 after instruction `encoding`, given its value `x8` before:
/// the immediate that MOVZ, MOVN and ORR (bit-mask immediate) from the zero
/// register write, as the architecture defines it (W8 forms zero-extended);
/// `unknown_syscall_number` after MOVK, MOV from SP, WSP or a register and
/// after reserved forms; `x8` unchanged after any other instruction.
[[nodiscard]] std::uint64_t x8_after_instruction(std::uint32_t encoding, std::uint64_t x8) noexcept;

struct syscall_entry_t {
    std::uint32_t core = 0;
    std::uint32_t number = 0;
    std::int64_t start = 0;
    std::uint64_t process_word = 0;
    std::uint64_t context_id = 0;
    std::uint64_t exception_level = 0;

    friend bool operator==(const syscall_entry_t&, const syscall_entry_t&) = default;
    /// By context id, then start, core, number, process word and exception level.
    friend bool operator<(const syscall_entry_t& a, const syscall_entry_t& b) noexcept {
        return std::tie(a.context_id, a.start, a.core, a.number, a.process_word, a.exception_level) <
               std::tie(b.context_id, b.start, b.core, b.number, b.process_word, b.exception_level);
    }
};

class syscall_tracker_t final : public record_consumer_t, non_copyable_t {
public:
    explicit syscall_tracker_t(bool register_trace) noexcept : register_trace_(register_trace) {}

    void on_registers(std::int64_t timestamp, const ybrt_record_t& record) override;
    void on_context(std::int64_t timestamp, const ybrt_record_t& record) override;
    void on_instruction(std::int64_t timestamp, const ybrt_record_t& record) override;
    void on_event(std::int64_t timestamp, const ybrt_record_t& record) override;
    void begin_core(std::uint32_t core) override { core_ = core; }
    void set_register_trace(bool register_trace) override { register_trace_ = register_trace; }

    /// The completed calls.
    [[nodiscard]] const std::set<syscall_entry_t>& calls() const noexcept { return calls_; }
    [[nodiscard]] std::uint64_t x8_value() const noexcept { return x8_; }
    [[nodiscard]] bool call_pending() const noexcept { return call_pending_; }
    [[nodiscard]] bool register_trace() const noexcept { return register_trace_; }

private:
    std::uint32_t core_ = 0;
    bool register_trace_;
    bool call_pending_ = false;
    std::uint64_t x8_ = unknown_syscall_number;
    std::uint32_t pending_number_ = static_cast<std::uint32_t>(unknown_syscall_number);
    std::int64_t pending_start_ = 0;
    std::uint64_t process_word_ = 0;
    std::uint64_t context_id_ = 0;
    std::uint8_t exception_level_ = 0;
    std::set<syscall_entry_t> calls_;
};

}  // namespace corlith::ybrt::counters
