/*
 * Runs prepare_source_line_model over small hand-built function record maps and checks which slots
 * reach the builder, what progress is reported and how cancelling and bad records end. The fixture
 * owns the call list, the progress log, the cancel flag and the result. The builder and the
 * monitors write into the first two through references, so the fixture has to outlive them. After
 * a run that leaves no result, a test can still read the calls and the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/images/function_record_map.h"
#include "image_metadata_test_support.h"

namespace corlith::analysis::images {
namespace {

using ::testing::ElementsAre;

// The builder calls, as (function uid, slot, source line, inlined uid).
using call_t = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t>;

struct model_t {
    std::vector<call_t> calls;
};

class recording_builder_t final : public source_line_model_builder_t<model_t> {
public:
    explicit recording_builder_t(std::vector<call_t>& calls) : calls(calls) {}
    void add(symbol_uid_t function_uid, instruction_slot_index_t slot, const source_line_t& source,
             const source_line_t&, std::uint64_t inlined_subroutine_uid) override {
        calls.emplace_back(static_cast<std::uint64_t>(function_uid), slot, source.line_no, inlined_subroutine_uid);
    }
    // The model gets a copy of the calls, so the result and the fixture's list hold the same
    // entries after a finished run.
    void finish(std::optional<model_t>& result, const std::atomic<bool>&, percent_progress_monitor_factory_t&) override {
        result = model_t{calls};
    }
    std::vector<call_t>& calls;
};

class recording_monitor_t final : public percent_progress_monitor_t {
public:
    explicit recording_monitor_t(std::vector<std::string>& log) : log_(log) {}
    void set_label(std::string_view label) override { log_.push_back("label " + std::string(label)); }
    void set_percent(std::uint8_t percent) override { log_.push_back(std::to_string(percent)); }
    void complete() override { log_.push_back("complete"); }
    void write_message(std::string_view) override {}

private:
    std::vector<std::string>& log_;
};

// Monitors get a reference to this factory's log, so creation, percentages and completion land in
// one list in the order they happened.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        log.push_back("create " + std::string(name));
        return percent_progress_monitor_wrapper_t(std::make_unique<recording_monitor_t>(log));
    }
    std::vector<std::string> log;
};

// Uids counted up from 1 give addresses 0x1000 apart, so the 6-byte functions do not overlap.
function_record_t function(std::uint64_t uid, std::uint64_t first_region, std::uint64_t region_count,
                           std::uint64_t first_slot) {
    function_record_t r;
    r.uid = static_cast<symbol_uid_t>(uid);
    r.address = 0x1000 * uid;
    r.size = 6;
    r.first_region = first_region;
    r.region_count = region_count;
    r.first_slot = first_slot;
    return r;
}

// Three slots of two bytes. The source line span starts at byte 2 and is 4 bytes long, so it
// covers the slots at bytes 2 and 4. The inline span of uid 7 starts at byte 4 and is 2 bytes
// long, so it covers the last slot alone.
function_region_t t32_region_with_span() {
    function_region_t region;
    region.family = instruction_family_t::t32;
    region.size = 6;
    region.source_line_spans = {source_line_span_t{{1, 42}, {}, 2, 4}};
    region.inline_spans = {inline_span_t{7, 4, 2}};
    return region;
}

std::unique_ptr<function_record_map_t> make_map(std::vector<function_record_t> symbols,
                                                std::vector<function_region_t> regions) {
    return std::make_unique<function_record_map_t>(static_cast<image_instance_uid_t>(3),
                                                   image_description_t{"/m", "libx.so", "lib/libx.so"},
                                                   image_metadata_header_t{}, std::move(symbols), std::move(regions),
                                                   inlined_subroutines_t{}, source_files_t{}, 0, 0, 0, 0);
}

struct fixture_t {
    recording_factory_t factory;
    std::vector<call_t> calls;
    std::atomic<bool> cancel{false};
    std::optional<model_t> result;

    // Returns the reference that prepare_source_line_model hands back, so a test can check that it
    // is the fixture's own result. The default predicate accepts every slot.
    std::optional<model_t>& run(const function_record_map_t& map,
                                std::function<bool(instruction_slot_index_t)> predicate =
                                    [](instruction_slot_index_t) { return true; }) {
        return prepare_source_line_model<model_t>(map, result, cancel, factory, predicate,
                                                  [this](const function_record_map_t&) {
                                                      return std::make_unique<recording_builder_t>(calls);
                                                  });
    }
};

TEST(prepare_source_line_model, only_slots_with_a_source_line_span_are_handed_on) {
    const auto map = make_map({function(1, 0, 1, 10)}, {t32_region_with_span()});
    fixture_t f;
    auto& result = f.run(*map);
    EXPECT_EQ(&result, &f.result);
    ASSERT_TRUE(result.has_value());
    // Slots 11 and 12 (the second and third); only the third lies in the
    // inline span.
    EXPECT_THAT(result->calls, ElementsAre(call_t{1, 11, 42, 0}, call_t{1, 12, 42, 7}));
    EXPECT_THAT(f.factory.log, ElementsAre("create Preparing 'libx.so' ('lib/libx.so')", "0", "complete"));
}

TEST(prepare_source_line_model, progress_per_function) {
    std::vector<function_record_t> symbols;
    std::vector<function_region_t> regions;
    for (std::uint64_t i = 0; i < 4; ++i) {
        // A region holds three slots, so the first slots 0, 3, 6 and 9 keep the functions' slot
        // ranges apart.
        symbols.push_back(function(i + 1, i, 1, 3 * i));
        regions.push_back(t32_region_with_span());
    }
    const auto map = make_map(std::move(symbols), std::move(regions));
    fixture_t f;
    f.run(*map);
    // Function i of 4, counted from 0, reports i * 100 / 4, which gives 0, 25, 50 and 75. The end
    // is told by the completion and not by a 100.
    EXPECT_THAT(f.factory.log, ElementsAre(::testing::_, "0", "25", "50", "75", "complete"));
    // Two of the three slots of a region lie in its source line span, so four functions give 4 * 2
    // calls.
    EXPECT_EQ(f.result->calls.size(), 8U);
}

TEST(prepare_source_line_model, refusing_predicate_and_empty_image) {
    const auto map = make_map({function(1, 0, 1, 0)}, {t32_region_with_span()});
    fixture_t f;
    // Refusing every slot still finishes the model: the result is set and holds no calls.
    f.run(*map, [](instruction_slot_index_t) { return false; });
    ASSERT_TRUE(f.result.has_value());
    EXPECT_TRUE(f.result->calls.empty());

    const auto empty = make_map({}, {});
    fixture_t g;
    g.run(*empty);
    ASSERT_TRUE(g.result.has_value());
    // Without functions there is no percentage between creation and completion.
    EXPECT_THAT(g.factory.log, ElementsAre(::testing::_, "complete"));

    fixture_t h;
    // An empty std::function throws when it is called, so this needs the map that has a slot to
    // ask about.
    EXPECT_THROW(h.run(*map, std::function<bool(instruction_slot_index_t)>{}), std::bad_function_call);
}

TEST(prepare_source_line_model, cancel_before_the_call_leaves_the_result_empty) {
    const auto map = make_map({function(1, 0, 1, 0)}, {t32_region_with_span()});
    fixture_t f;
    // Filled first, so that an empty result afterwards shows that the call itself reset it.
    f.result = model_t{};
    f.cancel = true;
    f.run(*map);
    EXPECT_FALSE(f.result.has_value());
    // The monitor is completed on the cancelled path too.
    EXPECT_EQ(f.factory.log.back(), "complete");
    // Stopped after the first slot: no builder call was made.
    EXPECT_TRUE(f.calls.empty());
}

TEST(prepare_source_line_model, bad_region_index_and_family) {
    // The record asks for region 5, while the map holds just region 0.
    auto broken = function(1, 5, 1, 0);
    const auto map = make_map({broken}, {t32_region_with_span()});
    fixture_t f;
    EXPECT_THAT(test::assertion_text([&] { f.run(*map); }), ::testing::HasSubstr("index < regions.size()"));
    auto region = t32_region_with_span();
    // The region index is valid here, so the failure comes from the family value alone.
    region.family = static_cast<instruction_family_t>(9);
    const auto bad_family = make_map({function(1, 0, 1, 0)}, {region});
    fixture_t g;
    EXPECT_THAT(test::assertion_text([&] { g.run(*bad_family); }), ::testing::HasSubstr("Invalid family"));
}

}  // namespace
}  // namespace corlith::analysis::images
