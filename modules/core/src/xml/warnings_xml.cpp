#include "core/xml/warnings_xml.h"

#include <cstdio>
#include <sstream>
#include <string>

#include "core/codec/codec_exception.h"

namespace corlith::xml {
namespace {

constexpr const char* file_name = "warnings.xml";

/// Owns an open C stream.
class file_handle_t {
public:
    explicit file_handle_t(std::FILE* file) noexcept : file_(file) {}
    file_handle_t(const file_handle_t&) = delete;
    file_handle_t& operator=(const file_handle_t&) = delete;
    ~file_handle_t() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    [[nodiscard]] std::FILE* get() const noexcept { return file_; }
    /// Closes the stream; false when buffered data could not be written.
    bool close() noexcept {
        std::FILE* file = file_;
        file_ = nullptr;
        return std::fclose(file) == 0;
    }

private:
    std::FILE* file_;
};

}  // namespace

void write_warning_xml_element(tinyxml2::XMLElement& element, std::string_view title, std::string_view description,
                               warning_category_t category, warning_severity_t severity) {
    element.SetAttribute("title", std::string(title).c_str());
    std::ostringstream category_text;
    category_text << category;
    element.SetAttribute("category_id", category_text.str().c_str());
    std::ostringstream severity_text;
    severity_text << severity;
    element.SetAttribute("severity", severity_text.str().c_str());
    element.SetText(std::string(description).c_str());
}

void write_warnings_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory) {
    const std::filesystem::path target = directory / file_name;

    const tinyxml2::XMLNode* first = document.FirstChild();
    if (first == nullptr || first->ToDeclaration() == nullptr) {
        document.InsertFirstChild(document.NewDeclaration());
    }

    int result = tinyxml2::XML_SUCCESS;
    file_handle_t file(std::fopen(target.c_str(), "wb"));
    if (file.get() == nullptr) {
        result = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    } else {
        result = document.SaveFile(file.get(), true);
        // The printer does not see failed writes (a full disk, say): they
        // show in the stream's error flag or when the buffer is flushed.
        const bool write_failed = std::ferror(file.get()) != 0;
        const bool close_failed = !file.close();
        if (result == tinyxml2::XML_SUCCESS && (write_failed || close_failed)) {
            result = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
        }
    }
    if (result != tinyxml2::XML_SUCCESS) {
        throw codec_exception_t(codec_error_code_t::could_not_write_metadata_file,
                                "warnings.xml could not be written due to " + std::to_string(result));
    }
}

warnings_xml_writer_t::warnings_xml_writer_t()
    : document_(true, tinyxml2::PRESERVE_WHITESPACE), root_(document_.NewElement("warnings")) {
    document_.InsertFirstChild(root_);
}

void warnings_xml_writer_t::add_warning_element(const warning_t& warning) {
    add_warning_element(warning.title, warning.description, warning.category, warning.severity);
}

void warnings_xml_writer_t::add_warning_element(std::string_view title, std::string_view description,
                                                warning_category_t category, warning_severity_t severity) {
    tinyxml2::XMLElement* element = root_->InsertNewChildElement("warning");
    write_warning_xml_element(*element, title, description, category, severity);
}

}  // namespace corlith::xml
