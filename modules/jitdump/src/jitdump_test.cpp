/*
 * Writes small jitdump and perf map files into a fresh temporary directory, passes their paths to
 * build_jitted_code_map and checks the resulting map. Dump bytes come from jitdump_builder_t,
 * while perf maps are plain text. The fixture records log output, so a test can tell a file that
 * was reported from one that was passed over silently. Lookups go through find_jitted_code, which
 * takes a process, a time and an address.
 */
#include "jitdump/jitdump.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/filesystem_utils.h"
#include "core/logging/recording_log_sink.h"
#include "jitdump_test_support.h"

namespace corlith::jitdump {
namespace {

using logging::log_level_t;
using testing::jitdump_builder_t;
using testing::write_file;

class JitFiles : public ::testing::Test {
protected:
    temporary_directory_t dir_ = create_temporary_directory("jitfiles-%%%%-%%%%");
    logging::recording_log_sink_t sink_;
    // Holds a pointer to sink_ and is declared after it: members are destroyed in reverse order,
    // so the sink outlives its installation.
    logging::scoped_log_sink_t installed_{&sink_};

    std::filesystem::path dump(const std::string& name, const jitdump_builder_t& b) {
        const auto path = dir_.path() / name;
        write_file(path, b.bytes);
        return path;
    }
    std::filesystem::path text(const std::string& name, const std::string& contents) {
        const auto path = dir_.path() / name;
        write_file(path, contents);
        return path;
    }
    // Turns a miss into "-", so hits and misses are both compared as plain strings.
    static std::string name_at(const jitted_code_map_t& m, std::uint32_t pid, std::uint64_t time, std::uint64_t a) {
        const auto* e = find_jitted_code(m.processes, pid, time, a);
        return e == nullptr ? "-" : e->name;
    }
    std::vector<std::string> warnings() const { return sink_.texts(log_level_t::warn); }
};

TEST_F(JitFiles, AnEmptySetGivesAnEmptyMap) {
    const jitted_code_map_t m = build_jitted_code_map({});
    EXPECT_TRUE(m.files.empty());
    EXPECT_TRUE(m.processes.empty());
}

TEST_F(JitFiles, AJitdumpFileBeatsAPerfMapAndTheFirstDumpOfAPidWins) {
    jitdump_builder_t a;
    a.header(100).load(10, 100, 0x1000, 0x10, "from a.dump");
    jitdump_builder_t b;
    b.header(100).load(10, 100, 0x2000, 0x10, "from b.dump");
    // std::set orders the paths, so a-100.dump comes before jit-100.dump and is the dump kept for
    // pid 100.
    const std::set<std::filesystem::path> paths{dump("a-100.dump", a), dump("jit-100.dump", b),
                                                text("perf-100.map", "3000 10 from perf map\n"),
                                                text("perf-200.map", "3000 10 other process\n")};
    const jitted_code_map_t m = build_jitted_code_map(paths);
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(name_at(m, 100, 10, 0x1000), "from a.dump");
    EXPECT_EQ(name_at(m, 100, 10, 0x2000), "-");
    EXPECT_EQ(name_at(m, 100, 10, 0x3000), "-");
    // Pid 200 has no dump, so its perf map counts, and its entry answers even at time 0.
    EXPECT_EQ(name_at(m, 200, 0, 0x3000), "other process");
    // Neither the losing dump nor the perf maps take a place in files.
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].path.filename(), "a-100.dump");
    // the code view points into the kept mapping
    const auto* e = find_jitted_code(m.processes, 100, 10, 0x1000);
    const auto bytes = m.files[0].file.contents();
    EXPECT_GE(e->code.data(), bytes.data());
    EXPECT_LE(e->code.data() + e->code.size(), bytes.data() + bytes.size());
}

