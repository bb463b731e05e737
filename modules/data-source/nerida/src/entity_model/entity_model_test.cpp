#include "data-source/nerida/entity_model/entity_model.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/assertion.h"
#include "modules/data-source/nerida/testdata/timeline_script.h"

namespace corlith::ds::nerida::entitymodel {
namespace {

struct model_t {
    testing::recording_renderer_t renderer;
    entity_model_t model{renderer};

    std::string printed(std::uint64_t id) const {
        std::ostringstream out;
        model.find_entity(id)->print(out);
        return out.str();
    }
};

std::string check_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const assertion_failure_t& error) {
        return error.what();
    }
    return "(nothing raised)";
}

TEST(nerida_entity_model, pending_names_and_the_name_check) {
    model_t m;
    m.model.set_entity_name(17, "first");
    m.model.set_entity_name(17, "second");
    m.model.set_entity_type(17, entity_type_t::layer);
    EXPECT_EQ(m.printed(17), "layer { 17, name=second }");
    EXPECT_EQ(m.model.take_pending_name(17), "");
    m.model.set_entity_name(17, "second");
    EXPECT_EQ(check_of([&] { m.model.set_entity_name(17, "third"); }), "this->name.empty() || (this->name == name)");
}

TEST(nerida_entity_model, second_type_makes_a_fresh_entity_with_a_new_uid) {
    model_t m;
    m.model.set_entity_name(5, "w");
    m.model.set_entity_type(5, entity_type_t::workload);
    EXPECT_EQ(m.printed(5), "workload { 5, name=w, backend_id= }");
    const auto first = m.model.find_entity(5);
    m.model.set_entity_type(5, entity_type_t::workload);
    EXPECT_NE(m.model.find_entity(5), first);
    EXPECT_EQ(m.printed(5), "workload { 5, name=, backend_id= }");
    EXPECT_EQ(m.renderer.tracks, 2U);
    m.model.set_entity_type(6, entity_type_t::inference);
    m.model.set_entity_type(7, entity_type_t::workload_execution);
    EXPECT_EQ(m.renderer.jobs, 2U);
    EXPECT_EQ(check_of([&] { m.model.set_entity_type(8, static_cast<entity_type_t>(6)); }), "Invalid entity_type_t");
}

TEST(nerida_entity_model, backend_ids_name_workloads) {
    struct case_t {
        std::string id;
        std::string name;
    };
    for (const case_t& c : {case_t{"XYZ", "workload:XYZ"}, case_t{" \t", "workload:unknown"},
                            case_t{"", "workload:unknown"}}) {
        model_t m;
        m.model.set_entity_type(5, entity_type_t::workload);
        m.model.set_entity_backend_id(5, c.id);
        EXPECT_EQ(m.printed(5), "workload { 5, name=" + c.name + ", backend_id=" + c.id + " }");
    }
    model_t m;
    m.model.set_entity_type(5, entity_type_t::workload);
    m.model.set_entity_backend_id(5, "XYZ");
    EXPECT_EQ(check_of([&] { m.model.set_entity_backend_id(5, "ABC"); }),
              "(this->backend_id.empty()) || (this->backend_id == id)");
    m.model.set_entity_type(6, entity_type_t::workload);
    m.model.set_entity_name(6, "named");
    EXPECT_EQ(check_of([&] { m.model.set_entity_backend_id(6, "XYZ"); }),
              "this->name.empty() || (this->name == name)");
}

TEST(nerida_entity_model, links_need_both_entities_and_one_network) {
    model_t m;
    m.model.set_entity_type(1, entity_type_t::network);
    m.model.set_entity_type(2, entity_type_t::network);
    m.model.set_entity_type(10, entity_type_t::layer);
    m.model.link_child(1, 99);
    m.model.link_child(99, 10);
    EXPECT_EQ(m.model.find_entity(10)->network(), nullptr);
    m.model.link_child(1, 10);
    m.model.link_child(1, 10);
    EXPECT_EQ(m.model.find_entity(10)->network(), m.model.find_entity(1));
    EXPECT_EQ(check_of([&] { m.model.link_child(2, 10); }), "(old_nw == nullptr) || (old_nw == network)");

    m.model.set_entity_type(11, entity_type_t::layer);
    m.model.set_entity_type(20, entity_type_t::workload);
    m.model.link_child(10, 20);
    EXPECT_EQ(check_of([&] { m.model.link_child(11, 20); }), "(old_parent == nullptr) || (old_parent == layer)");
}

