#pragma once

// Shared pieces of capture conversion: the special executable ids, the views
// of executables and threads, and the printers of their models.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include <boost/regex.hpp>

#include "core/types/build_id.h"
#include "core/types/strong_ids.h"
#include "jubrelformat/capture/capture_xml_properties.h"
#include "jubrelformat/capture/captured_xml.h"
#include "jubrelformat/types/capture_version_code.h"

namespace corlith::jubrelformat::capture {

/// The special executable ids of the process model.
inline constexpr std::uint64_t executable_id_none = 0;
inline constexpr std::uint64_t executable_id_idle = 1;
inline constexpr std::uint64_t executable_id_kernel = 2;
inline constexpr std::uint64_t executable_id_anonymous = 3;
inline constexpr std::uint64_t executable_id_invalid = ~std::uint64_t{0};

/// What the printers read of an executable of the process model.
class executable_record_view_t {
public:
    virtual ~executable_record_view_t() = default;
    [[nodiscard]] virtual std::uint64_t id() const noexcept = 0;
    [[nodiscard]] virtual std::string_view path() const noexcept = 0;
    /// Where the base name begins in the path.
    [[nodiscard]] virtual std::size_t base_name_offset() const noexcept = 0;
    /// Null without a build id.
    [[nodiscard]] virtual const build_id_t* build_id() const noexcept = 0;
};

/// What the printers read of a thread of the process model.
class thread_record_view_t {
public:
    virtual ~thread_record_view_t() = default;
    [[nodiscard]] virtual unique_thread_id_t unique_thread_id() const noexcept = 0;
    [[nodiscard]] virtual vm_uid_t vmuid() const noexcept = 0;
    [[nodiscard]] virtual std::uint32_t tid() const noexcept = 0;
    /// May be empty.
    [[nodiscard]] virtual std::string_view own_name() const noexcept = 0;
    /// The thread that leads the thread's process (the leader gives itself);
    /// null when unknown.
    [[nodiscard]] virtual const thread_record_view_t* process() const noexcept = 0;
    /// Null when unknown.
    [[nodiscard]] virtual const executable_record_view_t* executable() const noexcept = 0;
};

/// The fixed kernel executable: id 2, path "<kernel>", base name offset 0.
[[nodiscard]] const executable_record_view_t& kernel_executable() noexcept;

/// "{ utid=<id|idle|system_wide>, vmuid=<n>, tid=<n>, name=<name>,
/// exe=<executable of the process|<nullptr>>, process=<nullptr|this|leader> }"
/// without a line break.
void print_thread_model(std::ostream& out, const thread_record_view_t& thread);

/// "<none>", "<idle>", "<kernel>", "<anon>" or "<invalid>" for the special
/// ids; otherwise "ABS" (base name at offset 0) or "EXE", then
/// " { id=<id>, path=<path>, name=<base name>[, build_id=<id>] }".
void print_executable_model(std::ostream& out, const executable_record_view_t& executable);

/// The special ids as in `print_executable_model`, others in decimal.
void print_executable_id(std::ostream& out, std::uint64_t id);

/// The header width of an SPE packet.
enum class spe_header_type_t : std::uint32_t { none = 0, u8 = 1, u16 = 2, u32 = 3, u64 = 4 };

/// "none", "u8", "u16", "u32", "u64" by the low 8 bits of the value; any
/// other value "spe_header_type_t(<value>)".
void print_spe_header_type(std::ostream& out, spe_header_type_t value);

/// "0x" and the low 8 bits in lower-case hexadecimal without leading zeros;
/// the stream is left in decimal.
void print_hex_byte(std::ostream& out, std::uint32_t value);

/// Whether the capture recorded Android trace markers: always before version
/// 9.3.0 of a versioned protocol, otherwise only when it has a counter named
/// "atrace_enable". A version class outside the enumeration raises
/// assertion_failure_t "Invalid capture_version_class_t".
[[nodiscard]] bool capture_has_atrace(const capture_xml_properties_t& properties, const captured_xml_t& captured);
/// The same test for a decoded capture version.
[[nodiscard]] bool capture_has_atrace(const capture_xml_properties_t& properties, const capture_version_code_t& code);

/// One executable mapping of a memory map listing.
struct executable_mapping_t {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    /// Empty when the line names no file.
    std::string_view path;
    /// The text after the mapping's line.
    std::string_view rest;
};

/// The pattern the second pass reads executable mappings with.
inline constexpr std::string_view executable_mapping_pattern =
    R"(^([0-9a-f]+)-([0-9a-f]+) [r-][w-]x[ps] ([0-9a-f]+) [0-9a-f]+:[0-9a-f]+ [0-9]+ +(.*)$)";

/// The first line of `text` (lines end at line feeds) that `pattern` matches
/// as a whole, with groups 1 to 3 read as hexadecimal start, end and offset
/// and group 4 as the path. None when the pattern is missing or unusable or
/// no line matches; a line whose numbers do not fit 64 bits does not match.
[[nodiscard]] std::optional<executable_mapping_t> next_executable_mapping(const boost::regex* pattern,
                                                                          std::string_view text);

/// A kernel version; the numbers mean nothing when it is not valid.
struct kernel_version_t {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    bool valid = false;
};

/// The kernel version in a `uname -a` text: three blank-separated tokens,
/// optionally followed by a blank and more text; the third token must begin
/// "<major>.<minor>[.<patch>]" (patch 0 when absent).
[[nodiscard]] kernel_version_t parse_uname_kernel_version(std::string_view text);

}  // namespace corlith::jubrelformat::capture
