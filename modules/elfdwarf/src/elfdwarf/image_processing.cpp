#include "elfdwarf/image_processing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <limits>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <new>
#include <span>
#include <sstream>
#include <system_error>
#include <thread>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/Decompressor.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Support/Error.h>

#include "analysis/images/demangle_symbol.h"
#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/image_metadata_staging.h"
#include "analysis/images/inline_source_stores.h"
#include "analysis/images/warning_tracker.h"
#include "core/capture_directory.h"
#include "core/executors/memory_admission.h"
#include "core/logging/log.h"
#include "core/mapped_file.h"
#include "core/xml/warnings_xml.h"
#include "elfdwarf/apk_so_extractor.h"
#include "elfdwarf/detail/elf_dwarf_metadata_extractor.h"
#include "elfdwarf/detail/write_behind.h"
#include "elfdwarf/image_hash.h"
#include "quarv-engine/util/fd/fd.h"

// When the program's allocator keeps what a thread freed in that thread's
// heap (see `run_with_large_stack`), an image's thread hands it back before
// it ends.
extern "C" __attribute__((weak)) void mi_collect(bool force);

namespace corlith::elfdwarf {

namespace {

namespace images = analysis::images;

/// Sends `percent` to the monitor when it rises.
void report_percent(image_progress_state_t& progress, std::uint64_t percent) {
    const auto value = static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 255));
    if (value > progress.last_percent) {
        progress.last_percent = value;
        progress.monitor.set_percent(std::min<std::uint8_t>(value, 100));
        if (value >= 100) {
            progress.monitor.complete();
        }
    }
}

std::uint64_t images_done_percent(const image_progress_state_t& progress) {
    return progress.current < progress.count ? progress.current * 100 / progress.count : 100;
}

/// A path in a message is written as the log writes it.
std::string quoted(const std::filesystem::path& path) {
    std::ostringstream out;
    logging::detail::write_quoted_path(out, path);
    return out.str();
}

/// The monitor's text for an image that failed: an exception_t names the
/// path it is about when it has one; any other error names `path`.
std::string failure_message(const std::filesystem::path& path, const std::exception& error) {
    if (const auto* image_error = dynamic_cast<const exception_t*>(&error)) {
        return "Failed to process " + quoted(image_error->path().empty() ? path : image_error->path()) +
               " due to ELF/DWARF exception: " + image_error->message();
    }
    return "Failed to process " + quoted(path) + " due to ELF/DWARF exception: " + error.what();
}

bool is_usable_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) != 0 && !error;
}

/// "split-inputs.txt" in a metadata directory: the files the extraction
/// looked at for split units, a line each: the hash of the file's bytes in
/// hexadecimal, or "-" when there was no file, a tab, the path.
constexpr const char* split_inputs_file_name = "split-inputs.txt";

void write_split_inputs(const std::filesystem::path& directory, const detail::split_inputs_t& inputs) {
    if (inputs.empty()) {
        return;
    }
    std::string text;
    for (const auto& [path, hash] : inputs) {
        char hex[17] = "-";
        if (hash) {
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*hash));
        }
        text += std::string(hex) + "\t" + path.string() + "\n";
    }
    std::ofstream out(directory / split_inputs_file_name, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::filesystem::filesystem_error("Cannot write the split unit inputs", directory / split_inputs_file_name,
                                                std::make_error_code(std::errc::io_error));
    }
}

/// Whether every file the stored metadata's extraction looked at for split
/// units is as it was then: a file there now where there was none, one
/// gone, or other bytes make the metadata stale. No record: no split units.
bool split_inputs_unchanged(const std::filesystem::path& directory) {
    std::ifstream in(directory / split_inputs_file_name, std::ios::binary);
    if (!in) {
        std::error_code error;
        return !std::filesystem::exists(directory / split_inputs_file_name, error) && !error;
    }
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos || tab + 1 >= line.size()) {
            return false;
        }
        const std::string recorded = line.substr(0, tab);
        const std::optional<std::uint64_t> now = detail::hash_split_input(line.substr(tab + 1));
        char hex[17] = "-";
        if (now) {
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*now));
        }
        if (recorded != hex) {
            CORLITH_LOG(debug) << "Rebuilding the image metadata in " << directory << ": "
                               << line.substr(tab + 1) << " changed";
            return false;
        }
    }
    return !in.bad();
}

