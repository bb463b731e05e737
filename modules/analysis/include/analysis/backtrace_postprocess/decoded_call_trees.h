#pragma once

// Call-tree node lists decoded while the image offsets a capture reaches are
// collected, kept for the samples pass that decodes the same lists again.
// A list is handed over only for metadata bytes equal to those it was
// decoded from: a database written again in between is decoded anew.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "analysis/profile/call_tree_metadata.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_page_file.h"

namespace corlith::analysis::profile {

class decoded_call_trees_t {
public:
    /// The most a store keeps at once, node lists and the bytes they were
    /// decoded from together; a list that would go beyond is not kept.
    static constexpr std::size_t default_budget_bytes = std::size_t{256} << 20;

    explicit decoded_call_trees_t(std::size_t budget_bytes = default_budget_bytes) : budget_(budget_bytes) {}

    /// Keeps `nodes`, the result of `read_call_tree_metadata(tokens, data)`,
    /// with a copy of the tokens' kinds and bytes; false when the budget
    /// leaves no room for them.
    bool keep(std::span<const corlith::db::chunk_reference_t> tokens,
              const corlith::db::read::db_page_mmap_file_t& data, std::vector<call_tree_node_t> nodes);

    /// The list kept for tokens of the same kinds whose bytes in `data` equal
    /// those it was decoded from, given up by the store; none otherwise.
    [[nodiscard]] std::optional<std::vector<call_tree_node_t>> take(
        std::span<const corlith::db::chunk_reference_t> tokens, const corlith::db::read::db_page_mmap_file_t& data);

    /// Forgets every kept list.
    void clear();

    /// The bytes the kept lists take.
    [[nodiscard]] std::size_t kept_bytes() const;

private:
    struct token_bytes_t {
        std::uint64_t kind = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct entry_t {
        std::vector<token_bytes_t> tokens;
        std::vector<call_tree_node_t> nodes;
        std::size_t bytes = 0;
    };

    mutable std::mutex mutex_;
    std::vector<entry_t> entries_;
    std::size_t kept_ = 0;
    std::size_t budget_;
};

/// The process's store: filled by `collect_reached_image_offsets`, emptied
/// by the samples pass.
[[nodiscard]] decoded_call_trees_t& decoded_call_trees();

}  // namespace corlith::analysis::profile
