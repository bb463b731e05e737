// The image metadata of the images that a YBRT capture's mappings file
// names through symbols files. The trace holds no code, so every function's
// code is zero bytes in one region without instructions, written sparsely.

#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/images/demangle_symbol.h"
#include "analysis/images/image_metadata.h"
#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/image_metadata_staging.h"
#include "analysis/images/inline_source_stores.h"
#include "core/output_stream.h"
#include "elfdwarf/symbol_table_parser.h"
#include "quarv-engine/util/quote/quote.h"
#include "ybrt/analysis/generate_db.h"
#include "ybrt/analysis/sparse_opcode_writer.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {

namespace fs = std::filesystem;
namespace images = analysis::images;

namespace {

/// One image to write: from the first mapping that named it.
struct image_spec_t {
    // Symbols file of the first mapping with this name; a later file of the same name elsewhere is
    // not read.
    fs::path symbols;
    mapping_type_t type = mapping_type_t::absolute;
    // Subtracted from every symbol address of an absolute image; zero for a relative image, whose
    // addresses are stored as listed.
    std::uint64_t start = 0;
    // Extent in bytes, counted from the first symbol and not from start. A later relative mapping
    // can raise it but not lower it.
    std::uint64_t size = 0;
};

/// The image's name: the symbols file's own name, which must be a name.
std::string image_name_of(const fs::path& symbols) {
    std::string name = symbols.filename().string();
    // The name becomes a directory under the metadata root, so "." or the empty name of "dir/"
    // would mean the root itself and ".." the directory above it.
    if (name.empty() || name == "." || name == "..") {
        throw ybrt_exception_t("Symbols file " + lumetra::util::QuotePathAmpersand(symbols.string()) +
                               " does not end in a file name");
    }
    return name;
}

void make_directory(const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    std::error_code status_error;
    // The error counts only if no directory is there afterwards. The second error code keeps the
    // first failure intact for the message.
    if (error && !fs::is_directory(fs::status(directory, status_error))) {
        throw ybrt_exception_t("Failed to create image metadata directory " +
                               lumetra::util::QuotePathAmpersand(directory.string()) + ": " + error.message());
    }
}

// Fills a staging directory and puts it in place as the last step, so an exception on the way
// leaves no image directory under the final name.
void write_image(const std::string& name, const image_spec_t& spec, const fs::path& root) {
    const elfdwarf::symbol_table_t symbols = elfdwarf::parse_symbol_table_file(spec.symbols);
    // Returns before any directory is made, so an image without symbols leaves no trace; it also
    // makes begin() valid to read below.
    if (symbols.empty()) {
        return;
    }
    const fs::path directory = root / name;
    make_directory(root);
    // An optional, so that the constructor's exception can be translated here while the object
    // lives on past the try block.
    std::optional<images::image_metadata_staging_t> staging;
    try {
        staging.emplace(directory);
    } catch (const fs::filesystem_error& error) {
        throw ybrt_exception_t("Failed to create image metadata directory " +
                               lumetra::util::QuotePathAmpersand(directory.string()) + ": " + error.code().message());
    }
    auto sink = std::make_unique<sparse_opcode_writer_t>(open_output_stream(staging->directory() / "opcodes.bin"),
                                                         name);
    images::image_metadata_header_t header;
    header.container_offset = spec.start;
    header.image_size = spec.size;
    images::image_metadata_writer_t writer(open_output_stream(staging->directory() / "functions.bin"),
                                           std::move(sink), header);
    const std::uint64_t first = symbols.begin()->first;
    for (auto it = symbols.begin(); it != symbols.end(); ++it) {
        const std::uint64_t address = it->first;
        const std::uint64_t from_first = address - first;
        // Ends the image at the first symbol on or past the extent. With an extent of zero this is
        // the first symbol, and only the headers are written.
        if (from_first >= spec.size) {
            break;
        }
        // A function runs to the next symbol or to the extent, whichever is nearer. With extent
        // 0x100 and symbols at 0x1000, 0x1010 and 0x1100, the sizes are 0x10 and 0xF0, and the
        // third symbol is dropped.
        std::uint64_t size = spec.size - from_first;
        if (const auto next = std::next(it); next != symbols.end()) {
            size = std::min(size, next->first - address);
        }
        std::uint64_t stored = address;
        if (spec.type == mapping_type_t::absolute) {
            // Without this check the unsigned subtraction below would wrap round to a huge
            // address.
            if (address < spec.start) {
                throw ybrt_exception_t("address >= spec.start");
            }
            stored = address - spec.start;
        }
        images::image_symbol_t symbol;
        symbol.file_offset = stored;
        symbol.address = stored;
        symbol.size = size;
        symbol.names.name = it->second.name;
        symbol.names.unmangled_name = images::demangle_symbol(it->second.name);
        // The code is passed as a length and not as a buffer, so a huge function needs no memory
        // of its size.
        writer.begin_symbol(symbol, images::zero_code_bytes_t{size});
        writer.begin_region(images::instruction_family_t::unknown, size);
    }
    // The writer is finished and closed before commit(), so that the files are complete when the
    // directory is put in place.
    writer.finish();
    writer.close();
    images::write_inlines_xml({}, staging->directory());
    images::write_sources_xml({}, staging->directory(), spec.symbols, "");
    try {
        staging->commit();
    } catch (const fs::filesystem_error& error) {
        throw ybrt_exception_t("Failed to put the image metadata of " + name + " in place: " + error.what());
    }
}

}  // namespace

// Gathers all images first and writes them afterwards: a bad file name throws before anything is
// written, while a failure in write_image leaves the images before it in place.
void write_ybrt_image_metadata(const std::vector<mapping_context_t>& contexts, const fs::path& image_metadata_root) {
    // In the order the images were first named, so that runs agree.
    std::vector<std::pair<std::string, image_spec_t>> table;
    // Holds positions in the table, which stay valid when the vector grows, as pointers would not.
    std::unordered_map<std::string, std::size_t> index;
    for (const mapping_context_t& context : contexts) {
        for (const memory_mapping_t& mapping : context.mappings) {
            if (!mapping.symbols_file) {
                continue;
            }
            const symbols_file_t& file = *mapping.symbols_file;
            std::string name = image_name_of(file.path);
            // The key is a copy of the name, which leaves the name itself free to be moved into
            // the table.
            const auto [found, added] = index.try_emplace(name, table.size());
            if (added) {
                const bool absolute = file.type == mapping_type_t::absolute;
                table.emplace_back(std::move(name),
                                   image_spec_t{file.path, file.type, absolute ? mapping.start : 0, mapping.size});
            } else if (file.type == mapping_type_t::relative) {
                // Only the extent is taken from a later mapping: 0x100 followed by a relative
                // 0x200 gives 0x200, followed by 0x10 it stays 0x100. Later absolute mappings
                // change nothing.
                image_spec_t& spec = table[found->second].second;
                spec.size = std::max(spec.size, mapping.size);
            }
        }
    }
    for (const auto& [name, spec] : table) {
        write_image(name, spec, image_metadata_root);
    }
}

}  // namespace corlith::ybrt
