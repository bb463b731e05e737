/*
 * Tests the lookup of images by uid, name, path and container offset, the building of a map from a
 * profile's table, and the pool under sixteen threads. A constant image map filled by hand takes
 * the place of a capture, and the tests compare raw image pointers to see which image was chosen.
 * Maps made in one test share the fixture's mutable state and warnings, so an image created
 * through one map is visible to the others and the order of calls affects the uids. Failed checks
 * are caught as text and searched for the condition that failed.
 */
#include "analysis/images/image_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analysis/images/build_id_mismatch.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"

namespace corlith::analysis::images {
namespace {

using test::assertion_text;

// Makes an image with metadata only, without functions or regions. A container offset of 0
// together with an entry name means an image taken out of its container; the constant map below
// sorts images by these two values.
std::unique_ptr<function_record_map_t> make_image(std::uint64_t uid, std::string image_name, std::string entry_name = "",
                                                  std::string build_id_hex = "", std::uint64_t container_offset = 0,
                                                  std::uint64_t image_size = 0, std::uint64_t image_hash = 0) {
    image_metadata_header_t header;
    header.build_id = build_id_from_hex(build_id_hex);
    header.container_offset = container_offset;
    header.image_size = image_size;
    header.image_hash = image_hash;
    // A braced initializer evaluates its parts from left to right, so the path is built from
    // image_name before the name is moved away.
    image_description_t description{"/capture/db/image-metadata/" + image_name, std::move(image_name),
                                    std::move(entry_name)};
    return std::make_unique<function_record_map_t>(static_cast<image_instance_uid_t>(uid), std::move(description),
                                                   std::move(header), std::vector<function_record_t>{},
                                                   std::vector<function_region_t>{}, inlined_subroutines_t{},
                                                   source_files_t{}, 0, 0, 0, 0);
}

// A constant image map a test fills by hand: images by uid, by file name, in
// containers and out of them, and kernel module mappings by key.
class test_const_image_map_t final : public const_image_map_interface_t {
public:
    // Takes ownership of the image, files it in the index that fits its description, and returns
    // the raw pointer for later comparison.
    const function_record_map_t* add(std::unique_ptr<function_record_map_t> image) {
        const function_record_map_t* raw = image.get();
        const auto uid = static_cast<std::uint64_t>(raw->image_uid());
        images_.emplace(uid, std::move(image));
        if (uid == 1) {
            kernel_ = raw;
        } else {
            // Images other than the kernel push the next free uid past their own. After uids 3 and
            // 4 it is 5, while a kernel with uid 1 leaves it alone.
            next_uid_ = std::max(next_uid_, uid + 1);
        }
        const auto& d = raw->description();
        // No entry name means a plain file found by name. An entry name with a nonzero offset goes
        // into a container, and one without an offset is left to the entry name search.
        if (d.entry_name.empty()) {
            by_name_.emplace(d.image_name, raw);
        } else if (raw->header().container_offset != 0) {
            containers_[d.image_name][raw->header().container_offset] = raw;
        } else {
            without_offset_.push_back(raw);
        }
        return raw;
    }
    // The range includes start and excludes end, and bias is what is subtracted from an address to
    // get the one inside the image.
    void add_kernel_mapping(std::uint64_t key, std::uint64_t start, std::uint64_t end,
                            const function_record_map_t* image, std::uint64_t bias) {
        mappings_.push_back({key, start, end, image, bias});
    }
    void set_single_container(bool single) { single_ = single; }

