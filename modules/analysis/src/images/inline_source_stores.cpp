/*
 * Reads and writes two XML stores, inlines.xml and sources.xml, as maps between uids and names or
 * paths. A reader loads the whole document, checks its root element and fills a map keyed by uid;
 * a writer builds a document and hands it to save, which replaces the file. Unreadable files and
 * invalid content are reported as a codec exception through fail, while a repeated uid trips a
 * check. In both stores uid 0 is not a valid entry, because a missing attribute also reads as 0.
 */
#include "analysis/images/inline_source_stores.h"

#include <tinyxml2.h>

#include <charconv>
#include <chrono>
#include <system_error>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/output_stream.h"

namespace corlith::analysis::images {
namespace {

// Never returns, so callers can use a pointer right after the null check that leads here.
[[noreturn]] void fail(const std::string& message) {
    throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file, message);
}

void load(tinyxml2::XMLDocument& document, const std::filesystem::path& path) {
    // Stands as the result if the file cannot be opened, so both kinds of failure share the report
    // below.
    int code = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    // Closes the file on every way out; the deleter is not called for a null pointer.
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (file) {
        code = document.LoadFile(file.get());
    }
    if (code != tinyxml2::XML_SUCCESS) {
        std::ostringstream text;
        logging::detail::write_quoted_path(text, path);
        text << " could not be read, xml result: " << static_cast<unsigned>(code);
        fail(text.str());
    }
}

// Decimal, or hexadecimal after "0x"/"0X"; missing or unreadable gives 0.
template <typename T>
T integer_attribute(const tinyxml2::XMLElement& element, const char* name) {
    const char* text = element.Attribute(name);
    if (text == nullptr) {
        return 0;
    }
    std::string_view view(text);
    int base = 10;
    // A bare "0x" is too short for this branch; it is then read as decimal, stops at the x and
    // gives 0.
    if (view.size() > 2 && view[0] == '0' && (view[1] == 'x' || view[1] == 'X')) {
        view.remove_prefix(2);
        base = 16;
    }
    T value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value, base);
    // The whole text must be used: "12a" gives 0, not 12. A number too large for T also gives 0,
    // as does a minus sign for an unsigned T.
    if (ec != std::errc() || end != view.data() + view.size()) {
        return 0;
    }
    return value;
}

// A missing attribute and an empty one look the same to the caller.
std::string text_attribute(const tinyxml2::XMLElement& element, const char* name) {
    const char* text = element.Attribute(name);
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

inlined_subroutines_t read_inlines_xml(const std::filesystem::path& path) {
    // Entity processing is on, so a name such as "f<int>", stored with escaped brackets, is read
    // back in its plain form.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    load(document, path);
    const tinyxml2::XMLElement* root = document.FirstChildElement("inlines");
    if (root == nullptr) {
        fail("failed to parse inlines.xml");
    }
    // A missing version reads as 0 and is refused as well.
    if (integer_attribute<std::int64_t>(*root, "version") != 1) {
        fail("invalid version in inlines.xml");
    }
    inlined_subroutines_t result;
    for (const tinyxml2::XMLElement* element = root->FirstChildElement("inline"); element != nullptr;
         element = element->NextSiblingElement("inline")) {
        const auto uid = integer_attribute<std::uint64_t>(*element, "uid");
        std::string name = text_attribute(*element, "name");
        if (uid == 0 || name.empty()) {
            fail("failed to parse inlines.xml");
        }
        // emplace leaves an existing entry alone and returns false, which is how a repeated uid is
        // noticed. The unmangled name may be empty.
        const bool inserted =
            result.emplace(uid, inlined_subroutine_record_t{std::move(name), text_attribute(*element, "unmangled_name")})
                .second;
        CORLITH_CHECK(inserted);
    }
    return result;
}

source_files_t read_sources_xml(const std::filesystem::path& path) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    load(document, path);
    const tinyxml2::XMLElement* root = document.FirstChildElement("sources");
    if (root == nullptr) {
        fail("failed to parse sources.xml");
    }
    std::string root_path = text_attribute(*root, "path");
    if (root_path.empty()) {
        fail("failed to parse sources.xml");
    }
    source_files_t result;
    // The root path takes key 0, which cannot clash with a source, as those with uid 0 are refused
    // below. A missing modification time is kept as 0.
    const bool root_inserted =
        result.emplace(0, source_file_record_t{std::move(root_path), integer_attribute<std::int64_t>(*root, "modified")})
            .second;
    CORLITH_CHECK(root_inserted);
    for (const tinyxml2::XMLElement* element = root->FirstChildElement("source"); element != nullptr;
         element = element->NextSiblingElement("source")) {
        std::string file = text_attribute(*element, "path");
        const auto uid = integer_attribute<std::uint64_t>(*element, "uid");
        if (file.empty() || uid == 0) {
            fail("failed to parse sources.xml");
        }
        // Only the root has a stored time; single sources get 0.
        const bool inserted = result.emplace(uid, source_file_record_t{std::move(file), 0}).second;
        CORLITH_CHECK(inserted);
    }
    return result;
}

