#include "ybrt/analysis/record_producer.h"

#include <utility>

#include "core/assertion.h"

namespace corlith::ybrt {

abstract_record_producer_t::~abstract_record_producer_t() {
    for (auto& consumer : consumers_) {
        consumer.reset();
    }
}

void abstract_record_producer_t::add_consumer(std::unique_ptr<record_consumer_t> consumer) {
    CORLITH_CHECK(consumer != nullptr);
    consumers_.push_back(std::move(consumer));
}

void abstract_record_producer_t::begin_core(std::uint32_t core, bool register_trace) {
    for (const auto& consumer : consumers_) {
        consumer->begin_core(core);
        consumer->set_register_trace(register_trace);
    }
}

void abstract_record_producer_t::end_of_trace(std::int64_t timestamp) {
    for (const auto& consumer : consumers_) {
        consumer->end_of_trace(timestamp);
    }
}

void abstract_record_producer_t::end_of_batch() {
    for (const auto& consumer : consumers_) {
        consumer->end_of_batch();
    }
}

std::uint64_t cycle_counting_record_producer_t::process_records(std::span<const ybrt_record_t> records) {
    for (const ybrt_record_t& record : records) {
        if (record_kind(record) == YBRT_REC_INSTRUCTION) {
            ++count_;
        }
        dispatch_record(static_cast<std::int64_t>(count_), record);
    }
    end_of_batch();
    return records.size();
}

void cycle_counting_record_producer_t::finish_records(std::span<const ybrt_record_t> records) {
    (void)process_records(records);
}

std::pair<std::uint64_t, std::uint64_t> cycle_counting_record_producer_t::time_range() const { return {0, count_}; }

void cycle_counting_record_producer_t::reset() { count_ = 0; }

}  // namespace corlith::ybrt
