/*
 * Gathers a capture's counters into one metadata writer and saves the result to the database
 * directory. For the plain counters it walks lists of keys, joining each key with its description,
 * definition or name and with the highest device number of its streams. Metrics are put together
 * separately from the attribute table's event keys, normalisation keys and sampling attributes. A
 * missing description or definition fails an assertion, whereas a metric that lacks a sampling
 * period is left out with a warning.
 */
#include "jubrelformat/pass_two/counters_xml/pass_two_counters_xml.h"

#include <algorithm>
#include <map>
#include <vector>

#include <tinyxml2.h>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::capture {
namespace {

namespace write = analysis::db::write;
using kind_t = pass_two::counter_key_kind_t;

constexpr vm_uid_t capture_vm{0};

/// The highest device number of a counter from its streams, which must
/// exist and agree.
std::uint32_t max_device_no(const counter_stream_devices_t& streams) {
    if (!streams.values && !streams.activities) {
        CORLITH_FAIL("(c_stream != nullptr) || (a_stream != nullptr)");
    }
    if (streams.values && streams.activities && *streams.values != *streams.activities) {
        CORLITH_FAIL(
            "((c_stream != nullptr) != (a_stream != nullptr)) || "
            "(c_stream->get_max_device_no() == a_stream->get_max_device_no())");
    }
    // Either stream will do here, because the checks above leave just one present or both equal:
    // values 3 with no activities gives 3, and so does 3 with 3.
    return streams.values ? *streams.values : *streams.activities;
}

const counter_record_t& dynamic_definition(const dynamic_counter_definitions_t& definitions, std::uint32_t key,
                                           kind_t kind) {
    // Definitions are found by key and kind together, so the same number can stand for both an
    // annotation series and a kernel annotation.
    const auto it = definitions.find({key, static_cast<std::uint8_t>(kind)});
    if (it == definitions.end()) {
        CORLITH_FAIL("it != dynamic_counter_definitions.end()");
    }
    return it->second;
}

// In perf the period and the frequency share one field, and the freq flag tells which is meant:
// 4000 with the flag set is a rate, not a period. A value of 0 is no period either.
bool samples_by_period(const pass_one::perf_event_attr& attribute) {
    const bool frequency = (attribute.flag_bits & pass_one::perf_attr_flag::bit(pass_one::perf_attr_flag::freq)) != 0;
    return attribute.sample_period != 0 && !frequency;
}

constexpr std::int32_t cycles_type = 1;

// Works in two rounds. The event keys list their metrics, so the first round turns that about,
// grouping events by metric and picking each metric's sampling event. The second writes the
// metrics from those groups.
void add_metrics(const capture_counter_descriptions_t& descriptions, const pass_one::perf_attribute_table& attributes,
                 write::db_counter_metadata_writer_t& writer, const std::function<void(db::capture_warning_t)>& warn) {
    // The cycles event that gives a metric its sampling period.
    struct sampling_event_t {
        std::int32_t key = 0;
        const pass_one::perf_event_attr* attribute = nullptr;
    };
    // Holds for the whole capture: it stays true only if there are event keys and each one that is
    // not a cycles event samples by period. A single exception clears it for all metrics, while a
    // cycles event sampled by frequency does not affect it.
    bool ebs_based = !attributes.event_keys().empty();
    std::map<std::int32_t, std::map<std::uint64_t, write::metric_event_entry_t>> metric_events;
    std::map<std::int32_t, sampling_event_t> sampling_events;

    // Event keys in ascending order, so the same capture always gives the
    // same file.
    std::vector<std::int32_t> event_keys;
    event_keys.reserve(attributes.event_keys().size());
    for (const auto& [key, entry] : attributes.event_keys()) {
        event_keys.push_back(key);
    }
    std::sort(event_keys.begin(), event_keys.end());

    for (const std::int32_t event_key : event_keys) {
        const auto& entry = attributes.event_keys().at(event_key);
        const pass_one::perf_event_attr* attribute = attributes.find_attributes(event_key);
        CORLITH_CHECK(attribute != nullptr);
        const bool by_period = samples_by_period(*attribute);
        if (entry.type != cycles_type && !by_period) {
            ebs_based = false;
        }
        for (const std::int32_t metric : entry.metric_keys) {
            if (entry.type == cycles_type) {
                // A cycles event that normalises the metric is no event of
                // it; it shows only as the events' normalisation key.
                const auto norms = attributes.norm_keys().find(metric);
                if (norms != attributes.norm_keys().end() &&
                    std::any_of(norms->second.begin(), norms->second.end(),
                                [event_key](const auto& norm) { return norm.second == event_key; })) {
                    // The skip passes over the sampling choice below as well, so a normalising
                    // cycles event cannot supply this metric's period.
                    continue;
                }
            }
            bool inserted = metric_events[metric]
                                .emplace(entry.event_code,
                                         write::metric_event_entry_t{entry.event_code,
                                                                     metric_event_mostek_key_t{event_key},
                                                                     static_cast<metric_event_type_t>(entry.type)})
                                .second;
            // emplace keeps an entry that is already there, so a false result means two events of
            // the metric share an event code, and the later one would be lost.
            CORLITH_CHECK(inserted);
            if (entry.type == cycles_type && by_period) {
                // A metric can have just one cycles event that samples by period, since that
                // event's key and period are written as the metric's own.
                inserted = sampling_events.emplace(metric, sampling_event_t{event_key, attribute}).second;
                CORLITH_CHECK(inserted);
            }
        }
    }

    // The map is ordered, so metrics are written by ascending key, and their events by ascending
    // code.
    for (const auto& [metric, events] : metric_events) {
        const auto series = descriptions.counters.find(mostek_key_t{metric});
        if (series == descriptions.counters.end()) {
            CORLITH_FAIL("series != nullptr");
        }
        const counter_record_t& counter = series->second.record;
        if (!counter.common.metric) {
            CORLITH_FAIL("series->get_counter().common.metric");
        }
        const auto sampling = sampling_events.find(metric);
        if (sampling == sampling_events.end()) {
            // Frequency sampling (perf's default) leaves the metric without
            // a sampling period; the rest of the capture is still written.
            warn(db::capture_warning_t{metric_counters_warning_title,
                                       "The metric " + counter.common.counter_name +
                                           " was left out: none of its cycles events samples by period.",
                                       counter_configuration_category, medium_severity});
            continue;
        }
        std::vector<write::metric_event_entry_t> list;
        list.reserve(events.size());
        for (const auto& [code, event] : events) {
            list.push_back(event);
        }
        write::metric_cycle_keys_t cycle_keys;
        if (const auto norms = attributes.norm_keys().find(metric); norms != attributes.norm_keys().end()) {
            // A metric without normalisation keys is written too, with this collection left empty.
            cycle_keys.insert(norms->second.begin(), norms->second.end());
        }
        // The reports count a metric's samples under key 0 beside the values
        // its keys carry: a key 0 among them would add into that count.
        const auto key_zero = [&counter](const std::string& which) {
            throw codec_exception_t(codec_error_code_t::invalid_counter_xml_element,
                                    "The metric " + counter.common.counter_name + " has " + which +
                                        " 0, which the reports keep for the count of its samples");
        };
        // Unlike a missing period, a key 0 throws and so ends the whole write. The checks come
        // before add_metric, so the writer is not handed such a metric.
        if (metric == 0) {
            key_zero("the counter key");
        }
        if (sampling->second.key == 0) {
            key_zero("the sampling event key");
        }
        for (const write::metric_event_entry_t& event : list) {
            if (static_cast<std::int32_t>(event.key) == 0) {
                key_zero("the event key");
            }
        }
        for (const auto& [code, cycle_key] : cycle_keys) {
            if (cycle_key == 0) {
                key_zero("the normalising cycles event key");
            }
        }
        const pass_one::perf_event_attr& attribute = *sampling->second.attribute;
        // The period and config2 come from the metric's cycles event, while ebs_based is the same
        // for all metrics of the capture.
        writer.add_metric(capture_vm, mostek_key_t{metric}, counter, mostek_key_t{sampling->second.key},
                          attribute.sample_period, attribute.config2, ebs_based, list, cycle_keys);
    }
}

}  // namespace

