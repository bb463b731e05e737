#pragma once

// The counter streams of one database writer: one consumer per counter key,
// chosen from the counter's description the first time the key is asked for,
// the activity streams, and the two scheduler monitors that feed the
// CPU-attributed consumers.

#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/write/counters/activity_event_stream.h"
#include "analysis/db/write/counters/basic_core_thread_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_attributable_counter_scheduler_monitor.h"
#include "analysis/db/write/counters/cpu_attributable_delta_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_attributable_incident_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_thread_delta_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_thread_delta_counter_scheduler_monitor.h"
#include "core/assertion.h"
#include "core/types/counters.h"
#include "core/types/strong_ids.h"

namespace corlith::analysis::db::write {

[[nodiscard]] constexpr std::uint64_t counter_key_directory(mostek_key_t key) noexcept {
    return static_cast<std::uint32_t>(to_underlying_type(key));
}

/// Opens the stream of counter `key`'s values: root directory 8, then the
/// key, then the virtual machine.
template <typename Root>
[[nodiscard]] std::shared_ptr<typename Root::stream_type> open_counter_stream(Root& root, mostek_key_t key,
                                                                               vm_uid_t vm) {
    const auto top = root.add_directory(static_cast<typename Root::root_key_type>(counter_root_directory_key));
    return top.add_directory(counter_key_directory(key)).open_stream(to_underlying_type(vm));
}

/// Opens the stream of activity counter `key`: root directory 1, then the
/// key, then the virtual machine.
template <typename Root>
[[nodiscard]] std::shared_ptr<typename Root::stream_type> open_activity_stream(Root& root, mostek_key_t key,
                                                                                vm_uid_t vm) {
    const auto top = root.add_directory(static_cast<typename Root::root_key_type>(activity_root_directory_key));
    return top.add_directory(counter_key_directory(key)).open_stream(to_underlying_type(vm));
}

/// Closes every stream, then raises the first failure, if any.
template <typename Stream>
void close_streams(const std::vector<std::shared_ptr<Stream>>& streams) {
    std::exception_ptr first;
    for (const auto& stream : streams) {
        try {
            stream->close();
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

template <typename Root>
class db_counter_event_streams_t {
public:
    using stream_type = typename Root::stream_type;
    using activity_stream_type = activity_event_stream_t<stream_type>;
    using thread_delta_consumer_type = cpu_thread_delta_counter_event_stream_consumer_t<stream_type>;
    using thread_delta_monitor_type = cpu_thread_delta_counter_scheduler_monitor_t<thread_delta_consumer_type>;
    using attributable_monitor_type = cpu_attributable_counter_scheduler_monitor_t;

    db_counter_event_streams_t(std::shared_ptr<Root> root, vm_uid_t vm, bool idle_mode)
        : root_(std::move(root)), vm_(vm), thread_delta_monitor_(idle_mode), attributable_monitor_(idle_mode) {}

    db_counter_event_streams_t(const db_counter_event_streams_t&) = delete;
    db_counter_event_streams_t& operator=(const db_counter_event_streams_t&) = delete;

    /// The counter keys that have a CPU scheduler monitor in the capture, and
    /// whether monitoring is enabled; consulted when a CPU counter's
    /// consumer is chosen, so set before the first request.
    void set_monitored_keys(std::set<mostek_key_t> keys, bool enabled) {
        monitored_keys_ = std::move(keys);
        monitoring_enabled_ = enabled;
    }

    /// The consumer of `key`, made on the first request from its description
    /// (`describe(key)` gives a `const counter_record_t*`, null for none). A
    /// key without a description never gets one; every later request gives
    /// the first answer without asking `describe` again.
    template <typename Describe>
    counter_event_stream_consumer_t* get_consumer(mostek_key_t key, Describe&& describe) {
        auto [entry, inserted] = consumers_.try_emplace(key);
        if (!inserted) {
            return entry->second.get();
        }
        try {
            const counter_record_t* description = describe(key);
            if (description == nullptr) {
                return nullptr;
            }
            entry->second = make_consumer(key, *description);
            return entry->second.get();
        } catch (...) {
            // A failed choice is not an answer: asking again fails again.
            consumers_.erase(key);
            throw;
        }
    }

    /// The consumer made for `key`, or null when none was (yet).
    [[nodiscard]] counter_event_stream_consumer_t* find_consumer(mostek_key_t key) const {
        const auto found = consumers_.find(key);
        return found == consumers_.end() ? nullptr : found->second.get();
    }

    /// The activity stream of `key`, made from its description when new.
    activity_stream_type& activity_stream(mostek_key_t key, const counter_record_t& description) {
        const auto found = activity_streams_.find(key);
        if (found != activity_streams_.end()) {
            return *found->second;
        }
        auto stream = open_activity_stream(*root_, key, vm_);
        streams_.push_back(stream);
        auto [it, inserted] =
            activity_streams_.emplace(key, std::make_unique<activity_stream_type>(std::move(stream), description));
        CORLITH_CHECK(inserted);
        return *it->second;
    }

    /// The activity stream of `key`, or null when none was made.
    [[nodiscard]] activity_stream_type* find_activity_stream(mostek_key_t key) const {
        const auto found = activity_streams_.find(key);
        return found == activity_streams_.end() ? nullptr : found->second.get();
    }

    [[nodiscard]] thread_delta_monitor_type& thread_delta_monitor() noexcept { return thread_delta_monitor_; }
    [[nodiscard]] attributable_monitor_type& attributable_monitor() noexcept { return attributable_monitor_; }

    /// The basic consumers in creation order; thread exits reach them directly.
    [[nodiscard]] const std::vector<counter_event_stream_consumer_t*>& basic_consumers() const noexcept {
        return basic_consumers_;
    }

    /// Writes out every held sample and closes every stream opened here, so
    /// that a failure raises; call before the root's `close`. The consumers
    /// stay, but their streams take no more records.
    void finish() {
        for (auto& [key, consumer] : consumers_) {
            if (consumer) {
                consumer->flush();
            }
        }
        close_streams(streams_);
    }

private:
    std::unique_ptr<counter_event_stream_consumer_t> make_consumer(mostek_key_t key,
                                                                   const counter_record_t& description) {
        const auto& properties = description.common.basic_properties;
        const counter_class_t counter_class = properties.counter_class;
        const is_process_counter_t process = properties.is_process_counter;
        const bool delta = counter_class == counter_class_t::delta;

        if (counter_class == counter_class_t::activity) {
            return std::make_unique<activity_counter_event_stream_consumer_t<stream_type>>(
                activity_stream(key, description));
        }
        switch (properties.device_type.basic_device_type) {
            case basic_device_type_t::cpu:
                if (process == is_process_counter_t::yes) {
                    if (delta) {
                        auto consumer = std::make_unique<thread_delta_consumer_type>(open_stream(key));
                        thread_delta_monitor_.add_consumer(*consumer);
                        return consumer;
                    }
                    return basic(std::make_unique<basic_core_thread_counter_event_stream_consumer_t<stream_type>>(
                        open_stream(key), 0, true, false));
                }
                if (description.common.event_code.has_value() ||
                    (counter_class != counter_class_t::absolute && process == is_process_counter_t::maybe)) {
                    // A counter with its own CPU scheduler monitor in the
                    // capture follows the threads through that monitor.
                    const bool monitored = monitoring_enabled_ && monitored_keys_.contains(key);
                    if (monitored && delta) {
                        auto consumer = std::make_unique<thread_delta_consumer_type>(open_stream(key));
                        thread_delta_monitor_.add_consumer(*consumer);
                        return consumer;
                    }
                    if (monitored) {
                        // Not in the basic list: the monitor already tells it
                        // about thread exits.
                        return std::make_unique<basic_core_thread_counter_event_stream_consumer_t<stream_type>>(
                            open_stream(key), 0, true, false);
                    }
                    std::unique_ptr<cpu_attributable_counter_event_stream_consumer_t> consumer;
                    if (delta) {
                        consumer =
                            std::make_unique<cpu_attributable_delta_counter_event_stream_consumer_t<stream_type>>(
                                attributable_monitor_, open_stream(key), description.common.event_code.has_value());
                    } else {
                        consumer =
                            std::make_unique<cpu_attributable_incident_counter_event_stream_consumer_t<stream_type>>(
                                attributable_monitor_, open_stream(key));
                    }
                    attributable_monitor_.add_consumer(*consumer);
                    return consumer;
                }
                return basic(std::make_unique<basic_core_thread_counter_event_stream_consumer_t<stream_type>>(
                    open_stream(key), 0, false, delta));
            case basic_device_type_t::gpu:
            case basic_device_type_t::video:
                return basic(std::make_unique<basic_core_thread_counter_event_stream_consumer_t<stream_type>>(
                    open_stream(key), properties.core_count, process == is_process_counter_t::yes, delta));
            case basic_device_type_t::display:
            case basic_device_type_t::system_wide:
                return basic(std::make_unique<basic_thread_counter_event_stream_consumer_t<stream_type>>(
                    open_stream(key), process == is_process_counter_t::yes, counter_class));
        }
        CORLITH_FAIL("unexpected basic_device_type_t");
    }

    std::shared_ptr<stream_type> open_stream(mostek_key_t key) {
        auto stream = open_counter_stream(*root_, key, vm_);
        streams_.push_back(stream);
        return stream;
    }

    std::unique_ptr<counter_event_stream_consumer_t> basic(std::unique_ptr<counter_event_stream_consumer_t> consumer) {
        basic_consumers_.push_back(consumer.get());
        return consumer;
    }

    std::shared_ptr<Root> root_;
    vm_uid_t vm_;
    // The monitors and activity streams outlive the consumers that refer to them.
    thread_delta_monitor_type thread_delta_monitor_;
    attributable_monitor_type attributable_monitor_;
    std::vector<std::shared_ptr<stream_type>> streams_;
    std::unordered_map<mostek_key_t, std::unique_ptr<activity_stream_type>> activity_streams_;
    std::vector<counter_event_stream_consumer_t*> basic_consumers_;
    std::unordered_map<mostek_key_t, std::unique_ptr<counter_event_stream_consumer_t>> consumers_;
    std::set<mostek_key_t> monitored_keys_;
    bool monitoring_enabled_ = false;
};

}  // namespace corlith::analysis::db::write
