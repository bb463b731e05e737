// View uids, identifier text, the work-item and context-key records, and
// the neural statistics of data-graph dispatches.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "accelerator-stats/stats_context.h"
#include "analysis/cam/gpulayers_timeline_tracker.h"
#include "core/assertion.h"
#include "core/format_value_to_string.h"
#include "core/logging/log.h"
#include "db/codec/codec.h"

namespace corlith::analysis::cam {
namespace {

constexpr std::uint64_t work_item_token = static_cast<std::uint64_t>(report::cam_metadata_token_t::work_item);
constexpr std::uint64_t context_key_token = static_cast<std::uint64_t>(report::cam_metadata_token_t::context_key);
// The longest packed form of a 64-bit value: at seven bits a byte, 64 bits need ten bytes. It is
// used for upper bounds, not for the size actually written.
constexpr std::size_t u64_size = 10;
constexpr std::size_t word_size = 4;

// A presence flag, followed by the value if there is one. The result takes at most 1 + u64_size
// bytes, which is what write_context_key reserves for each handle.
std::span<std::uint8_t> write_optional_u64(std::span<std::uint8_t> out, const std::optional<std::uint64_t>& value) {
    out = db::codec::pack_bool(out, value.has_value());
    return value ? write_packed_u64(out, *value) : out;
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts are needed since std::tolower is undefined for negative char values.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Built byte by byte, so neither the alignment of the data nor the byte order of the host matters:
// 01 02 00 00 gives 513. The caller must make sure that four bytes exist from offset on.
std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

std::uint64_t read_le64(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint64_t>(read_le32(bytes, 0)) | (static_cast<std::uint64_t>(read_le32(bytes, 4)) << 32);
}

// The parser's batches as the statistic entries of a dispatch payload.
std::vector<data_graph_entry_t> to_entries(const std::vector<nxstats::StatsBatch>& batches) {
    std::vector<data_graph_entry_t> entries;
    entries.reserve(batches.size());
    for (const nxstats::StatsBatch& batch : batches) {
        data_graph_entry_t entry;
        if (const auto* rows = std::get_if<std::vector<nxstats::Mode0Row>>(&batch.rows)) {
            // The alternative is set before the rows are visited, so a batch without rows still
            // tells which mode it came from: index 1 for Mode0 rows, 2 for Mode1 rows.
            auto& series = entry.series.emplace<1>();
            for (const auto& row : *rows) {
                series.push_back(int_series_t{row.key(), row.spare1, row.spare2, row.words});
            }
        } else {
            auto& series = entry.series.emplace<2>();
            for (const auto& row : std::get<std::vector<nxstats::Mode1Row>>(batch.rows)) {
                tagged_series_t s{row.key(), row.spare1, row.spare2, {}};
                s.values.reserve(row.values.size());
                for (const auto& value : row.values) {
                    s.values.emplace_back(value.fieldId, value.value);
                }
                series.push_back(std::move(s));
            }
        }
        entry.first = batch.spare1;
        entry.second = batch.spare2;
        entry.third = batch.batchIndex;
        entry.short_value = batch.spare3;
        entry.byte_value = batch.kind;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

std::ostream& print_cam_view_uid(std::ostream& out, cam_view_uid_t view) {
    switch (view) {
        case cam_view_uid_t::nerida_timeline:
            return out << "nerida_timeline";
        case cam_view_uid_t::vipra_opencl_timeline:
            return out << "vipra_opencl_timeline";
        case cam_view_uid_t::perfetto_gpu_timeline:
            return out << "perfetto_gpu_timeline";
        case cam_view_uid_t::gpulayers_timeline:
            return out << "gpulayers_timeline";
        case cam_view_uid_t::ybrt_syscall_events_timeline_per_core:
            return out << "ybrt_syscall_events_timeline_per_core";
        case cam_view_uid_t::ybrt_syscall_events_timeline_per_thread:
            return out << "ybrt_syscall_events_timeline_per_thread";
    }
    // Reached for values outside the named enumerators, which are printed as numbers. The cast is
    // needed because a scoped enum does not convert to an integer by itself.
    return out << static_cast<std::uint32_t>(view);
}

std::string format_identifier(std::uint64_t value, std::uint64_t threshold, int width) {
    return format_value_to_string(value, threshold, width);
}

// The cast keeps the bits, so the largest value is packed as -1 and gives the same 64 bits when
// read back as unsigned.
std::span<std::uint8_t> write_packed_u64(std::span<std::uint8_t> out, std::uint64_t value) {
    return db::codec::pack_signed_varint(out, static_cast<std::int64_t>(value));
}

std::span<std::uint8_t> write_packed_u32(std::span<std::uint8_t> out, std::uint32_t value) {
    return db::codec::pack_signed_varint_u32(out, value);
}

std::span<std::uint8_t> write_packed_i32(std::span<std::uint8_t> out, std::int32_t value) {
    return db::codec::pack_signed_varint(out, value);
}

std::span<std::uint8_t> write_packed_u16(std::span<std::uint8_t> out, std::uint16_t value) {
    return db::codec::pack_signed_varint(out, value);
}

std::span<std::uint8_t> write_attachment(std::span<std::uint8_t> out, const render_pass_attachment_t& attachment) {
    out = write_packed_u32(out, attachment.attachment_type);
    out = db::codec::pack_bool(out, attachment.first_flag);
    out = db::codec::pack_bool(out, attachment.second_flag);
    return db::codec::pack_bool(out, attachment.third_flag);
}

std::span<std::uint8_t> write_record_list(std::span<std::uint8_t> out, std::span<const std::string> texts) {
    return encode_label_list(out, texts);
}

void write_work_payload(cam_report_stream_writer_t& writer, std::uint64_t payload_id, const gpu_work_item_t& item) {
    // An upper bound that must cover all that the callback writes: the four 64-bit values, the
    // payload and the labels. A field added to the callback needs its share here too.
    const std::size_t max_size = 4 * u64_size + work_payload_max_size(item.work) + label_list_max_size(item.labels);
    (void)writer.write_metadata_item(work_item_token, max_size, [&](std::span<std::uint8_t> out) {
        out = write_packed_u64(out, payload_id);
        out = write_packed_u64(out, item.frame);
        out = write_packed_u64(out, item.submission);
        out = write_packed_u64(out, item.submit_value);
        out = encode_work_payload(out, item.work);
        return write_record_list(out, item.labels);
    });
}

void write_context_key(cam_report_stream_writer_t& writer, std::uint64_t id, const report::context_key_t& key) {
    // Comes to 10 + 3 * 11 + 6 = 49 bytes. The final 6 is one flag byte plus up to five bytes for
    // a packed 32-bit value.
    const std::size_t max_size = u64_size + 3 * (1 + u64_size) + 6;
    (void)writer.write_metadata_item(context_key_token, max_size, [&](std::span<std::uint8_t> out) {
        out = write_packed_u64(out, id);
        out = write_optional_u64(out, key.first_handle);
        out = write_optional_u64(out, key.second_handle);
        out = write_optional_u64(out, key.third_handle);
        out = db::codec::pack_bool(out, key.stage_value.has_value());
        return key.stage_value ? write_packed_u32(out, *key.stage_value) : out;
    });
}

// Gives 2 or 1 for a listed model and 0 for anything else; decode_neural_stats returns an empty
// result for a source device of 0. "Vantor-GZOR" has the model GZOR and gives 2, while "Vantor
// GPU" matches the pattern with the model GPU, is in neither list, and gives 0.
std::uint8_t classify_gpu_device_name(const std::string& name) {
    // Static, so the expression is compiled once. The first letter of the model must be a capital
    // L, G or T but the rest may be in either case, which is why the lists are compared without
    // regard to case.
    static const std::regex pattern(R"(^.*(Vantor|Skyrel)[ \-]([LGT][0-9A-Za-z]+).*$)");
    std::smatch match;
    if (std::regex_match(name, match, pattern)) {
        const std::string model = match[2].str();
        for (const char* word : {"lzor", "gzor", "tzor", "g9"}) {
            if (equal_ignoring_case(model, word)) {
                return 2;
            }
        }
        for (const char* word : {"lqip", "gqip", "tqip", "g8"}) {
            if (equal_ignoring_case(model, word)) {
                return 1;
            }
        }
    }
    CORLITH_LOG(debug) << "Could not match GPU device name: " << name;
    return 0;
}

// The input is an eight-byte little-endian length followed by runs. The low 16 bits of a run's
// header count its literal words and the high 16 bits the zero words placed before them. Header
// 0x00020001 with one literal word thus adds eight zero bytes and then the four literal ones.
// Empty input gives an empty result, without a length being required.
std::vector<std::uint8_t> expand_stats_blob(std::span<const std::uint8_t> raw_data) {
    std::vector<std::uint8_t> result;
    if (raw_data.empty()) {
        return result;
    }
    CORLITH_CHECK(raw_data.size() >= 8);
    const std::uint64_t actual_length = read_le64(raw_data);
    // Checked before the length is used for anything, as it comes from the data and later sets the
    // size of the result.
    if (actual_length > max_stats_blob_length) {
        CORLITH_FAIL(("stats blob length " + std::to_string(actual_length) + " exceeds 64 MiB").c_str());
    }
    std::size_t read_offset = 8;
    while (read_offset < raw_data.size()) {
        CORLITH_CHECK((raw_data.size() - read_offset) >= word_size);
        const std::uint32_t header = read_le32(raw_data, read_offset);
        const std::size_t data_word_count = header & 0xFFFFU;
        const std::size_t zero_word_count = header >> 16;
        // Moves on even when both counts are zero, so every pass consumes at least four bytes and
        // the loop ends.
        read_offset += word_size;
        CORLITH_CHECK(((read_offset + (data_word_count * word_size))) <= raw_data.size());
        // Checked against the actual length before anything is appended, so
        // the result never grows beyond it.
        const std::size_t run_size = (zero_word_count + data_word_count) * word_size;
        // The subtraction cannot wrap, because no earlier run was allowed past the length. With a
        // length of 12 and 8 bytes produced, 4 remain, and a run of two words fails.
        if (run_size > actual_length - result.size()) {
            CORLITH_FAIL("result.size() <= actual_length");
        }
        result.insert(result.end(), zero_word_count * word_size, std::uint8_t{0});
        const auto literals = raw_data.subspan(read_offset, data_word_count * word_size);
        result.insert(result.end(), literals.begin(), literals.end());
        read_offset += data_word_count * word_size;
    }
    CORLITH_LOG(debug) << "Expanded blob from " << raw_data.size() << " -> " << result.size() << " -> "
                       << actual_length;
    // Can only extend the result: zeros at the end of the data need no run of their own and are
    // filled in here.
    result.resize(static_cast<std::size_t>(actual_length), 0);
    return result;
}

// An unknown mode or a source device of 0 gives an empty result before the data is looked at.
// Otherwise carried_value and source_device are passed through unchanged beside the parsed
// entries.
neural_stats_result_t decode_neural_stats(std::uint8_t source_device, std::uint64_t carried_value,
                                          const stats_data_t& event, std::uint64_t stats_mode) {
    nxstats::StatsMode mode = nxstats::StatsMode::None;
    // The incoming numbers are one higher than those in the enumerator names: 1 selects Mode0 and
    // 2 selects Mode1.
    if (stats_mode == 1) {
        mode = nxstats::StatsMode::Mode0;
    } else if (stats_mode == 2) {
        mode = nxstats::StatsMode::Mode1;
    } else {
        CORLITH_LOG(warn) << "Unexpected stats_mode from GPU layer";
        return {};
    }
    // Tested after the mode, so an unexpected mode is logged even when the device is unknown.
    if (source_device == 0) {
        return {};
    }
    std::vector<std::uint8_t> blob;
    // Compact data is expanded first and raw data is copied, so the parser receives a plain blob
    // in both cases. Any other format fails instead of being parsed as one of them.
    switch (static_cast<nxstats_data_format_t>(event.format)) {
        case nxstats_data_format_t::compact:
            blob = expand_stats_blob(event.data);
            break;
        case nxstats_data_format_t::raw:
            blob = event.data;
            break;
        default:
            CORLITH_FAIL("Unexpected nxstats_data_format_t value");
    }
    nxstats::StatsContext context(std::move(blob), static_cast<nxstats::SourceDevice>(source_device), mode);
    // The entries are built while context is still alive, and they hold their own copies of the
    // rows.
    return {to_entries(context.parsedStats()), carried_value, source_device};
}

}  // namespace corlith::analysis::cam
