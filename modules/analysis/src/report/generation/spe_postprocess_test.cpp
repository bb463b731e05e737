// The SPE report pass over capture databases written with the database
// writer: the record codec of both sides, the per-thread task (symbols,
// order, progress, cancellation, failures) and the pass over machines.

#include "analysis/report/generation/spe_postprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analysis/report/generation/spe_raw_counters.h"
#include "analysis/report/raw_profile_metadata.h"
#include "core/assertion.h"
#include "core/executors/simple_thread_executor.h"
#include "db/read/db_merged_l1_reader.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/analysis/src/backtrace_postprocess/report_records_test_support.h"
#include "modules/analysis/src/profile/profile_test_support.h"
#include "modules/analysis/src/profile/sample_mapping_fixture.h"
#include "modules/analysis/src/report/generation/spe_db_sample_test_support.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::profile {
namespace {

using report::spe_report_sample_t;
using test::encode_spe_db_sample;

// Returns the text of the exception `f` throws, or the fixed text "no failure" when it returns
// normally. That fallback contains none of the failure texts the tests look for, so a call that
// wrongly succeeds fails the `mentions` check. An exception not derived from std::exception passes
// through to the test.
template <typename F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

bool mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The baseline that the codec tests and the capture fixture both start from. Several tests repeat
// its values literally (top byte 0xA0, counter 0 with value 40, valid parts 7, time 1234), so a
// change here has to be carried over to them. The counters are listed in index order, and both
// optional values are set.
spe_db_sample_t full_sample() {
    spe_db_sample_t s;
    s.core = 3;
    s.sample_address = 0x104;
    s.executable_path_id = 7;
    s.pc_top_byte = 0xA0;
    s.counters = {{0, 40}, {1, 10}, {2, 5}};
    s.events = 0x12;
    s.data_source = 0x3;
    s.operation_class = 1;
    s.operation_subclass = 0;
    s.valid_parts = 7;
    s.time_since_previous_sample = 1234;
    s.extra_value = -99;
    return s;
}

/// The report record of `sample` at `location`, written into exactly its
/// bound.
std::vector<std::uint8_t> write_bounded(const spe_db_sample_t& sample, const spe_sample_location_t& location) {
    // The buffer is as large as the bound and no larger, so a bound that is too small for its
    // sample surfaces as a thrown short write in whichever test calls this.
    std::vector<std::uint8_t> bytes(spe_sample_record_bound(
        sample.counters.size(), sample.time_since_previous_sample.has_value(), sample.extra_value.has_value()));
    // The writer returns the number of bytes it used. Trimming to it lets callers address the last
    // fields relative to `end()`.
    bytes.resize(write_spe_report_sample(bytes, sample, location));
    return bytes;
}

// ---------------------------------------------------------------------------
// Records

TEST(SpeRecords, TheBoundCoversEveryFieldAtItsLongest) {
    // The expected bound is 57 bytes plus 6 per counter plus 10 for each optional value present.
    // For three counters and both values that is 57 + 18 + 20 = 95.
    const struct {
        std::size_t counters;
        bool time;
        bool extra;
        std::size_t bound;
    } cases[] = {{0, false, false, 57}, {1, false, false, 63}, {0, true, false, 67},
                 {0, false, true, 67},  {3, true, true, 95},   {255, true, true, 57 + 6 * 255 + 20}};
    for (const auto& c : cases) {
        EXPECT_EQ(spe_sample_record_bound(c.counters, c.time, c.extra), c.bound);
    }
    // The longest record without counters or optional values fits its 57
    // bytes.
    spe_db_sample_t longest;
    // Integers take one byte per seven bits, so a full 32-bit value needs 5 bytes, a full 16-bit
    // value 3, and a value with bit 63 set 10.
    longest.core = std::numeric_limits<std::uint32_t>::max();
    longest.events = std::numeric_limits<std::int64_t>::min();
    longest.data_source = std::numeric_limits<std::uint16_t>::max();
    // 2^63 is the smallest unsigned value that needs a tenth byte, because nine groups of seven
    // bits cover only bits 0 to 62.
    constexpr std::uint64_t ten_bytes = std::uint64_t{1} << 63;
    const spe_sample_location_t far{static_cast<global_symbol_uid_t>(ten_bytes), ten_bytes, true};
    const auto bytes = write_bounded(longest, far);
    // 5 + 10 + 10 + 2 + 1 + 10 + 3 + 3 + 2 bytes.
    EXPECT_EQ(bytes.size(), 46U);
}

TEST(SpeRecords, OptionalFieldsArePresenceBytesEachFollowedByItsValue) {
    spe_db_sample_t sample = full_sample();
    // Values below 64 fit in one byte, so the tail of the record is four bytes that can be
    // compared literally.
    sample.time_since_previous_sample = 5;
    sample.extra_value = 6;
    const auto both = write_bounded(sample, {});
    ASSERT_GE(both.size(), 4U);
    EXPECT_EQ(std::vector<std::uint8_t>(both.end() - 4, both.end()), (std::vector<std::uint8_t>{1, 5, 1, 6}));

    sample.time_since_previous_sample.reset();
    sample.extra_value.reset();
    const auto neither = write_bounded(sample, {});
    // Dropping the values removes one byte for each of 5 and 6. The presence bytes stay and become
    // 0, so the difference is 2 and not 4.
    ASSERT_EQ(neither.size(), both.size() - 2);
    EXPECT_EQ(std::vector<std::uint8_t>(neither.end() - 2, neither.end()), (std::vector<std::uint8_t>{0, 0}));
    // The field bits come right before the presence bytes.
    EXPECT_EQ(neither[neither.size() - 3], sample.valid_parts);
}

TEST(SpeRecords, RandomRecordsRoundTripThroughBothCodecs) {
    // The constant seed gives the same generator sequence in every run, so a failing round
    // reported by the trace can be reproduced.
    std::mt19937_64 random(121);
    // Values on both sides of the points where an encoding grows: 0x3F and 0x40 for a signed byte
    // of seven bits, 0x7F and 0x80 for an unsigned one, and the limits of 64 bits.
    const std::uint64_t extremes[] = {0, 1, 0x3F, 0x40, 0x7F, 0x80, 0xFFFF, 0x7FFFFFFFFFFFFFFFULL,
                                      0x8000000000000000ULL, ~std::uint64_t{0}};
    // About half of the picks are boundary values and the rest are random 64-bit numbers. Callers
    // cast the result down to the field's width, which keeps the low bits: 0xFFFF becomes 0xFF in
    // a byte field.
    const auto pick = [&]() -> std::uint64_t {
        return random() % 2 == 0 ? extremes[random() % std::size(extremes)] : random();
    };
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        spe_db_sample_t sample;
        sample.core = static_cast<std::uint32_t>(pick());
        sample.sample_address = static_cast<std::int64_t>(pick());
        sample.executable_path_id = static_cast<std::int64_t>(pick());
        sample.pc_top_byte = static_cast<std::uint8_t>(pick());
        // Round 0 forces 255 counters, the largest count the bound test covers. Later rounds draw
        // 0 to 255, so records without counters can occur too.
        const std::size_t counters = round == 0 ? 255 : random() % 256;
        std::vector<std::uint8_t> indices(256);
        for (std::size_t i = 0; i < indices.size(); ++i) {
            indices[i] = static_cast<std::uint8_t>(i);
        }
        // Taking a prefix of a shuffled list of all 256 indices yields distinct indices in random
        // order. Drawing them independently could repeat one, which the decoder refuses.
        std::shuffle(indices.begin(), indices.end(), random);
        std::vector<std::pair<std::uint8_t, std::uint32_t>> unsorted;
        for (std::size_t i = 0; i < counters; ++i) {
            // The encoder takes 32-bit counter values while the decoded sample holds 16-bit ones,
            // so the value is narrowed here to keep the comparison below exact.
            unsorted.emplace_back(indices[i], static_cast<std::uint16_t>(pick()));
        }
        sample.events = static_cast<std::int64_t>(pick());
        sample.data_source = static_cast<std::uint16_t>(pick());
        sample.operation_class = static_cast<std::uint8_t>(pick());
        sample.operation_subclass = static_cast<std::uint8_t>(pick());
        sample.valid_parts = static_cast<std::uint8_t>(pick());
        if (random() % 2 == 0) {
            sample.time_since_previous_sample = pick();
        }
        if (random() % 2 == 0) {
            sample.extra_value = static_cast<std::int64_t>(pick());
        }

        // The capture side: counters come back sorted by index.
        spe_db_sample_t decoded;
        // A leftover counter in the output shows that decoding replaces the old contents. If it
        // appended, the comparison with `sample` would fail.
        decoded.counters = {{9, 9}};
        // `sample.counters` is still empty at this point; the counters travel in the separate
        // `unsorted` argument. The sorted list is stored in `sample` only afterwards, to serve as
        // the expected value.
        decode_spe_db_sample(encode_spe_db_sample(sample, unsorted), decoded);
        std::vector<std::pair<std::uint8_t, std::uint16_t>> sorted;
        for (const auto& [index, value] : unsorted) {
            sorted.emplace_back(index, static_cast<std::uint16_t>(value));
        }
        std::sort(sorted.begin(), sorted.end());
        sample.counters = sorted;
        ASSERT_EQ(decoded, sample);

        // The report side, as the loading reads it.
        const spe_sample_location_t location{static_cast<global_symbol_uid_t>(pick()), pick(), random() % 2 == 0};
        // The report record is written from the decoded sample, not from the original, so the
        // checks below cover the whole way from capture bytes to report bytes.
        const auto bytes = write_bounded(decoded, location);
        spe_report_sample_t report;
        report::decode_spe_report_sample(bytes, report);
        EXPECT_EQ(report.core, sample.core);
        EXPECT_EQ(report.uid, static_cast<std::uint64_t>(location.uid));
        EXPECT_EQ(report.pos, location.pos);
        EXPECT_EQ(report.pc_top_byte, sample.pc_top_byte);
        EXPECT_EQ(report.kernel_address, location.kernel_address ? 1 : 0);
        // Equal sizes together with a successful lookup of every distinct index prove that both
        // sides hold the same counters. The size check alone would miss a wrong index, and the
        // lookups alone would miss an extra one.
        ASSERT_EQ(report.counters.size(), sample.counters.size());
        for (const auto& [index, value] : sample.counters) {
            EXPECT_EQ(report.counters.find(index), value);
        }
        EXPECT_EQ(report.events, static_cast<std::uint64_t>(sample.events));
        EXPECT_EQ(report.data_source, sample.data_source);
        EXPECT_EQ(report.operation_type.klass, sample.operation_class);
        EXPECT_EQ(report.operation_type.subclass, sample.operation_subclass);
        EXPECT_EQ(report.valid_parts, sample.valid_parts);
        EXPECT_EQ(report.time_since_previous_sample, sample.time_since_previous_sample);
        EXPECT_EQ(report.extra_value.has_value(), sample.extra_value.has_value());
        if (sample.extra_value) {
            // The report side holds this value as unsigned, so it is cast back before comparing. A
            // negative value such as -99 keeps its bits through both casts.
            EXPECT_EQ(static_cast<std::int64_t>(*report.extra_value), *sample.extra_value);
        }
    }
}

