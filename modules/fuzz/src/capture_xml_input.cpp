/*
 * Splits one input at NUL bytes into three texts, reads them as the capture description, the
 * events and the counters, and builds the combined capture properties if those three reads
 * succeed. The first text also goes through the session reader. Errors are sorted by the attempt
 * lambda: an expected codec error is noted and the remaining readers still run, one known
 * assertion failure ends the input, and other codec or assertion errors leave as std::logic_error.
 * Accepted results are then checked for the relations between their fields.
 */
#include "fuzz/capture_xml_input.h"

#include <tinyxml2.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/xml/capture_counters_xml.h"
#include "jubrelformat/capture/capture_xml_properties.h"
#include "jubrelformat/capture/captured_xml.h"
#include "jubrelformat/xml/events_xml_reader.h"
#include "jubrelformat/xml/session_xml.h"

namespace corlith::fuzz {
namespace {

using namespace corlith::jubrelformat::capture;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

/// The codes the description readers may raise for outside data.
bool is_expected_code(codec_error_code_t code) noexcept {
    // A code outside this list makes the input function throw, so a reader that starts to raise
    // another code for malformed text needs that code added here.
    switch (code) {
        case codec_error_code_t::invalid_captured_xml:
        case codec_error_code_t::invalid_counter_xml_element:
        case codec_error_code_t::invalid_counters_xml:
        case codec_error_code_t::invalid_events_xml:
        case codec_error_code_t::invalid_ftrace_counter_regex:
        case codec_error_code_t::invalid_session_xml:
        case codec_error_code_t::invalid_spe_target_description:
            return true;
        default:
            return false;
    }
}

/// Parses one text; a text the library cannot load is the loader's codec
/// error of that file.
void load(tinyxml2::XMLDocument& document, std::string_view text, codec_error_code_t code) {
    // For an empty text tinyxml2 reports an empty document. That error is let through, so the
    // caller goes on with a document that has no elements.
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS && !text.empty()) {
        throw codec_exception_t(code, "could not be parsed");
    }
}

void check_events(const xml::events_xml_t& events) {
    for (const auto& category : events.categories) {
        require(!category.events.empty(), "a category without events was kept");
        for (const auto& event : category.events) {
            require(!event.common.counter_name.empty() || event.common.event_code.has_value(),
                    "an event without name and code was kept");
            require(event.option_set == nullptr || event.common.event_code.has_value(),
                    "an event with option set but without code was kept");
            // Reads as "a metric implies per-core mode"; an event that is not a metric passes in
            // any mode.
            require(!event.common.metric || event.common.mode == counter_mode_t::per_core,
                    "a system-wide metric event was kept");
        }
    }
    for (const auto& [id, description] : events.spe_descriptions) {
        require(description.extends.empty(), "an SPE description was left unresolved");
    }
}

void check_properties(const capture_xml_properties_t& properties, const captured_xml_t& captured) {
    for (const auto& [key, definition] : properties.counters) {
        require(definition.record.key == key, "a counter is stored under another key");
        // Fails in both directions: pattern text without a compiled pattern, and a compiled
        // pattern without text.
        require(definition.record.common.ftrace_regex.empty() == (definition.ftrace_regex == nullptr),
                "a counter's pattern was not compiled");
        if (definition.record.cluster_no.has_value()) {
            // With one cluster or none, cluster_no has to be unset; a number is accepted just
            // where there are at least two clusters to tell apart.
            require(properties.cluster_names.size() >= 2, "a counter has a cluster among fewer than two");
            require(properties.cluster_names.contains(static_cast<std::uint32_t>(*definition.record.cluster_no)),
                    "a counter's cluster is not a cluster of the capture");
        }
        require(definition.record.common.basic_properties.core_count >= 1, "a counter has no core");
    }
    // Both indexes map a name to a counter key, so each entry has to lead to a stored counter.
    for (const auto* index : {&properties.tracepoints_by_full_name, &properties.tracepoints_by_event_name}) {
        for (const auto& [name, key] : *index) {
            require(properties.counters.contains(key), "a tracepoint names a counter that is not stored");
            require(!name.empty(), "an empty tracepoint name was indexed");
        }
    }
    require(properties.spe_descriptions.size() <= captured.spe_keys.size(), "more SPE descriptions than sources");
    require(properties.max_gpu_generation >= 0 && properties.max_gpu_generation <= 6, "impossible GPU generation");
}

}  // namespace

