/*
 * Chooses the caller of a sampled PC, or none, when the frame's return address may still be in a
 * register. The PC's frame location type selects the rule: take the link register, compute an
 * address from another register, or give up. Most candidates must then pass a shared check against
 * the PC, the next frame and the function's frame facts.
 */
#include "analysis/profile/pc_lr_ra_unwinder.h"

#include "core/assertion.h"

namespace corlith::analysis::profile {

namespace {

// Both bounds are inclusive. A missing end leaves the window open upwards, and a missing begin
// means there is no window.
bool in_window(const images::header_footer_info_t& facts, std::uint64_t pc) {
    return facts.epilogue_begin && *facts.epilogue_begin <= pc && (!facts.epilogue_end || pc <= *facts.epilogue_end);
}

}  // namespace

bool caller_candidate_holds(const resolved_location_t& x, const resolved_location_t& pc,
                            const resolved_location_t& next) {
    if (same_location(x, pc) || !x.is_mapped || same_location(x, next)) {
        return false;
    }
    const images::header_footer_info_t* facts = pc.frame_facts;
    // Without a set-up bound the position in the function tells nothing, so a candidate in the
    // next frame's symbol is refused as a likely repeat.
    if (facts == nullptr || !facts->frame_setup) {
        return x.symbol_uid != next.symbol_uid;
    }
    // In a leaf, up to the set-up bound or in the epilogue the candidate holds, even if it shares
    // the next frame's symbol.
    return facts->leaf || pc.address <= *facts->frame_setup || in_window(*facts, pc.address);
}

std::optional<resolved_location_t> unwind_caller(
    const resolved_location_t& pc, const resolved_location_t& lr, const resolved_location_t& next,
    const register_values_t& registers, const std::function<resolved_location_t(const frame_address_t&)>& resolve) {
    using type_t = images::frame_location_t::type_t;
    if (pc.frame_location == nullptr) {
        return caller_candidate_holds(lr, pc, next) ? std::optional(lr) : std::nullopt;
    }
    const images::frame_location_t& location = *pc.frame_location;
    switch (location.type) {
        case type_t::unsupported:
        case type_t::saved_at_cfa_offset:
            return caller_candidate_holds(lr, pc, next) ? std::optional(lr) : std::nullopt;
        case type_t::same_value:
            // Taken without the shared check, so even an unmapped link register is returned.
            return lr;
        case type_t::saved_in_frame_record: {
            const images::header_footer_info_t* facts = pc.frame_facts;
            if (facts != nullptr && facts->frame_setup && facts->epilogue_begin && in_window(*facts, pc.address) &&
                lr.is_mapped && lr.symbol_uid != next.symbol_uid) {
                return lr;
            }
            return std::nullopt;
        }
        case type_t::register_plus_offset: {
            const auto* reg = find_present_register(registers, location.reg);
            if (reg == nullptr) {
                return std::nullopt;
            }
            const std::int64_t offset = location.value;
            // Refuses an offset that would take the address below zero. A negative offset passes
            // and is added through unsigned wrap-around: 0x5000 with -0x10 gives 0x5010.
            if (offset >= 0 && static_cast<std::uint64_t>(offset) > reg->value) {
                return std::nullopt;
            }
            const resolved_location_t x = resolve(frame_address_t{reg->value - static_cast<std::uint64_t>(offset),
                                                                  reg->executable});
            return caller_candidate_holds(x, pc, next) ? std::optional(x) : std::nullopt;
        }
    }
    CORLITH_FAIL("unexpected frame_location_t::type_t");
}

}  // namespace corlith::analysis::profile
