#pragma once

// The graphics instrumentation stream of the Vantor GPU driver for one
// process ("VANTOR_GRAPHICS 1"). Its first byte tells the framing: 3 is a
// bare software-trace stream, 0 a stream of vipra packets, whose stream
// header, counter lookup tables, hardware counter samples, huge packets and
// timeline streams are dispatched here. Both passes use these classes with
// their own consumer.

#include <array>
#include <algorithm>
#include <concepts>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data-source/vipra/encapsulation/header.h"
#include "data-source/vipra/encapsulation/packet.h"
#include "data-source/vipra/encapsulation/packet_buffer.h"
#include "data-source/vipra/kolbe_processor.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/external/kolbe_activity_parser.h"
#include "jubrelformat/external/opencl/opencl_cam_generator.h"
#include "jubrelformat/external/opencl_cam_generator.h"
#include "jubrelformat/external/swtrace_processor.h"

namespace corlith::jubrelformat::external {

inline constexpr std::uint32_t vntr_protocol_warning_category = 6;
inline constexpr std::uint32_t vntr_severity_medium = 1;
inline constexpr std::uint32_t vntr_severity_high = 2;
inline constexpr const char* vntr_protocol_warning_title = "Protocol Error";
/// Counters of the capture whose names start with this are the stream's
/// hardware counters, by the rest of the name.
inline constexpr std::string_view vntr_counter_prefix = "ORVANE_Vantor-";

/// What the estates of one machine share: the capture's counters and the
/// machine's OpenCL model, made when a stream first needs it.
struct vntr_machine_t {
    std::vector<ds::vipra::kolbe_counter_t> counters;
    std::shared_ptr<opencl::opencl_cam_generator_t> opencl;

