/*
 * Finds function records in an image by address, file offset or uid, and builds and walks the span
 * lists that describe their regions. add_opcode_to_region turns opcodes, one at a time and in
 * ascending position, into merged frame, source line and inline spans. The finished records and
 * regions are moved into a function_record_map_t, whose constructor builds three indexes of
 * pointers into its own symbol vector. Lookups then go from an address to a record, from a record
 * and offset to a region, and from a region and offset to a span. walk_source_line_slots goes
 * through the same spans slot by slot for a visitor.
 */
#include "analysis/images/function_record_map.h"

#include <algorithm>
#include <unordered_set>

#include "core/assertion.h"
#include "core/executors/thread_fan_out.h"

// A check whose text names the map's members without their trailing
// underscore.
#define FUNCTION_RECORD_MAP_CHECK(condition, text) \
    do {                                           \
        if (!(condition)) {                        \
            CORLITH_FAIL(text);                    \
        }                                          \
    } while (false)

namespace corlith::analysis::images {
namespace {

/// The fewest records whose indexes are built on several threads.
constexpr std::size_t min_records_for_parallel_indexes = 16384;

}  // namespace

// An empty entry name drops the whole second part. With image "img" and entry "lib" the quoted
// form is 'img' ('lib') and the plain form is img(lib), without the space.
std::string image_display_name(const image_description_t& description, bool quoted) {
    std::string text;
    if (quoted) {
        text = "'" + description.image_name + "'";
        if (!description.entry_name.empty()) {
            text += " ('" + description.entry_name + "')";
        }
    } else {
        text = description.image_name;
        if (!description.entry_name.empty()) {
            text += "(" + description.entry_name + ")";
        }
    }
    return text;
}

// The tables are moved in before anything is indexed, because the indexes point at elements of
// symbols_. That vector must not be resized or reordered afterwards, or the stored pointers dangle
// or name other records. A uid that occurs twice makes construction fail.
function_record_map_t::function_record_map_t(image_instance_uid_t uid, image_description_t description,
                                             image_metadata_header_t header, std::vector<function_record_t> symbols,
                                             std::vector<function_region_t> regions,
                                             inlined_subroutines_t inlined_subroutines, source_files_t source_files,
                                             std::uint64_t max_file_offset_end, std::uint64_t slot_count,
                                             std::uint64_t min_address, std::uint64_t max_address_end)
    : uid_(uid),
      description_(std::move(description)),
      header_(std::move(header)),
      symbols_(std::move(symbols)),
      regions_(std::move(regions)),
      inlined_subroutines_(std::move(inlined_subroutines)),
      source_files_(std::move(source_files)),
      max_file_offset_end_(max_file_offset_end),
      slot_count_(slot_count),
      min_address_(min_address),
      max_address_end_(max_address_end) {
    const auto pointer = [](const function_record_t& r) { return &r; };
    // The three indexes are built side by side for a large image.
    const std::size_t workers = symbols_.size() >= min_records_for_parallel_indexes ? 3 : 1;
    // The jobs share symbols_ for reading and write to different members, so they need no lock. A
    // job added here must keep to that rule, and the first argument must grow with it.
    fan_out_on_threads(3, workers, [&](std::size_t index) {
        switch (index) {
            case 0:
                index_uids();
                break;
            case 1:
                // Keyed by the exclusive end, not the start: among records that don't overlap, the
                // first end above an address belongs to the one record that can hold it. A single
                // comparison with the start then tells a hit from a gap.
                address_index_ = eytzinger_map_t<const function_record_t*>::build(
                    symbols_, [](const function_record_t& r) { return r.address + r.size; }, pointer);
                break;
            default:
                // The size is the same one used for addresses, so a record spans as many bytes in
                // the file as in memory.
                file_offset_index_ = eytzinger_map_t<const function_record_t*>::build(
                    symbols_, [](const function_record_t& r) { return r.file_offset + r.size; }, pointer);
                break;
        }
    });
}

// Tries the dense numbering first and gives it up at the first uid that doesn't fit. Exactly one
// of the two containers is filled when there are records, and find_symbol_by_uid picks its path by
// whether the dense one is empty.
void function_record_map_t::index_uids() {
    // The reader numbers the records 1 to n: they are then found by
    // position. Any other numbering goes into the hash map.
    const std::size_t n = symbols_.size();
    std::vector<const function_record_t*> dense(n, nullptr);
    bool numbered = true;
    for (const auto& record : symbols_) {
        const auto uid = static_cast<std::uint64_t>(record.uid);
        // The order of the tests matters: zero and values past n are ruled out before uid - 1 is
        // used as a subscript. The last test catches a repeated uid, which then reaches the hash
        // map and fails there.
        if (uid == 0 || uid > n || dense[uid - 1] != nullptr) {
            numbered = false;
            break;
        }
        dense[uid - 1] = &record;
    }
    // Here n different uids lie in 1 to n, so every entry has been set and no nullptr is left.
    // With no records the vector stays empty and later lookups go to the empty hash map.
    if (numbered) {
        symbols_by_dense_uid_ = std::move(dense);
        return;
    }
    // Starts again from the first record, since the abandoned dense vector may already hold some
    // of them. For uids 1, 3, 1 the first two go in and the third fails the check.
    symbols_by_uid_.reserve(n);
    for (const auto& record : symbols_) {
        const bool inserted = symbols_by_uid_.emplace(static_cast<std::uint64_t>(record.uid), &record).second;
        CORLITH_CHECK(inserted);
    }
}

namespace {

// Shared by the address and file offset lookups; start_of must read the same quantity the index
// was keyed on. A miss returns a null record with the value itself as the offset, so callers have
// to test the record before they use the offset.
template <typename StartOf>
function_record_lookup_t lookup(const eytzinger_map_t<const function_record_t*>& index, std::uint64_t value,
                                StartOf start_of) {
    const auto found = index.find_upper(value);
    if (!found) {
        return {nullptr, value};
    }
    const function_record_t* result = *found;
    CORLITH_CHECK(result != nullptr);
    const std::uint64_t start = start_of(*result);
    // Comparing the distance from the start avoids forming start + size again, and the first half
    // keeps the subtraction from wrapping. For a record at 0x1000 of size 0x10, 0x100f gives
    // offset 0xf. A record of size 0 can't match.
    if (start <= value && value - start < result->size) {
        return {result, value - start};
    }
    return {nullptr, value};
}

// The first span whose end lies after `r`, when it also starts at or before r.
template <typename Span>
const Span* find_span(const std::vector<Span>& spans, std::uint64_t r) {
    // Needs spans in ascending order without overlap, which append_span ensures. With spans
    // covering 0 to 3 and 8 to 11, r = 5 selects the second, as 5 < 12, and its pos of 8 then
    // shows that r lies in the gap.
    const auto it = std::upper_bound(spans.begin(), spans.end(), r,
                                     [](std::uint64_t value, const Span& s) { return value < s.pos + s.size; });
    if (it == spans.end() || it->pos > r) {
        return nullptr;
    }
    return &*it;
}

}  // namespace

function_record_lookup_t function_record_map_t::find_function_record_by_address(std::uint64_t address) const {
    return lookup(address_index_, address, [](const function_record_t& r) { return r.address; });
}

function_record_lookup_t function_record_map_t::find_function_record_by_file_offset(std::uint64_t file_offset) const {
    return lookup(file_offset_index_, file_offset, [](const function_record_t& r) { return r.file_offset; });
}

// The offset counts from the start of the function, as the address lookup returns it. Regions are
// tried in order and the first that contains the offset wins; an empty region never matches.
const function_region_t* function_record_map_t::find_region_by_offset(const function_record_t& record,
                                                                       std::uint64_t offset) const {
    for (std::uint64_t i = 0; i < record.region_count; ++i) {
        // at() turns a record whose region range runs past the table into std::out_of_range
        // instead of a read beyond the vector.
        const function_region_t& region = regions_.at(record.first_region + i);
        if (region.start <= offset && offset - region.start < region.size) {
            return &region;
        }
    }
    return nullptr;
}

// Span positions count from the start of the region while the offset counts from the start of the
// function, hence the subtraction. An offset before the region must be turned away first, or the
// unsigned difference would wrap.
const frame_location_span_t* function_record_map_t::find_frame_location_span(const function_region_t& region,
                                                                              std::uint64_t offset) {
    if (offset < region.start) {
        return nullptr;
    }
    return find_span(region.frame_location_spans, offset - region.start);
}

const inline_span_t* function_record_map_t::find_inline_span(const function_region_t& region, std::uint64_t offset) {
    if (offset < region.start) {
        return nullptr;
    }
    return find_span(region.inline_spans, offset - region.start);
}

// Uid 0 stands for no subroutine and yields nullptr. Any other uid has to be in the table; an
// unknown one is a failed check, not a null result.
const inlined_subroutine_record_t* function_record_map_t::find_inlined_subroutine(std::uint64_t uid) const {
    if (uid == 0) {
        return nullptr;
    }
    const auto it = inlined_subroutines_.find(uid);
    FUNCTION_RECORD_MAP_CHECK(it != inlined_subroutines_.end(), "it != inlined_subroutines.end()");
    return &it->second;
}

const source_file_record_t* function_record_map_t::find_source_file(std::uint64_t uid) const {
    // Tested before the table is searched, so uid 0 gives nullptr even when the table has an entry
    // for 0.
    if (uid == 0) {
        return nullptr;
    }
    const auto it = source_files_.find(uid);
    FUNCTION_RECORD_MAP_CHECK(it != source_files_.end(), "it != source_files.end()");
    return &it->second;
}

const function_record_t* function_record_map_t::find_symbol_by_uid(symbol_uid_t uid) const {
    if (uid == symbol_uid_t::unknown_symbol) {
        return nullptr;
    }
    const auto value = static_cast<std::uint64_t>(uid);
    if (!symbols_by_dense_uid_.empty()) {
        // The dense vector has no gaps, so a value within its size always names a record. The text
        // is the one used on the hash map path, so both numberings fail alike.
        FUNCTION_RECORD_MAP_CHECK(value <= symbols_by_dense_uid_.size(), "it != symbols_by_uid.end()");
        return symbols_by_dense_uid_[value - 1];
    }
    const auto it = symbols_by_uid_.find(value);
    FUNCTION_RECORD_MAP_CHECK(it != symbols_by_uid_.end(), "it != symbols_by_uid.end()");
    return it->second;
}

// The keys are views into the names and aliases held by symbols_, so the result must not outlive
// this map. A name that stands for two different addresses is left out, while repeats at one
// address are kept.
std::unordered_map<std::string_view, std::uint64_t> function_record_map_t::build_unique_name_index() const {
    std::unordered_map<std::string_view, std::uint64_t> result;
    std::unordered_set<std::string_view> ambiguous;
    const auto add = [&](std::string_view name, std::uint64_t address) {
        // Without this memory a third use would bring a dropped name back: "dup" at 0x1000 and
        // 0x3000 is erased, and "dup" at 0x4000 would look new.
        if (ambiguous.contains(name)) {
            return;
        }
        const auto it = result.find(name);
        if (it == result.end()) {
            result.emplace(name, address);
        } else if (it->second != address) {
            result.erase(it);
            ambiguous.insert(name);
        }
    };
    for (const auto& record : symbols_) {
        add(record.name, record.address);
        for (const std::string& alias : record.aliases) {
            add(alias, record.address);
        }
    }
    return result;
}

// The result has no symbols, so address and file offset lookups find nothing. A build id that
// isn't given leaves the header's default in place.
std::unique_ptr<function_record_map_t> make_empty_function_record_map(image_instance_uid_t uid, std::string name,
                                                                      const std::optional<build_id_t>& build_id) {
    image_description_t description;
    description.image_name = std::move(name);
    image_metadata_header_t header;
    if (build_id) {
        header.build_id = *build_id;
    }
    return std::make_unique<function_record_map_t>(uid, std::move(description), std::move(header),
                                                   std::vector<function_record_t>{},
                                                   std::vector<function_region_t>{}, inlined_subroutines_t{},
                                                   source_files_t{}, 0, 0, 0, 0);
}

namespace {

// Extends the last span of `spans` when it ends where the opcode begins and
// carries the same payload; appends a new span otherwise.
template <typename Span, typename SamePayload, typename MakeSpan>
void append_span(std::vector<Span>& spans, const opcode_properties_t& properties, SamePayload same_payload,
                 MakeSpan make_span) {
    const symbol_pos_t pos = properties.pos;
    if (!spans.empty()) {
        Span& last = spans.back();
        const symbol_pos_t last_end = last.pos + last.size;
        if (last_end == pos && same_payload(last)) {
            last.size += properties.size;
            return;
        }
        // Reached when the opcode could not be merged. A gap is allowed and starts a new span; an
        // opcode that begins before the last end is refused, because find_span relies on ordered
        // spans.
        CORLITH_CHECK(last_end <= pos);
    }
    spans.push_back(make_span());
}

}  // namespace

// Opcodes go to the last region, so a region has to be appended before its own opcodes and after
// all opcodes of the one before it.
void add_opcode_to_region(std::vector<function_region_t>& regions, function_header_footer_t& detector,
                          const opcode_properties_t& properties, std::span<const std::uint8_t> opcode_bytes) {
    CORLITH_CHECK(!regions.empty());
    add_opcode_to_region(regions.back(), detector, properties, opcode_bytes);
}

void add_opcode_to_region(function_region_t& region, function_header_footer_t& detector,
                          const opcode_properties_t& properties, std::span<const std::uint8_t> opcode_bytes) {
    // An opcode without properties leaves no trace: it isn't counted, the detector doesn't see it,
    // and the hole it leaves keeps its neighbours from merging.
    if (!properties.has_properties) {
        return;
    }
    ++region.opcode_count;
    switch (region.family) {
        case instruction_family_t::a32:
        case instruction_family_t::a64:
            CORLITH_CHECK(properties.size == instruction_size_t(4));
            break;
        case instruction_family_t::t32:
            CORLITH_CHECK((properties.size == instruction_size_t(2)) || (properties.size == instruction_size_t(4)));
            break;
        default:
            break;
    }
    // The three lists are split independently, each by its own payload, so a new source line
    // doesn't cut the frame or inline spans.
    append_span(
        region.frame_location_spans, properties,
        [&](const frame_location_span_t& s) { return s.return_address == properties.frame_locations.return_address; },
        [&] {
            return frame_location_span_t{properties.frame_locations.return_address, properties.pos, properties.size};
        });
    append_span(
        region.source_line_spans, properties,
        [&](const source_line_span_t& s) {
            return s.source == properties.source && s.inline_location == properties.inline_location;
        },
        [&] {
            return source_line_span_t{properties.source, properties.inline_location, properties.pos, properties.size};
        });
    append_span(
        region.inline_spans, properties,
        [&](const inline_span_t& s) { return s.inlined_subroutine_uid == properties.inlined_subroutine_uid; },
        [&] { return inline_span_t{properties.inlined_subroutine_uid, properties.pos, properties.size}; });
    // The detector is given the position within the function, not within the region.
    track_function_instruction(detector, region.family, region.start + properties.pos, opcode_bytes);
}

namespace detail {

namespace {

// A forward-only cursor over one span list of a region, in slots.
template <typename Span>
class span_cursor_t {
public:
    span_cursor_t(const std::vector<Span>& spans, std::uint64_t first_slot, std::uint64_t slot_size) noexcept
        : spans_(spans), first_slot_(first_slot), slot_size_(slot_size) {}

