#include "jubrelformat/xml/session_xml.h"

#include <tinyxml2.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/codec/codec_exception.h"
#include "core/xml/xml_attributes.h"

namespace corlith::xml {

namespace {

[[noreturn]] void invalid_session(const char* problem) {
    throw codec_exception_t(codec_error_code_t::invalid_session_xml, problem);
}

/// An enumerated attribute: missing or empty gives `fallback`, one of the
/// words (any letter case) gives its value, anything else raises `problem`.
template <typename E, std::size_t N>
E read_keyword(const tinyxml2::XMLElement& root, const char* name, const std::array<std::string_view, N>& words,
               E fallback, const char* problem) {
    const std::string_view text = attribute_text(root, name);
    if (text.empty()) {
        return fallback;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (equals_keyword_ignoring_case(text, words[i])) {
            return static_cast<E>(i);
        }
    }
    invalid_session(problem);
}

constexpr std::array<std::string_view, 4> buffer_mode_words = {"streaming", "small", "normal", "large"};
constexpr std::array<std::string_view, 4> resolution_words = {"normal", "high", "ultrahigh", "summary"};
constexpr std::array<std::string_view, 4> sample_rate_words = {"none", "low", "normal", "high"};

}  // namespace

std::uint32_t check_session_root(const tinyxml2::XMLElement* root) {
    if (root == nullptr) {
        invalid_session("the specified path is invalid");
    }
    unsigned version = 0;
    (void)root->QueryUnsignedAttribute("version", &version);
    if (version != 1 && version != 2) {
        invalid_session("the version is invalid");
    }
    return version;
}

session_xml_t parse_session_xml(const tinyxml2::XMLDocument& document) {
    const tinyxml2::XMLElement* root = document.FirstChildElement("session");
    const std::uint32_t version = check_session_root(root);
    if (version == 1 && has_attribute(*root, "resolution_mode")) {
        invalid_session("invalid resolution_mode attribute");
    }
    if (version == 2 && has_attribute(*root, "high_resolution")) {
        invalid_session("invalid high_resolution attribute");
    }

    session_xml_t session;
    session.adb_path = attribute_text(*root, "adb_path");
    session.capture_command = attribute_text(*root, "capture_command");
    session.capture_user = attribute_text(*root, "capture_user");
    session.capture_working_dir = attribute_text(*root, "capture_working_dir");
    session.target = attribute_text(*root, "target");
    for (const tinyxml2::XMLElement* image = root->FirstChildElement("image"); image != nullptr;
         image = image->NextSiblingElement("image")) {
        const std::string_view path = attribute_text(*image, "path");
        if (!path.empty() && xml_attribute_as_bool(*image, "enabled", true)) {
            session.image_paths.emplace(path);
        }
    }
    for (const tinyxml2::XMLElement* jitdump = root->FirstChildElement("jitdump"); jitdump != nullptr;
         jitdump = jitdump->NextSiblingElement("jitdump")) {
        const std::string_view path = attribute_text(*jitdump, "path");
        if (!path.empty() && xml_attribute_as_bool(*jitdump, "use", true)) {
            session.jitdump_paths.emplace(path);
        }
    }
    unsigned live_rate = 0;
    (void)root->QueryUnsignedAttribute("live_rate", &live_rate);
    session.live_rate = live_rate;
    session.buffer_mode = read_keyword(*root, "buffer_mode", buffer_mode_words, session_buffer_mode_t::streaming,
                                       "invalid buffer_mode");
    if (version == 1) {
        session.resolution = xml_attribute_as_bool(*root, "high_resolution", false) ? session_resolution_mode_t::high
                                                                                    : session_resolution_mode_t::normal;
    } else {
        session.resolution = read_keyword(*root, "resolution_mode", resolution_words,
                                          session_resolution_mode_t::normal, "invalid resolution_mode");
    }
    session.sample_rate = read_keyword(*root, "sample_rate", sample_rate_words, session_sample_rate_t::normal,
                                       "invalid sample_rate");
    session.do_not_keep = !xml_attribute_as_bool(*root, "keep", true);
    session.call_stack_unwinding = xml_attribute_as_bool(*root, "call_stack_unwinding", true);
    session.exclude_kernel_events = xml_attribute_as_bool(*root, "exclude_kernel_events", false);
    session.generate_spe_log = xml_attribute_as_bool(*root, "generate_spe_log", false);
    session.parse_debug_info = xml_attribute_as_bool(*root, "parse_debug_info", true);
    session.stop_mostek = xml_attribute_as_bool(*root, "stop_mostek", false);
    session.use_efficient_ftrace = xml_attribute_as_bool(*root, "use_efficient_ftrace", false);
    return session;
}

}  // namespace corlith::xml
