/*
 * Turns a capture directory holding a kessock.raw file into an analysis database in the capture's
 * database directory. The main function validates and maps the raw file, indexes its records, then
 * decodes each one in index order and passes it to an event writer that fills index.db and
 * data.db. Only after those two are closed are the XML and text side files built from what the run
 * collected: the counter map, the path pool, the thread map, the warnings and the earliest and
 * latest times. Many objects refer to others, so declaration order matters: the file mapping, the
 * image names and the path pool outlive their users. Invalid captures and cancellation are
 * reported as result codes, other failures as exceptions.
 */
#include "kessock/capture/db_generation_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include <llvm/Object/ELFObjectFile.h>
#include <tinyxml2.h>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/executable_paths_xml.h"
#include "analysis/db/write/metadata/applications_xml.h"
#include "analysis/db/write/metadata/db_counter_metadata_writer.h"
#include "analysis/db/write/metadata/db_device_metadata_writer.h"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.h"
#include "analysis/db/write/metadata/kernel_symbols_xml.h"
#include "analysis/db/write/metadata/state_xml.h"
#include "analysis/model/generic_process_model.h"
#include "core/assertion.h"
#include "core/filesystem_utils.h"
#include "core/logging/log.h"
#include "core/mapped_file.h"
#include "core/output_stream.h"
#include "db/db_feature_flags.h"
#include "elfdwarf/exception.h"
#include "elfdwarf/image_file.h"
#include "elfdwarf/image_processing.h"
#include "jubrelformat/capture/detail/pass_two/capture_summary.h"
#include "kessock/capture/v1/counter_map.h"
#include "kessock/capture/v1/db_writer_event_consumer.h"
#include "kessock/capture/v1/processor.h"
#include "kessock/capture/v1/unique_thread_map.h"
#include "kessock/codec/v1/record_codec.h"

