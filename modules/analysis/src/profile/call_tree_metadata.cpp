#include "analysis/profile/call_tree_metadata.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "core/codec/codec_exception.h"
#include "core/codec/packed_int.h"
#include "core/executors/thread_fan_out.h"

namespace corlith::analysis::profile {

namespace {

[[noreturn]] void malformed(const char* message) {
    throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file, message);
}

void check_nodes(const std::vector<call_tree_node_t>& nodes) {
    // Ids 1 to n (n nodes) find their node by index; a larger id can only be
    // a defect, found in a map so that every defect is named as by a
    // lookup of every id.
    const std::size_t n = nodes.size();
    std::vector<const call_tree_node_t*> by_id(n + 1, nullptr);
    std::unordered_map<std::uint64_t, const call_tree_node_t*> beyond;
    for (const call_tree_node_t& node : nodes) {
        if (node.id == 0) {
            malformed("call tree metadata contains root node");
        }
        const bool added = node.id <= n ? std::exchange(by_id[static_cast<std::size_t>(node.id)], &node) == nullptr
                                        : beyond.emplace(node.id, &node).second;
        if (!added) {
            malformed("call tree metadata contains duplicate node id");
        }
    }
    for (std::size_t id = 1; id <= n; ++id) {
        if (by_id[id] == nullptr) {
            malformed("call tree metadata is missing node id");
        }
    }
    // Every id of 1 to n is there, so no id lies beyond: a parent beyond n
    // is no node.
    for (const call_tree_node_t& node : nodes) {
        if (node.parent != 0) {
            if (node.parent > n) {
                malformed("call tree metadata contains invalid parent reference");
            }
            const call_tree_node_t& parent = *by_id[static_cast<std::size_t>(node.parent)];
            if (static_cast<std::int64_t>(node.depth) != static_cast<std::int64_t>(parent.depth) + 1) {
                malformed("call tree metadata contains invalid node depth");
            }
        } else if (node.depth != 1) {
            malformed("call tree metadata contains invalid root-child depth");
        }
    }
}

}  // namespace

namespace {

/// The fields of one node, packed one after another.
constexpr std::size_t fields_per_node = 5;

/// The node at the front of `rest`; `rest` moves past it.
call_tree_node_t decode_node(std::span<const std::uint8_t>& rest) {
    const auto id = unpack_int<std::uint64_t>(rest);
    rest = rest.subspan(id.length);
    const auto parent = unpack_int<std::uint64_t>(rest);
    rest = rest.subspan(parent.length);
    const auto depth = unpack_int<std::int32_t>(rest);
    rest = rest.subspan(depth.length);
    const auto path = unpack_int<std::int64_t>(rest);
    rest = rest.subspan(path.length);
    const auto address = unpack_int<std::uint64_t>(rest);
    rest = rest.subspan(address.length);
    return call_tree_node_t{id.value, parent.value, depth.value, path.value, address.value};
}

/// The bytes of `bytes` that end a packed value (no continuation bit).
std::size_t count_value_ends(std::span<const std::uint8_t> bytes) {
    std::size_t ends = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        ends += static_cast<std::size_t>(std::popcount(~word & 0x8080808080808080ULL));
    }
    for (; i < bytes.size(); ++i) {
        ends += bytes[i] < 0x80U ? 1 : 0;
    }
    return ends;
}