namespace {

// Prints the document compactly, declaration first, and replaces the file
// with it in one step.
void save(tinyxml2::XMLDocument& document, const std::filesystem::path& path) {
    if (document.FirstChild() == nullptr || document.FirstChild()->ToDeclaration() == nullptr) {
        // Goes in front of the root element the writers have already added, as XML requires the
        // declaration to come first.
        document.InsertFirstChild(document.NewDeclaration());
    }
    // Without a FILE the printer collects the text in memory, so the target is not touched until
    // the document is complete.
    tinyxml2::XMLPrinter printer(nullptr, /*compact=*/true);
    document.Print(&printer);
    int code = document.ErrorID();
    if (code == tinyxml2::XML_SUCCESS) {
        try {
            // CStrSize counts the terminating null, which must not end up in the file.
            write_file_atomically(path, std::string_view(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1)));
        } catch (const std::exception&) {
            // A failed write is turned into an xml code, so callers get the same codec exception
            // as for a printing error.
            code = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
        }
    }
    if (code != tinyxml2::XML_SUCCESS) {
        std::ostringstream text;
        logging::detail::write_quoted_path(text, path);
        text << " could not be written, xml result: " << static_cast<unsigned>(code);
        fail(text.str());
    }
}

}  // namespace

void write_inlines_xml(const inlined_subroutines_t& inlines, const std::filesystem::path& metadata_dir) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* root = document.NewElement("inlines");
    // read_inlines_xml accepts only this version.
    root->SetAttribute("version", 1);
    document.InsertFirstChild(root);
    for (const auto& [uid, record] : inlines) {
        tinyxml2::XMLElement* element = root->InsertNewChildElement("inline");
        element->SetAttribute("uid", std::to_string(uid).c_str());
        element->SetAttribute("name", record.name.c_str());
        // Left out when it adds nothing. A record whose two names are equal therefore reads back
        // with an empty unmangled name.
        if (!record.unmangled_name.empty() && record.unmangled_name != record.name) {
            element->SetAttribute("unmangled_name", record.unmangled_name.c_str());
        }
    }
    save(document, metadata_dir / "inlines.xml");
}

void write_sources_xml(const std::unordered_map<std::string, std::uint64_t>& sources,
                       const std::filesystem::path& metadata_dir, const std::filesystem::path& described_file,
                       std::string_view relative) {
    std::error_code ec;
    // Checked first because canonical throws a different exception for a missing file. An error
    // during the check counts as missing too.
    if (!std::filesystem::exists(described_file, ec)) {
        fail(described_file.string() + " does not exist, cannot write sources.xml.");
    }
    std::filesystem::path root_path = std::filesystem::canonical(described_file);
    if (!relative.empty()) {
        // Appends below the resolved path, so "/a/b" and "c" give "/a/b/c"; an absolute path here
        // would replace the root instead.
        root_path /= std::filesystem::path(std::string(relative));
    }
    const auto written = std::filesystem::last_write_time(described_file);
    // Converts from the file clock to the system clock, so the number counts from 1970, and drops
    // fractions: 12.9 s becomes 12.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::file_clock::to_sys(written).time_since_epoch())
                             .count();
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* root = document.NewElement("sources");
    root->SetAttribute("version", 1);
    root->SetAttribute("path", root_path.string().c_str());
    root->SetAttribute("modified", static_cast<int64_t>(seconds));
    document.InsertFirstChild(root);
    // The map is unordered, so the order of the elements may differ between runs. The uids must be
    // nonzero and distinct, or read_sources_xml will not take the file back.
    for (const auto& [path, uid] : sources) {
        tinyxml2::XMLElement* element = root->InsertNewChildElement("source");
        element->SetAttribute("path", path.c_str());
        element->SetAttribute("uid", std::to_string(uid).c_str());
    }
    save(document, metadata_dir / "sources.xml");
}

}  // namespace corlith::analysis::images
