#include "analysis/backtrace_postprocess/decoded_call_trees.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/filesystem_utils.h"
#include "db/codec/codec.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::profile {
namespace {

using root_writer_t =
    corlith::db::write::db_root_base_t<std::uint64_t, corlith::db::write::single_threaded_writer_strategy_t>;
using root_reader_t = corlith::db::read::db_root_base_t<std::uint64_t>;

std::vector<std::uint8_t> packed(std::initializer_list<std::int64_t> values) {
    std::vector<std::uint8_t> bytes;
    for (const std::int64_t value : values) {
        std::array<std::uint8_t, corlith::db::codec::max_packed_size> scratch{};
        const std::size_t used = corlith::db::codec::encode_packed(
            std::span<std::uint8_t, corlith::db::codec::max_packed_size>(scratch), value);
        bytes.insert(bytes.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return bytes;
}

struct token_t {
    std::uint64_t kind;
    std::vector<std::uint8_t> bytes;
};

/// A database holding one directory whose items are `tokens`, as a machine
/// of backtrace samples holds its node list.
class stored_tokens_t {
public:
    stored_tokens_t(const std::filesystem::path& dir, const std::string& name, const std::vector<token_t>& tokens) {
        const corlith::db::no_feature_flags_t flags{true};
        {
            auto root = root_writer_t::create(flags, corlith::db::testing::open_sink(dir / (name + "-index.db")),
                                              corlith::db::testing::open_sink(dir / (name + "-data.db")));
            // Another directory's item first, so that the tokens do not
            // start the data file.
            (void)root->add_directory(1).write_item(call_tree_token_kind, packed({0}));
            const auto machine = root->add_directory(2);
            for (const token_t& token : tokens) {
                (void)machine.write_item(token.kind, token.bytes);
            }
            root->close();
        }
        reader_ = std::make_unique<root_reader_t>(
            root_reader_t::open(flags, dir / (name + "-index.db"), dir / (name + "-data.db")));
        directory_ = reader_->find_top_directory(2).value();
    }

    [[nodiscard]] std::span<const corlith::db::chunk_reference_t> tokens() const {
        return reader_->tables().chunk_references_of(directory_);
    }
    [[nodiscard]] const corlith::db::read::db_page_mmap_file_t& data() const { return *reader_->data(); }
    [[nodiscard]] std::vector<call_tree_node_t> decoded() const { return read_call_tree_metadata(tokens(), data()); }

private:
    std::unique_ptr<root_reader_t> reader_;
    corlith::db::db_entry_id_t directory_{};
};

// Nodes 1 to 3: two under the root, one under the first.
const std::vector<std::uint8_t> three_nodes = packed({3, 1, 0, 1, 4, 0x1000, 2, 0, 1, -1, 0x20, 3, 1, 2, 4, 0x2000});

TEST(DecodedCallTrees, AListIsGivenOnlyForTheBytesItWasDecodedFrom) {
    const temporary_directory_t dir = create_temporary_directory("kept-lists-%%%%-%%%%");
    const stored_tokens_t kept(dir.path(), "kept", {{call_tree_token_kind, three_nodes}});
    std::vector<std::uint8_t> changed = three_nodes;
    changed.back() ^= 1;
    std::vector<std::uint8_t> longer = three_nodes;
    longer.push_back(0);
    const std::vector<std::uint8_t> shorter(three_nodes.begin(), three_nodes.end() - 1);
    struct case_t {
        const char* name;
        std::vector<token_t> tokens;
        bool given;
    };
    const std::vector<case_t> cases = {
        {"the same bytes in another file", {{call_tree_token_kind, three_nodes}}, true},
        {"the last byte changed", {{call_tree_token_kind, changed}}, false},
        {"one byte more", {{call_tree_token_kind, longer}}, false},
        {"one byte less", {{call_tree_token_kind, shorter}}, false},
        {"another kind of token", {{call_tree_token_kind + 1, three_nodes}}, false},
        {"a second token", {{call_tree_token_kind, three_nodes}, {call_tree_token_kind, three_nodes}}, false},
        {"no token", {}, false},
    };
    const std::vector<call_tree_node_t> expected = kept.decoded();
    ASSERT_EQ(expected.size(), 3U);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        decoded_call_trees_t store;
        ASSERT_TRUE(store.keep(kept.tokens(), kept.data(), kept.decoded()));
        EXPECT_GT(store.kept_bytes(), 0U);
        const stored_tokens_t asked(dir.path(), "asked", c.tokens);
        const std::optional<std::vector<call_tree_node_t>> given = store.take(asked.tokens(), asked.data());
        ASSERT_EQ(given.has_value(), c.given);
        if (given) {
            // Every node, in id order, as a decoding gives them.
            EXPECT_EQ(*given, expected);
            EXPECT_EQ(store.kept_bytes(), 0U);
            EXPECT_FALSE(store.take(kept.tokens(), kept.data())) << "a list is given once";
        } else {
            const std::optional<std::vector<call_tree_node_t>> own = store.take(kept.tokens(), kept.data());
            ASSERT_TRUE(own) << "a refused request leaves the list kept";
            EXPECT_EQ(*own, expected);
        }
    }
}

TEST(DecodedCallTrees, ListsBeyondTheBudgetAreNotKeptAndClearingFreesRoom) {
    const temporary_directory_t dir = create_temporary_directory("kept-lists-%%%%-%%%%");
    const stored_tokens_t first(dir.path(), "first", {{call_tree_token_kind, three_nodes}});
    const stored_tokens_t second(dir.path(), "second", {{call_tree_token_kind, packed({1, 1, 0, 1, -1, 0x30})}});
    const std::size_t one = 3 * sizeof(call_tree_node_t) + three_nodes.size();
    decoded_call_trees_t store(one + 1);
    EXPECT_FALSE(decoded_call_trees_t(one - 1).keep(first.tokens(), first.data(), first.decoded()));
    ASSERT_TRUE(store.keep(first.tokens(), first.data(), first.decoded()));
    EXPECT_EQ(store.kept_bytes(), one);
    EXPECT_FALSE(store.keep(second.tokens(), second.data(), second.decoded())) << "no room left for the second";
    EXPECT_FALSE(store.take(second.tokens(), second.data()));
    store.clear();
    EXPECT_EQ(store.kept_bytes(), 0U);
    EXPECT_FALSE(store.take(first.tokens(), first.data()));
    ASSERT_TRUE(store.keep(second.tokens(), second.data(), second.decoded()));
    const auto given = store.take(second.tokens(), second.data());
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, second.decoded());
}

}  // namespace
}  // namespace corlith::analysis::profile
