#pragma once

// Reading back what the samples report pass wrote: the profile records of
// the samples report directory as the raw profile metadata reader takes them.

#include <cstdint>

#include "analysis/report/raw_profile_metadata.h"
#include "analysis/report_db/report_database.h"

namespace corlith::analysis::profile::test {

/// The profile records (keyed items) of the samples report's directory.
[[nodiscard]] inline report::profile_metadata_token_list_t profile_token_list(
    const report_db::report_db_reader_t& reader) {
    const auto id = reader.find_top_directory(report_db::report_root_type_key_t::samples);
    report::profile_metadata_token_list_t list{reader.data(), {}};
    if (!id) {
        return list;
    }
    for (const auto& item : reader.items(*id)) {
        list.tokens.push_back({static_cast<std::int64_t>(item.value), item.chunk.offset, item.chunk.size});
    }
    return list;
}

}  // namespace corlith::analysis::profile::test