TEST(nerida_entity_model, end_of_life_of_a_network_removes_its_entities_only) {
    model_t m;
    for (const std::uint64_t net : {1, 2}) {
        m.model.set_entity_type(net, entity_type_t::network);
    }
    m.model.set_entity_type(10, entity_type_t::layer);
    m.model.set_entity_type(20, entity_type_t::workload);
    m.model.set_entity_type(30, entity_type_t::workload_execution);
    m.model.set_entity_type(40, entity_type_t::inference);
    m.model.set_entity_type(41, entity_type_t::inference);
    m.model.set_entity_type(50, entity_type_t::layer);  // no network
    m.model.link_child(1, 10);
    m.model.link_child(10, 20);
    m.model.link_execution_of(20, 30);
    m.model.link_execution_of(1, 40);
    m.model.link_execution_of(2, 41);
    const std::weak_ptr<entity_t> layer = m.model.find_entity(10);
    m.model.entity_end_of_life(1, 500);
    for (const std::uint64_t gone : {1, 10, 20, 30, 40}) {
        EXPECT_EQ(m.model.find_entity(gone), nullptr) << gone;
    }
    for (const std::uint64_t kept : {2, 41, 50}) {
        EXPECT_NE(m.model.find_entity(kept), nullptr) << kept;
    }
    EXPECT_TRUE(layer.expired());
}

TEST(nerida_entity_model, dropped_entities_free_their_cycles) {
    std::weak_ptr<entity_t> a;
    std::weak_ptr<entity_t> b;
    {
        model_t m;
        m.model.set_entity_type(1, entity_type_t::network);
        m.model.set_entity_type(10, entity_type_t::layer);
        m.model.set_entity_type(11, entity_type_t::layer);
        m.model.set_entity_type(20, entity_type_t::workload);
        m.model.link_child(1, 10);
        m.model.link_child(1, 11);
        m.model.link_child(10, 20);
        m.model.link_connection(10, 11);
        m.model.link_connection(11, 10);
        a = m.model.find_entity(10);
        b = m.model.find_entity(11);
        // Replacing one layer frees it although the other still named it.
        m.model.set_entity_type(10, entity_type_t::layer);
        EXPECT_FALSE(a.expired());  // still held by the network's set
    }
    EXPECT_TRUE(a.expired());
    EXPECT_TRUE(b.expired());
}

TEST(nerida_entity_model, print_texts_and_start_times) {
    model_t m;
    m.model.set_entity_name(17, "net");
    m.model.set_entity_type(17, entity_type_t::network);
    m.model.set_entity_tid(17, 42);
    m.model.set_entity_tid(17, 43);
    m.model.entity_start_of_life(17, 1234567890123ULL);
    m.model.entity_start_of_life(17, 5);
    EXPECT_EQ(m.printed(17), "network { 17, name=net, tid=42, start_timestamp={1234.567890123} }");
    m.model.set_entity_type(40, entity_type_t::inference);
    m.model.link_execution_of(17, 40);
    m.model.entity_start_of_life(40, 7);
    EXPECT_EQ(m.printed(40), "inference { 40, name=, start_timestamp={0.000000007}, end_timestamp={} }");
    m.model.set_entity_type(30, entity_type_t::workload_execution);
    EXPECT_EQ(m.printed(30), "workload_execution { 30, name=, start_timestamp={}, end_timestamp={} }");
}

}  // namespace
}  // namespace corlith::ds::nerida::entitymodel
