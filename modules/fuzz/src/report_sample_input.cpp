/*
 * Decodes the input as one report sample record and turns the decoder's two kinds of refusal into
 * outcomes. The size checks throw std::logic_error, which neither handler catches, so a broken
 * rule leaves the function and ends the fuzz run.
 */
#include "fuzz/report_sample_input.h"

#include <stdexcept>

#include "analysis/backtrace_postprocess/backtrace_sample_record.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::fuzz {

input_outcome_t process_report_sample_input(std::span<const std::uint8_t> data) {
    try {
        analysis::profile::report_sample_record_t record;
        analysis::profile::decode_report_sample_record(data, record);
        // Each frame takes at least three bytes, each value two.
        if (record.sample.frames.size() * 3 > data.size()) {
            throw std::logic_error("more frames than bytes");
        }
        // Equality passes: ten input bytes allow five values, while six would need twelve.
        if (record.sample.values.size() * 2 > data.size()) {
            throw std::logic_error("more values than bytes");
        }
        return input_outcome_t::accepted;
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
}

}  // namespace corlith::fuzz
