/*
 * Turns the free-text queue and stage names of a trace into enum values by comparing the whole
 * name, without ASCII case, against fixed spellings. Tests run top to bottom, the first match
 * returns, and a name that matches nothing becomes other. The two name tables are separate, so one
 * text can land in differently named kinds. A queue is classified by its numeric category first
 * and by its name only when that does not settle it. No state is kept between calls.
 */
#include "data-source/perfetto/render_stage_classification.h"

#include <initializer_list>

namespace corlith::ds::perfetto {

namespace {

// The range is written out instead of using toupper, so the result does not depend on the locale
// and bytes outside a to z, such as 0xC9, '_' or '-', come back unchanged.
char fold(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Whole-text equality with ASCII letters compared without case: drivers
/// spell the same stage "Fragment", "FRAGMENT" or "fragment".
bool same_name(std::string_view name, std::string_view entry) noexcept {
    // The length test makes entry[i] valid for each i of the loop, and it is what rejects
    // "fragment " with a trailing space.
    if (name.size() != entry.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (fold(name[i]) != fold(entry[i])) {
            return false;
        }
    }
    return true;
}

bool any_of(std::string_view name, std::initializer_list<std::string_view> entries) noexcept {
    for (const std::string_view entry : entries) {
        if (same_name(name, entry)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Nothing is trimmed and no prefix is matched, so "non-fragment" cannot be taken for "fragment",
// whatever the order of the tests.
queue_type_t classify_hw_queue_name(std::string_view name) noexcept {
    if (same_name(name, "compute")) {
        return queue_type_t::compute;
    }
    if (same_name(name, "vertex")) {
        return queue_type_t::vertex;
    }
    if (same_name(name, "non-fragment")) {
        return queue_type_t::non_fragment;
    }
    if (same_name(name, "fragment")) {
        return queue_type_t::fragment;
    }
    if (same_name(name, "binning")) {
        return queue_type_t::binning;
    }
    if (same_name(name, "main")) {
        return queue_type_t::main;
    }
    if (same_name(name, "transfer")) {
        return queue_type_t::transfer;
    }
    if (same_name(name, "neural")) {
        return queue_type_t::neural;
    }
    return queue_type_t::other;
}

queue_type_t classify_hw_queue(std::int32_t category, std::string_view name) noexcept {
    // The compute category wins over the name: a queue named "fragment" in that category is still
    // compute. Other values, including ones without an enumerator, fall through to the name.
    if (category == static_cast<std::int32_t>(render_stage_category_t::compute)) {
        return queue_type_t::compute;
    }
    return classify_hw_queue_name(name);
}

// Unlike the queue table, this one has no entry for "transfer", which therefore ends as other.
render_stage_kind_t classify_render_stage_name(std::string_view name) noexcept {
    using enum render_stage_kind_t;
    if (any_of(name, {"clear image", "copy image", "blit image", "resolve image", "generate image",
                      "generate mipmap"})) {
        return image_operation;
    }
    if (any_of(name, {"copy buffer", "fill buffer", "copy query"})) {
        return buffer_operation;
    }
    if (same_name(name, "compute")) {
        return compute;
    }
    if (any_of(name, {"trace_rays", "trace rays"})) {
        return ray_tracing;
    }
    // The queue table keeps these two names apart; as stages they are one kind.
    if (any_of(name, {"non-fragment", "vertex"})) {
        return vertex;
    }
    if (same_name(name, "advanced geometry")) {
        return advanced_geometry;
    }
    if (same_name(name, "binning")) {
        return binning;
    }
    if (same_name(name, "fragment")) {
        return fragment;
    }
    if (same_name(name, "main")) {
        return main;
    }
    if (same_name(name, "acceleration structure 'fast build' build")) {
        return acceleration_structure_fast_build;
    }
    if (same_name(name, "acceleration structure 'fast trace' build")) {
        return acceleration_structure_fast_trace;
    }
    if (any_of(name, {"acceleration structure copy to memory", "acceleration structure copy from memory"})) {
        return acceleration_structure_copy;
    }
    // An update counts as a buffer operation, not as one of the acceleration structure kinds.
    if (same_name(name, "acceleration structure update")) {
        return buffer_operation;
    }
    if (same_name(name, "neural")) {
        return neural;
    }
    if (same_name(name, "neural graph")) {
        return neural_graph;
    }
    if (same_name(name, "compute graph")) {
        return compute_graph;
    }
    return other;
}

}  // namespace corlith::ds::perfetto
