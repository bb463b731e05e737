/*
 * Feeds the call tree reader lists whose content is known and compares the nodes it returns, or
 * the text of what it throws, with that content. Small lists are packed by hand and stored as
 * chunks of a data file, so that a read runs through the token check, the decoding and the check
 * of ids, parents and depths. Larger trees come from the database's own builder and go through its
 * writer, or are packed by hand and decoded directly. Writing with one worker and decoding in one
 * part come first and serve as the reference for the runs with several.
 */
#include "analysis/profile/call_tree_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis/db/write/process/call_tree_builder.h"
#include "analysis/db/executable_path_pool_storage.h"
#include "core/filesystem_utils.h"
#include "db/codec/codec.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_chunk_stream.h"
#include "db/write/db_structure_base.h"
#include "modules/analysis/src/profile/profile_test_support.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::profile {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using test::codec9_text;

/// Packs values one after another as the database writer does.
class packer_t {
public:
    // The type of the argument selects how the value is packed, so callers spell it out: a count
    // of std::int64_t{-1} is how a test gets a negative count into a list.
    template <typename T>
    packer_t& operator()(T value) {
        std::array<std::uint8_t, corlith::db::codec::max_packed_size> scratch{};
        const std::size_t used = corlith::db::codec::encode_packed(
            std::span<std::uint8_t, corlith::db::codec::max_packed_size>(scratch), value);
        bytes.insert(bytes.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(used));
        // Returning the packer lets one expression build a whole list, even on a temporary. The
        // result is an lvalue, so `.bytes` has to be copied out before the expression ends; a
        // reference to it would outlive the packer.
        return *this;
    }
    // The order of the five calls is the order in which decode_node unpacks the fields. The depth
    // goes in unsigned and is read back as a signed 32-bit value.
    packer_t& node(std::uint64_t id, std::uint64_t parent, std::uint32_t depth, std::int64_t path,
                   std::uint64_t address) {
        return (*this)(id)(parent)(depth)(path)(address);
    }
    bytes_t bytes;
};

/// A data file of the given chunks, one after another, and the tokens that
/// name them.
class data_file_t {
public:
    std::vector<corlith::db::chunk_reference_t> tokens;

    void add(std::uint64_t kind, const bytes_t& chunk) {
        // The offset is one more than the bytes gathered so far because read() puts a byte in
        // front of them. With a first chunk of 6 bytes, the tokens name offset 1 and then offset
        // 7. It has to be taken before the chunk is appended.
        tokens.push_back({kind, {static_cast<std::uint64_t>(bytes_.size() + 1), chunk.size()}});
        bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    }

    // Writes the gathered chunks out and reads them through a mapped file, as a real database is
    // read. The padding byte at each end means that the file is not empty even without a chunk,
    // and that the last chunk stops short of the file's end. The nodes are returned by value and
    // do not depend on the mapping, which is let go on return.
    std::vector<call_tree_node_t> read() {
        const auto path = dir_.path() / "data.db";
        bytes_t file{0xAA};  // nothing starts at offset 0
        file.insert(file.end(), bytes_.begin(), bytes_.end());
        file.push_back(0xAA);
        test::write_bytes(path, file);
        const auto data = corlith::db::read::open_db_page_mmap_file(path);
        return read_call_tree_metadata(tokens, *data);
    }

private:
    temporary_directory_t dir_ = create_temporary_directory("calltree-%%%%-%%%%");
    bytes_t bytes_;
};

// Without a token the loop over the tokens does not run, and a missing list is no error. A count
// of zero passes the size check with no bytes behind it. Both leave an empty vector, which the
// check of the ids accepts.
TEST(CallTreeMetadata, NoTokenAndCountZeroGiveEmptyLists) {
    data_file_t none;
    EXPECT_TRUE(none.read().empty());
    data_file_t zero;
    zero.add(1, packer_t{}(std::uint64_t{0}).bytes);
    EXPECT_TRUE(zero.read().empty());
}

