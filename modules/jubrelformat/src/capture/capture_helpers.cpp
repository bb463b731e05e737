#include "jubrelformat/capture/capture_helpers.h"

#include <algorithm>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/assertion.h"
#include "core/parse_integer.h"
#include "core/parse_integer_text.h"
#include "jubrelformat/types/capture_version_code.h"

namespace corlith::jubrelformat::capture {

namespace {

/// Process references are followed at most this far, so a broken model
/// (references that loop without reaching a leader) still prints.
constexpr int max_process_depth = 64;

class kernel_executable_t final : public executable_record_view_t {
public:
    [[nodiscard]] std::uint64_t id() const noexcept override { return executable_id_kernel; }
    [[nodiscard]] std::string_view path() const noexcept override { return "<kernel>"; }
    [[nodiscard]] std::size_t base_name_offset() const noexcept override { return 0; }
    [[nodiscard]] const build_id_t* build_id() const noexcept override { return nullptr; }
};

std::string_view base_name(const executable_record_view_t& executable) noexcept {
    const std::string_view path = executable.path();
    return path.substr(std::min(executable.base_name_offset(), path.size()));
}

/// The leader of the thread's process, or null when a reference is missing
/// on the way.
const thread_record_view_t* process_leader(const thread_record_view_t& thread) noexcept {
    const thread_record_view_t* current = &thread;
    for (int depth = 0; depth < max_process_depth; ++depth) {
        const thread_record_view_t* next = current->process();
        if (next == nullptr) {
            return nullptr;
        }
        if (next == current) {
            return current;
        }
        current = next;
    }
    return nullptr;
}

void print_thread(std::ostream& out, const thread_record_view_t& thread, int depth) {
    out << "{ utid=" << thread.unique_thread_id() << ", vmuid=" << static_cast<std::uint64_t>(thread.vmuid())
        << ", tid=" << thread.tid() << ", name=";
    const thread_record_view_t* process = thread.process();
    if (!thread.own_name().empty()) {
        out << thread.own_name();
    } else if (process == &thread) {
        if (thread.tid() == 0) {
            out << base_name(kernel_executable());
        } else if (const executable_record_view_t* executable = thread.executable()) {
            out << base_name(*executable);
        }
    }
    out << ", exe=";
    const thread_record_view_t* leader = process_leader(thread);
    const executable_record_view_t* executable = nullptr;
    if (leader != nullptr) {
        executable = leader->tid() == 0 ? &kernel_executable() : leader->executable();
    }
    if (executable != nullptr) {
        print_executable_model(out, *executable);
    } else {
        out << "<nullptr>";
    }
    if (process == nullptr) {
        out << ", process=<nullptr>";
    } else if (process == &thread) {
        out << ", process=this";
    } else if (depth >= max_process_depth) {
        out << ", process=...";
    } else {
        out << ", process=";
        print_thread(out, *process, depth + 1);
    }
    out << " }";
}

const char* special_executable_name(std::uint64_t id) noexcept {
    switch (id) {
        case executable_id_none: return "<none>";
        case executable_id_idle: return "<idle>";
        case executable_id_kernel: return "<kernel>";
        case executable_id_anonymous: return "<anon>";
        case executable_id_invalid: return "<invalid>";
        default: return nullptr;
    }
}

/// A hexadecimal number of a maps line; an empty text is 0.
std::uint64_t hex_number(std::string_view text) { return text.empty() ? 0 : parse_integer_text(text, 16); }

template <typename Iterator>
std::string_view group_text(const boost::match_results<Iterator>& match, int index) {
    if (!match[index].matched) {
        return {};
    }
    return std::string_view(std::to_address(match[index].first),
                            static_cast<std::size_t>(match[index].second - match[index].first));
}

std::optional<std::uint32_t> decimal_u32(std::string_view text) {
    const std::optional<std::int64_t> value = parse_integer_auto_base(text, 10);
    if (!value || *value < 0 || *value > static_cast<std::int64_t>(UINT32_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

const executable_record_view_t& kernel_executable() noexcept {
    static const kernel_executable_t kernel;
    return kernel;
}

void print_thread_model(std::ostream& out, const thread_record_view_t& thread) { print_thread(out, thread, 0); }

void print_executable_id(std::ostream& out, std::uint64_t id) {
    if (const char* special = special_executable_name(id)) {
        out << special;
    } else {
        out << id;
    }
}

void print_executable_model(std::ostream& out, const executable_record_view_t& executable) {
    if (const char* special = special_executable_name(executable.id())) {
        out << special;
        return;
    }
    out << (executable.base_name_offset() == 0 ? "ABS" : "EXE") << " { id=";
    print_executable_id(out, executable.id());
    out << ", path=" << executable.path() << ", name=" << base_name(executable);
    if (const build_id_t* build_id = executable.build_id()) {
        out << ", build_id=" << print_build_id(*build_id);
    }
    out << " }";
}

void print_spe_header_type(std::ostream& out, spe_header_type_t value) {
    switch (static_cast<std::uint32_t>(value) & 0xFFU) {
        case 0: out << "none"; return;
        case 1: out << "u8"; return;
        case 2: out << "u16"; return;
        case 3: out << "u32"; return;
        case 4: out << "u64"; return;
        default: out << "spe_header_type_t(" << static_cast<std::uint32_t>(value) << ")"; return;
    }
}

void print_hex_byte(std::ostream& out, std::uint32_t value) {
    out << "0x" << std::hex << (value & 0xFFU) << std::dec;
}

bool capture_has_atrace(const capture_xml_properties_t& properties, const captured_xml_t& captured) {
    return capture_has_atrace(properties, decode_capture_version(captured.protocol));
}

bool capture_has_atrace(const capture_xml_properties_t& properties, const capture_version_code_t& code) {
    switch (code.version_class()) {
        case capture_version_class_t::early_five:
        case capture_version_class_t::negative:
        case capture_version_class_t::regular:
            if (code.compare_version(9, 3, 0) < 0) {
                return true;
            }
            break;
        case capture_version_class_t::unversioned:
        case capture_version_class_t::large_number:
            break;
    }
    return std::any_of(properties.counters.begin(), properties.counters.end(), [](const auto& entry) {
        return entry.second.record.common.counter_name == "atrace_enable";
    });
}

std::optional<executable_mapping_t> next_executable_mapping(const boost::regex* pattern, std::string_view text) {
    if (pattern == nullptr || pattern->empty() || pattern->status() != 0 || pattern->mark_count() < 4) {
        return std::nullopt;
    }
    while (!text.empty()) {
        const std::size_t line_end = text.find('\n');
        const std::string_view line = text.substr(0, line_end);
        const std::string_view rest = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
        try {
            boost::match_results<std::string_view::const_iterator> match;
            if (boost::regex_match(line.begin(), line.end(), match, *pattern)) {
                executable_mapping_t mapping;
                mapping.start = hex_number(group_text(match, 1));
                mapping.end = hex_number(group_text(match, 2));
                mapping.offset = hex_number(group_text(match, 3));
                mapping.path = group_text(match, 4);
                mapping.rest = rest;
                return mapping;
            }
        } catch (const std::system_error&) {
            // A number too large for 64 bits: not a mapping of this machine.
        } catch (const std::runtime_error&) {
            // The matcher gave up on this line (too complex for its limits).
        }
        text = rest;
    }
    return std::nullopt;
}

kernel_version_t parse_uname_kernel_version(std::string_view text) {
    static const boost::regex tokens(R"(^([^ \t]+)[ \t]([^ \t]+)[ \t]([^ \t]+)([ \t].+)?$)");
    static const boost::regex version(R"(^([0-9]+)\.([0-9]+)(\.([0-9]+))?.*$)");
    kernel_version_t result;
    boost::match_results<std::string_view::const_iterator> whole;
    if (!boost::regex_match(text.begin(), text.end(), whole, tokens)) {
        return result;
    }
    const std::string_view release = group_text(whole, 3);
    boost::match_results<std::string_view::const_iterator> numbers;
    if (!boost::regex_match(release.begin(), release.end(), numbers, version)) {
        return result;
    }
    const std::optional<std::uint32_t> major = decimal_u32(group_text(numbers, 1));
    const std::optional<std::uint32_t> minor = decimal_u32(group_text(numbers, 2));
    const std::optional<std::uint32_t> patch =
        numbers[4].matched ? decimal_u32(group_text(numbers, 4)) : std::optional<std::uint32_t>(0);
    if (!major || !minor || !patch) {
        return result;
    }
    result.major = *major;
    result.minor = *minor;
    result.patch = *patch;
    result.valid = true;
    return result;
}

}  // namespace corlith::jubrelformat::capture
