// Database generation of YBRT captures: the description, the image metadata
// of the mapped images, the records of every core through a record producer
// and its consumers into the database, then the side files.

#include "ybrt/analysis/generate_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/executable_paths_xml.h"
#include "analysis/db/write/counters/counter_event_streams.h"
#include "analysis/db/write/metadata/applications_xml.h"
#include "analysis/db/write/metadata/db_counter_metadata_writer.h"
#include "analysis/db/write/metadata/db_device_metadata_writer.h"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.h"
#include "analysis/db/write/metadata/kernel_symbols_xml.h"
#include "analysis/db/write/metadata/state_xml.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/db/write/process/external_timeline_streams.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/warning_tracker.h"
#include "analysis/model/generic_process_model.h"
#include "core/assertion.h"
#include "core/filesystem_utils.h"
#include "core/logging/log.h"
#include "core/output_stream.h"
#include "core/xml/warnings_xml.h"
#include "data-source/linux/kallsyms_parser.h"
#include "db/db_feature_flags.h"
#include "db/write/db_lock_strategy.h"
#include "db/write/db_structure_base.h"
#include "libybrt/ybrt_trace.h"
#include "quarv-engine/util/quote/quote.h"
#include "ybrt/analysis/counters/context_switch_counter.h"
#include "ybrt/analysis/counters/cpu_profiling.h"
#include "ybrt/analysis/counters/instruction_counter.h"
#include "ybrt/analysis/counters/process_tree_collector.h"
#include "ybrt/analysis/counters/syscall_tracker.h"
#include "ybrt/analysis/db_stream_manager.h"
#include "ybrt/analysis/executable_paths_tracker.h"
#include "ybrt/analysis/pid_tid_mapping_file.h"
#include "ybrt/analysis/record_producer.h"
#include "ybrt/analysis/scheduler_event_fanout.h"
#include "ybrt/analysis/syscall_timelines.h"
#include "ybrt/analysis/ybrt_exception.h"
#include "ybrt/utils/open_trace_file.h"
#include "ybrt/xml/ybrt_trace_xml.h"

