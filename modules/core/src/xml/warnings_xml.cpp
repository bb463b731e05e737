/*
 * Builds the XML for a list of warnings with tinyxml2 and stores it as warnings.xml in a given
 * directory. The writer class gathers warning elements under one root, and write_warnings_xml
 * completes the document, prints it to memory and replaces the file in one step. A failed write is
 * logged in detail and then raised as codec_exception_t.
 */
#include "core/xml/warnings_xml.h"

#include <sstream>
#include <string>

#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/output_stream.h"

namespace corlith::xml {
namespace {

constexpr const char* file_name = "warnings.xml";

}  // namespace

void write_warning_xml_element(tinyxml2::XMLElement& element, std::string_view title, std::string_view description,
                               warning_category_t category, warning_severity_t severity) {
    // A string_view need not end in a null character, which tinyxml2 expects, hence the temporary
    // strings. The element keeps its own copy of the text.
    element.SetAttribute("title", std::string(title).c_str());
    std::ostringstream category_text;
    category_text << category;
    element.SetAttribute("category_id", category_text.str().c_str());
    std::ostringstream severity_text;
    severity_text << severity;
    element.SetAttribute("severity", severity_text.str().c_str());
    // Replaces the text if the element's first child is a text node, and otherwise inserts one in
    // front. An empty description still creates a text node.
    element.SetText(std::string(description).c_str());
}

void write_warnings_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory) {
    const std::filesystem::path target = directory / file_name;

    // The declaration is added to the caller's document, so this check keeps a second write from
    // adding another.
    const tinyxml2::XMLNode* first = document.FirstChild();
    if (first == nullptr || first->ToDeclaration() == nullptr) {
        document.InsertFirstChild(document.NewDeclaration());
    }

    // The document is printed into memory and put in place as a whole, so a
    // reader never sees half a file and a symbolic link at the target is
    // refused instead of written through.
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    int result = tinyxml2::XML_SUCCESS;
    try {
        // CStrSize counts the terminating null character, which must not end up in the file.
        write_file_atomically(target, std::string_view(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1)));
    } catch (const std::ios_base::failure& error) {
        // The path and reason go to the log, as the exception below carries just the tinyxml2
        // error number.
        CORLITH_LOG(warn) << error.what();
        result = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    }
    if (result != tinyxml2::XML_SUCCESS) {
        throw codec_exception_t(codec_error_code_t::could_not_write_metadata_file,
                                "warnings.xml could not be written due to " + std::to_string(result));
    }
}

// The document creates and owns the root element, so document_ has to be constructed before root_.
warnings_xml_writer_t::warnings_xml_writer_t()
    : document_(true, tinyxml2::PRESERVE_WHITESPACE), root_(document_.NewElement("warnings")) {
    document_.InsertFirstChild(root_);
}

void warnings_xml_writer_t::add_warning_element(const warning_t& warning) {
    add_warning_element(warning.title, warning.description, warning.category, warning.severity);
}

void warnings_xml_writer_t::add_warning_element(std::string_view title, std::string_view description,
                                                warning_category_t category, warning_severity_t severity) {
    // The new element goes in as the last child, so warnings appear in the order they were added.
    tinyxml2::XMLElement* element = root_->InsertNewChildElement("warning");
    write_warning_xml_element(*element, title, description, category, severity);
}

}  // namespace corlith::xml
