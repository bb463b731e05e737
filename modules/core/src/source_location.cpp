#include "core/source_location.h"

#ifndef CORLITH_BUILD_ROOT
#define CORLITH_BUILD_ROOT ""
#endif
#ifndef CORLITH_BUILD_ROOT_RELATIVE
#define CORLITH_BUILD_ROOT_RELATIVE ""
#endif

namespace corlith {

std::string_view build_root_prefix() noexcept {
    static constexpr std::string_view prefix{CORLITH_BUILD_ROOT};
    return prefix;
}

std::string_view strip_path_prefix(std::string_view file, std::string_view prefix) noexcept {
    if (prefix.empty() || file.size() < prefix.size()) {
        return file;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char p = prefix[i];
        const char f = file[i];
        if (p != f && !(p == '\\' && f == '/')) {
            return file;
        }
    }
    return file.substr(prefix.size());
}

std::string_view relative_build_root_prefix() noexcept {
    static constexpr std::string_view prefix{CORLITH_BUILD_ROOT_RELATIVE};
    return prefix;
}

source_location_t make_source_location(const char* file, std::size_t length, std::int32_t line) noexcept {
    const std::string_view whole{file, length};
    std::string_view stripped = strip_path_prefix(whole, build_root_prefix());
    if (stripped.size() == whole.size()) {
        stripped = strip_path_prefix(whole, relative_build_root_prefix());
    }
    return source_location_t{stripped.data(), stripped.size(), line};
}

std::ostream& operator<<(std::ostream& out, const source_location_t& location) {
    return out << location.file_name() << ':' << location.line;
}

}  // namespace corlith