// Lists the metrics behind each series key, in the order the keys are given and in the form that
// add_pass_two_counters takes as metric_series. A key missing from the attribute table fails an
// assertion; one without metrics gives an empty list.
std::vector<metric_series_keys_t> metric_series_keys(const std::vector<std::uint32_t>& series_keys,
                                                     const pass_one::perf_attribute_table& attributes) {
    std::vector<metric_series_keys_t> result;
    result.reserve(series_keys.size());
    for (const std::uint32_t key : series_keys) {
        const auto* series = attributes.find_event_key(static_cast<std::int32_t>(key));
        if (series == nullptr) {
            CORLITH_FAIL("series != nullptr");
        }
        metric_series_keys_t entry{key, {}};
        for (const std::int32_t metric : series->metric_keys) {
            entry.metric_keys.push_back(mostek_key_t{metric});
        }
        result.push_back(std::move(entry));
    }
    return result;
}

void add_pass_two_counters(const capture_counter_descriptions_t& descriptions,
                           const pass_one::perf_attribute_table& attributes, const pass_two_counters_t& counters,
                           write::db_counter_metadata_writer_t& writer,
                           const std::function<void(db::capture_warning_t)>& warn) {
    // The loops over counter keys below call this for their device numbers, so it is checked once
    // before anything is added.
    CORLITH_CHECK(counters.devices != nullptr);

    for (const mostek_key_t key : counters.static_keys) {
        const auto series = descriptions.counters.find(key);
        if (series == descriptions.counters.end()) {
            CORLITH_FAIL("series != nullptr");
        }
        // Plain counters and metrics share the descriptions map, so a metric listed among the
        // static keys is refused here instead of being written as a plain counter.
        if (series->second.record.common.metric) {
            CORLITH_FAIL("!series->get_counter().common.metric");
        }
        const std::uint32_t devices =
            max_device_no(counters.devices({static_cast<std::uint32_t>(key), kind_t::static_series}));
        writer.add_static_counter(capture_vm, key, series->second.record, devices);
    }

    for (const metric_series_keys_t& series : counters.metric_series) {
        const std::uint32_t devices = max_device_no(counters.devices({series.series_key, kind_t::metric_series}));
        // Hands over just the device number for the metrics of this series; the metrics themselves
        // are added by add_metrics further down.
        writer.note_metric_max_device_no(capture_vm, series.metric_keys, devices);
    }

    for (const std::uint32_t key : counters.annotation_keys) {
        const counter_record_t& definition = dynamic_definition(counters.definitions, key, kind_t::annotation_series);
        writer.add_userspace_annotation_counter(capture_vm, annotation_series_key_t{key},
                                                definition.common.basic_properties,
                                                max_device_no(counters.devices({key, kind_t::annotation_series})));
    }

    for (const std::uint32_t key : counters.kernel_annotation_keys) {
        const counter_record_t& definition =
            dynamic_definition(counters.definitions, key, kind_t::kernel_annotation_user);
        writer.add_kernel_annotation_counter(capture_vm, annotation_series_key_t{key},
                                             definition.common.basic_properties,
                                             max_device_no(counters.devices({key, kind_t::kernel_annotation_user})));
    }

    for (const std::uint32_t key : counters.atrace_keys) {
        const std::uint32_t devices = max_device_no(counters.devices({key, kind_t::android_trace}));
        // A missing name is no error here, unlike a missing definition above: the counter is added
        // with an empty name.
        const auto name = counters.atrace_names.find(key);
        writer.add_atrace_counter(capture_vm, key, name == counters.atrace_names.end() ? "" : name->second, devices);
    }

    add_metrics(descriptions, attributes, writer, warn);

    // Devices refer to SPE descriptions by key, so several devices can share one description, and
    // each is added as a target of its own.
    for (const auto& [device_no, description_key] : counters.spe_devices) {
        const auto it = descriptions.spe_descriptions.find(description_key);
        if (it == descriptions.spe_descriptions.end()) {
            CORLITH_FAIL("it != capture_xml_properties.spe_descriptions.end()");
        }
        writer.add_spe_target(capture_vm, device_no, it->second);
    }
}

void write_pass_two_counters_xml(const capture_counter_descriptions_t& descriptions,
                                 const pass_one::perf_attribute_table& attributes,
                                 const pass_two_counters_t& counters, const std::filesystem::path& db_directory,
                                 const std::function<void(db::capture_warning_t)>& warn) {
    write::db_counter_metadata_writer_t writer;
    add_pass_two_counters(descriptions, attributes, counters, writer, warn);
    // Saving comes last, so if a check or key lookup above throws, this call is not reached.
    writer.save(db_directory);
}

}  // namespace corlith::jubrelformat::capture
