/*
 * Turns a loaded report and the command options into log lines, output files and console text.
 * run_capture_output_sequence first logs dependencies and warnings, then walks the backtrace
 * groups and after them the SPE groups, loading, summarising and optionally exporting one group at
 * a time. The helpers above it translate the options once into the structures that the filter, the
 * loader and the summary take, and all groups share the results. A summary that reports itself
 * incomplete does not stop the walk: the flag is kept and becomes an exception only after
 * everything else has been written.
 */
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/report/engine_export.h"
#include "analysis/report/image_list.h"
#include "analysis/report/report_columns.h"
#include "analysis/report/report_files.h"
#include "analysis/report/sample_load_options.h"
#include "analysis/report/summarise_profile.h"
#include "core/logging/log.h"
#include "utils/capsift_main.h"

namespace corlith {

namespace {

using analysis::report::profiling_report_group_t;

// The path is copied even when it is empty; the caller reads an empty path as "no output
// directory".
analysis::report::summary_options_t make_summary_options(const options_t& options) {
    analysis::report::summary_options_t summary;
    summary.csv_path = options.csv_path;
    summary.print_results = options.print_results;
    summary.disassemble = options.disassemble;
    summary.annotate_source = options.annotate_source;
    summary.all_columns = options.all_columns;
    summary.include_empty_columns = options.include_empty_columns;
    summary.include_raw_counter = options.include_raw_counter;
    summary.output_total_columns = options.output_total_columns;
    summary.output_self_columns = options.output_self_columns;
    summary.clamp_percentages = options.clamp_percentages;
    summary.analyze_all_symbols = options.vavuziz_all_symbols;
    return summary;
}

// Name filters cross over as expression text, so flags given when a regex was compiled do not
// travel with it. Each pid and tid keeps its inverted flag, while the unique ids and core ids are
// plain sets of values.
analysis::report::filter_request_t make_filter_request(const options_t& options) {
    analysis::report::filter_request_t request;
    for (const boost::regex& pattern : options.pid_name_filters) {
        request.process_name_patterns.push_back(pattern.str());
    }
    for (const boost::regex& pattern : options.tid_name_filters) {
        request.thread_name_patterns.push_back(pattern.str());
    }
    for (const boost::regex& pattern : options.core_name_filters) {
        request.core_name_patterns.push_back(pattern.str());
    }
    for (const auto& [pid, inverted] : options.pid_filters) {
        request.pids.emplace(static_cast<std::uint32_t>(pid), inverted);
    }
    for (const auto& [tid, inverted] : options.tid_filters) {
        request.tids.emplace(static_cast<std::uint32_t>(tid), inverted);
    }
    request.unique_process_ids.insert(options.upid_filters.begin(), options.upid_filters.end());
    request.unique_thread_ids.insert(options.utid_filters.begin(), options.utid_filters.end());
    request.core_ids.insert(options.core_filters.begin(), options.core_filters.end());
    // Without a range, from and to keep their defaults, so a reader has to look at
    // time_range_given first.
    request.time_range_given = options.has_between;
    if (options.has_between) {
        request.from = options.between_from;
        request.to = options.between_to;
    }
    request.include_child_processes = options.include_child_processes;
    return request;
}

// Regroups the cores by cluster number: cores 0 and 1 in cluster 0 and core 4 in cluster 1 give
// {0: [0, 1], 1: [4]}. A cluster entry comes into being with its first core, so no list is empty.
// The outer key of the device map is not carried over.
analysis::report::capture_cpu_topology_t make_topology(const analysis::db::read::db_metadata_model_t& model) {
    analysis::report::capture_cpu_topology_t topology;
    for (const auto& [vm, cpus] : model.devices().cpus) {
        for (const auto& [number, cpu] : cpus) {
            topology.clusters[static_cast<std::uint64_t>(cpu.cluster_no)].push_back(
                analysis::report::capture_core_t{number, cpu.name});
        }
    }
    return topology;
}

analysis::sample_load_options_t make_load_options(const options_t& options,
                                                  const analysis::db::read::db_metadata_model_t& model) {
    analysis::sample_load_options_t load;
    load.filter = analysis::report::make_time_and_thread_filter(model.processes(), make_topology(model),
                                                                make_filter_request(options));
    load.group_by_core = options.grouping.core;
    load.group_by_process = options.grouping.process;
    load.group_by_thread = options.grouping.thread;
    load.metric_nesting_threshold = options.metric_nesting_threshold;
    load.use_inlines = options.use_inlines;
    // Either output needs the instructions, so one of the two options is enough to keep them.
    load.keep_instruction_data = options.disassemble || options.annotate_source;
    load.filter_callpaths = options.filter_callpaths;
    // An explicit choice wins, even an explicit false on a capture in application mode; the
    // capture's mode decides only when the option was left unset.
    load.filter_kernel_addresses =
        options.filter_kernel_addresses.value_or(model.capture_state().application_mode);
    load.top_down = options.top_down;
    return load;
}

// Collects the names in an ordered map first, so the log comes out in name order whatever order
// the result holds them in.
void list_dependencies(const analysis::db_generation_result_t& result) {
    std::map<std::string, build_id_t> dependencies;
    for (const auto& [name, build_id] : result.referenced_images) {
        dependencies.emplace(name, build_id);
    }
    // emplace does not overwrite, so a path that is already listed as an image keeps its build id
    // and is logged once.
    for (const std::string& path : result.jitdump_paths) {
        dependencies.emplace(path, build_id_t{});
    }
    for (const auto& [name, build_id] : dependencies) {
        if (build_id.empty()) {
            CORLITH_LOG(info) << "Capture depends on " << name;
        } else {
            CORLITH_LOG(info) << "Capture depends on " << name << " [" << build_id.to_hex_string() << "]";
        }
    }
}

/// The call tree and the two call-path files of one backtrace group.
void export_group(const analysis::samples_report_t& report, analysis::samples_data_t& samples,
                  profiling_report_group_t group, const options_t& options) {
    // Without call paths none of the three files is written, not even an empty one.
    if (!samples.has_call_paths) {
        return;
    }
    const analysis::report::report_group_value_provider_t* values = report.find_group_values(group);
    if (values == nullptr) {
        return;
    }
    const analysis::report::group_value_source_t source(*values, options.clamp_percentages);
    const std::vector<analysis::report::column_properties_t> columns = analysis::report::copy_group_columns(*values);
    const analysis::report::uid_to_symbol_names_wrapper_t names(report.profile_metadata().symbols);
    // Sorts the caller's trees in place, and has to come before the write so that the files follow
    // the sort column. The columns used here are the ones handed to the writer.
    analysis::report::sort_call_trees(samples.call_path_roots, analysis::report::sort_column(columns), names);
    // The directory must exist by now; run_capture_output_sequence creates it before it loads the
    // first group.
    analysis::report::write_group_engine_export(
        options.csv_path / analysis::report::call_tree_file_name(group),
        options.csv_path / analysis::report::callpath_self_file_name(group),
        options.csv_path / analysis::report::callpath_total_file_name(group), source.provider(), columns,
        samples.totals, samples.call_path_roots);
}

}  // namespace

// Missing reports and groups that cannot be loaded only cause warnings, and the sequence goes on.
// A std::runtime_error at the end means that at least one summary returned false; the output
// produced up to then stays in place.
void run_capture_output_sequence(analysis::report_object_t& report, const options_t& options,
                                 percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
                                 cancellation_predicate_t& cancelled, std::ostream& console) {
    const analysis::db_generation_result_t& result = report.db_generation_result();
    const analysis::db::read::db_metadata_model_t& model = result.metadata;
    const std::filesystem::path& capture_root = result.capture.root();

    if (options.list_images) {
        list_dependencies(result);
    }
    if (options.images_list_path.has_value()) {
        CORLITH_LOG(info) << "Writing images list to " << options.images_list_path->string();
        // Works on copies, because the map is moved into the writer while the report must keep its
        // own.
        analysis::report::image_list_map_t images(result.referenced_images.begin(), result.referenced_images.end());
        const std::vector<std::string> jitdumps(result.jitdump_paths.begin(), result.jitdump_paths.end());
        analysis::report::write_image_list(*options.images_list_path, std::move(images), jitdumps);
    }
    const std::set<warning_t> warnings = report.warnings();
    if (!warnings.empty()) {
        CORLITH_LOG(warn) << "The report contains the following warnings: ";
        for (const warning_t& warning : warnings) {
            // Rendered into a string first, so that each warning becomes one log record.
            std::ostringstream text;
            print_warning(text, warning);
            CORLITH_LOG(warn) << "\t" << text.str();
        }
    }

    const analysis::sample_load_options_t load_options = make_load_options(options, model);
    const analysis::report::summary_options_t summary = make_summary_options(options);
    const bool has_output_directory = !options.csv_path.empty();
    if (has_output_directory) {
        analysis::report::ensure_csv_directory(options.csv_path);
    }
    // The export files belong in the output directory; without one there is
    // nowhere to put them.
    const bool engine_export = options.quarv_export && has_output_directory;
    // Logged once here rather than for each group; the summaries still run and can print to the
    // console.
    if (options.quarv_export && !has_output_directory) {
        CORLITH_LOG(warn) << "Skipping the engine export: no output directory";
    }

    const analysis::generated_reports_t& generated = report.generated_reports();
    bool complete = true;
    if (options.backtrace && options.report && generated.backtrace) {
        const analysis::samples_report_t& backtrace = *generated.backtrace;
        for (const profiling_report_group_t group : backtrace.group_list()) {
            // A fresh pointer for each group frees the samples at the end of the iteration, so the
            // loop holds one group at a time. A pointer that is still null after the load means
            // there was nothing to show.
            std::unique_ptr<analysis::samples_data_t> samples;
            report.load_backtrace_samples(static_cast<std::uint32_t>(group), executor, factory, cancelled,
                                          load_options, samples);
            if (samples) {
                // The call must stay to the left of &&. With the flag first, one incomplete group
                // would short-circuit the expression and later groups would get no summary.
                complete = analysis::report::summarise_profile(cancelled, factory, capture_root, model, backtrace,
                                                               *samples, summary, group, console) &&
                           complete;
                // Comes after the summary because the export reorders the call trees of these
                // samples. It also runs when the summary was incomplete.
                if (engine_export) {
                    export_group(backtrace, *samples, group, options);
                }
            } else {
                CORLITH_LOG(warn) << "No samples could be loaded for "
                                  << analysis::report::report_group_name(
                                         group, analysis::report::ebs_counters_by_key(model.counters()));
            }
        }
        // The symbols belong to the whole report, so they are written once after the loop, even if
        // no group could be loaded.
        if (engine_export) {
            if (backtrace.is_empty()) {
                CORLITH_LOG(warn) << "Skipping symbols.json export because backtrace report is empty";
            } else {
                analysis::report::write_symbols_json(options.csv_path / "symbols.json",
                                                     backtrace.profile_metadata().symbols);
            }
        }
    } else if (options.backtrace) {
        // Reached when reporting is switched off or no backtrace report exists. A report that
        // exists but has no groups takes the branch above instead.
        CORLITH_LOG(warn) << "Backtrace report empty";
    }

    if (options.spe) {
        // With --no-report there is no SPE report to walk either.
        if (!options.report || !generated.spe || generated.spe->is_empty()) {
            CORLITH_LOG(warn) << "SPE report empty";
        } else {
            const analysis::samples_report_t& spe = *generated.spe;
            for (const profiling_report_group_t group : spe.group_list()) {
                std::unique_ptr<analysis::samples_data_t> samples;
                report.load_spe_samples(static_cast<std::uint32_t>(group), executor, factory, cancelled,
                                        load_options, samples);
                if (samples) {
                    // Same operand order as for the backtrace groups, for the same reason.
                    complete = analysis::report::summarise_profile(cancelled, factory, capture_root, model, spe,
                                                                   *samples, summary, group, console) &&
                               complete;
                } else {
                    CORLITH_LOG(warn) << "No samples could be loaded for "
                                      << analysis::report::report_group_name(
                                             group, analysis::report::ebs_counters_by_key(model.counters()));
                }
                // Stands outside the check on the samples, so the symbols are written even when
                // the group did not load. The group list is a set, so this matches at most once.
                if (group == profiling_report_group_t::spe && engine_export) {
                    analysis::report::write_symbols_json(options.csv_path / "symbols-spe.json",
                                                         spe.profile_metadata().symbols);
                }
            }
        }
    }
    // Thrown last so that one incomplete group does not cost the output of the others.
    if (!complete) {
        throw std::runtime_error("The source line output of the capture is incomplete");
    }
}

}  // namespace corlith
