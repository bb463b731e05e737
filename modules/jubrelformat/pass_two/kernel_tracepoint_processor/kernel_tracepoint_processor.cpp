/*
 * Turns kernel tracepoint records into timeline events such as counter samples, idle changes,
 * context switches and annotations. Raw ring-buffer records enter at `push_ftrace_record`, which
 * finds their format by id; `process_tracepoint` then picks a handler by the format's short name.
 * Handlers fetch fields by name with `field_value` and narrow the variant with the `as_*` helpers,
 * where an empty result means the field is absent or has an unusable type. Idle stacks, power
 * masks, last values and the ids given to channels and counters persist between records, so
 * records must arrive in time order for the output to be right.
 */
#include "jubrelformat/pass_two/kernel_tracepoint_processor/kernel_tracepoint_processor.h"

#include <array>
#include <charconv>
#include <limits>

#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::jubrelformat::pass_two {
namespace {

using ds::ftrace::tracepoint_format_t;
using ds::ftrace::tracepoint_value_t;

// All 32 bits set, which is also what a signed 32-bit -1 becomes in `as_narrow`, so both field
// types match it in `on_cpu_idle`.
constexpr std::uint32_t idle_exit_state = 4294967295U;
// Pushes and pops both carry this group name, and async begins and ends share the one below, so
// each pair has to keep using the same constant.
constexpr std::string_view flame_group = "Android Flamechart";
constexpr std::string_view async_group = "Android Async";

// A field missing from the format gives `std::monostate`, variant index 0. No `as_*` helper has a
// case for that index, so an absent field and one of the wrong type both end up as `nullopt` in
// the callers.
tracepoint_value_t field_value(const tracepoint_format_t& format, std::string_view name,
                               std::span<const std::uint8_t> payload) {
    const ds::ftrace::tracepoint_field_t* field = ds::ftrace::find_tracepoint_field(format, name);
    if (field == nullptr) {
        return std::monostate{};
    }
    return ds::ftrace::decode_tracepoint_field(*field, payload);
}

/// 8-, 16- or 32-bit integers: the narrow ones zero-extended, 32-bit ones as
/// their bits.
std::optional<std::uint32_t> as_narrow(const tracepoint_value_t& value) {
    // The case labels are positions in the `tracepoint_value_t` variant: 1 is bool, 2 to 5 are
    // signed 8 to 64 bits, 6 to 9 unsigned 8 to 64 bits, and 10 is text. Reordering the variant
    // means updating every such switch here, since `std::get` throws when the type it names is not
    // the one held.
    switch (value.index()) {
        // The cast to the unsigned type of the same width comes before widening, so an 8-bit -1
        // gives 255 and not 4294967295.
        case 2: return static_cast<std::uint8_t>(std::get<std::int8_t>(value));
        case 3: return static_cast<std::uint16_t>(std::get<std::int16_t>(value));
        case 4: return static_cast<std::uint32_t>(std::get<std::int32_t>(value));
        case 6: return std::get<std::uint8_t>(value);
        case 7: return std::get<std::uint16_t>(value);
        case 8: return std::get<std::uint32_t>(value);
        // 64-bit values are refused rather than cut to 32 bits, so a 64-bit CPU number or colour
        // counts as missing.
        default: return std::nullopt;
    }
}

/// Any integer width; the narrow ones as `as_narrow`, 64-bit ones whole.
std::optional<std::uint64_t> as_any(const tracepoint_value_t& value) {
    switch (value.index()) {
        // Keeps the bit pattern: a signed -1 becomes 18446744073709551615. Callers that need the
        // sign use `as_signed`.
        case 5: return static_cast<std::uint64_t>(std::get<std::int64_t>(value));
        case 9: return std::get<std::uint64_t>(value);
        default: {
            const auto narrow = as_narrow(value);
            if (narrow) {
                return std::uint64_t{*narrow};
            }
            return std::nullopt;
        }
    }
}

/// Any integer width, signed values sign-extended.
std::optional<std::int64_t> as_signed(const tracepoint_value_t& value) {
    switch (value.index()) {
        case 2: return std::get<std::int8_t>(value);
        case 3: return std::get<std::int16_t>(value);
        case 4: return std::get<std::int32_t>(value);
        case 5: return std::get<std::int64_t>(value);
        case 6: return std::get<std::uint8_t>(value);
        case 7: return std::get<std::uint16_t>(value);
        case 8: return std::get<std::uint32_t>(value);
        // Unsigned values above the signed 64-bit maximum come out negative, as the bits are
        // reinterpreted and not clamped.
        case 9: return static_cast<std::int64_t>(std::get<std::uint64_t>(value));
        default: return std::nullopt;
    }
}

/// A thread id field: narrow integers, the signed 8- and 16-bit ones
/// sign-extended.
std::optional<std::int32_t> as_tid(const tracepoint_value_t& value) {
    switch (value.index()) {
        // Sign extension matters because `on_mostek` tests for a negative id: an 8-bit -1 has to
        // stay -1, where `as_narrow` would make it thread 255. For 32-bit fields the cast below
        // gives the same outcome, turning 4294967295 into -1.
        case 2: return std::get<std::int8_t>(value);
        case 3: return std::get<std::int16_t>(value);
        default: {
            const auto narrow = as_narrow(value);
            if (narrow) {
                return static_cast<std::int32_t>(*narrow);
            }
            return std::nullopt;
        }
    }
}

std::optional<std::string> as_string(const tracepoint_value_t& value) {
    if (value.index() == 10) {
        return std::get<std::string>(value);
    }
    return std::nullopt;
}

// Accepts a real bool, text of at most one byte, or any integer, where nonzero means true. Longer
// text is no flag and gives `nullopt`, which `on_mostek` reports as a missing field.
std::optional<bool> as_flag(const tracepoint_value_t& value) {
    if (value.index() == 1) {
        return std::get<bool>(value);
    }
    if (value.index() == 10) {
        const std::string& text = std::get<std::string>(value);
        // A one-byte character field decodes as text without its NUL.
        if (text.size() <= 1) {
            // Tests the byte's value, not a digit: a field holding byte 1 is true, and one holding
            // byte 0 has decoded to empty text and is false.
            return !text.empty() && text[0] != 0;
        }
        return std::nullopt;
    }
    if (const auto integer = as_any(value)) {
        return *integer != 0;
    }
    return std::nullopt;
}

/// Optional plus sign, optional minus sign, decimal digits; no overflow.
template <typename T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    bool negative = false;
    if (allow_minus && !text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so `magnitude` cannot wrap. With 1844674407370955161 read so
        // far, a next digit of 5 gives exactly the 64-bit maximum and passes, while 6 lowers the
        // bound to 1844674407370955160 and is rejected.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if constexpr (std::is_signed_v<T>) {
        const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (negative) {
            // The negative range reaches one further than the positive one: for 32 bits,
            // 2147483648 is accepted with a minus sign and refused without it.
            if (magnitude > limit + 1) {
                return std::nullopt;
            }
            // Negation is done in unsigned arithmetic, because the lowest value of `T` has no
            // positive counterpart that could be negated as a signed number.
            return static_cast<T>(0 - magnitude);
        }
        if (magnitude > limit) {
            return std::nullopt;
        }
        return static_cast<T>(magnitude);
    } else {
        if (negative || magnitude > std::numeric_limits<T>::max()) {
            return std::nullopt;
        }
        return static_cast<T>(magnitude);
    }
}

