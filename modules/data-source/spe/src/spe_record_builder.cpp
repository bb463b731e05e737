#include "data-source/spe/spe_record_builder.h"

#include <algorithm>
#include <utility>

#include "core/assertion.h"

namespace corlith::ds::spe {

void spe_record_builder_t::set_events(std::uint64_t events) noexcept {
    record_.events = events;
    record_.record_fields |= spe_record_has_events;
    has_content_ = true;
}

void spe_record_builder_t::set_data_source(std::uint16_t data_source) noexcept {
    record_.data_source = data_source;
    record_.record_fields |= spe_record_has_data_source;
    has_content_ = true;
}

void spe_record_builder_t::set_op_type(std::uint8_t op_class, std::uint8_t op_subclass) noexcept {
    record_.op_class = op_class;
    record_.op_subclass = op_subclass;
    record_.record_fields |= spe_record_has_op_type;
    has_content_ = true;
}

void spe_record_builder_t::add_counter(std::uint8_t index, std::uint16_t value) {
    const bool inserted = record_.counters.insert(index, value);
    CORLITH_CHECK(inserted);
    has_content_ = true;
}

void spe_record_builder_t::set_pc(std::uint64_t pc) noexcept {
    record_.pc = pc;
    record_.address_fields |= spe_record_has_pc;
    has_content_ = true;
}

void spe_record_builder_t::set_data_address(std::uint64_t address) noexcept {
    record_.data_address = address;
    record_.address_fields |= spe_record_has_data_address;
    has_content_ = true;
}

void spe_record_builder_t::set_timestamp(std::uint64_t timestamp) noexcept {
    record_.timestamp = timestamp;
    record_.address_fields |= spe_record_has_timestamp;
    has_content_ = true;
}

void spe_record_builder_t::set_context(context_idr_source_t source, std::uint32_t value) noexcept {
    has_content_ = true;
    if (source == context_idr_source_t::EL1 && context_source_ == context_idr_source_t::EL2) {
        return;
    }
    context_source_ = source;
    context_value_ = value;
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
