/*
 * Runs pass one's frame scan over the input with fresh state and a progress monitor that does
 * nothing, and turns the way the scan ends into an outcome. Exceptions other than the three kinds
 * handled here leave the function and so show up as findings.
 */
#include "fuzz/pass_one_input.h"

#include <stdexcept>
#include <string_view>

#include "core/assertion.h"
#include "core/cancellation_predicate.h"
#include "core/codec/codec_exception.h"
#include "core/progress/progress_monitor.h"
#include "jubrelformat/capture/data_mapping_set/data_mapping_set.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"

namespace corlith::fuzz {
namespace {

// The monitor template needs a step type; its value is ignored here.
enum class step_t { scanning };

struct no_progress_t final : progress_monitor_t<step_t> {
    void begin_step(step_t, std::uint64_t, std::uint64_t) override {}
    void update_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
};

}  // namespace

input_outcome_t process_pass_one_input(std::span<const std::uint8_t> data) {
    using namespace corlith::jubrelformat;
    // The state is built over the index, and the decoder over the results and the state, so this
    // declaration order also destroys each user before what it was built over.
    state::frame_index_t index;
    pass_one::pass_one_results results;
    pass_one::vm_event_consumer_and_state_t state(
        index, capture::capture_version_code_t::make(capture::capture_version_class_t::regular, 9, 6, 0, 0));
    pass_one::perf_pass_one_frame_decoder_t decoder(results, state);
    no_progress_t progress;
    cancellation_predicate_t cancellation;
    try {
        (void)capture::scan_data_file_frames(decoder, progress, cancellation, 0, data);
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const std::invalid_argument&) {
        // A std::invalid_argument raised during the scan counts as refused input, just like a
        // codec error.
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
    return input_outcome_t::accepted;
}

int fuzz_pass_one(const std::uint8_t* data, std::size_t size) {
    (void)process_pass_one_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
