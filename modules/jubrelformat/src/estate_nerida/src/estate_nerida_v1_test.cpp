/*
 * Feeds fixture chunks straight to estate_nerida_v1_t and checks the events, warnings and refusals
 * that come out, without a database or a second process. Each chunk goes through feed() to
 * process_block(); the estate hands its results to a consumer, either test_consumer_t, which fills
 * lists owned by the test, or nerida_pass_two_consumer_t, which calls the test's queue and warning
 * lambdas. The metadata chunk has to be accepted before packets can be decoded, so the tests vary
 * what stands before and after it. Uid counters live outside the estate, which lets two streams
 * number their tracks in one run.
 */
#include "jubrelformat/external/estate_nerida_v1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/recording_log_sink.h"
#include "jubrelformat/external/recording_cam_consumer.h"
#include "nerida-pipe/profiling/common/testdata/pipe_test_support.h"
#include "nerida-pipe/profiling/common/testdata/timeline_fixtures.h"

namespace corlith::jubrelformat::external {
namespace {

using orvane::pipe::testing::Fixture;
using lines_t = std::vector<std::string>;

/// Records the renderer's events as text lines, and the refused chunks.
class test_consumer_t {
public:
    // The tests hand the consumer to the estate as a temporary and read the results from the two
    // objects named here. Both must therefore outlive the estate.
    explicit test_consumer_t(recording_cam_consumer_t& events, lines_t& bad) : events_(&events), bad_(&bad) {}

    template <typename Event>
    void consume(const timestamp_tuple_t& time, Event&& event) {
        events_->consume(time, event);
    }
    void add_warning(const std::string& title, const std::string& text) { events_->add_warning(title, text); }
    void on_bad_chunk(const std::string& message) { bad_->push_back(message); }

private:
    recording_cam_consumer_t* events_;
    lines_t* bad_;
};

// One call is one chunk: the estate takes the block's bounds as the chunk's bounds, so splitting
// or joining chunks here would change what is parsed.
void feed(external_protocol_processor_t& estate, const std::vector<std::uint8_t>& chunk) {
    estate.process_block(chunk.data(), chunk.size());
}

std::vector<std::vector<std::uint8_t>> inference_chunks() {
    std::vector<std::vector<std::uint8_t>> chunks;
    for (int i = 0; i <= 5; ++i) {
        chunks.push_back(Fixture("inference-" + std::to_string(i)));
    }
    return chunks;
}

TEST(EstateNerida, FirstChunkIsMetadataThenPacketsGiveTheTimeline) {
    const orvane::pipe::testing::ScopedRecordingSink pipe_errors;
    cam_uid_counters_t counters;
    recording_cam_consumer_t events;
    lines_t bad;
    estate_nerida_v1_t<test_consumer_t> estate(counters, test_consumer_t(events, bad));
    const auto chunks = inference_chunks();
    feed(estate, chunks[0]);
    EXPECT_TRUE(estate.has_metadata());
    EXPECT_TRUE(events.lines.empty());
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        feed(estate, chunks[i]);
    }
    estate.finish();
    EXPECT_TRUE(bad.empty());
    ASSERT_EQ(events.lines.size(), 16u);
    EXPECT_EQ(events.lines[0], "1000 view 9999 tid 1234 \"Nerida timeline\"");
    EXPECT_EQ(events.lines[1], "1000 track 1 parent 4294967295 view 9999 tid 1234 \"net\"");
    // The counter holds the last uid given out: the five tracks took 1 to 5, so the first track of
    // the second stream below gets 6 and its last one 10.
    EXPECT_EQ(counters.track, 5u);
    EXPECT_EQ(counters.job, 5u);

