#include "captures/generate_report.h"

#include <system_error>
#include <utility>

#include "captures/capture_database_lock.h"
#include "captures/determine_capture_type.h"
#include "core/logging/log.h"
#include "core/mapped_file.h"
#include "jubrelformat/capture/captured_xml.h"
#include "jubrelformat/types/protocol_version.h"
#include "db/read/db_metadata_file.h"

namespace corlith::analysis {

namespace {

/// A directory that is not a capture of a kind this analyser converts is
/// reported rather than passed over in silence: an empty one, one without a
/// captured.xml, and one whose captured.xml is of another kind.
void report_unconvertible_captured_xml(const capture_directory_t& capture) {
    const std::filesystem::path path = capture.root() / "captured.xml";
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::status(path, error))) {
        std::error_code listing;
        if (std::filesystem::is_empty(capture.root(), listing) && !listing) {
            CORLITH_LOG(error) << "Cannot convert " << capture.root().string() << ": the directory is empty";
        } else {
            CORLITH_LOG(error) << "Cannot convert " << capture.root().string() << ": captured.xml is missing";
        }
        return;
    }
    std::optional<jubrelformat::capture::captured_xml_t> captured;
    try {
        captured = jubrelformat::capture::read_captured_xml(path);
    } catch (const std::exception&) {
    }
    if (!captured || captured->protocol_type != jubrelformat::capture::capture_protocol_type_t::perf) {
        CORLITH_LOG(error) << "Cannot convert " << capture.root().string()
                           << ": captured.xml does not describe a perf capture";
    } else if (!jubrelformat::capture::is_supported_protocol_version(captured->protocol)) {
        CORLITH_LOG(error) << "Cannot convert " << capture.root().string() << ": capture protocol "
                           << std::to_string(captured->protocol) << " is not supported";
    }
}

}  // namespace

namespace {

/// The features a database of a capture of `kind` needs to be reused, as its
/// converter asks: the trace-file and bare-metal converters reuse only a
/// database with every feature.
corlith::db::dbgen_feature_flags_t reuse_features(capture_type_t kind,
                                                  const corlith::db::db_feature_flags_t& wanted) {
    if (kind == capture_type_t::jubrel_capture) {
        return corlith::db::dbgen_feature_flags_t::from_bits(wanted.get_flags());
    }
    return corlith::db::dbgen_feature_flags_t(true, true, true, true, true);
}

/// The lock on the capture for its database step. A run that finds a
/// complete database it can reuse shares the lock with other such runs;
/// every other run (one that converts, or one that removes the database
/// first) holds it alone, and runs that started meanwhile wait for it and
/// then reuse what it wrote. Empty when cancelled while waiting.
std::optional<capture_database_lock_t> lock_for_database(const capture_directory_t& capture, capture_type_t kind,
                                                         const analysis_options_t& options,
                                                         const cancellation_predicate_t& cancelled,
                                                         const corlith::db::db_feature_flags_t& feature_flags) {
    using mode_t = capture_database_lock_t::mode_t;
    if (options.clean) {
        return capture_database_lock_t::take(capture, mode_t::exclusive, cancelled);
    }
    std::optional<capture_database_lock_t> lock = capture_database_lock_t::take(capture, mode_t::shared, cancelled);
    if (!lock) {
        return std::nullopt;
    }
    if (!lock->held() || find_reusable_database(capture, reuse_features(kind, feature_flags), false)) {
        return lock;
    }
    if (!lock->make_exclusive(cancelled)) {
        return std::nullopt;
    }
    return lock;
}

db_generation_outcome_t convert_with_services(const capture_services_t& services, capture_type_t kind,
                                              const capture_directory_t& capture, const analysis_options_t& options,
                                              cancellation_predicate_t& cancelled, executor_interface_t& executor,
                                              image_collector_t* image_collector,
                                              jitdump_collector_t* jitdump_collector,
                                              const corlith::db::db_feature_flags_t& feature_flags) {
    switch (kind) {
        case capture_type_t::ybrt_capture:
            return services.trace_file_converter(capture, options, cancelled, executor);
        case capture_type_t::kessock_capture:
            return services.bare_metal_converter(capture, options, cancelled, executor, image_collector,
                                                 services.image_processor);
        case capture_type_t::jubrel_capture:
            return services.capture_directory_converter(capture, options, cancelled, executor, image_collector,
                                                        jitdump_collector, services.image_processor, feature_flags);
        case capture_type_t::unknown_capture:
            report_unconvertible_captured_xml(capture);
            break;
    }
    // Only converters log their result; a directory of no known kind gives
    // the result after the line above that says why.
    return {nullptr, analysis_result_t::invalid_capture_path};
}

/// The database step under the capture's lock, which `lock` keeps for the
/// caller (a directory of no known kind is not locked).
db_generation_outcome_t generate_locked(const capture_services_t& services, const capture_directory_t& capture,
                                        const analysis_options_t& options, cancellation_predicate_t& cancelled,
                                        executor_interface_t& executor, image_collector_t* image_collector,
                                        jitdump_collector_t* jitdump_collector,
                                        const corlith::db::db_feature_flags_t& feature_flags,
                                        std::optional<capture_database_lock_t>& lock) {
    const capture_type_t kind = determine_capture_type(capture.root());
    if (kind != capture_type_t::unknown_capture) {
        lock = lock_for_database(capture, kind, options, cancelled, feature_flags);
        if (!lock) {
            return {nullptr, analysis_result_t::cancelled};
        }
    }
    return convert_with_services(services, kind, capture, options, cancelled, executor, image_collector,
                                 jitdump_collector, feature_flags);
}

}  // namespace

