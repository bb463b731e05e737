// Real recordings of a JDK 17 JVM: every chunk and event decodes, counts per
// event type match `jfr summary`, and execution samples match `jfr print`.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "injector/src/jfr_parser/jfr.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector::jfr {
namespace {

namespace fs = std::filesystem;

// Starts argv[0] with standard output and error in `out`; returns the pid.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out) {
  // The child redirects its output, changes directory and then replaces itself. A failed step ends
  // it through _exit with 126 or 127, so wait_for reports a nonzero code and no test code runs
  // twice.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // execv takes a null-terminated array of char pointers. They point into argv, which stays
    // alive in the child until the new program takes over.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Folds both ways of ending into one number, as a shell does: exit code 3 gives 3, and death by
// SIGKILL (9) gives 128 + 9 = 137. Zero therefore means a normal, successful exit.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Counts per event type from `jfr summary`.
std::map<std::string, std::uint64_t> summary_counts(const std::string& text) {
  std::map<std::string, std::uint64_t> counts;
  std::istringstream in(text);
  std::string line;
  // The heading above the ruler line also holds words and numbers, so rows count only once a line
  // starting with "====" has been seen.
  bool table = false;
  while (std::getline(in, line)) {
    if (line.starts_with("====")) {
      table = true;
      continue;
    }
    if (!table) continue;
    std::istringstream fields(line);
    std::string name;
    std::uint64_t count = 0, size = 0;
    // A row counts only if it reads as a name and two numbers, so blank lines drop out. A row
    // "jdk.X 12 340" stores 12 under "jdk.X"; the size is read only to check the shape.
    if (fields >> name >> count >> size) counts[name] = count;
  }
  return counts;
}

// Reduces a value to the text that printed_samples builds from JSON, so the placeholders must be
// spelled the same in both. A pool reference is resolved first, and a symbol object is followed
// through its "string" field by one more call.
std::string text_of(std::optional<JfrValueRef> ref) {
  if (!ref) return "<none>";
  ref = resolve_value(*ref);
  if (!ref) return "<none>";
  if (const JfrPrimitive* p = ref->value->primitive()) {
    if (auto* s = std::get_if<std::string>(p)) return *s;
    if (auto* i = std::get_if<std::int32_t>(p)) return std::to_string(*i);
    if (std::holds_alternative<JfrNull>(*p)) return "<null>";
  }
  // Symbols (method and class names) hold their text in the field "string".
  if (ref->value->object()) {
    if (auto s = event_field(*ref, "string")) return text_of(s);
  }
  return "<other>";
}

struct Decoded {
  std::map<std::string, std::uint64_t> counts;
  // A multiset, because the same thread can be sampled at the same line many times and the number
  // of repeats has to match too.
  std::multiset<std::string> samples;  // "thread|method|line"
  std::string jvm_version;
  int chunks = 0;
  std::uint64_t end_offset = 0;
};

Decoded decode(const fs::path& path) {
  Decoded d;
  auto rec = JfrRecordingCursor::open(path);
  EXPECT_TRUE(rec);
  // EXPECT_TRUE only records the failure and goes on, so the function must leave by itself before
  // it dereferences an empty result. The ASSERT macros can't be used here, since they need a
  // function returning void.
  if (!rec) return d;
  for (;;) {
    auto r = read_jfr_chunk(*rec, false);
    EXPECT_TRUE(r) << r.error().message();
    if (!r || std::holds_alternative<JfrEndOfRecording>(*r)) break;
    auto& chunk = std::get<JfrChunk>(*r);
    ++d.chunks;
    EXPECT_GT(chunk.header.ticks_per_second, 0);
    // A chunk cut short by the end of the file is still read as far as it goes, so equal sizes
    // show that the whole declared chunk was loaded.
    EXPECT_EQ(chunk.cursor.bytes.size(), static_cast<std::size_t>(chunk.header.chunk_size));
    JfrEventIterator it(chunk);
    for (;;) {
      auto e = next_event(it);
      EXPECT_TRUE(e) << e.error().message();
      // Both a failure and the normal end leave the event loop, and the outer loop then asks for
      // the next chunk.
      if (!e || std::holds_alternative<JfrEndOfChunk>(*e)) break;
      // The event points into the chunk held by r, which goes away at the end of this round.
      // Whatever is kept in d has to be copied out as text before that.
      const JfrEvent& event = std::get<JfrEvent>(*e);
      const std::string& type = *event.klass->name;
      ++d.counts[type];
      const JfrValueRef ref{&chunk, &event.value};
      if (type == "jdk.ExecutionSample") {
        std::string method = "<none>", line = "<none>";
        if (auto trace = event_field(ref, "stackTrace")) {
          auto frames = event_field(*trace, "frames");
          if (frames && frames->value->array() && !frames->value->array()->elements.empty()) {
            // Element 0 is the top frame, the one printed_samples takes as well. The reference
            // carries the chunk along because the frame's method may be an index into that chunk's
            // pools.
            const JfrValueRef top{&chunk, &frames->value->array()->elements[0]};
            auto m = event_field(top, "method");
            method = m ? text_of(event_field(*m, "name")) : "<none>";
            line = text_of(event_field(top, "lineNumber"));
          }
        }
        auto thread = event_field(ref, "sampledThread");
        d.samples.insert((thread ? text_of(event_field(*thread, "javaName")) : "<none>") + "|" + method + "|" + line);
      } else if (type == "jdk.JVMInformation") {
        d.jvm_version = text_of(event_field(ref, "jvmVersion"));
      }
    }
  }
  // After the last chunk this offset must equal the file size, which expect_decodes_as checks, so
  // trailing bytes that were not read would show up.
  d.end_offset = rec->next_chunk_offset;
  return d;
}

// Builds the same "thread|method|line" keys from the JSON of the JDK's tool, so that the two
// multisets can be compared directly.
std::multiset<std::string> printed_samples(const std::string& json_text) {
  std::multiset<std::string> samples;
  const auto doc = nlohmann::json::parse(json_text);
  auto str = [](const nlohmann::json& j) -> std::string {
    if (j.is_null()) return "<null>";
    if (j.is_string()) return j.get<std::string>();
    if (j.is_number_integer()) return std::to_string(j.get<std::int64_t>());
    return "<other>";
  };
  for (const auto& e : doc["recording"]["events"]) {
    const auto& v = e["values"];
    std::string thread = "<none>", method = "<none>", line = "<none>";
    if (v.contains("sampledThread") && v["sampledThread"].is_object()) thread = str(v["sampledThread"]["javaName"]);
    if (v.contains("stackTrace") && v["stackTrace"].is_object() && !v["stackTrace"]["frames"].empty()) {
      const auto& top = v["stackTrace"]["frames"][0];
      method = top["method"].is_object() ? str(top["method"]["name"]) : "<none>";
      line = str(top["lineNumber"]);
    }
    samples.insert(thread + "|" + method + "|" + line);
  }
  return samples;
}

// Returns void so that ASSERT_GT can stop it. SCOPED_TRACE adds the file name to failures, which
// tells the three calls apart.
void expect_decodes_as(const fs::path& file, const std::map<std::string, std::uint64_t>& expected_counts,
                       const std::multiset<std::string>& expected_samples) {
  SCOPED_TRACE(file.string());
  const Decoded d = decode(file);
  EXPECT_GE(d.chunks, 1);
  EXPECT_EQ(d.end_offset, fs::file_size(file));
  EXPECT_NE(d.jvm_version.find("17"), std::string::npos) << d.jvm_version;
  EXPECT_EQ(d.counts, expected_counts);
  // Without a single execution sample, two empty multisets would compare equal and prove nothing.
  ASSERT_GT(d.counts.count("jdk.ExecutionSample"), 0U);
  EXPECT_EQ(d.samples.size(), expected_samples.size());
  if (d.samples != expected_samples) {
    std::vector<std::string> only_ours, only_printed;
    // set_difference needs sorted input, which a multiset gives, and it respects repeats: three
    // copies against two leave one. Only the first difference on either side is printed, as the
    // full lists could be very long.
    std::set_difference(d.samples.begin(), d.samples.end(), expected_samples.begin(), expected_samples.end(),
                        std::back_inserter(only_ours));
    std::set_difference(expected_samples.begin(), expected_samples.end(), d.samples.begin(), d.samples.end(),
                        std::back_inserter(only_printed));
    ADD_FAILURE() << only_ours.size() << " samples only decoded here (first: "
                  << (only_ours.empty() ? "" : only_ours[0]) << "), " << only_printed.size()
                  << " only printed by jfr (first: " << (only_printed.empty() ? "" : only_printed[0]) << ")";
  }
  // The busy threads are among the sampled ones.
  bool busy = false;
  // The thread name opens the key, so a prefix test on the whole key is enough.
  for (const auto& s : d.samples) busy = busy || s.starts_with("busy-");
  EXPECT_TRUE(busy);
}

TEST(jfr_recordings, real_recordings_decode_like_the_jdk_tools) {
  lumetra::testsupport::TempDir tmp("jfr-recordings");
  const fs::path dir = tmp.path();
  const fs::path java = LUM_TEST_JAVA;
  // The jfr tool is taken from the directory of the java binary under test, so both come from the
  // same JDK.
  const std::string jfr = (java.parent_path() / "jfr").string();
  const std::vector<std::string> settings = {"default", "profile"};
  // The JVM records other processes' command lines and its own environment
  // as they are, so texts that are not UTF-8 end up in the recording.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "lum-\xff\xfe-sleeper", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(sleeper, 0);
  ::setenv("LUM_NOT_UTF8", "a\xC3\x28\xED\xA0\x80z", 1);
  std::vector<pid_t> pids;
  for (const auto& s : settings) {
    // Both JVMs run at the same time, one per settings name. The recording is written when the JVM
    // exits, so its file may only be read after wait_for has returned.
    pids.push_back(spawn({java.string(), "-XX:StartFlightRecording=filename=" + s + ".jfr,dumponexit=true,settings=" + s,
                          "-XX:FlightRecorderOptions=maxchunksize=1M", LUM_TEST_BUSY_SOURCE, "2500"},
                         dir, dir / (s + ".log")));
  }
  ::unsetenv("LUM_NOT_UTF8");
  for (pid_t pid : pids) ASSERT_EQ(wait_for(pid), 0);
  ::kill(sleeper, SIGKILL);
  // The exit code is not checked, since the process was just killed and gives 137. The wait only
  // collects the child.
  wait_for(sleeper);

  // The JDK's tool over both files at once.
  pids.clear();
  for (const auto& s : settings) {
    const std::string file = (dir / (s + ".jfr")).string();
    pids.push_back(spawn({jfr, "summary", file}, dir, dir / (s + ".summary")));
    pids.push_back(spawn({jfr, "print", "--json", "--events", "jdk.ExecutionSample", file}, dir, dir / (s + ".json")));
  }
  for (pid_t pid : pids) ASSERT_EQ(wait_for(pid), 0);

  std::map<std::string, std::uint64_t> all_counts;
  std::multiset<std::string> all_samples;
  for (const auto& s : settings) {
    auto counts = summary_counts(lumetra::testsupport::ReadFile((dir / (s + ".summary")).string()));
    // The metadata and checkpoint records are not events of the walk.
    counts.erase("jdk.Metadata");
    counts.erase("jdk.CheckPoint");
    // The summary also lists types with no events, while decode adds a type only when it meets
    // one. erase returns the next iterator, so the loop stays valid while it removes entries.
    for (auto it = counts.begin(); it != counts.end();) it = it->second == 0 ? counts.erase(it) : std::next(it);
    const auto samples = printed_samples(lumetra::testsupport::ReadFile((dir / (s + ".json")).string()));
    expect_decodes_as(dir / (s + ".jfr"), counts, samples);
    // Sums per type for the joined file: 5 events in one recording and 7 in the other must decode
    // to 12.
    for (const auto& [type, count] : counts) all_counts[type] += count;
    all_samples.insert(samples.begin(), samples.end());
  }

  // Chunks are self-contained: the two files one after the other are one
  // recording of several chunks, decoding to the sum of both. (The JDK's
  // tool is not asked about the joined file: on such a file it printed some
  // samples of the second chunk without a thread name and counted one
  // jdk.ContainerConfiguration for the two chunks.)
  const std::string first = lumetra::testsupport::ReadFile((dir / "default.jfr").string());
  const std::string second = lumetra::testsupport::ReadFile((dir / "profile.jfr").string());
  lumetra::testsupport::WriteFile((dir / "both.jfr").string(), first + second);
  ASSERT_EQ(fs::file_size(dir / "both.jfr"), first.size() + second.size());
  expect_decodes_as(dir / "both.jfr", all_counts, all_samples);
  EXPECT_GE(decode(dir / "both.jfr").chunks, 2);
}

}  // namespace
}  // namespace lumetra::injector::jfr
