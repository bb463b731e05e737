#pragma once

// The pool that interns executable paths and reconciles the build ids reported
// for them.

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "analysis/db/executable_path.h"
#include "core/types/build_id.h"

namespace corlith::analysis {

/// Interns executable paths and the build ids reported for them. Each new
/// path gets the next id from 4; build ids that different sources report for
/// one path are reconciled: equal ones are kept once, a conflict turns the
/// path's build id invalid with one warning. Records never move or go away
/// while the storage lives. `RecordMap` maps ids to records: ordered for the
/// writer (it walks them by id), hashed for the read model.
template <typename RecordMap>
class executable_path_pool_storage {
public:
    using records_t = RecordMap;

    executable_path_pool_storage() = default;
    executable_path_pool_storage(const executable_path_pool_storage&) = delete;
    executable_path_pool_storage& operator=(const executable_path_pool_storage&) = delete;
    executable_path_pool_storage(executable_path_pool_storage&&) noexcept = default;
    executable_path_pool_storage& operator=(executable_path_pool_storage&&) noexcept = default;
    ~executable_path_pool_storage() = default;

    /// The record of `path`, made when the path is new. A build id without
    /// payload (empty or invalid) counts as none.
    const executable_path_t& add_executable_path(std::string path, const build_id_t& build_id);

    [[nodiscard]] const records_t& records() const noexcept { return records_; }
    [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
    /// The interned build ids, for callers that check sharing.
    [[nodiscard]] const std::set<build_id_t>& build_ids() const noexcept { return build_ids_; }

private:
    std::set<build_id_t> build_ids_;
    std::map<std::string, executable_path_id_t, std::less<>> path_ids_;
    records_t records_;
};

using ordered_executable_path_records_t = std::map<executable_path_id_t, executable_path_t>;
using hashed_executable_path_records_t = std::unordered_map<executable_path_id_t, executable_path_t>;

extern template class executable_path_pool_storage<ordered_executable_path_records_t>;
extern template class executable_path_pool_storage<hashed_executable_path_records_t>;

/// The record of `id` among `records`: null for the invalid id, the built-in
/// record for 0 to 3, else the stored one. An id that is neither raises
/// codec_exception_t code 11 "provided id was not recognized".
[[nodiscard]] const executable_path_t* find_executable_path_by_id(const ordered_executable_path_records_t& records,
                                                                  executable_path_id_t id);
[[nodiscard]] const executable_path_t* find_executable_path_by_id(const hashed_executable_path_records_t& records,
                                                                  executable_path_id_t id);

namespace db::write {

/// The pool a converter interns paths into while it writes a database.
using executable_path_pool_t = executable_path_pool_storage<ordered_executable_path_records_t>;

}  // namespace db::write

}  // namespace corlith::analysis
