/*
 * Turns the SPE samples stored per machine and thread in an analysis database into report streams,
 * then writes the symbol tables that go with them. The batch driver takes machines one after
 * another and queues one task per thread stream; each task merges its stream's records, decodes
 * them, resolves their addresses and appends re-encoded records to the thread's own report stream.
 * The tasks share one context with the image map pool, the symbol tracker and the cancellation
 * predicate. Symbol tables come last, once every machine's batch has succeeded, because the tasks
 * look symbols up through that same tracker. A false result means the work did not run to
 * completion; failures inside a task travel as exceptions.
 */
#include "analysis/report/generation/spe_postprocess.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <sstream>

#include "analysis/backtrace_postprocess/backtrace_postprocess_thread.h"
#include "analysis/profile/address_visitor.h"
#include "analysis/profile/backtrace_sample_mapper.h"
#include "core/assertion.h"
#include "core/codec/packed_record_reader.h"
#include "core/executors/task_batch.h"
#include "db/codec/codec.h"
#include "db/read/db_merged_l1_reader.h"

namespace corlith::analysis::profile {

// Reads the fields in exactly the order they were packed, as the record carries no field tags: a
// read added, dropped or moved here shifts everything after it. `out` may hold an earlier record,
// since each field is overwritten.
void decode_spe_db_sample(std::span<const std::uint8_t> bytes, spe_db_sample_t& out) {
    packed_record_reader_t in(bytes);
    out.core = in.packed<std::uint32_t>();
    out.sample_address = in.packed<std::int64_t>();
    out.executable_path_id = in.packed<std::int64_t>();
    out.pc_top_byte = in.byte();
    // Every counter takes at least its index byte and one value byte: a
    // count the rest cannot hold is a short record, whatever its size.
    const std::size_t count = in.count(2);
    // The caller reuses one sample for a whole stream, so the previous record's counters have to
    // go first.
    out.counters.clear();
    out.counters.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t index = in.byte();
        const auto value = in.packed<std::uint16_t>();
        // Keeps the counters sorted by index whatever order they arrive in: 7, 2, 5 grows as [7],
        // [2, 7], [2, 5, 7]. The lower bound serves both as the insertion point and as the
        // duplicate test.
        const auto at = std::lower_bound(out.counters.begin(), out.counters.end(), index,
                                         [](const auto& entry, std::uint8_t key) { return entry.first < key; });
        // An index may occur once per record; a repeat fails the check instead of replacing or
        // adding to the first value.
        if (at != out.counters.end() && at->first == index) {
            CORLITH_FAIL("inserted");
        }
        out.counters.insert(at, {index, value});
    }
    out.events = in.packed<std::int64_t>();
    out.data_source = in.packed<std::uint16_t>();
    out.operation_class = in.byte();
    out.operation_subclass = in.byte();
    out.valid_parts = in.byte();
    out.time_since_previous_sample = in.optional_packed<std::uint64_t>();
    out.extra_value = in.optional_packed<std::int64_t>();
}

