/*
 * Turns JVM events about compiled methods and generated stubs into jitdump records on one
 * descriptor. For a method, prepare_method_info first fills the MethodDatabase,
 * build_debug_entries then reads it to make the debug lists, and the debug records go out ahead of
 * the code load record. A stub skips the database and yields a code load record alone. The event
 * methods hold the writer lock for their whole run, so the records of two events don't interleave;
 * the method path takes the database lock second, and new code must keep that order.
 */
#include "agent/src/lib/handler.h"

#include <jvmticmlr.h>
#include <unistd.h>

#include <exception>

#include "agent/src/lib/report.h"

namespace lumetra::agent {

namespace {

// The ordered map sorts the rows by start location, which the search in line_in relies on; the
// table itself may come in any order.
std::map<std::int64_t, std::int32_t> line_map(const std::vector<jvmti::LineNumberEntry>& table) {
  std::map<std::int64_t, std::int32_t> out;
  for (const auto& e : table) out[e.start_location] = e.line_number;  // a later equal start wins
  return out;
}

std::optional<std::int32_t> line_in(const std::map<std::int64_t, std::int32_t>& lines, std::int64_t location) {
  auto it = lines.upper_bound(location);
  if (it == lines.begin()) return std::nullopt;
  return std::prev(it)->second;
}

// Call this only inside a catch handler: it rethrows the exception in flight to learn its type,
// and with none in flight the bare throw would end the process.
std::string failure_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// source_file_for, remembering the method asked last.
class SourceFiles {
 public:
  SourceFiles(const MethodDatabase& db, const jvmti::Method& event_method) : db_(db), event_(event_method) {}
  const std::string& get(jmethodID id) {
    if (!last_ || *last_ != id) {
      text_ = source_file_for(db_, event_, id);
      // Set after the lookup, so if that throws, the old id still goes with the old text.
      last_ = id;
    }
    return text_;
  }

 private:
  const MethodDatabase& db_;
  const jvmti::Method& event_;
  std::optional<jmethodID> last_;
  std::string text_;
};

}  // namespace

PcLocations prepare_method_info(MethodDatabase& db, const jvmti::Method& method, std::uint64_t code_index,
                                const void* compile_info) {
  const jmethodID self = method.id();
  // A path the JVM can't give is not stored, so the next load of the same method asks again.
  if (!db.source_files.contains(self)) {
    if (auto path = method.source_file_path()) db.source_files.emplace(self, std::move(*path));
  }

  PcLocations pcs;
  for (auto* rec = static_cast<const jvmtiCompiledMethodLoadRecordHeader*>(compile_info); rec != nullptr;
       rec = rec->next) {
    if (rec->kind != JVMTI_CMLR_INLINE_INFO) continue;
    // The cast is valid only after the kind check; the header is the inline record's first member,
    // so both share one address.
    const auto* inline_rec = reinterpret_cast<const jvmtiCompiledMethodLoadInlineRecord*>(rec);
    if (inline_rec->pcinfo == nullptr) continue;
    for (jint i = 0; i < inline_rec->numpcs; ++i) {
      const PCStackInfo& info = inline_rec->pcinfo[i];
      if (info.numstackframes <= 0 || info.methods == nullptr || info.bcis == nullptr) continue;
      const auto pc = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info.pc));
      // Frames run from the innermost to the compiled method itself. For methods {step, run} with
      // indices {3, 7}, the database gets (step, 3) for this pc and the returned list gets (pc,
      // 7). A negative bytecode index names no position and is left out.
      const jint last = info.numstackframes - 1;
      if (info.methods[0] != self && info.bcis[0] >= 0) {
        db.inlined_frames[pc] = {info.methods[0], static_cast<std::int32_t>(info.bcis[0])};
      }
      if (info.methods[last] == self && info.bcis[last] >= 0) {
        pcs.emplace_back(pc, static_cast<std::int64_t>(info.bcis[last]));
      }
    }
  }

  // Replaced on each load, so the database holds the index of the latest compilation, whereas a
  // line table, once stored, is kept.
  db.code_indices[self] = code_index;
  if (!db.line_tables.contains(self)) {
    if (auto table = method.line_number_table()) db.line_tables.emplace(self, line_map(*table));
  }
  return pcs;
}

