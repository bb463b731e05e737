#pragma once

// What reading an image's DWARF gives, in a form tests compare: its line
// entries, the addresses of its functions and its source files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/images/warning_tracker.h"
#include "elfdwarf/detail/debug_contexts.h"
#include "elfdwarf/detail/inline_subroutine_extractor.h"
#include "elfdwarf/image_file.h"

namespace corlith::elfdwarf::testing {

using dwarf_outline_t =
    std::tuple<std::vector<detail::line_entry_t>, std::vector<std::uint64_t>, std::map<std::string, std::uint64_t>>;

/// Reads the image's DWARF as the extraction does; a reading error fails
/// the test.
inline dwarf_outline_t read_dwarf_outline(const std::filesystem::path& image) {
    const std::function<bool()> never = [] { return false; };
    mapped_image_file_t file = open_image_file(image);
    analysis::images::warning_tracker_t tracker;
    detail::debug_contexts_t contexts = detail::create_debug_contexts(file.image, nullptr, tracker);
    detail::source_file_table_t sources;
    detail::inline_name_table_t names;
    std::vector<detail::line_entry_t> lines = detail::extract_line_entries(*contexts.debug, sources, never);
    const detail::inline_context_t inlines = detail::make_inline_context(contexts.debug.get(), sources, names, never);
    std::vector<std::uint64_t> functions;
    for (const auto& [address, entry] : inlines.subprograms) {
        functions.push_back(address);
    }
    std::sort(functions.begin(), functions.end());
    std::map<std::string, std::uint64_t> files(sources.begin(), sources.end());
    EXPECT_NO_THROW(contexts.errors->check()) << image;
    return {std::move(lines), std::move(functions), std::move(files)};
}

}  // namespace corlith::elfdwarf::testing
