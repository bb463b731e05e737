/*
 * Reads a YAML document into a list of contexts, each selected by either a process id or an
 * exception level and holding its memory mappings. The top-level reader checks version and shape,
 * then hands each mapping entry to a helper that validates it by type. Broken rules of the format
 * raise ybrt_exception_t, while syntax errors and text that does not convert raise the YAML
 * library's own exceptions, so callers must expect both. Symbol paths are resolved against the
 * directory of the mappings file.
 */
#include "ybrt/mappings_file/mappings_file.h"

#include <limits>
#include <sstream>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "ybrt/analysis/ybrt_exception.h"
#include "ybrt/xml/ybrt_trace_xml.h"

namespace corlith::ybrt {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) { throw ybrt_exception_t(message); }

/// A present value that is not a plain scalar.
void require_scalar(const YAML::Node& value, const std::string& key) {
    // A null value, as in a bare "pid:", is not a scalar either and is refused here with the key's
    // name.
    if (!value.IsScalar()) {
        fail("key '" + key + "' is not a scalar");
    }
}

// A plain scalar has size 0, so "contexts: none" counts as empty instead of failing the sequence
// check that follows.
bool has_elements(const YAML::Node& node) { return node.IsDefined() && node.size() > 0; }

std::string hex(std::uint64_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

memory_mapping_t read_mapping(const YAML::Node& entry, const fs::path& directory, std::vector<fs::path>& warned) {
    // The single key of the entry names the mapping's type and its value holds the fields.
    if (!entry.IsMap() || entry.size() != 1) {
        fail("mapping must contain a single entry");
    }
    const auto only = entry.begin();
    const std::string type = only->first.as<std::string>();
    const YAML::Node body = only->second;
    memory_mapping_t mapping;
    if (type == "named") {
        if (body["symbols"].IsDefined()) {
            fail("'symbols' key cannot be defined in named mapping");
        }
        mapping.start = get_required_u64(body, "start");
        mapping.size = get_required_u64(body, "size");
        mapping.name = get_required_string(body, "name");
    } else if (type == "relative" || type == "absolute") {
        if (body["name"].IsDefined()) {
            fail("'name' key cannot be defined in symbols mapping");
        }
        mapping.start = get_required_u64(body, "start");
        mapping.size = get_required_u64(body, "size");
        symbols_file_t symbols;
        symbols.type = type == "relative" ? mapping_type_t::relative : mapping_type_t::absolute;
        // Joining with an absolute symbols path drops the directory and keeps that path as it is.
        symbols.path = directory / fs::path(get_required_string(body, "symbols"));
        std::error_code ignored;
        warn_when_outside(fs::absolute(directory, ignored), fs::absolute(symbols.path, ignored), warned);
        mapping.symbols_file = std::move(symbols);
    } else {
        fail("Invalid mapping type");
    }
    // The range's last address must be representable: the database keeps
    // ranges by their end.
    if (mapping.size != 0 && mapping.start > std::numeric_limits<std::uint64_t>::max() - (mapping.size - 1)) {
        fail("Invalid mapping range in mappings file: start " + hex(mapping.start) + ", size " + hex(mapping.size));
    }
    return mapping;
}

}  // namespace

std::uint64_t get_required_u64(const YAML::Node& map, const std::string& key) {
    const YAML::Node value = map[key];
    if (!value.IsDefined()) {
        fail("key '" + key + "' is missing");
    }
    require_scalar(value, key);
    return value.as<std::uint64_t>();
}

std::string get_required_string(const YAML::Node& map, const std::string& key) {
    const YAML::Node value = map[key];
    if (!value.IsDefined()) {
        fail("key '" + key + "' is missing");
    }
    // There is no scalar check here, so a null value is read as the text "null".
    return value.as<std::string>();
}

std::vector<mapping_context_t> read_mappings_file(const fs::path& path) {
    const YAML::Node document = YAML::LoadFile(path.string());
    if (!document.IsMap()) {
        fail("YAML document is not a map");
    }
    const std::uint64_t version = get_required_u64(document, "version");
    if (version != 1) {
        fail("Unsupported file version: " + std::to_string(version));
    }
    const fs::path directory = path.parent_path();
    // Shared by all contexts, so an outside path used by several mappings is warned about once per
    // file.
    std::vector<fs::path> warned;
    std::vector<mapping_context_t> contexts;
    const YAML::Node list = document["contexts"];
    if (!has_elements(list)) {
        return contexts;
    }
    if (!list.IsSequence()) {
        fail("'contexts' key is not a sequence");
    }
    for (const YAML::Node& item : list) {
        mapping_context_t context;
        if (const YAML::Node pid = item["pid"]; pid.IsDefined()) {
            require_scalar(pid, "pid");
            // Only the low 32 bits are kept: 4294967297 becomes 1.
            context.pid = static_cast<std::uint32_t>(pid.as<std::uint64_t>());
        }
        if (const YAML::Node level = item["exception-level"]; level.IsDefined()) {
            require_scalar(level, "exception-level");
            context.exception_level = static_cast<std::uint8_t>(level.as<std::uint64_t>());
        }
        const YAML::Node mappings = item["mappings"];
        if (has_elements(mappings)) {
            if (!mappings.IsSequence()) {
                fail("'mappings' key is not a sequence");
            }
            for (const YAML::Node& entry : mappings) {
                context.mappings.push_back(read_mapping(entry, directory, warned));
            }
        }
        // Tested after the mappings are read, so a faulty mapping is reported before a faulty
        // choice of keys.
        if (context.pid && context.exception_level) {
            fail("'pid' and 'exception-level' keys are not exclusive");
        }
        if (!context.pid && !context.exception_level) {
            fail("'pid' or 'exception-level' keys are missing");
        }
        contexts.push_back(std::move(context));
    }
    return contexts;
}

}  // namespace corlith::ybrt
