/*
 * Checks how a command line becomes an options_t, and how an options_t becomes the settings for an
 * analysis run. Most tests go through parse(), which calls parse_arguments with a recording log
 * sink in place and returns the outcome, the logged texts and the filled options together. Tables
 * of cases cover rejected input, time ranges and grouping keys, while single tests cover defaults,
 * flags, filters, paths and logging. The log sink and the minimum log level are shared state, so
 * scoped objects hold them for the length of a call or test. The two verbose tests call
 * parse_arguments themselves, because they look at that state while the scoped objects still
 * exist.
 */
#include "utils/options.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "core/logging/recording_log_sink.h"

namespace corlith {
namespace {

using logging::log_level_t;
namespace fs = std::filesystem;

// The three ways a call to parse_arguments can end: it returns true, returns false after logging
// an error, or throws argument_parse_error_t. Tests tell the last two apart because the message
// reaches the caller by a different route.
enum class outcome_t { parsed, failed, raised };

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as outcome_t. With it a failed comparison shows a word instead of a bare number.
void PrintTo(outcome_t outcome, std::ostream* out) {
    *out << (outcome == outcome_t::parsed ? "parsed" : outcome == outcome_t::failed ? "failed" : "raised");
}

// Everything a test may want to know about one parse, copied out of the sink before the sink goes
// away.
struct parse_result_t {
    outcome_t outcome;
    // Text of the exception. Stays empty unless outcome is raised.
    std::string raised;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<std::string> debug;
    // Filled in place by parse_arguments, so after a failure or an exception it holds whatever was
    // stored up to that point.
    options_t options;
};

/// Parses `arguments` with a recording sink and the default log level.
parse_result_t parse(const std::vector<std::string>& arguments) {
    logging::recording_log_sink_t sink;
    // Declared after sink, so it is destroyed first and the sink is still alive for as long as its
    // address is installed. Swapping the two lines would break that.
    logging::scoped_log_sink_t installed(&sink);
    // Starts each parse from the same level, whatever ran before. The option --verbose changes the
    // level during parsing, and without this guard that change could reach later tests.
    logging::scoped_minimum_level_t level(log_level_t::warn);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) {
        // These pointers borrow the characters of the strings in arguments. That is sound because
        // the caller's vector outlives the call and is not modified here.
        pointers.push_back(argument.c_str());
    }
    parse_result_t result{outcome_t::parsed, {}, {}, {}, {}, {}};
    try {
        // Only argument_parse_error_t is turned into an outcome. Any other exception leaves this
        // function and makes the test fail under GoogleTest.
        result.outcome = parse_arguments(pointers.data(), pointers.size(), result.options) ? outcome_t::parsed
                                                                                         : outcome_t::failed;
    } catch (const argument_parse_error_t& error) {
        result.outcome = outcome_t::raised;
        result.raised = error.what();
    }
    // Read after the try block, so that log texts are collected for a thrown error too. The
    // Rejections test depends on this when it checks that a raised error was not logged as well.
    result.errors = sink.texts(log_level_t::error);
    result.warnings = sink.texts(log_level_t::warn);
    result.debug = sink.texts(log_level_t::debug);
    return result;
}

// One command line that must be refused, with the way it is refused and the exact text.
struct rejection_case {
    // Becomes the last part of the test name, so it must be unique in its table and use only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> arguments;
    outcome_t outcome;
    // For raised this is the exception text, for failed it is the one logged error.
    std::string message;
};

// Prints the case name. Without this overload GoogleTest would fall back to dumping the raw bytes
// of the struct.
void PrintTo(const rejection_case& c, std::ostream* out) {
    *out << c.name;
}

// The fixture is empty because a case needs no state beyond its parameter.
class Rejections : public ::testing::TestWithParam<rejection_case> {};

TEST_P(Rejections, ReportTheirMessage) {
    const rejection_case& c = GetParam();
    const parse_result_t result = parse(c.arguments);
    // This has to be an ASSERT: the branch below picks where to look for the message from the
    // expected outcome, which makes sense only once the actual outcome is known to match.
    ASSERT_EQ(result.outcome, c.outcome);
    if (c.outcome == outcome_t::raised) {
        EXPECT_EQ(result.raised, c.message);
        // A thrown error must not be logged by the parser too, or a caller that prints the
        // exception would show it twice.
        EXPECT_TRUE(result.errors.empty());
    } else {
        // Comparing the whole vector also catches a second error logged after the first one.
        EXPECT_EQ(result.errors, std::vector<std::string>{c.message});
    }
}

// Short names that keep the rows of the table below readable.
const auto raised = outcome_t::raised;
const auto failed = outcome_t::failed;

// A bad value for an id filter (--pid, --tid, --core, --upid, --utid) raises; the other rows,
// including an id filter with no value at all, log and return false. The limits follow the stored
// type: 2147483648 is one past the signed 32-bit range of --pid and --tid, and 4294967296 is one
// past the unsigned 32-bit range of --core. Options also differ on a value that starts with a
// hyphen: --pid takes "-1" and calls it negative, while -j treats "-4" as a missing argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rejections,
    ::testing::Values(
        rejection_case{"duplicate_pid", {"--pid", "123", "--pid", "123"}, raised,
                       "duplicate --pid arguments for \"123\""},
        rejection_case{"conflicting_pid", {"--pid", "123", "--pid", "!123"}, raised,
                       "conflicting --pid arguments for \"123\""},
        rejection_case{"duplicate_inverted_tid", {"--tid", "!5", "--tid", "!5"}, raised,
                       "duplicate --tid arguments for \"5\""},
        rejection_case{"pid_bang_only", {"--pid", "!"}, raised, "--pid argument cannot be empty after ! removed"},
        rejection_case{"pid_empty", {"--pid", ""}, raised, "--pid argument cannot be empty"},
        rejection_case{"pid_inverted_regex", {"--pid", "!java.*"}, raised,
                       "--pid regular expression argument cannot be inverted"},
        rejection_case{"pid_too_big", {"--pid", "2147483648"}, raised, "--pid argument is too big"},
        rejection_case{"tid_too_big", {"--tid", "+2147483648"}, raised, "--tid argument is too big"},
        rejection_case{"core_too_big", {"--core", "4294967296"}, raised, "--core argument is too big"},
        rejection_case{"pid_negative", {"--pid", "-1"}, raised, "--pid argument cannot be negative"},
        rejection_case{"core_negative_inverted", {"--core", "!-3"}, raised, "--core argument cannot be negative"},
        rejection_case{"upid_not_number", {"--upid", "abc"}, raised, "--upid argument \"abc\" is not a valid number"},
        // Unique ids follow the signed number rule as well.
        rejection_case{"utid_beyond_signed_range", {"--utid", "9223372036854775808"}, raised,
                       "--utid argument \"9223372036854775808\" is not a valid number"},
        rejection_case{"utid_negative", {"--utid", "-4"}, raised, "--utid argument cannot be negative"},
        rejection_case{"upid_conflict", {"--upid", "7", "--upid", "!7"}, raised,
                       "conflicting --upid arguments for \"7\""},
        rejection_case{"upid_empty", {"--upid", ""}, raised, "--upid argument cannot be empty"},
        rejection_case{"group_by_unknown", {"--group-by", "core,cpu"}, failed, "Unknown group by expression: cpu"},
        rejection_case{"group_by_leading_comma", {"--group-by", ",core"}, failed, "Unknown group by expression: "},
        rejection_case{"group_by_two_trailing_commas", {"--group-by", "core,,"}, failed,
                       "Unknown group by expression: "},
        rejection_case{"group_by_case_sensitive", {"--group-by", "Thread"}, failed,
                       "Unknown group by expression: Thread"},
        rejection_case{"group_by_then_bottom_up", {"--group-by", "thread", "--bottom-up"}, failed,
                       "Specifying both --group-by and --bottom-up is not supported"},
        rejection_case{"bottom_up_then_group_by", {"--bottom-up", "--group-by", "thread"}, failed,
                       "Specifying both --group-by and --bottom-up is not supported"},
        rejection_case{"output_missing_at_end", {"capture", "-o"}, failed, "Missing argument to -o"},
        rejection_case{"output_followed_by_option", {"-o", "--verbose"}, failed, "Missing argument to -o"},
        rejection_case{"long_output_missing", {"--output"}, failed, "Missing argument to --output"},
        rejection_case{"threads_missing", {"-j", "-4"}, failed, "Missing argument to -j"},
        rejection_case{"threads_not_a_number", {"--num-threads", "4x"}, failed, "Invalid number 4x"},
        rejection_case{"threads_too_big", {"-j", "18446744073709551616"}, failed,
                       "Invalid number 18446744073709551616"},
        rejection_case{"list_images_missing", {"--output-list-images"}, failed,
                       "Missing argument to --output-list-images"},
        rejection_case{"pid_missing", {"--pid"}, failed, "Missing argument to --pid"},
        rejection_case{"between_missing", {"--between"}, failed, "Missing argument to --between"},
        rejection_case{"bins_missing", {"--bin-durations", "-5"}, failed, "Missing argument to --bin-durations"},
        rejection_case{"bins_trailing_comma", {"--bin-durations", "1000,"}, failed,
                       "Invalid argument to --bin-durations"},
        rejection_case{"bins_negative_piece", {"--bin-durations", "1000,+-5"}, failed,
                       "Invalid argument to --bin-durations"},
        rejection_case{"bins_blank", {"--bin-durations", " \t "}, failed, "Invalid argument to --bin-durations"},
        rejection_case{"bins_duplicate_across", {"--bin-durations", "1000", "--bin-durations", "1000"}, failed,
                       "Duplicate argument to --bin-durations"},
        rejection_case{"bins_duplicate_within", {"--bin-durations", "5,6,5"}, failed,
                       "Duplicate argument to --bin-durations"},
        rejection_case{"nesting_negative", {"--metric-nesting-threshold", "-1"}, failed,
                       "Invalid argument to --metric-nesting-threshold"},
        rejection_case{"nesting_text", {"--metric-nesting-threshold", "two"}, failed,
                       "Invalid argument to --metric-nesting-threshold"},
        rejection_case{"unexpected_option", {"capture", "--frobnicate"}, failed, "Unexpected argument '--frobnicate'"},
        rejection_case{"joined_value_form", {"--pid=3"}, failed, "Unexpected argument '--pid=3'"},
        rejection_case{"both_column_kinds_off", {"--no-output-self-columns", "--no-output-total-columns"}, failed,
                       "Specifying both --no-output-self-columns and --no-output-total-columns is not supported"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the first line of the message is compared exactly. The rest comes from the regular
// expression library, whose wording may change, so the test just requires that something follows.
TEST(ParseArguments, BadRegularExpressionNamesTheLibraryError) {
    const parse_result_t result = parse({"--tid", "(unclosed"});
    ASSERT_EQ(result.outcome, outcome_t::raised);
    const std::string head = "--tid argument \"(unclosed\" is not a valid regular expression:\n";
    // If the message is shorter than head, substr returns what there is and the comparison fails
    // without throwing.
    ASSERT_EQ(result.raised.substr(0, head.size()), head);
    EXPECT_GT(result.raised.size(), head.size());  // the library's own text follows
}

// Pins the options left by an empty command line. Other tests lean on these values, for example on
// thread grouping being on when they check that an option turns it off.
TEST(ParseArguments, Defaults) {
    const parse_result_t result = parse({});
    ASSERT_EQ(result.outcome, outcome_t::parsed);
    const options_t& o = result.options;
    EXPECT_TRUE(o.capture_paths.empty());
    EXPECT_EQ(o.csv_path, fs::path("."));
    EXPECT_EQ(o.num_threads, 0U);
    EXPECT_EQ(o.metric_nesting_threshold, 1);
    EXPECT_FALSE(o.grouping.core);
    EXPECT_FALSE(o.grouping.process);
    EXPECT_TRUE(o.grouping.thread);
    EXPECT_FALSE(o.has_between);
    // Three states matter here: not given, on and off. An empty optional means that neither
    // --filter-kernel-addresses nor its --no- form was seen.
    EXPECT_FALSE(o.filter_kernel_addresses.has_value());
    EXPECT_FALSE(o.images_list_path.has_value());
    // All of these must be true. The later checks joined with || inside EXPECT_FALSE require every
    // member to be false.
    EXPECT_TRUE(o.all_images && o.all_jitdumps && o.top_down && o.backtrace && o.spe && o.cam && o.report);
    EXPECT_TRUE(o.filter_callpaths && o.output_total_columns && o.output_self_columns && o.clamp_percentages);
    EXPECT_TRUE(o.vavuziz_all_symbols);
    EXPECT_FALSE(o.clean || o.clean_report || o.serialize || o.print_results || o.all_columns || o.verbose);
    EXPECT_FALSE(o.include_empty_columns || o.include_raw_counter || o.use_inlines || o.list_images);
    EXPECT_FALSE(o.disassemble || o.annotate_source || o.quarv_export || o.include_child_processes);
    EXPECT_FALSE(o.export_cam_parquet);
}

// Where an option or its opposite is repeated, the last one wins: --clean then --no-clean leaves
// clean off, and the second --output-list-images replaces first.json. Numbers may carry a leading
// plus, so "+12" is 12, and "+-0" is accepted as zero rather than refused as negative.
TEST(ParseArguments, FlagsAndValues) {
    const parse_result_t result = parse({"--clean", "--no-clean", "--clean-report", "--serialize", "--print-results",
                                         "--use-inlines", "--no-analyze-all-symbols", "-o", "out dir",
                                         "--no-all-images", "--no-all-jitdumps", "--no-backtrace", "--no-spe",
                                         "--no-cam", "--disassemble", "--annotate-source", "--no-filter-callpaths",
                                         "--no-filter-kernel-addresses", "--all-columns", "--include-empty-columns",
                                         "--include-raw-counter", "--export-cam-parquet", "--list-images",
                                         "--output-list-images", "first.json", "--output-list-images", "images.json",
                                         "--include-child-processes", "--quarv-export", "--no-clamped-percentages",
                                         "-j", "+12", "--metric-nesting-threshold", "+-0", "--upid", "!7",
                                         "--utid", "9223372036854775807"});
    // The logged error is appended only if there is one, since errors is empty after a success or
    // an exception and errors[0] would then be out of bounds.
    ASSERT_EQ(result.outcome, outcome_t::parsed) << (result.errors.empty() ? "" : result.errors[0]);
    const options_t& o = result.options;
    EXPECT_FALSE(o.clean);
    EXPECT_TRUE(o.clean_report && o.serialize && o.print_results && o.use_inlines);
    EXPECT_FALSE(o.vavuziz_all_symbols);
    EXPECT_EQ(o.csv_path, fs::path("out dir"));
    EXPECT_FALSE(o.all_images || o.all_jitdumps || o.backtrace || o.spe || o.cam);
    EXPECT_TRUE(o.report);
    EXPECT_TRUE(o.disassemble && o.annotate_source);
    EXPECT_FALSE(o.filter_callpaths);
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(o.filter_kernel_addresses.has_value());
    EXPECT_FALSE(*o.filter_kernel_addresses);
    EXPECT_TRUE(o.all_columns && o.include_empty_columns && o.include_raw_counter && o.export_cam_parquet);
    EXPECT_TRUE(o.list_images && o.include_child_processes && o.quarv_export);
    // Comparing an optional with a plain path is false when the optional is empty, so no separate
    // has_value check is needed.
    EXPECT_EQ(o.images_list_path, fs::path("images.json"));
    EXPECT_FALSE(o.clamp_percentages);
    EXPECT_EQ(o.num_threads, 12U);
    EXPECT_EQ(o.metric_nesting_threshold, 0);
    // The mapped value records inversion: "!7" is stored as key 7 with true, and a number without
    // the exclamation mark is stored with false.
    EXPECT_EQ(o.upid_filters, (std::unordered_map<std::uint64_t, bool>{{7, true}}));
    // This is the largest signed 64-bit number. One more, 9223372036854775808, is refused in the
    // rejection table even though the key type is unsigned.
    EXPECT_EQ(o.utid_filters, (std::unordered_map<std::uint64_t, bool>{{9223372036854775807ULL, false}}));

    // A later --no-output empties the path set by -o. An empty path therefore differs from the
    // default, which is ".".
    const parse_result_t no_output = parse({"-o", "x", "--no-output", "--filter-kernel-addresses"});
    EXPECT_TRUE(no_output.options.csv_path.empty());
    EXPECT_EQ(no_output.options.filter_kernel_addresses, std::optional<bool>(true));
}

// Each value is tried as a number first and becomes a name expression if it is not one. Numbers go
// to the id maps and expressions to the name lists, which keep command line order: "java.*" lands
// at index 0 and the long digit string at index 1.
TEST(ParseArguments, NumberAndNameFilters) {
    const parse_result_t result =
        parse({"--pid", "123", "--pid", "!124", "--pid", "java.*", "--pid", "99999999999999999999", "--core",
               "4294967295", "--core", "!0", "--core", "big.*", "--tid", "2147483647", "--tid", "+-0"});
    ASSERT_EQ(result.outcome, outcome_t::parsed);
    const options_t& o = result.options;
    EXPECT_EQ(o.pid_filters, (std::unordered_map<std::int32_t, bool>{{123, false}, {124, true}}));
    // Guards the indexing below.
    ASSERT_EQ(o.pid_name_filters.size(), 2U);
    // regex_match has to cover the whole text, so "java.*" accepts "javac" only because of its
    // trailing wildcard.
    EXPECT_TRUE(boost::regex_match("javac", o.pid_name_filters[0]));
    EXPECT_FALSE(boost::regex_match("python", o.pid_name_filters[0]));
    // Too large for 64 bits: taken as a name expression.
    EXPECT_EQ(o.pid_name_filters[1].str(), "99999999999999999999");
    EXPECT_EQ(o.core_filters, (std::unordered_map<std::uint32_t, bool>{{4294967295U, false}, {0, true}}));
    ASSERT_EQ(o.core_name_filters.size(), 1U);
    // "+-0" is plain zero, not inverted. Comparing unordered maps ignores the order of entries.
    EXPECT_EQ(o.tid_filters, (std::unordered_map<std::int32_t, bool>{{2147483647, false}, {0, false}}));
    EXPECT_TRUE(o.tid_name_filters.empty());
}

// One --between command line with the range it should store, or the warning it should cause.
struct between_case {
    const char* name;
    std::vector<std::string> arguments;
    // When false, from and to are not compared and the rows simply hold zeros.
    bool stored;
    std::int64_t from;
    std::int64_t to;
    std::vector<std::string> warnings;
};

void PrintTo(const between_case& c, std::ostream* out) {
    *out << c.name;
}

class Between : public ::testing::TestWithParam<between_case> {};

TEST_P(Between, StoresOrWarns) {
    const between_case& c = GetParam();
    const parse_result_t result = parse(c.arguments);
    // A bad range is never fatal in this table: each row parses, and a range that cannot be used
    // is dropped.
    ASSERT_EQ(result.outcome, outcome_t::parsed);
    EXPECT_EQ(result.options.has_between, c.stored);
    if (c.stored) {
        EXPECT_EQ(result.options.between_from, c.from);
        EXPECT_EQ(result.options.between_to, c.to);
    }
    // Compared even when a range is stored, since a duplicate keeps the first range and still
    // warns. A lone "-" is dropped with no warning.
    EXPECT_EQ(result.warnings, c.warnings);
}

// Stored as the upper bound when the end of a range is left open.
constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();

// The text is split at its first hyphen. "5--3" thus gives from 5 and to -3, and is reported as an
// invalid time range rather than as a bad number. An open start is stored as -1, and the end must
// be greater than the start, so "5-5" is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Between,
    ::testing::Values(
        between_case{"open_start", {"--between", "-1000000000"}, true, -1, 1000000000, {}},
        between_case{"open_end", {"--between", "1000000000-"}, true, 1000000000, max64, {}},
        between_case{"both_ends", {"--between", "5-+9"}, true, 5, 9, {}},
        between_case{"dash_only", {"--between", "-"}, false, 0, 0, {}},
        between_case{"empty_range", {"--between", "5-5"}, false, 0, 0, {"Invalid between time-range, ignoring: 5-5"}},
        between_case{"negative_to", {"--between", "5--3"}, false, 0, 0,
                     {"Invalid between time-range, ignoring: 5--3"}},
        between_case{"missing_dash", {"--between", "500"}, false, 0, 0,
                     {"Invalid between argument missing '-': 500"}},
        between_case{"empty_value", {"--between", ""}, false, 0, 0, {"Invalid between argument missing '-': "}},
        between_case{"bad_from", {"--between", "x-5"}, false, 0, 0, {"Invalid between argument: x-5"}},
        between_case{"bad_to", {"--between", "5-y"}, false, 0, 0, {"Invalid between argument: 5-y"}},
        between_case{"second_ignored", {"--between", "1-2", "--between", "3-4"}, true, 1, 2,
                     {"Ignoring duplicate between argument: 3-4"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The three keys are the complete expected state after parsing, not just the ones the options
// mention.
struct grouping_case {
    const char* name;
    std::vector<std::string> arguments;
    bool core;
    bool process;
    bool thread;
};

void PrintTo(const grouping_case& c, std::ostream* out) {
    *out << c.name;
}

class GroupBy : public ::testing::TestWithParam<grouping_case> {};

// Thread grouping is on by default, so the rows that expect thread to be false also prove that the
// option cleared it.
TEST_P(GroupBy, SetsTheGroupingKeys) {
    const grouping_case& c = GetParam();
    const parse_result_t result = parse(c.arguments);
    ASSERT_EQ(result.outcome, outcome_t::parsed) << (result.errors.empty() ? "" : result.errors[0]);
    EXPECT_EQ(result.options.grouping.core, c.core);
    EXPECT_EQ(result.options.grouping.process, c.process);
    EXPECT_EQ(result.options.grouping.thread, c.thread);
}

// Each --group-by replaces the previous selection, so process followed by core leaves only core.
// One trailing comma is tolerated, while "core,," is refused in the rejection table because it
// leaves an empty name.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupBy,
    ::testing::Values(grouping_case{"core_and_thread", {"--group-by", "core,thread"}, true, false, true},
                      grouping_case{"trailing_comma", {"--group-by", "core,"}, true, false, false},
                      grouping_case{"none", {"--group-by", "none"}, false, false, false},
                      grouping_case{"empty", {"--group-by", ""}, false, false, false},
                      grouping_case{"later_starts_again", {"--group-by", "process", "--group-by", "core"}, true, false,
                                    false},
                      grouping_case{"bottom_up_clears", {"--bottom-up"}, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Values from both occurrences are merged into one ascending list, with spaces around numbers
// ignored: 1000 and 500, then 0 and 750, become 0, 500, 750, 1000. Zero is a valid duration.
TEST(ParseArguments, BinDurationsAreSortedAcrossOccurrences) {
    const parse_result_t result = parse({"--bin-durations", " 1000, 500 ", "--bin-durations", "0,+750"});
    ASSERT_EQ(result.outcome, outcome_t::parsed);
    EXPECT_EQ(result.options.bin_durations, (std::vector<std::int64_t>{0, 500, 750, 1000}));
}

// Either kind of column may be switched off alone. Switching off both is an error, which the
// rejection table covers.
TEST(ParseArguments, ColumnOptions) {
    const parse_result_t self_off = parse({"--no-output-self-columns"});
    ASSERT_EQ(self_off.outcome, outcome_t::parsed);
    EXPECT_TRUE(self_off.options.output_total_columns);
    EXPECT_FALSE(self_off.options.output_self_columns);

    const parse_result_t total_off = parse({"--output-self-columns", "--no-output-total-columns"});
    ASSERT_EQ(total_off.outcome, outcome_t::parsed);
    EXPECT_FALSE(total_off.options.output_total_columns);
    EXPECT_TRUE(total_off.options.output_self_columns);
}

// An unknown word with a single hyphen, a lone hyphen and even an empty string count as capture
// paths and keep their order. Only an unknown word with two hyphens is an unexpected argument.
TEST(ParseArguments, CapturePathsAndSingleHyphenWords) {
    const parse_result_t result = parse({"-x", "first", "-", "", "second capture"});
    ASSERT_EQ(result.outcome, outcome_t::parsed);
    EXPECT_EQ(result.options.capture_paths, (std::vector<std::string>{"-x", "first", "-", "", "second capture"}));
}

// Here errors are logged although parsing succeeds, so an empty error list is not a condition for
// success. The word after --collect-images is a capture path, not its value.
TEST(ParseArguments, UnsupportedCollectOptionsLogAndGoOn) {
    const parse_result_t result = parse({"--collect-images", "capture", "--collect-jitdumps"});
    ASSERT_EQ(result.outcome, outcome_t::parsed);
    EXPECT_EQ(result.options.capture_paths, std::vector<std::string>{"capture"});
    EXPECT_EQ(result.errors,
              (std::vector<std::string>{"--collect-images is not supported on this binary. Use the native linux "
                                        "build on-target, or use --list-images",
                                        "--collect-jitdumps is not supported on this binary. Use the native linux "
                                        "build on-target"}));
}

TEST(ParseArguments, SearchPathsKeepDirectoriesAndWarnAboutTheRest) {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    const fs::path root = fs::temp_directory_path() / ("vavuziz-search-" + std::to_string(::getpid()));
    // Clears leftovers from an earlier run that had the same process id. Removing a path that does
    // not exist is not an error.
    fs::remove_all(root);
    fs::create_directories(root / "images");
    fs::create_directories(root / "jit");
    { std::ofstream(root / "file.txt") << "x"; }
    const std::string images = (root / "images").string();
    const std::string jit = (root / "jit").string();
    const std::string file = (root / "file.txt").string();
    // Never created. The quotes in the name are there to exercise the escaping in the warning.
    const std::string missing = (root / "b \"missing\"").string();
    const std::string also_missing = (root / "a-missing").string();

    // The arguments are deliberately out of order: the path starting with b comes first and twice,
    // and a-missing comes last. It is also given for both kinds of search, which yields one
    // warning for each kind.
    const parse_result_t result = parse({"--search-images", images, "--search-images", missing, "--search-images",
                                         file, "--search-images", missing, "--search-jitdumps", jit,
                                         "--search-jitdumps", also_missing, "--search-images", also_missing});
    // Done before the first ASSERT, so that a failing check cannot leave the tree behind. The
    // checks below only compare text and do not touch the disk.
    fs::remove_all(root);
    ASSERT_EQ(result.outcome, outcome_t::parsed);
    EXPECT_EQ(result.options.image_search_paths, std::vector<fs::path>{fs::path(images)});
    EXPECT_EQ(result.options.jitdump_search_paths, std::vector<fs::path>{fs::path(jit)});
    // Inside the quoted path, a quote character is written with an ampersand in front of it.
    const std::string escaped_missing = (root / "b &\"missing&\"").string();
    // In path order, each once; image paths before jitdump paths.
    EXPECT_EQ(result.warnings, (std::vector<std::string>{
                                   "Invalid image search path given: \"" + also_missing + "\"",
                                   "Invalid image search path given: \"" + escaped_missing + "\"",
                                   "Invalid image search path given: \"" + file + "\"",
                                   "Invalid jitdump search path given: \"" + also_missing + "\"",
                               }));
}

TEST(ParseArguments, VerboseIsFoundBeforeAnythingElse) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    logging::scoped_minimum_level_t level(log_level_t::warn);
    // The unknown option comes first and ends parsing, so the main pass never gets to --verbose.
    // Verbose can only be on afterwards if the list was scanned for it beforehand.
    const char* arguments[] = {"--nonsense", "--verbose"};
    options_t options;
    EXPECT_FALSE(parse_arguments(arguments, 2, options));
    EXPECT_TRUE(options.verbose);
    // Has to be read while the level guard above is alive, which is why this test does not use
    // parse().
    EXPECT_EQ(logging::minimum_level(), log_level_t::debug);
    // The DEBUG echo of the failing argument was enabled by the pre-scan.
    EXPECT_EQ(sink.texts(log_level_t::debug), std::vector<std::string>{"      - --nonsense"});
    EXPECT_EQ(sink.texts(log_level_t::error), std::vector<std::string>{"Unexpected argument '--nonsense'"});
}

// Not every argument is echoed: "-j" and the capture path leave no line, while the value 3 does.
TEST(ParseArguments, VerboseEchoesOptionsAndValues) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    logging::scoped_minimum_level_t level(log_level_t::warn);
    const char* arguments[] = {"--verbose", "-j", "3", "--between", "-5", "capture"};
    options_t options;
    // The count must match the array, as the parser gets only a pointer and a length.
    ASSERT_TRUE(parse_arguments(arguments, 6, options));
    EXPECT_EQ(sink.texts(log_level_t::debug),
              (std::vector<std::string>{"      - --verbose", "      - 3", "      - --between", "      - -5"}));
}

// Sets the fields directly, so make_analysis_options is tested apart from the parser. Backtrace
// and cam are not touched here and carry their initial true through.
TEST(AnalysisOptions, DerivedFromTheCommandLine) {
    options_t options;
    options.clean = true;
    options.spe = false;
    options.quarv_export = true;
    options.bin_durations = {0, 10};
    options.vavuziz_all_symbols = false;
    analysis::analysis_options_t derived = make_analysis_options(options);
    EXPECT_TRUE(derived.clean);
    EXPECT_TRUE(derived.backtrace);
    EXPECT_FALSE(derived.spe);
    EXPECT_TRUE(derived.cam);
    EXPECT_TRUE(derived.quarv_export);
    EXPECT_FALSE(derived.image_processing_first);
    EXPECT_TRUE(derived.image_processing_second);
    EXPECT_EQ(derived.bin_durations, (std::vector<std::int64_t>{0, 10}));
    EXPECT_FALSE(derived.vavuziz_all_symbols);

    // Only report changes between the two calls, so backtrace, cam and quarv_export turn from true
    // to false because of it alone, even though quarv_export was asked for explicitly.
    options.report = false;  // --no-report switches every report kind off
    derived = make_analysis_options(options);
    EXPECT_FALSE(derived.backtrace || derived.spe || derived.cam || derived.quarv_export);
}

}  // namespace
}  // namespace corlith
