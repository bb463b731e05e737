/*
 * Feeds the input to the SPE data processor as the data of one device, cut into short ranges and
 * split over two buffers, beside a fixed schedule of task switches and catch-ups. The event
 * callback and the catch-up helper share one time, against which each event is checked. Refusals
 * during the schedule become outcomes, while an event that is too old throws std::logic_error,
 * which no handler here takes.
 */
#include "fuzz/spe_aux_input.h"

#include <stdexcept>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "jubrelformat/pass_two/spe_data_processor/spe_data_processor.h"

namespace corlith::fuzz {
namespace {

using namespace corlith::jubrelformat;

/// The input as the only data file.
struct input_file_t {
    std::span<const std::uint8_t> bytes;
    std::span<const std::uint8_t> data_mapping_subspan(std::uint32_t, std::uint64_t offset, std::uint64_t length) const {
        // The length is compared with what is left after the offset, because the sum of offset and
        // length could wrap around. The first test must come first, or the subtraction itself
        // could wrap.
        CORLITH_CHECK(offset <= bytes.size() && length <= bytes.size() - offset);
        return bytes.subspan(offset, length);
    }
};

// Ranges this short make data run across range edges: 20 bytes become ranges of 7, 7 and 6.
constexpr std::uint64_t chunk_size = 7;

}  // namespace

input_outcome_t process_spe_aux_input(std::span<const std::uint8_t> data) {
    input_file_t file{data};
    pass_two::aux_data_loader_t<input_file_t>::chunks_t chunks;
    for (std::uint64_t at = 0; at < data.size(); at += chunk_size) {
        const std::uint64_t length = std::min<std::uint64_t>(chunk_size, data.size() - at);
        chunks[0].push_back(state::aux_data_range_t{{0, at, data.size() - at}, at, length});
    }
    pass_two::aux_data_loader_t<input_file_t> loader(file, std::move(chunks));
    // The time the previous catch-up reached: the event queue has handed on
    // everything up to it, so no event may be older.
    std::int64_t reached = -1;
    pass_two::spe_data_processor_t processor(
        loader,
        // Raw times spread over [-100, 4000): some before the start.
        [](std::uint64_t raw) {
            const auto t = static_cast<std::int64_t>(raw % 4100) - 100;
            // All times before the start fold into -1: raw 50 gives -50 and so -1, raw 150 gives
            // 50.
            return t < 0 ? std::int64_t{-1} : t;
        },
        [&reached](std::int64_t timestamp, pass_two::pass_two_event_t&&) {
            // An event at exactly the reached time is allowed. The initial -1 lets events from
            // before the start through until the first catch-up ends.
            if (timestamp < reached) {
                throw std::logic_error("SPE event older than the time already handed on");
            }
        });
    const auto catch_up = [&](std::int64_t time) {
        processor.catch_up(time);
        // Moved on only after the call returns, so that events handed out during a catch-up are
        // measured against the previous one.
        reached = time;
    };
    const std::uint64_t half = data.size() / 2;
    // The two buffers adjoin and cover the whole input: nine bytes give {0, 4} and {4, 5}.
    processor.add_device(0, {{0, half}, {half, data.size() - half}},
                         {{500, half, pass_two::spe_aux_flag_truncated},
                          {2000, data.size(), pass_two::spe_aux_flag_collision}});
    try {
        processor.record_spe_task_switch(0, 0, pass_two::task_id_t{1, pass_two::thread_id_t{1}});
        processor.record_spe_task_switch(100, 0, pass_two::task_id_t{1, pass_two::thread_id_t{2}});
        // Each switch is recorded before the catch-up that reaches its time. The catch-ups fall
        // before, between and after the times 500 and 2000 given to the device.
        catch_up(300);
        processor.record_spe_task_switch(1000, 0, pass_two::task_id_t{std::nullopt, pass_two::thread_id_t{0}});
        catch_up(1000);
        catch_up(2500);
        processor.end();
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
    return input_outcome_t::accepted;
}

int fuzz_spe_aux(const std::uint8_t* data, std::size_t size) {
    (void)process_spe_aux_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
