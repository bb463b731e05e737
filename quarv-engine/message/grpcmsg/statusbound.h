#pragma once
// Statuses short enough to reach the client. A call's status travels in the
// transport's header block, whose size the peer limits (a few KiB): a status
// over the limit is never delivered, and the client sees only that the
// limit was passed (or waits for an answer that does not come). Errors echo
// paths, statements and other texts of any length, so every status the
// daemon's and the agent's servers send is bounded here, keeping the start
// and the end of an over-long text (where a path's root and its last
// elements are) and leaving out its middle, with a note of how much.

#include <cstddef>
#include <string>
#include <string_view>

#include "api/rpc/rpc.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::message {

// The most a status text may take as sent: the transport escapes every byte
// outside printable ASCII (and "%") as three.
inline constexpr std::size_t kMaxStatusText = 2048;
// The most the encoded detail messages of a status may take.
inline constexpr std::size_t kMaxStatusDetails = 3072;

// The bytes `text` takes as a status text on the wire.
std::size_t SentStatusTextSize(std::string_view text);

// `text` when it fits in `limit` bytes as sent; otherwise its start and its
// end, cut between characters, around "...(<n> bytes left out)...". The
// result is valid UTF-8 when `text` is.
std::string ShortenedStatusText(std::string_view text, std::size_t limit = kMaxStatusText);

// The status `err` is sent as (null for null), bounded: a text over
// kMaxStatusText is shortened; details over kMaxStatusDetails have their
// texts (metadata values, error texts of the error chain) shortened, then
// lose the error chain, then the metadata, keeping a catalogue message's
// code (its reason and domain) to the last; the status code and the text
// always stay. A catalogue message is bounded as AsGRPCStatus sends it; any
// other error whose status fits is returned unchanged.
Error BoundedStatus(const Error& err);

// Outermost server interceptors: every status a call ends with is bounded.
rpc::UnaryServerInterceptor BoundedStatusUnaryInterceptor();
rpc::StreamServerInterceptor BoundedStatusStreamInterceptor();

}  // namespace lumetra::message
