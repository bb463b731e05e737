#include "core/codec/codec_exception.h"

#include <array>
#include <string_view>

namespace corlith {
namespace {

/// Messages by code; the texts are part of the analyser's output and are kept
/// exactly as they have always been printed.
constexpr std::array<std::string_view, 34> codec_messages = {
    "Could not write metadata file to db",
    "Incomplete SPE record was received",
    "Input too short",
    "An invalid value was received for an activity counter",
    "Invalid Neridex timeline data was received",
    "Invalid canary string received in summary message",
    "Invalid captured.xml contents",
    "Invalid counter xml element",
    "Invalid counters.xml contents",
    "Invalid db metadata file",
    "Invalid events.xml contents",
    "Invalid executable path",
    "Invalid capture frame id received",
    "Invalid regex was specified for ftrace counter",
    "Invalid data was received for Vantor VIPRA protocol",
    "Invalid byte sequence in packed-int field",
    "Invalid perf_event_attr",
    "Invalid count received for perf legacy keys record",
    "Missing perf_event_attr for perf legacy keys record",
    "An invalid Perfetto Trace message was received",
    "Invalid read_format value, unable to decode read format record",
    "Invalid record tag in tagged union field",
    "Invalid session.xml contents",
    "Invalid SPE byte sequence was received",
    "Invalid SPE target description xml",
    "Invalid tracepoint format",
    "Invalid version number",
    "No summary information frame was received",
    "No tracepoint header_event / header_page received",
    "Invalid perf data record - no attrib found for id",
    "Invalid perf data record - no record id found",
    "Reserved SPE value was receeived",
    "Invalid kessock header data",
    "Invalid GPU Timeline Layer message",
};

class codec_error_category_t final : public std::error_category {
public:
    ~codec_error_category_t() override = default;

    [[nodiscard]] const char* name() const noexcept override { return "jubrelformat::codec_error"; }

    [[nodiscard]] std::string message(int code) const override {
        const auto index = static_cast<unsigned int>(code);
        if (index >= codec_messages.size()) {
            return "Unknown condition code";
        }
        return std::string(codec_messages[index]);
    }

    [[nodiscard]] std::error_condition default_error_condition(int code) const noexcept override {
        return {code, *this};
    }

    [[nodiscard]] bool equivalent(int code, const std::error_condition& condition) const noexcept override {
        return condition.category() == *this && condition.value() == code;
    }

    [[nodiscard]] bool equivalent(const std::error_code& code, int condition) const noexcept override {
        return code.category() == *this && code.value() == condition;
    }
};

std::string make_text(codec_error_code_t code, std::string_view context) {
    std::string message = codec_category().message(static_cast<int>(code));
    if (context.empty()) {
        return message;
    }
    std::string text;
    text.reserve(context.size() + 2 + message.size());
    text.append(context).append(": ").append(message);
    return text;
}

}  // namespace

const std::error_category& codec_category() noexcept {
    static const codec_error_category_t category;
    return category;
}

std::error_code make_error_code(codec_error_code_t code) noexcept {
    return {static_cast<int>(code), codec_category()};
}

std::error_condition make_error_condition(codec_error_code_t code) noexcept {
    return {static_cast<int>(code), codec_category()};
}

codec_exception_t::codec_exception_t(codec_error_code_t code)
    : codec_exception_t(code, std::string()) {}

codec_exception_t::codec_exception_t(codec_error_code_t code, const char* context)
    : codec_exception_t(code, context == nullptr ? std::string() : std::string(context)) {}

codec_exception_t::codec_exception_t(codec_error_code_t code, const std::string& context)
    : std::system_error(make_error_code(code)),
      text_(std::make_shared<const std::string>(make_text(code, context))) {}

codec_exception_t::~codec_exception_t() = default;

const char* codec_exception_t::what() const noexcept {
    return text_ ? text_->c_str() : "Unknown exception";
}

}  // namespace corlith