namespace corlith::kessock::capture {

namespace fs = std::filesystem;
namespace write = analysis::db::write;
using analysis::analysis_result_t;

namespace {

// A value-initialised id. Static counters and the single virtual-machine element are filed under
// it, while devices.xml takes its ids from the core details.
constexpr vm_uid_t vm0{};
// The executable bit (SHF_EXECINSTR) of an ELF section's flags. It is one bit among several, so it
// has to be tested with a mask, not with equality.
constexpr std::uint64_t elf_executable_section = 4;

// The error_code overload of status does not throw: a missing or unreadable path simply yields
// false. Symbolic links are followed, so a link to a regular file counts.
bool regular_file_exists(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::status(path, error));
}

// Ownership passes from the opened handle to a shared_ptr. release() also gives up the handle's
// own cleanup, so the deleter has to be named again here.
std::shared_ptr<output_file_stream_t> open_database_file(const fs::path& path) {
    return std::shared_ptr<output_file_stream_t>(open_output_stream(path).release(), file_stream_destroy{});
}

analysis::db_device_metadata_t device_metadata(const std::map<std::uint32_t, std::string>& cluster_names,
                                               const v1::core_details_t& cores) {
    analysis::db_device_metadata_t metadata;
    for (const auto& [id, name] : cluster_names) {
        metadata.cluster_names.emplace(cluster_no_t{id}, name);
    }
    for (const auto& [vm, vm_cores] : cores) {
        // Indexing creates the entry for the virtual machine even if it has no cores.
        auto& cpus = metadata.cpus[vm_uid_t{vm}];
        for (const auto& [core, detail] : vm_cores) {
            analysis::db_cpu_description_t description;
            description.cluster_no = cluster_no_t{detail.cluster_id};
            description.name = detail.cluster_name;
            description.cpuid = detail.cpu_id;
            description.relative_core_id = static_cast<std::uint32_t>(detail.relative_id);
            cpus.emplace(core, std::move(description));
        }
    }
    return metadata;
}

// Walks the same core details as device_metadata, but fills the form used by summary.txt, which
// also carries the affinity.
jubrelformat::capture::summary_core_details_t summary_cores(const v1::core_details_t& cores) {
    jubrelformat::capture::summary_core_details_t result;
    for (const auto& [vm, vm_cores] : cores) {
        auto& out = result[vm];
        for (const auto& [core, detail] : vm_cores) {
            jubrelformat::capture::summary_core_t entry;
            entry.cluster_id = detail.cluster_id;
            entry.affinity = detail.affinity;
            entry.cluster_name = detail.cluster_name;
            entry.cpu_id = detail.cpu_id;
            entry.relative_id = detail.relative_id;
            out.emplace(core, std::move(entry));
        }
    }
    return result;
}

/// The side files, each built, saved and released before the next; state.xml
/// goes last so that its presence marks a complete database.
void write_side_files(const fs::path& directory, const codec::v1::header_data_t& header,
                      const v1::counter_map_t& counters, const write::executable_path_pool_t& paths,
                      const v1::unique_thread_map_t& threads, analysis::images::warning_tracker_t& warnings,
                      std::int64_t earliest, std::int64_t latest) {
    // Computed once and used twice, for devices.xml and for summary.txt, so both files describe
    // the same cores.
    const v1::core_details_t cores = counters.make_cluster_information(0);
    {
        tinyxml2::XMLDocument document;
        write::build_devices_xml(document, device_metadata(build_cluster_name_map(counters.cluster_names), cores));
        write::save_devices_xml(document, directory);
    }
    {
        write::db_counter_metadata_writer_t document;
        for (const auto& [key, record] : counters.counter_records) {
            // A system-wide counter has a single device, number 0. Any other mode gets one per
            // core: with a highest core index of 3, its device numbers run up to 3.
            const std::uint32_t max_device_no =
                record.common.mode == counter_mode_t::system_wide ? 0 : counters.highest_core_index();
            document.add_static_counter(vm0, static_cast<mostek_key_t>(key), record, max_device_no);
        }
        document.save(directory);
    }
    {
        auto document = write::build_executable_paths_xml(build_id_t{});
        for (const auto& [id, record] : paths.records()) {
            write::write_executable_path_element(*document, record, true);
        }
        write::save_executable_paths_xml(*document, directory);
    }
    {
        analysis::generic_process_model_t model;
        threads.fill_applications_metadata(model, 0);
        tinyxml2::XMLDocument document;
        write::build_applications_xml(document, model);
        write::save_applications_xml(document, directory);
    }
    {
        // Saved just as created; nothing from the capture is added to it.
        auto document = write::create_kernel_symbols_xml_document();
        write::save_kernel_symbols_xml(*document, directory);
    }
    {
        xml::warnings_xml_writer_t document;
        add_warning_elements(warnings, document);
        document.write(directory);
    }
    // The times start at -1, and a negative earliest means that no event supplied one. Zero is a
    // real time, so the test must accept it.
    const bool timed = earliest >= 0;
    {
        tinyxml2::XMLDocument document;
        document.InsertFirstChild(document.NewElement("virtual-machines"));
        if (timed) {
            // The element takes absolute database times, for instance 100 and 150, unlike the
            // duration below. The casts to unsigned rely on the check that earliest is not
            // negative.
            write::write_virtual_machine_element(document, vm0, earliest, 0, static_cast<std::uint64_t>(earliest),
                                                 static_cast<std::uint64_t>(latest), std::nullopt, false, 0);
        } else {
            // Zeros are written explicitly because casting -1 to an unsigned 64-bit value would
            // give 18446744073709551615.
            write::write_virtual_machine_element(document, vm0, 0, 0, 0, 0, std::nullopt, false, 0);
        }
        write::save_virtual_machines_xml(document, directory);
    }
    // Times 100 and 150 give 50 nanoseconds. A capture whose events share one instant gives 0, the
    // same as a capture without times.
    const std::int64_t duration = timed ? latest - earliest : 0;
    jubrelformat::capture::write_capture_summary(directory, duration, summary_cores(cores), {}, {}, {});
    // Everything except state.xml is flushed first, followed by the directory that holds the
    // names. Creating state.xml before this point could let it survive a crash that loses another
    // file. A new side file belongs in this list too.
    for (const char* name : {"index.db", "data.db", "devices.xml", "counters.xml", "executable_paths.xml",
                             "applications.xml", "kernel-symbols.xml", "warnings.xml", "virtual-machines.xml",
                             "summary.txt"}) {
        flush_to_disk(directory / name, O_RDONLY);
    }
    flush_to_disk(directory, O_RDONLY | O_DIRECTORY);
    write::write_state_xml(directory, "", header.name, duration, write::time_unit_t::nanoseconds, false, false);
    // The marker itself needs both steps as well: first its contents, then its entry in the
    // directory.
    flush_to_disk(directory / "state.xml", O_RDONLY);
    flush_to_disk(directory, O_RDONLY | O_DIRECTORY);
}

}  // namespace

