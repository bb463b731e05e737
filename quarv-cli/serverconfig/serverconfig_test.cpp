/*
 * Exercises the defaults, the precedence of sources, and the errors and fallbacks of the start
 * configuration. Most tests use a fixture that clears the program's environment variables and
 * installs fixed start defaults, then call Load to prepare a store as the program does and
 * FromConfigStore to read it. The start defaults are process-wide, so the fixture, and the one
 * test that computes real ones, set them back to zero values. The remaining tests call the port
 * check and the tools directory lookup directly.
 */
#include "quarv-cli/serverconfig/serverconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/util/text.h"

extern char** environ;

namespace lumetra::serverconfig {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for a command line flag: a test sets `changed` and `value` to act as if the flag had
// been given. The binding captures `this`, so the object must stay in place while the store reads
// through it.
struct FakeFlag {
  bool changed = false;
  configstore::Value value;
  configstore::FlagBinding Binding() {
    return {"--flag", [this] { return changed; }, [this] { return value; }, [] { return configstore::Value(); }};
  }
};

// Gives each test a temporary directory, an environment without the program's own variables, and
// known start defaults, so results do not depend on the machine or the user's settings.
class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names are collected first and unset afterwards, because unsetting a variable changes the
    // array being walked. An entry such as `QUVEXD_JOBS=4` is cut at the equals sign to
    // QUVEXD_JOBS.
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("QUVEXD_", 0) == 0) names_.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names_) env_.Unset(n);
    // Puts the log files named for background runs under the temporary directory instead of the
    // user's real state directory.
    env_.Set("XDG_STATE_HOME", dir_.Join("state"));
    // Six jobs and these paths are what the tests expect back as defaults. They must be set before
    // Load, since RegisterDefaults copies them into the store.
    SetStartDefaultsForTest({6, dir_.Join("data"), dir_.Join("config"), "/opt/q/tools"});
  }
  void TearDown() override { SetStartDefaultsForTest({}); }

  // The set-up that the program's configuration loading performs.
  Error Load(configstore::Store& s, const std::string& file_content = "", const std::string& name = "quvex.yml") {
    // Without content no file is set or read, and the store works from defaults, environment and
    // flags alone.
    if (!file_content.empty()) s.SetConfigFile(dir_.Write(name, file_content));
    RegisterDefaults(s);
    s.SetEnvPrefix("QUVEXD");
    // With the prefix, this maps a key to its variable: `server-port` is looked up as
    // QUVEXD_SERVER_PORT.
    s.SetEnvKeyReplacer([](std::string k) { return util::EnvKeyReplacer().Replace(k); });
    s.AutomaticEnv();
    if (file_content.empty()) return nullptr;
    return s.ReadInConfig();
  }

  clitest::TempDir dir_;
  clitest::ScopedEnv env_;
  std::vector<std::string> names_;
};

// Pins the result of an untouched set-up. Telemetry is on by default yet not configured, because
// no file holds the key.
TEST_F(ServerConfigTest, DefaultsWithoutFileEnvironmentOrFlags) {
  configstore::Store s;
  ASSERT_EQ(Load(s), nullptr);
  auto c = FromConfigStore(s);
  ASSERT_TRUE(c.ok()) << errors::TextOf(c.error());
  EXPECT_EQ(c->Host, "127.0.0.1");
  EXPECT_EQ(c->Port, 0);
  EXPECT_EQ(c->HttpPort, 0);
  EXPECT_EQ(c->HttpChunkBytes, 1048576);
  EXPECT_EQ(c->ParallelJobs, 6u);
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->LogPath, "stdout");
  EXPECT_EQ(c->DataDirectory, dir_.Join("data"));
  EXPECT_EQ(c->SrcToolsDirectory, "/opt/q/tools");
  EXPECT_EQ(c->DeploymentToolsDir, "");
  EXPECT_EQ(c->ADBPath, "adb");
  EXPECT_TRUE(c->TelemetryEnabled);
  EXPECT_FALSE(c->TelemetryConfigured);
  EXPECT_EQ(c->FeatureFlags, featureflags::Defaults());
  EXPECT_EQ(c->ConfigDirectory, dir_.Join("config"));
  EXPECT_EQ(c->ConfigFile, "");
  EXPECT_FALSE(c->RunContext);
}

TEST_F(ServerConfigTest, BackgroundLogsToANewFileInTheStateDirectory) {
  configstore::Store s;
  ASSERT_EQ(Load(s), nullptr);
  auto c = FromConfigStoreForBackground(s);
  ASSERT_TRUE(c.ok()) << errors::TextOf(c.error());
  EXPECT_THAT(c->LogPath, StartsWith(dir_.Join("state/quvexd/")));
  EXPECT_THAT(c->LogPath, ::testing::EndsWith(".log"));

  // A log file that the user configured must survive the background variant; only "stdout" gives
  // way to a new file.
  configstore::Store configured;
  ASSERT_EQ(Load(configured, "log-file: /var/log/q.log\n"), nullptr);
  auto d = FromConfigStoreForBackground(configured);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->LogPath, "/var/log/q.log");
}

