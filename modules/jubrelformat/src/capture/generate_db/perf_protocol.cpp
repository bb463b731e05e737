/*
 * Turns the data files of a perf capture into a database in two passes. Pass one scans the frames
 * of each file into a shared frame index, state and results; the external streams found there are
 * then processed, and only after that is the clock mapping computed. That mapping gives one time
 * base to the frame index, the aux positions and the replay order of the external streams. Cluster
 * data from the capture's properties is reconciled with the cores seen in pass one, and the whole
 * set is handed to pass two or to a hook standing in for it. Cancellation is polled between the
 * stages and ends the run early.
 */
#include "jubrelformat/capture/generate_db/perf_protocol.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "jubrelformat/capture/generate_db/cluster_information_sanitizer.h"
#include "jubrelformat/capture/timestamp_mapper/timestamp_mapper.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"
#include "jubrelformat/types/capture_version_code.h"

namespace corlith::jubrelformat::state {

// Looks the protocol up in a bit mask: 0x37C has bits 2 to 6, 8 and 9 set, so those enum values
// give true, while 0, 1 and 7 give false. For value 8, 0x37C >> 8 is 3, whose low bit is 1. The
// value < 10 test runs first and also keeps the shift below the width of the mask, where a larger
// shift would be undefined. A new enum value from 10 up is not reorderable until both the bound
// and the mask change.
bool external_protocol_is_reorderable(pass_one::external_protocol_t protocol) noexcept {
    const auto value = static_cast<std::uint32_t>(protocol);
    return value < 10 && ((0x37CU >> value) & 1U) != 0;
}

// Consulted by finish_external_frame_indexes only for streams that are also sortable. A protocol
// listed here keeps its pieces in address order and has its times lowered to fit, instead of being
// sorted by time.
bool external_protocol_replays_in_byte_order(pass_one::external_protocol_t protocol) noexcept {
    switch (protocol) {
        case pass_one::external_protocol_t::annotate_1:
        case pass_one::external_protocol_t::annotate_2:
        case pass_one::external_protocol_t::annotate_3:
        case pass_one::external_protocol_t::annotate_4:
        case pass_one::external_protocol_t::annotate_5:
            return true;
        default:
            return false;
    }
}

}  // namespace corlith::jubrelformat::state

