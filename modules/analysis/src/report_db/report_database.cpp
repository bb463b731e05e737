#include "analysis/report_db/report_database.h"

#include <utility>

#include "analysis/db_generation/db_generation_result.h"
#include "core/output_stream.h"
#include "db/db_feature_flags.h"

namespace corlith::analysis::report_db {

namespace {

std::shared_ptr<output_file_stream_t> open_sink(const std::filesystem::path& path) {
    // The deleter of the opened stream (close and rename into place) travels
    // with the shared pointer, so the file is finished by its last owner.
    return std::shared_ptr<output_file_stream_t>(open_output_stream(std::filesystem::absolute(path)));
}

}  // namespace

std::shared_ptr<report_db_writer_t> create_report_database(const std::filesystem::path& index_path,
                                                         const std::filesystem::path& data_path) {
    auto index = open_sink(index_path);
    auto data = open_sink(data_path);
    return report_db_writer_t::create(corlith::db::no_feature_flags_t(), std::move(index), std::move(data),
                                      report_db_data_alignment);
}

bool is_report_database(const std::filesystem::path& index_path) {
    return is_db_metadata_file(corlith::db::no_feature_flags_t(), index_path);
}

report_db_reader_t open_report_database(const std::filesystem::path& index_path,
                                        const std::filesystem::path& data_path) {
    return report_db_reader_t::open(corlith::db::no_feature_flags_t(), index_path, data_path);
}

}  // namespace corlith::analysis::report_db