/// Asks the kernel to map the pages of part `part` of `parts` of the room
/// for `count` nodes at `room` now, as writing them would; a request the
/// kernel refuses leaves them to be mapped at the first write.
void map_pages_of_part(const call_tree_node_t* room, std::size_t count, std::size_t part, std::size_t parts) noexcept {
#ifdef MADV_POPULATE_WRITE
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (room == nullptr || count == 0 || page == 0 || (page & (page - 1)) != 0) {
        return;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(room);
    const std::uintptr_t bytes = count * sizeof(call_tree_node_t);
    const std::uintptr_t share = (bytes + parts - 1) / parts;
    // Whole pages only, each in one part: those at the ends of the room may
    // hold other data of the allocator's, which this leaves alone.
    const auto page_up = [](std::uintptr_t at) { return (at + page - 1) & ~(page - 1); };
    const std::uintptr_t begin = page_up(first + std::min(bytes, part * share));
    const std::uintptr_t end = part + 1 == parts ? (first + bytes) & ~(page - 1)
                                                 : page_up(first + std::min(bytes, (part + 1) * share));
    if (begin < end) {
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
#else
    (void)room;
    (void)count;
    (void)part;
    (void)parts;
#endif
}

/// Decodes `count` nodes from `rest` in `parts` pieces of its bytes at once.
/// A value ends at the first byte without the continuation bit, so the
/// values ending before a piece, counted for every piece, tell which node
/// starts first in it and where; each piece then decodes the nodes starting
/// in it into their places. None when the bytes end before the last node
/// or a value does not decode: the caller decodes them in order then, and
/// fails as that does.
std::optional<std::vector<call_tree_node_t>> decode_nodes_in_parts(std::span<const std::uint8_t> rest,
                                                                   std::size_t count, std::size_t parts) {
    const std::size_t piece = (rest.size() + parts - 1) / parts;
    std::vector<std::size_t> ends_before(parts + 1, 0);
    // The list's room is taken first and its pages mapped by the threads
    // that count the values: the kernel's work of mapping a large list is
    // shared out, and filling it in below finds its pages mapped.
    std::vector<call_tree_node_t> nodes;
    nodes.reserve(count);
    fan_out_on_threads(parts, parts, [&](std::size_t p) {
        map_pages_of_part(nodes.data(), count, p, parts);
        const std::size_t begin = std::min(rest.size(), p * piece);
        const std::size_t end = std::min(rest.size(), begin + piece);
        ends_before[p + 1] = count_value_ends(rest.subspan(begin, end - begin));
    });
    for (std::size_t p = 0; p < parts; ++p) {
        ends_before[p + 1] += ends_before[p];
    }
    if (ends_before[parts] / fields_per_node < count) {
        return std::nullopt;
    }
    nodes.resize(count);
    std::atomic<bool> failed{false};
    fan_out_on_threads(parts, parts, [&](std::size_t p) {
        const std::size_t begin = std::min(rest.size(), p * piece);
        const std::size_t end = std::min(rest.size(), begin + piece);
        // The value holding byte `begin` is value number ends_before[p]; it
        // starts there only when the byte before ends a value.
        std::size_t value = ends_before[p];
        std::size_t at = begin;
        const auto starts_here = [&] { return at == 0 || rest[at - 1] < 0x80U; };
        while (at < end && (!starts_here() || value % fields_per_node != 0)) {
            if (rest[at] < 0x80U) {
                ++value;
            }
            ++at;
        }
        try {
            for (std::size_t node = value / fields_per_node; at < end && node < count; ++node) {
                std::span<const std::uint8_t> from = rest.subspan(at);
                nodes[node] = decode_node(from);
                at = rest.size() - from.size();
            }
        } catch (...) {
            failed = true;
        }
    });
    if (failed) {
        return std::nullopt;
    }
    return nodes;
}

/// Node lists smaller than this are decoded in order.
constexpr std::size_t bytes_per_decoding_part = std::size_t{256} << 10;

}  // namespace

std::vector<call_tree_node_t> decode_call_tree_node_list(std::span<const std::uint8_t> bytes) {
    const std::size_t by_size = bytes.size() / bytes_per_decoding_part;
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return decode_call_tree_node_list(bytes, std::max<std::size_t>(1, std::min(by_size, cores)));
}

std::vector<call_tree_node_t> decode_call_tree_node_list(std::span<const std::uint8_t> bytes, std::size_t parts) {
    const auto count = unpack_int<std::int64_t>(bytes);
    std::span<const std::uint8_t> rest = bytes.subspan(count.length);
    if (count.value < 0) {
        malformed("call tree metadata node count is negative");
    }
    // Every node takes at least one byte per field: a count beyond that is
    // refused before the file's number can size an allocation.
    if (static_cast<std::uint64_t>(count.value) > rest.size() / call_tree_node_min_bytes) {
        malformed("call tree metadata node count exceeds its data");
    }
    const auto n = static_cast<std::size_t>(count.value);
    if (parts > 1 && n >= parts) {
        if (std::optional<std::vector<call_tree_node_t>> nodes = decode_nodes_in_parts(rest, n, parts)) {
            return std::move(*nodes);
        }
    }
    std::vector<call_tree_node_t> nodes;
    nodes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        nodes.push_back(decode_node(rest));
    }
    return nodes;
}

