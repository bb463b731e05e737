#pragma once

#include <cstdint>
#include <vector>

namespace orvane::pipe {

/// The current value of the process-wide uid counter, which starts at 1; the
/// counter moves on unless `peek`. Raises ProfilingException when the next
/// uid would overflow.
std::uint16_t NextProfilingUid(bool peek = false);

/// max(cores, 1) consecutive uids from `firstUid`; raises ProfilingException
/// when they would not fit below 65535.
[[nodiscard]] std::vector<std::uint16_t> NextCounterUids(std::uint16_t firstUid, std::uint16_t cores);

/// Raises ProfilingException when `cores` uids from `uid` would overflow.
void CheckUidRoom(std::uint16_t uid, std::uint16_t cores);

}  // namespace orvane::pipe
