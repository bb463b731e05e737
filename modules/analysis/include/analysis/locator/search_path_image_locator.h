#pragma once

// Finds the images a capture needs under the directories given with
// --search-images, with their split debug files, and copies them into the
// capture: `<capture>/images/<file name>` and
// `<capture>/images/debug-files/<file name>.debug`. Candidates are chosen by
// file name first and by identity (build id and debug link) second.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/capture_services.h"
#include "core/assertion.h"
#include "core/logging/log.h"
#include "elfdwarf/image_file.h"
#include "elfdwarf/image_processing.h"

namespace corlith::analysis::images {

/// The file-system operations of the locator.
struct simple_fs_commands_t {
    /// The identity of a directory (links followed), which ends walks that a
    /// link would send round in a circle.
    using directory_key_t = std::pair<std::uint64_t, std::uint64_t>;

    /// Creates `path` with its parents; whether anything was created.
    /// Failures raise std::filesystem::filesystem_error.
    bool create_directories(const std::filesystem::path& path) const;
    /// Links followed; a missing path is none of them.
    [[nodiscard]] bool is_directory(const std::filesystem::path& path) const;
    [[nodiscard]] bool is_regular_file(const std::filesystem::path& path) const;
    [[nodiscard]] bool is_empty(const std::filesystem::path& path) const;
    /// Anything there, a dangling link included.
    [[nodiscard]] bool exists(const std::filesystem::path& path) const;
    /// Device and inode of the directory `path` leads to, or none.
    [[nodiscard]] std::optional<directory_key_t> directory_key(const std::filesystem::path& path) const;
    /// Calls `visit` with each entry of `directory` until it returns false.
    /// The flag is false only for an entry known to lead to no directory (a
    /// file that is not a link), which is then never asked about again; it
    /// is true for directories, for links and for entries whose kind could
    /// not be learnt. Errors of the listing raise
    /// std::filesystem::filesystem_error.
    void list_directory(const std::filesystem::path& directory,
                        const std::function<bool(const std::filesystem::path&, bool may_be_directory)>& visit) const;
    /// Copies `source` to `destination` through a temporary file beside the
    /// destination, renamed when complete; logs INFO on success. Failures
    /// raise. When both name one file (a search path that holds the
    /// capture's own images), that file is already in place and stays as it
    /// is.
    bool copy_file(const std::filesystem::path& source, const std::filesystem::path& destination) const;
    /// Writes `contents` to `destination` through a temporary file beside it,
    /// renamed when complete; a regular file there (not a link) that already
    /// holds `contents` is kept as it is. Failures raise.
    void write_file(const std::filesystem::path& destination, std::string_view contents) const;
};

/// Reads the identity of a candidate file through the ELF front end.
struct elf_image_locator_helper_t {
    [[nodiscard]] std::optional<elfdwarf::debug_identity_t> probe(const std::filesystem::path& path) const;
};

/// Whether a debug link may be used: a plain file name (no '/', not "." or
/// ".."). Links come from the binary and never name other places.
[[nodiscard]] bool is_plain_debug_link(std::string_view link) noexcept;

/// The part of a target path after its last '/' (only '/' separates).
[[nodiscard]] std::string_view image_file_name_of(std::string_view path) noexcept;

/// Whether the file name `name` is one that split debug files found by
/// build id have (".debug" or ".dbg" at its end), as debug links mostly do.
[[nodiscard]] bool is_debug_file_name(std::string_view name) noexcept;

/// The split-debug names a build id stands for: hex + ".dbg", hex + ".debug"
/// and, with more than one byte, hex without its first two digits + ".debug".
[[nodiscard]] std::vector<std::string> build_id_debug_names(const build_id_t& build_id);

/// Whether `name` is that of a folder of build ids' files, ".build-id".
[[nodiscard]] bool is_build_id_folder_name(std::string_view name) noexcept;

/// Whether `name` is that of one of the folders a build-id folder holds:
/// two lowercase hexadecimal digits, the first byte of the build ids of its
/// files.
[[nodiscard]] bool is_build_id_prefix_name(std::string_view name) noexcept;

/// Whether a file of the name `name` can lie in a build-id folder's prefix
/// folder, whose files are named by the rest of their build id's digits (an
/// id of 1 to 20 bytes), with ".debug" for debug files: an even number of at
/// most 38 hexadecimal digits, with or without ".debug".
[[nodiscard]] bool may_lie_in_build_id_prefix(std::string_view name) noexcept;

template <typename simple_fs_commands_api_t, typename image_locator_helper_t>
class search_path_image_locator_t final : public image_collector_t {
public:
    explicit search_path_image_locator_t(std::vector<std::filesystem::path> search_paths,
                                         simple_fs_commands_api_t fs = {}, image_locator_helper_t helper = {})
        : fs_(std::move(fs)), helper_(std::move(helper)), search_paths_(std::move(search_paths)) {}

