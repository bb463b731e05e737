// The constant image map over image metadata directories written by the real
// image metadata writer below a scratch capture.

#include "analysis/images/const_image_map/const_image_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "analysis/db/executable_paths_xml.h"
#include "analysis/images/image_metadata_codec.h"
#include "core/logging/recording_log_sink.h"
#include "modules/analysis/src/images/const_image_map/kernel_mapping_test_support.h"

namespace corlith::analysis::images {
namespace {

using test::test_function_t;

// Each row gives names, address and size. The last function ends at 0x3000 + 0x80 = 0x3080, the
// end of the image that the address test probes.
const std::vector<test_function_t> kernel_functions = {
    {{"start_kernel"}, 0x1000, 0x100},
    {{"do_exit"}, 0x2000, 0x100},
    {{"schedule"}, 0x3000, 0x80},
};

/// Writes an image metadata directory `rel` below the capture's metadata
/// root, carrying `build_id` in its header.
void write_image(const std::filesystem::path& capture, const std::filesystem::path& rel,
                 const std::vector<test_function_t>& functions, const build_id_t& build_id = {}) {
    // The first component of rel becomes the image name, so b.zip/kernel is written as entry
    // kernel of image b.zip. The uid given here does not matter later, as the map hands out its
    // own when reading. A failed ASSERT ends just this helper, not the calling test.
    ASSERT_NE(test::make_test_image(image_metadata_root_path(capture) / rel, rel.begin()->string(),
                                    image_instance_uid_t::first_free_uid, functions, build_id),
              nullptr);
}

// For tests in which the content of an image plays no part.
const std::vector<test_function_t> plain_functions = {{{"main"}, 0x400, 0x40}};

// Keeps the map together with the symbols it was built from and the warnings of the build, to
// which later lookups in a test add their own.
struct built_t {
    std::unique_ptr<test::test_kernel_symbols_t> symbols;
    std::shared_ptr<const const_image_map_t> map;
    warning_tracker_t warnings;
};

// Builds a map over the images already written below capture, so a test has to write them first.
// Each machine brings its own symbol list; an empty list of machines leaves the kernel without
// mappings.
std::unique_ptr<built_t> build(const std::filesystem::path& capture,
                               const std::vector<std::pair<vm_uid_t, std::vector<ds::lnx::kallsyms_entry_t>>>& machines,
                               const build_id_t& kernel_build_id = {}, bool cancelled = false) {
    auto result = std::make_unique<built_t>();
    result->symbols = test::make_test_kernel_symbols(capture / "kallsyms-db", machines);
    // Cancellation is fixed before the build starts, which makes the outcome independent of
    // timing.
    std::atomic<bool> cancel{cancelled};
    result->map = make_const_image_map(capture, result->symbols->index, kernel_build_id, result->warnings, cancel);
    return result;
}

// Uses id 10, which is not treated as builtin, so the lookup gets as far as the names. For
// /usr/bin/app the name offset is 9. The build-id is kept as a pointer and has to outlive the
// entry.
executable_path_t path_entry(std::string_view path, const build_id_t* build_id = nullptr) {
    executable_path_t entry;
    entry.path = path;
    entry.id = static_cast<executable_path_id_t>(10);
    entry.name_offset = executable_name_offset(path);
    entry.build_id = build_id;
    return entry;
}

// The images are written out of order, so the expected uids can come only from the sorting in
// make_const_image_map.
TEST(ConstImageMap, UidsFollowSortedDirectoriesAndTheKernelTakesOne) {
    test::scratch_t scratch;
    const auto capture = scratch.path();
    write_image(capture, "zlib.so", plain_functions);
    write_image(capture, "app", plain_functions);
    write_image(capture, "kernel", kernel_functions);
    write_image(capture, "b.zip/kernel", plain_functions);  // an archive entry named "kernel" is ordinary
    write_image(capture, "m.so", plain_functions);
    const auto built = build(capture, {});
    ASSERT_NE(built->map, nullptr);
    const auto& map = *built->map;

    // Returns 0 for an image that is not in the map, a value that none of the expectations below
    // accepts.
    const auto uid_of = [&](std::string_view name, std::string_view entry) {
        for (const auto& [uid, image] : map.function_record_maps()) {
            if (image->description().image_name == name && image->description().entry_name == entry) {
                return static_cast<std::uint64_t>(uid);
            }
        }
        return std::uint64_t{0};
    };
    // Sorted: app, b.zip/kernel, kernel, m.so, zlib.so.
    EXPECT_EQ(uid_of("app", ""), 3U);
    // The archive entry takes an ordinary uid from the counter, unlike the plain kernel image
    // below.
    EXPECT_EQ(uid_of("b.zip", "kernel"), 4U);
    EXPECT_EQ(uid_of("kernel", ""), 1U);
    // The kernel sorts between b.zip/kernel and m.so but does not use up a number, so m.so follows
    // 4 directly with 5.
    EXPECT_EQ(uid_of("m.so", ""), 5U);
    EXPECT_EQ(uid_of("zlib.so", ""), 6U);
    EXPECT_EQ(map.next_free_uid(), static_cast<image_instance_uid_t>(7));

    EXPECT_EQ(map.find_function_record_map(image_instance_uid_t::unknown), nullptr);
    EXPECT_EQ(map.find_function_record_map(image_instance_uid_t::jitdump), nullptr);
    ASSERT_NE(map.find_function_record_map(image_instance_uid_t::kernel), nullptr);
    EXPECT_EQ(map.find_function_record_map(image_instance_uid_t::kernel)->description().image_name, "kernel");
    EXPECT_EQ(map.find_function_record_map(static_cast<image_instance_uid_t>(99)), nullptr);

    // b.zip is the one archive name in the capture. Its entry was written without a container
    // offset, so it is found in the list and not in the table by offset.
    EXPECT_TRUE(map.single_container());
    ASSERT_EQ(map.container_images_without_offset().size(), 1U);
    EXPECT_EQ(map.container_images_without_offset()[0]->description().entry_name, "kernel");

    const auto* app = map.find_function_record_map_for_path(built->warnings, path_entry("/usr/bin/app"));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->description().image_name, "app");
    EXPECT_EQ(map.find_function_record_map_for_path(built->warnings, path_entry("/usr/bin/missing")), nullptr);
    auto builtin = path_entry("app");
    // An image called app exists, so the null result is due to the builtin id and not to an
    // unknown name.
    builtin.id = static_cast<executable_path_id_t>(3);
    EXPECT_EQ(map.find_function_record_map_for_path(built->warnings, builtin), nullptr);
    auto bad = path_entry("app");
    // The path has three characters, so 4 is the smallest offset that lies past its end.
    bad.name_offset = 4;
    EXPECT_THROW((void)map.find_function_record_map_for_path(built->warnings, bad), std::out_of_range);
}

// Covers the edges of the rule: the exact name kernel, the prefix vmlinux, one letter short of it,
// other letter case, and a kernel name inside an archive.
TEST(ConstImageMap, KernelNameTest) {
    const struct {
        std::string name;
        std::string entry;
        bool kernel;
    } cases[] = {
        {"kernel", "", true},         {"vmlinux", "", true},  {"vmlinux-6.1", "", true},
        {"vmlinu", "", false},        {"Kernel", "", false},  {"kernel", "x", false},
        {"kernel.ko", "", false},     {"VMLINUX", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.entry);
        EXPECT_EQ(is_kernel_image_entry({"/d", c.name, c.entry}), c.kernel);
    }
}

// Builds twice over the same files and changes just the recorded kernel build-id, so the
// differences come from that comparison alone.
TEST(ConstImageMap, KernelBuildIdMismatchLeavesTheKernelOut) {
    test::scratch_t scratch;
    const auto capture = scratch.path();
    write_image(capture, "kernel", kernel_functions, build_id_from_hex("aabbccdd"));
    write_image(capture, "app", plain_functions);
    const auto vm = static_cast<vm_uid_t>(0);
    const std::vector<ds::lnx::kallsyms_entry_t> entries = {
        {"", "start_kernel", 0xffff0000 + 0x1000, 'T'},
        {"", "do_exit", 0xffff0000 + 0x2000, 'T'},
        {"", "schedule", 0xffff0000 + 0x3000, 'T'},
    };
    {
        const auto built = build(capture, {{vm, entries}}, build_id_from_hex("11223344"));
        ASSERT_NE(built->map, nullptr);
        EXPECT_EQ(built->map->find_function_record_map(image_instance_uid_t::kernel), nullptr);
        // This is the address of start_kernel, 0xffff0000 + 0x1000. It does not map because an
        // image left out for its build-id adds no mappings.
        EXPECT_FALSE(built->map->map_kernel_address(0, 0xffff1000).has_value());
        EXPECT_FALSE(built->warnings.warnings.empty());
        // app holds uid 3 whether or not the kernel is kept, so the next free uid is 4.
        EXPECT_EQ(built->map->next_free_uid(), static_cast<image_instance_uid_t>(4));
    }
    {
        const auto built = build(capture, {{vm, entries}}, build_id_from_hex("aabbccdd"));
        ASSERT_NE(built->map, nullptr);
        EXPECT_NE(built->map->find_function_record_map(image_instance_uid_t::kernel), nullptr);
        EXPECT_TRUE(built->warnings.warnings.empty());
    }
}

TEST(ConstImageMap, KernelAddressesMapInsideTheImageRange) {
    test::scratch_t scratch;
    const auto capture = scratch.path();
    write_image(capture, "kernel", kernel_functions);
    const std::uint64_t offset = 0xffffffff80000000ULL;
    // The symbols lie at the image's function addresses, shifted by one common offset; from this
    // the build derives a single mapping with that offset.
    const std::vector<ds::lnx::kallsyms_entry_t> entries = {
        {"", "start_kernel", offset + 0x1000, 'T'},
        {"", "do_exit", offset + 0x2000, 'T'},
        {"", "schedule", offset + 0x3000, 'T'},
    };
    const auto built = build(capture, {{static_cast<vm_uid_t>(7), entries}});
    ASSERT_NE(built->map, nullptr);
    const auto& by_vm = built->map->kernel_mappings().address_to_mapping_by_vm;
    ASSERT_EQ(by_vm.size(), 1U);
    ASSERT_EQ(by_vm.begin()->second.size(), 1U);
    // Taken from the mapping instead of being written as a constant, so the test does not fix
    // where the mapped range begins.
    const std::uint64_t start = by_vm.begin()->second.begin()->first;
    EXPECT_EQ(by_vm.begin()->second.begin()->second.offset, offset);

    const auto at_start = built->map->map_kernel_address(7, start);
    ASSERT_TRUE(at_start.has_value());
    EXPECT_EQ(at_start->image, built->map->find_function_record_map(image_instance_uid_t::kernel));
    EXPECT_EQ(at_start->address, start - offset);
    // An address in the middle of do_exit: taking off the offset leaves 0x2010, the address inside
    // the image.
    const auto inside = built->map->map_kernel_address(7, offset + 0x2010);
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(inside->address, 0x2010U);
    // The byte before the start lies outside, and so does the end itself: 0x3080 is the first
    // address after schedule.
    EXPECT_FALSE(built->map->map_kernel_address(7, start - 1).has_value());
    EXPECT_FALSE(built->map->map_kernel_address(7, offset + 0x3080).has_value());  // the image's end
    EXPECT_FALSE(built->map->map_kernel_address(8, start).has_value());            // another machine
}

TEST(ConstImageMap, BareModuleNameFindsItsKoImageAndBuildIdsAreChecked) {
    test::scratch_t scratch;
    const auto capture = scratch.path();
    write_image(capture, "ext4.ko", plain_functions, build_id_from_hex("0102030405"));
    const auto built = build(capture, {});
    ASSERT_NE(built->map, nullptr);
    // The entry has no build-id, so the image is accepted by name even though its header carries
    // one.
    const auto* module = built->map->find_function_record_map_for_path(built->warnings, path_entry("ext4"));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->description().image_name, "ext4.ko");
    // Only a bare name looks among the modules.
    EXPECT_EQ(built->map->find_function_record_map_for_path(built->warnings, path_entry("/lib/ext4")), nullptr);
    // Warnings pile up in one tracker for the whole test, so it has to be empty before each lookup
    // that should stay silent, up to the mismatch at the end.
    EXPECT_TRUE(built->warnings.warnings.empty());

