/*
 * Gathers the values of one record, copies them to output_ on close_record and empties the working
 * record for the next one.
 */
#include "data-source/spe/spe_record_builder.h"

#include <algorithm>
#include <utility>

#include "core/assertion.h"

namespace corlith::ds::spe {

void spe_record_builder_t::add_counter(std::uint8_t index, std::uint16_t value) {
    const bool inserted = record_.counters.insert(index, value);
    // A counter that the storage refuses trips this check before the record is marked as having
    // content.
    CORLITH_CHECK(inserted);
    has_content_ = true;
}

void spe_record_builder_t::close_record() {
    // Without content, output_ is left as it was, although the packet processor still reports the
    // end of a record.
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
    // Field by field: the counter storage only needs its size reset.
    record_.context_id.reset();
    // A field added to the record needs a reset here too, or its value carries over into the next
    // record.
    record_.counters.clear();
    record_.events = 0;
    record_.data_source = 0;
    record_.op_class = 0;
    record_.op_subclass = 0;
    record_.record_fields = 0;
    record_.pc = 0;
    record_.data_address = 0;
    record_.timestamp = 0;
    record_.address_fields = 0;
    context_source_ = context_idr_source_t::none;
    context_value_ = 0;
    has_content_ = false;
}

}  // namespace corlith::ds::spe
