#pragma once
// Durations as the engine daemon and its clients write them in messages.

#include <chrono>
#include <string>

namespace lumetra::grpcserver {

// A Go-style duration text: "200ms", "1.5s", "10m0s".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace lumetra::grpcserver
