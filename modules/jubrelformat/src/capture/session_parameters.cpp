/*
 * Reads the image and JIT dump selection for a capture from its session.xml, and writes back which
 * images were found. The two directions treat errors differently: reading turns any standard
 * exception into a logged warning and empty parameters, while the write-back lets a
 * codec_exception_t reach its caller. Writing goes through a temporary file that is renamed over
 * the target, after leftovers of earlier writers have been cleared. A missing session.xml is not
 * an error in either direction.
 */
#include "jubrelformat/capture/session_parameters.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "analysis/db/read/metadata/session_jitdump_files.h"
#include "core/codec/codec_exception.h"
#include "core/filesystem_utils.h"
#include "core/logging/log.h"
#include "core/xml/xml_attributes.h"
#include "core/xml/xml_file.h"
#include "elfdwarf/image_processing.h"
#include "jubrelformat/xml/session_xml.h"
#include "quarv-engine/util/fd/rename.h"

namespace corlith::jubrelformat::capture {

namespace fs = std::filesystem;

namespace {

constexpr const char* session_file_name = "session.xml";
/// Temporary files of a write-back: the prefix and a random part.
constexpr std::string_view partial_prefix = "session.xml.partial-";
// Used only for its length: an old partial file has the prefix and exactly as many characters as
// this model.
constexpr std::string_view partial_model = "session.xml.partial-%%%%%%%%%%%%%%%%";

[[noreturn]] void invalid_session(const std::string& problem) {
    throw codec_exception_t(codec_error_code_t::invalid_session_xml, problem);
}

[[noreturn]] void write_failed(const std::string& reason) {
    throw codec_exception_t(codec_error_code_t::could_not_write_metadata_file,
                            "session.xml could not be written due to " + reason);
}

std::string load_failure(tinyxml2::XMLError error) {
    return "session.xml could not be parsed. XMLError=" + std::to_string(static_cast<int>(error));
}

// The error_code overload makes a missing or inaccessible path give false instead of throwing.
// Symbolic links are followed.
bool names_regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::status(path, error));
}

/// Removes what an interrupted write-back left beside session.xml: the
/// partial files of older versions and the temporary files of writers that
/// no longer run.
void remove_partial_files(const fs::path& directory) {
    std::error_code error;
    // Cleaning up is best effort: an error while opening or advancing the iterator ends the loop
    // and the write-back goes on.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const long writer = lumetra::util::TempNameWriter(name, session_file_name);
        const bool old_partial = name.size() == partial_model.size() && name.starts_with(partial_prefix);
        // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone means
        // it is gone; EPERM means that it runs under another user, so its file stays. The check
        // for a positive number comes first because kill treats zero and negative ids as process
        // groups.
        const bool dead_writer = writer > 0 && ::kill(static_cast<pid_t>(writer), 0) != 0 && errno == ESRCH;
        if (old_partial || dead_writer) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

std::string errno_text(int number) { return std::error_code(number, std::generic_category()).message(); }

/// Writes `document` compactly to `target` through a new file in the same
/// directory that is renamed over it, keeping the target's permission bits.
void replace_session_file(tinyxml2::XMLDocument& document, const fs::path& target) {
    remove_partial_files(target.parent_path());
    // Applies when stat fails, for instance because the target does not exist.
    mode_t mode = 0644;
    struct stat status{};
    if (::stat(target.c_str(), &status) == 0) {
        // Drops the file type bits and keeps the permission, set-id and sticky bits.
        mode = status.st_mode & 07777;
    }
    tinyxml2::XMLPrinter printer(nullptr, /*compact=*/true);
    document.Print(&printer);
    // CStrSize counts the terminating null, which must not end up in the file.
    const std::string_view text(printer.CStr(), printer.CStrSize() > 0 ? static_cast<size_t>(printer.CStrSize() - 1) : 0);
    if (const lumetra::util::PlaceFailure failed = lumetra::util::ReplaceFile(target.string(), text, mode)) {
        write_failed(errno_text(failed.err));
    }
}

}  // namespace

