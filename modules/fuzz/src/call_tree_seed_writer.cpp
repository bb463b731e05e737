// Writes the seed corpus of the call-tree fuzzer: node lists that the
// database writer's call-tree builder stores, read back from a real database,
// and damaged copies of them named after the reader's outcome.
//   build/test/modules/fuzz/call_tree_seed_writer modules/fuzz/corpus/call_tree

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/write/process/call_tree_builder.h"
#include "core/filesystem_utils.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;
// Has no named values; the fixed underlying type makes the cast from any 64-bit number valid.
enum class seed_root_key_t : std::uint64_t {};

// The node list of `stacks` as the database holds it.
bytes_t stored_node_list(const std::vector<std::vector<corlith::analysis::db::write::call_stack_frame_t>>& stacks) {
    corlith::analysis::db::write::call_tree_builder_t builder;
    for (const auto& stack : stacks) {
        (void)builder.build_node(stack);
    }
    const auto temp = corlith::create_temporary_directory("calltree-seeds-%%%%-%%%%");
    using write_root_t = corlith::db::write::db_root_base_t<seed_root_key_t,
                                                            corlith::db::write::single_threaded_writer_strategy_t>;
    {
        auto root = write_root_t::create(corlith::db::no_feature_flags_t(true),
                                         corlith::db::testing::open_sink(temp.path() / "index.db"),
                                         corlith::db::testing::open_sink(temp.path() / "data.db"));
        // The keys 5 and 1 only have to match the lookups after reopening.
        auto directory = root->add_directory(static_cast<seed_root_key_t>(5)).add_directory(1);
        builder.write_call_tree(directory);
        // Closed before the reader below opens the same files.
        root->close();
    }
    const auto db = corlith::db::read::db_root_base_t<seed_root_key_t>::open(
        corlith::db::no_feature_flags_t(true), temp.path() / "index.db", temp.path() / "data.db");
    const auto top = db.find_top_directory(static_cast<seed_root_key_t>(5));
    const auto directory = db.find_directory(*top, 1);
    const auto items = db.items(*directory);
    // The node list is taken from the directory's first item, so the builder must have stored it
    // there, even for an empty set of stacks.
    const auto bytes = db.read(items.front().chunk.offset, items.front().chunk.size);
    return {bytes.begin(), bytes.end()};
}

void write_seed(const std::filesystem::path& folder, const std::string& name, const bytes_t& bytes) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: call_tree_seed_writer <corpus folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    corlith::analysis::executable_path_pool_storage<corlith::analysis::ordered_executable_path_records_t> pool;
    const auto* lib = &pool.add_executable_path("/lib/libc.so", corlith::build_id_t{});
    // A built-in path that does not come from the pool, so the one-stack seed mixes frames of both
    // origins.
    const auto* kernel = corlith::analysis::builtin_executable_path(corlith::analysis::executable_path_id_t::kernel);
    using frame_t = corlith::analysis::db::write::call_stack_frame_t;

    write_seed(folder, "ok-empty.bin", stored_node_list({}));
    write_seed(folder, "ok-one-stack.bin", stored_node_list({{{0x40, lib}, {0x10, lib}, {0xFFFFFF8000001234, kernel}}}));
    // The fixed seed and the standard's exact definition of this generator give the same stacks on
    // every run.
    std::mt19937_64 random(7);
    std::vector<std::vector<frame_t>> stacks;
    for (int s = 0; s < 40; ++s) {
        // Between one and six frames, so no stack is empty.
        std::vector<frame_t> stack(1 + random() % 6);
        for (auto& frame : stack) {
            // Braces evaluate from left to right, so the address is drawn before the image
            // whatever the compiler. With 16 addresses and two image choices there are 32 possible
            // frames, so among 40 stacks at least two must agree in their first frame, and
            // likewise in their last.
            frame = {random() % 16, random() % 3 == 0 ? nullptr : lib};
        }
        stacks.push_back(stack);
    }
    const bytes_t branching = stored_node_list(stacks);
    write_seed(folder, "ok-branching.bin", branching);

    // Damaged copies of the one-stack list: count 3, nodes (1,0,1,..),
    // (2,1,2,..), (3,2,3,..).
    bytes_t list = stored_node_list({{{0x40, lib}, {0x10, lib}, {0x20, nullptr}}});
    // Starts from a valid list, so only the damaged end can be the reason for the refusal.
    bytes_t truncated(list.begin(), list.end() - 1);
    truncated.back() |= 0x80;  // the last value now announces a byte that never comes
    write_seed(folder, "assert-truncated.bin", truncated);
    bytes_t huge = list;
    // Byte 0 alone is the count, as 3 fits in one byte. The node bytes after it stay intact.
    huge[0] = 0x7F;  // count -1
    write_seed(folder, "codec-negative-count.bin", huge);
    bytes_t too_many = {0x80, 0x94, 0xEB, 0xDC, 0x03};  // count 10^9
    // Leaves 15 bytes after the five-byte count, far too few for that many nodes.
    too_many.resize(20, 0x01);
    write_seed(folder, "codec-count-exceeds-data.bin", too_many);
    bytes_t root_id = list;
    // After the count, bytes 1, 2 and 3 are the first node's id, parent and depth, each small
    // enough for one byte.
    root_id[1] = 0x00;  // the first node's id becomes 0
    write_seed(folder, "codec-root-node.bin", root_id);
    bytes_t bad_depth = list;
    // The parent in byte 2 stays 0, so only the depth contradicts it: a child of the root must be
    // at depth 1.
    bad_depth[3] = 0x02;  // the first node (a root child) at depth 2
    write_seed(folder, "codec-root-child-depth.bin", bad_depth);
    std::cout << "wrote seeds to " << folder << "\n";
    return 0;
}
