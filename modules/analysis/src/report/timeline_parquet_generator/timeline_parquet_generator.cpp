/*
 * Writes the timeline part of a capture report: parquet files of raw and binned counter series,
 * activity state definitions, the JSON list of the files and the scheduler timeline. The entry
 * point refuses duplicate bin durations, then builds a report object that collects the described
 * series from the metadata and looks up their streams in the database. Its run method queues one
 * executor task per file, then reads the futures in creation order to build the list and drive
 * progress. Tasks hold references to state outside themselves, so the report's destructor waits
 * for those not yet read. Cancellation and failures both end in a false result.
 */
#include "analysis/report/timeline_parquet_generator/timeline_parquet_generator.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "analysis/report/cam_parquet_file_generation.h"
#include "analysis/report/timeline/binned_counter_files.h"
#include "analysis/report/timeline/delta_counter_binner.h"
#include "analysis/report/timeline_parquet_generator/activity_counter_binner.h"
#include "analysis/report/timeline_parquet_generator/raw_activity_files.h"
#include "analysis/report/timeline_parquet_generator/scheduler_timeline.h"
#include "analysis/timeline/json/metadata_writer/metadata_writer.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using parquet_type_t = ::corlith::parquet::column_type_t;

namespace {

// The column order here is the order in which append hands over its values, so the two must change
// together.
std::shared_ptr<const utils::parquet_schema_t> raw_counter_schema() {
    // Writers are constructed inside executor tasks, possibly at the same time. A function-local
    // static is initialized once even then, and later calls share the same schema.
    static const auto schema = std::make_shared<const utils::parquet_schema_t>(utils::parquet_schema_t{
        {"timestamp", parquet_type_t::int64, false},
        {"sequence", parquet_type_t::uint64, false},
        {"device_no", parquet_type_t::uint32, false},
        {"thread", parquet_type_t::uint32, false},
        {"duration", parquet_type_t::int64, false},
        {"value", parquet_type_t::int64, false},
    });
    return schema;
}

}  // namespace

raw_counter_parquet_writer_t::raw_counter_parquet_writer_t(const fs::path& path)
    : file_(path, *raw_counter_schema(), "Failed to close raw counter parquet writer: ") {}

void raw_counter_parquet_writer_t::append(const raw_counter_row_t& row) {
    // Converted before any column takes a value, so that a refused thread
    // leaves the row unstarted.
    const std::uint32_t thread = utils::to_parquet_thread_id(row.thread);
    // Positional: timestamp, sequence, device_no, thread, duration, value, as in
    // raw_counter_schema. Four of the six columns are integers of a width shared with a neighbour,
    // so a swap could compile and go unnoticed.
    file_.row(row.timestamp, row.sequence, row.device_no, thread, row.duration, row.value);
}

void raw_counter_parquet_writer_t::close() { file_.close(); }

