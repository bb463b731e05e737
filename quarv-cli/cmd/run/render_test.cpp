// The pieces of the run render commands: renderer values, the visualization
// filter and the outcome of a render.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "quarv-cli/cmd/run/nodaemon_testsupport.h"
#include "quarv-cli/cmd/run/render.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::runcmd {
namespace {

using ::testing::HasSubstr;

// A value splits at the first '=' into the part before it and the JSON, and the part before splits
// at the first ':' into name and id. "functions:hot={}" gives renderer "functions", id "hot" and
// an empty configuration. The 'a=b' inside the JSON text below shows that later '=' signs belong
// to the configuration.
TEST(RendererValues, NamesIdsAndConfigurations) {
  auto hot = parseRendererCLIConfig("functions:hot={}");
  ASSERT_TRUE(hot.ok());
  EXPECT_EQ(hot->renderer(), "functions");
  ASSERT_TRUE(hot->has_id());
  EXPECT_EQ(hot->id().value(), "hot");
  EXPECT_EQ(hot->config().fields_size(), 0);

  auto plain = parseRendererCLIConfig("functions={\"depth\":2,\"s\":\"a=b\"}");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->has_id());
  EXPECT_EQ(plain->config().fields().at("depth").number_value(), 2);
  EXPECT_EQ(plain->config().fields().at("s").string_value(), "a=b");

  // An id that is given but empty must stay distinct from no id at all: has_id() is true while the
  // value is "".
  auto empty_id = parseRendererCLIConfig("functions:={}");
  ASSERT_TRUE(empty_id.ok());
  ASSERT_TRUE(empty_id->has_id());
  EXPECT_EQ(empty_id->id().value(), "");
  service::run::RenderInvocationParams params{{*empty_id}, {}};
  ::quarv::InvokeRenderResponse resp;
  // Calling mutable_error() is enough to select the error case of the status, even though no
  // message is set.
  resp.add_invocation_statuses()->mutable_error();
  // The label holds the position in the list, then '=' and the id when one is present. An empty id
  // therefore still leaves the '=' in "functions[0=]", while a renderer without an id reads like
  // "R2[2]".
  EXPECT_EQ(service::run::ListFailedRenderersForDisplay(params, &resp), std::vector<std::string>{"functions[0=]"});

  // Further colons stay in the id, and a null configuration counts as an empty object.
  auto colons = parseRendererCLIConfig("r:a:b=null");
  ASSERT_TRUE(colons.ok());
  EXPECT_EQ(colons->id().value(), "a:b");
  EXPECT_EQ(colons->config().fields_size(), 0);

  auto bare = parseRendererCLIConfig("functions");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error()->Text(), "invalid renderer config: expected name[optional-id]=json");
  // Each of these has a '=' and so gets past the form check, then fails on its JSON: "a=b={}"
  // leaves "b={}", "x=" leaves nothing, and a list or a number is no object.
  for (const char* bad : {"a=b={}", "x=[1]", "x=", "x=3"}) {
    auto r = parseRendererCLIConfig(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(r.error()->Text().rfind("failed to unmarshal config JSON: ", 0), 0u) << bad;
  }
  // One bad entry fails the whole list, even with valid ones on both sides of it.
  auto list = parseRendererConfigs({"a={}", "b", "c={}"});
  ASSERT_FALSE(list.ok());
}

::quarv::VisualizationConfig Vis(const std::string& id, const std::string& renderer, const std::string& placement) {
  ::quarv::VisualizationConfig v;
  // An empty argument leaves the wrapper field unset, so the visualization has no id or no
  // renderer instead of an empty one.
  if (!id.empty()) v.mutable_id()->set_value(id);
  if (!renderer.empty()) v.mutable_renderer_id()->set_value(renderer);
  v.set_placement(placement);
  return v;
}

::quarv::PrepareRenderResponse Prepared() {
  ::quarv::PrepareRenderResponse p;
  for (const char* r : {"r1", "r2"}) {
    auto* c = p.add_renderers();
    c->set_renderer("R");
    c->mutable_id()->set_value(r);
  }
  // This renderer has no id, so no visualization can refer to it. It survives only while the
  // filter is given no ids.
  p.add_renderers()->set_renderer("NoID");
  *p.add_visualizations() = Vis("v1", "r1", "");
  *p.add_visualizations() = Vis("v2", "r2", "visualizations");
  *p.add_visualizations() = Vis("v3", "", "");
  return p;
}

