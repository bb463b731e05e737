/*
 * Defines the destructors of the report classes out of line, so the code that destroys their
 * members is generated here and not in each includer of the header.
 */
#include "analysis/report/generated_reports.h"

#include "core/assertion.h"

namespace corlith::analysis {

samples_data_t::~samples_data_t() = default;
samples_report_group_t::~samples_report_group_t() = default;
samples_report_t::~samples_report_t() = default;

const report::report_profile_metadata_t& samples_report_t::profile_metadata() const {
    const report::report_profile_metadata_t* contents = nullptr;
    CORLITH_CHECK(contents != nullptr);
    return *contents;
}
capture_report_t::~capture_report_t() = default;

}  // namespace corlith::analysis
