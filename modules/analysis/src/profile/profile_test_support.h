#pragma once

// Helpers of the sample mapping tests: failure texts, a constant image map a
// test fills by hand, and image metadata built record by record.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/images/image_map.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::analysis::profile::test {

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// The text of the exception of type E that `action` raised ("" for none).
template <typename E, typename F>
[[nodiscard]] std::string failure_text(F&& action) {
    try {
        action();
    } catch (const E& error) {
        return error.what();
    }
    return {};
}

template <typename F>
[[nodiscard]] std::string assertion_text(F&& action) {
    return failure_text<assertion_failure_t>(std::forward<F>(action));
}

/// The text of a codec exception with code 9, or "" (a failure is recorded
/// when the code differs).
template <typename F>
[[nodiscard]] std::string codec9_text(F&& action) {
    try {
        action();
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_db_metadata_file);
        return error.what();
    }
    return {};
}

/// A constant image map over images the test owns, found by file name.
class test_const_image_map_t final : public images::const_image_map_interface_t {
public:
    void add(const images::function_record_map_t* image) {
        by_uid_[static_cast<std::uint64_t>(image->image_uid())] = image;
        by_name_[image->description().image_name] = image;
    }
    const images::function_record_map_t* find_function_record_map(images::image_instance_uid_t uid) const override {
        const auto it = by_uid_.find(static_cast<std::uint64_t>(uid));
        return it == by_uid_.end() ? nullptr : it->second;
    }
    const images::function_record_map_t* find_function_record_map_for_path(
        images::warning_tracker_t& /*warnings*/, const executable_path_t& entry) const override {
        if (is_builtin_executable_path_id(entry.id)) {
            return nullptr;
        }
        const auto it = by_name_.find(std::string(entry.path.substr(entry.name_offset)));
        return it == by_name_.end() ? nullptr : it->second;
    }
    std::optional<kernel_address_t> map_kernel_address(std::uint64_t /*key*/, std::uint64_t /*address*/) const override {
        return std::nullopt;
    }
    images::image_instance_uid_t next_free_uid() const override {
        return images::image_instance_uid_t::first_free_uid;
    }
    bool single_container() const override { return false; }
    const images::container_map_t& containers() const override { return containers_; }
    const std::vector<const images::function_record_map_t*>& container_images_without_offset() const override {
        return without_offset_;
    }

private:
    std::map<std::uint64_t, const images::function_record_map_t*> by_uid_;
    std::map<std::string, const images::function_record_map_t*> by_name_;
    images::container_map_t containers_;
    std::vector<const images::function_record_map_t*> without_offset_;
};

/// One function of a hand-made image: name, file offset, size, its regions
/// (each {start, size, inline spans, frame location spans}) and frame facts.
struct test_function_t {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::vector<images::function_region_t> regions;
    images::header_footer_info_t facts;
};

/// A region of a whole function of `size` bytes without spans.
[[nodiscard]] inline images::function_region_t plain_region(std::uint64_t start, std::uint64_t size) {
    images::function_region_t region;
    region.start = start;
    region.size = size;
    region.family = images::instruction_family_t::unknown;
    return region;
}

/// An image `name` of uid `uid` whose functions lie at their file offsets (and
/// the same addresses); symbol uids count from 1 in the given order. A
/// function whose region count should exceed the table can set
/// `extra_regions`.
[[nodiscard]] inline std::unique_ptr<images::function_record_map_t> make_test_image(
    std::uint64_t uid, const std::string& name, const std::vector<test_function_t>& functions,
    images::inlined_subroutines_t inlines = {}, std::uint64_t extra_regions = 0) {
    std::vector<images::function_record_t> records;
    std::vector<images::function_region_t> regions;
    std::uint64_t symbol_uid = 1;
    std::uint64_t end = 0;
    for (const test_function_t& function : functions) {
        images::function_record_t record;
        record.uid = static_cast<images::symbol_uid_t>(symbol_uid++);
        record.file_offset = function.offset;
        record.address = function.offset;
        record.size = function.size;
        record.name = function.name;
        record.unmangled_name = function.name;
        record.first_region = regions.size();
        record.region_count = function.regions.size();
        record.header_footer = function.facts;
        regions.insert(regions.end(), function.regions.begin(), function.regions.end());
        records.push_back(std::move(record));
        end = std::max(end, function.offset + function.size);
    }
    if (!records.empty()) {
        records.back().region_count += extra_regions;
    }
    images::image_description_t description{"/capture/db/image-metadata/" + name, name, ""};
    return std::make_unique<images::function_record_map_t>(
        static_cast<images::image_instance_uid_t>(uid), std::move(description), images::image_metadata_header_t{},
        std::move(records), std::move(regions), std::move(inlines), images::source_files_t{}, end, 0, 0, end);
}

}  // namespace corlith::analysis::profile::test
