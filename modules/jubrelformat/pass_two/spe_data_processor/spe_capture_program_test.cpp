// A capture with SPE aux data in chunks over two data files, written by the
// capture writer and converted by the real analyser: every SPE record lands
// in the SPE stream of the thread that ran, with its address resolved
// against the process's mapping; the CONTEXTIDR mismatch is reported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "modules/jubrelformat/pass_two/testing/capture_program_support.h"
#include "core/filesystem_utils.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace support = corlith::jubrelformat::testing;
using support::read_text;
using support::run;

constexpr std::uint64_t spe_directory = 13;
constexpr std::int64_t ms = 1'000'000;

/// One SPE record as the database holds it.
struct spe_row_t {
    std::int64_t time = 0;
    std::uint64_t device = 0;
    std::int64_t value = 0;
    std::int64_t path = 0;
    std::uint8_t top_byte = 0;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> latencies;
    std::int64_t events = 0;
    std::uint64_t data_source = 0;
    std::uint8_t record_fields = 0;
    std::optional<std::int64_t> since_previous;
    std::optional<std::int64_t> second_address;
};

class reader_t {
public:
    explicit reader_t(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::int64_t packed() { return support::unpack(bytes_, at_); }
    std::uint8_t raw() { return at_ < bytes_.size() ? bytes_[at_++] : 0xFF; }
    [[nodiscard]] bool at_end() const { return at_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

spe_row_t decode(std::int64_t time, std::span<const std::uint8_t> bytes) {
    reader_t r(bytes);
    spe_row_t row;
    row.time = time;
    row.device = static_cast<std::uint64_t>(r.packed());
    row.value = r.packed();
    row.path = r.packed();
    row.top_byte = r.raw();
    const std::int64_t count = r.packed();
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint8_t kind = r.raw();
        row.latencies.emplace_back(kind, static_cast<std::uint64_t>(r.packed()));
    }
    row.events = r.packed();
    row.data_source = static_cast<std::uint64_t>(r.packed());
    (void)r.raw();
    (void)r.raw();
    row.record_fields = r.raw();
    if (r.raw() == 1) {
        row.since_previous = r.packed();
    }
    if (r.raw() == 1) {
        row.second_address = r.packed();
    }
    EXPECT_TRUE(r.at_end());
    return row;
}

class SpeCaptureProgramTest : public ::testing::Test {
protected:
    fs::path path(const char* name) const { return directory.path() / name; }

    void write_and_convert() {
        ASSERT_EQ(run("python3 " + std::string(WRITE_SPE_CAPTURE_PATH) + " " + path("capture").string() + " > " +
                      path("writer.log").string() + " 2>&1"),
                  0)
            << read_text(path("writer.log"));
        // The database is what is checked here; the SPE report has tests of
        // its own.
        ASSERT_EQ(run(std::string(CR_VAVUZIZ_PATH) + " --no-spe -o " + path("out").string() + " " +
                      path("capture").string() + " > " + path("analyser.log").string() + " 2>&1"),
                  0)
            << read_text(path("analyser.log"));
    }

    /// Unique thread id by tid, from applications.xml.
    std::map<std::int32_t, std::uint64_t> utids() const {
        const std::string text = read_text(path("capture") / "db" / "applications.xml");
        std::map<std::int32_t, std::uint64_t> result;
        const std::regex thread(R"re(<thread uid="(\d+)" tid="(-?\d+)")re");
        for (std::sregex_iterator t(text.begin(), text.end(), thread), end; t != end; ++t) {
            result[std::stoi((*t)[2])] = std::stoull((*t)[1]);
        }
        return result;
    }

    std::vector<spe_row_t> spe_rows(std::uint64_t utid) const {
        std::vector<spe_row_t> rows;
        for (const auto& record : support::stream_records(path("capture") / "db", spe_directory, true, utid)) {
            rows.push_back(decode(record.timestamp, record.bytes));
        }
        return rows;
    }

    corlith::temporary_directory_t directory = corlith::create_temporary_directory("spe-capture-%%%%%%%%");
};

TEST_F(SpeCaptureProgramTest, SpeRecordsLandInTheStreamsOfTheThreadsThatRan) {
    write_and_convert();
    const auto ids = utids();
    ASSERT_TRUE(ids.count(100) && ids.count(101)) << read_text(path("capture") / "db" / "applications.xml");

    const std::vector<spe_row_t> main = spe_rows(ids.at(100));
    ASSERT_EQ(main.size(), 3u);
    const std::int64_t program = main[0].path;
    EXPECT_GE(program, 4);  // /usr/bin/spetest, not a built-in path
    EXPECT_THAT(read_text(path("capture") / "db" / "executable_paths.xml"), HasSubstr("/usr/bin/spetest"));
    for (const spe_row_t& row : main) {
        EXPECT_EQ(row.device, 1u);
        EXPECT_EQ(row.latencies, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{0, 40}}));
        EXPECT_EQ(row.events, 2);
        EXPECT_EQ(row.record_fields, 1);
        EXPECT_FALSE(row.second_address.has_value());
    }
    // File offsets in the program, then a kernel address no kernel mapping
    // covers: path 2 and the raw address.
    EXPECT_EQ(main[0].value, 0x10);
    EXPECT_EQ(main[1].value, 0x20);
    EXPECT_EQ(main[1].path, program);
    EXPECT_EQ(main[2].path, 2);
    EXPECT_EQ(static_cast<std::uint64_t>(main[2].value), 0x00FF800000001000ull);
    EXPECT_EQ(main[2].top_byte, 0xFF);
    EXPECT_EQ(main[0].top_byte, 0);
    EXPECT_FALSE(main[0].since_previous.has_value());
    EXPECT_EQ(main[1].since_previous, std::optional<std::int64_t>(ms / 2));
    EXPECT_EQ(main[1].time - main[0].time, ms / 2);
    EXPECT_EQ(main[2].time - main[1].time, ms / 2);

    // The second thread after its switch; the record whose CONTEXTIDR is
    // not the running thread is dropped.
    const std::vector<spe_row_t> second = spe_rows(ids.at(101));
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].value, 0x100);
    EXPECT_EQ(second[1].value, 0x104);
    EXPECT_EQ(second[2].value, 0x108);
    EXPECT_FALSE(second[0].since_previous.has_value());
    EXPECT_EQ(second[1].since_previous, std::optional<std::int64_t>(ms / 2));
    // The AUX record at 6 ms names the thread again, which starts its run
    // of times afresh.
    EXPECT_FALSE(second[2].since_previous.has_value());
    EXPECT_EQ(second[0].time - main[0].time, 3 * ms);
    EXPECT_EQ(second[2].time - second[0].time, ms * 5 / 2);

    const std::string warnings = read_text(path("capture") / "db" / "warnings.xml");
    EXPECT_THAT(warnings, HasSubstr("title=\"Invalid SPE data\""));
    EXPECT_THAT(read_text(path("analyser.log")), Not(HasSubstr("Out of order event sequence received")));
}

}  // namespace
