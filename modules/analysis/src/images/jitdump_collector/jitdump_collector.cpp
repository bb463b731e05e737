/*
 * Scans the top level of each search directory for jitdump files and perf maps whose names carry
 * one of the requested process ids, then hands the whole list to the copy step. Names alone decide
 * what is taken; contents are not looked at. Both the scan and the copy poll the cancellation
 * predicate and stop early with what they have, and a problem with one file or directory is mostly
 * logged or skipped so that the others still get collected.
 */
#include "analysis/images/jitdump_collector.h"

#include <charconv>
#include <fstream>
#include <regex>
#include <string>

#include "core/logging/log.h"
#include "core/output_stream.h"

namespace corlith::analysis::images {

namespace fs = std::filesystem;

jitdump_collector_impl_t::jitdump_collector_impl_t(std::vector<fs::path> search_paths)
    : search_paths_(std::move(search_paths)) {}

std::optional<std::int32_t> jitdump_pid_from_file_name(std::string_view file_name) {
    // Non-digits on both sides of one group force a single run: in "jit-1-2.dump" the 2 is left
    // over after the dash, so the match fails. The static keeps the pattern from being compiled on
    // every call.
    static const std::regex pattern("^\\D*(\\d+)\\D*$");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(file_name.begin(), file_name.end(), match, pattern)) return std::nullopt;
    const std::string digits = match[1].str();
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid, 10);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return pid;
}

namespace {

// Prefix and extension must fit together and the case matters: "jit-1.map" and "JIT-1.dump" are
// both refused.
bool is_jit_file_name(const fs::path& path) {
    const std::string name = path.filename().string();
    const fs::path extension = path.filename().extension();
    return (extension == ".dump" && name.starts_with("jit")) || (extension == ".map" && name.starts_with("perf-"));
}

}  // namespace

std::set<fs::path> copy_jitdump_files(const std::vector<fs::path>& files, const capture_directory_t& capture,
                                      const cancellation_predicate_t& cancellation) {
    std::set<fs::path> result;
    // Returning before the directory is touched keeps a capture without matches free of an empty
    // jitdumps directory.
    if (files.empty()) return result;
    const fs::path& directory = capture.jitdumps_directory();
    std::error_code error;
    const bool exists = fs::exists(directory, error);
    // A false result from exists can also mean that the query failed, so the directory is created
    // only when no error was set.
    if (!error && !exists) fs::create_directories(directory, error);
    if (error) {
        CORLITH_LOG(warn) << "Unable to create jitdump directory '" << directory.string()
                          << "'. Error was: " << error.message();
        return result;
    }
    for (const fs::path& file : files) {
        if (cancellation.is_set()) break;
        if (!fs::exists(file) || !fs::is_regular_file(file)) {
            CORLITH_LOG(warn) << "Unable to collect jitdump file from '" << file.string()
                              << "' (doesn't exist or not a file). Continuing anyway.";
            continue;
        }
        const fs::path destination = directory / file.filename();
        // Only the file name is compared, so of /a/jit-7.dump and /b/jit-7.dump the one listed
        // first is copied and the second merely reports the same destination.
        if (!fs::exists(destination)) {
            try {
                copy_file_atomically(file, destination);
            } catch (const std::exception& failure) {
                CORLITH_LOG(warn) << "Unable to copy jitdump file from '" << file.string()
                                  << "', but continuing. Error was: " << failure.what();
                // A failed copy must not reach the insert below, since the result names only
                // destinations that are present.
                continue;
            }
        }
        result.insert(destination);
    }
    return result;
}

std::set<fs::path> jitdump_collector_impl_t::collect_jitdump_files(const std::unordered_set<std::string>&,
                                                                   const std::set<std::int32_t>& process_ids,
                                                                   const capture_directory_t& capture,
                                                                   const cancellation_predicate_t& cancellation) const {
    // Applies only when the set is exactly {0}; a set such as {0, 7} is searched, and jit-0.dump
    // would then match.
    if (process_ids == std::set<std::int32_t>{0}) return {};
    std::vector<fs::path> found;
    // Carries the break out of the inner loop to the outer one.
    bool cancelled = false;
    for (const fs::path& search_path : search_paths_) {
        if (cancelled || cancellation.is_set()) break;
        if (!fs::exists(search_path) || !fs::is_directory(search_path)) continue;
        std::error_code error;
        fs::directory_iterator entries(search_path, error);
        if (error) continue;
        // A failed increment turns the iterator into the end iterator, so the loop ends and the
        // error is examined after it. Files found before that point stay in the list.
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (cancellation.is_set()) {
                cancelled = true;
                break;
            }
            const fs::directory_entry& entry = *entries;
            if (!entry.is_regular_file()) continue;
            if (!is_jit_file_name(entry.path())) continue;
            const std::optional<std::int32_t> pid = jitdump_pid_from_file_name(entry.path().filename().string());
            if (pid && process_ids.contains(*pid)) found.push_back(entry.path());
        }
        if (error) {
            CORLITH_LOG(warn) << "Unable to iterate over the jitdump directory '" << search_path.string()
                              << "'. Skipping. Error was: " << error.message();
        }
    }
    return copy_jitdump_files(found, capture, cancellation);
}

std::unique_ptr<jitdump_collector_t> make_jitdump_collector(bool, const std::vector<fs::path>& search_paths) {
    if (search_paths.empty()) return nullptr;
    return std::make_unique<jitdump_collector_impl_t>(search_paths);
}

std::function<std::unique_ptr<jitdump_collector_t>(const std::vector<fs::path>&)> jitdump_collector_factory() {
    // Adapts the two-parameter function to the one-parameter signature; the bool passed here has
    // no effect.
    return [](const std::vector<fs::path>& search_paths) { return make_jitdump_collector(false, search_paths); };
}

}  // namespace corlith::analysis::images