/// "reached-offsets.bin" in a metadata directory whose functions were walked
/// only where the capture reached them: the offsets, 8 bytes each, little
/// endian, ascending. No file: every function was walked.
constexpr const char* reached_offsets_file_name = "reached-offsets.bin";

void write_reached_offsets(const std::filesystem::path& directory, std::span<const std::uint64_t> offsets) {
    std::string bytes;
    bytes.reserve(offsets.size() * 8);
    for (const std::uint64_t offset : offsets) {
        for (int i = 0; i < 8; ++i) {
            bytes.push_back(static_cast<char>((offset >> (8 * i)) & 0xff));
        }
    }
    std::ofstream out(directory / reached_offsets_file_name, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) {
        throw std::filesystem::filesystem_error("Cannot write the reached offsets", directory / reached_offsets_file_name,
                                                std::make_error_code(std::errc::io_error));
    }
}

/// Whether the stored walk covers what this run needs: everything when no
/// offsets were recorded; otherwise `wanted` must be given and each of its
/// offsets recorded. A record that cannot be read covers nothing.
bool reached_offsets_cover(const std::filesystem::path& directory,
                           const std::optional<std::span<const std::uint64_t>>& wanted) {
    const std::filesystem::path path = directory / reached_offsets_file_name;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return !error;
    }
    if (!wanted) {
        CORLITH_LOG(debug) << "Rebuilding the image metadata in " << directory << ": every function is needed";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint64_t> stored;
    for (char bytes[8]; in.read(bytes, 8);) {
        std::uint64_t offset = 0;
        for (int i = 0; i < 8; ++i) {
            offset |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
        }
        stored.push_back(offset);
    }
    if (in.bad() || in.gcount() != 0 || !std::is_sorted(stored.begin(), stored.end())) {
        return false;
    }
    if (!std::includes(stored.begin(), stored.end(), wanted->begin(), wanted->end())) {
        CORLITH_LOG(debug) << "Rebuilding the image metadata in " << directory << ": other functions are reached";
        return false;
    }
    return true;
}

/// Whether the stored metadata in `directory` was made from these bytes with
/// the same options. A directory that cannot be read back counts as stale.
bool stored_metadata_is_valid(const std::filesystem::path& directory, const image_file_t& image,
                              const std::optional<mapped_image_file_t>& debug_image, bool parse_debug_contexts,
                              const std::optional<std::span<const std::uint64_t>>& wanted) {
    const std::filesystem::path functions = directory / "functions.bin";
    const std::filesystem::path opcodes = directory / "opcodes.bin";
    std::error_code error;
    if (!is_usable_file(functions) || !std::filesystem::exists(opcodes, error)) {
        return false;
    }
    try {
        const mapped_file_t functions_file = mapped_file_open(functions, CORLITH_SOURCE_LOCATION);
        const mapped_file_t opcodes_file = images::map_image_metadata_file(opcodes);
        if (!functions_file.is_open() || !opcodes_file.is_open()) {
            return false;
        }
        functions_file.prefetch();
        std::span<const std::uint8_t> bytes = functions_file.contents();
        const images::image_metadata_header_t header = images::open_image_metadata_stream(bytes);
        return header.image_hash == hash_image_bytes(image.data) &&
               header.debug_file_hash == (debug_image ? hash_image_bytes(debug_image->image.data) : 0) &&
               header.debug_contexts_parsed == parse_debug_contexts && split_inputs_unchanged(directory) &&
               reached_offsets_cover(directory, wanted);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        CORLITH_LOG(debug) << "Rebuilding the image metadata in " << directory << ": " << e.what();
        return false;
    }
}

void remove_metadata_directory(const std::filesystem::path& directory) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    images::remove_image_metadata_staging_leftovers(directory);
}

void write_warnings(images::warning_tracker_t& warnings, const std::filesystem::path& directory) {
    xml::warnings_xml_writer_t writer;
    {
        const std::lock_guard lock(warnings.mutex);
        for (const warning_t& warning : warnings.warnings) {
            writer.add_warning_element(warning);
        }
        writer.write(directory);
    }
}

/// The text of the record file `path`, read through one descriptor: none
/// when there is none, it is no regular file (a link is not followed), it is
/// empty or larger than `limit` bytes, or it cannot be read whole.
std::optional<std::string> read_record_file(const std::filesystem::path& path, std::size_t limit) {
    const lumetra::util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<std::uint64_t>(status.st_size) > limit) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ::ssize_t got = lumetra::util::RetryOnEINTR(
            [&] { return ::pread(fd.get(), text.data() + done, text.size() - done, static_cast<::off_t>(done)); });
        if (got <= 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    return text;
}

