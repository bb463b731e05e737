/*
 * Converts work payloads, attachment lists and label lists between their in-memory types and the
 * packed bytes of CAM records. A payload starts with one byte holding its variant index, followed
 * by the fields of that alternative, so the encoder and the reader must agree on both the
 * numbering and the field order. The size functions give an upper bound for an output buffer; the
 * encoders then write into it and return the unused tail, which each next write starts from.
 * Decoding runs through one record reader, and the public decoders advance the caller's span past
 * what was read.
 */
#include "analysis/cam/cam_work_payload.h"

#include <type_traits>

#include "analysis/cam/cam_record_reader.h"
#include "core/assertion.h"
#include "db/codec/codec.h"

namespace corlith::analysis::cam {
namespace {

using corlith::db::codec::pack_bool;
using corlith::db::codec::pack_byte;
using corlith::db::codec::pack_signed_varint;
using corlith::db::codec::pack_signed_varint_u32;
using corlith::db::codec::pack_string;

// Worst-case field sizes.
constexpr std::size_t u32_size = 5;
// A varint holds seven bits per byte: nine bytes reach only 63 bits, so 64 need a tenth. By the
// same sum 32 bits need five.
constexpr std::size_t u64_size = 10;
// Counts are packed as 64-bit values, hence the same bound.
constexpr std::size_t count_size = 10;

// Fewest bytes an element of each list can take, so that a count can be
// checked against the bytes left before anything is sized from it.
constexpr std::size_t attachment_min_size = 4;  // type, three flags
// An empty label still takes the byte of its length.
constexpr std::size_t label_min_size = 1;
// An entry of kind 0 has no list and is therefore the shortest: 1 + 3 + 1 + 1.
constexpr std::size_t entry_min_size = 6;  // kind, three values, short, byte
constexpr std::size_t series_min_size = 4;  // three values, count
constexpr std::size_t value_min_size = 1;
constexpr std::size_t tagged_value_min_size = 2;

// The cast keeps all 64 bits, so values from 2^63 up are written as negative numbers; the largest
// one goes out as -1.
std::span<std::uint8_t> pack_u64(std::span<std::uint8_t> out, std::uint64_t value) {
    return pack_signed_varint(out, static_cast<std::int64_t>(value));
}

std::span<std::uint8_t> pack_count(std::span<std::uint8_t> out, std::size_t count) {
    return pack_signed_varint(out, static_cast<std::int64_t>(count));
}

std::span<std::uint8_t> pack_three(std::span<std::uint8_t> out, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    out = pack_u64(out, a);
    out = pack_u64(out, b);
    return pack_u64(out, c);
}

// Upper bound for what `encode_entry` writes; a field added there must be added here. An entry
// with one plain series of two values gives 35 for the fixed part, 10 for the series count and 30
// + 10 + 10 for the series, 95 in all.
std::size_t entry_max_size(const data_graph_entry_t& entry) {
    std::size_t size = 1 + 3 * u64_size + 3 + 1;  // kind, values, 16-bit value, byte
    if (const auto* series = std::get_if<1>(&entry.series)) {
        size += count_size;
        for (const auto& s : *series) {
            size += 3 * u64_size + count_size + u32_size * s.values.size();
        }
    } else if (const auto* tagged = std::get_if<2>(&entry.series)) {
        size += count_size;
        for (const auto& s : *tagged) {
            // Each value has a tag byte in front of it, hence one more than in the plain series.
            size += 3 * u64_size + count_size + (1 + u32_size) * s.values.size();
        }
    }
    return size;
}

// The kind byte is the index of the alternative held in `series`, so reordering the alternatives
// would change the format. The list comes before the fixed values, and kind 0 writes no list at
// all, not even a count.
std::span<std::uint8_t> encode_entry(std::span<std::uint8_t> out, const data_graph_entry_t& entry) {
    out = pack_byte(out, static_cast<std::uint8_t>(entry.series.index()));
    if (const auto* series = std::get_if<1>(&entry.series)) {
        out = pack_count(out, series->size());
        for (const auto& s : *series) {
            out = pack_three(out, s.first, s.second, s.third);
            out = pack_count(out, s.values.size());
            for (const std::uint32_t value : s.values) {
                out = pack_signed_varint_u32(out, value);
            }
        }
    } else if (const auto* tagged = std::get_if<2>(&entry.series)) {
        out = pack_count(out, tagged->size());
        for (const auto& s : *tagged) {
            out = pack_three(out, s.first, s.second, s.third);
            out = pack_count(out, s.values.size());
            for (const auto& [tag, value] : s.values) {
                out = pack_byte(out, tag);
                out = pack_signed_varint_u32(out, value);
            }
        }
    }
    out = pack_three(out, entry.first, entry.second, entry.third);
    out = pack_signed_varint(out, entry.short_value);
    return pack_byte(out, entry.byte_value);
}

std::vector<render_pass_attachment_t> read_attachments(cam_record_reader_t& reader) {
    // The smallest size limits the count: 12 bytes left can hold at most three attachments.
    const std::size_t n = reader.count(attachment_min_size);
    std::vector<render_pass_attachment_t> result;
    result.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        render_pass_attachment_t attachment;
        attachment.attachment_type = reader.u32();
        attachment.first_flag = reader.flag();
        attachment.second_flag = reader.flag();
        attachment.third_flag = reader.flag();
        result.push_back(attachment);
    }
    return result;
}

// Plain and tagged series share the count and the three leading values. Only the value list
// differs, so the caller passes in the function that reads it straight into the series.
template <typename Series, typename ReadValues>
std::vector<Series> read_series(cam_record_reader_t& reader, ReadValues read_values) {
    const std::size_t n = reader.count(series_min_size);
    std::vector<Series> result;
    result.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Series series;
        series.first = reader.u64();
        series.second = reader.u64();
        series.third = reader.u64();
        read_values(series.values);
        result.push_back(std::move(series));
    }
    return result;
}

