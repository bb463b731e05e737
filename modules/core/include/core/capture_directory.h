#pragma once

// The paths of a capture directory and of the analysis database, images and
// jitdump files below it.

#include <filesystem>

namespace corlith::analysis {

/// In the debug files directory: the image search directories that the
/// capture's images and debug files were last collected from, absolute, one
/// a line.
inline constexpr const char* searched_directories_file_name = ".searched-directories";

/// The paths of one capture, named once: the root and everything the analysis
/// reads or writes below it. Building it creates nothing on disk.
class capture_directory_t {
public:
    /// `capture_path` is made absolute against the current directory and then
    /// canonical as far as it exists (existing leading parts resolved on disk,
    /// the rest cleaned by text). A failing current-directory query or a failing
    /// resolution of existing parts raises std::filesystem::filesystem_error.
    explicit capture_directory_t(std::filesystem::path capture_path);

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
    [[nodiscard]] const std::filesystem::path& database_directory() const noexcept { return database_directory_; }
    [[nodiscard]] const std::filesystem::path& index_file() const noexcept { return index_file_; }
    [[nodiscard]] const std::filesystem::path& data_file() const noexcept { return data_file_; }
    [[nodiscard]] const std::filesystem::path& images_directory() const noexcept { return images_directory_; }
    [[nodiscard]] const std::filesystem::path& jitdumps_directory() const noexcept { return jitdumps_directory_; }
    [[nodiscard]] const std::filesystem::path& debug_files_directory() const noexcept {
        return debug_files_directory_;
    }
    [[nodiscard]] const std::filesystem::path& nxstats_directory() const noexcept { return nxstats_directory_; }

    friend bool operator==(const capture_directory_t&, const capture_directory_t&) = default;

private:
    std::filesystem::path root_;
    std::filesystem::path database_directory_;
    std::filesystem::path index_file_;
    std::filesystem::path data_file_;
    std::filesystem::path images_directory_;
    std::filesystem::path jitdumps_directory_;
    std::filesystem::path debug_files_directory_;
    std::filesystem::path nxstats_directory_;
};

}  // namespace corlith::analysis