TEST(SpeRecords, DamagedCaptureRecordsAreRefused) {
    const spe_db_sample_t sample = full_sample();
    const auto whole = encode_spe_db_sample(sample);
    // The third argument is the counter count written into the record, independent of the pairs
    // supplied. Here the record announces 10^9 counters and carries none.
    std::vector<std::uint8_t> huge_count = encode_spe_db_sample(sample, {}, 1'000'000'000);
    // Sets the record to exactly 30 bytes, with any added bytes zero. The decoder has to stop
    // because the bytes run out, whatever count was announced.
    huge_count.resize(30, 0);
    std::vector<std::uint8_t> overlong(whole);
    // Each 0x80 byte says that another byte follows and adds no value bits. Ten such groups
    // already span 64 bits, so eleven cannot begin a valid integer. The core is hit because it is
    // the first field.
    overlong.insert(overlong.begin(), 11, 0x80);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // A part of the expected message, searched for within the text, so wording around it may
        // differ.
        const char* failure;
    } cases[] = {
        {"counter index twice", encode_spe_db_sample(sample, {{0, 1}, {1, 2}, {1, 3}}), "inserted"},
        {"count of 10^9 in 30 bytes", huge_count, "failed to unpack value; chunk too short"},
        {"negative count", encode_spe_db_sample(sample, {}, -1), "failed to unpack value; chunk too short"},
        {"count beyond the rest", encode_spe_db_sample(sample, {{0, 1}}, 40), "failed to unpack value; chunk too short"},
        {"cut inside the optional value", std::vector<std::uint8_t>(whole.begin(), whole.end() - 1),
         "failed to unpack value; chunk too short"},
        {"cut before the presence byte", std::vector<std::uint8_t>(whole.begin(), whole.end() - 4),
         "failed to unpack value; chunk too short"},
        {"empty", {}, "failed to unpack value; chunk too short"},
        {"over-long core", overlong, "failed to unpack value; invalid encoding"},
    };
    // Each case decodes into a fresh sample, so nothing left from one failed decode can influence
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spe_db_sample_t out;
        EXPECT_TRUE(mentions(failure_of([&] { decode_spe_db_sample(c.bytes, out); }), c.failure));
    }
}

