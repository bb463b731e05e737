/*
 * Decodes the input as one backtrace sample record against a fixed pool of executable paths and
 * checks that the decoded lists are no longer than the bytes could hold. Codec and assertion
 * failures become outcomes, while a broken bound escapes as std::logic_error.
 */
#include "fuzz/backtrace_sample_input.h"

#include <stdexcept>

#include "analysis/backtrace_postprocess/backtrace_sample_record.h"
#include "analysis/db/executable_path_pool_storage.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::fuzz {
namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// Built on the first call and never freed, so the returned reference stays valid for the whole run
// and later inputs reuse the same pool.
const analysis::hashed_executable_path_records_t& paths() {
    static const auto* pool = [] {
        auto* p = new analysis::executable_path_pool_storage<analysis::hashed_executable_path_records_t>();
        (void)p->add_executable_path("/lib/libc.so", build_id_t{});
        return p;
    }();
    return pool->records();
}

}  // namespace

input_outcome_t process_backtrace_sample_input(std::span<const std::uint8_t> data) {
    try {
        analysis::profile::backtrace_sample_record_t record;
        analysis::profile::decode_backtrace_sample_record(data, paths(), record);
        // Each register takes at least three bytes, each counter two.
        require(record.registers.registers.size() * 3 <= data.size(), "more registers than bytes");
        // A 40-byte input may thus give at most 20 counters, and by the check above at most 13
        // registers.
        require(record.counters.size() * 2 <= data.size(), "more counters than bytes");
        return input_outcome_t::accepted;
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
}

}  // namespace corlith::fuzz