// Packs the report form of a sample and returns the number of bytes used. It differs from the
// database form in its head: the resolved uid and position replace the sampled address and path
// id, and a kernel flag byte follows the top byte. `out` must have room for the whole record,
// which the caller ensures by sizing it with spe_sample_record_bound.
std::size_t write_spe_report_sample(std::span<std::uint8_t> out, const spe_db_sample_t& sample,
                                    const spe_sample_location_t& location) {
    namespace codec = corlith::db::codec;
    std::span<std::uint8_t> rest = codec::pack(out, sample.core);
    rest = codec::pack(rest, static_cast<std::int64_t>(location.uid));
    rest = codec::pack(rest, static_cast<std::int64_t>(location.pos));
    rest = codec::pack_byte(rest, sample.pc_top_byte);
    rest = codec::pack_byte(rest, location.kernel_address ? 1 : 0);
    rest = codec::pack(rest, static_cast<std::int64_t>(sample.counters.size()));
    for (const auto& [index, value] : sample.counters) {
        rest = codec::pack_byte(rest, index);
        rest = codec::pack(rest, static_cast<std::int64_t>(value));
    }
    rest = codec::pack(rest, sample.events);
    rest = codec::pack(rest, static_cast<std::int64_t>(sample.data_source));
    rest = codec::pack_byte(rest, sample.operation_class);
    rest = codec::pack_byte(rest, sample.operation_subclass);
    rest = codec::pack_byte(rest, sample.valid_parts);
    // A presence flag precedes each optional value, and an absent one writes the flag alone, so a
    // reader must test the flag before expecting a value.
    rest = codec::pack_bool(rest, sample.time_since_previous_sample.has_value());
    if (sample.time_since_previous_sample) {
        rest = codec::pack(rest, static_cast<std::int64_t>(*sample.time_since_previous_sample));
    }
    rest = codec::pack_bool(rest, sample.extra_value.has_value());
    if (sample.extra_value) {
        rest = codec::pack(rest, *sample.extra_value);
    }
    // `rest` is the unwritten tail: with 120 bytes given and 75 left over, the record took 45.
    return out.size() - rest.size();
}

std::string spe_task_label(unique_thread_id_t thread) {
    std::ostringstream label;
    label << "SPE report generation for ";
    write_unique_thread_id(label, thread);
    return label.str();
}

namespace {

// Processes one thread's stream. It keeps references to the context and the input, so both must
// outlive it.
class spe_thread_task_t {
public:
    spe_thread_task_t(spe_postprocess_context_t& context, const spe_thread_input_t& input)
        : context_(context), input_(input) {}

    // Returns true when the stream was read to its end and false when cancellation stopped it; a
    // bad record or a failed write throws. The report stream is closed on all three ways out.
    bool run(percent_progress_monitor_t& monitor) {
        corlith::db::read::db_merged_l1_reader_t reader(input_.data, input_.index);
        const std::size_t runs = reader.reader_count();

        // Held for the whole run, because every record's address resolution reads the map.
        images::image_map_lease_t image_map = images::acquire_image_map(context_.image_maps);
        if (image_map.get() == nullptr) {
            CORLITH_FAIL("instance != nullptr");
        }
        global_symbol_lookup_handle_t symbols = context_.tracker.acquire_handle();

        spe_db_sample_t sample;
        std::optional<corlith::db::read::l1_index_entry_t> last_entry;
        std::uint8_t last_percent = 0;
        bool finished = true;
        try {
            while (reader.valid()) {
                const corlith::db::read::l1_index_entry_t entry = reader.current();
                // Entries must rise strictly across the merged runs. Two equal entries fail as
                // well as a step backwards, since only `<` is accepted.
                if (!((!last_entry) || (*last_entry < entry))) {
                    CORLITH_FAIL("(!last_entry) || (*last_entry < l1_entry)");
                }
                last_entry = entry;
                decode_spe_db_sample(corlith::db::read::db_page_file_read(input_.data, entry.offset, entry.size),
                                     sample);
                const frame_address_t frame{
                    static_cast<std::uint64_t>(sample.sample_address),
                    find_executable_path_by_id(context_.executable_paths,
                                               static_cast<executable_path_id_t>(sample.executable_path_id))};
                // Asked for inside the loop, so a thread without records opens no report stream.
                report_db::report_db_stream_t& out = stream();
                const resolved_location_t resolved =
                    visit_sample_addresses(context_.kernel_symbols, *image_map, context_.jitted_symbols, input_.vm,
                                           input_.thread, entry.timestamp, frame, symbols);
                write(out, entry.timestamp, entry.sequence, sample,
                      spe_sample_location_t{resolved.symbol_uid, resolved.address, resolved.in_kernel});

                // Sampled before advancing but acted on after the progress update, so the record
                // just written is kept. Cancellation seen on the last record still makes the run
                // return false.
                const bool cancelled = context_.cancellation.is_set();
                reader.advance();
                const std::size_t dry = reader.run_dry_count();
                // Progress is the share of merged runs already exhausted, not of records: 3 dry
                // runs out of 8 give 300 / 8 = 37. Testing `dry >= runs` first also keeps a zero
                // run count away from the division.
                const auto percent = static_cast<std::uint8_t>(dry >= runs ? 100 : dry * 100 / runs);
                if (percent > last_percent) {
                    monitor.set_percent(percent);
                    last_percent = percent;
                }
                if (cancelled) {
                    finished = false;
                    break;
                }
            }
        } catch (...) {
            close_stream_after_failure();
            throw;
        }
        // Outside the try block on purpose of control flow: an error while closing here reaches
        // the caller, unlike one raised while closing after a failure.
        close_stream();
        if (!finished) {
            return false;
        }
        // Covers a stream without records, where the loop never reported anything.
        if (last_percent < 100) {
            monitor.set_percent(100);
        }
        monitor.complete();
        // Only completed threads count; cancelled and failed ones leave before this. The release
        // half pairs with the acquire load in the batch's progress callback.
        input_.finished_threads.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }

private:
    /// The thread's report stream, made on the first record.
    report_db::report_db_stream_t& stream() {
        if (!stream_) {
            stream_ = context_.report_directory.add_directory(profiling_report_group::spe)
                          .add_directory(static_cast<std::uint64_t>(input_.vm))
                          .open_stream(static_cast<std::uint64_t>(input_.thread));
            CORLITH_CHECK(stream_ != nullptr);
        }
        return *stream_;
    }