TEST(SpeRecords, ASpanShorterThanTheRecordIsAShortWrite) {
    const spe_db_sample_t sample = full_sample();
    const auto whole = write_bounded(sample, {});
    // One byte less than the record needs is enough: the writer must throw and not return a
    // truncated record.
    std::vector<std::uint8_t> out(whole.size() - 1);
    EXPECT_TRUE(mentions(failure_of([&] { (void)write_spe_report_sample(out, sample, {}); }),
                         "unexpected short write"));
}

// ---------------------------------------------------------------------------
// The task and the pass

using capture_root_t =
    corlith::db::write::db_root_base_t<std::uint64_t, corlith::db::write::single_threaded_writer_strategy_t>;
using capture_reader_t = corlith::db::read::db_root_base_t<std::uint64_t>;

// Keeps the `begin_step` calls in order of arrival and ignores the finer progress updates. The
// vector has no lock, so the record is dependable only while these calls do not overlap.
class recording_progress_t final : public progress_monitor_t<backtrace_postprocess_step_t> {
public:
    void begin_step(backtrace_postprocess_step_t step, std::uint64_t done, std::uint64_t total) override {
        steps.push_back({static_cast<int>(step), done, total});
    }
    void update_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
    struct step_t {
        // Held as a plain integer so that the tests can compare a whole step with literals such as
        // {1, 2, 2}.
        int step;
        std::uint64_t done;
        std::uint64_t total;
        friend bool operator==(const step_t&, const step_t&) = default;
    };
    std::vector<step_t> steps;
};

