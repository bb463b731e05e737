#pragma once
// Random identifiers that leave the process (run IDs, render IDs, operation
// IDs of calls): version-4 UUIDs whose 122 random bits come from the
// system's cryptographic source, never from a seeded generator, so that no
// two processes (a forked child included) hand out the same identifiers.

#include <cstddef>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::util {

// Fills `size` bytes at `data` from the system's cryptographic random
// source (getrandom), retrying interrupted and short reads; the source's
// failure is returned.
Error FillRandom(void* data, size_t size);

// A random (version 4) UUID in its 36-character lower-case text form
// (8-4-4-4-12); the source's failure is returned.
Result<std::string> TryNewUUIDv4();
// The same for callers without a failure path. The system source is not
// expected to fail; if it ever does the process is aborted rather than
// handing out predictable IDs.
std::string NewUUIDv4();
// A new random UUID as 32 lower-case hexadecimal digits without dashes.
std::string NewUUIDv4Hex();

}  // namespace lumetra::util
