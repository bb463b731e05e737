/*
 * Holds the working state for one VM's second pass over a capture and works out the fixed inputs
 * that state needs. Events enter through a queue and a handoff, reach a sorted consumer built on
 * the tracker and the writer, and the writer passes counters on to a router. The router shares its
 * counter statics and key lookup with this state, so the final summary can ask both which keys
 * were used. Free functions derive counter slots, the prev_state layout and the list of counters
 * to create up front from the counter definitions and the kernel version. At the end of data the
 * chain is drained from the front before the writer is closed.
 */
#include "jubrelformat/capture/detail/pass_two/vm_pass_two_state.h"

#include <algorithm>
#include <map>
#include <string>

#include "core/logging/log.h"
#include "jubrelformat/db/recorded_counters.h"

namespace corlith::jubrelformat::pass_two {

namespace {

constexpr std::array<std::string_view, 3> vantor_prefixes = {"ORVANE_Vantor-Kolbe_", "ORVANE_Vantor-Sundri_",
                                                             "ORVANE_Vantor-Tavash_"};

/// Logs the flags while the writer's member list is built: they are logged
/// after the stream sets were opened and before the sorted consumer exists.
capture_db_writer_t& log_flags(capture_db_writer_t& writer, const corlith::db::dbgen_feature_flags_t& flags) {
    CORLITH_LOG(debug) << "DB: enable annotations: " << (flags.annotations ? 1 : 0);
    CORLITH_LOG(debug) << "DB: enable backtrace: " << (flags.backtrace ? 1 : 0);
    CORLITH_LOG(debug) << "DB: enable CAM: " << (flags.cam ? 1 : 0);
    CORLITH_LOG(debug) << "DB: enable counters: " << (flags.counters ? 1 : 0);
    CORLITH_LOG(debug) << "DB: enable SPE: " << (flags.spe ? 1 : 0);
    return writer;
}

}  // namespace

// Keeps global (T) and local (t) text symbols only, so weak (W) and data symbols are dropped. The
// result is a sorted copy and the input order is untouched.
std::vector<ds::lnx::kallsyms_entry_t> kernel_text_symbols(const std::vector<ds::lnx::kallsyms_entry_t>& symbols) {
    std::vector<ds::lnx::kallsyms_entry_t> text;
    for (const ds::lnx::kallsyms_entry_t& symbol : symbols) {
        if (symbol.type == 'T' || symbol.type == 't') {
            text.push_back(symbol);
        }
    }
    // The sort is stable so that aliases sharing a start address stay in their input order.
    std::stable_sort(text.begin(), text.end(), [](const auto& a, const auto& b) {
        return a.start_address < b.start_address;
    });
    return text;
}

// Matches counters to slots by the name left after the prefix, so the same counter fills the same
// slot whichever prefix it carries. A slot with no matching counter stays as it was constructed.
vantor_software_counter_slots_t find_vantor_software_counter_slots(const analysis::counter_definition_map_t& counters) {
    // Entered by name after the prefix; counters are visited in key order so
    // that "the later one" is well defined.
    std::map<mostek_key_t, const counter_record_t*> ordered;
    for (const auto& [key, definition] : counters) {
        ordered.emplace(key, &definition.record);
    }
    std::map<std::string, mostek_key_t, std::less<>> by_rest;
    for (const auto& [key, record] : ordered) {
        const std::string& name = record->common.counter_name;
        for (const std::string_view prefix : vantor_prefixes) {
            // The strict size test keeps a name that is nothing but a prefix from being entered
            // under an empty key.
            if (name.size() > prefix.size() && std::string_view(name).substr(0, prefix.size()) == prefix) {
                // Assignment overwrites, so when two prefixes share a rest the higher key wins:
                // keys 3 and 8 both ending in "X" leave 8. An emplace here would keep 3.
                by_rest[name.substr(prefix.size())] = key;
                break;
            }
        }
    }
    vantor_software_counter_slots_t slots;
    for (std::size_t i = 0; i < vantor_software_counter_slot_names.size(); ++i) {
        if (const auto found = by_rest.find(vantor_software_counter_slot_names[i]); found != by_rest.end()) {
            slots[i] = found->second;
        }
    }
    return slots;
}

// Maps a kernel version to a layout number, with 6 reserved for an unknown version. For example
// 3.8 gives 0, 3.9 and 4.1 give 1, 4.2 gives 2, 4.8 gives 3, 4.14 gives 4, and 4.15 or 5.0 give 5.
std::uint32_t prev_state_layout_for(const std::optional<pass_one::kernel_version_numbers_t>& version) {
    if (!version) {
        return 6;
    }
    const std::int32_t major = version->major;
    const std::int32_t minor = version->minor;
    if (major < 3) {
        return 0;
    }
    if (major == 3) {
        return minor <= 8 ? 0 : 1;
    }
    if (major == 4) {
        if (minor <= 1) {
            return 1;
        }
        if (minor <= 7) {
            return 2;
        }
        if (minor <= 13) {
            return 3;
        }
        return minor == 14 ? 4 : 5;
    }
    return 5;
}

// Derived and metric counters are refused before anything else is looked at. Otherwise one match
// is enough: a definite process counter, a CPU counter with an event code, a possible process
// counter on the CPU that is not absolute, or a GPU activity counter.
bool counter_needs_precreated_consumer(const counter_record_t& record) {
    const counter_event_properties_t& common = record.common;
    if (common.derived || common.metric) {
        return false;
    }
    const counter_basic_properties_t& basic = common.basic_properties;
    const basic_device_type_t device = basic.device_type.basic_device_type;
    return basic.is_process_counter == is_process_counter_t::yes ||
           (device == basic_device_type_t::cpu && common.event_code.has_value()) ||
           (device == basic_device_type_t::cpu && basic.is_process_counter == is_process_counter_t::maybe &&
            basic.counter_class != counter_class_t::absolute) ||
           (device == basic_device_type_t::gpu && basic.counter_class == counter_class_t::activity);
}

// Several members hold on to earlier ones, so their declaration order, which decides construction
// order, must follow these dependencies: tracker, writer, sorted consumer, handoff, queue. The
// lookup is passed by std::ref so that the router works on this object's instance and not on a
// copy, which recorded_counters relies on when it asks for the keys in use.
vm_pass_two_state_t::vm_pass_two_state_t(const corlith::db::dbgen_feature_flags_t& flags, vm_uid_t vmuid,
                                         const std::shared_ptr<capture_db_root_t>& root,
                                         analysis::db::write::executable_path_pool_t& pool,
                                         build_id_t& kernel_build_id,
                                         std::set<analysis::executable_path_id_t>& referenced_ids,
                                         unique_thread_id_allocator_t& allocator,
                                         const ds::lnx::kernel_module_mappings_t& kernel_images,
                                         const analysis::counter_definition_map_t& counters,
                                         const std::optional<pass_one::kernel_version_numbers_t>& kernel_version,
                                         bool off_cpu_profiling, capture::detail::cpufreq_counter_series_mapper_t cpufreq,
                                         vm_pass_two_tables_t tables)
    : tracker_(pool, kernel_build_id, referenced_ids, allocator, vmuid, kernel_images),
      writer_(tracker_, root, vmuid, flags, off_cpu_profiling),
      statics_(root, vmuid, false),
      lookup_(counters),
      router_(root, vmuid, statics_, std::ref(lookup_)),
      sorted_(pool, tracker_, log_flags(writer_, flags)),
      handoff_(sorted_),
      queue_(handoff_),
      vantor_slots_(find_vantor_software_counter_slots(counters)),
      prev_state_layout_(prev_state_layout_for(kernel_version)),
      cpufreq_(std::move(cpufreq)),
      tables_(std::move(tables)) {
    // Sorting by key makes the creation order below independent of how the definitions map
    // iterates.
    std::map<mostek_key_t, const counter_record_t*> ordered;
    for (const auto& [key, definition] : counters) {
        ordered.emplace(key, &definition.record);
    }
    writer_.add_scheduler_monitor(statics_.thread_delta_monitor());
    writer_.add_idle_monitor(statics_.thread_delta_monitor());
    writer_.add_scheduler_monitor(statics_.attributable_monitor());
    writer_.add_idle_monitor(statics_.attributable_monitor());
    writer_.set_counter_sink(router_);
    for (const auto& [key, record] : ordered) {
        if (counter_needs_precreated_consumer(*record)) {
            // The consumer is requested for the effect of creating it, so the result is discarded;
            // the key is remembered in the same ascending order.
            precreated_keys_.push_back(key);
            (void)statics_.get_consumer(key, std::ref(lookup_));
        }
    }
}

void vm_pass_two_state_t::end_of_data() {
    // The consumer thread takes what it was handed; then the backtraces end,
    // then every counter series, at the last time the writer saw.
    handoff_.finish();
    writer_.finish_backtraces();
    writer_.finish_annotation_tracks();
    // The timestamp is read only after the handoff has finished, so events still waiting there can
    // count towards the closing time of the series.
    router_.finish(writer_.last_timestamp());
    writer_.close();
}

capture::pass_two_counters_t vm_pass_two_state_t::recorded_counters(
    const pass_one::perf_attribute_table& attributes) const {
    capture::pass_two_counters_t counters = jubrelformat::db::recorded_counters(router_, lookup_.keys_in_use());
    // Metric series are filled in separately because they need the perf attributes as well as the
    // router's keys.
    counters.metric_series =
        capture::metric_series_keys(router_.keys_with_streams(counter_key_kind_t::metric_series), attributes);
    if (tables_.atrace_counters != nullptr) {
        for (const std::uint32_t key : counters.atrace_keys) {
            // A key without a known name stays in atrace_keys but gets no entry in atrace_names,
            // so readers must allow for a missing name.
            if (const auto name = tables_.atrace_counters->name_of(key)) {
                counters.atrace_names.emplace(key, std::string(*name));
            }
        }
    }
    // Both tables are optional; when one is null, the fields it would fill keep what the earlier
    // call returned.
    if (tables_.spe_targets != nullptr) {
        counters.spe_devices = tables_.spe_targets->devices();
    }
    return counters;
}

}  // namespace corlith::jubrelformat::pass_two
