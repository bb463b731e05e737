/*
 * Parses one byte stream in two passes and requires them to agree. The first pass feeds small
 * blocks to a consumer that only reports times; the second feeds one block to the consumer that
 * produces events, checks each event and notes its time. Each pass has its own machine and turns
 * codec errors and assertion failures into an outcome with its message. The first input byte seeds
 * the block sizes of the first pass.
 */
#include "fuzz/vntr_uds_fuzz.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "jubrelformat/external/estate_vntr_uds_data.h"

namespace corlith::fuzz {
namespace {

namespace ext = jubrelformat::external;
namespace ocl = jubrelformat::external::opencl;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// Both passes build their machine from this table. The second one accepts counter events for keys
// 13 and 14 only, so the ids here and that check have to change together.
const std::vector<ds::vipra::kolbe_counter_t> counters{{10, "ORVANE_Vantor-Kolbe_fragment"},
                                                       {11, "ORVANE_Vantor-Kolbe_vertex"},
                                                       {12, "ORVANE_Vantor-Kolbe_opencl"},
                                                       {13, "ORVANE_Vantor-Foo"},
                                                       {14, "ORVANE_Vantor-Bar"}};

struct run_t {
    std::vector<std::uint64_t> times;
    input_outcome_t outcome = input_outcome_t::accepted;
    std::string error;
};

// Times gathered before a throw stay in the run; only outcome and error are overwritten. Other
// exceptions, such as the std::logic_error of a broken rule, pass through.
template <typename body_t>
void guarded(run_t& run, const body_t& body) {
    try {
        body();
    } catch (const codec_exception_t& error) {
        run.outcome = input_outcome_t::codec_error;
        run.error = error.what();
    } catch (const assertion_failure_t& error) {
        run.outcome = input_outcome_t::assertion_failure;
        run.error = error.what();
    }
}

run_t pass_one(std::span<const std::uint8_t> stream, std::uint32_t seed) {
    struct range_t {
        std::vector<std::uint64_t>* times;
        void on_event(const timestamp_tuple_t& time) {
            require(time.clock_source == clock_source_t::monotonic, "a time of another clock");
            times->push_back(time.timestamp);
        }
        void mark_descriptive() {}
    };
    run_t run;
    // Holds a pointer into run, so it must not be used once run has been returned.
    range_t range{&run.times};
    ext::vntr_machine_t machine{counters, {}};
    using consumer_t = ext::vntr_time_range_consumer_t<range_t>;
    std::uint32_t random = seed * 2654435761U + 5U;
    guarded(run, [&] {
        ext::estate_vntr_uds_data_t<consumer_t> estate(machine, consumer_t(range));
        while (!stream.empty()) {
            random = random * 1103515245U + 12345U;
            // Blocks are 0 to 28 bytes; seed 0 starts at state 5 and asks for 28 first.
            const std::size_t size = std::min<std::size_t>(stream.size(), (random >> 8) % 29);
            estate.process_block(stream.data(), size);
            stream = stream.subspan(size);
        }
        estate.finish();
        // Finalising comes after the last block, so the times it reports end the list. The second
        // pass finalises at the same point; another order there would make equal times compare as
        // different.
        if (machine.opencl) {
            ocl::opencl_timestamp_sink_t<range_t> sink(range);
            ocl::finalise_opencl_jobs(*machine.opencl, sink,
                                      [](ocl::cam_track_uid_t, ocl::cam_track_uid_t, const std::string&) {});
        }
    });
    return run;
}

run_t pass_two(std::span<const std::uint8_t> stream) {
    run_t run;
    // Shared by the view and track callbacks: zero means that nothing is defined yet, so a second
    // view fails as surely as a track that comes too early.
    std::size_t definitions = 0;
    ext::vntr_event_output_t output;
    output.activity = [&](std::uint32_t, std::uint64_t t, std::optional<ds::vipra::task_id_t>, std::uint32_t active,
                          std::uint32_t) {
        require(active <= 1, "activity out of its range");
        run.times.push_back(t);
    };
    output.counter = [&](std::uint64_t t, std::uint32_t, std::uint32_t key, std::int64_t) {
        require(key == 13 || key == 14, "a counter without binding");
        run.times.push_back(t);
    };
    output.image = [&](std::uint64_t t, std::uint32_t, std::vector<std::uint8_t> record) {
        require(record.size() >= 32, "a GPU1 record without its header");
        run.times.push_back(t);
    };
    output.opencl.define_view = [&](const std::string& name) {
        require(definitions == 0 && name == "OpenCL", "the view is not first");
        ++definitions;
    };
    output.opencl.define_track = [&](ocl::cam_track_uid_t, ocl::cam_track_uid_t uid, const std::string&) {
        require(definitions > 0, "a track before the view");
        require(uid != ocl::cam_track_uid_t::invalid, "an invalid track uid");
        ++definitions;
    };
    // Only the start is noted, so the lists match only if the first pass counts a job by that one
    // time.
    output.opencl.enqueue_job = [&](ocl::opencl_cam_job_t&& job) { run.times.push_back(job.start); };
    output.opencl.add_warning = [](std::string, std::string, std::uint32_t, std::uint32_t) {};
    ext::vntr_machine_t machine{counters, {}};
    guarded(run, [&] {
        ext::estate_vntr_uds_data_t<ext::vntr_database_consumer_t> estate(machine,
                                                                         ext::vntr_database_consumer_t(output));
        // One block, even an empty one, so comparing the passes also shows whether block borders
        // matter.
        estate.process_block(stream.data(), stream.size());
        estate.finish();
        ext::finalise_opencl_cam(machine, output.opencl);
        require(!machine.opencl, "the model outlived its finalisation");
    });
    return run;
}

}  // namespace

input_outcome_t process_vntr_uds_input(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    const run_t one = pass_one(data.subspan(1), data[0]);
    const run_t two = pass_two(data.subspan(1));
    require(one.outcome == two.outcome && one.error == two.error, "the passes end differently");
    // After an error the passes may have stopped at different points, so their times are compared
    // only for accepted input.
    if (one.outcome == input_outcome_t::accepted) {
        require(one.times == two.times, "the passes see different times");
    }
    return one.outcome;
}

int fuzz_vntr_uds(const std::uint8_t* data, std::size_t size) {
    (void)process_vntr_uds_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