/// The image search directories recorded in the debug files directory (one
/// absolute path a line), in their order; none when there is no record.
std::vector<std::filesystem::path> searched_directories(const std::filesystem::path& debug_files_directory) {
    std::vector<std::filesystem::path> directories;
    const std::string text = read_searched_directories_record(debug_files_directory);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::filesystem::path directory(rest.substr(0, end));
        if (directory.is_absolute()) {
            directories.push_back(directory);
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return directories;
}

}  // namespace

std::filesystem::path found_folder_record(const std::filesystem::path& debug_files_directory,
                                          const std::string& image_name) {
    return debug_files_directory / ("." + image_name + ".found-in");
}

std::optional<std::filesystem::path> read_found_folder(const std::filesystem::path& debug_files_directory,
                                                       const std::string& image_name) {
    const std::optional<std::string> text =
        read_record_file(found_folder_record(debug_files_directory, image_name), PATH_MAX);
    if (!text) {
        return std::nullopt;
    }
    const std::filesystem::path folder(*text);
    if (!folder.is_absolute() || text->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return folder;
}

std::string read_searched_directories_record(const std::filesystem::path& debug_files_directory) {
    const std::filesystem::path record = debug_files_directory / analysis::searched_directories_file_name;
    std::optional<std::string> text = read_record_file(record, searched_directories_record_limit);
    if (!text || text->find('\0') != std::string::npos) {
        std::error_code error;
        if (std::filesystem::symlink_status(record, error).type() != std::filesystem::file_type::not_found) {
            CORLITH_LOG(debug) << "The record of the searched directories " << record << " is not read";
        }
        return {};
    }
    return std::move(*text);
}

namespace {

/// `sum + factor * bytes`, or the largest value where that does not fit.
std::uint64_t add_saturating(std::uint64_t sum, std::uint64_t bytes, std::uint64_t factor = 1) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (factor != 0 && bytes > most / factor) {
        return most;
    }
    return bytes * factor > most - sum ? most : sum + bytes * factor;
}

// Calibrated on the whole-image extraction of large libraries and programs
// with and without DWARF: each code byte is walked into records and opcodes
// of about twice its size, each byte of a symbol table or its strings into
// about eight bytes of symbol records and names, and each byte of DWARF into
// about four bytes of units, entries, lines and inline records. What a
// compressed section inflates to is held besides.
constexpr std::uint64_t per_code_byte = 2;
constexpr std::uint64_t per_symbol_byte = 8;
constexpr std::uint64_t per_debug_byte = 4;

/// The estimate's part for one ELF file's sections (see below), with the
/// bytes of code it counts, or none when it is no ELF object that can be
/// read.
std::optional<extraction_estimate_t> estimated_section_bytes(const std::filesystem::path& path) {
    const mapped_image_file_t opened = open_image_file(path);
    const auto* elf = llvm::dyn_cast_or_null<llvm::object::ELFObjectFileBase>(opened.image.object.get());
    if (elf == nullptr) {
        return std::nullopt;
    }
    extraction_estimate_t total;
    for (const llvm::object::SectionRef& section : elf->sections()) {
        const llvm::object::ELFSectionRef elf_section(section);
        if (elf_section.getType() == llvm::ELF::SHT_NOBITS) {
            continue;
        }
        llvm::Expected<llvm::StringRef> name = section.getName();
        if (!name) {
            llvm::consumeError(name.takeError());
            continue;
        }
        std::uint64_t bytes = section.getSize();
        if (section.isCompressed()) {
            llvm::Expected<llvm::StringRef> contents = section.getContents();
            if (!contents) {
                llvm::consumeError(contents.takeError());
                continue;
            }
            llvm::Expected<llvm::object::Decompressor> decompressor = llvm::object::Decompressor::create(
                *name, *contents, elf->isLittleEndian(), elf->getBytesInAddress() == 8);
            if (!decompressor) {
                llvm::consumeError(decompressor.takeError());
                continue;
            }
            bytes = decompressor->getDecompressedSize();
            total.bytes = add_saturating(total.bytes, bytes);
        }
        if ((elf_section.getFlags() & llvm::ELF::SHF_EXECINSTR) != 0) {
            total.bytes = add_saturating(total.bytes, bytes, per_code_byte);
            total.code_bytes = add_saturating(total.code_bytes, bytes);
        } else if (*name == ".symtab" || *name == ".dynsym" || *name == ".strtab" || *name == ".dynstr") {
            total.bytes = add_saturating(total.bytes, bytes, per_symbol_byte);
        } else if (name->starts_with(".debug_") || name->starts_with(".zdebug_")) {
            total.bytes = add_saturating(total.bytes, bytes, per_debug_byte);
        }
    }
    return total;
}

}  // namespace