task_id_t thread_task(std::optional<std::uint32_t> process, std::uint32_t thread) {
    return task_id_t{process, thread_id_t{static_cast<std::int32_t>(thread)}};
}

// Keeps an unknown thread apart from thread 0: without a thread there is no task at all, even if
// the process is known.
std::optional<task_id_t> optional_task(std::optional<std::uint32_t> process, std::optional<std::uint32_t> thread) {
    if (!thread) {
        return std::nullopt;
    }
    return thread_task(process, *thread);
}

}  // namespace

// Maps a scheduler state bit mask to a switch reason. `layout` picks the row that says which bit
// means preempted and what the lower bits mean; layouts past the end use the last row. When
// several lower bits are set, the lowest one decides.
context_switch_reason_t prev_state_to_reason(std::uint32_t layout, std::uint64_t prev_state) noexcept {
    struct layout_t {
        // A single bit. Subtracting 1 from it gives the mask of the bits that `table` describes.
        std::uint64_t preempted;
        // Entry 0 is for no bit set, and entry n + 1 is for bit n. Rows shorter than 13 are padded
        // with zeros, so `size` tells how many entries are real.
        std::array<std::uint8_t, 13> table;
        std::size_t size;
    };
    // For each row, `size` is the preempted bit's position plus one: 512 is bit 9, so bits 0 to 8
    // plus the entry for no bit need 10 entries. Change the mask, table and size together.
    static constexpr std::array<layout_t, 7> layouts = {{
        {512, {1, 3, 2, 4, 4, 5, 5, 5, 0, 0}, 10},
        {1024, {1, 3, 2, 4, 4, 5, 5, 5, 0, 0, 3}, 11},
        {2048, {1, 3, 2, 4, 4, 5, 5, 5, 0, 0, 3, 0}, 12},
        {4096, {1, 3, 2, 4, 4, 5, 5, 5, 0, 0, 3, 0, 0}, 13},
        {256, {1, 3, 2, 4, 4, 5, 5, 3, 6}, 9},
        {256, {1, 3, 2, 4, 4, 5, 5, 3, 6}, 9},
        {64, {1, 3, 2, 4, 4, 5, 5}, 7},
    }};
    // Has to come before the preempted test, since in this layout bit 4096 outranks both bit 256
    // and the lower bits. For example 4096 + 256 gives reason 1 here, where the code below would
    // give 0.
    if (layout == 4 && (prev_state & 4096) != 0) {
        return static_cast<context_switch_reason_t>(1);
    }
    const layout_t& chosen = layouts[layout < layouts.size() ? layout : 6];
    if ((prev_state & chosen.preempted) != 0) {
        return static_cast<context_switch_reason_t>(0);
    }
    const std::uint64_t bits = prev_state & (chosen.preempted - 1);
    std::size_t index = 0;
    if (bits != 0) {
        // With layout 0 and state 2, the lowest set bit is 1, so the index is 2 and the table
        // gives reason 2. The zero check above is needed because `__builtin_ctzll(0)` is
        // undefined.
        index = 1 + static_cast<std::size_t>(__builtin_ctzll(bits));
    }
    // Every bit below the preempted bit has an entry.
    return static_cast<context_switch_reason_t>(index < chosen.size ? chosen.table[index] : 0);
}

