/*
 * Builds the analysis database of a capture from the indexes and state that pass one left behind.
 * The indexed frames are replayed in time order through protocol-specific processors, whose events
 * go through a queue into index.db and data.db; the descriptive XML files and the text summary are
 * then written from the state the replay filled. Everything is written into a private staging
 * directory first and renamed into the database directory at the end, with state.xml last. A
 * cancelled or failed replay therefore leaves an existing database as it was. Kernel symbols are
 * written on a separate thread during the replay, and sample offsets are gathered on another after
 * it.
 */
#include "jubrelformat/capture/detail/pass_two/pass_two.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <tinyxml2.h>

#include "analysis/db/executable_paths_xml.h"
#include "analysis/db/write/metadata/db_device_metadata_writer.h"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.h"
#include "analysis/db/write/metadata/kernel_symbols_xml.h"
#include "analysis/db/write/metadata/state_xml.h"
#include "analysis/db/write/process/written_samples.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/filesystem_utils.h"
#include "core/logging/log.h"
#include "core/output_stream.h"
#include "core/types/counters.h"
#include "core/xml/warnings_xml.h"
#include "core/xml/xml_file.h"
#include "db/write/db_lock_strategy.h"
#include "db/write/db_structure_base.h"
#include "jubrelformat/capture/capture_helpers.h"
#include "jubrelformat/capture/detail/pass_two/capture_summary.h"
#include "jubrelformat/capture/detail/pass_two/cpufreq_counter_series_mapper.h"
#include "jubrelformat/capture/detail/pass_two/vm_pass_two_state.h"
#include "jubrelformat/db/db_writer_event_consumer.h"
#include "jubrelformat/estate_annotate/estate_annotate.h"
#include "jubrelformat/estate_perfetto/perfetto_conversion.h"
#include "jubrelformat/external/estate_gpulayers_timeline.h"
#include "jubrelformat/external/estate_nerida_v1.h"
#include "jubrelformat/external/estate_vntr_uds_data.h"
#include "jubrelformat/pass_one/external_frame_index_builder/external_frame_index_builder.h"
#include "jubrelformat/pass_two/atrace_counter_key_mapper.h"
#include "jubrelformat/pass_two/counters_xml/pass_two_counters_xml.h"
#include "jubrelformat/pass_two/kernel_tracepoint_processor/kernel_trace_estates.h"
#include "jubrelformat/pass_two/kernel_tracepoint_processor/kernel_tracepoint_processor.h"
#include "jubrelformat/pass_two/linux_task_state_tracker/linux_task_state_tracker.h"
#include "jubrelformat/pass_two/perf_ring_buffer_data_frame_parser/perf_ring_buffer_data_frame_parser.h"
#include "jubrelformat/pass_two/process_model_builder/generic_process_model_builder.h"
#include "jubrelformat/pass_two/record_consumer/record_consumer.h"
#include "jubrelformat/pass_two/spe_data_processor/spe_data_processor.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace corlith::jubrelformat::capture::detail {

namespace fs = std::filesystem;
using analysis::analysis_result_t;