namespace {

// Parent id under which usable_stream looks up a counter root by its key.
constexpr std::uint64_t root_directory_id = 0;

/// One described series of a counter root: its key and the class of the
/// description of the first machine of its per-machine map.
struct described_series_t {
    // Signed form of the map key. An unsigned key of 4294967295 is held as -1 here, and
    // usable_stream casts it back to std::uint32_t before the directory lookup.
    std::int32_t key = 0;
    counter_class_t counter_class = counter_class_t::delta;
    /// The description of the series' first machine; it lives in the
    /// metadata model or the metric event map.
    const counter_basic_properties_t* properties = nullptr;
};

// A top-level counter directory with the series described for it. The key serves three purposes:
// the database lookup, the output path and the file record.
struct counter_root_t {
    std::int32_t key = 0;
    // Failure message used when a series directory holds more than one stream.
    const char* vm_check = "";
    /// Ascending series key; series described for no machine are left out.
    std::vector<described_series_t> series;
};

// Flattens a map of series key to per-machine descriptions into a sorted list. Series with no
// machine, or whose first description is null, are dropped, so `properties` is never null in the
// result and later code dereferences it unchecked.
template <typename Map>
std::vector<described_series_t> described_series(const Map& map) {
    // The original key is kept beside the entry just for sorting. After the cast to std::int32_t,
    // an unsigned key of 2147483648 would be negative and sort before 0.
    std::vector<std::pair<typename Map::key_type, described_series_t>> keyed;
    for (const auto& [key, per_vm] : map) {
        if (per_vm.empty()) {
            continue;
        }
        const auto& description = per_vm.begin()->second.descriptor;
        if (description == nullptr) {
            continue;
        }
        const counter_basic_properties_t* properties = nullptr;
        // Description types differ between maps: some nest the basic properties in a `common`
        // member, others are used as the basic properties themselves. The choice is made at
        // compile time for each map type.
        if constexpr (requires { description->common; }) {
            properties = &description->common.basic_properties;
        } else {
            properties = description.get();
        }
        keyed.emplace_back(key, described_series_t{static_cast<std::int32_t>(to_underlying_type(key)),
                                                   properties->counter_class, properties});
    }
    // Ascending in the key's own type (annotation keys are unsigned).
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<described_series_t> series;
    series.reserve(keyed.size());
    for (const auto& entry : keyed) {
        series.push_back(entry.second);
    }
    return series;
}

/// The activity series among `series`.
std::vector<described_series_t> activities_of(std::vector<described_series_t> series) {
    // The list is taken by value, so filtering leaves the caller's own list as it was.
    std::erase_if(series, [](const described_series_t& s) { return s.counter_class != counter_class_t::activity; });
    return series;
}

// Tells whether a series gets a file per positive bin duration. Activities are refused because
// they are binned through their own roots, and classes numbered above `constant` have no binned
// form. count_steps and make_binned_tasks both use this test, which keeps the progress total in
// line with the tasks created.
bool has_binned_file(counter_class_t counter_class) {
    const auto value = static_cast<std::int32_t>(counter_class);
    return value != static_cast<std::int32_t>(counter_class_t::activity) &&
           value <= static_cast<std::int32_t>(counter_class_t::constant);
}

/// Writes the raw file of one series: status 0 once it is closed, 2 when
/// cancellation stopped it (before the file is opened, or inside it: then
/// the file is closed with the rows before; it is not listed).
template <typename Writer, typename MakeRow>
struct raw_series_task_t {
    ::corlith::db::read::db_sorted_stream_reader_t reader;
    fs::path path;
    counter_series_file_record_t file;
    MakeRow make_row;

    // The metadata argument is unused, but tasks of this kind are queued with the same two
    // trailing arguments as the binned ones.
    binned_file_generation_result_t operator()(const db::read::db_metadata_model_t&,
                                               const cancellation_predicate_t& cancellation) {
        // Checked before the writer exists, so a task that starts after cancellation creates no
        // file.
        if (cancellation.is_set()) {
            return {2, std::move(file)};
        }
        Writer writer(path);
        bool cancelled = false;
        // The callback fills `row` and returns true to have it written, or false to end the file.
        writer.close_with_rows([&](auto& row) {
            // The end of the stream is tested before cancellation. If cancellation comes after the
            // last record was handed over, the file is complete and still counts as status 0.
            if (!reader.valid()) {
                return false;
            }
            // Uses the record at the reader's current position, so it has to come before
            // advance().
            row = make_row(reader.entry(), reader.bytes());
            // Returning false here drops the row just made; the file ends with the row before it.
            if (cancellation.is_set()) {
                cancelled = true;
                return false;
            }
            reader.advance();
            return true;
        });
        return {cancelled ? 2 : 0, std::move(file)};
    }
};

// State of one report run. Construction gathers the series, run() queues and collects the tasks,
// and destruction drains what run() left unread after an early return or an exception.
class timeline_report_t {
public:
    timeline_report_t(const capture_directory_t& capture, const db::read::db_metadata_model_t& metadata,
                      const capture_database_view_t& database, percent_progress_monitor_factory_t& factory,
                      executor_interface_t& executor, const cancellation_predicate_t& cancellation)
        : capture_(capture),
          metadata_(metadata),
          db_(database),
          executor_(executor),
          cancellation_(cancellation),
          monitor_(factory.create_monitor("Generate Timeline report")),
          timeline_(utils::timeline_output_directory(capture)),
          metric_events_(timeline::build_counter_series_descriptions(metadata.counters())) {
        monitor_.set_percent(0);
        const auto& counters = metadata.counters();
        // This order is also the order of the files in the JSON list: roots 8, 7 and 16, then 1
        // and 0, first for raw files and then again for each positive bin duration. Activity
        // series are kept in these lists too, and has_binned_file later bars them from binning
        // here.
        roots_ = {
            {8, "mostek counter parquet generation supports only vm0 streams",
             described_series(counters.static_counters)},
            {7, "annotation counter parquet generation supports only vm0 streams",
             described_series(counters.userspace_annotation_counters)},
            {16, "metric counter parquet generation supports only vm0 streams", described_series(metric_events_)},
        };
        activity_roots_ = {
            {1, "mostek activity parquet generation supports only vm0 streams",
             activities_of(described_series(counters.static_counters))},
            {0, "annotation activity parquet generation supports only vm0 streams",
             activities_of(described_series(counters.userspace_annotation_counters))},
        };
    }

