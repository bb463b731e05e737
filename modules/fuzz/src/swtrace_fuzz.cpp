/*
 * Runs one swtrace stream through the protocol processor twice, as a single block and in small
 * pseudo-random blocks, and requires equal jobs, sync jobs, activity reports, error text and
 * outcome. The first input byte supplies both the options and the seed of the cuts; the remaining
 * bytes are the stream. Each run builds its own parser, model and generation, so nothing carries
 * over from one to the other. Broken rules throw std::logic_error, which the handlers let through.
 */
#include "fuzz/swtrace_fuzz.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "jubrelformat/external/recording_opencl_job_generation.h"
#include "jubrelformat/external/swtrace_processor.h"

namespace corlith::fuzz {
namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// One activity report as the consumer received it. The value argument is not kept, since it must
// be 0; the defaulted comparison lets whole report lists be compared.
struct report_t {
    std::uint32_t key;
    std::uint64_t timestamp;
    std::optional<ds::vipra::task_id_t> task;
    std::uint32_t active;
    friend bool operator==(const report_t&, const report_t&) = default;
};

struct activity_consumer_t {
    void on_kolbe_activity(std::uint32_t key, std::uint64_t timestamp, std::optional<ds::vipra::task_id_t> task,
                           std::uint32_t active, std::uint32_t value) {
        require(value == 0 && active <= 1, "activity value out of its range");
        // The rule runs one way only: an active report may lack a task, but an idle one must not
        // name any.
        require(active == 1 || !task, "an idle report carries a task");
        reports.push_back({key, timestamp, task, active});
    }
    std::vector<report_t> reports;
};

const std::vector<ds::vipra::kolbe_counter_t> slot_counters{
    {10, "ORVANE_Vantor-Kolbe_fragment"}, {11, "ORVANE_Vantor-Kolbe_vertex"}, {12, "ORVANE_Vantor-Kolbe_opencl"}};

namespace ocl = jubrelformat::external::opencl;

struct feed_result_t {
    std::vector<ocl::recording_generation_t::generated_t> generated;
    std::vector<ocl::recording_generation_t::sync_job_t> sync_jobs;
    std::vector<report_t> reports;
    std::string error;
    input_outcome_t outcome = input_outcome_t::accepted;
};

// Returns what was gathered up to an error together with the error, so the caller can compare
// partial results as well.
feed_result_t feed(std::span<const std::uint8_t> stream, std::uint32_t seed, std::uint32_t mapping_version,
                   bool split) {
    using parser_t = jubrelformat::external::vntr_uds_kolbe_activity_parser_t<activity_consumer_t>;
    feed_result_t result;
    // Declared before the parser and the processor, which are both given it, so it is destroyed
    // after them.
    activity_consumer_t consumer;
    auto parser = std::make_shared<parser_t>(consumer, 0x77, slot_counters);
    parser->processor().mark_cinstr_stream();
    parser->processor().mark_kzeb_stream();
    auto model = ocl::make_opencl_model();
    // Bit 0x40 of the seed byte sets this mode and bit 0x80 the mapping version: 0xC0 means
    // dependency mode with version 1, 0x00 no dependency mode with version 2.
    model->dependency_mode = (seed & 0x40) != 0;
    ocl::recording_generation_t generation;
    jubrelformat::external::vntr_uds_swtrace_protocol_t<activity_consumer_t> processor(
        consumer, mapping_version, parser, std::make_shared<ocl::opencl_message_receiver_t>(model, generation));
    std::uint32_t random = seed * 2654435761U + 3U;
    try {
        while (!stream.empty()) {
            std::size_t size = stream.size();
            if (split) {
                random = random * 1103515245U + 12345U;
                // Gives blocks of 0 to 22 bytes, so that empty blocks and cuts in the middle of a
                // message both occur.
                size = std::min<std::size_t>(stream.size(), (random >> 8) % 23);
            }
            processor.process_block(stream.data(), size);
            stream = stream.subspan(size);
        }
        // Reached only when all blocks were taken without an error. It stays inside the try block
        // so that an error about an unfinished stream becomes an outcome as well.
        processor.finish();
    } catch (const codec_exception_t& error) {
        result.error = error.what();
        result.outcome = input_outcome_t::codec_error;
    } catch (const assertion_failure_t& error) {
        result.error = error.what();
        result.outcome = input_outcome_t::assertion_failure;
    }
    // Must be read before the moves below empty the generation. The check also covers jobs made
    // before a failed block.
    const auto uids = generation.uids();
    // A set drops repeats, so it is smaller than the list exactly when some uid occurs twice: 4,
    // 5, 4 gives two against three.
    require(std::set<std::uint32_t>(uids.begin(), uids.end()).size() == uids.size(), "a job uid written twice");
    result.generated = std::move(generation.generated);
    result.sync_jobs = std::move(generation.sync_jobs);
    result.reports = std::move(consumer.reports);
    return result;
}

}  // namespace

input_outcome_t process_swtrace_input(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    const std::uint32_t seed = data[0];
    // Chosen once and passed to both runs, since differing versions would make the comparison
    // meaningless.
    const std::uint32_t mapping_version = (seed & 0x80) != 0 ? 1 : 2;
    const feed_result_t whole = feed(data.subspan(1), seed, mapping_version, false);
    const feed_result_t chunks = feed(data.subspan(1), seed, mapping_version, true);
    // Compared first, so that a differing error is reported as such and not as a difference in the
    // jobs it cut short.
    require(whole.outcome == chunks.outcome && whole.error == chunks.error, "the outcome depends on the chunks");
    require(whole.generated == chunks.generated && whole.sync_jobs == chunks.sync_jobs, "jobs depend on the chunks");
    require(whole.reports == chunks.reports, "activity reports depend on the chunks");
    return whole.outcome;
}

// The outcome is dropped because a refused stream is a normal result for the fuzzer; only an
// escaping exception or a crash counts.
int fuzz_swtrace(const std::uint8_t* data, std::size_t size) {
    (void)process_swtrace_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