    // Unknown and jitdump are refused before the table is consulted, which leaves jitted code to
    // the mutable state.
    const function_record_map_t* find_function_record_map(image_instance_uid_t uid) const override {
        if (uid == image_instance_uid_t::unknown || uid == image_instance_uid_t::jitdump) {
            return nullptr;
        }
        if (uid == image_instance_uid_t::kernel) {
            return kernel_;
        }
        const auto it = images_.find(static_cast<std::uint64_t>(uid));
        return it == images_.end() ? nullptr : it->second.get();
    }
    // Matches the exact file name. A build id that differs adds a warning and gives null, so the
    // map under test carries on as if the path were not known here.
    const function_record_map_t* find_function_record_map_for_path(warning_tracker_t& warnings,
                                                                   const executable_path_t& entry) const override {
        if (is_builtin_executable_path_id(entry.id)) {
            return nullptr;
        }
        const auto it = by_name_.find(std::string(entry.path.substr(entry.name_offset)));
        if (it == by_name_.end()) {
            return nullptr;
        }
        if (entry.build_id != nullptr && !entry.build_id->prefix_equals_filtered(it->second->header().build_id)) {
            report_build_id_mismatch(warnings, it->second->description(), *entry.build_id,
                                     it->second->header().build_id);
            return nullptr;
        }
        return it->second;
    }
    // The first mapping with the right key and range decides; overlapping mappings would be
    // resolved by the order in which they were added.
    std::optional<kernel_address_t> map_kernel_address(std::uint64_t key, std::uint64_t address) const override {
        for (const auto& m : mappings_) {
            if (m.key == key && address >= m.start && address < m.end) {
                return kernel_address_t{m.image, address - m.bias};
            }
        }
        return std::nullopt;
    }
    image_instance_uid_t next_free_uid() const override { return static_cast<image_instance_uid_t>(next_uid_); }
    bool single_container() const override { return single_; }
    const container_map_t& containers() const override { return containers_; }
    const std::vector<const function_record_map_t*>& container_images_without_offset() const override {
        return without_offset_;
    }

private:
    struct mapping_t {
        std::uint64_t key, start, end;
        const function_record_map_t* image;
        std::uint64_t bias;
    };
    // Owns the images. The other members hold raw pointers to the same objects, so entries are not
    // removed while a test runs.
    std::unordered_map<std::uint64_t, std::unique_ptr<function_record_map_t>> images_;
    std::map<std::string, const function_record_map_t*> by_name_;
    const function_record_map_t* kernel_ = nullptr;
    // Uids 1 and 2 are the kernel and the jitted code in these tests, so ordinary images start at
    // 3.
    std::uint64_t next_uid_ = 3;
    bool single_ = false;
    // Keyed by container name and then by offset, the order that find_container_region relies on.
    container_map_t containers_;
    std::vector<const function_record_map_t*> without_offset_;
    std::vector<mapping_t> mappings_;
};

// An executable path record over texts the test keeps alive.
struct path_entry_t {
    std::string path;
    std::optional<build_id_t> build_id;
    // The tests use ids 0 to 3 for builtin entries, so the default is an ordinary path. Maps cache
    // results by id, so different paths in one test need different ids.
    std::int64_t id = 4;

    // The record points at this object's build id, so the object must outlive it. Without a build
    // id the pointer is null, which turns the comparison off.
    [[nodiscard]] executable_path_t record() const {
        return executable_path_t{path, build_id ? &*build_id : nullptr, static_cast<executable_path_id_t>(id),
                                 executable_name_offset(path)};
    }
};

class image_map_test : public ::testing::Test {
protected:
    // Each call gives a new map whose caches start with what the shared state holds at that
    // moment.
    image_map_t make_map() { return image_map_t(warnings, const_map, state); }

    // Builds the record just for the call. An entry written inline by a test lives until the end
    // of the full expression, which is long enough.
    image_lookup_t lookup(image_map_t& map, const path_entry_t& entry, std::uint64_t address, std::uint64_t key = 0) {
        const executable_path_t record = entry.record();
        return map.find_image_for_mapping(&record, key, address);
    }

