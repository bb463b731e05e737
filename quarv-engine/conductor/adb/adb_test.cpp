/*
 * Runs device discovery, serial resolution, the client, its file system and its forwards against a
 * fake adb executable steered by files in a temporary directory. A test writes the device list,
 * the properties and the failure switches, calls the code under test, then reads the fake's log of
 * argument lists to check which commands ran, how often and in what order. The runner starts the
 * fake as a child process, which finds its directory through the FAKE_ADB_DIR environment
 * variable. Stat parsing uses an in-process scripted runner instead, and the chmod test calls a
 * pure function.
 */
#include "quarv-engine/conductor/adb/adb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::conductor {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// An error that carries no message gives an empty code, so a comparison with an expected code
// fails as an ordinary expectation instead of dereferencing a null message.
std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

// A device world driven by the fake adb executable.
class FakeADB : public ::testing::Test {
 protected:
  // The members below are constructed before SetUp runs, so the directory and the environment
  // variable already exist here.
  void SetUp() override {
    dir.Mkdir("sandbox");
    dir.Mkdir("fwd");
    runner->SetExecutable(FAKE_ADB_SCRIPT);
  }
  void TearDown() override {
    // Each .pid file names a process that still serves a forward. A test that returns early from a
    // failed ASSERT never closes its connections, and this loop keeps those processes from
    // outliving it.
    for (const auto& e : fs::directory_iterator(dir / "fwd")) {
      if (e.path().extension() == ".pid") {
        const pid_t pid = std::stoi(testsupport::ReadFile(e.path().string()));
        ::kill(pid, SIGKILL);
      }
    }
  }
  // One line per device: address, tab, state. A later call replaces the whole list, which is how a
  // test moves or removes a device.
  void Devices(const std::string& text) { dir.Write("devices", text); }
  // Properties are keyed by address, not by serial, so two addresses can report the same physical
  // device.
  void Prop(const std::string& addr, const std::string& name, const std::string& value) {
    dir.Write("prop/" + addr + "/" + name, value);
  }
  // The argument lists of every run so far.
  std::vector<std::vector<std::string>> Runs() {
    // The log holds one line per run, with \x1f after every argument: "-s\x1fR58M\x1f" becomes
    // {"-s", "R58M"}. Because the mark ends an argument rather than separating two, empty
    // arguments survive. An argument containing a newline would be split over two runs.
    std::vector<std::vector<std::string>> out;
    std::istringstream in(testsupport::ReadFile(dir / "log"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::string cur;
      for (char c : line) {
        if (c == '\x1f') {
          args.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      out.push_back(args);
    }
    return out;
  }
  // Counts the runs that begin with `prefix`, so {"connect"} matches a connect to whatever
  // address.
  size_t CountRuns(const std::vector<std::string>& prefix) {
    size_t n = 0;
    for (const auto& r : Runs()) {
      // The size test must come first: std::equal takes its length from the prefix and would read
      // past the end of a shorter run.
      if (r.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.begin())) ++n;
    }
    return n;
  }
  // Removing a log that does not exist is no error, so this may be called before the first run.
  void ClearLog() { fs::remove(dir / "log"); }
  // One ready device "R58M" reachable over USB.
  void OneDevice() {
    // Address and serial are the same string here. A test that must tell them apart has to set up
    // its own devices.
    Devices("R58M\tdevice\n");
    Prop("R58M", "ro.serialno", "R58M\n");
  }

  // `dir` must stay declared before `env`, whose initialiser reads its path; destruction in
  // reverse order also drops the variable before the directory.
  TempDir dir{"fake-adb"};
  testsupport::ScopedEnv env{"FAKE_ADB_DIR", dir.path()};
  std::shared_ptr<ExecADBRunner> runner = std::make_shared<ExecADBRunner>();
};

TEST_F(FakeADB, DiscoverySkipsHeaderAndOfflineAndPrefersUSBAddress) {
  // Two addresses lead to one device. The network address is listed first and also sorts lower
  // than "R58M", so neither list order nor the lower-address rule could produce the expected
  // result; only the preference for USB does.
  Devices("emulator-5554\toffline\n192.168.1.5:5555\tdevice\nR58M\tdevice\n\n");
  Prop("R58M", "ro.serialno", "R58M\n");
  // The padding checks that the property is trimmed before serials are compared; untrimmed, this
  // would count as a second device.
  Prop("192.168.1.5:5555", "ro.serialno", "  R58M  \n");
  auto devices = DiscoverADBDevices(*runner);
  ASSERT_TRUE(devices.ok()) << devices.error()->Text();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0], (ADBDevice{"R58M", "R58M"}));
  // An offline entry is dropped before its properties are asked for.
  EXPECT_EQ(CountRuns({"-s", "emulator-5554"}), 0u);
}