    ~timeline_report_t() {
        // Every task refers to the database, the metadata and the metric
        // event map: each one finishes before they go.
        for (; next_ < pending_.size(); ++next_) {
            auto& future = pending_[next_];
            try {
                (void)future->get_helping(executor_);
            } catch (...) {
                // Already failed: the first failure is the one reported.
            }
        }
    }

    // Takes a duration of 0 as a request for raw files, a positive one as a bin width, and ignores
    // negative ones. For {0, 1000, 5000}, raw is true and binned is 2. Returns false when
    // cancelled; other failures leave as exceptions.
    bool run(const std::vector<std::int64_t>& bin_durations) {
        const bool raw = std::find(bin_durations.begin(), bin_durations.end(), 0) != bin_durations.end();
        const auto binned = static_cast<std::uint64_t>(
            std::count_if(bin_durations.begin(), bin_durations.end(), [](std::int64_t d) { return d > 0; }));
        // Must be known before the first step() call, which divides by it.
        total_steps_ = count_steps(raw, binned);

        if (raw) {
            for (const counter_root_t& root : roots_) {
                if (!write_raw_files(root)) {
                    return false;
                }
            }
            for (const counter_root_t& root : activity_roots_) {
                if (!write_raw_activity_files(root)) {
                    return false;
                }
            }
        }
        // Durations are handled in the order requested, not in ascending order.
        for (const std::int64_t bin_duration : bin_durations) {
            if (bin_duration <= 0) {
                continue;
            }
            for (const counter_root_t& root : roots_) {
                if (!make_binned_tasks(root, bin_duration)) {
                    return false;
                }
            }
            for (const counter_root_t& root : activity_roots_) {
                if (!make_binned_activity_tasks(root, bin_duration)) {
                    return false;
                }
            }
        }
        // In creation order; a future counts as read once asked, whatever it
        // gives.
        while (next_ < pending_.size()) {
            // The index moves on before the future is asked. If get_helping throws, the destructor
            // then starts at the next future and does not ask this one twice.
            auto& future = pending_[next_++];
            binned_file_generation_result_t outcome = future->get_helping(executor_);
            // One cancelled task ends the run before the JSON list is written. The tasks still
            // pending are waited for in the destructor.
            if (outcome.status == 2) {
                return false;
            }
            // A status other than 0 or 2 is passed over: its file is not listed and progress does
            // not move.
            if (outcome.status == 0) {
                files_.push_back(std::move(outcome.file));
                step();
            }
        }
        // State definitions do not depend on the bin width, so they are written once per series,
        // and not at all when no raw or binned files were requested.
        if (raw || binned > 0) {
            for (const counter_root_t& root : activity_roots_) {
                if (!write_state_definitions(root)) {
                    return false;
                }
            }
        }
        // Reached even when no duration was usable; the list is then empty, and the scheduler
        // timeline is still generated.
        timeline::write_counter_series_files_json(capture_, files_);
        if (!generate_scheduler_timeline(timeline_, db_, cancellation_)) {
            return false;
        }
        monitor_.complete();
        return true;
    }

private:
    /// The stream of virtual machine 0 of a usable series. With `checked`,
    /// a series directory holding several streams fails the root's check.
    std::optional<std::uint64_t> usable_stream(const counter_root_t& root, const described_series_t& series,
                                               bool checked) const {
        // The lookup goes from root directory to series directory to stream, and gives nullopt as
        // soon as one level is absent. A described series without recorded data is therefore
        // skipped, not treated as an error.
        const std::optional<std::uint64_t> root_id = db_.find_directory(root_directory_id, root.key);
        if (!root_id) {
            return std::nullopt;
        }
        const auto directory_key = static_cast<std::uint32_t>(series.key);
        const auto series_id = db_.find_directory(*root_id, directory_key);
        if (!series_id) {
            return std::nullopt;
        }
        const auto streams = utils::db_child_stream_keys(db_, *series_id);
        // Tested before looking for stream 0, so several streams fail the check even if 0 is among
        // them. A single stream with another key passes the check and is skipped below.
        if (checked && streams.keys->size() > 1) {
            CORLITH_FAIL(root.vm_check);
        }
        if (!streams.keys->contains(0)) {
            return std::nullopt;
        }
        return db_.find_stream(*series_id, 0);
    }

