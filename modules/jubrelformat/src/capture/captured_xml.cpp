/*
 * Builds a captured_xml_t from the "captured" XML document. read_captured_xml loads a file and
 * passes the document to parse_captured_xml, which checks the root element and its version before
 * it reads the root's attributes and then the gpus, target and counters children. Numeric
 * attributes that are missing or malformed fall back to a default instead of failing. Load errors,
 * a wrong root and a wrong version are thrown through invalid_captured with one error code, while
 * errors in counter attributes come from the counter reader.
 */
#include "jubrelformat/capture/captured_xml.h"

#include <tinyxml2.h>

#include <string>
#include <string_view>

#include "core/codec/codec_exception.h"
#include "core/xml/counter_xml.h"
#include "core/xml/xml_attributes.h"
#include "core/xml/xml_file.h"
#include "jubrelformat/xml/xml_text.h"

namespace corlith::jubrelformat::capture {

namespace {

[[noreturn]] void invalid_captured(const std::string& problem) {
    throw codec_exception_t(codec_error_code_t::invalid_captured_xml, problem);
}

// Visits direct children only, in document order. Repeated elements are all visited, and elements
// with other names are passed over without an error.
template <typename Visit>
void for_each_child(const tinyxml2::XMLElement& parent, const char* name, Visit&& visit) {
    for (const tinyxml2::XMLElement* child = parent.FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name)) {
        visit(*child);
    }
}

// The query result is dropped on purpose: tinyxml2 writes the value only on success, so a missing
// or malformed attribute gives 0.
std::uint32_t unsigned_attribute(const tinyxml2::XMLElement& element, const char* name) {
    unsigned value = 0;
    (void)element.QueryUnsignedAttribute(name, &value);
    return value;
}

// A missing or unknown value becomes other, so callers can tell it apart from an explicit "none".
backtrace_processing_t read_backtrace_processing(const tinyxml2::XMLElement& root) {
    const std::string_view text = xml::attribute_text(root, "backtrace_processing");
    if (xml::equals_keyword_ignoring_case(text, "none")) {
        return backtrace_processing_t::none;
    }
    if (xml::equals_keyword_ignoring_case(text, "perf")) {
        return backtrace_processing_t::perf;
    }
    return backtrace_processing_t::other;
}

// Assigns every target member, also for absent attributes, so a second target element leaves
// nothing of the first behind.
void read_target(const tinyxml2::XMLElement& target, captured_xml_t& captured) {
    captured.target_name = xml::attribute_text(target, "name");
    captured.target_os = xml::attribute_text(target, "os");
    captured.target_os_version = xml::attribute_text(target, "os_version");
    captured.sample_rate = unsigned_attribute(target, "sample_rate");
    captured.cores = unsigned_attribute(target, "cores");
    captured.gpu_cores = unsigned_attribute(target, "gpu_cores");
    captured.supports_live = xml::xml_attribute_as_bool(target, "supports_live", false);
    captured.local_capture = xml::xml_attribute_as_bool(target, "local_capture", false);
    captured.off_cpu_profiling = xml::xml_attribute_as_bool(target, "off_cpu_profiling", false);
}

}  // namespace

captured_xml_t parse_captured_xml(const tinyxml2::XMLDocument& document) {
    const tinyxml2::XMLElement* root = document.FirstChildElement("captured");
    if (root == nullptr) {
        invalid_captured("the specified path is invalid");
    }
    // A missing version reads as 0 and is rejected here just like version 2.
    if (unsigned_attribute(*root, "version") != 1) {
        invalid_captured("the version is invalid");
    }
    captured_xml_t captured;
    // The text is compared untrimmed: "PERF" matches, but " perf" and a missing type both give
    // not_perf.
    captured.protocol_type = xml::equals_keyword_ignoring_case(xml::attribute_text(*root, "type"), "perf")
                                 ? capture_protocol_type_t::perf
                                 : capture_protocol_type_t::not_perf;
    int protocol = 0;
    (void)root->QueryIntAttribute("protocol", &protocol);
    captured.protocol = protocol;
    // The product defaults to the protocol just read.
    int product = protocol;
    (void)root->QueryIntAttribute("product", &product);
    // A failed query leaves the variable alone: protocol 950 without a product gives 950 here too,
    // while an explicit product of 12 stands.
    captured.product = product;
    captured.product_tag = xml::trim_signed_blanks(xml::attribute_text(*root, "product_tag"));
    // Compared after trimming and with case, so " main " becomes the empty tag while "MAIN" is
    // kept.
    if (captured.product_tag == "main") {
        captured.product_tag.clear();
    }
    captured.error = xml::attribute_text(*root, "error");
    std::uint64_t created = 0;
    (void)root->QueryUnsigned64Attribute("created", &created);
    captured.created = created;
    std::int64_t live_energy_delta = 0;
    (void)root->QueryInt64Attribute("live_energy_delta", &live_energy_delta);
    captured.live_energy_delta = live_energy_delta;
    captured.backtrace_processing = read_backtrace_processing(*root);
    int corlith_version = 0;
    (void)root->QueryIntAttribute("corlith_version", &corlith_version);
    captured.corlith_version = corlith_version;

    // Ids from several gpus elements merge into one set: duplicates collapse, and a gpu without an
    // id adds 0.
    for_each_child(*root, "gpus", [&](const tinyxml2::XMLElement& gpus) {
        for_each_child(gpus, "gpu", [&](const tinyxml2::XMLElement& gpu) {
            captured.gpu_ids.insert(unsigned_attribute(gpu, "id"));
        });
    });
    for_each_child(*root, "target", [&](const tinyxml2::XMLElement& target) { read_target(target, captured); });
    for_each_child(*root, "counters", [&](const tinyxml2::XMLElement& counters) {
        for_each_child(counters, "counter", [&](const tinyxml2::XMLElement& counter) {
            captured.counters.push_back(xml::parse_counter_attributes(counter));
        });
        // Runs after the counter loop, so counters come first however the two kinds are mixed in
        // the file. A later spe with the same id overwrites the key.
        for_each_child(counters, "spe", [&](const tinyxml2::XMLElement& spe) {
            captured.spe_keys.insert_or_assign(std::string(xml::attribute_text(spe, "id")),
                                               unsigned_attribute(spe, "key"));
        });
    });
    return captured;
}

captured_xml_t read_captured_xml(const std::filesystem::path& path) {
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError error = xml::load_xml_description(document, path);
    // Checked before parsing, as a failed load would otherwise be reported as a wrong root element
    // instead of with its tinyxml2 error number.
    if (error != tinyxml2::XML_SUCCESS) {
        invalid_captured("captured.xml could not be parsed. XMLError=" + std::to_string(static_cast<int>(error)));
    }
    return parse_captured_xml(document);
}

}  // namespace corlith::jubrelformat::capture
