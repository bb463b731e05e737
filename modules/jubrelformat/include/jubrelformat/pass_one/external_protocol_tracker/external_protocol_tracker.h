#pragma once

// Pass one's tracking of a VM's external connections: their protocols and
// where their data lies.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types/strong_ids.h"
#include "jubrelformat/pass_one/external_protocol.h"
#include "jubrelformat/state/frame_address.h"
#include "jubrelformat/state/frame_index/frame_index.h"

namespace corlith::jubrelformat::pass_one {

/// The protocol an identification line names (compared exactly, nothing
/// trimmed); `unrecognised` for any other line.
[[nodiscard]] external_protocol_t identify_external_protocol(std::span<const std::uint8_t> line);

/// Follows the external connections of one VM through pass one: collects
/// each new connection's identification line, gives the connection its
/// `properties`, and records in the frame index where its data lies. The
/// data itself is neither read nor copied.
class external_protocol_tracker {
public:
    /// A connection that has sent this many bytes without a line feed is
    /// taken as unrecognised, so a stream without line feeds cannot grow the
    /// pending line without bound. Every known identification line is far
    /// shorter.
    static constexpr std::size_t max_pending_line_bytes = 256;

    /// `vm_uid` is the VM of this tracker and of the pass-one state it feeds.
    external_protocol_tracker(state::frame_index_t& frame_index, vm_uid_t vm_uid)
        : frame_index_(frame_index), vm_uid_(vm_uid) {}

    /// One frame of kind external: `payload` is the whole frame payload at
    /// `address`, `position` the first byte after the kind byte. Returns the
    /// position after the frame (its end). A cut-off descriptor raises
    /// codec_exception_t "external.fd".
    std::size_t track_external_frame(const state::frame_address& address, std::span<const std::uint8_t> payload,
                                     std::size_t position);

    [[nodiscard]] const std::map<std::int32_t, std::vector<std::uint8_t>>& pending_lines() const noexcept {
        return pending_lines_;
    }
    [[nodiscard]] const std::map<std::int32_t, properties>& open_channels() const noexcept { return open_channels_; }

private:
    state::frame_index_t& frame_index_;
    vm_uid_t vm_uid_;
    std::map<std::int32_t, std::vector<std::uint8_t>> pending_lines_;
    std::map<std::int32_t, properties> open_channels_;
    std::unordered_map<external_protocol_t, std::uint64_t> protocol_counts_;
    std::int32_t sequence_counter_ = 0;
};

}  // namespace corlith::jubrelformat::pass_one