namespace corlith::ybrt {

namespace fs = std::filesystem;
namespace dbw = analysis::db::write;
using analysis::analysis_result_t;
using analysis::db_generation_outcome_t;

namespace {

// An enum of its own as the key makes root_t a type distinct from other roots built on the same
// template.
enum class ybrt_db_root_key_t : std::uint64_t {};
using root_t = corlith::db::write::db_root_base_t<ybrt_db_root_key_t, corlith::db::write::single_threaded_writer_strategy_t>;
using stream_t = root_t::stream_type;
using directory_t = root_t::directory_type;
using counter_streams_t = dbw::db_counter_event_streams_t<root_t>;
using scheduler_t = dbw::db_scheduler_event_streams_t<stream_t>;
using fanout_t = scheduler_event_fanout_t<scheduler_t>;
using backtraces_t = dbw::db_backtrace_event_streams_t<directory_t, stream_t>;
using timelines_t = dbw::external_timeline_streams<directory_t, stream_t>;
using collector_t = counters::process_tree_collector_t<fanout_t, analysis::images::warning_tracker_t>;
using profiler_t = counters::cpu_profiling_t<backtraces_t, executable_paths_tracker_t>;

// The one virtual machine under which all streams and side files of a capture are written.
constexpr vm_uid_t vm0{};
// Size of the read buffer in records, and so also the limit on what a producer may leave
// unconsumed: a carry-over that fills the buffer is an error.
constexpr std::uint64_t records_per_buffer = 1048576;
// Bit 6 of the content flags, which decides between the timestamp and the cycle counting producer;
// flags of 0x41 have it, flags of 0x3F do not.
constexpr std::uint64_t timestamps_content_flag = 1ULL << 6;
constexpr std::uint64_t lowest_kernel_address = 0xFFF0000000000000ULL;
constexpr std::int64_t instruction_window = 1000;

// Creating the root and searching for a reusable database both take their flags from here, so the
// two cannot disagree about the features.
const corlith::db::dbgen_feature_flags_t& feature_flags() {
    static const corlith::db::dbgen_feature_flags_t flags(true, true, true, true, true);
    return flags;
}

/// Runs `callable` as a task on this thread and hands out its result (or
/// rethrows its exception).
template <typename F>
auto run_task_here(executor_interface_t& executor, F&& callable) {
    using callable_t = std::decay_t<F>;
    using result_t = std::invoke_result_t<callable_t&, percent_progress_monitor_factory_t&, executor_interface_t&>;
    // The task stores its own decayed copy of the callable, but whatever a lambda captured by
    // reference must still outlive the call.
    auto task = std::make_shared<executor_future_task_from_callable_t<result_t, callable_t>>(std::forward<F>(callable));
    return task->get_helping(executor);
}

// Ownership moves from the pointer that open_output_stream returns to a shared one, which destroys
// the stream through file_stream_destroy.
std::shared_ptr<output_file_stream_t> open_database_file(const fs::path& path) {
    return std::shared_ptr<output_file_stream_t>(open_output_stream(path).release(), file_stream_destroy{});
}

/// What the first data file of a core tells before its records are read.
struct core_start_t {
    std::uint64_t content_flags = 0;
    /// The first record's time in nanoseconds when it is a timestamp record
    /// in microseconds.
    std::optional<std::uint64_t> first_timestamp;
};

// Uses a handle of its own and reads at most one record, so process_core later opens the same file
// afresh and still sees that first record.
core_start_t read_core_start(const fs::path& file) {
    libybrt::ybrt_trace_handle_t handle;
    libybrt::make_trace_handle(handle, 0);
    ybrt_record_t header{};
    open_trace_file(handle, file, header);
    core_start_t start;
    start.content_flags = libybrt::header_of_record(header).content_flags;
    ybrt_record_t first{};
    // The bound keeps the product with 1000 within a signed 64-bit value: 9223372036854775
    // microseconds is the largest accepted. A first record of 5000 microseconds gives 5000000; if
    // any condition fails, the time stays empty and the core has no say in the time base.
    if (libybrt::read(handle, &first, 1) == 1 && record_kind(first) == YBRT_REC_TIMESTAMP &&
        timestamp_unit(first) == ybrt_time_unit_microseconds &&
        timestamp_value(first) <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000) {
        start.first_timestamp = timestamp_value(first) * 1000;
    }
    libybrt::release_trace_handle(handle);
    return start;
}

// Looks at the two lowest bits together: flags of 1 or 5 give true, flags of 2 or 3 give false.
bool register_trace(std::uint64_t content_flags) { return (content_flags & 3) == 1; }

/// The kernel's mapping: in the first context of exception level 1 that has
/// one, its first absolute mapping with symbols at or above the kernel's
/// lowest address.
const memory_mapping_t* find_kernel_mapping(const std::vector<mapping_context_t>& contexts) {
    for (const mapping_context_t& context : contexts) {
        // A context without a level compares unequal as well, so contexts of a pid are passed
        // over.
        if (context.exception_level != std::optional<std::uint8_t>(1)) {
            continue;
        }
        for (const memory_mapping_t& mapping : context.mappings) {
            if (mapping.symbols_file && mapping.symbols_file->type == mapping_type_t::absolute &&
                mapping.start >= lowest_kernel_address) {
                // Points into the caller's vector, which must neither be changed nor destroyed
                // while the result is in use.
                return &mapping;
            }
        }
    }
    return nullptr;
}

// Reads the whole file before parsing, since the parser works on a view and hands back the rest. A
// file that cannot be opened or read raises ybrt_exception_t, which ends the generation.
std::vector<ds::lnx::kallsyms_entry_t> read_kernel_symbols(const fs::path& path) {
    std::ifstream in(path);
    if (!in.is_open()) {
        throw ybrt_exception_t("Failed to open kallsyms file: " + lumetra::util::QuoteText(path.string()));
    }
    std::ostringstream text;
    // For an empty file this sets the fail bit of text and not the bad bit of in, so the file
    // passes the check below and yields no symbols.
    text << in.rdbuf();
    if (in.bad()) {
        throw ybrt_exception_t("Failed to read kallsyms file: " + lumetra::util::QuoteText(path.string()));
    }
    const std::string all = text.str();
    std::vector<ds::lnx::kallsyms_entry_t> symbols;
    // Views into all, which therefore has to stay alive and unchanged until the loop ends.
    std::string_view rest = all;
    // Stops the first time the parser returns nothing; text still left in rest at that point is
    // dropped.
    while (auto parsed = ds::lnx::parse_kallsyms(rest)) {
        symbols.push_back(std::move(parsed->entry));
        rest = parsed->rest;
    }
    return symbols;
}

/// Progress over the bytes of all data files.
class byte_progress_t {
public:
    explicit byte_progress_t(percent_progress_monitor_t& monitor) : monitor_(monitor) {}

