/*
 * Produces all output for one report group of a capture: hot functions, call paths, and optionally
 * disassembly and source line listings. The group's values are wrapped in a provider, and from it
 * come the sort column, the function order, the totals and the column filters that the outputs
 * share. Console tables are printed first, then the CSV files are written, and the code listings
 * follow with the same settings bundled in one context. A group without data is logged as a
 * warning and counts as success.
 */
#include "analysis/report/summarise_profile.h"

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/report/console_report.h"
#include "analysis/report/csv_printers.h"
#include "analysis/report/disassembly_output.h"
#include "analysis/report/raw_counter_titles.h"
#include "analysis/report/report_files.h"
#include "core/logging/log.h"

namespace corlith::analysis::report {

// A single cluster does not count as clustered.
bool capture_is_clustered(const db::read::db_metadata_model_t& model) {
    return model.devices().cluster_names.size() > 1;
}

// Returns false just when the source line listing was stopped. Other failures leave as exceptions,
// and a missing group is no failure. The call trees in samples are sorted in place, which is why
// that parameter is not const.
bool summarise_profile(const cancellation_predicate_t& cancelled, percent_progress_monitor_factory_t& factory,
                       const std::filesystem::path& capture_path, const db::read::db_metadata_model_t& model,
                       const samples_report_t& report, samples_data_t& samples, const summary_options_t& options,
                       profiling_report_group_t group, std::ostream& console) {
    const ebs_counter_map_t ebs_counters = ebs_counters_by_key(model.counters());
    const std::string group_name = report_group_name(group, ebs_counters);
    // An empty report is turned away before the STARTING message; a report that merely lacks this
    // group logs STARTING first and then the same warning.
    if (report.is_empty()) {
        CORLITH_LOG(warn) << "No data found for " << group_name;
        return true;
    }
    CORLITH_LOG(debug) << "STARTING " << group_name;
    const std::string capture = capture_name(capture_path);

    const report_profile_metadata_t& metadata = report.profile_metadata();
    const report_group_value_provider_t* report_group = report.find_group_values(group);
    if (report_group == nullptr) {
        CORLITH_LOG(warn) << "No data found for " << group_name;
        return true;
    }
    const group_value_source_t source(*report_group, options.clamp_percentages);
    const row_col_value_provider_t& provider = source.provider();
    const uid_to_symbol_names_wrapper_t names(metadata.symbols);
    // Holds a reference to names, so names has to stay alive as long as symbols is used.
    const symbol_lookup_t symbols = [&names](profile::global_symbol_uid_t uid) { return names(uid); };

    const std::vector<column_properties_t> columns = copy_group_columns(*report_group);
    const std::uint64_t sort_column_index = sort_column(columns);
    const report_table_value_calculator_t calculator(provider, samples);
    // The order is worked out once and used for both the console and the CSV table, so the two
    // list functions alike.
    const std::vector<profile::global_symbol_uid_t> ordered =
        order_hot_functions(samples, calculator, sort_column_index, names);
    const functions_table_t console_table = make_functions_table(ordered, columns, calculator, names);

    const total_self_columns_t total_self =
        decide_total_self_columns(options, group, model.capture_state().backtraces_enabled);
    const bool clustered = capture_is_clustered(model);
    const column_filter_t console_filter = console_column_filter(columns, provider, samples.totals, options);

    const bool csv_output = !options.csv_path.empty();
    // Sorting is needed for the call path outputs alone, so it is skipped when neither console nor
    // CSV is wanted.
    if (options.print_results || csv_output) {
        sort_call_trees(samples.call_path_roots, sort_column_index, names);
    }
    if (options.print_results) {
        print_hot_functions(console, group_name, console_table, console_filter, clustered);
        if (samples.has_call_paths) {
            print_call_paths_console(
                console, console_call_paths_t{group_name, columns, console_filter, total_self.print_totals,
                                              total_self.print_self, clustered, provider, samples.call_path_roots,
                                              samples.totals, symbols});
        }
    }
    if (csv_output) {
        ensure_csv_directory(options.csv_path);
        // Works on a copy, so raw counter titles reach the CSV files while the console and the
        // code listings keep the original columns.
        std::vector<column_properties_t> csv_columns = columns;
        if (group == profiling_report_group_t::metrics && options.include_raw_counter) {
            const auto index = metadata.raw_counters.find(profiling_report_group_t::metrics);
            // Asking for raw counters needs an index for the metrics group. Without one the group
            // fails here, after the CSV directory is ensured but before a file is opened.
            if (index == metadata.raw_counters.end()) {
                throw std::out_of_range("invalid unordered_map<K, T> key");
            }
            describe_raw_counter_columns(csv_columns, index->second, model.counters());
        }
        // The console filter is computed again for the CSV columns and then adjusted for the CSV,
        // as the titles and raw counter columns can differ from the console's.
        const column_filter_t csv_filter = csv_column_filter(
            csv_columns, console_column_filter(csv_columns, provider, samples.totals, options), group, options);
        const functions_table_t csv_table = make_functions_table(ordered, csv_columns, calculator, names);
        {
            output_file_stream_ptr_t file = open_report_file(options.csv_path, functions_file_name(capture, group_name));
            csv_functions_printer_t printer(*file, csv_filter, clustered);
            printer.print(csv_table);
            file->close();
        }
        if (samples.has_call_paths) {
            output_file_stream_ptr_t file = open_report_file(options.csv_path, callpaths_file_name(capture, group_name));
            const call_paths_csv_settings_t settings(*file, csv_filter, clustered, total_self.print_totals,
                                                     total_self.print_self);
            const std::vector<call_tree_group_t> groups = call_tree_groups(samples.call_path_roots);
            print_call_paths_csv(settings, provider, csv_columns, groups, symbols, samples.totals);
            file->close();
        }
    }

    // Much of this context refers to locals of this function, and the lookup captures report by
    // reference, so it must not outlive the call. It carries the console's columns and filter, not
    // the CSV ones.
    const code_listing_context_t listing{
        factory,
        options,
        console,
        metadata.symbols,
        [&report](images::image_instance_uid_t image) { return report.image_function_records(image); },
        samples,
        columns,
        console_filter,
        clustered,
        provider,
        capture,
        group_name,
    };
    if (options.disassemble) {
        write_disassembly_output(listing);
    }
    // Runs last, so a cancelled source listing leaves the tables and the disassembly already
    // written.
    if (options.annotate_source) {
        return summarise_source_lines(listing, cancelled);
    }
    return true;
}

}  // namespace corlith::analysis::report