// Derives a stable colour from the name, so equal names get equal colours in every run. The name
// is hashed with 64-bit FNV-1a, and wraparound in the multiplication is part of that hash.
std::uint32_t atrace_colour(std::string_view name) noexcept {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : name) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 1099511628211ULL;
    }
    // Only the two lowest hash bits are used, giving 1 to 4 in the top byte and zeros in the other
    // 24 bits. Low bits of 2 give 3 * 16777216 = 50331648.
    return static_cast<std::uint32_t>(((hash & 3U) + 1U) * 16777216U);
}

// Builds three indexes: by key, by full tracepoint name and by the name after the slash.
// Definitions without a tracepoint name are left out.
tracepoint_counter_series_mapper_t::tracepoint_counter_series_mapper_t(
    const analysis::counter_definition_map_t& counters) {
    // Sorting by key first decides who wins a shared name: `emplace` keeps the first entry, so the
    // lowest key is kept whatever order `counters` iterates in. The map only borrows the
    // definitions, for the length of this constructor.
    std::map<mostek_key_t, const analysis::counter_definition_t*> ordered;
    for (const auto& [key, definition] : counters) {
        ordered.emplace(key, &definition);
    }
    for (const auto& [key, definition] : ordered) {
        const std::string& name = definition->record.common.ftrace_tracepoint_name;
        if (name.empty()) {
            continue;
        }
        const auto numeric = static_cast<std::uint32_t>(key);
        tracepoint_counter_series_t series;
        series.key = numeric;
        series.record = definition->record;
        series.field = definition->record.common.ftrace_tracepoint_field;
        series.regex = definition->ftrace_regex;
        by_key_.emplace(numeric, std::move(series));
        by_full_name_.emplace(name, numeric);
        const std::size_t slash = name.find('/');
        // "sched/sched_switch" is also filed as "sched_switch". A name without a slash goes into
        // both name maps unchanged.
        by_event_name_.emplace(slash == std::string::npos ? name : name.substr(slash + 1), numeric);
    }
}

// A full-name match takes precedence over a match on the event part alone. Returns null for an
// unknown name; otherwise the pointer refers to an entry inside `by_key_` and must not outlive
// this mapper.
const tracepoint_counter_series_t* tracepoint_counter_series_mapper_t::find(std::string_view name) const {
    std::optional<std::uint32_t> key;
    if (const auto full = by_full_name_.find(name); full != by_full_name_.end()) {
        key = full->second;
    } else if (const auto event = by_event_name_.find(name); event != by_event_name_.end()) {
        key = event->second;
    }
    if (!key) {
        return nullptr;
    }
    const auto cr_it = by_key_.find(*key);
    if (cr_it == by_key_.end()) {
        return nullptr;
    }
    // Metric counters are not expected to name a tracepoint, so a definition that does both trips
    // the check when it is looked up, not when the mapper is built.
    CORLITH_CHECK(!cr_it->second.get_counter().common.metric);
    return &cr_it->second;
}

