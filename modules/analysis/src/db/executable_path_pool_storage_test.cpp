/*
 * Checks how the path pool assigns ids, shares build ids and settles conflicting ones, and how
 * lookup by id treats built-in, stored and unknown ids. The tests hold on to the reference
 * returned by the first insert and watch it change as the same path is added again, so they also
 * depend on records staying in place while the pool grows. Where a conflict matters, a recording
 * log sink is installed first, so that both the presence and the absence of warnings can be
 * asserted.
 */
#include "analysis/db/executable_path_pool_storage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"

namespace corlith::analysis {
namespace {

using db::write::executable_path_pool_t;

build_id_t bytes(std::vector<std::uint8_t> data) {
    return build_id_from_bytes(data);
}

/// A build id in its note form: the 12-byte header (total length, note type
/// 3, "GNU"), then `descriptor`.
build_id_t note(const std::vector<std::uint8_t>& descriptor) {
    // The length has to fit in its first byte, so a descriptor can have at most 243 bytes; the
    // four-byte one used below gives 16.
    std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(12 + descriptor.size()), 0, 0, 0, 3, 0, 0, 0};
    data.insert(data.end(), {'G', 'N', 'U', 0});
    data.insert(data.end(), descriptor.begin(), descriptor.end());
    return build_id_from_bytes(data);
}

TEST(ExecutablePathPool, IdsInFirstSeenOrderAndNameOffsets) {
    executable_path_pool_t pool;
    const executable_path_t& libc = pool.add_executable_path("/usr/lib/libc.so.6", {});
    const executable_path_t& app = pool.add_executable_path("app", {});
    // Ids 0 to 3 belong to the built-in paths, so the first path stored gets 4.
    EXPECT_EQ(libc.id, executable_path_id_t{4});
    EXPECT_EQ(app.id, executable_path_id_t{5});
    // The file name starts after the nine characters of "/usr/lib/"; a path without a slash starts
    // at 0.
    EXPECT_EQ(libc.name_offset, 9U);
    EXPECT_EQ(app.name_offset, 0U);
    EXPECT_EQ(libc.path, "/usr/lib/libc.so.6");
    const executable_path_t& again = pool.add_executable_path("/usr/lib/libc.so.6", {});
    // A repeated path yields the same object, not an equal copy, and the pool does not grow.
    EXPECT_EQ(&again, &libc);
    EXPECT_EQ(pool.size(), 2U);
    std::vector<std::int64_t> ids;
    for (const auto& [id, record] : pool.records()) {
        ids.push_back(static_cast<std::int64_t>(id));
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 5}));
}

// Walks one record through its states: no build id, a first value, repeats that change nothing,
// then a conflict that no later value can undo.
TEST(ExecutablePathPool, BuildIdReconciliation) {
    logging::recording_log_sink_t sink;
    // Declared after the sink, so it is destroyed before the sink it points to.
    const logging::scoped_log_sink_t installed(&sink);
    executable_path_pool_t pool;
    const executable_path_t& record = pool.add_executable_path("/bin/a", {});
    EXPECT_EQ(record.build_id, nullptr);
    (void)pool.add_executable_path("/bin/a", build_id_t::make_invalid());
    EXPECT_EQ(record.build_id, nullptr) << "an invalid build id counts as none";
    (void)pool.add_executable_path("/bin/a", bytes({0xab, 0xcd}));
    ASSERT_NE(record.build_id, nullptr);
    EXPECT_EQ(*record.build_id, bytes({0xab, 0xcd}));
    (void)pool.add_executable_path("/bin/a", {});
    EXPECT_EQ(*record.build_id, bytes({0xab, 0xcd})) << "no build id leaves it";
    (void)pool.add_executable_path("/bin/a", bytes({0xab, 0xcd}));
    // So far the record has seen an invalid, an absent and an equal build id, none of which may
    // count as a conflict.
    EXPECT_TRUE(sink.texts(logging::log_level_t::warn).empty());
    (void)pool.add_executable_path("/bin/a", bytes({0x12, 0x34}));
    ASSERT_NE(record.build_id, nullptr);
    EXPECT_TRUE(record.build_id->is_invalid());
    (void)pool.add_executable_path("/bin/a", bytes({0x56, 0x78}));
    (void)pool.add_executable_path("/bin/a", bytes({0xab, 0xcd}));
    // Even the value that was stored first does not bring the record back once it is invalid.
    EXPECT_TRUE(record.build_id->is_invalid());
    // Exactly one warning is expected although three differing or late values were sent: an
    // invalid record returns before the comparison that logs.
    EXPECT_EQ(sink.texts(logging::log_level_t::warn),
              std::vector<std::string>{
                  "Two different build-id values were received for /bin/a: 0xabcd vs 0x1234, marking invalid"});
}

