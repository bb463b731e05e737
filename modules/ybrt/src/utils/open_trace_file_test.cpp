/*
 * Checks the opening helper against real files: one that is absent, one written by the library
 * itself and one that holds plain text. The failing cases capture the log as well as the
 * exception, because the library's error code appears only in the log.
 */
#include "ybrt/utils/open_trace_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/filesystem_utils.h"
#include "core/logging/recording_log_sink.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {
namespace {

namespace fs = std::filesystem;

TEST(OpenTraceFile, MissingFileLogsItsCodeAndThrows) {
    const temporary_directory_t dir = create_temporary_directory("ybrt-open-%%%%%%%%");
    const fs::path missing = dir.path() / "core0.ybrt";
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    libybrt::ybrt_trace_handle_t handle;
    libybrt::make_trace_handle(handle, 0);
    libybrt::configure(handle, libybrt::YBRT_CFG_ERROR_LEVEL, 0);
    ybrt_record_t header{};
    // Caught by hand because the message is compared too, which a plain throw expectation would
    // not do.
    try {
        open_trace_file(handle, missing, header);
        FAIL() << "no exception";
    } catch (const ybrt_exception_t& error) {
        EXPECT_STREQ(error.what(), "Error opening YBRT file");
    }
    EXPECT_EQ(sink.texts(logging::log_level_t::error),
              std::vector<std::string>{"Error [7] while opening ybrt file \"" + missing.string() + "\""});
}

TEST(OpenTraceFile, GivesTheHeaderAndLeavesTheTraceOpen) {
    const temporary_directory_t dir = create_temporary_directory("ybrt-open-%%%%%%%%");
    const fs::path path = dir.path() / "core0.ybrt";
    // Two records of different kinds, so that their order after the header can be checked.
    const std::vector<ybrt_record_t> records = {make_instruction_record(0xD503201F, 0x1000),
                                                make_timestamp_record(5)};
    {
        libybrt::ybrt_trace_handle_t writer;
        libybrt::make_trace_handle(writer, 4);
        // The flags passed here are expected back in the header read below.
        ASSERT_EQ(libybrt::open_write(writer, path.c_str(), 0x40), libybrt::YBRT_OK);
        ASSERT_EQ(libybrt::write(writer, records.data(), records.size()), libybrt::YBRT_OK);
        // The writer is closed before the same path is opened for reading, so the file is complete
        // by then.
        ASSERT_EQ(libybrt::close(writer), libybrt::YBRT_OK);
    }
    libybrt::ybrt_trace_handle_t handle;
    libybrt::make_trace_handle(handle, 0);
    ybrt_record_t header{};
    open_trace_file(handle, path, header);
    EXPECT_EQ(record_kind(header), 'Y');
    EXPECT_EQ(libybrt::header_of_record(header).content_flags, 0x40U);
    ybrt_record_t next[4];
    // Four records are asked for and two arrive: the helper has already consumed the header, and
    // nothing follows the two written.
    ASSERT_EQ(libybrt::read(handle, next, 4), 2U);
    EXPECT_EQ(instruction_address(next[0]), 0x1000U);
    EXPECT_EQ(timestamp_value(next[1]), 5U);
}

TEST(OpenTraceFile, NotATraceFile) {
    const temporary_directory_t dir = create_temporary_directory("ybrt-open-%%%%%%%%");
    const fs::path path = dir.path() / "notes.txt";
    std::ofstream(path) << "not a trace file at all, but long enough for a header";
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    libybrt::ybrt_trace_handle_t handle;
    libybrt::make_trace_handle(handle, 0);
    libybrt::configure(handle, libybrt::YBRT_CFG_ERROR_LEVEL, 0);
    ybrt_record_t header{};
    EXPECT_THROW(open_trace_file(handle, path, header), ybrt_exception_t);
    // The logged code shows that opening itself refuses the text, before the helper's own header
    // checks are reached.
    EXPECT_EQ(sink.texts(logging::log_level_t::error),
              std::vector<std::string>{"Error [6] while opening ybrt file \"" + path.string() + "\""});
}

}  // namespace
}  // namespace corlith::ybrt
