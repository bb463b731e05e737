/*
 * Checks the SPE description parser and the resolver through their public functions. The parsing
 * tests feed small XML strings through two helpers, one returning the parsed value and one
 * returning the problem text of the exception, so a rejection is tested by its exact wording as
 * well as its code. The resolution tests skip the XML and build their maps in code, which lets
 * them set up parent chains directly.
 */
#include "core/xml/spe_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tinyxml2.h>

#include "core/codec/codec_exception.h"

namespace corlith::xml {
namespace {

using op_clazz_t = spe_valid_op_type_t::op_clazz_t;

constexpr const char* valid_event =
    R"(<event bit="3" name="Miss" ratio-label="r" set-label="s" clear-label="c"/>)";

// The document is destroyed when this returns, so the result must hold its own copies of the
// strings. A fixture that is not well-formed XML is recorded as a failure here, which keeps it
// apart from a rejection by the parser.
std::pair<std::string, spe_target_description_t> parse(const std::string& xml) {
    tinyxml2::XMLDocument document;
    if (document.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS) {
        ADD_FAILURE() << "fixture does not parse: " << xml;
        return {};
    }
    return parse_spe_xml(*document.RootElement());
}

/// The problem text of the code-24 exception that parsing `xml` raises.
std::string rejection(const std::string& xml) {
    try {
        (void)parse(xml);
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_spe_target_description) << xml;
        const std::string text = e.what();
        // what() is the problem text followed by this fixed part, so cutting it off leaves what
        // invalid_spe was given.
        const std::string suffix = ": Invalid SPE target description xml";
        EXPECT_TRUE(text.ends_with(suffix)) << text;
        return text.substr(0, text.size() - suffix.size());
    }
    ADD_FAILURE() << "accepted " << xml;
    return {};
}

// Supplies a valid id and name, so a rejection can only come from the children passed in.
std::string spe(const std::string& children) { return R"(<spe id="a" name="Core">)" + children + "</spe>"; }

// One element uses each child kind together with edge values: blanks around attributes, hex and
// negative indexes, the largest data source index and the highest event bit.
TEST(SpeXml, ReadsAFullDescription) {
    const auto [id, description] = parse(R"(
      <spe id="  a1 " extends=" base " name="	Core ">
        <address index="0x1f" name=" PC " description="program counter" type="instruction"/>
        <address index="-1" name="Data" type="virtual"/>
        <address index="2" name="Phys" type="physical"/>
        <counter index="0" name="Total latency" unit="cycles" type="latency"/>
        <counter index="1" name="Count"/>
        <data-source index="65535" name="L1D"/>
        <event bit="63" filter-bit="1" condition-bit="" show-by-default="set" set-mode="neutral"
               condition-inverted=" yes " name="Miss" description="d" ratio-label="r" set-label="s"
               clear-label="c">
          <valid-op-type class="load-store" sub-class="store"/>
          <valid-op-type class="load-store" sub-class="store"/>
          <valid-op-type class="branch" sub-class="0x20"/>
          <valid-op-type class="other"/>
          <valid-op-type class="other" sub-class="3" sub-class-mask="0x0f"/>
        </event>
      </spe>)");
    EXPECT_EQ(id, "a1");
    EXPECT_EQ(description.extends, "base");
    EXPECT_EQ(description.name, "Core");

    ASSERT_EQ(description.addresses.size(), 3u);
    // `0x1f` is 16 + 15 = 31, and the name has lost the blanks around it.
    EXPECT_EQ(description.addresses.at(31),
              (spe_address_packet_description_t{spe_address_packet_description_t::type_t::instruction, "PC",
                                                "program counter"}));
    // `-1` wraps to the top of the eight-bit index: 256 - 1 = 255.
    EXPECT_EQ(description.addresses.at(255).type, spe_address_packet_description_t::type_t::virtual_);
    EXPECT_EQ(description.addresses.at(2).type, spe_address_packet_description_t::type_t::physical);

    ASSERT_EQ(description.counters.size(), 2u);
    EXPECT_EQ(description.counters.at(0).type, spe_counter_packet_description_t::type_t::latency);
    EXPECT_EQ(description.counters.at(0).unit, "cycles");
    EXPECT_EQ(description.counters.at(1).type, spe_counter_packet_description_t::type_t::absolute);

    ASSERT_EQ(description.data_sources.size(), 1u);
    EXPECT_EQ(description.data_sources.at(65535).name, "L1D");

    ASSERT_EQ(description.events.size(), 1u);
    const spe_event_packet_description_t& event = description.events.at(bit_t{63});
    EXPECT_EQ(event.filter_bit, bit_t{1});
    // The attribute is present but empty, which reads the same as leaving it out.
    EXPECT_EQ(event.condition_bit, bit_t::none);
    EXPECT_EQ(event.show_by_default, spe_event_packet_description_t::show_by_default_t::set);
    EXPECT_EQ(event.set_mode, spe_event_packet_description_t::set_mode_t::neutral);
    EXPECT_TRUE(event.condition_inverted);
    // Five elements leave four entries, because the `store` line is given twice. The others show
    // the remaining forms: a number without a mask gets 0xFF, a class alone gets two zeros, and a
    // number with a mask keeps both values.
    const std::set<spe_valid_op_type_t> expected_ops{{op_clazz_t::load_store, 0x01, 0x01},
                                                     {op_clazz_t::branch, 0x20, 0xFF},
                                                     {op_clazz_t::other, 0x00, 0x00},
                                                     {op_clazz_t::other, 0x03, 0x0F}};
    EXPECT_EQ(event.valid_op_types, expected_ops);
}

// The results are spelled out again rather than taken from the parser's table, so a changed row
// shows up here. The `store` keyword is covered by the full description test.
TEST(SpeXml, ValidOpTypeKeywords) {
    struct case_t {
        std::string clazz;
        std::string sub_class;
        spe_valid_op_type_t expected;
    };
    const std::vector<case_t> cases{
        {"other", "sve", {op_clazz_t::other, 0x08, 0x89}},
        {"other", "conditional", {op_clazz_t::other, 0x01, 0x01}},
        {"branch", "indirect", {op_clazz_t::branch, 0x02, 0xFE}},
        {"branch", "conditional", {op_clazz_t::branch, 0x01, 0x01}},
        {"load-store", "sve", {op_clazz_t::load_store, 0x08, 0x0A}},
        {"load-store", "load", {op_clazz_t::load_store, 0x00, 0x01}},
        {"load-store", "extended", {op_clazz_t::load_store, 0x02, 0xE2}},
        {"load-store", "unspecified", {op_clazz_t::load_store, 0x10, 0xFE}},
        {"load-store", "float-or-simd", {op_clazz_t::load_store, 0x04, 0xFE}},
        {"load-store", "xformed-sysreg", {op_clazz_t::load_store, 0x30, 0xFE}},
        {"load-store", "general-purpose", {op_clazz_t::load_store, 0x00, 0xFE}},
    };
    for (const auto& c : cases) {
        // parse_valid_op_type is local to its source file, so each pair is wrapped in a complete
        // event to reach it.
        const auto [id, description] = parse(spe(
            R"(<event bit="3" name="n" ratio-label="r" set-label="s" clear-label="c"><valid-op-type class=")" +
            c.clazz + R"(" sub-class=")" + c.sub_class + R"("/></event>)"));
        const auto& ops = description.events.at(bit_t{3}).valid_op_types;
        // Has to stop the test on a wrong size, since dereferencing begin() of an empty set is
        // undefined.
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(*ops.begin(), c.expected) << c.clazz << "/" << c.sub_class;
    }
}

// Each row but the last breaks one rule, so the text shows which check fired. Some sit just past a
// limit: 256 for an eight-bit index, 65536 for a sixteen-bit one, 64 for an event bit. `Virtual`,
// `Set` and `Branch` show that keywords are matched by exact case.
TEST(SpeXml, RejectionsNameTheProblem) {
    struct case_t {
        std::string xml;
        std::string problem;
    };
    // Fills the required text attributes, so the rows using it fail for the detail under test and
    // not for a missing label.
    const std::string labels = R"(name="n" ratio-label="r" set-label="s" clear-label="c")";
    const std::vector<case_t> cases{
        {R"(<spe id="a"/>)", "missing name or id"},
        {R"(<spe name="Core"/>)", "missing name or id"},
        {R"(<spe id="  " name="Core"/>)", "missing name or id"},
        {spe(R"(<address index="256" name="x"/>)"), "missing or invalid spe.address.index"},
        {spe(R"(<address name="x"/>)"), "missing or invalid spe.address.index"},
        {spe(R"(<address index="1" name="x" type="Virtual"/>)"), "invalid spe.address.type"},
        {spe(R"(<address index="1"/>)"), "missing spe.address.name"},
        {spe(R"(<address index="1" name="x"/><address index="0x01" name="y"/>)"), "duplicate spe.address.index"},
        {spe(R"(<counter index="x" name="c"/>)"), "missing or invalid spe.counter.index"},
        {spe(R"(<counter index="1" name="c" type="relative"/>)"), "invalid spe.counter.type"},
        {spe(R"(<counter index="1"/>)"), "missing spe.counter.name"},
        {spe(R"(<counter index="1" name="a"/><counter index="1" name="b"/>)"), "duplicate spe.counter.index"},
        {spe(R"(<data-source index="65536" name="d"/>)"), "missing or invalid spe.data-source.index"},
        {spe(R"(<data-source index="1"/>)"), "missing spe.data-source.name"},
        {spe(R"(<data-source index="1" name="a"/><data-source index="1" name="b"/>)"),
         "duplicate spe.data-source.index"},
        {spe(R"(<event bit="64" )" + labels + "/>"), "invalid spe.event bit value"},
        {spe(R"(<event bit="1" filter-bit="x" )" + labels + "/>"), "invalid spe.event bit value"},
        {spe(R"(<event bit="1" condition-bit="-1" )" + labels + "/>"), "invalid spe.event bit value"},
        {spe(R"(<event bit="1" show-by-default="Set" )" + labels + "/>"), "invalid spe.event.show-by-default"},
        {spe(R"(<event bit="1" set-mode="up" )" + labels + "/>"), "invalid spe.event.set-mode"},
        {spe(R"(<event )" + labels + "/>"), "missing spe.event.bit"},
        {spe(R"(<event bit="1" name="n" ratio-label="r" set-label="s"/>)"),
         "missing spe.event.name|ratio-label|set-label|clear-label"},
        {spe(R"(<event bit="1" )" + labels +
             R"(><valid-op-type class="load-store" sub-class="store" sub-class-mask="0x01"/></event>)"),
         "invalid spe.event.valid-op-type"},
        {spe(R"(<event bit="1" )" + labels + R"(><valid-op-type class="Branch"/></event>)"),
         "invalid spe.event.valid-op-type"},
        {spe(R"(<event bit="1" )" + labels + R"(><valid-op-type class="other" sub-class="load"/></event>)"),
         "invalid spe.event.valid-op-type"},
        {spe(R"(<event bit="1" )" + labels + R"(><valid-op-type class="other" sub-class-mask="1"/></event>)"),
         "invalid spe.event.valid-op-type"},
        {spe(R"(<event bit="1" )" + labels + R"(/><event bit="0x1" )" + labels + "/>"), "duplicate spe.event.bit"},
        // Children are checked kind by kind: the bad event is only reported
        // once the addresses were accepted.
        {spe(R"(<event bit="99" )" + labels + R"(/><address index="1"/>)"), "missing spe.address.name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rejection(c.xml), c.problem) << c.xml;
    }
}

// Unknown attributes and elements are passed over because the parser asks for the names it knows
// and does not look at the rest. That holds inside an event too, where `unknown` carries a class
// that would be rejected if it were read.
TEST(SpeXml, UnknownContentIsIgnoredAndDamagedDocumentsNeverCrash) {
    const std::string full = R"(<spe id="a" name="Core" colour="red" extends="">
        <note>ignored</note>
        <address index="1" name="PC" type="instruction" width="64"><extra/></address>
        <counter index="0" name="Latency" type="latency"/>
        <data-source index="7" name="L2"/>
        <event bit="2" name="Miss" ratio-label="r" set-label="s" clear-label="c" flavour="x">
          <valid-op-type class="branch" sub-class="indirect"/>
          <unknown class="nonsense"/>
        </event>
      </spe>)";
    const auto [id, description] = parse(full);
    EXPECT_EQ(id, "a");
    EXPECT_EQ(description.addresses.size(), 1u);
    EXPECT_EQ(description.events.at(bit_t{2}).valid_op_types.size(), 1u);

    // Every prefix that still parses as XML is either read or rejected with
    // code 24.
    std::size_t parsed = 0;
    // The bound is inclusive, so the last round parses the whole text and `parsed` should end at
    // one or more.
    for (std::size_t length = 0; length <= full.size(); ++length) {
        tinyxml2::XMLDocument document;
        // A cut inside an open element is an XML error and is skipped. The null check protects the
        // dereference below.
        if (document.Parse(full.c_str(), length) != tinyxml2::XML_SUCCESS || document.RootElement() == nullptr) {
            continue;
        }
        ++parsed;
        // Only codec_exception_t is caught, so an exception of another type escapes and fails the
        // test.
        try {
            (void)parse_spe_xml(*document.RootElement());
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_spe_target_description) << length;
        }
    }
    EXPECT_GT(parsed, 0u);
}

