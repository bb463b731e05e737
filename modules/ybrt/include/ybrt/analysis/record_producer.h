#pragma once

// Record producers: they take a core's records in batches, give each record
// a time and pass it to every consumer, in the order the consumers were
// added, through the consumer's operation for the record's kind.
//
// Driving a trace: per core `reset`, `begin_core`, then batches through
// `process_records` (the records it did not consume are passed again at the
// front of the next batch), `finish_records` with what is left at the end of
// the core's data, `time_range`; after the last core `end_of_trace`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "libybrt/ybrt_record.h"
#include "ybrt/analysis/record_consumer.h"

namespace corlith::ybrt {

class abstract_record_producer_t {
public:
    abstract_record_producer_t() = default;
    abstract_record_producer_t(const abstract_record_producer_t&) = delete;
    abstract_record_producer_t& operator=(const abstract_record_producer_t&) = delete;
    /// Destroys the consumers in the order they were added.
    virtual ~abstract_record_producer_t();

    /// Passes on the records it can time and returns how many it consumed
    /// from the front; the rest must be passed again, followed by more.
    virtual std::uint64_t process_records(std::span<const ybrt_record_t> records) = 0;
    /// Passes on the remaining records of a core and ends the batch.
    virtual void finish_records(std::span<const ybrt_record_t> records) = 0;
    /// {first, last} time of the current core.
    [[nodiscard]] virtual std::pair<std::uint64_t, std::uint64_t> time_range() const = 0;
    /// Called before each core's first batch.
    virtual void reset() = 0;

    void add_consumer(std::unique_ptr<record_consumer_t> consumer);
    [[nodiscard]] const std::vector<std::unique_ptr<record_consumer_t>>& consumers() const noexcept {
        return consumers_;
    }

    /// `begin_core` then `set_register_trace` on every consumer.
    void begin_core(std::uint32_t core, bool register_trace);
    /// `end_of_trace` on every consumer; after the last core.
    void end_of_trace(std::int64_t timestamp);

protected:
    /// Hands `record` at `timestamp` to every consumer; records of kinds no
    /// consumer operation takes are skipped.
    void dispatch_record(std::int64_t timestamp, const ybrt_record_t& record);
    void end_of_batch();

private:
    std::vector<std::unique_ptr<record_consumer_t>> consumers_;
};

// Every record passes here once per consumer: inline for the producers' loops.
inline void abstract_record_producer_t::dispatch_record(std::int64_t timestamp, const ybrt_record_t& record) {
    switch (record_kind(record)) {
        case YBRT_REC_INSTRUCTION:
            for (const auto& consumer : consumers_) {
                consumer->on_instruction(timestamp, record);
            }
            return;
        case YBRT_REC_REGISTERS:
            for (const auto& consumer : consumers_) {
                consumer->on_registers(timestamp, record);
            }
            return;
        case YBRT_REC_EVENT:
            for (const auto& consumer : consumers_) {
                consumer->on_event(timestamp, record);
            }
            return;
        case YBRT_REC_KIND_7:
            for (const auto& consumer : consumers_) {
                consumer->on_kind_7(timestamp, record);
            }
            return;
        case YBRT_REC_CONTEXT:
            for (const auto& consumer : consumers_) {
                consumer->on_context(timestamp, record);
            }
            return;
        case YBRT_REC_KIND_67:
            for (const auto& consumer : consumers_) {
                consumer->on_kind_67(timestamp, record);
            }
            return;
        case YBRT_REC_KIND_68:
            for (const auto& consumer : consumers_) {
                consumer->on_kind_68(timestamp, record);
            }
            return;
        case YBRT_REC_TIMESTAMP:
            for (const auto& consumer : consumers_) {
                consumer->on_timestamp(timestamp, record);
            }
            return;
        default:
            return;
    }
}

/// Times records from the trace's timestamp records (microseconds): the
/// records between two timestamp records are spread evenly over the
/// interval. Times are nanoseconds from the core's first timestamp, or from
/// the trace-wide time base when one is set.
class timestamp_counting_record_producer_t final : public abstract_record_producer_t {
public:
    /// Times every core's records from `nanoseconds` (the earliest first
    /// timestamp of all cores) so that the cores share one time axis; a
    /// timestamp before it raises ybrt_exception_t. Kept across `reset`.
    void set_time_base(std::uint64_t nanoseconds) noexcept { time_base_ = nanoseconds; }

    std::uint64_t process_records(std::span<const ybrt_record_t> records) override;
    void finish_records(std::span<const ybrt_record_t> records) override;
    /// {the core's first timestamp, its latest timestamp passed on}, in
    /// nanoseconds as read from the trace.
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> time_range() const override;
    void reset() override;

private:
    /// Passes on the interval that starts with the timestamp record
    /// `buffer[0]` and ends before a timestamp record at `end` nanoseconds.
    void dispatch_interval(std::span<const ybrt_record_t> buffer, std::uint64_t end);
    void dispatch_spread(std::span<const ybrt_record_t> buffer, std::int64_t base);

    /// The time that record times count from.
    [[nodiscard]] std::int64_t since_origin(std::uint64_t nanoseconds) const;

    std::optional<std::uint64_t> time_base_;
    std::uint64_t start_ = 0;
    bool has_start_ = false;
    std::int64_t last_ = 0;
    double step_ = 0;
};

/// Times records by the number of instruction records seen on the core:
/// instruction k (from 1) has time k, other records the time of the latest
/// instruction before them.
class cycle_counting_record_producer_t final : public abstract_record_producer_t {
public:
    std::uint64_t process_records(std::span<const ybrt_record_t> records) override;
    void finish_records(std::span<const ybrt_record_t> records) override;
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> time_range() const override;
    void reset() override;

private:
    std::uint64_t count_ = 0;
};

}  // namespace corlith::ybrt
