#pragma once

// Distinct integer types for the identifiers and keys the analyser passes
// around.

#include <cstdint>
#include <limits>
#include <ostream>
#include <type_traits>

namespace corlith {

/// The underlying integer of an identifier enumeration.
template <typename E>
    requires std::is_enum_v<E>
[[nodiscard]] constexpr std::underlying_type_t<E> to_underlying_type(E value) noexcept {
    return static_cast<std::underlying_type_t<E>>(value);
}

/// The capture daemon's key of a counter.
enum class mostek_key_t : std::int32_t {};
/// The key of an annotation counter series (user-space or kernel).
enum class annotation_series_key_t : std::uint32_t {};
/// The stream key under which the counts of one PMU event of a derived
/// metric are stored.
enum class metric_event_mostek_key_t : std::int32_t {};
/// A CPU cluster number.
enum class cluster_no_t : std::uint32_t {};
/// A CPU core number.
enum class core_no_t : std::uint32_t {};
/// A CPU id: implementer code shifted left by 12 bits, or-ed with the part number.
enum class cpu_id_t : std::uint32_t {};
/// The event code a hardware counter is programmed with.
enum class event_code_t : std::uint64_t {};
/// A virtual machine of a capture.
enum class vm_uid_t : std::uint64_t {};
/// Capture-wide ids of processes and threads. 0 stands for the idle task and
/// the all-ones value for system-wide data.
enum class unique_process_id_t : std::uint64_t {};
enum class unique_thread_id_t : std::uint64_t {};

inline constexpr unique_process_id_t idle_process_id{0};
inline constexpr unique_process_id_t system_wide_process_id{std::numeric_limits<std::uint64_t>::max()};
inline constexpr unique_thread_id_t idle_thread_id{0};
inline constexpr unique_thread_id_t system_wide_thread_id{std::numeric_limits<std::uint64_t>::max()};

/// A key of the bare-metal capture's metadata: 0 "edition", 1 "suite".
enum class capture_metadata_key_t : std::int32_t {
    edition = 0,
    suite = 1,
};

std::ostream& operator<<(std::ostream& out, mostek_key_t value);
std::ostream& operator<<(std::ostream& out, cluster_no_t value);
std::ostream& operator<<(std::ostream& out, core_no_t value);
/// Decimal, or hexadecimal when the stream is in hexadecimal mode.
std::ostream& operator<<(std::ostream& out, cpu_id_t value);
std::ostream& operator<<(std::ostream& out, event_code_t value);
std::ostream& operator<<(std::ostream& out, vm_uid_t value);
/// "idle" for 0, "system_wide" for the all-ones value, else decimal.
std::ostream& operator<<(std::ostream& out, unique_process_id_t value);
std::ostream& operator<<(std::ostream& out, unique_thread_id_t value);
/// "edition", "suite", any other value in signed decimal.
std::ostream& operator<<(std::ostream& out, capture_metadata_key_t value);

}  // namespace corlith