    bool collect_images(const capture_directory_t& capture,
                        const std::unordered_map<std::string, build_id_t>& requested_images,
                        const cancellation_predicate_t& cancellation,
                        std::unordered_set<std::string>& copied_names) override;
    bool recollect_images(const capture_directory_t& capture,
                          const std::unordered_map<std::string, build_id_t>& requested_images,
                          const cancellation_predicate_t& cancellation,
                          std::unordered_set<std::string>& copied_names) override;

    [[nodiscard]] const std::vector<std::filesystem::path>& search_paths() const noexcept { return search_paths_; }
    [[nodiscard]] std::vector<std::filesystem::path> searched_directories() const override { return search_paths_; }

private:
    struct search_entry_t {
        build_id_t expected_build_id;
        std::set<std::filesystem::path> candidates;
    };
    using name_table_t = std::unordered_map<std::string, search_entry_t>;
    /// The files of a walk that can hold split debug information by their
    /// name (see `is_debug_file_name`), by file name: what the search for
    /// debug files looks up instead of walking the search paths again.
    using debug_file_index_t = std::unordered_map<std::string, std::vector<std::filesystem::path>>;

    struct located_file_t {
        std::filesystem::path path;
        std::string debug_link;
        build_id_t build_id;
    };

    struct pending_image_t {
        std::filesystem::path image_path;
        std::set<std::string> debug_file_names;
    };

    // The state of one call.
    struct call_t {
        const capture_directory_t& capture;
        const cancellation_predicate_t& cancellation;
        std::unordered_set<std::string>& copied_names;
        name_table_t debug_names;
        std::unordered_map<std::string, pending_image_t> pending_images;
        bool copied = false;
        /// Files already in the capture are replaced rather than kept.
        bool replace_existing = false;
    };

    bool collect(const capture_directory_t& capture, const std::unordered_map<std::string, build_id_t>& requested_images,
                 const cancellation_predicate_t& cancellation, std::unordered_set<std::string>& copied_names,
                 bool replace_existing);

