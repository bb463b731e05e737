#include "jubrelformat/capture/generate_db/generate_db.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "analysis/db/read/capture_state.h"
#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db/write/process/written_samples.h"
#include "core/assertion.h"
#include "core/executors/task_batch.h"
#include "core/filesystem_utils.h"
#include "core/logging/log.h"
#include "elfdwarf/image_processing.h"
#include "elfdwarf/inflate_ahead.h"
#include "jubrelformat/capture/detail/pass_two/pass_two.h"
#include "jubrelformat/capture/generate_db/db_generation_main.h"
#include "jubrelformat/capture/progress_steps/progress_steps.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace corlith::jubrelformat::capture {

namespace fs = std::filesystem;
using analysis::capture_directory_t;
using analysis::db_generation_result_t;
using analysis::processed_images_t;

namespace {

std::string result_name(analysis_result_t result) {
    std::ostringstream text;
    text << result;
    return text.str();
}

std::optional<processed_images_t> run_image_processing(const analysis::image_processor_t& image_processor,
                                                       percent_progress_monitor_factory_t& factory,
                                                       executor_interface_t& executor,
                                                       cancellation_predicate_t& cancellation,
                                                       const capture_directory_t& capture,
                                                       const analysis_session_parameters_t& parameters,
                                                       const analysis::analysis_options_t& options) {
    // The images of a capture directory are read with their DWARF (lines,
    // inlined subroutines, call frames); a capture directory never comes from
    // a bare-metal target, so no image of it counts as freestanding.
    constexpr bool bare_metal_capture = false;
    return analysis::process_images(image_processor, factory, executor, cancellation, capture, parameters.image_names,
                                    options.image_processing_second, bare_metal_capture);
}

std::set<fs::path> take_jitdump_paths(analysis_session_parameters_t& parameters) {
    return std::exchange(parameters.jitdump_paths, {});
}

}  // namespace

void remove_database_directory(const capture_directory_t& capture) {
    const fs::path& path = capture.database_directory();
    std::error_code status_error;
    const fs::file_status status = fs::symlink_status(path, status_error);
    if (status_error || status.type() == fs::file_type::not_found) {
        return;
    }
    // remove_all takes a symbolic link itself away and never walks through
    // links below the directory.
    if (remove_tree_with_retry(path)) {
        return;
    }
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        CORLITH_LOG(warn) << "Could not remove " << path << ": " << error.message();
    }
}

/// The name the folders that take an earlier database away are made for
/// (".db-removed.<pid>-<random>.tmp", beside the database directory).
constexpr std::string_view removed_database_name = "db-removed";

/// The earlier database of a new conversion, taken away at once and removed
/// while the new one is written: the directory is renamed into a private
/// folder beside it, which a thread of its own then removes with everything
/// in it (links are removed, never followed); the thread is joined when this
/// goes, so the removal ends within the conversion (and its lock on the
/// database). Such a folder of an analyser killed meanwhile goes first.
/// Where the directory cannot be renamed (or is no directory), it is removed
/// there and then, as before.
class database_removal_t {
public:
    explicit database_removal_t(const capture_directory_t& capture) {
        const fs::path& path = capture.database_directory();
        const std::string name = path.filename().string();
        lumetra::util::UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent && !name.empty()) {
            (void)lumetra::util::SweepDeadTempDirsAt(parent.get(), removed_database_name);
            struct stat status {};
            std::string aside;
            if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
                lumetra::util::MakeTempDirAt(parent.get(), removed_database_name, 0700, &aside) == 0) {
                const std::string moved = aside + "/" + name;
                if (::renameat(parent.get(), name.c_str(), parent.get(), moved.c_str()) == 0) {
                    remover_ = std::thread([parent = std::move(parent), aside, path] {
                        if (!lumetra::util::RemoveTempDirAt(parent.get(), aside)) {
                            CORLITH_LOG(warn) << "Could not remove the earlier database of " << path << " from "
                                              << path.parent_path() / aside;
                        }
                    });
                    return;
                }
                (void)lumetra::util::RemoveTempDirAt(parent.get(), aside);
            }
        }
        remove_database_directory(capture);
    }
    database_removal_t(const database_removal_t&) = delete;
    database_removal_t& operator=(const database_removal_t&) = delete;
    ~database_removal_t() {
        if (remover_.joinable()) {
            remover_.join();
        }
    }

private:
    std::thread remover_;
};

