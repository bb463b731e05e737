// The agent inside a real JVM: loaded at start with -agentpath, and loaded
// into a running JVM through the HotSpot attach command `load`.

#include <algorithm>
#include <span>
#include <iterator>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/src/testing/testing.h"
#include "jitdump/jitdump_parser.h"
#include "jitdump/jitted_code_map.h"
#include "jitdump/jitdump_header.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::agent {
namespace {

using lumetra::testsupport::ReadFile;
using lumetra::testsupport::TempDir;
using namespace testing;
using namespace std::chrono_literals;

// Lines of Hot.java: the whole file, the body of step, and the call site in
// spin.
struct HotLines {
  std::uint32_t count = 0;
  std::set<std::uint32_t> step_body;
  std::uint32_t call_site = 0;
};

// Counts from 1, as Java line tables do. The body of step starts after its signature line and ends
// at a closing brace indented by exactly four spaces, so deeper braces stay inside it. If the call
// is not found, call_site stays 0, which the caller must check.
HotLines hot_lines() {
  HotLines h;
  std::ifstream in(hot_source());
  std::string line;
  bool in_step = false;
  while (std::getline(in, line)) {
    ++h.count;
    if (line.find("static int step(") != std::string::npos) in_step = true;
    else if (in_step && line.find("    }") == 0) in_step = false;
    else if (in_step) h.step_body.insert(h.count);
    if (line.find("acc += step(acc, i);") != std::string::npos) h.call_site = h.count;
  }
  return h;
}

// Checks everything a jitdump file of the agent must satisfy; returns the
// walked file.
WalkedFile check_file_shape(const std::string& path, pid_t pid, bool expect_close) {
  const std::string bytes = ReadFile(path);
  WalkedFile f = walk_jitdump(bytes);
  EXPECT_EQ(f.magic, 0x4A695444u);
  EXPECT_EQ(f.version, 1u);
  EXPECT_EQ(f.header_size, 40u);
  EXPECT_EQ(f.elf_mach, 62u);
  EXPECT_EQ(f.pid, static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(f.tiles) << "records do not tile " << path;
  // Code loads must be numbered 1, 2, 3 and so on. The expected index restarts from the one just
  // read, so a single gap is reported once and not at every later record.
  std::uint64_t next_index = 1;
  int closes = 0;
  for (std::size_t i = 0; i < f.records.size(); ++i) {
    const auto& r = f.records[i];
    EXPECT_TRUE(r.id == 0 || r.id == 2 || r.id == 3 || r.id == 0xFFFFFFFF) << r.id;
    if (r.id == 0) {
      EXPECT_EQ(r.code_index, next_index) << "at record " << i;
      next_index = r.code_index + 1;
      // A code load is 56 fixed bytes, the name with its NUL, and the code. For the 13 characters
      // of "Hot::spin(I)J" and 200 bytes of code that makes 56 + 13 + 1 + 200 = 270.
      EXPECT_EQ(r.total_size, 56 + r.name.size() + 1 + r.code_size);
      EXPECT_EQ(r.vma, r.code_addr);
      EXPECT_EQ(r.pid, static_cast<std::uint32_t>(pid));
    } else if (r.id == 2 || r.id == 0xFFFFFFFF) {
      // id 2, optionally one extra record, then the code load it describes.
      std::size_t load = i + 1;
      // With records 2, extra, load at positions 4, 5, 6, the record at 4 steps over 5 to reach 6,
      // and the extra one at 5 finds 6 directly.
      if (r.id == 2 && load < f.records.size() && f.records[load].id == 0xFFFFFFFF) ++load;
      if (r.id == 0xFFFFFFFF) {
        EXPECT_TRUE(i > 0 && f.records[i - 1].id == 2);
      }
      if (load >= f.records.size()) {
        ADD_FAILURE() << "debug record without a code load after it";
        // Leaves the loop, since the checks below would index past the last record.
        break;
      }
      EXPECT_EQ(f.records[load].id, 0u);
      EXPECT_EQ(f.records[load].code_addr, r.code_addr);
      // A reader that goes by time must not meet the code load before the debug record that
      // describes it.
      EXPECT_LE(r.timestamp, f.records[load].timestamp);
      EXPECT_FALSE(r.entries.empty());
    } else if (r.id == 3) {
      ++closes;
      EXPECT_EQ(r.total_size, 16u);
      EXPECT_EQ(i, f.records.size() - 1) << "close record not last";
    }
  }
  // An agent stopped by SHUTDOWN or by the watchdog leaves no close record; one still writing when
  // the JVM exits gets exactly one from Agent_OnUnload.
  EXPECT_EQ(closes, expect_close ? 1 : 0);
  return f;
}

// The pointers lead into f.records, so the walked file must outlive them. Passing a temporary is
// fine only for asking whether the result is empty.
std::vector<const WalkedRecord*> loads_named(const WalkedFile& f, const std::string& name) {
  std::vector<const WalkedRecord*> out;
  for (const auto& r : f.records) {
    if (r.id == 0 && r.name == name) out.push_back(&r);
  }
  return out;
}

// The JVM's error output without the agent's reports of methods compiled
// while the JVM was dying: a compiler thread that finishes then still posts
// the method, which can no longer be named ("Wrong phase"). How often that
// happens depends on the machine's load, not on the agent.
std::string err_but_methods_compiled_at_exit(const std::string& err) {
  // Holds the newline too, so only a whole line equal to this one is dropped; a line that merely
  // starts with it, or a last line cut short, is kept and fails the test.
  const std::string late = "[JVM Agent][ERROR] Error getting method full name: Wrong phase\n";
  std::string out;
  std::size_t begin = 0;
  while (begin < err.size()) {
    std::size_t end = err.find('\n', begin);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(begin, end - begin, late) != 0) out.append(err, begin, end - begin);
    begin = end;
  }
  return out;
}

// Gives "-agentpath:LIB=filename=/tmp/j.dump". The JVM splits at the first "=", so the one inside
// the option list reaches the agent unharmed. With no options the "=" is left out too.
std::string agent_arg(const std::string& options) {
  return "-agentpath:" + agent_path() + (options.empty() ? "" : "=" + options);
}

TEST(AgentAtStart, WritesTheHotMethodWithLinesAndInlining) {
  TempDir dir;
  const std::string dump = dir / "j.dump";
  Child java(java_command({agent_arg("filename=" + dump)}, {"run", "1500"}), dir.path(), dir.path());
  java.close_stdin();
  // The file is read only after the JVM has exited, because the close record is written while it
  // unloads the agent.
  ASSERT_EQ(java.wait(), 0) << java.err();
  EXPECT_EQ(java.out(), "Profiler agent loaded\nresult ok\n");
  EXPECT_EQ(err_but_methods_compiled_at_exit(java.err()), "");

  const WalkedFile f = check_file_shape(dump, java.pid(), /*expect_close=*/true);
  // The analyser's header reader accepts the file and finds its process.
  EXPECT_EQ(corlith::jitdump::jitdump_file_pid(dump), static_cast<std::uint32_t>(java.pid()));
  const auto spins = loads_named(f, "Hot::spin(I)J");
  // Without this the loop over the loads of spin would pass by checking nothing.
  ASSERT_FALSE(spins.empty());

  // The analyser's jitdump reader and code map resolve every code load of
  // the file to its method, with the line tables the agent wrote.
  {
    std::ifstream in(dump, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    corlith::jitdump::default_jitdump_event_collector_t collector;
    corlith::jitdump::parse_jitdump_buffer(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), collector);
    corlith::jitdump::flush_pending_events(collector);
    std::uint64_t last_time = 0;
    for (const auto& r : f.records) last_time = std::max(last_time, r.timestamp);
    for (const WalkedRecord* load : spins) {
      // Each load is looked up at its own time and address. If spin was compiled more than once,
      // every version must therefore resolve to its own code index and size, not merely to the
      // right name.
      const auto* entry = corlith::jitdump::find_jitted_code(collector.processes, static_cast<std::uint32_t>(java.pid()),
                                                             load->timestamp, load->code_addr);
      ASSERT_NE(entry, nullptr) << "code index " << load->code_index;
      EXPECT_EQ(entry->name, "Hot::spin(I)J");
      EXPECT_EQ(entry->code_index, load->code_index);
      EXPECT_EQ(entry->code_size, load->code_size);
      EXPECT_TRUE(entry->debug_info.has_value());
    }
    std::size_t loads = 0;
    for (const auto& r : f.records) loads += r.id == 0 ? 1 : 0;
    ASSERT_EQ(collector.processes.count(static_cast<std::uint32_t>(java.pid())), 1u);
    std::size_t mapped = 0;
    for (const auto& g : collector.processes.at(static_cast<std::uint32_t>(java.pid())).generations) {
      // Takes the largest generation. The bounds below are loose on purpose: something must be
      // mapped, but no generation may hold more entries than the file has code loads.
      mapped = std::max(mapped, g.entries.size());
    }
    EXPECT_GT(mapped, 0u);
    EXPECT_LE(mapped, loads);
  }
  const HotLines lines = hot_lines();
  // Guards against a changed Hot.java: a call site of 0 would match no entry, and the failure
  // further down would then blame the agent.
  ASSERT_NE(lines.call_site, 0u);

  bool saw_inlined_step = false, saw_call_site_extra = false;
  for (std::size_t i = 0; i + 1 < f.records.size(); ++i) {
    const auto& r = f.records[i];
    if (r.id != 2 && r.id != 0xFFFFFFFF) continue;
    std::size_t load = i + 1;
    while (f.records[load].id != 0) ++load;
    // A prefix test. Debug records of the JDK's own methods are passed over, since their lines
    // belong to other source files.
    if (f.records[load].name.rfind("Hot::", 0) != 0) continue;
    for (const auto& e : r.entries) {
      EXPECT_EQ(e.file, "Hot.java");
      EXPECT_GE(e.line, 1u);
      EXPECT_LE(e.line, lines.count);
      // A line from the body of step inside the table of spin can only come from step being
      // inlined there.
      if (f.records[load].name == "Hot::spin(I)J" && r.id == 2 && lines.step_body.count(e.line)) {
        saw_inlined_step = true;
      }
      // The extra record is where the call site's line is looked for: the place in spin at which
      // step was called.
      if (r.id == 0xFFFFFFFF && e.line == lines.call_site) saw_call_site_extra = true;
    }
  }
  EXPECT_TRUE(saw_inlined_step) << "no entry of spin names a line of the inlined step";
  EXPECT_TRUE(saw_call_site_extra) << "no extra record carries the call site's line";
}

// Runs the same program without and with the agent; the banner must be the only difference in
// output and exit status.
TEST(AgentAtStart, OutputUnchangedApartFromTheBanner) {
  TempDir dir;
  auto plain = run_program(java_command({}, {"run", "200"}), dir.path(), dir.path(), "plain");
  auto with = run_program(java_command({agent_arg("filename=" + dir / "x.dump")}, {"run", "200"}), dir.path(),
                          dir.path(), "agent");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(with.status, plain.status);
  EXPECT_EQ(with.out, "Profiler agent loaded\n" + plain.out);
  EXPECT_EQ(with.err, plain.err);
}

// With no options the file name is built from the process id and has no directory, so it lands in
// the JVM's working directory, here the temporary one.
TEST(AgentAtStart, DefaultPathInTheWorkingDirectory) {
  TempDir dir;
  Child java(java_command({agent_arg("")}, {"run", "100"}), dir.path(), dir.path());
  java.close_stdin();
  ASSERT_EQ(java.wait(), 0);
  const std::string dump = dir / ("jit-" + std::to_string(java.pid()) + ".dump");
  check_file_shape(dump, java.pid(), true);
}

TEST(AgentAtStart, UnopenableFileIsReportedAndTheProgramRuns) {
  TempDir dir;
  auto r = run_program(java_command({agent_arg("filename=/nonexistent/x.dump")}, {"run", "100"}), dir.path(),
                       dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Profiler agent loaded\nresult ok\n");
  // Standard error carries neither the path nor the system's reason; those are kept for the attach
  // status.
  EXPECT_EQ(r.err,
            "[JVM Agent][ERROR] Error opening jitdump file\n"
            "[JVM Agent][ERROR] Failed to set up jitdump writer during load\n");
}

// ---- refusals and the safe way of opening, through a real set-up ---------------

struct SafeCase {
  std::string name;
  std::function<std::string(const TempDir&)> prepare;  // returns the dump path
};

// Each case puts something in the way of the dump path before the JVM starts. The agent must
// report that it cannot open the file, the program must still end normally, and what was there
// must be left as it was.
TEST(AgentAtStart, RefusesPlantedFiles) {
  TempDir dir;
  // Both links lead to this file, so its content shows at the end whether the agent wrote through
  // either of them.
  const std::string target = dir.Write("target", "precious");
  const SafeCase cases[] = {
      {"symlink",
       [&](const TempDir& d) {
         std::filesystem::create_symlink(target, d / "link.dump");
         return d / "link.dump";
       }},
      {"two links",
       [&](const TempDir& d) {
         std::filesystem::create_hard_link(target, d / "hard.dump");
         return d / "hard.dump";
       }},
      {"world-writable directory",
       [&](const TempDir& d) {
         // The mode is set by a separate chmod because the umask could take write bits from a
         // directory as it is created.
         const std::string sub = d.Mkdir("open");
         ::chmod(sub.c_str(), 0777);
         return sub + "/j.dump";
       }},
  };
  for (const auto& c : cases) {
    const std::string path = c.prepare(dir);
    auto r = run_program(java_command({agent_arg("filename=" + path)}, {"run", "50"}), dir.path(), dir.path());
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_NE(r.err.find("[JVM Agent][ERROR] Error opening jitdump file\n"), std::string::npos) << c.name;
  }
  EXPECT_EQ(ReadFile(target), "precious");
  // The refusal must come before the file is created, not after.
  EXPECT_FALSE(std::filesystem::exists(dir / "open/j.dump"));
}

// A file of another user: only a user who may give files away (root) can
// plant one, so elsewhere the test is skipped.
TEST(AgentAtStart, RefusesAFileOfAnotherUser) {
  TempDir dir;
  const std::string theirs = dir.Write("nobody.dump", "theirs");
  // nobody's ids, or others when this is nobody.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  if (::chown(theirs.c_str(), other, other) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here: " << std::strerror(errno);
  }
  auto r = run_program(java_command({agent_arg("filename=" + theirs)}, {"run", "50"}), dir.path(), dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[JVM Agent][ERROR] Error opening jitdump file\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(theirs), "theirs");
}

TEST(AgentAtStart, RewritesItsOwnEarlierFileAndCreatesWithMode0644) {
  TempDir dir;
  // 100000 bytes are there beforehand, so if the file were not truncated, old bytes behind the new
  // records could spoil the tiling that check_file_shape tests.
  const std::string own = dir.Write("own.dump", std::string(100000, 'z'));
  Child java(java_command({agent_arg("filename=" + own)}, {"run", "50"}), dir.path(), dir.path());
  java.close_stdin();
  ASSERT_EQ(java.wait(), 0);
  check_file_shape(own, java.pid(), true);

  // Two masks tell an explicit 0644 from the usual 0666. Under 022 both give 0644, but under 0 the
  // latter would stay 0666 and fail.
  for (mode_t mask : {mode_t(022), mode_t(0)}) {
    // The JVM inherits the umask from this process, so it is changed just around the run and put
    // back before the checks.
    const mode_t old = ::umask(mask);
    // The mask appears in decimal: 022 gives mask18.dump, and 0 gives mask0.dump.
    const std::string path = dir / ("mask" + std::to_string(mask) + ".dump");
    auto r = run_program(java_command({agent_arg("filename=" + path)}, {"run", "50"}), dir.path(), dir.path());
    ::umask(old);
    EXPECT_EQ(r.status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << mask;
  }
}

// ---- attach ------------------------------------------------------------------

class AgentAttach : public ::testing::Test {
 protected:
  // The JVM starts without the agent, and the wait ensures that the hot code has already run. An
  // attach therefore finds compiled methods that only a replay can report.
  void SetUp() override {
    java_ = std::make_unique<Child>(java_command({}, {"serve", "1500"}), dir_.path(), dir_.path());
    ASSERT_TRUE(java_->wait_for_out("hot done\n", 120s)) << java_->err();
  }
  // Closing its input lets the serving program finish. Status 0 shows that the JVM outlived
  // whatever the test attached.
  void TearDown() override {
    java_->close_stdin();
    EXPECT_EQ(java_->wait(), 0) << java_->err();
  }
  // The reply begins with the result of the load command on a line of its own, so the tests look
  // for "0\n" at its very start.
  std::string load(const std::string& options) {
    return attach_load(java_->pid(), dir_.path(), agent_path(), options);
  }
  bool holds(const std::string& path) { return process_has_open(java_->pid(), path); }
  int jcmd(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {jcmd_path(), std::to_string(java_->pid())};
    argv.insert(argv.end(), args.begin(), args.end());
    // The counter gives every run a name of its own: jcmd1, jcmd2 and so on.
    return run_program(argv, dir_.path(), dir_.path(), "jcmd" + std::to_string(++jcmd_runs_)).status;
  }
  // Waits until the JVM lets go of `path`; the time that took.
  std::chrono::milliseconds wait_released(const std::string& path) {
    // Gives up after 60 seconds without failing, so callers must still check holds() afterwards.
    // Polling every 20 ms makes the result slightly too long, never too short.
    const auto start = std::chrono::steady_clock::now();
    while (holds(path) && std::chrono::steady_clock::now() - start < 60s) std::this_thread::sleep_for(20ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  // Declared before the child, so the directory is destroyed after it.
  TempDir dir_;
  std::unique_ptr<Child> java_;
  int jcmd_runs_ = 0;
};

// Walks one JVM through the whole life of an attached agent: replay, ACKs that keep it going,
// silence that ends it, a fresh start, and SHUTDOWN. The steps build on each other, so their order
// matters.
TEST_F(AgentAttach, ReplaysWatchesAndStops) {
  const std::string a = dir_ / "a.dump";
  // jcmd passes the option list when it is quoted inside the command.
  ASSERT_EQ(jcmd({"JVMTI.agent_load", agent_path(), "\"filename=" + a + "\""}), 0);
  ASSERT_TRUE(java_->wait_for_out("Profiler agent attached\n", 30s));
  EXPECT_FALSE(loads_named(walk_jitdump(ReadFile(a)), "Hot::spin(I)J").empty()) << "compiled code not replayed";

  // ACKs every 500 ms keep the file open.
  for (int i = 0; i < 6; ++i) {
    // Six rounds take about 3 seconds, well beyond the 1.5 seconds of silence that the watchdog
    // allows, so the file could not stay open if the ACKs did not count.
    EXPECT_EQ(load("ACK").rfind("0\n", 0), 0u);
    EXPECT_TRUE(holds(a)) << "ACK " << i;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(load("ACK").rfind("0\n", 0), 0u);
  const auto released = wait_released(a);
  EXPECT_FALSE(holds(a));
  // The clock starts only once the reply to the last ACK is back, later than the moment the ACK
  // was recorded. The bound is therefore lower than the 1501 ms.
  EXPECT_GE(released, 1000ms);  // at least 1501 ms after the last ACK was recorded
  check_file_shape(a, java_->pid(), /*expect_close=*/false);
  // An answered command shows that the JVM still works after the watchdog has closed the file.
  EXPECT_EQ(jcmd({"VM.version"}), 0);

  // A late ACK reopens nothing.
  load("ACK");
  // Leaves time for a wrongly reopened file to show up before the check.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(holds(a));

  // A new option list opens a new file and is watched again.
  const std::string b = dir_ / "b.dump";
  EXPECT_EQ(load("filename=" + b).rfind("0\n", 0), 0u);
  // The output accumulates, so the banner must be seen a second time; a first match would be the
  // one from a.dump.
  EXPECT_TRUE(java_->wait_for_out("Profiler agent attached\n", 30s, 2));
  EXPECT_TRUE(holds(b));
  wait_released(b);
  EXPECT_FALSE(holds(b));

  // SHUTDOWN closes at once, without a close record; a second is harmless.
  const std::string c = dir_ / "c.dump";
  load("filename=" + c);
  EXPECT_TRUE(holds(c));
  EXPECT_EQ(load("SHUTDOWN").rfind("0\n", 0), 0u);
  // Checked without waiting: by the time the reply to SHUTDOWN arrives, the file must already be
  // closed.
  EXPECT_FALSE(holds(c));
  check_file_shape(c, java_->pid(), false);
  EXPECT_EQ(load("SHUTDOWN").rfind("0\n", 0), 0u);
  EXPECT_EQ(jcmd({"VM.version"}), 0);
  // Covers the whole sequence; neither the late ACK nor the repeated SHUTDOWN may have printed an
  // error.
  EXPECT_EQ(java_->err(), "");
}

TEST_F(AgentAttach, InvalidUtf8IsRejectedWithoutSetUp) {
  // The literal is split because "\xFFb" would be read as one hexadecimal escape. 0xFF can never
  // occur in UTF-8, hence "invalid" at index 1, after the valid "a".
  load("a\xFF" "b");
  // 0xE2 0x82 begins a three-byte sequence whose last byte is absent, hence "incomplete" and not
  // "invalid".
  load("a\xE2\x82");
  // Waits for the second message, so that both are there when the whole output is compared.
  ASSERT_TRUE(java_->wait_for_err("incomplete utf-8 byte sequence from index 1\n"));
  EXPECT_EQ(java_->err(),
            "[JVM Agent][ERROR] Error parsing Agent_OnAttach options: invalid utf-8 sequence of 1 bytes from index 1\n"
            "[JVM Agent][ERROR] Error parsing Agent_OnAttach options: incomplete utf-8 byte sequence from index 1\n");
  // No banner and no default dump file: the text is refused before set-up begins.
  EXPECT_EQ(java_->out(), "hot done\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("jit-" + std::to_string(java_->pid()) + ".dump")));
}

TEST_F(AgentAttach, EmptyOptionListUsesTheDefaultPath) {
  load("");
  ASSERT_TRUE(java_->wait_for_out("Profiler agent attached\n", 30s));
  const std::string dump = dir_ / ("jit-" + std::to_string(java_->pid()) + ".dump");
  EXPECT_TRUE(holds(dump));
  // Stops the writing first, so that the file is complete and at rest when its shape is checked.
  load("SHUTDOWN");
  check_file_shape(dump, java_->pid(), false);
}

TEST(AgentAtStartControl, AckIsIgnoredAndWritingGoesOn) {
  TempDir dir;
  const std::string dump = dir / "s.dump";
  Child java(java_command({agent_arg("filename=" + dump)}, {"serve", "500"}), dir.path(), dir.path());
  ASSERT_TRUE(java.wait_for_out("hot done\n", 120s));
  EXPECT_EQ(attach_load(java.pid(), dir.path(), agent_path(), "ACK").rfind("0\n", 0), 0u);
  // Longer than the silence that would end an attached agent. An agent loaded at launch has no
  // watchdog armed, and a lone ACK must not arm one.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(process_has_open(java.pid(), dump));
  // Makes the program do more work after the ACK, so the agent is still in use when the JVM exits.
  java.write_line("spin 300");
  ASSERT_TRUE(java.wait_for_out("spun\n"));
  java.close_stdin();
  ASSERT_EQ(java.wait(), 0);
  EXPECT_EQ(err_but_methods_compiled_at_exit(java.err()), "");
  check_file_shape(dump, java.pid(), /*expect_close=*/true);  // Agent_OnUnload still wrote its close record
}

// ---- perf ----------------------------------------------------------------------

TEST(AgentWithPerf, InjectedProfileNamesTheHotMethod) {
  TempDir dir;
  // perf keeps its build-id cache under HOME, so pointing that at the temporary directory leaves
  // the user's own cache alone.
  const std::string env_home = "HOME=" + dir.path();
  // A trial run on /bin/true. Kernel settings or a container may forbid perf events, and the test
  // is then skipped, not failed.
  auto probe = run_program({"/usr/bin/env", env_home, "perf", "record", "-k", "1", "-e", "cpu-clock", "-o",
                            dir / "probe.data", "--", "/bin/true"},
                           dir.path(), dir.path(), "probe");
  if (probe.status != 0) GTEST_SKIP() << "perf record cannot open events here: " << probe.err;

  // Clock id 1 is CLOCK_MONOTONIC. The samples and the jitdump records must share a clock, or perf
  // inject could not tell which code was in place when a sample was taken.
  std::vector<std::string> argv = {"/usr/bin/env", env_home, "perf", "record", "-k", "1", "-e", "cpu-clock",
                                   "-o", dir / "perf.data", "--"};
  // The default file name is needed here, since perf inject recognises a jitdump file by the form
  // jit-PID.dump.
  for (auto& a : java_command({agent_arg("")}, {"run", "3000"})) argv.push_back(a);
  auto rec = run_program(argv, dir.path(), dir.path(), "record");
  ASSERT_EQ(rec.status, 0) << rec.err;
  // Merges the jitdump into the recording, writing the compiled code out as ELF images that perf
  // report can take symbols from.
  auto inject = run_program({"/usr/bin/env", env_home, "perf", "inject", "--jit", "-i", dir / "perf.data", "-o",
                             dir / "perf.jit.data"},
                            dir.path(), dir.path(), "inject");
  ASSERT_EQ(inject.status, 0) << inject.err;
  auto report = run_program({"/usr/bin/env", env_home, "perf", "report", "-i", dir / "perf.jit.data", "--stdio",
                             "--sort", "sym"},
                            dir.path(), dir.path(), "report");
  ASSERT_EQ(report.status, 0) << report.err;
  // The method's name can reach the report only by way of the agent's records. A failure prints at
  // most the first 4000 characters.
  EXPECT_NE(report.out.find("Hot::spin(I)J"), std::string::npos) << report.out.substr(0, 4000);
}

}  // namespace
}  // namespace lumetra::agent