    std::shared_ptr<opencl::opencl_cam_generator_t> opencl_generator() {
        if (!opencl) {
            opencl = opencl::make_opencl_model();
        }
        return opencl;
    }
};

/// What a pass's consumer offers the stream's readers: job-slot activity,
/// hardware counter samples (raw key, kind static), the "GPU1" record of a
/// huge packet, untimed warnings, and the sink of the OpenCL jobs.
template <typename consumer_t>
concept vntr_uds_consumer =
    kolbe_activity_consumer<consumer_t> &&
    requires(consumer_t& consumer, std::uint64_t timestamp, std::uint32_t number, std::int64_t value,
             std::vector<std::uint8_t> bytes, std::string text) {
        consumer.on_gpu_counter(timestamp, number, number, value);
        consumer.on_gpu_image(timestamp, number, std::move(bytes));
        consumer.add_warning(text, text, number, number);
        { consumer.opencl_sink() } -> opencl::opencl_job_sink;
    };

/// A reader that drops every byte.
class dummy_protocol_t final : public external_protocol_processor_t {
public:
    void process_block(const std::uint8_t*, std::size_t) override {}
    void finish() override {}
};

/// The "GPU1" record of a huge packet: magic, the record's header size (24),
/// then the packet's fields and its body, all little-endian.
[[nodiscard]] inline std::vector<std::uint8_t> vntr_gpu1_record(const ds::vipra::encapsulation::huge_packet_t& packet) {
    std::vector<std::uint8_t> out{'G', 'P', 'U', '1'};
    out.reserve(32 + packet.body.size());
    const auto put = [&out](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    put(24, 4);
    put(packet.word_b_high, 2);
    put(packet.word_b_low, 2);
    put(packet.word_c_low, 4);
    put(packet.word_d, 4);
    put(packet.word_e, 4);
    put(packet.word_f, 4);
    put(packet.word_g, 4);
    out.insert(out.end(), packet.body.begin(), packet.body.end());
    return out;
}

/// The message of a rejected stream header.
[[nodiscard]] inline std::string vntr_tiebreak_message(std::uint32_t supported, std::uint32_t received) {
    return "Discarding Vantor Kolbe data, the highest supported compatibility tiebreak is " +
           std::to_string(supported) + " but received " + std::to_string(received) +
           ". To resolve, please upgrade to the latest version of Corlith.";
}

/// The checks of a stream header's compatibility word and its two version
/// words: the numbers of the warning when it is rejected.
struct vntr_header_verdict_t {
    bool accepted = false;
    std::uint32_t supported = 0;
    std::uint32_t received = 0;
    /// The compatibility word in its shifted form (accepted headers only).
    std::uint32_t compatibility = 0;
};

[[nodiscard]] inline vntr_header_verdict_t check_vntr_stream_header(std::uint32_t compatibility,
                                                                    std::uint32_t first_version,
                                                                    std::uint32_t second_version) {
    constexpr std::uint32_t unit = 0x400000;
    const auto version_ok = [](std::uint32_t word) { return word >= 0x00400000 && word <= 0x007FF3FF; };
    if (!(compatibility < 5 || (compatibility >= 0x01400000 && compatibility <= 0x017FF3FF))) {
        return {false, 5, compatibility, 0};
    }
    if (!version_ok(first_version)) {
        return {false, 1, first_version / unit, 0};
    }
    if (!version_ok(second_version)) {
        return {false, 1, second_version / unit, 0};
    }
    return {true, 0, 0, compatibility < 5 ? compatibility * unit : compatibility};
}

/// The reader of a vipra packet stream.
template <vntr_uds_consumer consumer_t>
class vntr_uds_encapsulated_protocol_t final : public external_protocol_processor_t,
                                               private ds::vipra::encapsulation::vipra_packet_consumer_t {
public:
    using swtrace_t = vntr_uds_swtrace_protocol_t<consumer_t>;
    using activity_parser_t = vntr_uds_kolbe_activity_parser_t<consumer_t>;

    vntr_uds_encapsulated_protocol_t(consumer_t& consumer, vntr_machine_t& machine,
                                     std::shared_ptr<ds::vipra::i_message_visitor_t> opencl)
        : consumer_(consumer), machine_(machine), opencl_(std::move(opencl)) {
        for (const ds::vipra::kolbe_counter_t& counter : machine_.counters) {
            if (counter.name.size() >= vntr_counter_prefix.size() && counter.name.starts_with(vntr_counter_prefix)) {
                counter_names_[counter.name.substr(vntr_counter_prefix.size())] = counter.key;
            }
        }
    }

    void process_block(const std::uint8_t* bytes, std::size_t size) override {
        ds::vipra::encapsulation::push(buffer_, bytes, size, *this);
    }

    void finish() override {
        for (auto& slot : slots_) {
            if (slot) {
                slot->finish();
            }
        }
    }

    [[nodiscard]] bool stopped() const noexcept { return buffer_.stopped; }
    /// The accepted compatibility word, in its shifted form.
    [[nodiscard]] std::uint32_t compatibility() const noexcept { return compatibility_; }
    [[nodiscard]] bool has_slot(std::size_t index) const noexcept { return slots_.at(index) != nullptr; }

private:
    struct binding_t {
        std::uint32_t key = 0;
        bool sampled = false;
    };

    std::uint8_t get_byte_order() override { return byte_order_; }

    bool consume_packet(const ds::vipra::encapsulation::header_t& header, const std::uint8_t* data,
                        std::size_t size) override {
        namespace enc = ds::vipra::encapsulation;
        if (header.get_reserved_identifier() != 0) {
            return stop_;
        }
        const enc::packet_family_t family = header.get_packet_family();
        if (header.length >= 0x02000000 && family != enc::packet_family_t::huge) {
            return stop_;
        }
        const bool first_stream = header.get_packet_class() == 0 && header.get_packet_type() == 0 &&
                                  header.stream_number == 0;
        switch (family) {
            case enc::packet_family_t::control:
                if (header.get_packet_id() == 0) {
                    stream_header(header, data, size);
                } else if (header.get_packet_id() == 2) {
                    lookup_table(header, data, size);
                }
                break;
            case enc::packet_family_t::huge:
                if (first_stream) {
                    if (auto packet = enc::decode_vipra_huge_packet(header, data, size)) {
                        consumer_.on_gpu_image(packet->word_a, process_id_, vntr_gpu1_record(*packet));
                    }
                }
                break;
            case enc::packet_family_t::hw_counter:
                if (first_stream) {
                    counter_samples(header, data, size);
                }
                break;
            case enc::packet_family_t::timeline:
                timeline(header, data, size);
                break;
            default:
                break;
        }
        return stop_;
    }

    void stream_header(const ds::vipra::encapsulation::header_t& header, const std::uint8_t* data, std::size_t size) {
        const auto packet = ds::vipra::encapsulation::decode_vipra_stream_header_packet(header, data, size);
        if (!packet) {
            return;
        }
        byte_order_ = packet->header.byte_order;
        process_id_ = packet->stream_word;
        const vntr_header_verdict_t verdict = check_vntr_stream_header(packet->word_3, packet->word_5, packet->word_6);
        if (!verdict.accepted) {
            stop_ = true;
            consumer_.add_warning(vntr_protocol_warning_title, vntr_tiebreak_message(verdict.supported, verdict.received),
                                  vntr_protocol_warning_category, vntr_severity_high);
            return;
        }
        compatibility_ = verdict.compatibility;
        first_version_ = packet->word_5;
        second_version_ = packet->word_6;
    }

    void lookup_table(const ds::vipra::encapsulation::header_t& header, const std::uint8_t* data, std::size_t size) {
        const auto table = ds::vipra::encapsulation::decode_vipra_control_packet_id2(header, data, size);
        for (const auto& [index, name] : table.names) {
            if (const auto known = counter_names_.find(name); known != counter_names_.end()) {
                bindings_[index] = binding_t{known->second, false};
            }
        }
    }

    void counter_samples(const ds::vipra::encapsulation::header_t& header, const std::uint8_t* data, std::size_t size) {
        const auto packet = ds::vipra::encapsulation::decode_vipra_hw_counter_packet(header, data, size);
        if (!packet) {
            return;
        }
        for (const auto& [index, value] : packet->values) {
            const auto bound = bindings_.find(index);
            if (bound == bindings_.end()) {
                continue;
            }
            std::int64_t reported = 0;
            if (bound->second.sampled) {
                reported = static_cast<std::int32_t>(value);
            } else {
                bound->second.sampled = true;
            }
            consumer_.on_gpu_counter(packet->timestamp, process_id_, bound->second.key, reported);
        }
    }

    void timeline(const ds::vipra::encapsulation::header_t& header, const std::uint8_t* data, std::size_t size) {
        const std::uint32_t packet_class = header.get_packet_class();
        const std::uint32_t stream = header.stream_number;
        if (packet_class >= 2 || header.get_packet_type() >= 3 || stream >= 2) {
            consumer_.add_warning(vntr_protocol_warning_title, "Discarding unrecognized Vantor Kolbe streams",
                                  vntr_protocol_warning_category, vntr_severity_high);
            return;
        }
        const std::size_t index = packet_class * 2 + stream;
        if (dropped_[index]) {
            return;
        }
        if (!slots_[index] && !open_slot(index)) {
            return;
        }
        slots_[index]->process_block(data, size);
    }

    /// Makes the reader of a timeline slot. A driver stream that starts after
    /// the activity parser stopped waiting for it cannot be merged: it is
    /// dropped with a warning, and the other streams go on.
    bool open_slot(std::size_t index) {
        if (!activity_parser_) {
            activity_parser_ = std::make_shared<activity_parser_t>(consumer_, process_id_, machine_.counters);
        }
        ds::vipra::kolbe_processor_t& processor = activity_parser_->processor();
        if (index == 0 || index == 1) {
            if (processor.gave_up()) {
                dropped_[index] = true;
                consumer_.add_warning(vntr_protocol_warning_title,
                                      index == 0 ? "Discarding late Vantor Kolbe cinstr stream"
                                                 : "Discarding late Vantor Kolbe kzeb stream",
                                      vntr_protocol_warning_category, vntr_severity_high);
                return false;
            }
            if (index == 0) {
                processor.mark_cinstr_stream();
            } else {
                processor.mark_kzeb_stream();
            }
        }
        slots_[index] = std::make_unique<swtrace_t>(consumer_, compatibility_ / 0x400000, activity_parser_, opencl_);
        machine_.opencl_generator()->dependency_mode = compatibility_ >= 0x00800000;
        return true;
    }

    consumer_t& consumer_;
    vntr_machine_t& machine_;
    std::shared_ptr<ds::vipra::i_message_visitor_t> opencl_;
    ds::vipra::encapsulation::packet_buffer_t buffer_;
    bool stop_ = false;
    std::uint32_t process_id_ = 0;
    std::uint32_t compatibility_ = 0;
    std::uint32_t first_version_ = 0;
    std::uint32_t second_version_ = 0;
    std::uint8_t byte_order_ = ds::vipra::encapsulation::little_endian;
    std::array<std::unique_ptr<swtrace_t>, 4> slots_{};
    std::array<bool, 4> dropped_{};
    std::shared_ptr<activity_parser_t> activity_parser_;
    std::unordered_map<std::string, std::uint32_t> counter_names_;
    std::unordered_map<std::uint32_t, binding_t> bindings_;
};

/// The estate of one "VANTOR_GRAPHICS 1" stream. It owns its consumer; the
/// machine (counters, OpenCL model) is shared with the machine's other
/// streams and must outlive the estate.
template <vntr_uds_consumer consumer_t>
class estate_vntr_uds_data_t final : public external_protocol_processor_t {
public:
    using sink_t = std::remove_reference_t<decltype(std::declval<consumer_t&>().opencl_sink())>;

    estate_vntr_uds_data_t(vntr_machine_t& machine, consumer_t consumer)
        : machine_(machine), consumer_(std::move(consumer)), generation_(consumer_.opencl_sink()) {}
    estate_vntr_uds_data_t(const estate_vntr_uds_data_t&) = delete;
    estate_vntr_uds_data_t& operator=(const estate_vntr_uds_data_t&) = delete;

    void process_block(const std::uint8_t* bytes, std::size_t size) override {
        if (!implementation_) {
            if (size == 0) {
                return;
            }
            const std::uint8_t first = bytes[0];
            if (first == 3) {
                implementation_ = std::make_unique<vntr_uds_swtrace_protocol_t<consumer_t>>(consumer_, 0, nullptr,
                                                                                            receiver());
            } else if (first == 0) {
                implementation_ =
                    std::make_unique<vntr_uds_encapsulated_protocol_t<consumer_t>>(consumer_, machine_, receiver());
            } else {
                implementation_ = std::make_unique<dummy_protocol_t>();
                consumer_.add_warning(vntr_protocol_warning_title,
                                      "The Vantor protocol version " + std::to_string(first) + " is not supported",
                                      vntr_protocol_warning_category, vntr_severity_medium);
            }
        }
        implementation_->process_block(bytes, size);
    }

    void finish() override {
        if (implementation_) {
            implementation_->finish();
        }
    }

    [[nodiscard]] consumer_t& consumer() noexcept { return consumer_; }
    [[nodiscard]] external_protocol_processor_t* implementation() noexcept { return implementation_.get(); }

private:
    std::shared_ptr<ds::vipra::i_message_visitor_t> receiver() {
        return std::make_shared<opencl::opencl_message_receiver_t>(machine_.opencl_generator(), generation_);
    }

    vntr_machine_t& machine_;
    consumer_t consumer_;
    opencl::opencl_job_generation_t<sink_t> generation_;
    std::unique_ptr<external_protocol_processor_t> implementation_;
};

/// The capture's counters as the stream's readers look them up.
template <typename counter_map_t>
[[nodiscard]] std::vector<ds::vipra::kolbe_counter_t> vntr_counters_of(const counter_map_t& counters) {
    std::vector<ds::vipra::kolbe_counter_t> out;
    for (const auto& [key, definition] : counters) {
        out.push_back({static_cast<std::uint32_t>(key), definition.record.common.counter_name});
    }
    // A fixed order, so that a later counter of the same name wins the same
    // way in every run.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
}

/// Pass one's consumer: every event widens the time range of the current
/// piece (GPU times are of the monotonic clock); warnings and track
/// definitions mark it descriptive.
template <opencl::time_range_consumer tracking_t>
class vntr_time_range_consumer_t {
public:
    explicit vntr_time_range_consumer_t(tracking_t& tracking) : tracking_(&tracking), sink_(tracking) {}
    vntr_time_range_consumer_t(const vntr_time_range_consumer_t& other)
        : tracking_(other.tracking_), sink_(*other.tracking_) {}
    vntr_time_range_consumer_t& operator=(const vntr_time_range_consumer_t&) = delete;

    void on_kolbe_activity(std::uint32_t, std::uint64_t timestamp, std::optional<ds::vipra::task_id_t>, std::uint32_t,
                           std::uint32_t) {
        at(timestamp);
    }
    void on_gpu_counter(std::uint64_t timestamp, std::uint32_t, std::uint32_t, std::int64_t) { at(timestamp); }
    void on_gpu_image(std::uint64_t timestamp, std::uint32_t, std::vector<std::uint8_t>) { at(timestamp); }
    void add_warning(const std::string&, const std::string&, std::uint32_t, std::uint32_t) {
        tracking_->mark_descriptive();
    }
    [[nodiscard]] opencl::opencl_timestamp_sink_t<tracking_t>& opencl_sink() noexcept { return sink_; }

private:
    void at(std::uint64_t timestamp) { tracking_->on_event(timestamp_tuple_t{clock_source_t::monotonic, timestamp}); }

    tracking_t* tracking_;
    opencl::opencl_timestamp_sink_t<tracking_t> sink_;
};

/// Where pass two's events of the stream go. Times are of the monotonic
/// clock; the task of every event is the stream's process.
struct vntr_event_output_t {
    std::function<void(std::uint32_t key, std::uint64_t timestamp, std::optional<ds::vipra::task_id_t> task,
                       std::uint32_t active, std::uint32_t value)>
        activity;
    std::function<void(std::uint64_t timestamp, std::uint32_t process, std::uint32_t key, std::int64_t value)> counter;
    std::function<void(std::uint64_t timestamp, std::uint32_t process, std::vector<std::uint8_t> record)> image;
    opencl::opencl_cam_output_t opencl;
};

/// Pass two's consumer over an output that outlives it.
class vntr_database_consumer_t {
public:
    explicit vntr_database_consumer_t(const vntr_event_output_t& output) : output_(&output), sink_(output.opencl) {}
    vntr_database_consumer_t(const vntr_database_consumer_t& other)
        : output_(other.output_), sink_(other.output_->opencl) {}
    vntr_database_consumer_t& operator=(const vntr_database_consumer_t&) = delete;

    void on_kolbe_activity(std::uint32_t key, std::uint64_t timestamp, std::optional<ds::vipra::task_id_t> task,
                           std::uint32_t active, std::uint32_t value) {
        output_->activity(key, timestamp, task, active, value);
    }
    void on_gpu_counter(std::uint64_t timestamp, std::uint32_t process, std::uint32_t key, std::int64_t value) {
        output_->counter(timestamp, process, key, value);
    }
    void on_gpu_image(std::uint64_t timestamp, std::uint32_t process, std::vector<std::uint8_t> record) {
        output_->image(timestamp, process, std::move(record));
    }
    void add_warning(std::string title, std::string text, std::uint32_t category, std::uint32_t severity) {
        output_->opencl.add_warning(std::move(title), std::move(text), category, severity);
    }
    [[nodiscard]] opencl::opencl_database_sink_t& opencl_sink() noexcept { return sink_; }

private:
    const vntr_event_output_t* output_;
    opencl::opencl_database_sink_t sink_;
};

/// Pass two's end of a machine's OpenCL data: generates what is pending and
/// defines the tracks of the used queues, then releases the machine's model.
inline void finalise_opencl_cam(vntr_machine_t& machine, const opencl::opencl_cam_output_t& output) {
    const std::shared_ptr<opencl::opencl_cam_generator_t> generator = std::exchange(machine.opencl, nullptr);
    if (!generator) {
        return;
    }
    opencl::opencl_database_sink_t sink(output);
    opencl::finalise_opencl_jobs(*generator, sink,
                                 [&](opencl::cam_track_uid_t parent, opencl::cam_track_uid_t uid, const std::string& name) {
                                     opencl::define_opencl_track(*generator, output, parent, uid, name);
                                 });
}

}  // namespace corlith::jubrelformat::external