void remove_staging_leftovers(const capture_directory_t& capture) {
    detail::remove_dead_staging_directories(capture.database_directory());
    // Those of converters before the writer's process id was in the name.
    std::error_code error;
    fs::directory_iterator it(capture.database_directory(), error);
    if (error) {
        return;
    }
    std::vector<fs::path> leftovers;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        if (it->path().filename().string().rfind(".staging-", 0) == 0) {
            leftovers.push_back(it->path());
        }
    }
    for (const fs::path& leftover : leftovers) {
        if (!remove_tree_with_retry(leftover)) {
            CORLITH_LOG(warn) << "Could not remove " << leftover;
        }
    }
}

namespace {

/// The record of the directories the last collection of a capture searched.
std::filesystem::path searched_directories_record(const capture_directory_t& capture) {
    return capture.debug_files_directory() / analysis::searched_directories_file_name;
}

/// The directories, absolute, one a line.
std::string searched_directories_text(const std::vector<std::filesystem::path>& directories) {
    std::string text;
    for (const std::filesystem::path& directory : directories) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(directory, error);
        text += (error ? directory : absolute).lexically_normal().string() + "\n";
    }
    return text;
}

/// The directories of a record's text (one a line) as a set, each as its
/// text names it: the order and spelling of the directories given are no
/// difference, only which directories they are.
std::set<std::string> searched_directory_set(const std::string& text) {
    std::set<std::string> directories;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        std::error_code error;
        std::filesystem::path path = std::filesystem::absolute(line, error);
        if (error) {
            path = line;
        }
        path = path.lexically_normal();
        // "/a/b/" and "/a/b" are one directory.
        if (path.has_relative_path() && path.filename().empty()) {
            path = path.parent_path();
        }
        directories.insert(path.string());
    }
    return directories;
}

}  // namespace

std::unordered_map<std::string, build_id_t> collect_images(const capture_directory_t& capture,
                                                           const analysis::analysis_options_t& options,
                                                           analysis_session_parameters_t& session_parameters,
                                                           analysis::image_collector_t& image_collector,
                                                           cancellation_predicate_t& cancellation) {
    return collect_images(capture, analysis::collect_capture_images(capture), options, session_parameters,
                          image_collector, cancellation);
}

std::unordered_map<std::string, build_id_t> collect_images(const capture_directory_t& capture,
                                                           std::unordered_map<std::string, build_id_t> needed,
                                                           const analysis::analysis_options_t& options,
                                                           analysis_session_parameters_t& session_parameters,
                                                           analysis::image_collector_t& image_collector,
                                                           cancellation_predicate_t& cancellation) {
    std::unordered_set<std::string> found;
    // A clean analysis collects the images again: what the search finds now
    // replaces what an earlier run copied. Otherwise the images and debug
    // files an earlier run copied stay, and when that run searched other
    // directories the user is told so: what the new ones hold is not used.
    const std::filesystem::path record = searched_directories_record(capture);
    const std::string searched = searched_directories_text(image_collector.searched_directories());
    const bool had_images = !elfdwarf::list_image_candidates(capture.images_directory()).empty();
    // Empty when no search collected the capture's images yet (those it
    // came with are no earlier search's).
    const std::string earlier = elfdwarf::read_searched_directories_record(capture.debug_files_directory());
    if (options.clean) {
        image_collector.recollect_images(capture, needed, cancellation, found);
    } else {
        image_collector.collect_images(capture, needed, cancellation, found);
        if (had_images && !searched.empty() && !earlier.empty()) {
            if (searched_directory_set(earlier) != searched_directory_set(searched)) {
                CORLITH_LOG(warn) << "The images and debug files that an earlier analysis of this capture found "
                                     "in other search directories were reused: the directories given now are not "
                                     "searched for them. Analyse again with --clean to search them.";
            }
        }
    }
    // The record names the directories the images in the capture came from.
    if (!searched.empty() && !cancellation.is_set() && (options.clean || !had_images || earlier.empty())) {
        std::error_code error;
        std::filesystem::create_directories(record.parent_path(), error);
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        out << searched;
        if (!out) {
            CORLITH_LOG(warn) << "Could not record the image search directories in " << record;
        }
    }
    if (!found.empty()) {
        update_session_xml_found_files(capture, found);
        for (const std::string& name : found) {
            session_parameters.image_names.insert(name);
        }
    }
    if (options.all_images || !session_parameters.has_session_xml) {
        for (const auto& [name, path] : elfdwarf::list_image_candidates(capture.images_directory())) {
            session_parameters.image_names.insert(name);
        }
    }
    return needed;
}

