#pragma once
// Fixtures of the kernel mapping tests: images written with the image
// metadata writer and read back with the reader, and kernel symbols written
// as "kernel-symbols.xml" and read back with the database reader.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/db/write/metadata/kernel_symbols_xml.h"
#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/image_metadata_reader.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"

namespace corlith::analysis::images::test {

/// A function of a test image: its names (the first is the name, the others
/// aliases), address and size.
struct test_function_t {
    std::vector<std::string> names;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

/// Writes and reads back the metadata directory `dir` of an image named
/// `image_name` holding `functions` (ascending addresses).
inline std::shared_ptr<const function_record_map_t> make_test_image(const std::filesystem::path& dir,
                                                                    const std::string& image_name,
                                                                    image_instance_uid_t uid,
                                                                    const std::vector<test_function_t>& functions) {
    std::filesystem::create_directories(dir);
    {
        image_metadata_header_t header;
        header.architecture = basic_architecture_t::x86_64;
        header.absolute_addresses = true;
        const auto writer = open_image_metadata_writer(dir / "functions.bin", dir / "opcodes.bin", header);
        std::vector<std::uint8_t> code;
        for (const auto& f : functions) {
            image_symbol_t symbol;
            symbol.file_offset = f.address;
            symbol.address = f.address;
            symbol.size = f.size;
            symbol.names = {f.names.front(), f.names.front()};
            for (std::size_t i = 1; i < f.names.size(); ++i) {
                symbol.aliases.push_back({f.names[i], f.names[i]});
            }
            code.assign(f.size, 0x90);
            writer->begin_symbol(symbol, code);
            writer->begin_region(instruction_family_t::unknown, f.size);
        }
        writer->finish();
        writer->close();
    }
    write_side_files(dir);
    std::atomic<bool> cancel{false};
    warning_tracker_t warnings;
    return read_image_metadata(uid, {dir, image_name, ""}, cancel, warnings);
}

/// Kernel symbols of several machines as the database stores them.
struct test_kernel_symbols_t {
    db_kernel_symbols_metadata_t metadata;
    kernel_module_index_t index;
};

inline std::unique_ptr<test_kernel_symbols_t> make_test_kernel_symbols(
    const std::filesystem::path& db_dir,
    const std::vector<std::pair<vm_uid_t, std::vector<ds::lnx::kallsyms_entry_t>>>& machines) {
    std::filesystem::create_directories(db_dir);
    auto document = db::write::create_kernel_symbols_xml_document();
    for (const auto& [vm, entries] : machines) {
        db::write::write_kernel_symbols_element(*document, vm, entries);
    }
    db::write::save_kernel_symbols_xml(*document, db_dir);
    auto result = std::make_unique<test_kernel_symbols_t>();
    result->metadata = read_kernel_symbols_metadata(db_dir);
    result->index = build_kernel_module_index(result->metadata);
    return result;
}

}  // namespace corlith::analysis::images::test