namespace corlith::jubrelformat::capture {

using analysis::analysis_result_t;
using pass_one::external_protocol_t;

// Gives each entry of a stream a replay time, working from the last entry to the first because an
// inherited entry takes its time from what follows it. Three policies apply: byte-order protocols
// keep their order under a running minimum, other sortable streams are sorted by time, and
// unsortable streams keep their order under a running minimum that an OpenCL start time can lower.
// Whichever applies, the times in a finished list never decrease.
finished_external_frame_indexes_t finish_external_frame_indexes(
    const pass_one::external_frame_index_builder_results_t& built, const timestamp_to_time_t& map) {
    finished_external_frame_indexes_t finished;
    for (const auto& [key, stream] : built.streams) {
        // The builder's sortable flag and the protocol mask must agree, since the choice of policy
        // below relies on both. Changing the mask alone makes this check fail.
        if (state::external_protocol_is_reorderable(key.protocol_type) != stream.sortable) {
            CORLITH_FAIL("state::external_protocol_is_reorderable(entry.first.protocol_type) == entry.second.sortable");
        }
        const auto& elements = stream.entries;
        const std::size_t k = elements.size();
        std::vector<external_frame_entry_t> entries(k);
        for (std::size_t i = 0; i < k; ++i) {
            entries[i].message_address = elements[i].message_address;
        }
        // Finds the time of the last entry that has a timestamp of its own; the inherited entries
        // after it have no later one to take and use this. For inherited, 40, 70, inherited the
        // result is 70. It stays -1 when the stream is empty or every entry is inherited.
        std::int64_t t0 = -1;
        for (std::size_t i = k; i-- > 0;) {
            if (!elements[i].inherited) {
                t0 = map(elements[i].earliest);
                break;
            }
        }
        if (stream.sortable && state::external_protocol_replays_in_byte_order(key.protocol_type)) {
            // The annotation framing is a byte-level state machine that
            // carries the header, a record split over chunks and the failed
            // state from one piece to the next: its pieces must reach the
            // estate in the order they were written. Each piece is replayed
            // no later than any piece after it (a definition's empty time
            // brings everything before it to the start), so no event is
            // queued behind the replay.
            std::int64_t minimum = t0;
            // Own times of 50, 30 and 40 become 30, 30 and 40: the walk starts at 40, drops to 30
            // and holds there for the first entry. Addresses must rise strictly, so a duplicate
            // address fails as well as one out of order.
            for (std::size_t i = k; i-- > 0;) {
                if (i + 1 < k && !(elements[i].message_address < elements[i + 1].message_address)) {
                    CORLITH_FAIL("index_it->message_address < next_address");
                }
                if (!elements[i].inherited) {
                    minimum = std::min(minimum, map(elements[i].earliest));
                }
                entries[i].time = minimum;
            }
        } else if (stream.sortable) {
            // Here a time may go up again on the way back, unlike in the running minimum. For
            // entries A to D with times 10, inherited, 5 and 20, the walk gives D 20, C 5, B 5
            // from C, and A 10.
            std::int64_t carried = t0;
            for (std::size_t i = k; i-- > 0;) {
                if (i + 1 < k) {
                    const state::sub_frame_address& next_address = elements[i + 1].message_address;
                    const auto index_it = elements.begin() + static_cast<std::ptrdiff_t>(i);
                    if (!(index_it->message_address < next_address)) {
                        CORLITH_FAIL("index_it->message_address < next_address");
                    }
                }
                if (!elements[i].inherited) {
                    carried = map(elements[i].earliest);
                }
                entries[i].time = carried;
            }
            // Equal times fall back to the address, so pieces of the same time stay in file order;
            // A to D above come out as B, C, A, D. The strict address check in the loop before
            // means no two entries compare equal, so the result does not depend on std::sort being
            // unstable.
            std::sort(entries.begin(), entries.end(), [](const external_frame_entry_t& a, const external_frame_entry_t& b) {
                return std::tie(a.time, a.message_address) < std::tie(b.time, b.message_address);
            });
            std::int64_t minimum = std::numeric_limits<std::int64_t>::max();
            for (std::size_t i = k; i-- > 0;) {
                minimum = std::min(minimum, entries[i].time);
                entries[i].time = minimum;
            }
        } else {
            // The order of an unsortable stream is left as built and only the times are adjusted.
            std::int64_t m = t0;
            if (key.protocol_type == external_protocol_t::vantor_graphics_1) {
                if (const auto start = built.opencl_start_times.find(key.channel.vm_uid);
                    start != built.opencl_start_times.end()) {
                    // Starting from the lower of the two times pulls the whole stream to the
                    // OpenCL start or earlier: with entries at 80 and 90 and a start at 60, both
                    // entries get 60. A machine with no recorded start keeps t0.
                    m = std::min(m, map(start->second));
                }
            }
            for (std::size_t i = k; i-- > 0;) {
                if (!elements[i].inherited) {
                    m = std::min(m, map(elements[i].earliest));
                }
                entries[i].time = m;
            }
        }
        finished.emplace(key, std::move(entries));
    }
    return finished;
}

// Covers CPUs 0 to core_count - 1 and leaves out any others the maps hold; a count of zero or less
// gives an empty table. The core records are moved out of cores, so the caller must not read their
// contents afterwards.
per_cpu_cluster_table_t build_per_cpu_cluster_table(std::int32_t core_count, const cpu_cluster_map_t& cpu_clusters,
                                                    std::map<std::uint32_t, pass_one::core_name_t>& cores) {
    per_cpu_cluster_table_t table;
    for (std::int32_t c = 0; c < core_count; ++c) {
        const auto cpu = static_cast<std::uint32_t>(c);
        const auto cluster = cpu_clusters.find(cpu);
        const auto core = cores.find(cpu);
        if (cluster == cpu_clusters.end() || core == cores.end()) {
            // One CPU without a cluster or without a core record stops the whole conversion, as
            // generate_db_perf_protocol does not catch this.
            throw std::out_of_range("invalid map<K, T> key");
        }
        const bool inserted = table.emplace(cpu, cpu_cluster_entry_t{cluster->second, std::move(core->second)}).second;
        if (!inserted) {
            CORLITH_FAIL("inserted");
        }
    }
    return table;
}

namespace perfprotocol::detail {

namespace {

/// The capture's clusters made consistent with what pass one saw of its
/// cores; gives the corrected properties and the core records by CPU.
std::pair<capture_xml_properties_t, std::map<std::uint32_t, pass_one::core_name_t>> correct_clusters(
    const capture_xml_properties_t& properties, const std::map<std::uint32_t, pass_one::core_name_t>& vm0_cores) {
    // The properties hold signed cluster numbers and the sanitizer takes unsigned ones, so they
    // are cast here and cast back once it has run.
    std::map<std::uint32_t, std::uint32_t> core_clusters;
    for (const auto& [cpu, cluster] : properties.cpu_clusters) {
        core_clusters.emplace(cpu, static_cast<std::uint32_t>(cluster));
    }
    std::map<std::uint32_t, core_description_t> descriptions;
    for (const auto& [cpu, core] : vm0_cores) {
        descriptions.emplace(cpu, core_description_t{std::nullopt, core.name, core.cpuid, core.second_value});
    }
    // A negative core count is raised to 0 first, because the cast would otherwise turn -1 into
    // 4294967295 cores.
    const cluster_information_t clean =
        sanitize_cluster_information(static_cast<std::uint32_t>(std::max(properties.core_count, 0)),
                                     properties.cluster_names, core_clusters, descriptions);
    cpu_cluster_map_t cpu_clusters;
    for (const auto& [cpu, cluster] : clean.core_clusters) {
        cpu_clusters.emplace(cpu, static_cast<std::int32_t>(cluster));
    }
    std::map<std::uint32_t, pass_one::core_name_t> records;
    for (const auto& [cpu, description] : clean.core_descriptions) {
        records.emplace(cpu, pass_one::core_name_t{description.name, description.cpu_id, description.tag});
    }
    return {recluster_capture_xml_properties(properties, clean.cluster_names, std::move(cpu_clusters)),
            std::move(records)};
}

}  // namespace

// Returns invalid_capture_path when there are no data files, cancelled when a poll between steps
// finds the predicate set, and otherwise whatever pass two returns. Exceptions from the steps
// reach the caller. loaded_kernel_symbols is only passed on to pass two, so the early returns
// leave it untouched.
analysis_result_t generate_db_perf_protocol(const analysis::capture_directory_t& capture, std::string_view edition,
                                            jubrelformat_progress_monitor_t& progress,
                                            const cancellation_predicate_t& cancellation,
                                            const capture_xml_properties_t& properties, data_mapping_set_t& data_files,
                                            const corlith::db::dbgen_feature_flags_t& feature_flags,
                                            const conversion_hooks_t& hooks,
                                            std::shared_ptr<const analysis::loaded_kernel_symbols_t>* loaded_kernel_symbols) {
    using step_t = jubrelformat_progress_step_t;
    // Declared before state, which is constructed on it, so it is also destroyed after it. Steps 2
    // to 4 take their input from this index once the scan has filled it.
    state::frame_index_t frame_index;
    pass_one::pass_one_results results;
    pass_one::vm_event_consumer_and_state_t state(frame_index, decode_capture_version(properties.protocol_version));

    // Step 1: pass one over the data files.
    const std::uint32_t file_count = data_files.count_data_files();
    if (file_count == 0) {
        // Path 0 is asked for even though the count is zero, just to tell an empty file from a
        // missing one in the log. The error_code overload does not throw; a path that cannot be
        // read, or is not a regular file, is logged as missing.
        const std::filesystem::path first = data_files.data_file_path(0);
        std::error_code error;
        const bool present = std::filesystem::is_regular_file(std::filesystem::status(first, error));
        CORLITH_LOG(error) << "Cannot convert " << capture.root().string() << ": data file "
                           << first.filename().string() << (present ? " is empty" : " is missing");
        progress.begin_step(step_t::frame_decoding, 0, 0);
        return analysis_result_t::invalid_capture_path;
    }
    {
        // Perf data frames are read ahead on threads of their own; the
        // decoder applies them in the order of the file.
        pass_one::pass_one_decode_settings_t settings;
        settings.scan_threads = pass_one::default_pass_one_scan_threads(std::thread::hardware_concurrency());
        // One decoder serves all the files, in index order, and finish() is called on it after
        // each of them. The enclosing block destroys it before the later steps use the results.
        pass_one::perf_pass_one_frame_decoder_t decoder(results, state, settings);
        for (std::uint32_t j = 0; j < file_count; ++j) {
            progress.begin_step(step_t::frame_decoding, j, file_count);
            const std::span<const std::uint8_t> contents = data_files.file_mapping(j);
            bool scanned = false;
            try {
                scanned = scan_data_file_frames(decoder, progress, cancellation, j, contents);
            } catch (...) {
                // A failure in a frame read ahead came first.
                decoder.finish();
                // Reached only if finish() returned normally. An exception thrown by finish()
                // leaves the handler in place of the one caught here, which is how the earlier
                // failure is the one reported.
                throw;
            }
            // So does one on stopping for the cancellation.
            decoder.finish();
            if (!scanned) {
                return analysis_result_t::cancelled;
            }
            // Runs after finish(), so the frames read ahead for file j have been dealt with by
            // then. A cancelled file does not reach it.
            if (hooks.after_data_file) {
                hooks.after_data_file(j);
            }
        }
    }
    // The loop reports the files already done, so three files give 0, 1 and 2 of 3, and this call
    // supplies the closing 3 of 3.
    progress.begin_step(step_t::frame_decoding, file_count, file_count);
    if (cancellation.is_set()) {
        return analysis_result_t::cancelled;
    }

    // Step 2: the external streams.
    progress.begin_step(step_t::indexing_other, 0, 0);
    pass_one::external_frame_index_builder_results_t external;
    {
        // Moves the pieces out and leaves the index with an empty map; their memory goes when this
        // block ends. Each list is sorted before it is processed, and
        // finish_external_frame_indexes later insists on strictly rising addresses in the sortable
        // streams.
        auto pieces = std::exchange(frame_index.external_stream_pieces, {});
        for (auto& [stream, list] : pieces) {
            std::sort(list.begin(), list.end());
        }
        // Perfetto's boot-clock samples are placed by the host's clocks.
        pass_one::pass_one_estate_inputs_t estate_inputs{&state.tracepoint_header_event, &state.tracepoint_header_page, {}, {}, {}};
        if (results.host_summary) {
            estate_inputs.perfetto_reference =
                external::perfetto_clock_reference_t{results.host_summary->boot_time, results.host_summary->monotonic_time};
        }
        estate_inputs.vantor_counters = external::vntr_counters_of(properties.counters);
        // Must exist before the factory is made: the factory's inputs and the last argument of the
        // call below refer to this same map, which estate_inputs keeps alive until the call is
        // over.
        estate_inputs.vantor_machines = std::make_shared<std::map<vm_uid_t, external::vntr_machine_t>>();
        external = pass_one::process_external_frames_to_intermediate_state(
            state.tracker, pieces, data_files, pass_one::default_pass_one_estate_factory(estate_inputs),
            estate_inputs.vantor_machines.get());
    }
    if (hooks.after_external_indexing) {
        hooks.after_external_indexing();
    }
    // The frame walk reads the files again from their start, letting the
    // pages go as it moves past them; until it reaches them they need not
    // take memory.
    for (std::uint32_t j = 0; j < file_count; ++j) {
        data_files.release(j);
    }
    if (cancellation.is_set()) {
        return analysis_result_t::cancelled;
    }

    // Computed after the external streams because processing them was also given state.tracker.
    // Both mappers are built from this one result, so frames, aux positions and external entries
    // share a time base.
    state::timesync_info_t timesync = state.tracker.compute_timesync_info();
    const timestamp_mapper_t mapper(timesync);
    spe_timestamp_mapper_t spe_mapper(timesync);
    const timestamp_to_time_t to_time = [&mapper](const timestamp_tuple_t& t) {
        return mapper.map_clock_timestamp(t).count();
    };

    // Step 3: the frame index.
    progress.begin_step(step_t::indexing_frames, 0, 0);
    std::vector<state::frame_index_entry_t> frames = frame_index.build_frame_index(mapper);
    if (cancellation.is_set()) {
        return analysis_result_t::cancelled;
    }

    // Step 4: the statistical-profiling aux data.
    progress.begin_step(step_t::indexing_spe, 0, 0);
    // The aux maps are moved into locals that pass two receives, leaving the index's own members
    // empty. build_frame_index has to run before this point if it is to find them filled.
    aux_data_ranges_t aux_data_ranges = std::exchange(frame_index.aux_data_ranges, {});
    aux_ranges_t aux_ranges = std::exchange(frame_index.aux_ranges, {});
    timed_aux_positions_t timed_aux_positions;
    for (const auto& [device, positions] : std::exchange(frame_index.aux_positions, {})) {
        // Indexing creates the list even when a device has no positions, so such a device still
        // appears with an empty one. Positions keep the order in which they were recorded.
        auto& timed = timed_aux_positions[device.first][device.second];
        for (const state::aux_position_t& position : positions) {
            timed.push_back(timed_aux_position_t{to_time(position.timestamp), position.aux_offset, position.flags});
        }
    }
    if (cancellation.is_set()) {
        return analysis_result_t::cancelled;
    }

    // Step 5: the external streams' replay order.
    progress.begin_step(step_t::indexing_external, 0, 0);
    finished_external_frame_indexes_t external_indexes = finish_external_frame_indexes(external, to_time);
    if (cancellation.is_set()) {
        return analysis_result_t::cancelled;
    }

    // Pass two.
    std::map<vm_uid_t, std::map<std::uint32_t, pass_one::core_name_t>> core_names = results.core_names;
    // Indexing adds an empty map when pass one saw no cores for the default machine id, and
    // correct_clusters then works from the properties alone. The addition goes into a copy, so the
    // results given to pass two stay as pass one left them.
    auto& vm0_cores = core_names[vm_uid_t{}];
    auto [corrected, core_records] = correct_clusters(properties, vm0_cores);
    const per_cpu_cluster_table_t cluster_table =
        build_per_cpu_cluster_table(corrected.core_count, corrected.cpu_clusters, core_records);
    // The table has taken the contents of these records, so the emptied remains are dropped before
    // anything can read them.
    core_records.clear();
    capture::detail::spe_target_description_mapper_t spe_targets(corrected.spe_descriptions);

    // Arguments are matched by position, so a new field must be inserted at the same place here.
    // Pass two gets the corrected properties rather than the ones passed in, in line with the
    // cluster table built from them.
    const capture::detail::pass_two_inputs_t inputs{
        capture,          edition,         progress,        cancellation,          corrected,
        data_files,       state,           mapper,          spe_targets,           spe_mapper,     frames,
        aux_data_ranges,  aux_ranges,      timed_aux_positions, external_indexes,  cluster_table,
        results.host_summary, results.summary_attributes, results.metadata, results, feature_flags,
        loaded_kernel_symbols};
    // A hook set here replaces the built-in pass two entirely, and its result becomes the result
    // of the conversion.
    if (hooks.pass_two) {
        return hooks.pass_two(inputs);
    }
    capture::detail::generate_db_pass_two_t pass_two;
    return pass_two(inputs);
}

}  // namespace perfprotocol::detail
}  // namespace corlith::jubrelformat::capture
