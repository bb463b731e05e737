/*
 * Fuzzes three readers: the trace library, the capture descriptions (XML or mappings file) and the
 * PID/TID map. The trace is read from memory in batches of varying size, with the library's state
 * checked after each read. The other two readers take paths, so their input is first written into
 * a temporary directory. A reader that refuses its input gives codec_error, whereas a result that
 * breaks a rule throws std::logic_error.
 */
#include "fuzz/ybrt_fuzz.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/filesystem_utils.h"
#include "libybrt/ybrt_trace.h"
#include "ybrt/analysis/pid_tid_mapping_file.h"
#include "ybrt/analysis/ybrt_exception.h"
#include "ybrt/mappings_file/mappings_file.h"
#include "ybrt/xml/ybrt_trace_xml.h"

namespace corlith::fuzz {
namespace {

namespace fs = std::filesystem;

/// Records read per input at most: compressed bodies can expand far beyond
/// what a fuzz iteration should spend.
constexpr std::uint64_t max_records = 1U << 20;

void require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// Depends on the bytes alone, so a replayed input is read in the same batches.
std::uint64_t seed_of(std::span<const std::uint8_t> data) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (const std::uint8_t byte : data) {
        hash = (hash ^ byte) * 0x100000001B3ULL;
    }
    return hash;
}

/// Mostly small batches, now and then the analyser's largest one.
std::uint64_t next_batch(std::uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t draw = state >> 33;
    if (draw % 64 == 0) {
        return 1U << 20;
    }
    // Never 0, because the read loop takes 0 records as the end of the trace. A draw of 64 gives
    // 1048576 above; here 4100 is a multiple of 4 and gives 4101, while 43 is not and gives 1 + 3
    // = 4.
    return 1 + draw % (draw % 4 == 0 ? 5000 : 40);
}

void check_state(const libybrt::ybrt_trace_t* trace) {
    const int status = libybrt::get_last_error(trace);
    require(status >= libybrt::YBRT_OK && status <= libybrt::YBRT_ERR_VERSION, "unknown status code");
    const char* message = libybrt::get_last_message(trace);
    if (message != nullptr) {
        // The search is bounded, as strlen would run past a message without a terminator. The
        // bound fits only a message that starts at the beginning of message_buffer.
        require(std::memchr(message, '\0', sizeof trace->message_buffer) != nullptr, "unterminated message");
    }
    // Up to 31 bytes may wait for the next read; 32 would be a record held back.
    require(trace->partial_length < 32, "carried bytes of a whole record");
}

}  // namespace

input_outcome_t process_ybrt_trace_input(std::span<const std::uint8_t> data) {
    // Declared before the handle so that it is destroyed after it.
    libybrt::byte_view_file_system_t files(data.data(), data.size());
    libybrt::ybrt_trace_handle_t handle;
    libybrt::make_trace_handle(handle, 0);
    libybrt::configure(handle, libybrt::YBRT_CFG_ERROR_LEVEL, 0);
    libybrt::set_file_system(handle, files);
    if (libybrt::open_read(handle, "fuzz.ybrt") != libybrt::YBRT_OK) {
        check_state(handle.get());
        return input_outcome_t::codec_error;
    }
    std::uint64_t state = seed_of(data);
    std::vector<libybrt::ybrt_record_t> buffer;
    std::uint64_t total = 0;
    bool first = true;
    bool refused = false;
    // The limit is tested between batches, so total can pass it: 1048575 records followed by a
    // full largest batch end at 2097151.
    while (total < max_records) {
        const std::uint64_t batch = next_batch(state);
        buffer.resize(batch);
        const std::uint64_t got = libybrt::read(handle, buffer.data(), batch);
        require(got <= batch, "more records than asked for");
        check_state(handle.get());
        // An error is kept until a later read reaches the end of the trace.
        refused = refused || libybrt::get_last_error(handle) > libybrt::YBRT_END_OF_TRACE;
        // A trace that opened owes at least its header record, so an empty read is allowed only
        // from the second one on.
        if (first) {
            require(got >= 1 && buffer[0].generic.type == 'Y', "no header record first");
            first = false;
        }
        total += got;
        if (got == 0) {
            // The end has to last: asking again must not bring more records.
            ybrt::ybrt_record_t after[3];
            require(libybrt::read(handle, after, 3) == 0, "records after the end");
            break;
        }
    }
    const int status = libybrt::get_last_error(handle);
    require(libybrt::close(handle) == libybrt::YBRT_OK, "close of a read trace failed");
    // Stopping at the record limit counts as accepted although the end was not reached, provided
    // that no read left an error.
    const bool accepted = !refused && (total >= max_records || status == libybrt::YBRT_END_OF_TRACE);
    return accepted ? input_outcome_t::accepted : input_outcome_t::codec_error;
}

