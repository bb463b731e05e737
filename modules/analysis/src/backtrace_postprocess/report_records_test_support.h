#pragma once

// Reading back what the samples report pass wrote: the profile records of
// the samples report directory as the raw profile metadata reader takes them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/report/raw_profile_metadata.h"
#include "analysis/report_db/report_database.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith::analysis::profile::test {

/// The profile records (keyed items) of the samples report's directory.
[[nodiscard]] inline report::profile_metadata_token_list_t profile_token_list(
    const report_db::report_db_reader_t& reader) {
    const auto id = reader.find_top_directory(report_db::report_root_type_key_t::samples);
    report::profile_metadata_token_list_t list{reader.data(), {}};
    if (!id) {
        return list;
    }
    for (const auto& item : reader.items(*id)) {
        list.tokens.push_back({static_cast<std::int64_t>(item.value), item.chunk.offset, item.chunk.size});
    }
    return list;
}

/// Monitors that record their labels and percentages; tasks on several
/// workers may ask for monitors at once.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    struct record_t {
        std::string label;
        std::vector<int> percents;
        bool completed = false;
    };
    class monitor_t final : public percent_progress_monitor_t {
    public:
        explicit monitor_t(record_t& record) : record_(record) {}
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t percent) override { record_.percents.push_back(percent); }
        void complete() override { record_.completed = true; }
        void write_message(std::string_view) override {}

    private:
        record_t& record_;
    };
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        std::lock_guard lock(mutex);
        records.push_back(std::make_unique<record_t>());
        records.back()->label = name;
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(*records.back()));
    }
    std::mutex mutex;
    std::vector<std::unique_ptr<record_t>> records;
};

}  // namespace corlith::analysis::profile::test
