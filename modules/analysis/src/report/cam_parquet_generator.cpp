#include "analysis/report/cam_parquet_file_generation.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "analysis/core/capture_layout.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using namespace corlith::analysis::cam;

namespace {

constexpr std::uint64_t root_directory_id = 0;

std::uint64_t global_job_uid(std::uint32_t view_uid, std::uint32_t job) {
    return (static_cast<std::uint64_t>(view_uid) << 32) | job;
}

std::optional<std::uint32_t> optional_uid(std::uint32_t value) {
    return value == cam_invalid_uid ? std::nullopt : std::optional<std::uint32_t>(value);
}

std::uint32_t view_of(const cam_record_context_t& context) {
    const std::optional<std::uint32_t> view_uid = find_view_uid(context.generator, context.stream);
    CORLITH_CHECK(view_uid.has_value());
    return *view_uid;
}

}  // namespace

std::size_t cam_stream_key_hash_t::operator()(const cam_stream_key_t& key) const noexcept {
    const auto vm = static_cast<std::uint64_t>(key.vm);
    return std::hash<std::uint64_t>{}(vm * 0x9E3779B97F4A7C15ULL ^ key.stream);
}

std::size_t cam_stream_key_hash_t::operator()(const cam_job_key_t& key) const noexcept {
    return (*this)(key.stream) * 31 + key.job;
}

// ---------------------------------------------------------------------------
// Generator

cam_parquet_generator_t::cam_parquet_generator_t(fs::path directory)
    : output_directory(std::move(directory)),
      view_writer(output_directory),
      track_writer(output_directory),
      job_writer(output_directory),
      dependencies_writer(output_directory) {}

cam_parquet_generator_t::~cam_parquet_generator_t() {
    if (!closed_) {
        CORLITH_LOG(warn) << "CAM Parquet generator hasn't been closed";
    }
}

void cam_parquet_generator_t::close() {
    if (closed_) {
        return;
    }
    view_writer.close();
    track_writer.close();
    job_writer.close();
    dependencies_writer.close();
    closed_ = true;
}

std::optional<std::uint32_t> find_view_uid(const cam_parquet_generator_t& generator, const cam_stream_key_t& stream) {
    const auto it = generator.view_map.find(stream);
    if (it == generator.view_map.end()) {
        return std::nullopt;
    }
    return it->second;
}

// ---------------------------------------------------------------------------
// Records to rows