// 63 is the last valid bit. `-1` is refused here although an address index accepts it: as an
// eight-bit value it is 255, which is beyond 63.
TEST(SpeXml, EventBitText) {
    EXPECT_EQ(parse_spe_event_bit(""), bit_t::none);
    EXPECT_EQ(parse_spe_event_bit("63"), bit_t{63});
    EXPECT_EQ(parse_spe_event_bit("0x3f"), bit_t{63});
    EXPECT_THROW((void)parse_spe_event_bit("64"), codec_exception_t);
    EXPECT_THROW((void)parse_spe_event_bit("-1"), codec_exception_t);
}

// Builds a description without entries. The id is not part of it; tests supply it as the map key,
// which is what `extends` refers to.
spe_target_description_t description(std::string extends, std::string name) {
    spe_target_description_t d;
    d.extends = std::move(extends);
    d.name = std::move(name);
    return d;
}

// The resolver copies events without validating them, so the labels only need some text.
spe_event_packet_description_t event_named(std::string name) {
    spe_event_packet_description_t e;
    e.name = std::move(name);
    e.ratio_label = e.set_label = e.clear_label = "l";
    e.valid_op_types.insert({op_clazz_t::branch, 1, 1});
    return e;
}

// C extends B, which extends A. Address 1 exists in both A and B, the event and counter in A alone
// and the data source in C alone, so overriding and passing through both become visible in C.
TEST(SpeResolution, ChildEntriesWinAndGrandparentsFlowThrough) {
    spe_target_description_map_t input;
    auto a = description("", "A");
    a.addresses[1] = {spe_address_packet_description_t::type_t::raw, "A address", ""};
    a.events[bit_t{3}] = event_named("A event");
    a.counters[4] = {spe_counter_packet_description_t::type_t::latency, "A counter", "", "cycles"};
    auto b = description("A", "B");
    b.addresses[1] = {spe_address_packet_description_t::type_t::virtual_, "B address", ""};
    auto c = description("B", "C");
    c.data_sources[7] = {"C source", ""};
    input.emplace("A", a);
    input.emplace("B", b);
    input.emplace("C", c);

    // The parameter is taken by value, so the resolver empties its own copy of the map.
    const spe_target_description_map_t resolved = resolve_spe_target_descriptions(input);
    ASSERT_EQ(resolved.size(), 3u);
    for (const auto& [id, d] : resolved) {
        EXPECT_TRUE(d.extends.empty()) << id;
    }
    const spe_target_description_t& resolved_c = resolved.at("C");
    EXPECT_EQ(resolved_c.name, "C");
    // C has no address 1 of its own. It gets the one from B, which kept its own entry over A's
    // when it was flattened.
    EXPECT_EQ(resolved_c.addresses.at(1).name, "B address");
    EXPECT_EQ(resolved_c.events.at(bit_t{3}), event_named("A event"));
    EXPECT_EQ(resolved_c.counters.at(4).name, "A counter");
    EXPECT_EQ(resolved_c.data_sources.at(7).name, "C source");
    EXPECT_EQ(resolved.at("B").addresses.at(1).name, "B address");
    EXPECT_EQ(resolved.at("A"), a);
}

