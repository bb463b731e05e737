/*
 * Writes the input to a file in a fresh temporary directory, runs the ELF and DWARF extractor over
 * it, then decodes the metadata the extractor wrote, so writer and reader are tested against each
 * other. The extractor leaves functions.bin and opcodes.bin on disk, while inline names and source
 * files stay in its own tables and are passed to the decoder separately. Codec errors, ELF errors
 * and failed assertions become outcomes. The logic_error of the closing check is not caught, so it
 * reaches the caller.
 */
#include "fuzz/dwarf_extraction_input.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_reader.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/filesystem_utils.h"
#include "core/progress/percent_progress_monitor.h"
#include "elfdwarf/detail/elf_dwarf_metadata_extractor.h"
#include "elfdwarf/disassembly_targets.h"
#include "elfdwarf/exception.h"
#include "elfdwarf/image_file.h"
#include "elfdwarf/image_progress.h"

namespace corlith::fuzz {
namespace {

namespace fs = std::filesystem;

class quiet_monitor_t final : public percent_progress_monitor_t {
public:
    void set_label(std::string_view) override {}
    void set_percent(std::uint8_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
};

// A file that cannot be opened gives an empty vector, because the begin iterator then equals the
// end iterator at once.
std::vector<std::uint8_t> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

input_outcome_t process_dwarf_extraction_input(std::span<const std::uint8_t> data) {
    // Runs for each input, so registration has to tolerate being repeated within one process.
    register_disassembly_targets();
    // The image is a file, as the analyser reads it: its split units and
    // package are looked for beside it.
    const temporary_directory_t sandbox = create_temporary_directory("dwarf-fuzz-%%%%-%%%%-%%%%-%%%%");
    const fs::path image_path = sandbox.path() / "program";
    const fs::path metadata_dir = sandbox.path() / "metadata";
    {
        // The enclosing block destroys the stream, and so flushes and closes the file, before the
        // path is opened as an image.
        std::ofstream out(image_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out) {
            // Thrown outside the try block below, so a failing disk is not counted as an outcome
            // of the input.
            throw std::runtime_error("cannot write the fuzz input");
        }
    }
    try {
        elfdwarf::mapped_image_file_t image = elfdwarf::open_image_file(image_path);
        // Read before the image is moved into the extractor; the check at the end still needs it.
        const std::uint64_t image_size = image.image.data.size();
        elfdwarf::detail::elf_dwarf_metadata_extractor_t extractor(std::move(image.image), std::nullopt, true, false);
        // One worker: the fuzzer's process runs one input at a time.
        extractor.worker_count = 1;
        quiet_monitor_t monitor;
        elfdwarf::image_progress_state_t state{monitor, 0, 1, 0};
        elfdwarf::image_progress_t progress(state);
        analysis::images::warning_tracker_t warnings;
        std::shared_ptr<analysis::images::image_metadata_writer_t> writer;
        extractor.run(warnings, progress, [] { return false; }, {metadata_dir, &writer});
        // The extractor sets this pointer through the address passed to run. Finishing and closing
        // come before the two files are read back.
        writer->finish();
        writer->close();
        const std::vector<std::uint8_t> functions = read_all(metadata_dir / "functions.bin");
        const std::vector<std::uint8_t> opcodes = read_all(metadata_dir / "opcodes.bin");
        analysis::images::inlined_subroutines_t inlines;
        // The extractor maps names to uids and the decoder wants uids to names, so both tables are
        // turned round here.
        for (const auto& [name, uid] : extractor.inline_names) {
            inlines[uid] = {name, name};
        }
        analysis::images::source_files_t sources;
        for (const auto& [file, uid] : extractor.sources) {
            sources[uid] = {file, 0};
        }
        const std::atomic<bool> cancel{false};
        const auto map = analysis::images::decode_image_metadata(
            analysis::images::image_instance_uid_t::first_free_uid, {metadata_dir, "program", ""}, functions,
            opcodes, inlines, sources, cancel);
        for (const analysis::images::function_record_t& record : map->symbols()) {
            // Only the start is compared, and records of size 0 are exempt. In an image of 100
            // bytes an offset of 100 passes and 101 throws.
            if (record.size != 0 && record.file_offset > image_size) {
                throw std::logic_error("a function starts past the end of its image: " + record.name);
            }
        }
        return input_outcome_t::accepted;
    } catch (const elfdwarf::exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
}

}  // namespace corlith::fuzz