namespace {

/// Nodes checked by one thread at a time.
constexpr std::size_t nodes_per_check_part = std::size_t{1} << 16;

/// Whether a list that is in id order (node i carries id i + 1, as the
/// database writes it) is sound: each node's parent is a node one level up,
/// or the root for a node at depth 1. A list in id order holds every id once
/// and none beyond, so this is all `check_nodes` asks of it. False also for
/// a list in any other order, which `check_nodes` checks instead.
bool sound_in_id_order(const std::vector<call_tree_node_t>& nodes) {
    const std::size_t n = nodes.size();
    const std::size_t parts = (n + nodes_per_check_part - 1) / nodes_per_check_part;
    std::atomic<bool> sound{true};
    const auto check_part = [&](std::size_t part) {
        const std::size_t first = part * nodes_per_check_part;
        const std::size_t last = std::min(n, first + nodes_per_check_part);
        for (std::size_t i = first; i < last; ++i) {
            const call_tree_node_t& node = nodes[i];
            bool fine = node.id == i + 1;
            if (fine && node.parent != 0) {
                fine = node.parent <= n &&
                       static_cast<std::int64_t>(node.depth) ==
                           static_cast<std::int64_t>(nodes[static_cast<std::size_t>(node.parent - 1)].depth) + 1;
            } else if (fine) {
                fine = node.depth == 1;
            }
            if (!fine) {
                sound = false;
                return;
            }
        }
    };
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    fan_out_on_threads(parts, std::min(parts, cores), check_part);
    return sound;
}

}  // namespace

void verify_and_sort_call_tree(std::vector<call_tree_node_t>& nodes) {
    // A list in id order is checked at once on several threads, and is
    // already sorted; any other list, and one that fails, is checked node by
    // node, which names the first defect.
    if (sound_in_id_order(nodes)) {
        return;
    }
    check_nodes(nodes);
    const auto by_id = [](const call_tree_node_t& a, const call_tree_node_t& b) { return a.id < b.id; };
    // The database writes its nodes in id order; sorting keeps the same
    // nodes, which the check has passed.
    if (!std::is_sorted(nodes.begin(), nodes.end(), by_id)) {
        std::sort(nodes.begin(), nodes.end(), by_id);
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].id != i + 1) {
            malformed("call tree metadata view requires nodes sorted by id");
        }
    }
}

std::vector<call_tree_node_t> read_call_tree_metadata(std::span<const corlith::db::chunk_reference_t> tokens,
                                                      const corlith::db::read::db_page_mmap_file_t& data) {
    std::vector<call_tree_node_t> nodes;
    bool have_list = false;
    for (const corlith::db::chunk_reference_t& token : tokens) {
        if (token.value != call_tree_token_kind) {
            malformed("call tree metadata contains unknown token");
        }
        if (have_list) {
            malformed("call tree metadata contains duplicate node list");
        }
        have_list = true;
        nodes = decode_call_tree_node_list(corlith::db::read::db_page_file_read(data, token.chunk.offset, token.chunk.size));
    }
    verify_and_sort_call_tree(nodes);
    return nodes;
}

const call_tree_node_t& call_tree_node_by_id(std::span<const call_tree_node_t> nodes, std::uint64_t id) {
    // id 0 wraps to the largest index and is out of range like any other.
    const std::uint64_t index = id - 1;
    if (index >= nodes.size()) {
        malformed("call tree metadata node id is out of range");
    }
    const call_tree_node_t& node = nodes[static_cast<std::size_t>(index)];
    if (node.id != id) {
        malformed("call tree metadata nodes are not sorted by id");
    }
    return node;
}

}  // namespace corlith::analysis::profile
