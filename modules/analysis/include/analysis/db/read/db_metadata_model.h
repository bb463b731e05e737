#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "analysis/db/read/capture_state.h"
#include "analysis/db/read/executable_paths_metadata.h"
#include "analysis/model/generic_process_model.h"
#include "core/capture_directory.h"
#include "core/types/build_id.h"
#include "core/types/counters.h"

namespace corlith::analysis::db::read {

/// The side metadata of an analysis database directory, loaded once and only
/// read afterwards. A reader that raises leaves no partly loaded model.
class db_metadata_model_t {
public:
    /// Takes over `state` and loads, in this order, the executable paths, the
    /// processes and the warnings of `database_directory`.
    db_metadata_model_t(std::filesystem::path database_directory, capture_state_t state);

    [[nodiscard]] const std::filesystem::path& database_directory() const noexcept { return database_directory_; }
    [[nodiscard]] const capture_state_t& capture_state() const noexcept { return capture_state_; }
    [[nodiscard]] const db_executable_paths_metadata_t& executable_paths() const noexcept { return executable_paths_; }
    [[nodiscard]] const generic_process_model_t& processes() const noexcept { return processes_; }
    [[nodiscard]] const std::set<warning_t>& warnings() const noexcept { return warnings_; }

private:
    std::filesystem::path database_directory_;
    capture_state_t capture_state_;
    db_executable_paths_metadata_t executable_paths_;
    generic_process_model_t processes_;
    std::set<warning_t> warnings_;
};

}  // namespace corlith::analysis::db::read

namespace corlith::analysis {

/// The executable paths of a converted capture that name jitdump files: those
/// that contain "/jit" and end with ".dump" (case matters). Empty when the
/// capture's "state.xml" cannot be read.
[[nodiscard]] std::unordered_set<std::string> find_jitdump_files(const capture_directory_t& capture);

/// The referenced images of a converted capture with their build ids (empty
/// when a path has none or its sources disagreed on it). Empty when
/// "state.xml" cannot be read.
[[nodiscard]] std::unordered_map<std::string, build_id_t> collect_capture_images(const capture_directory_t& capture);

}  // namespace corlith::analysis