std::string_view kessock_progress_step_label(kessock_progress_step_t step) noexcept {
    switch (step) {
        case kessock_progress_step_t::indexing: return "Indexing capture";
        case kessock_progress_step_t::database_generation: return "Database generation";
        // Covers the complete step, which has no label, and values outside the enumeration.
        default: return "";
    }
}

// Works in two passes: first every candidate name goes into the set, then the mappings are built
// with views of those names. Elements of a std::set stay where they are on insertion and on a
// move, but a copied result would still have views into the source's set. Names of files that turn
// out not to be images stay in the set.
capture_image_sections_t scan_capture_image_sections(const corlith::analysis::capture_directory_t& capture) {
    capture_image_sections_t result;
    const std::map<std::string, fs::path> candidates = elfdwarf::list_image_candidates(capture.images_directory());
    for (const auto& [name, path] : candidates) {
        result.names.insert(name);
    }
    for (const auto& [name, path] : candidates) {
        // The mapping's image name is a view of the name the set holds.
        const std::string_view held = *result.names.find(name);
        // The try block covers one candidate, so a stray file such as a README costs a warning and
        // the loop goes on with the next.
        try {
            const elfdwarf::mapped_image_file_t image = elfdwarf::open_image_file(path);
            for (const elfdwarf::section_record_t& record : elfdwarf::list_image_sections(image.image)) {
                // ELFSectionRef may only wrap a section of an ELF object, so other object formats
                // are passed over before it is constructed.
                if (!llvm::isa<llvm::object::ELFObjectFileBase>(record.object())) {
                    continue;
                }
                const llvm::object::ELFSectionRef section(record.section);
                // Flags of 6 (allocated and executable) pass, since 6 & 4 is 4; flags of 3
                // (writable and allocated) give 0 and are skipped.
                if ((section.getFlags() & elf_executable_section) == 0) {
                    continue;
                }
                // The entry belongs to task 0. Address, size and offset come straight from the
                // section header, so the address is the one the file was linked for, not where a
                // process loaded it.
                result.mappings.push_back(codec::v1::mmap_entry_t{0, 0, section.getAddress(), section.getSize(),
                                                                  section.getOffset(), held});
            }
        } catch (const std::exception& error) {
            CORLITH_LOG(warn) << "Skipping " << path << " in the images directory: " << error.what();
        }
    }
    return result;
}

std::map<std::uint32_t, std::string> build_cluster_name_map(const std::map<std::uint32_t, std::string>& cluster_names) {
    std::map<std::uint32_t, std::string> result;
    for (const auto& [id, name] : cluster_names) {
        result.emplace(id, name);
    }
    return result;
}

void add_warning_elements(analysis::images::warning_tracker_t& tracker, xml::warnings_xml_writer_t& document) {
    // Held for the whole loop, so that code taking the same mutex cannot change the collection
    // while it is being iterated.
    const std::lock_guard lock(tracker.mutex);
    for (const warning_t& warning : tracker.warnings) {
        document.add_warning_element(warning);
    }
}