/// One capture record: its key and bytes.
struct capture_record_t {
    // Timestamp and sequence together form the key: records are ordered by time first, and the
    // sequence decides between equal times.
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> bytes;
};
/// Index blocks of records.
using blocks_t = std::vector<std::vector<capture_record_t>>;
/// vm -> thread -> blocks (a thread with no blocks gets an empty stream).
using capture_t = std::map<std::uint64_t, std::map<std::uint64_t, blocks_t>>;

/// One report record read back with its key.
struct report_row_t {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    spe_report_sample_t sample;
};

// A test calls `write_capture`, then `run`, then reads the result through `rows` or `profile`.
// `run` dereferences the capture reader, so it cannot come first. Progress, cancellation and the
// recorded monitors belong to the fixture and carry over when one test runs the pass more than
// once.
class SpePass : public test::sample_mapping_fixture_t {
protected:
    // Builds a record from `full_sample` with its own key, address and path. A null path is stored
    // as id -1. Tests give records different cores to recognize them after the report has
    // reordered them.
    capture_record_t record(std::int64_t time, std::uint64_t sequence, std::int64_t address,
                            const executable_path_t* path, std::uint32_t core = 1) {
        spe_db_sample_t s = full_sample();
        s.core = core;
        s.sample_address = address;
        s.executable_path_id = path == nullptr ? -1 : static_cast<std::int64_t>(path->id);
        return {time, sequence, encode_spe_db_sample(s)};
    }

    void write_capture(const capture_t& machines, bool with_directory = true) {
        {
            // The writer lives in its own scope, so it is closed and destroyed before the reader
            // opens the same two files below.
            auto root = capture_root_t::create(flags, corlith::db::testing::open_sink(dir_.path() / "c-index.db"),
                                               corlith::db::testing::open_sink(dir_.path() / "c-data.db"));
            if (with_directory) {
                // The directory is added even when there are no machines, which gives a capture
                // with an empty SPE directory. `run` looks it up by the same key, 13.
                const auto spe = root->add_directory(std::uint64_t{13});
                for (const auto& [vm_key, threads] : machines) {
                    const auto vm_dir = spe.add_directory(vm_key);
                    for (const auto& [thread_key, blocks] : threads) {
                        // The stream is opened before looking at the blocks, so a thread without
                        // blocks still leaves a stream behind, one that holds no records.
                        auto stream = vm_dir.open_stream(thread_key);
                        for (const auto& block : blocks) {
                            for (const auto& r : block) {
                                (void)stream->write_record(r.timestamp, r.sequence, {}, r.bytes);
                            }
                            // Flushing ends the current index block. Records within a block are
                            // written in the order given, while the key ranges of different blocks
                            // may overlap, which is how the tests make the pass merge them.
                            stream->flush_index();
                        }
                        stream->close();
                    }
                }
            }
            root->close();
        }
        capture = std::make_unique<capture_reader_t>(
            capture_reader_t::open(flags, dir_.path() / "c-index.db", dir_.path() / "c-data.db"));
    }

