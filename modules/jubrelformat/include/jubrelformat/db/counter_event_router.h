#pragma once

// Routes the counter values of the second pass to the consumer of their key.
// Static counters go through the capture's counter streams, whose consumer
// is chosen from the counter's description; annotation counters (kind 0)
// and kernel-annotation user counters (kind 4) get a stream once their
// counter was defined; Android trace counters (kind 1) and metric counter
// series (kind 3) always get one.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/write/counters/activity_event_stream.h"
#include "analysis/db/write/counters/basic_core_thread_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "analysis/db/write/counters/counter_event_streams.h"
#include "core/logging/log.h"
#include "core/types/counters.h"
#include "core/types/strong_ids.h"
#include "jubrelformat/db/counter_stream_devices.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::db {

/// Root directories of the counter streams that the routing creates.
inline constexpr std::uint64_t annotation_counters_directory_key = 7;
inline constexpr std::uint64_t android_trace_counters_directory_key = 9;
inline constexpr std::uint64_t kernel_annotation_counters_directory_key = 10;
inline constexpr std::uint64_t metric_counters_directory_key = 16;

/// Opens the stream of counter series `key` of machine `vm`: `directory`
/// (the annotation counters unless told), then the key, then the machine.
template <typename Root>
[[nodiscard]] std::shared_ptr<typename Root::stream_type> open_counter_series_stream(
    Root& root, std::uint32_t key, vm_uid_t vm, std::uint64_t directory = annotation_counters_directory_key) {
    return root.add_directory(static_cast<typename Root::root_key_type>(directory))
        .add_directory(key)
        .open_stream(static_cast<std::uint64_t>(vm));
}

/// What the database writer consumer needs of the counter routing.
class counter_event_sink_t {
public:
    virtual ~counter_event_sink_t() = default;
    /// Hands one value to the consumer of `key`; `utid` is empty when no
    /// thread is known.
    virtual void route(std::int64_t timestamp, std::optional<std::uint32_t> core,
                       std::optional<unique_thread_id_t> utid, pass_two::counter_key_t key, std::int64_t value) = 0;
    /// Tells every counter consumer that `utid` ended.
    virtual void on_thread_exit(std::int64_t timestamp, unique_thread_id_t utid) = 0;
    /// Writes a switch to `activity` of the activity series of `key`; a key
    /// that is no activity series writes nothing. True when written.
    virtual bool activity_switch(std::int64_t timestamp, std::optional<std::uint32_t> core,
                                 std::optional<unique_thread_id_t> utid, pass_two::counter_key_t key,
                                 std::uint32_t activity, std::uint32_t value) = 0;
    /// Writes the end of `activity` of the activity series of `key`. True
    /// when written.
    virtual bool activity_stop(std::int64_t timestamp, std::optional<std::uint32_t> core,
                               std::optional<unique_thread_id_t> utid, pass_two::counter_key_t key,
                               std::int32_t activity) = 0;
};

template <typename Root>
class counter_event_router_t final : public counter_event_sink_t {
public:
    using stream_type = typename Root::stream_type;
    using static_streams_t = analysis::db::write::db_counter_event_streams_t<Root>;
    /// The description of a static counter key, or null when there is none.
    using describe_fn_t = std::function<const counter_record_t*(mostek_key_t)>;

    counter_event_router_t(std::shared_ptr<Root> root, vm_uid_t vm, static_streams_t& statics, describe_fn_t describe)
        : root_(std::move(root)), vm_(vm), statics_(statics), describe_(std::move(describe)) {}

    counter_event_router_t(const counter_event_router_t&) = delete;
    counter_event_router_t& operator=(const counter_event_router_t&) = delete;

    /// Keeps the counter of (key, kind); the first definition of a key wins.
    /// True when stored.
    bool define_counter(pass_two::counter_key_t key, const counter_record_t& record) {
        return definitions_.try_emplace(definition_key(key), record).second;
    }

