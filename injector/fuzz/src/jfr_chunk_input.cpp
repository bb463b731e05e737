/*
 * Copies the input into an anonymous memory file, so that the reader gets a descriptor as it would
 * for a recording on disk, then walks its chunks, events and nested fields. Malformed input ends
 * in one of the named outcomes. Exceptions are kept for a failed set-up and for a walk that does
 * not advance or end, so a caller can tell bad data from a reader that is stuck.
 */
#include "fuzz/jfr_chunk_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "injector/src/jfr_parser/jfr.h"

namespace lumetra::injector::fuzz {

namespace {

using namespace lumetra::injector::jfr;

// Looks up every field of an object value, following pool references, and
// descends into nested objects and arrays up to `depth` levels.
void visit_fields(JfrValueRef ref, int depth, std::uint64_t& visited) {
  // The depth alone does not bound the work, since wide arrays multiply at each level. The counter
  // is shared by the whole recursion of one event and also counts references that fail to resolve.
  if (depth <= 0 || ++visited > 100000) return;
  auto resolved = resolve_value(ref);
  if (!resolved) return;
  if (const JfrArray* array = resolved->value->array()) {
    for (const JfrValue& element : array->elements) visit_fields({ref.chunk, &element}, depth - 1, visited);
    return;
  }
  const JfrObject* object = resolved->value->object();
  if (!object) return;
  const JfrClass* klass = class_by_id(ref.chunk->classes, object->class_id);
  if (!klass) return;
  for (const JfrField& field : klass->fields) {
    auto value = event_field(*resolved, *field.name);
    if (value) visit_fields(*value, depth - 1, visited);
  }
}

}  // namespace

std::string_view jfr_input_outcome_name(JfrInputOutcome outcome) {
  switch (outcome) {
    case JfrInputOutcome::ok: return "ok";
    case JfrInputOutcome::chunk_error: return "chunk";
    case JfrInputOutcome::event_error: return "event";
  }
  return "?";
}

JfrInputOutcome process_jfr_chunk_input(std::span<const std::uint8_t> data) {
  const int fd = ::memfd_create("jfr-fuzz", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  std::size_t written = 0;
  // A write may take only part of the data, so the loop continues from what was written. A result
  // of 0 counts as failure, as it would otherwise repeat forever.
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write failed");
    }
    written += static_cast<std::size_t>(n);
  }
  auto recording = JfrRecordingCursor::adopt(fd);
  JfrInputOutcome outcome = JfrInputOutcome::ok;
  // Every chunk moves the offset by at least its 68 header bytes.
  for (std::size_t chunks = 0; chunks <= data.size() / 68 + 1; ++chunks) {
    auto read = read_jfr_chunk(recording, false);
    // A chunk that fails to load decides the result at once, even if an earlier chunk had already
    // set event_error.
    if (!read) return JfrInputOutcome::chunk_error;
    if (std::holds_alternative<JfrEndOfRecording>(*read)) return outcome;
    JfrChunk& chunk = std::get<JfrChunk>(*read);
    JfrEventIterator events(chunk);
    // Each call moves past at least one byte, or stops with an I/O error.
    for (std::size_t calls = 0; calls <= chunk.cursor.bytes.size(); ++calls) {
      const std::int64_t before = events.offset;
      auto next = next_event(events);
      if (!next) {
        outcome = JfrInputOutcome::event_error;
        // An I/O error may leave the offset where it was, so this test must come before the next
        // one, which treats any other error without progress as a reader fault.
        if (next.error().kind == JfrErrorKind::Io && events.offset == before) break;
        if (events.offset <= before) throw std::logic_error("event walk did not move");
        continue;
      }
      if (std::holds_alternative<JfrEndOfChunk>(*next)) break;
      const JfrEvent& event = std::get<JfrEvent>(*next);
      std::uint64_t visited = 0;
      visit_fields({&chunk, &event.value}, 4, visited);
    }
  }
  // For 136 bytes the bound allows four reads: two chunks of 68 bytes, the end of the recording
  // and one spare.
  throw std::logic_error("chunk walk did not end");
}

}  // namespace lumetra::injector::fuzz