analysis_result_t generate_db_with_progress(
    percent_progress_monitor_factory_t& factory, cancellation_predicate_t& cancellation,
    const capture_directory_t& capture, const corlith::db::dbgen_feature_flags_t& feature_flags,
    std::shared_ptr<const analysis::loaded_kernel_symbols_t>* loaded_kernel_symbols) {
    percent_progress_monitor_wrapper_t monitor = factory.create_monitor("Capture processing");
    analysis_result_t result;
    {
        jubrelformat_percent_progress_t progress(monitor);
        result = db_generation_main(capture, "capsift", progress, cancellation, feature_flags, loaded_kernel_symbols);
        CORLITH_LOG(debug) << "DB Generation result = " << result_name(result) << " for " << capture.root();
        if (result != analysis_result_t::success) {
            cancellation.set();
        }
        progress.complete();
    }
    monitor.complete();
    return result;
}

void generate_serially(db_generation_outcome_t& result, percent_progress_monitor_factory_t& factory,
                       executor_interface_t& executor, cancellation_predicate_t& cancellation,
                       const capture_directory_t& capture, const analysis::analysis_options_t& options,
                       analysis_session_parameters_t& session_parameters, analysis::image_collector_t& image_collector,
                       const analysis::image_processor_t& image_processor,
                       const corlith::db::dbgen_feature_flags_t& feature_flags) {
    CORLITH_LOG(debug) << "Generating DB for " << capture.root();
    // The images are extracted after the database: meanwhile the debug
    // sections they will read are inflated on cores the generation leaves.
    std::optional<elfdwarf::sections_inflated_ahead_t> inflated_ahead;
    inflated_ahead.emplace([&capture, directories = image_collector.searched_directories()] {
        return elfdwarf::files_read_by_extraction(capture, directories);
    });
    // The conversion loads the kernel symbols back while it replays: the
    // metadata below is read without reading them again.
    std::shared_ptr<const analysis::loaded_kernel_symbols_t> kernel_symbols;
    const analysis_result_t generated =
        generate_db_with_progress(factory, cancellation, capture, feature_flags, &kernel_symbols);
    if (generated != analysis_result_t::success) {
        remove_database_directory(capture);
        result = {nullptr, generated};
        return;
    }
    CORLITH_LOG(debug) << "Collecting images for " << capture.root();
    std::unordered_map<std::string, build_id_t> needed = analysis::collect_capture_images(
        analysis::db::read::db_metadata_model_t(capture.database_directory(),
                                                analysis::read_written_capture_state(capture.database_directory()),
                                                kernel_symbols));
    needed = collect_images(capture, std::move(needed), options, session_parameters, image_collector, cancellation);
    CORLITH_LOG(debug) << "Processing images for " << capture.root();
    std::optional<processed_images_t> processed =
        run_image_processing(image_processor, factory, executor, cancellation, capture, session_parameters, options);
    inflated_ahead.reset();
    // The samples the conversion kept for the image processing are not
    // needed past it.
    analysis::db::write::discard_written_reached_offsets(capture.data_file());
    CORLITH_LOG(debug) << "Loading state for " << capture.root();
    analysis::capture_state_t state = analysis::read_written_capture_state(capture.database_directory());
    CORLITH_LOG(debug) << "Success for " << capture.root();
    // The database's metadata is read once more, after the images: the
    // jitdump files and the result come from it.
    analysis::db::read::db_metadata_model_t metadata(capture.database_directory(), std::move(state),
                                                     std::move(kernel_symbols));
    std::unordered_set<std::string> jitdump_files = analysis::find_jitdump_files(metadata);
    result = {std::make_unique<db_generation_result_t>(
                  capture, std::move(metadata), std::move(needed), std::move(jitdump_files),
                  processed ? std::move(*processed) : processed_images_t{}, take_jitdump_paths(session_parameters),
                  true),
              analysis_result_t::success};
}