db_generation_outcome_t generate_capture_database(const capture_services_t& services,
                                                  const capture_directory_t& capture,
                                                  const analysis_options_t& options,
                                                  cancellation_predicate_t& cancelled, executor_interface_t& executor,
                                                  image_collector_t* image_collector,
                                                  jitdump_collector_t* jitdump_collector,
                                                  const corlith::db::db_feature_flags_t& feature_flags) {
    std::optional<capture_database_lock_t> lock;
    return generate_locked(services, capture, options, cancelled, executor, image_collector, jitdump_collector,
                           feature_flags, lock);
}

std::optional<report_object_t> generate_capture_report(const capture_services_t& services,
                                                       std::filesystem::path capture_path,
                                                       const analysis_options_t& options,
                                                       cancellation_predicate_t& cancelled,
                                                       executor_interface_t& executor,
                                                       image_collector_t* image_collector,
                                                       jitdump_collector_t* jitdump_collector,
                                                       const corlith::db::db_feature_flags_t& feature_flags) {
    std::error_code error;
    if (!std::filesystem::is_directory(capture_path, error)) {
        return std::nullopt;
    }
    const capture_directory_t capture(std::move(capture_path));
    // The lock is kept while the database is mapped, the reports are made
    // from it and the report object lives: no other analysis removes or
    // rewrites the database meanwhile.
    std::optional<capture_database_lock_t> lock;
    db_generation_outcome_t outcome = generate_locked(services, capture, options, cancelled, executor,
                                                      image_collector, jitdump_collector, feature_flags, lock);
    if (outcome.first == nullptr) {
        return std::nullopt;
    }

    capture_database_view_t view;
    view.data_file = mapped_file_open(capture.data_file(), CORLITH_SOURCE_LOCATION);
    view.data_file.prefetch();
    {
        const mapped_file_t index = mapped_file_open(capture.index_file(), CORLITH_SOURCE_LOCATION);
        index.prefetch();
        view.metadata = corlith::db::db_metadata_file_open(feature_flags, index.contents());
    }
    if (const auto root = view.metadata.directories.find(corlith::db::db_root_directory_id);
        root != view.metadata.directories.end()) {
        for (const auto& [key, id] : root->second) {
            view.root_keys.insert(static_cast<std::uint32_t>(key));
        }
    }

    std::unique_ptr<generated_reports_t> reports =
        services.report_generator(options, *outcome.first, view, cancelled, executor);
    if (reports == nullptr) {
        return std::nullopt;
    }
    return report_object_t(std::move(outcome.first), std::move(reports), std::move(lock));
}

}  // namespace corlith::analysis
