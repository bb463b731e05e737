/*
 * Checks how a counters record and a list of encoded tokens become profile metadata: symbols,
 * images and column groups. A test fills a counters_t with metrics and a token_file_t with
 * hand-encoded tokens, then build() writes the tokens to a temporary file, maps it and runs
 * build_raw_profile_metadata against the small catalog from test_cpus(). Results are compared
 * field by field, while expected failures pass through failure_text(), which turns the exception
 * into a string. The order of calls in a token chain must match the order in which the builder
 * reads the fields. Metrics must be in place before build(), because kind 4 tokens refer to event
 * keys that the metrics register.
 */
#include "analysis/report/raw_profile_metadata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "core/assertion.h"
#include "core/codec/pack_int.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using counters_t = db::read::db_counters_metadata_t;
using profile::backtrace_column_uid_t;
using profile::global_symbol_uid_t;

/// The fields of one token, in the stream's encodings.
class token_bytes_t {
public:
    // The signedness of the argument selects the append_packed_int overload, so a signed field,
    // such as the event key of a kind 4 token, has to be written with i() instead.
    token_bytes_t& u(std::uint64_t value) {
        append_packed_int(bytes, value);
        return *this;
    }
    token_bytes_t& i(std::int64_t value) {
        append_packed_int(bytes, value);
        return *this;
    }
    token_bytes_t& text(std::string_view value) {
        // The length comes first, in bytes and without a terminator: "mod" becomes a packed 3
        // followed by three bytes, and an empty text is just a packed 0.
        append_packed_int(bytes, static_cast<std::uint64_t>(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    token_bytes_t& flag(bool value) {
        // A flag is one raw byte, not a packed integer, so leaving out one call shortens the token
        // by exactly one byte.
        bytes.push_back(value ? 1 : 0);
        return *this;
    }
    // Tests also append to this directly when they need malformed input, such as a text with fewer
    // bytes than its stated length.
    std::vector<std::uint8_t> bytes;
};

/// Tokens written one after the other into a page file.
class token_file_t {
public:
    token_file_t() {
        // mkdtemp overwrites the X characters in place, so it needs a writable string, and dir_
        // can take the path only after the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "profile-tokens-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        dir_ = pattern;
        // A leading byte so that no token starts at offset 0.
        bytes_.push_back(0xEE);
    }
    ~token_file_t() { fs::remove_all(dir_); }
    // The destructor deletes the directory, so a copy would remove it while the other object still
    // relied on it.
    token_file_t(const token_file_t&) = delete;
    token_file_t& operator=(const token_file_t&) = delete;

    token_file_t& add(std::int64_t kind, const token_bytes_t& token) {
        // The offset is the size before the append, so this must come before the insert. The first
        // token starts at 1, and after a token of three bytes the next starts at 4.
        tokens_.push_back({kind, bytes_.size(), token.bytes.size()});
        bytes_.insert(bytes_.end(), token.bytes.begin(), token.bytes.end());
        return *this;
    }
    /// A token whose recorded length is `length` whatever its bytes.
    token_file_t& add_with_length(std::int64_t kind, const token_bytes_t& token, std::uint64_t length) {
        // All the bytes are still appended, so later offsets follow the real size and not the
        // recorded one. A smaller length cuts the token short; a huge one, such as 1 << 20,
        // reaches past the end of the file.
        tokens_.push_back({kind, bytes_.size(), length});
        bytes_.insert(bytes_.end(), token.bytes.begin(), token.bytes.end());
        return *this;
    }

    // Writes the bytes to disk and returns the mapped file together with the token table. Each
    // call truncates and rewrites the same data.db, so the tests take one list from each object.
    profile_metadata_token_list_t list() {
        // Trailing bytes keep every token's range inside the file.
        std::vector<std::uint8_t> file = bytes_;
        // Because readable bytes follow the last token, the "chunk too short" failures show that
        // reading stops at the token's own length and not at the end of the file. The padding goes
        // into a copy, which leaves bytes_ fit for further add() calls.
        file.insert(file.end(), 64, 0x7F);
        const fs::path path = dir_ / "data.db";
        {
            // The inner scope closes the stream, which flushes it, before the file is opened for
            // mapping.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        }
        return profile_metadata_token_list_t{::corlith::db::read::open_db_page_mmap_file(path), tokens_};
    }

private:
    fs::path dir_;
    std::vector<std::uint8_t> bytes_;
    std::vector<profile_metadata_token_t> tokens_;
};

// The key is what a kind 4 token refers to; the PMU event code is not stored here but is the map
// key passed to metric(). A normalization value names a further key, which the builder ties to the
// metric's cycle counter.
counters_t::metric_event_t event(std::int32_t key, metric_event_type_t type = metric_event_type_t::event,
                                 std::optional<std::uint32_t> normalization = std::nullopt) {
    counters_t::metric_event_t e;
    e.key = metric_event_mostek_key_t{key};
    e.type = type;
    e.normalization_cycle_key = normalization;
    return e;
}

// The events map goes from PMU event code to event. The CPU is given only by the start of
// counter_name: "CPU_A_cnt0" is expected to find the catalog row "CPU_A".
counters_t::metric_entry_t metric(std::string title, std::string name, std::string counter_name,
                                  std::unordered_map<std::uint64_t, counters_t::metric_event_t> events) {
    counters_t::metric_entry_t m;
    m.counter_record.common.basic_properties.title = std::move(title);
    m.counter_record.common.basic_properties.name = std::move(name);
    m.counter_record.common.counter_name = std::move(counter_name);
    // Events go under vm 0, which the builder requires; the "no vm 0" case below shows the failure
    // without it.
    m.per_vm[vm_uid_t{0}].events = std::move(events);
    return m;
}

known_cpu_t cpu_row(std::string counter_set, std::string display, std::vector<known_cpu_event_t> events) {
    known_cpu_t row;
    row.counter_set_name = std::move(counter_set);
    row.display_name = std::move(display);
    // Copies the name from the row, so row.display_name must already be set; otherwise the event
    // table's name would stay empty.
    row.event_table.display_name = row.display_name;
    row.event_table.events = std::move(events);
    return row;
}

known_cpu_event_t pmu_event(std::string category, std::string name, std::optional<std::uint64_t> code) {
    known_cpu_event_t e;
    e.category = std::move(category);
    e.name = std::move(name);
    e.event_code = code;
    return e;
}

const known_cpu_catalog_t& test_cpus() {
    // Code 3 appears twice under CPU_A and once under CPU_B, so tests can tell that the first
    // match within a CPU is used and that names are looked up for each CPU. The entry without a
    // code comes first, so a lookup has to pass over it.
    static const known_cpu_catalog_t catalog({
        cpu_row("CPU_A", "Cpu A",
                {pmu_event("Misc", "Uncoded", std::nullopt), pmu_event("Cache", "L1D refill", 3),
                 pmu_event("Cache", "Second with code 3", 3), pmu_event("Core", "Cycles", 0x11)}),
        cpu_row("CPU_B", "Cpu B", {pmu_event("Memory", "Refill", 3)}),
    });
    return catalog;
}

// Runs f and returns the message of the expected exception. The out_of_range prefix keeps a failed
// lookup apart from a failed assertion. Other exception types pass through and fail the test.
// Messages are compared exactly, so rewording an asserted condition in the builder changes the
// expected strings.
template <typename F>
std::string failure_text(F&& f) {
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    }
    return "<no failure>";
}

std::optional<raw_profile_metadata_t> build(const counters_t& counters, token_file_t& file,
                                            const cancellation_predicate_t* cancel = nullptr) {
    // A predicate that is not set stands in when the test passes none, so that build() runs to the
    // end.
    static const cancellation_predicate_t never;
    return build_raw_profile_metadata(counters, cancel != nullptr ? *cancel : never, file.list(), test_cpus());
}

TEST(raw_profile_metadata, empty_list_gives_empty_metadata) {
    counters_t counters;
    // A registered metric must not produce a column by itself; columns come from tokens.
    counters.metrics.push_back(metric("T", "N", "CPU_A_cnt0", {{3, event(5)}}));
    token_file_t file;
    const auto result = build(counters, file);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->images.empty() && result->bare_symbol_uids.empty() && result->kernel_symbols.empty() &&
                result->image_symbols.empty() && result->jit_symbols.empty() && result->column_groups.empty());
}

TEST(raw_profile_metadata, symbol_and_image_tokens) {
    counters_t counters;
    token_file_t file;
    // The repeats are deliberate, and each kind treats them differently: kind 0 collapses them in
    // a set, kind 2 keeps both entries, and kind 7 keeps the first image for uid 7. Kind 6 carries
    // uid, symbol and order key, while kind 8 adds a parent and an inlined subroutine.
    file.add(0, token_bytes_t().u(11))
        .add(0, token_bytes_t().u(11))
        .add(1, token_bytes_t().u(12).u(0).text("mod").text("sym").u(0xffff000010000000ULL).u(99))  // trailing byte
        .add(1, token_bytes_t().u(13).u(0).text("").text("kernel_fn").u(5))
        .add(2, token_bytes_t().u(14).u(12).u(7).u(21).u(22))
        .add(2, token_bytes_t().u(14).u(12).u(7).u(21).u(22))
        .add(7, token_bytes_t().u(7).text("/lib/libx.so").text("").u(0xABCDEF))
        .add(7, token_bytes_t().u(7).text("/other").text("entry").u(1))
        .add(7, token_bytes_t().u(2).text("<jitted-code>").text("").u(0))
        .add(6, token_bytes_t().u(15).u(31).u(1000))
        .add(8, token_bytes_t().u(16).u(15).u(32).u(33).u(2000));
    const auto result = build(counters, file);
    ASSERT_TRUE(result.has_value());

    EXPECT_EQ(result->bare_symbol_uids, (std::unordered_set<global_symbol_uid_t>{global_symbol_uid_t{11}}));
    // The extra field after the first kernel token's order key must be ignored. The second token
    // still decodes because it is found by its own offset, not by where the previous read stopped.
    ASSERT_EQ(result->kernel_symbols.size(), 2U);
    EXPECT_EQ(result->kernel_symbols[0].uid, global_symbol_uid_t{12});
    EXPECT_EQ(result->kernel_symbols[0].module_name, "mod");
    EXPECT_EQ(result->kernel_symbols[0].symbol_name, "sym");
    EXPECT_EQ(result->kernel_symbols[0].order_key, 0xffff000010000000ULL);
    EXPECT_EQ(result->kernel_symbols[1].module_name, "");
    EXPECT_EQ(result->kernel_symbols[1].symbol_name, "kernel_fn");

    // Two equal tokens give two entries; the checks use the second, which shows that it was
    // decoded in full.
    ASSERT_EQ(result->image_symbols.size(), 2U);
    const raw_image_symbol_t& s = result->image_symbols[1];
    EXPECT_EQ(s.uid, global_symbol_uid_t{14});
    EXPECT_EQ(s.parent_uid, global_symbol_uid_t{12});
    EXPECT_EQ(s.image_uid, 7U);
    EXPECT_EQ(s.symbol_uid, 21U);
    EXPECT_EQ(s.inlined_subroutine_uid, 22U);

    ASSERT_EQ(result->images.size(), 2U);
    // The later token for uid 7 says "/other" and "entry", so these values prove that the first
    // one was kept.
    EXPECT_EQ(result->images.at(7).image_name, "/lib/libx.so");
    EXPECT_EQ(result->images.at(7).entry_name, "");
    EXPECT_EQ(result->images.at(7).image_identity, 0xABCDEFU);
    // The token used uid 2, and the map holds just 7 and 2, so this lookup also ties the constant
    // to 2.
    EXPECT_EQ(result->images.at(jit_code_image_uid).image_name, "<jitted-code>");

    ASSERT_EQ(result->jit_symbols.size(), 2U);
    EXPECT_EQ(result->jit_symbols[0].uid, global_symbol_uid_t{15});
    // A kind 6 token has no field for the parent or the inlined subroutine, so the builder must
    // fill in unknown and 0.
    EXPECT_EQ(result->jit_symbols[0].parent_uid, global_symbol_uid_t::unknown);
    EXPECT_EQ(result->jit_symbols[0].symbol_uid, 31U);
    EXPECT_EQ(result->jit_symbols[0].inlined_subroutine_uid, 0U);
    EXPECT_EQ(result->jit_symbols[0].order_key, 1000U);
    EXPECT_EQ(result->jit_symbols[1].parent_uid, global_symbol_uid_t{15});
    EXPECT_EQ(result->jit_symbols[1].symbol_uid, 32U);
    EXPECT_EQ(result->jit_symbols[1].inlined_subroutine_uid, 33U);
    EXPECT_EQ(result->jit_symbols[1].order_key, 2000U);
}

TEST(raw_profile_metadata, announced_sample_count_and_counter_columns) {
    counters_t counters;
    token_file_t file;
    // Kind 3 holds group uid, column uid, three texts, type, colour and three flags. Kind 5 has a
    // CPU name, category, counter name and description as texts, and two more integers at the end.
    // Kind 4 with event key 0 asks for the sample count column, which works here although no
    // metrics are registered.
    file.add(3, token_bytes_t().u(1).u(100).text("Metrics").text("IPC").text("Instructions per cycle").u(0).u(5)
                    .flag(true).flag(false).flag(false))
        .add(3, token_bytes_t().u(1).u(101).text("Raw").text("Hidden").text("").u(2).u(5).flag(true).flag(false)
                    .flag(true))
        .add(4, token_bytes_t().u(1).u(102).i(0))
        .add(4, token_bytes_t().u(2).u(102).i(0))
        .add(5, token_bytes_t().u(1).u(103).text("Cpu A").text(" Cache ").text("L1D").text("desc").u(1).u(9)
                    .flag(true).flag(false).flag(false).u(0x410fd080).u(0))
        .add(5, token_bytes_t().u(1).u(104).text("").text("Category").text(" \t").text("").u(0).u(9).flag(false)
                    .flag(false).flag(true).u(0).u(3))
        .add(5, token_bytes_t().u(1).u(105).text("").text("  ").text("\xC3\x89nergie").text("").u(6).u(9)
                    .flag(true).flag(true).flag(false).u(0).u(0));
    const auto result = build(counters, file);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->column_groups.size(), 2U);
    const raw_profile_column_group_t& g = result->column_groups.at(1);

    const column_properties_t& ipc = g.columns.at(backtrace_column_uid_t{100});
    EXPECT_EQ(ipc.group_name, "Metrics");
    EXPECT_EQ(ipc.title, "IPC");
    EXPECT_EQ(ipc.description, "Instructions per cycle");
    EXPECT_TRUE(ipc.cpu_name.empty());
    EXPECT_EQ(ipc.hierarchy_group_tag, column_hierarchy_group_tag_t::plain);
    EXPECT_EQ(ipc.colour_preference, column_colour_preference_t{5});
    EXPECT_TRUE(ipc.counts_for_row_filter);

    const column_properties_t& hidden = g.columns.at(backtrace_column_uid_t{101});
    EXPECT_EQ(hidden.type, column_type_t::mpki);
    // Column 101 differs from 100 in its third flag, which puts it among the raw counters and
    // takes it out of the row filter.
    EXPECT_EQ(hidden.hierarchy_group_tag, column_hierarchy_group_tag_t::raw_counters);
    EXPECT_FALSE(hidden.counts_for_row_filter);

    EXPECT_EQ(g.metric_sample_counter_uid, backtrace_column_uid_t{102});
    // Column uids are separate for each group, so groups 1 and 2 can both use 102. A second sample
    // counter within one group is an error, as token_failures checks.
    EXPECT_EQ(result->column_groups.at(2).metric_sample_counter_uid, backtrace_column_uid_t{102});
    const column_properties_t& samples = g.columns.at(backtrace_column_uid_t{102});
    EXPECT_EQ(samples.group_name, "Metrics");
    EXPECT_EQ(samples.title, "Sample Count");
    EXPECT_EQ(samples.description, "The number of samples collected for this function");
    EXPECT_EQ(samples.type, column_type_t::sample_counter);
    EXPECT_EQ(samples.colour_preference, column_colour_preference_t{1});
    EXPECT_TRUE(samples.counts_for_row_filter);
    EXPECT_TRUE(samples.compatible_with_code_views);

    const column_properties_t& cache = g.columns.at(backtrace_column_uid_t{103});
    EXPECT_EQ(cache.cpu_name, "Cpu A");
    EXPECT_EQ(cache.group_name, "");
    EXPECT_EQ(cache.title, " Cache : L1D");  // category bytes kept as they are
    EXPECT_EQ(cache.description, "desc");
    EXPECT_EQ(cache.type, column_type_t::percent);
    EXPECT_TRUE(cache.counts_for_row_filter);

    const column_properties_t& category = g.columns.at(backtrace_column_uid_t{104});
    // The counter name is only a space and a tab, so the category alone forms the title, with no
    // ": " after it. Column 105 is the reverse: its category is blank and the name stands alone.
    EXPECT_EQ(category.title, "Category");
    EXPECT_EQ(category.hierarchy_group_tag, column_hierarchy_group_tag_t::raw_counters);

    const column_properties_t& energy = g.columns.at(backtrace_column_uid_t{105});
    EXPECT_EQ(energy.title, "\xC3\x89nergie");  // a name in non-ASCII letters is not blank
    EXPECT_EQ(energy.type, column_type_t::sample_counter);
    EXPECT_TRUE(energy.compatible_with_code_views);
}

TEST(raw_profile_metadata, raw_event_columns_from_the_metrics) {
    counters_t counters;
    // Event key 5 = code 3 on two CPUs' metrics; key 6 = code 0x11 on one
    // metric of an unknown CPU; key 7 = a return counter.
    counters.metrics.push_back(metric("Cache", "Hit rate", "CPU_A_cnt0",
                                      {{3, event(5)}, {0x11, event(6, metric_event_type_t::cycle_counter)}}));
    counters.metrics.push_back(metric("Memory", "Bandwidth", "CPU_B_cnt1", {{3, event(5)}}));
    counters.metrics.push_back(metric("T", "N", "Mystery_cnt0", {{17, event(8)}}));
    counters.metrics.push_back(
        metric("Calls", "Returns", "Calveth-Zed_cnt0", {{0x21, event(7, metric_event_type_t::return_counter)}}));
    token_file_t file;
    // The tokens name event keys 5, 6, 8 and 7, and each title must be found by going from key to
    // code, then from code and CPU to a catalog entry.
    file.add(4, token_bytes_t().u(1).u(200).i(5))
        .add(4, token_bytes_t().u(1).u(201).i(6))
        .add(4, token_bytes_t().u(1).u(202).i(8))
        .add(4, token_bytes_t().u(1).u(203).i(7));
    const auto result = build(counters, file);
    ASSERT_TRUE(result.has_value());
    const raw_profile_column_group_t& g = result->column_groups.at(1);

    const column_properties_t& shared = g.columns.at(backtrace_column_uid_t{200});
    // Key 5 has code 3 on both CPUs, so the two names are joined with " / ". For CPU_A the first
    // entry with code 3 is used, not "Second with code 3".
    EXPECT_EQ(shared.title, "Cache: L1D refill / Memory: Refill");
    EXPECT_EQ(shared.description,
              "Total count for PMU event 0x3, which is events \"Cache: L1D refill\" and \"Memory: Refill\". This "
              "event is used as part of the \"Cache: Hit rate\" and \"Memory: Bandwidth\" metrics. This event is "
              "associated with the \"Cpu A\" and \"Cpu B\" cpus.");
    // With two CPUs there is no single name to show, so the field stays empty and the description
    // lists both instead.
    EXPECT_EQ(shared.cpu_name, "");
    EXPECT_EQ(shared.group_name, "Raw Counters");
    EXPECT_EQ(shared.type, column_type_t::number);
    EXPECT_EQ(shared.hierarchy_group_tag, column_hierarchy_group_tag_t::raw_counters);
    EXPECT_EQ(shared.colour_preference, column_colour_preference_t{2});
    EXPECT_FALSE(shared.counts_for_row_filter);
    EXPECT_FALSE(shared.compatible_with_code_views);

    const column_properties_t& cycles = g.columns.at(backtrace_column_uid_t{201});
    EXPECT_EQ(cycles.title, "Core: Cycles");
    EXPECT_EQ(cycles.cpu_name, "Cpu A");
    // With one CPU the name goes into cpu_name, and the closing sentence about associated cpus is
    // left out.
    EXPECT_EQ(cycles.description,
              "Total count for PMU event 0x11, which is event \"Core: Cycles\". This event is used as part of the "
              "\"Cache: Hit rate\" metric.");

    const column_properties_t& unknown = g.columns.at(backtrace_column_uid_t{202});
    // Code 17 is printed in hex as 0x11. CPU_A names that code "Cycles", but the name must not be
    // borrowed for a CPU that is not in the catalog.
    EXPECT_EQ(unknown.title, "Event 0x11");
    EXPECT_EQ(unknown.description,
              "Total count for PMU event 0x11. This event is used as part of the \"T: N\" metric.");
    EXPECT_EQ(unknown.cpu_name, "");

    const column_properties_t& returns = g.columns.at(backtrace_column_uid_t{203});
    EXPECT_EQ(returns.cpu_name, "Calveth-Zed");  // canonical name of a CPU the table lacks
    EXPECT_EQ(returns.title, "Event 0x21");

    EXPECT_EQ(g.event_columns.at(metric_event_mostek_key_t{5}), backtrace_column_uid_t{200});
    EXPECT_EQ(g.event_columns.size(), 4U);
    // Only the column whose event has the return_counter type belongs here, although all four are
    // in event_columns.
    EXPECT_EQ(g.return_counter_columns, (std::unordered_set<backtrace_column_uid_t>{backtrace_column_uid_t{203}}));
}

TEST(raw_profile_metadata, metric_registration_checks) {
    const struct {
        const char* name;
        std::vector<counters_t::metric_entry_t> metrics;
        std::string failure;
    } cases[] = {
        {"no vm 0",
         [] {
             auto m = metric("T", "N", "c", {});
             m.per_vm.clear();
             // Indexing creates an empty entry for vm 1, so per_vm is not empty and the failure
             // comes from the missing vm 0.
             m.per_vm[vm_uid_t{1}];
             return std::vector{m};
         }(),
         "out_of_range: invalid unordered_map<K, T> key"},
        {"normalization without cycles",
         {metric("T", "N", "c", {{3, event(5, metric_event_type_t::event, 9)}})},
         "cycles != vm.events.end()"},
        {"normalization key registered as a plain event",
         {metric("A", "1", "c", {{4, event(9)}}),
          metric("B", "2", "c",
                 {{3, event(5, metric_event_type_t::event, 9)}, {4, event(6, metric_event_type_t::cycle_counter)}})},
         "existing_type == event_type"},
        {"one key two codes", {metric("A", "1", "c", {{3, event(5)}}), metric("B", "2", "c", {{4, event(5)}})},
         "existing_code == event_code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        counters_t counters;
        counters.metrics = c.metrics;
        // The token list is empty, so these failures must come from registering the metrics,
        // whether or not a column ever uses them.
        token_file_t file;
        EXPECT_EQ(failure_text([&] { (void)build(counters, file); }), c.failure);
    }

    // Shared keys with the same code and type are fine; the normalization
    // key becomes a cycle counter with the cycle event's code.
    counters_t counters;
    counters.metrics.push_back(metric("A", "1", "CPU_A_cnt0",
                                      {{3, event(5, metric_event_type_t::event, 9)},
                                       {0x11, event(6, metric_event_type_t::cycle_counter)}}));
    counters.metrics.push_back(metric("B", "2", "CPU_A_cnt0", {{3, event(5)}}));
    token_file_t file;
    // Key 9 appears only as a normalization key. It resolves through the cycle counter with code
    // 0x11, which CPU_A names "Core: Cycles".
    file.add(4, token_bytes_t().u(1).u(300).i(9));
    const auto result = build(counters, file);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->column_groups.at(1).columns.at(backtrace_column_uid_t{300}).title, "Core: Cycles");
}

TEST(raw_profile_metadata, token_failures) {
    counters_t counters;
    counters.metrics.push_back(metric("T", "N", "c", {{3, event(5)}}));
    const auto run = [&](auto fill) {
        token_file_t file;
        // Filling happens outside failure_text(), so an exception raised while the input is
        // prepared is not mistaken for the expected failure.
        fill(file);
        return failure_text([&] { (void)build(counters, file); });
    };
    // Kinds 9 and -1 lie just outside the range 0 to 8 used by the other tests.
    EXPECT_EQ(run([](token_file_t& f) { f.add(9, token_bytes_t().u(1)); }), "Unexpected metadata token");
    EXPECT_EQ(run([](token_file_t& f) { f.add(-1, token_bytes_t().u(1)); }), "Unexpected metadata token");
    EXPECT_EQ(run([](token_file_t& f) {
                  f.add(4, token_bytes_t().u(1).u(1).i(0)).add(4, token_bytes_t().u(1).u(2).i(0));
              }),
              "info.metric_sample_counter_uid == profile::backtrace_column_uid_t::invalid");
    // The metrics register only key 5, so 77 cannot be resolved.
    EXPECT_EQ(run([](token_file_t& f) { f.add(4, token_bytes_t().u(1).u(1).i(77)); }),
              "out_of_range: invalid unordered_map<K, T> key");
    // The column uids differ, so the clash is on event key 5, which may have one column in a
    // group.
    EXPECT_EQ(run([](token_file_t& f) {
                  f.add(4, token_bytes_t().u(1).u(1).i(5)).add(4, token_bytes_t().u(1).u(2).i(5));
              }),
              "inserted");
    // Here column uid 1 is taken twice, by tokens of different kinds, so they must share one set
    // of uids within the group.
    EXPECT_EQ(run([](token_file_t& f) {
                  f.add(3, token_bytes_t().u(1).u(1).text("").text("a").text("").u(0).u(0).flag(0).flag(0).flag(0))
                      .add(4, token_bytes_t().u(1).u(1).i(5));
              }),
              "inserted");
    // With both category and counter name blank there is nothing to build a title from, unlike
    // columns 104 and 105 above, where one of them is enough.
    EXPECT_EQ(run([](token_file_t& f) {
                  f.add(5, token_bytes_t().u(1).u(1).text("").text(" ").text("\t").text("").u(0).u(0).flag(0)
                               .flag(0).flag(0).u(0).u(0));
              }),
              "!is_blank(counter_name)");
    // A flag beyond the end, a truncated integer, an over-long one.
    EXPECT_EQ(run([](token_file_t& f) {
                  f.add(3, token_bytes_t().u(1).u(1).text("").text("a").text("").u(0).u(0).flag(0).flag(0));
              }),
              "failed to unpack value; chunk too short");
    // 300 does not fit in one byte, so a recorded length of 1 cuts the integer off even though its
    // remaining bytes are in the file.
    EXPECT_EQ(run([](token_file_t& f) { f.add_with_length(0, token_bytes_t().u(300), 1); }),
              "failed to unpack value; chunk too short");
    EXPECT_EQ(run([](token_file_t& f) {
                  token_bytes_t t;
                  // The expected message is about the encoding and not a short chunk, so the
                  // integer must be rejected for its own length before the bytes run out.
                  t.bytes.assign(11, 0x80);
                  f.add(0, t);
              }),
              "failed to unpack value; invalid encoding");
    // A text whose length runs past the token takes what is left; the next
    // field then runs out.
    EXPECT_EQ(run([](token_file_t& f) {
                  token_bytes_t t;
                  // The module name claims a billion bytes but has one, so it becomes "x" and the
                  // length of the symbol name is the read that fails.
                  t.u(12).u(0).u(1000000000).bytes.push_back('x');
                  f.add(1, t);
              }),
              "failed to unpack value; chunk too short");
    // A token range outside the page file.
    EXPECT_EQ(run([](token_file_t& f) { f.add_with_length(0, token_bytes_t().u(1), 1 << 20); }),
              "(offset + length) <= file_mapping.size()");
}

TEST(raw_profile_metadata, an_over_long_text_takes_only_the_token_bytes) {
    counters_t counters;
    token_file_t file;
    token_bytes_t t;
    // Image uid 7 is followed by a name length of 2 to the power 40, with two bytes behind it.
    t.u(7).u(1ULL << 40).bytes.push_back('a');
    t.bytes.push_back('b');
    file.add_with_length(7, t, t.bytes.size());
    // The image name would be "ab" plus bytes beyond the token; the token
    // ends after "ab", so the name is "ab" and the entry name runs out.
    EXPECT_EQ(failure_text([&] { (void)build(counters, file); }), "failed to unpack value; chunk too short");
}

TEST(raw_profile_metadata, cancellation_is_read_before_each_token) {
    counters_t counters;
    cancellation_predicate_t cancel;
    // Set before any build, so each block below differs only in its tokens.
    cancel.set();
    {
        token_file_t file;
        file.add(0, token_bytes_t().u(1));
        EXPECT_FALSE(build(counters, file, &cancel).has_value());
    }
    {
        token_file_t file;
        // With no tokens the loop has no point at which to read the predicate, so a set predicate
        // still gives a complete, empty result.
        const auto result = build(counters, file, &cancel);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->bare_symbol_uids.empty());
    }
    {
        // A bad token after the point of cancellation is never read.
        token_file_t file;
        file.add(9, token_bytes_t().u(1));
        // Kind 9 would throw if it were examined; an empty optional shows that the predicate is
        // read before the kind.
        EXPECT_FALSE(build(counters, file, &cancel).has_value());
    }
}

}  // namespace
}  // namespace corlith::analysis::report
