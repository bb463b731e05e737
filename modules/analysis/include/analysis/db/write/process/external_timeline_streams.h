#pragma once

// Timelines that producers add to a database: views (a kind of timeline and
// a scope), each with tracks and jobs on them. Every view instance gets a
// directory under 6 -> virtual machine, keyed by the instance's uid, with a
// definitions stream (key 0, records at timestamp -1) and an events stream
// (key 1).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/assertion.h"
#include "core/types/strong_ids.h"
#include "db/codec/codec.h"

namespace corlith::analysis::db::write {

/// Names a view and its scope (-1 unless a producer separates instances).
struct timeline_view_definition {
    std::uint32_t view_id = 0;
    std::int64_t scope = -1;
    std::string_view name;
};

struct timeline_track_definition {
    /// 4,294,967,295 for a top-level track.
    std::uint32_t parent_track = 0;
    std::uint32_t track_uid = 0;
    std::string_view name;
};

/// A job indexed at its start and covering [start, start + duration].
struct timeline_job {
    std::uint32_t job_uid = 0;
    std::uint32_t track_uid = 0;
    std::int64_t duration = 0;
    std::uint32_t colour = 0;
    std::uint32_t primary_dependency = 0;
    std::vector<std::uint32_t> dependencies;
    std::string_view name;
    std::string_view detail;
};

struct timeline_job_start {
    std::uint32_t job_uid = 0;
    std::uint32_t track_uid = 0;
    std::uint32_t colour = 0;
    std::string_view name;
    std::string_view detail;
};

struct timeline_job_stop {
    std::uint32_t job_uid = 0;
};

struct timeline_job_dependencies {
    std::uint32_t job_uid = 0;
    std::uint32_t primary_dependency = 0;
    std::vector<std::uint32_t> dependencies;
};

/// The one record type of both streams; the tag is the alternative's index.
using timeline_record = std::variant<timeline_view_definition, timeline_track_definition, timeline_job,
                                     timeline_job_start, timeline_job_stop, timeline_job_dependencies>;

/// A top-level track's parent.
inline constexpr std::uint32_t timeline_top_level_track = 0xFFFFFFFFU;
/// The top-level directory of the timeline directories.
inline constexpr std::uint64_t timeline_events_directory_key = 6;

/// One view instance.
struct timeline_view_key_t {
    std::uint32_t view_id = 0;
    std::int64_t scope = -1;
    friend bool operator==(const timeline_view_key_t&, const timeline_view_key_t&) = default;
};

namespace detail {

struct timeline_view_key_hash_t {
    std::size_t operator()(const timeline_view_key_t& key) const noexcept {
        return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(key.view_id) * 0x9e3779b97f4a7c15ULL) ^
                                          static_cast<std::uint64_t>(key.scope));
    }
};

/// Room for the record: the tag and the alternative's largest encoding.
[[nodiscard]] inline std::size_t timeline_record_max_size(const timeline_record& record) noexcept {
    struct size_of {
        std::size_t operator()(const timeline_view_definition& r) const { return 25 + r.name.size(); }
        std::size_t operator()(const timeline_track_definition& r) const { return 20 + r.name.size(); }
        std::size_t operator()(const timeline_job& r) const {
            return 50 + (10 + 5 * r.dependencies.size()) + r.name.size() + r.detail.size();
        }
        std::size_t operator()(const timeline_job_start& r) const { return 35 + r.name.size() + r.detail.size(); }
        std::size_t operator()(const timeline_job_stop&) const { return 5; }
        std::size_t operator()(const timeline_job_dependencies& r) const { return 20 + 5 * r.dependencies.size(); }
    };
    return 1 + std::visit(size_of{}, record);
}

inline std::span<std::uint8_t> pack_text(std::span<std::uint8_t> out, std::string_view text) {
    out = corlith::db::codec::pack(out, static_cast<std::int64_t>(text.size()));
    if (out.size() < text.size()) {
        CORLITH_FAIL("unexpected short write");
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(text[i]);
    }
    return out.subspan(text.size());
}

inline std::span<std::uint8_t> pack_list(std::span<std::uint8_t> out, const std::vector<std::uint32_t>& list) {
    out = corlith::db::codec::pack(out, static_cast<std::int64_t>(list.size()));
    for (const std::uint32_t value : list) {
        out = corlith::db::codec::pack(out, value);
    }
    return out;
}

/// Encodes the fields of `record` (without the tag) into `out`; returns the
/// rest of `out`.
[[nodiscard]] inline std::span<std::uint8_t> pack_timeline_fields(std::span<std::uint8_t> out,
                                                                  const timeline_record& record) {
    using corlith::db::codec::pack;
    if (const auto* r = std::get_if<timeline_view_definition>(&record)) {
        out = pack(out, r->view_id);
        out = pack(out, r->scope);
        return pack_text(out, r->name);
    }
    if (const auto* r = std::get_if<timeline_track_definition>(&record)) {
        out = pack(out, r->parent_track);
        out = pack(out, r->track_uid);
        return pack_text(out, r->name);
    }
    // Jobs and job starts name their track before the job.
    if (const auto* r = std::get_if<timeline_job>(&record)) {
        out = pack(out, r->track_uid);
        out = pack(out, r->job_uid);
        out = pack(out, r->duration);
        out = pack(out, r->colour);
        out = pack(out, r->primary_dependency);
        out = pack_list(out, r->dependencies);
        out = pack_text(out, r->name);
        return pack_text(out, r->detail);
    }
    if (const auto* r = std::get_if<timeline_job_start>(&record)) {
        out = pack(out, r->track_uid);
        out = pack(out, r->job_uid);
        out = pack(out, r->colour);
        out = pack_text(out, r->name);
        return pack_text(out, r->detail);
    }
    if (const auto* r = std::get_if<timeline_job_stop>(&record)) {
        return pack(out, r->job_uid);
    }
    const auto& r = std::get<timeline_job_dependencies>(record);
    out = pack(out, r.job_uid);
    out = pack(out, r.primary_dependency);
    return pack_list(out, r.dependencies);
}

}  // namespace detail

