#pragma once

// ELF images described in YAML and built with yaml2obj-22, for layouts that
// a compiler does not produce on request.

#include <filesystem>
#include <string>

#include "modules/elfdwarf/src/testing/elf_fixtures.h"

namespace corlith::elfdwarf::testing {

/// Builds `name` from the YAML description once.
inline std::filesystem::path yaml_image(const std::string& name, const std::string& yaml) {
    fixtures_t& fixtures = fixtures_t::get();
    const std::filesystem::path out = fixtures.path(name);
    if (!std::filesystem::exists(out)) {
        const std::filesystem::path source = fixtures.path(name + ".yaml");
        write_text(source, yaml);
        run_command("yaml2obj-22 -o " + out.string() + " " + source.string());
    }
    return out;
}

}  // namespace corlith::elfdwarf::testing
