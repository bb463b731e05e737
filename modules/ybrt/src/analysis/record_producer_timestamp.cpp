#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "core/assertion.h"
#include "ybrt/analysis/record_producer.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {
namespace {

constexpr std::uint64_t nanoseconds_per_microsecond = 1000;

void check_time_unit(const ybrt_record_t& record) {
    if (timestamp_unit(record) != ybrt_time_unit_microseconds) {
        throw ybrt_exception_t("Unsupported time unit. All timestamp records must be in microseconds");
    }
}

/// The record's time in nanoseconds; a value whose nanoseconds do not fit a
/// signed 64-bit time is a bad trace rather than a time that wraps.
std::uint64_t nanoseconds(const ybrt_record_t& record) {
    const std::uint64_t value = timestamp_value(record);
    constexpr std::uint64_t largest =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / nanoseconds_per_microsecond;
    if (value > largest) {
        throw ybrt_exception_t("Timestamp " + std::to_string(value) +
                               " is out of range: its time in nanoseconds does not fit 64 bits");
    }
    return value * nanoseconds_per_microsecond;
}

[[noreturn]] void timestamp_decreased() { throw ybrt_exception_t("Timestamp 2 smaller than Timestamp 1"); }

}  // namespace

std::uint64_t timestamp_counting_record_producer_t::process_records(std::span<const ybrt_record_t> records) {
    const std::size_t n = records.size();
    if (n == 0) {
        return 0;
    }
    if (record_kind(records[0]) != YBRT_REC_TIMESTAMP) {
        throw ybrt_exception_t("First YBRT record was not a timestamp");
    }
    check_time_unit(records[0]);
    const std::uint64_t first = nanoseconds(records[0]);
    if (!has_start_) {
        start_ = first;
        has_start_ = true;
    } else if (first < start_ || first < static_cast<std::uint64_t>(last_)) {
        // The batch must go on from the timestamp left over from the last
        // one; an earlier time would put its records before the core's start.
        timestamp_decreased();
    }
    if (n == 1) {
        return 0;
    }
    std::size_t s = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (record_kind(records[i]) != YBRT_REC_TIMESTAMP) {
            continue;
        }
        check_time_unit(records[i]);
        const std::uint64_t end = nanoseconds(records[i]);
        dispatch_interval(records.subspan(s, i - s), end);
        last_ = static_cast<std::int64_t>(end);
        s = i;
    }
    return s;
}

void timestamp_counting_record_producer_t::dispatch_interval(std::span<const ybrt_record_t> buffer,
                                                             std::uint64_t end) {
    CORLITH_CHECK(!buffer.empty());
    CORLITH_CHECK(buffer[0].generic.type == YBRT_REC_TIMESTAMP);
    check_time_unit(buffer[0]);
    const std::uint64_t begin = nanoseconds(buffer[0]);
    if (end < begin) {
        timestamp_decreased();
    }
    const std::size_t count = buffer.size();
    step_ = count == 1 ? 0.0 : static_cast<double>(end - begin) / static_cast<double>(count - 1);
    dispatch_spread(buffer, since_origin(begin));
}

void timestamp_counting_record_producer_t::dispatch_spread(std::span<const ybrt_record_t> buffer,
                                                           std::int64_t base) {
    dispatch_record(base, buffer[0]);
    double offset = 0.0;
    for (std::size_t j = 1; j < buffer.size(); ++j) {
        dispatch_record(base + static_cast<std::int64_t>(offset), buffer[j]);
        offset += step_;
    }
}

void timestamp_counting_record_producer_t::finish_records(std::span<const ybrt_record_t> records) {
    if (!records.empty()) {
        // Whole intervals first (normally none are left), then the records
        // from the latest timestamp record on, timed on the same base as the
        // intervals before them.
        const std::uint64_t consumed = process_records(records);
        const std::span<const ybrt_record_t> tail = records.subspan(consumed);
        const std::uint64_t latest = nanoseconds(tail[0]);
        last_ = static_cast<std::int64_t>(latest);
        dispatch_spread(tail, since_origin(latest));
    }
    end_of_batch();
}

std::int64_t timestamp_counting_record_producer_t::since_origin(std::uint64_t nanoseconds) const {
    const std::uint64_t origin = time_base_.value_or(start_);
    if (nanoseconds < origin) {
        throw ybrt_exception_t("Timestamp " + std::to_string(nanoseconds / nanoseconds_per_microsecond) +
                               " lies before the trace's time base");
    }
    return static_cast<std::int64_t>(nanoseconds - origin);
}

std::pair<std::uint64_t, std::uint64_t> timestamp_counting_record_producer_t::time_range() const {
    return {has_start_ ? start_ : 0, static_cast<std::uint64_t>(last_)};
}

void timestamp_counting_record_producer_t::reset() {
    has_start_ = false;
    last_ = 0;
    step_ = 0;
}

}  // namespace corlith::ybrt
