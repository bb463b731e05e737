// Jitted-code symbols of a real JVM: the project's JVMTI agent writes the
// jitdump file of a hot loop under OpenJDK, the jitdump reader builds the code
// map, and every code load of the test class resolves to a named method of
// that class in the "<jitted-code>" pseudo-image.

#include <gtest/gtest.h>

#include <map>

#include "agent/src/testing/testing.h"
#include "analysis/images/image_hash.h"
#include "analysis/profile/address_visitor.h"
#include "jitdump/jitdump.h"
#include "modules/analysis/src/profile/profile_test_support.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis::profile {
namespace {

using lumetra::agent::testing::Child;
using lumetra::agent::testing::WalkedRecord;

// Reads the same dump twice: a plain record walk supplies the expected names and addresses, and
// the jitdump reader supplies the code map under test. Each load is then visited as a sample, and
// the uids are traced back to method names through the tracker and the resolver's records.
TEST(JittedSymbolsOfAJvm, EveryCodeLoadOfTheTestClassResolvesToItsMethod) {
    lumetra::testsupport::TempDir dir;
    const std::string dump = dir / "jit-hot.dump";
    Child java(lumetra::agent::testing::java_command(
                   {"-agentpath:" + lumetra::agent::testing::agent_path() + "=filename=" + dump}, {"run", "1500"}),
               dir.path(), dir.path());
    java.close_stdin();
    // The dump is read only after the JVM has exited, when nothing more is written to it.
    ASSERT_EQ(java.wait(), 0) << java.err();

    const auto walked = lumetra::agent::testing::walk_jitdump(lumetra::testsupport::ReadFile(dump));
    std::vector<const WalkedRecord*> loads;
    for (const WalkedRecord& record : walked.records) {
        // Record id 0 is a code load in the jitdump format. Empty loads are skipped because the
        // last address below would fall before their start.
        if (record.id == 0 && record.name.rfind("Hot::", 0) == 0 && record.code_size > 0) {
            loads.push_back(&record);
        }
    }
    ASSERT_FALSE(loads.empty()) << "the hot loop was not compiled";

    const std::set<std::filesystem::path> files{dump};
    const jitdump::jitted_code_map_t code_map = jitdump::build_jitted_code_map(files);
    generic_process_model_t processes;
    const auto pid = static_cast<std::uint32_t>(java.pid());
    // The code map is searched by the real process id of the JVM, so the model must lead from
    // thread 7 to exactly that pid.
    processes.add_process(static_cast<unique_process_id_t>(1), 0, pid, std::nullopt, "java");
    const unique_thread_id_t thread{7};
    processes.add_thread(static_cast<unique_process_id_t>(1), thread, static_cast<std::int32_t>(pid), false, false,
                         false, "main", 0, 0, true);
    const vm_uid_t vm{0};
    // Samples on the jitdump clock itself.
    const jitted_code_map_wrapper_t wrapper{code_map, processes, {{vm, jitdump_clock_t{}}}};
    const auto description = make_jitted_image_description(std::filesystem::path(dir.path()) / "samples" / "jitdump", files);
    EXPECT_EQ(description.image_hash, images::compute_image_hash(files));
    EXPECT_NE(description.image_hash, 0U);
    jitted_resolver_t resolver(description, wrapper);
    EXPECT_EQ(resolver.image_name(), "<jitted-code>");

    auto const_map = std::make_shared<test::test_const_image_map_t>();
    images::warning_tracker_t warnings;
    images::image_map_t image_map(warnings, const_map, std::make_shared<images::image_map_mutable_state_t>());
    const db_kernel_symbols_metadata_t no_kernel;
    global_symbol_tracker_t tracker;
    auto symbols = tracker.acquire_handle();

    std::map<global_symbol_uid_t, std::string> names_by_uid;
    for (const WalkedRecord* load : loads) {
        SCOPED_TRACE(load->name);
        // Tries the first and the last byte of the code. A load at 0x1000 of size 0x40 is sampled
        // at 0x1000 and 0x103F, with expected offsets 0 and 0x3F.
        for (const std::uint64_t address : {load->code_addr, load->code_addr + load->code_size - 1}) {
            // The sample time equals the load's own timestamp, so code must count as present from
            // the very instant of its load.
            const resolved_location_t location =
                visit_sample_addresses(no_kernel, image_map, resolver, vm, thread,
                                       static_cast<std::int64_t>(load->timestamp), frame_address_t{address, nullptr},
                                       symbols);
            ASSERT_TRUE(location.has_symbol);
            EXPECT_TRUE(location.is_mapped);
            EXPECT_FALSE(location.in_kernel);
            EXPECT_EQ(location.address, address - load->code_addr);
            // The two addresses may give one uid or, with different source parts, two; a repeated
            // uid keeps its first name.
            names_by_uid.emplace(location.symbol_uid, load->name);
        }
    }
    EXPECT_TRUE(warnings.warnings.empty());

    // This empties the resolver's symbols but not its source names, which are still read further
    // down.
    const auto records = resolver.take_symbols();
    ASSERT_FALSE(records.empty());
    std::map<std::uint64_t, std::string> names_by_number;
    // Records arrive sorted by number, so index i must hold number i + 1. Only loads of the test
    // class were visited, so no other name may appear.
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].number, i + 1) << "dense symbol numbers";
        EXPECT_EQ(records[i].name.rfind("Hot::", 0), 0U) << records[i].name;
        names_by_number.emplace(records[i].number, records[i].name);
    }
    // Each uid a frame resolved to is the method of the load it came from
    // (or a source part of that method).
    std::map<global_symbol_uid_t, jitted_symbol_key_t> keys;
    // Turns the tracker's table round, from key to uid into uid to key. A key with source key 0 is
    // the whole symbol, and each source part must have that entry as its parent.
    for (const auto& [key, entry] : tracker.jitted_symbols()) {
        keys.emplace(entry.uid, key);
        if (key.source_key != 0) {
            EXPECT_EQ(tracker.jitted_symbols().at({key.number, 0}).uid, entry.parent);
        }
    }
    for (const auto& [uid, name] : names_by_uid) {
        // Goes from uid to key, from the key's number to the record's name, and compares that with
        // the name the record walk gave. A missing link makes at() throw and fails the test.
        EXPECT_EQ(names_by_number.at(keys.at(uid).number), name);
    }
    // The agent's line tables name the source of the test class.
    const auto sources = resolver.source_names().sources;
    bool hot_java = false;
    for (const auto& [key, source] : sources) {
        hot_java = hot_java || source.name == "Hot.java";
    }
    EXPECT_TRUE(hot_java);
}

}  // namespace
}  // namespace corlith::analysis::profile
