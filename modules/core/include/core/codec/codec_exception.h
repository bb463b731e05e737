#pragma once

// The error of malformed or unusable input: a stable numeric code and a
// context text, raised by every decoder of the analyser.

#include <memory>
#include <string>
#include <system_error>

namespace corlith {

/// The codes of malformed or unusable input. Every decoder of the analyser
/// reports bad input with one of these; the numbers are stable.
enum class codec_error_code_t : int {
    could_not_write_metadata_file = 0,
    incomplete_spe_record = 1,
    input_too_short = 2,
    invalid_activity_counter_value = 3,
    invalid_neridex_timeline_data = 4,
    invalid_summary_canary = 5,
    invalid_captured_xml = 6,
    invalid_counter_xml_element = 7,
    invalid_counters_xml = 8,
    invalid_db_metadata_file = 9,
    invalid_events_xml = 10,
    invalid_executable_path = 11,
    invalid_capture_frame_id = 12,
    invalid_ftrace_counter_regex = 13,
    invalid_vipra_data = 14,
    invalid_packed_int = 15,
    invalid_perf_event_attr = 16,
    invalid_perf_legacy_keys_count = 17,
    missing_perf_legacy_keys_attr = 18,
    invalid_perfetto_trace_message = 19,
    invalid_read_format = 20,
    invalid_tagged_union_tag = 21,
    invalid_session_xml = 22,
    invalid_spe_byte_sequence = 23,
    invalid_spe_target_description = 24,
    invalid_tracepoint_format = 25,
    invalid_version_number = 26,
    missing_summary_frame = 27,
    missing_tracepoint_headers = 28,
    perf_record_without_attribute = 29,
    perf_record_without_id = 30,
    reserved_spe_value = 31,
    invalid_kessock_header = 32,
    invalid_gpu_timeline_layer_message = 33,
};

/// The single error category of codec errors: its name is
/// "jubrelformat::codec_error" and it maps a code to the table's message.
[[nodiscard]] const std::error_category& codec_category() noexcept;

[[nodiscard]] std::error_code make_error_code(codec_error_code_t code) noexcept;
[[nodiscard]] std::error_condition make_error_condition(codec_error_code_t code) noexcept;

/// The one exception of malformed input. `what` is the code's message, or the
/// context, ": " and the message when a non-empty context was given; the code
/// stays available through `code()`.
class codec_exception_t : public std::system_error {
public:
    explicit codec_exception_t(codec_error_code_t code);
    codec_exception_t(codec_error_code_t code, const char* context);
    codec_exception_t(codec_error_code_t code, const std::string& context);
    codec_exception_t(const codec_exception_t&) noexcept = default;
    codec_exception_t& operator=(const codec_exception_t&) noexcept = default;
    ~codec_exception_t() override;

    [[nodiscard]] const char* what() const noexcept override;

    /// The code as the table's enumeration (any integer value may be held).
    [[nodiscard]] codec_error_code_t codec_code() const noexcept {
        return static_cast<codec_error_code_t>(code().value());
    }

private:
    std::shared_ptr<const std::string> text_;
};

}  // namespace corlith

template <>
struct std::is_error_code_enum<corlith::codec_error_code_t> : std::true_type {};
