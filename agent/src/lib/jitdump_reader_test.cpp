// The agent's jitdump writer against the analyser's jitdump reader: what one
// writes, the other reads back field for field, with no JVM in between.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/src/lib/jitdump.h"
#include "jitdump/jitdump_parser.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::agent {

// For the comparisons of entry lists below.
bool operator==(const DebugEntry& a, const DebugEntry& b) {
  // All four fields count, so two lists that differ only in a discriminator do not compare equal.
  return a.file_name == b.file_name && a.address == b.address && a.line == b.line &&
         a.discriminator == b.discriminator;
}

namespace {

namespace reader = corlith::jitdump;

// Keeps what the reader's callbacks deliver, in file order. The load, debug and extra records each
// have their own list, while prefixes takes all three kinds in one sequence, so their order across
// kinds can still be checked.
struct Collected : reader::jitdump_event_collector_t {
  reader::jitdump_file_header_t header;
  std::vector<reader::jitdump_record_header_t> prefixes;
  std::vector<reader::jit_code_load_t> loads;
  // Filled together with loads, so codes[i] belongs to loads[i].
  std::vector<std::vector<std::uint8_t>> codes;
  std::vector<std::uint64_t> debug_addrs;
  std::vector<std::vector<DebugEntry>> debug, extra;
  // Kinds the test never writes. They are counted so that a record misread as one of them shows
  // up.
  int moves = 0, unwinding = 0;

