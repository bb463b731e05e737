/*
 * Turns the command line into an options_t, and that into the settings the analysis takes.
 * parse_arguments looks for --verbose first and then lets argument_scanner_t walk the arguments
 * once: handle() deals with one option and any value it takes, and finish() checks combinations
 * after the last one. Input is refused in two ways: most options log an error and return false,
 * while the filter options throw argument_parse_error_t. A bad --between or search path is only
 * warned about. Options are written as they are met, so after a failure the options_t may be
 * partly filled.
 */
#include "utils/options.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include "core/logging/log.h"

namespace corlith {

namespace {

namespace fs = std::filesystem;

/// "+"? "-"? digits, fitting a signed 64-bit integer.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    // The plus goes first and the minus second, so "+-5" reads as -5 while "-+5" fails at the
    // digit check.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Checked after the signs, so "", "+" and "-" all count as no number and not as zero.
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate the magnitude; the negative range is one larger.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                         : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With the positive limit 9223372036854775807 and
        // digit 8, (limit - 8) / 10 is 922337203685477579; a magnitude of 922337203685477580 is
        // above that, so 9223372036854775808 is refused. With digit 7 the bound is
        // 922337203685477580 and the largest value still passes.
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<std::int64_t>(magnitude);
    }
    // The smallest 64-bit value has no positive counterpart, so it cannot be reached by negating
    // and is returned directly. A positive number has already returned above, so limit is 2^63
    // here.
    if (magnitude == limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return -static_cast<std::int64_t>(magnitude);
}

/// "+"? digits, fitting an unsigned 64-bit integer.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    // A minus is not stripped, so "-1" fails at the digit check instead of wrapping to a huge
    // value.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Same check as in the signed parser, against 2^64 - 1: after 1844674407370955161 the
        // digit 5 still fits and 6 does not.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The conversion to unsigned matters where char is signed: bytes of 0x80 and above, as in UTF-8
// text, would be negative, pass the test for 32 or less and be trimmed away.
bool is_space_or_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 32 || byte == 127;
}

// Returns a view into the caller's text, so nothing is copied and the text must outlive the
// result. Text made up of blanks gives an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space_or_control(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space_or_control(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Gives one piece more than there are commas and keeps the empty ones: "a,,b" yields "a", "" and
// "b", and empty text yields a single empty piece. Callers decide whether an empty piece is an
// error. The pieces are views into `text`.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

/// Stores number -> inverted in `filters`, rejecting repeats of the same
/// number.
template <typename K>
void insert_number_filter(std::unordered_map<K, bool>& filters, K key, bool inverted, std::string_view option,
                          std::string_view value) {
    // Compares the parsed number, not its spelling, so 5 and +5 are the same key. Giving 5 twice
    // is a duplicate; 5 and !5 are conflicting, since one number cannot be both wanted and
    // excluded.
    const auto found = filters.find(key);
    if (found != filters.end()) {
        const char* kind = found->second == inverted ? "duplicate " : "conflicting ";
        throw argument_parse_error_t(std::string(kind) + std::string(option) + " arguments for \"" +
                                     std::string(value) + "\"");
    }
    filters.emplace(key, inverted);
}

/// Splits off a leading '!' and rejects empty values.
std::pair<std::string_view, bool> filter_value(std::string_view option, std::string_view value) {
    if (value.empty()) {
        throw argument_parse_error_t(std::string(option) + " argument cannot be empty");
    }
    bool inverted = false;
    // Removes a single '!'. In "!!5" the second one stays in the value, which then no longer
    // parses as a number.
    if (value.front() == '!') {
        inverted = true;
        value.remove_prefix(1);
        if (value.empty()) {
            throw argument_parse_error_t(std::string(option) + " argument cannot be empty after ! removed");
        }
    }
    return {value, inverted};
}

