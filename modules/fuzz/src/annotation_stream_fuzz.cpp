/*
 * Feeds one annotation stream through the estates of both passes, once whole and once in chunks
 * chosen by the input, and demands the same result each time. The leading bytes give the version
 * and the chunk ends, and the rest is the stream. Each run builds its own estate and consumer or
 * sink, so nothing carries over between the runs being compared. The outcome is taken from the
 * second pass's final state, not from an exception.
 */
#include "fuzz/annotation_stream_fuzz.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "jubrelformat/estate_annotate/estate_annotate.h"

namespace corlith::fuzz {
namespace {

namespace external = jubrelformat::external;
namespace p2 = jubrelformat::pass_two;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

/// Checks the cuts of the first pass as the frame index builder would take
/// them, counting offsets from the stream's start.
class checking_consumer_t final : public external::i_external_event_consumer_t {
public:
    void extend_time_range(const timestamp_tuple_t& time) override { timestamp_tuple_extend(range_, time); }
    void mark_warning() override { warned_ = true; }
    // The offset is relative to the current chunk and is stored relative to the stream: a cut at 4
    // in a chunk that starts at 10 is kept as 14. Since last_cut_ starts at 0, a cut at offset 0
    // is refused, while one exactly at the chunk's end is allowed.
    void cut(std::uint64_t offset) override {
        require(offset > last_cut_, "cuts do not rise inside a chunk");
        require(offset <= block_size_, "cut past the end of its chunk");
        last_cut_ = offset;
        cuts.push_back(base_ + offset);
        range_ = timestamp_range_t{};
    }
    // Must run before the estate gets the chunk. It adds the size of the previous chunk, so for
    // chunks of 10 and 6 bytes the base is 0 and then 10.
    void next_block(std::size_t size) {
        base_ += block_size_;
        block_size_ = size;
        last_cut_ = 0;
    }

    // Stream offsets, which is what makes the whole and the chunked run comparable.
    std::vector<std::uint64_t> cuts;

private:
    timestamp_range_t range_;
    bool warned_ = false;
    std::uint64_t base_ = 0;
    std::uint64_t block_size_ = 0;
    std::uint64_t last_cut_ = 0;
};

struct pass_two_run_t {
    // Each event is kept as its time and the index of its kind, in order of arrival.
    std::vector<std::pair<timestamp_tuple_t, std::size_t>> events;
    std::size_t definitions = 0;
    std::size_t warnings = 0;
    int state = 0;
};

pass_two_run_t read_pass_two(int version, std::span<const std::uint8_t> stream,
                             const std::vector<std::size_t>& ends) {
    pass_two_run_t run;
    external::annotation_pass_two_sink_t sink;
    // The callbacks hold a reference to `run`, which is declared before the sink and the estate
    // and so outlives both.
    sink.enqueue = [&run](const timestamp_tuple_t& time, p2::pass_two_event_t&& event) {
        run.events.emplace_back(time, event.index());
    };
    sink.define_counter = [&run](p2::counter_key_t key, const counter_record_t&) {
        require(key.key >= 0x10000, "counter key below the annotation range");
        ++run.definitions;
    };
    sink.add_warning = [&run](jubrelformat::db::capture_warning_t) { ++run.warnings; };
    external::estate_annotate_pass_two_t estate(version, std::move(sink));
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        estate.process_block(stream.data() + begin, end - begin);
        // The chunks cover the stream from its start without gaps, so `end` is also the number of
        // bytes received so far.
        require(estate.buffered() <= end, "payload buffer ahead of the bytes received");
        begin = end;
    }
    estate.finish();
    run.state = estate.state();
    require(run.warnings <= 1, "more than one warning from one stream");
    return run;
}

std::vector<std::uint64_t> read_pass_one(int version, std::span<const std::uint8_t> stream,
                                         const std::vector<std::size_t>& ends) {
    checking_consumer_t consumer;
    external::estate_annotate_pass_one_t estate(version, consumer);
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        consumer.next_block(end - begin);
        estate.process_block(stream.data() + begin, end - begin);
        begin = end;
    }
    estate.finish();
    return consumer.cuts;
}

}  // namespace

input_outcome_t process_annotation_stream_input(std::span<const std::uint8_t> data) {
    // Too short to hold the version and count bytes, so there is nothing to run.
    if (data.size() < 2) {
        return input_outcome_t::accepted;
    }
    // Gives versions 1 to 5; a byte of 7 gives 1 + 2 = 3.
    const int version = 1 + data[0] % 5;
    const std::size_t count = data[1] % 9;
    std::size_t offset = 2;
    std::vector<std::size_t> raw_cuts;
    // Stops early when no full pair of bytes is left; the stream then starts after the last pair
    // read.
    for (std::size_t i = 0; i < count && offset + 2 <= data.size(); ++i, offset += 2) {
        raw_cuts.push_back(std::size_t{data[offset]} | (std::size_t{data[offset + 1]} << 8));
    }
    const std::span<const std::uint8_t> stream = data.subspan(std::min(offset, data.size()));
    std::vector<std::size_t> ends;
    for (const std::size_t cut : raw_cuts) {
        // Guards the modulo against an empty stream, which gets a single empty chunk from the push
        // below.
        if (!stream.empty()) {
            ends.push_back(cut % stream.size());
        }
    }
    ends.push_back(stream.size());
    std::sort(ends.begin(), ends.end());
    // Removing duplicates needs the sorted order. In a stream of 10 bytes the raw cuts 13, 3 and 7
    // become 3, 3, 7, 10 and then 3, 7, 10, which makes chunks of 3, 4 and 3 bytes.
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());

    const std::vector<std::size_t> whole{stream.size()};
    const pass_two_run_t once = read_pass_two(version, stream, whole);
    const pass_two_run_t chunked = read_pass_two(version, stream, ends);
    require(once.events == chunked.events && once.definitions == chunked.definitions &&
                once.warnings == chunked.warnings && once.state == chunked.state,
            "the second pass depends on the chunking");

    const std::vector<std::uint64_t> cuts_once = read_pass_one(version, stream, whole);
    const std::vector<std::uint64_t> cuts_chunked = read_pass_one(version, stream, ends);
    require(cuts_once == cuts_chunked, "the first pass cuts depend on the chunking");
    // Either run would do here, as their states were just required to be equal.
    return once.state == external::annotation_state_failed ? input_outcome_t::codec_error
                                                             : input_outcome_t::accepted;
}

}  // namespace corlith::fuzz
