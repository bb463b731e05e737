#pragma once

// The services the capture pipeline calls (converters, image and jitdump
// collection, image processing, report generation), as the program installs them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/analysis_options.h"
#include "analysis/db_generation/db_generation_result.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/executors/executor.h"
#include "core/mapped_file.h"
#include "core/types/build_id.h"
#include "db/db_feature_flags.h"
#include "db/read/db_metadata_file.h"

namespace corlith::analysis {

/// The reports of a capture (report output); only named here.
struct generated_reports_t;

/// Finds the images of a capture in the directories given on the command
/// line; made by the image metadata code.
class image_collector_t {
public:
    virtual ~image_collector_t();
    /// Copies the images a capture's processes mapped (path on the target →
    /// the build id the target reported) from the search directories into
    /// `<capture>/images`, with their split debug files in
    /// `<capture>/images/debug-files`; adds the file name of every image it
    /// copied to `copied_names`. True when it copied at least one image.
    virtual bool collect_images(const capture_directory_t& capture,
                                const std::unordered_map<std::string, build_id_t>& requested_images,
                                const cancellation_predicate_t& cancellation,
                                std::unordered_set<std::string>& copied_names) = 0;
    /// As `collect_images` for a capture that is analysed again from scratch
    /// (--clean): an image the search finds replaces the file of its name
    /// that an earlier collection left in the capture, and so does its split
    /// debug file. By default the same as `collect_images`.
    virtual bool recollect_images(const capture_directory_t& capture,
                                  const std::unordered_map<std::string, build_id_t>& requested_images,
                                  const cancellation_predicate_t& cancellation,
                                  std::unordered_set<std::string>& copied_names);
    /// The directories searched, in order; empty by default. A capture
    /// analysed again with other directories collects its images afresh.
    [[nodiscard]] virtual std::vector<std::filesystem::path> searched_directories() const;
};

/// Finds the jitdump files of a capture in the directories given on the
/// command line.
class jitdump_collector_t {
public:
    virtual ~jitdump_collector_t();
    /// Copies the jitdump files and perf maps of the capture's processes into
    /// its jitdumps directory; returns the destination of every file present
    /// there afterwards. `listed_jitdumps` are the paths the capture's own
    /// mappings name. Missing or unreadable files are logged and left out.
    [[nodiscard]] virtual std::set<std::filesystem::path> collect_jitdump_files(
        const std::unordered_set<std::string>& listed_jitdumps, const std::set<std::int32_t>& process_ids,
        const capture_directory_t& capture, const cancellation_predicate_t& cancellation) const = 0;
};

/// The opened analysis database of a capture as report generation reads it.
struct capture_database_view_t {
    /// The mapped data file; whoever needs it after report generation keeps
    /// its own copy (copies share the mapping).
    mapped_file_t data_file;
    corlith::db::db_metadata_tables_t metadata;
    /// The keys of the directories directly below the root directory: the
    /// kinds of data the database holds.
    std::set<std::uint32_t> root_keys;
};

/// Raised when a capture needs a part of the analyser that this build does
/// not contain (for example a report pass of its data).
class capture_service_unavailable_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The converters, image processing and report generation that the capture
/// pipeline calls, handed from the program's entry down to each capture (tests
/// hand their own). Every member a capture reaches must be set.
struct capture_services_t {
    /// Capture directories (kind 1): reads the session parameters of the
    /// capture, then converts it.
    std::function<db_generation_outcome_t(const capture_directory_t&, const analysis_options_t&,
                                          cancellation_predicate_t&, executor_interface_t&, image_collector_t*,
                                          jitdump_collector_t*, const image_processor_t&,
                                          const corlith::db::db_feature_flags_t&)>
        capture_directory_converter;
    /// Bare-metal captures (kind 2).
    std::function<db_generation_outcome_t(const capture_directory_t&, const analysis_options_t&,
                                          cancellation_predicate_t&, executor_interface_t&, image_collector_t*,
                                          const image_processor_t&)>
        bare_metal_converter;
    /// Trace-file captures (kind 3).
    std::function<db_generation_outcome_t(const capture_directory_t&, const analysis_options_t&,
                                          cancellation_predicate_t&, executor_interface_t&)>
        trace_file_converter;
    /// Metadata extraction of the images of kinds 1 and 2, handed to their
    /// converters.
    image_processor_t image_processor;
    /// Report generation; null when it made no reports.
    std::function<std::unique_ptr<generated_reports_t>(const analysis_options_t&, const db_generation_result_t&,
                                                       const capture_database_view_t&, cancellation_predicate_t&,
                                                       executor_interface_t&)>
        report_generator;
    /// Collectors over the search paths of the command line.
    std::function<std::unique_ptr<image_collector_t>(const std::vector<std::filesystem::path>&)>
        image_collector_factory;
    std::function<std::unique_ptr<jitdump_collector_t>(const std::vector<std::filesystem::path>&)>
        jitdump_collector_factory;
};

/// The image collector of the command line's search paths: none when the
/// list is empty, else the one `services` makes (likewise for jitdump files).
[[nodiscard]] std::unique_ptr<image_collector_t> make_image_collector(
    const capture_services_t& services, const std::vector<std::filesystem::path>& search_paths);
[[nodiscard]] std::unique_ptr<jitdump_collector_t> make_jitdump_collector(
    const capture_services_t& services, const std::vector<std::filesystem::path>& search_paths);

}  // namespace corlith::analysis
