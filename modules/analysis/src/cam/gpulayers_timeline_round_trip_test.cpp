// The GPU-layers timeline records as capture conversion writes them, read
// back by the analysis: every kind, with and without its optional members,
// gives back the fields it was written with.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/cam/gpulayers_timeline_records.h"
#include "analysis/cam/readers.h"
#include "jubrelformat/db/gpulayers_timeline_event_streams.h"

namespace corlith::analysis::cam {
namespace {

namespace p2 = ::corlith::jubrelformat::pass_two;
namespace jdb = ::corlith::jubrelformat::db;

// All bits set, the same pattern as -1 in a signed type. It tests the edge where unsigned fields
// pass through signed packing.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t max_u32 = std::numeric_limits<std::uint32_t>::max();

/// Keeps what the stream set writes: indexed records with their index
/// entries, and tagged records.
struct kept_stream_t {
    // Holds its own copy of the payload, since the span given to write_record does not own the
    // bytes it refers to.
    struct record_t {
        std::int64_t timestamp;
        std::uint64_t sequence;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<record_t> records;
    // The tag is kept next to the bytes because the metadata decoder takes the two as separate
    // arguments.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> tagged;
    bool closed = false;

    // The prefix is not kept: the tests decode the payload alone, which starts with the kind byte.
    // Returning 0 in both write functions means a write to this stream never reports anything
    // else.
    int write_record(std::int64_t timestamp, std::uint64_t sequence, std::span<const std::uint8_t> /*prefix*/,
                     std::span<const std::uint8_t> payload) {
        records.push_back({timestamp, sequence, {payload.begin(), payload.end()}});
        return 0;
    }
    int write_tagged_record(std::uint64_t tag, std::span<const std::uint8_t> bytes) {
        tagged.emplace_back(tag, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return 0;
    }
    void close() { closed = true; }
};

/// A database root that records which directory and stream were opened.
struct kept_root_t {
    using stream_type = kept_stream_t;
    using root_key_type = std::uint64_t;

    // Holds a plain pointer to the root, so a directory must not be used after its root is gone.
    struct directory_t {
        kept_root_t* root;
        std::uint64_t key;
        std::shared_ptr<kept_stream_t> open_stream(std::uint64_t id) {
            auto stream = std::make_shared<kept_stream_t>();
            // The map shares ownership of the stream with whoever opened it. Opening the same
            // directory and id again replaces the entry with a new, empty stream.
            root->opened[{key, id}] = stream;
            return stream;
        }
    };
    directory_t add_directory(std::uint64_t key) { return {this, key}; }

    // Keyed by directory first and stream id second, the order in which the directory test spells
    // its pair.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<kept_stream_t>> opened;
};

// Connects the real event writer to the in-memory root, so each test can write an event and decode
// the very bytes that were produced. GoogleTest builds a new fixture for each test, so records and
// sequence numbers start afresh.
class gpulayers_round_trip_test : public ::testing::Test {
protected:
    gpulayers_round_trip_test() : root_(std::make_shared<kept_root_t>()), streams_(root_, vm_uid_t{3}) {}

    // Writes one event and decodes the record it produced. It can be called many times in one
    // test, because it looks at the last record and not at the first.
    template <typename Event>
    gpulayers_timeline_record_t round_trip(const Event& event, std::int64_t timestamp = 100) {
        // Taken before the write so that the next check can prove that exactly one record was
        // added; otherwise back() could return the record of an earlier call.
        const std::size_t before = stream().records.size();
        streams_.write(timestamp, event);
        // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot
        // stand in a function that returns one.
        EXPECT_EQ(stream().records.size(), before + 1);
        const auto& written = stream().records.back();
        EXPECT_EQ(written.timestamp, timestamp);
        return decode_gpulayers_timeline_record(written.bytes);
    }

    kept_stream_t& stream() { return *streams_.stream(); }

