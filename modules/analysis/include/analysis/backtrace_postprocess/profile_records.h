#pragma once

// The profile records of a report database: self-contained records, each
// tagged with a token, that describe what the report's samples refer to by
// number (symbols, images, jitted code) and the columns of each report
// group. They are keyed items of the report's directory; the raw profile
// metadata reader reads them back.
//
// Tokens: 0 symbol without image, 1 kernel symbol, 2 image symbol, 3 column,
// 4 metric column, 5 counter column, 6 jitted function, 7 image, 8 jitted
// source part.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/profile/column_constants.h"
#include "analysis/report_db/report_database.h"
#include "core/types/known_cpus.h"
#include "db/write/db_structure_base.h"

namespace corlith::analysis::profile {

/// Where profile records go: the report's directory (its keyed items).
using profile_record_writer_t = report_db::report_db_directory_t;

enum class profile_token_t : std::uint64_t {
    symbol_id = 0,
    kernel_symbol = 1,
    image_symbol = 2,
    special_column = 3,
    metric_column = 4,
    counter_column = 5,
    jitted_function = 6,
    image = 7,
    jitted_source_part = 8,
};

/// Profile records gathered for the report's directory and filed there
/// together, in the order they were written: the same records as writing
/// each to the directory at once. They are filed whenever `flush_bytes` of
/// them are held, and by `flush`; what is held when the batch goes without
/// `flush` is dropped.
class profile_record_batch_t {
public:
    static constexpr std::size_t default_flush_bytes = std::size_t{1} << 20;

    explicit profile_record_batch_t(const profile_record_writer_t& writer,
                                    std::size_t flush_bytes = default_flush_bytes);

    /// Adds one record of `token`.
    void write_item(std::uint64_t token, std::span<const std::uint8_t> bytes);
    /// Files the records held.
    void flush();
    [[nodiscard]] std::size_t held() const noexcept { return batch_.size(); }

private:
    const profile_record_writer_t& writer_;
    std::size_t flush_bytes_;
    corlith::db::write::db_item_batch_t batch_;
};

/// Token 0: a symbol without image.
void write_profile_record_id(const profile_record_writer_t& writer, std::uint64_t uid);
void write_profile_record_id(profile_record_batch_t& batch, std::uint64_t uid);
/// Token 1: uid, machine, module, name, address of a kernel symbol.
void write_profile_record_two_texts(const profile_record_writer_t& writer, std::uint64_t first, std::uint64_t second,
                                    std::string_view first_text, std::string_view second_text, std::uint64_t third);
void write_profile_record_two_texts(profile_record_batch_t& batch, std::uint64_t first, std::uint64_t second,
                                    std::string_view first_text, std::string_view second_text, std::uint64_t third);
/// Token 2: uid, inlined-into uid, image uid, symbol uid, inlined uid.
void write_profile_record_five_values(const profile_record_writer_t& writer, std::uint64_t a, std::uint64_t b,
                                      std::uint64_t c, std::uint64_t d, std::uint64_t e);
void write_profile_record_five_values(profile_record_batch_t& batch, std::uint64_t a, std::uint64_t b,
                                      std::uint64_t c, std::uint64_t d, std::uint64_t e);
/// Token 3: a column of a group with its texts; colour 1, shown in the
/// summary, tag 0.
void write_special_column_record(const profile_record_writer_t& writer, std::uint64_t group, std::uint64_t column,
                                 std::string_view title, std::string_view name, std::string_view description,
                                 std::uint8_t type, bool compatible_with_code_views);
/// Token 4: a column of a metrics counter (key 0: the sample count).
void write_metric_column_record(const profile_record_writer_t& writer, std::uint64_t group, std::uint64_t column,
                                std::int32_t counter_key);
/// Token 5: the column of a counter of the capture; nothing when `counters`
/// does not know `counter_key`. The counter's CPU is looked up in `cpus` by
/// the counter name without its suffix (row identifier first, then display
/// name); no match gives an empty category, CPU id 0 and event value 0.
void write_counter_column_record(const profile_record_writer_t& writer, const db::read::db_counters_metadata_t& counters,
                                 std::uint64_t group, std::uint32_t counter_key, std::uint64_t column,
                                 bool drives_sampling, const known_cpu_catalog_t& cpus = known_cpu_table());
/// Token 6: uid, jitted symbol number, code value.
void write_profile_record_three_values(const profile_record_writer_t& writer, std::uint64_t a, std::uint64_t b,
                                       std::uint64_t c);
void write_profile_record_three_values(profile_record_batch_t& batch, std::uint64_t a, std::uint64_t b,
                                       std::uint64_t c);
/// Token 7: image uid, image name, entry name, image hash.
void write_profile_record_two_texts_b(const profile_record_writer_t& writer, std::uint64_t image_uid,
                                      std::string_view first_text, std::string_view second_text,
                                      std::uint64_t value);
void write_profile_record_two_texts_b(profile_record_batch_t& batch, std::uint64_t image_uid,
                                      std::string_view first_text, std::string_view second_text,
                                      std::uint64_t value);
/// Token 8: uid, parent uid, jitted symbol number, source key, code value.
void write_profile_record_five_values_b(const profile_record_writer_t& writer, std::uint64_t a, std::uint64_t b,
                                        std::uint64_t c, std::uint64_t d, std::uint64_t e);
void write_profile_record_five_values_b(profile_record_batch_t& batch, std::uint64_t a, std::uint64_t b,
                                        std::uint64_t c, std::uint64_t d, std::uint64_t e);

/// "Cumulative time (nanoseconds) that the process was not running on the
/// CPU due to ".
std::ostream& write_off_cpu_description_prefix(std::ostream& out);
/// The reason's identifier ("wait_event" for 3).
std::ostream& write_context_switch_reason(std::ostream& out, context_switch_reason_t reason);

/// The column type and property values the records use.
inline constexpr std::uint8_t column_type_number = 0;
inline constexpr std::uint8_t column_type_sample_counter = 6;

/// Writes the "Periodic Samples" column of a group.
void write_periodic_samples_column(const profile_record_writer_t& writer, std::uint64_t group, std::uint64_t column);
/// Writes the "Off-CPU" column of a reason (7 or more: "Invalid context
/// switch reason").
void write_off_cpu_column(const profile_record_writer_t& writer, std::uint64_t group, std::uint64_t column,
                          context_switch_reason_t reason);

}  // namespace corlith::analysis::profile
