#pragma once
// The jitdump file as the agent writes it: a 40-byte header, then JIT_CODE_LOAD,
// JIT_CODE_DEBUG_INFO, the extra debug-info record and JIT_CODE_CLOSE records,
// little-endian, packed, laid out as the analyser's reader reads them
// (jitdump_layout/jitdump_layout.h). Every field reaches the file through its
// own write call; nothing is buffered.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jitdump_layout/jitdump_layout.h"
#include "jni/src/jvmti/mod.h"

namespace lumetra::agent {

inline constexpr std::uint32_t kJitdumpMagic = corlith::jitdump::layout::magic;
inline constexpr std::uint32_t kJitdumpVersion = corlith::jitdump::layout::version;
inline constexpr std::uint32_t kJitdumpHeaderSize = corlith::jitdump::layout::file_header_size;
#if defined(__x86_64__)
inline constexpr std::uint32_t kJitdumpElfMach = 62;  // EM_X86_64
#elif defined(__aarch64__)
inline constexpr std::uint32_t kJitdumpElfMach = 183;  // EM_AARCH64
#else
#error "unsupported target architecture"
#endif

inline constexpr std::uint32_t kJitCodeLoad = corlith::jitdump::layout::code_load_id;
inline constexpr std::uint32_t kJitCodeDebugInfo = corlith::jitdump::layout::code_debug_info_id;
inline constexpr std::uint32_t kJitCodeClose = corlith::jitdump::layout::code_close_id;
inline constexpr std::uint32_t kJitCodeExtraDebugInfo = corlith::jitdump::layout::code_extra_debug_info_id;

// An I/O failure: an errno shown as "<description> (os error <n>)", or a
// fixed text.
struct IoError {
  int os_error = 0;
  std::string fixed_text;
  std::string text() const;
  static IoError from_errno(int err) { return IoError{err, {}}; }
  static IoError fixed(std::string t) { return IoError{0, std::move(t)}; }
};

struct DebugEntry {
  std::string file_name;
  std::uint64_t address = 0;
  std::uint32_t line = 0;
  std::uint32_t discriminator = 0;
};

// Nanoseconds of CLOCK_MONOTONIC_RAW.
std::uint64_t jitdump_timestamp();
// Linux thread id of the caller.
std::uint32_t current_tid();

// 56 + name + 1 + code, modulo 2^32.
std::uint32_t code_load_total_size(std::size_t name_length, std::uint64_t code_size);
// 32 + sum of (17 + file name length), modulo 2^32.
std::uint32_t debug_info_total_size(const std::vector<DebugEntry>& entries);

struct OpenedJitdump {
  void* marker = nullptr;  // the 40-byte read+exec mapping, or null
  int fd = -1;
};

// Opens (creates, or truncates the JVM's own earlier file at) `path`, writes
// the header and maps its first 40 bytes. The file is created 0644 less the
// umask; a symbolic link, a file of another user, a file with more than one
// link, a file that is not regular, and a directory that is neither the
// effective user's own nor sticky (or is writable by all without being
// sticky) are refused.
jvmti::Expected<OpenedJitdump, IoError> open_jitdump(const std::string& path);

std::optional<IoError> write_jitdump_header(int fd, std::uint32_t pid, std::uint64_t timestamp);

// The prefix's time and size, and the record's fixed part as it is written.
struct CodeLoadFields {
  std::uint64_t timestamp = 0;
  std::uint32_t total_size = 0;
  corlith::jitdump::layout::code_load_t record{};
};

std::optional<IoError> write_code_load_record(int fd, const CodeLoadFields& fields, std::string_view name,
                                              std::span<const std::uint8_t> code);
std::optional<IoError> write_debug_info_record(int fd, std::uint32_t id, std::uint64_t timestamp,
                                               std::uint32_t total_size, std::uint64_t code_addr,
                                               const std::vector<DebugEntry>& entries);
std::optional<IoError> write_close_record(int fd, std::uint64_t timestamp);

// Removes the mapping (when there is one) and closes the descriptor.
void close_jitdump(void* marker, int fd);

// The open file with its record counter. Owns the descriptor and mapping.
class JitdumpWriter {
 public:
  explicit JitdumpWriter(OpenedJitdump opened) : marker_(opened.marker), fd_(opened.fd) {}
  ~JitdumpWriter() { close_jitdump(marker_, fd_); }
  JitdumpWriter(const JitdumpWriter&) = delete;
  JitdumpWriter& operator=(const JitdumpWriter&) = delete;

  std::uint64_t code_index = 0;
  int fd() const { return fd_; }
  void* marker() const { return marker_; }

 private:
  void* marker_;
  int fd_;
};

}  // namespace lumetra::agent