TEST_F(FakeADB, DiscoveryWithoutUSBAddressKeepsTheLowerAddress) {
  Devices("10.0.0.9:5555\tdevice\n10.0.0.2:5555\tdevice\nB1\tdevice\n");
  Prop("10.0.0.9:5555", "ro.serialno", "S1");
  Prop("10.0.0.2:5555", "ro.serialno", "S1");
  Prop("B1", "ro.serialno", "A0");
  auto devices = DiscoverADBDevices(*runner);
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(*devices, (std::vector<ADBDevice>{{"A0", "B1"}, {"S1", "10.0.0.2:5555"}}));
}

TEST_F(FakeADB, UnusableSerialPropertyFallsThroughToBootSerial) {
  // Rejected values are the word "unknown", a space or tab inside the serial, and nothing but
  // blanks. A trailing newline alone is harmless, as "BOOT1\n" shows.
  for (const std::string bad : {"unknown\n", "R5 8M\n", "   \n", "a\tb"}) {
    SCOPED_TRACE(bad);
    Devices("X\tdevice\n");
    Prop("X", "ro.serialno", bad);
    Prop("X", "ro.boot.serialno", "BOOT1\n");
    auto devices = DiscoverADBDevices(*runner);
    ASSERT_TRUE(devices.ok());
    EXPECT_EQ(*devices, (std::vector<ADBDevice>{{"BOOT1", "X"}}));
  }
}

TEST_F(FakeADB, UnidentifiableOnlyDeviceAndEmptyList) {
  Devices("X\tdevice\n");
  // Empties the process-wide recorder, so that a warning logged by an earlier test cannot satisfy
  // the check below.
  testsupport::LogRecorder::Process().Take();
  auto devices = DiscoverADBDevices(*runner);
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(CodeOf(devices.error()), "engine.conductor.adb.DEVICE_IDENTITY_UNAVAILABLE");
  EXPECT_NE(devices.error()->Text().find("cannot read physical serial at \"X\""), std::string::npos)
      << devices.error()->Text();
  EXPECT_NE(devices.error()->Text().find("no usable serial property"), std::string::npos);
  bool warned = false;
  for (const auto& e : testsupport::LogRecorder::Process().Take()) {
    if (e.message == "Could not identify Android device" && e.data.count("adbAddress")) warned = true;
  }
  EXPECT_TRUE(warned);

  // No devices at all is a successful empty answer, unlike a listed device that cannot be
  // identified.
  Devices("");
  devices = DiscoverADBDevices(*runner);
  ASSERT_TRUE(devices.ok());
  EXPECT_TRUE(devices->empty());

  // The presence of this file makes the fake's "devices" command fail.
  dir.Write("devices.fail", "");
  devices = DiscoverADBDevices(*runner);
  EXPECT_EQ(CodeOf(devices.error()), "engine.conductor.adb.DISCOVERY_FAILED");
}

TEST_F(FakeADB, MissingExecutableRunsNothing) {
  // Three ways to have no adb: no path, an absolute path to nothing, and a bare name that a PATH
  // search does not find.
  for (const std::string& exe : {std::string(), dir / "no-such-adb", std::string("no-such-adb-on-path-xyz")}) {
    SCOPED_TRACE(exe);
    runner->SetExecutable(exe);
    auto devices = DiscoverADBDevices(*runner);
    ASSERT_FALSE(devices.ok());
    EXPECT_EQ(CodeOf(devices.error()), "engine.conductor.adb.ADB_NOT_FOUND");
    auto client = ADBClient::New("R58M", std::nullopt, runner);
    EXPECT_EQ(CodeOf(client->CommandRunner()->RunCommand("true").Err), "engine.conductor.adb.ADB_NOT_FOUND");
  }
  // The log staying empty shows that no attempt reached the fake through some fallback.
  EXPECT_TRUE(Runs().empty());
}

