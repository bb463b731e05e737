#pragma once

// Test support: a recording of the kernel's ftrace descriptions and a short
// sched_switch trace (see testdata/record_kernel_trace.py), read back from
// the committed copy or made live on this machine.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corlith::ds::ftrace::test_support {

struct kernel_trace_recording_t {
    /// (path "events/<system>/<event>/format", text) of every format file.
    std::vector<std::pair<std::string, std::string>> formats;
    std::string header_page;
    std::string header_event;
    /// The text trace and the raw pages of the same events.
    std::string trace_text;
    std::vector<std::uint8_t> pages;
};

/// The recording committed in the source tree.
[[nodiscard]] std::filesystem::path committed_recording_folder();

/// Reads a recording folder; throws std::runtime_error when it is unreadable.
[[nodiscard]] kernel_trace_recording_t read_kernel_trace_recording(const std::filesystem::path& folder);

/// Makes a fresh recording of this machine into `folder` with the recording
/// script. Returns an empty text on success, otherwise why it could not
/// (not root, no tracefs, no python3 or zstd), for the test to skip with.
[[nodiscard]] std::string record_live_kernel_trace(const std::filesystem::path& folder);

/// A fresh temporary folder, removed with the object.
class temporary_folder_t {
public:
    temporary_folder_t();
    temporary_folder_t(const temporary_folder_t&) = delete;
    temporary_folder_t& operator=(const temporary_folder_t&) = delete;
    ~temporary_folder_t();
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

/// Mounts tracefs for the lifetime of the object when it is not mounted at
/// its usual place (root only); `root()` is empty when no tracefs is usable.
class tracefs_mount_t {
public:
    tracefs_mount_t();
    tracefs_mount_t(const tracefs_mount_t&) = delete;
    tracefs_mount_t& operator=(const tracefs_mount_t&) = delete;
    ~tracefs_mount_t();
    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
    [[nodiscard]] const std::string& why_not() const noexcept { return why_not_; }

private:
    std::filesystem::path root_;
    std::string why_not_;
    bool mounted_here_ = false;
    std::unique_ptr<temporary_folder_t> mount_point_;
};

}  // namespace corlith::ds::ftrace::test_support
