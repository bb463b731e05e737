#pragma once

// Test peers of the pipe library: a sink that keeps the lines it receives, the
// Error logger's sinks replaced for a scope, a decoder that records its calls,
// and packets made from data bytes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nerida-pipe/profiling/common/ITimelineDecoder.h"
#include "nerida-pipe/profiling/common/Logging.h"
#include "nerida-pipe/profiling/common/PipePacket.h"

namespace orvane::pipe::testing {

class RecordingSink final : public LogSink {
public:
    void Consume(const std::string& text) override { m_Lines.push_back(text); }
    std::vector<std::string> m_Lines;
};

/// Sends the lines of a logger to one recording sink while it lives.
class ScopedRecordingSink {
public:
    explicit ScopedRecordingSink(PipeSeverity severity = PipeSeverity::Error)
        : m_Logger(GetPipeLogger(severity)),
          m_Sink(std::make_shared<RecordingSink>()),
          m_Previous(m_Logger.ReplaceSinks({m_Sink})) {}
    ScopedRecordingSink(const ScopedRecordingSink&) = delete;
    ScopedRecordingSink& operator=(const ScopedRecordingSink&) = delete;
    ~ScopedRecordingSink() { m_Logger.ReplaceSinks(std::move(m_Previous)); }

    [[nodiscard]] const std::vector<std::string>& Lines() const { return m_Sink->m_Lines; }

private:
    PipeLogger& m_Logger;
    std::shared_ptr<RecordingSink> m_Sink;
    PipeLogger::Sinks m_Previous;
};

/// Records every call as a line of text and answers with `m_Status`, or with
/// `m_StatusOfCall` for the call of that number (counted from 0).
class RecordingDecoder final : public ITimelineDecoder {
public:
    DecodeStatus OnEntity(const TimelineEntity& e) override { return Record("entity " + std::to_string(e.id)); }
    DecodeStatus OnEventClass(const TimelineEventClass& c) override {
        return Record("class " + std::to_string(c.id) + " " + std::to_string(c.name_id));
    }
    DecodeStatus OnEvent(const TimelineEvent& e) override {
        return Record("event " + std::to_string(e.id) + " " + std::to_string(e.timestamp) + " " +
                      std::to_string(e.thread_id));
    }
    DecodeStatus OnLabel(const TimelineLabel& l) override {
        return Record("label " + std::to_string(l.id) + " [" + l.name + "]");
    }
    DecodeStatus OnRelationship(const TimelineRelationship& r) override {
        return Record("relationship " + std::to_string(static_cast<std::uint32_t>(r.kind)) + " " +
                      std::to_string(r.id) + " " + std::to_string(r.head_id) + " " + std::to_string(r.tail_id) +
                      " " + std::to_string(r.attribute_id));
    }

    std::vector<std::string> m_Calls;
    DecodeStatus m_Status = DecodeStatus::Ok;
    std::size_t m_FailedCall = static_cast<std::size_t>(-1);

private:
    DecodeStatus Record(std::string call) {
        m_Calls.push_back(std::move(call));
        return m_Calls.size() - 1 == m_FailedCall ? DecodeStatus::Failed : m_Status;
    }
};

/// A packet of `family` and `packetId` holding exactly `data` in a buffer of
/// its own size, so that AddressSanitizer sees any read past it.
inline PipePacket MakePacket(std::uint32_t family, std::uint32_t packetId, const std::vector<std::uint8_t>& data) {
    std::unique_ptr<unsigned char[]> buffer;
    if (!data.empty()) {
        buffer = std::make_unique<unsigned char[]>(data.size());
        std::memcpy(buffer.get(), data.data(), data.size());
    }
    return PipePacket((family << 26) | (packetId << 16), static_cast<std::uint32_t>(data.size()), buffer);
}

}  // namespace orvane::pipe::testing