    warning_tracker_t warnings;
    std::shared_ptr<test_const_image_map_t> const_map = std::make_shared<test_const_image_map_t>();
    std::shared_ptr<image_map_mutable_state_t> state = std::make_shared<image_map_mutable_state_t>();
};

// No kernel was added, so that uid gives null as well: a lookup by uid doesn't create the
// placeholder. Uid 9 is in neither map.
TEST_F(image_map_test, uids_unknown_and_jitdump_are_not_answered_by_the_constant_map) {
    const auto* libc = const_map->add(make_image(3, "libc.so"));
    auto map = make_map();
    EXPECT_EQ(map.image_map_function_records(image_instance_uid_t::unknown), nullptr);
    EXPECT_EQ(map.image_map_function_records(image_instance_uid_t::jitdump), nullptr);
    EXPECT_EQ(map.image_map_function_records(image_instance_uid_t::kernel), nullptr);
    EXPECT_EQ(map.image_map_function_records(image_instance_uid_t::first_free_uid), libc);
    EXPECT_EQ(map.image_map_function_records(static_cast<image_instance_uid_t>(9)), nullptr);
}

// The constructor checks its own members, since the parameters have been moved from by then. This
// is why the expected texts name the members.
TEST_F(image_map_test, construction_requires_both_maps) {
    EXPECT_NE(assertion_text([&] { image_map_t(warnings, nullptr, state); }).find("this->const_image_map_ != nullptr"),
              std::string::npos);
    EXPECT_NE(assertion_text([&] { image_map_t(warnings, const_map, nullptr); })
                  .find("this->mutable_state_ != nullptr"),
              std::string::npos);
}

TEST_F(image_map_test, maps_of_one_pool_share_images_created_by_name) {
    const_map->add(make_image(3, "a.so"));
    const_map->add(make_image(4, "b.so"));
    image_map_pool_t pool(warnings, const_map, state);
    auto first = acquire_image_map(pool);
    auto second = acquire_image_map(pool);
    ASSERT_NE(first.get(), second.get());
    const auto* x = first->find_or_add_image_by_name("libx.so", std::nullopt, image_instance_uid_t::unknown);
    ASSERT_NE(x, nullptr);
    // The constant map holds uids 3 and 4, so the next free uid is 5, and the state is still empty
    // and adds 0.
    EXPECT_EQ(x->image_uid(), static_cast<image_instance_uid_t>(5));
    EXPECT_EQ(x->description().image_name, "libx.so");
    // The second map was made before this image existed, so its caches don't have it and it must
    // find the image through the shared name index.
    EXPECT_EQ(second->find_or_add_image_by_name("libx.so", std::nullopt, image_instance_uid_t::unknown), x);
    // Answered from the uid cache, which the lookup by name has just filled.
    EXPECT_EQ(second->image_map_function_records(static_cast<image_instance_uid_t>(5)), x);
    EXPECT_EQ(first->find_or_add_image_by_name("", std::nullopt, image_instance_uid_t::unknown), nullptr);
}

// Creating the placeholder first raises the size of the state to 1. With a next free uid of 3 the
// named image then gets 3 + 1 = 4.
TEST_F(image_map_test, the_kernel_placeholder_takes_a_place_in_the_uid_count) {
    auto map = make_map();
    const auto* kernel = map.kernel_function_records();
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->image_uid(), image_instance_uid_t::kernel);
    EXPECT_EQ(kernel->description().image_name, "kernel");
    // A second call must find the stored placeholder and not make another.
    EXPECT_EQ(map.kernel_function_records(), kernel);
    const auto* y = map.find_or_add_image_by_name("liby.so", build_id_from_hex("abcd"), image_instance_uid_t::unknown);
    EXPECT_EQ(y->image_uid(), static_cast<image_instance_uid_t>(4));
    EXPECT_EQ(y->header().build_id, build_id_from_hex("abcd"));
    // A map made afterwards starts with both in its caches.
    auto later = make_map();
    EXPECT_EQ(later.image_map_function_records(image_instance_uid_t::kernel), kernel);
    // The missing build id makes no difference, because the name already has an image and that one
    // is returned unchanged.
    EXPECT_EQ(later.find_or_add_image_by_name("liby.so", std::nullopt, image_instance_uid_t::unknown), y);
    // The name index holds images created by name only.
    EXPECT_EQ(state->function_record_maps_by_name.size(), 1U);
}

// A placeholder next to a real kernel would give one uid two images, so the method must stop here.
TEST_F(image_map_test, kernel_placeholder_is_refused_when_the_capture_has_a_kernel) {
    const_map->add(make_image(1, "vmlinux"));
    auto map = make_map();
    EXPECT_NE(assertion_text([&] { (void)map.kernel_function_records(); }).find("kernel"), std::string::npos);
}

TEST_F(image_map_test, builtin_and_missing_entries) {
    auto map = make_map();
    EXPECT_EQ(map.find_image_for_mapping(nullptr, 0, 0x1234).image, nullptr);
    EXPECT_EQ(map.find_image_for_mapping(nullptr, 0, 0x1234).address, 0x1234U);
    const auto anon = lookup(map, {"<anon>", std::nullopt, 3}, 0x77);
    EXPECT_EQ(anon.image, nullptr);
    EXPECT_EQ(anon.address, 0x77U);
    // Neither the null entry nor the anonymous one may leave an image behind in the state.
    EXPECT_TRUE(state->function_record_maps.empty());
    // The three builtin ids take the same branch. No module mapping exists, so each yields the
    // placeholder with the address untouched.
    for (const std::int64_t id : {0, 1, 2}) {
        const auto r = lookup(map, {"<kernel>", std::nullopt, id}, 0xffff0000);
        ASSERT_NE(r.image, nullptr) << id;
        EXPECT_EQ(r.image->description().image_name, "kernel");
        EXPECT_EQ(r.image->image_uid(), image_instance_uid_t::kernel);
        EXPECT_EQ(r.address, 0xffff0000U);
    }
    // Three lookups but one image: the placeholder is created on the first pass and reused after
    // that.
    EXPECT_EQ(state->function_record_maps.size(), 1U);
}

TEST_F(image_map_test, kernel_ids_resolve_through_module_mappings_first) {
    const auto* ext4 = const_map->add(make_image(3, "ext4.ko"));
    const auto* kernel = const_map->add(make_image(1, "vmlinux"));
    // An address in this module loses the bias: 0xffff1800 - 0xffff0000 = 0x1800.
    const_map->add_kernel_mapping(7, 0xffff1000, 0xffff2000, ext4, 0xffff0000);
    auto map = make_map();
    const auto in_module = lookup(map, {"<kernel>", std::nullopt, 2}, 0xffff1800, 7);
    EXPECT_EQ(in_module.image, ext4);
    EXPECT_EQ(in_module.address, 0x1800U);
    // Key 8 has no mapping, so the same address falls through to the kernel image and is not
    // changed.
    const auto other_key = lookup(map, {"<kernel>", std::nullopt, 2}, 0xffff1800, 8);
    EXPECT_EQ(other_key.image, kernel);
    EXPECT_EQ(other_key.address, 0xffff1800U);
    // The constant map has a kernel of its own, so no placeholder was needed.
    EXPECT_TRUE(state->function_record_maps.empty());
}

TEST_F(image_map_test, a_path_is_found_by_file_name_and_cached) {
    const auto* libc = const_map->add(make_image(3, "libc.so.6", "", "0102"));
    auto map = make_map();
    const path_entry_t entry{"/lib/x86_64-linux-gnu/libc.so.6", build_id_from_hex("0102"), 9};
    const auto r = lookup(map, entry, 0x400);
    EXPECT_EQ(r.image, libc);
    EXPECT_EQ(r.address, 0x400U);
    // The first lookup stored the image under path id 9, so this one is answered from the cache
    // and skips the search by name.
    EXPECT_EQ(lookup(map, entry, 0x500).image, libc);
    EXPECT_TRUE(warnings.warnings.empty());
}

// The stored image has the right name but the wrong build id. The constant map reports that and
// gives null, and the search ends in a new image for the name.
TEST_F(image_map_test, build_id_mismatch_of_a_named_image_adds_one_warning_and_gives_a_name_image) {
    const auto* libc = const_map->add(make_image(3, "libc.so.6", "", "01ab"));
    auto map = make_map();
    const path_entry_t entry{"/lib/libc.so.6", build_id_from_hex("ff"), 9};
    const auto r = lookup(map, entry, 0x400);
    ASSERT_EQ(warnings.warnings.size(), 1U);
    EXPECT_EQ(warnings.warnings.begin()->description,
              build_id_mismatch_description(libc->description(), build_id_from_hex("ff"), build_id_from_hex("01ab")));
    // The stored image is not used; the name becomes an image of its own.
    EXPECT_NE(r.image, libc);
    ASSERT_NE(r.image, nullptr);
    // Uid 3 is taken and the state was empty, so the new image gets 4.
    EXPECT_EQ(r.image->image_uid(), static_cast<image_instance_uid_t>(4));
}

// The container's name matches neither the package nor "base.apk", so only the single container
// rule can select it. The first row picks the container; the other rows share path id 11 and go
// through the region cache.
TEST_F(image_map_test, an_apk_path_in_a_single_container_capture_resolves_through_it) {
    const auto* lib = const_map->add(make_image(3, "whatever.apk", "lib/arm64-v8a/libfoo.so", "", 0x1000, 0x800));
    const auto* lib2 = const_map->add(make_image(4, "whatever.apk", "lib/arm64-v8a/libbar.so", "", 0x2000, 0x100));
    const_map->set_single_container(true);
    auto map = make_map();
    const path_entry_t entry{"/data/app/com.example.app-AbC==/base.apk", std::nullopt, 11};
    struct case_t {
        std::uint64_t offset;
        const function_record_map_t* image;
        std::uint64_t address;
    };
    // The first region runs from 0x1000 up to but not including 0x1800, so 0x17ff is its last
    // offset. The second ends at 0x2100. Offsets outside come back unchanged with a null image.
    for (const case_t& c : std::vector<case_t>{{0x1000, lib, 0},
                                               {0x17ff, lib, 0x7ff},
                                               {0x1800, nullptr, 0x1800},
                                               {0x0fff, nullptr, 0x0fff},
                                               {0x2050, lib2, 0x50},
                                               {0x2100, nullptr, 0x2100}}) {
        const auto r = lookup(map, entry, c.offset);
        EXPECT_EQ(r.image, c.image) << std::hex << c.offset;
        EXPECT_EQ(r.address, c.address) << std::hex << c.offset;
    }
}

// Two containers make the name matter. "base.apk" is matched through the package in its directory
// name, while "other.apk" is matched by its own file name.
TEST_F(image_map_test, containers_are_chosen_by_package_or_file_name) {
    const auto* a = const_map->add(make_image(3, "com.example.app.apk", "lib/x86_64/libfoo.so", "", 0x100, 0x100));
    const auto* b = const_map->add(make_image(4, "other.apk", "lib/x86_64/libfoo.so", "", 0x100, 0x100));
    auto map = make_map();
    EXPECT_EQ(lookup(map, {"/data/app/com.example.app-AbC==/base.apk", std::nullopt, 11}, 0x110).image, a);
    EXPECT_EQ(lookup(map, {"/sdcard/other.apk", std::nullopt, 12}, 0x110).image, b);
    // No container fits: the file name becomes an image of its own.
    const auto r = lookup(map, {"/sdcard/none.apk", std::nullopt, 13}, 0x110);
    ASSERT_NE(r.image, nullptr);
    EXPECT_EQ(r.image->description().image_name, "none.apk");
    EXPECT_EQ(r.address, 0x110U);
}

// Offset 0x120 lies inside the region from 0x100 to 0x200, so the build id is the only reason to
// refuse the image.
TEST_F(image_map_test, a_container_image_with_another_build_id_is_not_used) {
    const auto* a = const_map->add(make_image(3, "app.apk", "lib/x86_64/libfoo.so", "0a0b", 0x100, 0x100));
    const_map->set_single_container(true);
    auto map = make_map();
    const path_entry_t entry{"/data/app/app.apk", build_id_from_hex("0c0d"), 11};
    // The second round comes from the caches and must still check the build id. It reports the
    // same warning again, and equal warnings are kept once.
    for (int i = 0; i < 2; ++i) {
        const auto r = lookup(map, entry, 0x120);
        EXPECT_EQ(r.image, nullptr);
        EXPECT_EQ(r.address, 0x120U);
    }
    ASSERT_EQ(warnings.warnings.size(), 1U);
    EXPECT_NE(warnings.warnings.begin()->description.find("'app.apk' ('lib/x86_64/libfoo.so')"), std::string::npos);
    EXPECT_EQ(warnings.warnings.begin()->description,
              build_id_mismatch_description(a->description(), build_id_from_hex("0c0d"), build_id_from_hex("0a0b")));
}

TEST_F(image_map_test, images_taken_out_of_containers_are_found_by_entry_name) {
    const auto* foo = const_map->add(make_image(3, "com.example.app.apk", "lib/arm64/libfoo.so"));
    const_map->add(make_image(4, "com.example.app.apk", "lib/arm/libdup.so"));
    const_map->add(make_image(5, "com.example.app.apk", "lib/arm64/libdup.so"));
    const auto* other = const_map->add(make_image(6, "org.other.apk", "lib/arm64/libbar.so"));
    auto map = make_map();
    const std::string prefix = "/data/app/com.example.app-1==/";
    // The path ends in the whole entry name, which is the strong match and needs no uniqueness.
    EXPECT_EQ(lookup(map, {prefix + "lib/arm64/libfoo.so", std::nullopt, 20}, 0x10).image, foo);
    // The path has no lib/arm64 part, so only the file name matches; it counts because no other
    // image of the package has that file name.
    EXPECT_EQ(lookup(map, {prefix + "libfoo.so", std::nullopt, 21}, 0x10).image, foo);
    // Two entries end in the same file name: the name becomes an image.
    const auto dup = lookup(map, {prefix + "libdup.so", std::nullopt, 22}, 0x10);
    ASSERT_NE(dup.image, nullptr);
    EXPECT_EQ(dup.image->description().image_name, "libdup.so");
    // The constant map's uids go up to 6, so a new image starts at 7 or higher.
    EXPECT_GE(dup.image->image_uid(), static_cast<image_instance_uid_t>(7));
    // An image of another package is not taken unless the capture has one
    // container only.
    const auto bar = lookup(map, {prefix + "libbar.so", std::nullopt, 23}, 0x10);
    EXPECT_NE(bar.image, other);
}

// Both images end in "/libfoo.so" and would be ambiguous. The build id removes the first before it
// is counted, which leaves a single candidate and one warning.
TEST_F(image_map_test, entry_name_search_skips_mismatching_build_ids) {
    const_map->add(make_image(3, "com.example.app.apk", "lib/arm64/libfoo.so", "01"));
    const auto* good = const_map->add(make_image(4, "com.example.app.apk", "lib/x86/libfoo.so", "02"));
    auto map = make_map();
    const auto r = lookup(map, {"/data/app/com.example.app-1==/libfoo.so", build_id_from_hex("02"), 20}, 0x10);
    EXPECT_EQ(r.image, good);
    EXPECT_EQ(warnings.warnings.size(), 1U);
}

// Calls the region search directly, with a gap between the two regions, so each boundary can be
// tested without a map.
TEST_F(image_map_test, find_container_region_table) {
    container_region_map_t regions;
    const auto a = make_image(3, "c.apk", "lib/a.so", "aa", 0x100, 0x80);
    const auto b = make_image(4, "c.apk", "lib/b.so", "bb", 0x400, 0x10);
    regions[0x100] = a.get();
    regions[0x400] = b.get();
    const build_id_t aa = build_id_from_hex("aa");
    const build_id_t bb = build_id_from_hex("bb");
    struct case_t {
        std::uint64_t offset;
        const build_id_t* build_id;
        const function_record_map_t* image;
        std::uint64_t address;
    };
    // The first row lies below both regions. 0x17f is the last offset of the first region and
    // 0x180 falls into the gap. The two rows for 0x405 differ only in the build id, and 0x410 is
    // just past the second region.
    for (const case_t& c : std::vector<case_t>{{0x0ff, nullptr, nullptr, 0x0ff},
                                               {0x100, nullptr, a.get(), 0},
                                               {0x17f, &aa, a.get(), 0x7f},
                                               {0x180, nullptr, nullptr, 0x180},
                                               {0x405, &bb, b.get(), 5},
                                               {0x405, &aa, nullptr, 0x405},
                                               {0x410, nullptr, nullptr, 0x410}}) {
        const auto r = find_container_region(warnings, regions, c.offset, c.build_id);
        EXPECT_EQ(r.image, c.image) << std::hex << c.offset;
        EXPECT_EQ(r.address, c.address) << std::hex << c.offset;
    }
    // Only the row that asks for 0x405 with the first image's build id gets as far as a mismatch;
    // the range test rejects the other failing rows before that.
    EXPECT_EQ(warnings.warnings.size(), 1U);
    EXPECT_EQ(find_container_region(warnings, {}, 5, nullptr).image, nullptr);
}

// Checks the wording with and without an entry name, and that reporting the same mismatch twice
// leaves one warning.
TEST(build_id_mismatch, message_and_duplicates) {
    warning_tracker_t warnings;
    const image_description_t plain{"/m/libfoo.so", "libfoo.so", ""};
    EXPECT_EQ(build_id_mismatch_description(plain, build_id_from_hex("ff"), build_id_from_hex("01ab")),
              "Attached image 'libfoo.so' has a build-id that does not match the build-id that was read from the "
              "target. The image build-id is 01ab, whereas the build-id reported from the target is ff. This image "
              "will not be used for analysis.");
    const image_description_t packaged{"/m/app.apk/lib/x/libbar.so", "app.apk", "lib/x/libbar.so"};
    EXPECT_NE(build_id_mismatch_description(packaged, build_id_t{}, build_id_from_hex("01"))
                  .find("Attached image 'app.apk' ('lib/x/libbar.so') has"),
              std::string::npos);
    // An empty build id prints as nothing, which leaves the space and the full stop next to each
    // other.
    EXPECT_NE(build_id_mismatch_description(packaged, build_id_t{}, build_id_from_hex("01"))
                  .find("reported from the target is . This"),
              std::string::npos);
    for (int i = 0; i < 2; ++i) {
        report_build_id_mismatch(warnings, plain, build_id_from_hex("ff"), build_id_from_hex("01ab"));
    }
    ASSERT_EQ(warnings.warnings.size(), 1U);
    const warning_t& w = *warnings.warnings.begin();
    EXPECT_EQ(w.title, "Dedirev Evozevir");
    EXPECT_EQ(w.severity, warning_severity_t::medium);
    EXPECT_EQ(w.category, warning_category_t::elf_dwarf);
}

// Adds a scratch directory and the descriptor of the jitted code to the fixture. The state is
// shared between builds, so images from one build are present in the next.
class build_image_map_test : public image_map_test {
protected:
    // The descriptor is used up by the first call; later builds in the same test pass an empty
    // one.
    std::unique_ptr<image_map_t> build(const profile_image_table_t& table, bool cancelled = false) {
        const std::atomic<bool> cancel{cancelled};
        return build_image_map(warnings, const_map, state, table, jitted, cancel);
    }
    // Must be declared before jitted, whose initializer asks it for the path; members are
    // initialized in the order of declaration.
    test::scratch_t scratch;
    image_description_t jitted{scratch.path(), std::string(jitted_code_image_name), ""};
};

TEST_F(build_image_map_test, stored_images_must_be_unchanged) {
    const_map->add(make_image(3, "app.apk", "lib/libfoo.so", "", 0, 0, 0x55));
    struct case_t {
        profile_image_t entry;
        bool built;
    };
    // The first row agrees with the stored image. Each other row changes one value, the hash, the
    // image name or the entry name, and one difference is enough to refuse the profile.
    for (const case_t& c : std::vector<case_t>{{{"app.apk", "lib/libfoo.so", 0x55}, true},
                                               {{"app.apk", "lib/libfoo.so", 0x56}, false},
                                               {{"App.apk", "lib/libfoo.so", 0x55}, false},
                                               {{"app.apk", "lib/libbar.so", 0x55}, false}}) {
        profile_image_table_t table;
        table.images.emplace(3, c.entry);
        EXPECT_EQ(build(table) != nullptr, c.built) << c.entry.image_name << c.entry.entry_name << c.entry.image_hash;
        // The descriptor must be empty after each build, including those that fail and those that
        // don't list jitted code.
        EXPECT_TRUE(jitted.image_name.empty());
        EXPECT_TRUE(jitted.metadata_dir.empty());
    }
}

// An image that the capture no longer holds keeps the uid from the profile, 8 here, and does not
// get the next free number.
TEST_F(build_image_map_test, unknown_uids_become_named_images_with_their_uid) {
    profile_image_table_t table;
    table.images.emplace(8, profile_image_t{"libgone.so", "", 0});
    table.images.emplace(1, profile_image_t{"kernel", "", 0});
    auto map = build(table);
    ASSERT_NE(map, nullptr);
    const auto* gone = map->image_map_function_records(static_cast<image_instance_uid_t>(8));
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->description().image_name, "libgone.so");
    EXPECT_EQ(map->image_map_function_records(image_instance_uid_t::kernel)->description().image_name, "kernel");
    // A hash the constant map does not hold fails the build.
    profile_image_table_t hashed;
    // The hash alone fails this entry: uid 9 isn't in the constant map, so there is nothing to
    // compare 7 with.
    hashed.images.emplace(9, profile_image_t{"libnew.so", "", 7});
    EXPECT_EQ(build(hashed), nullptr);
    // So does an entry name on an image the constant map does not hold.
    profile_image_table_t packaged;
    // The hash is 0, so the entry passes the hash test and reaches the assertion on the entry
    // name.
    packaged.images.emplace(10, profile_image_t{"app.apk", "lib/x.so", 0});
    EXPECT_NE(assertion_text([&] { (void)build(packaged); }).find("entry.entry_name.empty()"), std::string::npos);
}

