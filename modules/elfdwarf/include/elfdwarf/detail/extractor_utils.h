#pragma once

// Function extents: turns the sorted symbol records and the call-frame
// entries of an image into non-overlapping functions in ascending address
// order, each with its size, aliases and covering call-frame entry.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "analysis/images/image_metadata.h"
#include "elfdwarf/detail/executable_sections.h"
#include "elfdwarf/detail/fdes.h"
#include "elfdwarf/detail/symbols_extractor.h"

namespace corlith::elfdwarf::detail {

using analysis::images::symbol_names_t;

/// Receives one decided function: its representative record, its size, the
/// names of the other records at its address and its call-frame entry.
using emit_function_t = std::function<void(const symbol_record_t& record, std::uint64_t size,
                                           std::vector<symbol_names_t> aliases, const fde_record_t* fde)>;

/// The record that stands for code only a call-frame entry describes.
[[nodiscard]] symbol_record_t make_pseudo_record(const fde_record_t& fde, const section_record_t& section);

/// Decides the functions of `symbols` (sorted by address) and emits them in
/// ascending address order, each call-frame-only function just before the
/// symbol function after it. `after_run` is called once per same-address run
/// (progress and cancellation).
void process_function_extents(std::span<const symbol_record_t> symbols, std::span<const fde_record_t> fdes,
                              const valid_sections_t& valid_sections, const emit_function_t& emit,
                              const std::function<void()>& after_run);

/// Where the decision stands before a same-address run: the run's first
/// record, the address below which records are passed over, and how many
/// call-frame entries are behind.
struct extent_position_t {
    std::size_t begin = 0;
    std::uint64_t from_address = 0;
    std::size_t pending_fdes = 0;

    friend bool operator==(const extent_position_t&, const extent_position_t&) = default;
};

/// The same from `start` (a position `at_run` gave, or the beginning) up to
/// the run that begins at or after `stop`: the runs between two positions
/// emit what the whole walk emits for them. `at_run`, when given, is called
/// before each run with its position.
void process_function_extents_between(std::span<const symbol_record_t> symbols, std::span<const fde_record_t> fdes,
                                      const valid_sections_t& valid_sections, const extent_position_t& start,
                                      std::size_t stop, const emit_function_t& emit,
                                      const std::function<void()>& after_run,
                                      const std::function<void(const extent_position_t&)>& at_run = {});

}  // namespace corlith::elfdwarf::detail
