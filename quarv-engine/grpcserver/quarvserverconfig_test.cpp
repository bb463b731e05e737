/*
 * Checks how the server configuration is built from the start configuration and how the telemetry
 * preference is saved into a YAML, JSON or TOML file. The file cases share one path: a case's text
 * is written into a temporary directory, SaveTelemetryPreference edits it, and the bytes on disk
 * are read back and compared. Cases that must be refused also compare the file with its text from
 * before the call. The closing tests go through QuarvServerConfig, whose cached pair of enabled
 * and configured has to agree with the file after failed and concurrent saves.
 */
#include "quarv-engine/grpcserver/quarvserverconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quarv-engine/util/jsonfile.h"

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A directory of its own for one test or one table case, removed with its contents when the scope
// ends. Cases can therefore reuse a name such as quvex.yml without seeing what an earlier case
// left behind.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "grpcserver-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, remove_all reports a filesystem failure there instead of throwing, and
    // an exception leaving a destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Binary mode brings back CR LF pairs and a byte order mark exactly as they are on disk, which the
// byte comparisons below rely on. A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories and replaces what the file held. The stream is a temporary that
// closes at the end of its statement, so the text is on disk before the caller goes on.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

GrpcServerConfig SampleStartConfig() {
  GrpcServerConfig c;
  c.Host = "127.0.0.1";
  c.Port = 50051;
  c.HttpPort = 8081;
  c.HttpChunkBytes = 4096;
  c.ParallelJobs = 6;
  c.DataDirectory = "/data";
  c.LogLevel = "debug";
  c.LogPath = "stdout";
  c.SrcToolsDirectory = "/tools";
  c.DeploymentToolsDir = "/deploy";
  c.ADBPath = "/usr/bin/adb";
  c.FeatureFlags.Rerendering = true;
  // Left empty so that the "/resolved/config" expected below can come from the second argument of
  // FromStartConfig alone.
  c.ConfigDirectory = "";
  c.ConfigFile = "/cfg/quvex.yml";
  // The two telemetry flags differ on purpose: a swap of enabled and configured would show in the
  // pair compared below.
  c.TelemetryEnabled = true;
  c.TelemetryConfigured = false;
  return c;
}

TEST(QuarvServerConfig, FilledFromTheStartConfiguration) {
  auto q = QuarvServerConfig::FromStartConfig(SampleStartConfig(), "/resolved/config");
  EXPECT_EQ(q.ParallelJobs, 6u);
  EXPECT_EQ(q.DataDirectory, "/data");
  EXPECT_TRUE(q.FeatureFlags.Rerendering);
  EXPECT_EQ(q.ServerHostname, "127.0.0.1");
  EXPECT_EQ(q.ServerGRPCPort, 50051);
  EXPECT_EQ(q.ServerHTTPPort, 8081);
  EXPECT_EQ(q.ServerHTTPChunkBytes, 4096);
  EXPECT_EQ(q.LogLevel, "debug");
  EXPECT_EQ(q.LogFile, "stdout");
  EXPECT_EQ(q.SourceToolsDir, "/tools");
  EXPECT_EQ(q.ConfigDirectory, "/resolved/config");
  EXPECT_EQ(q.ADBPath, "/usr/bin/adb");
  EXPECT_EQ(q.ConfigFile, "/cfg/quvex.yml");
  EXPECT_EQ(q.GetTelemetryPreference(), std::make_pair(true, false));
}

// The whole object is compared, so a key too many fails just as a missing one does. The feature
// flags, the path of the configuration file and the telemetry pair are fields of the configuration
// but have no key here.
TEST(QuarvServerConfig, KeyValueFormHasTheConfigurationKeysOnly) {
  auto q = QuarvServerConfig::FromStartConfig(SampleStartConfig(), "/resolved/config");
  auto m = util::StructToMap(q);
  ASSERT_TRUE(m.ok()) << errors::TextOf(m.error());
  nlohmann::json want = {{"jobs", 6},
                         {"data-dir", "/data"},
                         {"server-hostname", "127.0.0.1"},
                         {"server-port", 50051},
                         {"http-port", 8081},
                         {"http-chunk-bytes", 4096},
                         {"log-level", "debug"},
                         {"log-file", "stdout"},
                         {"source-tools-dir", "/tools"},
                         {"config-dir", "/resolved/config"},
                         {"adb-path", "/usr/bin/adb"}};
  EXPECT_EQ(*m, want);
}

