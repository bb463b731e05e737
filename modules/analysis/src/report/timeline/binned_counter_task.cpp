/*
 * Writes one Parquet file of binned values for each usable counter series and bin duration, with
 * the binnings run as tasks on an executor. The generator joins the counter descriptions to the
 * series directories of the database, opens the stream of machine 0 and submits a task, which
 * picks the binner by counter class. Results come back as a status: 0 for a finished file, 1 for a
 * class without a binning, 2 for a binning that stopped early. The tasks borrow the metadata, the
 * cancellation predicate and the database, so each submitted future is awaited before the
 * generator returns or throws.
 */
#include "analysis/report/timeline/binned_counter_task.h"

#include <exception>
#include <functional>
#include <map>
#include <optional>

#include "analysis/capture_services.h"
#include "analysis/report/cam_parquet_file_generation.h"
#include "analysis/report/timeline/absolute_counter_processor.h"
#include "analysis/report/timeline/binned_counter_files.h"
#include "analysis/report/timeline/delta_counter_binner.h"
#include "analysis/utils/arrow_helpers.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;

namespace {

// Throws std::out_of_range when the metadata has no machine 0. Delta and incident series do not
// come here, so they can be binned without one.
std::int64_t vm0_duration(const db::read::db_metadata_model_t& metadata) {
    return static_cast<std::int64_t>(metadata.virtual_machines().at(vm_uid_t{0}).duration);
}

}  // namespace

// The reader is consumed from its current position, so each call needs a freshly opened one. An
// exception from a binner passes through to the caller.
std::int32_t bin_counter_series(::corlith::db::read::db_sorted_stream_reader_t& reader, std::int32_t series_key,
                                counter_class_t counter_class, const fs::path& path, std::int64_t bin_duration,
                                const db::read::db_metadata_model_t& metadata,
                                const cancellation_predicate_t& cancellation) {
    bool complete = false;
    switch (counter_class) {
        case counter_class_t::delta:
            complete = bin_delta_counter_series(reader, path, bin_duration, cancellation);
            break;
        case counter_class_t::incident:
            complete = bin_incident_counter_series(reader, series_key, path, bin_duration, cancellation);
            break;
        // A level holds until it changes, so the last one has to be carried to the end of the
        // capture. With a duration of 1000 and bins of 100, a level set at 120 gives a last row
        // [100, 1100): time 1000 itself lies in bin 10.
        case counter_class_t::absolute:
            complete = bin_absolute_counter_series(reader, series_key, path, bin_duration, cancellation,
                                                   vm0_duration(metadata));
            break;
        // A constant's row starts at 0 wherever its record lies and ends at the duration rounded
        // up to whole bins, so the duration is needed here too.
        case counter_class_t::constant:
            complete = bin_constant_counter_series(reader, series_key, path, bin_duration, cancellation,
                                                   vm0_duration(metadata));
            break;
        // Activity and unknown class values end here before `path` is touched, so neither a file
        // nor its directory is created.
        default:
            return 1;
    }
    // With status 2 a readable file may already stand at `path`; the status is what tells the
    // caller not to list it.
    return complete ? 0 : 2;
}

binned_file_generation_result_t binned_counter_task::operator()(const db::read::db_metadata_model_t& metadata,
                                                                const cancellation_predicate_t& cancellation) {
    const std::int32_t status =
        bin_counter_series(reader, series_key, counter_class, path, bin_duration, metadata, cancellation);
    // The record is moved out whatever the status, so a task object can deliver it once. The
    // caller decides by the status whether to use it.
    return {status, std::move(file)};
}

namespace {

constexpr std::uint64_t root_directory_id = 0;

// One kind of counter: `key` is both its directory below the root and the key type in the output
// path, and `vm_check` is the message raised when one of its series has more than one stream.
struct counter_root_t {
    std::int32_t key;
    const char* vm_check;
    /// Series key -> counter class of its description on its first machine.
    std::map<std::int32_t, counter_class_t> series;
};

// Reduces the descriptions, which are kept per machine, to one class per series. A series without
// machines, or whose first description is null, is left out and so gets no file.
template <typename Map>
std::map<std::int32_t, counter_class_t> classes_of(const Map& map) {
    std::map<std::int32_t, counter_class_t> classes;
    for (const auto& [key, per_vm] : map) {
        if (per_vm.empty()) {
            continue;
        }
        const auto& description = per_vm.begin()->second.descriptor;
        if (description == nullptr) {
            continue;
        }
        // Tells the two description shapes apart at compile time, so one template serves both
        // maps: static counters keep their properties under `common`, annotations hold the class
        // directly.
        if constexpr (requires { description->common; }) {
            classes.emplace(static_cast<std::int32_t>(key), description->common.basic_properties.counter_class);
        } else {
            classes.emplace(static_cast<std::int32_t>(key), description->counter_class);
        }
    }
    return classes;
}

}  // namespace

