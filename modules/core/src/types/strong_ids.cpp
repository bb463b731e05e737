/*
 * Stream output for the strong id types: each overload unwraps its value and writes it as a number
 * or a word. Numbers mostly go through write_decimal, so a stream left in hex still shows them in
 * decimal. Process and thread ids share write_task_id, which puts words in place of two reserved
 * values, and metadata keys print a name where one is known.
 */
#include "core/types/strong_ids.h"

#include <ios>

namespace corlith {
namespace {

/// Writes an integer in decimal whatever base the stream is set to.
template <typename T>
std::ostream& write_decimal(std::ostream& out, T value) {
    // The caller's flags are put back afterwards: on a hex stream 255 prints as 255, and the
    // caller's next integer is still hex.
    const std::ios_base::fmtflags flags = out.flags();
    out << std::dec << value;
    out.flags(flags);
    return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, mostek_key_t value) {
    return write_decimal(out, to_underlying_type(value));
}

std::ostream& operator<<(std::ostream& out, cluster_no_t value) {
    return write_decimal(out, to_underlying_type(value));
}

std::ostream& operator<<(std::ostream& out, core_no_t value) {
    return write_decimal(out, to_underlying_type(value));
}

std::ostream& operator<<(std::ostream& out, cpu_id_t value) {
    // Inserted without write_decimal, so the stream's own formatting applies here.
    return out << to_underlying_type(value);
}

std::ostream& operator<<(std::ostream& out, event_code_t value) {
    return write_decimal(out, to_underlying_type(value));
}

std::ostream& operator<<(std::ostream& out, vm_uid_t value) {
    return write_decimal(out, to_underlying_type(value));
}

namespace {
template <typename T>
std::ostream& write_task_id(std::ostream& out, T value) {
    const auto raw = to_underlying_type(value);
    if (raw == 0) {
        return out << "idle";
    }
    // The limit is taken from the unwrapped type, so the test follows the width of either id type.
    if (raw == std::numeric_limits<decltype(raw)>::max()) {
        return out << "system_wide";
    }
    return write_decimal(out, raw);
}
}  // namespace

std::ostream& operator<<(std::ostream& out, unique_process_id_t value) {
    return write_task_id(out, value);
}

std::ostream& operator<<(std::ostream& out, unique_thread_id_t value) {
    return write_task_id(out, value);
}

std::ostream& operator<<(std::ostream& out, capture_metadata_key_t value) {
    switch (value) {
        case capture_metadata_key_t::edition:
            return out << "edition";
        case capture_metadata_key_t::suite:
            return out << "suite";
    }
    // Reached by values without a case above, which print as their number.
    return write_decimal(out, to_underlying_type(value));
}

}  // namespace corlith