void append_cam_record(const cam_record_context_t& context, const cam_stream_record_t& record) {
    cam_parquet_generator_t& generator = context.generator;
    std::visit(
        [&](const auto& r) {
            using record_t = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<record_t, cam_view_definition_record_t>) {
                generator.view_writer.append_view_row(r.view_uid, static_cast<std::uint64_t>(r.process_utid),
                                                      r.name);
                generator.view_map[context.stream] = r.view_uid;
            } else if constexpr (std::is_same_v<record_t, cam_track_definition_record_t>) {
                const std::uint32_t view_uid = view_of(context);
                generator.track_writer.append_track_row(view_uid, optional_uid(r.parent_track), r.track_uid, r.name);
            } else if constexpr (std::is_same_v<record_t, cam_complete_job_record_t>) {
                const std::uint32_t view_uid = view_of(context);
                const std::uint64_t uid = global_job_uid(view_uid, r.job);
                generator.job_writer.append_job_row(uid, view_uid, r.track, r.job,
                                                    static_cast<std::uint64_t>(context.timestamp),
                                                    static_cast<std::uint64_t>(r.duration), r.colour, r.name,
                                                    r.detail_text);
                generator.dependencies_writer.append_dependencies_row(uid, view_uid, r.job,
                                                                      optional_uid(r.primary_dependency),
                                                                      r.dependencies);
            } else if constexpr (std::is_same_v<record_t, cam_job_start_record_t>) {
                generator.job_start_map[cam_job_key_t{context.stream, r.job}] = pending_cam_job_start_t{
                    context.timestamp, r.track, r.colour, std::string(r.name), std::string(r.detail_text)};
            } else if constexpr (std::is_same_v<record_t, cam_job_end_record_t>) {
                const std::uint32_t view_uid = view_of(context);
                const auto start = generator.job_start_map.find(cam_job_key_t{context.stream, r.job});
                if (start == generator.job_start_map.end()) {
                    CORLITH_LOG(warn) << "No matching job start payload found for job stop payload with job id: "
                                      << static_cast<std::int32_t>(r.job);
                    return;
                }
                if (start->second.timestamp == -1) {
                    return;
                }
                if (context.timestamp < start->second.timestamp) {
                    // One bad record fails only itself: the start stays for a
                    // later stop.
                    CORLITH_LOG(warn) << "Job stop before its start for job id: " << static_cast<std::int32_t>(r.job);
                    return;
                }
                const pending_cam_job_start_t& s = start->second;
                generator.job_writer.append_job_row(
                    global_job_uid(view_uid, r.job), view_uid, s.track, r.job, static_cast<std::uint64_t>(s.timestamp),
                    static_cast<std::uint64_t>(context.timestamp) - static_cast<std::uint64_t>(s.timestamp), s.colour,
                    s.name, s.detail_text);
                generator.job_start_map.erase(start);
            } else {
                static_assert(std::is_same_v<record_t, cam_job_dependencies_record_t>);
                const std::uint32_t view_uid = view_of(context);
                generator.dependencies_writer.append_dependencies_row(global_job_uid(view_uid, r.job), view_uid,
                                                                      r.job, optional_uid(r.primary_dependency),
                                                                      r.dependencies);
            }
        },
        record);
}

// ---------------------------------------------------------------------------
// Reading the database

cam_database_reader_t::cam_database_reader_t(const capture_database_view_t& database)
    : tables_(&database.metadata),
      data_(std::make_shared<const corlith::db::read::db_page_mmap_file_t>(database.data_file)) {}