    // Reserves the largest size the record can take, packs into it, then hands back the surplus.
    static void write(report_db::report_db_stream_t& stream, std::int64_t timestamp, std::uint64_t sequence,
                      const spe_db_sample_t& sample, const spe_sample_location_t& location) {
        auto& buffer = stream.buffer();
        const std::span<std::uint8_t> span =
            buffer.allocate({}, spe_sample_record_bound(sample.counters.size(),
                                                        sample.time_since_previous_sample.has_value(),
                                                        sample.extra_value.has_value()));
        if (span.empty()) {
            CORLITH_FAIL("unexpected short write");
        }
        const std::size_t used = write_spe_report_sample(span, sample, location);
        // Commit takes the unused byte count, not the used one: 45 bytes packed into a 120-byte
        // span pass 75.
        const auto stored = buffer.commit(span.size() - used);
        stream.append(timestamp, sequence, stored);
    }

    // Moving the pointer out first leaves `stream_` null even if close() throws, so a second call
    // does nothing.
    void close_stream() {
        if (stream_) {
            auto stream = std::move(stream_);
            stream->close();
        }
    }

    /// Keeps what was written before a failure; a second failure while
    /// closing gives way to the first.
    void close_stream_after_failure() noexcept {
        try {
            close_stream();
        } catch (...) {
        }
    }

    spe_postprocess_context_t& context_;
    const spe_thread_input_t& input_;
    // Null before the first record and again after closing.
    std::shared_ptr<report_db::report_db_stream_t> stream_;
};

}  // namespace

bool postprocess_spe_thread(spe_postprocess_context_t& context, const spe_thread_input_t& input,
                            percent_progress_monitor_factory_t& factory) {
    return run_monitored_task(factory, spe_task_label(input.thread), context.cancellation,
                              [&](percent_progress_monitor_wrapper_t& monitor) {
                                  spe_thread_task_t task(context, input);
                                  return task.run(monitor);
                              });
}

// The task captures the context and the input by reference, so both must stay alive and in place
// until the future has completed.
executor_future_t<bool> run_postprocess_spe_task(executor_interface_t& executor, spe_postprocess_context_t& context,
                                                 const spe_thread_input_t& input) {
    return executor_interface_t::make_task_and_future(
        executor, [&context, &input](percent_progress_monitor_factory_t& factory, executor_interface_t&) {
            return postprocess_spe_thread(context, input, factory);
        });
}

