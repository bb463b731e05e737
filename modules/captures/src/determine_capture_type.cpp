/*
 * Decides what kind of capture a directory holds from the marker files in it. The markers are
 * tried in a fixed order, captured.xml, ybrt-trace.xml and kessock.raw, and the first one accepted
 * decides; one that is refused lets the search go on to the next. The header check works on plain
 * bytes, so it can be used without a file.
 */
#include "captures/determine_capture_type.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/mapped_file.h"
#include "jubrelformat/capture/captured_xml.h"
#include "jubrelformat/types/protocol_version.h"

namespace corlith::analysis {

namespace fs = std::filesystem;

namespace {

// Eight bytes of magic followed by a four-byte version.
constexpr std::size_t kessock_header_length = 12;
constexpr std::size_t kessock_last_offset = 7;

/// The capture is a directory and the marker in it a regular file. A missing
/// path is "not present"; other failures of the status queries are raised.
bool marker_present(const fs::path& capture_path, const char* marker) {
    // `status` follows symbolic links, so a link counts as what it points to, here and for the
    // marker.
    if (!fs::is_directory(fs::status(capture_path))) {
        return false;
    }
    return fs::is_regular_file(fs::status(capture_path / marker));
}

// An exception from reading the file is not caught here or in the caller, so a damaged
// captured.xml ends the whole decision instead of falling through to the other markers.
bool accepts_captured_xml(const fs::path& path) {
    const jubrelformat::capture::captured_xml_t captured = jubrelformat::capture::read_captured_xml(path);
    return captured.protocol_type == jubrelformat::capture::capture_protocol_type_t::perf &&
           jubrelformat::capture::is_supported_protocol_version(captured.protocol);
}

bool accepts_kessock_raw(const fs::path& path) {
    const mapped_file_t mapping = mapped_file_open(path, CORLITH_SOURCE_LOCATION);
    return detect_kessock_magic(mapping.contents()).has_value();
}

// Needs at least four bytes. Little-endian 02 00 00 00 is read from index 3 down to 0 and gives 2.
std::uint32_t load_u32(std::span<const std::uint8_t> bytes, bool big_endian) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t at = big_endian ? i : 3 - i;
        value = (value << 8) | bytes[at];
    }
    return value;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, capture_type_t value) {
    switch (value) {
        case capture_type_t::unknown_capture: return out << "unknown_capture";
        case capture_type_t::jubrel_capture: return out << "jubrel_capture";
        case capture_type_t::kessock_capture: return out << "kessock_capture";
        case capture_type_t::ybrt_capture: return out << "ybrt_capture";
    }
    return out << "capture_type_t(" << static_cast<std::int32_t>(value) << ")";
}

std::optional<kessock_magic_t> detect_kessock_magic(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < kessock_header_length) {
        return std::nullopt;
    }
    static constexpr std::array<std::string_view, 2> magics = {"KESSOK32", "KESSOK64"};
    // The size check above keeps the subtraction from wrapping. With 14 bytes `last` is 2, and
    // from 19 bytes on it is 7.
    const std::size_t last = std::min(kessock_last_offset, bytes.size() - kessock_header_length);
    for (std::size_t offset = 0; offset <= last; ++offset) {
        const std::span<const std::uint8_t> here = bytes.subspan(offset, 8);
        for (const std::string_view magic : magics) {
            for (const bool big_endian : {true, false}) {
                // In little-endian order the whole magic is reversed, so "KESSOK64" is looked for
                // as "46KOSSEK".
                const bool match = big_endian ? std::equal(magic.begin(), magic.end(), here.begin())
                                              : std::equal(magic.rbegin(), magic.rend(), here.begin());
                if (!match) {
                    continue;
                }
                const std::uint32_t version = load_u32(bytes.subspan(offset + 8, 4), big_endian);
                // Once a magic has matched, a version outside 1 to 3 ends the search; later
                // offsets are not tried.
                if (version < 1 || version > 3) {
                    return std::nullopt;
                }
                return kessock_magic_t{offset, version, magic == "KESSOK64", big_endian};
            }
        }
    }
    return std::nullopt;
}

capture_type_t determine_capture_type(const fs::path& capture_path) {
    if (marker_present(capture_path, "captured.xml") && accepts_captured_xml(capture_path / "captured.xml")) {
        return capture_type_t::jubrel_capture;
    }
    // The presence of this marker is enough; its contents are not read.
    if (marker_present(capture_path, "ybrt-trace.xml")) {
        return capture_type_t::ybrt_capture;
    }
    if (marker_present(capture_path, "kessock.raw") && accepts_kessock_raw(capture_path / "kessock.raw")) {
        return capture_type_t::kessock_capture;
    }
    return capture_type_t::unknown_capture;
}

}  // namespace corlith::analysis