input_outcome_t process_capture_xml_input(std::span<const std::uint8_t> data) {
    const std::string_view input(reinterpret_cast<const char*>(data.data()), data.size());
    std::string_view parts[3];
    std::string_view rest = input;
    // The input "a", NUL, "b", NUL, "c", NUL, "d" gives "a", "b" and a third part that keeps "c",
    // NUL, "d", because the last part takes the whole remainder. Without a NUL the first part is
    // the entire input and the other two are empty.
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? rest.find('\0') : std::string_view::npos;
        parts[i] = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }

    bool all_accepted = true;
    // Returns whether read finished. An exception thrown inside one handler is not offered to the
    // handlers beside it, so the std::logic_error raised here leaves the lambda directly.
    const auto attempt = [&](auto&& read) {
        try {
            read();
            return true;
        } catch (const codec_exception_t& error) {
            if (!is_expected_code(error.codec_code())) {
                throw std::logic_error(std::string("unexpected codec error: ") + error.what());
            }
        } catch (const assertion_failure_t& failure) {
            // The tolerated assertion is recognised by its exact message text. Rethrowing it
            // reaches the outer handler, so the readers that follow are skipped.
            if (std::string_view(failure.what()) != "inserted") {
                throw std::logic_error(std::string("unexpected assertion failure: ") + failure.what());
            }
            throw;
        }
        all_accepted = false;
        return false;
    };

    try {
        tinyxml2::XMLDocument description;
        captured_xml_t captured;
        const bool captured_read = attempt([&] {
            load(description, parts[0], codec_error_code_t::invalid_captured_xml);
            captured = parse_captured_xml(description);
        });
        (void)attempt([&] {
            // The result is not used further on, but a rejection here still turns the outcome of
            // the whole input into codec_error.
            tinyxml2::XMLDocument session;
            load(session, parts[0], codec_error_code_t::invalid_session_xml);
            (void)xml::parse_session_xml(session);
        });
        xml::events_xml_t events;
        const bool events_read = attempt([&] {
            tinyxml2::XMLDocument document;
            load(document, parts[1], codec_error_code_t::invalid_events_xml);
            // The conversion reads a capture without events.xml as an empty
            // catalogue.
            if (!parts[1].empty()) {
                events = xml::read_events_xml(document);
                check_events(events);
            }
        });
        xml::capture_counters_t counters;
        const bool counters_read = attempt([&] {
            tinyxml2::XMLDocument document;
            load(document, parts[2], codec_error_code_t::invalid_counters_xml);
            // Unlike the events, an empty counters text has no shortcut: the reader is handed the
            // empty document.
            counters = xml::read_capture_counters_xml(document);
        });
        // The session read is left out of this condition because the properties are built from the
        // other three results alone. After a failed read its structure may still be
        // default-constructed, so it must not be used.
        if (captured_read && events_read && counters_read) {
            (void)attempt([&] {
                const capture_xml_properties_t properties = build_capture_xml_properties(captured, counters, events);
                check_properties(properties, captured);
                // Re-clustered onto the clusters counters.xml gave.
                cluster_name_map_t names;
                for (const auto& [id, name] : counters.cluster_names) {
                    names.emplace(static_cast<std::uint32_t>(id), name);
                }
                const capture_xml_properties_t again =
                    recluster_capture_xml_properties(properties, names, counters.cpu_clusters);
                // The counters have to survive in number, while the core count is now taken from
                // the CPU entries of the counters text.
                require(again.counters.size() == properties.counters.size(), "re-clustering lost counters");
                require(again.core_count == static_cast<std::int32_t>(counters.cpu_clusters.size()),
                        "re-clustered core count is not the CPU count");
            });
        }
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
    return all_accepted ? input_outcome_t::accepted : input_outcome_t::codec_error;
}

int fuzz_capture_xml_readers(const std::uint8_t* data, std::size_t size) {
    (void)process_capture_xml_input({data, size});
    // Rejected inputs are normal runs, so the outcome is dropped. Returning 0 leaves libFuzzer
    // free to add the input to its corpus.
    return 0;
}

}  // namespace corlith::fuzz
