/*
 * Gathers what the side files of a database directory say into one model, and answers two
 * questions from it: which jitdump files a capture used and which images it referenced.
 * Construction runs the readers one after another, and the first that throws ends it. The
 * capture-based queries read the state first and return nothing without it, then build a temporary
 * model and pass it to the model-based ones.
 */
#include "analysis/db/read/db_metadata_model.h"

#include <optional>
#include <utility>

#include "analysis/db/read/applications_metadata.h"
#include "analysis/db/read/warnings_metadata.h"

namespace corlith::analysis::db::read {

db_metadata_model_t::db_metadata_model_t(std::filesystem::path database_directory, capture_state_t state)
    : db_metadata_model_t(std::move(database_directory), std::move(state), nullptr) {}

// The readers take the directory from the member, not from the parameter, which has been moved
// from by then. Members are initialised in the order of their declaration, so the directory must
// be declared before them, and `kernel_symbols_` before `read_kernel_symbols_`, which tests it.
// With symbols handed in, the kernel symbols file is not opened at all.
db_metadata_model_t::db_metadata_model_t(std::filesystem::path database_directory, capture_state_t state,
                                         std::shared_ptr<const loaded_kernel_symbols_t> kernel_symbols)
    : database_directory_(std::move(database_directory)),
      capture_state_(std::move(state)),
      counters_(database_directory_),
      devices_(read_device_metadata(database_directory_)),
      executable_paths_(read_executable_paths_metadata(database_directory_)),
      kernel_symbols_(std::move(kernel_symbols)),
      read_kernel_symbols_(kernel_symbols_ ? db_kernel_symbols_metadata_t{}
                                           : read_kernel_symbols_metadata(database_directory_)),
      virtual_machines_(read_virtual_machines_metadata(database_directory_)),
      processes_(read_applications_metadata(database_directory_)),
      warnings_(read_warnings_xml(database_directory_)) {}

}  // namespace corlith::analysis::db::read

namespace corlith::analysis {

std::unordered_set<std::string> find_jitdump_files(const db::read::db_metadata_model_t& model) {
    std::unordered_set<std::string> result;
    for (const auto& [id, record] : model.executable_paths().records()) {
        // "/jit" may stand anywhere in the path, also in a directory name: "/tmp/jitcache/x.dump"
        // matches, "jit-2.dump" does not for want of the slash. Case matters.
        if (record.path.find("/jit") != std::string_view::npos && record.path.ends_with(".dump")) {
            result.emplace(record.path);
        }
    }
    return result;
}

std::unordered_set<std::string> find_jitdump_files(const capture_directory_t& capture) {
    std::optional<capture_state_t> state = read_capture_state_xml(capture.database_directory());
    if (!state) {
        return {};
    }
    // The result holds its own strings, so it may outlive the temporary model.
    return find_jitdump_files(db::read::db_metadata_model_t(capture.database_directory(), std::move(*state)));
}

std::unordered_map<std::string, build_id_t> collect_capture_images(const db::read::db_metadata_model_t& model) {
    std::unordered_map<std::string, build_id_t> result;
    const auto& referenced = model.executable_paths().referenced_ids;
    for (const auto& [id, record] : model.executable_paths().records()) {
        // Records that nothing in the capture referred to are left out. An image whose build id is
        // absent or invalid is still listed, with an empty one.
        if (!referenced.contains(id)) {
            continue;
        }
        // Each path has one record, so every image appears once.
        const build_id_t build_id = record.build_id != nullptr && !record.build_id->is_invalid() ? *record.build_id
                                                                                                  : build_id_t{};
        result.emplace(std::string(record.path), build_id);
    }
    return result;
}

std::unordered_map<std::string, build_id_t> collect_capture_images(const capture_directory_t& capture) {
    std::optional<capture_state_t> state = read_capture_state_xml(capture.database_directory());
    if (!state) {
        return {};
    }
    return collect_capture_images(db::read::db_metadata_model_t(capture.database_directory(), std::move(*state)));
}

}  // namespace corlith::analysis
