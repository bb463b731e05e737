#include "analysis/backtrace_postprocess/decoded_call_trees.h"

#include <algorithm>
#include <utility>

namespace corlith::analysis::profile {

namespace {

/// The bytes of one token as the decoding reads them.
std::span<const std::uint8_t> token_bytes(const corlith::db::chunk_reference_t& token,
                                          const corlith::db::read::db_page_mmap_file_t& data) {
    return corlith::db::read::db_page_file_read(data, token.chunk.offset, token.chunk.size);
}

}  // namespace

bool decoded_call_trees_t::keep(std::span<const corlith::db::chunk_reference_t> tokens,
                                const corlith::db::read::db_page_mmap_file_t& data,
                                std::vector<call_tree_node_t> nodes) {
    entry_t entry;
    entry.bytes = nodes.size() * sizeof(call_tree_node_t);
    for (const corlith::db::chunk_reference_t& token : tokens) {
        entry.bytes += token.chunk.size;
    }
    {
        const std::lock_guard lock(mutex_);
        if (entry.bytes > budget_ - std::min(kept_, budget_)) {
            return false;
        }
        kept_ += entry.bytes;
    }
    entry.tokens.reserve(tokens.size());
    for (const corlith::db::chunk_reference_t& token : tokens) {
        const std::span<const std::uint8_t> bytes = token_bytes(token, data);
        entry.tokens.push_back(token_bytes_t{token.value, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
    entry.nodes = std::move(nodes);
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    return true;
}

std::optional<std::vector<call_tree_node_t>> decoded_call_trees_t::take(
    std::span<const corlith::db::chunk_reference_t> tokens, const corlith::db::read::db_page_mmap_file_t& data) {
    const auto same = [&](const entry_t& entry) {
        if (entry.tokens.size() != tokens.size()) {
            return false;
        }
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const token_bytes_t& kept = entry.tokens[i];
            if (kept.kind != tokens[i].value || kept.bytes.size() != tokens[i].chunk.size) {
                return false;
            }
            const std::span<const std::uint8_t> bytes = token_bytes(tokens[i], data);
            if (!std::equal(bytes.begin(), bytes.end(), kept.bytes.begin(), kept.bytes.end())) {
                return false;
            }
        }
        return true;
    };
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(entries_.begin(), entries_.end(), same);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    std::vector<call_tree_node_t> nodes = std::move(found->nodes);
    kept_ -= found->bytes;
    entries_.erase(found);
    return nodes;
}

void decoded_call_trees_t::clear() {
    std::vector<entry_t> gone;
    {
        const std::lock_guard lock(mutex_);
        gone.swap(entries_);
        kept_ = 0;
    }
}

std::size_t decoded_call_trees_t::kept_bytes() const {
    const std::lock_guard lock(mutex_);
    return kept_;
}

decoded_call_trees_t& decoded_call_trees() {
    static decoded_call_trees_t store;
    return store;
}

}  // namespace corlith::analysis::profile
