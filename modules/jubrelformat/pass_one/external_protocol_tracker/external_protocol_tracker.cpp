/*
 * Splits the payloads of external frames into the byte streams of the connections they came from.
 * A new descriptor collects bytes in pending_lines_ until a line feed or the size limit, then
 * moves to open_channels_ under the protocol its line names, and the bytes after the line go to
 * the frame index as pieces of that connection. A close notice removes a descriptor from both
 * maps. A descriptor is in at most one of the maps, and frames have to arrive in stream order.
 */
#include "jubrelformat/pass_one/external_protocol_tracker/external_protocol_tracker.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/assertion.h"
#include "core/codec/packed_int.h"

namespace corlith::jubrelformat::pass_one {

namespace {

constexpr std::uint8_t line_feed = 0x0A;

}  // namespace

// The whole line has to match, without its line feed: letter case, spaces and a carriage return
// all count, and an empty line is unrecognised.
external_protocol_t identify_external_protocol(std::span<const std::uint8_t> line) {
    static constexpr std::array<std::pair<std::string_view, external_protocol_t>, 11> known{{
        {"VANTOR_GRAPHICS 1", external_protocol_t::vantor_graphics_1},
        {"ANNOTATE 1", external_protocol_t::annotate_1},
        {"ANNOTATE 2", external_protocol_t::annotate_2},
        {"ANNOTATE 3", external_protocol_t::annotate_3},
        {"ANNOTATE 4", external_protocol_t::annotate_4},
        {"ANNOTATE 5", external_protocol_t::annotate_5},
        {"NERIDA_V1", external_protocol_t::nerida_v1},
        {"FTRACE 1", external_protocol_t::ftrace_1},
        {"FTRACE 2", external_protocol_t::ftrace_2},
        {"PERFETTO", external_protocol_t::perfetto},
        {"VANTOR_GPU_TIMELINE", external_protocol_t::vantor_gpu_timeline},
    }};
    const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    for (const auto& [name, protocol] : known) {
        if (text == name) {
            return protocol;
        }
    }
    return external_protocol_t::unrecognised;
}

// `position` is where the first descriptor starts. Each return gives payload.size(), because a
// frame is used up even when it records nothing.
std::size_t external_protocol_tracker::track_external_frame(const state::frame_address& address,
                                                            std::span<const std::uint8_t> payload,
                                                            std::size_t position) {
    const auto read_fd = [&] {
        const auto fd = unpack_int_checked<std::int32_t>(payload.subspan(position), "external.fd");
        position += fd.length;
        return fd.value;
    };

    if (position >= payload.size()) {
        return payload.size();
    }
    std::int32_t fd = read_fd();
    // Close notices come first: -1 and the descriptor that was closed.
    while (fd == -1) {
        const std::int32_t closed = read_fd();
        open_channels_.erase(closed);
        // Dropping the unfinished line as well lets a reused descriptor number start with a fresh
        // one.
        pending_lines_.erase(closed);
        if (position >= payload.size()) {
            return payload.size();
        }
        fd = read_fd();
    }

    const properties* channel = nullptr;
    if (const auto open = open_channels_.find(fd); open != open_channels_.end()) {
        channel = &open->second;
    } else {
        std::vector<std::uint8_t>& line = pending_lines_[fd];
        const auto rest = payload.subspan(position);
        // Above zero, since a line that reaches the limit is given up below and erased. With 200
        // bytes pending and a limit of 256, room is 56.
        const std::size_t room = max_pending_line_bytes - line.size();
        const std::size_t limit = std::min(rest.size(), room);
        const auto end_of_line = std::find(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(limit), line_feed);
        const auto taken = static_cast<std::size_t>(end_of_line - rest.begin());
        external_protocol_t protocol = external_protocol_t::unrecognised;
        // A line feed lies within the limit. It is not stored with the line, and the + 1 below
        // steps over it.
        if (taken < limit) {
            line.insert(line.end(), rest.begin(), end_of_line);
            protocol = identify_external_protocol(line);
            position += taken + 1;
        } else if (taken == room) {
            // Too long to be an identification line: the bytes so far are
            // dropped and the rest of the stream is unrecognised data.
            position += taken;
        } else {
            // The line goes on in the connection's next frame.
            line.insert(line.end(), rest.begin(), rest.end());
            return payload.size();
        }

        // The ordinal counts the connections of one protocol, the sequence number those of all
        // protocols. Neither goes back when a channel closes, so a reopened descriptor gets a new
        // identity.
        std::uint64_t& count = protocol_counts_[protocol];
        const std::uint64_t ordinal = count++;
        ++sequence_counter_;
        properties created{protocol, {vm_uid_, ordinal, fd, sequence_counter_, false}};
        const auto [inserted_at, inserted] = open_channels_.emplace(fd, created);
        if (!inserted) {
            CORLITH_FAIL("inserted");
        }
        // `line` refers to this entry, so the erase has to come after its last use.
        pending_lines_.erase(fd);
        channel = &inserted_at->second;
        if (position >= payload.size()) {
            return payload.size();
        }
    }

    if (!(channel->channel.vm_uid == vm_uid_)) {
        CORLITH_FAIL("properties.channel.vm_uid == vm_uid");
    }
    const std::size_t length = payload.size() - position;
    if (length != 0) {
        frame_index_.add_external_stream_piece(*channel, address, position, length);
    }
    return payload.size();
}

}  // namespace corlith::jubrelformat::pass_one