    // Predicts how many files will be produced. With 5 usable counter series, 3 of them binnable,
    // and 2 usable activity series, raw_files is 7 and binnable is 5; raw output plus two bin
    // widths gives 7 + 2 * 5 = 17 steps.
    std::uint64_t count_steps(bool raw, std::uint64_t binned) const {
        std::uint64_t raw_files = 0;
        std::uint64_t binnable = 0;
        for (const counter_root_t& root : roots_) {
            for (const described_series_t& series : root.series) {
                // Unchecked, so counting alone never raises the several-streams failure; that is
                // left to the code that creates the files.
                if (!usable_stream(root, series, false)) {
                    continue;
                }
                ++raw_files;
                if (has_binned_file(series.counter_class)) {
                    ++binnable;
                }
            }
        }
        for (const counter_root_t& root : activity_roots_) {
            for (const described_series_t& series : root.series) {
                if (usable_stream(root, series, false)) {
                    ++raw_files;
                    ++binnable;
                }
            }
        }
        return (raw ? raw_files : 0) + binned * binnable;
    }

    [[nodiscard]] counter_series_file_record_t record(const counter_root_t& root, const described_series_t& series,
                                                      const fs::path& full, std::int64_t bin_duration) const {
        // The listed path is relative to the capture root, whereas the task itself writes to the
        // full path.
        return {root.key, series.key, generic_path_text(full.lexically_relative(capture_.root())), bin_duration};
    }

    /// The raw file of every usable series of `root`, one executor task
    /// each: one row per record, made by `make_row` from the index entry and
    /// the record's bytes. The files are listed in series order as their
    /// tasks are read.
    template <typename Writer, typename MakeRow>
    bool write_raw_series_files(const counter_root_t& root, MakeRow make_row) {
        for (const described_series_t& series : root.series) {
            if (cancellation_.is_set()) {
                return false;
            }
            const std::optional<std::uint64_t> stream = usable_stream(root, series, true);
            if (!stream) {
                continue;
            }
            const fs::path full = timeline_ / counter_series_file_path(root.key, series.key, 0);
            // The task owns its reader, path and file record. The metadata and cancellation flag
            // are passed by reference, and stay valid because the destructor waits for pending
            // tasks.
            pending_.push_back(executor_interface_t::make_task_and_future(
                executor_,
                raw_series_task_t<Writer, MakeRow>{::corlith::db::read::open_sorted_stream_reader(db_, *stream), full,
                                                   record(root, series, full, 0), make_row},
                std::cref(metadata_), std::cref(cancellation_)));
        }
        return true;
    }

    bool write_raw_files(const counter_root_t& root) {
        return write_raw_series_files<raw_counter_parquet_writer_t>(
            root, [](const ::corlith::db::read::l1_index_entry_t& entry, std::span<const std::uint8_t> bytes) {
                const counter_stream_record_t decoded = decode_counter_stream_record(bytes);
                return raw_counter_row_t{entry.timestamp, entry.sequence, decoded.device_no,
                                         decoded.thread,  decoded.duration, decoded.value};
            });
    }

    bool write_raw_activity_files(const counter_root_t& root) {
        return write_raw_series_files<raw_activity_parquet_writer_t>(
            root, [](const ::corlith::db::read::l1_index_entry_t& entry, std::span<const std::uint8_t> bytes) {
                const activity_record_t decoded = decode_activity_record(bytes);
                // The state is set just for records of kind 0. A record of kind 0 with state 5
                // gives 5, while any other kind gives an empty state whatever the decoded value.
                return raw_activity_row_t{
                    entry.timestamp, entry.sequence, decoded.device_no, decoded.thread,
                    decoded.kind == 0 ? std::optional<std::uint32_t>(decoded.state) : std::nullopt};
            });
    }

    // Runs on the calling thread after the futures have been read. It repeats the stream lookup so
    // that definitions are written for the same series that have activity files.
    bool write_state_definitions(const counter_root_t& root) {
        for (const described_series_t& series : root.series) {
            if (cancellation_.is_set()) {
                return false;
            }
            if (!usable_stream(root, series, true)) {
                continue;
            }
            write_activity_state_definitions(timeline_ / activity_state_definitions_path(root.key, series.key),
                                             series.properties->activities);
        }
        return true;
    }

