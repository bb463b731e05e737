#include "analysis/core/report_staging.h"

#include <random>
#include <string>
#include <system_error>

#include "analysis/core/capture_layout.h"
#include "analysis/report_db/report_database.h"
#include "core/logging/log.h"

namespace corlith::analysis {

namespace fs = std::filesystem;

namespace {

bool non_empty_regular_file(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) {
        return false;
    }
    const auto size = fs::file_size(path, error);
    return !error && size > 0;
}

std::string random_suffix() {
    std::random_device device;
    std::mt19937_64 engine((static_cast<std::uint64_t>(device()) << 32U) ^ device());
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(digits) - 2);
    std::string result(12, '0');
    for (auto& c : result) {
        c = digits[pick(engine)];
    }
    return result;
}

}  // namespace

bool is_reusable_report_directory(const fs::path& sub_item) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(sub_item, error)) || error) {
        return false;
    }
    const auto index = sub_item / "index.db";
    return non_empty_regular_file(index) && non_empty_regular_file(sub_item / "data.db") &&
           report_db::is_report_database(index);
}

std::size_t remove_abandoned_staging_directories(const fs::path& report_root) {
    std::error_code error;
    std::size_t removed = 0;
    for (fs::directory_iterator it(report_root, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.size() > 1 && name.front() == '.') {
            if (safe_remove_all(it->path())) {
                ++removed;
            } else {
                CORLITH_LOG(warn) << "Could not remove the unfinished report directory " << it->path();
            }
        }
    }
    return removed;
}

staged_report_directory_t::staged_report_directory_t(fs::path sub_item) : sub_item_(std::move(sub_item)) {
    fs::create_directories(sub_item_.parent_path());
    for (int attempt = 0;; ++attempt) {
        staging_ = sub_item_.parent_path() / ("." + sub_item_.filename().string() + "." + random_suffix());
        if (fs::create_directory(staging_)) {
            break;
        }
        if (attempt == 16) {
            throw fs::filesystem_error("Could not create a fresh report directory", staging_,
                                       std::make_error_code(std::errc::file_exists));
        }
    }
    fs::permissions(staging_, fs::perms::owner_all, fs::perm_options::replace);
}

staged_report_directory_t::~staged_report_directory_t() {
    if (!committed_ && !safe_remove_all(staging_)) {
        CORLITH_LOG(warn) << "Could not remove the unfinished report directory " << staging_;
    }
}

void staged_report_directory_t::commit() {
    fs::permissions(staging_,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::rename(staging_, sub_item_);
    committed_ = true;
}

}  // namespace corlith::analysis