analysis_session_parameters_t read_session_parameters(const analysis::capture_directory_t& capture,
                                                      const analysis::analysis_options_t& options) {
    // Covers the directory listings as well as the parsing, so a failure in either discards
    // everything gathered so far.
    try {
        const fs::path session_path = capture.root() / session_file_name;
        // Without the file, session stays default-constructed and the capture's own directories
        // can still contribute below.
        const bool has_session_xml = names_regular_file(session_path);
        xml::session_xml_t session;
        if (has_session_xml) {
            tinyxml2::XMLDocument document;
            const tinyxml2::XMLError error = xml::load_xml_description(document, session_path);
            if (error != tinyxml2::XML_SUCCESS) {
                invalid_session(load_failure(error));
            }
            session = xml::parse_session_xml(document);
        }

        analysis_session_parameters_t parameters;
        parameters.image_names = std::move(session.image_paths);
        if (options.all_images) {
            // Adds the file name, not the path. Names that session.xml already lists merge, since
            // image_names is a set.
            for (const auto& [name, path] : elfdwarf::list_image_candidates(capture.images_directory())) {
                parameters.image_names.insert(name);
            }
        }
        parameters.jitdump_paths = analysis::resolve_session_jitdump_files(capture.root(), session.jitdump_paths);
        if (options.all_jitdumps) {
            for (const auto& [name, path] : elfdwarf::list_image_candidates(capture.jitdumps_directory())) {
                // JIT dumps are kept as absolute paths, whereas images are kept by name.
                parameters.jitdump_paths.insert(fs::absolute(path));
            }
        }
        parameters.has_session_xml = has_session_xml;
        return parameters;
    } catch (const std::exception& error) {
        // The capture is then analysed without images and JIT dump files,
        // which the user has to know.
        CORLITH_LOG(warn) << "Failed to parse session xml :" << error.what();
        // has_session_xml is false here too, even though the file may exist.
        return {};
    }
}

// Enables each listed image whose path is in found_names, appends the found names that are not
// listed, and replaces the file. Images that were not found keep their enabled value.
void update_session_xml_found_files(const analysis::capture_directory_t& capture,
                                    const std::unordered_set<std::string>& found_names) {
    const fs::path session_path = capture.root() / session_file_name;
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError error = xml::load_xml_description(document, session_path);
    // These three errors mean that no document could be read at all, so there is nothing to
    // update. Any other error means bad contents and throws, leaving the file untouched.
    if (error == tinyxml2::XML_ERROR_FILE_NOT_FOUND || error == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED ||
        error == tinyxml2::XML_ERROR_FILE_READ_ERROR) {
        CORLITH_LOG(debug) << "Did not update session.xml with found files, file not found";
        return;
    }
    if (error != tinyxml2::XML_SUCCESS) {
        invalid_session(load_failure(error));
    }
    // Null when the top element has another name, as in <other/>. The check after it throws then,
    // so it has to come before the loop dereferences root.
    tinyxml2::XMLElement* root = document.FirstChildElement("session");
    (void)xml::check_session_root(root);

    std::unordered_set<std::string> listed;
    for (tinyxml2::XMLElement* image = root->FirstChildElement("image"); image != nullptr;
         image = image->NextSiblingElement("image")) {
        const std::string_view path = xml::attribute_text(*image, "path");
        if (path.empty()) {
            continue;
        }
        std::string name(path);
        if (found_names.contains(name)) {
            image->SetAttribute("enabled", "yes");
        }
        // Recorded whether found or not; the loop below uses this set to avoid appending a second
        // element for the same path.
        listed.insert(std::move(name));
    }
    // The set is unordered, so the order of several appended images is unspecified.
    for (const std::string& name : found_names) {
        if (name.empty() || listed.contains(name)) {
            continue;
        }
        tinyxml2::XMLElement* image = document.NewElement("image");
        image->SetAttribute("path", name.c_str());
        image->SetAttribute("enabled", "yes");
        root->InsertEndChild(image);
    }
    const tinyxml2::XMLNode* first = document.FirstChild();
    // Adds the default XML declaration only if the document does not start with one; an existing
    // declaration is kept as it is.
    if (first == nullptr || first->ToDeclaration() == nullptr) {
        document.InsertFirstChild(document.NewDeclaration());
    }
    replace_session_file(document, session_path);
}

}  // namespace corlith::jubrelformat::capture
