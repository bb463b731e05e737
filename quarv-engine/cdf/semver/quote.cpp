// Nothing to compile: the quoting is inline in util/quote/quote.h. The file
// stays while the agent's static group-controller program
// (tessan-agent/cmd/CMakeLists.txt) lists it among its sources.
#include "quarv-engine/cdf/semver/quote.h"