    const auto matching = build_id_from_hex("0102030405");
    EXPECT_NE(built->map->find_function_record_map_for_path(built->warnings, path_entry("/m/ext4.ko", &matching)),
              nullptr);
    EXPECT_TRUE(built->warnings.warnings.empty());
    // The same length as the id in the image but different bytes. The lookup now gives null and
    // leaves a warning, although the name matches.
    const auto other = build_id_from_hex("ffeeddccbb");
    EXPECT_EQ(built->map->find_function_record_map_for_path(built->warnings, path_entry("/m/ext4.ko", &other)),
              nullptr);
    EXPECT_FALSE(built->warnings.warnings.empty());
}

// The flag is set before the build begins. The result is a null map, not an empty one or one with
// part of the images.
TEST(ConstImageMap, CancellationGivesNoMap) {
    test::scratch_t scratch;
    write_image(scratch.path(), "a", plain_functions);
    write_image(scratch.path(), "b", plain_functions);
    EXPECT_EQ(build(scratch.path(), {}, {}, true)->map, nullptr);
}

TEST(ConstImageMap, ASecondKernelIsLeftOutWithOneWarning) {
    test::scratch_t scratch;
    const auto capture = scratch.path();
    write_image(capture, "libfoo.so", plain_functions);
    write_image(capture, "x/libfoo.so", {{{"other"}, 0x800, 0x10}});  // entry "libfoo.so" of archive "x"
    write_image(capture, "kernel", kernel_functions);
    write_image(capture, "vmlinux", kernel_functions);

    // Installed before the build because duplicates are reported to the log while the map is being
    // made.
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t scoped_sink(&sink);
    const auto built = build(capture, {});
    ASSERT_NE(built->map, nullptr);
    // The archive entry does not clash with the plain image of the same file name.
    const auto* foo = built->map->find_function_record_map_for_path(built->warnings, path_entry("/l/libfoo.so"));
    ASSERT_NE(foo, nullptr);
    EXPECT_EQ(foo->description().entry_name, "");
    // kernel sorts before vmlinux, and the first of the two in that order is kept.
    EXPECT_EQ(built->map->find_function_record_map(image_instance_uid_t::kernel)->description().image_name, "kernel");
    const auto logged = sink.entries();
    // Counts just the messages about dropped images, so other log output does not disturb the
    // result. A count of 1 also shows that libfoo.so was not taken for a duplicate.
    const auto warns = std::count_if(logged.begin(), logged.end(), [](const auto& e) {
        return e.level == logging::log_level_t::warn && e.text.starts_with("Ignoring image metadata ");
    });
    EXPECT_EQ(warns, 1);
    ASSERT_EQ(built->map->container_images_without_offset().size(), 1U);
    EXPECT_EQ(built->map->container_images_without_offset()[0]->description().image_name, "x");
}