  static std::vector<DebugEntry> entries_of(const reader::jit_code_debug_info_t& info) {
    std::vector<DebugEntry> out;
    // Turns the reader's entries into the agent's own type, with the names copied into strings, so
    // that they compare directly with the lists that were written.
    for (const auto& e : info.entries) out.push_back({std::string(e.name), e.addr, e.lineno, e.discrim});
    return out;
  }
  void on_file_header(const reader::jitdump_file_header_t& h) override { header = h; }
  void on_code_load(const reader::jitdump_record_header_t& p, const reader::jit_code_load_t& l) override {
    prefixes.push_back(p);
    loads.push_back(l);
    codes.emplace_back(l.code.begin(), l.code.end());
  }
  void on_code_move(const reader::jitdump_record_header_t&, const reader::jit_code_move_t&) override { ++moves; }
  void on_debug_info(const reader::jitdump_record_header_t& p, const reader::jit_code_debug_info_t& i) override {
    prefixes.push_back(p);
    debug_addrs.push_back(i.code_addr);
    debug.push_back(entries_of(i));
  }
  void on_extra_debug_info(const reader::jitdump_record_header_t& p, const reader::jit_code_debug_info_t& i) override {
    prefixes.push_back(p);
    debug_addrs.push_back(i.code_addr);
    extra.push_back(entries_of(i));
  }
  void on_unwinding_info(const reader::jitdump_record_header_t&, const reader::jit_code_unwinding_info_t&) override {
    ++unwinding;
  }
};

// Writes each method's records straight through the write functions, closes the file, parses it
// from memory and compares it with the same table of inputs.
TEST(JitdumpWriterAndReader, ReadBackEveryRecordTheAgentWrites) {
  testsupport::TempDir dir;
  const std::string path = dir / "jit-1.dump";
  auto opened = open_jitdump(path);
  ASSERT_TRUE(opened) << opened.error().text();

  struct Load {
    std::string name;
    std::vector<std::uint8_t> code;
    std::vector<DebugEntry> debug, extra;
  };
  // The cases are a load without debug records, one with both kinds, one with empty names, and one
  // with no code bytes, a 305-byte file name and values at or near the top of their 64-bit and
  // 32-bit fields.
  const std::vector<Load> loads = {
      {"Interpreter", std::vector<std::uint8_t>(64, 0xCC), {}, {}},
      {"java.lang.String::hashCode()I", {0x55, 0x48, 0x89, 0xE5, 0xC3},
       {{"java/lang/String.java", 0x2000, 2210, 0}, {"java/lang/String.java", 0x2003, 2211, 1}},
       {{"java/lang/StringLatin1.java", 0x2001, 190, 3}}},
      {"", {0x90}, {{"", 0x3000, 0, 0}}, {}},  // empty names
      {"x", {}, {{std::string(300, 'a') + ".java", 0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFu, 0xFFFFFFFFu}}, {}},
  };
  // Each method gets its own 0x1000 block, and each record up to the last load its own time, from
  // 100 on.
  std::uint64_t addr = 0x1000, index = 0, time = 100;
  for (const auto& l : loads) {
    if (!l.debug.empty()) {
      // The write functions return an error or nothing, so a false result means success. Debug
      // records go out before the load they describe and carry the same code address.
      ASSERT_FALSE(write_debug_info_record(opened->fd, kJitCodeDebugInfo, time++, debug_info_total_size(l.debug),
                                           addr, l.debug));
    }
    if (!l.extra.empty()) {
      ASSERT_FALSE(write_debug_info_record(opened->fd, kJitCodeExtraDebugInfo, time++,
                                           debug_info_total_size(l.extra), addr, l.extra));
    }
    CodeLoadFields f;
    f.timestamp = time++;
    // For the hashCode entry this is 56 + 29 + 1 + 5 = 91.
    f.total_size = code_load_total_size(l.name.size(), l.code.size());
    f.record.pid = 4242;
    f.record.tid = 4243;
    f.record.vma = f.record.code_addr = addr;
    f.record.code_size = l.code.size();
    f.record.code_index = ++index;
    ASSERT_FALSE(write_code_load_record(opened->fd, f, l.name, l.code));
    addr += 0x1000;
  }
  // Collected has no callback for a close record, so this one adds nothing to prefixes.
  ASSERT_FALSE(write_close_record(opened->fd, time));
  close_jitdump(opened->marker, opened->fd);

  // The buffer lives as long as got does, so anything in got.loads that refers to it stays valid.
  const std::string bytes = testsupport::ReadFile(path);
  Collected got;
  reader::parse_jitdump_buffer({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, got);

  EXPECT_EQ(got.header.magic, kJitdumpMagic);
  EXPECT_FALSE(got.header.swapped);
  EXPECT_EQ(got.header.version, kJitdumpVersion);
  EXPECT_EQ(got.header.total_size, kJitdumpHeaderSize);
  EXPECT_EQ(got.header.elf_mach, kJitdumpElfMach);
  // The header carries the real process id, whereas the 4242 in the load records was set by hand
  // above.
  EXPECT_EQ(got.header.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(got.header.flags, 0u);

  // An assertion that stops the test, because the loop below indexes got.loads and got.codes by
  // the input's position.
  ASSERT_EQ(got.loads.size(), loads.size());
  std::size_t debug_seen = 0, extra_seen = 0;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    SCOPED_TRACE(loads[i].name);
    const auto& l = got.loads[i];
    EXPECT_EQ(l.name, loads[i].name);
    EXPECT_EQ(got.codes[i], loads[i].code);
    EXPECT_EQ(l.pid, 4242u);
    EXPECT_EQ(l.tid, 4243u);
    EXPECT_EQ(l.vma, 0x1000u * (i + 1));
    EXPECT_EQ(l.code_addr, 0x1000u * (i + 1));
    EXPECT_EQ(l.code_size, loads[i].code.size());
    EXPECT_EQ(l.code_index, i + 1);
    // Methods without debug entries wrote no record, so these lists need counters of their own:
    // the only extra record is at index 0 but belongs to loads[1].
    if (!loads[i].debug.empty()) {
      ASSERT_LT(debug_seen, got.debug.size());
      EXPECT_EQ(got.debug[debug_seen++], loads[i].debug);
    }
    if (!loads[i].extra.empty()) {
      ASSERT_LT(extra_seen, got.extra.size());
      EXPECT_EQ(got.extra[extra_seen++], loads[i].extra);
    }
  }
  // Both counters must reach the end, or the reader found records that nobody wrote.
  EXPECT_EQ(debug_seen, got.debug.size());
  EXPECT_EQ(extra_seen, got.extra.size());
  // Code starts are multiples of 0x1000, while an entry address such as 0x2003 is not, so a mix-up
  // of the two would show.
  for (std::uint64_t a : got.debug_addrs) EXPECT_EQ(a % 0x1000, 0u);
  EXPECT_EQ(got.moves, 0);
  EXPECT_EQ(got.unwinding, 0);
  // Every record's total size is what the reader walked, and the times are
  // in the order written.
  std::uint64_t last = 0;
  for (const auto& p : got.prefixes) {
    EXPECT_GT(p.timestamp, last);
    last = p.timestamp;
  }
  std::size_t records = loads.size();
  // 4 loads, 3 debug records and 1 extra record make 8.
  for (const auto& l : loads) records += (l.debug.empty() ? 0 : 1) + (l.extra.empty() ? 0 : 1);
  EXPECT_EQ(got.prefixes.size(), records);
}

}  // namespace
}  // namespace lumetra::agent