    void route(std::int64_t timestamp, std::optional<std::uint32_t> core, std::optional<unique_thread_id_t> utid,
               pass_two::counter_key_t key, std::int64_t value) override {
        analysis::db::write::counter_event_stream_consumer_t* consumer = nullptr;
        switch (key.kind) {
            case pass_two::counter_key_kind_t::static_series:
                consumer = statics_.get_consumer(static_cast<mostek_key_t>(key.key), describe_);
                break;
            case pass_two::counter_key_kind_t::annotation_series:
            case pass_two::counter_key_kind_t::android_trace:
            case pass_two::counter_key_kind_t::metric_series:
            case pass_two::counter_key_kind_t::kernel_annotation_user:
                consumer = keyed_consumer(key);
                break;
            default:
                throw std::logic_error("unknown counter key kind " + std::to_string(static_cast<int>(key.kind)));
        }
        if (consumer == nullptr) {
            return;
        }
        std::optional<std::uint64_t> thread;
        if (utid) {
            thread = static_cast<std::uint64_t>(*utid);
        }
        consumer->on_counter_value(timestamp, core, thread, value);
    }

    void on_thread_exit(std::int64_t timestamp, unique_thread_id_t utid) override {
        for (auto* consumer : statics_.basic_consumers()) {
            consumer->on_thread_exit(timestamp, static_cast<std::uint64_t>(utid));
        }
        for (const auto& [kind, consumer] : created_) {
            // Metric series hear of exits through their scheduler monitor.
            if (kind != pass_two::counter_key_kind_t::metric_series) {
                consumer->on_thread_exit(timestamp, static_cast<std::uint64_t>(utid));
            }
        }
    }

    bool activity_switch(std::int64_t timestamp, std::optional<std::uint32_t> core,
                         std::optional<unique_thread_id_t> utid, pass_two::counter_key_t key, std::uint32_t activity,
                         std::uint32_t value) override {
        activity_series_t* series = find_activity_series(key);
        if (series == nullptr) {
            return false;
        }
        if (series->core_count > 1 && core && *core >= series->core_count) {
            // A device the series does not have (a GPU id or core number from
            // the capture): drop this record only, say so once per key.
            if (!series->warned_device) {
                series->warned_device = true;
                CORLITH_LOG(warn) << "Activity record for counter " << key.key << " on device " << *core
                                  << " dropped: the series has " << series->core_count << " devices";
            }
            return false;
        }
        series->stream->write_switch(timestamp, activity, core, thread_of(utid), value);
        return true;
    }

    bool activity_stop(std::int64_t timestamp, std::optional<std::uint32_t> core,
                       std::optional<unique_thread_id_t> utid, pass_two::counter_key_t key,
                       std::int32_t activity) override {
        activity_series_t* series = find_activity_series(key);
        if (series == nullptr) {
            return false;
        }
        series->stream->write_stop(timestamp, static_cast<std::uint32_t>(activity), core.value_or(0),
                                   thread_of(utid));
        return true;
    }

    /// The activity stream of `key`, or null when the key is no activity
    /// series. The answer is settled on the first request.
    [[nodiscard]] analysis::db::write::activity_event_stream_t<stream_type>* activity_stream(
        pass_two::counter_key_t key) {
        activity_series_t* series = find_activity_series(key);
        return series == nullptr ? nullptr : series->stream;
    }

    /// The keys of `kind` (annotation, Android trace, metric series or kernel
    /// annotation) that got a value stream or an activity series, in that
    /// order.
    [[nodiscard]] std::vector<std::uint32_t> keys_with_streams(pass_two::counter_key_kind_t kind) const {
        const auto found = keys_with_streams_.find(static_cast<std::uint8_t>(kind));
        return found == keys_with_streams_.end() ? std::vector<std::uint32_t>{} : found->second;
    }

    /// The counters defined during the pass, by (key, kind).
    [[nodiscard]] const std::map<std::pair<std::uint32_t, std::uint8_t>, counter_record_t>& definitions()
        const noexcept {
        return definitions_;
    }

