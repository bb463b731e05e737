/*
 * Walks the shared objects of an APK and passes each usable one, with its debug file if one is
 * found, to the caller's image callback. process_apk chooses how to reach the bytes: stored
 * entries are viewed inside the package, others are unpacked into a temporary directory and
 * mapped. Both ways lead to process_apk_entry, which lets a substitution file replace the bytes,
 * parses the image, looks for debug information and calls context.process_image. A false result
 * travels back up and ends the walk, while an entry that cannot be read or parsed is logged and
 * skipped. Images are views, so the mapping behind them must live until the callback returns.
 */
#include "elfdwarf/apk_so_extractor.h"

#include <array>
#include <fstream>
#include <ios>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <zip.h>

#include "core/filesystem_utils.h"
#include "core/logging/log.h"
#include "core/mapped_file.h"
#include "core/output_stream.h"
#include "core/zip/zip_file.h"
#include "quarv-engine/util/filename/filename.h"

namespace corlith::elfdwarf {

namespace {

// A candidate counts when it is a regular file with content. The error_code overloads turn a
// missing or unreadable path into a plain false, so that a search can go on to the next name.
bool is_usable(const std::filesystem::path& candidate) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error)) {
        return false;
    }
    const auto size = std::filesystem::file_size(candidate, error);
    // On failure file_size returns the largest possible value, which is not 0, so the error has to
    // be tested too.
    return !error && size != 0;
}

