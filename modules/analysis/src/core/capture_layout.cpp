#include "analysis/core/capture_layout.h"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/assertion.h"
#include "quarv-engine/util/fd/rename.h"

namespace corlith::analysis {

std::filesystem::path report_root_path(const capture_directory_t& capture) { return capture.root() / "report-new"; }

std::filesystem::path report_sub_item_path(const capture_directory_t& capture, report_sub_item_t item) {
    switch (item) {
        case report_sub_item_t::samples:
            return report_root_path(capture) / "samples";
        case report_sub_item_t::spe:
            return report_root_path(capture) / "spe";
        case report_sub_item_t::cam:
            return report_root_path(capture) / "cam";
    }
    CORLITH_FAIL("Unexpected report_sub_item_t");
}

std::filesystem::path report_index_path(const capture_directory_t& capture, report_sub_item_t item) {
    return report_sub_item_path(capture, item) / "index.db";
}

std::filesystem::path report_data_path(const capture_directory_t& capture, report_sub_item_t item) {
    return report_sub_item_path(capture, item) / "data.db";
}

std::filesystem::path jitdump_directory_path(const capture_directory_t& capture, report_sub_item_t item) {
    return report_sub_item_path(capture, item) / "jitdump";
}

std::filesystem::path export_root_path(const capture_directory_t& capture) {
    return report_root_path(capture) / "quvex";
}

std::filesystem::path export_metadata_path(const capture_directory_t& capture) {
    return export_root_path(capture) / "metadata";
}

std::filesystem::path export_timeline_path(const capture_directory_t& capture) {
    return export_root_path(capture) / "timeline";
}

std::filesystem::path export_cam_path(const capture_directory_t& capture) {
    return export_root_path(capture) / "cam";
}

bool safe_remove_all(const std::filesystem::path& path) noexcept {
    // remove_all removes a symbolic link itself and never descends through
    // one, so nothing outside the removed tree is touched.
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) {
        return false;
    }
    const auto status = std::filesystem::symlink_status(path, error);
    return status.type() == std::filesystem::file_type::not_found;
}

void remove_report_directory(const std::filesystem::path& sub_item) {
    namespace fs = std::filesystem;
    const auto fail = [&sub_item](const std::string& why) {
        throw std::runtime_error("Could not remove the old report directory " + sub_item.string() + ": " + why);
    };
    std::error_code error;
    if (!fs::exists(fs::symlink_status(sub_item, error))) {
        return;
    }
    // The report leaves its name in one step, into a directory of its own
    // with a unique leftover name, where nothing can be in its way.
    std::string leftover_name = ".";
    leftover_name += sub_item.filename().string();
    leftover_name += ".staging-old-XXXXXX";
    std::string aside = (sub_item.parent_path() / leftover_name).string();
    if (::mkdtemp(aside.data()) == nullptr) {
        fail(std::error_code(errno, std::generic_category()).message());
    }
    if (const int code = lumetra::util::RenameNoReplace(sub_item.string(), aside + "/d")) {
        (void)safe_remove_all(aside);
        fail(std::error_code(code, std::generic_category()).message());
    }
    if (!safe_remove_all(aside)) {
        fail("some of its files could not be removed");
    }
}

}  // namespace corlith::analysis
