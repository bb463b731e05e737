#pragma once
// The agent's event handler: turns CompiledMethodLoad and
// DynamicCodeGenerated events into jitdump records, with source lines of the
// compiled method and of the methods the compiler inlined into it.

#include <jvmti.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/src/lib/jitdump.h"
#include "jni/src/jvmti/method.h"
#include "jni/src/jvmti/mod.h"

namespace lumetra::agent {

// What the handler learnt about methods; it only grows.
struct MethodDatabase {
  std::unordered_map<jmethodID, std::map<std::int64_t, std::int32_t>> line_tables;
  std::unordered_map<jmethodID, std::string> source_files;
  std::unordered_map<jmethodID, std::uint64_t> code_indices;
  // pc -> (innermost inlined method at that pc, its bytecode index)
  std::unordered_map<std::uint64_t, std::pair<jmethodID, std::int32_t>> inlined_frames;
};

// (pc, bytecode index) of the compiled method itself.
using PcLocations = std::vector<std::pair<std::uint64_t, std::int64_t>>;

// Records the method's source path, line table, code index and the inlined
// frames of `compile_info`; returns the pcs whose outermost frame is the
// compiled method, with their bytecode indices.
PcLocations prepare_method_info(MethodDatabase& db, const jvmti::Method& method, std::uint64_t code_index,
                                const void* compile_info);

struct DebugLists {
  std::vector<DebugEntry> main;
  std::vector<DebugEntry> extra;
};

// Main entries give each address's innermost source position; extra entries
// give, for addresses inside inlined code, the compiled method's own line.
DebugLists build_debug_entries(const MethodDatabase& db, const jvmti::Method& method,
                               std::span<const jvmtiAddrLocationMap> map, const PcLocations& pcs);

// The stored source path of `id`, else asked from the JVM, else "<unknown>".
std::string source_file_for(const MethodDatabase& db, const jvmti::Method& event_method, jmethodID id);

// The line of the greatest start location at or before `location`.
std::optional<std::int32_t> line_for_location(const MethodDatabase& db, const jvmti::Method& event_method,
                                              jmethodID id, std::int64_t location);

class JitdumpHandler final : public jvmti::JvmtiEventHandler {
 public:
  explicit JitdumpHandler(OpenedJitdump opened) : writer_(opened) {}

  void method_entry(jvmti::JvmtiEnv, const jvmti::Method&) override {}
  void compiled_method_load(jvmti::JvmtiEnv, const jvmti::Method& method, std::span<const std::uint8_t> code,
                            std::span<const jvmtiAddrLocationMap> map, const void* compile_info) override;
  void dynamic_code_generated(jvmti::JvmtiEnv, std::string_view name, std::uint64_t address,
                              std::int64_t length) override;
  void agent_unload() override;

  void on_compiled_method_load(const jvmti::Method& method, std::span<const std::uint8_t> code,
                               std::span<const jvmtiAddrLocationMap> map, const void* compile_info);
  void on_dynamic_code_generated(std::string_view name, std::uint64_t address, std::int64_t length);

  // For tests: the writer's counter.
  std::uint64_t code_index() {
    std::lock_guard lock(writer_mutex_);
    return writer_.code_index;
  }

 private:
  std::mutex writer_mutex_;
  JitdumpWriter writer_;
  std::mutex database_mutex_;
  MethodDatabase database_;
};

}  // namespace lumetra::agent
