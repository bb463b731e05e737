// The request shapes of the run services and the renderer status lists.

#include "quarv-cli/service/run/run.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

namespace lumetra::service::run {
namespace {

::quarv::RendererConfig Config(const std::string& renderer, std::optional<std::string> id = {}) {
  ::quarv::RendererConfig c;
  c.set_renderer(renderer);
  // mutable_id() makes the id present even when the text is empty, so Config("c", "") differs from
  // Config("c"): at position 2 the first is shown as "c[2=]", the second as "c[2]".
  if (id) c.mutable_id()->set_value(*id);
  return c;
}

TEST(RendererStatusLists, NamesPositionsAndTexts) {
  RenderInvocationParams params;
  params.RendererConfig = {Config("a", "x"), Config("b"), Config("c", ""), Config("d", "p")};
  ::quarv::InvokeRenderResponse resp;
  resp.add_invocation_statuses()->mutable_success();
  resp.add_invocation_statuses()->mutable_error()->set_message("broke");
  // An error record without a message still counts as a failure and is listed by its name alone.
  resp.add_invocation_statuses()->mutable_error();
  resp.add_invocation_statuses()->mutable_pending();

  EXPECT_TRUE(AnyRenderError(&resp));
  EXPECT_TRUE(AnyRendererPending(&resp));
  // The success at position 0 is not listed but is counted, so the first failure is b[1], not
  // b[0].
  EXPECT_EQ(ListFailedRenderersForDisplay(params, &resp), (std::vector<std::string>{"b[1] broke", "c[2=]"}));
  EXPECT_EQ(ListPendingRenderersForDisplay(params, &resp), (std::vector<std::string>{"d[3=p]"}));

  ::quarv::InvokeRenderResponse fine;
  fine.add_invocation_statuses()->mutable_success();
  EXPECT_FALSE(AnyRenderError(&fine));
  EXPECT_FALSE(AnyRendererPending(&fine));
  EXPECT_TRUE(ListFailedRenderersForDisplay(params, &fine).empty());
  EXPECT_TRUE(ListPendingRenderersForDisplay(params, &fine).empty());
  ::quarv::InvokeRenderResponse none;
  EXPECT_FALSE(AnyRenderError(&none));
  EXPECT_FALSE(AnyRenderError(nullptr));
  EXPECT_FALSE(AnyRendererPending(nullptr));

  // More statuses than configurations: the position still names it.
  RenderInvocationParams short_params;
  // With no configuration to take a name from, the word "renderer" stands in; the empty message of
  // status 2 leaves no trailing space.
  EXPECT_EQ(ListFailedRenderersForDisplay(short_params, &resp),
            (std::vector<std::string>{"renderer[1] broke", "renderer[2]"}));
  const auto r = Config("R", "I");
  EXPECT_EQ(rendererNameForDisplay(&r, 3), "R[3=I]");
  const auto plain = Config("R");
  EXPECT_EQ(rendererNameForDisplay(&plain, 3), "R[3]");
}

TEST(PrepareRenderRequestShape, PolicyAndParametersOnlyWhenGiven) {
  ::quarv::ContentSelection content;
  content.add_runs()->set_value("r1");
  auto bare = PrepareRenderRequest(content, {});
  EXPECT_TRUE(bare.has_content());
  // Absence is checked through the has_ accessor, since reading an unset message field would just
  // give a default instance.
  EXPECT_FALSE(bare.has_recipe_selection_policy());
  EXPECT_EQ(bare.render_parameters_size(), 0);

  RenderPreparationParams params;
  params.OverrideRecipeName = "other";
  params.RenderParameterValues["depth"].set_number_value(3);
  auto full = PrepareRenderRequest(content, params);
  EXPECT_EQ(full.recipe_selection_policy().policy(), ::quarv::OVERRIDE_BY_NAME);
  EXPECT_EQ(full.recipe_selection_policy().override_name(), "other");
  EXPECT_EQ(full.render_parameters().at("depth").number_value(), 3);
}

TEST(InfoServiceCalls, AnEngineFailureGivesAnEmptyDescription) {
  // Creating a channel does not connect, so this succeeds; the failure comes from the call itself,
  // when nothing listens on the socket path.
  auto channel = grpc::CreateChannel("unix:/nonexistent/quvex.sock", grpc::InsecureChannelCredentials());
  quarvproto::QuarvClient client(std::make_shared<rpc::ClientConn>(channel));
  ::quarv::GetRunDescriptionRequest req;
  req.mutable_id()->set_value("r1");
  InfoService info;
  auto [desc, err] = info.ListRun(client, req);
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(desc.ID, "");
  EXPECT_EQ(desc.Name, "");
  ListService lister;
  // The same failed connection comes back here as a Result without a value, there being no list to
  // return beside the error.
  EXPECT_FALSE(lister.ListRuns(client).ok());
}

}  // namespace
}  // namespace lumetra::service::run
