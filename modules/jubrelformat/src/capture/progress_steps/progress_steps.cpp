/*
 * Turns a progress step of the capture import into the fixed label text for it.
 */
#include "jubrelformat/capture/progress_steps/progress_steps.h"

#include "core/assertion.h"

namespace corlith::jubrelformat::capture {

std::string_view jubrelformat_progress_step_label_helper_t::operator()(jubrelformat_progress_step_t step) const {
    switch (step) {
        case jubrelformat_progress_step_t::initial: return "";
        case jubrelformat_progress_step_t::frame_decoding: return "Frame decoding";
        case jubrelformat_progress_step_t::indexing_other: return "Indexing (Other)";
        case jubrelformat_progress_step_t::indexing_frames: return "Indexing (Frames)";
        case jubrelformat_progress_step_t::indexing_spe: return "Indexing (SPE)";
        // Shares its label with indexing_other, so a label cannot be mapped back to a single step.
        case jubrelformat_progress_step_t::indexing_external: return "Indexing (Other)";
        case jubrelformat_progress_step_t::database_prep: return "Database Prep";
        case jubrelformat_progress_step_t::database_generation: return "Database Generation";
        case jubrelformat_progress_step_t::complete: return "";
    }
    // With no default case, a value outside the enumerators, such as one cast from an integer,
    // falls out of the switch and ends here.
    CORLITH_FAIL("Invalid jubrelformat_progress_step_t");
}

}  // namespace corlith::jubrelformat::capture
