#include "jubrelformat/external/estate_vntr_uds_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corlith::jubrelformat::external {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

// Little-endian writers of the vipra packet layouts.
void put(bytes_t& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

bytes_t packet(std::uint32_t family, std::uint32_t id, const bytes_t& data, std::uint8_t stream = 0,
               std::uint8_t reserved = 0) {
    bytes_t out;
    put(out, (family << 26) | (id << 16) | (std::uint32_t{reserved} << 8) | stream, 4);
    put(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

/// A stream header with the process id and words 3, 5 and 6.
bytes_t stream_header(std::uint32_t compatibility, std::uint32_t first = 0x400000, std::uint32_t second = 0x400000,
                      std::uint32_t process = 77) {
    bytes_t d;
    put(d, 0x766E7472, 4);
    put(d, 0, 4);
    put(d, process, 4);
    const std::uint32_t texts = 56;
    for (const std::uint32_t offset : {texts, texts, texts, 44u, texts, 48u, 52u, 0u}) {
        put(d, offset, 4);
    }
    put(d, compatibility, 4);
    put(d, first, 4);
    put(d, second, 4);
    put(d, 0, 4);
    return packet(0, 0, d);
}

bytes_t lookup_table(const std::vector<std::pair<std::uint16_t, std::string>>& entries) {
    bytes_t d;
    for (const auto& [index, name] : entries) {
        put(d, index, 2);
        put(d, name.size() + 1, 4);
        d.insert(d.end(), name.begin(), name.end());
        d.push_back(0);
    }
    return packet(0, 2, d);
}

bytes_t hw_counters(std::uint64_t timestamp, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& samples) {
    bytes_t d;
    put(d, timestamp, 8);
    for (const auto& [index, value] : samples) {
        put(d, index, 2);
        put(d, value, 4);
    }
    return packet(3, 0, d);
}

bytes_t cat(std::initializer_list<bytes_t> parts) {
    bytes_t out;
    for (const bytes_t& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

/// Pass two's consumer over an output that records every event as text.
struct recorder_t {
    std::vector<std::string> events;
    std::vector<std::string> warnings;
    std::vector<bytes_t> images;
    vntr_event_output_t output;

    recorder_t() {
        output.activity = [this](std::uint32_t key, std::uint64_t t, std::optional<ds::vipra::task_id_t>,
                                 std::uint32_t active, std::uint32_t) {
            events.push_back("activity " + std::to_string(key) + " " + std::to_string(t) + " " +
                             std::to_string(active));
        };
        output.counter = [this](std::uint64_t t, std::uint32_t process, std::uint32_t key, std::int64_t value) {
            events.push_back("counter " + std::to_string(t) + " " + std::to_string(process) + " " +
                             std::to_string(key) + " " + std::to_string(value));
        };
        output.image = [this](std::uint64_t t, std::uint32_t process, bytes_t record) {
            events.push_back("image " + std::to_string(t) + " " + std::to_string(process));
            images.push_back(std::move(record));
        };
        output.opencl.define_view = [this](const std::string& name) { events.push_back("view " + name); };
        output.opencl.define_track = [this](opencl::cam_track_uid_t, opencl::cam_track_uid_t, const std::string& n) {
            events.push_back("track " + n);
        };
        output.opencl.enqueue_job = [this](opencl::opencl_cam_job_t&& job) {
            events.push_back("job " + job.name + " " + std::to_string(job.start) + " " + std::to_string(job.duration));
        };
        output.opencl.add_warning = [this](std::string title, std::string text, std::uint32_t category,
                                           std::uint32_t severity) {
            warnings.push_back(title + " | " + text + " | " + std::to_string(category) + "/" +
                               std::to_string(severity));
        };
    }
};

using estate_t = estate_vntr_uds_data_t<vntr_database_consumer_t>;
using encapsulated_t = vntr_uds_encapsulated_protocol_t<vntr_database_consumer_t>;

constexpr std::uint32_t foo_key = 11;
constexpr std::uint32_t bar_key = 12;

class VntrEstate : public ::testing::Test {
protected:
    recorder_t out;
    vntr_machine_t machine{{{foo_key, "ORVANE_Vantor-Foo"}, {bar_key, "ORVANE_Vantor-Bar"}, {13, "Other-Foo"}}, {}};
    estate_t estate{machine, vntr_database_consumer_t(out.output)};

    /// Feeds `bytes` in blocks of `block` bytes, then ends the stream.
    void feed(const bytes_t& bytes, std::size_t block = 0) {
        if (block == 0) {
            block = bytes.size();
        }
        for (std::size_t at = 0; at < bytes.size(); at += block) {
            estate.process_block(bytes.data() + at, std::min(block, bytes.size() - at));
        }
    }
    encapsulated_t* encapsulated() { return dynamic_cast<encapsulated_t*>(estate.implementation()); }
};

TEST_F(VntrEstate, the_first_non_empty_block_chooses_the_reader) {
    estate.process_block(nullptr, 0);
    EXPECT_EQ(estate.implementation(), nullptr);
    feed(stream_header(0));
    EXPECT_NE(encapsulated(), nullptr);

    recorder_t other;
    vntr_machine_t m;
    estate_t swtrace(m, vntr_database_consumer_t(other.output));
    const bytes_t preamble{3, 8};
    swtrace.process_block(preamble.data(), preamble.size());
    EXPECT_NE(dynamic_cast<vntr_uds_swtrace_protocol_t<vntr_database_consumer_t>*>(swtrace.implementation()), nullptr);
    EXPECT_TRUE(other.warnings.empty());
}

TEST_F(VntrEstate, an_unknown_first_byte_warns_once_and_drops_the_stream) {
    bytes_t stream{7};
    const bytes_t rest = cat({lookup_table({{1, "Foo"}}), hw_counters(5, {{1, 9}})});
    stream.insert(stream.end(), rest.begin(), rest.end());
    feed(stream, 3);
    estate.finish();
    EXPECT_THAT(out.warnings, ElementsAre("Protocol Error | The Vantor protocol version 7 is not supported | 6/1"));
    EXPECT_TRUE(out.events.empty());
}

TEST_F(VntrEstate, stream_headers_are_checked) {
    struct case_t {
        std::uint32_t compatibility;
        std::uint32_t first;
        std::uint32_t second;
        std::optional<std::uint32_t> kept;  // empty: rejected
        std::string numbers;
    };
    const std::vector<case_t> cases{
        {0, 0x400000, 0x400000, 0, ""},
        {4, 0x400000, 0x400000, 0x01000000, ""},
        {0x01400000, 0x400000, 0x400000, 0x01400000, ""},
        {5u << 22, 0x400000, 0x400000, 5u << 22, ""},
        {5, 0x400000, 0x400000, std::nullopt, "5 but received 5"},
        {0x017FF400, 0x400000, 0x400000, std::nullopt, "5 but received 25162752"},
        {0, 0x00800000, 0x400000, std::nullopt, "1 but received 2"},
        {0, 0x7FF3FF, 0x7FF3FF, 0, ""},
        {0, 0x7FF400, 0x400000, std::nullopt, "1 but received 1"},
        {0, 0x400000, 0x7FF400, std::nullopt, "1 but received 1"},
        {0, 0x3FFFFF, 0x400000, std::nullopt, "1 but received 0"},
    };
    for (const case_t& c : cases) {
        recorder_t r;
        vntr_machine_t m{{{foo_key, "ORVANE_Vantor-Foo"}}, {}};
        estate_t e(m, vntr_database_consumer_t(r.output));
        const bytes_t stream = cat({stream_header(c.compatibility, c.first, c.second), lookup_table({{1, "Foo"}}),
                                    hw_counters(5, {{1, 9}})});
        e.process_block(stream.data(), stream.size());
        const auto* protocol = dynamic_cast<encapsulated_t*>(e.implementation());
        ASSERT_NE(protocol, nullptr);
        if (c.kept) {
            EXPECT_TRUE(r.warnings.empty()) << c.compatibility;
            EXPECT_EQ(protocol->compatibility(), *c.kept);
            EXPECT_FALSE(protocol->stopped());
            EXPECT_THAT(r.events, ElementsAre("counter 5 77 11 0"));
        } else {
            EXPECT_THAT(r.warnings, ElementsAre("Protocol Error | Discarding Vantor Kolbe data, the highest supported "
                                                "compatibility tiebreak is " +
                                                c.numbers +
                                                ". To resolve, please upgrade to the latest version of Corlith. | 6/2"))
                << c.compatibility << " " << c.first << " " << c.second;
            // Nothing after a rejected header is visited.
            EXPECT_TRUE(protocol->stopped());
            EXPECT_TRUE(r.events.empty());
        }
    }
}

TEST_F(VntrEstate, hardware_counters_report_zero_first_and_rebind_from_zero) {
    feed(cat({stream_header(0), lookup_table({{1, "Foo"}, {2, "Nope"}}), hw_counters(100, {{1, 40}, {2, 3}}),
              hw_counters(200, {{1, 41}}),
              // An unknown name leaves index 1 bound to Foo.
              lookup_table({{1, "Unknown"}}), hw_counters(300, {{1, 42}}),
              // A new binding starts again at 0.
              lookup_table({{1, "Bar"}}), hw_counters(400, {{1, 43}}), hw_counters(500, {{1, 44}})}),
         5);
    EXPECT_THAT(out.events, ElementsAre("counter 100 77 11 0", "counter 200 77 11 41", "counter 300 77 11 42",
                                        "counter 400 77 12 0", "counter 500 77 12 44"));
}

TEST_F(VntrEstate, packets_of_other_streams_and_reserved_bits_are_ignored) {
    bytes_t other_stream = hw_counters(200, {{1, 5}});
    other_stream[0] = 1;  // stream number 1
    bytes_t reserved = hw_counters(300, {{1, 6}});
    reserved[1] = 1;  // reserved identifier byte
    bytes_t long_length = hw_counters(400, {{1, 7}});
    long_length[7] |= 0x02;  // length bit 25 of a non-huge packet: announces an impossible length
    feed(cat({stream_header(0), lookup_table({{1, "Foo"}}), hw_counters(100, {{1, 4}}), other_stream, reserved}));
    EXPECT_THAT(out.events, ElementsAre("counter 100 77 11 0"));
}

TEST_F(VntrEstate, a_huge_packet_becomes_the_gpu1_record) {
    bytes_t d;
    put(d, 0x123456789, 8);
    put(d, 0xAAAABBBB, 4);
    put(d, 0xFFFFFF42, 4);
    put(d, 0x11, 4);
    put(d, 0x22, 4);
    put(d, 0x33, 4);
    put(d, 0x44, 4);
    d.insert(d.end(), {9, 8, 7});
    feed(cat({stream_header(0), packet(2, 0, d)}), 7);
    ASSERT_THAT(out.events, ElementsAre("image 4886718345 77"));
    bytes_t expected{'G', 'P', 'U', '1'};
    put(expected, 24, 4);
    put(expected, 0xAAAA, 2);
    put(expected, 0xBBBB, 2);
    put(expected, 0x42, 4);
    for (const std::uint32_t w : {0x11u, 0x22u, 0x33u, 0x44u}) {
        put(expected, w, 4);
    }
    expected.insert(expected.end(), {9, 8, 7});
    EXPECT_EQ(out.images[0], expected);
}

TEST_F(VntrEstate, unrecognised_timeline_streams_warn_and_are_not_decoded) {
    feed(cat({stream_header(0), packet(1, 2 * 8, {1, 2, 3}), packet(1, 0, {3, 8, 4}, 2), packet(1, 3, {1})}));
    EXPECT_EQ(out.warnings.size(), 3u);
    for (const std::string& w : out.warnings) {
        EXPECT_EQ(w, "Protocol Error | Discarding unrecognized Vantor Kolbe streams | 6/2");
    }
    EXPECT_FALSE(encapsulated()->has_slot(0));
}

// A software-trace stream (preamble, directory, messages) as the driver
// writes it into timeline packets: 8-byte pointers, 4-byte thread ids.
class swtrace_writer_t {
public:
    swtrace_writer_t() { bytes = {4, 8, 4}; }
    swtrace_writer_t& u32(std::uint32_t v) { return put_n(v, 4); }
    swtrace_writer_t& u64(std::uint64_t v) { return put_n(v, 8); }
    swtrace_writer_t& text(const std::string& t) {
        u32(static_cast<std::uint32_t>(t.size() + 1));
        bytes.insert(bytes.end(), t.begin(), t.end());
        bytes.push_back(0);
        return *this;
    }
    swtrace_writer_t& entry(std::uint32_t id, const std::string& name, const std::string& types,
                            const std::string& names) {
        return u32(id).text(name).text(name).text(types).text(names);
    }
    /// A message with a timestamp, a thread and pointer arguments.
    swtrace_writer_t& message(std::uint32_t id, std::uint64_t t, std::initializer_list<std::uint64_t> args) {
        u32(id).u64(t).u32(9);
        for (const std::uint64_t a : args) {
            u64(a);
        }
        return *this;
    }
    bytes_t bytes;

private:
    swtrace_writer_t& put_n(std::uint64_t v, int width) {
        put(bytes, v, width);
        return *this;
    }
};

/// One OpenCL command with exact times and one with approximate ones.
bytes_t opencl_commands() {
    swtrace_writer_t w;
    w.u32(8)
        .entry(0, "CINSTR_TL_NEW_COMMAND", "@tp", "command")
        .entry(1, "CINSTR_TL_RET_COMMAND_QUEUE", "@tpp", "command,queue")
        .entry(2, "CINSTR_TL_NEW_CLOSURE", "@tp", "closure")
        .entry(3, "CINSTR_TL_RET_COMMAND_CLOSURE", "@tpp", "command,closure")
        .entry(4, "CINSTR_TL_RET_CLOSURE_KERNEL", "@tpp", "closure,kernel")
        .entry(5, "CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", "@tpLL", "closure,timestamp_start,timestamp_end")
        .entry(6, "CINSTR_TL_DEL_COMMAND", "@tp", "command")
        .entry(7, "CINSTR_TL_RET_CLOSURE_ATOM", "@tpp", "closure,atom");
    w.message(0, 1000, {0x10}).message(1, 1001, {0x10, 0x40}).message(2, 1002, {0x50});
    w.message(3, 1003, {0x10, 0x50}).message(4, 1004, {0x50, 0x70});
    w.message(5, 1005, {0x50, 2000, 2500}).message(6, 3000, {0x10});
    // The second command only has the closure's start: its jobs wait.
    w.message(0, 3100, {0x11}).message(1, 3101, {0x11, 0x40}).message(2, 3102, {0x51});
    w.message(3, 3103, {0x11, 0x51}).message(4, 3104, {0x51, 0x70});
    w.message(7, 3200, {0x51, 1}).message(6, 3300, {0x11});
    return w.bytes;
}

TEST_F(VntrEstate, opencl_commands_of_a_timeline_stream_become_jobs) {
    const bytes_t trace = opencl_commands();
    bytes_t stream = stream_header(0);
    // The trace split over three timeline packets of the cinstr stream.
    const std::size_t third = trace.size() / 3;
    for (std::size_t at = 0; at < trace.size(); at += third) {
        const bytes_t piece(trace.begin() + static_cast<std::ptrdiff_t>(at),
                            trace.begin() + static_cast<std::ptrdiff_t>(std::min(at + third, trace.size())));
        const bytes_t p = packet(1, 0, piece);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    feed(stream, 11);
    estate.finish();
    EXPECT_TRUE(encapsulated()->has_slot(0));
    EXPECT_THAT(out.events, ElementsAre("view OpenCL", "track Host", "track Thread 9", "job Unknown 1004 0",
                                        "job Unknown 2000 500"));
    ASSERT_TRUE(machine.opencl);
    EXPECT_EQ(machine.opencl->deferred_deletions.size(), 1u);
    // The end of the machine's streams: the waiting command and the tracks.
    finalise_opencl_cam(machine, out.output.opencl);
    EXPECT_FALSE(machine.opencl);
    EXPECT_THAT(out.events, ElementsAre("view OpenCL", "track Host", "track Thread 9", "job Unknown 1004 0",
                                        "job Unknown 2000 500", "job Unknown 3104 0", "job Unknown 3200 100",
                                        "track Unknown Context", "track Unknown Device", "track Queue 0",
                                        "track Execution", "track Sync", "track Memory"));
    EXPECT_THAT(out.warnings, ElementsAre("OpenCL Timestamps | " + std::string(opencl::opencl_timing_warning_text) +
                                          " | 15/0"));
}

TEST_F(VntrEstate, a_late_driver_stream_is_dropped_with_one_warning_and_the_others_go_on) {
    // The kernel-driver stream alone: after 17 held events the activity
    // parser gives up waiting for the user-space stream. Kernel-driver
    // messages need compatibility 2 or more.
    swtrace_writer_t kzeb;
    kzeb.u32(1).entry(0, "KZEB_TL_NEW_ATOM", "@pI", "atom,atom_nr");
    for (std::uint32_t i = 0; i < 18; ++i) {
        kzeb.u32(0).u64(100 + i).u64(0x900 + i).u32(i);
    }
    feed(cat({stream_header(2), packet(1, 0, kzeb.bytes, 1), packet(1, 0, opencl_commands(), 0),
              packet(1, 0, {1, 2, 3}, 0), lookup_table({{1, "Foo"}}), hw_counters(100, {{1, 4}})}));
    estate.finish();
    EXPECT_THAT(out.warnings,
                ElementsAre("Protocol Error | Discarding late Vantor Kolbe cinstr stream | 6/2"));
    EXPECT_FALSE(encapsulated()->has_slot(0));
    EXPECT_TRUE(encapsulated()->has_slot(1));
    EXPECT_THAT(out.events, ElementsAre("counter 100 77 11 0"));
}

TEST(VntrStop, after_a_rejected_header_nothing_is_visited_but_the_end_reaches_the_readers) {
    recorder_t out;
    vntr_machine_t machine{{{33, "ORVANE_Vantor-Kolbe_opencl"}, {foo_key, "ORVANE_Vantor-Foo"}}, {}};
    estate_t estate(machine, vntr_database_consumer_t(out.output));
    // A job starting on job slot 2, held while the user-space stream has not
    // been seen.
    swtrace_writer_t kzeb;
    kzeb.u32(3)
        .entry(0, "KZEB_TL_NEW_LPU", "@ppI", "lpu_fn,lpu,lpu_nr")
        .entry(1, "KZEB_TL_NEW_ATOM", "@pI", "atom,atom_nr")
        .entry(2, "KZEB_TL_RET_ATOM_LPU", "@pps", "atom,lpu,attrib_match_list");
    kzeb.u32(0).u64(1).u64(0).u64(100).u32(2);
    kzeb.u32(1).u64(2).u64(900).u32(9);
    kzeb.u32(2).u64(10).u64(900).u64(100).text("");
    const bytes_t stream = cat({stream_header(2), packet(1, 0, kzeb.bytes, 1), lookup_table({{1, "Foo"}}),
                                stream_header(5), hw_counters(100, {{1, 4}})});
    estate.process_block(stream.data(), stream.size());
    EXPECT_TRUE(out.events.empty());
    estate.finish();
    EXPECT_THAT(out.events, ElementsAre("activity 33 10 1"));
    EXPECT_EQ(out.warnings.size(), 1u);
}

TEST(VntrPassOne, the_same_stream_only_widens_the_time_range) {
    struct range_t {
        std::vector<std::uint64_t> times;
        int descriptive = 0;
        void on_event(const timestamp_tuple_t& t) { times.push_back(t.timestamp); }
        void mark_descriptive() { ++descriptive; }
    } range;
    vntr_machine_t machine{{{foo_key, "ORVANE_Vantor-Foo"}}, {}};
    using consumer_t = vntr_time_range_consumer_t<range_t>;
    estate_vntr_uds_data_t<consumer_t> estate(machine, consumer_t(range));
    const bytes_t stream = cat({stream_header(0), lookup_table({{1, "Foo"}}), hw_counters(100, {{1, 4}}),
                                packet(1, 0, opencl_commands()), packet(1, 5 * 8, {})});
    estate.process_block(stream.data(), stream.size());
    estate.finish();
    EXPECT_THAT(range.times, ElementsAre(100u, 1004u, 2000u));
    EXPECT_EQ(range.descriptive, 2);  // the thread track and the unrecognised stream
}

}  // namespace
}  // namespace corlith::jubrelformat::external
