#pragma once

// The scheduler events of a virtual machine: which thread a CPU switches to,
// and when threads exit. One stream per virtual machine under top-level
// directory 12; each record is a tag byte and packed fields, indexed under
// (timestamp, sequence).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/assertion.h"
#include "core/types/strong_ids.h"
#include "db/codec/codec.h"

namespace corlith::analysis::db::write {

/// Why a thread was switched onto or off a CPU.
enum class context_switch_reason_t : std::uint32_t {
    scheduled = 0,
    contention = 1,
    wait_io = 2,
    wait_event = 3,
    stopped = 4,
    exited = 5,
    idle = 6,
};

/// `thread` runs on `cpu` from the event's timestamp on.
struct context_switch_record {
    std::uint32_t cpu = 0;
    unique_thread_id_t thread{};
    context_switch_reason_t reason = context_switch_reason_t::scheduled;
};

struct thread_exit_record {
    unique_thread_id_t thread{};
};

using scheduler_event_t = std::variant<context_switch_record, thread_exit_record>;

/// The top-level directory that holds one scheduler stream per virtual machine.
inline constexpr std::uint64_t scheduler_events_directory_key = 12;
inline constexpr std::size_t context_switch_record_max_size = 21;
inline constexpr std::size_t thread_exit_record_max_size = 11;

template <typename Stream>
class db_scheduler_event_streams_t {
public:
    /// Opens the stream of virtual machine `vm` in `root` (a shared database
    /// root whose stream type is `Stream`).
    template <typename Root>
        requires std::is_same_v<typename Root::stream_type, Stream>
    db_scheduler_event_streams_t(const std::shared_ptr<Root>& root, vm_uid_t vm)
        : stream_(root->add_directory(static_cast<typename Root::root_key_type>(scheduler_events_directory_key))
                      .open_stream(static_cast<std::uint64_t>(vm))) {}

    db_scheduler_event_streams_t(const db_scheduler_event_streams_t&) = delete;
    db_scheduler_event_streams_t& operator=(const db_scheduler_event_streams_t&) = delete;

    /// Writes one event with the set's next sequence number.
    void write_scheduler_event(std::int64_t timestamp, const scheduler_event_t& event) {
        const std::size_t room = std::holds_alternative<context_switch_record>(event) ? context_switch_record_max_size
                                                                                     : thread_exit_record_max_size;
        auto& buffer = stream_->buffer();
        const std::span<std::uint8_t> bytes = buffer.allocate({}, room);
        if (bytes.empty()) {
            CORLITH_FAIL("unexpected short write");
        }
        std::span<std::uint8_t> rest = corlith::db::codec::pack(bytes, static_cast<std::uint8_t>(event.index()));
        if (const auto* change = std::get_if<context_switch_record>(&event)) {
            rest = corlith::db::codec::pack(rest, change->cpu);
            rest = corlith::db::codec::pack(rest, static_cast<std::uint64_t>(change->thread));
            rest = corlith::db::codec::pack(rest, static_cast<std::uint32_t>(change->reason));
        } else {
            rest = corlith::db::codec::pack(rest,
                                            static_cast<std::uint64_t>(std::get<thread_exit_record>(event).thread));
        }
        const auto location = buffer.commit(rest.size());
        stream_->append(timestamp, next_sequence_++, location);
    }

    /// Writes the stream's last index entries; failures raise. Destruction
    /// does the same without raising.
    void close() { stream_->close(); }

    [[nodiscard]] const std::shared_ptr<Stream>& stream() const noexcept { return stream_; }
    /// The sequence number the next record gets.
    [[nodiscard]] std::uint64_t next_sequence() const noexcept { return next_sequence_; }

private:
    std::shared_ptr<Stream> stream_;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace corlith::analysis::db::write