/// `--pid`, `--tid`, `--core`: a number (at most `limit` - 1) or a name
/// expression.
template <typename K>
void number_or_name_filter(std::string_view option, std::string_view raw, std::uint64_t limit,
                           std::unordered_map<K, bool>& numbers, std::vector<boost::regex>& names) {
    // The value is tried as a number first, and whatever does not parse as one is taken as a name
    // expression. Both lists grow over repeated options.
    const auto [value, inverted] = filter_value(option, raw);
    const std::optional<std::int64_t> number = parse_signed_decimal(value);
    if (!number) {
        // `names` stores bare expressions with no inverted flag beside them, so "!" has to be
        // refused here or it would be lost silently.
        if (inverted) {
            throw argument_parse_error_t(std::string(option) + " regular expression argument cannot be inverted");
        }
        // Building the regex compiles it. The library's exception is turned into
        // argument_parse_error_t, so callers see one exception type for each bad filter.
        try {
            names.emplace_back(std::string(value));
        } catch (const boost::regex_error& error) {
            throw argument_parse_error_t(std::string(option) + " argument \"" + std::string(value) +
                                         "\" is not a valid regular expression:\n" + error.what());
        }
        return;
    }
    // "-5" parses as a number and is refused here; it is not tried as an expression.
    if (*number < 0) {
        throw argument_parse_error_t(std::string(option) + " argument cannot be negative");
    }
    // The limit is exclusive. The cast to unsigned keeps the value because negative numbers have
    // been refused just above.
    if (static_cast<std::uint64_t>(*number) >= limit) {
        throw argument_parse_error_t(std::string(option) + " argument is too big");
    }
    insert_number_filter(numbers, static_cast<K>(*number), inverted, option, value);
}

/// `--upid`, `--utid`: numbers only.
void number_only_filter(std::string_view option, std::string_view raw,
                        std::unordered_map<std::uint64_t, bool>& numbers) {
    // Reads the value through the signed parser, so the largest id accepted is 2^63 - 1 although
    // the map has unsigned keys. In exchange "-5" gets a message of its own.
    const auto [value, inverted] = filter_value(option, raw);
    const std::optional<std::int64_t> number = parse_signed_decimal(value);
    if (!number) {
        throw argument_parse_error_t(std::string(option) + " argument \"" + std::string(value) +
                                     "\" is not a valid number");
    }
    if (*number < 0) {
        throw argument_parse_error_t(std::string(option) + " argument cannot be negative");
    }
    insert_number_filter(numbers, static_cast<std::uint64_t>(*number), inverted, option, value);
}

// Accepts "from-to" with either end left out. A value it cannot use is logged as a warning and
// ignored, and the options are written only at the very end, so a rejected value changes nothing.
void parse_between(std::string_view value, options_t& options) {
    // has_between is set by an accepted range alone, so a valid --between can still follow one
    // that was rejected.
    if (options.has_between) {
        CORLITH_LOG(warn) << "Ignoring duplicate between argument: " << value;
        return;
    }
    // Splits at the first dash. "100-200" gives 100 and 200, while "-5-10" has an empty start and
    // the end "5-10", which does not parse.
    const std::size_t dash = value.find('-');
    if (value.empty() || dash == std::string_view::npos) {
        CORLITH_LOG(warn) << "Invalid between argument missing '-': " << value;
        return;
    }
    // Both ends are open, so there is nothing to restrict and no range is recorded. A later
    // --between still counts.
    if (value == "-") {
        return;
    }
    const std::string_view from_text = value.substr(0, dash);
    std::string_view to_text = value.substr(dash + 1);
    // An open start becomes -1, below any start that can be written, and an open end becomes the
    // largest 64-bit value: "100-" is 100 to that maximum and "-200" is -1 to 200.
    std::int64_t from = -1;
    if (!from_text.empty()) {
        const auto parsed = parse_signed_decimal(from_text);
        if (!parsed) {
            CORLITH_LOG(warn) << "Invalid between argument: " << value;
            return;
        }
        from = *parsed < 0 ? -1 : *parsed;
    }
    std::int64_t to = std::numeric_limits<std::int64_t>::max();
    if (!to_text.empty()) {
        if (to_text.front() == '+') {
            to_text.remove_prefix(1);
        }
        const auto parsed = parse_signed_decimal(to_text);
        if (!parsed) {
            CORLITH_LOG(warn) << "Invalid between argument: " << value;
            return;
        }
        to = *parsed;
    }
    // Equal ends are refused as well, so an accepted range has between_from below between_to.
    if (from >= to) {
        CORLITH_LOG(warn) << "Invalid between time-range, ignoring: " << value;
        return;
    }
    options.between_from = from;
    options.between_to = to;
    options.has_between = true;
}