db_generation_outcome_t generate_in_parallel(cancellation_predicate_t& cancellation,
                                             const capture_directory_t& capture,
                                             const analysis::analysis_options_t& options,
                                             analysis_session_parameters_t& session_parameters,
                                             executor_interface_t& executor,
                                             const analysis::image_processor_t& image_processor,
                                             const corlith::db::dbgen_feature_flags_t& feature_flags) {
    CORLITH_LOG(debug) << "Generating DB for " << capture.root();
    // Meanwhile the debug sections the image extraction will read are
    // inflated on cores the generation leaves.
    std::optional<elfdwarf::sections_inflated_ahead_t> inflated_ahead;
    inflated_ahead.emplace([&capture] { return elfdwarf::files_read_by_extraction(capture, {}); });
    // The conversion loads the kernel symbols back while it replays, so that
    // the model below does not read them again.
    std::shared_ptr<const analysis::loaded_kernel_symbols_t> kernel_symbols;
    auto database = executor_interface_t::make_task_and_future(
        executor, [&cancellation, &capture, &feature_flags, &kernel_symbols](
                      percent_progress_monitor_factory_t& factory, executor_interface_t&) {
            return generate_db_with_progress(factory, cancellation, capture, feature_flags, &kernel_symbols);
        });
    const analysis_result_t generated = database->get_helping(executor);
    if (generated != analysis_result_t::success) {
        remove_database_directory(capture);
        return {nullptr, generated};
    }
    // The images are extracted once the database is written: the extraction
    // then decodes only the functions its samples and call paths reach
    // (each image on its own core).
    CORLITH_LOG(debug) << "Processing images for " << capture.root();
    auto images = executor_interface_t::make_task_and_future(
        executor, [&image_processor, &cancellation, &capture, &session_parameters, &options](
                      percent_progress_monitor_factory_t& factory, executor_interface_t& task_executor) {
            return run_image_processing(image_processor, factory, task_executor, cancellation, capture,
                                        session_parameters, options);
        });
    std::optional<processed_images_t> processed = images->get_helping(executor);
    inflated_ahead.reset();
    analysis::db::write::discard_written_reached_offsets(capture.data_file());
    CORLITH_LOG(debug) << "Loading state for " << capture.root();
    analysis::capture_state_t state = analysis::read_written_capture_state(capture.database_directory());
    CORLITH_LOG(debug) << "Success for " << capture.root();
    // The database's metadata is read once: the jitdump files, the images and
    // the result all come from it.
    analysis::db::read::db_metadata_model_t metadata(capture.database_directory(), state, std::move(kernel_symbols));
    std::unordered_set<std::string> jitdump_files = analysis::find_jitdump_files(metadata);
    std::unordered_map<std::string, build_id_t> needed = analysis::collect_capture_images(metadata);
    return {std::make_unique<db_generation_result_t>(capture, std::move(metadata), std::move(needed),
                                                     std::move(jitdump_files),
                                                     processed ? std::move(*processed) : processed_images_t{},
                                                     take_jitdump_paths(session_parameters), true),
            analysis_result_t::success};
}

db_generation_outcome_t load_generated_db(const capture_directory_t& capture,
                                          const analysis::analysis_options_t& options,
                                          analysis_session_parameters_t session_parameters,
                                          cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                          analysis::image_collector_t* image_collector,
                                          const analysis::image_processor_t& image_processor,
                                          analysis::capture_state_t state) {
    // The database's metadata (the kernel's symbol table of a system with
    // all its modules among it) is read once: the jitdump files, the images
    // and the result all come from it. The images' processing below writes
    // only their own metadata.
    analysis::db::read::db_metadata_model_t metadata(capture.database_directory(), std::move(state));
    std::unordered_set<std::string> jitdump_files = analysis::find_jitdump_files(metadata);
    std::unordered_map<std::string, build_id_t> needed = analysis::collect_capture_images(metadata);
    if (image_collector != nullptr) {
        CORLITH_LOG(debug) << "Collecting images for " << capture.root();
        needed = collect_images(capture, std::move(needed), options, session_parameters, *image_collector,
                                cancellation);
    }
    CORLITH_LOG(debug) << "Processing images for " << capture.root();
    std::optional<processed_images_t> processed =
        run_callable_inline(executor, [&](percent_progress_monitor_factory_t& factory,
                                          executor_interface_t& task_executor) {
            return run_image_processing(image_processor, factory, task_executor, cancellation, capture,
                                        session_parameters, options);
        });
    processed_images_t images = processed ? std::move(*processed) : processed_images_t{};
    bool regenerated = false;
    for (const auto& image : images) {
        if (const auto* metadata = dynamic_cast<const elfdwarf::processed_image_t*>(image.get());
            metadata != nullptr && metadata->regenerated) {
            regenerated = true;
        }
    }
    CORLITH_LOG(debug) << "Success for " << capture.root();
    return {std::make_unique<db_generation_result_t>(capture, std::move(metadata), std::move(needed),
                                                     std::move(jitdump_files), std::move(images),
                                                     take_jitdump_paths(session_parameters), regenerated),
            analysis_result_t::success};
}