    /// One task per usable series of `root` that `binned` accepts, made by
    /// `make_task` from the series, its reader, full path and file record.
    template <typename Accept, typename MakeTask>
    bool make_tasks(const counter_root_t& root, std::int64_t bin_duration, Accept binned, MakeTask make_task) {
        for (const described_series_t& series : root.series) {
            if (cancellation_.is_set()) {
                return false;
            }
            // Asked before the stream lookup, so a series with no binned form is not put through
            // the several-streams check in this pass.
            if (!binned(series)) {
                continue;
            }
            const std::optional<std::uint64_t> stream = usable_stream(root, series, true);
            if (!stream) {
                continue;
            }
            const fs::path full = timeline_ / counter_series_file_path(root.key, series.key, bin_duration);
            pending_.push_back(executor_interface_t::make_task_and_future(
                executor_,
                make_task(series, ::corlith::db::read::open_sorted_stream_reader(db_, *stream), full,
                          record(root, series, full, bin_duration)),
                std::cref(metadata_), std::cref(cancellation_)));
        }
        return true;
    }

    bool make_binned_tasks(const counter_root_t& root, std::int64_t bin_duration) {
        return make_tasks(
            root, bin_duration, [](const described_series_t& series) { return has_binned_file(series.counter_class); },
            [bin_duration](const described_series_t& series, ::corlith::db::read::db_sorted_stream_reader_t reader,
                           const fs::path& full, counter_series_file_record_t file) {
                return binned_counter_task{std::move(reader), full, bin_duration, series.key, series.counter_class,
                                           std::move(file)};
            });
    }

    // Accepts every series, since the activity roots were already filtered by activities_of. The
    // task keeps a pointer to the series' properties, which live in the metadata model.
    bool make_binned_activity_tasks(const counter_root_t& root, std::int64_t bin_duration) {
        return make_tasks(
            root, bin_duration, [](const described_series_t&) { return true; },
            [bin_duration](const described_series_t& series, ::corlith::db::read::db_sorted_stream_reader_t reader,
                           const fs::path& full, counter_series_file_record_t file) {
                return binned_activity_task{std::move(reader), full, bin_duration, series.properties,
                                            std::move(file)};
            });
    }

    void step() {
        ++steps_;
        if (total_steps_ == 0) {
            return;
        }
        // Rounds down while files are outstanding: with 3 steps, the values are 33, 66 and then
        // 100. Steps beyond the total stay at 100, so the cast to std::uint8_t cannot overflow.
        const std::uint64_t percent = steps_ < total_steps_ ? steps_ * 100 / total_steps_ : 100;
        monitor_.set_percent(static_cast<std::uint8_t>(percent));
    }

    const capture_directory_t& capture_;
    const db::read::db_metadata_model_t& metadata_;
    const cam_database_reader_t db_;
    executor_interface_t& executor_;
    const cancellation_predicate_t& cancellation_;
    percent_progress_monitor_wrapper_t monitor_;
    const fs::path timeline_;
    // Entries of root 16 point into this map, so it is filled before the constructor body builds
    // `roots_` and must not be replaced afterwards.
    const timeline::metric_event_descriptions_t metric_events_;
    std::vector<counter_root_t> roots_;
    /// Roots 1 and 0: the activity series of the same description maps.
    std::vector<counter_root_t> activity_roots_;
    // Filled as futures are read, so the order follows task creation and not which task finished
    // first.
    std::vector<counter_series_file_record_t> files_;
    // Tasks in creation order. Entries before `next_` have been asked for their result; those from
    // `next_` on still have to be waited for.
    std::vector<executor_future_t<binned_file_generation_result_t>> pending_;
    /// The first future not read yet.
    std::size_t next_ = 0;
    std::uint64_t steps_ = 0;
    std::uint64_t total_steps_ = 0;
};

}  // namespace

// Returns true when the whole report was written. Duplicate durations and standard exceptions are
// logged and give false; a cancelled run gives false without a message from here.
bool generate_timeline_report(const capture_directory_t& capture, const db::read::db_metadata_model_t& metadata,
                              const capture_database_view_t& database, const std::vector<std::int64_t>& bin_durations,
                              percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
                              const cancellation_predicate_t& cancellation) {
    // Sorting a copy brings equal durations together for adjacent_find and keeps the requested
    // order for run(). Two equal durations would lead to two tasks writing the same path: {1000,
    // 0, 1000} sorts to {0, 1000, 1000} and is refused.
    std::vector<std::int64_t> sorted = bin_durations;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        CORLITH_LOG(error) << "Duplicate bin duration requested";
        return false;
    }
    try {
        // Declared inside the try block, so when run() throws, the destructor has waited for the
        // remaining tasks before the handler logs the error.
        timeline_report_t report(capture, metadata, database, factory, executor, cancellation);
        return report.run(bin_durations);
    } catch (const std::exception& error) {
        CORLITH_LOG(error) << "Failed to generate binned counter parquet data: " << error.what();
        return false;
    }
}

}  // namespace corlith::analysis::report