// The checks are ordered so that an invalid capture, or a cancellation during indexing, returns
// before anything is created on disk. A cancellation while records are being written returns after
// index.db and data.db were opened, and this function does not remove them.
analysis_result_t kessock_db_generation_main(const corlith::analysis::capture_directory_t& capture, kessock_progress_monitor_t& progress,
                                             const cancellation_predicate_t& cancellation) {
    // Passed only to select the overloads that do not throw; the decisions rest on the returned
    // file type.
    std::error_code status_error;
    const fs::path raw_path = capture.root() / "kessock.raw";
    if (!fs::is_directory(fs::status(capture.root(), status_error)) || !regular_file_exists(raw_path)) {
        return analysis_result_t::invalid_capture_path;
    }
    // Declared before the header and the record buffer so that it is destroyed after them: the
    // span taken from it is only valid while the mapping exists.
    const mapped_file_t mapping = mapped_file_open(raw_path, CORLITH_SOURCE_LOCATION);
    const std::span<const std::uint8_t> file = mapping.contents();
    const std::optional<codec::v1::type_and_version_t> type_and_version = codec::v1::detect_type_and_version(file);
    if (!type_and_version) {
        return analysis_result_t::invalid_capture_path;
    }
    const codec::v1::header_data_t header = codec::v1::decode_header_data(*type_and_version, file);
    std::unique_ptr<recordbuffer::record_buffer_t> buffer = v1::make_record_buffer(
        header.data_store_type, *type_and_version, header.data_store_params, header.file_contents_after_header);
    CORLITH_CHECK(buffer != nullptr);

    analysis::images::warning_tracker_t warnings;
    progress.begin_step(kessock_progress_step_t::indexing, 0, 0);
    const v1::record_index_t index = v1::index_records(cancellation, *buffer, warnings);
    // Indexing returns normally when cancelled, so the index may be incomplete and must not be
    // used before this check.
    if (cancellation.is_set()) {
        return analysis_result_t::cancelled;
    }
    progress.begin_step(kessock_progress_step_t::database_generation, 0, 0);
    // The decoder starts from the timestamp of the first indexed record. Calling front() on an
    // empty vector is undefined, hence the 0 for a capture without records.
    codec::v1::record_decoder_state_t decoder(
        header, v1::make_counter_map(header), index.entries.empty() ? 0 : index.entries.front().timestamp);

    const fs::path& directory = capture.database_directory();
    std::error_code creation;
    // create_directories returns false both for a directory that already exists and for a failure,
    // so the cases are separated below. An existing directory passes through and is reused.
    if (!fs::create_directories(directory, creation)) {
        // Something already at the path must be a directory.
        const fs::file_status existing = fs::status(directory, status_error);
        // Tested before the error code, because a file in the way may set that too and would then
        // surface as an exception instead of this result.
        if (fs::exists(existing) && !fs::is_directory(existing)) {
            return analysis_result_t::failed_to_create_db_directory;
        }
        if (creation) {
            throw fs::filesystem_error("cannot create directory", directory, creation);
        }
    }

    const corlith::db::dbgen_feature_flags_t flags(true, true, true, true, true);
    auto root = v1::kessock_db_root_t::create(flags, open_database_file(directory / "index.db"),
                                              open_database_file(directory / "data.db"), 64);
    // The images are read only when the header has no mappings of its own. The result must stay
    // alive as long as the thread map, whose mappings view the names stored in it.
    const capture_image_sections_t images =
        header.mappings.empty() ? scan_capture_image_sections(capture) : capture_image_sections_t{};
    write::executable_path_pool_t paths;
    v1::unique_thread_map_t threads(header, paths, images.mappings);
    std::int64_t earliest = -1;
    std::int64_t latest = -1;
    {
        // The scope ends the writer's life before the root is closed, also when a cancellation
        // returns from the loop.
        v1::db_writer_event_consumer_t writer(header, decoder.counter_map.counter_records, threads, warnings, root);
        const std::size_t count = index.entries.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (cancellation.is_set()) {
                return analysis_result_t::cancelled;
            }
            // Reports the records finished so far, before the current one: two records give 0/2
            // and 1/2. The end is signalled by the complete step, not by 2/2.
            progress.update_step_progress(i, count);
            // One decoder state is passed to every call, so the entries have to be decoded in
            // index order.
            writer.write(codec::v1::decode_record(decoder, *buffer, index.entries[i]));
        }
        writer.finish();
        // Copied out because the writer is gone by the time the side files need them.
        earliest = writer.earliest_time();
        latest = writer.latest_time();
    }
    // index.db and data.db are complete before any side file is written.
    root->close();
    root.reset();
    write_side_files(directory, header, decoder.counter_map, paths, threads, warnings, earliest, latest);
    // Reached only after state.xml has been written and flushed.
    progress.begin_step(kessock_progress_step_t::complete, 0, 0);
    return analysis_result_t::success;
}

}  // namespace corlith::kessock::capture
