/*
 * Cleans file names through the engine, makes relative paths absolute, and finds an Android
 * package name in a path below /data/. The package search splits the path into parts, lets the
 * second part decide which folder may hold the package, and tests that folder against the caller's
 * pattern. Its result is a view into the path given, so it must not outlive that text; an empty
 * view means that no package was found.
 */
#include "core/file_names.h"

#include <vector>

#include "quarv-engine/util/filename/filename.h"

namespace corlith {

std::string sanitise_file_name(std::string_view text) {
    // The engine finds the files named here through the same function.
    return lumetra::util::SanitisedFileName(text);
}

std::filesystem::path canonicalise_windows_path(const std::filesystem::path& path) {
    // An empty path stays empty instead of being resolved against the working directory.
    if (path.empty() || path.is_absolute()) {
        return path;
    }
    return std::filesystem::absolute(path);
}

namespace {

std::string_view match_package(std::string_view component, const boost::regex& pattern) {
    boost::match_results<std::string_view::const_iterator> match;
    // The whole component has to match, not just a piece of it. Group 1 of the pattern is the
    // package, so a pattern without that group gives an empty result.
    if (!boost::regex_match(component.begin(), component.end(), match, pattern)) {
        return {};
    }
    if (match.size() < 2 || !match[1].matched || match[1].length() == 0) {
        return {};
    }
    return component.substr(static_cast<std::size_t>(match[1].first - component.begin()),
                            static_cast<std::size_t>(match[1].length()));
}

}  // namespace

std::string_view android_package_from_path(std::string_view path, const boost::regex& package_pattern) {
    constexpr std::string_view data_prefix = "/data/";
    if (path.size() < data_prefix.size() || !path.starts_with(data_prefix)) {
        return {};
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs of "/" add no empty parts, so "/data//data//x" gives data, data, x. The last round sets
    // start to size + 1, which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    const std::size_t n = parts.size();
    if (n < 2) {
        return {};
    }
    const std::string_view second = parts[1];
    if (second == "data") {
        return n >= 3 ? match_package(parts[2], package_pattern) : std::string_view{};
    }
    // For /data/user/0/com.ex.app/lib.so the package is the fourth part, and something must follow
    // it.
    if (second == "user") {
        return n >= 5 ? match_package(parts[3], package_pattern) : std::string_view{};
    }
    if (second == "app") {
        if (n < 4) {
            return {};
        }
        // In /data/app/~~Xyz==/com.ex.app-AbC==/lib/libx.so the third part does not match because
        // of its "~", so the fourth is tried.
        const std::string_view first_choice = match_package(parts[2], package_pattern);
        if (!first_choice.empty()) {
            return first_choice;
        }
        return n >= 5 ? match_package(parts[3], package_pattern) : std::string_view{};
    }
    if (n == 2) {
        return {};
    }
    // Under other folders the last two parts must both match and give the same package.
    const std::string_view a = match_package(parts[n - 2], package_pattern);
    const std::string_view b = match_package(parts[n - 1], package_pattern);
    if (!a.empty() && a == b) {
        return a;
    }
    return {};
}

const boost::regex& android_package_pattern() {
    // Built once, on first use. The package needs at least one dot, so "local" does not match; a
    // "-...==" suffix is matched but stays outside group 1.
    static const boost::regex pattern(R"(([0-9A-Za-z_]+(?:\.[0-9A-Za-z_]+)+)(-.+==)?)");
    return pattern;
}

}  // namespace corlith
