/*
 * Turns one hardware event into a labelled job, and hashes context keys for use in a map. For a
 * job, the context's api kind decides the name and detail, render passes are numbered through a
 * map held by the tracker, and the job id index supplies the new job and its predecessor before
 * the record is written. The key hash feeds each optional member through one running FNV-1a state,
 * so the member order is part of the result.
 */
#include "analysis/cam/perfetto_events_tracker.h"

#include <cstdint>
#include <string>
#include <utility>

#include "analysis/cam/cam_record_writers.h"
#include "core/format_value_to_string.h"

namespace corlith::analysis::cam {
namespace {

constexpr std::int32_t api_framebuffer = 1;
constexpr std::int32_t api_render_pass = 2;
constexpr std::int32_t api_opencl = 3;

// Small values read as numbers, handles as addresses.
std::string label_number(std::uint64_t value) { return format_value_to_string(value, 65536, 8); }

// FNV-1a, continued over the `byte_count` low bytes of `value`, lowest first.
std::uint64_t fnv1a(std::uint64_t hash, std::uint64_t value, unsigned byte_count) noexcept {
    for (unsigned i = 0; i < byte_count; ++i) {
        // The largest shift for 8 bytes is 56. A `byte_count` above 8 would shift by 64 or more,
        // which is undefined.
        hash ^= (value >> (8 * i)) & 0xFFU;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

std::uint64_t hash_context_key(const report::context_key_t& key) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const auto& handle : {key.first_handle, key.second_handle, key.third_handle}) {
        // The presence byte goes in for an absent handle too. Without it {1, 2, none} and {1,
        // none, 2} would feed the same bytes.
        hash = fnv1a(hash, handle ? 1 : 0, 1);
        if (handle) {
            hash = fnv1a(hash, *handle, 8);
        }
    }
    hash = fnv1a(hash, key.stage_value ? 1 : 0, 1);
    if (key.stage_value) {
        hash = fnv1a(hash, *key.stage_value, 4);
    }
    return hash;
}

void add_labelled_job(perfetto_events_tracker_t& events_tracker, const hw_event_record_t& event,
                      cam_track_uid_t track, const hw_context_record_t& context, std::int64_t start,
                      std::int64_t end) {
    // A render-pass context whose event has no handle takes none of the label branches below and
    // keeps the plain submission label. The flag also guards both dereferences of the handle.
    const bool render_pass = context.api_kind == api_render_pass && event.render_pass_handle.has_value();
    std::uint32_t ordinal = 0;
    if (render_pass) {
        auto& ordinals = events_tracker.render_pass_ordinals;
        // The size is read before the insertion, so a new handle gets the next number from 0, and
        // `try_emplace` leaves a known handle's number alone. Erasing entries would make numbers
        // repeat.
        const auto size = static_cast<std::uint32_t>(ordinals.size());
        ordinal = ordinals.try_emplace(*event.render_pass_handle, size).first->second;
    }

    const std::string submission = std::to_string(event.submission_id);
    std::string name = "S: " + submission;
    std::string detail = "Submission: " + submission;
    if (context.api_kind == api_framebuffer && event.target_handle) {
        // Always decimal, unlike the handles that go through `label_number`: 70000 stays "70000".
        const std::string fbo = std::to_string(*event.target_handle);
        name += " FBO: " + fbo;
        detail += "\nFBO: " + fbo;
    } else if (render_pass) {
        name += " RP: " + label_number(ordinal);
        detail += "\nRender Pass " + std::to_string(ordinal) + ": " + label_number(*event.render_pass_handle);
    } else if (context.api_kind == api_opencl) {
        // OpenCL handles go into the detail only, so the name stays "S: 42" whatever the device or
        // queue.
        if (event.target_handle) {
            detail += "\nCL Device ID: " + label_number(*event.target_handle);
        }
        if (event.queue_handle) {
            detail += "\nCL Command Queue: " + label_number(*event.queue_handle);
        }
    }

    // The index keeps the payload as a tag of the entry; it is never read
    // through.
    const void* payload = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(event.event_id));
    // `previous` becomes the job's primary dependency below, so the entry has to be inserted
    // before the job is written.
    const auto [job, previous] = events_tracker.job_ids->insert_nested_track_entry(
        static_cast<std::uint64_t>(start), event.chain_key, context.id, event.submission_id, payload);
    const std::uint32_t name_id = intern_job_name(events_tracker.job_names, name);
    write_cam_job(*events_tracker.writer, start, end, static_cast<cam_job_uid_t>(job), track, name_id,
                  std::move(detail), static_cast<cam_job_uid_t>(previous), {}, 0);
}

}  // namespace corlith::analysis::cam