TEST_F(FakeADB, ResolvingAnUnlistedSerial) {
  OneDevice();
  // The exit status of the fake's "connect". Here the connect succeeds but brings no device.
  dir.Write("connect.rc", "0\n");
  auto r = ResolveADBDeviceBySerial(Context::Background(), "OTHER", std::string("10.1.1.1:5555"), *runner);
  ASSERT_FALSE(r.ok());
  auto m = message::IsMessage(r.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.adb.DEVICE_NOT_FOUND");
  EXPECT_EQ(m->GetMetadata().at("serial"), "OTHER");
  // A connect that succeeded must not be reported as the cause of the device being missing.
  EXPECT_TRUE(m->Causes().empty() || m->Causes()[0] == nullptr);
  // The list is read once before the connect and once after it.
  EXPECT_EQ(CountRuns({"devices"}), 2u);
  EXPECT_EQ(CountRuns({"connect", "10.1.1.1:5555"}), 1u);

  // A failing connect is the cause; without an address nothing is connected.
  ClearLog();
  dir.Write("connect.rc", "1\n");
  r = ResolveADBDeviceBySerial(Context::Background(), "OTHER", std::string("10.1.1.1"), *runner);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "engine.conductor.adb.DEVICE_NOT_FOUND");
  EXPECT_NE(r.error()->Text().find("exit status 1"), std::string::npos) << r.error()->Text();
  r = ResolveADBDeviceBySerial(Context::Background(), "OTHER", std::nullopt, *runner);
  EXPECT_EQ(CodeOf(r.error()), "engine.conductor.adb.DEVICE_NOT_FOUND");
  // Two resolutions ran since the log was cleared, but the second had no address to connect to.
  EXPECT_EQ(CountRuns({"connect"}), 1u);

  // A connect that brings the device resolves it.
  dir.Write("connect.rc", "0\n");
  // Lines that a connect adds to the device list, so the serial is missing at the first listing
  // and found at the second.
  dir.Write("connect.add", "10.1.1.1:5555\tdevice\n");
  Prop("10.1.1.1:5555", "ro.serialno", "OTHER");
  r = ResolveADBDeviceBySerial(Context::Background(), "OTHER", std::string("10.1.1.1:5555"), *runner);
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_EQ(r->second, "10.1.1.1:5555");
}

