#pragma once

// Recognises a function's frame set-up and epilogue from its A32 and A64
// instruction words, so that samples in a prologue or epilogue can take the
// return address from the link register.

#include <cstdint>
#include <optional>
#include <span>

#include "analysis/images/image_metadata.h"
#include "core/assertion.h"

namespace corlith::analysis::images {

/// The tracker state of one function.
struct function_header_footer_t {
    std::optional<std::uint64_t> epilogue_begin;
    std::optional<std::uint64_t> epilogue_end;
    std::optional<std::uint64_t> frame_setup;
    bool leaf = true;
    bool saw_isa32 = false;
    bool saw_isa64 = false;

    friend bool operator==(const function_header_footer_t&, const function_header_footer_t&) = default;
};

/// A position in a function's code, or none, in eight bytes: every image's
/// records are held until the reports end, and three optional positions took
/// 48. A position lies in code read from a file, so below 2^63: all ones is
/// never one and stands for none (it is refused as a position).
class function_position_t {
public:
    constexpr function_position_t() noexcept = default;
    constexpr function_position_t(std::nullopt_t) noexcept {}
    function_position_t(std::uint64_t position) : value_(position) {
        CORLITH_CHECK(position != none);
    }
    function_position_t(const std::optional<std::uint64_t>& position)
        : function_position_t(position ? function_position_t(*position) : function_position_t()) {}

    [[nodiscard]] constexpr bool has_value() const noexcept { return value_ != none; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    /// The position; only when there is one.
    [[nodiscard]] std::uint64_t operator*() const {
        CORLITH_CHECK(has_value());
        return value_;
    }
    [[nodiscard]] constexpr std::uint64_t value_or(std::uint64_t otherwise) const noexcept {
        return has_value() ? value_ : otherwise;
    }
    constexpr void reset() noexcept { value_ = none; }
    [[nodiscard]] std::optional<std::uint64_t> as_optional() const {
        return has_value() ? std::optional<std::uint64_t>(value_) : std::nullopt;
    }

    friend constexpr bool operator==(function_position_t, function_position_t) noexcept = default;
    friend constexpr bool operator==(function_position_t a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(function_position_t a, const std::optional<std::uint64_t>& b) {
        return a.as_optional() == b;
    }

private:
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    std::uint64_t value_ = none;
};

/// What is stored with a function record.
struct header_footer_info_t {
    function_position_t frame_setup;
    function_position_t epilogue_begin;
    function_position_t epilogue_end;
    bool leaf = false;

    friend bool operator==(const header_footer_info_t&, const header_footer_info_t&) = default;
};

/// Feeds one instruction at `position` (region start plus offset). a32 and
/// a64 words must be 4 bytes ("opcode_bytes.size() == 4"); unknown, data and
/// t32 are ignored; other families fail "Unexpected instruction_family_t".
void track_function_instruction(function_header_footer_t& state, instruction_family_t family,
                                std::uint64_t position, std::span<const std::uint8_t> opcode_bytes);

/// The result for a function of `size` bytes whose stack frame size is
/// `stack_frame_size` (only tested for zero).
[[nodiscard]] header_footer_info_t finish_header_footer(const function_header_footer_t& state, std::uint64_t size,
                                                        std::uint64_t stack_frame_size);

}  // namespace corlith::analysis::images