TEST(ExecutablePathPool, EqualBuildIdsAreInternedOnce) {
    executable_path_pool_t pool;
    const executable_path_t& a = pool.add_executable_path("/a", bytes({1, 2, 3}));
    const executable_path_t& b = pool.add_executable_path("/b", bytes({1, 2, 3}));
    ASSERT_NE(a.build_id, nullptr);
    // Compares the pointers, not the values: two paths with the same build id share one stored
    // object.
    EXPECT_EQ(a.build_id, b.build_id);
    EXPECT_EQ(pool.build_ids().size(), 1U);
}

// Adds the two forms of one build id in both orders. The bare form must win each time, and since
// the forms count as equal, no warning may appear.
TEST(ExecutablePathPool, NoteFormIsReplacedByTheBareForm) {
    const std::vector<std::uint8_t> descriptor = {0xde, 0xad, 0xbe, 0xef};
    // Preconditions of the test: if the helper did not produce a recognised note form, the rest
    // would prove nothing about replacing it.
    ASSERT_TRUE(note(descriptor).has_note_header());
    ASSERT_TRUE(note(descriptor).equals_filtered(bytes(descriptor)));
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    executable_path_pool_t pool;
    const executable_path_t& first = pool.add_executable_path("/noted", note(descriptor));
    (void)pool.add_executable_path("/noted", bytes(descriptor));
    EXPECT_EQ(*first.build_id, bytes(descriptor));
    const executable_path_t& second = pool.add_executable_path("/bare", bytes(descriptor));
    (void)pool.add_executable_path("/bare", note(descriptor));
    EXPECT_EQ(*second.build_id, bytes(descriptor));
    EXPECT_TRUE(sink.texts(logging::log_level_t::warn).empty());
}

TEST(ExecutablePathPool, FindByIdCoversBuiltInsStoredAndUnknownIds) {
    executable_path_pool_t pool;
    (void)pool.add_executable_path("/x", {});
    // The invalid id yields null without an exception, unlike an unknown id further down.
    EXPECT_EQ(find_executable_path_by_id(pool.records(), executable_path_id_t::invalid), nullptr);
    const std::array<const char*, 4> names = {"<none>", "<idle>", "<kernel>", "<anon>"};
    // These four resolve although the pool holds nothing but "/x", because built-in records do not
    // come from it.
    for (std::int64_t id = 0; id < 4; ++id) {
        const executable_path_t* record = find_executable_path_by_id(pool.records(), executable_path_id_t{id});
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->path, names[static_cast<std::size_t>(id)]);
        EXPECT_EQ(record->build_id, nullptr);
        EXPECT_EQ(record->name_offset, 0U);
    }
    EXPECT_EQ(find_executable_path_by_id(pool.records(), executable_path_id_t{4})->path, "/x");
    try {
        (void)find_executable_path_by_id(pool.records(), executable_path_id_t{5});
        ADD_FAILURE() << "id 5 was found";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_executable_path);
        EXPECT_TRUE(std::string(e.what()).starts_with("provided id was not recognized")) << e.what();
    }
}

}  // namespace
}  // namespace corlith::analysis
