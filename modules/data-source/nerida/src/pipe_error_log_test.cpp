#include "data-source/nerida/pipe_error_log.h"

#include <gtest/gtest.h>

#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "data-source/nerida/timeline_stream.h"
#include "nerida-pipe/profiling/common/testdata/pipe_test_support.h"
#include "nerida-pipe/profiling/common/testdata/timeline_fixtures.h"

namespace corlith::ds::nerida {
namespace {

TEST(nerida_pipe_error_log, error_lines_go_to_the_log_at_error_and_not_to_standard_output) {
    auto& logger = orvane::pipe::GetPipeLogger(orvane::pipe::PipeSeverity::Error);
    const auto previous = logger.GetSinks();
    logging::recording_log_sink_t log;
    const logging::scoped_log_sink_t installed(&log);
    route_pipe_errors_to_log();
    ASSERT_EQ(logger.GetSinks().size(), 1U);

    orvane::pipe::testing::RecordingDecoder decoder;
    const auto metadata = orvane::pipe::testing::Fixture("metadata-good");
    timeline_handlers_t handlers =
        construct_timeline_handlers(decoder, parse_timeline_stream_metadata(metadata.data(), metadata.size()));
    ::testing::internal::CaptureStdout();
    for (const char* fixture : {"messages-entity", "directory-five", "messages-declaration-5"}) {
        const auto block = orvane::pipe::testing::Fixture(fixture);
        dispatch_timeline_packet(handlers, parse_timeline_packet(block.data(), block.size()));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.texts(logging::log_level_t::error),
              (std::vector<std::string>{"Error: TimelineCaptureCommandHandler: m_ThreadIdSize has not been set",
                                        "Error: Decode of timeline message type [5] at offset [4] failed"}));
    logger.ReplaceSinks(previous);
}

}  // namespace
}  // namespace corlith::ds::nerida
