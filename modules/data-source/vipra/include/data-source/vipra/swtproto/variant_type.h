#pragma once

// One decoded value of a software-trace message.

#include <cstdint>
#include <string>
#include <variant>

namespace corlith::ds::vipra {

/// Value kinds, the tag of swtrace_value_t: 0 u8, 1 u32, 2 u64, 3 i32, 4 i64,
/// 5 double, 6 text.
using swtrace_value_t = std::variant<std::uint8_t, std::uint32_t, std::uint64_t, std::int32_t, std::int64_t, double,
                                     std::string>;

inline constexpr std::uint32_t highest_value_kind = 6;

}  // namespace corlith::ds::vipra