/// A warnings.xml document holding one warning titled `title`.
std::string warnings_document(const std::string& title) {
    return "<?xml version=\"1.0\"?><warnings><warning title=\"" + title +
           "\" category_id=\"elf_dwarf\" severity=\"low\">d</warning></warnings>";
}

// A set leaves out order and repetition, so the comparisons do not depend on how warnings were
// merged.
std::set<std::string> warning_titles(const warning_tracker_t& warnings) {
    std::set<std::string> titles;
    for (const warning_t& warning : warnings.warnings) {
        titles.insert(warning.title);
    }
    return titles;
}

// More images than cores, of sizes that do not follow their names: each
// image keeps its own records and its place in the uid order, and the
// warnings of every image read are merged.
TEST(ConstImageMap, ManyImagesKeepTheirOwnRecordsUidsAndWarnings) {
    test::scratch_t scratch;
    const auto capture = scratch.path();
    // More images than threads, so some have to wait for their turn: 8 cores give 19. If the core
    // count is unknown and reported as 0, the sum is 3 and the lower bound of 4 applies.
    const std::size_t count = std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency() + 3);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        // Padding to three digits makes name order equal number order up to index 999: lib009.so
        // sorts before lib010.so. The uid check below needs that.
        std::snprintf(name, sizeof name, "lib%03zu.so", i);
        names.emplace_back(name);
        std::vector<test_function_t> functions;
        // Spreads the sizes so that reading the largest first differs from name order: index 0
        // gets 1 function, index 1 gets 63 and index 2 gets 28.
        const std::size_t functions_count = 1 + (i * 7919) % 97;
        for (std::size_t f = 0; f < functions_count; ++f) {
            // Every function name contains its image's name, so records that ended up with the
            // wrong image would be noticed. Sizes run from 0x40 to 0x60 and fit into the 0x100
            // spacing.
            functions.push_back({{names.back() + "_f" + std::to_string(f)}, 0x1000 + 0x100 * f, 0x40 + (i % 5) * 8});
        }
        write_image(capture, names.back(), functions);
        test::write_side_files(image_metadata_root_path(capture) / names.back(), warnings_document(names.back()));
    }
    const auto built = build(capture, {});
    ASSERT_NE(built->map, nullptr);
    ASSERT_EQ(built->map->function_record_maps().size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(names[i]);
        // Without a kernel or archives the sorted images take consecutive uids, starting at the
        // first free one.
        const auto uid = static_cast<image_instance_uid_t>(static_cast<std::uint64_t>(image_instance_uid_t::first_free_uid) + i);
        const function_record_map_t* image = built->map->find_function_record_map(uid);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->image_uid(), uid);
        EXPECT_EQ(image->description().image_name, names[i]);
        // Repeats the formula used for writing, so a mix-up of two images shows in the count as
        // well as in the names.
        ASSERT_EQ(image->symbols().size(), 1 + (i * 7919) % 97);
        for (std::size_t f = 0; f < image->symbols().size(); ++f) {
            EXPECT_EQ(image->symbols()[f].name, names[i] + "_f" + std::to_string(f));
            EXPECT_EQ(image->symbols()[f].size, 0x40 + (i % 5) * 8);
        }
        EXPECT_EQ(built->map->find_function_record_map_for_path(built->warnings, path_entry("/l/" + names[i])), image);
    }
    // Each image wrote one warning titled with its own name, so a lost one would leave a gap in
    // the set.
    EXPECT_EQ(warning_titles(built->warnings), std::set<std::string>(names.begin(), names.end()));
}