bool postprocess_spe(executor_interface_t& executor, const report_db::report_db_directory_t& report_directory,
                     const db::read::db_metadata_model_t& model, backtrace_postprocess_services_t& services,
                     const analysis_options_t& options, progress_monitor_t<backtrace_postprocess_step_t>& progress,
                     cancellation_predicate_t& cancellation, const spe_samples_source_t& samples) {
    return postprocess_spe(executor, report_directory, model.executable_paths().records(), model.kernel_symbols(),
                           services, options, progress, cancellation, samples);
}

bool postprocess_spe(executor_interface_t& executor, const report_db::report_db_directory_t& report_directory,
                     const hashed_executable_path_records_t& executable_paths,
                     const db_kernel_symbols_metadata_t& kernel_symbols, backtrace_postprocess_services_t& services,
                     const analysis_options_t& options, progress_monitor_t<backtrace_postprocess_step_t>& progress,
                     cancellation_predicate_t& cancellation, const spe_samples_source_t& samples) {
    images::image_map_pool_t pool(services.warnings, services.const_image_map, services.image_map_state);
    global_symbol_tracker_t tracker;
    spe_postprocess_context_t context{report_directory, pool,         executable_paths, kernel_symbols,
                                      services.jitted_symbols, cancellation, tracker};

    const auto machines =
        corlith::db::db_metadata_tables_t::sorted_entries(samples.tables.directories, samples.spe_directory);
    for (const auto& [vm_key, vm_directory] : machines) {
        const auto threads = corlith::db::db_metadata_tables_t::sorted_entries(samples.tables.streams, vm_directory);

        // Starts from zero for each machine, so reported progress restarts with every batch. It is
        // declared outside the batch because each input refers to it.
        std::atomic<std::uint64_t> finished{0};
        // The tasks refer to this machine's inputs, which outlive the batch.
        std::deque<spe_thread_input_t> inputs;
        const bool result = run_task_batch(
            executor, cancellation,
            [&](std::vector<executor_future_t<bool>>& futures) {
                futures.reserve(threads.size());
                for (const auto& [thread_key, stream] : threads) {
                    const std::span<const corlith::db::l0_index_entry_t> index = samples.tables.index_of(stream);
                    // Adding to the end of a deque leaves references to existing elements valid,
                    // so tasks already queued keep good inputs while more are added. A vector
                    // could move them on growth.
                    inputs.push_back(spe_thread_input_t{samples.data, index, vm_uid_t{vm_key},
                                                        static_cast<unique_thread_id_t>(thread_key), finished});
                    futures.push_back(run_postprocess_spe_task(executor, context, inputs.back()));
                }
            },
            [&](std::vector<executor_future_t<bool>>& futures) {
                // Progress counts the machine's finished streams.
                const std::uint64_t streams = futures.size();
                return join_bool_futures(futures, executor, [&] {
                    progress.begin_step(backtrace_postprocess_step_t::threads,
                                        finished.load(std::memory_order_acquire), streams);
                });
            });
        // Stops before any further machine and before the symbol tables and the finished step.
        if (!result) {
            return false;
        }
    }

    {
        auto image_map = images::acquire_image_map(pool);
        CORLITH_CHECK(image_map.get() != nullptr);
        // Stays empty unless the option asks for every image symbol to be registered.
        std::vector<unlisted_image_symbol_t> unlisted;
        if (options.vavuziz_all_symbols) {
            unlisted = register_every_image_symbol(tracker, *image_map, services.all_images);
        }
        {
            // The inner scope releases this handle before the symbol tables are written.
            // Registration has to precede that write for the jitted symbols to be in the tracker
            // by then.
            auto handle = tracker.acquire_handle();
            services.jitted_symbols.register_symbols(tracker, handle);
        }
        write_symbol_tables(report_directory, tracker, kernel_symbols, *image_map, services.jitted_symbols,
                            unlisted);
    }
    progress.begin_step(backtrace_postprocess_step_t::finished, 0, 0);
    return true;
}

}  // namespace corlith::analysis::profile