// Returns true when the series loop ran to its end and no task reported status 2. `files` may be
// null; otherwise finished files are appended in order of submission: by duration, then key type 8
// before 7, then ascending series key. When this throws, records of tasks that succeeded may
// already have been appended.
bool generate_binned_counter_files(executor_interface_t& executor, const cancellation_predicate_t& cancellation,
                                   const db_generation_result_t& result, const capture_database_view_t& database,
                                   const std::vector<std::int64_t>& bin_durations,
                                   std::vector<counter_series_file_record_t>* files) {
    const auto& counters = result.metadata.counters();
    const std::vector<counter_root_t> roots{
        {8, "mostek counter parquet generation supports only vm0 streams", classes_of(counters.static_counters)},
        {7, "annotation counter parquet generation supports only vm0 streams",
         classes_of(counters.userspace_annotation_counters)},
    };
    const cam_database_reader_t db(database);
    const fs::path timeline = utils::timeline_output_directory(result.capture);

    std::vector<executor_future_t<binned_file_generation_result_t>> pending;
    bool visited = true;
    std::exception_ptr first_error;
    try {
        for (const std::int64_t bin_duration : bin_durations) {
            // A duration of zero or less is passed over without an error, so a list of nothing
            // else yields no files and the result true.
            if (bin_duration <= 0) {
                continue;
            }
            for (const auto& root : roots) {
                // A database without this kind of counter has no such directory, which is not an
                // error.
                const std::optional<std::uint64_t> root_id = db.find_directory(root_directory_id, root.key);
                if (!root_id) {
                    continue;
                }
                const auto series_keys = utils::db_child_directory_keys(db, *root_id);
                for (const auto& [series_key, counter_class] : root.series) {
                    // Tested before each series, so a cancellation stops further submissions; the
                    // tasks already submitted are still awaited below.
                    if (cancellation.is_set()) {
                        visited = false;
                        break;
                    }
                    const auto series_directory = static_cast<std::uint32_t>(series_key);
                    // A description may exist for a series that has no data in this database.
                    if (!series_keys.keys->contains(series_directory)) {
                        continue;
                    }
                    const auto class_value = static_cast<std::int32_t>(counter_class);
                    // The class is compared as a number because the metadata may carry a value
                    // beyond the known ones; a 9 is skipped just like activity.
                    if (class_value == static_cast<std::int32_t>(counter_class_t::activity) ||
                        class_value > static_cast<std::int32_t>(counter_class_t::constant)) {
                        continue;
                    }
                    // The key was found among the children of this directory, which is why the
                    // result is dereferenced without a test.
                    const std::uint64_t series_id = *db.find_directory(*root_id, series_directory);
                    const auto streams = utils::db_child_stream_keys(db, series_id);
                    // Checked ahead of the test for machine 0, so streams {0, 1} fail the report
                    // while {1} alone is skipped. The error is caught below, after which the tasks
                    // submitted so far are still collected.
                    if (streams.keys->size() > 1) {
                        CORLITH_FAIL(root.vm_check);
                    }
                    if (streams.keys->empty() || *streams.keys->begin() != 0) {
                        continue;
                    }
                    const std::uint64_t stream_id = *db.find_stream(series_id, 0);
                    const fs::path relative = counter_series_file_path(root.key, series_key, bin_duration);
                    const fs::path full = timeline / relative;
                    // The recorded path is relative to the capture's root, whereas `relative`
                    // starts at the timeline directory; the task itself writes to the full path.
                    counter_series_file_record_t record{
                        root.key, series_key,
                        generic_path_text(full.lexically_relative(result.capture.root())), bin_duration};
                    // The task owns its reader, path and record, but the metadata and the
                    // predicate are passed by reference and must outlive it.
                    pending.push_back(executor_interface_t::make_task_and_future(
                        executor,
                        binned_counter_task{::corlith::db::read::open_sorted_stream_reader(db, stream_id), full, bin_duration,
                                            series_key, counter_class, std::move(record)},
                        std::cref(result.metadata), std::cref(cancellation)));
                }
                if (!visited) {
                    break;
                }
            }
            if (!visited) {
                break;
            }
        }
    } catch (...) {
        // Kept instead of thrown, since leaving now would end the lifetime of objects that running
        // tasks still use.
        first_error = std::current_exception();
    }

    // Every task refers to the database and the metadata: all are read
    // before this returns, and the first failure is raised after that.
    bool complete = visited;
    for (auto& future : pending) {
        try {
            binned_file_generation_result_t outcome = future->get_helping(executor);
            // Status 2 makes the result false but does not end the loop, because the remaining
            // futures must be read too.
            if (outcome.status == 2) {
                complete = false;
            } else if (outcome.status == 0 && files != nullptr) {
                files->push_back(std::move(outcome.file));
            }
        } catch (...) {
            // An error from the submission loop takes precedence, then that of the earliest
            // submitted task; later ones are dropped.
            if (!first_error) {
                first_error = std::current_exception();
            }
        }
    }
    // A failure outranks a cancellation: the exception is raised even when `complete` is already
    // false.
    if (first_error) {
        std::rethrow_exception(first_error);
    }
    return complete;
}

}  // namespace corlith::analysis::report