data_graph_entry_t read_entry(cam_record_reader_t& reader) {
    data_graph_entry_t entry;
    switch (reader.byte()) {
        case 0:
            // Kind 0 has no list in the bytes, so `series` keeps its initial value and reading
            // goes on with the fixed values.
            break;
        case 1:
            entry.series = read_series<int_series_t>(reader, [&](std::vector<std::uint32_t>& values) {
                const std::size_t n = reader.count(value_min_size);
                values.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    values.push_back(reader.u32());
                }
            });
            break;
        case 2:
            entry.series = read_series<tagged_series_t>(
                reader, [&](std::vector<std::pair<std::uint8_t, std::uint32_t>>& values) {
                    const std::size_t n = reader.count(tagged_value_min_size);
                    values.reserve(n);
                    for (std::size_t i = 0; i < n; ++i) {
                        // Read in a statement of its own, because the order in which function
                        // arguments are evaluated is unspecified and the value could otherwise be
                        // read before its tag.
                        const std::uint8_t tag = reader.byte();
                        values.emplace_back(tag, reader.u32());
                    }
                });
            break;
        default:
            CORLITH_FAIL("Invalid index for tag list");
    }
    entry.first = reader.u64();
    entry.second = reader.u64();
    entry.third = reader.u64();
    entry.short_value = reader.u16();
    entry.byte_value = reader.byte();
    return entry;
}

// Serves the payloads made of a size and a type. They are alike in bytes and told apart only by
// the index in front, which picks the type to build.
template <typename Sized>
Sized read_sized(cam_record_reader_t& reader) {
    Sized payload;
    payload.size = reader.u64();
    payload.type = reader.u32();
    return payload;
}

template <typename Dimensions>
Dimensions read_dimensions(cam_record_reader_t& reader) {
    Dimensions payload;
    payload.first = reader.u64();
    payload.second = reader.u64();
    payload.third = reader.u64();
    return payload;
}

// Each case number has to match the position of its type in the variant, since the encoder writes
// `index()` as this byte. A number outside 0 to 7 fails.
cam_work_payload_t read_payload(cam_record_reader_t& reader) {
    switch (reader.byte()) {
        case 0: {
            render_pass_payload_t payload;
            // No count is stored for these values; the array in the type fixes how many are read.
            for (auto& value : payload.values) {
                value = reader.u32();
            }
            payload.attachments = read_attachments(reader);
            return payload;
        }
        case 1:
            return read_dimensions<compute_dispatch_payload_t>(reader);
        case 2:
            return read_dimensions<ray_tracing_launch_payload_t>(reader);
        case 3:
            return read_sized<image_transfer_payload_t>(reader);
        case 4:
            return read_sized<buffer_transfer_payload_t>(reader);
        case 5:
            return read_sized<acceleration_structure_build_payload_t>(reader);
        case 6:
            return read_sized<acceleration_structure_transfer_payload_t>(reader);
        case 7: {
            data_graph_dispatch_payload_t payload;
            // The flag keeps missing statistics apart from an empty list: the first is a single
            // false flag, the second a true flag followed by a count of 0.
            if (reader.flag()) {
                const std::size_t n = reader.count(entry_min_size);
                auto& entries = payload.statistics.emplace();
                entries.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    entries.push_back(read_entry(reader));
                }
            }
            payload.carried_value = reader.u64();
            payload.source_device = reader.byte();
            return payload;
        }
        default:
            CORLITH_FAIL("Invalid index for tag list");
    }
}

}  // namespace