// An image that is left out is not read: a second kernel that cannot be
// decoded neither fails the map nor adds its warnings, while an image that
// is used and cannot be decoded fails it, after the images before it.
TEST(ConstImageMap, OnlyImagesThatAreUsedCanFailOrWarn) {
    const auto truncate_functions = [](const std::filesystem::path& dir) {
        // Two bytes are too few for the file to be decoded, so reading this image fails.
        std::filesystem::resize_file(dir / "functions.bin", 2);
    };
    {
        test::scratch_t scratch;
        const auto capture = scratch.path();
        write_image(capture, "kernel", kernel_functions);
        write_image(capture, "vmlinux", kernel_functions);
        // vmlinux sorts after kernel, which makes it the duplicate. Both its failure and its
        // warning are dropped with it.
        const auto second = image_metadata_root_path(capture) / "vmlinux";
        test::write_side_files(second, warnings_document("second kernel"));
        truncate_functions(second);
        const auto built = build(capture, {});
        ASSERT_NE(built->map, nullptr);
        EXPECT_EQ(built->map->find_function_record_map(image_instance_uid_t::kernel)->description().image_name,
                  "kernel");
        EXPECT_TRUE(warning_titles(built->warnings).empty());
    }
    {
        test::scratch_t scratch;
        const auto capture = scratch.path();
        write_image(capture, "a.so", plain_functions);
        test::write_side_files(image_metadata_root_path(capture) / "a.so", warnings_document("a"));
        // Sits between the other two in sorted order, so the walk has taken in a.so and not yet
        // reached c.so when the failure is raised.
        write_image(capture, "b.so", plain_functions);
        truncate_functions(image_metadata_root_path(capture) / "b.so");
        write_image(capture, "c.so", plain_functions);
        test::write_side_files(image_metadata_root_path(capture) / "c.so", warnings_document("c"));
        // Calls make_const_image_map directly instead of going through build, whose result would
        // be lost with the exception. The tracker declared here can still be looked at afterwards.
        auto symbols = test::make_test_kernel_symbols(capture / "kallsyms-db", {});
        warning_tracker_t warnings;
        std::atomic<bool> cancel{false};
        EXPECT_ANY_THROW((void)make_const_image_map(capture, symbols->index, {}, warnings, cancel));
        // The warning of c.so is missing even if that image had already been read on another
        // thread, because warnings are merged in sorted order.
        EXPECT_EQ(warning_titles(warnings), std::set<std::string>{"a"});
    }
}

}  // namespace
}  // namespace corlith::analysis::images