void collect_jitdumps(const capture_directory_t& capture, executor_interface_t& executor,
                      cancellation_predicate_t& cancellation, db_generation_result_t& result,
                      const analysis::jitdump_collector_t& collector) {
    std::set<fs::path> collected =
        run_callable_inline(executor, [&](percent_progress_monitor_factory_t&, executor_interface_t&) {
            std::set<std::int32_t> process_ids;
            for (const auto& [upid, process] : result.metadata.processes().processes()) {
                process_ids.insert(static_cast<std::int32_t>(process.process_id));
            }
            const std::unordered_set<std::string> listed = analysis::find_jitdump_files(capture);
            return collector.collect_jitdump_files(listed, process_ids, capture, cancellation);
        });
    result.collected_jitdumps = collected;
}

db_generation_outcome_t generate_db(const capture_directory_t& capture, const analysis::analysis_options_t& options,
                                    analysis_session_parameters_t session_parameters,
                                    cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                    analysis::image_collector_t* image_collector,
                                    analysis::jitdump_collector_t* jitdump_collector,
                                    const analysis::image_processor_t& image_processor,
                                    const corlith::db::dbgen_feature_flags_t& feature_flags) {
    if (std::optional<analysis::capture_state_t> reusable =
            analysis::find_reusable_database(capture, feature_flags, options.clean)) {
        CORLITH_LOG(info) << "Database already generated - Skipping";
        remove_staging_leftovers(capture);
        return load_generated_db(capture, options, session_parameters, cancellation, executor, image_collector,
                                 image_processor, std::move(*reusable));
    }
    const database_removal_t earlier_database(capture);
    // What the conversion keeps of its samples for the image processing goes
    // with the conversion, however it ends (the schedules drop it as soon as
    // the images are done).
    struct kept_offsets_dropped_t {
        const fs::path data_file;
        ~kept_offsets_dropped_t() { analysis::db::write::discard_written_reached_offsets(data_file); }
    } const kept_offsets{capture.data_file()};

    db_generation_outcome_t result{nullptr, analysis_result_t::cancelled};
    if (image_collector != nullptr) {
        run_callable_inline(executor, [&](percent_progress_monitor_factory_t& factory,
                                          executor_interface_t& task_executor) {
            generate_serially(result, factory, task_executor, cancellation, capture, options, session_parameters,
                              *image_collector, image_processor, feature_flags);
        });
    } else {
        result = generate_in_parallel(cancellation, capture, options, session_parameters, executor, image_processor,
                                      feature_flags);
    }
    if (jitdump_collector != nullptr && result.second == analysis_result_t::success && result.first != nullptr) {
        CORLITH_LOG(debug) << "Collecting jitdumps for " << capture.root();
        collect_jitdumps(capture, executor, cancellation, *result.first, *jitdump_collector);
    }
    return result;
}

}  // namespace corlith::jubrelformat::capture

namespace corlith::jubrelformat::capture {

db_generation_outcome_t convert_capture_directory(const capture_directory_t& capture,
                                                  const analysis::analysis_options_t& options,
                                                  cancellation_predicate_t& cancellation,
                                                  executor_interface_t& executor,
                                                  analysis::image_collector_t* image_collector,
                                                  analysis::jitdump_collector_t* jitdump_collector,
                                                  const analysis::image_processor_t& image_processor,
                                                  const corlith::db::db_feature_flags_t& feature_flags) {
    corlith::db::dbgen_feature_flags_t wanted;
    if (const auto* given = dynamic_cast<const corlith::db::dbgen_feature_flags_t*>(&feature_flags)) {
        wanted = *given;
    } else {
        wanted = corlith::db::dbgen_feature_flags_t::from_bits(feature_flags.get_flags());
    }
    analysis_session_parameters_t parameters = read_session_parameters(capture, options);
    return generate_db(capture, options, std::move(parameters), cancellation, executor, image_collector,
                       jitdump_collector, image_processor, wanted);
}

}  // namespace corlith::jubrelformat::capture