    /// The highest device numbers of the streams `key` has so far; neither
    /// is set when it has none.
    [[nodiscard]] counter_stream_devices_t stream_devices(pass_two::counter_key_t key) const {
        counter_stream_devices_t result;
        const analysis::db::write::counter_event_stream_consumer_t* consumer = nullptr;
        if (key.kind == pass_two::counter_key_kind_t::static_series) {
            consumer = statics_.find_consumer(static_cast<mostek_key_t>(key.key));
        } else if (const auto map = keyed_.find(static_cast<std::uint8_t>(key.kind)); map != keyed_.end()) {
            if (const auto entry = map->second.find(key.key); entry != map->second.end()) {
                consumer = entry->second.get();
            }
        }
        if (consumer != nullptr) {
            result.values = static_cast<std::uint32_t>(consumer->get_max_device_no());
        }
        if (const auto series = activity_series_.find(definition_key(key));
            series != activity_series_.end() && series->second) {
            result.activities = static_cast<std::uint32_t>(series->second->stream->get_max_device_no());
        } else if (key.kind == pass_two::counter_key_kind_t::static_series) {
            if (const auto* stream = statics_.find_activity_stream(static_cast<mostek_key_t>(key.key))) {
                result.activities = static_cast<std::uint32_t>(stream->get_max_device_no());
            }
        }
        return result;
    }

    /// The consumers the keyed kinds created, in creation order.
    [[nodiscard]] std::vector<analysis::db::write::counter_event_stream_consumer_t*> consumers() const {
        std::vector<analysis::db::write::counter_event_stream_consumer_t*> result;
        result.reserve(created_.size());
        for (const auto& [kind, consumer] : created_) {
            result.push_back(consumer);
        }
        return result;
    }

    /// End of data at `end_timestamp`, the last time the pass wrote: every
    /// counter series is ended there, kind by kind (0 to 4, the static
    /// series as kind 2), each kind in creation order, and every stream is
    /// closed so that a failure raises. A series writes each value when it
    /// arrives; what is still held (an absolute value waiting for its
    /// thread's next one) is written at its own time, which is never after
    /// `end_timestamp`.
    void finish(std::int64_t end_timestamp) {
        end_timestamp_ = end_timestamp;
        using kind_t = pass_two::counter_key_kind_t;
        const auto finish_kind = [this](kind_t wanted) {
            for (const auto& [kind, consumer] : created_) {
                if (kind == wanted) {
                    consumer->flush();
                }
            }
        };
        finish_kind(kind_t::annotation_series);
        finish_kind(kind_t::android_trace);
        statics_.finish();
        finish_kind(kind_t::metric_series);
        finish_kind(kind_t::kernel_annotation_user);
        analysis::db::write::close_streams(streams_);
    }

    /// The end of data the series were ended at; -1 before `finish`.
    [[nodiscard]] std::int64_t end_timestamp() const noexcept { return end_timestamp_; }

private:
    struct activity_series_t {
        analysis::db::write::activity_event_stream_t<stream_type>* stream = nullptr;
        std::uint64_t core_count = 0;
        bool warned_device = false;
    };

    static std::optional<std::uint64_t> thread_of(std::optional<unique_thread_id_t> utid) {
        if (!utid) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(*utid);
    }

    activity_series_t* find_activity_series(pass_two::counter_key_t key) {
        if (key.kind == pass_two::counter_key_kind_t::android_trace ||
            key.kind == pass_two::counter_key_kind_t::metric_series) {
            return nullptr;
        }
        if (key.kind != pass_two::counter_key_kind_t::annotation_series &&
            key.kind != pass_two::counter_key_kind_t::static_series &&
            key.kind != pass_two::counter_key_kind_t::kernel_annotation_user) {
            throw std::logic_error("unknown counter key kind " + std::to_string(static_cast<int>(key.kind)));
        }
        auto [entry, inserted] = activity_series_.try_emplace(definition_key(key));
        if (!inserted) {
            return entry->second ? &*entry->second : nullptr;
        }
        const counter_record_t* description = nullptr;
        if (key.kind == pass_two::counter_key_kind_t::static_series) {
            description = describe_(static_cast<mostek_key_t>(key.key));
        } else {
            const auto found = definitions_.find(definition_key(key));
            if (found != definitions_.end()) {
                description = &found->second;
            }
        }
        if (description == nullptr ||
            description->common.basic_properties.counter_class != counter_class_t::activity) {
            return nullptr;
        }
        // The capture's counter streams own every activity stream, so an
        // activity counter consumer of the same key shares this one.
        auto& stream = statics_.activity_stream(static_cast<mostek_key_t>(key.key), *description);
        entry->second = activity_series_t{&stream, description->common.basic_properties.core_count, false};
        if (key.kind != pass_two::counter_key_kind_t::static_series) {
            note_stream(key);
        }
        return &*entry->second;
    }

