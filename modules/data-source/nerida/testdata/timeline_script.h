/*
 * Lets a test drive a timeline consumer without building packets and read the outcome as plain
 * strings. The script calls the decoder interface directly, declaring labels, classes and events
 * before the relationship that refers to them. The renderer stands at the other end and turns the
 * calls it receives into lines in arrival order. The two do not know each other; the test puts its
 * consumer between them.
 */
#pragma once

// Test peers of the Nerida timeline consumer: a renderer that records each
// call as a line of text, and a script that feeds a consumer the records a
// stream would carry (labels are numbered from 1000 on as they are needed).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data-source/nerida/cam_renderer.h"
#include "data-source/nerida/timeline_event_consumer.h"

namespace corlith::ds::nerida::testing {

class recording_renderer_t final : public camrenderer::i_cam_renderer_t {
public:
    std::vector<std::string> calls;
    // Raised before being returned, so the first track is 1 and parent=0 in a line is no track
    // handed out here. Jobs count the same way, on their own.
    std::uint32_t tracks = 0;
    std::uint32_t jobs = 0;

    std::uint32_t next_track_uid() override { return ++tracks; }
    std::uint32_t next_job_uid() override { return ++jobs; }
    void define_view(std::uint32_t tid, std::uint64_t ts) override {
        calls.push_back("view tid=" + std::to_string(tid) + " ts=" + std::to_string(ts));
    }
    // The text puts the new track first, unlike the parameters: (7, 100, 1, 2, "gpu") gives "track
    // 2 parent=1 tid=7 ts=100 gpu".
    void define_track(std::uint32_t tid, std::uint64_t ts, std::uint32_t parent, std::uint32_t track,
                      const std::string& name) override {
        calls.push_back("track " + std::to_string(track) + " parent=" + std::to_string(parent) + " tid=" +
                        std::to_string(tid) + " ts=" + std::to_string(ts) + " " + name);
    }
    void start_job(std::uint32_t tid, std::uint64_t ts, std::uint32_t track, std::uint32_t job,
                   const std::string& name) override {
        calls.push_back("start " + std::to_string(job) + " track=" + std::to_string(track) + " tid=" +
                        std::to_string(tid) + " ts=" + std::to_string(ts) + " " + name);
    }
    void stop_job(std::uint32_t tid, std::uint64_t ts, std::uint32_t job) override {
        calls.push_back("stop " + std::to_string(job) + " tid=" + std::to_string(tid) + " ts=" + std::to_string(ts));
    }
    void set_job_dependency(std::uint32_t tid, std::uint64_t ts, std::uint32_t job, std::uint32_t primary) override {
        calls.push_back("depend " + std::to_string(job) + " on=" + std::to_string(primary) + " tid=" +
                        std::to_string(tid) + " ts=" + std::to_string(ts));
    }
    // A finished job in one line, such as "job 5 track=2 tid=77 1000-1500 draw deps=3,4". Without
    // dependencies the line ends in "deps=".
    void add_job(std::uint32_t tid, std::uint64_t start, std::uint64_t end, std::uint32_t track, std::uint32_t job,
                 std::string name, std::vector<std::uint32_t> dependencies) override {
        std::string line = "job " + std::to_string(job) + " track=" + std::to_string(track) + " tid=" +
                           std::to_string(tid) + " " + std::to_string(start) + "-" + std::to_string(end) + " " +
                           name + " deps=";
        for (std::size_t i = 0; i < dependencies.size(); ++i) {
            line += (i == 0 ? "" : ",") + std::to_string(dependencies[i]);
        }
        calls.push_back(line);
    }
};

/// Feeds one consumer as a stream's messages would.
class timeline_script_t {
public:
    using relationship_t = orvane::pipe::ITimelineDecoder::RelationshipType;

    // Keeps a reference, so the consumer must outlive the script.
    explicit timeline_script_t(orvane::pipe::ITimelineDecoder& consumer) : consumer_(consumer) {}

    /// The label id of `text`, declaring it on first use.
    std::uint64_t label(const std::string& text) {
        // A text seen before returns its old id and sends nothing, so the consumer gets one
        // OnLabel per text.
        const auto found = labels_.find(text);
        if (found != labels_.end()) {
            return found->second;
        }
        const std::uint64_t id = next_label_++;
        labels_[text] = id;
        consumer_.OnLabel({id, text});
        return id;
    }
    // On a new script, property(1, "type", "queue") declares "type" as 1000 and "queue" as 1001,
    // then sends relationship 5000 from 1 to 1001 with attribute 1000.
    void property(std::uint64_t head, const std::string& attribute, const std::string& value) {
        const std::uint64_t a = label(attribute);
        const std::uint64_t v = label(value);
        consumer_.OnRelationship({relationship_t::PropertyLink, next_relationship_++, head, v, a});
    }
    void structure(const std::string& kind, std::uint64_t head, std::uint64_t tail) {
        // The label is resolved while the argument is being built, so OnLabel still reaches the
        // consumer before OnRelationship.
        consumer_.OnRelationship({relationship_t::StructureLink, next_relationship_++, head, tail, label(kind)});
    }
    /// An event of class start_of_life or end_of_life (or any other label
    /// text) at `ts` linked to `head`.
    void life(std::uint64_t head, const std::string& kind, std::uint64_t ts) {
        // A new class is declared on each call, even for a kind used before. Classes and events
        // share one counter: the first call uses 9000 and 9001, the second 9002 and 9003.
        const std::uint64_t class_id = next_event_++;
        consumer_.OnEventClass({class_id, label(kind)});
        const std::uint64_t event_id = next_event_++;
        consumer_.OnEvent({event_id, ts, 77});
        // Sent last because it names both the event, as tail, and the class, in the place where
        // property puts its attribute label.
        consumer_.OnRelationship({relationship_t::EventLink, next_relationship_++, head, event_id, class_id});
    }
    // Sends no entity record of its own; the consumer learns of the id through the type property,
    // which comes before the name.
    void entity(std::uint64_t id, const std::string& type, const std::string& name = "") {
        property(id, "type", type);
        // An empty name sends no property and does not declare the label "name" either.
        if (!name.empty()) {
            property(id, "name", name);
        }
    }

private:
    orvane::pipe::ITimelineDecoder& consumer_;
    std::map<std::string, std::uint64_t> labels_;
    // The counters start far apart so that ids of different kinds stay distinct: 4000 labels fit
    // before the first relationship id. Entity ids chosen by a test stay clear of them below 1000.
    std::uint64_t next_label_ = 1000;
    std::uint64_t next_relationship_ = 5000;
    std::uint64_t next_event_ = 9000;
};

}  // namespace corlith::ds::nerida::testing