// Parses one userspace trace marker: "B|pid|name" opens a slice, "E" closes one,
// "C|pid|name|value" is a counter sample, and "S" and "F" with "|pid|name|cookie" begin and end an
// async span. Text that does not fit is dropped silently, since any program may write to the
// marker file.
void atrace_tracepoint_processor_t::process_atrace_marker(std::int64_t time, std::optional<std::uint32_t> process,
                                                          std::uint32_t thread, std::string_view text) {
    if (text.empty() || !enabled_) {
        return;
    }
    const task_id_t task = thread_task(process, thread);
    const char code = text[0];
    if (code == 'E') {
        // An end marker may be a bare "E" or have anything after a bar. It names no slice, so the
        // pop event carries just the task and group.
        if (text.size() == 1 || text[1] == '|') {
            sink_(time, annotation_text_flame_pop_event_t<task_id_t>{task, std::string(flame_group)});
        }
        return;
    }
    if (code != 'B' && code != 'C' && code != 'S' && code != 'F') {
        return;
    }
    if (text.size() <= 2 || text[1] != '|') {
        return;
    }
    const std::size_t second = text.find('|', 2);
    if (second == std::string_view::npos) {
        return;
    }
    const std::size_t last = text.rfind('|');
    // Counter and async markers need a third bar before their number. With only two bars `last`
    // equals `second`, and the name length computed below would wrap around.
    if (code != 'B' && last <= second) {
        return;
    }
    // The pid has to be a valid number for the marker to count, but its value is then discarded:
    // events are tied to the `process` and `thread` arguments.
    if (!parse_decimal<std::int32_t>(text.substr(2, second - 2), true)) {
        return;
    }
    if (code == 'B') {
        const std::string_view name = text.substr(second + 1);
        sink_(time, annotation_text_flame_push_event_t<task_id_t>{task, atrace_colour(name), std::string(flame_group),
                                                                  std::string(name)});
        return;
    }
    // Splitting at the last bar lets names contain bars. In "C|12|a|b|7", `second` is 4 and `last`
    // is 8, so the name is "a|b" and the value is "7". A begin marker takes everything after the
    // second bar instead.
    const std::string_view name = text.substr(second + 1, last - second - 1);
    const std::string_view value = text.substr(last + 1);
    if (code == 'C') {
        const auto number = parse_decimal<std::int64_t>(value, true);
        if (!number || name.empty()) {
            return;
        }
        counter_event_t<task_id_t> event;
        event.task = task;
        event.key = counter_key_t{keys_.key_for(name), counter_key_kind_t::android_trace};
        event.value = *number;
        sink_(time, std::move(event));
        return;
    }
    // Read as unsigned and then stored as signed bits, so 4294967295 becomes -1. Begin and end
    // convert the same way, which keeps their cookies equal.
    const auto cookie = parse_decimal<std::uint32_t>(value, false);
    if (!cookie) {
        return;
    }
    if (code == 'S') {
        sink_(time, annotation_text_async_begin_event_t<task_id_t>{task, static_cast<std::int32_t>(*cookie),
                                                                   atrace_colour(name), std::string(async_group),
                                                                   std::string(name)});
    } else {
        sink_(time, annotation_text_async_end_event_t<task_id_t>{task, static_cast<std::int32_t>(*cookie),
                                                                 std::string(async_group)});
    }
}

// Returns true for `cpu_frequency`, the two name prefixes and tracepoints whose series reads a
// field. A series with an empty field gives false; `process_tracepoint` handles that kind by
// returning a count key.
bool tracepoint_consumed_elsewhere(std::string_view name, const tracepoint_counter_series_mapper_t& series) {
    if (name == "cpu_idle" || name == "sched_switch") {
        return false;
    }
    if (name == "cpu_frequency" || name.starts_with("vntr_") || name.starts_with("mostek_")) {
        return true;
    }
    const tracepoint_counter_series_t* found = series.find(name);
    return found != nullptr && !found->field.empty();
}

// Keeps one output entry per input entry, empty ones included, because `on_vntr` finds slots by
// position and skipping an entry would shift all later ones.
vntr_slots_t vntr_slots_from(std::span<const std::optional<mostek_key_t>> slots) {
    vntr_slots_t result;
    result.reserve(slots.size());
    for (const auto& slot : slots) {
        if (slot) {
            result.emplace_back(static_cast<std::uint32_t>(*slot));
        } else {
            result.emplace_back(std::nullopt);
        }
    }
    return result;
}

namespace {

// Uses the shared key mapper from the settings if there is one, so that counter names get their
// keys from a common place. Otherwise it creates a private one in `own`, which must live as long
// as the returned reference is used.
atrace_counter_key_mapper_t& atrace_keys_of(kernel_tracepoint_settings_t& settings,
                                            std::unique_ptr<atrace_counter_key_mapper_t>& own) {
    if (settings.atrace_counters != nullptr) {
        return *settings.atrace_counters;
    }
    own = std::make_unique<atrace_counter_key_mapper_t>();
    return *own;
}

}  // namespace

// Building `atrace_` reads `settings_` and fills `own_atrace_keys_`, so the class must declare
// both before `atrace_`: members are initialised in declaration order, not in the order written
// here.
kernel_tracepoint_processor_t::kernel_tracepoint_processor_t(kernel_tracepoint_settings_t settings)
    : settings_(std::move(settings)),
      atrace_(settings_.sink, atrace_keys_of(settings_, own_atrace_keys_), settings_.atrace_enabled) {}

// Handles a raw record whose format is not yet known. Records without a matching format are
// ignored, but a payload shorter than the 2-byte type id fails the check.
void kernel_tracepoint_processor_t::push_ftrace_record(const tracepoint_record_t& record) {
    const std::int64_t time = settings_.map_time(timestamp_tuple_t{record.clock_source, record.timestamp});
    CORLITH_CHECK(record.payload.size() >= 2);
    // The type id is little-endian, so the bytes 44 and 1 give 44 + 256 = 300.
    const auto common_type =
        static_cast<std::uint16_t>(record.payload[0] | (static_cast<std::uint16_t>(record.payload[1]) << 8));
    if (settings_.formats == nullptr) {
        return;
    }
    const auto found = settings_.formats->find(common_type);
    if (found == settings_.formats->end()) {
        return;
    }
    const tracepoint_format_t& format = found->second;
    const std::optional<std::uint32_t> thread = as_narrow(field_value(format, "common_pid", record.payload));
    // The process is unknown on this path, and the final `true` marks the record as coming from
    // the ring buffer, which makes `sched_switch` and the `vntr_` and `mostek_` tracepoints
    // produce nothing.
    const tracepoint_result_t result =
        process_tracepoint(time, record.cpu, std::nullopt, thread, format, record.payload, true);
    // `process_tracepoint` only reports that an occurrence should be counted, and the caller emits
    // the sample. Here each record counts as 1.
    if (result.count_key) {
        counter_event_t<task_id_t> event;
        event.core = record.cpu;
        event.task = optional_task(std::nullopt, thread);
        event.key = counter_key_t{*result.count_key, counter_key_kind_t::static_series};
        event.value = 1;
        push(time, std::move(event));
    }
}

