/*
 * Packs activity switches and stops into a stream's buffer and appends them under a timestamp and
 * a running sequence number. Both public write methods settle the device number and hand over to
 * one private method, which limits the activity index, tracks the highest device and encodes the
 * fields. The counter consumer holds no samples: it forwards each value to an activity stream it
 * only refers to, so that stream must outlive it.
 */
#pragma once

// The stream of an activity counter: records of which named activity a
// device or thread switches to or stops, written by the activity consumer and
// by the converter's activity events alike.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "core/assertion.h"
#include "core/types/counters.h"
#include "db/codec/codec.h"

namespace corlith::analysis::db::write {

inline constexpr std::uint8_t activity_switch_record_kind = 0;
inline constexpr std::uint8_t activity_stop_record_kind = 1;
inline constexpr std::size_t activity_switch_record_max_size = 26;
inline constexpr std::size_t activity_stop_record_max_size = 21;

template <typename Stream>
class activity_event_stream_t {
public:
    // With 8 cores the highest device starts at 7 before anything is written; with 0 cores it
    // starts at 0 and grows with the records.
    activity_event_stream_t(std::shared_ptr<Stream> stream, std::uint64_t activity_count, std::uint64_t core_count)
        : stream_(std::move(stream)),
          activity_count_(activity_count),
          core_count_(core_count),
          max_device_no_(core_count >= 1 ? static_cast<device_no_t>(core_count - 1) : 0) {}

    activity_event_stream_t(std::shared_ptr<Stream> stream, const counter_record_t& description)
        : activity_event_stream_t(std::move(stream), description.common.basic_properties.activities.size(),
                                  description.common.basic_properties.core_count) {}

    void write_switch(std::int64_t timestamp, std::uint32_t activity, std::optional<device_no_t> device_no,
                      std::optional<std::uint64_t> utid, std::uint32_t argument) {
        const std::uint64_t core_count = core_count_;
        // A missing device becomes 0, as does any device given for a single core, so the range
        // check sees the settled number. A core count of 0 turns the check off.
        const device_no_t dev_no = (core_count == 1 || !device_no) ? 0 : *device_no;
        CORLITH_CHECK((core_count == 0) || (dev_no < device_no_t(core_count)));
        write(timestamp, activity_switch_record_kind, activity, dev_no, utid, argument);
    }

    void write_stop(std::int64_t timestamp, std::uint32_t activity, std::optional<device_no_t> device_no,
                    std::optional<std::uint64_t> utid) {
        write(timestamp, activity_stop_record_kind, activity, device_no.value_or(0), utid, std::nullopt);
    }

    [[nodiscard]] device_no_t get_max_device_no() const noexcept { return max_device_no_; }
    [[nodiscard]] const std::shared_ptr<Stream>& stream() const noexcept { return stream_; }

private:
    void write(std::int64_t timestamp, std::uint8_t kind, std::uint32_t activity, device_no_t device_no,
               std::optional<std::uint64_t> utid, std::optional<std::uint32_t> argument) {
        max_device_no_ = std::max(max_device_no_, device_no);
        // Keeps the index within the described activities: with 4 of them, activity 9 is written
        // as 3. Zero activities are handled apart because 0 - 1 would wrap to the largest value
        // and limit nothing.
        const std::uint32_t index =
            activity_count_ == 0
                ? 0
                : static_cast<std::uint32_t>(std::min<std::uint64_t>(activity, activity_count_ - 1));
        const std::uint64_t thread = utid.value_or(system_wide_utid);
        // Switches and stops share this counter, so records with equal timestamps still get
        // distinct numbers in call order.
        const std::uint64_t sequence = next_sequence_++;
        const std::size_t room = argument ? activity_switch_record_max_size : activity_stop_record_max_size;
        auto& buffer = stream_->buffer();
        const std::span<std::uint8_t> bytes = buffer.allocate({}, room);
        if (bytes.empty()) {
            CORLITH_FAIL("unexpected short write");
        }
        std::span<std::uint8_t> rest = corlith::db::codec::pack(bytes, kind);
        rest = corlith::db::codec::pack(rest, index);
        rest = corlith::db::codec::pack(rest, device_no);
        rest = corlith::db::codec::pack(rest, thread);
        if (argument) {
            rest = corlith::db::codec::pack(rest, *argument);
        }
        // Each pack call returns the space still free, so this passes the count of unused bytes,
        // not the record's length. The append needs the location that the commit returns.
        const auto location = buffer.commit(rest.size());
        stream_->append(timestamp, sequence, location);
    }

    std::shared_ptr<Stream> stream_;
    std::uint64_t next_sequence_ = 0;
    std::uint64_t activity_count_;
    std::uint64_t core_count_;
    device_no_t max_device_no_;
};

/// Turns each sample of an activity counter into an activity switch.
template <typename Stream>
class activity_counter_event_stream_consumer_t final : public counter_event_stream_consumer_t {
public:
    explicit activity_counter_event_stream_consumer_t(activity_event_stream_t<Stream>& stream) : stream_(stream) {}

    void on_thread_exit(std::int64_t /*timestamp*/, std::uint64_t /*utid*/) override {}
    void flush() override {}

    void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> device_no,
                          std::optional<std::uint64_t> utid, std::int64_t value) override {
        // Only the low 32 bits of the value survive: -1 becomes 4294967295, which the stream then
        // limits to its last activity, or to 0 if it has none.
        stream_.write_switch(timestamp, static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)), device_no, utid,
                             0);
    }

    [[nodiscard]] device_no_t get_max_device_no() const override { return stream_.get_max_device_no(); }

private:
    activity_event_stream_t<Stream>& stream_;
};

}  // namespace corlith::analysis::db::write
