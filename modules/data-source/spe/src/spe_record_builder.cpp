#include "data-source/spe/spe_record_builder.h"

#include <algorithm>
#include <utility>

#include "core/assertion.h"

namespace corlith::ds::spe {

void spe_record_builder_t::add_counter(std::uint8_t index, std::uint16_t value) {
    const bool inserted = record_.counters.insert(index, value);
    CORLITH_CHECK(inserted);
    has_content_ = true;
}

void spe_record_builder_t::close_record() {
    if (has_content_) {
        switch (context_source_) {
            case context_idr_source_t::none:
                record_.context_id.reset();
                break;
            case context_idr_source_t::EL1:
            case context_idr_source_t::EL2:
                record_.context_id = context_value_;
                break;
            default:
                has_content_ = false;
                CORLITH_FAIL("invlaid context_idr_source_t");
        }
        output_ = record_;
    }
    record_ = spe_record_t{};
    context_source_ = context_idr_source_t::none;
    context_value_ = 0;
    has_content_ = false;
}

}  // namespace corlith::ds::spe
