#pragma once

// The report database: the same two-file chunked format as a capture's
// analysis database ("index.db" for metadata and index, "data.db" for the
// records), written by the report generators from several threads at once
// and opened again by the report loaders.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"

namespace corlith::analysis::report_db {

/// The keys of a report database's root: one directory per kind of report.
enum class report_root_type_key_t : std::uint64_t {
    samples = 0,
    spe = 1,
    cam = 2,
};

/// The writer root of a report database: shared by all tasks of a
/// generation pass. Directories are found or created with `add_directory`
/// (an existing key gives its id and writes nothing); directories and
/// streams share one id counter that starts at 2.
using report_db_writer_t =
    corlith::db::write::db_root_base_t<report_root_type_key_t, corlith::db::write::multi_threaded_writer_strategy_t>;
using report_db_directory_t = report_db_writer_t::directory_type;
using report_db_stream_t = report_db_writer_t::stream_type;

/// The reader root of a finished report database.
using report_db_reader_t = corlith::db::read::db_root_base_t<report_root_type_key_t>;

/// Records in "data.db" start at multiples of this.
inline constexpr std::uint64_t report_db_data_alignment = 64;

/// Creates a report database for writing at `index_path` and `data_path`
/// (made absolute): the header of "index.db" with no feature bits, an empty
/// "data.db". Each file appears under its name only when the writer is
/// closed, so an interrupted generation never leaves a report that looks
/// whole. A file that cannot be opened raises output_stream_failure_t
/// "Failed to open <path>: <reason>".
[[nodiscard]] std::shared_ptr<report_db_writer_t> create_report_database(const std::filesystem::path& index_path,
                                                                       const std::filesystem::path& data_path);

/// Whether `index_path` is a finished report database's metadata file: a
/// regular file with the database header and no feature bits. False for a
/// missing, short or foreign file.
[[nodiscard]] bool is_report_database(const std::filesystem::path& index_path);

/// Opens a finished report database for reading (no feature bits accepted).
/// A wrong header or inconsistent records raise as the database reader does.
[[nodiscard]] report_db_reader_t open_report_database(const std::filesystem::path& index_path,
                                                      const std::filesystem::path& data_path);

}  // namespace corlith::analysis::report_db
