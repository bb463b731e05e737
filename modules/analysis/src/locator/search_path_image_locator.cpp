#include "analysis/locator/search_path_image_locator.h"

#include <sys/stat.h>

#include "analysis/locator/image_locator_helper.h"
#include "core/output_stream.h"

namespace corlith::analysis::images {

namespace fs = std::filesystem;

bool simple_fs_commands_t::create_directories(const fs::path& path) const {
    return fs::create_directories(path);
}

bool simple_fs_commands_t::is_directory(const fs::path& path) const {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool simple_fs_commands_t::is_regular_file(const fs::path& path) const {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool simple_fs_commands_t::is_empty(const fs::path& path) const {
    return fs::is_empty(path);
}

bool simple_fs_commands_t::exists(const fs::path& path) const {
    return fs::exists(fs::symlink_status(path));
}

std::optional<simple_fs_commands_t::directory_key_t> simple_fs_commands_t::directory_key(const fs::path& path) const {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return directory_key_t{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

void simple_fs_commands_t::list_directory(const fs::path& directory,
                                          const std::function<bool(const fs::path&)>& visit) const {
    for (fs::directory_iterator it(directory), end; it != end; ++it) {
        if (!visit(it->path())) {
            return;
        }
    }
}

namespace {

/// Whether `a` and `b` lead to one regular file (links followed): the same
/// device and inode. Anything that cannot be asked is not the same file.
bool same_regular_file(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && S_ISREG(first.st_mode) &&
           S_ISREG(second.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

bool simple_fs_commands_t::copy_file(const fs::path& source, const fs::path& destination) const {
    if (same_regular_file(source, destination)) {
        CORLITH_LOG(debug) << "Keeping " << destination << ", which is the file found at " << source;
        return true;
    }
    copy_file_atomically(source, destination);
    CORLITH_LOG(info) << "Successfully copied " << source << " into " << destination;
    return true;
}

std::optional<elfdwarf::debug_identity_t> elf_image_locator_helper_t::probe(const fs::path& path) const {
    return probe_image_file(path);
}

bool is_plain_debug_link(std::string_view link) noexcept {
    return !link.empty() && link != "." && link != ".." && link.find('/') == std::string_view::npos &&
           link.find('\0') == std::string_view::npos;
}

std::string_view image_file_name_of(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> build_id_debug_names(const build_id_t& build_id) {
    std::vector<std::string> names;
    if (build_id.empty()) {
        return names;
    }
    const std::string hex = build_id.to_hex_string();
    names.push_back(hex + ".dbg");
    names.push_back(hex + ".debug");
    if (hex.size() > 2) {
        names.push_back(hex.substr(2) + ".debug");
    }
    return names;
}

std::unique_ptr<image_collector_t> make_search_path_image_locator(const std::vector<fs::path>& search_paths,
                                                                  bool /*reserved*/) {
    if (search_paths.empty()) {
        return nullptr;
    }
    return std::make_unique<search_path_image_locator_t<simple_fs_commands_t, elf_image_locator_helper_t>>(
        search_paths);
}

std::function<std::unique_ptr<image_collector_t>(const std::vector<fs::path>&)> search_path_image_locator_factory() {
    return [](const std::vector<fs::path>& search_paths) {
        return make_search_path_image_locator(search_paths, false);
    };
}

}  // namespace corlith::analysis::images