// Starts by clearing the grouping, so the option replaces the current value and the last
// --group-by wins. An empty value therefore means no grouping. After an unknown word the names
// before it stay set, but the caller gets false.
bool parse_group_by(std::string_view value, options_t& options) {
    options.grouping = grouping_set_t{false, false, false};
    if (value.empty()) {
        return true;
    }
    std::vector<std::string_view> pieces = split_commas(value);
    // The size test keeps a lone empty piece apart from a trailing comma. "core," becomes "core",
    // while "," still leaves one empty piece, which is refused below.
    if (pieces.size() > 1 && pieces.back().empty()) {
        pieces.pop_back();  // one trailing comma is allowed
    }
    // Pieces are matched exactly and without trimming, so "core, thread" fails at " thread".
    // "none" adds nothing and clears nothing: "none,core" groups by core.
    for (const std::string_view piece : pieces) {
        if (piece == "core") {
            options.grouping.core = true;
        } else if (piece == "process") {
            options.grouping.process = true;
        } else if (piece == "thread") {
            options.grouping.thread = true;
        } else if (piece != "none") {
            CORLITH_LOG(error) << "Unknown group by expression: " << piece;
            return false;
        }
    }
    return true;
}

// Adds to the durations already present, so repeated options build one list. Blanks around the
// list and around each number are removed.
bool parse_bin_durations(std::string_view raw, options_t& options) {
    const std::string_view value = trim(raw);
    // Unlike --group-by, a trailing comma is an error here. Testing for it after trimming also
    // catches "10, ".
    if (value.empty() || value.back() == ',') {
        CORLITH_LOG(error) << "Invalid argument to --bin-durations";
        return false;
    }
    for (const std::string_view piece : split_commas(value)) {
        // An empty piece, as in "10,,20", fails to parse and is refused in the same way as a
        // negative number. Zero is allowed.
        const auto duration = parse_signed_decimal(trim(piece));
        if (!duration || *duration < 0) {
            CORLITH_LOG(error) << "Invalid argument to --bin-durations";
            return false;
        }
        // Looks through the whole list, so a repeat is found across several --bin-durations
        // options too. Values are compared, which makes "10,+10" a duplicate.
        if (std::find(options.bin_durations.begin(), options.bin_durations.end(), *duration) !=
            options.bin_durations.end()) {
            CORLITH_LOG(error) << "Duplicate argument to --bin-durations";
            return false;
        }
        options.bin_durations.push_back(*duration);
    }
    // Sorts the complete list each time, so the result does not depend on the order of the
    // options: "100,10" followed by "50" gives 10, 50, 100.
    std::sort(options.bin_durations.begin(), options.bin_durations.end());
    return true;
}

// Valid directories keep the order in which they were given, and repeats. Invalid ones go into a
// set, so finish() warns once for each path however often it was passed.
void add_search_path(std::string_view value, std::vector<fs::path>& valid, std::set<fs::path>& invalid) {
    fs::path path{std::string(value)};
    std::error_code error;
    // With an error_code a failed lookup counts as not being a directory. The other overload would
    // throw and end the parsing.
    if (fs::is_directory(path, error)) {
        valid.push_back(std::move(path));
    } else {
        invalid.insert(std::move(path));
    }
}

// Ends the process from inside the scan. Options before --help have been handled by then, so an
// error in one of them is reported instead of the usage text.
[[noreturn]] void print_usage_and_exit() {
    write_usage(std::cout);
    std::cout.flush();
    std::exit(0);
}

/// Walks the arguments once; see parse_arguments.
class argument_scanner_t {
public:
    // Keeps the pointer and the reference, not copies: the argument strings and the options must
    // outlive the scanner.
    argument_scanner_t(const char* const* arguments, std::size_t count, options_t& options)
        : arguments_(arguments), count_(count), options_(options) {}

    // index_ is a member and not a local because consume() moves it past an option's value, so the
    // loop does not see that value as an argument.
    bool scan() {
        for (index_ = 0; index_ < count_; ++index_) {
            // A null entry is treated as an empty argument, which handle() stores as an empty
            // capture path; the capture loop then refuses it.
            const std::string_view argument = arguments_[index_] != nullptr ? arguments_[index_] : "";
            if (argument.size() >= 2 && argument.starts_with("--")) {
                CORLITH_LOG(debug) << "      - " << argument;
            }
            // Stops at the first error, so finish() does not run and its warnings about search
            // paths are not given either.
            if (!handle(argument)) {
                return false;
            }
        }
        return finish();
    }

private:
    /// The next argument as a strict value: present and not starting with '-'.
    std::optional<std::string_view> strict_value(std::string_view option) {
        // The order of the tests matters: the bounds, then null, and only then the first
        // character. An empty string passes, as its first character is the terminator.
        if (index_ + 1 >= count_ || arguments_[index_ + 1] == nullptr || arguments_[index_ + 1][0] == '-') {
            CORLITH_LOG(error) << "Missing argument to " << option;
            return std::nullopt;
        }
        return consume();
    }