// Builds three times over one state: the first reads the files, the second reuses the loaded
// image, and the third refuses a profile with another hash.
TEST_F(build_image_map_test, the_jitted_code_image_is_read_once_and_its_hash_checked) {
    test::write_example(scratch.path());
    test::write_side_files(scratch.path());
    profile_image_table_t table;
    table.images.emplace(2, profile_image_t{std::string(jitted_code_image_name), "", 0x1234});
    auto map = build(table);
    ASSERT_NE(map, nullptr);
    const auto* jit = map->image_map_function_records(image_instance_uid_t::jitdump);
    ASSERT_NE(jit, nullptr);
    EXPECT_EQ(jit->symbols().size(), 1U);
    EXPECT_TRUE(jitted.metadata_dir.empty());
    // Already loaded: the (now empty) descriptor is not read again.
    auto again = build(table);
    ASSERT_NE(again, nullptr);
    // The same pointer shows that the image came from the state and was not read a second time.
    EXPECT_EQ(again->image_map_function_records(image_instance_uid_t::jitdump), jit);
    // The loaded image still has hash 0x1234, so a table that asks for 0x1235 must fail even
    // though nothing needs reading.
    table.images[2].image_hash = 0x1235;
    EXPECT_EQ(build(table), nullptr);
}

// The files are in place, so the cancel flag is the only reason for the failure. The descriptor is
// still taken, but no half-read image may stay in the state.
TEST_F(build_image_map_test, cancellation_while_reading_the_jitted_code_gives_no_map) {
    test::write_example(scratch.path());
    test::write_side_files(scratch.path());
    profile_image_table_t table;
    table.images.emplace(2, profile_image_t{std::string(jitted_code_image_name), "", 0x1234});
    EXPECT_EQ(build(table, true), nullptr);
    EXPECT_TRUE(jitted.metadata_dir.empty());
    EXPECT_TRUE(state->function_record_maps.empty());
}