    void set_total(std::uint64_t total) noexcept { total_ = total; }
    // Resets only the position within the file; the bytes done so far carry over from file to
    // file.
    void begin_file() { last_position_ = 0; }
    // Adds the distance moved since the last call, so a repeated or smaller position adds nothing.
    // With a total of 400, positions 100, 250 and 250 add 100, 150 and 0 and show 25, 62 and 62
    // percent.
    void at_position(std::uint64_t position) {
        if (position > last_position_) {
            done_ += position - last_position_;
            last_position_ = position;
        }
        // The total can be 0 or too small, because a file whose size cannot be read counts as 0
        // there. Hence the guard against dividing by zero and the cap at 100.
        const std::uint64_t percent = total_ == 0 ? 0 : done_ >= total_ ? 100 : done_ * 100 / total_;
        if (!complete_) {
            monitor_.set_percent(static_cast<std::uint8_t>(percent));
        }
    }
    void set_label(std::string_view label) {
        if (!complete_) {
            monitor_.set_label(label);
        }
    }
    void complete() {
        if (!complete_) {
            // Set before the call, so that if the monitor throws, the guard in
            // ybrt_db_generation_main does not complete it a second time.
            complete_ = true;
            monitor_.complete();
        }
    }
    [[nodiscard]] bool is_complete() const noexcept { return complete_; }

private:
    percent_progress_monitor_t& monitor_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t last_position_ = 0;
    bool complete_ = false;
};

/// Feeds one core's data files through `producer`; false when cancelled.
bool process_core(abstract_record_producer_t& producer, const std::vector<fs::path>& files,
                  std::vector<ybrt_record_t>& buffer, const cancellation_predicate_t& cancellation,
                  byte_progress_t& progress) {
    // Counts the unconsumed records at the front of the buffer. It is declared outside the file
    // loop, so a rest left at the end of one file is offered again together with the start of the
    // next.
    std::uint64_t pending = 0;
    for (const fs::path& file : files) {
        libybrt::ybrt_trace_handle_t handle;
        libybrt::make_trace_handle(handle, 0);
        ybrt_record_t header{};
        open_trace_file(handle, file, header);
        progress.begin_file();
        for (;;) {
            // Asked before each read. Leaving here skips finish_records, so the carried-over
            // records are dropped.
            if (cancellation.is_set()) {
                return false;
            }
            // With no room left the read below would ask for 0 records, and its result of 0 would
            // pass for the end of the file.
            if (pending == records_per_buffer) {
                throw ybrt_exception_t("YBRT data buffer could not be processed");
            }
            // Reads behind the carried-over records, so the buffer must hold records_per_buffer
            // entries.
            const std::uint64_t got = libybrt::read(handle, buffer.data() + pending, records_per_buffer - pending);
            progress.at_position(libybrt::get_position(handle));
            // The library reports a truncated or corrupt file on the read
            // that still hands out the whole records before the fault; the
            // next read would only say end of trace.
            const int status = libybrt::get_last_error(handle);
            if (status != libybrt::YBRT_OK && status != libybrt::YBRT_END_OF_TRACE) {
                // The message may be null, and appending a null pointer to a string is undefined,
                // so an empty text stands in for it.
                const char* message = libybrt::get_last_message(handle);
                throw ybrt_exception_t("Error [" + std::to_string(status) + "] while reading ybrt file " +
                                       lumetra::util::QuoteText(file.string()) + ": " +
                                       (message != nullptr ? message : ""));
            }
            // The file is used up, but pending is kept for the next file or for finish_records.
            if (got == 0) {
                break;
            }
            const std::uint64_t given = pending + got;
            const std::uint64_t consumed = producer.process_records(std::span(buffer.data(), given));
            // Has to come before the subtraction, which would wrap around on an excessive count.
            if (consumed > given) {
                throw ybrt_exception_t(
                    "YBRT record consumer claimed to have processed more records than were in the buffer");
            }
            pending = given - consumed;
            // Moves the rest to the front. With 10 records given and 7 consumed, records 7 to 9 go
            // to places 0 to 2 and the next read starts at place 3.
            std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(consumed),
                      buffer.begin() + static_cast<std::ptrdiff_t>(given), buffer.begin());
        }
    }
    // Called after the last file even when nothing is pending, so the producer learns that the
    // core's records are over.
    producer.finish_records(std::span(buffer.data(), pending));
    return true;
}

// Files the cores under vm0 by their id in the description; the relative core id is just an
// attribute and not the key.
analysis::db_device_metadata_t device_metadata(const ybrt_trace_description_t& description) {
    analysis::db_device_metadata_t metadata;
    for (const auto& [id, name] : description.clusters) {
        metadata.cluster_names.emplace(cluster_no_t{id}, name);
    }
    auto& cpus = metadata.cpus[vm0];
    for (const auto& [id, core] : description.cores) {
        analysis::db_cpu_description_t cpu;
        cpu.cluster_no = cluster_no_t{core.cluster_id};
        cpu.name = core.name;
        cpu.cpuid = core.cpuid;
        cpu.relative_core_id = core.relativeid;
        cpus.emplace(id, std::move(cpu));
    }
    return metadata;
}

// Derives processes from the collector's threads: a process is added when its first thread turns
// up, and then its threads are added to it. Every thread is given the full span from 0 to
// duration.
void fill_process_model(analysis::generic_process_model_t& model, const collector_t& collector,
                        std::int64_t duration) {
    if (collector.idle_seen()) {
        // The idle process takes the idle thread's number as its unique id, while the thread
        // inside it gets number 0.
        const auto idle = static_cast<unique_process_id_t>(static_cast<std::uint64_t>(collector.idle_thread()));
        analysis::process_model_add_process(model, idle, 0, 0, std::nullopt, "idle");
        analysis::process_model_add_thread(model, idle, unique_thread_id_t{0}, 0, false, true, false, "idle", 0,
                                           duration, true);
    }
    std::vector<const counters::thread_record_t*> threads;
    for (const auto& [utid, thread] : collector.threads()) {
        threads.push_back(&thread);
    }
    // Sorting by thread number makes the order of the model independent of how the collector
    // stores its threads.
    std::sort(threads.begin(), threads.end(), [](const auto* a, const auto* b) { return a->thread < b->thread; });
    // Process ids are shifted by the next free thread number, which keeps them clear of the
    // numbers below it: with a base of 100, pid 7 becomes 107 and the kernel's pid 0 becomes 100.
    const auto base = static_cast<std::uint64_t>(collector.next_free_thread());
    std::set<std::uint64_t> processes;
    for (const counters::thread_record_t* thread : threads) {
        const std::uint64_t pid = thread->process_id;
        // Pid 0 stands for the kernel only at an exception level other than 0. At level 0 it means
        // that no process is known, and the thread is skipped.
        const bool kernel = pid == 0 && thread->exception_level != 0;
        if (pid == 0 && !kernel) {
            continue;
        }
        const auto upid = static_cast<unique_process_id_t>(pid + base);
        // The insertion succeeds just for the first thread of a pid, so a process is added once
        // and before any of its threads.
        if (processes.insert(pid).second) {
            // The process is named after the mapped thread found under its pid; a missing or empty
            // name falls back to a fixed one.
            const auto named = collector.find_mapped_thread(pid);
            const std::string name =
                named && !named->name.empty() ? named->name : std::string(kernel ? "kernel" : "Unknown");
            analysis::process_model_add_process(model, upid, 0, static_cast<std::uint32_t>(pid), std::nullopt, name);
        }
        // Outside the kernel a thread needs both a number and a context id. A thread lacking
        // either gets no entry, although its process has already been added.
        if (kernel || (static_cast<std::uint64_t>(thread->thread) != 0 && thread->context_id != 0)) {
            const std::string name = thread->name && !thread->name->empty()
                                         ? *thread->name
                                         : std::string(kernel ? "kernel" : "Unknown");
            analysis::process_model_add_thread(model, upid, thread->thread,
                                               static_cast<std::int32_t>(thread->context_id), kernel, false, false,
                                               name, 0, duration, true);
        }
    }
}

/// What the side files are made of, kept after the database is closed.
struct side_file_inputs_t {
    // The references point to locals of generate and to its caller's description, so this struct
    // must not outlive that call.
    const ybrt_trace_description_t& description;
    const db_stream_manager_t& manager;
    const executable_paths_tracker_t& tracker;
    const collector_t& collector;
    const std::vector<ds::lnx::kallsyms_entry_t>& kernel_symbols;
    analysis::images::warning_tracker_t& warnings;
    // Start and end are the times as the producer reports them, without the origin subtracted.
    std::uint64_t trace_start = 0;
    std::uint64_t trace_end = 0;
    dbw::time_unit_t time_unit = dbw::time_unit_t::nanoseconds;
};

/// Every side file but state.xml.
void write_side_files(const fs::path& directory, const side_file_inputs_t& in) {
    // The start must not lie after the end, or this would wrap; generate ensures that before it
    // fills the inputs.
    const auto duration = static_cast<std::int64_t>(in.trace_end - in.trace_start);
    {
        tinyxml2::XMLDocument document;
        document.InsertFirstChild(document.NewElement("virtual-machines"));
        dbw::write_virtual_machine_element(document, vm0, static_cast<std::int64_t>(in.trace_start), 0,
                                           in.trace_start, in.trace_end, std::nullopt, false, 0);
        dbw::save_virtual_machines_xml(document, directory);
    }
    {
        analysis::generic_process_model_t model;
        fill_process_model(model, in.collector, duration);
        tinyxml2::XMLDocument document;
        dbw::build_applications_xml(document, model);
        dbw::save_applications_xml(document, directory);
    }
    {
        dbw::db_counter_metadata_writer_t document;
        // Copied into an ordered map so that the counters are written by ascending key, however
        // the manager stores them.
        const std::map<mostek_key_t, counter_record_t> ordered(in.manager.counters().begin(),
                                                               in.manager.counters().end());
        // Four entries give 3. An empty list would wrap around, but ybrt_db_generation_main turns
        // such a capture away first.
        const auto max_device_no = static_cast<std::uint32_t>(in.description.data_files.size() - 1);
        for (const auto& [key, record] : ordered) {
            document.add_static_counter(vm0, key, record, max_device_no);
        }
        document.save(directory);
    }
    {
        tinyxml2::XMLDocument document;
        dbw::build_devices_xml(document, device_metadata(in.description));
        dbw::save_devices_xml(document, directory);
    }
    {
        auto document = dbw::build_executable_paths_xml(build_id_t{});
        // Writes the records of the whole pool, so a path interned for a mapping appears even if
        // no lookup ever hit it.
        for (const auto& [id, record] : in.tracker.executable_path_pool().records()) {
            dbw::write_executable_path_element(*document, record, true);
        }
        dbw::save_executable_paths_xml(*document, directory);
    }
    {
        auto document = dbw::create_kernel_symbols_xml_document();
        // Without symbols the document is still saved, just with no element for the virtual
        // machine.
        if (!in.kernel_symbols.empty()) {
            dbw::write_kernel_symbols_element(*document, vm0, in.kernel_symbols);
        }
        dbw::save_kernel_symbols_xml(*document, directory);
    }
    {
        xml::warnings_xml_writer_t document;
        {
            // The lock covers copying the warnings into the document but not writing the file.
            const std::lock_guard lock(in.warnings.mutex);
            for (const warning_t& warning : in.warnings.warnings) {
                document.add_warning_element(warning);
            }
        }
        document.write(directory);
    }
}

/// The generation from the open database root on. Raises what the steps
/// raise; the writers are gone when it leaves.
analysis_result_t generate(const analysis::capture_directory_t& capture, const ybrt_trace_description_t& description,
                           const analysis::analysis_options_t& options, const cancellation_predicate_t& cancellation,
                           std::shared_ptr<root_t>& root, byte_progress_t& progress) {
    const fs::path& directory = capture.database_directory();
    analysis::images::warning_tracker_t warnings;
    counter_streams_t counter_streams(root, vm0, false);
    // The manager's core count is the number of cores that have data files, not the number of
    // cores in the description.
    db_stream_manager_t manager(static_cast<std::uint32_t>(description.data_files.size()));
    scheduler_t scheduler(root, vm0);
    backtraces_t backtraces(root, vm0, false);
    // Holds pointers to the two monitors of counter_streams and refers to the scheduler, so it is
    // declared after both and destroyed before them.
    fanout_t fanout(scheduler, {&counter_streams.thread_delta_monitor(), &counter_streams.attributable_monitor()});

    // The first file of every core: its content flags, and its first
    // timestamp, the earliest of which is the time every core counts from.
    std::map<std::uint32_t, core_start_t> starts;
    std::optional<std::uint64_t> time_base;
    for (const auto& [core, files] : description.data_files) {
        // Needs at least one file per core; the caller has erased the entries without files.
        const core_start_t start = read_core_start(files.front());
        if (start.first_timestamp) {
            // The first core with a timestamp sets the base and later ones can only lower it:
            // first times of 5000 and 3000 give 3000.
            time_base = std::min(time_base.value_or(*start.first_timestamp), *start.first_timestamp);
        }
        starts.emplace(core, start);
    }
    // The lowest-numbered core speaks for the whole trace when the producer and the syscall
    // tracker are set up. In the processing loop each core goes by its own flags.
    const std::uint64_t trace_content_flags = starts.begin()->second.content_flags;

    std::vector<mapping_context_t> contexts;
    if (description.memory_mapping_file) {
        contexts = read_mappings_file(*description.memory_mapping_file);
    }
    // The kernel's symbols are read before the image metadata is written, so
    // that a missing kallsyms file is reported as such rather than as a
    // symbols file the image metadata cannot read.
    const memory_mapping_t* kernel = find_kernel_mapping(contexts);
    std::vector<ds::lnx::kallsyms_entry_t> kernel_symbols;
    if (kernel != nullptr) {
        kernel_symbols = read_kernel_symbols(kernel->symbols_file->path);
    }
    if (description.memory_mapping_file) {
        write_ybrt_image_metadata(contexts, analysis::images::image_metadata_root_path(capture.root()));
    }
    executable_paths_tracker_t tracker = make_executable_paths_tracker(contexts);
    if (kernel != nullptr) {
        // From here on, level 1 addresses in this range resolve to the built-in kernel entry and
        // no longer to the symbols file of the mapping.
        tracker.set_kernel_mapping(kernel->start, kernel->size);
    }

    // Declared after the streams, the fanout and the tracker. Its consumers refer to those, and as
    // the later local it is destroyed first.
    std::unique_ptr<abstract_record_producer_t> producer;
    dbw::time_unit_t time_unit = dbw::time_unit_t::nanoseconds;
    // Record times count from the time base (or from 0 when counting cycles).
    std::uint64_t origin = 0;
    if ((trace_content_flags & timestamps_content_flag) != 0 && !options.cycle_counting) {
        auto timed = std::make_unique<timestamp_counting_record_producer_t>();
        // If no core begins with a usable timestamp, no base is set and the origin stays 0.
        if (time_base) {
            origin = *time_base;
            timed->set_time_base(origin);
        }
        producer = std::move(timed);
    } else {
        producer = std::make_unique<cycle_counting_record_producer_t>();
        time_unit = dbw::time_unit_t::cycles;
        add_warning(warnings, "Accuracy Warning",
                    "This trace does not contain any usable timing data. Cycle counting will be used instead. "
                    "Timeline accuracy may be affected.",
                    warning_severity_t::medium, warning_category_t::ybrt);
    }

    // Comes before the consumers are created, since the two counters take references to these
    // streams. A missing stream fails a check inside the call, so neither pointer is null here.
    const trace_counter_consumers_t trace_counters = register_trace_counters(manager, counter_streams);
    producer->add_consumer(std::make_unique<counters::context_switch_counter_t>(*trace_counters.context_switches));
    producer->add_consumer(std::make_unique<counters::instruction_counter_t>(*trace_counters.instructions));
    // Keeps access to the tracker after the producer has taken ownership. It stays null when
    // syscalls are not collected, and is valid as long as the producer lives.
    const counters::syscall_tracker_t* syscalls = nullptr;
    if (description.collect_linux_syscalls) {
        auto tracker_consumer = std::make_unique<counters::syscall_tracker_t>(register_trace(trace_content_flags));
        syscalls = tracker_consumer.get();
        producer->add_consumer(std::move(tracker_consumer));
    }
    auto collector_consumer = std::make_unique<collector_t>(fanout, &warnings);
    if (description.pid_tid_mapping_file) {
        // The known pids and names are loaded while the collector is still held here, before any
        // record reaches it.
        load_pid_tid_mapping_file(*collector_consumer, *description.pid_tid_mapping_file, warnings);
    }
    // Refers to the collector itself, which stays where it is when the pointer moves into the
    // producer. The process model and the syscall names are read through it later.
    const collector_t& collector = *collector_consumer;
    producer->add_consumer(std::move(collector_consumer));
    producer->add_consumer(
        std::make_unique<profiler_t>(backtraces, tracker, description.sampling_period, description.random_jitter));

    std::uint64_t total = 0;
    for (const auto& [core, files] : description.data_files) {
        for (const fs::path& file : files) {
            std::error_code error;
            const std::uintmax_t size = fs::file_size(file, error);
            // A size that cannot be read only makes the progress less exact, so it counts as 0
            // here and does not stop the generation.
            total += error ? 0 : static_cast<std::uint64_t>(size);
        }
    }
    progress.set_total(total);

    // Starts at the largest value so that the first core's start replaces it.
    std::uint64_t trace_start = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t trace_end = 0;
    bool cancelled = false;
    for (const auto& [core, files] : description.data_files) {
        progress.set_label("Processing files");
        // One producer serves all cores in turn, so the state of the previous core is cleared
        // before the next one begins.
        producer->reset();
        producer->begin_core(core, register_trace(starts.at(core).content_flags));
        std::vector<ybrt_record_t> buffer(records_per_buffer);
        // The second test catches a cancellation that arrives after the core's last read, when
        // process_core has already returned true.
        if (!process_core(*producer, files, buffer, cancellation, progress) || cancellation.is_set()) {
            cancelled = true;
            break;
        }
        const auto [first, last] = producer->time_range();
        trace_start = std::min(trace_start, first);
        trace_end = std::max(trace_end, last);
    }
    // Applies for instance when a cancellation leaves the start at its initial maximum. Moving it
    // to the end makes the duration 0 where the subtraction would wrap.
    if (trace_start > trace_end) {
        trace_start = trace_end;
    }
    // An end of 5000 with an origin of 3000 gives 2000; an end below the origin gives 0 and not a
    // wrapped value.
    const auto end_time = static_cast<std::int64_t>(trace_end >= origin ? trace_end - origin : 0);
    // After a cancellation the consumers are not told of an end, but the streams below are closed
    // all the same.
    if (!cancelled) {
        progress.complete();
        producer->end_of_trace(end_time);
    }

    // Every stream, then the root: index.db and data.db are complete before
    // any side file exists (and after cancellation too).
    counter_streams.finish();
    scheduler.close();
    backtraces.finish(end_time);
    backtraces.close();
    if (!cancelled && description.collect_linux_syscalls && syscalls != nullptr) {
        // Opened only now because the calls are complete only after the last core. It has to be
        // closed again before the root is.
        timelines_t timelines(root, vm0);
        write_syscall_timelines(
            timelines, syscalls->calls(), description.cores,
            [&collector](std::uint64_t thread) { return collector.find_mapped_thread(thread); },
            static_cast<std::uint64_t>(collector.highest_thread()));
        timelines.close();
    }
    root->close();
    // This is the caller's own pointer, passed by reference, so if a side file fails later, the
    // caller has nothing left to release before it removes the directory.
    root.reset();
    // Leaves index.db and data.db behind without state.xml, so the directory does not count as
    // complete.
    if (cancelled) {
        return analysis_result_t::cancelled;
    }

    const side_file_inputs_t inputs{description, manager,     tracker,    collector, kernel_symbols,
                                    warnings,    trace_start, trace_end,  time_unit};
    write_side_files(directory, inputs);
    // The last chance to cancel: past this point the database is flushed, marked and reported as a
    // success.
    if (cancellation.is_set()) {
        return analysis_result_t::cancelled;
    }
    // Contents are flushed first and then the directory that lists them. Only after that is
    // state.xml written, so the marker cannot reach the disk ahead of the files it vouches for.
    for (const char* name : {"index.db", "data.db", "virtual-machines.xml", "applications.xml", "counters.xml",
                             "devices.xml", "executable_paths.xml", "kernel-symbols.xml", "warnings.xml"}) {
        flush_to_disk(directory / name, O_RDONLY);
    }
    flush_to_disk(directory, O_RDONLY | O_DIRECTORY);
    // Last: its presence marks a complete database.
    dbw::write_state_xml(directory, "", description.name, static_cast<std::int64_t>(trace_end - trace_start),
                         time_unit, false, false);
    // The marker needs the same two steps, its contents and then its directory entry, before
    // success is reported.
    flush_to_disk(directory / "state.xml", O_RDONLY);
    flush_to_disk(directory, O_RDONLY | O_DIRECTORY);
    return analysis_result_t::success;
}

}  // namespace

