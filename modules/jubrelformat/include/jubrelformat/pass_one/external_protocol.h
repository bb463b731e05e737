#pragma once

// The protocols that programs connected to the capture daemon name in their
// first line.

#include <compare>
#include <cstdint>
#include <ostream>

#include "core/types/strong_ids.h"

namespace corlith::jubrelformat::pass_one {

/// The protocol a program named in the first line it sent on its connection
/// to the capture daemon.
enum class external_protocol_t : std::int32_t {
    unrecognised = 0,
    vantor_graphics_1 = 1,
    annotate_1 = 2,
    annotate_2 = 3,
    annotate_3 = 4,
    annotate_4 = 5,
    annotate_5 = 6,
    nerida_v1 = 7,
    ftrace_1 = 8,
    ftrace_2 = 9,
    perfetto = 10,
    vantor_gpu_timeline = 11,
};

/// The identity of one external connection; it keys the connection's stream
/// pieces and its reader. Ordered member by member in declaration order.
struct properties {
    struct channel_t {
        vm_uid_t vm_uid{};
        /// How many connections of the same protocol were identified before.
        std::uint64_t protocol_ordinal = 0;
        /// The daemon's file descriptor of the connection.
        std::int32_t fd = 0;
        /// Counts identified connections from 1; tells apart connections
        /// that reuse a descriptor.
        std::int32_t sequence = 0;
        bool flag = false;

        friend constexpr auto operator<=>(const channel_t&, const channel_t&) = default;
    };

    external_protocol_t protocol_type = external_protocol_t::unrecognised;
    channel_t channel;

    friend constexpr auto operator<=>(const properties&, const properties&) = default;
};

inline std::ostream& operator<<(std::ostream& out, external_protocol_t protocol) {
    return out << "protocol " << static_cast<std::int32_t>(protocol);
}

inline std::ostream& operator<<(std::ostream& out, const properties& value) {
    return out << "{" << value.protocol_type << ", vm " << static_cast<std::uint64_t>(value.channel.vm_uid)
               << ", ordinal " << value.channel.protocol_ordinal << ", fd " << value.channel.fd << ", sequence "
               << value.channel.sequence << (value.channel.flag ? ", flag" : "") << "}";
}

}  // namespace corlith::jubrelformat::pass_one
