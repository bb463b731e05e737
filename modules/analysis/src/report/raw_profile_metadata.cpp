/*
 * Turns the packed metadata tokens of a profile into symbols, images and column groups, and then
 * ties the symbols to the function records of their images. build_raw_profile_metadata first
 * indexes the events of the metrics, then reads each token's bytes from the page file and hands
 * them to apply_token, which files one record by its kind. resolve_profile_symbols comes second:
 * it moves the column groups and kernel symbol names out of the raw metadata and makes one symbol
 * per uid. Image and JIT symbols hold pointers into the function record maps rather than copied
 * names, so those maps must outlive the result. The helpers for titles and lists write text for
 * columns and depend on nothing but their arguments.
 */
#include "analysis/report/raw_profile_metadata.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/images/function_record_map.h"
#include "analysis/images/image_map.h"
#include "core/codec/packed_int.h"
#include "core/codec/packed_string.h"
#include "core/executors/thread_fan_out.h"

namespace corlith::analysis::report {

namespace {

// Returns a narrower view of the same bytes without copying, so the result is valid only as long
// as the text passed in. Text that is all blanks gives an empty view.
std::string_view trim_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_blank_byte(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank_byte(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view skip_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_blank_byte(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

/// `text` begins with `group`, then after any blanks with `separator`.
bool starts_with_group_and_separator(std::string_view text, std::string_view group,
                                     std::string_view separator) noexcept {
    // The comparison is exact and case-sensitive, byte by byte.
    if (!text.starts_with(group)) {
        return false;
    }
    // With group "Metrics" and separator ": ", the title "Metrics  : IPC" leaves "  : IPC", which
    // becomes ": IPC" and matches. "Metricsx: y" leaves "x: y" and does not.
    return skip_blanks(text.substr(group.size())).starts_with(separator);
}

/// The title already names the group: "<group><blanks><sep>..." or
/// "#<blanks><group><blanks><sep>..." (also with "%").
bool title_names_group(std::string_view title, std::string_view group, std::string_view separator) noexcept {
    if (starts_with_group_and_separator(title, group, separator)) {
        return true;
    }
    // The front of the title may be read only after the empty test. For "# Metrics : x" the mark
    // and the blank after it are dropped, and "Metrics : x" is then tested by the same rule as an
    // unmarked title.
    if (!title.empty() && (title.front() == '#' || title.front() == '%')) {
        return starts_with_group_and_separator(skip_blanks(title.substr(1)), group, separator);
    }
    return false;
}

// Writes from a constant run of spaces in pieces, so a large width needs no allocated string. A
// count of 0 writes nothing.
void write_spaces(std::ostream& out, std::uint64_t count) {
    static constexpr std::string_view spaces = "                                                                ";
    while (count > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(count, spaces.size());
        out.write(spaces.data(), static_cast<std::streamsize>(n));
        count -= n;
    }
}

}  // namespace

// True for empty text as well, because no byte contradicts it; add_counter_column relies on this
// to treat a missing name like one made of blanks.
bool is_blank(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return is_blank_byte(c); });
}

// The bool tells whether the group was made by this call. A new group starts with its default
// members and the existing one is returned untouched.
std::pair<raw_profile_column_group_t&, bool> find_or_add_column_group(raw_profile_column_groups_t& groups,
                                                                      std::uint64_t group_key) {
    auto [it, created] = groups.try_emplace(group_key);
    return {it->second, created};
}

// Adds a column unless `uid` is already in `columns`. On a repeat it returns the stored column and
// false, with the caller's strings still intact and the new values not checked. The caller decides
// whether a repeat is an error. The returned reference stays valid when the map grows, since
// unordered_map does not move its elements.
std::pair<column_properties_t&, bool> try_add_column(
    std::unordered_map<profile::backtrace_column_uid_t, column_properties_t>& columns,
    profile::backtrace_column_uid_t uid, std::string&& cpu_name, std::string&& group_name, std::string&& title,
    std::string&& description, column_type_t type, column_hierarchy_group_tag_t hierarchy_group_tag,
    column_colour_preference_t colour_preference, bool counts_for_row_filter, bool compatible_with_code_views) {
    // The lookup has to come before the strings are moved from; otherwise a repeat would lose the
    // caller's texts.
    if (const auto it = columns.find(uid); it != columns.end()) {
        return {it->second, false};
    }
    // Made before it is inserted, so a failed check adds nothing.
    column_properties_t column = make_raw_profile_column(
        std::move(cpu_name), std::move(group_name), std::move(title), std::move(description), std::nullopt, type,
        hierarchy_group_tag, colour_preference, counts_for_row_filter, compatible_with_code_views);
    auto [it, inserted] = columns.emplace(uid, std::move(column));
    return {it->second, inserted};
}

// Adds a column without a CPU name and treats a repeated uid as an error. `flag_b` marks the
// column as a raw counter, and a raw counter never counts for the row filter, whatever `flag_a`
// says.
void add_raw_profile_column(raw_profile_metadata_t& metadata, std::uint64_t group_key,
                            profile::backtrace_column_uid_t uid, std::string&& group_name, std::string&& title,
                            std::string&& description, column_type_t type,
                            column_colour_preference_t colour_preference, bool flag_a,
                            bool compatible_with_code_views, bool flag_b) {
    raw_profile_column_group_t& group = find_or_add_column_group(metadata.column_groups, group_key).first;
    const bool inserted =
        try_add_column(group.columns, uid, std::string(), std::move(group_name), std::move(title),
                       std::move(description), type,
                       flag_b ? column_hierarchy_group_tag_t::raw_counters : column_hierarchy_group_tag_t::plain,
                       colour_preference, flag_a && !flag_b, compatible_with_code_views)
            .second;
    // Uids must be unique within one group only: each group has its own map, so the same uid may
    // appear under another group_key.
    CORLITH_CHECK(inserted);
    // A moved-from string is valid but its content is unspecified, so the three are cleared to
    // give callers a definite empty state.
    group_name.clear();
    title.clear();
    description.clear();
}

// Writes "cpu<sep>group<sep>title", leaving out the parts that are empty or unwanted, and pads on
// the left to `minimum_width`. Widths are counted in bytes, so a two-byte UTF-8 character counts
// as 2.
std::uint64_t write_column_title(const column_properties_t& column, std::ostream& out, bool include_cpu_name,
                                 std::string_view separator, std::uint64_t minimum_width) {
    const std::string_view sep = separator;
    // An empty separator would match after any group prefix, so a title such as "Metricsx" would
    // wrongly be taken to name the group "Metrics".
    CORLITH_CHECK(!sep.empty());

    const std::string_view cpu_name = trim_blanks(column.cpu_name);
    const std::string_view group_name = trim_blanks(column.group_name);
    const std::string_view title = trim_blanks(column.title);

    const bool write_cpu = include_cpu_name && !cpu_name.empty();
    // The group is left out when the title already names it. A title that merely equals its group
    // is still prefixed, giving "Metrics: Metrics"; "Periodic Samples" is the one pair exempted
    // from that.
    const bool write_group = !group_name.empty() && !title_names_group(title, group_name, sep) &&
                             !(group_name == "Periodic Samples" && title == "Periodic Samples");

    // The padding goes in front, so the full length has to be known before the first byte is
    // written. The conditions used here are the same two that steer the output below, which keeps
    // the count and the text in step.
    std::uint64_t total = title.size();
    if (write_cpu) {
        total += cpu_name.size() + sep.size();
    }
    if (write_group) {
        total += group_name.size() + sep.size();
    }
    // The comparison also protects the unsigned subtraction, which would wrap round for a title
    // wider than the minimum. A total of 20 and a minimum of 30 give 10 spaces.
    if (total < minimum_width) {
        write_spaces(out, minimum_width - total);
    }
    if (write_cpu) {
        out << cpu_name << sep;
    }
    if (write_group) {
        out << group_name << sep;
    }
    out << title;
    return std::max(total, minimum_width);
}

// Takes a set, so the texts come out sorted and without repeats. Quotes inside a text are not
// escaped, and an empty set writes nothing.
void write_quoted_list(std::ostream& out, const std::set<std::string>& texts) {
    std::size_t index = 0;
    for (const std::string& text : texts) {
        if (index > 0) {
            // The separator is written before an element. With three texts, index 1 gets ", " and
            // index 2, the last, gets " and "; with two, index 1 is already the last.
            out << (index + 1 == texts.size() ? " and " : ", ");
        }
        out << '"' << text << '"';
        ++index;
    }
}

namespace {

using metric_entry_t = db::read::db_counters_metadata_t::metric_entry_t;

/// What the metrics say of one event key.
struct metric_event_info_t {
    // Points at entries of the vector given to register_metric_events. That vector must not be
    // changed or destroyed while the table is in use.
    std::vector<const metric_entry_t*> metrics;
    metric_event_type_t type = metric_event_type_t::event;
    std::uint64_t code = 0;
};

using event_table_t = std::unordered_map<metric_event_mostek_key_t, metric_event_info_t>;

// Shared by the two lookups that cannot go on without an entry: a metric without data for virtual
// machine 0, and a column whose event key no metric registered.
[[noreturn]] void throw_missing_key() { throw std::out_of_range("invalid unordered_map<K, T> key"); }

// Files `metric` under `key`. The first registration fixes the code and type of the key, and later
// ones have to agree with it.
void register_metric_event(event_table_t& events, const metric_entry_t& metric, metric_event_mostek_key_t key,
                           std::uint64_t event_code, metric_event_type_t event_type) {
    const auto [it, added] = events.try_emplace(key);
    metric_event_info_t& info = it->second;
    if (added) {
        info.metrics.push_back(&metric);
        info.type = event_type;
        info.code = event_code;
        return;
    }
    // One key stands for one event. If a key was registered with code 0x11 and comes again with
    // 0x12, the check fails, because a column made from the key could not say which event it
    // counts.
    const std::uint64_t existing_code = info.code;
    CORLITH_CHECK(existing_code == event_code);
    const metric_event_type_t existing_type = info.type;
    CORLITH_CHECK(existing_type == event_type);
    // The same metric can arrive twice under one key, once through its own event and once through
    // a normalization cycle key, so its pointer is kept just once.
    if (std::find(info.metrics.begin(), info.metrics.end(), &metric) == info.metrics.end()) {
        info.metrics.push_back(&metric);
    }
}

// Builds the table that add_raw_event_column uses to describe an event key. It reads the events of
// virtual machine 0 and takes in the cycle counters they are normalized by.
event_table_t register_metric_events(const std::vector<metric_entry_t>& metrics) {
    event_table_t events;
    for (const metric_entry_t& metric : metrics) {
        const auto vm_it = metric.per_vm.find(vm_uid_t{0});
        if (vm_it == metric.per_vm.end()) {
            throw_missing_key();
        }
        const auto& vm = vm_it->second;
        for (const auto& [code, event] : vm.events) {
            register_metric_event(events, metric, event.key, code, event.type);
        }
        // Picks the first cycle counter in the order of the map. Its map key is the event code
        // used below for every normalization key of this metric.
        const auto cycles = std::find_if(vm.events.begin(), vm.events.end(), [](const auto& entry) {
            return entry.second.type == metric_event_type_t::cycle_counter;
        });
        for (const auto& [code, event] : vm.events) {
            if (!event.normalization_cycle_key.has_value()) {
                continue;
            }
            // Needed before the iterator is read: an event that names a normalization key requires
            // a cycle counter among the events of the same metric.
            CORLITH_CHECK(cycles != vm.events.end());
            // The normalization key is registered as a key of its own with the cycle counter's
            // code, so a column may refer to it even if no event carries that key directly. If an
            // event does carry it, the code and type must agree.
            register_metric_event(events, metric,
                                  static_cast<metric_event_mostek_key_t>(
                                      static_cast<std::int32_t>(*event.normalization_cycle_key)),
                                  cycles->first, metric_event_type_t::cycle_counter);
        }
    }
    return events;
}

/// Reads the fields of one token in order. Integers and texts use the packed
/// forms; a flag is one byte.
class token_reader_t {
public:
    // Keeps a view and copies nothing, so the bytes must stay in place for as long as the reader
    // is used.
    explicit token_reader_t(std::span<const std::uint8_t> bytes) noexcept : rest_(bytes) {}

