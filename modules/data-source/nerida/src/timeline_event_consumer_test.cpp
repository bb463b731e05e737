#include "data-source/nerida/timeline_event_consumer.h"

#include <gtest/gtest.h>

#include <system_error>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "modules/data-source/nerida/testdata/timeline_script.h"

namespace corlith::ds::nerida {
namespace {

using relationship_t = orvane::pipe::ITimelineDecoder::RelationshipType;
using entitymodel::entity_type_t;
const std::string codec = ": Invalid Neridex timeline data was received";

struct consumer_t {
    testing::recording_renderer_t renderer;
    std::unique_ptr<timeline_event_consumer_t> consumer = construct_timeline_event_consumer(renderer);
    testing::timeline_script_t script{*consumer};

    [[nodiscard]] std::shared_ptr<entitymodel::entity_t> entity(std::uint64_t id) const {
        return consumer->entity_model().find_entity(id);
    }
    [[nodiscard]] std::string printed(std::uint64_t id) const {
        std::ostringstream out;
        entity(id)->print(out);
        return out.str();
    }
};

template <typename Action>
std::string error_of(Action action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(nothing raised)";
}

TEST(nerida_timeline_consumer, every_operation_answers_ok) {
    consumer_t c;
    auto& d = *c.consumer;
    using status_t = orvane::pipe::ITimelineDecoder::DecodeStatus;
    EXPECT_EQ(d.OnLabel({1, "start_of_life"}), status_t::Ok);
    EXPECT_EQ(d.OnEventClass({2, 1}), status_t::Ok);
    EXPECT_EQ(d.OnEvent({3, 10, 4}), status_t::Ok);
    EXPECT_EQ(d.OnEntity({4}), status_t::Ok);
    EXPECT_EQ(d.OnRelationship({relationship_t::PlainLink, 5, 6, 7, 8}), status_t::Ok);
}

TEST(nerida_timeline_consumer, lookups_fail_with_their_codec_errors) {
    consumer_t c;
    auto& d = *c.consumer;
    EXPECT_EQ(error_of([&] { d.OnEventClass({2, 1}); }), "missing label" + codec);
    d.OnLabel({1, "end_of_life"});
    d.OnEventClass({2, 1});
    EXPECT_EQ(error_of([&] { d.OnRelationship({relationship_t::EventLink, 0, 17, 3, 2}); }), "missing event" + codec);
    d.OnEvent({3, 10, 4});
    EXPECT_EQ(error_of([&] { d.OnRelationship({relationship_t::EventLink, 0, 17, 3, 99}); }),
              "missing event class" + codec);
    EXPECT_EQ(error_of([&] { d.OnRelationship({relationship_t::StructureLink, 0, 17, 3, 99}); }),
              "missing label" + codec);
    // A property needs both labels, whatever its attribute.
    d.OnLabel({50, "colour"});
    EXPECT_EQ(error_of([&] { d.OnRelationship({relationship_t::PropertyLink, 0, 17, 51, 50}); }),
              "missing label" + codec);
    // A plain link needs nothing; an unknown kind is an internal error.
    EXPECT_NO_THROW(d.OnRelationship({relationship_t::PlainLink, 0, 1, 2, 3}));
    try {
        d.OnRelationship({static_cast<relationship_t>(4), 0, 1, 2, 3});
        FAIL() << "kind 4 accepted";
    } catch (const assertion_failure_t& error) {
        EXPECT_STREQ(error.what(), "Invalid RelationshipType");
    }
}

TEST(nerida_timeline_consumer, event_class_kinds_follow_the_label_text_when_stored) {
    consumer_t c;
    c.script.entity(17, "network", "net");
    c.script.property(17, "processId", "42");
    auto& d = *c.consumer;
    d.OnLabel({1, "Start_of_life"});
    d.OnEventClass({2, 1});  // other
    d.OnLabel({1, "start_of_life"});
    d.OnEventClass({3, 1});  // start_of_life; class 2 stays other
    d.OnEvent({4, 10, 0});
    d.OnRelationship({relationship_t::EventLink, 0, 17, 4, 2});
    EXPECT_TRUE(c.renderer.calls.empty());
    // An event link for an id without entity does nothing.
    d.OnRelationship({relationship_t::EventLink, 0, 99, 4, 3});
    EXPECT_TRUE(c.renderer.calls.empty());
    d.OnRelationship({relationship_t::EventLink, 0, 17, 4, 3});
    EXPECT_EQ(c.renderer.calls.size(), 2U);
}

TEST(nerida_timeline_consumer, type_values_and_entity_declarations) {
    consumer_t c;
    c.script.entity(17, "network");
    ASSERT_NE(c.entity(17), nullptr);
    EXPECT_EQ(c.entity(17)->type(), entity_type_t::network);
    c.script.property(17, "type", "Network");
    EXPECT_EQ(c.entity(17), nullptr);
    c.script.entity(18, "layer");
    c.consumer->OnEntity({18});
    EXPECT_EQ(c.entity(18), nullptr);
    // Later relationships naming the id do nothing.
    c.script.entity(19, "network");
    c.script.structure("child", 19, 18);
    c.script.property(18, "name", "pending");
    c.script.entity(18, "layer");
    EXPECT_EQ(c.printed(18), "layer { 18, name=pending }");
    // An unknown attribute does nothing.
    c.script.property(19, "colour", "red");
    EXPECT_EQ(c.printed(19), "network { 19, name=, tid=0, start_timestamp={} }");
}

TEST(nerida_timeline_consumer, process_id_values) {
    struct case_t {
        std::string value;
        std::optional<std::uint32_t> tid;
        std::errc error;
    };
    const std::vector<case_t> cases = {
        {"+42", 42U, {}},
        {"-1", 4294967295U, {}},
        {"2147483647", 2147483647U, {}},
        {"-2147483648", 2147483648U, {}},
        {"2147483648", std::nullopt, std::errc::result_out_of_range},
        {"99999999999999999999", std::nullopt, std::errc::result_out_of_range},
        {"12a", std::nullopt, std::errc::invalid_argument},
        {"", std::nullopt, std::errc::invalid_argument},
        {"-", std::nullopt, std::errc::invalid_argument},
        {"+-", std::nullopt, std::errc::invalid_argument},
        {"-+1", std::nullopt, std::errc::invalid_argument},
        {" 1", std::nullopt, std::errc::invalid_argument},
    };
    for (const case_t& k : cases) {
        SCOPED_TRACE("[" + k.value + "]");
        consumer_t c;
        c.script.entity(17, "network");
        if (k.tid) {
            c.script.property(17, "processId", k.value);
            EXPECT_EQ(c.printed(17), "network { 17, name=, tid=" + std::to_string(*k.tid) + ", start_timestamp={} }");
            continue;
        }
        try {
            c.script.property(17, "processId", k.value);
            FAIL() << "accepted";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(k.error));
            EXPECT_EQ(std::string(error.what()).substr(0, k.value.size()), k.value);
        }
    }
    // A valid value for an id without entity changes nothing.
    consumer_t c;
    EXPECT_NO_THROW(c.script.property(5, "processId", "7"));
    EXPECT_EQ(c.entity(5), nullptr);
}

}  // namespace
}  // namespace corlith::ds::nerida
