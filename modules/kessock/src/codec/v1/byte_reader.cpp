/*
 * Raises an assertion failure carrying the given check text, and refuses to build on a host that
 * is not little-endian.
 */
#include "kessock/codec/v1/byte_reader.h"

#include <bit>

#include "core/assertion.h"

namespace corlith::kessock::codec::v1 {

static_assert(std::endian::native == std::endian::little, "the host byte order is little-endian");

void kessock_byte_reader_t::out_of_bounds(const char* check) {
    throw_assertion_failure(check, CORLITH_SOURCE_LOCATION);
}

}  // namespace corlith::kessock::codec::v1
