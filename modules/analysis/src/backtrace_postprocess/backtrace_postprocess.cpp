#include "analysis/backtrace_postprocess/backtrace_postprocess.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/backtrace_postprocess/backtrace_postprocess_thread.h"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/profile/call_tree_metadata.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/codec/packed_int.h"
#include "core/executors/task_batch.h"

namespace corlith::analysis::profile {

namespace {

/// The entries of a table ordered by uid, so that the records come out in
/// the order the symbols were first met whatever the hash order. Uids are
/// distinct; where they are dense (the table holds most numbers up to its
/// largest, as the image table does) each entry is placed at its uid rather
/// than sorted.
template <typename Table, typename UidOf>
std::vector<const typename Table::value_type*> by_uid(const Table& table, UidOf uid_of) {
    std::uint64_t largest = 0;
    for (const auto& entry : table) {
        largest = std::max(largest, static_cast<std::uint64_t>(uid_of(entry)));
    }
    if (largest / 4 > table.size() + 1024) {
        std::vector<const typename Table::value_type*> entries;
        entries.reserve(table.size());
        for (const auto& entry : table) {
            entries.push_back(&entry);
        }
        std::sort(entries.begin(), entries.end(),
                  [&](const auto* a, const auto* b) { return uid_of(*a) < uid_of(*b); });
        return entries;
    }
    std::vector<const typename Table::value_type*> slots(table.empty() ? 0 : largest + 1, nullptr);
    for (const auto& entry : table) {
        const auto*& slot = slots[static_cast<std::uint64_t>(uid_of(entry))];
        CORLITH_CHECK(slot == nullptr);
        slot = &entry;
    }
    std::erase(slots, nullptr);
    return slots;
}

void write_jitted_image(profile_record_batch_t& writer, jitted_resolver_t& resolver) {
    write_profile_record_two_texts_b(writer, static_cast<std::uint64_t>(images::image_instance_uid_t::jitdump),
                                     resolver.image_name(), "", resolver.image_hash());
}

void write_symbol_records(profile_record_batch_t& writer, const global_symbol_tracker_t& tracker,
                          const db_kernel_symbols_metadata_t& kernel_symbols, images::image_map_t& image_map,
                          jitted_resolver_t& resolver, std::span<const unlisted_image_symbol_t> unlisted);

}  // namespace

void write_symbol_tables(const profile_record_writer_t& directory, const global_symbol_tracker_t& tracker,
                         const db_kernel_symbols_metadata_t& kernel_symbols, images::image_map_t& image_map,
                         jitted_resolver_t& resolver, std::span<const unlisted_image_symbol_t> unlisted) {
    // One record per symbol: they are filed in batches, in the order written.
    profile_record_batch_t writer(directory);
    write_symbol_records(writer, tracker, kernel_symbols, image_map, resolver, unlisted);
    writer.flush();
}

namespace {

void write_symbol_records(profile_record_batch_t& writer, const global_symbol_tracker_t& tracker,
                          const db_kernel_symbols_metadata_t& kernel_symbols, images::image_map_t& image_map,
                          jitted_resolver_t& resolver, std::span<const unlisted_image_symbol_t> unlisted) {
    for (const auto* entry : by_uid(tracker.kernel_symbols(), [](const auto& e) { return e.second; })) {
        const auto& [key, uid] = *entry;
        const kallsyms_entry_t* symbol = find_covering_kernel_symbol(kernel_symbols, vm_uid_t{key.vm}, key.address);
        CORLITH_CHECK(symbol != nullptr);
        write_profile_record_two_texts(writer, static_cast<std::uint64_t>(uid), key.vm, symbol->module, symbol->symbol,
                                       symbol->start_address);
    }

    std::unordered_set<std::uint64_t> written_images;
    // Symbols come image by image: the last image's records are kept.
    std::uint64_t last_image = 0;
    const images::function_record_map_t* last_frm = nullptr;
    const auto records_of = [&](std::uint64_t image) {
        if (last_frm == nullptr || image != last_image) {
            const images::function_record_map_t* frm =
                image_map.image_map_function_records(static_cast<images::image_instance_uid_t>(image));
            CORLITH_CHECK(frm != nullptr);
            last_frm = frm;
            last_image = image;
        }
        return last_frm;
    };
    // `listed`: the symbol came from the table, where a lookup may have
    // named a symbol or inlined subroutine the image lacks; an unlisted one
    // came from the image's own functions.
    const auto write_image_symbol = [&](const image_symbol_key_t& key, const image_symbol_entry_t& value,
                                        bool listed) {
        if (key.image != 0 && written_images.insert(key.image).second) {
            if (key.image == static_cast<std::uint64_t>(images::image_instance_uid_t::jitdump)) {
                write_jitted_image(writer, resolver);
            } else {
                const images::function_record_map_t* frm = records_of(key.image);
                write_profile_record_two_texts_b(writer, key.image, frm->description().image_name,
                                                 frm->description().entry_name, frm->header().image_hash);
            }
        }
        if (key.image == 0) {
            write_profile_record_id(writer, static_cast<std::uint64_t>(value.uid));
            return;
        }
        if (key.image == static_cast<std::uint64_t>(images::image_instance_uid_t::jitdump)) {
            CORLITH_FAIL("Unexpected image instance uid");
        }
        const images::function_record_map_t* frm = records_of(key.image);
        // The image's lookups refuse a symbol or inlined subroutine they do
        // not hold ("it != symbols_by_uid.end()", "it != inlined_subroutines.end()").
        if (listed && static_cast<images::symbol_uid_t>(key.symbol) != images::symbol_uid_t::unknown_symbol) {
            (void)frm->find_symbol_by_uid(static_cast<images::symbol_uid_t>(key.symbol));
        }
        if (key.inlined != 0) {
            (void)frm->find_inlined_subroutine(key.inlined);
        }
        const auto inlined_into_uid = value.inlined_into;
        if (!((inlined_into_uid == global_symbol_uid_t::unknown) || (key.inlined != 0))) {
            CORLITH_FAIL(
                "(inlined_into_uid == global_symbol_uid_t::unknown) || (key.inlined_uid != "
                "images::inlined_subroutine_uid_t::unknown_name)");
        }
        write_profile_record_five_values(writer, static_cast<std::uint64_t>(value.uid),
                                         static_cast<std::uint64_t>(inlined_into_uid), key.image, key.symbol,
                                         key.inlined);
    };
    std::uint64_t largest_listed = 0;
    for (const auto* entry : by_uid(tracker.image_symbols(), [](const auto& e) { return e.second.uid; })) {
        write_image_symbol(entry->first, entry->second, true);
        largest_listed = static_cast<std::uint64_t>(entry->second.uid);
    }
    // Numbered after every symbol of the table, in uid order.
    std::uint64_t previous = largest_listed;
    for (const unlisted_image_symbol_t& symbol : unlisted) {
        CORLITH_CHECK(static_cast<std::uint64_t>(symbol.entry.uid) > previous);
        previous = static_cast<std::uint64_t>(symbol.entry.uid);
        write_image_symbol(symbol.key, symbol.entry, false);
    }

    if (tracker.jitted_symbols().empty()) {
        return;
    }
    write_jitted_image(writer, resolver);
    for (const auto* entry : by_uid(tracker.jitted_symbols(), [](const auto& e) { return e.second.uid; })) {
        const auto& [key, value] = *entry;
        if (key.source_key != 0) {
            write_profile_record_five_values_b(writer, static_cast<std::uint64_t>(value.uid),
                                               static_cast<std::uint64_t>(value.parent), key.number, key.source_key,
                                               value.code_value);
        } else {
            write_profile_record_three_values(writer, static_cast<std::uint64_t>(value.uid), key.number,
                                              value.code_value);
        }
    }
}

}  // namespace

namespace {

/// The inlined subroutines that each function of one image names, in the
/// order its regions first name them, function by function in the image's
/// order. They depend on the image alone, so they are read apart from the
/// tracker (beside the mapping of the samples).
struct image_inlines_t {
    const images::function_record_map_t* image = nullptr;
    /// Every function's subroutines, one function after another.
    std::vector<std::uint64_t> subroutines;
    /// Where each function's subroutines end in `subroutines`.
    std::vector<std::size_t> ends;
};

image_inlines_t collect_image_inlines(const images::function_record_map_t& image) {
    image_inlines_t result;
    result.image = &image;
    const auto& regions = image.regions();
    const auto& functions = image.symbols();
    result.ends.reserve(functions.size());
    // Reused from function to function: most have no inlined subroutine.
    std::unordered_set<std::uint64_t> seen;
    for (const images::function_record_t& function : functions) {
        const std::uint64_t end = std::min<std::uint64_t>(function.first_region + function.region_count, regions.size());
        for (std::uint64_t r = function.first_region; r < end; ++r) {
            for (const images::inline_span_t& span : regions[r].inline_spans) {
                if (span.inlined_subroutine_uid != 0 && seen.insert(span.inlined_subroutine_uid).second) {
                    result.subroutines.push_back(span.inlined_subroutine_uid);
                }
            }
        }
        if (!seen.empty()) {
            seen.clear();
        }
        result.ends.push_back(result.subroutines.size());
    }
    return result;
}

/// The images whose functions all get a uid: those of `all_images` in
/// order, each once, the jitted-code image left out. `kernel_listed` tells
/// whether the kernel image is among them.
std::vector<const images::function_record_map_t*> images_to_register(
    std::span<const images::function_record_map_t* const> all_images, bool& kernel_listed) {
    kernel_listed = false;
    // An image listed twice is registered once: the second pass would
    // number nothing new.
    std::unordered_set<std::uint64_t> listed_images;
    std::vector<const images::function_record_map_t*> result;
    result.reserve(all_images.size() + 1);
    for (const images::function_record_map_t* image : all_images) {
        CORLITH_CHECK(image != nullptr);
        if (image->image_uid() == images::image_instance_uid_t::jitdump) {
            continue;
        }
        kernel_listed = kernel_listed || image->image_uid() == images::image_instance_uid_t::kernel;
        if (listed_images.insert(static_cast<std::uint64_t>(image->image_uid())).second) {
            result.push_back(image);
        }
    }
    return result;
}

/// The kernel image of `image_map`, which is registered after the listed
/// images when they lack it; null when the map has none.
const images::function_record_map_t* unlisted_kernel(images::image_map_t& image_map, bool kernel_listed) {
    if (kernel_listed) {
        return nullptr;
    }
    return image_map.image_map_function_records(images::image_instance_uid_t::kernel);
}

/// Gives every function of the images, and every inlined subroutine its
/// regions name, a uid, image by image in order: each function before its
/// inlined subroutines, those in the order its regions first name them.
std::vector<unlisted_image_symbol_t> register_image_inlines(global_symbol_tracker_t& tracker,
                                                            std::span<const image_inlines_t> images) {
    // Every function gets a uid; those no sample reached stay out of the
    // tracker's table (nothing looks them up): room for them all at once in
    // the list (the inlined subroutines of a function add a few more).
    std::size_t symbols = 0;
    for (const image_inlines_t& image : images) {
        symbols += image.ends.size() + image.subroutines.size();
    }
    std::vector<unlisted_image_symbol_t> unlisted;
    unlisted.reserve(symbols);
    std::vector<std::uint64_t> symbol_uids;
    for (const image_inlines_t& image : images) {
        const auto image_uid = static_cast<std::uint64_t>(image.image->image_uid());
        const auto& functions = image.image->symbols();
        CORLITH_CHECK(functions.size() == image.ends.size());
        symbol_uids.clear();
        symbol_uids.reserve(functions.size());
        for (const images::function_record_t& function : functions) {
            symbol_uids.push_back(static_cast<std::uint64_t>(function.uid));
        }
        tracker.register_image_functions_unlisted(image_uid, symbol_uids, image.subroutines, image.ends, unlisted);
    }
    return unlisted;
}

std::vector<unlisted_image_symbol_t> register_all_symbols(
    global_symbol_tracker_t& tracker, images::image_map_t& image_map,
    std::span<const images::function_record_map_t* const> all_images) {
    bool kernel_listed = false;
    std::vector<image_inlines_t> inlines;
    for (const images::function_record_map_t* image : images_to_register(all_images, kernel_listed)) {
        inlines.push_back(collect_image_inlines(*image));
    }
    if (const auto* kernel = unlisted_kernel(image_map, kernel_listed)) {
        inlines.push_back(collect_image_inlines(*kernel));
    }
    return register_image_inlines(tracker, inlines);
}

/// The number of nodes a machine's node list announces, bounded as its
/// decoding bounds it; 0 when there is no single list or its count is
/// refused (the decoding then says why).
std::size_t announced_call_tree_nodes(std::span<const corlith::db::chunk_reference_t> tokens,
                                      const corlith::db::read::db_page_mmap_file_t& data) {
    if (tokens.size() != 1 || tokens.front().value != call_tree_token_kind) {
        return 0;
    }
    const std::span<const std::uint8_t> bytes =
        corlith::db::read::db_page_file_read(data, tokens.front().chunk.offset, tokens.front().chunk.size);
    try {
        const auto count = unpack_int<std::int64_t>(bytes);
        const std::size_t rest = bytes.size() - count.length;
        if (count.value < 0 || static_cast<std::uint64_t>(count.value) > rest / call_tree_node_min_bytes) {
            return 0;
        }
        return static_cast<std::size_t>(count.value);
    } catch (const codec_exception_t&) {
        return 0;
    }
}

/// Waits for the tasks of one machine in order, reporting progress after
/// each; the result is the AND of theirs. A failure is rethrown after the
/// remaining tasks have finished (they stop after their current record).
bool join_machine(executor_interface_t& executor, std::vector<executor_future_t<bool>>& futures,
                  const std::atomic<std::uint64_t>& finished,
                  progress_monitor_t<backtrace_postprocess_step_t>& progress) {
    const auto report = [&] {
        progress.begin_step(backtrace_postprocess_step_t::threads, finished.load(std::memory_order_acquire),
                            futures.size());
    };
    bool all = true;
    std::exception_ptr failure;
    for (auto& future : futures) {
        try {
            all = future->get_helping(executor) && all;
        } catch (...) {
            all = false;
            if (!failure) {
                failure = std::current_exception();
            }
        }
        future.reset();
        report();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return all;
}

}  // namespace

std::vector<unlisted_image_symbol_t> register_every_image_symbol(
    global_symbol_tracker_t& tracker, images::image_map_t& image_map,
    std::span<const images::function_record_map_t* const> all_images) {
    return register_all_symbols(tracker, image_map, all_images);
}

bool postprocess_backtrace(executor_interface_t& executor, const report_db::report_db_directory_t& report_directory,
                           const db::read::db_metadata_model_t& model, backtrace_postprocess_services_t& services,
                           const analysis_options_t& options,
                           progress_monitor_t<backtrace_postprocess_step_t>& progress,
                           cancellation_predicate_t& cancellation, const backtrace_samples_source_t& samples) {
    const sample_mapping_metadata_t metadata = sample_mapping_metadata_of(model);
    return postprocess_backtrace(executor, report_directory, metadata, model.counters(), services, options, progress,
                                 cancellation, samples);
}

bool postprocess_backtrace(executor_interface_t& executor, const report_db::report_db_directory_t& report_directory,
                           const sample_mapping_metadata_t& metadata, const db::read::db_counters_metadata_t& counters,
                           backtrace_postprocess_services_t& services, const analysis_options_t& options,
                           progress_monitor_t<backtrace_postprocess_step_t>& progress,
                           cancellation_predicate_t& cancellation, const backtrace_samples_source_t& samples) {
    images::image_map_pool_t pool(services.warnings, services.const_image_map, services.image_map_state);
    global_symbol_tracker_t tracker;
    backtrace_sample_mapper_t mapper(metadata, services.jitted_symbols);
    backtrace_postprocess_context_t context{report_directory, pool, metadata.executable_paths, cancellation, tracker,
                                            mapper};

    // The inlined subroutines of every function of the listed images, one
    // task per image while the samples are mapped: they do not depend on
    // the samples, only their uids do.
    bool kernel_listed = false;
    std::vector<executor_future_t<image_inlines_t>> inline_futures;
    const pending_futures_guard_t<image_inlines_t> wait_inlines(inline_futures, executor);
    if (options.vavuziz_all_symbols) {
        const auto listed = images_to_register(services.all_images, kernel_listed);
        inline_futures.reserve(listed.size());
        for (const images::function_record_map_t* image : listed) {
            inline_futures.push_back(executor_interface_t::make_task_and_future(
                executor, [image](percent_progress_monitor_factory_t&, executor_interface_t&) {
                    return collect_image_inlines(*image);
                }));
        }
    }

    // A machine's node list and frame cache are freed by a task of their
    // own while the pass goes on; all are gone before it returns.
    std::vector<executor_future_t<void>> freed;
    const pending_futures_guard_t<void> wait_freed(freed, executor);

    // Machines in ascending uid order, threads likewise.
    const auto machines =
        corlith::db::db_metadata_tables_t::sorted_entries(samples.tables.directories, samples.samples_directory);
    for (const auto& [vm_key, vm_directory] : machines) {
        const std::span<const corlith::db::chunk_reference_t> tokens =
            samples.tables.chunk_references_of(vm_directory);
        // The machine's threads share their stacks' frames: most samples of
        // a busy thread (the idle task of a system-wide capture above all)
        // repeat frames some thread has already resolved. The cache, two
        // slots a node, is made on another core while the nodes are decoded.
        std::vector<call_tree_node_t> call_tree;
        std::unique_ptr<call_tree_frame_cache_t> frames;
        {
            const std::size_t announced = announced_call_tree_nodes(tokens, samples.data);
            std::vector<executor_future_t<std::unique_ptr<call_tree_frame_cache_t>>> made;
            const pending_futures_guard_t<std::unique_ptr<call_tree_frame_cache_t>> wait_made(made, executor);
            made.push_back(executor_interface_t::make_task_and_future(
                executor, [announced](percent_progress_monitor_factory_t&, executor_interface_t&) {
                    return std::make_unique<call_tree_frame_cache_t>(announced);
                }));
            call_tree = read_call_tree_metadata(tokens, samples.data);
            frames = made.front()->get_helping(executor);
            made.front().reset();
        }
        if (frames->size() != call_tree.size()) {
            frames = std::make_unique<call_tree_frame_cache_t>(call_tree.size());
        }

        const auto threads = corlith::db::db_metadata_tables_t::sorted_entries(samples.tables.streams, vm_directory);

        std::atomic<std::uint64_t> finished{0};
        // Inputs live in a deque so that the tasks' references stay valid;
        // they outlive the batch.
        std::deque<backtrace_thread_input_t> inputs;
        const bool result = run_task_batch(
            executor, cancellation,
            [&](std::vector<executor_future_t<bool>>& futures) {
                futures.reserve(threads.size());
                for (const auto& [thread_key, stream] : threads) {
                    const std::span<const corlith::db::l0_index_entry_t> index = samples.tables.index_of(stream);
                    inputs.push_back(backtrace_thread_input_t{samples.data, index, vm_uid_t{vm_key},
                                                              static_cast<unique_thread_id_t>(thread_key), call_tree,
                                                              finished, frames.get()});
                    futures.push_back(run_postprocess_backtrace_task(executor, context, inputs.back()));
                }
            },
            [&](std::vector<executor_future_t<bool>>& futures) {
                return join_machine(executor, futures, finished, progress);
            });
        if (!result) {
            return false;
        }
        freed.push_back(executor_interface_t::make_task_and_future(
            executor, [tree = std::move(call_tree), cache = std::move(frames)](percent_progress_monitor_factory_t&,
                                                                               executor_interface_t&) mutable {
                std::vector<call_tree_node_t>().swap(tree);
                cache.reset();
            }));
    }

    {
        auto image_map = images::acquire_image_map(pool);
        CORLITH_CHECK(image_map.get() != nullptr);
        std::vector<unlisted_image_symbol_t> unlisted;
        if (options.vavuziz_all_symbols) {
            std::vector<image_inlines_t> inlines;
            inlines.reserve(inline_futures.size() + 1);
            for (auto& future : inline_futures) {
                inlines.push_back(future->get_helping(executor));
                future.reset();
            }
            if (const auto* kernel = unlisted_kernel(*image_map, kernel_listed)) {
                inlines.push_back(collect_image_inlines(*kernel));
            }
            unlisted = register_image_inlines(tracker, inlines);
        }
        {
            auto handle = tracker.acquire_handle();
            services.jitted_symbols.register_symbols(tracker, handle);
        }
        write_symbol_tables(report_directory, tracker, metadata.kernel_symbols, *image_map, services.jitted_symbols,
                            unlisted);
    }

    if (mapper.metrics_seeded && !mapper.metrics_sampled.load()) {
        // The metrics columns exist even though no metrics sample arrived.
        report_directory.add_directory(profiling_report_group::metrics).add_directory(0).open_stream(0)->close();
    }

    std::vector<std::pair<std::uint64_t, std::shared_ptr<backtrace_sample_mapper_t::shared_per_group_column_info_t>>>
        groups(mapper.groups.begin(), mapper.groups.end());
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [group, column_data] : groups) {
        CORLITH_CHECK(column_data != nullptr);
        if (column_data->group_column) {
            write_periodic_samples_column(report_directory, group, *column_data->group_column);
        }
        for (const auto& [key, column] : column_data->trigger_columns) {
            write_counter_column_record(report_directory, counters, group, key, column, true);
        }
        for (const auto& [key, column] : column_data->counter_columns) {
            write_counter_column_record(report_directory, counters, group, key, column, false);
        }
        for (const auto& [key, column] : column_data->metric_counter_columns) {
            write_metric_column_record(report_directory, group, column, static_cast<std::int32_t>(key));
        }
        for (const auto& [reason, column] : column_data->reason_columns) {
            write_off_cpu_column(report_directory, group, column, static_cast<context_switch_reason_t>(reason));
        }
    }

    if (const std::uint64_t lost = context.samples_without_frames.load(); lost != 0) {
        images::add_warning(services.warnings,
                            std::to_string(lost) + " samples had no call stack and are not in the samples report", "",
                            warning_severity_t::low, warning_category_t::misc);
    }
    progress.begin_step(backtrace_postprocess_step_t::finished, 0, 0);
    return true;
}

}  // namespace corlith::analysis::profile
