#pragma once

// The classification of GPU render stages and hardware queues by the names
// of their specifications.

#include <cstdint>
#include <string_view>

namespace corlith::ds::perfetto {

/// The kind of a GPU hardware queue, from the name of its interned
/// specification.
enum class queue_type_t : std::uint32_t {
    compute = 0,
    vertex = 1,
    non_fragment = 2,
    binning = 3,
    fragment = 4,
    main = 5,
    neural = 6,
    transfer = 7,
    other = 8,
};

/// The kind of a GPU render stage, from the name of its interned
/// specification. Value 12 is never produced.
enum class render_stage_kind_t : std::uint32_t {
    compute = 0,
    advanced_geometry = 1,
    vertex = 2,
    fragment = 3,
    binning = 4,
    main = 5,
    ray_tracing = 6,
    acceleration_structure_copy = 7,
    buffer_operation = 8,
    image_operation = 9,
    acceleration_structure_fast_build = 10,
    acceleration_structure_fast_trace = 11,
    neural = 13,
    neural_graph = 14,
    compute_graph = 15,
    other = 16,
};

/// The `category` values of an interned render-stage specification.
enum class render_stage_category_t : std::int32_t {
    other = 0,
    graphics = 1,
    compute = 2,
};

/// The queue kind of a queue name. Names match whole, ASCII letters compared
/// without case; anything else is `other`.
[[nodiscard]] queue_type_t classify_hw_queue_name(std::string_view name) noexcept;

/// `compute` for the compute category whatever the name, otherwise the kind
/// of the name.
[[nodiscard]] queue_type_t classify_hw_queue(std::int32_t category, std::string_view name) noexcept;

/// The render-stage kind of a stage name, matched as for queue names.
[[nodiscard]] render_stage_kind_t classify_render_stage_name(std::string_view name) noexcept;

}  // namespace corlith::ds::perfetto
