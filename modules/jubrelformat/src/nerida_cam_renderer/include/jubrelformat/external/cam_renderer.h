#pragma once

// The CAM output of the Nerida timeline: the capture's CAM uid counters and
// the renderer that writes CAM events.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/types/timestamp_tuple.h"
#include "data-source/nerida/cam_renderer.h"
#include "jubrelformat/pass_two/events/task_id.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::external {

/// The capture's CAM uid counters, shared by its CAM producers: each hands
/// out the counter's next value. Capture conversion sets the start values.
struct cam_uid_counters_t {
    std::uint32_t job = 0;
    std::uint32_t track = 0;
};

/// The CAM view of the Nerida timeline.
inline constexpr std::uint32_t nerida_cam_view_uid = 9999;

using pass_two::task_id_t;

/// What receives the renderer's events: each event with its time, and the
/// warnings.
template <typename C>
concept nerida_cam_event_consumer = requires(C& consumer, const timestamp_tuple_t& time, std::string text) {
    consumer.consume(time, pass_two::cam_view_definition_event_t<task_id_t>{});
    consumer.consume(time, pass_two::cam_track_definition_event_t<task_id_t>{});
    consumer.consume(time, pass_two::cam_job_start_event_t<task_id_t>{});
    consumer.consume(time, pass_two::cam_job_stop_event_t<task_id_t>{});
    consumer.consume(time, pass_two::cam_job_dependencies_event_t<task_id_t>{});
    consumer.consume(time, pass_two::cam_job_event_t<task_id_t>{});
    consumer.add_warning(text, text);
};

/// The Nerida CAM renderer of one stream: every operation builds one CAM
/// event on the Nerida view, timed on the monotonic clock, with the tid as
/// the task's thread (no process), and hands it to the consumer.
template <nerida_cam_event_consumer Consumer>
class cam_renderer_t final : public ds::nerida::camrenderer::i_cam_renderer_t {
public:
    cam_renderer_t(cam_uid_counters_t& counters, Consumer& consumer) noexcept
        : counters_(counters), consumer_(consumer) {}

    std::uint32_t next_track_uid() override { return ++counters_.track; }
    std::uint32_t next_job_uid() override { return ++counters_.job; }

    void define_view(std::uint32_t tid, std::uint64_t timestamp) override {
        consumer_.consume(time(timestamp),
                          pass_two::cam_view_definition_event_t<task_id_t>{task(tid), nerida_cam_view_uid,
                                                                           "Nerida timeline"});
    }

    void define_track(std::uint32_t tid, std::uint64_t timestamp, std::uint32_t parent_track_uid,
                      std::uint32_t track_uid, const std::string& name) override {
        consumer_.consume(time(timestamp), pass_two::cam_track_definition_event_t<task_id_t>{
                                               task(tid), nerida_cam_view_uid, parent_track_uid, track_uid, name});
    }

    void start_job(std::uint32_t tid, std::uint64_t timestamp, std::uint32_t track_uid, std::uint32_t job_uid,
                   const std::string& name) override {
        pass_two::cam_job_start_event_t<task_id_t> event;
        event.view_uid = nerida_cam_view_uid;
        event.track = track_uid;
        event.job = static_cast<std::int32_t>(job_uid);
        event.colour = 0;
        event.task = task(tid);
        event.name = name;
        consumer_.consume(time(timestamp), std::move(event));
    }

    void stop_job(std::uint32_t tid, std::uint64_t timestamp, std::uint32_t job_uid) override {
        consumer_.consume(time(timestamp), pass_two::cam_job_stop_event_t<task_id_t>{
                                               nerida_cam_view_uid, static_cast<std::int32_t>(job_uid), task(tid)});
    }

    void set_job_dependency(std::uint32_t tid, std::uint64_t timestamp, std::uint32_t job_uid,
                            std::uint32_t primary_dependency) override {
        pass_two::cam_job_dependencies_event_t<task_id_t> event;
        event.view_uid = nerida_cam_view_uid;
        event.job = static_cast<std::int32_t>(job_uid);
        event.primary_dependency = static_cast<std::int32_t>(primary_dependency);
        event.task = task(tid);
        consumer_.consume(time(timestamp), std::move(event));
    }

    void add_job(std::uint32_t tid, std::uint64_t start, std::uint64_t end, std::uint32_t track_uid,
                 std::uint32_t job_uid, std::string name, std::vector<std::uint32_t> dependencies) override {
        pass_two::cam_job_event_t<task_id_t> event;
        event.view_uid = nerida_cam_view_uid;
        event.track = track_uid;
        event.job = static_cast<std::int32_t>(job_uid);
        event.duration = static_cast<std::int64_t>(end - start);
        event.colour = 0;
        event.primary_dependency = static_cast<std::int32_t>(ds::nerida::camrenderer::no_cam_uid);
        event.task = task(tid);
        event.name = std::move(name);
        event.dependencies.assign(dependencies.begin(), dependencies.end());
        consumer_.consume(time(start), std::move(event));
    }

    void add_warning(const std::string& title, const std::string& message) { consumer_.add_warning(title, message); }

private:
    static timestamp_tuple_t time(std::uint64_t timestamp) noexcept {
        return timestamp_tuple_t{clock_source_t::monotonic, timestamp};
    }

    static task_id_t task(std::uint32_t tid) noexcept {
        return task_id_t{std::nullopt, static_cast<pass_two::thread_id_t>(static_cast<std::int32_t>(tid))};
    }

    cam_uid_counters_t& counters_;
    Consumer& consumer_;
};

}  // namespace corlith::jubrelformat::external
