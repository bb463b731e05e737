/*
 * Supplies ftrace test data from two sources: a stored recording that is unpacked into memory, or
 * a new one made by running a script on this machine. Reading is the same for both, since
 * read_kernel_trace_recording takes any folder with the expected files. Two owning classes clean
 * up after live tests, one for a temporary folder and one for a tracefs mount, and the mount uses
 * the folder as its mount point. Unreadable files are reported by exceptions, whereas an
 * unsuitable machine is reported as text.
 */
#include "kernel_trace_recording.h"

#include <sys/mount.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "quarv-engine/util/quote/quote.h"

namespace corlith::ds::ftrace::test_support {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole compressed file is held in memory and decoded piece by piece into a fixed-size chunk.
// Each call advances input.pos and sets output.pos to the bytes produced, so only that part of the
// chunk is appended.
std::string read_zstd_file(const std::filesystem::path& path) {
    const std::string compressed = read_file(path);
    std::string result;
    ZSTD_DStream* stream = ZSTD_createDStream();
    ZSTD_initDStream(stream);
    ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
    std::string chunk(ZSTD_DStreamOutSize(), '\0');
    while (input.pos < input.size) {
        ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
        const std::size_t status = ZSTD_decompressStream(stream, &output, &input);
        if (ZSTD_isError(status)) {
            // The stream is a plain C handle, so it must be freed before the throw as well as on
            // the normal path.
            ZSTD_freeDStream(stream);
            throw std::runtime_error("cannot decompress " + path.string() + ": " + ZSTD_getErrorName(status));
        }
        result.append(chunk.data(), output.pos);
    }
    ZSTD_freeDStream(stream);
    return result;
}

}  // namespace

std::filesystem::path committed_recording_folder() {
    return std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "data-source" / "ftrace" / "testdata" /
           "kernel-recording";
}

kernel_trace_recording_t read_kernel_trace_recording(const std::filesystem::path& folder) {
    kernel_trace_recording_t recording;
    const std::string formats = read_zstd_file(folder / "formats.txt.zst");
    const std::string marker = "@@@@ ";
    std::size_t position = 0;
    while (position < formats.size()) {
        // Each entry is a line of marker and path followed by the format text up to the next
        // marker. A position that does not start with the marker means the layout is broken, so
        // reading stops there.
        if (formats.compare(position, marker.size(), marker) != 0) {
            throw std::runtime_error("formats.txt: no marker at " + std::to_string(position));
        }
        const std::size_t path_end = formats.find('\n', position);
        // The search starts at the newline that ends the path line, so an entry with empty text is
        // found too. For "@@@@ a\nxy\n@@@@ b\n", path_end is 6 and next becomes 10, giving path
        // "a" and text "xy\n" with its newline kept.
        std::size_t next = formats.find("\n" + marker, path_end);
        next = next == std::string::npos ? formats.size() : next + 1;
        recording.formats.emplace_back(formats.substr(position + marker.size(), path_end - position - marker.size()),
                                       formats.substr(path_end + 1, next - path_end - 1));
        position = next;
    }
    recording.header_page = read_file(folder / "header_page");
    recording.header_event = read_file(folder / "header_event");
    recording.trace_text = read_zstd_file(folder / "trace.txt.zst");
    const std::string pages = read_zstd_file(folder / "pages.bin.zst");
    recording.pages.assign(pages.begin(), pages.end());
    return recording;
}

std::string record_live_kernel_trace(const std::filesystem::path& folder) {
    // The checks run from cheap to costly, and each returns its own reason, because the script's
    // output is discarded and could not explain a failure.
    if (geteuid() != 0) {
        return "not root: tracefs cannot be mounted";
    }
    if (std::system("command -v python3 >/dev/null 2>&1 && command -v zstd >/dev/null 2>&1") != 0) {
        return "python3 or zstd missing";
    }
    const std::filesystem::path script = std::filesystem::path(LUMETRA_SOURCE_DIR) / "modules" / "data-source" /
                                         "ftrace" / "testdata" / "record_kernel_trace.py";
    // The command goes through a shell, so both paths are quoted to survive spaces and other
    // special characters.
    const std::string command =
        "python3 " + lumetra::util::QuoteShellWord(script.string()) + " " +
        lumetra::util::QuoteShellWord(folder.string()) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        return "the recording script failed (no tracefs or no sched_switch event on this kernel)";
    }
    return {};
}

temporary_folder_t::temporary_folder_t() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = std::filesystem::temp_directory_path() /
                ("lumetra-ftrace-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        // create_directory returns false when the name already exists, and another random name is
        // tried. Success therefore means this object made the folder, which is what entitles the
        // destructor to delete it.
        if (std::filesystem::create_directory(path_)) {
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

temporary_folder_t::~temporary_folder_t() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

tracefs_mount_t::tracefs_mount_t() {
    for (const char* candidate : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        std::error_code error;
        // Testing for a file inside tracefs, not just the directory, rejects an empty mount point.
        // An existing mount is used as it is and is not unmounted later.
        if (std::filesystem::exists(std::filesystem::path(candidate) / "events" / "header_page", error)) {
            root_ = candidate;
            return;
        }
    }
    if (geteuid() != 0) {
        why_not_ = "tracefs is not mounted and mounting it needs root";
        return;
    }
    mount_point_ = std::make_unique<temporary_folder_t>();
    if (mount("nodev", mount_point_->path().c_str(), "tracefs", 0, nullptr) != 0) {
        why_not_ = "tracefs cannot be mounted here";
        return;
    }
    // Set only after mount succeeded, so the destructor does not unmount a tracefs that was there
    // before.
    mounted_here_ = true;
    root_ = mount_point_->path();
}

tracefs_mount_t::~tracefs_mount_t() {
    // MNT_DETACH takes the mount out of the tree even while files in it are open. This must happen
    // before mount_point_ is destroyed, since that removes the folder recursively.
    if (mounted_here_ && umount2(root_.c_str(), MNT_DETACH) != 0) {
        // Never remove files below a mount that is still there.
        (void)mount_point_.release();
    }
}

}  // namespace corlith::ds::ftrace::test_support