input_outcome_t process_ybrt_description_input(std::span<const std::uint8_t> data) {
    if (data.empty() || (data[0] != 'X' && data[0] != 'M')) {
        return input_outcome_t::codec_error;
    }
    const temporary_directory_t capture = create_temporary_directory("ybrt-fuzz-%%%%-%%%%-%%%%-%%%%");
    {
        // A trace with one timestamp record, so that a description naming core0.ybrt leads the
        // timestamp check to an existing file.
        const std::vector<libybrt::ybrt_record_t> records = {ybrt::make_timestamp_record(1)};
        libybrt::ybrt_trace_handle_t writer;
        libybrt::make_trace_handle(writer, 2);
        libybrt::configure(writer, libybrt::YBRT_CFG_ERROR_LEVEL, 0);
        const std::string core0 = (capture.path() / "core0.ybrt").string();
        require(libybrt::open_write(writer, core0.c_str(), 0x40) == libybrt::YBRT_OK, "scratch trace");
        libybrt::write(writer, records.data(), records.size());
        libybrt::close(writer);
    }
    const std::string text(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
    const fs::path path = capture.path() / (data[0] == 'X' ? "ybrt-trace.xml" : "maps.yaml");
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // reader opens it.
    std::ofstream(path, std::ios::binary) << text;
    try {
        if (data[0] == 'M') {
            for (const ybrt::mapping_context_t& context : ybrt::read_mappings_file(path)) {
                // Comparing the two flags with != demands exactly one of the keys: both or neither
                // fails.
                require(context.pid.has_value() != context.exception_level.has_value(), "context keys");
                for (const ybrt::memory_mapping_t& mapping : context.mappings) {
                    require(mapping.name.has_value() != mapping.symbols_file.has_value(), "mapping kind");
                    // Tests the last address rather than the end, so a mapping may reach the very
                    // top. Scaled down to 8 bits, start 0xF0 with size 0x10 ends at 0xFF and
                    // passes; size 0x11 wraps to 0x00 and fails.
                    require(mapping.size == 0 || mapping.start + (mapping.size - 1) >= mapping.start, "range");
                }
            }
            return input_outcome_t::accepted;
        }
        const ybrt::ybrt_trace_description_t description = ybrt::read_ybrt_trace_xml(path);
        require(!description.clusters.empty(), "no clusters");
        require(description.sampling_period >= 1, "sampling period");
        bool inside = true;
        for (const auto& [core, files] : description.data_files) {
            require(description.cores.count(core) == 1, "data files of an unknown core");
            for (const fs::path& file : files) {
                // Normalising first resolves dot parts: in /tmp/c, the file /tmp/c/../x becomes
                // ../x and counts as outside. An empty result means that the paths cannot be
                // related, which counts as outside too. One such file is enough to skip the
                // timestamp check.
                const fs::path relative = file.lexically_normal().lexically_relative(capture.path());
                inside = inside && !relative.empty() && *relative.begin() != "..";
            }
        }
        // Files outside the scratch directory are host files (devices
        // among them): only the capture's own are opened.
        if (inside) {
            (void)ybrt::all_data_files_have_timestamps(description);
        }
        // The answer of the timestamp check does not matter here; a parsed description is accepted
        // either way.
        return input_outcome_t::accepted;
    } catch (const ybrt::ybrt_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const YAML::Exception&) {
        return input_outcome_t::codec_error;
    }
}

input_outcome_t process_ybrt_pidmap_input(std::span<const std::uint8_t> data) {
    const temporary_directory_t scratch = create_temporary_directory("ybrt-pidmap-fuzz-%%%%-%%%%-%%%%-%%%%");
    const fs::path path = scratch.path() / "pidmap.txt";
    std::ofstream(path, std::ios::binary) << std::string(reinterpret_cast<const char*>(data.data()), data.size());
    analysis::images::warning_tracker_t warnings;
    try {
        const ybrt::pid_tid_map_t map = ybrt::read_pid_tid_mapping_file(path, warnings);
        for (const auto& [thread_id, entry] : map) {
            require(map.contains(entry.process_id), "process id without an entry");
            require(entry.name.size() <= 15, "name longer than the column");
            if (!entry.name.empty()) {
                // The signed cast makes bytes from 0x80 up negative, so they fail like blanks and
                // control characters: 'a' is 0x61 and passes, 0xC3 becomes -61 and does not.
                require(static_cast<signed char>(entry.name.front()) > 0x20 &&
                            static_cast<signed char>(entry.name.back()) > 0x20,
                        "name not trimmed");
            }
        }
        require(!map.empty() || !warnings.warnings.empty(), "nothing read and no warning");
        return input_outcome_t::accepted;
    } catch (const ybrt::ybrt_exception_t&) {
        return input_outcome_t::codec_error;
    }
}

int fuzz_ybrt_pidmap(const std::uint8_t* data, std::size_t size) {
    (void)process_ybrt_pidmap_input({data, size});
    return 0;
}

int fuzz_ybrt_trace(const std::uint8_t* data, std::size_t size) {
    (void)process_ybrt_trace_input({data, size});
    return 0;
}

int fuzz_ybrt_description(const std::uint8_t* data, std::size_t size) {
    (void)process_ybrt_description_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
