/*
 * Writes the small files that accompany a capture database. The XML variant prints a document
 * compactly and hands the text to the text variant, which writes it atomically and turns an I/O
 * failure into a codec exception naming the file.
 */
#include "analysis/db/write/process/database_side_xml.h"

#include <ios>
#include <string>

#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/output_stream.h"

namespace corlith::analysis::db::write {

void save_database_side_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory,
                            std::string_view file_name) {
    const tinyxml2::XMLNode* first = document.FirstChild();
    // A declaration is added just when the document does not start with one, so saving the same
    // document twice does not add a second.
    if (first == nullptr || first->ToDeclaration() == nullptr) {
        document.InsertFirstChild(document.NewDeclaration());
    }
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    // The size includes the terminating null, which is cut off here.
    save_database_side_text(std::string_view(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1)),
                            directory, file_name);
}

void save_database_side_text(std::string_view text, const std::filesystem::path& directory, std::string_view file_name) {
    int result = tinyxml2::XML_SUCCESS;
    try {
        write_file_atomically(directory / file_name, text);
    } catch (const std::ios_base::failure& error) {
        CORLITH_LOG(warn) << error.what();
        result = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    }
    if (result != tinyxml2::XML_SUCCESS) {
        throw codec_exception_t(codec_error_code_t::could_not_write_metadata_file,
                                std::string(file_name) + " could not be written due to " + std::to_string(result));
    }
}

}  // namespace corlith::analysis::db::write