// The order of the array is the order of preference: the search stops at the first usable file.
template <std::size_t N>
std::optional<std::filesystem::path> first_usable(const std::array<std::filesystem::path, N>& candidates) {
    for (const auto& candidate : candidates) {
        if (is_usable(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Replaces the last extension instead of adding one: libfoo.so becomes libfoo.debug, not
// libfoo.so.debug.
std::filesystem::path with_extension(std::filesystem::path path, const char* extension) {
    path.replace_extension(extension);
    return path;
}

/// Whether the candidate is an image with this build id. A candidate that
/// cannot be read as an image is not the debug file: it is reported and the
/// search goes on.
bool has_build_id(const std::filesystem::path& candidate, const build_id_t& build_id) {
    try {
        const mapped_image_file_t opened = open_image_file(candidate);
        const std::optional<debug_identity_t> identity = read_debug_identity(opened.image);
        return identity.has_value() && identity->build_id == build_id;
    } catch (const std::bad_alloc&) {
        // bad_alloc is a std::exception as well, so without this handler running out of memory
        // would be logged as a candidate that does not match.
        throw;
    } catch (const exception_t& e) {
        CORLITH_LOG(warn) << "Failed to process " << candidate << " due to ELF/DWARF exception: " << e.message();
    } catch (const std::exception& e) {
        CORLITH_LOG(warn) << "Failed to process " << candidate << " due to ELF/DWARF exception: " << e.what();
    }
    return false;
}

}  // namespace

// Entry names are joined to the images and debug directories, so they must stay below them. A
// leading slash would make the join drop the directory: images/app joined with /tmp/evil.so is
// /tmp/evil.so. A NUL would cut the path short in system calls.
bool is_safe_entry_name(std::string_view entry_name) {
    return !entry_name.empty() && entry_name.front() != '/' && entry_name.find('\\') == std::string_view::npos &&
           entry_name.find('\0') == std::string_view::npos && !lumetra::util::HasParentSegment(entry_name);
}

bool is_safe_debug_link(std::string_view link) { return lumetra::util::IsPlainName(link); }

// Looks by file name alone, without opening the candidates, and prefers names made from the build
// id over the debug link. For the id abcdef it tries abcdef.debug, abcdef.dbg, ab/cdef.debug and
// cdef.debug, in that order.
std::optional<std::filesystem::path> find_debug_file_by_identity(const std::filesystem::path& debug_dir,
                                                                 const debug_identity_t& identity) {
    const std::string hex = identity.build_id.to_hex_string();
    // With two digits or fewer nothing would be left after the prefix, and the last names would
    // shrink to a bare ".debug".
    if (hex.size() > 2) {
        const std::string prefix = hex.substr(0, 2);
        const std::string rest = hex.substr(2);
        if (auto found = first_usable(std::array{debug_dir / (hex + ".debug"), debug_dir / (hex + ".dbg"),
                                                 debug_dir / prefix / (rest + ".debug"),
                                                 debug_dir / (rest + ".debug")})) {
            return found;
        }
    }
    if (identity.debug_link.empty()) {
        return std::nullopt;
    }
    if (!is_safe_debug_link(identity.debug_link)) {
        CORLITH_LOG(debug) << "Ignoring debug link " << identity.debug_link << " that is not a plain file name";
        return std::nullopt;
    }
    const std::string& link = identity.debug_link;
    // Here the extensions are added to the whole link, so libfoo.so is also tried as
    // libfoo.so.debug and libfoo.so.dbg.
    return first_usable(
        std::array{debug_dir / link, debug_dir / (link + ".debug"), debug_dir / (link + ".dbg")});
}

// Goes from the most specific evidence to the least: names from the image's own identity, then the
// entry's path under the package name, then files whose build id has to be read and compared. An
// empty path means that nothing was found.
std::filesystem::path find_debug_file_for_apk_entry(const std::filesystem::path& debug_dir,
                                                    const std::filesystem::path& package_path,
                                                    std::string_view entry_name, const image_file_t& image) {
    const std::optional<debug_identity_t> identity = read_debug_identity(image);
    if (identity) {
        if (auto found = find_debug_file_by_identity(debug_dir, *identity)) {
            return *found;
        }
    }
    if (!is_safe_entry_name(entry_name)) {
        return {};
    }
    const std::filesystem::path entry(entry_name);
    // For lib/a/libfoo.so in app.apk this is app.apk/lib/a/libfoo.so below debug_dir, followed by
    // the same path ending in .debug and .dbg. The full file name of the package is used, unlike
    // the substitution path in process_apk_entry.
    const std::filesystem::path a = debug_dir / package_path.filename() / entry;
    if (auto found = first_usable(std::array{a, with_extension(a, ".debug"), with_extension(a, ".dbg")})) {
        return *found;
    }
    // The remaining steps accept a file by its build id, so without one there is nothing to
    // compare.
    if (!identity || identity->build_id.empty()) {
        return {};
    }
    // The base name drops the architecture directory, so lib/x86_64/libfoo.so and lib/a/libfoo.so
    // share these candidates; the build id tells them apart.
    const std::filesystem::path b = debug_dir / entry.filename();
    for (const auto& candidate : {b, with_extension(b, ".debug"), with_extension(b, ".dbg")}) {
        if (is_usable(candidate) && has_build_id(candidate, identity->build_id)) {
            return candidate;
        }
    }
    std::error_code error;
    if (!std::filesystem::is_directory(debug_dir, error)) {
        return {};
    }
    // The last resort opens the usable files directly in debug_dir one by one; subdirectories are
    // not entered.
    for (const auto& item : std::filesystem::directory_iterator(debug_dir, error)) {
        if (is_usable(item.path()) && has_build_id(item.path(), identity->build_id)) {
            return item.path();
        }
    }
    return {};
}

namespace {

// Also sets how often a copy asks whether it was cancelled: once before each chunk.
constexpr std::size_t copy_chunk_size = 1024 * 1024;
constexpr std::string_view temporary_name_model = "%%%%-%%%%-%%%%-%%%%";

// The comparison is case-sensitive, and a name of just ".so" qualifies.
bool is_shared_object_entry(const zip::zip_entry_info_t& info) {
    const std::string_view name = info.name;
    return info.has_name && name.size() > 2 && !name.ends_with('/') && !name.ends_with('\\') &&
           name.ends_with(".so");
}

[[noreturn]] void raise_stream_failure(const char* text) {
    throw std::ios_base::failure(text, std::error_code(static_cast<int>(std::io_errc::stream), std::iostream_category()));
}

/// Copies the entry into a new file of `directory`; nothing when the entry
/// cannot be read (logged). Raises on write failures.
enum class copy_result_t { copied, unreadable, cancelled };

// A target that is left half written on cancellation or a read error is not deleted here; it goes
// away with the caller's temporary directory.
copy_result_t copy_entry(zip_file* entry, const std::filesystem::path& target, const std::function<bool()>& cancelled,
                         const std::filesystem::path& package_path, std::string_view entry_name) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        raise_stream_failure("stream is closed");
    }
    std::vector<char> buffer(copy_chunk_size);
    for (;;) {
        // Asked before the first read as well. An entry of 2.5 MiB needs at least three reads with
        // data and one that returns 0, so it asks at least four times.
        if (cancelled && cancelled()) {
            return copy_result_t::cancelled;
        }
        const zip_int64_t got = ::zip_fread(entry, buffer.data(), buffer.size());
        if (got < 0) {
            CORLITH_LOG(warn) << "Skipping entry " << entry_name << " of " << package_path
                              << ": it cannot be read: " << ::zip_file_strerror(entry);
            return copy_result_t::unreadable;
        }
        if (got == 0) {
            break;
        }
        if (!out.write(buffer.data(), got)) {
            raise_stream_failure("Failed to write zip contents to stream");
        }
    }
    // Closing flushes what is still buffered, so a full disk may show up only here.
    out.close();
    if (out.fail()) {
        raise_stream_failure("Failed to write zip contents to stream");
    }
    return copy_result_t::copied;
}

}  // namespace

// Returns false when `cancelled` or the image callback asks to stop, and true when the walk
// reaches the end, even if entries were skipped. Write failures from copy_entry are not caught and
// end the whole package.
bool process_apk(const apk_entry_context_t& context, const std::filesystem::path& package_path,
                 const std::function<bool()>& cancelled) {
    const zip::zip_file_t package(package_path);
    const std::uint64_t count = package.entry_count();
    for (std::uint64_t index = 0; index < count; ++index) {
        if (cancelled && cancelled()) {
            return false;
        }
        const zip::zip_entry_info_t info = package.entry_info(index);
        if (!is_shared_object_entry(info)) {
            continue;
        }
        const std::string entry_name(info.name);
        if (!is_safe_entry_name(entry_name)) {
            CORLITH_LOG(warn) << "Skipping entry " << entry_name << " of " << package_path
                              << ": its name is not a safe relative path";
            continue;
        }
        if (!info.compressed && !info.encrypted) {
            // The span points into the package, which stays open for the whole loop.
            const std::span<const std::uint8_t> bytes = package.stored_entry_data(index);
            if (bytes.empty()) {
                continue;
            }
            if (!process_apk_entry(context, package_path, entry_name, bytes, package.stored_entry_offset(index))) {
                return false;
            }
            continue;
        }

        const zip::zip_entry_handle_t entry = package.open_entry(index);
        if (entry == nullptr) {
            CORLITH_LOG(warn) << "Skipping entry " << entry_name << " of " << package_path
                              << ": it cannot be opened";
            continue;
        }
        // Removed with its contents when this iteration ends, however it ends.
        const temporary_directory_t directory = create_temporary_directory(temporary_name_model);
        const std::filesystem::path copy = directory.path() / random_name_from_model(temporary_name_model);
        const copy_result_t copied = copy_entry(entry.get(), copy, cancelled, package_path, entry_name);
        if (copied == copy_result_t::cancelled) {
            return false;
        }
        if (copied == copy_result_t::unreadable || !std::filesystem::exists(copy)) {
            continue;
        }
        // Declared after the temporary directory and therefore destroyed before it: the file is
        // unmapped first, then removed.
        mapped_file_t mapping;
        try {
            mapping = mapped_file_open(copy, CORLITH_SOURCE_LOCATION);
        } catch (const output_stream_failure_t& e) {
            CORLITH_LOG(warn) << "Skipping entry " << entry_name << " of " << package_path << ": " << e.what();
            continue;
        }
        if (mapping.is_empty()) {
            continue;
        }
        // The offset is 0 because the image starts at the beginning of its own unpacked copy.
        if (!process_apk_entry(context, package_path, entry_name, mapping.contents(), 0)) {
            return false;
        }
    }
    return true;
}

// True means go on with the next entry, which includes an entry skipped here; false can come only
// from the image callback. `bytes` must stay valid until the function returns.
bool process_apk_entry(const apk_entry_context_t& context, const std::filesystem::path& package_path,
                       const std::string& entry_name, std::span<const std::uint8_t> bytes,
                       std::uint64_t container_offset) {
    // Checked again because this function can be called without process_apk, and the name is
    // joined to a path just below.
    if (!is_safe_entry_name(entry_name)) {
        CORLITH_LOG(warn) << "Skipping entry " << entry_name << " of " << package_path
                          << ": its name is not a safe relative path";
        return true;
    }
    const std::filesystem::path substitution =
        context.images_directory / package_path.stem() / std::filesystem::path(entry_name);
    CORLITH_LOG(debug) << "Looking for APK substitution file " << substitution;

    // Declared outside the try block because the image may view its data, which has to stay mapped
    // until the callback is done.
    std::optional<mapped_image_file_t> substituted;
    image_file_t image;
    try {
        if (!std::filesystem::exists(substitution)) {
            image = image_file_from_memory(bytes, package_path, entry_name, container_offset);
        } else {
            CORLITH_LOG(debug) << "Found substitution image " << substitution << " for " << package_path << " ("
                               << entry_name << ")";
            substituted.emplace(map_image_file(substitution));
            // Just the bytes are exchanged: path, entry name and offset still identify the
            // packaged entry.
            image = image_file_from_memory(substituted->image.data, package_path, entry_name, container_offset);
        }
    } catch (const exception_t& e) {
        CORLITH_LOG(warn) << "Skipping entry " << entry_name << " of " << package_path << ": " << e.what();
        return true;
    }

    const std::filesystem::path debug_path =
        find_debug_file_for_apk_entry(context.debug_files_directory, package_path, entry_name, image);
    if (!debug_path.empty()) {
        CORLITH_LOG(debug) << "Using debug information from " << debug_path << " for " << package_path << " ("
                           << entry_name << ")";
    }
    std::optional<mapped_image_file_t> debug;
    try {
        // The path may be empty here, and the image is then processed without debug information.
        debug = map_debug_file(debug_path);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // As for a plain image, a debug file that cannot be mapped fails its
        // image only.
        CORLITH_LOG(warn) << "Skipping entry " << entry_name << " of " << package_path << ": " << e.what();
        return true;
    }
    return context.process_image(context.image_name, image, debug);
}

}  // namespace corlith::elfdwarf