std::string source_file_for(const MethodDatabase& db, const jvmti::Method& event_method, jmethodID id) {
  if (auto it = db.source_files.find(id); it != db.source_files.end()) return it->second;
  // The answer isn't stored, since the database is const here; SourceFiles saves the repeated
  // question for runs of the same method.
  if (auto path = event_method.with_id(id).source_file_path()) return std::move(*path);
  return "<unknown>";
}

std::optional<std::int32_t> line_for_location(const MethodDatabase& db, const jvmti::Method& event_method,
                                              jmethodID id, std::int64_t location) {
  // A stored table settles the matter even when it has no line for the location; the JVM is asked
  // only if no table is stored.
  if (auto it = db.line_tables.find(id); it != db.line_tables.end()) return line_in(it->second, location);
  auto table = event_method.with_id(id).line_number_table();
  if (!table) return std::nullopt;
  return line_in(line_map(*table), location);
}

DebugLists build_debug_entries(const MethodDatabase& db, const jvmti::Method& method,
                               std::span<const jvmtiAddrLocationMap> map, const PcLocations& pcs) {
  PcLocations from_map;
  // Without usable inline information the JVM's address map supplies the positions; the two
  // sources are not merged.
  if (pcs.empty()) {
    from_map.reserve(map.size());
    for (const auto& m : map) {
      from_map.emplace_back(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(m.start_address)),
                            static_cast<std::int64_t>(m.location));
    }
  }
  const PcLocations& sources = pcs.empty() ? from_map : pcs;
  const jmethodID self = method.id();
  SourceFiles files(db, method);
  DebugLists out;
  for (const auto& [pc, x] : sources) {
    jmethodID frame_method = self;
    std::int64_t frame_location = x;
    // The innermost frame replaces the compiled method's position for the main entry, while x is
    // kept for the extra entry below.
    if (auto it = db.inlined_frames.find(pc); it != db.inlined_frames.end()) {
      frame_method = it->second.first;
      frame_location = it->second.second;
    }
    const auto line = line_for_location(db, method, frame_method, frame_location);
    // An address without a main line gets no extra entry either. So extra is non-empty only when
    // main is, which on_compiled_method_load relies on when it checks extra inside the main
    // branch.
    if (!line) continue;
    // Stays 0 for the compiled method's own code, for an inlined method without a recorded index,
    // and for an index that doesn't fit 32 bits. If the inlined method was itself loaded as index
    // 7, the entry carries 7.
    std::uint32_t discriminator = 0;
    if (frame_method != self) {
      if (auto it = db.code_indices.find(frame_method); it != db.code_indices.end() && it->second < (1ull << 32)) {
        discriminator = static_cast<std::uint32_t>(it->second);
      }
    }
    out.main.push_back({files.get(frame_method), pc, static_cast<std::uint32_t>(*line), discriminator});
    if (frame_method != self) {
      if (auto own = line_for_location(db, method, self, x)) {
        out.extra.push_back({files.get(self), pc, static_cast<std::uint32_t>(*own), 0});
      }
    }
  }
  return out;
}

void JitdumpHandler::compiled_method_load(jvmti::JvmtiEnv, const jvmti::Method& method,
                                          std::span<const std::uint8_t> code,
                                          std::span<const jvmtiAddrLocationMap> map, const void* compile_info) {
  on_compiled_method_load(method, code, map, compile_info);
}

void JitdumpHandler::dynamic_code_generated(jvmti::JvmtiEnv, std::string_view name, std::uint64_t address,
                                            std::int64_t length) {
  on_dynamic_code_generated(name, address, length);
}

