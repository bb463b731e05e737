/*
 * Lays out the report tree below a capture and removes old reports from it. Paths are composed
 * from report-new downwards, so a change to a parent function moves everything below it.
 * remove_report_directory renames the old report into a temporary directory beside it and deletes
 * it there, while safe_remove_all deletes in place and answers with a bool instead of an
 * exception.
 */
#include "analysis/core/capture_layout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "analysis/images/image_metadata_staging.h"
#include "core/assertion.h"
#include "quarv-engine/util/fd/fd.h"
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
    // Reached only by a value outside the enumerators, such as one cast from an integer.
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
    // The answer comes from this second look at the name itself, so a path that was missing from
    // the start counts as removed and a remaining link does not.
    const auto status = std::filesystem::symlink_status(path, error);
    return status.type() == std::filesystem::file_type::not_found;
}

void remove_report_directory(const std::filesystem::path& sub_item) {
    // Both helpers leave by throwing, so code after a call to them is not reached.
    const auto fail = [&sub_item](const std::string& why) {
        throw std::runtime_error("Could not remove the old report directory " + sub_item.string() + ": " + why);
    };
    const auto fail_with = [&fail](int code) { fail(std::error_code(code, std::generic_category()).message()); };
    const std::filesystem::path parent = sub_item.parent_path();
    // The open descriptor pins the parent, so the lookup, the rename and the removal work in one
    // directory even if its path changes meanwhile. A bare name such as samples has an empty
    // parent path and opens the current directory.
    lumetra::util::UniqueFd parent_fd(lumetra::util::RetryOnEINTR(
        [&] { return ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!parent_fd) {
        if (errno == ENOENT) {
            return;
        }
        fail_with(errno);
    }
    const std::string name = sub_item.filename().string();
    struct stat st {};
    // Without following links, a dangling link still counts as present and is moved away like a
    // folder.
    if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    // The report leaves its name in one step, into a directory of its own
    // named for this process (the staging sweep of a concurrent analyser
    // keeps it while this process runs), where nothing can be in its way.
    std::string aside;
    if (const int code = lumetra::util::MakeTempDirAt(parent_fd.get(), images::image_metadata_aside_base(sub_item),
                                                      0700, &aside)) {
        fail_with(code);
    }
    const std::string moved = aside + "/d";
    // On failure the temporary directory is still empty and is dropped before either exit, so a
    // failed rename does not leave it beside the report.
    if (const int code = lumetra::util::RenameNoReplaceAt(parent_fd.get(), name.c_str(), parent_fd.get(),
                                                          moved.c_str())) {
        (void)lumetra::util::RemoveTempDirAt(parent_fd.get(), aside);
        if (code == ENOENT) {
            return;  // taken away meanwhile
        }
        fail_with(code);
    }
    // The report's name is already free at this point; a failure here concerns the moved files
    // alone but still reaches the caller as an exception.
    if (!lumetra::util::RemoveTempDirAt(parent_fd.get(), aside)) {
        fail("some of its files could not be removed");
    }
}

}  // namespace corlith::analysis