    void note_stream(pass_two::counter_key_t key) {
        auto& keys = keys_with_streams_[static_cast<std::uint8_t>(key.kind)];
        if (std::find(keys.begin(), keys.end(), key.key) == keys.end()) {
            keys.push_back(key.key);
        }
    }

    using definition_key_t = std::pair<std::uint32_t, std::uint8_t>;
    using consumer_ptr_t = std::unique_ptr<analysis::db::write::counter_event_stream_consumer_t>;

    static definition_key_t definition_key(pass_two::counter_key_t key) noexcept {
        return {key.key, static_cast<std::uint8_t>(key.kind)};
    }

    analysis::db::write::counter_event_stream_consumer_t* keyed_consumer(pass_two::counter_key_t key) {
        auto& map = keyed_[static_cast<std::uint8_t>(key.kind)];
        auto [entry, inserted] = map.try_emplace(key.key);
        if (!inserted) {
            // An empty entry is final: a definition that comes later does
            // not revive the key.
            return entry->second.get();
        }
        entry->second = make_keyed_consumer(key);
        if (entry->second) {
            created_.emplace_back(key.kind, entry->second.get());
            note_stream(key);
        }
        return entry->second.get();
    }

    consumer_ptr_t make_keyed_consumer(pass_two::counter_key_t key) {
        using analysis::db::write::basic_core_thread_counter_event_stream_consumer_t;
        using analysis::db::write::basic_thread_counter_event_stream_consumer_t;
        if (key.kind == pass_two::counter_key_kind_t::android_trace) {
            return std::make_unique<basic_thread_counter_event_stream_consumer_t<stream_type>>(
                open_stream(android_trace_counters_directory_key, key.key), true,
                static_cast<counter_class_t>(3));
        }
        if (key.kind == pass_two::counter_key_kind_t::metric_series) {
            // Each value is the count of events since the sampled thread's
            // previous sample on its CPU: it is shared out over the times
            // that thread ran there. The monitor first replays where every
            // thread runs now, so a series that starts late is attributed
            // like one that was there from the start.
            using metric_consumer_t = typename static_streams_t::thread_delta_consumer_type;
            auto consumer =
                std::make_unique<metric_consumer_t>(open_stream(metric_counters_directory_key, key.key));
            statics_.thread_delta_monitor().add_consumer(*consumer);
            return consumer;
        }
        const auto found = definitions_.find(definition_key(key));
        if (found == definitions_.end()) {
            return nullptr;
        }
        const auto& properties = found->second.common.basic_properties;
        if (key.kind == pass_two::counter_key_kind_t::annotation_series && properties.core_count != 0) {
            return std::make_unique<basic_core_thread_counter_event_stream_consumer_t<stream_type>>(
                open_stream(annotation_counters_directory_key, key.key), properties.core_count, true,
                properties.counter_class == counter_class_t::delta);
        }
        const std::uint64_t directory = key.kind == pass_two::counter_key_kind_t::annotation_series
                                            ? annotation_counters_directory_key
                                            : kernel_annotation_counters_directory_key;
        return std::make_unique<basic_thread_counter_event_stream_consumer_t<stream_type>>(
            open_stream(directory, key.key), true, properties.counter_class);
    }

    std::shared_ptr<stream_type> open_stream(std::uint64_t directory, std::uint32_t key) {
        auto stream = open_counter_series_stream(*root_, key, vm_, directory);
        streams_.push_back(stream);
        return stream;
    }

    std::shared_ptr<Root> root_;
    vm_uid_t vm_;
    static_streams_t& statics_;
    describe_fn_t describe_;
    std::map<definition_key_t, counter_record_t> definitions_;
    std::vector<std::shared_ptr<stream_type>> streams_;
    std::map<std::uint8_t, std::unordered_map<std::uint32_t, consumer_ptr_t>> keyed_;
    std::vector<std::pair<pass_two::counter_key_kind_t, analysis::db::write::counter_event_stream_consumer_t*>>
        created_;
    std::int64_t end_timestamp_ = -1;
    // An empty entry: the key is no activity series, for the rest of the pass.
    std::map<definition_key_t, std::optional<activity_series_t>> activity_series_;
    std::map<std::uint8_t, std::vector<std::uint32_t>> keys_with_streams_;
};

}  // namespace corlith::jubrelformat::db