// Dispatches on the short name. The order matters: built-in names and prefixes are tested before
// the generic series lookup, so a counter defined on one of them does not replace its special
// handling. Apart from pushing events, it hands back a key to count or a switch reason for the
// caller to use.
tracepoint_result_t kernel_tracepoint_processor_t::process_tracepoint(
    std::int64_t time, std::uint32_t cpu, std::optional<std::uint32_t> process, std::optional<std::uint32_t> thread,
    const tracepoint_format_t& format, std::span<const std::uint8_t> payload, bool from_ring_buffer) {
    tracepoint_result_t result;
    const std::string_view name = ds::ftrace::short_name(format);
    // Without a payload there are no fields to read, so only a series that counts occurrences can
    // apply, even for the tracepoints that have their own handler below.
    if (payload.empty()) {
        if (const tracepoint_counter_series_t* series = find_series_by_tracepoint(name);
            series != nullptr && series->field.empty()) {
            result.count_key = series->key;
        }
        return result;
    }
    if (name == "cpu_idle") {
        const auto state = as_narrow(field_value(format, "state", payload));
        // The CPU whose state changed is named in the payload and may differ from the `cpu` that
        // wrote the record, so the field is used. `cpu_frequency` does the same.
        const auto cpu_id = as_narrow(field_value(format, "cpu_id", payload));
        if (state && cpu_id) {
            on_cpu_idle(time, *cpu_id, *state);
        }
        return result;
    }
    if (name == "sched_switch") {
        if (settings_.sched_switch_enabled && !from_ring_buffer) {
            on_sched_switch(time, cpu, format, payload, result);
        }
        return result;
    }
    const tracepoint_counter_series_t* series = find_series_by_tracepoint(name);
    if (name == "cpu_frequency") {
        const auto state = as_any(field_value(format, "state", payload));
        const auto cpu_id = as_narrow(field_value(format, "cpu_id", payload));
        if (state && cpu_id) {
            on_cpu_frequency(time, *cpu_id, *state, series);
        }
        return result;
    }
    if (name.starts_with("vntr_")) {
        if (!from_ring_buffer) {
            on_vntr(time, cpu, format, payload);
        }
        return result;
    }
    if (name.starts_with("mostek_")) {
        if (!from_ring_buffer) {
            on_mostek(time, cpu, format, payload);
        }
        return result;
    }
    if (name == "print") {
        const auto text = as_string(field_value(format, "buf", payload));
        if (!text || !thread) {
            return result;
        }
        std::string_view marker = *text;
        // Writers often end a marker with a newline. Left in place, it would become part of slice
        // names and make `parse_decimal` reject counter values and cookies.
        while (!marker.empty() && marker.back() == '\n') {
            marker.remove_suffix(1);
        }
        if (!marker.empty()) {
            atrace_.process_atrace_marker(time, process, *thread, marker);
        }
        return result;
    }
    if (series == nullptr) {
        return result;
    }
    if (series->field.empty()) {
        result.count_key = series->key;
        return result;
    }
    // Read with its sign, so a series on a signed field can report negative samples.
    const auto value = as_signed(field_value(format, series->field, payload));
    if (!value) {
        return result;
    }
    counter_event_t<task_id_t> event;
    event.core = cpu;
    event.task = optional_task(process, thread);
    event.key = counter_key_t{series->key, counter_key_kind_t::static_series};
    event.value = *value;
    push(time, std::move(event));
    return result;
}

// Keeps a stack of entered idle states per CPU, so that leaving a nested state restores the outer
// one. The flag is true when the innermost state is 0 or no state is left. Entering 0, entering 2,
// then leaving twice gives true, false, true, true.
void kernel_tracepoint_processor_t::on_cpu_idle(std::int64_t time, std::uint32_t cpu, std::uint32_t state) {
    std::vector<bool>& stack = idle_stacks_[cpu];
    bool flag = false;
    if (state == idle_exit_state) {
        // An exit with no recorded entry, as when capture starts while the CPU is idle, must not
        // pop an empty vector. It is reported like a return to no idle state.
        if (stack.empty()) {
            flag = true;
        } else {
            stack.pop_back();
            flag = stack.empty() ? true : stack.back();
        }
    } else {
        stack.push_back(state == 0);
        flag = state == 0;
    }
    push(time, idle_event_t{cpu, flag});
}