    // Runs the pass once over the current capture into a newly created report and returns its
    // result, which is false after cancellation. Failures are rethrown. Tests that depend on which
    // thread is handled first pass one worker.
    bool run(bool all_symbols = false, std::size_t workers = 2) {
        report = report_db::create_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
        const auto spe_dir = report->add_directory(report_db::report_root_type_key_t::spe);
        // The source refers to the data of the `capture` member, which therefore has to stay in
        // place until the pass returns. If the capture has no top directory 13, the id 999 is
        // used.
        const spe_samples_source_t source{capture->tables(), *capture->data(),
                                          capture->find_top_directory(13).value_or(999)};
        const std::vector<const images::function_record_map_t*> images{app_image_.get()};
        backtrace_postprocess_services_t services{warnings_, const_map_, state_, *resolver, images};
        analysis_options_t options;
        options.vavuziz_all_symbols = all_symbols;
        simple_thread_executor_t executor(factory, workers);
        bool result = false;
        // The report is closed on the failing path as well, so a test can open it afterwards and
        // check which records were written before the failure.
        try {
            result = postprocess_spe(executor, spe_dir, path_records(), kernel_symbols, services, options, progress,
                                     cancellation, source);
        } catch (...) {
            report->close();
            report.reset();
            throw;
        }
        report->close();
        report.reset();
        return result;
    }

    void open_report() {
        reader = std::make_unique<report_db::report_db_reader_t>(
            report_db::open_report_database(dir_.path() / "index.db", dir_.path() / "data.db"));
    }

    /// The records of the report stream of (vm, thread); none when it has no
    /// stream.
    std::optional<std::vector<report_row_t>> rows(std::uint64_t vm_key, std::uint64_t thread_key) {
        // The reader is opened on first use and then kept. A test that runs the pass again has to
        // reset `reader` first, or it would go on reading through the one opened for the earlier
        // report.
        if (!reader) {
            open_report();
        }
        // The path is the SPE top directory, the group, the machine, then the thread. A missing
        // level at any point yields nullopt, which tests can tell apart from a stream that exists
        // but is empty.
        const auto spe = reader->find_top_directory(report_db::report_root_type_key_t::spe);
        if (!spe) {
            return std::nullopt;
        }
        const auto group = reader->find_directory(*spe, profiling_report_group::spe);
        if (!group) {
            return std::nullopt;
        }
        const auto machine = reader->find_directory(*group, vm_key);
        if (!machine) {
            return std::nullopt;
        }
        const auto stream = reader->find_stream(*machine, thread_key);
        if (!stream) {
            return std::nullopt;
        }
        std::vector<report_row_t> out;
        // Reads across all index blocks of the stream in merged key order, so the order of the
        // returned rows is the order a report reader sees.
        for (corlith::db::read::db_merged_l1_reader_t it(*reader->data(), reader->l0_entries(*stream)); it.valid();
             it.advance()) {
            report_row_t row{it.current().timestamp, it.current().sequence, {}};
            report::decode_spe_report_sample(reader->read(it.current().offset, it.current().size), row.sample);
            out.push_back(row);
        }
        return out;
    }

    report::raw_profile_metadata_t profile() {
        if (!reader) {
            open_report();
        }
        // Without an SPE directory the token list stays empty and the metadata is built from
        // nothing, so callers see empty tables.
        const auto id = reader->find_top_directory(report_db::report_root_type_key_t::spe);
        report::profile_metadata_token_list_t list{reader->data(), {}};
        if (id) {
            for (const auto& item : reader->items(*id)) {
                list.tokens.push_back({static_cast<std::int64_t>(item.value), item.chunk.offset, item.chunk.size});
            }
        }
        // A separate predicate that is never set. The fixture's `cancellation` may still be set
        // from the run under test and must not stop this reading.
        cancellation_predicate_t cancel;
        db::read::db_counters_metadata_t counters;
        auto result = report::build_raw_profile_metadata(counters, cancel, list);
        EXPECT_TRUE(result);
        return result ? std::move(*result) : report::raw_profile_metadata_t{};
    }

