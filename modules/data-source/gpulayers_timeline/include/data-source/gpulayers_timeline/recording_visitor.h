/*
 * Turns a stream of visits into plain values that can be compared after parsing. Each visit
 * overload passes its message and a fixed operation name to add, which serialises them immediately
 * and appends one entry. The entries own their bytes, so they stay usable after the parsed record
 * is gone.
 */
#pragma once

// A visitor that keeps every visit as one entry: the operation's name, the
// pid map (when one was passed) and the visited message, both serialised.
// Used by the tests and the fuzz target of the record stream.

#include <string>
#include <vector>

#include "data-source/gpulayers_timeline/timeline_record_parser.h"

namespace corlith::ds::gpulayers_timeline {

// Equality covers all four fields, so two recordings match only if names, pid maps and message
// bytes agree.
struct recorded_visit_t {
    std::string operation;
    // Needed besides the bytes: an empty pid map can serialise to an empty string, which would
    // otherwise look the same as none at all.
    bool has_pid_map = false;
    std::string pid_map;
    std::string message;

    friend bool operator==(const recorded_visit_t&, const recorded_visit_t&) = default;
};

class recording_visitor_t final : public timeline_record_visitor_t {
public:
    // Grows across frames and is not cleared here, so one visitor can collect the visits of a
    // whole stream in order.
    std::vector<recorded_visit_t> visits;

    void visit(const pb::Header& m) override { add("header", m); }
    // The pid map moves from first to last place in the call to add, where its default of null
    // serves the overloads that have none.
    void visit(const pb::PidMap* p, const pb::DeviceMetadata& m) override { add("device_metadata", m, p); }
    void visit(const pb::PidMap* p, const pb::Frame& m) override { add("frame", m, p); }
    void visit(const pb::PidMap* p, const pb::Submit& m) override { add("submit", m, p); }
    void visit(const pb::BeginRenderpass& m) override { add("begin_renderpass", m); }
    void visit(const pb::ContinueRenderpass& m) override { add("continue_renderpass", m); }
    void visit(const pb::Dispatch& m) override { add("dispatch", m); }
    void visit(const pb::TraceRays& m) override { add("trace_rays", m); }
    void visit(const pb::ImageTransfer& m) override { add("image_transfer", m); }
    void visit(const pb::BufferTransfer& m) override { add("buffer_transfer", m); }
    void visit(const pb::AccelerationStructureBuild& m) override { add("acceleration_structure_build", m); }
    void visit(const pb::AccelerationStructureTransfer& m) override { add("acceleration_structure_transfer", m); }
    void visit(const pb::DispatchDataGraph& m) override { add("dispatch_data_graph", m); }
    void visit(const pb::PidMap* p, const pb::DataGraphPipeline& m) override { add("data_graph_pipeline", m, p); }
    void visit(const pb::PidMap* p, const pb::DataGraphPipelineSession& m) override {
        add("data_graph_pipeline_session", m, p);
    }
    void visit(const pb::DataGraphNeuralStats& m) override { add("data_graph_neural_stats", m); }

    /// The operation names in visit order.
    [[nodiscard]] std::vector<std::string> operations() const {
        std::vector<std::string> names;
        names.reserve(visits.size());
        for (const auto& v : visits) {
            names.push_back(v.operation);
        }
        return names;
    }

private:
    // Taking the MessageLite base lets one function serialise each of the message types.
    void add(const char* operation, const ::google::protobuf::MessageLite& message,
             const pb::PidMap* pid_map = nullptr) {
        recorded_visit_t entry;
        entry.operation = operation;
        entry.has_pid_map = pid_map != nullptr;
        if (pid_map != nullptr) {
            // Both messages are copied out during the visit, because parse_frame passes references
            // into a record that is local to it.
            entry.pid_map = pid_map->SerializeAsString();
        }
        entry.message = message.SerializeAsString();
        visits.push_back(std::move(entry));
    }
};

}  // namespace corlith::ds::gpulayers_timeline
