#pragma once

// When the cores of a virtual machine are in use and when idle or offline.
// One stream per virtual machine under top-level directory 11; a record is
// the core as a packed integer and one byte (1 in use, 0 idle or offline),
// indexed under (timestamp, sequence).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "core/assertion.h"
#include "core/types/strong_ids.h"
#include "db/codec/codec.h"

namespace corlith::analysis::db::write {

inline constexpr std::uint64_t idle_events_directory_key = 11;

template <typename Stream>
class db_idle_event_streams_t {
public:
    template <typename Root>
        requires std::is_same_v<typename Root::stream_type, Stream>
    db_idle_event_streams_t(const std::shared_ptr<Root>& root, vm_uid_t vm)
        : stream_(root->add_directory(static_cast<typename Root::root_key_type>(idle_events_directory_key))
                      .open_stream(static_cast<std::uint64_t>(vm))) {}

    db_idle_event_streams_t(const db_idle_event_streams_t&) = delete;
    db_idle_event_streams_t& operator=(const db_idle_event_streams_t&) = delete;

    void write_idle_event(std::int64_t timestamp, std::uint32_t core, bool in_use) {
        std::array<std::uint8_t, corlith::db::codec::max_packed_size + 1> record{};
        std::span<std::uint8_t> rest = corlith::db::codec::pack(std::span<std::uint8_t>(record), core);
        rest[0] = in_use ? 1 : 0;
        const std::size_t used = record.size() - rest.size() + 1;
        stream_->write_record(timestamp, next_sequence_++, {}, std::span<const std::uint8_t>(record.data(), used));
    }

    [[nodiscard]] std::uint64_t next_sequence() const noexcept { return next_sequence_; }

    void close() { stream_->close(); }

    [[nodiscard]] const std::shared_ptr<Stream>& stream() const noexcept { return stream_; }

private:
    std::shared_ptr<Stream> stream_;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace corlith::analysis::db::write