std::size_t work_payload_max_size(const cam_work_payload_t& payload) {
    // The leading 1 is the index byte. A render pass with two attachments gives 1 + 4 * 5 + 10 + 2
    // * 8 = 47.
    return 1 + std::visit(
                   [](const auto& p) -> std::size_t {
                       using T = std::decay_t<decltype(p)>;
                       if constexpr (std::is_same_v<T, render_pass_payload_t>) {
                           return 4 * u32_size + count_size + (u32_size + 3) * p.attachments.size();
                       } else if constexpr (std::is_base_of_v<dimensions_payload_t, T>) {
                           return 3 * u64_size;
                       } else if constexpr (std::is_base_of_v<sized_payload_t, T>) {
                           return u64_size + u32_size;
                       } else {
                           // The presence flag, the carried value and the source device are
                           // written with or without statistics, so the smallest bound for this
                           // payload is 13 with the index byte.
                           std::size_t size = 1 + u64_size + 1;
                           if (p.statistics) {
                               size += count_size;
                               for (const auto& entry : *p.statistics) {
                                   size += entry_max_size(entry);
                               }
                           }
                           return size;
                       }
                   },
                   payload);
}

// The output must have room for the encoded payload. The number of bytes written is the size of
// `out` before the call less the size of the span returned.
std::span<std::uint8_t> encode_work_payload(std::span<std::uint8_t> out, const cam_work_payload_t& payload) {
    // Checked before anything is written: the index of a valueless variant is the largest
    // `std::size_t`, which the cast below would turn into 255.
    if (payload.valueless_by_exception()) {
        CORLITH_FAIL("Invalid index for tag list");
    }
    out = pack_byte(out, static_cast<std::uint8_t>(payload.index()));
    return std::visit(
        [&](const auto& p) -> std::span<std::uint8_t> {
            using T = std::decay_t<decltype(p)>;
            // The branches test for base types, so a new alternative derived from one of them is
            // encoded without a branch of its own, but `read_payload` still needs a case for it.
            if constexpr (std::is_same_v<T, render_pass_payload_t>) {
                for (const std::uint32_t value : p.values) {
                    out = pack_signed_varint_u32(out, value);
                }
                out = pack_count(out, p.attachments.size());
                for (const auto& attachment : p.attachments) {
                    out = pack_signed_varint_u32(out, attachment.attachment_type);
                    out = pack_bool(out, attachment.first_flag);
                    out = pack_bool(out, attachment.second_flag);
                    out = pack_bool(out, attachment.third_flag);
                }
                return out;
            } else if constexpr (std::is_base_of_v<dimensions_payload_t, T>) {
                return pack_three(out, p.first, p.second, p.third);
            } else if constexpr (std::is_base_of_v<sized_payload_t, T>) {
                out = pack_u64(out, p.size);
                return pack_signed_varint_u32(out, p.type);
            } else {
                out = pack_bool(out, p.statistics.has_value());
                if (p.statistics) {
                    out = pack_count(out, p.statistics->size());
                    for (const auto& entry : *p.statistics) {
                        out = encode_entry(out, entry);
                    }
                }
                out = pack_u64(out, p.carried_value);
                return pack_byte(out, p.source_device);
            }
        },
        payload);
}

// The span is moved on only after the whole payload has been read. If reading throws, the caller's
// span still points at the start of the payload.
cam_work_payload_t decode_work_payload(std::span<const std::uint8_t>& bytes) {
    cam_record_reader_t reader(bytes);
    auto payload = read_payload(reader);
    bytes = reader.rest();
    return payload;
}

// The same list as inside a render pass payload, but on its own, without an index byte or the
// values before it.
std::vector<render_pass_attachment_t> read_attachment_list(std::span<const std::uint8_t>& bytes) {
    cam_record_reader_t reader(bytes);
    auto result = read_attachments(reader);
    bytes = reader.rest();
    return result;
}

std::vector<std::string> read_label_list(std::span<const std::uint8_t>& bytes) {
    cam_record_reader_t reader(bytes);
    const std::size_t n = reader.count(label_min_size);
    std::vector<std::string> labels;
    labels.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        labels.push_back(reader.text());
    }
    bytes = reader.rest();
    return labels;
}

// Allows the full ten bytes for each length in front of its text: the labels "ab" and "" give 10 +
// 12 + 10 = 32.
std::size_t label_list_max_size(std::span<const std::string> labels) noexcept {
    std::size_t size = count_size;
    for (const auto& label : labels) {
        size += count_size + label.size();
    }
    return size;
}

// Mirrors `read_label_list`: the count, then each label with its length. An empty list is just a
// count of 0.
std::span<std::uint8_t> encode_label_list(std::span<std::uint8_t> out, std::span<const std::string> labels) {
    out = pack_count(out, labels.size());
    for (const auto& label : labels) {
        out = pack_string(out, label);
    }
    return out;
}

}  // namespace corlith::analysis::cam
