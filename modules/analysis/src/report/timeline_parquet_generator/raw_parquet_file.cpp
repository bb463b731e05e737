#include "analysis/report/raw_parquet_file.h"

#include <exception>
#include <utility>

#include "core/logging/log.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;

raw_parquet_file_t::raw_parquet_file_t(const fs::path& path, const utils::parquet_schema_t& schema,
                                       std::string close_failure_text)
    : close_failure_text_(std::move(close_failure_text)) {
    const parquet::writer_properties_t properties;
    row_group_length_ = properties.row_group_length;
    fs::create_directories(path.parent_path());
    output_ = utils::unwrap_shared_result_or_throw(parquet::output_file_t::create(path), "open parquet output");
    writer_ = utils::unwrap_unique_result_or_throw(parquet::table_writer_t::open(output_, schema, properties),
                                                   "open parquet writer");
}

raw_parquet_file_t::~raw_parquet_file_t() {
    try {
        close();
    } catch (const std::exception& error) {
        CORLITH_LOG(error) << close_failure_text_ << error.what();
    }
}

void raw_parquet_file_t::close() {
    if (writer_ == nullptr) {
        return;
    }
    if (pending_rows_ != 0) {
        check(writer_->flush());
        pending_rows_ = 0;
    }
    utils::check_status_or_throw_codec_exception(writer_->close(), "close parquet writer");
    utils::check_status_or_throw_codec_exception(output_->publish(), "close parquet output");
    writer_.reset();
}

}  // namespace corlith::analysis::report
