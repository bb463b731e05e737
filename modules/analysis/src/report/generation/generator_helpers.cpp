/*
 * Supplies the kind-specific steps that the report generator template calls for the samples, SPE
 * and CAM reports: a pass over the capture database, the loading of a finished report and the
 * making of an empty one. The samples and SPE passes look up their directory below the database
 * root, map the data file and hand both to a postprocessing function with the warnings, images and
 * jitted symbols. The CAM pass goes through a database reader instead and also runs when its
 * directory is absent. Two free functions serve the metadata of jitted code: one picks the
 * directory the jitdump files come from, the other turns the resolver's collected symbols into the
 * pseudo-image's metadata.
 */
#include "analysis/report/generation/generator_helpers.h"
#include "analysis/report/generation/generator_frame.h"

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "analysis/backtrace_postprocess/backtrace_postprocess.h"
#include "analysis/cam/cam_stream_processor.h"
#include "analysis/core/report_staging.h"
#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/images/image_metadata_staging.h"
#include "analysis/images/jitdump_metadata_writer/jitdump_metadata_writer.h"
#include "analysis/report/cam_parquet_file_generation.h"
#include "analysis/report/cam_report.h"
#include "analysis/report/generation/backtrace_report_loader.h"
#include "analysis/report/generation/spe_postprocess.h"
#include "analysis/report/generation/spe_report.h"
#include "core/assertion.h"
#include "core/logging/log.h"
#include "core/progress/progress_monitor.h"
#include "core/xml/warnings_xml.h"
#include "db/read/db_page_file.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;

