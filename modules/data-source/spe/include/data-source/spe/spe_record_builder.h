#pragma once

// The SPE record under construction while its packets are interpreted.

#include <cstdint>
#include <optional>

#include "data-source/spe/spe_record.h"

namespace corlith::ds::spe {

/// The record under construction. Closing it moves the record into the
/// caller's output slot (when anything was stored) and starts empty again.
class spe_record_builder_t {
public:
    explicit spe_record_builder_t(std::optional<spe_record_t>& output) noexcept : output_(output) {}
    spe_record_builder_t(const spe_record_builder_t&) = delete;
    spe_record_builder_t& operator=(const spe_record_builder_t&) = delete;

    // The setters run for every packet; they are inline so that the packet
    // processor's dispatch compiles into plain stores.
    void set_events(std::uint64_t events) noexcept {
        record_.events = events;
        record_.record_fields |= spe_record_has_events;
        has_content_ = true;
    }
    void set_data_source(std::uint16_t data_source) noexcept {
        record_.data_source = data_source;
        record_.record_fields |= spe_record_has_data_source;
        has_content_ = true;
    }
    void set_op_type(std::uint8_t op_class, std::uint8_t op_subclass) noexcept {
        record_.op_class = op_class;
        record_.op_subclass = op_subclass;
        record_.record_fields |= spe_record_has_op_type;
        has_content_ = true;
    }
    /// A counter index the record already holds is an internal error.
    void add_counter(std::uint8_t index, std::uint16_t value);
    void set_pc(std::uint64_t pc) noexcept {
        record_.pc = pc;
        record_.address_fields |= spe_record_has_pc;
        has_content_ = true;
    }
    void set_data_address(std::uint64_t address) noexcept {
        record_.data_address = address;
        record_.address_fields |= spe_record_has_data_address;
        has_content_ = true;
    }
    void set_timestamp(std::uint64_t timestamp) noexcept {
        record_.timestamp = timestamp;
        record_.address_fields |= spe_record_has_timestamp;
        has_content_ = true;
    }
    /// An EL2 value always wins over EL1 values of the same record.
    void set_context(context_idr_source_t source, std::uint32_t value) noexcept {
        has_content_ = true;
        if (source == context_idr_source_t::EL1 && context_source_ == context_idr_source_t::EL2) {
            return;
        }
        context_source_ = source;
        context_value_ = value;
    }

    /// Ends the record: hands it to the output slot when anything was stored
    /// since the last close, then clears everything.
    void close_record();

    [[nodiscard]] bool has_content() const noexcept { return has_content_; }

private:
    std::optional<spe_record_t>& output_;
    spe_record_t record_;
    context_idr_source_t context_source_ = context_idr_source_t::none;
    std::uint32_t context_value_ = 0;
    bool has_content_ = false;
};

}  // namespace corlith::ds::spe
