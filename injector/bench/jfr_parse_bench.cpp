// Parses a whole recording with every event decoded and every field value
// looked up (pool references followed, nested values walked), and prints the
// event count and the time taken: jfr_parse_bench FILE
#include <chrono>
#include <cstdio>
#include <string>

#include "injector/src/jfr_parser/jfr.h"

using namespace lumetra::injector::jfr;

namespace {

// Nothing remembers which values were already seen, so a pool entry that many events refer to adds
// to values and text_bytes on each visit.
struct Totals {
  std::uint64_t events = 0;
  std::uint64_t values = 0;
  std::uint64_t text_bytes = 0;
};

// A reference that does not resolve adds nothing to the totals. An object whose class is not found
// counts as one value and ends that branch; neither case raises the error count.
void visit(JfrValueRef ref, int depth, Totals& totals) {
  auto resolved = resolve_value(ref);
  if (!resolved) return;
  ++totals.values;
  if (const JfrPrimitive* p = resolved->value->primitive()) {
    if (auto* s = std::get_if<std::string>(p)) totals.text_bytes += s->size();
    return;
  }
  // This test comes after the count, so a value reached at depth 0 is still counted and only its
  // contents are left out. Starting from 10, an event is walked through at most 11 levels, which
  // also ends cycles of references.
  if (depth <= 0) return;
  if (const JfrArray* array = resolved->value->array()) {
    for (const JfrValue& element : array->elements) visit({ref.chunk, &element}, depth - 1, totals);
    return;
  }
  const JfrObject* object = resolved->value->object();
  const JfrClass* klass = object ? class_by_id(ref.chunk->classes, object->class_id) : nullptr;
  if (!klass) return;
  for (const JfrField& field : klass->fields) {
    if (auto value = event_field(*resolved, *field.name)) visit(*value, depth - 1, totals);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  // The clock starts before the file is opened, so loading the chunks is part of the reported
  // time.
  const auto start = std::chrono::steady_clock::now();
  auto recording = JfrRecordingCursor::open(argv[1]);
  if (!recording) {
    std::fprintf(stderr, "%s\n", recording.error().message().c_str());
    return 1;
  }
  Totals totals;
  std::uint64_t chunks = 0, errors = 0;
  for (;;) {
    auto read = read_jfr_chunk(*recording, false);
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().message().c_str());
      return 1;
    }
    if (std::holds_alternative<JfrEndOfRecording>(*read)) break;
    ++chunks;
    JfrChunk& chunk = std::get<JfrChunk>(*read);
    JfrEventIterator it(chunk);
    for (;;) {
      auto next = next_event(it);
      if (!next) {
        // A failed record is counted and the walk asks for the next one. An I/O error gives up the
        // rest of this chunk only: the outer loop still tries the next chunk.
        ++errors;
        if (next.error().kind == JfrErrorKind::Io) break;
        continue;
      }
      if (std::holds_alternative<JfrEndOfChunk>(*next)) break;
      ++totals.events;
      // Deep enough for stack traces: frames -> method -> type -> package -> module.
      visit({&chunk, &std::get<JfrEvent>(*next).value}, 10, totals);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("chunks %llu events %llu values %llu text_bytes %llu errors %llu seconds %.3f events_per_second %.0f\n",
              static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(totals.events),
              static_cast<unsigned long long>(totals.values), static_cast<unsigned long long>(totals.text_bytes),
              static_cast<unsigned long long>(errors), seconds, totals.events / seconds);
  return errors == 0 ? 0 : 1;
}