    // A second stream of the machine continues the counters.
    recording_cam_consumer_t more;
    estate_nerida_v1_t<test_consumer_t> second(counters, test_consumer_t(more, bad));
    for (const auto& chunk : chunks) {
        feed(second, chunk);
    }
    ASSERT_EQ(more.lines.size(), 16u);
    EXPECT_EQ(more.lines[1], "1000 track 6 parent 4294967295 view 9999 tid 1234 \"net\"");
    EXPECT_EQ(counters.track, 10u);
}

TEST(EstateNerida, ABadChunkCostsOnlyItself) {
    const orvane::pipe::testing::ScopedRecordingSink pipe_errors;
    const auto chunks = inference_chunks();
    const std::vector<std::uint8_t> garbage{1, 2, 3};

    // A bad metadata chunk, then the good one: packets from the third chunk on.
    {
        cam_uid_counters_t counters;
        recording_cam_consumer_t events;
        lines_t bad;
        estate_nerida_v1_t<test_consumer_t> estate(counters, test_consumer_t(events, bad));
        feed(estate, garbage);
        EXPECT_FALSE(estate.has_metadata());
        for (const auto& chunk : chunks) {
            feed(estate, chunk);
        }
        // Only the garbage is refused. The failed attempt leaves the estate still waiting for
        // metadata, so the next chunk is read as metadata and the five packets give their full 16
        // lines.
        EXPECT_EQ(bad.size(), 1u);
        EXPECT_EQ(events.lines.size(), 16u);
    }
    // A bad packet among the good ones is dropped, the others decode.
    {
        cam_uid_counters_t counters;
        recording_cam_consumer_t events;
        lines_t bad;
        estate_nerida_v1_t<test_consumer_t> estate(counters, test_consumer_t(events, bad));
        feed(estate, chunks[0]);
        feed(estate, garbage);
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            feed(estate, chunks[i]);
        }
        // This fixture is refused too under the metadata of the inference chunks: with the garbage
        // above it makes 2 bad chunks, and the 16 lines show that it adds no event.
        feed(estate, Fixture("packet-family-0"));
        EXPECT_EQ(bad.size(), 2u);
        EXPECT_EQ(events.lines.size(), 16u);
    }
}

TEST(EstateNerida, PassTwoWarnsOncePerStreamAndLogsEveryBadChunk) {
    const orvane::pipe::testing::ScopedRecordingSink pipe_errors;
    logging::recording_log_sink_t sink;
    // Declared after the sink it points to, so that it is destroyed first and the log never refers
    // to a dead sink.
    logging::scoped_log_sink_t installed(&sink);
    std::vector<std::pair<std::string, std::string>> warnings;
    std::vector<timestamp_tuple_t> times;
    const auto enqueue = [&times](const timestamp_tuple_t& time, pass_two::pass_two_event_t&&) {
        times.push_back(time);
    };
    const auto add_warning = [&warnings](const std::string& title, const std::string& text) {
        warnings.emplace_back(title, text);
    };
    using consumer_t = nerida_pass_two_consumer_t<decltype(enqueue), decltype(add_warning)>;
    cam_uid_counters_t counters;
    estate_nerida_v1_t<consumer_t> estate(counters, consumer_t(enqueue, add_warning));
    const auto chunks = inference_chunks();
    feed(estate, chunks[0]);
    const std::vector<std::uint8_t> garbage{1, 2, 3};
    feed(estate, garbage);
    feed(estate, garbage);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        feed(estate, chunks[i]);
    }
    // Two refused chunks give two log errors but one warning: the consumer warns at the first and
    // only logs the second.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, "Neridex Timeline");
    EXPECT_EQ(warnings[0].second, "Invalid Neridex timeline data found. Timeline may not be rendered correctly.");
    const auto errors = sink.texts(logging::log_level_t::error);
    ASSERT_EQ(errors.size(), 2u);
    // A search backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(errors[0].rfind("Error parsing Neridex timeline packet: [", 0), 0u) << errors[0];
    EXPECT_EQ(errors[0].back(), ']');
    EXPECT_EQ(times.size(), 16u);
    EXPECT_EQ(times[0], (timestamp_tuple_t{clock_source_t::monotonic, 1000}));
}

TEST(EstateNerida, AFailingQueueEndsTheConversion) {
    const orvane::pipe::testing::ScopedRecordingSink pipe_errors;
    // Stands for a queue that refuses an event. The failure must pass through the consumer and
    // process_block() to the caller; were it handled like a bad chunk, the warning lambda below
    // would fail the test.
    const auto enqueue = [](const timestamp_tuple_t&, pass_two::pass_two_event_t&&) {
        CORLITH_FAIL("Out of order event sequence received");
    };
    const auto add_warning = [](const std::string&, const std::string&) { ADD_FAILURE() << "no warning expected"; };
    using consumer_t = nerida_pass_two_consumer_t<decltype(enqueue), decltype(add_warning)>;
    cam_uid_counters_t counters;
    estate_nerida_v1_t<consumer_t> estate(counters, consumer_t(enqueue, add_warning));
    const auto chunks = inference_chunks();
    feed(estate, chunks[0]);
    bool raised = false;
    // Feeding stops at the first failure, so the estate is not used after an exception has left
    // it. The flag also catches the case that no packet reaches the queue at all.
    for (std::size_t i = 1; i < chunks.size() && !raised; ++i) {
        try {
            feed(estate, chunks[i]);
        } catch (const assertion_failure_t& failure) {
            raised = true;
            EXPECT_STREQ(failure.what(), "Out of order event sequence received");
        }
    }
    EXPECT_TRUE(raised);
}

}  // namespace
}  // namespace corlith::jubrelformat::external