// Picks the counter key in order of preference: the one for this CPU, the single key for all CPUs,
// then the series found by tracepoint name. With none of them the sample is dropped.
void kernel_tracepoint_processor_t::on_cpu_frequency(std::int64_t time, std::uint32_t cpu,
                                                     std::uint64_t frequency_khz,
                                                     const tracepoint_counter_series_t* series) {
    std::optional<std::uint32_t> key;
    if (const auto found = settings_.cpufreq_keys.find(cpu); found != settings_.cpufreq_keys.end()) {
        key = found->second;
    } else if (settings_.cpufreq_single_key) {
        key = settings_.cpufreq_single_key;
    } else if (series != nullptr) {
        key = series->key;
    }
    if (!key) {
        return;
    }
    counter_event_t<task_id_t> event;
    event.core = cpu;
    event.key = counter_key_t{*key, counter_key_kind_t::static_series};
    // Kilohertz to hertz: 1800000 becomes 1800000000.
    event.value = static_cast<std::int64_t>(frequency_khz * 1000);
    push(time, std::move(event));
}

// Needs both fields, or no event is pushed and `switch_reason` stays unset. The event is for the
// thread being switched in, while the reason tells why the previous thread left the CPU.
void kernel_tracepoint_processor_t::on_sched_switch(std::int64_t time, std::uint32_t cpu,
                                                    const tracepoint_format_t& format,
                                                    std::span<const std::uint8_t> payload,
                                                    tracepoint_result_t& result) {
    const auto prev_state = as_any(field_value(format, "prev_state", payload));
    const auto next_pid = as_narrow(field_value(format, "next_pid", payload));
    if (!prev_state || !next_pid) {
        return;
    }
    // Only the low 16 bits are passed on, which drops the sign bits of a negative state but keeps
    // every bit the layouts test, the highest being 4096.
    const context_switch_reason_t reason = prev_state_to_reason(settings_.prev_state_layout, *prev_state & 0xFFFFU);
    push(time, thread_context_switch_event_t<task_id_t>{
                   task_id_t{std::nullopt, thread_id_t{static_cast<std::int32_t>(*next_pid)}}, cpu, reason});
    result.switch_reason = reason;
}

// Warns once per tracepoint name, not once per field: after a record without one field, later
// records lacking another are skipped silently. It returns void so that handlers can write `return
// skip_record(...)`.
void kernel_tracepoint_processor_t::skip_record(std::string_view tracepoint, std::string_view field) {
    if (warned_tracepoints_.emplace(tracepoint).second) {
        CORLITH_LOG(warn) << "Tracepoint " << tracepoint << " records without field " << field << " were skipped";
    }
}

// Handles text, counter and bookmark annotations written from kernel code. Fields are checked one
// at a time, so the warning names the first one missing; other names with this prefix are ignored.
void kernel_tracepoint_processor_t::on_mostek(std::int64_t time, std::uint32_t cpu, const tracepoint_format_t& format,
                                              std::span<const std::uint8_t> payload) {
    const std::string_view name = ds::ftrace::short_name(format);
    const auto tid_of = [&]() { return as_tid(field_value(format, "tid", payload)); };
    const auto string_of = [&](std::string_view field) { return as_string(field_value(format, field, payload)); };
    if (name == "mostek_text") {
        const auto tid = tid_of();
        if (!tid) return skip_record(name, "tid");
        const auto channel = string_of("channel");
        if (!channel) return skip_record(name, "channel");
        const auto colour = as_narrow(field_value(format, "color", payload));
        if (!colour) return skip_record(name, "color");
        auto label = string_of("label");
        if (!label) return skip_record(name, "label");
        // Text events must have a task, so a negative thread id is moved to thread 0. Counters and
        // bookmarks leave the task unset instead.
        const task_id_t task{std::nullopt, thread_id_t{*tid < 0 ? 0 : *tid}};
        auto found = channels_.find(*channel);
        // Channel ids are handed out per distinct channel text and shared by all threads. The
        // naming event goes out once, before the first text that uses the id, and carries the
        // thread that used it first.
        if (found == channels_.end()) {
            found = channels_.emplace(*channel, static_cast<std::int32_t>(next_channel_++)).first;
            push(time, annotation_text_name_channel_event_t<task_id_t>{task, 0, 0, found->second, *channel});
        }
        push(time, annotation_text_event_t<task_id_t>{task, 0, found->second, *colour, std::move(*label)});
        return;
    }
    if (name == "mostek_counter") {
        const auto tid = tid_of();
        if (!tid) return skip_record(name, "tid");
        const auto title = string_of("title");
        if (!title) return skip_record(name, "title");
        const auto counter_name = string_of("name");
        if (!counter_name) return skip_record(name, "name");
        const auto value = as_signed(field_value(format, "value", payload));
        std::pair<std::string, std::string> id{*title, *counter_name};
        auto found = kernel_counters_.find(id);
        // The first record for a title and name pair defines the counter, so `isdelta` and `units`
        // are needed only then and are not read again. All checks come before the key is taken, so
        // an incomplete record neither uses up a key nor leaves a half-defined counter.
        if (found == kernel_counters_.end()) {
            const auto is_delta = as_flag(field_value(format, "isdelta", payload));
            if (!is_delta) return skip_record(name, "isdelta");
            const auto units = string_of("units");
            if (!units) return skip_record(name, "units");
            if (!value) return skip_record(name, "value");
            const std::uint32_t key = next_kernel_counter_++;
            found = kernel_counters_.emplace(std::move(id), key).first;
            counter_record_t record;
            auto& basic = record.common.basic_properties;
            basic.title = *title;
            basic.name = *counter_name;
            basic.description = "A custom user-generated kernel counter";
            basic.units = *units;
            basic.multiplier = 1.0;
            basic.device_type.basic_device_type = basic_device_type_t::system_wide;
            // A delta counter is accumulated over time, while an absolute one is averaged. Class,
            // display and average selection all follow from this one flag and have to agree.
            basic.counter_class = *is_delta ? counter_class_t::delta : counter_class_t::absolute;
            basic.counter_display = *is_delta ? counter_display_t::accumulate : counter_display_t::average;
            basic.graph_rendering_type = graph_rendering_type_t::filled;
            basic.series_composition = series_composition_t::stacked;
            basic.colour = 0xffd0d0d0U;
            basic.is_process_counter = is_process_counter_t::maybe;
            basic.core_count = 0;
            basic.average_cores = false;
            basic.average_selection = *is_delta;
            basic.percentage = false;
            record.key = static_cast<mostek_key_t>(key);
            // The definition is passed on before the first sample is pushed below, so a receiver
            // knows the key by the time it sees a value.
            if (settings_.define_counter) {
                settings_.define_counter(counter_key_t{key, counter_key_kind_t::kernel_annotation_user}, record);
            }
        }
        // Needed for counters that already exist, as the earlier check covers only the defining
        // record.
        if (!value) return skip_record(name, "value");
        counter_event_t<task_id_t> event;
        event.core = cpu;
        if (*tid >= 0) {
            event.task = task_id_t{std::nullopt, thread_id_t{*tid}};
        }
        event.key = counter_key_t{found->second, counter_key_kind_t::kernel_annotation_user};
        event.value = *value;
        push(time, std::move(event));
        return;
    }
    if (name == "mostek_bookmark") {
        const auto tid = tid_of();
        if (!tid) return skip_record(name, "tid");
        const auto colour = as_narrow(field_value(format, "color", payload));
        if (!colour) return skip_record(name, "color");
        auto label = string_of("label");
        if (!label) return skip_record(name, "label");
        annotation_bookmark_event_t<task_id_t> event;
        if (*tid >= 0) {
            event.task = task_id_t{std::nullopt, thread_id_t{*tid}};
        }
        event.colour = *colour;
        event.label = std::move(*label);
        push(time, std::move(event));
    }
}