    /// The next argument as a plain value: present (it may start with '-').
    std::optional<std::string_view> plain_value(std::string_view option) {
        // Used where a leading dash makes sense or deserves a message of its own, such as
        // "--between -200" for an open start or "--pid -5", which is refused as negative.
        if (index_ + 1 >= count_ || arguments_[index_ + 1] == nullptr) {
            CORLITH_LOG(error) << "Missing argument to " << option;
            return std::nullopt;
        }
        return consume();
    }

    // Requires that the caller has checked that a next, non-null argument exists. The view points
    // into the argument array, so no copy is made.
    std::string_view consume() {
        ++index_;
        const std::string_view value = arguments_[index_];
        CORLITH_LOG(debug) << "      - " << value;
        return value;
    }

    // Returns false after an error has been logged; the filter options may throw instead. Plain
    // switches are tried first, then options with special handling or a value, then the refusal of
    // unknown ones, and what remains is a capture path.
    bool handle(std::string_view argument) {
        options_t& o = options_;
        struct flag_t {
            std::string_view name;
            // A pointer to a member names the field without an object, which lets the table be
            // constexpr and shared by all calls.
            bool options_t::*field;
            bool value;
        };
        static constexpr flag_t flags[] = {
            {"--clean", &options_t::clean, true},
            {"--no-clean", &options_t::clean, false},
            {"--clean-report", &options_t::clean_report, true},
            {"--no-clean-report", &options_t::clean_report, false},
            {"--serialize", &options_t::serialize, true},
            {"--no-serialize", &options_t::serialize, false},
            {"--print-results", &options_t::print_results, true},
            {"--use-inlines", &options_t::use_inlines, true},
            {"--no-use-inlines", &options_t::use_inlines, false},
            {"--analyze-all-symbols", &options_t::vavuziz_all_symbols, true},
            {"--no-analyze-all-symbols", &options_t::vavuziz_all_symbols, false},
            {"--all-images", &options_t::all_images, true},
            {"--no-all-images", &options_t::all_images, false},
            {"--all-jitdumps", &options_t::all_jitdumps, true},
            {"--no-all-jitdumps", &options_t::all_jitdumps, false},
            {"--no-backtrace", &options_t::backtrace, false},
            {"--no-spe", &options_t::spe, false},
            {"--no-cam", &options_t::cam, false},
            {"--no-report", &options_t::report, false},
            {"--disassemble", &options_t::disassemble, true},
            {"--annotate-source", &options_t::annotate_source, true},
            {"--no-filter-callpaths", &options_t::filter_callpaths, false},
            {"--all-columns", &options_t::all_columns, true},
            {"--include-empty-columns", &options_t::include_empty_columns, true},
            {"--include-raw-counter", &options_t::include_raw_counter, true},
            {"--export-cam-parquet", &options_t::export_cam_parquet, true},
            {"--list-images", &options_t::list_images, true},
            {"--include-child-processes", &options_t::include_child_processes, true},
            {"--quarv-export", &options_t::quarv_export, true},
            {"--no-clamped-percentages", &options_t::clamp_percentages, false},
            {"--verbose", &options_t::verbose, true},
        };
        // Names must match in full; abbreviations are not accepted. When a switch and its "--no-"
        // form are both given, the later one wins.
        for (const flag_t& flag : flags) {
            if (argument == flag.name) {
                o.*flag.field = flag.value;
                return true;
            }
        }

        if (argument == "-h" || argument == "--help") {
            print_usage_and_exit();
        }
        if (argument == "-j" || argument == "--num-threads") {
            const auto value = strict_value(argument);
            if (!value) {
                return false;
            }
            // A negative count does not get this far: strict_value takes "-1" for the next option
            // and reports a missing argument.
            const auto number = parse_unsigned_decimal(*value);
            if (!number) {
                CORLITH_LOG(error) << "Invalid number " << *value;
                return false;
            }
            o.num_threads = *number;
            return true;
        }
        if (argument == "-o" || argument == "--output") {
            const auto value = strict_value(argument);
            if (!value) {
                return false;
            }
            o.csv_path = fs::path(std::string(*value));
            return true;
        }
        // Undoes an earlier --output, and a later --output undoes this: the last of the two wins.
        if (argument == "--no-output") {
            o.csv_path.clear();
            return true;
        }
        if (argument == "--bottom-up") {
            o.top_down = false;
            // Grouping is cleared along with the direction. An explicit --group-by cannot be
            // combined with this option in either order, as finish() refuses the pair.
            o.grouping = grouping_set_t{false, false, false};
            return true;
        }
        if (argument == "--filter-kernel-addresses" || argument == "--no-filter-kernel-addresses") {
            o.filter_kernel_addresses = argument == "--filter-kernel-addresses";
            return true;
        }
        if (argument == "--output-total-columns" || argument == "--no-output-total-columns") {
            o.output_total_columns = argument == "--output-total-columns";
            // Remembers that the user spoke about this column set. finish() needs to tell a chosen
            // value from a default one.
            total_columns_given_ = true;
            return true;
        }
        if (argument == "--output-self-columns" || argument == "--no-output-self-columns") {
            o.output_self_columns = argument == "--output-self-columns";
            self_columns_given_ = true;
            return true;
        }
        if (argument == "--pid" || argument == "--tid" || argument == "--core") {
            const auto value = plain_value(argument);
            if (!value) {
                return false;
            }
            // The number limits are exclusive: a pid or tid may be at most 2147483647, and a core
            // at most 4294967295. A fault in the value leaves here as an exception and not as
            // false.
            if (argument == "--pid") {
                number_or_name_filter(argument, *value, 1ULL << 31, o.pid_filters, o.pid_name_filters);
            } else if (argument == "--tid") {
                number_or_name_filter(argument, *value, 1ULL << 31, o.tid_filters, o.tid_name_filters);
            } else {
                number_or_name_filter(argument, *value, 1ULL << 32, o.core_filters, o.core_name_filters);
            }
            return true;
        }
        if (argument == "--upid" || argument == "--utid") {
            const auto value = plain_value(argument);
            if (!value) {
                return false;
            }
            number_only_filter(argument, *value, argument == "--upid" ? o.upid_filters : o.utid_filters);
            return true;
        }
        if (argument == "--between") {
            const auto value = plain_value(argument);
            if (!value) {
                return false;
            }
            // The result is true whatever the range looks like, since parse_between only warns
            // about a value it cannot use.
            parse_between(*value, o);
            return true;
        }
        if (argument == "--bin-durations") {
            const auto value = strict_value(argument);
            // A missing value has already been logged by strict_value, so the short circuit needs
            // no message.
            return value && parse_bin_durations(*value, o);
        }
        if (argument == "--group-by") {
            const auto value = plain_value(argument);
            if (!value) {
                return false;
            }
            // Set before the value is looked at, so an empty --group-by also counts as given and
            // clashes with --bottom-up.
            group_by_given_ = true;
            return parse_group_by(*value, o);
        }
        if (argument == "--metric-nesting-threshold") {
            const auto value = plain_value(argument);
            if (!value) {
                return false;
            }
            const auto number = parse_signed_decimal(*value);
            // plain_value lets "-1" through, so a negative threshold gets this message and not the
            // one about a missing argument.
            if (!number || *number < 0) {
                CORLITH_LOG(error) << "Invalid argument to --metric-nesting-threshold";
                return false;
            }
            o.metric_nesting_threshold = *number;
            return true;
        }
        if (argument == "--output-list-images") {
            const auto value = strict_value(argument);
            if (!value) {
                return false;
            }
            o.images_list_path = fs::path(std::string(*value));
            return true;
        }
        // Known but not available here: the message is logged and the scan goes on, where an
        // unknown option would stop it. No value is consumed, so a following argument is handled
        // on its own.
        if (argument == "--collect-images") {
            CORLITH_LOG(error) << argument
                               << " is not supported on this binary. Use the native linux build on-target, or use "
                                  "--list-images";
            return true;
        }
        if (argument == "--collect-jitdumps") {
            CORLITH_LOG(error) << argument << " is not supported on this binary. Use the native linux build on-target";
            return true;
        }
        if (argument == "--search-images" || argument == "--search-jitdumps") {
            const auto value = plain_value(argument);
            if (!value) {
                return false;
            }
            if (argument == "--search-images") {
                add_search_path(*value, o.image_search_paths, invalid_image_paths_);
            } else {
                add_search_path(*value, o.jitdump_search_paths, invalid_jitdump_paths_);
            }
            return true;
        }
        // Has to come after every known option, since it refuses whatever still starts with two
        // dashes.
        if (argument.starts_with("--")) {
            CORLITH_LOG(error) << "Unexpected argument '" << argument << "'";
            return false;
        }
        // The order is kept, and the capture loop analyses the captures in it.
        o.capture_paths.emplace_back(argument);
        return true;
    }

