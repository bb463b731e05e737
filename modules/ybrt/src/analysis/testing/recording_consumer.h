/*
 * Turns each overridden callback into one entry of a vector held through a shared pointer, so the
 * log can outlive the consumers that write to it. The overrides and the destructor go through one
 * private helper, which appends the consumer's name, a fixed operation text, a time and a number.
 * Of a record only its kind is kept, so two records of one kind at one time give equal entries.
 */
#pragma once

// A record consumer that notes every call it receives, in a log that several
// consumers may share (so that the order among them shows).

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ybrt/analysis/record_consumer.h"

namespace corlith::ybrt::testing {

struct call_t {
    std::string consumer;
    std::string operation;
    // Stays 0 for operations that carry no time, such as begin_core.
    std::int64_t time = 0;
    /// The record's kind, or the argument of a non-record operation.
    std::uint64_t value = 0;

    friend bool operator==(const call_t&, const call_t&) = default;
    // Lets a failed comparison print readable entries, for example a.begin_core(0, 3).
    friend std::ostream& operator<<(std::ostream& out, const call_t& call) {
        return out << call.consumer << "." << call.operation << "(" << call.time << ", " << call.value << ")";
    }
};

using call_log_t = std::vector<call_t>;

class recording_consumer_t final : public record_consumer_t {
public:
    recording_consumer_t(std::string name, std::shared_ptr<call_log_t> log)
        : name_(std::move(name)), log_(std::move(log)) {}
    // Destruction is an entry too, so a test can see when a consumer is released relative to its
    // other calls.
    ~recording_consumer_t() override { note("destroyed", 0, 0); }

    void on_registers(std::int64_t t, const ybrt_record_t& r) override { note("registers", t, record_kind(r)); }
    void on_timestamp(std::int64_t t, const ybrt_record_t& r) override { note("timestamp", t, record_kind(r)); }
    void on_kind_68(std::int64_t t, const ybrt_record_t& r) override { note("kind_68", t, record_kind(r)); }
    void on_kind_67(std::int64_t t, const ybrt_record_t& r) override { note("kind_67", t, record_kind(r)); }
    void on_context(std::int64_t t, const ybrt_record_t& r) override { note("context", t, record_kind(r)); }
    void on_kind_7(std::int64_t t, const ybrt_record_t& r) override { note("kind_7", t, record_kind(r)); }
    void on_event(std::int64_t t, const ybrt_record_t& r) override { note("event", t, record_kind(r)); }
    void on_instruction(std::int64_t t, const ybrt_record_t& r) override { note("instruction", t, record_kind(r)); }
    void end_of_batch() override { note("end_of_batch", 0, 0); }
    void end_of_trace(std::int64_t t) override { note("end_of_trace", t, 0); }
    void begin_core(std::uint32_t core) override { note("begin_core", 0, core); }
    void set_register_trace(bool on) override { note("set_register_trace", 0, on ? 1 : 0); }

private:
    // The log pointer is used unchecked, so a consumer must be built with a non-null log.
    void note(const char* operation, std::int64_t time, std::uint64_t value) {
        log_->push_back({name_, operation, time, value});
    }

    std::string name_;
    std::shared_ptr<call_log_t> log_;
};

}  // namespace corlith::ybrt::testing