// Gives `nullopt` both for an index past the configured slots and for a slot left empty, so a
// short or empty slot list just turns the matching counters off.
std::optional<std::uint32_t> kernel_tracepoint_processor_t::vntr_slot(std::size_t index) const {
    if (index >= settings_.vntr_slots.size()) {
        return std::nullopt;
    }
    return settings_.vntr_slots[index];
}

// Turns GPU driver tracepoints into samples for the configured slots. Where a slot is looked up
// first and is empty, the record is dropped without a missing-field warning.
void kernel_tracepoint_processor_t::on_vntr(std::int64_t time, std::uint32_t cpu, const tracepoint_format_t& format,
                                            std::span<const std::uint8_t> payload) {
    // Slot indexes in `vantor_software_counter_slot_names`.
    constexpr std::size_t shader0 = 0, tiler = 8, l2_0 = 9, l2_1 = 10, as0 = 11, fault0 = 15, total_pages = 19,
                          job_opencl = 20, job_fragment = 21, job_vertex = 22;
    const std::string_view name = ds::ftrace::short_name(format);
    const auto gpu = [&]() -> std::uint32_t {
        const auto value = as_any(field_value(format, "gpu_id", payload));
        // A record without a GPU id is taken to come from GPU 0.
        return value ? static_cast<std::uint32_t>(*value) : 0;
    };
    const auto sample = [&](std::uint32_t core, std::uint32_t key, std::int64_t value) {
        counter_event_t<task_id_t> event;
        event.core = core;
        event.key = counter_key_t{key, counter_key_kind_t::static_series};
        event.value = value;
        push(time, std::move(event));
    };
    if (name == "vntr_pm_status") {
        const auto event_id = as_any(field_value(format, "event_id", payload));
        if (!event_id) return skip_record(name, "event_id");
        std::size_t mask_index = 0;
        std::vector<std::optional<std::uint32_t>> bit_slots;
        if (*event_id == 256) {
            mask_index = 0;
            for (std::size_t i = 0; i < 8; ++i) bit_slots.push_back(vntr_slot(shader0 + i));
        } else if (*event_id == 272) {
            mask_index = 1;
            bit_slots.push_back(vntr_slot(tiler));
        } else if (*event_id == 288) {
            mask_index = 2;
            // The position in this list is the bit number, so the empty entries for bits 1 to 3
            // put the second slot at bit 4.
            bit_slots = {vntr_slot(l2_0), std::nullopt, std::nullopt, std::nullopt, vntr_slot(l2_1)};
        } else {
            return;
        }
        const auto value = as_any(field_value(format, "value", payload));
        if (!value) return skip_record(name, "value");
        const std::uint64_t previous = power_masks_[mask_index];
        // Emits a sample only for bits that changed. Going from binary 0011 to 0110 gives 0 for
        // bit 0 and 100 for bit 2, and nothing for bit 1, which stays set.
        for (std::size_t bit = 0; bit < bit_slots.size(); ++bit) {
            const bool now = ((*value >> bit) & 1U) != 0;
            const bool before = ((previous >> bit) & 1U) != 0;
            if (now != before && bit_slots[bit]) {
                sample(cpu, *bit_slots[bit], now ? 100 : 0);
            }
        }
        // Stored even when no slot is configured, so the next record is compared with the latest
        // mask.
        power_masks_[mask_index] = *value;
        return;
    }
    if (name == "vntr_mmu_as_in_use" || name == "vntr_mmu_as_released") {
        const auto event_id = as_any(field_value(format, "event_id", payload));
        if (!event_id) return skip_record(name, "event_id");
        // Each group has four slots in a row, so ids 0 to 3 reach slots 11 to 14 here and 15 to 18
        // for page faults. A larger id would run into the next group.
        if (*event_id > 3) return;
        const auto key = vntr_slot(as0 + static_cast<std::size_t>(*event_id));
        if (!key) return;
        sample(gpu(), *key, name == "vntr_mmu_as_in_use" ? 100 : 0);
        return;
    }
    if (name == "vntr_page_fault_insert_pages") {
        const auto event_id = as_any(field_value(format, "event_id", payload));
        if (!event_id) return skip_record(name, "event_id");
        if (*event_id > 3) return;
        const auto key = vntr_slot(fault0 + static_cast<std::size_t>(*event_id));
        if (!key) return;
        const auto value = as_signed(field_value(format, "value", payload));
        if (!value) return skip_record(name, "value");
        sample(gpu(), *key, *value);
        return;
    }
    if (name == "vntr_total_alloc_pages_change") {
        const auto key = vntr_slot(total_pages);
        if (!key) return;
        const auto event_id = as_any(field_value(format, "event_id", payload));
        if (!event_id) return skip_record(name, "event_id");
        // Each sample carries the total from the record before it, and the new total, taken from
        // `event_id`, waits for the next one. Totals of 100 and then 250 give samples of 0 and
        // 100.
        std::int64_t& last = last_value_table_[*key];
        const std::int64_t previous = last;
        last = static_cast<std::int64_t>(*event_id);
        sample(gpu(), *key, previous);
        return;
    }
    if (name == "vntr_job_slots_event") {
        // Ordered by job slot number: 0 is fragment, 1 is vertex and 2 is OpenCL. This differs
        // from the order of the constants above.
        const std::array<std::optional<std::uint32_t>, 3> jobs = {vntr_slot(job_fragment), vntr_slot(job_vertex),
                                                                  vntr_slot(job_opencl)};
        if (!jobs[0] && !jobs[1] && !jobs[2]) return;
        const tracepoint_value_t raw = field_value(format, "event_id", payload);
        std::uint32_t event_id = 0;
        switch (raw.index()) {
            case 4: event_id = static_cast<std::uint32_t>(std::get<std::int32_t>(raw)); break;
            case 5: event_id = static_cast<std::uint32_t>(std::get<std::int64_t>(raw)); break;
            case 8: event_id = std::get<std::uint32_t>(raw); break;
            case 9: event_id = static_cast<std::uint32_t>(std::get<std::uint64_t>(raw)); break;
            // Slot and type sit in bits 16 to 27, which 8- and 16-bit fields do not have, so these
            // count as 0 and lead to slot 0 with type 0.
            case 2: case 3: case 6: case 7: event_id = 0; break;
            default: return skip_record(name, "event_id");
        }
        const auto tgid = as_any(field_value(format, "tgid", payload));
        if (!tgid) return skip_record(name, "tgid");
        const auto pid = as_any(field_value(format, "pid", payload));
        if (!pid) return skip_record(name, "pid");
        // An `event_id` of 16908288, hexadecimal 01020000, gives slot 2 and type 1, which marks
        // the OpenCL slot as active.
        const std::uint32_t slot = (event_id >> 16) & 0xFFU;
        if (slot > 2 || !jobs[slot]) return;
        const std::uint32_t type = (event_id >> 24) & 0xFU;
        activity_switch_event_t<task_id_t> event;
        event.core = gpu();
        // Falls back to the thread group id when `pid` is 0, so the activity still belongs to a
        // process. Both fields must be readable even though only one is used.
        const std::uint64_t thread = *pid != 0 ? *pid : *tgid;
        event.task = task_id_t{std::nullopt, thread_id_t{static_cast<std::int32_t>(thread)}};
        event.key = counter_key_t{*jobs[slot], counter_key_kind_t::static_series};
        // Types 1 and 4 mean the slot is busy with this task; all others end the activity.
        event.activity = (type == 1 || type == 4) ? 1 : 0;
        event.value = 0;
        push(time, std::move(event));
    }
}

}  // namespace corlith::jubrelformat::pass_two