std::uint64_t extraction_estimate_t::when_walking(std::uint64_t walked_code_bytes) const {
    // What the code not walked would have added: its bytes are not looked
    // at (the estimate saturates, and then keeps what it has).
    const std::uint64_t unwalked = code_bytes - std::min(walked_code_bytes, code_bytes);
    const std::uint64_t saved = unwalked > std::numeric_limits<std::uint64_t>::max() / per_code_byte
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : unwalked * per_code_byte;
    if (bytes == std::numeric_limits<std::uint64_t>::max() || saved > bytes) {
        return bytes;
    }
    return bytes - saved;
}

extraction_estimate_t estimate_extraction(const std::vector<std::filesystem::path>& files) {
    // What one image's extraction holds besides (its worker threads' heaps,
    // its tables and writers).
    constexpr std::uint64_t fixed = std::uint64_t{32} << 20;
    // A file that is no ELF object (a package): its bytes twice over, as its
    // entries are mapped out of it and inflated.
    constexpr std::uint64_t per_unread_byte = 2;
    extraction_estimate_t total;
    total.bytes = fixed;
    for (const std::filesystem::path& path : files) {
        std::error_code error;
        const std::uint64_t size = std::filesystem::file_size(path, error);
        if (error) {
            continue;
        }
        // What is mapped stays resident while the image is read.
        total.bytes = add_saturating(total.bytes, size);
        std::optional<extraction_estimate_t> sections;
        try {
            sections = estimated_section_bytes(path);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            CORLITH_LOG(debug) << "Estimating the extraction of " << path << " from its size: " << e.what();
        }
        if (sections) {
            total.bytes = add_saturating(total.bytes, sections->bytes);
            total.code_bytes = add_saturating(total.code_bytes, sections->code_bytes);
        } else {
            total.bytes = add_saturating(total.bytes, size, per_unread_byte);
        }
    }
    return total;
}

std::uint64_t estimated_extraction_bytes(const std::vector<std::filesystem::path>& files) {
    return estimate_extraction(files).bytes;
}

namespace {

/// Extracts the image into a staging directory and puts it in place.
void extract_image_metadata(image_processing_context_t& context, const image_file_t& image,
                            const std::optional<mapped_image_file_t>& debug_image,
                            const std::filesystem::path& metadata_dir,
                            const std::optional<std::span<const std::uint64_t>>& reached,
                            const std::function<bool()>& cancellation) {
    image_file_t image_copy = image.copy_identity();
    parse_image_object(image_copy);
    std::optional<image_file_t> debug_copy;
    if (debug_image) {
        debug_copy = debug_image->image.copy_identity();
        parse_image_object(*debug_copy);
    }
    detail::elf_dwarf_metadata_extractor_t extractor(std::move(image_copy), std::move(debug_copy),
                                                     context.parse_debug_contexts, context.bare_metal_capture);
    // The locator puts a program's ".dwp" package among the debug files.
    if (image.entry_name.empty() && !context.debug_files_directory.empty()) {
        const std::filesystem::path package =
            context.debug_files_directory / (image.path.filename().string() + ".dwp");
        std::error_code error;
        if (std::filesystem::is_regular_file(package, error)) {
            extractor.split_package = package;
        }
        extractor.split_unit_directories.push_back(context.debug_files_directory);
        // The folder a search found the program in, where its split units
        // mostly lie when it was moved with them.
        if (std::optional<std::filesystem::path> found =
                read_found_folder(context.debug_files_directory, image.path.filename().string())) {
            extractor.split_unit_directories.push_back(std::move(*found));
        }
        // Then the folders the user's search was given.
        for (std::filesystem::path& directory : searched_directories(context.debug_files_directory)) {
            extractor.split_unit_directories.push_back(directory);
            extractor.split_unit_search_folders.push_back(std::move(directory));
        }
    }
    if (reached) {
        extractor.reached_file_offsets.emplace(reached->begin(), reached->end());
    }
    images::image_metadata_staging_t staging(metadata_dir);
    images::warning_tracker_t warnings;
    image_progress_t progress(context.progress);
    std::shared_ptr<images::image_metadata_writer_t> writer;
    std::unique_ptr<detail::write_behind_t> write_behind;
    extractor.run(warnings, progress, cancellation,
                  {staging.directory(), &writer, &write_behind, context.walk_known});
    if (writer) {
        writer->finish();
        writer->close();
        // Where a reader may split a large functions.bin to decode it at once.
        images::write_symbol_index(staging.directory(), writer->symbol_record_starts(),
                                   std::filesystem::file_size(staging.directory() / "functions.bin"));
        writer.reset();
    }
    images::inlined_subroutines_t inlines;
    for (const auto& [name, uid] : extractor.inline_names) {
        inlines.emplace(uid, images::inlined_subroutine_record_t{name, images::demangle_symbol(name)});
    }
    images::write_inlines_xml(inlines, staging.directory());
    images::write_sources_xml(extractor.sources, staging.directory(), image.path, image.entry_name);
    write_split_inputs(staging.directory(), extractor.split_inputs);
    if (extractor.restricted) {
        write_reached_offsets(staging.directory(), *extractor.reached_file_offsets);
    }
    write_warnings(warnings, staging.directory());
    write_behind.reset();
    staging.commit();

    if (context.progress.count != 0) {
        const std::uint64_t share = progress.step_count() != 0 ? 100 : 0;
        report_percent(context.progress, images_done_percent(context.progress) + share / context.progress.count);
    }
}

}  // namespace

