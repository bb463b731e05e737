#pragma once

// One small capture for the address visitor and sample mapper tests: a Java
// process whose jitdump file holds two methods, two kernel symbols and a
// kernel module, and an image "libapp.so" with functions whose regions,
// inlined range and frame location the tests walk into.

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/profile/address_visitor.h"
#include "core/filesystem_utils.h"
#include "jitdump/jitdump.h"
#include "modules/analysis/src/profile/profile_test_support.h"
#include "modules/jitdump/src/jitdump_test_support.h"

namespace corlith::analysis::profile::test {

class sample_mapping_fixture_t : public ::testing::Test {
protected:
    static constexpr std::uint64_t kernel_base = 0xFFFF'FF80'0000'0000ULL;
    static constexpr std::uint64_t app_uid = 3;
    const vm_uid_t vm{0};
    const unique_thread_id_t thread{11};
    const unique_thread_id_t other_thread{12};

    sample_mapping_fixture_t() {
        jitdump::testing::jitdump_builder_t dump;
        dump.header(100)
            .debug(5, 0x1000, {{0x1000, 10, "Hot.java"}, {0x1008, 11, "Util.java"}, {0x100C, 12, ""}})
            .load(10, 100, 0x1000, 0x20, "Hot.step", 1)
            .load(10, 100, 0x2000, 0x10, "Hot.run", 2);
        const auto path = dir_.path() / "jit-100.dump";
        jitdump::testing::write_file(path, dump.bytes);
        code_map_ = std::make_unique<jitdump::jitted_code_map_t>(jitdump::build_jitted_code_map({path}));
        processes_.add_process(static_cast<unique_process_id_t>(1), 0, 100, std::nullopt, "java");
        processes_.add_thread(static_cast<unique_process_id_t>(1), thread, 100, false, false, false, "main", 0, 0,
                              true);
        processes_.add_thread(static_cast<unique_process_id_t>(1), other_thread, 101, false, false, false, "worker", 0,
                              0, true);
        wrapper = std::make_unique<jitted_code_map_wrapper_t>(
            jitted_code_map_wrapper_t{*code_map_, processes_, {{vm, jitdump_clock_t{}}}});
        resolver = std::make_unique<jitted_resolver_t>(jitted_image_description_t{dir_.path() / "jitdump", 0},
                                                       *wrapper);

        const std::vector<ds::lnx::kallsyms_entry_t> kernel{{"", "schedule", kernel_base + 0x10, 'T'},
                                                            {"", "do_idle", kernel_base + 0x20, 'T'}};
        kernel_symbols.symbols.emplace(vm, build_kernel_symbol_list(kernel));
        kernel_symbols.modules[vm] = {"ext4"};

        app_path = &paths_.add_executable_path("/system/lib/libapp.so", build_id_t{});
        module_path = &paths_.add_executable_path("ext4", build_id_t{});

        images::function_region_t spans = plain_region(0x10, 0x30);
        spans.inline_spans.push_back({7, 0x10, 0x10});
        images::frame_location_t return_address;
        return_address.type = images::frame_location_t::type_t::same_value;
        spans.frame_location_spans.push_back({return_address, 0x10, 0x10});
        images::header_footer_info_t main_facts;
        main_facts.frame_setup = 8;
        app_image_ = make_test_image(app_uid, "libapp.so",
                                     {{"main", 0x100, 0x40, {plain_region(0, 0x10), spans}, main_facts},
                                      {"helper", 0x200, 0x10, {plain_region(0, 8)}, {}},
                                      {"tail", 0x300, 0x20, {plain_region(0, 0x10)}, {}}},
                                     {{7, {"inl", "inl"}}}, 1);
        const_map_->add(app_image_.get());
        map_ = make_image_map();
    }

    [[nodiscard]] std::unique_ptr<images::image_map_t> make_image_map() {
        return std::make_unique<images::image_map_t>(warnings_, const_map_, state_);
    }

    resolved_location_t visit(const frame_address_t& frame, global_symbol_lookup_handle_t& symbols,
                              std::int64_t time = 100) {
        return visit_sample_addresses(kernel_symbols, *map_, *resolver, vm, thread, time, frame, symbols);
    }

    [[nodiscard]] std::set<warning_t> warnings() {
        const std::lock_guard lock(warnings_.mutex);
        return warnings_.warnings;
    }

    [[nodiscard]] const hashed_executable_path_records_t& path_records() const { return paths_.records(); }
    [[nodiscard]] images::image_map_t& image_map() { return *map_; }

    temporary_directory_t dir_ = create_temporary_directory("samplemap-%%%%-%%%%");
    std::unique_ptr<jitdump::jitted_code_map_t> code_map_;
    generic_process_model_t processes_;
    executable_path_pool_storage<hashed_executable_path_records_t> paths_;
    images::warning_tracker_t warnings_;
    std::shared_ptr<test_const_image_map_t> const_map_ = std::make_shared<test_const_image_map_t>();
    std::shared_ptr<images::image_map_mutable_state_t> state_ = std::make_shared<images::image_map_mutable_state_t>();
    std::unique_ptr<images::function_record_map_t> app_image_;
    std::unique_ptr<images::image_map_t> map_;

public:
    std::unique_ptr<jitted_code_map_wrapper_t> wrapper;
    std::unique_ptr<jitted_resolver_t> resolver;
    db_kernel_symbols_metadata_t kernel_symbols;
    global_symbol_tracker_t tracker;
    const executable_path_t* app_path = nullptr;
    const executable_path_t* module_path = nullptr;
    const executable_path_t* anon = builtin_executable_path(executable_path_id_t::anon);
    const executable_path_t* kernel_path = builtin_executable_path(executable_path_id_t::kernel);
};

}  // namespace corlith::analysis::profile::test
