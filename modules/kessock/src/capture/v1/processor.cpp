#include "kessock/capture/v1/processor.h"

#include <algorithm>
#include <limits>

#include "core/assertion.h"
#include "kessock/codec/v1/record_codec.h"

namespace corlith::kessock::capture::v1 {
namespace {

constexpr std::uint64_t gap_flag = std::uint64_t{1} << 63;

bool before(const record_index_entry_t& a, const record_index_entry_t& b) noexcept {
    return a.timestamp < b.timestamp || (a.timestamp == b.timestamp && a.position < b.position);
}

/// Sorts `entries` (in stream order, so ascending by position) by
/// (timestamp, position) with a bottom-up merge sort and returns the number
/// of pairs it had to reorder.
std::uint64_t sort_counting_inversions(std::vector<record_index_entry_t>& entries) {
    const std::size_t n = entries.size();
    std::vector<record_index_entry_t> scratch(n);
    std::uint64_t inversions = 0;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t low = 0; low < n; low += 2 * width) {
            const std::size_t middle = std::min(low + width, n);
            const std::size_t high = std::min(low + 2 * width, n);
            std::size_t left = low;
            std::size_t right = middle;
            std::size_t out = low;
            while (left < middle && right < high) {
                if (before(entries[right], entries[left])) {
                    inversions += middle - left;
                    scratch[out++] = entries[right++];
                } else {
                    scratch[out++] = entries[left++];
                }
            }
            while (left < middle) scratch[out++] = entries[left++];
            while (right < high) scratch[out++] = entries[right++];
        }
        entries.swap(scratch);
    }
    return inversions;
}

/// Puts `entries` (in stream order) into (timestamp, position) order and
/// returns the displacement of inserting them one by one behind the last
/// smaller entry: each entry placed before k entries adds k + 1.
///
/// The entries that are not late (at or above every timestamp before them)
/// form an ascending spine. A late entry passes the spine entries before it
/// with a larger timestamp (a binary search in that prefix of the spine) and
/// the earlier late entries with a larger timestamp (the inversions of the
/// late entries, counted while sorting them). The result is the merge of the
/// spine and the sorted late entries.
std::uint64_t order_entries(std::vector<record_index_entry_t>& entries, std::size_t late_count) {
    std::vector<record_index_entry_t> spine;
    std::vector<record_index_entry_t> late;
    spine.reserve(entries.size() - late_count);
    late.reserve(late_count);
    std::uint64_t displacement = 0;
    for (const auto& entry : entries) {
        if (spine.empty() || spine.back().timestamp <= entry.timestamp) {
            spine.push_back(entry);
            continue;
        }
        const auto first_larger = std::upper_bound(spine.begin(), spine.end(), entry.timestamp,
                                                   [](std::uint64_t t, const auto& e) { return t < e.timestamp; });
        displacement += static_cast<std::uint64_t>(spine.end() - first_larger) + 1;
        late.push_back(entry);
    }
    entries.clear();
    entries.shrink_to_fit();
    displacement += sort_counting_inversions(late);
    entries.resize(spine.size() + late.size());
    std::merge(spine.begin(), spine.end(), late.begin(), late.end(), entries.begin(), before);
    return displacement;
}

}  // namespace

std::unique_ptr<recordbuffer::record_buffer_t> make_record_buffer(
    std::uint32_t data_store_type, const codec::v1::type_and_version_t& type_and_version,
    const codec::v1::data_store_params_t& data_store_params,
    std::span<const std::uint8_t> file_contents_after_header) {
    switch (data_store_type) {
        case 1:
            return std::make_unique<recordbuffer::linear_record_buffer_t>(type_and_version, data_store_params,
                                                                          file_contents_after_header);
        case 2:
            return std::make_unique<recordbuffer::circular_record_buffer_t>(type_and_version, data_store_params,
                                                                            file_contents_after_header);
        case 3:
        case 4:
        case 5:
            return std::make_unique<recordbuffer::generic_record_buffer_t>(type_and_version,
                                                                           file_contents_after_header);
        default: CORLITH_FAIL("Invalid or unsupported data_store_type_t value");
    }
}

record_index_t index_records(const cancellation_predicate_t& cancelled, recordbuffer::record_buffer_t& buffer,
                             analysis::images::warning_tracker_t& warnings) {
    record_index_t index;
    std::uint64_t last_timestamp = 0;
    std::uint64_t latest = 0;
    std::uint64_t late_records = 0;
    while (true) {
        if (cancelled.is_set()) {
            return {};
        }
        const std::optional<std::uint64_t> word = buffer.read_length_word();
        if (!word) {
            break;
        }
        const std::uint64_t position = buffer.position();
        if ((*word & gap_flag) != 0) {
            const std::uint64_t skip = *word & ~gap_flag;
            const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
            buffer.seek(skip <= limit - position ? position + skip : limit);
            continue;
        }
        if (*word == 0) {
            continue;
        }
        auto body = buffer.read_record(*word);
        (void)body.read_u32();
        (void)body.read_u32();
        const std::uint64_t stored = body.read_u64();
        const std::uint64_t timestamp =
            stored == static_cast<std::uint64_t>(codec::v1::kessock_timestamp_t::use_last_timestamp) ? last_timestamp
                                                                                                      : stored;
        last_timestamp = timestamp;
        if (!index.entries.empty() && timestamp < latest) {
            ++late_records;
        }
        latest = std::max(latest, timestamp);
        index.entries.push_back({position, *word, timestamp});
    }
    if (late_records != 0) {
        index.displacement = order_entries(index.entries, late_records);
    }
    if (index.displacement > 10 * static_cast<std::uint64_t>(index.entries.size())) {
        analysis::images::add_warning(
            warnings, "Highly unordered timestamps detected",
            "The timestamps were seen to be highly unordered which is indicative of a problem. The likely cause is "
            "that kessock_ext_get_timestamp has been implemented incorrectly.",
            warning_severity_t::medium, warning_category_t::corruption);
    }
    return index;
}

}  // namespace corlith::kessock::capture::v1
