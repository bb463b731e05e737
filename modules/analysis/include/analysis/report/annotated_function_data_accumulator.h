#pragma once

// Per-instruction and per-function counter values of a report group, for the
// annotated disassembly and source listings. `annotated_function_data_t` is
// the store a loading task fills; `annotated_function_data_accumulator_t` is
// the small per-sample handle through which one sample's values reach it.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "analysis/images/function_record_map.h"
#include "core/assertion.h"

namespace corlith::analysis::report {

/// The rows of one image: instruction slot -> values, and function record
/// uid -> the function's total values. A row holds `num_columns` values; an
/// empty row stands for an absent one.
struct annotated_image_data_t {
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> instructions;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> functions;
};

class annotated_function_data_t {
public:
    annotated_function_data_t() = default;
    explicit annotated_function_data_t(std::uint64_t num_columns) : num_columns(num_columns) {}

    /// Merges `to_append` (of the same width, "num_columns ==
    /// to_append.num_columns") into this store: images and rows missing here
    /// move over, rows on both sides are added element by element.
    void append(annotated_function_data_t& to_append) {
        CORLITH_CHECK(num_columns == to_append.num_columns);
        for (auto& [image_uid, image] : to_append.images) {
            auto [it, inserted] = images.try_emplace(image_uid);
            if (inserted) {
                it->second = std::move(image);
                continue;
            }
            merge_rows(it->second.instructions, image.instructions);
            merge_rows(it->second.functions, image.functions);
        }
        to_append.images.clear();
    }

    /// Image uid -> its rows.
    std::unordered_map<std::uint64_t, annotated_image_data_t> images;
    std::uint64_t num_columns = 1;

private:
    void merge_rows(std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& here,
                    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& other) const {
        for (auto& [key, row] : other) {
            auto [it, inserted] = here.try_emplace(key);
            if (inserted || it->second.empty()) {
                it->second = std::move(row);
                continue;
            }
            if (num_columns > 0 && !row.empty()) {
                for (std::uint64_t i = 0; i < num_columns; ++i) {
                    it->second[i] += row[i];
                }
            }
        }
    }
};

/// Where one sample's values go: empty spans until the first non-zero value,
/// then the instruction row and the function row in the store. A null
/// `parent` records nothing. Valid only while the store lives and is not
/// appended away.
struct annotated_function_data_accumulator_t {
    std::span<std::uint64_t> data_span;
    std::span<std::uint64_t> total_span;
    annotated_function_data_t* parent = nullptr;
    std::uint64_t image_uid = 0;
    std::uint64_t symbol_uid = 0;
    std::uint64_t instruction_index = 0;
};

/// The handle of the instruction at byte `offset` of function `symbol` of
/// image `image`: a handle that records nothing when either is absent, when
/// the offset lies beyond the function, or when it falls beyond the last
/// whole instruction of its region. A function whose regions do not hold the
/// offset fails "region != nullptr"; an unknown instruction family "Invalid
/// family".
[[nodiscard]] annotated_function_data_accumulator_t find_annotation_region(annotated_function_data_t& store,
                                                                          const images::function_record_map_t* image,
                                                                          const images::function_record_t* symbol,
                                                                          std::uint64_t offset);

/// Adds `value` at `column_index` to the handle's instruction and function
/// rows, creating them on the first non-zero value. A zero value or a handle
/// without store does nothing; a column at or beyond the store's width fails
/// "index < parent->num_columns".
void accumulate_annotated_function_data(annotated_function_data_accumulator_t& handle, std::uint64_t column_index,
                                        std::uint64_t value);

}  // namespace corlith::analysis::report