    /// Walks every search path; whether the walk ran to its end (not
    /// cancelled). With `index`, also notes there every file of a debug name.
    /// When no name of `names` can lie in the prefix folders of a build-id
    /// folder (`may_lie_in_build_id_prefix`), those folders are not listed;
    /// with `unlisted`, the build-id folders whose prefix folders were left
    /// are noted there, for their files to be looked up by build id.
    bool walk_search_paths(name_table_t& names, const cancellation_predicate_t& cancellation,
                           debug_file_index_t* index = nullptr,
                           std::vector<std::filesystem::path>* unlisted = nullptr) const;
    bool walk_directory(const std::filesystem::path& directory, name_table_t& names,
                        std::set<typename simple_fs_commands_api_t::directory_key_t>& visited,
                        const cancellation_predicate_t& cancellation, debug_file_index_t* index,
                        std::vector<std::filesystem::path>* unlisted) const;
    bool note_candidate(const std::filesystem::path& entry, bool directory, name_table_t& names,
                        const cancellation_predicate_t& cancellation, debug_file_index_t* index) const;
    /// The candidates of `names` that the walk that made `index` found, as a
    /// second walk would have found them; the names the index cannot answer
    /// are searched by walking. In the build-id folders that walk did not
    /// list (`unlisted`), the file named after a name's build id is looked
    /// up at its place; when another name could lie there, they are listed.
    void find_debug_files(name_table_t& names, const debug_file_index_t& index,
                          const std::vector<std::filesystem::path>& unlisted,
                          const cancellation_predicate_t& cancellation) const;
    std::optional<located_file_t> choose_candidate(const std::set<std::filesystem::path>& candidates,
                                                   const build_id_t& expected_build_id) const;
    std::optional<located_file_t> pick_agreeing_candidate(
        const std::map<std::filesystem::path, elfdwarf::debug_identity_t>& possible_matches) const;
    bool try_debug_candidate(call_t& call, const build_id_t& expected_build_id, const located_file_t& image,
                             const std::filesystem::path& candidate) const;
    void add_debug_name(call_t& call, const std::string& image_file_name, const located_file_t& image,
                        const std::string& name) const;
    bool copy_image(call_t& call, const std::filesystem::path& image) const;
    /// Copies the ".dwp" package of the split units of `image`, when one
    /// lies beside it, among the capture's debug files; failures only log.
    void copy_split_package(call_t& call, const std::filesystem::path& image) const;
    /// Records the folder `image` was found in among the capture's debug
    /// files (see `elfdwarf::found_folder_record`); failures only log.
    void record_found_folder(call_t& call, const std::filesystem::path& image) const;
    bool copy_image_with_debug_file(call_t& call, const std::filesystem::path& image,
                                    const std::filesystem::path& debug_file) const;
    void process_image(call_t& call, const std::string& image_file_name, const search_entry_t& entry) const;