    // Must stay declared before streams_, which is constructed from it: members are initialised in
    // the order of their declaration, not in that of the initialiser list.
    std::shared_ptr<kept_root_t> root_;
    jdb::gpulayers_timeline_event_streams_t<kept_stream_t> streams_;
};

// Two of the three have the top bit set and are negative when seen as signed 32-bit values, -1 and
// the lowest one. The 7 is the plain case. full_triple repeats the same numbers in the type that
// the decoder returns.
const p2::layer_pid_map_t full_pids{max_u32, 0x80000000U, 7};
const identifier_triple_t full_triple{max_u32, 0x80000000U, 7};

// Nothing has been written yet, so this also shows that constructing the writer is enough to open
// its one stream. The 3 is the vm uid given in the fixture.
TEST_F(gpulayers_round_trip_test, the_stream_is_the_machines_stream_of_directory_14) {
    ASSERT_EQ(root_->opened.size(), 1U);
    EXPECT_EQ(root_->opened.begin()->first, (std::pair<std::uint64_t, std::uint64_t>{14, 3}));
}

TEST_F(gpulayers_round_trip_test, frames_and_submits_with_and_without_a_process_map) {
    for (const auto& pids : {p2::optional_pid_map_t{}, p2::optional_pid_map_t{full_pids}}) {
        const std::optional<identifier_triple_t> triple =
            pids ? std::optional<identifier_triple_t>(full_triple) : std::nullopt;
        SCOPED_TRACE(pids ? "with process map" : "without process map");

        // The event has a signed stream id and the record an unsigned one, so -5 is expected as
        // 2^64 - 5. The value 1 << 63 has just the top bit set, which is the lowest number in
        // signed form.
        const p2::frame_event_t frame{pids, -5, max_u64, 0xABCDEF, 1ULL << 63};
        EXPECT_EQ(round_trip(frame), gpulayers_timeline_record_t(timeline_frame_record_t{
                                         triple, static_cast<std::uint64_t>(-5), max_u64, 0xABCDEF, 1ULL << 63}));

        const p2::submit_event_t submit{pids, 9, 0xABCDEF, 77, max_u64 - 1};
        EXPECT_EQ(round_trip(submit),
                  gpulayers_timeline_record_t(timeline_submit_record_t{triple, 9, 0xABCDEF, 77, max_u64 - 1}));
    }
}

TEST_F(gpulayers_round_trip_test, render_passes_keep_their_values_labels_and_attachments) {
    struct render_pass_case {
        std::string name;
        std::vector<std::string> labels;
        std::vector<std::uint64_t> attachments;
        std::vector<render_pass_attachment_t> expected;
    };
    // An attachment is one 64-bit word in the event: the low 32 bits are the type, and bits 32, 40
    // and 48 are the three flags in order. So (1 << 32) | 8 comes back as type 8 with the first
    // flag, and the last word as type 0xFFFFFFFF with the second and third. The empty text between
    // two labels must keep its place.
    const std::vector<render_pass_case> cases = {
        {"bare", {}, {}, {}},
        {"labels only", {"pass", "", "main"}, {}, {}},
        {"attachments",
         {"t12"},
         {7, (1ULL << 32) | 8, (1ULL << 40) | (1ULL << 48) | max_u32},
         {{7, false, false, false}, {8, true, false, false}, {max_u32, false, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p2::render_pass_event_t event;
        event.stream_id = 9;
        event.render_pass_id = max_u64;
        event.width = 1920;
        event.height = max_u32;
        event.layers = 0;
        event.subpasses = 3;
        event.debug_labels = c.labels;
        event.attachments = c.attachments;
        // The four numbers are width, height, layers and subpasses, in the order in which the
        // event sets them above. The zero for layers has to come back as a value like the others.
        timeline_render_pass_record_t expected{9, max_u64, {1920, max_u32, 0, 3}, c.labels, c.expected};
        EXPECT_EQ(round_trip(event), gpulayers_timeline_record_t(expected));
    }
}

template <typename Event, typename Record>
void check_dispatch(gpulayers_round_trip_test& /*fixture*/, gpulayers_timeline_record_t decoded,
                    const Event& event) {
    // Ends the helper before std::get, which would throw if the record were of another kind.
    ASSERT_TRUE(std::holds_alternative<Record>(decoded));
    const auto& record = std::get<Record>(decoded);
    EXPECT_EQ(record.stream, static_cast<std::uint64_t>(event.stream_id));
    // The four values in the event's order.
    EXPECT_EQ(record.id, event.x);
    // The first of the event's values lands in id, so only three are left for the array. With x 8,
    // y all ones, z 1 and command buffer 0xC0FFEE, the id is 8 and the array holds the other three
    // in that order.
    EXPECT_EQ(record.values, (std::array<std::uint64_t, 3>{event.y, event.z, event.command_buffer}));
    EXPECT_EQ(record.labels, event.debug_labels);
}

TEST_F(gpulayers_round_trip_test, dispatches_and_ray_tracing_keep_their_four_values_in_order) {
    for (const auto& labels : {std::vector<std::string>{}, std::vector<std::string>{"rays", "t12"}}) {
        p2::dispatch_event_t dispatch;
        dispatch.stream_id = -1;
        dispatch.x = 8;
        dispatch.y = max_u64;
        dispatch.z = 1;
        dispatch.command_buffer = 0xC0FFEE;
        dispatch.debug_labels = labels;
        check_dispatch<p2::dispatch_event_t, timeline_dispatch_record_t>(*this, round_trip(dispatch), dispatch);

        p2::trace_rays_event_t rays;
        // Copies the shared fields, labels included, and leaves the type of rays alone. The new x
        // then makes this record differ from the dispatch in content as well as in kind.
        static_cast<p2::layer_dispatch_fields_t&>(rays) = dispatch;
        rays.x = 1920;
        check_dispatch<p2::trace_rays_event_t, timeline_trace_rays_record_t>(*this, round_trip(rays), rays);
    }
}

// Takes the event by its base, so one helper serves four event types. Record cannot be deduced
// from the arguments and has to be named in each call; it states the kind that is expected.
template <typename Record>
void check_sized(const gpulayers_timeline_record_t& decoded, const p2::layer_transfer_fields_t& event) {
    ASSERT_TRUE(std::holds_alternative<Record>(decoded));
    const auto& record = std::get<Record>(decoded);
    EXPECT_EQ(record.stream, static_cast<std::uint64_t>(event.stream_id));
    EXPECT_EQ(record.id, event.command_buffer);
    EXPECT_EQ(record.amount, event.size);
    EXPECT_EQ(record.type, event.type);
    EXPECT_EQ(record.labels, event.debug_labels);
}

TEST_F(gpulayers_round_trip_test, transfers_and_acceleration_structure_work_keep_their_kind) {
    p2::layer_transfer_fields_t fields;
    fields.stream_id = 9;
    fields.command_buffer = max_u64;
    fields.size = 4096;
    fields.type = 3;
    for (const auto& labels : {std::vector<std::string>{}, std::vector<std::string>{"copy"}}) {
        fields.debug_labels = labels;
        p2::image_transfer_event_t image;
        // The cast fills the base part only. The event keeps its own type, and that is what has to
        // decide the kind written.
        static_cast<p2::layer_transfer_fields_t&>(image) = fields;
        check_sized<timeline_image_transfer_record_t>(round_trip(image), image);
        p2::buffer_transfer_event_t buffer;
        static_cast<p2::layer_transfer_fields_t&>(buffer) = fields;
        // Each event after the first gets its own type value, so the four calls cover 3, all ones,
        // 0 and 2.
        buffer.type = max_u32;
        check_sized<timeline_buffer_transfer_record_t>(round_trip(buffer), buffer);
        p2::acceleration_structure_build_event_t build;
        static_cast<p2::layer_transfer_fields_t&>(build) = fields;
        build.type = 0;
        check_sized<timeline_as_build_record_t>(round_trip(build), build);
        p2::acceleration_structure_transfer_event_t transfer;
        static_cast<p2::layer_transfer_fields_t&>(transfer) = fields;
        transfer.type = 2;
        check_sized<timeline_as_transfer_record_t>(round_trip(transfer), transfer);
    }
}

TEST_F(gpulayers_round_trip_test, data_graph_dispatches_keep_their_session) {
    const p2::dispatch_data_graph_event_t with_session{9, 41, max_u64, {"graph"}};
    EXPECT_EQ(round_trip(with_session),
              gpulayers_timeline_record_t(timeline_dg_dispatch_record_t{9, 41, max_u64, {"graph"}}));
    // A dispatch without a session is written with a plain 0, as this kind has no presence byte
    // for it.
    const p2::dispatch_data_graph_event_t without_session{9, 42, 0, {}};
    EXPECT_EQ(round_trip(without_session), gpulayers_timeline_record_t(timeline_dg_dispatch_record_t{9, 42, 0, {}}));
}

TEST_F(gpulayers_round_trip_test, device_declarations_keep_process_properties_and_name) {
    for (const auto& pids : {p2::optional_pid_map_t{}, p2::optional_pid_map_t{full_pids}}) {
        SCOPED_TRACE(pids ? "with process map" : "without process map");
        p2::timeline_device_metadata_t device;
        device.pid_map = pids;
        device.stream_id = 9;
        device.device = max_u64;
        // A process id with the top bit set is stored as a signed 32-bit value.
        device.process = 0xFFFFFFFEU;
        device.vendor_id = 0x13B5;
        device.device_id = max_u32;
        device.driver_version = 0;
        device.device_name = "Vantor GPU";
        // 0xFFFFFFFE read as a signed 32-bit number is -2, hence the process expected here. The
        // other all-ones values belong to unsigned fields and come back unchanged.
        EXPECT_EQ(round_trip(device),
                  gpulayers_timeline_record_t(timeline_device_record_t{
                      pids ? std::optional<identifier_triple_t>(full_triple) : std::nullopt, 9, max_u64, -2,
                      {0x13B5, max_u32, 0}, "Vantor GPU"}));
    }
}

TEST_F(gpulayers_round_trip_test, data_graph_pipelines_with_and_without_their_optional_members) {
    p2::data_graph_pipeline_event_t event;
    event.pid_map = full_pids;
    event.stream_id = 9;
    event.device = 0xDE;
    event.pipeline = max_u64;
    event.layout = 5;
    event.flags = 6;
    event.name = "net";
    event.description = {1, 2, 3};
    event.constants = {0xFF};

    // Fields are matched by position, not by name: the event's device 0xDE is expected in
    // duration, its pipeline in device, its layout 5 in value and its flags 6 in pipeline. The
    // description comes back as bytes_b and the constants as bytes_a.
    timeline_dg_pipeline_record_t bare{full_triple, 9, 0xDE, max_u64, 5, 6, "net", {1, 2, 3}, {0xFF},
                                       std::nullopt, std::nullopt};
    EXPECT_EQ(round_trip(event, 0), gpulayers_timeline_record_t(bare));

    event.shader_code_hash = p2::shader_code_hash_t{max_u64, 17};
    // An identifier of 0 is present and must come back as an optional holding 0, unlike the empty
    // optional in the record above.
    event.identifier = 0;
    event.name.clear();
    event.description.clear();
    // Starts from the first expectation, so the constants stay {0xFF}. An empty description before
    // a filled block shows that the two lengths are kept apart.
    timeline_dg_pipeline_record_t full = bare;
    full.name.clear();
    full.bytes_b.clear();
    full.identity_pair = std::pair<std::uint64_t, std::uint64_t>{max_u64, 17};
    full.identity_value = 0;
    EXPECT_EQ(round_trip(event, 0), gpulayers_timeline_record_t(full));
}

TEST_F(gpulayers_round_trip_test, data_graph_sessions_keep_their_six_values_in_order) {
    // The six values after stream 9 all differ from each other, so exchanging any two of them
    // would be noticed.
    const p2::data_graph_pipeline_session_event_t event{{1, 2, 3}, 9, 0xDE, max_u64, 4, 5, 1ULL << 40, 1};
    EXPECT_EQ(round_trip(event), gpulayers_timeline_record_t(timeline_dg_session_record_t{
                                     identifier_triple_t{1, 2, 3}, 9, 0xDE, max_u64, 4, 5, 1ULL << 40, 1}));
}

TEST_F(gpulayers_round_trip_test, records_are_indexed_in_write_order) {
    // The timestamps 50, 40, 40 go backwards and then repeat, while the sequence must still count
    // 0, 1, 2: it follows the order of the calls, not time.
    streams_.write(50, p2::frame_event_t{});
    streams_.write(40, p2::submit_event_t{});
    streams_.write(40, p2::dispatch_data_graph_event_t{});
    ASSERT_EQ(stream().records.size(), 3U);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stream().records[i].sequence, i);
    }
    EXPECT_EQ(streams_.next_sequence(), 3U);
    EXPECT_EQ(stream().records[1].timestamp, 40);
}

TEST_F(gpulayers_round_trip_test, neural_statistics_are_tagged_records_outside_the_index) {
    const std::vector<std::uint8_t> blob{0, 1, 2, 0xFF};
    // The same blob under both formats. The bytes are expected back unchanged each time, so
    // writing and reading an item does not expand the data.
    for (const std::int64_t format : {0, 1}) {
        streams_.write_neural_stats({-3, max_u64, 1ULL << 63, blob, format});
    }
    // An item with no data still has to produce a tagged record of its own.
    streams_.write_neural_stats({4, 0, 0, {}, 0});
    EXPECT_TRUE(stream().records.empty());
    ASSERT_EQ(stream().tagged.size(), 3U);
    const std::vector<stats_data_item_t> expected = {
        {static_cast<std::uint64_t>(-3), max_u64, 1ULL << 63, blob, 0},
        {static_cast<std::uint64_t>(-3), max_u64, 1ULL << 63, blob, 1},
        {4, 0, 0, {}, 0},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The stream keeps the tagged records in write order, so position i belongs to the i-th
        // expectation.
        const auto& [tag, bytes] = stream().tagged[i];
        EXPECT_EQ(decode_gpulayers_metadata_item(tag, bytes), expected[i]) << i;
    }
}

}  // namespace
}  // namespace corlith::analysis::cam