// Reads one store again after each change. The later readings differ without a new Load, so
// variables and flags are consulted at read time, not copied at load time.
TEST_F(ServerConfigTest, PortFromEnvironmentBeatsFileAndFlagBeatsBoth) {
  configstore::Store s;
  FakeFlag flag;
  s.BindFlag("server-port", flag.Binding());
  // Written here to learn the path for the ConfigFile check; Load writes the same name and content
  // again.
  std::string path = dir_.Write("quvex.yml", "server-port: 8000\n");
  ASSERT_EQ(Load(s, "server-port: 8000\n"), nullptr);
  EXPECT_EQ(FromConfigStore(s)->Port, 8000);
  EXPECT_EQ(FromConfigStore(s)->ConfigFile, path);
  env_.Set("QUVEXD_SERVER_PORT", "7000");
  EXPECT_EQ(FromConfigStore(s)->Port, 7000);
  flag.changed = true;
  flag.value = 9000;
  EXPECT_EQ(FromConfigStore(s)->Port, 9000);
}

TEST_F(ServerConfigTest, TelemetryPreferenceCountsAsConfiguredOnlyFromTheFile) {
  configstore::Store file;
  ASSERT_EQ(Load(file, "telemetry-enabled: false\n"), nullptr);
  auto c = FromConfigStore(file);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->TelemetryEnabled);
  EXPECT_TRUE(c->TelemetryConfigured);

  // The value is the same as in the file above, but it comes from the environment, so telemetry is
  // off and still counts as not chosen.
  env_.Set("QUVEXD_TELEMETRY_ENABLED", "false");
  configstore::Store from_env;
  ASSERT_EQ(Load(from_env), nullptr);
  auto d = FromConfigStore(from_env);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->TelemetryEnabled);
  EXPECT_FALSE(d->TelemetryConfigured);
}

// A preference that is no boolean, from the file or the environment, leaves
// telemetry off and unchosen, with a warning naming the value, and the rest
// of the configuration loads: every command, and the `config set` that
// repairs the file, still runs.
TEST_F(ServerConfigTest, UnreadableTelemetryPreferenceWarnsAndLeavesItOff) {
  struct Case {
    const char* name;
    const char* file;
    const char* env;
    const char* shown;
  };
  const Case cases[] = {
      {"word", "telemetry-enabled: maybe\nserver-port: 9123\n", nullptr, "maybe"},
      {"quoted", "telemetry-enabled: \"yes please\"\nserver-port: 9123\n", nullptr, "yes please"},
      {"list", "telemetry-enabled: [true]\nserver-port: 9123\n", nullptr, ""},
      {"map", "telemetry-enabled: {a: 1}\nserver-port: 9123\n", nullptr, ""},
      {"upper-case key", "Telemetry-Enabled: nah\nserver-port: 9123\n", nullptr, "nah"},
      {"environment", "server-port: 9123\n", "sometimes", "sometimes"},
  };
  // The recorder is shared by the whole process, so each row takes out the earlier records before
  // the call under test.
  auto& log = testsupport::LogRecorder::Process();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) env_.Set("QUVEXD_TELEMETRY_ENABLED", c.env);
    configstore::Store s;
    ASSERT_EQ(Load(s, c.file), nullptr);
    (void)log.Take();
    auto got = FromConfigStoreForBackground(s);
    ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
    EXPECT_FALSE(got->TelemetryEnabled);
    EXPECT_FALSE(got->TelemetryConfigured);
    // Each row also sets a port, which shows that the rest of the configuration was still read.
    EXPECT_EQ(got->Port, 9123);
    bool warned = false;
    for (const auto& e : log.Take()) {
      // Other records may be logged during the same call; just the telemetry warning is examined,
      // and `warned` proves that it appeared.
      if (e.level != logging::Level::Warn || e.message.find("Telemetry stays off") == std::string::npos) continue;
      warned = true;
      const auto it = e.data.find("error");
      ASSERT_NE(it, e.data.end());
      const std::string text = it->second.dump();
      EXPECT_THAT(text, HasSubstr("telemetry-enabled"));
      EXPECT_THAT(text, HasSubstr(c.shown));
    }
    EXPECT_TRUE(warned);
    // Takes the variable away again, since it would override the file of a row added after this
    // one.
    if (c.env) env_.Unset("QUVEXD_TELEMETRY_ENABLED");
  }
}

