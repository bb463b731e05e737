#pragma once

// The offsets the frames of a call tree reach: every node's address and the
// address before it (a return address is looked up at its call), gathered
// per executable path on several threads and grouped under a key of the
// path (its image's file name, or the path id itself).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/write/process/call_tree_builder.h"
#include "core/executors/thread_fan_out.h"

namespace corlith::analysis::db::write {

namespace frame_offsets_detail {

/// One piece's offsets by executable path id, each list ascending and once
/// each.
using offsets_by_path_t = std::unordered_map<std::int64_t, std::vector<std::uint64_t>>;

/// The offsets of `nodes` whose path `keep` takes.
template <typename Keep>
offsets_by_path_t gather_piece(std::span<const call_tree_node_t> nodes, const Keep& keep) {
    offsets_by_path_t gathered;
    // Neighbouring nodes mostly lie in one image: the list of the last path
    // is kept at hand.
    std::vector<std::uint64_t>* offsets = nullptr;
    std::int64_t last_id = 0;
    bool have_last = false;
    for (const call_tree_node_t& node : nodes) {
        if (!have_last || node.executable_path_id != last_id) {
            last_id = node.executable_path_id;
            have_last = true;
            offsets = keep(last_id) ? &gathered[last_id] : nullptr;
        }
        if (offsets != nullptr) {
            offsets->push_back(node.address);
            if (node.address != 0) {
                offsets->push_back(node.address - 1);
            }
        }
    }
    for (auto& [id, list] : gathered) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return gathered;
}

/// The ascending lists of one key's offsets, one per piece, and the values
/// that split them into ranges merged at once: range j holds the values
/// from splitters[j - 1] (from the lowest for j = 0) to below splitters[j]
/// (to the highest for the last).
struct key_lists_t {
    std::vector<const std::vector<std::uint64_t>*> lists;
    std::vector<std::uint64_t> splitters;
    std::vector<std::vector<std::uint64_t>> ranges;
};

/// Lists this long in all are merged in one range.
inline constexpr std::size_t values_per_merging_range = std::size_t{1} << 16;

inline void choose_ranges(key_lists_t& lists, std::size_t parts) {
    std::size_t total = 0;
    const std::vector<std::uint64_t>* longest = lists.lists.front();
    for (const std::vector<std::uint64_t>* list : lists.lists) {
        total += list->size();
        if (list->size() > longest->size()) {
            longest = list;
        }
    }
    const std::size_t ranges = std::max<std::size_t>(1, std::min(parts, total / values_per_merging_range));
    for (std::size_t j = 1; j < ranges; ++j) {
        lists.splitters.push_back((*longest)[j * longest->size() / ranges]);
    }
    lists.ranges.resize(ranges);
}

/// Range `j` of a key: its values of every list, ascending and once each.
inline void merge_range(key_lists_t& lists, std::size_t j) {
    std::vector<std::uint64_t>& merged = lists.ranges[j];
    const std::size_t last = lists.ranges.size() - 1;
    for (const std::vector<std::uint64_t>* list : lists.lists) {
        const auto begin =
            j == 0 ? list->begin() : std::lower_bound(list->begin(), list->end(), lists.splitters[j - 1]);
        const auto end = j == last ? list->end() : std::lower_bound(begin, list->end(), lists.splitters[j]);
        merged.insert(merged.end(), begin, end);
    }
    if (lists.lists.size() > 1) {
        std::sort(merged.begin(), merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    }
}

}  // namespace frame_offsets_detail

/// The offset of every node of `nodes` whose executable path id `keep`
/// takes, and the offset before it, under the key `key_of` gives its path id
/// (paths of one key are merged): each list ascending and once each. The
/// list is gathered in up to `parts` pieces at once (one thread each; 0 or 1:
/// in order on the calling thread); the offsets are the same for any
/// `parts`.
template <typename Key, typename Keep, typename KeyOf>
[[nodiscard]] std::map<Key, std::vector<std::uint64_t>> gather_frame_offsets(std::span<const call_tree_node_t> nodes,
                                                                             std::size_t parts, const Keep& keep,
                                                                             const KeyOf& key_of) {
    using namespace frame_offsets_detail;
    parts = std::max<std::size_t>(1, std::min(parts, nodes.size()));
    const std::size_t piece = nodes.empty() ? 0 : (nodes.size() + parts - 1) / parts;
    std::vector<offsets_by_path_t> pieces(parts);
    fan_out_on_threads(parts, parts, [&](std::size_t p) {
        const std::size_t first = std::min(nodes.size(), p * piece);
        const std::size_t last = std::min(nodes.size(), first + piece);
        pieces[p] = gather_piece(nodes.subspan(first, last - first), keep);
    });
    // The pieces' lists of one key, merged in ranges of their values on
    // several threads.
    std::map<Key, key_lists_t> by_key;
    for (const offsets_by_path_t& gathered : pieces) {
        for (const auto& [id, list] : gathered) {
            by_key[key_of(id)].lists.push_back(&list);
        }
    }
    std::vector<std::pair<key_lists_t*, std::size_t>> ranges;
    for (auto& [key, lists] : by_key) {
        choose_ranges(lists, parts);
        for (std::size_t j = 0; j < lists.ranges.size(); ++j) {
            ranges.emplace_back(&lists, j);
        }
    }
    fan_out_on_threads(ranges.size(), std::min(parts, ranges.size()),
                       [&](std::size_t i) { merge_range(*ranges[i].first, ranges[i].second); });
    std::map<Key, std::vector<std::uint64_t>> offsets;
    for (auto& [key, lists] : by_key) {
        std::vector<std::uint64_t>& list = offsets[key];
        if (lists.ranges.size() == 1) {
            list = std::move(lists.ranges.front());
            continue;
        }
        std::size_t total = 0;
        for (const std::vector<std::uint64_t>& range : lists.ranges) {
            total += range.size();
        }
        list.reserve(total);
        for (const std::vector<std::uint64_t>& range : lists.ranges) {
            list.insert(list.end(), range.begin(), range.end());
        }
    }
    return offsets;
}

/// Offsets by executable path id, ascending and once each.
using frame_offsets_by_path_t = std::map<std::int64_t, std::vector<std::uint64_t>>;

/// The offsets of every node of `nodes` by its executable path id (-1 and
/// the built-in ids among them), gathered as above.
[[nodiscard]] inline frame_offsets_by_path_t frame_offsets_by_path(std::span<const call_tree_node_t> nodes,
                                                                  std::size_t parts) {
    return gather_frame_offsets<std::int64_t>(
        nodes, parts, [](std::int64_t) { return true; }, [](std::int64_t id) { return id; });
}

}  // namespace corlith::analysis::db::write
