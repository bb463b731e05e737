#pragma once

// The link-register rules of the sample mapper: when the sampled function had
// not yet saved its return address (or had already restored it), the frame
// walk that produced the call stack misses its caller, which the link register
// (or the register the frame location names) still holds.

#include <functional>
#include <optional>

#include "analysis/profile/address_visitor.h"
#include "analysis/profile/frame_registers.h"

namespace corlith::analysis::profile {

/// Whether a candidate caller X belongs between PC and NEXT: X differs from
/// both and is mapped, and PC's frame facts say the return address is still
/// (or again) in the register; without facts (or without a first bound) X's
/// symbol must differ from NEXT's.
[[nodiscard]] bool caller_candidate_holds(const resolved_location_t& x, const resolved_location_t& pc,
                                          const resolved_location_t& next);

/// The location to emit between PC and NEXT by the type of PC's frame
/// location (none, 0 and 3: LR under the general rule; 1: LR always; 2: LR
/// inside the facts' window; 4: the location's register minus its offset), or
/// none. `resolve` resolves the address a type-4 location computes. A type
/// beyond 4 fails "unexpected frame_location_t::type_t".
[[nodiscard]] std::optional<resolved_location_t> unwind_caller(
    const resolved_location_t& pc, const resolved_location_t& lr, const resolved_location_t& next,
    const register_values_t& registers, const std::function<resolved_location_t(const frame_address_t&)>& resolve);

}  // namespace corlith::analysis::profile
