/*
 * Checks the classifiers with literal tables of names and expected kinds. One table runs the same
 * text through both name classifiers, to pin spellings that differ between them or that must not
 * match. Two more tables run the known names through each classifier in lower and upper case. A
 * separate test covers how the numeric category and the name combine. The tests share no state,
 * and a new spelling in a classifier needs a row here to be covered.
 */
#include "data-source/perfetto/render_stage_classification.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace corlith::ds::perfetto {
namespace {

// The text is taken by value and changed in place, so the table's literal stays as it is for the
// failure message. The cast to unsigned char is needed because toupper is undefined for negative
// values, which a plain char may hold.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The counterpart of upper, with the same cast for the same reason.
std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

TEST(RenderStageClassification, EdgeCasesOfBothTables) {
    // Each row holds the expected result of both classifiers, so a name that they treat
    // differently shows in one place: "non-fragment" is a queue type of its own but the vertex
    // stage. The rows with a space or a missing letter pin that only whole names match, and the
    // empty name must give other.
    const struct {
        const char* name;
        queue_type_t queue;
        render_stage_kind_t stage;
    } cases[] = {
        {"Fragment", queue_type_t::fragment, render_stage_kind_t::fragment},
        {"FRAGMENT", queue_type_t::fragment, render_stage_kind_t::fragment},
        {"fragment", queue_type_t::fragment, render_stage_kind_t::fragment},
        {"fragment ", queue_type_t::other, render_stage_kind_t::other},
        {" fragment", queue_type_t::other, render_stage_kind_t::other},
        {"fragmen", queue_type_t::other, render_stage_kind_t::other},
        {"", queue_type_t::other, render_stage_kind_t::other},
        {"trace_rays", queue_type_t::other, render_stage_kind_t::ray_tracing},
        {"Trace Rays", queue_type_t::other, render_stage_kind_t::ray_tracing},
        {"acceleration structure update", queue_type_t::other, render_stage_kind_t::buffer_operation},
        {"copy buffer", queue_type_t::other, render_stage_kind_t::buffer_operation},
        {"non-fragment", queue_type_t::non_fragment, render_stage_kind_t::vertex},
        {"vertex", queue_type_t::vertex, render_stage_kind_t::vertex},
        {"binning", queue_type_t::binning, render_stage_kind_t::binning},
        {"transfer", queue_type_t::transfer, render_stage_kind_t::other},
        {"neural", queue_type_t::neural, render_stage_kind_t::neural},
        // Only ASCII letters fold: a Latin-1 capital is not "e".
        {"v\xC9rtex", queue_type_t::other, render_stage_kind_t::other},
    };
    // The name is printed in quotes so that an empty text or a stray space can be seen in a
    // failure message.
    for (const auto& c : cases) {
        EXPECT_EQ(classify_hw_queue_name(c.name), c.queue) << '"' << c.name << '"';
        EXPECT_EQ(classify_render_stage_name(c.name), c.stage) << '"' << c.name << '"';
    }
}

// Category 2 gives the compute queue whatever the name says, even when it is empty. Categories 0,
// 1 and 7 leave the decision to the name. The last check shows that the stage classifier, which
// takes no category, still reads "fragment" as fragment.
TEST(RenderStageClassification, CategoryDecidesOnlyTheComputeQueue) {
    EXPECT_EQ(classify_hw_queue(2, "fragment"), queue_type_t::compute);
    EXPECT_EQ(classify_hw_queue(2, ""), queue_type_t::compute);
    EXPECT_EQ(classify_hw_queue(1, "fragment"), queue_type_t::fragment);
    EXPECT_EQ(classify_hw_queue(0, "fragment"), queue_type_t::fragment);
    EXPECT_EQ(classify_hw_queue(7, "main"), queue_type_t::main);
    EXPECT_EQ(classify_render_stage_name("fragment"), render_stage_kind_t::fragment);
}

TEST(RenderStageClassification, EveryQueueNameInEitherCase) {
    // Eight names for eight queue types; other is missing because no spelling stands for it.
    const struct {
        const char* name;
        queue_type_t kind;
    } names[] = {
        {"compute", queue_type_t::compute},   {"vertex", queue_type_t::vertex},
        {"non-fragment", queue_type_t::non_fragment}, {"binning", queue_type_t::binning},
        {"fragment", queue_type_t::fragment}, {"main", queue_type_t::main},
        {"neural", queue_type_t::neural},     {"transfer", queue_type_t::transfer},
    };
    // Both forms are built from the table entry, so the expected kind is written once for the two
    // spellings.
    for (const auto& n : names) {
        EXPECT_EQ(classify_hw_queue_name(lower(n.name)), n.kind) << n.name;
        EXPECT_EQ(classify_hw_queue_name(upper(n.name)), n.kind) << n.name;
    }
}

TEST(RenderStageClassification, EveryStageNameInEitherCase) {
    using enum render_stage_kind_t;
    // Several names may share a kind, for example six for image_operation, so a row is needed per
    // spelling and not per kind. Both "trace_rays" and "trace rays" are listed because folding
    // does not treat '_' and a space as equal.
    const struct {
        const char* name;
        render_stage_kind_t kind;
    } names[] = {
        {"compute", compute},
        {"advanced geometry", advanced_geometry},
        {"non-fragment", vertex},
        {"vertex", vertex},
        {"fragment", fragment},
        {"binning", binning},
        {"main", main},
        {"trace_rays", ray_tracing},
        {"trace rays", ray_tracing},
        {"acceleration structure copy to memory", acceleration_structure_copy},
        {"acceleration structure copy from memory", acceleration_structure_copy},
        {"copy buffer", buffer_operation},
        {"fill buffer", buffer_operation},
        {"copy query", buffer_operation},
        {"acceleration structure update", buffer_operation},
        {"clear image", image_operation},
        {"copy image", image_operation},
        {"blit image", image_operation},
        {"resolve image", image_operation},
        {"generate image", image_operation},
        {"generate mipmap", image_operation},
        {"acceleration structure 'fast build' build", acceleration_structure_fast_build},
        {"acceleration structure 'fast trace' build", acceleration_structure_fast_trace},
        {"neural", neural},
        {"neural graph", neural_graph},
        {"compute graph", compute_graph},
    };
    // Changing the case leaves spaces, quotes, '_' and '-' alone, so the entries with punctuation
    // still match in both forms.
    for (const auto& n : names) {
        EXPECT_EQ(classify_render_stage_name(lower(n.name)), n.kind) << n.name;
        EXPECT_EQ(classify_render_stage_name(upper(n.name)), n.kind) << n.name;
    }
}

}  // namespace
}  // namespace corlith::ds::perfetto
