/*
 * Checks that a directory holds a perf capture of a supported protocol version, gathers its XML
 * descriptions into one set of properties and passes them to the perf conversion, whose result it
 * returns. The checks go from cheap to costly, and those on the directory, protocol and version
 * answer with a result code. An XML description that exists but cannot be parsed raises
 * codec_exception_t instead, so callers have to expect both.
 */
#include "jubrelformat/capture/generate_db/db_generation_main.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <tinyxml2.h>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/xml/capture_counters_xml.h"
#include "core/xml/events_xml.h"
#include "jubrelformat/capture/capture_xml_properties.h"
#include "jubrelformat/capture/captured_xml.h"
#include "jubrelformat/capture/data_mapping_set/data_mapping_set.h"
#include "jubrelformat/capture/generate_db/perf_protocol.h"
#include "jubrelformat/types/protocol_version.h"
#include "jubrelformat/xml/events_xml_reader.h"

namespace corlith::jubrelformat::capture {

namespace fs = std::filesystem;
using analysis::analysis_result_t;

namespace {

bool regular_file_exists(const fs::path& path) {
    // With an error code, status does not throw; a path that cannot be examined counts as no
    // regular file.
    std::error_code error;
    return fs::is_regular_file(fs::status(path, error));
}

/// Loads a description file as tinyxml2 reads our XML (entities processed,
/// whitespace kept); a load error raises `code` with "<name> could not be
/// parsed. XMLError=<n>".
std::unique_ptr<tinyxml2::XMLDocument> load_description(const fs::path& path, const char* name,
                                                        codec_error_code_t code) {
    auto document = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    // Stands if fopen fails, so an unopenable file is reported through the same exception as a
    // malformed one.
    tinyxml2::XMLError error = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    if (std::FILE* file = std::fopen(path.c_str(), "rb"); file != nullptr) {
        error = document->LoadFile(file);
        // tinyxml2 does not close a FILE it was handed, so it is closed here, before the error is
        // looked at and possibly thrown.
        std::fclose(file);
    }
    if (error != tinyxml2::XML_SUCCESS) {
        throw codec_exception_t(code, std::string(name) + " could not be parsed. XMLError=" +
                                          std::to_string(static_cast<int>(error)));
    }
    return document;
}

}  // namespace

analysis_result_t db_generation_main(const analysis::capture_directory_t& capture, std::string_view edition,
                                     jubrelformat_progress_monitor_t& progress,
                                     const cancellation_predicate_t& cancellation,
                                     const corlith::db::dbgen_feature_flags_t& feature_flags,
                                     std::shared_ptr<const analysis::loaded_kernel_symbols_t>* loaded_kernel_symbols) {
    // Asked before the disk is touched; later requests to cancel are left to the conversion, which
    // gets the same predicate.
    if (cancellation.is_set()) {
        return analysis_result_t::cancelled;
    }
    std::error_code status_error;
    if (!fs::is_directory(fs::status(capture.root(), status_error))) {
        return analysis_result_t::invalid_capture_path;
    }
    const fs::path captured_path = capture.root() / "captured.xml";
    // A directory without captured.xml gets the same answer as a missing directory.
    if (!regular_file_exists(captured_path)) {
        return analysis_result_t::invalid_capture_path;
    }
    const captured_xml_t captured = read_captured_xml(captured_path);
    switch (captured.protocol_type) {
        case capture_protocol_type_t::not_perf:
            return analysis_result_t::unsupported_protocol_type;
        case capture_protocol_type_t::perf:
            break;
        default:
            CORLITH_FAIL("Unexpected capture_protocol_type_t");
    }
    // Tested before the other descriptions are read, so an unsupported capture is turned down even
    // if its events.xml is malformed.
    if (!is_supported_protocol_version(captured.protocol)) {
        return analysis_result_t::unsupported_protocol_version;
    }

    ::corlith::xml::events_xml_t events;
    // The file is optional: without it events stays empty and the conversion goes on. The same
    // holds for counters.xml below.
    if (const fs::path path = capture.root() / "events.xml"; regular_file_exists(path)) {
        const auto document = load_description(path, "events.xml", codec_error_code_t::invalid_events_xml);
        events = ::corlith::xml::read_events_xml(*document);
    }
    ::corlith::xml::capture_counters_t counters;
    if (const fs::path path = capture.root() / "counters.xml"; regular_file_exists(path)) {
        const auto document = load_description(path, "counters.xml", codec_error_code_t::invalid_counters_xml);
        counters = ::corlith::xml::read_capture_counters_xml(*document);
    }
    const capture_xml_properties_t properties = build_capture_xml_properties(captured, std::move(counters), events);
    // Lets go of the parsed events before the conversion, which is given only the properties.
    events = {};

    // A local, so the mapping set lasts for the whole conversion and goes when this function
    // returns or throws.
    data_mapping_set_t data_files(capture.root());
    return perfprotocol::detail::generate_db_perf_protocol(capture, edition, progress, cancellation, properties,
                                                           data_files, feature_flags, {}, loaded_kernel_symbols);
}

}  // namespace corlith::jubrelformat::capture
