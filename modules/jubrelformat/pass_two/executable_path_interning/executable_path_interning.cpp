/*
 * Turns raw path text into an executable path entry: control bytes at the end are cut, then a few
 * special texts select a built-in entry, a directory gives null, and other text goes into the
 * pool. The order matters, since the special texts are compared after the cut. The input string is
 * left empty whatever the result.
 */
#include "jubrelformat/pass_two/executable_path_interning/executable_path_interning.h"

#include <string_view>
#include <utility>
#include <vector>

namespace corlith::jubrelformat::pass_two {

namespace {

using analysis::executable_path_id_t;

constexpr std::string_view anon_path = "//anon";
constexpr std::string_view memfd_prefix = "/memfd:";
constexpr std::string_view kernel_text_path = "[kernel.kallsyms]_text";
constexpr std::string_view android_data_folder = "data";
constexpr std::string_view pre_initialized_name = "<pre-initialized>";

/// The first component and the last two non-empty components of `path`,
/// and how many non-empty components it has.
struct path_components_t {
    std::string_view first;
    std::string_view second_to_last;
    std::string_view last;
    std::size_t count = 0;
};

path_components_t split_components(std::string_view path) {
    path_components_t result;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t end = (slash == std::string_view::npos) ? path.size() : slash;
        if (end > pos) {
            const std::string_view component = path.substr(pos, end - pos);
            if (result.count == 0) {
                result.first = component;
            }
            // The window slides by one, so "/data/app/name" ends with second_to_last "app" and
            // last "name"; after a single component second_to_last is still empty.
            result.second_to_last = result.last;
            result.last = component;
            ++result.count;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        pos = slash + 1;
    }
    return result;
}

}  // namespace

const analysis::executable_path_t* intern_executable_path(analysis::db::write::executable_path_pool_t& pool,
                                                          std::string& path, const build_id_t* build_id,
                                                          bool allow_empty) {
    std::string text = std::move(path);
    path.clear();

    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // be cut like a control byte.
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x1F) {
        text.pop_back();
    }
    if (text.empty()) {
        return allow_empty ? analysis::builtin_executable_path(executable_path_id_t::none) : nullptr;
    }
    const std::string_view view = text;
    // A bare "/memfd:" is 7 characters, one short of the limit, and stays an ordinary path.
    if ((view == anon_path) || ((view.size() >= memfd_prefix.size() + 1) && view.starts_with(memfd_prefix))) {
        return analysis::builtin_executable_path(executable_path_id_t::anon);
    }
    if (view == kernel_text_path) {
        return analysis::builtin_executable_path(executable_path_id_t::kernel);
    }
    if (view.back() == '/') {
        return nullptr;
    }
    const std::size_t last_slash = view.rfind('/');
    if ((last_slash != std::string_view::npos) && (last_slash + 1 < view.size())) {
        const path_components_t parts = split_components(view);
        // Without the minimum of three components "/data/data" would pass as a repeated name;
        // "/data/app/name/<pre-initialized>" becomes "name".
        if ((parts.count >= 3) && (parts.first == android_data_folder) &&
            ((parts.last == pre_initialized_name) || (parts.last == parts.second_to_last))) {
            // The component points into text, so it is copied out before text is overwritten; view
            // and parts must not be read after this.
            text = std::string(parts.second_to_last);
        }
    }
    static const build_id_t no_build_id;
    return &pool.add_executable_path(std::move(text), (build_id != nullptr) ? *build_id : no_build_id);
}

std::string_view executable_base_name(const analysis::executable_path_t& path) noexcept {
    const std::size_t offset = static_cast<std::size_t>(path.name_offset);
    // substr throws for an offset past the end, which would end the program in a noexcept
    // function, so such an offset gives an empty name.
    return (offset <= path.path.size()) ? path.path.substr(offset) : std::string_view{};
}

}  // namespace corlith::jubrelformat::pass_two
