#pragma once

// The receivers of a YBRT trace's records: a record producer gives every
// record a time and hands it to each consumer's operation for its kind; each
// consumer turns the records it cares about into database content.

#include <cstdint>
#include <limits>
#include <optional>

#include "core/types/strong_ids.h"
#include "libybrt/ybrt_record.h"

namespace corlith::ybrt {

/// A base of classes whose objects are neither copied nor moved.
class non_copyable_t {
public:
    non_copyable_t(const non_copyable_t&) = delete;
    non_copyable_t& operator=(const non_copyable_t&) = delete;

protected:
    non_copyable_t() = default;
    ~non_copyable_t() = default;
};

/// Every operation does nothing unless a consumer overrides it. The record
/// operations take the record's time (in the capture's time unit, worked out
/// by the producer) and the record.
class record_consumer_t {
public:
    virtual ~record_consumer_t() = default;

    /// Kind 2.
    virtual void on_registers(std::int64_t /*timestamp*/, const ybrt_record_t& /*record*/) {}
    /// Kind 69.
    virtual void on_timestamp(std::int64_t /*timestamp*/, const ybrt_record_t& /*record*/) {}
    virtual void on_kind_68(std::int64_t /*timestamp*/, const ybrt_record_t& /*record*/) {}
    virtual void on_kind_67(std::int64_t /*timestamp*/, const ybrt_record_t& /*record*/) {}
    /// Kind 8.
    virtual void on_context(std::int64_t /*timestamp*/, const ybrt_record_t& /*record*/) {}
    virtual void on_kind_7(std::int64_t /*timestamp*/, const ybrt_record_t& /*record*/) {}
    /// Kind 5.
    virtual void on_event(std::int64_t /*timestamp*/, const ybrt_record_t& /*record*/) {}
    /// Kind 1.
    virtual void on_instruction(std::int64_t /*timestamp*/, const ybrt_record_t& /*record*/) {}
    /// After a batch of records, as the producer decides.
    virtual void end_of_batch() {}
    /// Once, after the last core of the trace.
    virtual void end_of_trace(std::int64_t /*timestamp*/) {}
    /// Before the first record of each core.
    virtual void begin_core(std::uint32_t /*core*/) {}
    /// Right after `begin_core`: whether the trace carries register writes.
    virtual void set_register_trace(bool /*register_trace*/) {}
};

/// Context ids whose thread (context id + 1) would be the system-wide id or
/// wrap around to the idle thread; no thread is made of them.
[[nodiscard]] constexpr bool context_id_makes_thread(std::uint64_t id) noexcept {
    return id < std::numeric_limits<std::uint64_t>::max() - 1;
}

/// The thread of a context record: its context id + 1, or none for the two
/// context ids that `context_id_makes_thread` refuses.
[[nodiscard]] inline std::optional<unique_thread_id_t> context_thread(const ybrt_record_t& record) noexcept {
    const std::uint64_t id = context_id(record);
    if (!context_id_makes_thread(id)) {
        return std::nullopt;
    }
    return unique_thread_id_t{id + 1};
}

}  // namespace corlith::ybrt