    // Slots must be asked for in ascending order, since passed spans are never looked at again.
    // That makes a walk over a region linear in slots plus spans. A slot in a gap gives nullptr
    // and leaves the cursor on the span ahead.
    const Span* covering(std::uint64_t slot) {
        while (index_ < spans_.size() && slot >= end_of(spans_[index_])) {
            ++index_;
        }
        if (index_ >= spans_.size()) {
            return nullptr;
        }
        const Span& s = spans_[index_];
        return slot >= first_slot_ + s.pos / slot_size_ ? &s : nullptr;
    }

private:
    [[nodiscard]] std::uint64_t end_of(const Span& s) const noexcept {
        // The exclusive end. With first slot 100 and a slot size of 4, a span at pos 8 of size 12
        // covers slots 102 to 104, and this returns 105.
        return first_slot_ + s.pos / slot_size_ + s.size / slot_size_;
    }

    const std::vector<Span>& spans_;
    std::uint64_t first_slot_;
    std::uint64_t slot_size_;
    std::size_t index_ = 0;
};

}  // namespace

// Visits the slots that have a source line span, in record, region and slot order, on the calling
// thread. The inline span passed along may be null. Returns false once cancelled, true after a
// full walk.
bool walk_source_line_slots(const function_record_map_t& map, const std::atomic<bool>& cancel,
                            percent_progress_monitor_t& monitor,
                            const std::function<void(const source_line_slot_t&)>& visit) {
    const auto& symbols = map.symbols();
    const auto& regions = map.regions();
    const std::uint64_t m = symbols.size();
    for (std::uint64_t i = 0; i < m; ++i) {
        const function_record_t& record = symbols[i];
        // Reports the share of records already finished, so 3 records give 0, 33 and 66, and 100
        // is not reported here. The division is reached only when m is above 0.
        monitor.set_percent(static_cast<std::uint8_t>(i * 100 / m));
        for (std::uint64_t r = 0; r < record.region_count; ++r) {
            const std::uint64_t index = record.first_region + r;
            CORLITH_CHECK(index < regions.size());
            const function_region_t& region = regions[index];
            const std::uint64_t slot_size = instruction_slot_size(region.family);
            const std::uint64_t n = record.first_slot + region.first_slot;
            const std::uint64_t p = region.size / slot_size;
            if (p == 0) {
                continue;
            }
            span_cursor_t<inline_span_t> inlines(region.inline_spans, n, slot_size);
            span_cursor_t<source_line_span_t> lines(region.source_line_spans, n, slot_size);
            for (std::uint64_t l = n; l < n + p; ++l) {
                (void)instruction_slot_size(region.family);
                const inline_span_t* inline_span = inlines.covering(l);
                const source_line_span_t* line = lines.covering(l);
                if (line != nullptr) {
                    visit({&record, l, line, inline_span});
                }
                // Polled after the visit, so the current slot is still delivered before the walk
                // stops, and a long function can't delay a cancel.
                if (cancel.load(std::memory_order_acquire)) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace detail

}  // namespace corlith::analysis::images
