/*
 * Gives errors about an image one form, "path: message", or the bare message when the path is
 * empty, and turns failed checks on image data into such exceptions.
 */
#include "elfdwarf/exception.h"

#include <utility>

#include "elfdwarf/image_file.h"

namespace corlith::elfdwarf {

namespace {

std::string exception_text(const std::string& message, const std::filesystem::path& path) {
    if (path.empty()) {
        return message;
    }
    return path.string() + ": " + message;
}

}  // namespace

// The base class is initialised before the members, so the text is built from both parameters
// before they are moved from.
exception_t::exception_t(std::string message, std::filesystem::path path)
    : std::runtime_error(exception_text(message, path)), message_(std::move(message)), path_(std::move(path)) {}

const char* cancel_exception_t::what() const noexcept { return ""; }

section_record_t::section_record_t(const image_file_t& file, const llvm::object::SectionRef& section)
    : file(&file), section(section) {
    if (section.getObject() == nullptr) {
        throw exception_t("section_record_t instantiated with nullptr section", file.display_path());
    }
}

void check_image_data(bool condition, const char* text, const image_file_t& image) {
    if (!condition) {
        throw exception_t(text, image.display_path());
    }
}

}  // namespace corlith::elfdwarf
