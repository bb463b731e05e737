/*
 * Writes a capture's plain-text report, summary.txt, into a given directory. The sections come in
 * a fixed order: duration, metadata, target clocks, attributes and core details, each read
 * straight from the caller's tables. Times arrive as whole nanoseconds and are printed as seconds
 * by integer arithmetic.
 */
#include "jubrelformat/capture/detail/pass_two/capture_summary.h"

#include <ctime>
#include <iomanip>
#include <ios>
#include <ostream>

#include "core/output_stream.h"

namespace corlith::jubrelformat::capture {

namespace {

// Splits the value with integer division, so no digit is lost to floating point. The fraction is
// padded to nine digits: 1500000042 gives "1.500000042" and 5 gives "0.000000005". The width
// lapses by itself after one number, but the fill character stays on the stream and so is put back
// to a space.
void write_seconds(std::ostream& out, std::uint64_t nanoseconds) {
    out << nanoseconds / 1'000'000'000U << '.' << std::setw(9) << std::setfill('0') << nanoseconds % 1'000'000'000U
        << std::setfill(' ');
}

void write_signed_seconds(std::ostream& out, std::int64_t nanoseconds) {
    if (nanoseconds < 0) {
        out << '-';
        // Negating after the cast to unsigned is defined even for the smallest int64_t, whose
        // positive counterpart does not fit the signed type.
        write_seconds(out, 0 - static_cast<std::uint64_t>(nanoseconds));
    } else {
        write_seconds(out, static_cast<std::uint64_t>(nanoseconds));
    }
}

std::string system_date(std::uint64_t time_of_day) {
    const auto seconds = static_cast<std::time_t>(time_of_day / 1'000'000'000U);
    std::tm local{};
    // The date is given in the time zone of the machine doing the conversion, not that of the
    // target.
    localtime_r(&seconds, &local);
    char text[64] = {};
    const std::size_t length = std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Z %Y", &local);
    return std::string(text, length);
}

}  // namespace

void write_capture_summary(const std::filesystem::path& directory, std::int64_t duration,
                           const summary_core_details_t& cores, const summary_target_clock_t& target,
                           const summary_attributes_t& attributes,
                           const std::vector<summary_metadata_entry_t>& metadata) {
    output_file_stream_ptr_t stream = open_output_stream(directory / "summary.txt");
    std::ostream& out = *stream;
    out << "Capture\n";
    out << "duration: ";
    write_signed_seconds(out, duration);
    out << " s\n";
    out << "\n" << "Metadata\n";
    for (const summary_metadata_entry_t& entry : metadata) {
        out << "vm #" << entry.vm_uid << " '";
        switch (entry.key) {
            case 0: out << "edition"; break;
            case 1: out << "suite"; break;
            default: out << entry.key; break;
        }
        out << "': '" << entry.value << "'\n";
    }
    out << "\n" << "Target\n";
    if (target.present) {
        out << "system date: " << system_date(target.time_of_day) << "\n";
        out << "uptime: ";
        write_seconds(out, target.uptime);
        out << "\n" << "monotonic delta: ";
        write_seconds(out, target.monotonic_delta);
        out << "\n";
        if (target.clock_monotonic_start) {
            out << "clock monotonic start: ";
            write_seconds(out, *target.clock_monotonic_start);
            out << "\n";
        }
        out << "time of day since Unix epoch: " << target.time_of_day << " ns\n";
    }
    for (const auto& [uid, values] : attributes) {
        // The plain heading is used when VM 0 is the sole entry; with a second VM, VM 0 is
        // numbered as well.
        if (uid != 0 || attributes.size() > 1) {
            out << "VM Attributes: vm #" << uid << "\n";
        } else {
            out << "Capture Attributes:\n";
        }
        for (const auto& [key, value] : values) {
            out << "'" << key << "'";
            if (!value.empty()) {
                out << ": '" << value << "'\n";
            }
        }
    }
    out << "Core details:\n";
    for (const auto& [uid, vm_cores] : cores) {
        for (const auto& [number, core] : vm_cores) {
            // The switch back to decimal matters: std::hex stays set on the stream and would turn
            // the cluster and CPU numbers of the following cores into hexadecimal.
            out << "core (cpu):" << core.cluster_id << ":" << number << ": " << core.cluster_name << " (0x" << std::hex
                << core.cpu_id << std::dec << ") ";
            if (core.affinity) {
                const auto& a = *core.affinity;
                out << "[" << a[0] << ":" << a[1] << "." << a[2] << "." << a[3] << "]";
            } else {
                out << "[null]";
            }
            out << "\n";
        }
    }
    stream->close();
}

}  // namespace corlith::jubrelformat::capture