    // Runs after the last argument, so these checks see the final values and do not depend on the
    // order of the options.
    bool finish() {
        for (const fs::path& path : invalid_image_paths_) {
            CORLITH_LOG(warn) << "Invalid image search path given: " << path;
        }
        for (const fs::path& path : invalid_jitdump_paths_) {
            CORLITH_LOG(warn) << "Invalid jitdump search path given: " << path;
        }
        options_t& o = options_;
        // Switching off one column set and not mentioning the other turns the other on, so
        // "--no-output-total-columns" alone gives self columns. If the user mentioned both,
        // nothing is adjusted and the next check decides.
        if (total_columns_given_ && !self_columns_given_ && !o.output_total_columns) {
            o.output_self_columns = true;
        }
        if (self_columns_given_ && !total_columns_given_ && !o.output_self_columns) {
            o.output_total_columns = true;
        }
        // After the two adjustments, this refuses a choice that would leave neither column set in
        // the output.
        if (!o.output_total_columns && !o.output_self_columns) {
            CORLITH_LOG(error)
                << "Specifying both --no-output-self-columns and --no-output-total-columns is not supported";
            return false;
        }
        if (group_by_given_ && !o.top_down) {
            CORLITH_LOG(error) << "Specifying both --group-by and --bottom-up is not supported";
            return false;
        }
        return true;
    }