    // Returns the first monitor with this label, or null when no task was created under it. The
    // record stays owned by the factory.
    const test::recording_factory_t::record_t* monitor_labelled(const std::string& label) const {
        for (const auto& record : factory.records) {
            if (record->label == label) {
                return record.get();
            }
        }
        return nullptr;
    }

    corlith::db::no_feature_flags_t flags{true};
    std::unique_ptr<capture_reader_t> capture;
    std::shared_ptr<report_db::report_db_writer_t> report;
    std::unique_ptr<report_db::report_db_reader_t> reader;
    cancellation_predicate_t cancellation;
    recording_progress_t progress;
    test::recording_factory_t factory;
};

TEST_F(SpePass, SamplesAreResolvedAndWrittenUnderGroupSpeInKeyOrder) {
    // Thread 11 in two index blocks whose keys interleave; two records of
    // one time are ordered by their sequence numbers.
    write_capture({{0,
                    {{11,
                      {{record(100, 0, 0x104, app_path, 1), record(300, 3, 0x110, app_path, 4)},
                       {record(200, 1, 0x204, app_path, 2), record(200, 2, kernel_base + 0x14, kernel_path, 3)}}},
                     {12, {{record(150, 0, 0x5000, anon, 9)}}}}}});
    EXPECT_TRUE(run());

    const auto main_thread = rows(0, 11);
    ASSERT_TRUE(main_thread);
    ASSERT_EQ(main_thread->size(), 4U);
    std::vector<std::uint32_t> cores;
    for (const auto& row : *main_thread) {
        cores.push_back(row.sample.core);
    }
    // Each record has its own core, so this list shows the order after merging: the first block
    // holds the keys (100, 0) and (300, 3), and both records of the second block fall between
    // them.
    EXPECT_EQ(cores, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ((*main_thread)[1].timestamp, 200);
    EXPECT_EQ((*main_thread)[1].sequence, 1U);
    EXPECT_EQ((*main_thread)[2].sequence, 2U);

    // main+4 and main+0x10 share main's uid; helper+4 has its own; the
    // kernel address is schedule+4, on the kernel side.
    const auto& m = (*main_thread)[0].sample;
    const auto& helper = (*main_thread)[1].sample;
    const auto& kernel = (*main_thread)[2].sample;
    EXPECT_NE(m.uid, 0U);
    EXPECT_EQ(m.pos, 4U);
    EXPECT_EQ(m.kernel_address, 0);
    EXPECT_EQ((*main_thread)[3].sample.uid, m.uid);
    EXPECT_EQ((*main_thread)[3].sample.pos, 0x10U);
    EXPECT_NE(helper.uid, m.uid);
    EXPECT_EQ(helper.pos, 4U);
    EXPECT_EQ(kernel.kernel_address, 1);
    EXPECT_EQ(kernel.pos, 4U);
    // The rest of the record is copied.
    EXPECT_EQ(m.pc_top_byte, 0xA0);
    EXPECT_EQ(m.counters.find(0), 40);
    EXPECT_EQ(m.valid_parts, 7);
    EXPECT_EQ(m.time_since_previous_sample, 1234U);

    const auto other = rows(0, 12);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->size(), 1U);
    // The address lies in an anonymous mapping, so no symbol is found. The sample is kept in the
    // report with uid 0 and not dropped.
    EXPECT_EQ((*other)[0].sample.uid, 0U);

    // Only what the samples met is described without --analyze-all-symbols:
    // main and helper of libapp.so, and the kernel symbol.
    const auto met = profile();
    EXPECT_EQ(met.images.count(app_uid), 1U);
    EXPECT_EQ(met.image_symbols.size(), 2U);
    EXPECT_EQ(met.kernel_symbols.size(), 1U);
    EXPECT_TRUE(met.column_groups.empty());

    // Guards the index `size() - 2` below, which would wrap around if fewer than two steps had
    // been recorded.
    ASSERT_GE(progress.steps.size(), 2U);
    EXPECT_EQ(progress.steps.back(), (recording_progress_t::step_t{2, 0, 0}));
    // Step 1 ends with both threads done, 2 of 2, and step 2 follows as the last one.
    EXPECT_EQ(progress.steps[progress.steps.size() - 2], (recording_progress_t::step_t{1, 2, 2}));
}

