#pragma once

// File names made from capture texts, and the path forms used before files
// are opened.

#include <boost/regex.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace corlith {

/// Makes `text` usable as a file name or part of one: every byte below 0x20,
/// every byte from 0x80 up and each of " * / : < > ? \ | becomes "_"; a
/// result of exactly "." or ".." becomes "(no-name)".
[[nodiscard]] std::string sanitise_file_name(std::string_view text);

/// The long absolute form of `path`, applied before a file is opened or
/// created. On this platform there are no drive letters and no length limit
/// to work around: a relative path is made absolute against the current
/// directory, without resolving "." or ".." (so it names the same file even
/// through symbolic links); an absolute path comes back unchanged.
[[nodiscard]] std::filesystem::path canonicalise_windows_path(const std::filesystem::path& path);

/// The Android application package that a path on a device belongs to, as a
/// view into `path`; empty when there is none. `package_pattern` must match a
/// whole path component; its first group is the package.
[[nodiscard]] std::string_view android_package_from_path(std::string_view path, const boost::regex& package_pattern);

/// The pattern the image map passes to `android_package_from_path`.
[[nodiscard]] const boost::regex& android_package_pattern();

}  // namespace corlith