    const char* const* arguments_;
    std::size_t count_;
    options_t& options_;
    // Position of the argument being handled, or of its value once consume() has run.
    std::size_t index_ = 0;
    bool total_columns_given_ = false;
    bool self_columns_given_ = false;
    bool group_by_given_ = false;
    // Collected during the scan and reported by finish(). Being sets, they give the warnings in
    // path order, not in command-line order.
    std::set<fs::path> invalid_image_paths_;
    std::set<fs::path> invalid_jitdump_paths_;
};

}  // namespace

// The arguments must not include the program name: the scan starts at index 0 and would take it
// for a capture path. An argument_parse_error_t from a filter option passes through to the caller.
bool parse_arguments(const char* const* arguments, std::size_t count, options_t& options) {
    // A separate pass, because the scan logs each option at debug level as it reads it. Raising
    // the level only on reaching --verbose would lose the lines for the options before it.
    for (std::size_t i = 0; i < count; ++i) {
        if (arguments[i] != nullptr && std::string_view(arguments[i]) == "--verbose") {
            options.verbose = true;
            logging::set_minimum_level(logging::log_level_t::debug);
            break;
        }
    }
    return argument_scanner_t(arguments, count, options).scan();
}

// Copies the settings over and leaves `options` unchanged, so it can be called afresh for each
// capture, as analyse_capture does.
analysis::analysis_options_t make_analysis_options(const options_t& options) {
    analysis::analysis_options_t result;
    result.clean = options.clean;
    result.clean_report = options.clean_report;
    result.all_images = options.all_images;
    result.all_jitdumps = options.all_jitdumps;
    // --no-report overrides the single switches: with report false, these four are off whatever
    // else was given.
    result.backtrace = options.backtrace && options.report;
    result.spe = options.spe && options.report;
    result.cam = options.cam && options.report;
    result.quarv_export = options.quarv_export && options.report;
    // These two are fixed here and no command-line option changes them.
    result.image_processing_first = false;
    result.image_processing_second = true;
    // Already sorted and free of duplicates when it was filled by parse_bin_durations.
    result.bin_durations = options.bin_durations;
    result.export_cam_parquet = options.export_cam_parquet;
    result.vavuziz_all_symbols = options.vavuziz_all_symbols;
    return result;
}

}  // namespace corlith