namespace corlith::analysis::images {
namespace {

TEST(ConstImageMap, BuiltFromTheDatabaseModel) {
    test::scratch_t scratch;
    const capture_directory_t capture(scratch.path() / "cap");
    // Named vmlinux and not kernel, so the other accepted kernel name is used here, with a
    // build-id for the cases below to match or miss.
    write_image(capture.root(), "vmlinux", kernel_functions, build_id_from_hex("aabbccdd"));
    write_image(capture.root(), "app", plain_functions);
    const std::uint64_t offset = 0xffffffff80000000ULL;
    const auto symbols = test::make_test_kernel_symbols(
        capture.database_directory(), {{static_cast<vm_uid_t>(0),
                                         {{"", "start_kernel", offset + 0x1000, 'T'},
                                          {"", "do_exit", offset + 0x2000, 'T'},
                                          {"", "schedule", offset + 0x3000, 'T'}}}});
    // An empty recorded id switches the comparison off, so the kernel is kept in that case just as
    // with an equal id.
    const struct {
        std::string what;
        std::string recorded;
        bool kernel_kept;
    } cases[] = {{"same build id", "aabbccdd", true}, {"other build id", "00112233", false}, {"none", "", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round replaces the recorded paths in the same database directory, so the file has
        // to be saved before the model is constructed from it.
        auto paths = db::write::build_executable_paths_xml(build_id_from_hex(c.recorded));
        db::write::save_executable_paths_xml(*paths, capture.database_directory());
        const db::read::db_metadata_model_t model(capture.database_directory(), capture_state_t{});
        warning_tracker_t warnings;
        std::atomic<bool> cancel{false};
        const auto map = make_const_image_map(capture.root(), model, warnings, cancel);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->find_function_record_map(image_instance_uid_t::kernel) != nullptr, c.kernel_kept);
        // The address of do_exit maps exactly when the kernel image is in the map.
        EXPECT_EQ(map->map_kernel_address(0, offset + 0x2000).has_value(), c.kernel_kept);
        // A warning appears just for the kernel that was left out; a missing recorded id is not
        // reported.
        EXPECT_EQ(warnings.warnings.empty(), c.kernel_kept);
        const auto images = images_in_uid_order(*map);
        ASSERT_EQ(images.size(), c.kernel_kept ? 2U : 1U);
        // The kernel's uid is smaller than the first free one, so app comes last whether the
        // kernel is there or not, and its uid stays the same in all three cases.
        EXPECT_EQ(images.back()->description().image_name, "app");
        EXPECT_EQ(images.back()->image_uid(), image_instance_uid_t::first_free_uid);
    }
}

}  // namespace
}  // namespace corlith::analysis::images
