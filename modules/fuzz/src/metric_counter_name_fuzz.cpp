/*
 * Resolves the input bytes as a metric counter name and checks the answer against the CPU metric
 * table it should come from. The name is resolved a second time from a copy, to show that the
 * answer follows from the text and not from its address. Model, revision set, roots and definition
 * are then looked up again from the table and compared. A name that does not resolve is a normal
 * result.
 */
#include "fuzz/metric_counter_name_fuzz.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "analysis/metrics/metric_counter_name.h"

namespace corlith::fuzz {
namespace {

namespace metrics = analysis::metrics;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// The roots are compared by address, so both answers must point at the same storage, whereas the
// CPU id is compared by its text because each answer views its own copy of the name.
bool same_answer(const std::optional<metrics::metric_counter_info_t>& a,
                 const std::optional<metrics::metric_counter_info_t>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || (a->cpu_id == b->cpu_id && a->revision == b->revision && a->revision.second == b->revision.second &&
                  a->roots.data() == b->roots.data() && a->roots.size() == b->roots.size() &&
                  a->definition == b->definition && a->properties == b->properties);
}

/// Resolves and checks; the answer.
bool resolve_and_check(std::span<const std::uint8_t> data) {
    const std::string_view name(reinterpret_cast<const char*>(data.data()), data.size());
    const auto info = metrics::parse_metric_counter_name(name);
    const std::string copy(name);
    require(same_answer(info, metrics::parse_metric_counter_name(copy)), "a copy of the name resolves differently");
    if (!info) {
        return false;
    }
    const std::size_t marker = name.find("_metric_");
    require(marker != std::string_view::npos, "found without the marker");
    // The id must be a view of the input itself. For "abc_metric_x" the marker is at 3 and the id
    // is the first three characters.
    require(info->cpu_id.data() == name.data() && info->cpu_id.size() == marker,
            "cpu id is not the input before the first marker");
    const metrics::cpu_metric_table_t& table = metrics::cpu_metric_table();
    const metrics::cpu_model_entry_t* model = table.find_model(info->cpu_id);
    require(model != nullptr, "found for a model the table lacks");
    require(info->properties == model->properties, "properties of another model");
    const metrics::cpu_metric_set_t* set = metrics::cpu_metric_table_t::find_set(*model, info->revision);
    require(set != nullptr, "revision key of no set of the model");
    // A first part of -1 matches any revision and must be paired with 0: (-1, 0) passes, (-1, 2)
    // fails.
    require(info->revision.first != -1 || info->revision.second == 0, "any-revision key not in its stored form");
    require(info->roots.data() == set->roots.data() && info->roots.size() == set->roots.size(),
            "roots of another set");
    bool in_set = false;
    for (const auto& [metric, definition] : set->metrics) {
        in_set = in_set || definition == info->definition;
    }
    require(in_set, "definition not in the set that is handed out");
    require(info->definition->event_name != nullptr && info->definition->make_processor != nullptr,
            "definition without its functions");
    return true;
}

}  // namespace

input_outcome_t process_metric_counter_name_input(std::span<const std::uint8_t> data) {
    (void)resolve_and_check(data);
    // Resolved or not, the input counts as accepted; metric_counter_name_resolves gives the
    // distinction.
    return input_outcome_t::accepted;
}

bool metric_counter_name_resolves(std::span<const std::uint8_t> data) { return resolve_and_check(data); }

int fuzz_metric_counter_name(const std::uint8_t* data, std::size_t size) {
    (void)process_metric_counter_name_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
