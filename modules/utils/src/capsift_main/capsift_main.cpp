#include "utils/capsift_main.h"

#include <iostream>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/backtrace_postprocess/collect_reached_offsets.h"
#include "analysis/capture_services.h"
#include "analysis/core/generate_reports/generate_reports.h"
#include "analysis/images/jitdump_collector.h"
#include "analysis/locator/search_path_image_locator.h"
#include "core/logging/console_log.h"
#include "core/logging/log.h"
#include "core/version.h"
#include "data-source/nerida/pipe_error_log.h"
#include "elfdwarf/image_processing.h"
#include "jubrelformat/capture/generate_db/generate_db.h"
#include "kessock/analysis/generate_db.h"
#include "ybrt/analysis/generate_db.h"

namespace corlith {

namespace {

/// The user's locale as the global one, numbers excepted (see
/// `analyser_locale`); the classic locale when the user's cannot be made.
/// Installing a named locale also sets the C library's locale, so printf-style
/// formatting and number parsing keep the classic form too.
void install_user_locale() {
    try {
        std::locale::global(analyser_locale(std::locale("")));
    } catch (const std::runtime_error&) {
        std::locale::global(std::locale::classic());
    }
}

/// Whether the run's reports need every function of every image, not only
/// those the samples reach: the engine export of all symbols writes each
/// function's and inlined subroutine's source lines, sampled or not.
bool reports_need_every_function(const options_t& options) {
    return options.report && options.quarv_export && options.vavuziz_all_symbols;
}

/// What this program analyses captures with: every converter, the image
/// processing, report generation and the search-path collectors.
analysis::capture_services_t program_capture_services(const options_t& options) {
    analysis::capture_services_t services;
    // Conversion of capture directories described by captured.xml.
    services.capture_directory_converter = jubrelformat::capture::convert_capture_directory;
    // Conversion of bare-metal captures (kessock.raw).
    services.bare_metal_converter = kessock::capture_analysis::generate_kessock_db;
    // Conversion of trace-file captures (ybrt-trace.xml).
    services.trace_file_converter = ybrt::generate_ybrt_db;
    // Image metadata extraction of the capture's ELF images: the functions
    // the samples reach, or all of them when a report lists every symbol.
    services.image_processor =
        reports_need_every_function(options)
            ? elfdwarf::make_image_processor()
            : elfdwarf::make_image_processor(analysis::profile::collect_reached_image_offsets);
    // Report generation: builds or reuses the capture's reports and opens them.
    services.report_generator = [](const analysis::analysis_options_t& options,
                                   const analysis::db_generation_result_t& result,
                                   const analysis::capture_database_view_t& database,
                                   cancellation_predicate_t& cancellation, executor_interface_t& executor) {
        return analysis::generate_reports(options, result, database, cancellation, executor);
    };
    // The collectors of --search-images and --search-jitdumps.
    services.image_collector_factory = analysis::images::search_path_image_locator_factory();
    services.jitdump_collector_factory = analysis::images::jitdump_collector_factory();
    return services;
}

}  // namespace

std::locale analyser_locale(const std::locale& user) {
    return std::locale(user, std::locale::classic(), std::locale::numeric);
}

void write_banner(std::ostream& out) {
    out << "Corlith Capture Vavuzizr " << version_text() << '\n'
        << "Analyses capture directories into databases and profile reports." << '\n'
        << '\n';
}

int capsift_main(int argc, const char* const* argv) {
    if (argv == nullptr || argc < 1) {
        std::cerr << "Could not get command line!" << std::endl;
        return 1;
    }
    // The arguments arrive as UTF-8 bytes on this platform; argument 0 is the
    // program path and is not parsed.
    const std::vector<std::string> arguments(argv, argv + argc);
    std::vector<const char*> argument_pointers;
    argument_pointers.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        argument_pointers.push_back(argument.c_str());
    }

    register_disassembly_targets();
    install_user_locale();
    write_banner(std::cout);

    logging::console_log_sink_t sink(false);
    const logging::scoped_log_sink_t installed(&sink);
    // The Nerida pipe library's error lines go to the log (standard error):
    // standard output carries the reports.
    ds::nerida::route_pipe_errors_to_log();

    options_t options;
    try {
        if (!parse_arguments(argument_pointers.data() + 1, argument_pointers.size() - 1, options)) {
            return 1;
        }
    } catch (const argument_parse_error_t& error) {
        CORLITH_LOG(error) << "Invalid argument: " << error.what();
        return 1;
    }
    if (options.capture_paths.empty()) {
        CORLITH_LOG(error) << "You must provide one or more JUBREL directory paths.";
        return 1;
    }
    return run_capture_loop(program_capture_services(options), options);
}

}  // namespace corlith
