#pragma once

// Builds kessock.raw files byte by byte for the decoder's tests: a header
// description whose fields default to a small valid capture, and a writer of
// length-prefixed records.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corlith::kessock::testing {

class byte_writer_t {
public:
    byte_writer_t(bool big_endian, bool is_64bit) : big_endian_(big_endian), is_64bit_(is_64bit) {}

    byte_writer_t& u8(std::uint64_t v) { return put(v, 1); }
    byte_writer_t& u16(std::uint64_t v) { return put(v, 2); }
    byte_writer_t& u32(std::uint64_t v) { return put(v, 4); }
    byte_writer_t& u64(std::uint64_t v) { return put(v, 8); }
    byte_writer_t& word(std::uint64_t v) { return put(v, is_64bit_ ? 8 : 4); }
    byte_writer_t& f64(double v) { return put(std::bit_cast<std::uint64_t>(v), 8); }
    byte_writer_t& raw(std::span<const std::uint8_t> b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    byte_writer_t& text(const std::string& t) {
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
    byte_writer_t& zeros(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }

    [[nodiscard]] bool big_endian() const noexcept { return big_endian_; }
    [[nodiscard]] bool is_64bit() const noexcept { return is_64bit_; }

    std::vector<std::uint8_t> bytes;

private:
    byte_writer_t& put(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (big_endian_ ? width - 1 - i : i);
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
        }
        return *this;
    }

    bool big_endian_;
    bool is_64bit_;
};

struct test_core_t {
    std::uint64_t core_key = 0;
    std::uint32_t midr = 0;
    std::uint64_t core_word = 0;
    std::uint32_t group_key = 0;
    /// The stored event count; the slots written are `slots` padded to the
    /// header's events-per-core with 0.
    std::uint32_t event_count = 0;
    std::vector<std::uint32_t> slots;
};

struct test_task_t {
    std::uint64_t timestamp = 0;
    std::uint32_t task_id = 0;
    std::uint32_t name = 0;
};

struct test_mapping_t {
    std::uint64_t timestamp = 0;
    std::uint32_t task_id = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
    std::uint32_t name = 0;
};

struct test_chart_t {
    std::uint32_t name = 0;
    std::uint8_t composition = 1;
    std::uint8_t rendering = 1;
    std::uint8_t flags = 0;
};

struct test_series_t {
    std::uint32_t chart = 0;
    std::uint32_t name = 0;
    std::uint32_t units = 0;
    std::uint32_t description = 0;
    std::uint32_t colour = 0;
    double multiplier = 1.0;
    std::uint8_t counter_class = 1;
    std::uint8_t counter_display = 1;
    std::uint8_t flags = 0;
};

struct test_header_t {
    bool big_endian = false;
    bool is_64bit = true;
    std::size_t junk = 0;
    std::uint32_t version = 1;
    /// Computed from the written fields unless given.
    std::optional<std::uint32_t> header_length;
    std::uint32_t data_store_type = 3;
    std::uint32_t name = 0;
    std::uint64_t unknown_24 = 0;
    std::uint32_t unknown_32 = 0;
    std::vector<test_core_t> cores;
    /// The stored core count, when it differs from the entries written.
    std::optional<std::uint32_t> core_count;
    std::uint32_t events_per_core = 0;
    /// Raw string table bytes; used length and capacity default to its size.
    std::string strings;
    std::optional<std::uint32_t> string_length;
    std::optional<std::uint32_t> string_capacity;
    /// The stored capacity, when it differs from the bytes written.
    std::optional<std::uint32_t> stored_string_capacity;
    std::vector<test_task_t> tasks;
    std::optional<std::uint32_t> valid_tasks;
    std::vector<test_mapping_t> mappings;
    std::optional<std::uint32_t> valid_mappings;
    std::vector<test_chart_t> charts;
    std::vector<test_series_t> series;
    std::uint64_t timestamp_base = 0;
    std::uint64_t timestamp_multiplier = 1;
    std::uint64_t timestamp_divisor = 1;
    std::uint64_t unknown_84 = 0;
    std::uint64_t buffer_length = 0;
    std::uint64_t write_offset = 0;
    std::uint64_t read_offset = 0;
    std::uint64_t buffer_full = 0;
    std::uint64_t store_word = 0;
    /// Bytes after the store word that still count to the header.
    std::size_t trailing = 0;
    std::vector<std::uint8_t> data;
};

/// The whole file of `h`.
inline std::vector<std::uint8_t> write_kessock(const test_header_t& h) {
    byte_writer_t w(h.big_endian, h.is_64bit);
    w.zeros(h.junk);
    const std::string magic = h.is_64bit ? "KESSOK64" : "KESSOK32";
    w.text(h.big_endian ? magic : std::string(magic.rbegin(), magic.rend()));
    w.u32(h.version);
    const std::size_t length_at = w.bytes.size();
    w.u32(0);
    w.u32(h.data_store_type).u32(h.name).u64(h.unknown_24).u32(h.unknown_32);
    w.u32(h.core_count.value_or(static_cast<std::uint32_t>(h.cores.size()))).u32(h.tasks.size()).u32(h.mappings.size()).u32(h.events_per_core);
    const std::uint32_t capacity = h.string_capacity.value_or(static_cast<std::uint32_t>(h.strings.size()));
    w.u32(h.stored_string_capacity.value_or(capacity)).u32(h.series.size());
    w.u64(h.timestamp_base).u64(h.timestamp_multiplier).u64(h.timestamp_divisor).u64(h.unknown_84);
    w.u32(h.string_length.value_or(static_cast<std::uint32_t>(h.strings.size())));
    std::string table = h.strings;
    table.resize(capacity, '\0');
    w.text(table);
    for (const auto& core : h.cores) {
        w.u64(core.core_key).u32(core.midr).word(core.core_word).u32(core.group_key).u32(core.event_count);
        for (std::uint32_t i = 0; i < h.events_per_core; ++i) {
            w.u32(i < core.slots.size() ? core.slots[i] : 0);
        }
    }
    if (!h.tasks.empty()) {
        w.u32(h.valid_tasks.value_or(static_cast<std::uint32_t>(h.tasks.size())));
        for (const auto& t : h.tasks) w.u64(t.timestamp).u32(t.task_id).u32(t.name);
    }
    if (!h.mappings.empty()) {
        w.u32(h.valid_mappings.value_or(static_cast<std::uint32_t>(h.mappings.size())));
        for (const auto& m : h.mappings) {
            if (!h.tasks.empty()) w.u64(m.timestamp).u32(m.task_id);
            w.word(m.start).word(m.length).word(m.offset).u32(m.name);
        }
    }
    if (!h.series.empty()) {
        w.u32(h.charts.size());
        for (const auto& c : h.charts) w.u32(c.name).u8(c.composition).u8(c.rendering).u8(c.flags);
        for (const auto& s : h.series) {
            w.u32(s.chart).u32(s.name).u32(s.units).u32(s.description).u32(s.colour).f64(s.multiplier);
            w.u8(s.counter_class).u8(s.counter_display).u8(s.flags);
        }
    }
    while ((w.bytes.size() - h.junk) % 8 != 0) w.u8(0);
    w.u64(h.buffer_length).u64(h.write_offset).u64(h.read_offset).u64(h.buffer_full).word(h.store_word);
    w.zeros(h.trailing);
    const std::uint32_t header_length = h.header_length.value_or(static_cast<std::uint32_t>(w.bytes.size() - h.junk));
    byte_writer_t length(h.big_endian, h.is_64bit);
    length.u32(header_length);
    std::copy(length.bytes.begin(), length.bytes.end(), w.bytes.begin() + static_cast<std::ptrdiff_t>(length_at));
    w.raw(h.data);
    return w.bytes;
}

/// Length-prefixed records of one data area.
class record_writer_t {
public:
    record_writer_t(bool big_endian, bool is_64bit) : out(big_endian, is_64bit) {}

    /// A payload writer in the same layout.
    [[nodiscard]] byte_writer_t payload() const { return byte_writer_t(out.big_endian(), out.is_64bit()); }

    record_writer_t& record(std::uint32_t type, std::uint32_t core, std::uint64_t timestamp,
                            const byte_writer_t& payload) {
        out.word(16 + payload.bytes.size()).u32(type).u32(core).u64(timestamp).raw(payload.bytes);
        return *this;
    }
    record_writer_t& record(std::uint32_t type, std::uint32_t core, std::uint64_t timestamp) {
        return record(type, core, timestamp, payload());
    }
    /// A gap word that skips `n` bytes, and those bytes.
    record_writer_t& gap(std::uint64_t n) {
        out.word((out.is_64bit() ? std::uint64_t{1} << 63 : std::uint64_t{1} << 31) | n);
        out.zeros(n);
        return *this;
    }
    record_writer_t& empty_record() {
        out.word(0);
        return *this;
    }

    byte_writer_t out;
};

}  // namespace corlith::kessock::testing