TEST_F(JitFiles, BadFilesAreLeftOutAndTheOthersRead) {
    jitdump_builder_t good;
    good.header(1).load(10, 1, 0x1000, 0x10, "good");
    jitdump_builder_t corrupt;
    // A record size of 15 cannot even cover its own 16-byte prefix, so reading stops there: "kept"
    // precedes it and stays, "lost" follows it and never arrives.
    corrupt.header(2).load(10, 2, 0x1000, 0x10, "kept").prefix(0, 15, 11).load(12, 2, 0x2000, 0x10, "lost");
    jitdump_builder_t after;
    after.header(3).load(10, 3, 0x1000, 0x10, "after");
    // At 62 bytes the text is longer than a 40-byte header, so it is rejected for its magic and
    // not for its length.
    const auto bak = text("perf-7.map.bak", "1000 10 not a jitdump\n" + std::string(40, 'x'));
    // The number does not fit a 32-bit pid, whose largest value is 4294967295.
    const auto huge = text("perf-99999999999.map", "1000 10 x\n");
    const std::set<std::filesystem::path> paths{dump("a.dump", good),         dump("b.dump", corrupt),
                                                dump("c.dump", after),        text("d.dump", "0123456789"),
                                                bak,                          huge,
                                                dir_.path() / "gone.dump"};
    const jitted_code_map_t m = build_jitted_code_map(paths);
    EXPECT_EQ(name_at(m, 1, 10, 0x1000), "good");
    EXPECT_EQ(name_at(m, 2, 10, 0x1000), "kept");
    EXPECT_EQ(name_at(m, 2, 12, 0x2000), "-");
    EXPECT_EQ(name_at(m, 3, 10, 0x1000), "after");
    // The corrupt dump counts next to the two good ones, since the entry read before the damage is
    // in use.
    EXPECT_EQ(m.files.size(), 3u);
    const auto w = warnings();
    // One warning each for b.dump, the .bak file, the oversized pid and the missing file.
    ASSERT_EQ(w.size(), 4u);
    auto has = [&](const std::string& needle) {
        return std::any_of(w.begin(), w.end(), [&](const std::string& t) { return t.find(needle) != t.npos; });
    };
    EXPECT_TRUE(has("Invalid jitdump file detected: Error, invalid jitdump record header, corrupt jitdump file."));
    EXPECT_TRUE(has("perf-7.map.bak\": Error, incorrect jitdump magic, not a jitdump file."));
    EXPECT_TRUE(has("perf-99999999999.map\""));
    EXPECT_TRUE(has("gone.dump\": not a regular file"));
    EXPECT_FALSE(has("d.dump"));  // too short for a header: left out silently
}

TEST_F(JitFiles, EntryIndexesAreUniqueAcrossFiles) {
    jitdump_builder_t a;
    a.header(1).load(10, 1, 0x1000, 0x10, "a1").load(11, 1, 0x2000, 0x10, "a2");
    jitdump_builder_t b;
    // The move adds an entry of its own at 0x3000 and carries code index 5.
    b.header(2).load(10, 2, 0x1000, 0x10, "b1").move(20, 2, 0x1000, 0x3000, 0x10, 5);
    const jitted_code_map_t m =
        build_jitted_code_map({dump("a.dump", a), dump("b.dump", b), text("perf-3.map", "1000 10 p\n")});
    std::set<std::uint64_t> indexes;
    std::size_t entries = 0;
    for (const auto& [pid, process] : m.processes) {
        for (const auto& g : process.generations) {
            for (const auto& e : g.entries) {
                indexes.insert(e.index);
                ++entries;
            }
        }
    }
    // These are a1, a2, b1, the moved copy of b1, and p.
    EXPECT_EQ(entries, 5u);
    EXPECT_EQ(indexes, (std::set<std::uint64_t>{0, 1, 2, 3, 4}));
    // A move files the copied name under its own code index.
    EXPECT_EQ(m.names.at(5), "b1");
}

}  // namespace
}  // namespace corlith::jitdump
