// The product telemetry handlers of a handler record in this process, with
// the telemetry directory in a temporary XDG state home.

#include <gtest/gtest.h>

#include <filesystem>

#include "quarv-engine/clientcontext/clientcontext.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/producttelemetry/producttelemetry.h"
#include "quarv-engine/testsupport/messagecheck.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using testsupport::CodeOf;

class TelemetryHandlers : public ::testing::Test {
 protected:
  TelemetryHandlers() : server(Context::Background(), std::make_shared<QuarvServerConfig>(), "", nullptr) {}

  Context Caller() const {
    clientcontext::Info info;
    info.Client = "gui";
    return clientcontext::WithInfo(Context::Background(), info);
  }
  std::string Dir() const { return home.Join("state/orvane/lumetra"); }

  testsupport::TempDir home;
  testsupport::ScopedEnv state{"XDG_STATE_HOME", home.Join("state")};
  QuarvServer server;
};

TEST_F(TelemetryHandlers, WithoutTheServiceSendsFailButTheUserIDIsServed) {
  ::quarv::ProductTelemetryEvent ev;
  ev.set_name("feedback.insight");
  ::google::protobuf::Empty empty;
  EXPECT_EQ(CodeOf(server.SendTelemetryEvent(Caller(), ev, &empty)), "engine.product_telemetry.IDENTITY_ACCESS_FAILED");
  EXPECT_EQ(CodeOf(server.SendFeedbackEvent(Caller(), ev, &empty)), "engine.product_telemetry.IDENTITY_ACCESS_FAILED");

  ::quarv::ProductTelemetryUserId a, b, c;
  ASSERT_EQ(server.GetOrCreateProductTelemetryUserId(Caller(), empty, &a), nullptr);
  ASSERT_EQ(server.GetOrCreateProductTelemetryUserId(Caller(), empty, &b), nullptr);
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(a.value().size(), 36u);
  fs::remove(Dir() + "/telemetry-user-id");
  ASSERT_EQ(server.GetOrCreateProductTelemetryUserId(Caller(), empty, &c), nullptr);
  EXPECT_NE(c.value(), a.value());
}

TEST_F(TelemetryHandlers, DamagedIDFileIsAnIdentityFailure) {
  fs::create_directories(Dir());
  testsupport::WriteFile(Dir() + "/telemetry-user-id", "garbage");
  ::google::protobuf::Empty empty;
  ::quarv::ProductTelemetryUserId id;
  EXPECT_EQ(CodeOf(server.GetOrCreateProductTelemetryUserId(Caller(), empty, &id)),
            "engine.product_telemetry.IDENTITY_ACCESS_FAILED");
  EXPECT_EQ(testsupport::ReadFile(Dir() + "/telemetry-user-id"), "garbage");
}

TEST_F(TelemetryHandlers, MarkersAndClassification) {
  ::google::protobuf::Empty empty;
  ::quarv::ProductTelemetryUserClassification none, core, got;
  ASSERT_EQ(server.SetProductTelemetryMarkers(Caller(), none, &empty), nullptr);
  EXPECT_FALSE(fs::exists(Dir()));
  ASSERT_EQ(server.GetProductTelemetryUserClassification(Caller(), empty, &got), nullptr);
  EXPECT_FALSE(got.is_core_dev());
  core.set_is_core_dev(true);
  ASSERT_EQ(server.SetProductTelemetryMarkers(Caller(), core, &empty), nullptr);
  ASSERT_EQ(server.GetProductTelemetryUserClassification(Caller(), empty, &got), nullptr);
  EXPECT_TRUE(got.is_core_dev());
  EXPECT_FALSE(got.is_orvane_internal());
}

TEST_F(TelemetryHandlers, EventsReachTheAttachedService) {
  std::vector<std::string> sent;
  std::mutex mu;
  auto service = producttelemetry::Service::NewService(
      Dir(), [] { return false; },
      [&](const Context&, const std::string& payload) -> Error {
        std::lock_guard lock(mu);
        sent.push_back(payload);
        return nullptr;
      },
      "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  server.SetProductTelemetry(service);
  ::google::protobuf::Empty empty;
  ::quarv::ProductTelemetryEvent usage, feedback, other;
  usage.set_name("app.opened");
  feedback.set_name("feedback.insight");
  (*feedback.mutable_properties()->mutable_fields())["stars"].set_number_value(4);
  (*feedback.mutable_properties()->mutable_fields())["text"].set_string_value(" great ");
  other.set_name("feedback.other");
  EXPECT_EQ(server.SendTelemetryEvent(Caller(), usage, &empty), nullptr);  // preference off: dropped
  EXPECT_EQ(server.SendFeedbackEvent(Caller(), feedback, &empty), nullptr);
  EXPECT_EQ(CodeOf(server.SendFeedbackEvent(Caller(), other, &empty)), "engine.product_telemetry.EVENT_INVALID");
  ASSERT_EQ(service->Close(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)).first), nullptr);
  ASSERT_EQ(sent.size(), 1u);
  auto j = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(j["data"]["baseData"]["name"], "feedback.insight");
  EXPECT_EQ(j["data"]["baseData"]["measurements"]["stars"], 4);
  EXPECT_EQ(j["data"]["baseData"]["properties"]["text"], "great");
}

TEST(ProductEvent, AbsentEventAndStructValues) {
  auto none = productEvent(nullptr);
  EXPECT_EQ(none.Name, "");
  EXPECT_EQ(none.Properties, nlohmann::json::object());
  ::quarv::ProductTelemetryEvent ev;
  ev.set_name("x");
  auto& f = *ev.mutable_properties()->mutable_fields();
  f["n"].set_null_value(::google::protobuf::NULL_VALUE);
  f["l"].mutable_list_value()->add_values()->set_bool_value(true);
  (*f["s"].mutable_struct_value()->mutable_fields())["k"].set_string_value("v");
  auto e = productEvent(&ev);
  EXPECT_EQ(e.Properties, nlohmann::json::parse(R"({"n":null,"l":[true],"s":{"k":"v"}})"));
}

}  // namespace
}  // namespace lumetra::grpcserver