    simple_fs_commands_api_t fs_;
    image_locator_helper_t helper_;
    std::vector<std::filesystem::path> search_paths_;
};

/// The locator over `search_paths` (in command-line order), or null when
/// there is none. `reserved` is not used.
[[nodiscard]] std::unique_ptr<image_collector_t> make_search_path_image_locator(
    const std::vector<std::filesystem::path>& search_paths, bool reserved);

/// The factory the analyser installs for --search-images.
[[nodiscard]] std::function<std::unique_ptr<image_collector_t>(const std::vector<std::filesystem::path>&)>
search_path_image_locator_factory();

// ---------------------------------------------------------------------------

template <typename F, typename H>
bool search_path_image_locator_t<F, H>::collect_images(
    const capture_directory_t& capture, const std::unordered_map<std::string, build_id_t>& requested_images,
    const cancellation_predicate_t& cancellation, std::unordered_set<std::string>& copied_names) {
    return collect(capture, requested_images, cancellation, copied_names, false);
}

template <typename F, typename H>
bool search_path_image_locator_t<F, H>::recollect_images(
    const capture_directory_t& capture, const std::unordered_map<std::string, build_id_t>& requested_images,
    const cancellation_predicate_t& cancellation, std::unordered_set<std::string>& copied_names) {
    return collect(capture, requested_images, cancellation, copied_names, true);
}

template <typename F, typename H>
bool search_path_image_locator_t<F, H>::collect(const capture_directory_t& capture,
                                                const std::unordered_map<std::string, build_id_t>& requested_images,
                                                const cancellation_predicate_t& cancellation,
                                                std::unordered_set<std::string>& copied_names,
                                                bool replace_existing) {
    const std::filesystem::path& debug_files = capture.debug_files_directory();
    if (!requested_images.empty()) {
        if (!fs_.create_directories(debug_files) && !fs_.is_directory(debug_files)) {
            CORLITH_LOG(warn) << "Failed to create images and debug files directories " << debug_files;
            return false;
        }
    }
    CORLITH_LOG(debug) << "...Searching for all matching images";

    name_table_t image_names;
    std::unordered_set<std::string> duplicate_names;
    for (const auto& [path, build_id] : requested_images) {
        const std::string name(image_file_name_of(path));
        if (name.empty()) {
            continue;
        }
        if (!image_names.try_emplace(name, search_entry_t{build_id, {}}).second) {
            duplicate_names.insert(name);
        }
    }
    for (const std::string& name : duplicate_names) {
        image_names.erase(name);
        CORLITH_LOG(warn) << "Ignoring images with name " << name << " due to multiple images having the same name";
    }

    debug_file_index_t debug_files_found;
    std::vector<std::filesystem::path> unlisted_build_id_folders;
    const bool walked = walk_search_paths(image_names, cancellation, &debug_files_found, &unlisted_build_id_folders);

    CORLITH_LOG(debug) << "...copying images and finding potential split-debug names";
    call_t call{capture, cancellation, copied_names, {}, {}, false, replace_existing};
    for (const auto& [name, entry] : image_names) {
        if (cancellation.is_set()) {
            break;
        }
        if (entry.candidates.empty()) {
            continue;
        }
        try {
            process_image(call, name, entry);
        } catch (const std::exception& error) {
            CORLITH_LOG(warn) << "Failed to process " << name << " due to filesystem exception: " << error.what();
        }
    }

    if (!call.pending_images.empty() && !call.debug_names.empty()) {
        CORLITH_LOG(debug) << "...Searching for split-debug images";
        if (walked) {
            find_debug_files(call.debug_names, debug_files_found, unlisted_build_id_folders, cancellation);
        } else {
            (void)walk_search_paths(call.debug_names, cancellation);
        }
        for (const auto& [image_name, pending] : call.pending_images) {
            bool handled = false;
            for (const std::string& debug_name : pending.debug_file_names) {
                if (cancellation.is_set()) {
                    return call.copied;
                }
                const search_entry_t& debug_entry = call.debug_names.at(debug_name);
                if (debug_entry.candidates.empty()) {
                    continue;
                }
                try {
                    const auto debug_file = choose_candidate(debug_entry.candidates, debug_entry.expected_build_id);
                    if (debug_file) {
                        CORLITH_LOG(debug) << "...Found potential image+split-debug " << pending.image_path << " AND "
                                           << debug_file->path;
                        (void)copy_image_with_debug_file(call, pending.image_path, debug_file->path);
                        handled = true;
                        break;
                    }
                } catch (const std::exception& error) {
                    CORLITH_LOG(warn) << "Failed to process " << image_name
                                      << " due to filesystem exception: " << error.what();
                    break;
                }
            }
            if (!handled) {
                CORLITH_LOG(debug) << "...Found potential image " << pending.image_path;
                try {
                    (void)copy_image(call, pending.image_path);
                } catch (const std::exception& error) {
                    CORLITH_LOG(warn) << "Failed to process " << image_name
                                      << " due to filesystem exception: " << error.what();
                }
            }
        }
    }
    return call.copied;
}

template <typename F, typename H>
void search_path_image_locator_t<F, H>::process_image(call_t& call, const std::string& image_file_name,
                                                      const search_entry_t& entry) const {
    const auto located = choose_candidate(entry.candidates, entry.expected_build_id);
    if (!located) {
        return;
    }
    std::string_view debug_link = located->debug_link;
    if (!debug_link.empty() && !is_plain_debug_link(debug_link)) {
        CORLITH_LOG(debug) << "Ignoring debug link " << debug_link << " of " << located->path
                           << ": not a plain file name";
        debug_link = {};
    }
    if (!debug_link.empty()) {
        const std::filesystem::path beside = located->path.parent_path() / std::string(debug_link);
        if (beside != located->path && try_debug_candidate(call, entry.expected_build_id, *located, beside)) {
            return;
        }
        add_debug_name(call, image_file_name, *located, std::string(debug_link));
    } else if (located->build_id.empty()) {
        CORLITH_LOG(debug) << "...Found potential image " << located->path;
        (void)copy_image(call, located->path);
        return;
    }
    if (!located->build_id.empty()) {
        for (const std::string& name : build_id_debug_names(located->build_id)) {
            add_debug_name(call, image_file_name, *located, name);
        }
    }
}

template <typename F, typename H>
bool search_path_image_locator_t<F, H>::walk_search_paths(name_table_t& names,
                                                          const cancellation_predicate_t& cancellation,
                                                          debug_file_index_t* index,
                                                          std::vector<std::filesystem::path>* unlisted) const {
    std::set<typename F::directory_key_t> visited;
    bool cancelled = false;
    // Prefix folders hold only files named by build ids: when no name is of
    // that form, listing them could find nothing but debug files, which the
    // caller then looks up by their build id in the folders noted here.
    std::vector<std::filesystem::path> passed_over;
    const bool pass_over_prefixes =
        std::none_of(names.begin(), names.end(), [](const auto& name) { return may_lie_in_build_id_prefix(name.first); });
    std::vector<std::filesystem::path>* const skipped =
        pass_over_prefixes ? (unlisted != nullptr ? unlisted : &passed_over) : nullptr;
    for (const std::filesystem::path& search_path : search_paths_) {
        try {
            // None for a path that is missing or is no directory.
            const auto key = fs_.directory_key(search_path);
            if (!key || !visited.insert(*key).second) {
                continue;
            }
            if (walk_directory(search_path, names, visited, cancellation, index, skipped)) {
                cancelled = true;
            }
        } catch (const std::filesystem::filesystem_error&) {
            // The rest of this search path is left out.
        }
    }
    return !cancelled && !cancellation.is_set();
}

template <typename F, typename H>
void search_path_image_locator_t<F, H>::find_debug_files(name_table_t& names, const debug_file_index_t& index,
                                                         const std::vector<std::filesystem::path>& unlisted,
                                                         const cancellation_predicate_t& cancellation) const {
    name_table_t unindexed;
    // The names that could lie in the prefix folders left unlisted other
    // than at the place of their own build id.
    name_table_t in_prefixes;
    for (auto& [name, entry] : names) {
        if (!unlisted.empty() && may_lie_in_build_id_prefix(name)) {
            const std::string hex = entry.expected_build_id.to_hex_string();
            if (hex.size() > 2 && name == hex.substr(2) + ".debug") {
                for (const std::filesystem::path& folder : unlisted) {
                    const std::filesystem::path path = folder / hex.substr(0, 2) / name;
                    if (fs_.is_regular_file(path) && !fs_.is_empty(path)) {
                        entry.candidates.insert(path);
                    }
                }
            } else {
                in_prefixes.emplace(name, search_entry_t{entry.expected_build_id, {}});
            }
        }
        if (!is_debug_file_name(name)) {
            unindexed.emplace(name, search_entry_t{entry.expected_build_id, {}});
            continue;
        }
        const auto found = index.find(name);
        if (found == index.end()) {
            continue;
        }
        for (const std::filesystem::path& path : found->second) {
            if (fs_.is_regular_file(path) && !fs_.is_empty(path)) {
                entry.candidates.insert(path);
            }
        }
    }
    if (!in_prefixes.empty()) {
        for (const std::filesystem::path& folder : unlisted) {
            std::set<typename F::directory_key_t> visited;
            try {
                if (walk_directory(folder, in_prefixes, visited, cancellation, nullptr, nullptr)) {
                    break;
                }
            } catch (const std::filesystem::filesystem_error&) {
                // The rest of this folder is left out, as in the walk.
            }
        }
        for (auto& [name, entry] : in_prefixes) {
            names.at(name).candidates.merge(entry.candidates);
        }
    }
    if (unindexed.empty()) {
        return;
    }
    (void)walk_search_paths(unindexed, cancellation);
    for (auto& [name, entry] : unindexed) {
        names.at(name).candidates.merge(entry.candidates);
    }
}

template <typename F, typename H>
bool search_path_image_locator_t<F, H>::walk_directory(const std::filesystem::path& directory, name_table_t& names,
                                                       std::set<typename F::directory_key_t>& visited,
                                                       const cancellation_predicate_t& cancellation,
                                                       debug_file_index_t* index,
                                                       std::vector<std::filesystem::path>* unlisted) const {
    bool cancelled = false;
    const bool build_id_folder = unlisted != nullptr && is_build_id_folder_name(directory.filename().string());
    bool noted = false;
    fs_.list_directory(directory, [&](const std::filesystem::path& entry, bool may_be_directory) {
        if (build_id_folder && may_be_directory && is_build_id_prefix_name(entry.filename().string())) {
            // Its files are looked up by build id; nothing else of a wanted
            // name can be in it.
            if (!noted) {
                unlisted->push_back(directory);
                noted = true;
            }
            if (note_candidate(entry, true, names, cancellation, index)) {
                cancelled = true;
                return false;
            }
            return true;
        }
        // One question per entry at most: the key says whether the entry
        // leads to a directory and which one it is.
        const auto key = may_be_directory ? fs_.directory_key(entry) : std::nullopt;
        const bool is_directory = key.has_value();
        if (is_directory) {
            if (visited.insert(*key).second) {
                try {
                    if (walk_directory(entry, names, visited, cancellation, index, unlisted)) {
                        cancelled = true;
                        return false;
                    }
                } catch (const std::filesystem::filesystem_error&) {
                    // The rest of that sub-directory is left out.
                }
            }
        }
        if (note_candidate(entry, is_directory, names, cancellation, index)) {
            cancelled = true;
            return false;
        }
        return true;
    });
    return cancelled;
}

template <typename F, typename H>
bool search_path_image_locator_t<F, H>::note_candidate(const std::filesystem::path& entry, bool directory,
                                                       name_table_t& names,
                                                       const cancellation_predicate_t& cancellation,
                                                       debug_file_index_t* index) const {
    if (cancellation.is_set()) {
        return true;
    }
    std::string name = entry.filename().string();
    const auto found = names.find(name);
    if (index != nullptr && !directory && is_debug_file_name(name)) {
        (*index)[std::move(name)].push_back(entry);
    }
    if (found != names.end() && fs_.is_regular_file(entry) && !fs_.is_empty(entry)) {
        found->second.candidates.insert(entry);
    }
    return false;
}

template <typename F, typename H>
auto search_path_image_locator_t<F, H>::choose_candidate(const std::set<std::filesystem::path>& candidates,
                                                         const build_id_t& expected_build_id) const
    -> std::optional<located_file_t> {
    std::map<std::filesystem::path, elfdwarf::debug_identity_t> matching;
    std::map<std::filesystem::path, elfdwarf::debug_identity_t> other;
    for (const std::filesystem::path& candidate : candidates) {
        if (!fs_.is_regular_file(candidate) || fs_.is_empty(candidate)) {
            CORLITH_LOG(warn) << "Not a regular file, ignoring path " << candidate;
            continue;
        }
        auto identity = helper_.probe(candidate);
        if (!identity) {
            continue;
        }
        const bool matches = !expected_build_id.empty() && expected_build_id.prefix_equals_filtered(identity->build_id);
        (matches ? matching : other).emplace(candidate, std::move(*identity));
    }
    if (!matching.empty()) {
        return pick_agreeing_candidate(matching);
    }
    if (!other.empty()) {
        return pick_agreeing_candidate(other);
    }
    return std::nullopt;
}

template <typename F, typename H>
auto search_path_image_locator_t<F, H>::pick_agreeing_candidate(
    const std::map<std::filesystem::path, elfdwarf::debug_identity_t>& possible_matches) const
    -> std::optional<located_file_t> {
    CORLITH_CHECK(!possible_matches.empty());
    const auto& [first_path, first] = *possible_matches.begin();
    for (const auto& [path, identity] : possible_matches) {
        if (first.build_id.empty() != identity.build_id.empty() || !first.build_id.equals_filtered(identity.build_id)) {
            CORLITH_LOG(warn) << "Multiple files were found with the name " << path.filename()
                              << ", each having different build-ids. IGNORING";
            return std::nullopt;
        }
        if (first.debug_link != identity.debug_link) {
            CORLITH_LOG(warn) << "Multiple files were found with the name " << path.filename()
                              << ", each having different debug-link values. IGNORING";
            return std::nullopt;
        }
    }
    return located_file_t{first_path, first.debug_link, first.build_id};
}

template <typename F, typename H>
bool search_path_image_locator_t<F, H>::try_debug_candidate(call_t& call, const build_id_t& expected_build_id,
                                                            const located_file_t& image,
                                                            const std::filesystem::path& candidate) const {
    if (!fs_.is_regular_file(candidate) || fs_.is_empty(candidate)) {
        return false;
    }
    const auto identity = helper_.probe(candidate);
    if (!identity || !expected_build_id.prefix_equals_filtered(identity->build_id)) {
        return false;
    }
    CORLITH_LOG(debug) << "...Found potential image+split-debug " << image.path << " AND " << candidate;
    return copy_image_with_debug_file(call, image.path, candidate);
}

template <typename F, typename H>
void search_path_image_locator_t<F, H>::add_debug_name(call_t& call, const std::string& image_file_name,
                                                       const located_file_t& image, const std::string& name) const {
    if (name.empty() || call.debug_names.contains(name)) {
        return;
    }
    call.debug_names.emplace(name, search_entry_t{image.build_id, {}});
    auto [pending, created] = call.pending_images.try_emplace(image_file_name, pending_image_t{image.path, {}});
    pending->second.debug_file_names.insert(name);
    CORLITH_LOG(debug) << "...added search item " << name;
}

template <typename F, typename H>
bool search_path_image_locator_t<F, H>::copy_image(call_t& call, const std::filesystem::path& image) const {
    const std::filesystem::path destination = call.capture.images_directory() / image.filename();
    if ((!call.replace_existing && fs_.exists(destination)) || !fs_.copy_file(image, destination)) {
        return false;
    }
    copy_split_package(call, image);
    record_found_folder(call, image);
    call.copied_names.insert(image.filename().string());
    call.copied = true;
    return true;
}

template <typename F, typename H>
bool search_path_image_locator_t<F, H>::copy_image_with_debug_file(call_t& call, const std::filesystem::path& image,
                                                                   const std::filesystem::path& debug_file) const {
    const std::filesystem::path image_destination = call.capture.images_directory() / image.filename();
    const std::filesystem::path debug_destination =
        call.capture.debug_files_directory() / (image.filename().string() + ".debug");
    if ((!call.replace_existing && (fs_.exists(image_destination) || fs_.exists(debug_destination))) ||
        !fs_.copy_file(image, image_destination)) {
        return false;
    }
    try {
        (void)fs_.copy_file(debug_file, debug_destination);
    } catch (const std::exception& error) {
        CORLITH_LOG(warn) << "Failed to copy " << debug_file << " into " << debug_destination << ": " << error.what();
    }
    copy_split_package(call, image);
    record_found_folder(call, image);
    call.copied_names.insert(image.filename().string());
    call.copied = true;
    return true;
}

template <typename F, typename H>
void search_path_image_locator_t<F, H>::copy_split_package(call_t& call, const std::filesystem::path& image) const {
    const std::filesystem::path package = image.string() + ".dwp";
    if (!fs_.is_regular_file(package)) {
        return;
    }
    const std::filesystem::path destination = call.capture.debug_files_directory() / package.filename();
    try {
        (void)fs_.create_directories(destination.parent_path());
        (void)fs_.copy_file(package, destination);
    } catch (const std::exception& error) {
        CORLITH_LOG(warn) << "Failed to copy " << package << " into " << destination << ": " << error.what();
    }
}

template <typename F, typename H>
void search_path_image_locator_t<F, H>::record_found_folder(call_t& call, const std::filesystem::path& image) const {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(image, error).lexically_normal().parent_path();
    if (error || !folder.is_absolute()) {
        return;
    }
    const std::filesystem::path record =
        elfdwarf::found_folder_record(call.capture.debug_files_directory(), image.filename().string());
    try {
        (void)fs_.create_directories(record.parent_path());
        fs_.write_file(record, folder.string());
    } catch (const std::exception& failure) {
        CORLITH_LOG(warn) << "Failed to record the folder " << folder << " of " << image.filename() << " in "
                          << record << ": " << failure.what();
    }
}

}  // namespace corlith::analysis::images