TEST_F(ServerConfigTest, FeatureSwitchesFromFileAndEnvironment) {
  configstore::Store s;
  // The made-up key belongs to no switch and must change nothing. The other two each reverse or
  // confirm one field, and the variable set next adds a third after the file has been read.
  ASSERT_EQ(Load(s, "enable-jfr-capture: false\nenable-made-up: true\nenable-cpu-scheduling: true\n"), nullptr);
  env_.Set("QUVEXD_ENABLE_PROFILING_FOCUS", "true");
  featureflags::Flags expected = featureflags::Defaults();
  expected.JfrCapture = false;
  expected.CPUScheduling = true;
  expected.ProfilingFocus = true;
  EXPECT_EQ(LoadFeatureFlags(s), expected);
  EXPECT_EQ(FromConfigStore(s)->FeatureFlags, expected);
}

// Checks that rows and record fields agree in order, key, default and target address. Adding a
// switch means changing both counts of twelve.
TEST_F(ServerConfigTest, FeatureDefinitionsFollowTheRecord) {
  featureflags::Flags f{};
  auto defs = FeatureDefinitions(f);
  ASSERT_EQ(defs.size(), 12u);
  for (size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(defs[i].key, featureflags::Fields()[i].key);
    // This form of any_cast throws when the type differs, so a default that is not a boolean fails
    // the test too.
    EXPECT_EQ(std::any_cast<bool>(defs[i].default_value), featureflags::Fields()[i].default_value);
    EXPECT_EQ(defs[i].field, &(f.*(featureflags::Fields()[i].field)));
  }
  // Skips Load on purpose: with the feature defaults alone in the store, the number of keys equals
  // the number of switches.
  configstore::Store s;
  RegisterFeatureDefaults(s);
  EXPECT_EQ(s.AllKeys().size(), 12u);
  EXPECT_EQ(LoadFeatureFlags(s), featureflags::Defaults());
}

TEST_F(ServerConfigTest, DefineFeatureReadsTextAndIntegerFields) {
  configstore::Store s;
  s.SetDefault("a-text", "x");
  s.SetDefault("a-number", 42);
  std::string text;
  int64_t number = 0;
  double other = 1.5;
  // The getter follows from the type of the target pointer; the default passed alongside is not
  // used by `load`.
  DefineFeature("a-text", std::any(std::string()), &text).load(s);
  DefineFeature("a-number", std::any(int64_t{0}), &number).load(s);
  DefineFeature("a-number", std::any(0.0), &other).load(s);
  EXPECT_EQ(text, "x");
  EXPECT_EQ(number, 42);
  EXPECT_EQ(other, 1.5);  // no getter for this type: left alone
}

// Tests both edges of the range and the values just outside them. Zero is refused here although
// FromConfigStore lets it through, because that caller skips the check for 0.
TEST(ValidatePort, AcceptsOneTo65535) {
  for (int64_t ok : {1, 80, 65535}) EXPECT_EQ(ValidatePort("server", ok), nullptr) << ok;
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{70000}}) {
    Error err = ValidatePort("--server-port", bad);
    auto m = message::IsMessage(err);
    ASSERT_NE(m, nullptr) << bad;
    EXPECT_EQ(m->Code(), "cli.cmd.validation.INVALID_PORT_RANGE");
    EXPECT_EQ(m->GetMetadata(),
              (message::Metadata{
                  {"name", "--server-port"}, {"min", "1"}, {"max", "65535"}, {"provided", std::to_string(bad)}}));
  }
}

// The error names the port as "server" or "http", the words FromConfigStore passes, not the
// configuration key. The value -5 reads well as an integer and fails only in the range check.
TEST_F(ServerConfigTest, OutOfRangePortsFromTheConfigurationFail) {
  struct Case {
    std::string file;
    std::string name;
    std::string provided;
  };
  for (const auto& c :
       std::vector<Case>{{"server-port: 70000\n", "server", "70000"}, {"http-port: -5\n", "http", "-5"}}) {
    configstore::Store s;
    ASSERT_EQ(Load(s, c.file), nullptr);
    auto r = FromConfigStore(s);
    ASSERT_FALSE(r.ok());
    auto m = message::IsMessage(r.error());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetMetadata().at("name"), c.name);
    EXPECT_EQ(m->GetMetadata().at("provided"), c.provided);
  }
}