// With keys visited in sorted order, `aa-child` comes first and has to wait. Pass one moves only
// `zz-parent`, pass two `mm-middle` and pass three `aa-child`. Only the top description holds
// address 9, so finding it in the child shows that it came down through both steps.
TEST(SpeResolution, ChildSortingBeforeItsParentIsResolvedInALaterPass) {
    spe_target_description_map_t input;
    auto parent = description("", "Parent");
    parent.addresses[9] = {spe_address_packet_description_t::type_t::physical, "P", ""};
    input.emplace("zz-parent", parent);
    input.emplace("aa-child", description("mm-middle", "Child"));
    input.emplace("mm-middle", description("zz-parent", "Middle"));
    const auto resolved = resolve_spe_target_descriptions(input);
    EXPECT_EQ(resolved.at("aa-child").addresses.at(9).name, "P");
    EXPECT_TRUE(resolved.at("aa-child").extends.empty());
}

// `self` waits for itself, since a description is still in the input while its parent is looked
// up. In the rows with `ok`, that one is moved first and a later pass moves nothing, so a partly
// successful run is still rejected as a whole.
TEST(SpeResolution, MissingOrCyclicParentsAreRejected) {
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases{
        {{"self", "self"}},
        {{"a", "b"}, {"b", "a"}},
        {{"ok", ""}, {"a", "nobody"}},
        {{"ok", ""}, {"a", "b"}, {"b", "c"}, {"c", "a"}},
    };
    for (const auto& links : cases) {
        spe_target_description_map_t input;
        for (const auto& [id, extends] : links) {
            input.emplace(id, description(extends, id));
        }
        try {
            (void)resolve_spe_target_descriptions(input);
            ADD_FAILURE() << "resolved a broken chain starting at " << links.front().first;
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_spe_target_description);
            // A missing parent and a cycle look alike to the resolver, as a pass without progress,
            // so both give this one text.
            EXPECT_EQ(std::string(e.what()),
                      "missing or cyclical spe.parent-id reference: Invalid SPE target description xml");
        }
    }
    // With an empty map the pass loop is never entered, so the progress check cannot throw.
    EXPECT_TRUE(resolve_spe_target_descriptions({}).empty());
}

}  // namespace
}  // namespace corlith::xml