namespace {

/// The directory id of a child of the capture database's root.
std::optional<corlith::db::db_entry_id_t> find_capture_root_child(const capture_database_view_t& database,
                                                                  std::uint32_t key) {
    // A missing root and a missing child both give nullopt, so the caller decides whether absence
    // is an error; the samples and SPE passes assert on it.
    const auto root = database.metadata.directories.find(corlith::db::db_root_directory_id);
    if (root == database.metadata.directories.end()) {
        return std::nullopt;
    }
    const auto it = root->second.find(key);
    if (it == root->second.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Walks the generations of the process in order and returns the first entry whose index and
// address both match; the same index at another address is no match. The pointer refers into the
// map, so it must not outlive it. An unknown process or entry gives null.
const jitdump::jitted_code_entry_t* find_code_entry(const jitdump::jitted_code_map_t& map,
                                                    const profile::jitted_code_key_t& key) {
    const auto process = map.processes.find(key.pid);
    if (process == map.processes.end()) {
        return nullptr;
    }
    for (const auto& generation : process->second.generations) {
        for (const auto& entry : generation.entries) {
            if (entry.code_index == key.code_index && entry.code_addr == key.code_addr) {
                return &entry;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Prefers the capture's own jitdumps directory and falls back on the parent of the first collected
// file. The fallback dereferences begin(), so collected_jitdumps must hold a path whenever that
// directory is absent.
fs::path jitdump_origin(const db_generation_result_t& result) {
    // With the error code a failed lookup answers false instead of throwing, which leads to the
    // fallback.
    std::error_code error;
    if (fs::is_directory(result.capture.jitdumps_directory(), error)) {
        return result.capture.jitdumps_directory();
    }
    return result.collected_jitdumps.begin()->parent_path();
}

// Joins each symbol record taken from the resolver with the jitdump entry its key names, adds the
// source names, and writes both under a header with the resolver's image hash.
void write_jitted_code_metadata(profile::jitted_resolver_t& resolver, const fs::path& directory,
                                const fs::path& origin) {
    const std::vector<profile::jitted_symbol_record_t> records = resolver.take_symbols();
    std::vector<images::resolved_jit_symbol_t> symbols;
    symbols.reserve(records.size());
    for (const auto& record : records) {
        const jitdump::jitted_code_entry_t* entry = find_code_entry(resolver.code_map().code_map, record.key);
        // A record's key has to be found in the resolver's own code map. An unknown key stops the
        // write here, before any metadata reaches the directory.
        CORLITH_CHECK(entry != nullptr);
        symbols.push_back(
            images::make_resolved_jit_symbol(record.number, record.code_offset, record.code_offset, *entry));
    }
    // The parts of a jitted function that its line table gives to one source
    // file are symbols of the pseudo-image under their source key: the image
    // must name each of them, or the report cannot be loaded.
    images::inlined_subroutines_t sources;
    for (const auto& [key, source] : resolver.source_names().sources) {
        sources.emplace(key, images::inlined_subroutine_record_t{source.name, source.second});
    }
    images::image_metadata_header_t header;
    header.image_hash = resolver.image_hash();
    header.absolute_addresses = true;
    images::write_jitdump_image_metadata(directory, origin, symbols, sources, header);
}

// ---------------------------------------------------------------------------
// Helpers

bool backtrace_report_generation_helper_t::run_pass(report_pass_context_t& context) {
    // An absent directory is a broken precondition, not an empty report: the check ends the pass
    // before the data file is mapped.
    const auto source_directory = find_capture_root_child(context.database, capture_root_key);
    CORLITH_CHECK(source_directory.has_value());
    CORLITH_CHECK(context.jitted_symbols != nullptr);
    // The mapping lives in this scope, so the pages stay readable until postprocessing has
    // returned.
    const corlith::db::read::db_page_mmap_file_t data(context.database.data_file);
    const profile::backtrace_samples_source_t source{context.database.metadata, data, *source_directory};

    // The pointer form of dynamic_cast gives null for another implementation of the image map; the
    // list then stays empty and the pass still runs.
    std::vector<const images::function_record_map_t*> all_images;
    if (const auto* map = dynamic_cast<const images::const_image_map_t*>(context.image_map.get())) {
        all_images = images::images_in_uid_order(*map);
    }
    // The mutable image state is created anew for this pass, so nothing carries over from an
    // earlier one.
    profile::backtrace_postprocess_services_t services{context.warnings, context.image_map,
                                                       std::make_shared<images::image_map_mutable_state_t>(),
                                                       *context.jitted_symbols, all_images};
    // The result goes to the frame unchanged, where false means that the pass did not finish and
    // no report is returned.
    return profile::postprocess_backtrace(context.executor, context.report_directory, context.result.metadata, services,
                                          context.options, context.progress, context.cancellation, source);
}

// Moves the root out of the context, so a context serves for one load.
std::unique_ptr<samples_report_t> backtrace_report_generation_helper_t::load(report_load_context_t& context) {
    return load_backtrace_report(context.result, context.image_map, std::move(context.root), context.cancellation);
}

std::unique_ptr<samples_report_t> backtrace_report_generation_helper_t::empty_report() {
    return std::make_unique<backtrace_report_t>();
}

// Takes the same steps in the same order as the samples pass and fills the same services type; the
// sample source and the postprocessing function differ.
bool spe_report_generation_helper_t::run_pass(report_pass_context_t& context) {
    const auto source_directory = find_capture_root_child(context.database, capture_root_key);
    CORLITH_CHECK(source_directory.has_value());
    CORLITH_CHECK(context.jitted_symbols != nullptr);
    const corlith::db::read::db_page_mmap_file_t data(context.database.data_file);
    const profile::spe_samples_source_t source{context.database.metadata, data, *source_directory};

    std::vector<const images::function_record_map_t*> all_images;
    if (const auto* map = dynamic_cast<const images::const_image_map_t*>(context.image_map.get())) {
        all_images = images::images_in_uid_order(*map);
    }
    profile::backtrace_postprocess_services_t services{context.warnings, context.image_map,
                                                       std::make_shared<images::image_map_mutable_state_t>(),
                                                       *context.jitted_symbols, all_images};
    return profile::postprocess_spe(context.executor, context.report_directory, context.result.metadata, services,
                                    context.options, context.progress, context.cancellation, source);
}

// Consumes the context's root, as the samples loader does.
std::unique_ptr<samples_report_t> spe_report_generation_helper_t::load(report_load_context_t& context) {
    return open_spe_report(context.result, context.image_map, std::move(context.root), context.cancellation);
}

std::unique_ptr<samples_report_t> spe_report_generation_helper_t::empty_report() {
    return std::make_unique<spe_report_t>();
}

bool cam_report_generation_helper_t::run_pass(report_pass_context_t& context) {
    const cam_database_reader_t reader(context.database);
    // Without CAM records there is no CAM directory; the render stages are
    // still read.
    const auto cam_directory = reader.find_directory(corlith::db::db_root_directory_id, capture_root_key);
    // Reads as an implication: if the root keys list CAM data, its directory must exist. A key
    // that is not listed passes with or without a directory.
    CORLITH_CHECK(!context.database.root_keys.contains(capture_root_key) || cam_directory.has_value());
    // Without a directory an empty set of machine ids over the root takes its place, so the stream
    // processing below is called the same way in both cases.
    const auto machines =
        cam_directory ? cam::open_cam_directory(reader, *cam_directory)
                      : cam::vm_uid_key_set<cam_database_reader_t>(reader, std::make_shared<const std::set<vm_uid_t>>(),
                                                                   corlith::db::db_root_directory_id, false);
    // The lambda holds the cancellation by reference and asks it anew at each call, so a stop
    // requested during the pass is seen.
    cam::cam_processor_inputs_t<profile::backtrace_postprocess_step_t> inputs{
        &context.result, context.progress, [&cancellation = context.cancellation] { return cancellation.is_set(); },
        context.warnings, context.result.capture.root()};
    return cam::process_cam_streams(reader, context.report_directory.root(), context.report_directory.id(), machines,
                                    inputs);
}

std::unique_ptr<capture_report_t> cam_report_generation_helper_t::load(report_load_context_t& context) {
    return load_cam_report(context.result, std::move(context.root), context.cancellation);
}

std::unique_ptr<capture_report_t> cam_report_generation_helper_t::empty_report() {
    return std::make_unique<cam_report_t>();
}

// Instantiates the generator for the three kinds here, so other translation units can link against
// it without instantiating it themselves. A new helper needs its own line, or a user that includes
// the frame's header.
template class report_generator_t<sampling_report_generation_helper_t<backtrace_report_generation_helper_t>>;
template class report_generator_t<sampling_report_generation_helper_t<spe_report_generation_helper_t>>;
template class report_generator_t<cam_report_generation_helper_t>;

}  // namespace corlith::analysis::report
