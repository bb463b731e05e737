/*
 * Interns executable paths and their build ids, giving each new path the next id and returning the
 * existing record for a known one. When a path comes back with a build id, the stored one is
 * filled in, kept, replaced by an equivalent form or marked invalid for good. Records refer to
 * build ids by pointer into the pool's own set, or to one shared invalid value. Lookup by id
 * answers built-in ids first and throws for an id that is neither built in nor stored.
 */
#include "analysis/db/executable_path_pool_storage.h"

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"

namespace corlith::analysis {

namespace {

// The static gives the invalid marker a fixed address for the life of the program, so records can
// point at it without it entering the pool's set.
const build_id_t& shared_invalid_build_id() {
    static const build_id_t invalid = build_id_t::make_invalid();
    return invalid;
}

/// Gives the record's build id `current` what `incoming` (an interned build
/// id, or null) says about the same path.
void reconcile_build_id(const executable_path_t& record, const build_id_t*& current, const build_id_t* incoming) {
    if (current == nullptr) {
        current = incoming;
        return;
    }
    // Must precede the `empty()` test: an invalid build id also counts as empty, so in the other
    // order the next report would overwrite the mark.
    if (current->is_invalid() || incoming == nullptr) {
        return;
    }
    if (current->empty()) {
        current = incoming;
        return;
    }
    if (current->equals_filtered(*incoming)) {
        // Both name the same build, one perhaps wrapped in a note header; a stored note form gives
        // way to the incoming one, and a bare form stays.
        if (current->has_note_header()) {
            current = incoming;
        }
        return;
    }
    CORLITH_LOG(warn) << "Two different build-id values were received for " << record.path << ": "
                      << print_build_id(*current) << " vs " << print_build_id(*incoming) << ", marking invalid";
    current = &shared_invalid_build_id();
}

template <typename Records>
const executable_path_t* find_in(const Records& records, executable_path_id_t id) {
    // Built-in ids are never looked up in `records`; the result may be null, as it is for the
    // invalid id.
    if (is_builtin_executable_path_id(id)) {
        return builtin_executable_path(id);
    }
    const auto found = records.find(id);
    if (found == records.end()) {
        throw codec_exception_t(codec_error_code_t::invalid_executable_path, "provided id was not recognized");
    }
    return &found->second;
}

}  // namespace

template <typename RecordMap>
const executable_path_t& executable_path_pool_storage<RecordMap>::add_executable_path(std::string path,
                                                                                    const build_id_t& build_id) {
    // Has to be computed before `path` is moved into the map below.
    const std::uint64_t name_offset = executable_name_offset(path);
    const build_id_t* interned = nullptr;
    if (!build_id.empty()) {
        interned = &*build_ids_.insert(build_id).first;
    }
    // Ids run without gaps from `first_interned`: with that at 4 and two records stored, the
    // candidate is 6. A known path leaves the record count alone and so uses up no id.
    const auto candidate = static_cast<executable_path_id_t>(static_cast<std::int64_t>(records_.size()) +
                                                             static_cast<std::int64_t>(executable_path_id_t::first_interned));
    const auto [entry, inserted] = path_ids_.try_emplace(std::move(path), candidate);
    if (inserted) {
        const executable_path_id_t idval = entry->second;
        CORLITH_CHECK(idval != executable_path_id_t::invalid);
        // Reads the path back from the map key, since `path` has been moved from by now.
        const auto [record, ep_inserted] =
            records_.try_emplace(idval, executable_path_t{entry->first, interned, idval, name_offset});
        CORLITH_CHECK(ep_inserted);
        return record->second;
    }
    executable_path_t& record = records_.at(entry->second);
    reconcile_build_id(record, record.build_id, interned);
    return record;
}

// The member template is defined in this source file, so other sources can link against these two
// record containers and no others unless a line is added here.
template class executable_path_pool_storage<ordered_executable_path_records_t>;
template class executable_path_pool_storage<hashed_executable_path_records_t>;

const executable_path_t* find_executable_path_by_id(const ordered_executable_path_records_t& records,
                                                    executable_path_id_t id) {
    return find_in(records, id);
}

const executable_path_t* find_executable_path_by_id(const hashed_executable_path_records_t& records,
                                                    executable_path_id_t id) {
    return find_in(records, id);
}

}  // namespace corlith::analysis