    // Reads one packed integer and moves past the bytes it took, as given by the decoded length. T
    // must be the type the field was packed as, which is why callers name it explicitly.
    template <packed_int_value T>
    T integer() {
        const auto value = unpack_int<T>(rest_);
        rest_ = rest_.subspan(value.length);
        return value.value;
    }

    std::string text() {
        auto [value, after] = unpack_string(rest_);
        rest_ = after;
        // `value` is a structured binding, which is not moved implicitly on return, so std::move
        // is needed to avoid copying the string.
        return std::move(value);
    }

    bool flag() {
        // front() on an empty span is undefined, so a token that ends early must be reported
        // before the byte is read. Any value other than 0 counts as true.
        if (rest_.empty()) {
            CORLITH_FAIL("failed to unpack value; chunk too short");
        }
        const bool value = rest_.front() != 0;
        rest_ = rest_.subspan(1);
        return value;
    }

private:
    // The part of the token not read yet; each read shortens it from the front.
    std::span<const std::uint8_t> rest_;
};

profile::global_symbol_uid_t symbol_uid(token_reader_t& reader) {
    return profile::global_symbol_uid_t{reader.integer<std::uint64_t>()};
}

// Lower-case digits without prefix or leading zeros: 27 gives "1b" and 0 gives "0". A 64-bit value
// needs at most 16 digits, so the buffer holds it with its terminator.
std::string hex_text(std::uint64_t value) {
    char buffer[24];
    const int length = std::snprintf(buffer, sizeof(buffer), "%llx", static_cast<unsigned long long>(value));
    return std::string(buffer, static_cast<std::size_t>(length));
}

// Adds the sample count column of a group and records its uid in the group. A group may have one
// such column.
void add_sample_count_column(raw_profile_metadata_t& metadata, std::uint64_t group_key,
                             profile::backtrace_column_uid_t uid) {
    raw_profile_column_group_t& info = find_or_add_column_group(metadata.column_groups, group_key).first;
    // `invalid` means that no sample counter has been set yet, so a second one for the same group
    // fails here before it can replace the first uid.
    CORLITH_CHECK(info.metric_sample_counter_uid == profile::backtrace_column_uid_t::invalid);
    info.metric_sample_counter_uid = uid;
    add_raw_profile_column(metadata, group_key, uid, "Metrics", "Sample Count",
                           "The number of samples collected for this function", column_type_t::sample_counter,
                           column_colour_preference_t{1}, true, true, false);
}

// Adds the column of one PMU event, with a title and description put together from the metrics
// that use the event. The key must be in `events`, so register_metric_events has to run first.
void add_raw_event_column(raw_profile_metadata_t& metadata, const event_table_t& events,
                          const known_cpu_catalog_t& cpus, std::uint64_t group_key,
                          profile::backtrace_column_uid_t uid, metric_event_mostek_key_t event_key) {
    const auto event_it = events.find(event_key);
    if (event_it == events.end()) {
        throw_missing_key();
    }
    const metric_event_info_t& event = event_it->second;

    raw_profile_column_group_t& group = find_or_add_column_group(metadata.column_groups, group_key).first;
    {
        // An event key has at most one column in a group. This check is separate from the uid
        // check further down, since two different uids could name the same event.
        const bool inserted = group.event_columns.emplace(event_key, uid).second;
        CORLITH_CHECK(inserted);
    }

    // Sets remove names shared by several metrics and sort the rest, so the texts do not depend on
    // the order in which the metrics were registered.
    std::set<std::string> metric_labels;
    std::set<std::string> cpu_names;
    std::set<std::string> event_names;
    for (const metric_entry_t* metric : event.metrics) {
        const counter_event_properties_t& common = metric->counter_record.common;
        metric_labels.insert(common.basic_properties.title + ": " + common.basic_properties.name);
        const canonical_cpu_t cpu = cpus.canonical_cpu_with_info(common.counter_name, true);
        // A known CPU gives its display name and its event table. For an unknown one the bare name
        // is used if there is one, and no event name can be found.
        if (cpu.cpu != nullptr) {
            cpu_names.insert(cpu.cpu->display_name);
            for (const known_cpu_event_t& pmu_event : cpu.cpu->event_table.events) {
                // The first table entry with the same code supplies the name, and entries without
                // a code are passed over. Different CPUs may name the code differently, so several
                // names can collect here.
                if (pmu_event.event_code.has_value() && *pmu_event.event_code == event.code) {
                    event_names.insert(pmu_event.category + ": " + pmu_event.name);
                    break;
                }
            }
        } else if (!cpu.name.empty()) {
            cpu_names.insert(cpu.name);
        }
    }

    std::string title;
    // Several names are joined with " / ". Without a name the title falls back to the code, so
    // code 27 becomes "Event 0x1b".
    for (const std::string& name : event_names) {
        if (!title.empty()) {
            title += " / ";
        }
        title += name;
    }
    if (event_names.empty()) {
        title = "Event 0x" + hex_text(event.code);
    }

    std::ostringstream description;
    // For one name and one metric this reads: Total count for PMU event 0x1b, which is "X: Y".
    // This event is used as part of the "M: n" metric. Singular or plural follows the size of each
    // set.
    description << "Total count for PMU event 0x" << hex_text(event.code);
    if (!event_names.empty()) {
        description << ", which is " << (event_names.size() > 1 ? "events " : "event ");
        write_quoted_list(description, event_names);
    }
    description << ". This event is used as part of the ";
    write_quoted_list(description, metric_labels);
    description << (metric_labels.size() > 1 ? " metrics." : " metric.");
    if (cpu_names.size() > 1) {
        description << " This event is associated with the ";
        write_quoted_list(description, cpu_names);
        description << " cpus.";
    }

    // The CPU name is set only when it is unambiguous. With several, it stays empty, which makes
    // write_column_title leave it out, and the description lists them instead.
    std::string cpu_name = cpu_names.size() == 1 ? *cpu_names.begin() : std::string();
    const bool inserted = try_add_column(group.columns, uid, std::move(cpu_name), "Raw Counters", std::move(title),
                                         std::move(description).str(), column_type_t::number,
                                         column_hierarchy_group_tag_t::raw_counters, column_colour_preference_t{2},
                                         false, false)
                              .second;
    CORLITH_CHECK(inserted);

    // The column itself stays in `columns`; this set additionally marks the ones that hold return
    // counters.
    if (event.type == metric_event_type_t::return_counter) {
        group.return_counter_columns.insert(uid);
    }
}

// Adds a column that carries its own CPU name, category and counter name. It calls try_add_column
// directly because add_raw_profile_column leaves the CPU name empty.
void add_counter_column(raw_profile_metadata_t& metadata, token_reader_t& reader) {
    // Each field is read in a statement of its own. The reads must follow the packed order, and
    // the order in which function arguments are evaluated is not fixed by the language, so the
    // reads cannot be moved into the call below.
    const std::uint64_t group_key = reader.integer<std::uint64_t>();
    const profile::backtrace_column_uid_t uid{reader.integer<std::uint64_t>()};
    std::string cpu_name = reader.text();
    std::string category = reader.text();
    std::string counter_name = reader.text();
    std::string description = reader.text();
    // The number is cast as it comes; make_raw_profile_column then rejects a type that columns may
    // not have.
    const auto type = static_cast<column_type_t>(reader.integer<std::uint32_t>());
    const column_colour_preference_t colour{reader.integer<std::uint32_t>()};
    const bool flag_a = reader.flag();
    const bool code_views = reader.flag();
    const bool flag_b = reader.flag();
    (void)reader.integer<std::uint32_t>();  // the CPU's identification number
    (void)reader.integer<std::uint64_t>();  // the counter's cluster number

    std::string title;
    // Category "Cache" with counter "Misses" gives "Cache: Misses", and with a blank counter name
    // just "Cache". A blank category leaves the counter name alone as the title, and the check
    // fails if that is blank too, so a column cannot end up without a title.
    if (!is_blank(category)) {
        title = is_blank(counter_name) ? category : category + ": " + counter_name;
    } else {
        CORLITH_CHECK(!is_blank(counter_name));
        title = counter_name;
    }

    raw_profile_column_group_t& group = find_or_add_column_group(metadata.column_groups, group_key).first;
    // The group name is left empty since the category is already part of the title.
    const bool inserted =
        try_add_column(group.columns, uid, std::move(cpu_name), std::string(), std::move(title),
                       std::move(description), type,
                       flag_b ? column_hierarchy_group_tag_t::raw_counters : column_hierarchy_group_tag_t::plain,
                       colour, flag_a && !flag_b, code_views)
            .second;
    CORLITH_CHECK(inserted);
}

// Decodes one token and files its record in `metadata`. The order of reads in each case is the
// packed layout of that kind, so moving a line changes which bytes a field gets. Tokens are
// independent of each other apart from the uniqueness checks on columns.
void apply_token(raw_profile_metadata_t& metadata, const event_table_t& events, const known_cpu_catalog_t& cpus,
                 std::int64_t kind, std::span<const std::uint8_t> bytes) {
    token_reader_t reader(bytes);
    switch (kind) {
        // A bare uid goes into a set, so a repeated token of this kind has no effect.
        case 0:
            metadata.bare_symbol_uids.insert(symbol_uid(reader));
            return;
        // The virtual machine field is not kept, but it has to be read to reach the names behind
        // it.
        case 1: {
            raw_kernel_symbol_t symbol;
            symbol.uid = symbol_uid(reader);
            (void)reader.integer<std::uint64_t>();  // the symbol's virtual machine
            symbol.module_name = reader.text();
            symbol.symbol_name = reader.text();
            symbol.order_key = reader.integer<std::uint64_t>();
            metadata.kernel_symbols.push_back(std::move(symbol));
            return;
        }
        // This kind number is also used by build_raw_profile_metadata to count image symbols in
        // advance; the two must be changed together.
        case 2: {
            raw_image_symbol_t symbol;
            symbol.uid = symbol_uid(reader);
            symbol.parent_uid = symbol_uid(reader);
            symbol.image_uid = reader.integer<std::uint64_t>();
            symbol.symbol_uid = reader.integer<std::uint64_t>();
            symbol.inlined_subroutine_uid = reader.integer<std::uint64_t>();
            metadata.image_symbols.push_back(symbol);
            return;
        }
        case 3: {
            const std::uint64_t group_key = reader.integer<std::uint64_t>();
            const profile::backtrace_column_uid_t uid{reader.integer<std::uint64_t>()};
            std::string group_name = reader.text();
            std::string title = reader.text();
            std::string description = reader.text();
            const auto type = static_cast<column_type_t>(reader.integer<std::uint32_t>());
            const column_colour_preference_t colour{reader.integer<std::uint32_t>()};
            const bool flag_a = reader.flag();
            const bool code_views = reader.flag();
            const bool flag_b = reader.flag();
            add_raw_profile_column(metadata, group_key, uid, std::move(group_name), std::move(title),
                                   std::move(description), type, colour, flag_a, code_views, flag_b);
            return;
        }
        case 4: {
            const std::uint64_t group_key = reader.integer<std::uint64_t>();
            const profile::backtrace_column_uid_t uid{reader.integer<std::uint64_t>()};
            const metric_event_mostek_key_t event_key{reader.integer<std::int32_t>()};
            // Event key 0 is set aside for the sample count, which needs no entry in the event
            // table. Any other key must have been registered by a metric.
            if (event_key == metric_event_mostek_key_t{0}) {
                add_sample_count_column(metadata, group_key, uid);
            } else {
                add_raw_event_column(metadata, events, cpus, group_key, uid, event_key);
            }
            return;
        }
        case 5:
            add_counter_column(metadata, reader);
            return;
        // The short form of a JIT symbol: the parent and the inlined subroutine are not in the
        // token and keep their defaults. Kind 8 carries both.
        case 6: {
            raw_jit_symbol_t symbol;
            symbol.uid = symbol_uid(reader);
            symbol.symbol_uid = reader.integer<std::uint64_t>();
            symbol.order_key = reader.integer<std::uint64_t>();
            metadata.jit_symbols.push_back(symbol);
            return;
        }
        case 7: {
            const std::uint64_t image_uid = reader.integer<std::uint64_t>();
            raw_profile_image_t image;
            image.image_name = reader.text();
            image.entry_name = reader.text();
            image.image_identity = reader.integer<std::uint64_t>();
            // The first image with a given uid is kept and a later one is dropped without an
            // error, unlike a repeated column uid.
            metadata.images.try_emplace(image_uid, std::move(image));
            return;
        }
        // The two additional fields stand between those of kind 6 and not at the end, so the two
        // cases cannot share their reads.
        case 8: {
            raw_jit_symbol_t symbol;
            symbol.uid = symbol_uid(reader);
            symbol.parent_uid = symbol_uid(reader);
            symbol.symbol_uid = reader.integer<std::uint64_t>();
            symbol.inlined_subroutine_uid = reader.integer<std::uint64_t>();
            symbol.order_key = reader.integer<std::uint64_t>();
            metadata.jit_symbols.push_back(symbol);
            return;
        }
        // The layout of an unlisted kind is not known, so the build fails instead of skipping the
        // record.
        default:
            CORLITH_FAIL("Unexpected metadata token");
    }
}

}  // namespace

// Returns nothing if cancelled, and throws if a token or a metric breaks one of the checks. Either
// way the partly filled metadata is dropped, so a caller sees all the records or none.
std::optional<raw_profile_metadata_t> build_raw_profile_metadata(const db::read::db_counters_metadata_t& counters,
                                                                 const cancellation_predicate_t& cancel,
                                                                 const profile_metadata_token_list_t& tokens,
                                                                 const known_cpu_catalog_t& cpus) {
    raw_profile_metadata_t metadata;
    // Made before the first token is read because event columns look up their key in it. It points
    // into `counters.metrics`, which stays unchanged during this call.
    const event_table_t events = register_metric_events(counters.metrics);
    // Image symbols are most of the records (every function of the images
    // by default): their list is made once, at its size.
    metadata.image_symbols.reserve(static_cast<std::size_t>(
        std::count_if(tokens.tokens.begin(), tokens.tokens.end(),
                      [](const profile_metadata_token_t& token) { return token.kind == 2; })));
    for (const profile_metadata_token_t& token : tokens.tokens) {
        // Tested once per token, so a long list can be stopped between any two records.
        if (cancel.is_set()) {
            return std::nullopt;
        }
        // Checked inside the loop, so an empty token list is accepted without a page file.
        CORLITH_CHECK(tokens.page_file != nullptr);
        // The view is needed only until apply_token returns: the records keep integers and strings
        // of their own, not references to these bytes.
        const std::span<const std::uint8_t> bytes =
            ::corlith::db::read::db_page_file_read(*tokens.page_file, token.offset, token.length);
        apply_token(metadata, events, cpus, token.kind, bytes);
    }
    return metadata;
}

// Convenience form that takes the counters from the whole database model; everything else is the
// same.
std::optional<raw_profile_metadata_t> build_raw_profile_metadata(const db::read::db_metadata_model_t& model,
                                                                 const cancellation_predicate_t& cancel,
                                                                 const profile_metadata_token_list_t& tokens,
                                                                 const known_cpu_catalog_t& cpus) {
    return build_raw_profile_metadata(model.counters(), cancel, tokens, cpus);
}

// Covers every container that the tokens fill. A container added to the raw metadata needs a line
// here as well.
void raw_profile_metadata_destroy(raw_profile_metadata_t& metadata) noexcept {
    // Swapped with empty containers so that the storage goes too.
    raw_profile_column_groups_t().swap(metadata.column_groups);
    std::vector<raw_jit_symbol_t>().swap(metadata.jit_symbols);
    std::vector<raw_image_symbol_t>().swap(metadata.image_symbols);
    std::vector<raw_kernel_symbol_t>().swap(metadata.kernel_symbols);
    std::unordered_set<profile::global_symbol_uid_t>().swap(metadata.bare_symbol_uids);
    std::unordered_map<std::uint64_t, raw_profile_image_t>().swap(metadata.images);
}

// ---------------------------------------------------------------------------
// Profile symbol resolution

namespace {

/// An image inside an archive is known by its entry, a plain file by its
/// name; the text lives in the map's description.
std::string_view image_display_text(const images::function_record_map_t& map) {
    const images::image_description_t& description = map.description();
    return description.entry_name.empty() ? description.image_name : description.entry_name;
}

/// The name a record is shown by, in the record itself.
template <typename Record>
std::string_view record_display_name(const Record* record) {
    // A null record is a normal case: it stands for a symbol or inlined subroutine with uid 0, and
    // gives an empty name.
    if (record == nullptr) {
        return {};
    }
    return record->unmangled_name.empty() ? std::string_view(record->name) : std::string_view(record->unmangled_name);
}

/// The image's part of one image or JIT symbol.
struct image_symbol_fields_t {
    // The members are filled by position from brace lists in resolve_profile_symbols. Both uids
    // share one type, as do the two integers after them, so swapping members would still compile
    // and mix up the values.
    profile::global_symbol_uid_t uid = profile::global_symbol_uid_t::unknown;
    profile::global_symbol_uid_t parent_uid = profile::global_symbol_uid_t::unknown;
    std::uint64_t symbol_uid = 0;
    std::uint64_t inlined_subroutine_uid = 0;
};

/// The symbol of one image or JIT symbol record, its records looked up in
/// `functions_record_map`; `order_key` is used when the symbol has no record
/// of its own (an image symbol) or always (a JIT symbol).
profile_symbol_t make_image_symbol(const images::function_record_map_t& functions_record_map,
                                   const image_symbol_fields_t& sym,
                                   std::optional<std::uint64_t> jit_order_key) {
    const images::function_record_t* symbol =
        functions_record_map.find_symbol_by_uid(static_cast<images::symbol_uid_t>(sym.symbol_uid));
    // Uid 0 means that the symbol has no record, and null is then expected. Any other uid must be
    // found, or the profile and the image records do not belong together.
    if (!((symbol != nullptr) || (sym.symbol_uid == 0))) {
        CORLITH_FAIL("(symbol != nullptr) || (sym.symbol_uid == analysis::images::symbol_uid_t::unknown_symbol)");
    }
    const images::inlined_subroutine_record_t* inlined_symbol =
        functions_record_map.find_inlined_subroutine(sym.inlined_subroutine_uid);
    // The same rule holds for the inlined subroutine: 0 for none, otherwise its record has to
    // exist.
    if (!((inlined_symbol != nullptr) || (sym.inlined_subroutine_uid == 0))) {
        CORLITH_FAIL(
            "(inlined_symbol != nullptr) || (sym.inlined_subroutine_uid == "
            "analysis::images::inlined_subroutine_uid_t::unknown_name)");
    }
    // A JIT symbol brings its order key along, and an image symbol with a record uses the record's
    // uid. Without a record the key is 0 minus the image uid in unsigned arithmetic: image 3 gives
    // 2^64 - 3, which sorts behind ordinary small uids and keeps such symbols of different images
    // apart.
    std::uint64_t order_key = 0;
    if (jit_order_key.has_value()) {
        order_key = *jit_order_key;
    } else if (symbol != nullptr) {
        order_key = static_cast<std::uint64_t>(symbol->uid);
    } else {
        order_key = std::uint64_t{0} - static_cast<std::uint64_t>(functions_record_map.image_uid());
    }
    profile_symbol_t added;
    added.order_key = order_key;
    // A symbol without a parent becomes its own parent, so parent_uid equal to the symbol's own
    // uid marks the top of a chain.
    added.parent_uid = sym.parent_uid != profile::global_symbol_uid_t::unknown ? sym.parent_uid : sym.uid;
    // Makes the name accessors read the records through the pointers set below, so no name is
    // copied for these symbols.
    added.names_from_records = true;
    added.function_records = &functions_record_map;
    added.symbol_record = symbol;
    added.inlined_subroutine_record = inlined_symbol;
    added.inlined_subroutine_uid = static_cast<images::inlined_subroutine_uid_t>(sym.inlined_subroutine_uid);
    return added;
}

// Puts a finished symbol into a table under its uid and fails if the uid is taken, since two
// symbols behind one uid could not be told apart.
void file_symbol(profile_symbols_t& symbols, profile::global_symbol_uid_t uid, profile_symbol_t&& symbol) {
    if (!symbols.try_emplace(uid, std::move(symbol)).second) {
        CORLITH_FAIL("Duplicate symbol uid detected");
    }
}

}  // namespace

// Switches a symbol to names of its own. The record pointers are left as they are, but the name
// accessors no longer use them.
void keep_profile_symbol_names(profile_symbol_t& symbol, std::string&& image_name, std::string&& symbol_name,
                               std::string&& inlined_name) {
    symbol.names_from_records = false;
    // When all three names are empty no array is allocated; the accessors treat a null pointer as
    // three empty names. Names kept earlier are given up.
    if (image_name.empty() && symbol_name.empty() && inlined_name.empty()) {
        symbol.owned_names.reset();
        return;
    }
    // The positions are fixed: 0 is the image, 1 the symbol and 2 the inlined name, and the
    // accessors below use the same indexes. Copies of a symbol share this constant array instead
    // of copying the strings.
    symbol.owned_names = std::make_shared<const std::array<std::string, 3>>(
        std::array<std::string, 3>{std::move(image_name), std::move(symbol_name), std::move(inlined_name)});
}

// The view points into the record map or into the owned names, so it must not be used after either
// is gone or after keep_profile_symbol_names has replaced the names.
std::string_view profile_symbol_t::image_name() const noexcept {
    if (names_from_records) {
        return function_records != nullptr ? image_display_text(*function_records) : std::string_view();
    }
    return owned_names != nullptr ? std::string_view((*owned_names)[0]) : std::string_view();
}

// Empty when the symbol has no record, even though its image name may be known.
std::string_view profile_symbol_t::symbol_name() const noexcept {
    if (names_from_records) {
        return record_display_name(symbol_record);
    }
    return owned_names != nullptr ? std::string_view((*owned_names)[1]) : std::string_view();
}

// Empty for a symbol that is not an inlined subroutine, whose record pointer is null.
std::string_view profile_symbol_t::inlined_name() const noexcept {
    if (names_from_records) {
        return record_display_name(inlined_subroutine_record);
    }
    return owned_names != nullptr ? std::string_view((*owned_names)[2]) : std::string_view();
}

// Adds a symbol whose names are owned strings, as used for bare and kernel symbols. Symbols backed
// by records go through file_symbol instead.
profile_symbol_t& add_profile_symbol(profile_symbols_t& symbols, std::uint64_t order_key,
                                     profile::global_symbol_uid_t uid, profile::global_symbol_uid_t parent_uid,
                                     std::string&& image_name, std::string&& symbol_name, std::string&& inlined_name,
                                     bool is_kernel) {
    const auto [it, inserted] = symbols.try_emplace(uid);
    // The table covers all kinds of symbols, so this also catches a kernel symbol that reuses the
    // uid of a bare one.
    if (!inserted) {
        CORLITH_FAIL("Duplicate symbol uid detected");
    }
    profile_symbol_t& symbol = it->second;
    symbol.order_key = order_key;
    // Follows the same rule as make_image_symbol: an unknown parent is replaced by the symbol's
    // own uid.
    symbol.parent_uid = parent_uid != profile::global_symbol_uid_t::unknown ? parent_uid : uid;
    keep_profile_symbol_names(symbol, std::move(image_name), std::move(symbol_name), std::move(inlined_name));
    symbol.is_kernel = is_kernel;
    return symbol;
}

// Uses up part of `metadata`: the column groups and the kernel names are moved out, so it cannot
// be run twice on the same object with the same result. The images, image symbols and JIT symbols
// are left in place.
resolved_profile_metadata_t resolve_profile_symbols(raw_profile_metadata_t& metadata, images::image_map_t& image_map) {
    resolved_profile_metadata_t result;

    for (auto& [key, group] : metadata.column_groups) {
        const bool inserted = result.column_groups.emplace(key, std::move(group)).second;
        CORLITH_CHECK(inserted);
    }
    // Removes the moved-from groups, which would otherwise remain under their keys with
    // unspecified content.
    metadata.column_groups.clear();

    // Reserves for the sum of all four kinds, so the table does not have to rehash while symbols
    // are added and merged.
    result.symbols.reserve(metadata.bare_symbol_uids.size() + metadata.kernel_symbols.size() +
                           metadata.image_symbols.size() + metadata.jit_symbols.size());
    // Bare symbols have neither names nor records. The largest possible order key puts them behind
    // all others in ascending order.
    for (const profile::global_symbol_uid_t uid : metadata.bare_symbol_uids) {
        (void)add_profile_symbol(result.symbols, ~std::uint64_t{0}, uid, uid, {}, {}, {}, false);
    }

    for (raw_kernel_symbol_t& kernel : metadata.kernel_symbols) {
        // A module "ext4" becomes "ext4.ko", and a symbol without a module belongs to the kernel
        // itself.
        std::string image_name = kernel.module_name.empty() ? std::string("kernel") : kernel.module_name + ".ko";
        kernel.module_name.clear();
        (void)add_profile_symbol(result.symbols, kernel.order_key, kernel.uid, kernel.uid, std::move(image_name),
                                 std::move(kernel.symbol_name), {}, true);
        kernel.symbol_name.clear();
    }

    // The symbols of one image come one after the other: its records are
    // looked up once for them. Their symbols, which read their names in the
    // records, are then made on several threads when there are many (most
    // are the functions of large images no sample reached), and filed in
    // record order.
    struct image_run_t {
        // Index just past the last symbol of the run. The start is not stored, as it is the end of
        // the run before, or 0.
        std::size_t end = 0;
        const images::function_record_map_t* records = nullptr;
    };
    const std::vector<raw_image_symbol_t>& image_symbols = metadata.image_symbols;
    std::vector<image_run_t> runs;
    for (std::size_t i = 0; i < image_symbols.size(); ++i) {
        // The empty test comes first, so index i - 1 is not read for i = 0. Image uids 7, 7, 9, 7
        // give three runs with the ends 2, 3 and 4; an image that comes back later is simply
        // looked up again.
        if (runs.empty() || image_symbols[i].image_uid != image_symbols[i - 1].image_uid) {
            // The lookups go through a non-const image map, so they are finished here on the
            // calling thread. The threads below then work with const record maps only.
            const images::function_record_map_t* functions_record_map = image_map.image_map_function_records(
                static_cast<images::image_instance_uid_t>(image_symbols[i].image_uid));
            CORLITH_CHECK(functions_record_map != nullptr);
            runs.push_back(image_run_t{0, functions_record_map});
        }
        runs.back().end = i + 1;
    }
    // Each block's symbols are made, nodes and all, in a table of its own on
    // the thread that takes the block; the tables are then spliced into the
    // result in block order, which moves nodes without making them again.
    constexpr std::size_t block = 4096;
    // Rounds up: 10000 symbols give 3 blocks, the last holding 1808, and no symbols give 0 blocks.
    const std::size_t blocks = (image_symbols.size() + block - 1) / block;
    // Has its full size before any thread starts. A thread writes only to the table of the block
    // it took, so no lock is needed.
    std::vector<profile_symbols_t> made(blocks);
    // hardware_concurrency may return 0 when the number is not known, hence the lower limit of 1;
    // more threads than blocks would have nothing to do.
    fan_out_on_threads(blocks, std::min<std::size_t>(blocks, std::max(1U, std::thread::hardware_concurrency())),
                       [&](std::size_t b) {
                           const std::size_t end = std::min(image_symbols.size(), (b + 1) * block);
                           profile_symbols_t& mine = made[b];
                           mine.reserve(end - (b * block));
                           // Finds the run that holds the block's first symbol, which is the first
                           // run whose end lies beyond that index. With ends 3000, 9000 and 10000,
                           // block 1 starts at 4096 and gets the second run. The ends rise
                           // strictly and the last equals the number of symbols, so a run is
                           // always found.
                           auto run = std::upper_bound(runs.begin(), runs.end(), b * block,
                                                       [](std::size_t i, const image_run_t& r) { return i < r.end; });
                           for (std::size_t i = b * block; i < end; ++i) {
                               // Steps to the next run when the block crosses into another image.
                               // It cannot go past the last run, because i stays below that run's
                               // end.
                               while (i >= run->end) {
                                   ++run;
                               }
                               const raw_image_symbol_t& sym = image_symbols[i];
                               // A uid repeated within one block is caught here. One repeated
                               // across blocks, or shared with a bare or kernel symbol, shows up
                               // only in the merge below.
                               file_symbol(mine, sym.uid,
                                           make_image_symbol(
                                               *run->records,
                                               {sym.uid, sym.parent_uid, sym.symbol_uid, sym.inlined_subroutine_uid},
                                               std::nullopt));
                           }
                       });
    for (profile_symbols_t& symbols : made) {
        result.symbols.merge(symbols);
        // What stays behind has a uid the result already holds.
        if (!symbols.empty()) {
            CORLITH_FAIL("Duplicate symbol uid detected");
        }
    }

    // The record map for JIT code is required only if there are JIT symbols, so a profile without
    // them does not fail for lack of it.
    if (!metadata.jit_symbols.empty()) {
        const images::function_record_map_t* functions_record_map =
            image_map.image_map_function_records(static_cast<images::image_instance_uid_t>(jit_code_image_uid));
        CORLITH_CHECK(functions_record_map != nullptr);
        for (const raw_jit_symbol_t& sym : metadata.jit_symbols) {
            // The order key from the token is passed on, so JIT symbols are ordered by it and not
            // by the uid of their record.
            file_symbol(result.symbols, sym.uid,
                        make_image_symbol(*functions_record_map,
                                          {sym.uid, sym.parent_uid, sym.symbol_uid, sym.inlined_subroutine_uid},
                                          sym.order_key));
        }
    }
    return result;
}

// Copies the image entries into the form the image code takes. It leaves `metadata` unchanged and
// may run before or after resolve_profile_symbols, but must come before
// raw_profile_metadata_destroy, which would leave it an empty table to copy.
images::profile_image_table_t make_profile_image_table(const raw_profile_metadata_t& metadata) {
    images::profile_image_table_t table;
    table.images.reserve(metadata.images.size());
    for (const auto& [uid, image] : metadata.images) {
        table.images.emplace(uid, images::profile_image_t{image.image_name, image.entry_name, image.image_identity});
    }
    return table;
}

}  // namespace corlith::analysis::report
