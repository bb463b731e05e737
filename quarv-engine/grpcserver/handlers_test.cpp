/*
 * Calls the service handlers directly on server objects, with no gRPC channel in between, and
 * checks the answers, the message codes and the state left behind. The Quarv tests each build
 * their own Fixture, which holds a temporary directory, a config and a server whose shutdown
 * callback only counts. Config and server share one object, so a test can change the config after
 * the server is built and still see the effect. The auth, health, token and address tests need no
 * Fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "quarv-engine/grpcserver/authserver.h"
#include "quarv-engine/grpcserver/healthserver.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/grpcserver/server.h"
#include "quarv-engine/message/message.h"

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

Context Bg() { return Context::Background(); }

// The shutdown callback captures `this`, so a Fixture has to stay where it was built for as long
// as its server can call back.
struct Fixture {
  std::string dir;
  std::shared_ptr<QuarvServerConfig> config = std::make_shared<QuarvServerConfig>();
  int shutdowns = 0;
  std::shared_ptr<QuarvServer> server;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "grpcserver-handlers-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in the buffer it is given, so it needs a mutable
    // string and not a literal.
    dir = ::mkdtemp(tmpl.data());
    // The file is named here but not created; a test that needs existing content writes it first.
    config->ConfigFile = dir + "/quvex.yml";
    auto s = NewQuarvServer(Bg(), config, "/deploy", [this] { ++shutdowns; });
    EXPECT_TRUE(s.ok());
    server = *s;
  }
  ~Fixture() {
    // The error_code overload reports failure through `ec`; the other overload can throw, and an
    // exception leaving a destructor ends the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(QuarvServerHandlers, GetVersionAnswersTheEngineVersion) {
  Fixture f;
  quarv::ServiceVersion v;
  ASSERT_EQ(f.server->GetVersion(Bg(), {}, &v), nullptr);
  EXPECT_EQ(v.version(), EngineVersion());
  EXPECT_FALSE(v.version().empty());
  // The version has to be one bare token: a trailing newline, for example, fails here.
  EXPECT_EQ(v.version().find_first_of(" \t\n"), std::string::npos);
}

TEST(QuarvServerHandlers, ShutdownCallsTheCallbackEveryTime) {
  Fixture f;
  google::protobuf::Empty out;
  EXPECT_EQ(f.server->Shutdown(Bg(), {}, &out), nullptr);
  EXPECT_EQ(f.server->Shutdown(Bg(), {}, &out), nullptr);
  // Two calls give a count of 2, so the handler must not remember that it was already asked to
  // shut down.
  EXPECT_EQ(f.shutdowns, 2);
}

TEST(QuarvServerHandlers, LookupMessage) {
  Fixture f;
  // The expected texts come from the message package, filled with the same metadata as the first
  // case, so rewording the catalog does not break this test.
  const auto known = message::LookupMessage(
      message::WithMetadata(message::New("cli.cmd.validation.INVALID_PORT_RANGE"),
                            {{"name", "--server-port"}, {"min", "1"}, {"max", "65535"}, {"provided", "70000"}}));
  struct Case {
    std::string name;
    std::optional<std::string> code;  // nullopt: no msg at all
    std::map<std::string, std::string> metadata;
    std::string want_code;
    std::string explanation_part;
  };
  std::vector<Case> cases = {
      {"known key with metadata",
       "cli.cmd.validation.INVALID_PORT_RANGE",
       {{"name", "--server-port"}, {"min", "1"}, {"max", "65535"}, {"provided", "70000"}},
       "cli.cmd.validation.INVALID_PORT_RANGE",
       ""},
      {"unknown key", "engine.nothing.HERE", {}, "engine.message.LOOKUP_FAILED", "'engine.nothing.HERE'"},
      {"code without a dot", "NODOT", {}, "engine.message.LOOKUP_FAILED", "'nil'"},
      {"empty code", "", {}, "engine.message.LOOKUP_FAILED", "'nil'"},
      {"no message", std::nullopt, {}, "engine.message.LOOKUP_FAILED", "'nil'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarv::LookupMessageRequest req;
    // A missing msg and a msg with an empty code are different requests, yet both have to end in
    // LOOKUP_FAILED naming 'nil'.
    if (c.code) {
      req.mutable_msg()->set_code(*c.code);
      // The expected texts come from a message built without naming a locale, so asking for de-DE
      // must not change the answer.
      req.mutable_msg()->set_locale("de-DE");
      for (const auto& [k, v] : c.metadata) (*req.mutable_msg()->mutable_metadata())[k] = v;
    }
    quarv::LookupMessageResponse resp;
    // A key that cannot be found is still a successful call: the failure is described by the
    // catalog message in the response, not by the returned error.
    ASSERT_EQ(f.server->LookupMessage(Bg(), req, &resp), nullptr);
    EXPECT_EQ(resp.catalogmsg().code(), c.want_code);
    if (c.name == "known key with metadata") {
      EXPECT_EQ(resp.catalogmsg().severity(), known.first.Severity);
      EXPECT_EQ(resp.catalogmsg().message(), known.first.Message);
      EXPECT_EQ(resp.catalogmsg().explanation(), known.first.Explanation);
      EXPECT_EQ(resp.catalogmsg().advice(), known.first.Advice);
      // A brace left in the text would mean that a placeholder was not filled from the metadata.
      EXPECT_EQ(resp.catalogmsg().message().find('{'), std::string::npos) << resp.catalogmsg().message();
      // The three texts are searched together, so the catalog may mention the provided value in
      // whichever of them it likes.
      EXPECT_THAT(resp.catalogmsg().message() + resp.catalogmsg().explanation() + resp.catalogmsg().advice(),
                  HasSubstr("70000"));
    } else {
      EXPECT_THAT(resp.catalogmsg().explanation(), HasSubstr(c.explanation_part));
      EXPECT_EQ(resp.catalogmsg().severity(), "Error");
    }
  }
}

TEST(QuarvServerHandlers, TelemetryPreferenceRoundTrip) {
  Fixture f;
  // The arguments are enabled, then configured.
  f.config->InitTelemetryPreference(true, false);
  quarv::ProductTelemetryPreference got;
  ASSERT_EQ(f.server->GetProductTelemetryPreference(Bg(), {}, &got), nullptr);
  EXPECT_TRUE(got.enabled());
  EXPECT_FALSE(got.configured());

  // `configured` of the request is not read: saving states the preference.
  quarv::ProductTelemetryPreference set;
  set.set_enabled(false);
  set.set_configured(false);
  google::protobuf::Empty out;
  ASSERT_EQ(f.server->SetProductTelemetryPreference(Bg(), set, &out), nullptr);
  ASSERT_EQ(f.server->GetProductTelemetryPreference(Bg(), {}, &got), nullptr);
  EXPECT_FALSE(got.enabled());
  EXPECT_TRUE(got.configured());
  std::ifstream in(f.config->ConfigFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The save creates the file and writes this one setting only; the comparison covers the whole
  // content, including the final newline.
  EXPECT_EQ(text, "telemetry-enabled: false\n");
}

TEST(QuarvServerHandlers, TelemetryPreferenceThatCannotBeSavedStaysAsItWas) {
  Fixture f;
  f.config->InitTelemetryPreference(false, true);
  // The bracket opens a YAML list that is never closed, so the existing file cannot be parsed and
  // the save has to fail.
  std::ofstream(f.config->ConfigFile) << "jobs: [\n";
  quarv::ProductTelemetryPreference set;
  set.set_enabled(true);
  google::protobuf::Empty out;
  Error err = f.server->SetProductTelemetryPreference(Bg(), set, &out);
  auto m = message::IsMessage(err);
  ASSERT_TRUE(m) << errors::TextOf(err);
  EXPECT_EQ(m->Code(), "engine.product_telemetry.PREFERENCE_UPDATE_FAILED");
  // The parser's error must stay reachable as the cause of the coded message.
  ASSERT_TRUE(m->Unwrap());
  EXPECT_THAT(m->Unwrap()->Text(), HasSubstr("While parsing config"));
  quarv::ProductTelemetryPreference got;
  ASSERT_EQ(f.server->GetProductTelemetryPreference(Bg(), {}, &got), nullptr);
  // The request asked for true, so false shows that the failed save did not change the preference
  // in memory.
  EXPECT_FALSE(got.enabled());
  EXPECT_TRUE(got.configured());
}

TEST(QuarvServerHandlers, SupportPackageConfigurationAndAMissingRun) {
  Fixture f;
  f.config->ParallelJobs = 7;
  f.config->LogFile = "stdout";
  f.config->FeatureFlags.JfrCapture = true;
  const nlohmann::json cfg = f.server->buildSupportPackageConfig();
  EXPECT_EQ(cfg["jobs"], 7);
  EXPECT_EQ(cfg["log-file"], "stdout");
  EXPECT_EQ(cfg["enable-jfr-capture"], true);
  EXPECT_EQ(cfg["deployment-tools-dir"], "/deploy");
  EXPECT_FALSE(cfg.contains("telemetry-enabled"));
  size_t flags = 0;
  // rfind with position 0 matches only at the start of the key, which makes it a prefix test; each
  // match adds 1. A new "enable-" key in the package config changes the expected count.
  for (const auto& [k, v] : cfg.items()) flags += k.rfind("enable-", 0) == 0;
  EXPECT_EQ(flags, 12u);

  quarv::CreateSupportPackageRequest req;
  req.add_run_ids()->set_value("no-such-run");
  req.set_output_directory(f.dir + "/out");
  quarv::CreateSupportPackageResponse out;
  Error err = f.server->CreateSupportPackage(Bg(), req, &out);
  auto m = message::IsMessage(err);
  ASSERT_TRUE(m) << errors::TextOf(err);
  EXPECT_EQ(m->Code(), "engine.run.DOES_NOT_EXIST");
  // The unknown run has to be refused before the output directory is created.
  EXPECT_FALSE(fs::exists(f.dir + "/out"));
}

TEST(QuarvServerHandlers, SetAdbPathStoresThePathForEverySession) {
  Fixture f;
  google::protobuf::Empty out;
  quarv::SetAdbPathRequest req;
  req.set_path("/sdk/adb");
  ASSERT_EQ(f.server->SetAdbPath(Bg(), req, &out), nullptr);
  EXPECT_EQ(f.server->adb_runner()->Executable(), "/sdk/adb");
  // A request without a path clears the stored one.
  ASSERT_EQ(f.server->SetAdbPath(Bg(), {}, &out), nullptr);
  EXPECT_EQ(f.server->adb_runner()->Executable(), "");
}

TEST(QuarvServerHandlers, QueryExecutorKnowsNoSessionYet) {
  Fixture f;
  auto r = f.server->QueryIPCStream(Bg(), "s-1", "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "engine.render.session.UNKNOWN_SESSION: session with id 's-1' does not exist");
}

TEST(AuthServerHandlers, GetArrowTokenAnswersTheTokenItWasBuiltWith) {
  AuthServer auth(Bg(), "tok-123");
  auth::ArrowToken t;
  ASSERT_EQ(auth.GetArrowToken(Bg(), {}, &t), nullptr);
  EXPECT_EQ(t.value(), "tok-123");
}

TEST(HealthServerHandlers, CheckIsServingForAnyName) {
  HealthServer h;
  for (std::string name : {"", "quarv.Quarv", "no.such.Service"}) {
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(name);
    grpc::health::v1::HealthCheckResponse resp;
    ASSERT_EQ(h.Check(Bg(), req, &resp), nullptr);
    EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING) << name;
  }
}

TEST(ArrowToken, ThirtyTwoRandomBytesInURLSafeBase64) {
  // 32 bytes are 256 bits at 6 bits per character: 42 full characters cover 252 bits and a 43rd
  // carries the last 4. Padding would add a '=' as the 44th, which the pattern refuses.
  const std::regex alphabet("^[A-Za-z0-9_-]{43}$");
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    auto t = GenerateArrowToken();
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(std::regex_match(*t, alphabet)) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(JoinHostPort, BracketsIPv6Hosts) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 50051), "127.0.0.1:50051");
  EXPECT_EQ(JoinHostPort("localhost", 0), "localhost:0");
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(JoinHostPort("::1", 8080), "[::1]:8080");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
}

}  // namespace
}  // namespace lumetra::grpcserver