TEST_F(SpePass, AllSymbolsDescribesEveryFunctionAndInlinedSubroutine) {
    // Only one function is sampled, so the other three symbols counted below can come only from
    // the all-symbols option.
    write_capture({{0, {{11, {{record(100, 0, 0x104, app_path)}}}}}});
    EXPECT_TRUE(run(true));
    // main, its inlined subroutine 7, helper and tail.
    const auto all = profile();
    EXPECT_EQ(all.image_symbols.size(), 4U);
}

TEST_F(SpePass, ThreadLabelsAndAnEmptyStreamThatStillFinishes) {
    // The thread keys 0 and all ones get names in the task label. Other keys appear there as
    // numbers, as in "for 11".
    const std::uint64_t idle = 0;
    const std::uint64_t system_wide = ~std::uint64_t{0};
    write_capture({{0, {{idle, {{record(100, 0, 0x104, app_path)}}}, {system_wide, {}}}}});
    EXPECT_TRUE(run());

    const auto* idle_monitor = monitor_labelled("SPE report generation for idle");
    const auto* system_monitor = monitor_labelled("SPE report generation for system_wide");
    ASSERT_NE(idle_monitor, nullptr);
    ASSERT_NE(system_monitor, nullptr);
    // The empty stream gets no report stream, yet completes at 100 % and
    // counts as finished.
    EXPECT_FALSE(rows(0, system_wide));
    EXPECT_TRUE(system_monitor->completed);
    ASSERT_FALSE(system_monitor->percents.empty());
    EXPECT_EQ(system_monitor->percents.back(), 100);
    EXPECT_EQ(progress.steps[progress.steps.size() - 2], (recording_progress_t::step_t{1, 2, 2}));
    ASSERT_TRUE(rows(0, idle));
    EXPECT_EQ(rows(0, idle)->size(), 1U);
}

TEST_F(SpePass, CancellationStopsAfterTheRecordInProgressAndLaterMachinesAreNotRead) {
    write_capture({{0, {{11, {{record(100, 0, 0x104, app_path), record(200, 1, 0x108, app_path)}}}}},
                   {1, {{21, {{record(100, 0, 0x104, app_path)}}}}}});
    // Cancellation is set before the pass starts, yet one record is still expected: the task looks
    // at it only after writing a record. The single worker keeps machine 1 from starting alongside
    // machine 0.
    cancellation.set();
    EXPECT_FALSE(run(false, 1));
    // The first record was written; nothing more, and no thread finished.
    const auto first = rows(0, 11);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 1U);
    EXPECT_FALSE(rows(1, 21));
    const auto* monitor = monitor_labelled("SPE report generation for 11");
    ASSERT_NE(monitor, nullptr);
    // No monitor exists for thread 21, so its task was never created, which is stronger than a
    // task that started and wrote nothing.
    EXPECT_EQ(monitor_labelled("SPE report generation for 21"), nullptr);
    for (const auto& step : progress.steps) {
        EXPECT_EQ(step.done, 0U);
        EXPECT_NE(step.step, 2);
    }
    // No profile records either.
    EXPECT_TRUE(profile().image_symbols.empty());
}

TEST_F(SpePass, AMachineWithoutThreadStreamsMakesNoTask) {
    write_capture({{0, {}}, {1, {{21, {{record(100, 0, 0x104, app_path)}}}}}});
    EXPECT_TRUE(run());
    // One monitor in total: machine 0 has a directory but no streams, so the only task is the one
    // for thread 21.
    EXPECT_EQ(factory.records.size(), 1U);
    ASSERT_TRUE(rows(1, 21));
    // Progress is reported for machine 1 only.
    for (const auto& step : progress.steps) {
        if (step.step == 1) {
            EXPECT_EQ(step.total, 1U);
        }
    }
}