// With no ids the prepared response comes back unchanged when every placement belongs on the page;
// both "" and "visualizations" do.
TEST(VisualizationFilter, PlacementsIdsAndRenderers) {
  auto all = filterPreparedRender({}, Prepared());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->SerializeAsString(), Prepared().SerializeAsString());

  // The "sidebar" entry is dropped, which takes four visualizations down to three. All three
  // renderers stay, because renderers are narrowed only when ids are given.
  auto elsewhere = Prepared();
  *elsewhere.add_visualizations() = Vis("side", "r1", "sidebar");
  auto dropped = filterPreparedRender({}, elsewhere);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped->visualizations_size(), 3);
  EXPECT_EQ(dropped->renderers_size(), 3);

  // Asking twice for the same id yields the visualization once. v2 refers to r2, so r1 and the
  // renderer without an id are both left out.
  auto picked = filterPreparedRender({"v2", "v2"}, Prepared());
  ASSERT_TRUE(picked.ok());
  ASSERT_EQ(picked->visualizations_size(), 1);
  ASSERT_EQ(picked->renderers_size(), 1);
  EXPECT_EQ(picked->renderers(0).id().value(), "r2");

  // A visualization that names no renderer is a valid pick: it is kept, and the renderer list
  // becomes empty without an error.
  auto no_renderer = filterPreparedRender({"v3"}, Prepared());
  ASSERT_TRUE(no_renderer.ok());
  EXPECT_EQ(no_renderer->visualizations_size(), 1);
  EXPECT_EQ(no_renderer->renderers_size(), 0);

  // "side" exists in this response but is not placed on the page, so it is reported exactly like
  // the unknown "nope".
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"nope"}, std::vector<std::string>{"side"}}) {
    auto missing = filterPreparedRender(ids, elsewhere);
    ASSERT_FALSE(missing.ok());
    auto m = message::IsMessage(missing.error());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Code(), "cli.cmd.run.render.VISUALIZATION_NOT_FOUND");
    EXPECT_EQ(m->GetMetadata().at("id"), ids[0]);
  }
}

// Builds the inputs of WriteRenderCLIResponse: renderer configurations, their statuses and an
// optional warning. Status i answers configuration i, so a test keeps both lists the same length.
class RenderOutcome : public ::testing::Test {
 protected:
  void SetUp() override { configstore::Global().SetDefault("json", false); }
  // The configuration store is shared by the whole process, so defaults set by one test must be
  // cleared before the next one.
  void TearDown() override { configstore::Global().Reset(); }
  static ::quarv::InvokeRenderResponse Statuses(std::vector<std::string> kinds) {
    ::quarv::InvokeRenderResponse r;
    r.set_session_id("s1");
    for (const auto& k : kinds) {
      auto* s = r.add_invocation_statuses();
      // A word other than these three adds a status with no case selected.
      if (k == "ok") s->mutable_success();
      if (k == "err") s->mutable_error()->set_message("boom");
      if (k == "pending") s->mutable_pending();
    }
    return r;
  }
  static service::run::RenderInvocationParams Params(size_t n) {
    service::run::RenderInvocationParams p;
    for (size_t i = 0; i < n; ++i) {
      ::quarv::RendererConfig c;
      // The names carry their position, R0, R1 and so on, and no id is set, so the expected labels
      // are "R0[0]" and "R1[1]".
      c.set_renderer("R" + std::to_string(i));
      p.RendererConfig.push_back(c);
    }
    return p;
  }
  static ::quarv::PrepareRenderResponse WithWarning(const std::string& code) {
    ::quarv::PrepareRenderResponse p;
    // The warning travels as an error chain inside the response, so the message is converted the
    // way an error would be.
    auto chain = message::BuildErrorChain(Error(message::WithMetadata(
        message::New(code), {{"runEngineVersion", "0.1.0"}, {"recipeName", "demo"}, {"minVersion", "0.2.0"},
                             {"runIDs", "a"}, {"engineVersion", "0.3.0"}, {"maxVersion", "0.4.0"}})));
    *p.mutable_compatibilitywarning() = *chain;
    return p;
  }
};