TEST_F(FakeADB, ShellCommandFailureKeepsOutputAndResolvesAgain) {
  OneDevice();
  auto client = ADBClient::New("R58M", std::nullopt, runner);
  auto out = client->CommandRunner()->RunCommand("echo out; echo err >&2; exit 2");
  EXPECT_EQ(out.Stdout, "out\n");
  EXPECT_EQ(out.Stderr, "err\n");
  // The exit status of the device command comes back through the error, next to both output
  // streams.
  EXPECT_EQ(ExtractRCFromError(out.Err).first, 2);
  // A failing shell command marks the client unconnected even though the device answered, since
  // the client does not tell the two apart. The next command therefore starts with "devices".
  EXPECT_FALSE(client->Connected());
  ClearLog();
  out = client->CommandRunner()->RunCommand("echo again");
  EXPECT_EQ(out.Stdout, "again\n");
  EXPECT_EQ(out.Err, nullptr);
  const auto runs = Runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), std::vector<std::string>{"devices"});
  EXPECT_EQ(runs.back(), (std::vector<std::string>{"-s", "R58M", "shell", "echo again"}));
  // A connected client does not resolve again.
  ClearLog();
  client->CommandRunner()->RunCommand("true");
  // The single run is the command itself; a resolution would have added "devices" and property
  // reads.
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(FakeADB, FileSystemHandlesQuotesDirectoriesAndMissingPaths) {
  OneDevice();
  auto client = ADBClient::New("R58M", std::nullopt, runner);
  auto fsys = client->Filesystem();
  // The quote in the name would end a naively quoted shell word, so every operation below also
  // tests quoting.
  const std::string odd = dir / "sandbox/it's";
  ASSERT_EQ(fsys->CreateDirTree(odd, 0700), nullptr);
  struct stat st{};
  // The fake runs shell commands on the host, so their effect can be checked with the host's own
  // stat.
  ASSERT_EQ(::stat(odd.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  const auto runs = Runs();
  ASSERT_GE(runs.size(), 2u);
  // Inside single quotes a quote is written '\'' : close the word, add an escaped quote, open it
  // again. The mkdir must come before the chmod, which needs the directory to exist.
  EXPECT_EQ(runs[runs.size() - 2], (std::vector<std::string>{"-s", "R58M", "shell", "mkdir -p '" + dir.path() +
                                                                  "/sandbox/it'\\''s'"}));
  EXPECT_EQ(runs.back(), (std::vector<std::string>{"-s", "R58M", "shell", "chmod u=rwx,g=,o= '" + dir.path() +
                                                        "/sandbox/it'\\''s'"}));

  auto info = fsys->FileStat(odd);
  ASSERT_TRUE(info.ok()) << info.error()->Text();
  EXPECT_TRUE(info->IsDir());
  EXPECT_EQ(info->Name(), "it's");
  EXPECT_EQ(info->Size(), static_cast<int64_t>(st.st_size));

  const std::string file = odd + "/f'1";
  ASSERT_EQ(fsys->CreateEmptyFile(file, 0640), nullptr);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  info = fsys->FileStat(file);
  ASSERT_TRUE(info.ok());
  // The file has mode 0640, yet FileStat reports 0: it conveys whether the path is a directory,
  // not its permission bits.
  EXPECT_EQ(info->Mode(), 0u);
  EXPECT_EQ(info->Size(), 0);

  ASSERT_EQ(fsys->RemoveDirTree(odd), nullptr);
  EXPECT_FALSE(fs::exists(odd));
  info = fsys->FileStat(odd);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(ExtractRCFromError(info.error()).first, 1);
  EXPECT_FALSE(client->Connected());
  // Removing a path that is already gone succeeds, and the client left unconnected by the failed
  // stat resolves the device again by itself.
  EXPECT_EQ(fsys->RemoveDirTree(odd), nullptr);
}

TEST_F(FakeADB, CopyFromHostReportsStartAndEnd) {
  OneDevice();
  auto client = ADBClient::New("R58M", std::nullopt, runner);
  auto fsys = client->Filesystem();
  std::vector<std::pair<int64_t, int64_t>> seen;
  // The second request has no callback and must be skipped, not called.
  std::vector<ReportProgressRequest> reqs{{[&](int64_t d, int64_t t, auto) { seen.emplace_back(d, t); }, {}},
                                          {nullptr, {}}};
  const std::string empty = dir.Write("empty.bin", "");
  ASSERT_EQ(fsys->CopyFromHost(empty, dir / "sandbox/empty.bin", reqs), nullptr);
  // For an empty file the start and end reports look alike, but both must arrive.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {0, 0}}));
  EXPECT_TRUE(fs::exists(dir / "sandbox/empty.bin"));

  seen.clear();
  const std::string data = dir.Write("data.bin", std::string(1000, 'x'));
  ASSERT_EQ(fsys->CopyFromHost(data, dir / "sandbox/data.bin", reqs), nullptr);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}, {1000, 1000}}));
  EXPECT_EQ(CountRuns({"-s", "R58M", "push", data, dir / "sandbox/data.bin"}), 1u);

  ClearLog();
  seen.clear();
  // The missing host file is noticed before the first report and before adb is run.
  EXPECT_NE(fsys->CopyFromHost(dir / "missing.bin", dir / "sandbox/m.bin", reqs), nullptr);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(Runs().empty());
}

// Scripted answers for the parts of stat output the fake shell cannot give.
class ScriptedRunner final : public ADBRunner {
 public:
  // Answers the discovery of one device "D", whose property reads have "getprop" as fourth
  // argument after "-s", "D", "shell". Everything else gets `statOutput`.
  ADBOutput Run(const Context&, const std::vector<std::string>& args) override {
    if (args == std::vector<std::string>{"devices"}) return {"List of devices attached\nD\tdevice\n", "", nullptr};
    if (args.size() >= 4 && args[3] == "getprop") return {"D\n", "", nullptr};
    return {statOutput, "", nullptr};
  }
  std::string statOutput;
};