namespace {

using root_t = pass_two::capture_db_root_t;

// Category and severity given to the warnings in the properties, which carry just a title and a
// message.
constexpr std::uint32_t other_warning_category = 20;
constexpr std::uint32_t other_warning_severity = 1;

// Reads errno itself, so it has to follow the failed call directly, before other work can change
// the value.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

/// The name the staging directories are made for (".staging.<pid>-<random>.tmp").
constexpr std::string_view staging_name = "staging";

/// A private directory below "db" that the database is written into; what
/// was not committed goes with it. The staging directories that converters
/// killed mid-write left there go first: the writer's process id in the
/// name tells them from those of conversions still running.
class staging_directory_t {
public:
    // Acquires in steps: sweep leftovers, create the directory with access for its owner alone,
    // open it, then mark it as flushed at commit. The work is done relative to database_fd, so a
    // database directory that is renamed or replaced meanwhile does not redirect it.
    staging_directory_t(const fs::path& database_directory, int database_fd) {
        (void)lumetra::util::SweepDeadTempDirsAt(database_fd, staging_name);
        std::string name;
        // The error comes back as the return value here, not through errno.
        if (const int error = lumetra::util::MakeTempDirAt(database_fd, staging_name, 0700, &name); error != 0) {
            throw fs::filesystem_error("Failed to create staging directory", database_directory,
                                       std::error_code(error, std::generic_category()));
        }
        path_ = database_directory / name;
        // O_PATH is enough because the descriptor serves as a base for renameat, not for reading
        // the directory. O_NOFOLLOW refuses a symbolic link put in the place of the directory just
        // made.
        fd_.reset(::openat(database_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd_) {
            // errno is saved before the removal, which makes system calls of its own. The removal
            // has to be done by hand because the destructor does not run for an object whose
            // constructor throws.
            const int error = errno;
            (void)remove_tree_with_retry(path_);
            throw fs::filesystem_error("Failed to open staging directory", path_,
                                       std::error_code(error, std::generic_category()));
        }
        // The commit flushes every file it takes from here.
        flushed_at_commit_.emplace(fd_.get());
    }
    // Two copies would both remove the same directory, the first of them while the other was still
    // in use.
    staging_directory_t(const staging_directory_t&) = delete;
    staging_directory_t& operator=(const staging_directory_t&) = delete;
    ~staging_directory_t() {
        // Unmarked while the folder still holds its inode.
        flushed_at_commit_.reset();
        // A destructor must not throw, so a directory that cannot be removed is only logged. After
        // a complete commit it holds no database files any more, as they have been renamed away.
        if (!remove_tree_with_retry(path_)) {
            CORLITH_LOG(warn) << "Could not remove " << path_;
        }
    }
    [[nodiscard]] const fs::path& path() const noexcept { return path_; }
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    fs::path path_;
    // Declared before flushed_at_commit_, which is built from this descriptor, so that the
    // descriptor is still open when the mark is taken off.
    lumetra::util::UniqueFd fd_;
    std::optional<flushed_at_commit_folder_t> flushed_at_commit_;
};

// Moves ownership from the unique pointer to a shared one. The deleter is named because a
// shared_ptr made from a raw pointer would otherwise use plain delete.
std::shared_ptr<output_file_stream_t> open_database_file(const fs::path& path) {
    return std::shared_ptr<output_file_stream_t>(open_output_stream(path).release(), file_stream_destroy{});
}

analysis::db_device_metadata_t device_metadata(const capture_xml_properties_t& properties,
                                               const per_cpu_cluster_table_t& table) {
    analysis::db_device_metadata_t metadata;
    for (const auto& [id, name] : properties.cluster_names) {
        metadata.cluster_names.emplace(cluster_no_t{id}, name);
    }
    std::map<std::int32_t, std::uint32_t> per_cluster;
    auto& cpus = metadata.cpus[vm_uid_t{}];
    for (const auto& [cpu, entry] : table) {
        analysis::db_cpu_description_t description;
        description.cluster_no = cluster_no_t{static_cast<std::uint32_t>(entry.cluster_id)};
        description.name = entry.core.name;
        description.cpuid = entry.core.cpuid;
        // Numbers the cores within their own cluster, in the order of the table. CPUs in clusters
        // 0, 0, 1, 1 get the relative ids 0, 1, 0, 1.
        description.relative_core_id = per_cluster[entry.cluster_id]++;
        cpus.emplace(cpu, std::move(description));
    }
    return metadata;
}

/// SPE processing: one device per CPU with aux ranges or AUX records, whose
/// stream is loaded from the chunks pass one indexed.
void set_up_spe_processing(const pass_two_inputs_t& inputs, pass_two::vm_pass_two_state_t& state,
                           const pass_two::spe_event_sink_t& sink) {
    // Just the data of VM 0 is taken. The lists are moved out of the inputs and leave empty ones
    // behind, so this setup can be done once per set of inputs.
    const vm_uid_t vm0{};
    pass_two::aux_data_loader_t<data_mapping_set_t>::chunks_t chunks;
    for (auto& [key, list] : inputs.aux_data_ranges) {
        if (key.first == vm0) {
            chunks[key.second] = std::exchange(list, {});
        }
    }
    // Brings together, per device, the aux ranges and the timed AUX records. Indexing the map
    // creates a missing device, so one that appears in either source alone still gets a place,
    // with the other list empty.
    std::map<std::uint32_t, std::pair<std::vector<state::aux_range_t>, std::vector<pass_two::spe_aux_entry_t>>>
        devices;
    for (auto& [key, list] : inputs.aux_ranges) {
        if (key.first == vm0) {
            devices[key.second].first = std::exchange(list, {});
        }
    }
    if (const auto it = inputs.timed_aux_positions.find(vm0); it != inputs.timed_aux_positions.end()) {
        for (const auto& [device, positions] : it->second) {
            auto& entries = devices[device].second;
            for (const timed_aux_position_t& position : positions) {
                entries.push_back(pass_two::spe_aux_entry_t{position.time, position.aux_offset, position.flags});
            }
        }
    }
    // The loader lives on the heap because the processor keeps working with it by reference.
    // Handing both unique pointers to the state moves the ownership but not the objects, so that
    // reference stays good.
    auto loader =
        std::make_unique<pass_two::aux_data_loader_t<data_mapping_set_t>>(inputs.data_files, std::move(chunks));
    auto processor = std::make_unique<pass_two::spe_data_processor_t>(
        *loader,
        [&mapper = inputs.spe_timestamp_mapper](std::uint64_t raw) { return mapper.map_spe_timestamp(raw).count(); },
        sink);
    for (auto& [device, tables] : devices) {
        processor->add_device(device, std::move(tables.first), std::move(tables.second));
    }
    state.set_spe_processor(std::move(loader), std::move(processor));
}

}  // namespace

// The order in which operator() reports its files through on_file_written. The commit differs in
// one point: state.xml is renamed last, after summary.txt.
const std::vector<std::string>& database_file_order() {
    static const std::vector<std::string> order = {
        "index.db",    "data.db",           "devices.xml",          "counters.xml",
        "executable_paths.xml", "applications.xml", "kernel-symbols.xml", "warnings.xml",
        "virtual-machines.xml", "state.xml",        "summary.txt"};
    return order;
}

pass_two_estate_factory_t default_pass_two_estate_factory() {
    // Declining each stream leaves the choice to the built-in processors, which operator() tries
    // after this factory.
    return [](const pass_one::properties&) -> std::unique_ptr<external::external_protocol_processor_t> {
        return nullptr;
    };
}

// Makes the processors whose output goes directly to the state's queue, writer and counter router,
// and returns null for any other protocol. The callbacks hold state and mapper by reference, so
// both must outlive the processor. Events are queued under their mapped time, while warnings go to
// the writer at once, since they need no place in the time order.
std::unique_ptr<external::external_protocol_processor_t> make_state_estate(const pass_one::properties& stream,
                                                                           pass_two::vm_pass_two_state_t& state,
                                                                           const timestamp_mapper_t& mapper,
                                                                           external::cam_uid_counters_t& cam_uids) {
    switch (stream.protocol_type) {
        case pass_one::external_protocol_t::nerida_v1: {
            auto enqueue = [&state, &mapper](const timestamp_tuple_t& time, pass_two::pass_two_event_t&& event) {
                state.queue().push(mapper.map_clock_timestamp(time).count(), std::move(event));
            };
            auto add_warning = [&state](const std::string& title, const std::string& text) {
                state.writer().add_warning(jubrelformat::db::capture_warning_t{
                    title, text, external::annotation_error_category, external::annotation_error_severity});
            };
            using consumer_t = external::nerida_pass_two_consumer_t<decltype(enqueue), decltype(add_warning)>;
            // The consumer takes over both callbacks, whose local names are left moved-from.
            // cam_uids is passed in from outside so that the streams of one machine draw their ids
            // from the same counters and do not collide.
            return std::make_unique<external::estate_nerida_v1_t<consumer_t>>(
                cam_uids, consumer_t(std::move(enqueue), std::move(add_warning)));
        }
        case pass_one::external_protocol_t::vantor_gpu_timeline: {
            auto enqueue = [&state, &mapper](const timestamp_tuple_t& time, pass_two::pass_two_event_t&& event) {
                state.queue().push(mapper.map_clock_timestamp(time).count(), std::move(event));
            };
            auto add_warning = [&state](const std::string& title, const std::string& text) {
                state.writer().add_warning(jubrelformat::db::capture_warning_t{
                    title, text, external::gpulayers_timeline_warning_category,
                    external::gpulayers_timeline_warning_severity});
            };
            // Neural statistics are not timed: they go into the stream at once.
            auto write_stats = [&state](std::int64_t stream_id, std::uint64_t data_id, std::uint64_t session_uid,
                                        std::span<const std::uint8_t> data, std::int64_t format) {
                state.writer().gpulayers_timeline_streams().write_neural_stats(
                    {stream_id, data_id, session_uid, data, format});
            };
            using sink_t = external::gpulayers_timeline_pass_two_sink_t<decltype(enqueue), decltype(add_warning),
                                                                        decltype(write_stats)>;
            return std::make_unique<external::estate_gpulayers_timeline_t<sink_t>>(
                sink_t(std::move(enqueue), std::move(add_warning), std::move(write_stats)), stream.channel.sequence);
        }
        case pass_one::external_protocol_t::annotate_1:
        case pass_one::external_protocol_t::annotate_2:
        case pass_one::external_protocol_t::annotate_3:
        case pass_one::external_protocol_t::annotate_4:
        case pass_one::external_protocol_t::annotate_5: {
            external::annotation_pass_two_sink_t sink;
            sink.enqueue = [&state, &mapper](const timestamp_tuple_t& time, pass_two::pass_two_event_t&& event) {
                state.queue().push(mapper.map_clock_timestamp(time).count(), std::move(event));
            };
            // Counters are defined while the stream is being read, ahead of the events that use
            // their keys. The router's answer is not needed here.
            sink.define_counter = [&state](pass_two::counter_key_t key, const counter_record_t& record) {
                (void)state.counter_router().define_counter(key, record);
            };
            sink.add_warning = [&state](jubrelformat::db::capture_warning_t warning) {
                state.writer().add_warning(std::move(warning));
            };
            // One processor serves the five annotation protocols and is told which by the
            // enumerator's value less one, so renumbering the enumeration would change what it is
            // told.
            return std::make_unique<external::estate_annotate_pass_two_t>(
                static_cast<int>(stream.protocol_type) - 1, std::move(sink));
        }
        default:
            return nullptr;
    }
}

pass_two::event_handoff_settings_t default_pass_two_handoff() {
    pass_two::event_handoff_settings_t settings;
    // A second thread is worth having when there is a second processor to run it.
    // hardware_concurrency() may also return 0 when the number is unknown, and the hand-off then
    // stays unthreaded.
    settings.threaded = std::thread::hardware_concurrency() > 1;
    return settings;
}

// Does the sweep of the staging directory's constructor without starting a conversion. If the
// directory cannot be opened, for instance because no database was ever written, nothing happens.
void remove_dead_staging_directories(const fs::path& database_directory) {
    const lumetra::util::UniqueFd directory(::open(database_directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory) {
        (void)lumetra::util::SweepDeadTempDirsAt(directory.get(), staging_name);
    }
}

// The remaining hooks start out unset, and operator() tests each of them before use.
generate_db_pass_two_t::generate_db_pass_two_t()
    : estates(default_pass_two_estate_factory()), handoff(default_pass_two_handoff()) {}

// The indexes and aux lists are moved out of the inputs although the reference is const, so one
// set of inputs serves one conversion. Failures are reported by exception, apart from cancellation
// and a database path that is not a directory, which have result values.
analysis_result_t generate_db_pass_two_t::operator()(const pass_two_inputs_t& inputs) {
    const fs::path database_directory = inputs.capture.database_directory();
    inputs.progress.begin_step(jubrelformat_progress_step_t::database_prep, 0, 0);
    std::error_code creation;
    // create_directory returns false without an error when the directory is already there, so
    // false alone is not a failure. file_exists is let through as well and settled by the test
    // below.
    if (!fs::create_directory(database_directory, creation)) {
        if (creation && creation != std::errc::file_exists) {
            throw fs::filesystem_error("cannot create directory", database_directory, creation);
        }
        std::error_code error;
        // status() follows symbolic links, so a link to a directory is accepted, while a plain
        // file of that name, or a path that cannot be examined, ends in the result value.
        if (!fs::is_directory(fs::status(database_directory, error))) {
            return analysis_result_t::failed_to_create_db_directory;
        }
    }
    // The directory is opened once: the staging directory is made in it and
    // the files are renamed into it, whatever its path names meanwhile.
    const lumetra::util::UniqueFd database_fd(
        ::open(database_directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!database_fd) {
        throw_errno("Failed to open database directory", database_directory);
    }
    const staging_directory_t staging(database_directory, database_fd.get());
    // Paths in the order of writing; the commit takes its list of files from here, so a file that
    // is not reported through wrote() is not moved into the database, state.xml excepted.
    std::vector<fs::path> written;
    const auto wrote = [&](const char* name) {
        written.push_back(staging.path() / name);
        if (on_file_written) {
            on_file_written(written.back());
        }
    };

    const vm_uid_t vm0{};
    const auto& properties = inputs.properties;
    auto& pass_one_state = inputs.pass_one_state;
    // The kernel's symbols are pass one's alone: their file is written while
    // the walk runs, and counts as written (or raises its failure) in its
    // place among the others. The staging directory outlives the writing.
    // A caller that wants the symbols loaded gets what reading the file back
    // gives, off the replay's threads: built from the entries beside the
    // writing, or, where the file would not read back as the entries say or
    // is too large to read, read back from the file just written. A load
    // that fails is left to the caller's own read of the file, so its errors
    // stay where they were.
    std::shared_ptr<const analysis::loaded_kernel_symbols_t> loaded_kernel_symbols;
    // A future made by std::async waits for its task when it is destroyed. This one is declared
    // after staging and loaded_kernel_symbols, both of which the task uses by reference, so an
    // early return or an exception first waits for the task and then destroys them. Moving the
    // declaration above either of them would break that.
    std::future<void> kernel_symbols_file = std::async(
        std::launch::async, [&symbols = pass_one_state.kernel_symbols, vm0, &staging, &loaded_kernel_symbols,
                             load = inputs.loaded_kernel_symbols != nullptr] {
            std::future<std::shared_ptr<const analysis::loaded_kernel_symbols_t>> built;
            // Declared ahead of the writing so that both can run side by side. Should the writing
            // throw, the future's destructor waits for the build, which still reads the symbol
            // entries.
            if (load) {
                built = std::async(std::launch::async,
                                   [&] { return analysis::kernel_symbols_from_entries(vm0, symbols.entries()); });
            }
            {
                // The inner scope frees the document before the symbols are loaded back, so the
                // two are not held in memory together.
                auto document = analysis::db::write::create_kernel_symbols_xml_document();
                analysis::db::write::write_kernel_symbols_element(*document, vm0, symbols.entries());
                analysis::db::write::save_kernel_symbols_xml(*document, staging.path());
            }
            if (load) {
                try {
                    // A failure to build is not passed on. It leaves the pointer null, which leads
                    // to the read-back below.
                    loaded_kernel_symbols = built.get();
                } catch (...) {
                    loaded_kernel_symbols = nullptr;
                }
                std::error_code size_error;
                const std::uintmax_t size = fs::file_size(staging.path() / "kernel-symbols.xml", size_error);
                if (loaded_kernel_symbols == nullptr || size_error || size > corlith::xml::max_description_file_size) {
                    loaded_kernel_symbols = nullptr;
                    try {
                        loaded_kernel_symbols = analysis::load_kernel_symbols(staging.path());
                    } catch (...) {
                        loaded_kernel_symbols = nullptr;
                    }
                }
                // The written document is gone; its pages go back rather than
                // staying with this thread's heap for the rest of the replay.
                (void)::malloc_trim(0);
            }
        });
    // Asks about VM 0 alone, for its entry in virtual-machines.xml; the similar flag in state.xml
    // is set if any VM was not captured system-wide.
    const bool application_mode = inputs.pass_one_results.not_system_wide.count(vm0) != 0;

    // Holders the replay fills.
    pass_two::atrace_counter_key_mapper_t atrace_counters;
    // The pool, the build id, the referenced ids and the thread id allocator are filled during the
    // replay and read again for the XML files. They are declared before state, so they outlive the
    // object that works on them.
    analysis::db::write::executable_path_pool_t pool;
    build_id_t kernel_build_id;
    std::set<analysis::executable_path_id_t> referenced_ids;
    pass_two::unique_thread_id_allocator_t ids(1);
    // Decided before the walk; its checks end the conversion of a capture
    // whose frequency counters are ambiguous.
    cpufreq_counter_series_mapper_t cpufreq(properties);

    // Lives outside the replay block because later steps still append to it before warnings.xml is
    // written.
    std::vector<db::capture_warning_t> warnings;
    // Outlives the replay block, since the recorded counters and the thread table are read from it
    // for counters.xml and applications.xml.
    std::unique_ptr<pass_two::vm_pass_two_state_t> state;
    // The offsets the samples reach, gathered from the call tree and the
    // register images as written while the other files are written, the
    // database is committed and the images are searched, for the image
    // extraction that follows.
    std::future<std::optional<analysis::db::write::written_reached_offsets_t>> written_offsets;
    std::optional<analysis::db::write::written_file_identity_t> written_data;
    {
        auto root = root_t::create(inputs.feature_flags, open_database_file(staging.path() / "index.db"),
                                   open_database_file(staging.path() / "data.db"), 64);
        // cpufreq is moved in here, so from now on the frequency table has to be reached through
        // state->cpufreq().
        state = std::make_unique<pass_two::vm_pass_two_state_t>(
            inputs.feature_flags, vm0, root, pool, kernel_build_id, referenced_ids, ids,
            pass_one_state.kernel_symbols.build_kernel_module_mappings(), properties.counters,
            pass_one_state.kernel_version, properties.off_cpu_profiling, std::move(cpufreq),
            pass_two::vm_pass_two_tables_t{&atrace_counters, &inputs.spe_targets,
                                           pass_one_state.attributes.per_thread_attribute_keys(),
                                           pass_two::kernel_text_symbols(pass_one_state.kernel_symbols.entries())});
        // Lets the caller see the state before the first event has been queued.
        if (on_state) {
            on_state(*state);
        }

        // Kernel tracepoint records of every road (ring-buffer pages, text
        // lines, perf tracepoint samples) go through one processor.
        pass_two::kernel_tracepoint_settings_t kernel_trace;
        kernel_trace.formats = &pass_one_state.tracepoint_formats;
        kernel_trace.map_time = [&mapper = inputs.timestamp_mapper](const timestamp_tuple_t& raw) {
            return mapper.map_clock_timestamp(raw).count();
        };
        // The queue is held by reference. Times arriving here have already been mapped, so they
        // are pushed as they are.
        kernel_trace.sink = [&queue = state->queue()](std::int64_t timestamp, pass_two::pass_two_event_t&& event) {
            queue.push(timestamp, std::move(event));
        };
        // Also reached from perf tracepoint samples, while the consumers may
        // still be taking earlier events: the router is theirs.
        kernel_trace.define_counter = [&state = *state](pass_two::counter_key_t key, const counter_record_t& record) {
            state.settle();
            (void)state.counter_router().define_counter(key, record);
        };
        kernel_trace.cpufreq_keys = state->cpufreq().table();
        kernel_trace.series = pass_two::tracepoint_counter_series_mapper_t(properties.counters);
        kernel_trace.atrace_counters = &atrace_counters;
        kernel_trace.atrace_enabled = capture_has_atrace(properties, pass_one_state.capture_version);
        kernel_trace.vntr_slots = pass_two::vntr_slots_from(state->vantor_software_counter_slots());
        kernel_trace.prev_state_layout = state->prev_state_layout();
        // Real switch records and sched_switch samples never both become
        // switches.
        kernel_trace.sched_switch_enabled = !pass_one_state.attributes.any_context_switch();
        pass_two::kernel_tracepoint_processor_t kernel_tracepoints(std::move(kernel_trace));
        const auto add_capture_warning = [&writer = state->writer()](pass_two::warning_event_t<void>&& warning) {
            writer.add_warning({std::move(warning.title), std::move(warning.description), warning.category,
                                warning.severity});
        };
        // Made when the first ftrace_2 stream turns up and then shared by the others. A capture
        // without such streams never needs the tracepoint header descriptions.
        std::optional<external::ftrace_page_layout_t> page_layout;
        const auto kernel_trace_estate =
            [&](const pass_one::properties& stream) -> std::unique_ptr<external::external_protocol_processor_t> {
            switch (stream.protocol_type) {
                case pass_one::external_protocol_t::ftrace_1:
                    return pass_two::make_ftrace_text_estate(kernel_tracepoints, add_capture_warning);
                case pass_one::external_protocol_t::ftrace_2:
                    if (!page_layout) {
                        page_layout = external::make_ftrace_page_layout(pass_one_state.tracepoint_header_event,
                                                                        pass_one_state.tracepoint_header_page);
                    }
                    return pass_two::make_ftrace_page_estate(
                        kernel_tracepoints, *page_layout, static_cast<std::uint32_t>(stream.channel.protocol_ordinal));
                default:
                    return nullptr;
            }
        };

        // Perfetto streams: their counter series are defined as they appear
        // and take their keys from one allocator of the machine.
        external::perfetto_counter_keys_t perfetto_keys;
        std::optional<external::perfetto_clock_reference_t> perfetto_reference;
        // Without a host summary there are no boot and monotonic readings to relate, and the
        // perfetto processors are given an empty reference.
        if (inputs.host_summary) {
            perfetto_reference =
                external::perfetto_clock_reference_t{inputs.host_summary->boot_time, inputs.host_summary->monotonic_time};
        }
        const auto perfetto_estate =
            [&](const pass_one::properties& stream) -> std::unique_ptr<external::external_protocol_processor_t> {
            if (stream.protocol_type != pass_one::external_protocol_t::perfetto) {
                return nullptr;
            }
            external::perfetto_conversion_sink_t sink;
            sink.enqueue = [&queue = state->queue(), &writer = state->writer(), &mapper = inputs.timestamp_mapper](
                               const timestamp_tuple_t& raw, pass_two::pass_two_event_t&& event) {
                // A warning's time only says where in the stream it arose: it
                // may lie before what the queue has handed on (or before any
                // time at all), so it goes to the list at once.
                if (auto* warning = std::get_if<pass_two::warning_event_t<void>>(&event)) {
                    writer.add_warning({std::move(warning->title), std::move(warning->description),
                                        warning->category, warning->severity});
                    return;
                }
                queue.push(mapper.map_clock_timestamp(raw).count(), std::move(event));
            };
            sink.define_counter = [&router = state->counter_router()](pass_two::counter_key_t key,
                                                                      const counter_record_t& record) {
                (void)router.define_counter(key, record);
            };
            sink.add_warning = [&writer = state->writer()](db::capture_warning_t warning) {
                writer.add_warning(std::move(warning));
            };
            sink.cam_output = state->writer().cam_output();
            sink.write_track = [&streams = state->writer().perfetto_trace_streams()](
                                   const external::perfetto_track_record_t& track) {
                // The record is a variant; visiting it picks the write_track overload for the type
                // it holds.
                std::visit([&](const auto& record) { streams.write_track(record); }, track);
            };
            // The sink is new for each stream, while perfetto_keys is shared, so two streams do
            // not hand out the same counter key.
            return std::make_unique<external::estate_perfetto_conversion_t>(
                std::move(sink), perfetto_keys, properties.core_count, perfetto_reference);
        };

        // GPU instrumentation streams: all streams of the machine share its
        // counters and OpenCL model; the model is finalised when the walk has
        // read the last of them.
        external::vntr_machine_t vantor_machine;
        vantor_machine.counters = external::vntr_counters_of(properties.counters);
        external::vntr_event_output_t vantor_output;
        {
            // Timestamps in these streams are read as monotonic clock values. The callbacks below
            // copy at and task_of instead of referring to them, because this inner scope ends
            // before the first callback runs. The mapper, queue and writer they refer to live on.
            const auto at = [&mapper = inputs.timestamp_mapper](std::uint64_t timestamp) {
                return mapper.map_clock_timestamp(timestamp_tuple_t{clock_source_t::monotonic, timestamp}).count();
            };
            const auto task_of = [](std::uint32_t process) {
                // The stream names a process but no thread. Its number is used as the thread id,
                // which on Linux is also the id of the process's main thread, and the process id
                // is left empty.
                return pass_two::task_id_t{std::nullopt, static_cast<pass_two::thread_id_t>(process)};
            };
            vantor_output.activity = [at, task_of, &queue = state->queue()](
                                         std::uint32_t key, std::uint64_t timestamp,
                                         std::optional<ds::vipra::task_id_t> task, std::uint32_t active,
                                         std::uint32_t value) {
                pass_two::activity_switch_event_t<pass_two::task_id_t> event;
                // An activity without a task keeps the event's task empty. When there is one, the
                // second half of the pair is the number used.
                if (task) {
                    event.task = task_of(task->second);
                }
                event.key = pass_two::counter_key_t{key, pass_two::counter_key_kind_t::static_series};
                event.activity = active;
                event.value = value;
                queue.push(at(timestamp), std::move(event));
            };
            vantor_output.counter = [at, task_of, &queue = state->queue()](std::uint64_t timestamp,
                                                                           std::uint32_t process, std::uint32_t key,
                                                                           std::int64_t value) {
                pass_two::counter_event_t<pass_two::task_id_t> event;
                event.task = task_of(process);
                event.key = pass_two::counter_key_t{key, pass_two::counter_key_kind_t::static_series};
                event.value = value;
                queue.push(at(timestamp), std::move(event));
            };
            vantor_output.image = [at, task_of, &queue = state->queue()](std::uint64_t timestamp,
                                                                         std::uint32_t process,
                                                                         std::vector<std::uint8_t> record) {
                queue.push(at(timestamp), pass_two::annotation_visual_event_t<pass_two::task_id_t>{
                                              task_of(process), std::string(), std::move(record)});
            };
            auto& writer = state->writer();
            vantor_output.opencl.cam_output = writer.cam_output();
            vantor_output.opencl.define_view = [&writer](const std::string& name) {
                writer.cam_streams().define_view(-1, external::opencl::opencl_cam_view_uid, name);
            };
            vantor_output.opencl.define_track = [&writer](external::opencl::cam_track_uid_t parent,
                                                          external::opencl::cam_track_uid_t uid,
                                                          const std::string& name) {
                writer.cam_streams().define_track(-1, external::opencl::opencl_cam_view_uid,
                                                  static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(uid),
                                                  name);
            };
            vantor_output.opencl.enqueue_job = [at, &queue = state->queue()](external::opencl::opencl_cam_job_t&& job) {
                // The job's parent becomes the primary dependency and its other dependencies are
                // appended in order. Just the start is mapped to capture time; the duration is
                // passed on unchanged.
                pass_two::cam_job_event_t<pass_two::task_id_t> event;
                event.view_uid = external::opencl::opencl_cam_view_uid;
                event.track = static_cast<std::uint32_t>(job.track);
                event.job = static_cast<std::int32_t>(job.uid);
                event.duration = static_cast<std::int64_t>(job.duration);
                event.colour = job.colour;
                event.primary_dependency = static_cast<std::int32_t>(job.parent);
                event.name = std::move(job.name);
                for (const external::opencl::cam_job_uid_t dependency : job.dependencies) {
                    event.dependencies.push_back(static_cast<std::int32_t>(dependency));
                }
                queue.push(at(job.start), std::move(event));
            };
            vantor_output.opencl.add_warning = [&writer](std::string title, std::string text, std::uint32_t category,
                                                         std::uint32_t severity) {
                writer.add_warning({std::move(title), std::move(text), category, severity});
            };
        }
        // The finaliser refers to two locals of this block, although state lives longer. It may
        // therefore run during the replay alone, which is when the reloader asks for it, after the
        // last stream of the channel has ended.
        state->set_opencl_finaliser([&vantor_machine, &vantor_output] {
            external::finalise_opencl_cam(vantor_machine, vantor_output.opencl);
        });
        const auto vantor_estate =
            [&](const pass_one::properties& stream) -> std::unique_ptr<external::external_protocol_processor_t> {
            if (stream.protocol_type != pass_one::external_protocol_t::vantor_graphics_1) {
                return nullptr;
            }
            return std::make_unique<external::estate_vntr_uds_data_t<external::vntr_database_consumer_t>>(
                vantor_machine, external::vntr_database_consumer_t(vantor_output));
        };

        // Frame sources: the capture's frames first, then the external
        // streams in key order.
        std::vector<state::frame_index_entry_t> frames = std::exchange(inputs.frame_index, {});
        const finished_external_frame_indexes_t external = std::exchange(inputs.external_frame_indexes, {});
        std::vector<pass_two::reload_cursor_t> cursors;
        // The CAM ids the machine's inference timelines share.
        external::cam_uid_counters_t cam_uids;
        // The capture's own frames have to be the first cursor: the reloader gives equal times to
        // the earlier one, so a capture frame is replayed before an external message of the same
        // time.
        if (!frames.empty()) {
            pass_two::reload_cursor_t cursor;
            cursor.is_capture = true;
            cursor.frames = frames;
            cursors.push_back(std::move(cursor));
        }
        for (const auto& [stream, entries] : external) {
            if (stream.protocol_type == pass_one::external_protocol_t::unrecognised || entries.empty()) {
                continue;
            }
            const auto protocol = static_cast<std::int32_t>(stream.protocol_type);
            pass_two::reload_cursor_t cursor;
            // A stream outside this range still becomes a cursor, but without a processor. The
            // reloader then steps through its entries, which count towards progress and move the
            // clock, and reads none of their bytes.
            if (protocol >= 1 && protocol <= 11) {
                // The caller's factory is asked first and can so replace a built-in processor. The
                // built-in ones that follow each answer for different protocols, so at most one of
                // them accepts a stream.
                cursor.processor = estates ? estates(stream) : nullptr;
                if (cursor.processor == nullptr) {
                    cursor.processor = kernel_trace_estate(stream);
                }
                if (cursor.processor == nullptr) {
                    cursor.processor = perfetto_estate(stream);
                }
                if (cursor.processor == nullptr) {
                    cursor.processor = vantor_estate(stream);
                }
                if (cursor.processor == nullptr) {
                    cursor.processor = make_state_estate(stream, *state, inputs.timestamp_mapper, cam_uids);
                }
                if (cursor.processor == nullptr) {
                    CORLITH_LOG(warn) << "External stream \"" << pass_one::external_protocol_line(stream.protocol_type)
                                      << "\" skipped: this build does not read it";
                    // Leaves before the cursor is stored, so the entries of a skipped stream take
                    // no part in the merge or the progress total.
                    continue;
                }
            }
            for (const external_frame_entry_t& entry : entries) {
                cursor.external.push_back({entry.message_address, entry.time});
            }
            if (stream.protocol_type == pass_one::external_protocol_t::vantor_graphics_1) {
                // Tells the reloader which streams share one OpenCL model. Other streams have no
                // key, so their end does not trigger the finaliser.
                cursor.channel_key = static_cast<std::uint64_t>(stream.channel.vm_uid);
            }
            cursors.push_back(std::move(cursor));
        }

        // The capture's own frames: perf records and capture frames become
        // events of the state's queue.
        pass_two::perf_capture_settings_t perf_settings;
        perf_settings.attributes = &pass_one_state.attributes;
        // Each counter key goes into one of the two sets, so the parser can tell an ordinary
        // series from one that is a metric.
        for (const auto& [key, definition] : properties.counters) {
            if (!definition.record.common.metric) {
                perf_settings.static_series_keys.insert(static_cast<std::int32_t>(key));
            } else {
                perf_settings.metric_series_keys.insert(static_cast<std::int32_t>(key));
            }
        }
        for (const auto& [event_key, entry] : pass_one_state.attributes.event_keys()) {
            perf_settings.metric_records.emplace(
                event_key, pass_two::metric_record_t{entry.type, {entry.metric_keys.begin(), entry.metric_keys.end()}});
        }
        // The same condition that turns off sched_switch events for kernel_tracepoints above. The
        // two must agree, or one switch could be counted from both sources or from neither.
        perf_settings.suppress_sample_switches = pass_one_state.attributes.any_context_switch();
        perf_settings.off_cpu_samples = properties.off_cpu_profiling;
        const auto map_time = [&mapper = inputs.timestamp_mapper](const timestamp_tuple_t& raw) {
            return mapper.map_clock_timestamp(raw).count();
        };
        const auto sink = [&queue = state->queue()](std::int64_t timestamp, pass_two::pass_two_event_t&& event) {
            queue.push(timestamp, std::move(event));
        };
        // SPE processing is on when the capture declares SPE sources: the
        // perf events under their keys are the SPE events.
        if (!properties.spe_descriptions.empty()) {
            // Has to come before the next line, which fetches the processor that this call stores
            // in the state.
            set_up_spe_processing(inputs, *state, sink);
            perf_settings.spe = state->spe_processor();
            for (const auto& [key, description] : properties.spe_descriptions) {
                perf_settings.spe_keys.insert(static_cast<std::int32_t>(key));
            }
            // Each AUX record says which SPE source a CPU's data belongs to.
            perf_settings.bind_spe_device = [mapper = state->spe_targets()](std::uint32_t cpu, std::int32_t key) {
                // The pointer itself is copied into the callback and may be null, in which case
                // the record binds nothing.
                if (mapper) mapper->bind(cpu, static_cast<std::uint32_t>(key));
            };
        }
        perf_settings.tracepoint_sample = [&kernel_tracepoints, &formats = pass_one_state.tracepoint_formats](
                                              std::int64_t time, std::uint32_t cpu,
                                              const std::optional<pass_two::task_id_t>& task, std::uint64_t config,
                                              std::span<const std::uint8_t> raw) {
            pass_two::perf_tracepoint_answer_t answer;
            const auto format = formats.find(config);
            // A tracepoint whose format was not captured cannot be decoded, so the caller gets the
            // default answer.
            if (format == formats.end()) {
                return answer;
            }
            std::optional<std::uint32_t> process;
            std::optional<std::uint32_t> thread;
            // A sample without a task is still processed, with process and thread left empty
            // rather than set to zero, which would name a real task.
            if (task) {
                process = task->pid;
                thread = static_cast<std::uint32_t>(task->tid);
            }
            // The mapped time, CPU and task come from the perf sample, while the fields are read
            // from its raw bytes by the captured format. The answer then tells the parser which
            // key to count under, why a switch happened and whether the event is already handled
            // elsewhere.
            const pass_two::tracepoint_result_t result =
                kernel_tracepoints.process_tracepoint(time, cpu, process, thread, format->second, raw, false);
            answer.count_key = result.count_key;
            answer.switch_reason = result.switch_reason;
            answer.consumed_elsewhere = pass_two::tracepoint_consumed_elsewhere(
                ds::ftrace::short_name(format->second), kernel_tracepoints.settings().series);
            return answer;
        };
        // By the tracepoint's format when it has one, else by the counter
        // series bound to the attribute key: one that reads a value field or
        // belongs to a GPU is made by the kernel tracepoint processor.
        perf_settings.tracepoint_consumed_elsewhere = [&kernel_tracepoints,
                                                       &formats = pass_one_state.tracepoint_formats,
                                                       &counters = properties.counters](std::int32_t key,
                                                                                        std::uint64_t config) {
            if (const auto format = formats.find(config); format != formats.end()) {
                return pass_two::tracepoint_consumed_elsewhere(ds::ftrace::short_name(format->second),
                                                               kernel_tracepoints.settings().series);
            }
            const auto counter = counters.find(static_cast<mostek_key_t>(key));
            if (counter == counters.end() || counter->second.record.common.ftrace_tracepoint_name.empty()) {
                // Without a counter, or with one that names no tracepoint, there is nothing to
                // show that another processor makes the series, so it stays with the parser.
                return false;
            }
            const auto& common = counter->second.record.common;
            return !common.ftrace_tracepoint_field.empty() ||
                   common.basic_properties.device_type.basic_device_type == basic_device_type_t::gpu;
        };
        // A tracepoint's format names it "system/event", and so does the
        // counter that describes it; perf spells that "system:event".
        perf_settings.tracepoint_name = [&formats = pass_one_state.tracepoint_formats,
                                         &counters = properties.counters](std::int32_t key, std::uint64_t config) {
            // "sched/sched_switch" becomes "sched:sched_switch". Just the last slash is replaced,
            // and a name without one is returned as it is. When neither a format nor a counter is
            // found, the result is empty.
            std::string name;
            if (const auto format = formats.find(config); format != formats.end()) {
                name = format->second.name;
            } else if (const auto counter = counters.find(static_cast<mostek_key_t>(key)); counter != counters.end()) {
                name = counter->second.record.common.ftrace_tracepoint_name;
            }
            if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) {
                name[slash] = ':';
            }
            return name;
        };
        // perf_settings is moved away here, so it has to be complete by now. The parser is kept in
        // a local of its own because it is asked about unshown samples after the walk.
        pass_two::perf_record_parser_t perf(std::move(perf_settings), map_time, sink);
        pass_two::record_consumer_t capture_frames(perf, pass_one_state.attributes, pass_one_state.capture_version,
                                                   map_time, sink);
        // The state serves as the reloader's clock, and decoders, when set by the caller, take the
        // place of the regular frame consumer. The cursors are handed over and are empty
        // afterwards.
        pass_two::frame_index_reloader_t reloader(inputs.progress, inputs.cancellation, inputs.data_files,
                                                  decoders ? *decoders : capture_frames, *state, std::move(cursors));
        reloader.on_step = on_frame;
        // Comes after the processors have been set up and directly before the walk. From here on
        // the queue's events may be consumed on another thread, so code that touches what the
        // consumers own has to settle first.
        state->start_handoff(handoff);
        bool finished = false;
        try {
            finished = reloader.reload_frames();
        }
        catch (...) {
            // An earlier event's failure in the consumers comes first.
            state->settle_after_failure();
            // Reached when settling raised nothing of its own; the walk's error then goes on
            // unchanged.
            throw;
        }
        // Returning here drops the staging directory with its partly written files. The database
        // directory has not been touched by the commit, so a database from an earlier run stays
        // usable.
        if (!finished) {
            return analysis_result_t::cancelled;
        }
        // The start of the list for warnings.xml. The samples that could not be shown and the
        // counter descriptions add theirs below.
        warnings = state->writer().warnings();
        if (const std::string unshown = perf.unshown_samples_text(); !unshown.empty()) {
            CORLITH_LOG(warn) << unshown;
            warnings.push_back({"Samples not shown", unshown,
                                static_cast<std::uint32_t>(warning_category_t::counter_configuration),
                                static_cast<std::uint32_t>(warning_severity_t::medium)});
        }
        // Must precede the uses of data.db that follow: its identity is taken from the finished
        // file, and the file is flushed and renamed later.
        root->close();
        std::optional<analysis::db::write::written_backtrace_samples_t> written =
            state->writer().backtrace_streams().take_written_samples();
        if (written) {
            written_data = analysis::db::write::written_file_identity(staging.path() / "data.db");
        }
        // The gathering starts when there are both samples and an identity for the file they
        // belong to. A valid written_offsets therefore implies that written_data holds a value,
        // which the offer after the commit relies on.
        if (written && written_data) {
            written_offsets = std::async(
                std::launch::async,
                [samples = std::move(*written)]() mutable -> std::optional<analysis::db::write::written_reached_offsets_t> {
                    // The tree goes back on this thread once gathered.
                    const analysis::db::write::written_backtrace_samples_t gathered = std::move(samples);
                    try {
                        return analysis::db::write::reached_offsets_of(gathered);
                    } catch (const std::bad_alloc&) {
                        // Running out of memory here costs just the gathered offsets. The database
                        // is already written, so the conversion goes on.
                        return std::nullopt;
                    }
                });
        }
    }
    // Both databases are reported together once they are closed, so the hook does not see a file
    // that is still growing.
    wrote("index.db");
    wrote("data.db");

    {
        tinyxml2::XMLDocument document;
        analysis::db::write::build_devices_xml(document, device_metadata(properties, inputs.per_cpu_cluster_table));
        analysis::db::write::save_devices_xml(document, staging.path());
        wrote("devices.xml");
    }
    {
        // Which counters were recorded is known after the replay alone, which is why this file
        // cannot be written beside it as the kernel symbols are.
        const pass_two_counters_t counters = state->recorded_counters(pass_one_state.attributes);
        write_pass_two_counters_xml(capture_counter_descriptions_t{properties.counters, properties.spe_descriptions},
                                    pass_one_state.attributes, counters, staging.path(),
                                    [&warnings](db::capture_warning_t warning) { warnings.push_back(std::move(warning)); });
        wrote("counters.xml");
    }
    {
        // The build id and the path records were collected by the replay. Each path is written,
        // including those that nothing refers to, together with a flag telling whether its id was
        // referenced.
        auto document = analysis::db::write::build_executable_paths_xml(kernel_build_id);
        for (const auto& [id, record] : pool.records()) {
            analysis::db::write::write_executable_path_element(*document, record, referenced_ids.count(id) != 0);
        }
        analysis::db::write::save_executable_paths_xml(*document, staging.path());
        wrote("executable_paths.xml");
    }
    (void)write_applications_xml(state->tracker().utid_to_thread(), ids, staging.path());
    wrote("applications.xml");
    // Waits for the task started before the replay and rethrows its failure here, so that a
    // symbols file that could not be written ends the conversion before the commit.
    kernel_symbols_file.get();
    wrote("kernel-symbols.xml");
    // Must follow the wait above, since the task is what assigns this pointer. The caller may
    // receive null, which means that the load failed and the file is to be read again.
    if (inputs.loaded_kernel_symbols != nullptr) {
        *inputs.loaded_kernel_symbols = std::move(loaded_kernel_symbols);
    }
    {
        // Written after counters.xml, whose writer may still add warnings. Those from the
        // properties come first in the file, then those gathered during the conversion.
        corlith::xml::warnings_xml_writer_t document;
        for (const auto& [title, message] : properties.other_warnings) {
            document.add_warning_element(title, message, static_cast<warning_category_t>(other_warning_category),
                                         static_cast<warning_severity_t>(other_warning_severity));
        }
        for (const db::capture_warning_t& warning : warnings) {
            document.add_warning_element(warning.title, warning.description,
                                         static_cast<warning_category_t>(warning.category),
                                         static_cast<warning_severity_t>(warning.severity));
        }
        document.write(staging.path());
        wrote("warnings.xml");
    }
    {
        tinyxml2::XMLDocument document;
        document.InsertFirstChild(document.NewElement("virtual-machines"));
        const state::timesync_info_t info = pass_one_state.tracker.compute_timesync_info();
        const auto& summary = pass_one_state.tracker.summary();
        // The timesync element cannot be written without the summary frame, so a capture lacking
        // one fails here, after the replay but before anything is committed.
        if (!summary) {
            throw codec_exception_t(codec_error_code_t::missing_summary_frame, "No summary information frame was received");
        }
        write_vm_timesync(document, vm0, info, *summary, application_mode);
        analysis::db::write::save_virtual_machines_xml(document, staging.path());
        wrote("virtual-machines.xml");
    }
    const state::timesync_info_t info = pass_one_state.tracker.compute_timesync_info();
    const delta_timestamp_t vm_duration = info.duration;
    // A negative duration would mean that the capture's time range is inconsistent. It is caught
    // before the value goes into state.xml and summary.txt.
    CORLITH_CHECK(vm_duration >= delta_timestamp_t::zero);
    analysis::db::write::write_state_xml(staging.path(), inputs.edition, properties.target_name, vm_duration.count(),
                                         analysis::db::write::time_unit_t::nanoseconds,
                                         !inputs.pass_one_results.not_system_wide.empty(),
                                         properties.backtrace_processing);
    wrote("state.xml");
    {
        summary_core_details_t cores;
        // The CPU table covers one machine, so its cores are listed under VM 0.
        auto& vm_cores = cores[0];
        for (const auto& [cpu, entry] : inputs.per_cpu_cluster_table) {
            summary_core_t core;
            core.cluster_id = static_cast<std::uint32_t>(entry.cluster_id);
            // A cluster without a known name is no error; the core is listed with an empty one.
            if (const auto name = properties.cluster_names.find(core.cluster_id); name != properties.cluster_names.end()) {
                core.cluster_name = name->second;
            }
            core.cpu_id = entry.core.cpuid;
            core.relative_id = entry.core.second_value;
            vm_cores.emplace(cpu, std::move(core));
        }
        summary_target_clock_t target;
        // The clock lines of the summary depend on this. Without a host summary the target is not
        // marked present here, and write_capture_summary prints its lines for a present target
        // alone.
        if (inputs.host_summary) {
            target.present = true;
            target.time_of_day = inputs.host_summary->wallclock_time;
            target.uptime = inputs.host_summary->boot_time;
            target.monotonic_delta = inputs.host_summary->monotonic_time;
            // The start value counts just when its own flag says it was sent. Otherwise the
            // optional stays empty and its line is left out, rather than showing a zero that looks
            // like a reading.
            if (inputs.host_summary->clock_monotonic_start_present) {
                target.clock_monotonic_start = inputs.host_summary->clock_monotonic_start;
            }
        }
        summary_attributes_t attributes;
        for (const auto& [vm, values] : inputs.summary_attributes) {
            attributes.emplace(static_cast<std::uint64_t>(vm), values);
        }
        std::vector<summary_metadata_entry_t> metadata;
        for (const auto& [vm, key, value] : inputs.metadata) {
            metadata.push_back(summary_metadata_entry_t{static_cast<std::uint64_t>(vm), key, value});
        }
        write_capture_summary(staging.path(), vm_duration.count(), cores, target, attributes, metadata);
        wrote("summary.txt");
    }

    // Commit: state.xml goes last, so a database without it is never taken
    // for complete.
    std::error_code ignored;
    // Removing the old file first marks an existing database as incomplete before any of its files
    // is replaced. If the commit stops halfway, the mix of old and new files is then not taken for
    // a finished database. The error code overload is used so that this step does not throw.
    fs::remove(database_directory / "state.xml", ignored);
    // summary.txt was written after state.xml, so the list cannot simply be reused. state.xml is
    // left out here and appended behind the others.
    std::vector<fs::path> order;
    for (const fs::path& file : written) {
        if (file.filename() != "state.xml") {
            order.push_back(file);
        }
    }
    order.push_back(staging.path() / "state.xml");
    // Every file is on disk before the first of them takes its final name.
    flush_all_to_disk(order, O_RDONLY);
    for (const fs::path& file : order) {
        const fs::path target = database_directory / file.filename();
        const std::string name = file.filename().string();
        // The staging directory lies below the database directory, so this is a rename that
        // replaces an older file of the same name in one step, without copying. Both sides are
        // given by descriptor, so a change to either path meanwhile has no effect.
        if (::renameat(staging.fd(), name.c_str(), database_fd.get(), name.c_str()) != 0) {
            throw fs::filesystem_error("Failed to commit database file", file, target,
                                       std::error_code(errno, std::generic_category()));
        }
        // Called after each rename with the final path, so a hook that sees state.xml knows that
        // the other files are in place.
        if (on_file_committed) {
            on_file_committed(target);
        }
    }
    // The renames are changes to the directory, not to the files, and have to be flushed
    // separately to survive a crash.
    flush_to_disk(database_directory, O_RDONLY | O_DIRECTORY);
    // The image extraction waits for the gathering only when it needs the
    // offsets, after the image search.
    if (written_offsets.valid()) {
        // The offsets are offered under the capture's data file along with the identity of the
        // data.db they were gathered for. The future is moved out, so leaving this function does
        // not wait for the gathering.
        analysis::db::write::offer_written_reached_offsets(inputs.capture.data_file(), *written_data,
                                                           std::move(written_offsets));
    }
    return analysis_result_t::success;
}

}  // namespace corlith::jubrelformat::capture::detail
