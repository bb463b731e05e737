#pragma once

// The in-memory form of one image's metadata: function records in address
// order, their regions by instruction family and, per region, coalesced spans
// of frame locations, source lines and inlined subroutines.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/images/function_header_footer.h"
#include "analysis/images/image_metadata.h"
#include "core/eytzinger_map.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith::analysis::images {

/// Where an image's metadata came from and how it is named.
struct image_description_t {
    std::filesystem::path metadata_dir;
    std::string image_name;
    std::string entry_name;
};

/// `image_name`, then `entry_name` in parentheses when not empty; quoted:
/// each name in single quotes with a blank before the parenthesis.
[[nodiscard]] std::string image_display_name(const image_description_t& description, bool quoted);

/// Where the return address of a stretch of code is kept: all that finding
/// a caller reads of the frame rows. The rules for the canonical frame
/// address and the frame pointer stay in "functions.bin" and are not kept
/// in memory, so that neighbouring instructions that differ only in them
/// share one span.
struct frame_location_span_t {
    frame_location_t return_address;
    symbol_pos_t pos = 0;
    symbol_pos_t size = 0;
};

struct source_line_span_t {
    source_line_t source;
    source_line_t inline_location;
    symbol_pos_t pos = 0;
    symbol_pos_t size = 0;
};

struct inline_span_t {
    std::uint64_t inlined_subroutine_uid = 0;
    symbol_pos_t pos = 0;
    symbol_pos_t size = 0;
};

struct function_region_t {
    symbol_pos_t start = 0;
    symbol_pos_t size = 0;
    instruction_family_t family = instruction_family_t::unknown;
    std::uint64_t first_slot = 0;
    std::uint64_t opcode_count = 0;
    std::vector<frame_location_span_t> frame_location_spans;
    std::vector<source_line_span_t> source_line_spans;
    std::vector<inline_span_t> inline_spans;
};

struct function_record_t {
    symbol_uid_t uid = symbol_uid_t::unknown_symbol;
    std::uint64_t file_offset = 0;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint64_t stack_frame_size = 0;
    std::string name;
    std::string unmangled_name;
    /// The other names at the address. Their unmangled forms stay in
    /// "functions.bin": nothing that reads the records back looks at them.
    std::vector<std::string> aliases;
    std::optional<source_line_t> source_line_mapping;
    std::uint64_t opcodes_offset = 0;
    std::uint64_t first_region = 0;
    std::uint64_t region_count = 0;
    std::uint64_t first_slot = 0;
    header_footer_info_t header_footer;
    std::uint32_t min_line_no = 0;
    std::uint32_t max_line_no = 0;
};

struct inlined_subroutine_record_t {
    std::string name;
    std::string unmangled_name;
};

struct source_file_record_t {
    std::string path;
    std::int64_t modified = 0;
};

using inlined_subroutines_t = std::unordered_map<std::uint64_t, inlined_subroutine_record_t>;
using source_files_t = std::unordered_map<std::uint64_t, source_file_record_t>;

/// A record found by address or file offset, with the offset inside it.
struct function_record_lookup_t {
    const function_record_t* record = nullptr;
    std::uint64_t offset = 0;
};

class function_record_map_t {
public:
    function_record_map_t(image_instance_uid_t uid, image_description_t description, image_metadata_header_t header,
                          std::vector<function_record_t> symbols, std::vector<function_region_t> regions,
                          inlined_subroutines_t inlined_subroutines, source_files_t source_files,
                          std::uint64_t max_file_offset_end, std::uint64_t slot_count, std::uint64_t min_address,
                          std::uint64_t max_address_end);
    function_record_map_t(const function_record_map_t&) = delete;
    function_record_map_t& operator=(const function_record_map_t&) = delete;

    /// The record containing `address` and the offset into it; none (record
    /// null) with the address unchanged otherwise.
    [[nodiscard]] function_record_lookup_t find_function_record_by_address(std::uint64_t address) const;
    [[nodiscard]] function_record_lookup_t find_function_record_by_file_offset(std::uint64_t file_offset) const;
    [[nodiscard]] const function_region_t* find_region_by_offset(const function_record_t& record,
                                                                 std::uint64_t offset) const;
    [[nodiscard]] static const frame_location_span_t* find_frame_location_span(const function_region_t& region,
                                                                               std::uint64_t offset);
    [[nodiscard]] static const inline_span_t* find_inline_span(const function_region_t& region, std::uint64_t offset);
    [[nodiscard]] const inlined_subroutine_record_t* find_inlined_subroutine(std::uint64_t uid) const;
    [[nodiscard]] const source_file_record_t* find_source_file(std::uint64_t uid) const;
    [[nodiscard]] const function_record_t* find_symbol_by_uid(symbol_uid_t uid) const;
    /// Every name (and alias name) that belongs to exactly one address. The
    /// keys view the records' strings: the result must not outlive the map.
    [[nodiscard]] std::unordered_map<std::string_view, std::uint64_t> build_unique_name_index() const;