// With one success, one pending and one failed renderer the failure decides the error, and its
// text lists only the failed one, R2 at position 2. The pending error appears only when nothing
// failed.
TEST_F(RenderOutcome, FailuresWinOverPendingAndTheJSONLineComesFirst) {
  std::ostringstream out;
  Error err = WriteRenderCLIResponse(Params(3), nullptr, Statuses({"ok", "pending", "err"}), out);
  auto m = message::IsMessage(err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code(), "cli.cmd.run.render.RENDERER_FAILED");
  EXPECT_EQ(m->GetMetadata().at("failures"), "\nR2[2] boom");
  const std::string text = out.str();
  // The envelope must open the output, with code "-1" as the command failed.
  EXPECT_EQ(text.rfind("{\"code\":\"-1\"", 0), 0u) << text;
  EXPECT_THAT(text, HasSubstr("\"Status\":{\"Pending\":{}}"));
  EXPECT_THAT(text, HasSubstr("\"Status\":{\"Success\":{}}"));
  EXPECT_THAT(text, HasSubstr("\"Status\":{\"Error\":{\"message\":\"boom\"}}"));

  std::ostringstream pending;
  Error p = WriteRenderCLIResponse(Params(2), nullptr, Statuses({"pending", "pending"}), pending);
  ASSERT_NE(message::IsMessage(p), nullptr);
  EXPECT_EQ(message::IsMessage(p)->Code(), "cli.cmd.run.render.RENDERER_PENDING");
  EXPECT_EQ(message::IsMessage(p)->GetMetadata().at("renderers"), "\nR0[0],\nR1[1]");

  std::ostringstream fine;
  EXPECT_EQ(WriteRenderCLIResponse(Params(1), nullptr, Statuses({"ok"}), fine), nullptr);
  auto j = nlohmann::json::parse(fine.str());
  EXPECT_EQ(j["code"], "0");
  EXPECT_EQ(j["data"]["session_id"], "s1");
  // Only the session id and the statuses are set in the response, and the unset connection string
  // must be left out, not written as an empty text.
  EXPECT_FALSE(j["data"].contains("connection_string"));
}

TEST_F(RenderOutcome, CompatibilityWarnings) {
  // An old run that renders: success, the warning only inside the JSON.
  auto old = WithWarning("engine.render.compatibility.incompatible.TOO_OLD");
  std::ostringstream ok;
  EXPECT_EQ(WriteRenderCLIResponse(Params(1), &old, Statuses({"ok"}), ok), nullptr);
  // The envelope takes the first line, so the text is cut at the first line break before parsing;
  // with no line break the whole text is used.
  auto j = nlohmann::json::parse(ok.str().substr(0, ok.str().find('\n')));
  EXPECT_EQ(j["code"], "0");
  EXPECT_EQ(j["data"]["preparation"]["compatibilityWarning"]["message_code"],
            "engine.render.compatibility.incompatible.TOO_OLD");

  // An incompatible run whose renderer failed: the warning is the error.
  std::ostringstream failed;
  Error err = WriteRenderCLIResponse(Params(1), &old, Statuses({"err"}), failed);
  // The warning was already written to the output, so the returned error carries the mark that it
  // has been handled.
  EXPECT_TRUE(clijson::IsCLIErrorAlreadyHandled(err));
  auto fj = nlohmann::json::parse(failed.str().substr(0, failed.str().find('\n')));
  EXPECT_EQ(fj["code"], "-1");
  EXPECT_EQ(fj["error"]["message_code"], "engine.render.compatibility.incompatible.TOO_OLD");
  // The warning is raised to severity "Error" once it becomes the reason for the failure.
  EXPECT_EQ(fj["error"]["severity"], "Error");
  EXPECT_THAT(failed.str(), HasSubstr("\n\n[Error]: "));

  // An indeterminable warning with a failure: the failure, then the warning.
  auto newer = WithWarning("engine.render.compatibility.indeterminable.TOO_NEW");
  std::ostringstream both;
  Error e2 = WriteRenderCLIResponse(Params(1), &newer, Statuses({"err"}), both);
  ASSERT_NE(message::IsMessage(e2), nullptr);
  EXPECT_EQ(message::IsMessage(e2)->Code(), "cli.cmd.run.render.RENDERER_FAILED");
  EXPECT_THAT(both.str(), HasSubstr("Preparing the render produced this compatibility warning:"));

  // A warning that is no catalogue message: nothing printed.
  ::quarv::PrepareRenderResponse plain;
  *plain.mutable_compatibilitywarning() = *message::BuildErrorChain(errors::New("just text"));
  std::ostringstream none;
  // The renderer succeeded, yet the command fails, because a warning without a message code cannot
  // be shown as one. This is found before anything is written.
  Error e3 = WriteRenderCLIResponse(Params(1), &plain, Statuses({"ok"}), none);
  ASSERT_NE(message::IsMessage(e3), nullptr);
  EXPECT_EQ(message::IsMessage(e3)->Code(), "common.UNKNOWN_ERROR");
  EXPECT_EQ(none.str(), "");
}

