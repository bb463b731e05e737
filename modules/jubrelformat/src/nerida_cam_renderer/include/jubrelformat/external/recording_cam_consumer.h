/*
 * Each consume overload builds its text in the same steps: line() empties the shared text_ buffer
 * and writes the time, the overload adds the event's fields, and flush() appends the finished text
 * to lines. One buffer serves all events, so a line has to be flushed before the next is started.
 * Warnings bypass the buffer and go straight into lines, which keeps them in their place among the
 * events.
 */
#pragma once

// A consumer of the Nerida CAM renderer that writes every event as one line
// of text, for tests and the fuzz target: the whole output of a stream can be
// compared with an expected list.

#include <sstream>
#include <string>
#include <vector>

#include "jubrelformat/external/cam_renderer.h"

namespace corlith::jubrelformat::external {

class recording_cam_consumer_t {
public:
    std::vector<std::string> lines;

    void consume(const timestamp_tuple_t& time, const pass_two::cam_view_definition_event_t<task_id_t>& e) {
        line(time) << "view " << e.view_uid << " tid " << tid(e.task) << " \"" << e.name << "\"";
        flush();
    }
    void consume(const timestamp_tuple_t& time, const pass_two::cam_track_definition_event_t<task_id_t>& e) {
        line(time) << "track " << e.track_uid << " parent " << e.parent_track << " view " << e.view_uid << " tid "
                   << tid(e.task) << " \"" << e.name << "\"";
        flush();
    }
    void consume(const timestamp_tuple_t& time, const pass_two::cam_job_start_event_t<task_id_t>& e) {
        line(time) << "start " << e.job << " track " << e.track << " view " << e.view_uid << " tid " << tid(e.task)
                   << " colour " << e.colour << " \"" << e.name << "\" \"" << e.detail_text << "\"";
        flush();
    }
    void consume(const timestamp_tuple_t& time, const pass_two::cam_job_stop_event_t<task_id_t>& e) {
        line(time) << "stop " << e.job << " view " << e.view_uid << " tid " << tid(e.task);
        flush();
    }
    // Only the size of the dependency list is shown, not its entries. The renderer leaves that
    // list empty for this event, so its lines end in "list 0".
    void consume(const timestamp_tuple_t& time, const pass_two::cam_job_dependencies_event_t<task_id_t>& e) {
        line(time) << "depend " << e.job << " on " << e.primary_dependency << " view " << e.view_uid << " tid "
                   << tid(e.task) << " list " << e.dependencies.size();
        flush();
    }
    void consume(const timestamp_tuple_t& time, const pass_two::cam_job_event_t<task_id_t>& e) {
        line(time) << "job " << e.job << " track " << e.track << " view " << e.view_uid << " tid " << tid(e.task)
                   << " duration " << e.duration << " colour " << e.colour << " primary " << e.primary_dependency
                   << " \"" << e.name << "\" \"" << e.detail_text << "\" deps";
        // Entries are written in the order of the event's list, so comparing lines also checks
        // that order. With no dependencies the line ends in "deps".
        for (const std::int32_t dependency : e.dependencies) {
            text_ << " " << dependency;
        }
        flush();
    }
    void add_warning(const std::string& title, const std::string& message) {
        lines.push_back("warning \"" + title + "\" \"" + message + "\"");
    }

private:
    /// "<time> " with a clock other than the monotonic one named.
    std::ostringstream& line(const timestamp_tuple_t& time) {
        // Without this reset each line would also contain the text of all earlier ones.
        text_.str("");
        if (time.clock_source != clock_source_t::monotonic) {
            text_ << "clock " << static_cast<std::uint32_t>(time.clock_source) << " ";
        }
        text_ << time.timestamp << " ";
        return text_;
    }
    void flush() { lines.push_back(text_.str()); }

    /// The task's thread; a task with a process is shown as "pid:tid".
    static std::string tid(const std::optional<task_id_t>& task) {
        if (!task) {
            return "none";
        }
        // The casts undo the renderer's conversion through a signed 32-bit number: tid 4294967295
        // becomes -1 there and is printed as 4294967295 again.
        const auto thread = std::to_string(static_cast<std::uint32_t>(static_cast<std::int32_t>(task->tid)));
        return task->pid ? std::to_string(*task->pid) + ":" + thread : thread;
    }

    std::ostringstream text_;
};

}  // namespace corlith::jubrelformat::external
