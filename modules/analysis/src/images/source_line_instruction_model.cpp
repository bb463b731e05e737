/*
 * Builds source line entries, refusing line number 0, and looks up symbols by uid in a model, with
 * one lookup that fails on the unknown uid and one that answers it with null.
 */
#include "analysis/images/source_line_instruction_model.h"

#include <utility>

#include "core/assertion.h"

namespace corlith::analysis::images {

source_line_entry_t make_source_line_entry(std::vector<source_line_instruction_t>&& instructions,
                                           std::uint32_t line_no) {
    source_line_entry_t entry{std::move(instructions), line_no};
    // The caller's vector ends up empty on both paths, the failing one included.
    instructions.clear();
    if (!(line_no > 0)) {
        // Released before the failure leaves.
        std::vector<source_line_instruction_t>().swap(entry.instructions);
        CORLITH_CHECK(line_no > 0);
    }
    return entry;
}

const source_line_symbol_t& source_line_instruction_model_t::get_symbol(source_line_unique_symbol_uid_t uid) const {
    const auto it = global_symbol_map.find(uid);
    CORLITH_CHECK((it != global_symbol_map.end()) && (uid != source_line_unique_symbol_uid_t::unknown));
    return it->second;
}

// Null stands for the unknown uid alone: a uid absent from the map still fails the check in
// get_symbol.
const source_line_symbol_t* source_line_instruction_model_t::find_symbol(source_line_unique_symbol_uid_t uid) const {
    if (uid == source_line_unique_symbol_uid_t::unknown) {
        return nullptr;
    }
    return &get_symbol(uid);
}

}  // namespace corlith::analysis::images
