#pragma once

// Writing the warnings.xml side file of an analysis database.

#include <filesystem>
#include <string_view>

#include <tinyxml2.h>

#include "core/types/counters.h"

namespace corlith::xml {

/// Fills a "warning" element: the attributes "title", "category_id" (the
/// category's name) and "severity", and the description as its text.
void write_warning_xml_element(tinyxml2::XMLElement& element, std::string_view title, std::string_view description,
                               warning_category_t category, warning_severity_t severity);

/// Writes the document compactly, with an XML declaration, to "warnings.xml"
/// in `directory`, replacing an existing file. A file that cannot be opened
/// or written raises codec_exception_t code 0 "warnings.xml could not be
/// written due to <n>"; the document is left as it was.
void write_warnings_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory);

/// The warnings.xml document: the root element "warnings" with one "warning"
/// element per warning, in the order added.
class warnings_xml_writer_t {
public:
    warnings_xml_writer_t();
    warnings_xml_writer_t(const warnings_xml_writer_t&) = delete;
    warnings_xml_writer_t& operator=(const warnings_xml_writer_t&) = delete;

    void add_warning_element(const warning_t& warning);
    void add_warning_element(std::string_view title, std::string_view description, warning_category_t category,
                             warning_severity_t severity);

    /// Writes "warnings.xml" into `directory`.
    void write(const std::filesystem::path& directory) { write_warnings_xml(document_, directory); }

    [[nodiscard]] tinyxml2::XMLDocument& document() noexcept { return document_; }
    [[nodiscard]] tinyxml2::XMLElement& root() noexcept { return *root_; }

private:
    tinyxml2::XMLDocument document_;
    tinyxml2::XMLElement* root_;
};

}  // namespace corlith::xml