// Covers two kinds of failure: text that does not convert, reported by the store, and numbers such
// as 0 or -2 jobs that convert but are refused by FromConfigStore. Either way the message has to
// lead the user to the setting.
TEST_F(ServerConfigTest, ValuesOfTheWrongTypeNameTheirSource) {
  struct Case {
    std::string file;
    std::string env_name, env_value;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"", "QUVEXD_SERVER_PORT", "abc", "(from environment variable QUVEXD_SERVER_PORT): not an integer"},
      {"jobs: many\n", "", "", "\"jobs\" (from configuration file"},
      {"jobs: 0\n", "", "", "must be a positive integer"},
      {"", "QUVEXD_JOBS", "-2", "invalid value \"-2\" for the configuration key \"jobs\""},
      {"enable-jfr-capture: perhaps\n", "", "", "not a boolean"},
      {"adb-path: [a, b]\n", "", "", "\"adb-path\""},
  };
  for (const auto& c : cases) {
    // Scoped to one row because the server port is read first: a leftover `abc` there would fail
    // the later rows with the wrong message.
    clitest::ScopedEnv env;
    if (!c.env_name.empty()) env.Set(c.env_name, c.env_value);
    configstore::Store s;
    ASSERT_EQ(Load(s, c.file), nullptr);
    auto r = FromConfigStore(s);
    ASSERT_FALSE(r.ok()) << c.file << c.env_name;
    EXPECT_THAT(r.error()->Text(), HasSubstr(c.expect));
  }
}

TEST_F(ServerConfigTest, LogPathStaysStdoutOrBecomesAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  configstore::Store s;
  ASSERT_EQ(Load(s), nullptr);
  EXPECT_EQ(*GetLogPath(s), "stdout");
  // A relative log path is completed with the working directory, while the default "stdout" above
  // must not be.
  env_.Set("QUVEXD_LOG_FILE", "logs/d.log");
  EXPECT_EQ(*GetLogPath(s), std::string(cwd) + "/logs/d.log");
  env_.Set("QUVEXD_DATA_DIR", "");  // empty counts as unset
  EXPECT_EQ(FromConfigStore(s)->DataDirectory, dir_.Join("data"));
}

// Works out the expected path on its own, by cutting the link's target at the last slash, so the
// function is not compared with itself.
TEST(StartDefaults, ToolsDirectoryIsBesideTheExecutable) {
  auto tools = DefaultSrcToolsDirectory();
  ASSERT_TRUE(tools.ok());
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string path(exe, static_cast<size_t>(n));
  EXPECT_EQ(*tools, path.substr(0, path.rfind('/')) + "/tools");
}

// Runs the real computation with both user directories pointed into a temporary one. It is outside
// the fixture, so it has to clear the process-wide defaults itself at the end.
TEST(StartDefaults, FollowTheUserDirectories) {
  clitest::TempDir dir;
  clitest::ScopedEnv env;
  env.Set("QUVEXD_DATA_DIR", dir.Join("d"));
  env.Set("QUVEXD_CONFIG_DIR", dir.Join("c"));
  ASSERT_EQ(InitStartDefaults(), nullptr);
  EXPECT_EQ(GetStartDefaults().data_dir, dir.Join("d"));
  EXPECT_EQ(GetStartDefaults().config_dir, dir.Join("c"));
  EXPECT_EQ(GetStartDefaults().jobs, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(GetStartDefaults().source_tools_dir, *DefaultSrcToolsDirectory());
  SetStartDefaultsForTest({});
}

}  // namespace

// The bounds of the render sessions' instances come from the configuration
// file; a negative one is refused with the key and where it came from.
TEST_F(ServerConfigTest, RenderSessionBoundsFromTheFile) {
  configstore::Store s;
  // 2147483648 is one more than a signed 32-bit integer can hold, so this also shows that limits
  // are read at full width.
  ASSERT_EQ(Load(s, "render-memory-limit-bytes: 2147483648\nrender-temp-limit-bytes: 1073741824\n"), nullptr);
  auto c = FromConfigStore(s);
  ASSERT_TRUE(c.ok()) << errors::TextOf(c.error());
  EXPECT_EQ(c->RenderMemoryLimitBytes, 2147483648u);
  EXPECT_EQ(c->RenderTempLimitBytes, 1073741824u);
  // No default is registered for these keys, and a store without them must yield 0, not an error.
  configstore::Store none;
  ASSERT_EQ(Load(none), nullptr);
  EXPECT_EQ(FromConfigStore(none)->RenderMemoryLimitBytes, 0u);
  for (const char* key : {"render-memory-limit-bytes", "render-temp-limit-bytes"}) {
    configstore::Store bad;
    ASSERT_EQ(Load(bad, std::string(key) + ": -1\n"), nullptr);
    auto r = FromConfigStore(bad);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_NE(errors::TextOf(r.error()).find(std::string("invalid value \"-1\" for the configuration key \"") + key),
              std::string::npos)
        << errors::TextOf(r.error());
  }
}

}  // namespace lumetra::serverconfig
