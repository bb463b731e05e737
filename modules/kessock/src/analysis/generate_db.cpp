/*
 * Turns a bare-metal capture into an analysis result: a database that fits is kept, otherwise the
 * old one is deleted and a new one written. The images are then processed and the loaded database
 * state, referenced images and processed images are packed into one outcome. With a collector,
 * images are searched for before they are processed; without one, only those in the capture's
 * image directory are used. The steps share one cancellation predicate, which a failed database
 * generation sets. An outcome holds a result object exactly when its code is success; otherwise
 * the pointer is null.
 */
#include "kessock/analysis/generate_db.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "analysis/db/read/capture_state.h"
#include "analysis/db/read/db_metadata_model.h"
#include "core/assertion.h"
#include "core/executors/task_batch.h"
#include "core/logging/log.h"
#include "db/db_feature_flags.h"
#include "elfdwarf/image_processing.h"
#include "kessock/capture/db_generation_main.h"

namespace corlith::kessock::capture_analysis {

namespace fs = std::filesystem;
using corlith::analysis::analysis_result_t;
using corlith::analysis::capture_state_t;
using corlith::analysis::db_generation_outcome_t;
using corlith::analysis::db_generation_result_t;
using corlith::analysis::processed_images_t;

namespace {

using referenced_images_t = std::unordered_map<std::string, build_id_t>;

/// Removes whatever is at the database path; a symbolic link goes as a link.
void remove_database_directory(const corlith::analysis::capture_directory_t& capture) {
    // The status is taken of the link itself, so a dangling link still counts as present and gets
    // removed. Only a definite "not found" returns early. If the status cannot be read, the type
    // is a different one and control goes on to remove_all, which throws when it cannot delete.
    const fs::path& path = capture.database_directory();
    std::error_code status_error;
    if (fs::symlink_status(path, status_error).type() == fs::file_type::not_found) {
        return;
    }
    fs::remove_all(path);
}

// Gathers what the capture refers to, then lets the collector look for it. The names reported in
// `found` are dropped here; callers get the map of referenced images with their build ids.
referenced_images_t search_capture_images(const corlith::analysis::capture_directory_t& capture, cancellation_predicate_t& cancellation,
                                          corlith::analysis::image_collector_t& collector) {
    referenced_images_t needed = corlith::analysis::collect_capture_images(capture);
    std::unordered_set<std::string> found;
    collector.collect_images(capture, needed, cancellation, found);
    return needed;
}

// Shared by the three generation paths so that they process images with the same settings. An
// empty optional from process_images is handed on as it is, and make_result later turns it into an
// empty list.
std::optional<processed_images_t> run_image_processing(const corlith::analysis::image_processor_t& image_processor,
                                                       percent_progress_monitor_factory_t& factory,
                                                       executor_interface_t& executor,
                                                       cancellation_predicate_t& cancellation,
                                                       const corlith::analysis::capture_directory_t& capture,
                                                       const std::set<std::string>& names,
                                                       const corlith::analysis::analysis_options_t& options) {
    // The images are read with their DWARF (lines, inlined subroutines, call
    // frames): that is the options' second flag, which the analyser always
    // sets. A bare-metal capture's images may be freestanding ones.
    constexpr bool bare_metal_capture = true;
    return corlith::analysis::process_images(image_processor, factory, executor, cancellation, capture, names,
                                             options.image_processing_second, bare_metal_capture);
}

// Builds the success outcome, taking over the state and both image collections. Missing image
// processing does not make it a failure: an empty optional gives a result with no processed images
// and still the success code. `images_changed` is true after a fresh generation, while a reused
// database passes what any_image_regenerated found.
db_generation_outcome_t make_result(const corlith::analysis::capture_directory_t& capture, capture_state_t state,
                                    referenced_images_t images, std::optional<processed_images_t> processed,
                                    bool images_changed) {
    return {std::make_unique<db_generation_result_t>(capture, std::move(state), std::move(images),
                                                     std::unordered_set<std::string>{},
                                                     processed ? std::move(*processed) : processed_images_t{},
                                                     std::set<fs::path>{}, images_changed),
            analysis_result_t::success};
}

// True as soon as one image was regenerated. With no processed images, or an empty list, the
// answer is false. The cast gives null for an empty pointer or another image type, and such
// entries are skipped rather than counted as changed.
bool any_image_regenerated(const std::optional<processed_images_t>& processed) {
    if (!processed) return false;
    for (const auto& image : *processed) {
        if (const auto* metadata = dynamic_cast<const elfdwarf::processed_image_t*>(image.get());
            metadata != nullptr && metadata->regenerated) {
            return true;
        }
    }
    return false;
}

// The path that writes no database: `state` was loaded by the caller's reuse check and is passed
// through without being read again. Images are still searched for and processed, since they can
// change while the database stays valid.
db_generation_outcome_t reuse_database(const corlith::analysis::capture_directory_t& capture,
                                       const corlith::analysis::analysis_options_t& options,
                                       cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                       corlith::analysis::image_collector_t* collector,
                                       const corlith::analysis::image_processor_t& image_processor,
                                       capture_state_t state) {
    referenced_images_t images;
    if (collector != nullptr) {
        CORLITH_LOG(debug) << "Collecting images for " << capture.root();
        images = search_capture_images(capture, cancellation, *collector);
    } else {
        images = corlith::analysis::collect_capture_images(capture);
    }
    CORLITH_LOG(debug) << "Processing images for " << capture.root();
    // Listed after the collector has run, so that files it adds to the image directory are
    // included.
    const std::set<std::string> names = list_image_file_names(capture);
    std::optional<processed_images_t> processed =
        run_callable_inline(executor, [&](percent_progress_monitor_factory_t& factory,
                                          executor_interface_t& task_executor) {
            return run_image_processing(image_processor, factory, task_executor, cancellation, capture, names,
                                        options);
        });
    // Must be computed before `processed` is moved into the result below.
    const bool changed = any_image_regenerated(processed);
    CORLITH_LOG(debug) << "Success for " << capture.root();
    return make_result(capture, std::move(state), std::move(images), std::move(processed), changed);
}

// The sequence used with a collector: database, image search, image processing, then state. The
// caller wraps it in a handler that deletes the database on an exception, so only the failure
// reported by a result code is cleaned up here.
db_generation_outcome_t generate_db_then_collect_images(percent_progress_monitor_factory_t& factory,
                                                        executor_interface_t& executor,
                                                        cancellation_predicate_t& cancellation,
                                                        const corlith::analysis::capture_directory_t& capture,
                                                        const corlith::analysis::analysis_options_t& options,
                                                        corlith::analysis::image_collector_t& collector,
                                                        const corlith::analysis::image_processor_t& image_processor) {
    CORLITH_LOG(debug) << "Generating DB for " << capture.root();
    const analysis_result_t generated = process_kessock_capture(factory, executor, cancellation, capture);
    if (generated != analysis_result_t::success) {
        remove_database_directory(capture);
        return {nullptr, generated};
    }
    CORLITH_LOG(debug) << "Collecting images for " << capture.root();
    referenced_images_t images = search_capture_images(capture, cancellation, collector);
    CORLITH_LOG(debug) << "Processing images for " << capture.root();
    // The file names are read at this point, not at the start, so that images the collector has
    // just placed in the directory are processed too.
    std::optional<processed_images_t> processed =
        run_image_processing(image_processor, factory, executor, cancellation, capture, list_image_file_names(capture),
                             options);
    CORLITH_LOG(debug) << "Loading state for " << capture.root();
    // Reads the state back from disk, so the database must be completely written before this line.
    capture_state_t state = corlith::analysis::read_written_capture_state(capture.database_directory());
    CORLITH_LOG(debug) << "Success for " << capture.root();
    return make_result(capture, std::move(state), std::move(images), std::move(processed), true);
}

// The path without a collector. Both steps are tasks on the executor, but the second is created
// only after the first has finished and succeeded. The tasks hold references to locals and
// parameters of this function, so it has to wait for each of them before it returns.
db_generation_outcome_t generate_in_parallel(const corlith::analysis::capture_directory_t& capture,
                                             const corlith::analysis::analysis_options_t& options,
                                             cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                             const corlith::analysis::image_processor_t& image_processor) {
    CORLITH_LOG(debug) << "Generating DB for " << capture.root();
    // With no collector to add files, the list can be taken before the database is generated.
    const std::set<std::string> names = list_image_file_names(capture);
    auto database = executor_interface_t::make_task_and_future(
        executor, [&cancellation, &capture](percent_progress_monitor_factory_t& factory,
                                            executor_interface_t& task_executor) {
            return process_kessock_capture(factory, task_executor, cancellation, capture);
        });
    analysis_result_t generated;
    try {
        generated = database->get_helping(executor);
    } catch (...) {
        // Leave no half-written database behind.
        remove_database_directory(capture);
        throw;
    }
    // A failure code arrives without an exception, so the handler above does not see it and the
    // partial database is removed here as well. For a cancelled or failed run the caller gets a
    // null result and that code, and no image is processed.
    if (generated != analysis_result_t::success) {
        remove_database_directory(capture);
        return {nullptr, generated};
    }
    // The images are extracted once the database is written: the extraction
    // then decodes only the functions its samples and call paths reach
    // (each image on its own core).
    CORLITH_LOG(debug) << "Processing images for " << capture.root();
    auto images = executor_interface_t::make_task_and_future(
        executor, [&image_processor, &cancellation, &capture, &names, &options](
                      percent_progress_monitor_factory_t& factory, executor_interface_t& task_executor) {
            return run_image_processing(image_processor, factory, task_executor, cancellation, capture, names,
                                        options);
        });
    std::optional<processed_images_t> processed = images->get_helping(executor);
    CORLITH_LOG(debug) << "Loading state for " << capture.root();
    capture_state_t state = corlith::analysis::read_written_capture_state(capture.database_directory());
    CORLITH_LOG(debug) << "Success for " << capture.root();
    // The referenced images come straight from the capture, as no collector searched for them. The
    // last argument is true because the database is new, whatever the images did.
    return make_result(capture, std::move(state), corlith::analysis::collect_capture_images(capture),
                       std::move(processed), true);
}

}  // namespace

// Keeps the names and drops the paths. The set sorts them and merges duplicates: two candidates of
// the same name give one entry.
std::set<std::string> list_image_file_names(const corlith::analysis::capture_directory_t& capture) {
    std::set<std::string> names;
    for (const auto& [name, path] : elfdwarf::list_image_candidates(capture.images_directory())) {
        names.insert(name);
    }
    return names;
}

// Writes the database and reports progress under one monitor. The executor parameter is unnamed
// and unused; it keeps the signature in line with the other task functions.
analysis_result_t process_kessock_capture(percent_progress_monitor_factory_t& factory, executor_interface_t&,
                                          cancellation_predicate_t& cancellation, const corlith::analysis::capture_directory_t& capture) {
    percent_progress_monitor_wrapper_t monitor = factory.create_monitor("Process capture");
    analysis_result_t result;
    {
        capture::kessock_percent_progress_t progress(monitor);
        result = capture::kessock_db_generation_main(capture, progress, cancellation);
        CORLITH_LOG(debug) << "DB Generation result = " << result << " for " << capture.root();
        if (result != analysis_result_t::success) {
            // Sets the shared predicate so that other work watching it stops too. A caller that
            // reuses the predicate afterwards finds it already set.
            cancellation.set();
        }
        // Reached for failure codes as well, so progress is finished in both cases. The inner
        // scope ends the progress object, which was built on the monitor, before the monitor
        // itself is completed.
        progress.complete();
    }
    monitor.complete();
    return result;
}

// The entry point, which picks one of three paths: reuse, fresh with a collector, or fresh
// without. A null `collector` is allowed and means that no search for images takes place.
db_generation_outcome_t generate_kessock_db(const corlith::analysis::capture_directory_t& capture,
                                            const corlith::analysis::analysis_options_t& options,
                                            cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                            corlith::analysis::image_collector_t* collector,
                                            const corlith::analysis::image_processor_t& image_processor) {
    const corlith::db::dbgen_feature_flags_t flags(true, true, true, true, true);
    // The check gets the required feature flags and the clean option, and yields the loaded state
    // when the existing database can be kept.
    if (std::optional<capture_state_t> reusable =
            corlith::analysis::find_reusable_database(capture, flags, options.clean)) {
        return reuse_database(capture, options, cancellation, executor, collector, image_processor,
                              std::move(*reusable));
    }
    // Both fresh paths start from an empty place, so nothing of a rejected database mixes with the
    // new one.
    remove_database_directory(capture);
    if (collector != nullptr) {
        try {
            return run_callable_inline(executor, [&](percent_progress_monitor_factory_t& factory,
                                                     executor_interface_t& task_executor) {
                return generate_db_then_collect_images(factory, task_executor, cancellation, capture, options,
                                                       *collector, image_processor);
            });
        } catch (...) {
            // Covers exceptions from every step of the sequence, including image processing after
            // the database was written. The rethrow passes the original exception on to the
            // caller.
            remove_database_directory(capture);
            throw;
        }
    }
    return generate_in_parallel(capture, options, cancellation, executor, image_processor);
}

}  // namespace corlith::kessock::capture_analysis
