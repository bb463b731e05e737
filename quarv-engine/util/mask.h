#pragma once
// What a secret reads as wherever the engine shows or stores it masked: the
// values of the daemon's logged calls and the environment values of the runs
// a support package holds. One text, so that a reader finds every masked
// value by it.

namespace lumetra::util {

inline constexpr const char* kMaskedValue = "********";

}  // namespace lumetra::util