TEST(CallTreeMetadata, IdsInAnyOrderAreSortedWithTheirFields) {
    packer_t p;
    p(std::uint64_t{4});
    // The ids come as 3, 1, 4, 2, so the quick check for id order fails at the first node, and the
    // node by node check and the sort take over. Node 4 is at depth 3 under node 3, which is at
    // depth 2 under node 1, so parents have to be found by id and not by position.
    p.node(3, 1, 2, 7, 0x30).node(1, 0, 1, -1, 0x10).node(4, 3, 3, 2, 0xFFFF'FFFF'FFFF'FFF0).node(2, 0, 1, 5, 0x20);
    p(std::uint64_t{99});  // bytes after the last node are ignored
    data_file_t file;
    file.add(1, p.bytes);
    const auto nodes = file.read();
    EXPECT_EQ(nodes, (std::vector<call_tree_node_t>{{1, 0, 1, -1, 0x10},
                                                   {2, 0, 1, 5, 0x20},
                                                   {3, 1, 2, 7, 0x30},
                                                   {4, 3, 3, 2, 0xFFFF'FFFF'FFFF'FFF0}}));
    // Id 3 is looked up at index 2, which holds it only once the list is sorted; in the packed
    // order that place belongs to id 4.
    EXPECT_EQ(call_tree_node_by_id(nodes, 3).address, 0x30U);
}

TEST(CallTreeMetadata, MalformedListsNameTheirDefect) {
    struct case_t {
        const char* name;
        bytes_t bytes;
        const char* message;
    };
    // The path and the address are fixed because the checks look at ids, parents and depths alone.
    // The count is an argument of its own and is not derived from the nodes passed.
    const auto list = [](std::uint64_t count, auto... nodes) {
        packer_t p;
        p(count);
        (p.node(std::get<0>(nodes), std::get<1>(nodes), std::get<2>(nodes), -1, 0), ...);
        return p.bytes;
    };
    using n = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;
    // The expected texts depend on the order of the checks: id 0 and duplicates are found in list
    // order, then missing ids, and parents and depths last. For ids 9 and 0 in a list of two, 9 is
    // merely set aside as too large, the 0 after it is refused, and the missing ids 1 and 2 are
    // not reached.
    const case_t cases[] = {
        {"ids 2 and 3 without 1", list(2, n{2, 0, 1}, n{3, 2, 2}), "call tree metadata is missing node id"},
        {"missing parent at depth 1", list(1, n{1, 5, 1}), "call tree metadata contains invalid parent reference"},
        {"missing parent", list(2, n{1, 0, 1}, n{2, 9, 2}), "call tree metadata contains invalid parent reference"},
        {"root child of depth 2", list(1, n{1, 0, 2}), "call tree metadata contains invalid root-child depth"},
        {"child depth not parent's + 1", list(2, n{1, 0, 1}, n{2, 1, 3}), "call tree metadata contains invalid node depth"},
        {"id 0", list(1, n{0, 0, 1}), "call tree metadata contains root node"},
        {"duplicate id", list(2, n{1, 0, 1}, n{1, 0, 1}), "call tree metadata contains duplicate node id"},
        // Ids beyond the count: twice is a duplicate, before anything is
        // missing; once leaves an id of the count missing.
        {"duplicate id beyond the count", list(3, n{1, 0, 1}, n{7, 1, 2}, n{7, 1, 2}),
         "call tree metadata contains duplicate node id"},
        {"an id beyond the count", list(2, n{1, 0, 1}, n{7, 1, 2}), "call tree metadata is missing node id"},
        {"a zero id after a large one", list(2, n{9, 0, 1}, n{0, 0, 1}), "call tree metadata contains root node"},
        {"parent beyond the count", list(2, n{2, 0, 1}, n{1, 3, 2}),
         "call tree metadata contains invalid parent reference"},
        {"depth checked against a parent listed later", list(2, n{2, 1, 3}, n{1, 0, 1}),
         "call tree metadata contains invalid node depth"},
        {"count beyond its data", packer_t{}(std::uint64_t{3}).node(1, 0, 1, -1, 0).bytes,
         "call tree metadata node count exceeds its data"},
        {"negative count", packer_t{}(std::int64_t{-1}).bytes, "call tree metadata node count is negative"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        data_file_t file;
        file.add(1, c.bytes);
        const std::string text = codec9_text([&] { (void)file.read(); });
        // Searching backwards from position 0 can match at the start alone, so this tests for a
        // prefix and lets the text carry more after the message.
        EXPECT_EQ(text.rfind(c.message, 0), 0U) << text;
    }
}

TEST(CallTreeMetadata, TokensOtherThanOneNodeListAreRefused) {
    // The same sound bytes serve both tokens in both blocks, so the refusal can come only from the
    // token's kind or from its being the second list. In either block the first list has been
    // decoded by then, and the second chunk is refused before it is decoded.
    const bytes_t valid = packer_t{}(std::uint64_t{1}).node(1, 0, 1, -1, 8).bytes;
    {
        data_file_t file;
        file.add(1, valid);
        file.add(2, valid);
        EXPECT_EQ(codec9_text([&] { (void)file.read(); }).rfind("call tree metadata contains unknown token", 0), 0U);
    }
    {
        data_file_t file;
        file.add(1, valid);
        file.add(1, valid);
        EXPECT_EQ(codec9_text([&] { (void)file.read(); }).rfind("call tree metadata contains duplicate node list", 0),
                  0U);
    }
}

// After the count there are five bytes, enough for one node at a byte per field, so the count
// check passes and the failure arises while the address is unpacked. That is why the text is taken
// with assertion_text here and not with codec9_text.
TEST(CallTreeMetadata, TruncatedNodeIsAShortChunk) {
    bytes_t bytes = packer_t{}(std::uint64_t{1})(std::uint64_t{1})(std::uint64_t{0})(std::uint32_t{1}).bytes;
    bytes.push_back(0x7F);
    bytes.push_back(0x80);  // the address announces a byte that never comes
    EXPECT_EQ(test::assertion_text([&] { (void)decode_call_tree_node_list(bytes); }),
              "failed to unpack value; chunk too short");
}

TEST(CallTreeMetadata, LookupByIdChecksRangeAndOrder) {
    const std::vector<call_tree_node_t> sorted{{1, 0, 1, -1, 0}, {2, 1, 2, -1, 0}};
    EXPECT_EQ(call_tree_node_by_id(sorted, 2).parent, 1U);
    EXPECT_EQ(codec9_text([&] { (void)call_tree_node_by_id(sorted, 3); })
                  .rfind("call tree metadata node id is out of range", 0),
              0U);
    // Subtracting 1 from id 0 gives the largest 64-bit index, so one comparison refuses both ends
    // of the range.
    EXPECT_EQ(codec9_text([&] { (void)call_tree_node_by_id(sorted, 0); })
                  .rfind("call tree metadata node id is out of range", 0),
              0U);
    // Id 1 leads to index 0, where id 2 stands. The lookup notices the wrong order only through
    // the node it lands on; it does not go through the list.
    const std::vector<call_tree_node_t> unsorted{{2, 0, 1, -1, 0}, {1, 0, 1, -1, 0}};
    EXPECT_EQ(codec9_text([&] { (void)call_tree_node_by_id(unsorted, 1); })
                  .rfind("call tree metadata nodes are not sorted by id", 0),
              0U);
}

// An enumeration without names but with a fixed underlying type can hold any 64-bit number, so
// tests cast the keys they need. Writer and reader are both instantiated with it.
enum class test_root_key_t : std::uint64_t {};
using write_root_t =
    corlith::db::write::db_root_base_t<test_root_key_t, corlith::db::write::single_threaded_writer_strategy_t>;
using read_root_t = corlith::db::read::db_root_base_t<test_root_key_t>;

constexpr auto tree_root_key = static_cast<test_root_key_t>(5);

/// Writes the builder's tree under the VM's directory of a new database in
/// `folder`, encoded by `workers` threads.
void write_tree(const std::filesystem::path& folder, const db::write::call_tree_builder_t& builder, std::uint64_t vm,
                std::size_t workers = 0) {
    auto root = write_root_t::create(corlith::db::no_feature_flags_t(true),
                                     corlith::db::testing::open_sink(folder / "index.db"),
                                     corlith::db::testing::open_sink(folder / "data.db"));
    // The path here, the root key and then the VM, is the one that read_tree follows; the two have
    // to change together.
    auto directory = root->add_directory(tree_root_key).add_directory(vm);
    builder.write_call_tree(directory, workers);
    // The files have to be complete before this returns, since read_tree opens them anew by their
    // paths.
    root->close();
}

/// The tree stored under the VM's directory of the database in `folder`.
std::vector<call_tree_node_t> read_tree(const std::filesystem::path& folder, std::uint64_t vm) {
    const auto db = read_root_t::open(corlith::db::no_feature_flags_t(true), folder / "index.db", folder / "data.db");
    const auto samples = db.find_top_directory(tree_root_key);
    // ASSERT_ macros need a function returning void, so a missing directory is recorded with
    // ADD_FAILURE and an empty list is returned. The caller's comparison with the builder's nodes
    // then fails as well.
    if (!samples) {
        ADD_FAILURE() << "no samples directory";
        return {};
    }
    const auto directory = db.find_directory(*samples, vm);
    if (!directory) {
        ADD_FAILURE() << "no directory for VM " << vm;
        return {};
    }
    return read_call_tree_metadata(db.items(*directory), *db.data());
}

TEST(CallTreeMetadata, ReadsBackWhatTheDatabaseWriterStored) {
    const auto temp = corlith::db::testing::make_temp();
    executable_path_pool_storage<ordered_executable_path_records_t> pool;
    std::vector<const executable_path_t*> paths{nullptr};
    for (int i = 0; i < 5; ++i) {
        paths.push_back(&pool.add_executable_path("/lib/lib" + std::to_string(i) + ".so", build_id_t{}));
    }
    paths.push_back(builtin_executable_path(executable_path_id_t::kernel));
    db::write::call_tree_builder_t builder;
    // The seed is fixed and the generator's output is laid down by the standard. Reducing it with
    // % instead of using a distribution, whose algorithm is left to the library, keeps the stacks
    // the same on every platform.
    std::mt19937_64 random(20261218);
    for (int s = 0; s < 10000; ++s) {
        std::vector<db::write::call_stack_frame_t> stack(1 + random() % 12);
        for (auto& frame : stack) {
            // One address in 64 is a full 64-bit number and the others are among 48. With the 7
            // entries of `paths`, one of them null, that makes 336 common frames, so the same
            // frames come up again and again in different stacks.
            frame.address = random() % 64 == 0 ? random() : random() % 48;
            frame.executable = paths[random() % paths.size()];
        }
        (void)builder.build_node(stack);
    }
    const std::uint64_t vm = 3;
    write_tree(temp.path(), builder, vm);
    const auto nodes = read_tree(temp.path(), vm);
    // Guards the test's input: a tree that came out small would let the comparison below pass
    // while proving little.
    ASSERT_GT(builder.nodes().size(), 10000U);
    EXPECT_EQ(nodes, builder.nodes());
}

// A tree of several encoding parts written with one thread, with a few and
// with as many as the machine has: the same bytes each time, those of packing
// the nodes one after another, and they read back as the builder made them.
TEST(CallTreeMetadata, ALargeTreeIsStoredAsEncodedNodeByNode) {
    executable_path_pool_storage<ordered_executable_path_records_t> pool;
    std::vector<const executable_path_t*> paths{nullptr};
    for (int i = 0; i < 3; ++i) {
        paths.push_back(&pool.add_executable_path("/lib/lib" + std::to_string(i) + ".so", build_id_t{}));
    }
    db::write::call_tree_builder_t builder;
    std::mt19937_64 random(20261231);
    // The size is given in terms of the writer's own part size, so the tree goes on spanning more
    // than three parts if that constant is changed.
    while (builder.nodes().size() < 3 * db::write::call_tree_builder_t::nodes_per_encoding_part + 1234) {
        std::vector<db::write::call_stack_frame_t> stack(1 + random() % 16);
        for (auto& frame : stack) {
            // Short and long packed addresses alike.
            frame.address = random() % 4 == 0 ? random() : random() % 4096;
            frame.executable = paths[random() % paths.size()];
        }
        (void)builder.build_node(stack);
    }
    packer_t expected;
    expected(static_cast<std::uint64_t>(builder.nodes().size()));
    for (const auto& node : builder.nodes()) {
        expected.node(node.id, node.parent, static_cast<std::uint32_t>(node.depth), node.executable_path_id,
                      node.address);
    }

    const std::uint64_t vm = 1;
    std::optional<std::string> first_data;
    // One worker comes first because its file becomes `first_data`, which the later files are
    // compared with.
    for (const std::size_t workers : {std::size_t{1}, std::size_t{3}, std::size_t{0}}) {
        SCOPED_TRACE(workers);
        const auto temp = corlith::db::testing::make_temp();
        write_tree(temp.path(), builder, vm, workers);
        std::ifstream in(temp.path() / "data.db", std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file may hold more than the list, so the packed bytes are searched for rather than
        // compared with the whole. Finding them in one run shows that there is no gap or padding
        // where two encoding parts meet.
        EXPECT_NE(data.find(std::string(expected.bytes.begin(), expected.bytes.end())), std::string::npos)
            << "the nodes are not packed one after another";
        if (!first_data) {
            first_data = data;
        } else {
            // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files,
            // which EXPECT_EQ would do.
            EXPECT_TRUE(data == *first_data) << "data.db differs from the one written by one thread";
        }
        EXPECT_EQ(read_tree(temp.path(), vm), builder.nodes());
    }
}

// The same tree after an item that leaves the items' reservation room for the
// tree's encoding but not for the longest encoding its size is bounded by:
// written by one thread and by several, data.db and index.db are the same
// bytes, and the tree reads back.
TEST(CallTreeMetadata, ALargeTreeLandsWhereItsBoundPutsItAfterAnotherItem) {
    db::write::call_tree_builder_t builder;
    std::mt19937_64 random(20270102);
    while (builder.nodes().size() < 2 * db::write::call_tree_builder_t::nodes_per_encoding_part + 99) {
        std::vector<db::write::call_stack_frame_t> stack(1 + random() % 8);
        for (auto& frame : stack) {
            frame.address = random() % 2 == 0 ? random() : random() % 1024;
        }
        (void)builder.build_node(stack);
    }
    packer_t expected;
    expected(static_cast<std::uint64_t>(builder.nodes().size()));
    for (const auto& node : builder.nodes()) {
        expected.node(node.id, node.parent, static_cast<std::uint32_t>(node.depth), node.executable_path_id,
                      node.address);
    }
    // The tree's encoding fits with 1,000 bytes to spare; its bound, at
    // least twenty bytes a node more, does not.
    const std::size_t filler_size = corlith::db::write::db_default_chunk_size - expected.bytes.size() - 1000;
    // The size is worked out in unsigned arithmetic, so the packed tree has to stay at least 1,000
    // bytes below the default chunk size; beyond that the subtraction would wrap to a huge filler.
    // Raising the number of nodes in this test has to respect that.
    const std::vector<std::uint8_t> filler(filler_size, 0x5A);
    const std::uint64_t vm = 2;
    std::optional<std::pair<std::string, std::string>> first;
    for (const std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(workers);
        const auto temp = corlith::db::testing::make_temp();
        {
            auto root = write_root_t::create(corlith::db::no_feature_flags_t(true),
                                             corlith::db::testing::open_sink(temp.path() / "index.db"),
                                             corlith::db::testing::open_sink(temp.path() / "data.db"));
            // Another directory's item: the items of all directories share
            // one staging buffer.
            auto other = root->add_directory(static_cast<test_root_key_t>(9));
            (void)other.write_item(7, filler);
            // The tree is written after the filler on purpose: the filler has to have taken its
            // room already for the tree to meet a nearly full reservation.
            auto directory = root->add_directory(tree_root_key).add_directory(vm);
            builder.write_call_tree(directory, workers);
            root->close();
        }
        const auto file = [&](const char* name) {
            std::ifstream in(temp.path() / name, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        std::pair<std::string, std::string> files{file("data.db"), file("index.db")};
        EXPECT_NE(files.first.find(std::string(expected.bytes.begin(), expected.bytes.end())), std::string::npos);
        if (!first) {
            first = std::move(files);
        } else {
            EXPECT_TRUE(files.first == first->first) << "data.db differs from the one written by one thread";
            EXPECT_TRUE(files.second == first->second) << "index.db differs from the one written by one thread";
        }
        EXPECT_EQ(read_tree(temp.path(), vm), builder.nodes());
        // Opened once more to count the items: the filler and the tree have to be one item each,
        // in their own directories. The ASSERTs stop the test before an absent directory is
        // dereferenced.
        const auto db = read_root_t::open(corlith::db::no_feature_flags_t(true), temp.path() / "index.db",
                                          temp.path() / "data.db");
        const auto samples = db.find_top_directory(tree_root_key);
        ASSERT_TRUE(samples);
        const auto directory = db.find_directory(*samples, vm);
        ASSERT_TRUE(directory);
        EXPECT_EQ(db.items(*directory).size(), 1U);
        const auto other = db.find_top_directory(static_cast<test_root_key_t>(9));
        ASSERT_TRUE(other);
        ASSERT_EQ(db.items(*other).size(), 1U);
    }
}

/// The outcome of decoding: the nodes, or the failure's message.
std::pair<std::vector<call_tree_node_t>, std::string> decoded_in(const bytes_t& bytes, std::size_t parts) {
    // An empty text stands for success, and a failure comes with an empty list, so callers can
    // compare two outcomes field by field without asking which kind they are. Catching
    // std::exception takes in the codec's errors and others derived from it.
    try {
        return {decode_call_tree_node_list(bytes, parts), ""};
    } catch (const std::exception& error) {
        return {{}, error.what()};
    }
}

// Decoding a list in parts at once gives the nodes of decoding it in order,
// every one in its place, whatever piece of the bytes a node starts in (the
// first byte of a piece, within a value, at a value's end), with values of
// one byte to ten, and bytes after the last node; a list cut short or with a
// value over ten bytes fails as decoding it in order fails.
TEST(CallTreeMetadata, DecodingInPartsGivesTheNodesOfDecodingInOrder) {
    std::mt19937_64 random(20270102);
    const auto value = [&]() -> std::uint64_t {
        switch (random() % 4) {
            case 0:
                return random() % 64;
            case 1:
                return random() % 100000;
            case 2:
                return random();
            default:
                // Within 100 of the largest 64-bit number: long as an unsigned id or address, but
                // a small negative number, from -1 to -100, once cast to the signed path.
                return ~std::uint64_t{0} - random() % 100;
        }
    };
    // The packed count leaves out the extra nodes: list(50, 5) announces 50 nodes and holds 55.
    // The order in which a call's arguments are evaluated is unspecified, so compilers may give
    // the drawn values to different fields; that does no harm, as results are compared with
    // another decoding of the same bytes.
    const auto list = [&](std::size_t count, std::size_t extra_nodes) {
        packer_t packed;
        packed(static_cast<std::uint64_t>(count));
        for (std::size_t i = 0; i < count + extra_nodes; ++i) {
            // The depth is packed as a 32-bit value and read back as one.
            packed.node(value(), value(), static_cast<std::uint32_t>(value()), static_cast<std::int64_t>(value()),
                        value());
        }
        return packed.bytes;
    };
    struct case_t {
        std::string name;
        bytes_t bytes;
        bool fails;
    };
    std::vector<case_t> cases;
    // A list with fewer nodes than parts is decoded in order, so the small counts lie on both
    // sides of that limit for 2 to 9 parts: 7 nodes are split for 7 parts but not for 8.
    for (const std::size_t count : {0, 1, 2, 3, 7, 8, 9, 31, 100, 1000, 5000, 20011}) {
        cases.push_back({std::to_string(count) + " nodes", list(count, 0), false});
    }
    cases.push_back({"nodes after the counted ones", list(50, 5), false});
    bytes_t trailing = list(50, 0);
    trailing.insert(trailing.end(), {0x80, 0x80, 0x81});
    cases.push_back({"a value cut short after the counted nodes", trailing, false});
    // Losing the last byte leaves 199 value ends for 40 nodes. As 199 / 5 is 39, decoding in parts
    // gives up before it fills in a node, and the decoding in order that follows supplies the
    // error.
    bytes_t short_list = list(40, 0);
    short_list.pop_back();
    cases.push_back({"the last value cut short", short_list, true});
    bytes_t short_large = list(20011, 0);
    short_large.pop_back();
    cases.push_back({"the last value of a list of many pages cut short", short_large, true});
    bytes_t no_end = list(40, 0);
    std::fill(no_end.end() - 30, no_end.end(), std::uint8_t{0x80});
    cases.push_back({"no value ends at the end", no_end, true});
    bytes_t over_long = list(60, 0);
    const bytes_t eleven(11, 0x81);
    over_long.insert(over_long.begin() + static_cast<std::ptrdiff_t>(over_long.size() / 2), eleven.begin(),
                     eleven.end());
    // The eleven bytes all carry the continuation bit and add no value end. These twenty zeros add
    // one each, making 320 ends, enough for 64 nodes where 60 are announced. The count of ends
    // therefore raises no objection, and the failure has to come from the part that decodes the
    // long value.
    over_long.insert(over_long.end(), 20, 0x00);
    cases.push_back({"a value of eleven bytes in the middle", over_long, true});
    // One-byte fields only: every node is five bytes, so that pieces start
    // on node starts as well as inside nodes.
    packer_t small;
    small(std::uint64_t{24});
    // The nodes take 120 bytes. In 2 parts a piece is 60 bytes and the second starts exactly on a
    // node; in 7 parts a piece is 18 bytes, and the second starts at the fourth field of the node
    // at bytes 15 to 19, so it skips to byte 20 and begins with the fifth node.
    for (std::uint64_t i = 1; i <= 24; ++i) {
        small.node(i, i - 1, static_cast<std::uint32_t>(i), -1, i % 50);
    }
    cases.push_back({"nodes of five bytes", small.bytes, false});

    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [in_order, failure] = decoded_in(c.bytes, 1);
        EXPECT_EQ(!failure.empty(), c.fails) << failure;
        for (std::size_t parts = 2; parts <= 9; ++parts) {
            const auto [nodes, message] = decoded_in(c.bytes, parts);
            EXPECT_EQ(message, failure) << parts << " parts";
            ASSERT_EQ(nodes.size(), in_order.size()) << parts << " parts";
            EXPECT_TRUE(nodes == in_order) << parts << " parts";
        }
        // Zero is not more than one part, so this too takes the path that decodes in order.
        const auto [by_default, message] = decoded_in(c.bytes, 0);
        EXPECT_EQ(message, failure);
        EXPECT_TRUE(by_default == in_order);
    }
}

// A list large enough for the machine's cores to decode it in parts reads
// back the builder's nodes, in id order.
TEST(CallTreeMetadata, ALargeListReadsBackTheBuildersNodesInOrder) {
    executable_path_pool_storage<ordered_executable_path_records_t> pool;
    std::vector<const executable_path_t*> paths{nullptr};
    for (int i = 0; i < 5; ++i) {
        paths.push_back(&pool.add_executable_path("/lib/lib" + std::to_string(i) + ".so", build_id_t{}));
    }
    db::write::call_tree_builder_t builder;
    std::mt19937_64 random(7);
    while (builder.nodes().size() < 200000) {
        std::vector<db::write::call_stack_frame_t> stack(1 + random() % 24);
        for (auto& frame : stack) {
            frame.address = random() % 3 == 0 ? random() : random() % 65536;
            frame.executable = paths[random() % paths.size()];
        }
        (void)builder.build_node(stack);
    }
    packer_t packed;
    packed(static_cast<std::uint64_t>(builder.nodes().size()));
    for (const auto& node : builder.nodes()) {
        packed.node(node.id, node.parent, static_cast<std::uint32_t>(node.depth), node.executable_path_id,
                    node.address);
    }
    // At 256 KiB to a part, more than 1 MiB allows at least four parts, so the call without a part
    // count splits the list on a machine with two or more cores. The call with 16 splits it
    // whatever the number of cores.
    ASSERT_GT(packed.bytes.size(), std::size_t{1} << 20);
    EXPECT_TRUE(decode_call_tree_node_list(packed.bytes) == builder.nodes());
    EXPECT_TRUE(decode_call_tree_node_list(packed.bytes, 16) == builder.nodes());
}

// A large list in id order is checked on several threads: a sound one passes
// unchanged, and one defect anywhere in it, in the first, a middle or the
// last part, fails with the words of the check node by node.
TEST(CallTreeMetadata, ALargeListInIdOrderIsRefusedForOneDefectAnywhere) {
    // A check part is 65,536 nodes, so 300,000 nodes make five parts. The count is constexpr so
    // that the lambdas below can use it without a capture, which they need to convert to plain
    // function pointers.
    constexpr std::size_t count = 300000;
    std::vector<call_tree_node_t> sound(count);
    std::mt19937_64 random(5);
    for (std::size_t i = 0; i < count; ++i) {
        call_tree_node_t& node = sound[i];
        node.id = i + 1;
        // A parent among the nodes before, or the root.
        node.parent = i == 0 || random() % 8 == 0 ? 0 : 1 + random() % i;
        // The parent's id is at most i, so its entry, at index parent - 1, has been filled in
        // already. For the first node the test of i == 0 comes before the remainder, which would
        // otherwise divide by zero.
        node.depth = node.parent == 0 ? 1 : sound[node.parent - 1].depth + 1;
        node.executable_path_id = static_cast<std::int64_t>(random() % 5) - 1;
        node.address = random();
    }
    {
        std::vector<call_tree_node_t> nodes = sound;
        verify_and_sort_call_tree(nodes);
        EXPECT_TRUE(nodes == sound);
    }
    struct defect_t {
        const char* name;
        void (*apply)(call_tree_node_t&);
        const char* message;
    };
    const defect_t defects[] = {
        {"parent beyond the list", [](call_tree_node_t& node) { node.parent = count + 1; },
         "call tree metadata contains invalid parent reference"},
        {"depth not the parent's + 1", [](call_tree_node_t& node) { node.parent = 1, node.depth = 3; },
         "call tree metadata contains invalid node depth"},
        {"under the root at depth 2", [](call_tree_node_t& node) { node.parent = 0, node.depth = 2; },
         "call tree metadata contains invalid root-child depth"},
        {"id 0", [](call_tree_node_t& node) { node.id = 0; }, "call tree metadata contains root node"},
        {"an id twice", [](call_tree_node_t& node) { node.id = 1; }, "call tree metadata contains duplicate node id"},
        {"an id beyond the list", [](call_tree_node_t& node) { node.id = count + 5; },
         "call tree metadata is missing node id"},
    };
    for (const defect_t& defect : defects) {
        // Indexes 1, 150,000 and 299,999 lie in the first, third and fifth part. Index 0 is left
        // out because its node has id 1 already, so "an id twice" would change nothing there.
        // Parents stand before their children, so the check node by node meets the altered node
        // before a child whose depth no longer fits.
        for (const std::size_t at : {std::size_t{1}, count / 2, count - 1}) {
            SCOPED_TRACE(std::string(defect.name) + " at " + std::to_string(at));
            std::vector<call_tree_node_t> nodes = sound;
            defect.apply(nodes[at]);
            const std::string text = codec9_text([&] { verify_and_sort_call_tree(nodes); });
            EXPECT_EQ(text.rfind(defect.message, 0), 0U) << text;
        }
    }
}

}  // namespace
}  // namespace corlith::analysis::profile