void JitdumpHandler::on_compiled_method_load(const jvmti::Method& method, std::span<const std::uint8_t> code,
                                             std::span<const jvmtiAddrLocationMap> map,
                                             const void* compile_info) {
  std::lock_guard writer_lock(writer_mutex_);
  const std::uint64_t index = ++writer_.code_index;
  bool wrote = false;
  try {
    std::string name;
    if (auto full = method.full_name()) {
      name = std::move(*full);
    } else {
      report_agent_error("Error getting method full name: " + std::string(jvmti::jvmti_error_text(full.error())));
      name = "<unknown>";
    }
    // Held to the end of the try block, so the database can't change between filling it and
    // building the lists from it.
    std::lock_guard database_lock(database_mutex_);
    const PcLocations pcs = prepare_method_info(database_, method, index, compile_info);
    const DebugLists lists = build_debug_entries(database_, method, map, pcs);
    const auto code_addr = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(code.data()));
    // Shared by both debug records. The code load record takes its own, later stamp, because a
    // jitdump reader expects a method's debug information before its code.
    const std::uint64_t debug_time = jitdump_timestamp();
    if (!lists.main.empty()) {
      // Set before the call, since a write that fails halfway may already have left bytes in the
      // file; the index then stays used.
      wrote = true;
      if (auto err = write_debug_info_record(writer_.fd(), kJitCodeDebugInfo, debug_time,
                                             debug_info_total_size(lists.main), code_addr, lists.main)) {
        report_agent_error("Error writing debug info record: " + err->text());
        return;
      }
      if (!lists.extra.empty()) {
        if (auto err = write_debug_info_record(writer_.fd(), kJitCodeExtraDebugInfo, debug_time,
                                               debug_info_total_size(lists.extra), code_addr, lists.extra)) {
          report_agent_error("Error writing extra debug info record: " + err->text());
          return;
        }
      }
    }
    CodeLoadFields f;
    f.timestamp = jitdump_timestamp();
    f.total_size = code_load_total_size(name.size(), code.size());
    f.record.pid = static_cast<std::uint32_t>(::getpid());
    f.record.tid = current_tid();
    f.record.vma = code_addr;
    f.record.code_addr = code_addr;
    f.record.code_size = code.size();
    f.record.code_index = index;
    if (auto err = write_code_load_record(writer_.fd(), f, name, code)) {
      report_agent_error("Error writing code load record: " + err->text());
      --writer_.code_index;
    }
  } catch (...) {
    report_agent_error("Error handling CompiledMethodLoad event: " + failure_text());
    // Nothing of the event reached the file: its index is free again.
    if (!wrote && writer_.code_index == index) --writer_.code_index;
  }
}

void JitdumpHandler::on_dynamic_code_generated(std::string_view name, std::uint64_t address, std::int64_t length) {
  std::lock_guard writer_lock(writer_mutex_);
  const std::uint64_t index = ++writer_.code_index;
  try {
    // A negative length counts as 0; cast directly, -1 would become the largest 64-bit size.
    const std::uint64_t size = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    CodeLoadFields f;
    f.timestamp = jitdump_timestamp();
    f.total_size = code_load_total_size(name.size(), size);
    f.record.pid = static_cast<std::uint32_t>(::getpid());
    f.record.tid = current_tid();
    f.record.vma = address;
    f.record.code_addr = address;
    f.record.code_size = size;
    f.record.code_index = index;
    std::span<const std::uint8_t> code;
    if (address != 0 && size > 0) code = {reinterpret_cast<const std::uint8_t*>(address), size};
    if (auto err = write_code_load_record(writer_.fd(), f, name, code)) {
      report_agent_error("Error writing code load record: " + err->text());
      --writer_.code_index;
    }
  } catch (...) {
    report_agent_error("Error handling DynamicCodeGenerated event: " + failure_text());
    if (writer_.code_index == index) --writer_.code_index;
  }
}

// Waits for a running event to finish, so the close record can't land in the middle of another
// one. It takes no code index, and the descriptor stays open here.
void JitdumpHandler::agent_unload() {
  std::lock_guard writer_lock(writer_mutex_);
  if (auto err = write_close_record(writer_.fd(), jitdump_timestamp())) {
    report_agent_error("Error writing close record: " + err->text());
  }
}

}  // namespace lumetra::agent