    [[nodiscard]] image_instance_uid_t image_uid() const noexcept { return uid_; }
    [[nodiscard]] const image_description_t& description() const noexcept { return description_; }
    [[nodiscard]] const image_metadata_header_t& header() const noexcept { return header_; }
    [[nodiscard]] const std::vector<function_record_t>& symbols() const noexcept { return symbols_; }
    [[nodiscard]] const std::vector<function_region_t>& regions() const noexcept { return regions_; }
    [[nodiscard]] const inlined_subroutines_t& inlined_subroutines() const noexcept { return inlined_subroutines_; }
    [[nodiscard]] const source_files_t& source_files() const noexcept { return source_files_; }
    [[nodiscard]] std::uint64_t max_file_offset_end() const noexcept { return max_file_offset_end_; }
    [[nodiscard]] std::uint64_t slot_count() const noexcept { return slot_count_; }
    [[nodiscard]] std::uint64_t min_address() const noexcept { return min_address_; }
    [[nodiscard]] std::uint64_t max_address_end() const noexcept { return max_address_end_; }

private:
    image_instance_uid_t uid_;
    image_description_t description_;
    image_metadata_header_t header_;
    std::vector<function_record_t> symbols_;
    std::vector<function_region_t> regions_;
    inlined_subroutines_t inlined_subroutines_;
    source_files_t source_files_;
    /// Fills one of the two below: the records by uid - 1 when the uids
    /// are 1 to the count of records, else the hash map.
    void index_uids();

    std::vector<const function_record_t*> symbols_by_dense_uid_;
    std::unordered_map<std::uint64_t, const function_record_t*> symbols_by_uid_;
    eytzinger_map_t<const function_record_t*> address_index_;
    eytzinger_map_t<const function_record_t*> file_offset_index_;
    std::uint64_t max_file_offset_end_;
    std::uint64_t slot_count_;
    std::uint64_t min_address_;
    std::uint64_t max_address_end_;
};

/// A map without metadata (the kernel placeholder, images known by name).
[[nodiscard]] std::unique_ptr<function_record_map_t> make_empty_function_record_map(
    image_instance_uid_t uid, std::string name, const std::optional<build_id_t>& build_id);

/// Adds one decoded opcode record to the last of `regions`: counts it,
/// checks its size against the family, extends or appends the three span
/// lists and feeds the header/footer detector.
void add_opcode_to_region(std::vector<function_region_t>& regions, function_header_footer_t& detector,
                          const opcode_properties_t& properties, std::span<const std::uint8_t> opcode_bytes);

/// The same for `region`, wherever it is kept.
void add_opcode_to_region(function_region_t& region, function_header_footer_t& detector,
                          const opcode_properties_t& properties, std::span<const std::uint8_t> opcode_bytes);

// ---------------------------------------------------------------------------
// Source-line preparation

/// The builder of the per-source-file line model that the source-line
/// output uses; the walk below feeds it one slot at a time.
template <typename Model>
class source_line_model_builder_t {
public:
    virtual ~source_line_model_builder_t() = default;
    virtual void add(symbol_uid_t function_uid, instruction_slot_index_t slot, const source_line_t& source,
                     const source_line_t& inline_location, std::uint64_t inlined_subroutine_uid) = 0;
    virtual void finish(std::optional<Model>& result, const std::atomic<bool>& cancel,
                        percent_progress_monitor_factory_t& factory) = 0;
};

/// Makes the builder for one map.
template <typename Model>
using source_line_model_builder_factory_t =
    std::function<std::unique_ptr<source_line_model_builder_t<Model>>(const function_record_map_t&)>;

/// Walks every instruction slot of `map`, hands the slots that have a
/// source-line span and that `predicate` accepts to a new builder, and lets
/// the builder fill `result`. A set cancel flag leaves `result` empty.
template <typename Model>
std::optional<Model>& prepare_source_line_model(const function_record_map_t& map, std::optional<Model>& result,
                                                const std::atomic<bool>& cancel,
                                                percent_progress_monitor_factory_t& factory,
                                                const std::function<bool(instruction_slot_index_t)>& predicate,
                                                const source_line_model_builder_factory_t<Model>& make_builder);

namespace detail {

/// One slot of the walk: its index and the covering spans.
struct source_line_slot_t {
    const function_record_t* record = nullptr;
    instruction_slot_index_t slot = 0;
    const source_line_span_t* source_line = nullptr;
    const inline_span_t* inline_span = nullptr;
};

/// The walk itself; `visit` is called for every slot with a source-line span
/// and returns false when the walk stops (cancelled). Returns false when
/// cancelled.
bool walk_source_line_slots(const function_record_map_t& map, const std::atomic<bool>& cancel,
                            percent_progress_monitor_t& monitor,
                            const std::function<void(const source_line_slot_t&)>& visit);

}  // namespace detail

template <typename Model>
std::optional<Model>& prepare_source_line_model(const function_record_map_t& map, std::optional<Model>& result,
                                                const std::atomic<bool>& cancel,
                                                percent_progress_monitor_factory_t& factory,
                                                const std::function<bool(instruction_slot_index_t)>& predicate,
                                                const source_line_model_builder_factory_t<Model>& make_builder) {
    auto builder = make_builder(map);
    auto monitor = factory.create_monitor("Preparing " + image_display_name(map.description(), true));
    const bool complete = detail::walk_source_line_slots(map, cancel, monitor, [&](const detail::source_line_slot_t& s) {
        if (predicate(s.slot)) {
            builder->add(s.record->uid, s.slot, s.source_line->source, s.source_line->inline_location,
                         s.inline_span != nullptr ? s.inline_span->inlined_subroutine_uid : 0);
        }
    });
    monitor.complete();
    if (!complete) {
        result.reset();
        return result;
    }
    builder->finish(result, cancel, factory);
    return result;
}

}  // namespace corlith::analysis::images