// Records what invoke-render hands to the service and answers with one
// successful renderer per configuration.
class RecordingInvoker final : public service::run::RenderInvoker {
 public:
  Result<::quarv::InvokeRenderResponse> InvokeRender(const quarvproto::QuarvClient&,
                                                     const ::quarv::ContentSelection& content,
                                                     const service::run::RenderInvocationParams& params) override {
    ++calls;
    // The arguments are references owned by the caller, so they are copied to be checked after the
    // call has returned.
    last_content = content;
    last = params;
    ::quarv::InvokeRenderResponse r;
    r.set_session_id("s1");
    // One success per configuration keeps statuses and configurations matched; with no
    // configurations the status list is empty.
    for (size_t i = 0; i < params.RendererConfig.size(); ++i) r.add_invocation_statuses()->mutable_success();
    return r;
  }
  int calls = 0;
  ::quarv::ContentSelection last_content;
  service::run::RenderInvocationParams last;
};

TEST_F(RenderOutcome, InvokeRenderSendsOnlyTheGivenRendererConfigurations) {
  serverconfig::RegisterDefaults(configstore::Global());
  // Set again after the defaults are registered, so that false is the value in force for this
  // test.
  configstore::Global().SetDefault("json", false);
  testing::NoDaemon connector;
  RecordingInvoker invoker;
  std::ostringstream none;
  ASSERT_EQ(invokeRender(connector, invoker, {"r1", "r2"}, {}, none), nullptr) << none.str();
  ASSERT_EQ(invoker.calls, 1);
  // An empty renderer list is passed on as it is: nothing is filled in on the user's behalf, and
  // the runs are still sent in the order given.
  EXPECT_TRUE(invoker.last.RendererConfig.empty());
  EXPECT_TRUE(invoker.last.VisualizationConfig.empty());
  ASSERT_EQ(invoker.last_content.runs_size(), 2);
  EXPECT_EQ(invoker.last_content.runs(1).value(), "r2");
  EXPECT_EQ(nlohmann::json::parse(none.str())["data"]["session_id"], "s1");

  std::ostringstream two;
  ASSERT_EQ(invokeRender(connector, invoker, {"r1"}, {"a:x={}", "b={\"k\":1}"}, two), nullptr) << two.str();
  ASSERT_EQ(invoker.last.RendererConfig.size(), 2u);
  EXPECT_EQ(invoker.last.RendererConfig[0].id().value(), "x");
  EXPECT_EQ(invoker.last.RendererConfig[1].config().fields().at("k").number_value(), 1);

  // A configuration that does not parse stops before the service is called.
  std::ostringstream bad;
  Error err = invokeRender(connector, invoker, {"r1"}, {"functions"}, bad);
  ASSERT_NE(err, nullptr);
  // The count still stands at 2 from the two earlier calls, which shows that the third never
  // reached the invoker.
  EXPECT_EQ(invoker.calls, 2);
}

}  // namespace
}  // namespace lumetra::runcmd
