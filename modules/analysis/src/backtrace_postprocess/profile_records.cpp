#include "analysis/backtrace_postprocess/profile_records.h"

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "db/codec/codec.h"

namespace corlith::analysis::profile {

namespace {

/// Encodes one record into a span of its largest size, then hands the bytes
/// used to the report as an item tagged with the record's token. A record of
/// numbers only (most are: one per symbol) is built on the stack.
class record_builder_t {
public:
    explicit record_builder_t(std::size_t reserved)
        : bytes_(reserved > inline_size ? reserved : 0),
          rest_(reserved > inline_size ? std::span<std::uint8_t>(bytes_) : std::span<std::uint8_t>(inline_bytes_)) {}

    record_builder_t& value(std::int64_t v) {
        rest_ = corlith::db::codec::pack(rest_, v);
        return *this;
    }
    record_builder_t& value(std::uint64_t v) { return value(static_cast<std::int64_t>(v)); }

    record_builder_t& text(std::string_view t) {
        value(static_cast<std::int64_t>(t.size()));
        if (t.size() > rest_.size()) {
            CORLITH_FAIL("unexpected short write");
        }
        std::memcpy(rest_.data(), t.data(), t.size());
        rest_ = rest_.subspan(t.size());
        return *this;
    }

    record_builder_t& byte(std::uint8_t b) {
        if (rest_.empty()) {
            CORLITH_FAIL("unexpected short write");
        }
        rest_[0] = b;
        rest_ = rest_.subspan(1);
        return *this;
    }