TEST_F(SpePass, ADuplicateCounterFailsTheTaskKeepsEarlierRecordsAndStopsTheOthers) {
    spe_db_sample_t bad = full_sample();
    bad.executable_path_id = static_cast<std::int64_t>(app_path->id);
    bad.sample_address = 0x104;
    // The explicit list replaces the counters of `bad` and names index 1 twice. Its key (300, 2)
    // sorts last in the thread, so two good records are written before decoding fails.
    capture_record_t duplicate{300, 2, encode_spe_db_sample(bad, {{1, 1}, {1, 2}})};
    write_capture({{0, {{11, {{record(100, 0, 0x104, app_path), record(200, 1, 0x108, app_path), duplicate}}}}},
                   {1, {{21, {{record(100, 0, 0x104, app_path)}}}}}});
    EXPECT_TRUE(mentions(failure_of([&] { (void)run(false, 1); }), "inserted"));
    // The failing task sets the shared cancellation, and that is what keeps machine 1 from being
    // processed.
    EXPECT_TRUE(cancellation.is_set());
    const auto kept = rows(0, 11);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 2U);
    EXPECT_FALSE(rows(1, 21));
}

TEST_F(SpePass, AnUnknownExecutablePathIdFailsWithTheCodecError) {
    write_capture({{0, {{11, {{record(100, 0, 0x104, nullptr)}}}}}});
    // -1 is "no path": resolved as an unmapped address.
    EXPECT_TRUE(run());
    spe_db_sample_t unknown = full_sample();
    // An id that the capture's path records do not contain. Unlike -1, it is an error and ends the
    // pass.
    unknown.executable_path_id = 999'999;
    write_capture({{0, {{11, {{capture_record_t{100, 0, encode_spe_db_sample(unknown)}}}}}}});
    EXPECT_TRUE(mentions(failure_of([&] { (void)run(); }), "provided id was not recognized"));
}

TEST_F(SpePass, WithoutSpeMachinesOnlyTheTablesAreWritten) {
    write_capture({}, true);
    EXPECT_TRUE(run(true));
    open_report();
    const auto spe = reader->find_top_directory(report_db::report_root_type_key_t::spe);
    ASSERT_TRUE(spe);
    // The group directory is created only when there are threads to report, while the symbol
    // tables are written into the SPE directory regardless.
    EXPECT_FALSE(reader->find_directory(*spe, profiling_report_group::spe));
    EXPECT_EQ(profile().image_symbols.size(), 4U);
}

TEST_F(SpePass, ResultsDoNotDependOnTheNumberOfWorkers) {
    capture_t machines;
    // Six threads are spread over two machines by parity: 100, 102 and 104 under machine 0, and
    // 101, 103 and 105 under machine 1.
    for (std::uint64_t t = 0; t < 6; ++t) {
        blocks_t blocks(3);
        for (std::int64_t i = 0; i < 60; ++i) {
            const std::int64_t address = (i % 3 == 0) ? 0x104 : (i % 3 == 1 ? 0x204 : 0x304);
            // Record i goes to block i % 3, so the times 1000, 1010 and 1020 land in three
            // different blocks and every block overlaps the others. The core is set to i and
            // identifies the record after the merge.
            blocks[static_cast<std::size_t>(i % 3)].push_back(
                record(1000 + 10 * i, static_cast<std::uint64_t>(i), address, app_path, static_cast<std::uint32_t>(i)));
        }
        machines[t % 2][100 + t] = blocks;
    }
    write_capture(machines);
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::pair<std::uint32_t, std::uint64_t>>> first;
    for (const std::size_t workers : {1U, 16U}) {
        SCOPED_TRACE(workers);
        // Drops the reader of the previous round before its files are written again. Otherwise
        // `rows` would reuse it and not open the new report.
        reader.reset();
        ASSERT_TRUE(run(false, workers));
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::pair<std::uint32_t, std::uint64_t>>> seen;
        for (std::uint64_t t = 0; t < 6; ++t) {
            const auto r = rows(t % 2, 100 + t);
            ASSERT_TRUE(r);
            auto& thread_rows = seen[std::make_pair(t % 2, 100 + t)];
            for (const auto& row : *r) {
                // Core and position are compared, in row order, so both a changed order and a
                // changed resolution would show. Uids are not part of the comparison.
                thread_rows.emplace_back(row.sample.core, row.sample.pos);
            }
            ASSERT_EQ(thread_rows.size(), 60U);
        }
        // The round with one worker provides the reference, and the round with 16 is compared with
        // it. `seen` holds six threads by now, so `first` is empty only in the first round.
        if (first.empty()) {
            first = seen;
        } else {
            EXPECT_EQ(seen, first);
        }
    }
}

}  // namespace
}  // namespace corlith::analysis::profile
