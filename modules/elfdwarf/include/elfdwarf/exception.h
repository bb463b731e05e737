#pragma once

// The errors of reading one image, and the section reference the extraction
// stages pass around.

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <llvm/Object/ObjectFile.h>

#include "analysis/images/image_metadata.h"

namespace corlith::elfdwarf {

using analysis::images::basic_architecture_t;
using analysis::images::instruction_family_t;

/// The failure of reading one image: a message and the image's display path.
/// The text is "<path>: <message>", or the message alone for an empty path.
class exception_t : public std::runtime_error {
public:
    exception_t(std::string message, std::filesystem::path path);

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::string message_;
    std::filesystem::path path_;
};

/// Raised, without a message, when the extraction notices cancellation.
class cancel_exception_t : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override;
};

struct image_file_t;

/// One section of one image; plain references to the image file that owns
/// the parsed object and to LLVM's section of that object.
struct section_record_t {
    /// Refuses a section of no object with exception_t "section_record_t
    /// instantiated with nullptr section" naming the image's display path.
    section_record_t(const image_file_t& file, const llvm::object::SectionRef& section);

    const image_file_t* file;
    llvm::object::SectionRef section;

    [[nodiscard]] const llvm::object::ObjectFile& object() const { return *section.getObject(); }
};

/// A check of an image's own data against what LLVM reported about it: a
/// false condition raises exception_t with `text` and the image's display
/// path, so that only this image fails.
void check_image_data(bool condition, const char* text, const image_file_t& image);

}  // namespace corlith::elfdwarf
