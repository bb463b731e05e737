#pragma once
// The version the engine daemon reports, and that its clients send with
// every call.

#include <string>

namespace lumetra::grpcserver {

// The engine's version text: the built-in release version with surrounding
// white space removed.
std::string EngineVersion();

}  // namespace lumetra::grpcserver