    /// `out` is the report's directory or a batch of records for it.
    template <typename Out>
    void commit(Out& out, profile_token_t token) {
        const std::span<const std::uint8_t> all =
            bytes_.empty() ? std::span<const std::uint8_t>(inline_bytes_) : std::span<const std::uint8_t>(bytes_);
        const std::size_t used = all.size() - rest_.size();
        (void)out.write_item(static_cast<std::uint64_t>(token), all.first(used));
    }

private:
    static constexpr std::size_t inline_size = 64;
    std::array<std::uint8_t, inline_size> inline_bytes_{};
    std::vector<std::uint8_t> bytes_;
    std::span<std::uint8_t> rest_;
};

/// The five property bytes that end a column record.
void column_properties(record_builder_t& record, std::uint8_t type, std::uint8_t colour, bool show_in_summary,
                       bool code_views, std::uint8_t hierarchy_tag) {
    record.byte(type).byte(colour).byte(show_in_summary ? 1 : 0).byte(code_views ? 1 : 0).byte(hierarchy_tag);
}

template <typename Out>
void write_profile_record_id_to(Out& writer, std::uint64_t uid) {
    record_builder_t record(10);
    record.value(uid).commit(writer, profile_token_t::symbol_id);
}

template <typename Out>
void write_profile_record_two_texts_to(Out& writer, std::uint64_t first, std::uint64_t second,
                                    std::string_view first_text, std::string_view second_text, std::uint64_t third) {
    record_builder_t record(first_text.size() + second_text.size() + 50);
    record.value(first).value(second).text(first_text).text(second_text).value(third);
    record.commit(writer, profile_token_t::kernel_symbol);
}

template <typename Out>
void write_profile_record_five_values_to(Out& writer, std::uint64_t a, std::uint64_t b,
                                      std::uint64_t c, std::uint64_t d, std::uint64_t e) {
    record_builder_t record(50);
    record.value(a).value(b).value(c).value(d).value(e).commit(writer, profile_token_t::image_symbol);
}

template <typename Out>
void write_profile_record_three_values_to(Out& writer, std::uint64_t a, std::uint64_t b,
                                       std::uint64_t c) {
    record_builder_t record(30);
    record.value(a).value(b).value(c).commit(writer, profile_token_t::jitted_function);
}

template <typename Out>
void write_profile_record_two_texts_b_to(Out& writer, std::uint64_t image_uid,
                                      std::string_view first_text, std::string_view second_text,
                                      std::uint64_t value) {
    record_builder_t record(first_text.size() + second_text.size() + 40);
    record.value(image_uid).text(first_text).text(second_text).value(value).commit(writer, profile_token_t::image);
}

template <typename Out>
void write_profile_record_five_values_b_to(Out& writer, std::uint64_t a, std::uint64_t b,
                                        std::uint64_t c, std::uint64_t d, std::uint64_t e) {
    record_builder_t record(50);
    record.value(a).value(b).value(c).value(d).value(e).commit(writer, profile_token_t::jitted_source_part);
}

}  // namespace

void write_profile_record_id(const profile_record_writer_t& writer, std::uint64_t uid) {
    write_profile_record_id_to(writer, uid);
}

void write_profile_record_id(profile_record_batch_t& batch, std::uint64_t uid) {
    write_profile_record_id_to(batch, uid);
}

void write_profile_record_two_texts(const profile_record_writer_t& writer, std::uint64_t first, std::uint64_t second,
                                    std::string_view first_text, std::string_view second_text, std::uint64_t third) {
    write_profile_record_two_texts_to(writer, first, second, first_text, second_text, third);
}

void write_profile_record_two_texts(profile_record_batch_t& batch, std::uint64_t first, std::uint64_t second,
                                    std::string_view first_text, std::string_view second_text, std::uint64_t third) {
    write_profile_record_two_texts_to(batch, first, second, first_text, second_text, third);
}

void write_profile_record_five_values(const profile_record_writer_t& writer, std::uint64_t a, std::uint64_t b,
                                      std::uint64_t c, std::uint64_t d, std::uint64_t e) {
    write_profile_record_five_values_to(writer, a, b, c, d, e);
}

void write_profile_record_five_values(profile_record_batch_t& batch, std::uint64_t a, std::uint64_t b,
                                      std::uint64_t c, std::uint64_t d, std::uint64_t e) {
    write_profile_record_five_values_to(batch, a, b, c, d, e);
}

void write_special_column_record(const profile_record_writer_t& writer, std::uint64_t group, std::uint64_t column,
                                 std::string_view title, std::string_view name, std::string_view description,
                                 std::uint8_t type, bool compatible_with_code_views) {
    record_builder_t record(title.size() + name.size() + description.size() + 63);
    record.value(group).value(column).text(title).text(name).text(description);
    column_properties(record, type, 1, true, compatible_with_code_views, 0);
    record.commit(writer, profile_token_t::special_column);
}

void write_metric_column_record(const profile_record_writer_t& writer, std::uint64_t group, std::uint64_t column,
                                std::int32_t counter_key) {
    record_builder_t record(25);
    record.value(group).value(column).value(static_cast<std::int64_t>(counter_key));
    record.commit(writer, profile_token_t::metric_column);
}

void write_counter_column_record(const profile_record_writer_t& writer, const db::read::db_counters_metadata_t& counters,
                                 std::uint64_t group, std::uint32_t counter_key, std::uint64_t column,
                                 bool drives_sampling, const known_cpu_catalog_t& cpus) {
    const auto& static_counters = counters.static_counters;
    const auto it = static_counters.find(static_cast<mostek_key_t>(counter_key));
    if (it == static_counters.end()) {
        return;
    }
    const auto metadata_it = it->second.find(vm_uid_t{0});
    CORLITH_CHECK(metadata_it != it->second.end());
    CORLITH_CHECK(metadata_it->second.descriptor != nullptr);
    const counter_event_properties_t& description = metadata_it->second.descriptor->common;

    std::string category;
    std::uint32_t cpu_id = 0;
    std::int64_t event_value = 0;
    const std::string_view cpu_identifier = split_counter_name(description.counter_name);
    if (!cpu_identifier.empty()) {
        if (const known_cpu_t* cpu = cpus.find_by_name(cpu_identifier); cpu != nullptr) {
            category = cpu->display_name;
            // A row without CPU ids is treated like an unknown CPU here.
            cpu_id = cpu->cpu_ids.empty() ? 0 : cpu->cpu_ids.front();
            event_value = static_cast<std::int64_t>(description.event_code.value_or(0));
        }
    }

    const auto& basic = description.basic_properties;
    record_builder_t record(category.size() + basic.title.size() + basic.name.size() + basic.description.size() + 88);
    record.value(group).value(column).text(category).text(basic.title).text(basic.name).text(basic.description);
    if (drives_sampling) {
        column_properties(record, column_type_sample_counter, 1, true, true, 0);
    } else {
        column_properties(record, column_type_number, 2, false, false, 1);
    }
    record.value(static_cast<std::uint64_t>(cpu_id)).value(event_value);
    record.commit(writer, profile_token_t::counter_column);
}

void write_profile_record_three_values(const profile_record_writer_t& writer, std::uint64_t a, std::uint64_t b,
                                       std::uint64_t c) {
    write_profile_record_three_values_to(writer, a, b, c);
}

void write_profile_record_three_values(profile_record_batch_t& batch, std::uint64_t a, std::uint64_t b,
                                       std::uint64_t c) {
    write_profile_record_three_values_to(batch, a, b, c);
}

void write_profile_record_two_texts_b(const profile_record_writer_t& writer, std::uint64_t image_uid,
                                      std::string_view first_text, std::string_view second_text,
                                      std::uint64_t value) {
    write_profile_record_two_texts_b_to(writer, image_uid, first_text, second_text, value);
}

void write_profile_record_two_texts_b(profile_record_batch_t& batch, std::uint64_t image_uid,
                                      std::string_view first_text, std::string_view second_text,
                                      std::uint64_t value) {
    write_profile_record_two_texts_b_to(batch, image_uid, first_text, second_text, value);
}

void write_profile_record_five_values_b(const profile_record_writer_t& writer, std::uint64_t a, std::uint64_t b,
                                        std::uint64_t c, std::uint64_t d, std::uint64_t e) {
    write_profile_record_five_values_b_to(writer, a, b, c, d, e);
}

void write_profile_record_five_values_b(profile_record_batch_t& batch, std::uint64_t a, std::uint64_t b,
                                        std::uint64_t c, std::uint64_t d, std::uint64_t e) {
    write_profile_record_five_values_b_to(batch, a, b, c, d, e);
}

std::ostream& write_off_cpu_description_prefix(std::ostream& out) {
    return out << "Cumulative time (nanoseconds) that the process was not running on the CPU due to ";
}

std::ostream& write_context_switch_reason(std::ostream& out, context_switch_reason_t reason) {
    return out << reason;
}

void write_periodic_samples_column(const profile_record_writer_t& writer, std::uint64_t group, std::uint64_t column) {
    write_special_column_record(writer, group, column, "Periodic Samples", "Periodic Samples",
                                "The number of times the function appeared on samples taken at regular intervals",
                                column_type_sample_counter, true);
}

void write_off_cpu_column(const profile_record_writer_t& writer, std::uint64_t group, std::uint64_t column,
                          context_switch_reason_t reason) {
    const reason_column_description_t described = describe_reason_column(reason);
    write_special_column_record(writer, group, column, described.name, described.label, described.description,
                                column_type_number, false);
}

}  // namespace corlith::analysis::profile

namespace corlith::analysis::profile {

profile_record_batch_t::profile_record_batch_t(const profile_record_writer_t& writer, std::size_t flush_bytes)
    : writer_(writer), flush_bytes_(flush_bytes) {}

void profile_record_batch_t::write_item(std::uint64_t token, std::span<const std::uint8_t> bytes) {
    batch_.add(token, bytes);
    if (batch_.byte_size() >= flush_bytes_) {
        flush();
    }
}

void profile_record_batch_t::flush() {
    writer_.write_items(batch_);
    batch_.clear();
}

}  // namespace corlith::analysis::profile
