#pragma once

// Which kind of capture a directory holds, told by the marker files in it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>

namespace corlith::analysis {

/// The kinds of capture directory the analyser converts.
enum class capture_type_t : std::int32_t {
    unknown_capture = 0,
    /// "captured.xml" describing a perf capture of a supported protocol.
    jubrel_capture = 1,
    /// "kessock.raw" beginning with a valid bare-metal header.
    kessock_capture = 2,
    /// "ybrt-trace.xml".
    ybrt_capture = 3,
};

/// The canonical name; "capture_type_t(<n>)" for any other value.
std::ostream& operator<<(std::ostream& out, capture_type_t value);

/// Decides the kind of the capture at `capture_path` from the first marker
/// file that is present and acceptable, in the order "captured.xml",
/// "ybrt-trace.xml", "kessock.raw". "captured.xml" is read with the reader
/// the conversion uses, and is acceptable when it describes a perf capture of
/// a supported protocol version. A "captured.xml" that cannot be parsed
/// raises codec_exception_t code 6 (it does not fall through to the other
/// markers); a status query that fails for another reason than a missing path
/// raises std::filesystem::filesystem_error.
[[nodiscard]] capture_type_t determine_capture_type(const std::filesystem::path& capture_path);

/// The header magic found at the start of "kessock.raw".
struct kessock_magic_t {
    std::size_t offset = 0;
    std::uint32_t version = 0;
    bool is_64_bit = false;
    bool big_endian = false;
};

/// Looks for "KESSOK32" or "KESSOK64", in natural (big-endian capture) or
/// reversed (little-endian capture) byte order, at the offsets 0 to
/// min(7, size - 12); the 32-bit version after the first magic found must be
/// 1, 2 or 3. Nothing for shorter inputs or any other outcome.
[[nodiscard]] std::optional<kessock_magic_t> detect_kessock_magic(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace corlith::analysis