// Makes up to ten attempts with a pause of 100 ms after each busy one, about a second at most. A
// path that does not exist counts as removed; one that survives raises ybrt_exception_t.
void remove_database_directory(const fs::path& path) {
    std::error_code error;
    for (int attempt = 0; attempt < 10; ++attempt) {
        error.clear();
        if (fs::symlink_status(path, error).type() == fs::file_type::not_found) {
            return;
        }
        // remove_all takes a symbolic link away as a link; it never follows one.
        fs::remove_all(path, error);
        // A removal without error also leaves the loop here; only a busy directory is worth
        // another attempt.
        if (error.value() != EBUSY) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A second error code keeps the removal's own error for the message. What decides is whether
    // the path is still there, not whether an error was reported.
    std::error_code status_error;
    if (fs::symlink_status(path, status_error).type() != fs::file_type::not_found) {
        throw ybrt_exception_t("Failed to remove the database directory " +
                               lumetra::util::QuoteText(path.string()) + ": " +
                               (error ? error.message() : std::string("it is still there")));
    }
}

// Takes the containers by value and moves them on. The last flag is true for a database just
// generated and false for one that is reused.
std::unique_ptr<analysis::db_generation_result_t> make_db_generation_result(
    const analysis::capture_directory_t& capture, analysis::capture_state_t state,
    std::unordered_map<std::string, build_id_t> image_map, std::unordered_set<std::string> string_set,
    analysis::processed_images_t processed_images, std::set<fs::path> ordered_set, bool images_changed) {
    return std::make_unique<analysis::db_generation_result_t>(capture, std::move(state), std::move(image_map),
                                                              std::move(string_set), std::move(processed_images),
                                                              std::move(ordered_set), images_changed);
}

// Validates the description before it creates anything, then opens the database and runs generate.
// Any outcome but success carries a null result. A ybrt_exception_t from generate becomes a
// failure code; other exceptions pass through to the caller.
db_generation_outcome_t ybrt_db_generation_main(percent_progress_monitor_factory_t& factory, executor_interface_t&,
                                                cancellation_predicate_t& cancellation,
                                                const analysis::capture_directory_t& capture,
                                                const analysis::analysis_options_t& options) {
    ybrt_trace_description_t description = read_ybrt_trace_xml(capture.root() / "ybrt-trace.xml");
    // A core listed without data files has no records: it is not one of the
    // trace's cores (it would otherwise count as a core that starts at 0).
    std::erase_if(description.data_files, [](const auto& entry) { return entry.second.empty(); });
    if (description.data_files.empty()) {
        CORLITH_LOG(error) << "No data files in ybrt-trace.xml";
        return {nullptr, analysis_result_t::failed_to_create_db_directory};
    }
    // Cores are placed on a common time line by their timestamps, so several cores need them in
    // all files. A single core can fall back to counting cycles.
    if (description.data_files.size() > 1 && !all_data_files_have_timestamps(description)) {
        return {nullptr, analysis_result_t::time_stamps_missing_for_multi_core_files};
    }
    percent_progress_monitor_wrapper_t monitor = factory.create_monitor("YBRT Trace Processing");
    byte_progress_t progress(monitor);
    // Completes the monitor on every way out of the function, exceptions included. After a regular
    // completion the second call does nothing.
    struct complete_at_end_t {
        byte_progress_t& progress;
        ~complete_at_end_t() {
            // A destructor that lets an exception out ends the program, so a failing monitor is
            // ignored here.
            try {
                progress.complete();
            } catch (...) {
            }
        }
    } complete_at_end{progress};

    const fs::path& directory = capture.database_directory();
    // The directory must exist before the two database files are opened in it.
    fs::create_directories(directory);
    std::shared_ptr<root_t> root = root_t::create(feature_flags(), open_database_file(capture.index_file()),
                                                  open_database_file(capture.data_file()), 64);
    analysis_result_t result;
    try {
        result = generate(capture, description, options, cancellation, root, progress);
    } catch (const ybrt_exception_t& error) {
        CORLITH_LOG(error) << "Error while generating database - cleaning up now.";
        CORLITH_LOG(error) << "Database generation error was: " << error.what();
        // Gives up the root before the directory that contains its files is removed.
        root.reset();
        remove_database_directory(directory);
        return {nullptr, analysis_result_t::failed_to_create_db_directory};
    }
    // A cancelled run keeps its directory; only the error path above removes it.
    if (result != analysis_result_t::success) {
        return {nullptr, result};
    }
    // The state is read back from the directory just written, so the result describes what is on
    // disk.
    return {make_db_generation_result(capture, analysis::read_written_capture_state(directory), {}, {}, {}, {}, true),
            analysis_result_t::success};
}

// Reuses a finished database if one fits the options, otherwise removes the old directory and
// generates anew. The reuse check has to come first, since the removal would destroy what it looks
// for.
db_generation_outcome_t generate_ybrt_db(const analysis::capture_directory_t& capture,
                                         const analysis::analysis_options_t& options,
                                         cancellation_predicate_t& cancellation, executor_interface_t& executor) {
    if (std::optional<analysis::capture_state_t> reusable =
            analysis::find_reusable_database(capture, feature_flags(), options.clean)) {
        CORLITH_LOG(info) << "Database already generated - Skipping";
        return {make_db_generation_result(capture, std::move(*reusable), {}, {}, {}, {}, false),
                analysis_result_t::success};
    }
    try {
        remove_database_directory(capture.database_directory());
    } catch (const ybrt_exception_t& error) {
        // Never generate into a directory that is half removed.
        CORLITH_LOG(error) << error.what();
        return {nullptr, analysis_result_t::failed_to_create_db_directory};
    }
    // Capturing by reference is fine because run_task_here returns only once the task has a result
    // or has thrown.
    return run_task_here(executor, [&](percent_progress_monitor_factory_t& factory, executor_interface_t& task_executor) {
        return ybrt_db_generation_main(factory, task_executor, cancellation, capture, options);
    });
}

}  // namespace corlith::ybrt