std::map<std::string, std::filesystem::path> list_image_candidates(const std::filesystem::path& images_directory) {
    std::map<std::string, std::filesystem::path> candidates;
    std::error_code error;
    if (!std::filesystem::is_directory(images_directory, error)) {
        return candidates;
    }
    for (std::filesystem::directory_iterator it(images_directory, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code status_error;
        if (it->is_regular_file(status_error) && it->file_size(status_error) != 0 && !status_error) {
            candidates.emplace(it->path().filename().string(), it->path());
        }
    }
    return candidates;
}

std::map<std::string, std::filesystem::path> filter_image_candidates(
    std::map<std::string, std::filesystem::path> candidates, const std::set<std::string>& image_names) {
    std::erase_if(candidates, [&](const auto& entry) { return !image_names.contains(entry.first); });
    return candidates;
}

bool process_image(image_processing_context_t& context, const std::string& image_name, const image_file_t& image,
                   const std::optional<mapped_image_file_t>& debug_image, const std::function<bool()>& cancellation) {
    context.progress.monitor.set_label(image.entry_name.empty() ? image_name : image_name + "/" + image.entry_name);
    std::filesystem::path metadata_dir;
    try {
        metadata_dir = images::image_metadata_directory(context.capture_root, image.path, image.entry_name);
        bool regenerated = false;
        // A package's entries are mapped through their container: walked whole.
        const std::optional<std::span<const std::uint64_t>> reached =
            image.entry_name.empty() ? images::reached_offsets_of(context.reached, image_name) : std::nullopt;
        if (stored_metadata_is_valid(metadata_dir, image, debug_image, context.parse_debug_contexts, reached)) {
            // What an interrupted replacement of this directory left beside it.
            images::remove_image_metadata_staging_leftovers(metadata_dir);
        } else {
            extract_image_metadata(context, image, debug_image, metadata_dir, reached, cancellation);
            regenerated = true;
        }
        context.processed.push_back(std::make_unique<processed_image_t>(
            image_name, image.entry_name, image.path, debug_image ? debug_image->image.path : std::filesystem::path(),
            regenerated));
        return true;
    } catch (const cancel_exception_t&) {
        if (!metadata_dir.empty()) {
            remove_metadata_directory(metadata_dir);
        }
        return false;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // One unusual image never stops the others.
        context.progress.monitor.write_message(failure_message(image.display_path(), e));
    }
    if (!metadata_dir.empty()) {
        remove_metadata_directory(metadata_dir);
    }
    return true;
}

namespace {

/// The debug file of the plain image `name` at `path` among the capture's
/// debug files: the one its build id names, else one named after the image
/// (as is, ".debug" or ".dbg"); empty when there is none.
std::filesystem::path candidate_debug_path(const std::filesystem::path& debug_files_directory,
                                           const std::string& name, const std::filesystem::path& path) {
    try {
        const mapped_image_file_t opened = open_image_file(path);
        if (const std::optional<debug_identity_t> identity = read_debug_identity(opened.image)) {
            if (std::optional<std::filesystem::path> found =
                    find_debug_file_by_identity(debug_files_directory, *identity)) {
                return std::move(*found);
            }
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // The mapping that follows reports an image that cannot be read at all.
        CORLITH_LOG(debug) << "Failed to process " << path << " due to ELF/DWARF exception: " << e.what();
    }
    for (const std::string& suffix : {std::string(), std::string(".debug"), std::string(".dbg")}) {
        const std::filesystem::path candidate = debug_files_directory / (name + suffix);
        if (is_usable_file(candidate)) {
            return candidate;
        }
    }
    return {};
}

/// Processes one candidate of the walk (a plain image with its debug file,
/// or a package of shared objects). False tells the caller to stop the whole
/// run (cancellation).
bool process_candidate(image_processing_context_t& context, const std::string& name,
                       const std::filesystem::path& path, const std::function<bool()>& cancellation) {
    percent_progress_monitor_t& monitor = context.progress.monitor;
    if (path.extension() == ".apk") {
        apk_entry_context_t apk{context.images_directory, context.debug_files_directory, name,
                                [&](const std::string& image_name, image_file_t& image,
                                    std::optional<mapped_image_file_t>& debug) {
                                    return process_image(context, image_name, image, debug, cancellation);
                                }};
        try {
            if (!process_apk(apk, path, cancellation)) {
                return false;
            }
        } catch (const cancel_exception_t&) {
            return false;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            // A package that cannot be read fails alone; entries already
            // processed keep their records.
            monitor.write_message(failure_message(path, e));
        }
        return true;
    }

    const std::filesystem::path debug_path = candidate_debug_path(context.debug_files_directory, name, path);
    std::optional<mapped_image_file_t> image;
    std::optional<mapped_image_file_t> debug;
    try {
        image = map_image_file(path);
        if (!debug_path.empty()) {
            debug = map_debug_file(debug_path);
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // An image or debug file that cannot be mapped fails this image only.
        monitor.write_message(failure_message(path, e));
        return true;
    }
    return process_image(context, name, image->image, debug, cancellation);
}

/// Keeps what one image's processing tells its monitor, to be told to the
/// walk's monitor later, in image order. A percentage is kept as the raw
/// value its sender compared (the state's `last_percent` when it is sent),
/// so that the replay filters it exactly as the walk's own state would have.
class buffered_image_monitor_t final : public percent_progress_monitor_t {
public:
    enum class kind_t : std::uint8_t { label, percent, message };
    struct event_t {
        kind_t kind = kind_t::label;
        std::uint8_t percent = 0;
        std::string text;
    };

    void attach(const image_progress_state_t& state) noexcept { state_ = &state; }

    void set_label(std::string_view label) override { add({kind_t::label, 0, std::string(label)}); }
    void set_percent(std::uint8_t percent) override {
        add({kind_t::percent, state_ != nullptr ? state_->last_percent : percent, {}});
    }
    /// The replay completes the walk's monitor when a percentage reaches 100.
    void complete() override {}
    void write_message(std::string_view message) override { add({kind_t::message, 0, std::string(message)}); }

    /// Tells `progress` everything kept, in order.
    void replay(image_progress_state_t& progress) const {
        for (const event_t& event : events_) {
            switch (event.kind) {
                case kind_t::label:
                    progress.monitor.set_label(event.text);
                    break;
                case kind_t::percent:
                    report_percent(progress, event.percent);
                    break;
                case kind_t::message:
                    progress.monitor.write_message(event.text);
                    break;
            }
        }
    }

private:
    void add(event_t event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    const image_progress_state_t* state_ = nullptr;
    std::mutex mutex_;
    std::vector<event_t> events_;
};

/// One candidate processed apart from the walk's monitor.
struct image_job_t {
    std::string name;
    std::filesystem::path path;
    /// What its extraction is estimated to hold (`estimate_extraction`).
    extraction_estimate_t estimate;
    buffered_image_monitor_t monitor;
    analysis::processed_images_t processed;
    /// The run stopped before the candidate was looked at.
    bool cancelled_before = false;
    /// The run stopped inside the candidate.
    bool cancelled_inside = false;
    std::exception_ptr error;
    bool done = false;
    std::thread thread;
};

/// The estimate of the candidate's extraction: of the image and the debug
/// file it is processed with (a package as one file).
extraction_estimate_t candidate_extraction_estimate(const std::filesystem::path& path,
                                                    const std::filesystem::path& debug_files_directory,
                                                    const std::string& name) {
    std::vector<std::filesystem::path> files{path};
    if (path.extension() != ".apk") {
        if (std::filesystem::path debug = candidate_debug_path(debug_files_directory, name, path); !debug.empty()) {
            files.push_back(std::move(debug));
        }
    }
    return estimate_extraction(files);
}

std::uint64_t resolve_memory_budget(std::uint64_t requested) {
    return requested != 0 ? requested : extraction_budget_beside(resident_bytes());
}

std::size_t resolve_concurrent_images(std::size_t requested) {
    if (requested != 0) {
        return requested;
    }
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

/// Several candidates at once, each on its own thread with its own monitor
/// buffer; what each told its monitor, its records and its failure are
/// passed on in image order, as one at a time would have.
std::optional<analysis::processed_images_t> process_candidates_concurrently(
    const image_processing_context_t& shared, const std::map<std::string, std::filesystem::path>& candidates,
    std::size_t concurrent, std::uint64_t memory_budget, image_progress_state_t& progress,
    const std::function<bool()>& cancellation) {
    std::vector<std::unique_ptr<image_job_t>> jobs;
    jobs.reserve(candidates.size());
    for (const auto& [name, path] : candidates) {
        auto job = std::make_unique<image_job_t>();
        job->name = name;
        job->path = path;
        job->estimate = candidate_extraction_estimate(path, shared.debug_files_directory, name);
        jobs.push_back(std::move(job));
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> estimates;
    estimates.reserve(jobs.size());
    for (const auto& job : jobs) {
        estimates.push_back(job->estimate.bytes);
    }
    // Under `mutex`. Nothing is told out of order: what a candidate tells
    // waits for the replay of those before it.
    memory_admission_t admission(std::move(estimates), memory_budget, concurrent);
    std::atomic<bool> stopping{false};
    // The caller's predicate is asked by one thread at a time; once the run
    // stops, the jobs still in flight stop too.
    std::mutex cancellation_mutex;
    const std::function<bool()> stop = [&] {
        if (stopping.load(std::memory_order_relaxed)) {
            return true;
        }
        const std::lock_guard lock(cancellation_mutex);
        return cancellation();
    };

    const auto run_job = [&](image_job_t& job, std::uint64_t index) {
        image_progress_state_t local{job.monitor, index, jobs.size(), 0};
        job.monitor.attach(local);
        image_processing_context_t context{shared.capture_root,         shared.images_directory,
                                           shared.debug_files_directory, shared.parse_debug_contexts,
                                           shared.bare_metal_capture,   local,
                                           {},                          shared.reached,
                                           {}};
        // Once the image's walk is known to take only the reached functions,
        // it is counted at the estimate of that walk: the images waiting for
        // room may then start beside it.
        context.walk_known = [&, index](std::uint64_t walked_code_bytes) {
            const std::lock_guard lock(mutex);
            admission.revise(index, job.estimate.when_walking(walked_code_bytes));
            changed.notify_all();
        };
        try {
            if (stop()) {
                job.cancelled_before = true;
            } else if (!process_candidate(context, job.name, job.path, stop)) {
                job.cancelled_inside = true;
            }
        } catch (...) {
            job.error = std::current_exception();
        }
        job.processed = std::move(context.processed);
        // What the image's thread freed goes back to the system while other
        // images wait for room; once every image has started, it stays for
        // the allocator to reuse and the job ends at once (its caller waits
        // for it).
        bool images_wait = false;
        {
            const std::lock_guard lock(mutex);
            images_wait = admission.waiting();
        }
        if (mi_collect != nullptr && images_wait) {
            mi_collect(true);
        }
        const std::lock_guard lock(mutex);
        job.done = true;
        admission.finish(index);
        changed.notify_all();
    };

    const auto next_to_start = [&]() -> std::optional<std::size_t> {
        if (stopping.load()) {
            return std::nullopt;
        }
        return admission.start_next();
    };
    const auto finish_all = [&] {
        stopping.store(true);
        for (const auto& job : jobs) {
            if (job->thread.joinable()) {
                job->thread.join();
            }
        }
    };

    analysis::processed_images_t processed;
    try {
        for (std::size_t next_replay = 0; next_replay < jobs.size(); ++next_replay) {
            image_job_t& job = *jobs[next_replay];
            {
                std::unique_lock lock(mutex);
                for (;;) {
                    for (std::optional<std::size_t> next = next_to_start(); next; next = next_to_start()) {
                        image_job_t& started = *jobs[*next];
                        started.thread = std::thread(run_job, std::ref(started), *next);
                    }
                    if (job.done) {
                        break;
                    }
                    changed.wait(lock);
                }
            }
            job.thread.join();
            if (job.cancelled_before) {
                finish_all();
                return std::nullopt;
            }
            progress.current = next_replay;
            progress.count = jobs.size();
            report_percent(progress, images_done_percent(progress));
            job.monitor.replay(progress);
            for (auto& record : job.processed) {
                processed.push_back(std::move(record));
            }
            if (job.error) {
                finish_all();
                std::rethrow_exception(job.error);
            }
            if (job.cancelled_inside) {
                finish_all();
                return std::nullopt;
            }
        }
    } catch (...) {
        finish_all();
        throw;
    }
    return processed;
}

}  // namespace

std::uint64_t resident_bytes() {
    // The second figure of statm: the pages resident, of any kind.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (!(statm >> size >> resident)) {
        return 0;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::uint64_t extraction_budget_beside(std::uint64_t resident, std::uint64_t bound) {
    const std::uint64_t floor = bound / 4;
    return resident >= bound - floor ? floor : bound - resident;
}

std::optional<analysis::processed_images_t> process_capture_images(const analysis::capture_directory_t& capture,
                                                                   const std::set<std::string>& image_names,
                                                                   bool parse_debug_contexts, bool bare_metal_capture,
                                                                   image_progress_state_t& progress,
                                                                   const std::function<bool()>& cancellation,
                                                                   std::size_t concurrent_images,
                                                                   const images::reached_image_offsets_t* reached,
                                                                   std::uint64_t memory_budget) {
    image_processing_context_t context{capture.root(), capture.images_directory(), capture.debug_files_directory(),
                                       parse_debug_contexts, bare_metal_capture, progress, {}, reached, {}};
    const auto candidates = filter_image_candidates(list_image_candidates(context.images_directory), image_names);
    const std::size_t concurrent = std::min(resolve_concurrent_images(concurrent_images), candidates.size());
    if (concurrent > 1) {
        return process_candidates_concurrently(context, candidates, concurrent, resolve_memory_budget(memory_budget),
                                               progress, cancellation);
    }
    std::uint64_t index = 0;
    for (const auto& [name, path] : candidates) {
        if (cancellation()) {
            return std::nullopt;
        }
        progress.current = index;
        progress.count = candidates.size();
        report_percent(progress, images_done_percent(progress));
        ++index;
        if (!process_candidate(context, name, path, cancellation)) {
            return std::nullopt;
        }
    }
    return std::move(context.processed);
}

analysis::image_processor_t make_image_processor(reached_offsets_source_t reached_source) {
    return [reached_source](const analysis::capture_directory_t& capture, const std::set<std::string>& image_names, bool parse_debug_contexts,
              bool bare_metal_capture, analysis::image_progress_adapter_t& adapter,
              const std::function<bool()>& cancelled) -> std::optional<analysis::processed_images_t> {
        // Percentages go through the adapter, which completes the monitor
        // once; labels and messages go to the monitor itself.
        class adapter_monitor_t final : public percent_progress_monitor_t {
        public:
            explicit adapter_monitor_t(analysis::image_progress_adapter_t& adapter) : adapter_(adapter) {}
            void set_label(std::string_view label) override { adapter_.monitor().set_label(label); }
            void set_percent(std::uint8_t percent) override { adapter_.images_done(percent, 100); }
            void complete() override { adapter_.images_done(100, 100); }
            void write_message(std::string_view message) override { adapter_.monitor().write_message(message); }

        private:
            analysis::image_progress_adapter_t& adapter_;
        };
        adapter_monitor_t monitor(adapter);
        image_progress_state_t progress{monitor, 0, 0, 0};
        // Read before any image: the database is either complete then or
        // still being written, in which case every function is walked.
        const std::optional<images::reached_image_offsets_t> reached =
            reached_source ? reached_source(capture) : std::nullopt;
        return process_capture_images(capture, image_names, parse_debug_contexts, bare_metal_capture, progress,
                                      cancelled, 0, reached ? &*reached : nullptr);
    };
}

}  // namespace corlith::elfdwarf
