// Every keyword that the counter and SPE description readers accept, with one
// near miss per attribute that they must refuse, as one table.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <tinyxml2.h>

#include "core/codec/codec_exception.h"
#include "core/xml/counter_xml.h"
#include "core/xml/spe_xml.h"

namespace corlith::xml {
namespace {

// The order carries meaning: the test treats spe_address and whatever follows it as SPE readers,
// so a further counter reader has to be placed before it.
enum class reader_t {
    /// `parse_counter_attributes`: "metric" and "static_counter" of
    /// counters.xml and "counter" of captured.xml.
    counter,
    /// `parse_events_xml_counter` with the per-CPU default given by the row.
    events_counter,
    // Passes true as the per-CPU default, which makes "mode" accept nothing but an exact
    // "per-core" or an empty text.
    events_counter_per_cpu,
    // This reader and the three after it go through parse_spe_xml and differ in the element that
    // carries the row's attribute and in the field read back.
    spe_address,
    spe_counter,
    spe_event,
    // `text` is here the complete attribute list of a <valid-op-type> element, not a single value,
    // because class and sub-class are judged together.
    spe_valid_op_type,
};

// Rows are filled by position. An accepted row stops after `value` and leaves `problem` empty; a
// refused one gives std::nullopt and the expected text.
struct keyword_case_t {
    reader_t reader;
    const char* attribute;
    const char* text;
    /// The stored value read, or nothing when the text must be refused.
    std::optional<int> value;
    /// The problem text of a refusal.
    const char* problem = "";
};

// The reader appears as its position in reader_t, for example 0 for `counter` and 3 for
// `spe_address`.
std::string describe(const keyword_case_t& row) {
    return std::string(row.attribute) + "=\"" + row.text + "\" (reader " + std::to_string(static_cast<int>(row.reader)) +
           ")";
}

// The returned element belongs to `document`, which the caller must keep alive while using it. The
// expectation is non-fatal because a fatal one cannot be used in a function that returns a value.
tinyxml2::XMLElement& parse(tinyxml2::XMLDocument& document, const std::string& xml) {
    EXPECT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    return *document.RootElement();
}

// Picks the field that belongs to an attribute name and returns it as a plain number, so that one
// table can cover different enums. A keyword attribute added to the table for the counter readers
// needs a line here too.
int counter_field(const counter_record_t& record, const std::string& attribute) {
    const counter_basic_properties_t& basic = record.common.basic_properties;
    if (attribute == "class") return static_cast<int>(basic.counter_class);
    if (attribute == "display") return static_cast<int>(basic.counter_display);
    if (attribute == "rendering_type") return static_cast<int>(basic.graph_rendering_type);
    if (attribute == "series_composition") return static_cast<int>(basic.series_composition);
    if (attribute == "proc") return static_cast<int>(basic.is_process_counter);
    if (attribute == "devtype_basic") return static_cast<int>(basic.device_type.basic_device_type);
    if (attribute == "energy_type") return static_cast<int>(record.energy_counter_type);
    if (attribute == "mode") return static_cast<int>(record.common.mode);
    ADD_FAILURE() << "no field for " << attribute;
    // Not the number of any row; the failure recorded above already marks the missing mapping.
    return -1;
}

/// Reads the row's text through its reader and returns the stored value.
int read(const keyword_case_t& row) {
    // Declared outside the switch so that the parsed elements outlive the parser call in whichever
    // case runs.
    tinyxml2::XMLDocument document;
    const std::string attribute = std::string(row.attribute) + "=\"" + row.text + "\"";
    switch (row.reader) {
        case reader_t::counter:
            return counter_field(parse_counter_attributes(parse(document, "<counter " + attribute + "/>")), row.attribute);
        case reader_t::events_counter:
        case reader_t::events_counter_per_cpu: {
            // The events reader returns only the shared part. Placing it in an otherwise default
            // record lets counter_field serve both kinds of reader.
            counter_record_t record;
            record.common = parse_events_xml_counter(parse(document, "<event " + attribute + "/>"),
                                                     row.reader == reader_t::events_counter_per_cpu);
            return counter_field(record, row.attribute);
        }
        case reader_t::spe_address: {
            // The fixed id, name and index leave the row's attribute as the only thing that
            // varies, and index="1" is the key looked up afterwards.
            const auto [id, description] =
                parse_spe_xml(parse(document, R"(<spe id="a" name="n"><address index="1" name="x" )" + attribute + "/></spe>"));
            return static_cast<int>(description.addresses.at(1).type);
        }
        case reader_t::spe_counter: {
            const auto [id, description] =
                parse_spe_xml(parse(document, R"(<spe id="a" name="n"><counter index="1" name="x" )" + attribute + "/></spe>"));
            return static_cast<int>(description.counters.at(1).type);
        }
        case reader_t::spe_event:
        case reader_t::spe_valid_op_type: {
            // Shared by both event readers: one adds the row's attribute to <event> itself, the
            // other nests a <valid-op-type> element inside it.
            const std::string event_attributes = R"(bit="1" name="e" ratio-label="r" set-label="s" clear-label="c")";
            const std::string xml =
                row.reader == reader_t::spe_event
                    ? R"(<spe id="a" name="n"><event )" + event_attributes + " " + attribute + "/></spe>"
                    : R"(<spe id="a" name="n"><event )" + event_attributes + "><valid-op-type " + row.text + "/></event></spe>";
            const auto [id, description] = parse_spe_xml(parse(document, xml));
            // The key 1 corresponds to bit="1" in the attributes above.
            const spe_event_packet_description_t& event = description.events.at(static_cast<bit_t>(1));
            if (row.reader == reader_t::spe_event) {
                // Two attributes share this reader; a name other than "show-by-default" is taken
                // to mean the set mode.
                return std::string(row.attribute) == "show-by-default" ? static_cast<int>(event.show_by_default)
                                                                       : static_cast<int>(event.set_mode);
            }
            EXPECT_EQ(event.valid_op_types.size(), 1U);
            const spe_valid_op_type_t& op = *event.valid_op_types.begin();
            // Packs three values into one int: class from bit 16 up, subclass in bits 8 to 15,
            // mask in bits 0 to 7. For load-store with sve that is 2, 0x08 and 0x0A, giving
            // 0x2080A.
            return (static_cast<int>(op.op_clazz) << 16) | (op.subclass << 8) | op.subclass_mask;
        }
    }
    // Each enumerator returns from the switch, so this only gives the function a value on its last
    // path.
    return -1;
}

// Must use the same bit layout as the packing in read(), because the table's expected values are
// compared with its result. Subclass and mask have to stay below 256 or they would spill into the
// neighbouring part.
constexpr int op(int clazz, int subclass, int mask) {
    return (clazz << 16) | (subclass << 8) | mask;
}

using enum reader_t;

// Expected values are written as numbers, not enumerators, so reordering an enum or a parser's
// keyword table makes rows fail. The refused rows are close to real keywords, such as "deltas" or
// "system_wide" with an underscore, and so catch prefix matching or loose spelling. A different
// letter case is refused by the SPE attributes but accepted for the counter keywords.
const keyword_case_t keyword_cases[] = {
    {counter, "class", "delta", 0},
    {counter, "class", "incident", 1},
    {counter, "class", "absolute", 2},
    {counter, "class", "activity", 3},
    {counter, "class", "constant", 4},
    {counter, "class", "deltas", std::nullopt, "invalid class"},
    {counter, "display", "accumulate", 0},
    {counter, "display", "hertz", 1},
    {counter, "display", "average", 2},
    {counter, "display", "maximum", 3},
    {counter, "display", "minimum", 4},
    {counter, "display", "max", std::nullopt, "invalid display"},
    {counter, "rendering_type", "filled", 0},
    {counter, "rendering_type", "line", 1},
    {counter, "rendering_type", "bar", 2},
    {counter, "rendering_type", "heatmap", 3},
    {counter, "rendering_type", "heat-map", std::nullopt, "invalid rendering_type"},
    {counter, "series_composition", "stacked", 0},
    {counter, "series_composition", "stack", 0},
    {counter, "series_composition", "overlay", 1},
    {counter, "series_composition", "log10", 2},
    {counter, "series_composition", "log", std::nullopt, "invalid series_composition"},
    {counter, "proc", "no", 0},
    {counter, "proc", "maybe", 1},
    {counter, "proc", "yes", 2},
    {counter, "proc", "true", std::nullopt, "invalid proc"},
    {counter, "devtype_basic", "cpu", 0},
    {counter, "devtype_basic", "display", 1},
    {counter, "devtype_basic", "gpu", 2},
    {counter, "devtype_basic", "system-wide", 3},
    {counter, "devtype_basic", "video", 4},
    {counter, "devtype_basic", "system_wide", std::nullopt, "invalid devtype_basic"},
    {counter, "energy_type", "none", 0},
    {counter, "energy_type", "current", 1},
    {counter, "energy_type", "energy", 2},
    {counter, "energy_type", "power", 3},
    {counter, "energy_type", "voltage", 4},
    {counter, "energy_type", "watts", std::nullopt, "invalid energy_type"},
    // Keywords are compared without regard to letter case.
    {counter, "class", "ABSOLUTE", 2},
    {counter, "devtype_basic", "System-Wide", 3},
    {counter, "series_composition", "Log10", 2},
    // The reader of events.xml shares the keywords; only it sees "mode" with
    // a per-CPU category, where case matters.
    {events_counter, "devtype_basic", "system-wide", 3},
    {events_counter, "devtype_basic", "system_wide", std::nullopt, "invalid devtype_basic"},
    {events_counter, "mode", "per-core", 0},
    {events_counter, "mode", "PER-CORE", 0},
    {events_counter, "mode", "system-wide", 1},
    {events_counter_per_cpu, "mode", "per-core", 0},
    {events_counter_per_cpu, "mode", "PER-CORE", std::nullopt, "per_cpu=true but mode!=per-core"},
    {spe_address, "type", "raw", 0},
    {spe_address, "type", "instruction", 1},
    {spe_address, "type", "physical", 2},
    {spe_address, "type", "virtual", 3},
    {spe_address, "type", "Virtual", std::nullopt, "invalid spe.address.type"},
    {spe_counter, "type", "absolute", 0},
    {spe_counter, "type", "latency", 1},
    {spe_counter, "type", "Latency", std::nullopt, "invalid spe.counter.type"},
    {spe_event, "show-by-default", "ratio", 0},
    {spe_event, "show-by-default", "clear", 1},
    {spe_event, "show-by-default", "set", 2},
    {spe_event, "show-by-default", "unset", std::nullopt, "invalid spe.event.show-by-default"},
    {spe_event, "set-mode", "negative", 0},
    {spe_event, "set-mode", "positive", 1},
    {spe_event, "set-mode", "neutral", 2},
    {spe_event, "set-mode", "Neutral", std::nullopt, "invalid spe.event.set-mode"},
    {spe_valid_op_type, "valid-op-type", R"(class="other" sub-class="sve")", op(0, 0x08, 0x89)},
    {spe_valid_op_type, "valid-op-type", R"(class="other" sub-class="conditional")", op(0, 0x01, 0x01)},
    {spe_valid_op_type, "valid-op-type", R"(class="branch" sub-class="indirect")", op(1, 0x02, 0xFE)},
    {spe_valid_op_type, "valid-op-type", R"(class="branch" sub-class="conditional")", op(1, 0x01, 0x01)},
    {spe_valid_op_type, "valid-op-type", R"(class="load-store" sub-class="sve")", op(2, 0x08, 0x0A)},
    {spe_valid_op_type, "valid-op-type", R"(class="load-store" sub-class="load")", op(2, 0x00, 0x01)},
    {spe_valid_op_type, "valid-op-type", R"(class="load-store" sub-class="store")", op(2, 0x01, 0x01)},
    {spe_valid_op_type, "valid-op-type", R"(class="load-store" sub-class="extended")", op(2, 0x02, 0xE2)},
    {spe_valid_op_type, "valid-op-type", R"(class="load-store" sub-class="unspecified")", op(2, 0x10, 0xFE)},
    {spe_valid_op_type, "valid-op-type", R"(class="load-store" sub-class="float-or-simd")", op(2, 0x04, 0xFE)},
    {spe_valid_op_type, "valid-op-type", R"(class="load-store" sub-class="xformed-sysreg")", op(2, 0x30, 0xFE)},
    {spe_valid_op_type, "valid-op-type", R"(class="load-store" sub-class="general-purpose")", op(2, 0x00, 0xFE)},
    {spe_valid_op_type, "valid-op-type", R"(class="load_store" sub-class="load")", std::nullopt,
     "invalid spe.event.valid-op-type"},
    {spe_valid_op_type, "valid-op-type", R"(class="branch" sub-class="indirects")", std::nullopt,
     "invalid spe.event.valid-op-type"},
};

TEST(DescriptionKeywords, EveryKeywordIsReadAndEveryNearMissRefused) {
    for (const keyword_case_t& row : keyword_cases) {
        // Adds the row to any failure message inside the loop body, including failures recorded
        // within read() and its helpers.
        SCOPED_TRACE(describe(row));
        // Depends on the declaration order of reader_t.
        const bool spe = row.reader >= spe_address;
        // The exception text consists of the problem followed by this suffix, which differs
        // between the two error codes.
        const std::string suffix = spe ? ": Invalid SPE target description xml" : ": Invalid counter xml element";
        // For an accepted row an unexpected refusal is caught and recorded, so the remaining rows
        // still run.
        if (row.value) {
            try {
                EXPECT_EQ(read(row), *row.value);
            } catch (const codec_exception_t& error) {
                ADD_FAILURE() << "refused: " << error.what();
            }
            continue;
        }
        try {
            // Returning at all is the failure here; the value is kept to show what the text was
            // mistaken for.
            const int value = read(row);
            ADD_FAILURE() << "accepted as " << value;
        } catch (const codec_exception_t& error) {
            // The whole message is compared, for example "invalid class: Invalid counter xml
            // element", so a refusal for a different reason does not pass.
            EXPECT_EQ(std::string(error.what()), row.problem + suffix);
            EXPECT_EQ(error.codec_code(), spe ? codec_error_code_t::invalid_spe_target_description
                                               : codec_error_code_t::invalid_counter_xml_element);
        }
    }
}

}  // namespace
}  // namespace corlith::xml
