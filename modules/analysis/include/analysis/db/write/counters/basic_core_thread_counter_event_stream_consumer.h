/*
 * Turns counter samples into value records, leaving out values that add nothing: zero deltas, and
 * repeated zeros of other counters. One consumer keeps a previous timestamp per device, the other
 * a single one for the whole counter, and deltas are stored as a start time plus a duration. The
 * second consumer also delays absolute values, so its flush has to run after the last sample and
 * before the stream closes, or the values still held are lost.
 */
#pragma once

// Counter consumers that need no scheduling information: values per device
// (and optionally per thread), and values of devices without cores.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "core/assertion.h"
#include "core/types/counters.h"

namespace corlith::analysis::db::write {

/// Values of a device with `core_count` devices (0: any number), written per
/// device; deltas cover the span from the device's previous sample.
template <typename Stream, typename Encoder = counter_value_stream_encoder_t<Stream>>
class basic_core_thread_counter_event_stream_consumer_t final : public counter_event_stream_consumer_t {
public:
    basic_core_thread_counter_event_stream_consumer_t(std::shared_ptr<Stream> stream, std::uint32_t core_count,
                                                      bool per_thread, bool delta)
        : stream_(std::move(stream)),
          core_count_(core_count),
          max_device_no_(core_count >= 1 ? core_count - 1 : 0),
          per_thread_(per_thread),
          delta_(delta) {}

    // After this, the next zero of the same thread id is written again instead of being taken for
    // part of the old run. Marks kept under the system-wide id, as when values are not per thread,
    // stay.
    void on_thread_exit(std::int64_t /*timestamp*/, std::uint64_t utid) override { zero_runs_.unmark(utid); }

    void flush() override {}

    void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> raw_device_no,
                          std::optional<std::uint64_t> utid, std::int64_t value) override {
        const std::uint32_t core_count = core_count_;
        device_no_t device_no = 0;
        // Only a single-core counter may leave the device out, which then means 0. The first check
        // must come before the optional is read; the second rejects, for example, device 4 of 4.
        if (core_count != 1 || raw_device_no) {
            CORLITH_CHECK((core_count == 1) || !!raw_device_no);
            device_no = *raw_device_no;
            CORLITH_CHECK((core_count == 0) || (device_no < device_no_t(core_count)));
        }
        max_device_no_ = std::max(max_device_no_, device_no);
        const std::uint64_t thread = (utid && per_thread_) ? *utid : system_wide_utid;
        // Deltas bypass the filter: a zero delta is dropped even when it is the first, while the
        // first zero of an absolute run is written.
        const bool write = delta_ ? value != 0 : zero_runs_.should_write(device_no, thread, value);
        auto [last, inserted] = last_timestamps_.try_emplace(device_no, 0);
        if (write) {
            const std::uint64_t sequence = next_sequence_++;
            const std::int64_t previous = inserted ? 0 : last->second;
            if (!delta_) {
                Encoder::write(*stream_, timestamp, sequence, device_no, thread, 0, value);
            } else if (timestamp == -1 && previous != -1) {
                Encoder::write(*stream_, timestamp, sequence, device_no, thread, 0, value);
            } else {
                // The key is the start of the span, not the sample's own time. For a device's
                // first samples 5 at 100, 0 at 200 and 7 at 300, the records are (start 0,
                // duration 100, value 5) and (start 200, duration 100, value 7). The subtraction
                // is unsigned because signed overflow would be undefined.
                Encoder::write(*stream_, previous, sequence, device_no, thread,
                               static_cast<std::int64_t>(static_cast<std::uint64_t>(timestamp) -
                                                         static_cast<std::uint64_t>(previous)),
                               value);
            }
        }
        // Runs for unwritten samples too, so a dropped zero still ends its span and the next delta
        // does not stretch back over it.
        last->second = timestamp;
    }

    [[nodiscard]] device_no_t get_max_device_no() const override { return max_device_no_; }

private:
    std::shared_ptr<Stream> stream_;
    std::uint64_t next_sequence_ = 0;
    zero_run_filter zero_runs_;
    std::unordered_map<device_no_t, std::int64_t> last_timestamps_;
    std::uint32_t core_count_;
    device_no_t max_device_no_;
    bool per_thread_;
    bool delta_;
};