TEST(ADBFileStat, UnparsableOutput) {
  auto scripted = std::make_shared<ScriptedRunner>();
  auto client = ADBClient::New("D", std::nullopt, scripted);
  // `want` is the start of the expected error text, and an empty one marks the case that must
  // parse. "12x" has digits followed by rubbish; the twenty nines exceed the int64_t maximum of
  // 9223372036854775807.
  struct Case {
    std::string out;
    std::string want;
  } cases[] = {
      {"garbage", "could not parse adb stat output for \"/p\": \"garbage\""},
      {"", "could not parse adb stat output for \"/p\": \"\""},
      {"12x drwx", "could not parse adb stat size for \"/p\""},
      {"99999999999999999999 -rw", "could not parse adb stat size for \"/p\""},
      {"4096 drwxr-x---\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // The client shares this runner, so the change takes effect at its next command.
    scripted->statOutput = c.out;
    auto info = client->Filesystem()->FileStat("/p");
    if (c.want.empty()) {
      ASSERT_TRUE(info.ok());
      EXPECT_TRUE(info->IsDir());
      EXPECT_EQ(info->Size(), 4096);
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error()->Text().rfind(c.want, 0), 0u) << info.error()->Text();
    }
  }
}

TEST(ADBChmodMode, PermissionGroups) {
  // Bits above the lowest nine must not show, hence 07777 and kModeDir. In 0421 each group has a
  // different single bit: 4 gives r, 2 gives w, 1 gives x.
  const std::pair<FileMode, const char*> cases[] = {
      {0755, "u=rwx,g=rx,o=rx"}, {0644, "u=rw,g=r,o=r"}, {0, "u=,g=,o="},
      {07777, "u=rwx,g=rwx,o=rwx"}, {0700, "u=rwx,g=,o="}, {kModeDir | 0421, "u=r,g=w,o=x"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(adbChmodMode(mode), want) << std::oct << mode;
}

TEST_F(FakeADB, DialForwardsAndRemovesOnce) {
  OneDevice();
  auto client = ADBClient::New("R58M", std::nullopt, runner);
  // Bad ports and a missing port are refused before adb runs, which the empty log below confirms.
  for (const std::string bad : {"localhost:0", "localhost:65536", "localhost:http", "nohost"}) {
    EXPECT_FALSE(client->Dial("tcp", bad).ok()) << bad;
  }
  EXPECT_EQ(client->Dial("tcp", "x:0").error()->Text(), "port out of range: 0");
  EXPECT_TRUE(Runs().empty());

  auto conn = client->Dial("tcp", "localhost:8080");
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  auto fwd = std::dynamic_pointer_cast<adbForwardConn>(*conn);
  ASSERT_TRUE(fwd);
  const std::string spec = fwd->LocalSpec();
  // adb chooses the local port when it binds it, and the forward is known by
  // the port it printed.
  EXPECT_EQ(CountRuns({"-s", "R58M", "forward", "tcp:0", "tcp:8080"}), 1u);
  // The spec reads "tcp:<port>"; dropping its first four characters leaves the port, which names
  // the pid file of the serving process.
  EXPECT_TRUE(fs::exists(fs::path(dir / "fwd") / (spec.substr(4) + ".pid"))) << spec;
  ASSERT_TRUE((*conn)->Write("ping", 4).ok());
  char buf[8] = {};
  size_t got = 0;
  // A stream read may return fewer bytes than were sent, so the echo is collected until all four
  // have come.
  while (got < 4) {
    auto n = (*conn)->Read(buf + got, sizeof buf - got);
    ASSERT_TRUE(n.ok());
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(client->OpenForwards(), 1u);

  const Error first = (*conn)->Close();
  // A second close gives the first one's result and must not run another removal, because adb may
  // have given the port to a new forward by then.
  const Error second = (*conn)->Close();
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(CountRuns({"-s", "R58M", "forward", "--remove", spec}), 1u);
  EXPECT_EQ(client->OpenForwards(), 0u);
}

TEST_F(FakeADB, FailedConnectRemovesItsForward) {
  OneDevice();
  // The fake reports a port on which nothing listens: the forward exists but the connection to it
  // fails, so Dial has to remove it again.
  dir.Write("forward.nolisten", "");
  auto client = ADBClient::New("R58M", std::nullopt, runner);
  auto conn = client->Dial("tcp", "device:9000");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(CountRuns({"-s", "R58M", "forward", "--remove"}), 1u);
  EXPECT_EQ(client->OpenForwards(), 0u);

  fs::remove(dir / "forward.nolisten");
  dir.Write("forward.fail", "");
  conn = client->Dial("tcp", "device:9000");
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error()->Text().find("exit status 1"), std::string::npos);
  // Still one removal, from the first attempt: a forward command that failed left nothing to
  // remove.
  EXPECT_EQ(CountRuns({"-s", "R58M", "forward", "--remove"}), 1u);

  // An adb that does not print the port it chose leaves nothing to dial.
  fs::remove(dir / "forward.fail");
  dir.Write("forward.silent", "");
  conn = client->Dial("tcp", "device:9000");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error()->Text(), "adb forward did not report its local port (\"\"): parse port \"\": invalid syntax");
  EXPECT_EQ(client->OpenForwards(), 0u);
}

TEST_F(FakeADB, CloseOfTheClientClosesEveryForward) {
  OneDevice();
  auto client = ADBClient::New("R58M", std::nullopt, runner);
  auto a = client->Dial("tcp", "d:7001");
  auto b = client->Dial("tcp", "d:7002");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(client->OpenForwards(), 2u);
  EXPECT_EQ(client->Close(), nullptr);
  EXPECT_EQ(client->OpenForwards(), 0u);
  EXPECT_EQ(CountRuns({"-s", "R58M", "forward", "--remove"}), 2u);
  // A removed forward takes its pid file with it, so a leftover one means a process still serves.
  for (const auto& e : fs::directory_iterator(dir / "fwd")) EXPECT_NE(e.path().extension(), ".pid") << e.path();
  // The client stays usable.
  EXPECT_EQ(client->CommandRunner()->RunCommand("echo ok").Stdout, "ok\n");
}

TEST_F(FakeADB, HealthCheckReportsDeviceAndNoticesATransportChange) {
  Devices("R58M\tdevice\n");
  Prop("R58M", "ro.serialno", "R58M");
  auto client = ADBClient::New("R58M", std::string("10.0.0.7:5555"), runner);
  std::vector<ADBDevice> observed;
  // The observer travels in the context and is called with the device that the check found.
  const Context ctx = WithADBDeviceObserver(Context::Background(), [&](const ADBDevice& d) { observed.push_back(d); });
  ASSERT_EQ(client->CheckHealthContext(ctx), nullptr);
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(observed, (std::vector<ADBDevice>{{"R58M", "R58M"}}));
  EXPECT_EQ(CountRuns({"-s", "R58M", "get-state"}), 1u);

  // The device moves to the network.
  Devices("10.0.0.7:5555\tdevice\n");
  Prop("10.0.0.7:5555", "ro.serialno", "R58M");
  // The check resolves the serial afresh and compares the address with the stored one. It fails on
  // a difference and leaves the old address in place, but marks the client unconnected so that the
  // next command resolves anew.
  Error err = client->CheckHealth();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "android ADB transport changed from \"R58M\" to \"10.0.0.7:5555\"");
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->Address(), "R58M");
  // The next command takes the new address.
  EXPECT_EQ(client->CommandRunner()->RunCommand("echo moved").Stdout, "moved\n");
  EXPECT_EQ(client->Address(), "10.0.0.7:5555");

  // Gone altogether.
  Devices("");
  err = client->CheckHealth();
  EXPECT_EQ(CodeOf(err), "engine.conductor.adb.DEVICE_NOT_FOUND");
  EXPECT_FALSE(client->Connected());
}

