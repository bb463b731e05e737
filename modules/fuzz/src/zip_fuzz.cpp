/*
 * Extracts the first entries of an archive into a jail directory and then inspects the disk to see
 * what really happened. The archive and a sentinel file lie beside the jail, so a write that
 * escapes into the sandbox shows up as an extra or changed file. The map of extracted paths and
 * declared sizes links the two halves: a file in the jail must be in it and be no larger than
 * stated.
 */
#include "fuzz/zip_fuzz.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/assertion.h"
#include "core/filesystem_utils.h"
#include "core/zip/zip_file.h"

namespace corlith::fuzz {
namespace {

namespace fs = std::filesystem;

/// Entries looked at per input; archives may claim far more.
constexpr std::uint64_t max_entries = 64;

void require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// A file that cannot be opened reads as empty, which the sentinel check reports as a change.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Whether `path` lies below `folder`, both taken lexically.
bool is_below(const fs::path& path, const fs::path& folder) {
    // Compares whole path parts, so /t/jail2/a is not below /t/jail, as a plain prefix test would
    // claim. The disk is not consulted; links are looked for after the extraction.
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

}  // namespace

input_outcome_t process_zip_input(std::span<const std::uint8_t> data) {
    const temporary_directory_t sandbox = create_temporary_directory("zip-fuzz-%%%%-%%%%-%%%%-%%%%");
    const fs::path input = sandbox.path() / "input.zip";
    const fs::path sentinel = sandbox.path() / "sentinel";
    const fs::path jail = sandbox.path() / "jail";
    const std::string input_bytes(reinterpret_cast<const char*>(data.data()), data.size());
    std::ofstream(input, std::ios::binary) << input_bytes;
    std::ofstream(sentinel, std::ios::binary) << "outside the jail";
    fs::create_directory(jail);

    input_outcome_t outcome = input_outcome_t::accepted;
    std::map<fs::path, std::uint64_t> extracted;
    try {
        const zip::zip_file_t file(input);
        const std::uint64_t count = std::min(file.entry_count(), max_entries);
        for (std::uint64_t index = 0; index < count; ++index) {
            // A bad entry marks the outcome but the next ones are still tried. Assertion failures
            // are not caught at this level and end the loop.
            try {
                const zip::zip_entry_info_t info = file.entry_info(index);
                const std::span<const std::uint8_t> view = file.stored_entry_data(index);
                // Folders are made on the way to files, as the package reader
                // does; they are not extracted themselves.
                const bool folder = info.has_name && !info.name.empty() &&
                                    (info.name.back() == '/' || info.name.back() == '\\');
                if (!view.empty()) {
                    const std::uint64_t offset = file.stored_entry_offset(index);
                    // Subtracting avoids the overflow that offset + size could have, and the first
                    // test keeps the subtraction from wrapping. In a 100-byte archive, offset 90
                    // allows a view of 10 bytes but not 11.
                    require(offset <= data.size() && view.size() <= data.size() - offset, "stored view beyond the archive");
                    require(std::equal(view.begin(), view.end(), data.begin() + static_cast<std::ptrdiff_t>(offset)),
                            "stored view is not the archive's bytes at its offset");
                }
                if (folder) {
                    continue;
                }
                const fs::path written = file.extract_entry(index, jail);
                require(is_below(written, jail), "extracted outside the jail: " + written.string());
                // When two entries extract to the same path, the later size replaces the earlier
                // one, so the file left on disk is measured against the last successful
                // extraction.
                extracted[written] = info.size;
            } catch (const zip::zip_exception_t&) {
                outcome = input_outcome_t::codec_error;
            } catch (const std::system_error&) {
                outcome = input_outcome_t::codec_error;
            }
        }
    } catch (const zip::zip_exception_t&) {
        outcome = input_outcome_t::codec_error;
    } catch (const std::system_error&) {
        outcome = input_outcome_t::codec_error;
    } catch (const assertion_failure_t& failure) {
        const std::string check = failure.what();
        // Only these two assertions are expected, matched by their text, so rewording them in the
        // zip code means changing this line. Others become a std::logic_error.
        require(check == "offset <= end" || check == "end <= mmap.size()", "unexpected assertion failure: " + check);
        outcome = input_outcome_t::assertion_failure;
    }

    // Outside the jail: only the input and the sentinel, unchanged.
    std::vector<std::string> outside;
    for (const fs::directory_entry& entry : fs::directory_iterator(sandbox.path())) {
        outside.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, and the expected list is sorted.
    std::sort(outside.begin(), outside.end());
    require(outside == std::vector<std::string>{"input.zip", "jail", "sentinel"}, "something was written beside the jail");
    // The link test is needed because is_directory follows links and would accept one that points
    // to a directory.
    require(!fs::is_symlink(jail) && fs::is_directory(jail), "the jail was replaced");
    require(read_all(sentinel) == "outside the jail" && !fs::is_symlink(sentinel), "the sentinel was changed");
    require(read_all(input) == input_bytes, "the archive was changed");

    // Inside: folders and the files of successful extractions, none larger
    // than its entry says.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(jail)) {
        // Describes the entry itself; a plain status call would follow a link and hide it from the
        // next check.
        const fs::file_status status = entry.symlink_status();
        require(!fs::is_symlink(status), "symbolic link in the jail: " + entry.path().string());
        if (fs::is_directory(status)) {
            continue;
        }
        require(fs::is_regular_file(status), "special file in the jail: " + entry.path().string());
        const auto found = extracted.find(entry.path());
        // A failed extraction may leave folders behind but no file, not even a partial one.
        require(found != extracted.end(), "file left by a failed extraction: " + entry.path().string());
        require(fs::file_size(entry.path()) <= found->second, "file larger than its entry: " + entry.path().string());
    }
    return outcome;
}

int fuzz_zip_archive(const std::uint8_t* data, std::size_t size) {
    (void)process_zip_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