/// Values of a device without cores (display, system-wide), written as
/// device 0. Absolute values are held until the thread's next sample at
/// another time shows which value was the last for its time.
template <typename Stream, typename Encoder = counter_value_stream_encoder_t<Stream>>
class basic_thread_counter_event_stream_consumer_t final : public counter_event_stream_consumer_t {
public:
    basic_thread_counter_event_stream_consumer_t(std::shared_ptr<Stream> stream, bool per_thread,
                                                 counter_class_t counter_class)
        : stream_(std::move(stream)), per_thread_(per_thread), counter_class_(counter_class) {}

    // The held value is written before the marks are cleared; in the other order, a held zero
    // would leave a fresh mark behind for an exited thread.
    void on_thread_exit(std::int64_t /*timestamp*/, std::uint64_t utid) override {
        const auto it = pending_.find(utid);
        if (it != pending_.end()) {
            if (it->second.timestamp != -1) {
                write_out(it->second);
            }
            pending_.erase(it);
        }
        zero_runs_.unmark(utid);
    }

    void flush() override {
        for (auto& [key, held] : pending_) {
            if (held.timestamp != -1) {
                write_out(held);
                // Marks the slot as empty, so a second flush or a later thread exit does not write
                // the same sample again.
                held.timestamp = -1;
            }
        }
    }

    void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> /*device_no*/,
                          std::optional<std::uint64_t> utid, std::int64_t value) override {
        const std::uint64_t thread = (utid && per_thread_) ? *utid : system_wide_utid;
        switch (counter_class_) {
            case counter_class_t::absolute: {
                // Held by the sample's own thread even when values are not per thread, so threads
                // do not overwrite each other's values; write_out picks the thread id that is
                // recorded.
                auto& held = pending_[utid ? *utid : system_wide_utid];
                if (held.timestamp != -1) {
                    // A sample at the same time replaces the held one unwritten. For one thread, 3
                    // at 100, 5 at 100 and 7 at 200 write only 5 when the third arrives, and 7
                    // stays held.
                    const bool other = held.timestamp != timestamp || held.has_utid != utid.has_value() ||
                                       (held.has_utid && held.utid != *utid);
                    if (other) {
                        write_out(held);
                    }
                }
                held = {timestamp, utid.value_or(0), utid.has_value(), value};
                return;
            }
            case counter_class_t::delta:
                if (value != 0) {
                    const std::uint64_t sequence = next_sequence_++;
                    if (timestamp == -1 && last_timestamp_ != -1) {
                        Encoder::write(*stream_, timestamp, sequence, 0, thread, 0, value);
                    } else {
                        Encoder::write(*stream_, last_timestamp_, sequence, 0, thread,
                                       static_cast<std::int64_t>(static_cast<std::uint64_t>(timestamp) -
                                                                 static_cast<std::uint64_t>(last_timestamp_)),
                                       value);
                    }
                }
                // Advances on zero deltas as well, and for samples of any thread: a delta of
                // thread B at 250 after one of thread A at 200 covers 50.
                last_timestamp_ = timestamp;
                return;
            default:
                if (zero_runs_.should_write(0, thread, value)) {
                    Encoder::write(*stream_, timestamp, next_sequence_++, 0, thread, 0, value);
                }
                last_timestamp_ = timestamp;
                return;
        }
    }

    [[nodiscard]] device_no_t get_max_device_no() const override { return 0; }

private:
    struct pending_sample {
        std::int64_t timestamp = -1;
        std::uint64_t utid = 0;
        bool has_utid = false;
        std::int64_t value = 0;
    };

    void write_out(const pending_sample& held) {
        const std::uint64_t thread = (held.has_utid && per_thread_) ? held.utid : system_wide_utid;
        // Filtering happens here and not on arrival, so a zero replaced by a later value of the
        // same time never leaves a mark.
        if (zero_runs_.should_write(0, thread, held.value)) {
            Encoder::write(*stream_, held.timestamp, next_sequence_++, 0, thread, 0, held.value);
        }
        last_timestamp_ = held.timestamp;
    }

    std::shared_ptr<Stream> stream_;
    std::uint64_t next_sequence_ = 0;
    zero_run_filter zero_runs_;
    // Starts at 0, so the first delta covers the time from 0 to its own timestamp.
    std::int64_t last_timestamp_ = 0;
    bool per_thread_;
    counter_class_t counter_class_;
    std::unordered_map<std::uint64_t, pending_sample> pending_;
};

}  // namespace corlith::analysis::db::write
