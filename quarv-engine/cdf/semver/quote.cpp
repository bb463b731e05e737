// Not part of any library: the agent's static group-controller program
// (tessan-agent/cmd/CMakeLists.txt) compiles the quoting from this path.
// Once it names quarv-engine/util/quote/quote.cpp this file goes.
#include "quarv-engine/util/quote/quote.cpp"  // NOLINT(bugprone-suspicious-include)
