#pragma once

// ELF images described in YAML and built with yaml2obj-22, for layouts that
// a compiler does not produce on request.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "modules/elfdwarf/src/testing/elf_fixtures.h"

namespace corlith::elfdwarf::testing {

/// Builds `name` from the YAML description once. The images of one test
/// program share a folder: a second, different description under a name
/// already built is refused rather than given the first one's image.
inline std::filesystem::path yaml_image(const std::string& name, const std::string& yaml) {
    fixtures_t& fixtures = fixtures_t::get();
    const std::filesystem::path out = fixtures.path(name);
    const std::filesystem::path source = fixtures.path(name + ".yaml");
    if (std::filesystem::exists(out)) {
        std::ifstream built(source, std::ios::binary);
        std::ostringstream text;
        text << built.rdbuf();
        if (text.str() != yaml) {
            throw std::logic_error("two different YAML images are named " + name);
        }
        return out;
    }
    write_text(source, yaml);
    run_command("yaml2obj-22 -o " + out.string() + " " + source.string());
    return out;
}

}  // namespace corlith::elfdwarf::testing