TEST(SaveTelemetryPreference, WritesTheKeyAndKeepsTheOthers) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> before;  // nullopt: no file
    bool enabled;
    std::function<void(const std::string& text)> check;
  };
  // Builds a checker for a YAML result. The size must be the other keys plus one, so a leftover
  // spelling is caught: "Telemetry-Enabled: true" with no other keys must end as a map of size 1
  // that has the lower-case key. The captures are copies because the parameters are gone by the
  // time the checker runs.
  auto yaml_check = [](bool want, std::map<std::string, std::string> others) {
    return [want, others](const std::string& text) {
      YAML::Node n = YAML::Load(text);
      // A failed ASSERT returns from this lambda alone, and the loop over the cases goes on.
      ASSERT_TRUE(n.IsMap()) << text;
      EXPECT_EQ(n["telemetry-enabled"].as<bool>(), want) << text;
      EXPECT_EQ(n.size(), others.size() + 1) << text;
      for (const auto& [k, v] : others) EXPECT_EQ(n[k].as<std::string>(), v) << text;
    };
  };
  std::vector<Case> cases = {
      {"missing file", "sub/dir/quvex.yml", std::nullopt, false, yaml_check(false, {})},
      {"empty file", "quvex.yml", "", true, yaml_check(true, {})},
      {"other keys kept", "quvex.yml", "server-port: 7000\nlog-level: debug\n", true,
       yaml_check(true, {{"server-port", "7000"}, {"log-level", "debug"}})},
      {"old value replaced", "quvex.yaml", "telemetry-enabled: true\njobs: 3\n", false,
       yaml_check(false, {{"jobs", "3"}})},
      {"key in other letter case replaced", "quvex.yml", "Telemetry-Enabled: true\n", false, yaml_check(false, {})},
      {"json", "quvex.json", R"({"jobs": 2, "telemetry-enabled": false})", true,
       [](const std::string& text) {
         auto j = nlohmann::json::parse(text);
         // The outer parentheses keep the commas inside the braces from being taken as separators
         // of macro arguments.
         EXPECT_EQ(j, (nlohmann::json{{"jobs", 2}, {"telemetry-enabled", true}}));
       }},
      {"toml", "quvex.toml", "jobs = 4\n", false,
       [](const std::string& text) {
         EXPECT_THAT(text, HasSubstr("jobs = 4"));
         EXPECT_THAT(text, HasSubstr("telemetry-enabled = false"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / c.file;
    // No text and empty text are different cases: nullopt leaves the path absent, directories
    // included, so the save has to create sub/dir itself, while "" gives it an existing file of
    // zero bytes.
    if (c.before) Write(path, *c.before);
    ASSERT_EQ(SaveTelemetryPreference(path, c.enabled), nullptr);
    c.check(Read(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A file that the save creates gets mode 0644. The mask 0777 removes the file type bits that
    // st_mode also carries.
    if (!c.before) {
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
}

// A JSON or TOML file keeps every byte but the key's value (or gains the
// key alone): spacing, order, quotes, escapes and big numbers stay as the
// user wrote them. What cannot be edited so is refused with the reason and
// left as it is.
TEST(SaveTelemetryPreference, ChangesOnlyTheKeyInAJSONOrTOMLFile) {
  struct Case {
    const char* name;
    const char* file;
    std::string before;
    std::string after;  // empty: refused
  };
  // In TOML a key below a header belongs to that table, so a new top-level key has to go in before
  // the first one: with "[server]" on line two it becomes line two. For the same reason a
  // telemetry-enabled inside [a] is another key and stays false. The JSON case with line breaks
  // shows a new member taking over the file's four-space indent and CR LF, with a comma put after
  // the former last member.
  const std::vector<Case> cases = {
      {"json value", "quvex.json", "{\n  \"jobs\": 2,\n  \"telemetry-enabled\": false,\n  \"big\": 123456789012345678901234\n}\n",
       "{\n  \"jobs\": 2,\n  \"telemetry-enabled\": true,\n  \"big\": 123456789012345678901234\n}\n"},
      {"json repairs a bad value", "quvex.json", "{\"telemetry-enabled\": \"maybe\", \"v\": \"caf\\u00e9\"}",
       "{\"telemetry-enabled\": true, \"v\": \"caf\\u00e9\"}"},
      {"json key in another case", "quvex.json", "{\"Telemetry-Enabled\":0}", "{\"telemetry-enabled\": true}"},
      {"json added on one line", "quvex.json", "{\"jobs\": 2.50}", "{\"jobs\": 2.50, \"telemetry-enabled\": true}"},
      {"json added on its own line", "quvex.json", "{\r\n    \"a\": [1, {\"b\": \"}\"}]\r\n}\r\n",
       "{\r\n    \"a\": [1, {\"b\": \"}\"}],\r\n    \"telemetry-enabled\": true\r\n}\r\n"},
      {"json empty object", "quvex.json", "{ }\n", "{\"telemetry-enabled\": true}\n"},
      {"json empty file", "quvex.json", "", "{\"telemetry-enabled\": true}\n"},
      {"json spelled twice", "quvex.json", "{\"telemetry-enabled\": false, \"TELEMETRY-ENABLED\": false}", ""},
      {"toml value", "quvex.toml", "# mine\njobs = 4 # cores\ntelemetry-enabled = false   # asked\n\n[x]\ny = 'v'\n",
       "# mine\njobs = 4 # cores\ntelemetry-enabled = true   # asked\n\n[x]\ny = 'v'\n"},
      {"toml quoted key repaired", "quvex.toml", "\"telemetry-enabled\" = \"maybe\"\nn = 1_000\n",
       "telemetry-enabled = true\nn = 1_000\n"},
      {"toml added before the first table", "quvex.toml", "jobs = 4\n[server]\nport = 1\n",
       "jobs = 4\ntelemetry-enabled = true\n[server]\nport = 1\n"},
      {"toml added at the end", "quvex.toml", "s = \"\"\"\nmany\nlines\"\"\"", "s = \"\"\"\nmany\nlines\"\"\"\ntelemetry-enabled = true\n"},
      {"toml dotted key", "quvex.toml", "telemetry-enabled.x = 1\n", ""},
      {"toml key only in a table", "quvex.toml", "[a]\ntelemetry-enabled = false\n", "telemetry-enabled = true\n[a]\ntelemetry-enabled = false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / c.file;
    Write(path, c.before);
    Error err = SaveTelemetryPreference(path, true);
    // An empty text can stand for a refusal because a successful save leaves at least the key
    // itself in the file.
    if (c.after.empty()) {
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(err->Text(), HasSubstr("set it there by hand"));
      EXPECT_EQ(Read(path), c.before);
    } else {
      ASSERT_EQ(err, nullptr) << errors::TextOf(err);
      EXPECT_EQ(Read(path), c.after);
    }
  }
}

// The user's own file keeps every byte but the key's line: comments, quoted
// values, anchors, block scalars and line breaks, read back by a YAML reader
// with every other key's value and type unchanged.
TEST(SaveTelemetryPreference, ChangesOnlyTheKeysLineOfAYAMLFile) {
  // Holds what a parse and re-emit would easily change. Without their quotes, "off", "0755" and
  // '123' could be read as a boolean or a number; the anchor, the merge key, the comments and the
  // literal block have no counterpart in a plain tree of values.
  const std::string body =
      "# Lumetra settings, kept in my dotfiles\n"
      "jobs: 4   # one per core\n"
      "log-level: \"off\"\n"
      "umask: \"0755\"\n"
      "server-port: '123'\n"
      "defaults: &base\n"
      "  retries: 3\n"
      "remote:\n"
      "  <<: *base\n"
      "  host: build-box\n"
      "notes: |\n"
      "  first line\n"
      "  second line\n";
  struct Case {
    std::string name, before, after;
    bool enabled;
  };
  // The two block scalar cases put the key ahead of the existing keys. A line added at the end
  // would first need a line break after "second", and that break would become part of the scalar:
  // "first\nsecond" would turn into "first\nsecond\n". A plain "jobs: 1" has no such problem and
  // gets the break.
  const std::vector<Case> cases = {
      {"appended", body, body + "telemetry-enabled: false\n", false},
      {"replaced, comment kept", body + "telemetry-enabled: true  # asked once\n",
       body + "telemetry-enabled: false  # asked once\n", false},
      {"replaced in the middle", "telemetry-enabled: \"no\"\n" + body, "telemetry-enabled: true\n" + body, true},
      {"other letter case, second spelling dropped",
       "Telemetry-Enabled: yes\n" + body + "TELEMETRY-ENABLED: no\n", "telemetry-enabled: false\n" + body, false},
      {"no final newline", "jobs: 1", "jobs: 1\ntelemetry-enabled: true\n", true},
      {"line breaks of the file", "# c\r\njobs: 1\r\ntelemetry-enabled: false\r\n",
       "# c\r\njobs: 1\r\ntelemetry-enabled: true\r\n", true},
      {"appended with the file's line breaks", "# c\r\njobs: 1\r\n", "# c\r\njobs: 1\r\ntelemetry-enabled: true\r\n",
       true},
      {"comments only", "# nothing yet\n", "# nothing yet\ntelemetry-enabled: true\n", true},
      {"byte order mark, appended", "\xEF\xBB\xBFjobs: 1\n", "\xEF\xBB\xBFjobs: 1\ntelemetry-enabled: true\n", true},
      {"byte order mark, replaced on the first line", "\xEF\xBB\xBFtelemetry-enabled: true\njobs: 1\n",
       "\xEF\xBB\xBFtelemetry-enabled: false\njobs: 1\n", false},
      {"a last block scalar without a final line break", "jobs: 1\nnotes: |\n  first\n  second",
       "telemetry-enabled: true\njobs: 1\nnotes: |\n  first\n  second", true},
      {"a last folded scalar without a final line break, after a comment", "# mine\nnotes: >\n  a\n  b",
       "# mine\ntelemetry-enabled: false\nnotes: >\n  a\n  b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "quvex.yml";
    Write(path, c.before);
    ASSERT_EQ(SaveTelemetryPreference(path, c.enabled), nullptr);
    const std::string after = Read(path);
    EXPECT_EQ(after, c.after);
    YAML::Node was = YAML::Load(c.before);
    YAML::Node now = YAML::Load(after);
    ASSERT_TRUE(now.IsMap());
    EXPECT_EQ(now["telemetry-enabled"].as<bool>(), c.enabled);
    // A file of comments alone loads as a null node, so there are no earlier keys to compare.
    if (!was.IsMap()) continue;
    for (const auto& kv : was) {
      const std::string key = kv.first.Scalar();
      // These three spellings occur in the cases. Their value is meant to change, and the
      // spellings in other letter case are gone from the result.
      if (key == "Telemetry-Enabled" || key == "TELEMETRY-ENABLED" || key == "telemetry-enabled") continue;
      ASSERT_TRUE(now[key]) << key;
      // Dump compares the whole subtree under the key, nested maps included.
      EXPECT_EQ(YAML::Dump(now[key]), YAML::Dump(kv.second)) << key;
      // yaml-cpp tags a quoted scalar "!" and a plain one "?", so lost quotes show here even where
      // the text is the same.
      EXPECT_EQ(now[key].Tag(), kv.second.Tag()) << key;
    }
  }
  // The quoted values stay text for any reader.
  TempDir dir;
  Write(dir / "quvex.yml", body);
  ASSERT_EQ(SaveTelemetryPreference(dir / "quvex.yml", true), nullptr);
  YAML::Node now = YAML::LoadFile(dir / "quvex.yml");
  EXPECT_EQ(now["umask"].Tag(), "!");
  EXPECT_EQ(now["umask"].Scalar(), "0755");
  EXPECT_EQ(now["log-level"].Tag(), "!");
  EXPECT_EQ(now["notes"].Scalar(), "first line\nsecond line\n");
  EXPECT_EQ(now["defaults"]["retries"].as<int>(), 3);
  EXPECT_EQ(now["remote"]["host"].Scalar(), "build-box");
}

// What a line edit cannot change is refused, and the file stays as it was.
TEST(SaveTelemetryPreference, RefusesAYAMLFileItCannotEditByLine) {
  // Each entry is a file and a part of the reason expected for it. Replacing the key's line would
  // leave a stray "true" below it in the third case, and would drop the anchor that "*t" refers to
  // in the fourth.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{jobs: 1}\n", "flow mapping"},
      {"{jobs: 1, telemetry-enabled: true}\n", "flow mapping"},
      {"telemetry-enabled:\n  true\n", "not on the key's line"},
      {"telemetry-enabled: &t true\nother: *t\n", "an anchor"},
      {"jobs: 1\n---\njobs: 2\n", "more than one document"},
  };
  for (const auto& [before, why] : cases) {
    SCOPED_TRACE(before);
    TempDir dir;
    const std::string path = dir / "quvex.yml";
    Write(path, before);
    Error err = SaveTelemetryPreference(path, false);
    ASSERT_NE(err, nullptr);
    // The message must name the file and open a parenthesis for the reason, which the next check
    // looks for.
    EXPECT_THAT(err->Text(), HasSubstr("cannot set telemetry-enabled in " + path + " without rewriting it ("));
    EXPECT_THAT(err->Text(), HasSubstr(why));
    EXPECT_EQ(Read(path), before);
  }
}

TEST(SaveTelemetryPreference, KeepsTheModeOfAnExistingFile) {
  TempDir dir;
  const std::string path = dir / "quvex.yml";
  Write(path, "jobs: 1\n");
  // Set after the write, since the mode of a newly created file depends on the umask. 0600 also
  // differs from the 0644 that a file created by the save gets, so a file replaced with default
  // rights would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(SaveTelemetryPreference(path, true), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SaveTelemetryPreference, RefusesWhatItCannotWriteAndLeavesTheFile) {
  // Declared ahead of the table because the cases build their paths from it. They share the
  // directory and differ in file name.
  TempDir dir;
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> content;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"unparseable yaml", dir / "bad.yml", "jobs: [1, 2\n", "While parsing config"},
      {"yaml that is no map", dir / "list.yml", "- a\n- b\n", "not a map"},
      {"unparseable json", dir / "bad.json", "{\"jobs\": ", "While parsing config"},
      {"unknown extension", dir / "quvex.ini", "jobs=1\n", "Unsupported Config Type \"ini\""},
      {"no file name", "", std::nullopt, "no configuration file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) Write(c.path, *c.content);
    Error err = SaveTelemetryPreference(c.path, true);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Text(), HasSubstr(c.error_part));
    // The case with an empty path has no content, so there is nothing to write beforehand and
    // nothing to compare afterwards.
    if (c.content) {
      EXPECT_EQ(Read(c.path), *c.content);
    }
  }
}

// A JSON file is read as every JSON file of the program is: a NUL byte or
// nesting past the bound is refused before anything is written, and the
// file is left as it was.
TEST(SaveTelemetryPreference, RefusesAJSONFileTheReaderRefuses) {
  TempDir dir;
  // The brackets are balanced, so the depth is the one thing wrong with the text: 100,000 levels
  // against a bound of 512.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name;
    std::string content;
    std::string error_part;
  };
  // The lengths are given because a string built from a bare literal would stop at the first NUL.
  // In the first case the object takes 11 bytes, the NUL is byte 12 counted from one, and the 28
  // bytes after it make 40.
  const std::vector<Case> cases = {
      {"NUL after the object", std::string("{\"jobs\": 2}\0{\"telemetry-enabled\": false}", 40),
       "invalid JSON: a NUL byte at byte 12 of 40"},
      {"NUL inside a string", std::string("{\"jobs\": \"a\0b\"}", 15), "invalid JSON: a NUL byte at byte 12"},
      {"100,000 levels in a member", "{\"jobs\": 2, \"x\": " + deep + "}",
       "invalid JSON: JSON nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "quvex.json";
    Write(path, c.content);
    Error err = SaveTelemetryPreference(path, true);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Text(), HasSubstr("While parsing config: " + c.error_part));
    EXPECT_EQ(Read(path), c.content);
  }
}

// The CPU time this thread spends setting the key in a JSON file of `n`
// members, the least of `runs` tries.
double SetInJSONFileCPUSeconds(const std::string& path, size_t n, int runs) {
  // The key comes first and n members follow, so n = 5000 makes an object of 5,001 members.
  std::string text = "{\"telemetry-enabled\": false";
  for (size_t i = 0; i < n; ++i) text += ", \"m" + std::to_string(i) + "\": " + std::to_string(i);
  text += "}\n";
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    // Written anew for each run, because the run before has already set the key to true. This
    // happens before the clock is read, so it is not part of the measured time.
    Write(path, text);
    timespec a {}, b {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    EXPECT_EQ(SaveTelemetryPreference(path, true), nullptr);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    // The nanosecond part may be negative and still add up: from 1.9 s to 2.1 s gives 1 - 0.8 =
    // 0.2.
    const double spent = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
    // The least time is the one least disturbed by other work on the machine. The first run is
    // taken regardless, since best starts at 0.
    if (run == 0 || spent < best) best = spent;
  }
  return best;
}

// A file of many members costs about eight times as much for eight times
// the members, not sixty-four: compared with the smaller file in the same
// run, and every member is kept.
TEST(SaveTelemetryPreference, AJSONFileOfManyMembersIsEditedInLinearTime) {
  TempDir dir;
  const std::string path = dir / "quvex.json";
  (void)SetInJSONFileCPUSeconds(path, 5000, 1);  // warmed up
  const double small_cpu = SetInJSONFileCPUSeconds(path, 5000, 3);
  const double large_cpu = SetInJSONFileCPUSeconds(path, 40000, 1);
  // Eight times the members should cost about 8 times as much, and quadratic work about 64 times.
  // The limit of 24 leaves threefold room for noise and still tells the two apart.
  EXPECT_LT(large_cpu, small_cpu * 24) << "5,000 members: " << small_cpu << " s, 40,000: " << large_cpu << " s";
  auto doc = util::ParseJSON(Read(path));
  ASSERT_TRUE(doc.ok());
  // 40,000 members and the key itself.
  ASSERT_EQ(doc->size(), 40001u);
  EXPECT_EQ(doc->value("telemetry-enabled", false), true);
  EXPECT_EQ(doc->value("m39999", 0), 39999);
}

TEST(QuarvServerConfig, SetTelemetryPreferenceCachesOnlyWhatWasSaved) {
  TempDir dir;
  QuarvServerConfig q;
  q.ConfigFile = dir / "quvex.yml";
  q.InitTelemetryPreference(true, false);

  // There is no file yet, so this save creates it. Success turns the second half of the pair,
  // configured, from false to true.
  ASSERT_EQ(q.SetTelemetryPreference(false), nullptr);
  EXPECT_EQ(q.GetTelemetryPreference(), std::make_pair(false, true));
  EXPECT_FALSE(YAML::LoadFile(q.ConfigFile)["telemetry-enabled"].as<bool>());

  // Unparseable YAML makes the next save fail. The pair must then stay at the last saved value,
  // false, and not take the true that was asked for.
  Write(q.ConfigFile, "jobs: [\n");
  Error err = q.SetTelemetryPreference(true);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(q.GetTelemetryPreference(), std::make_pair(false, true));
  EXPECT_EQ(Read(q.ConfigFile), "jobs: [\n");
}

TEST(QuarvServerConfig, ConcurrentChangesEndWithTheLastSavedValue) {
  TempDir dir;
  QuarvServerConfig q;
  q.ConfigFile = dir / "quvex.yml";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&q, i] {
      for (int k = 0; k < 10; ++k) {
        // Neighbouring threads start with opposite values and each alternates, so the calls keep
        // contending over both the file and the cached pair while it is also being read.
        EXPECT_EQ(q.SetTelemetryPreference((i + k) % 2 == 0), nullptr);
        (void)q.GetTelemetryPreference();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto [enabled, configured] = q.GetTelemetryPreference();
  EXPECT_TRUE(configured);
  // Which value wins depends on scheduling, so the test asks just that the cache and the file
  // agree. That holds only if both are updated in the same order across threads.
  EXPECT_EQ(YAML::LoadFile(q.ConfigFile)["telemetry-enabled"].as<bool>(), enabled);
}

}  // namespace
}  // namespace lumetra::grpcserver
