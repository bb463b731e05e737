#pragma once

// Which capture protocol versions this analyser converts.

#include <cstdint>

namespace corlith::jubrelformat::capture {

/// Whether captures written with this protocol number can be converted:
/// regular versions from 9.4 up to, but not including, 9.7 (940 to 969),
/// and the negative numbering's version 10.0.0 whatever its extra word
/// (-1000, -101000, ...). Unversioned, large and early numbers are not.
[[nodiscard]] bool is_supported_protocol_version(std::int32_t protocol);

}  // namespace corlith::jubrelformat::capture