/// Writes `record` to `stream` under (timestamp, counter) and advances the
/// counter. The record's dependency list is released afterwards.
template <typename Stream>
void write_timeline_record(Stream& stream, std::uint64_t& counter, std::int64_t timestamp, timeline_record record) {
    auto& buffer = stream.buffer();
    const std::span<std::uint8_t> bytes = buffer.allocate({}, detail::timeline_record_max_size(record));
    if (bytes.empty()) {
        CORLITH_FAIL("unexpected short write");
    }
    std::span<std::uint8_t> rest = corlith::db::codec::pack(bytes, static_cast<std::uint8_t>(record.index()));
    rest = detail::pack_timeline_fields(rest, record);
    const auto location = buffer.commit(rest.size());
    stream.append(timestamp, counter, location);
    ++counter;
}

/// Writes a job record that takes over `dependencies`.
template <typename Stream>
void write_job(Stream& stream, std::uint64_t& counter, std::int64_t start, std::uint32_t job_uid,
               std::uint32_t track_uid, std::int64_t duration, std::uint32_t colour, std::uint32_t primary_dependency,
               std::vector<std::uint32_t> dependencies, std::string_view name, std::string_view detail) {
    write_timeline_record(stream, counter, start,
                          timeline_job{job_uid, track_uid, duration, colour, primary_dependency,
                                       std::move(dependencies), name, detail});
}

/// The two streams of one view instance with their sequence counters.
template <typename Stream>
struct view_streams {
    std::uint64_t definitions_sequence = 0;
    std::shared_ptr<Stream> definitions;
    std::uint64_t events_sequence = 0;
    std::shared_ptr<Stream> events;
};

template <typename Directory, typename Stream>
class external_timeline_streams {
public:
    /// Uses the timeline directory of virtual machine `vm` in `root`.
    template <typename Root>
        requires std::is_same_v<typename Root::directory_type, Directory> &&
                 std::is_same_v<typename Root::stream_type, Stream>
    external_timeline_streams(const std::shared_ptr<Root>& root, vm_uid_t vm)
        : directory_(root->add_directory(static_cast<typename Root::root_key_type>(timeline_events_directory_key))
                         .add_directory(static_cast<std::uint64_t>(vm))) {}

    external_timeline_streams(const external_timeline_streams&) = delete;
    external_timeline_streams& operator=(const external_timeline_streams&) = delete;

    /// The streams of instance `key`: uids go 1, 2, 3 ... in order of first
    /// use; the instance's directory and streams are made then.
    view_streams<Stream>& streams_for(const timeline_view_key_t& key) {
        const auto [entry, inserted] = instances_.try_emplace(key, instances_.size() + 1);
        const std::uint64_t uid = entry->second;
        auto& streams = streams_[uid];
        if (!streams) {
            const Directory directory = directory_.add_directory(uid);
            streams = std::make_unique<view_streams<Stream>>();
            streams->definitions = directory.open_stream(0);
            streams->events = directory.open_stream(1);
        }
        return *streams;
    }

    /// Writes the definition of view `view_id` (scope -1).
    void define_view(std::uint32_t view_id, std::string_view name) {
        auto& streams = streams_for(timeline_view_key_t{view_id, -1});
        write_timeline_record(*streams.definitions, streams.definitions_sequence, -1,
                              timeline_view_definition{view_id, -1, name});
    }

    /// Writes the definition of a track of view `view_id` (scope -1).
    void define_track(std::uint32_t view_id, std::uint32_t parent_track, std::uint32_t track_uid,
                      std::string_view name) {
        auto& streams = streams_for(timeline_view_key_t{view_id, -1});
        write_timeline_record(*streams.definitions, streams.definitions_sequence, -1,
                              timeline_track_definition{parent_track, track_uid, name});
    }

    /// Closes the streams of every instance (their last index entries are
    /// written); the first failure raises after all were closed. Streams must
    /// be closed before the database root.
    void close() {
        std::exception_ptr first;
        const auto close_one = [&first](const std::shared_ptr<Stream>& stream) {
            try {
                stream->close();
            } catch (...) {
                if (!first) {
                    first = std::current_exception();
                }
            }
        };
        for (auto& [uid, streams] : streams_) {
            close_one(streams->definitions);
            close_one(streams->events);
        }
        if (first) {
            std::rethrow_exception(first);
        }
    }

    [[nodiscard]] const Directory& directory() const noexcept { return directory_; }

private:
    std::unordered_map<timeline_view_key_t, std::uint64_t, detail::timeline_view_key_hash_t> instances_;
    std::unordered_map<std::uint64_t, std::unique_ptr<view_streams<Stream>>> streams_;
    Directory directory_;
};

}  // namespace corlith::analysis::db::write