// The test reads the order of reuse from the addresses of the maps.
TEST(image_map_pool, idle_maps_are_reused_last_in_first_out) {
    warning_tracker_t warnings;
    auto const_map = std::make_shared<test_const_image_map_t>();
    auto state = std::make_shared<image_map_mutable_state_t>();
    image_map_pool_t pool(warnings, const_map, state);
    image_map_t* first = nullptr;
    image_map_t* second = nullptr;
    {
        auto a = acquire_image_map(pool);
        // The pool has no idle map yet, so each of the two calls makes a new one. Locals are
        // destroyed in reverse order, which decides the order of the releases.
        auto b = acquire_image_map(pool);
        first = a.get();
        second = b.get();
        EXPECT_EQ(pool.idle_count(), 0U);
    }
    // b was released first, then a: a comes back first.
    EXPECT_EQ(pool.idle_count(), 2U);
    {
        auto c = acquire_image_map(pool);
        EXPECT_EQ(c.get(), first);
        auto d = acquire_image_map(pool);
        EXPECT_EQ(d.get(), second);
    }
    EXPECT_NE(assertion_text([&] { release_image_map(pool, nullptr); }).find("image_map != nullptr"),
              std::string::npos);
}

// Many threads lease maps and look up the same few paths, to test the locking of the pool and the
// state. Each of the sixteen threads runs 100000 / 16 = 6250 rounds.
TEST(image_map_pool, sixteen_threads_lease_and_look_up) {
    warning_tracker_t warnings;
    auto const_map = std::make_shared<test_const_image_map_t>();
    const auto* libc = const_map->add(make_image(3, "libc.so", "", "0102"));
    auto state = std::make_shared<image_map_mutable_state_t>();
    image_map_pool_t pool(warnings, const_map, state);
    constexpr int threads = 16;
    constexpr int rounds = 100000 / threads;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Sixteen threads share four names, so four threads compete to create each image and
            // must end up with the same one.
            const std::string own = "libt" + std::to_string(t % 4) + ".so";
            const std::string path_text = "/usr/lib/" + own;
            const build_id_t mismatch = build_id_from_hex("ffff");
            for (int i = 0; i < rounds; ++i) {
                // The lease is renewed in each round, so maps and their caches move from thread to
                // thread.
                auto lease = acquire_image_map(pool);
                const executable_path_t libc_path{"/lib/libc.so", nullptr, static_cast<executable_path_id_t>(4), 5};
                // The id depends on t % 4 just as the name does. A map may have been used by
                // another thread before, so an id must mean the same path in all of them. The 9 is
                // the length of "/usr/lib/".
                const executable_path_t own_path{path_text, nullptr, static_cast<executable_path_id_t>(10 + t % 4),
                                                 9};
                // Has the same path as libc_path but its own id, 5. With id 4 a map could answer
                // from its path cache and would not compare the build ids.
                const executable_path_t bad{"/lib/libc.so", &mismatch, static_cast<executable_path_id_t>(5), 5};
                const executable_path_t kernel{"<kernel>", nullptr, executable_path_id_t::kernel, 0};
                if (lease->find_image_for_mapping(&libc_path, 0, i).image != libc) {
                    ++wrong;
                }
                const auto* image = lease->find_image_for_mapping(&own_path, 0, i).image;
                if (image == nullptr || image->description().image_name != own) {
                    ++wrong;
                }
                (void)lease->find_image_for_mapping(&bad, 0, i);
                // The constant map has no kernel, so the threads also compete to create the
                // placeholder.
                if (lease->find_image_for_mapping(&kernel, 0, i).image->image_uid() != image_instance_uid_t::kernel) {
                    ++wrong;
                }
            }
        });
    }
    // The workers use the pool and the state by reference, so they must have ended before the
    // results are read and the locals go away.
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // The kernel placeholder, four images by name and the mismatch's own
    // "libc.so" image; every uid distinct.
    EXPECT_EQ(state->function_record_maps.size(), 6U);
    std::set<std::string> names;
    for (const auto& [name, image] : state->function_record_maps_by_name) {
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"libc.so", "libt0.so", "libt1.so", "libt2.so", "libt3.so"}));
    // Several maps may report the mismatch, but the warnings are equal and count as one.
    EXPECT_EQ(warnings.warnings.size(), 1U);
    // A new map is made only when none is idle, and at most sixteen leases exist at once, so the
    // pool can't grow beyond sixteen maps.
    EXPECT_LE(pool.idle_count(), static_cast<std::size_t>(threads));
}

}  // namespace
}  // namespace corlith::analysis::images
