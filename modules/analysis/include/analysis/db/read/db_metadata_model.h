#pragma once

// The side metadata of an analysis database directory, loaded once.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "analysis/db/read/capture_state.h"
#include "analysis/db/read/executable_paths_metadata.h"
#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/db/read/metadata/db_device_metadata.h"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/db/read/metadata/db_virtual_machines_metadata.h"
#include "analysis/model/generic_process_model.h"
#include "core/capture_directory.h"
#include "core/types/build_id.h"
#include "core/types/counters.h"

namespace corlith::analysis::db::read {

/// The side metadata of an analysis database directory, loaded once and only
/// read afterwards. A reader that raises leaves no partly loaded model.
class db_metadata_model_t {
public:
    /// Takes over `state` and loads, in this order, the counters, the
    /// devices, the executable paths, the kernel symbols, the virtual
    /// machines, the processes and the warnings of `database_directory`. The
    /// first reader that raises ends the construction with its exception.
    db_metadata_model_t(std::filesystem::path database_directory, capture_state_t state);
    /// The same with the kernel symbols already loaded from this directory's
    /// "kernel-symbols.xml"; a null `kernel_symbols` reads the file in its
    /// place among the others.
    db_metadata_model_t(std::filesystem::path database_directory, capture_state_t state,
                        std::shared_ptr<const loaded_kernel_symbols_t> kernel_symbols);

    [[nodiscard]] const std::filesystem::path& database_directory() const noexcept { return database_directory_; }
    [[nodiscard]] const capture_state_t& capture_state() const noexcept { return capture_state_; }
    [[nodiscard]] const db_counters_metadata_t& counters() const noexcept { return counters_; }
    [[nodiscard]] const db_device_metadata_t& devices() const noexcept { return devices_; }
    [[nodiscard]] const db_executable_paths_metadata_t& executable_paths() const noexcept { return executable_paths_; }
    [[nodiscard]] const db_kernel_symbols_metadata_t& kernel_symbols() const noexcept {
        return kernel_symbols_ ? kernel_symbols_->metadata : read_kernel_symbols_;
    }
    /// The module index of kernel_symbols() when it came loaded with it, else
    /// null (build_kernel_module_index makes one).
    [[nodiscard]] const kernel_module_index_t* kernel_module_index() const noexcept {
        return kernel_symbols_ ? &kernel_symbols_->module_index : nullptr;
    }
    [[nodiscard]] const db_virtual_machines_metadata_t& virtual_machines() const noexcept { return virtual_machines_; }
    [[nodiscard]] const generic_process_model_t& processes() const noexcept { return processes_; }
    [[nodiscard]] const std::set<warning_t>& warnings() const noexcept { return warnings_; }

private:
    std::filesystem::path database_directory_;
    capture_state_t capture_state_;
    db_counters_metadata_t counters_;
    db_device_metadata_t devices_;
    db_executable_paths_metadata_t executable_paths_;
    std::shared_ptr<const loaded_kernel_symbols_t> kernel_symbols_;
    // Read here when none came loaded.
    db_kernel_symbols_metadata_t read_kernel_symbols_;
    db_virtual_machines_metadata_t virtual_machines_;
    generic_process_model_t processes_;
    std::set<warning_t> warnings_;
};

}  // namespace corlith::analysis::db::read

namespace corlith::analysis {

/// The executable paths of a converted capture that name jitdump files: those
/// that contain "/jit" and end with ".dump" (case matters). Empty when the
/// capture's "state.xml" cannot be read.
[[nodiscard]] std::unordered_set<std::string> find_jitdump_files(const capture_directory_t& capture);
/// The same from a model already read.
[[nodiscard]] std::unordered_set<std::string> find_jitdump_files(const db::read::db_metadata_model_t& model);

/// The referenced images of a converted capture with their build ids (empty
/// when a path has none or its sources disagreed on it). Empty when
/// "state.xml" cannot be read.
[[nodiscard]] std::unordered_map<std::string, build_id_t> collect_capture_images(const capture_directory_t& capture);
/// The same from a model already read.
[[nodiscard]] std::unordered_map<std::string, build_id_t> collect_capture_images(
    const db::read::db_metadata_model_t& model);

}  // namespace corlith::analysis