namespace {

template <typename Map>
std::optional<std::uint64_t> find_child(const Map& map, std::uint64_t parent, std::uint64_t key) {
    const auto children = map.find(parent);
    if (children == map.end()) {
        return std::nullopt;
    }
    const auto it = children->second.find(key);
    if (it == children->second.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace

std::optional<std::uint64_t> cam_database_reader_t::find_directory(std::uint64_t parent, std::uint64_t key) const {
    return find_child(tables_->directories, parent, key);
}

std::optional<std::uint64_t> cam_database_reader_t::find_stream(std::uint64_t parent, std::uint64_t key) const {
    return find_child(tables_->streams, parent, key);
}

std::span<const corlith::db::l0_index_entry_t> cam_database_reader_t::l0_entries(std::uint64_t stream) const {
    const auto it = tables_->l0_index.find(stream);
    return it == tables_->l0_index.end() ? std::span<const corlith::db::l0_index_entry_t>() : std::span(it->second);
}

std::span<const corlith::db::chunk_reference_t> cam_database_reader_t::items(std::uint64_t stream) const {
    const auto it = tables_->chunk_references.find(stream);
    return it == tables_->chunk_references.end() ? std::span<const corlith::db::chunk_reference_t>()
                                                 : std::span(it->second);
}

// ---------------------------------------------------------------------------
// Export

fs::path cam_output_directory(const capture_directory_t& capture) {
    return export_cam_path(capture);
}

namespace {

/// Whether a CAM stream has records in both of its view streams.
bool has_data(const cam_view_stream_kind_key_set<cam_database_reader_t>& kinds) {
    for (const auto kind : {cam_view_stream_kind_t::definitions, cam_view_stream_kind_t::jobs}) {
        if (!kinds.keys().contains(kind) ||
            !open_sorted_stream_reader(kinds.root(), kinds.child_id(kind)).valid()) {
            return false;
        }
    }
    return true;
}

void read_view_stream(cam_parquet_generator_t& generator, const cam_view_stream_kind_key_set<cam_database_reader_t>& kinds,
                      cam_view_stream_kind_t kind, const cam_stream_key_t& stream) {
    std::optional<corlith::db::read::l1_index_entry_t> last_entry;
    for (auto reader = open_sorted_stream_reader(kinds.root(), kinds.child_id(kind)); reader.valid();
         reader.advance()) {
        const corlith::db::read::l1_index_entry_t& l1_entry = reader.entry();
        CORLITH_CHECK((!last_entry) || (*last_entry < l1_entry));
        last_entry = l1_entry;
        const cam_stream_record_t record = decode_cam_stream_record(reader.bytes());
        append_cam_record(cam_record_context_t{generator, l1_entry.timestamp, stream}, record);
    }
}

}  // namespace

void generate_cam_parquet_files(const fs::path& output_directory,
                                const vm_uid_key_set<cam_database_reader_t>& machines,
                                percent_progress_monitor_factory_t& factory,
                                const cancellation_predicate_t& cancellation) {
    std::optional<cam_parquet_generator_t> cam_parquet_generator;
    const std::size_t machine_count = machines.keys().size();
    for (const vm_uid_t vm : machines) {
        const auto streams = open_vm_directory(machines.root(), machines.child_id(vm));
        if (!streams.keys().empty() && !cam_parquet_generator.has_value()) {
            cam_parquet_generator.emplace(output_directory);
        }
        percent_progress_monitor_wrapper_t monitor = factory.create_monitor(
            "Generate CAM Parquet files [" + std::to_string(static_cast<std::uint64_t>(vm) + 1) + "/" +
            std::to_string(machine_count) + "]");
        monitor.set_percent(0);
        const std::size_t count = streams.keys().size();
        std::size_t done = 0;
        for (const cam_stream_counter_t counter : streams) {
            const auto kinds = open_cam_stream_directory(machines.root(), streams.child_id(counter));
            if (!has_data(kinds)) {
                continue;
            }
            if (cancellation.is_set()) {
                CORLITH_LOG(debug) << "CAM Parquet generation cancelled";
                if (cam_parquet_generator.has_value()) {
                    cam_parquet_generator->close();
                }
                monitor.complete();
                return;
            }
            monitor.set_percent(static_cast<std::uint8_t>(count == 0 ? 0 : done >= count ? 100 : done * 100 / count));
            CORLITH_CHECK(cam_parquet_generator.has_value());
            ++done;
            const cam_stream_key_t key{vm, counter};
            read_view_stream(*cam_parquet_generator, kinds, cam_view_stream_kind_t::definitions, key);
            read_view_stream(*cam_parquet_generator, kinds, cam_view_stream_kind_t::jobs, key);
        }
        monitor.complete();
    }
    if (cam_parquet_generator.has_value()) {
        cam_parquet_generator->close();
    } else {
        CORLITH_LOG(warn) << "No valid CAM data found to write to Parquet files";
    }
}

void export_cam_parquet(const capture_directory_t& capture, const capture_database_view_t& database,
                        percent_progress_monitor_factory_t& factory, const cancellation_predicate_t& cancellation) {
    const cam_database_reader_t reader(database);
    const std::optional<std::uint64_t> cam_directory = reader.find_directory(root_directory_id, cam_root_directory_key);
    if (!cam_directory.has_value()) {
        CORLITH_LOG(warn) << "No valid CAM data found to write to Parquet files";
        return;
    }
    const fs::path output_directory = cam_output_directory(capture);
    fs::create_directories(output_directory);
    const auto machines = open_cam_directory(reader, *cam_directory);
    generate_cam_parquet_files(output_directory, machines, factory, cancellation);
}

}  // namespace corlith::analysis::report