TEST_F(FakeADB, ClosingAClientStopsItsHungCommandWhileOthersRun) {
  Devices("A1\tdevice\nB2\tdevice\n");
  Prop("A1", "ro.serialno", "A1");
  Prop("B2", "ro.serialno", "B2");
  auto hung = ADBClient::New("A1", std::nullopt, runner);
  auto other = ADBClient::New("B2", std::nullopt, runner);
  const std::string marker = dir / "sandbox/hung.pid";
  auto running = std::async(std::launch::async, [&] {
    // The pid is written to a temporary name and then renamed, so the waiting loop never reads a
    // half-written file. The exec keeps the shell's pid, which makes the recorded number that of
    // the sleep itself.
    return hung->CommandRunner()->RunCommand("echo $$ > hung.pid.tmp && mv hung.pid.tmp hung.pid && exec sleep 1000");
  });
  while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t sleeper = std::stoi(testsupport::ReadFile(marker));

  // Another device is not held up.
  EXPECT_EQ(other->CommandRunner()->RunCommand("echo free").Stdout, "free\n");

  // The command sleeps longer than the test may run: its answer comes only
  // because the close ended it.
  hung->Close();
  auto out = running.get();
  EXPECT_NE(out.Err, nullptr);
  // The sleeping process is gone (reaped by its parent or killed with it).
  bool gone = false;
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // exists until it is reaped, so the check is repeated for about two seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(sleeper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace lumetra::conductor
