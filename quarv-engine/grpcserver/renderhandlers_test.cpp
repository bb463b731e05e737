// PrepareRender and InvokeRender of an in-process daemon over real runs of a
// temporary store, rendered into real DuckDB sessions; and the conversions
// behind them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/grpcserver/render_testsupport.h"
#include "quarv-engine/grpcserver/renderhandlers.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/testsupport/messagecheck.h"

namespace lumetra::grpcserver {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testsupport::CauseTextOf;
using testsupport::CodeOf;
using testsupport::MetaOf;

// Sends PrepareRender through the daemon's client rather than calling the conversions directly, so
// a refusal arrives here in the form a caller of the protocol would see.
class PrepareRenderTest : public testing::RenderDaemonTest {
 protected:
  // Everything but the runs is optional, and what is not given stays out of the request. A name
  // without a policy is dropped, because it is only looked at inside the policy branch.
  Result<::quarv::PrepareRenderResponse> Prepare(const std::vector<run::RunID>& runs,
                                                 std::optional<::quarv::RecipeSelectionPolicyType> policy = {},
                                                 std::optional<std::string> name = {},
                                                 const std::map<std::string, std::string>& params = {}) {
    ::quarv::PrepareRenderRequest req;
    *req.mutable_content() = Content(runs);
    // Calling mutable_recipe_selection_policy() would itself create the options message, so it
    // stays behind the check; otherwise a request without a policy could not be told from one with
    // default options.
    if (policy) {
      req.mutable_recipe_selection_policy()->set_policy(*policy);
      if (name) req.mutable_recipe_selection_policy()->set_override_name(*name);
    }
    // Values travel as strings whatever type the parameter declares, so a number parameter can be
    // handed text such as "many".
    for (const auto& [k, v] : params) (*req.mutable_render_parameters())[k].set_string_value(v);
    return Client().PrepareRender(Context::Background(), req);
  }
};

// An unset name and an empty one must be refused alike, which is why both go through the same
// loop.
TEST_F(PrepareRenderTest, OverrideByNameWithoutANameFailsBeforeRendering) {
  auto stage = AddRecipe("demo", {{R("Rows", "r")}, {}});
  auto run = MakeRun();
  for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = Prepare({run}, ::quarv::OVERRIDE_BY_NAME, name);
    ASSERT_FALSE(r.ok());
    // The refusal is a plain error without a code of its own, so it arrives under the general code
    // and its text has to be read from the cause.
    EXPECT_EQ(CodeOf(r.error()), "common.UNKNOWN_ERROR");
    EXPECT_EQ(CauseTextOf(r.error()), "override_name must be set when using OVERRIDE_BY_NAME policy");
  }
  // Checked after the loop, so the one count covers both attempts: the recipe's render stage never
  // started.
  EXPECT_EQ(stage->runs, 0);
}

// The two recipes declare different renderers, "Rows" with id "r" and "Fail" with id "f", so the
// answer shows which recipe's stage was used.
TEST_F(PrepareRenderTest, RunsOfDifferentRecipesNeedAnOverride) {
  auto stage = AddRecipe("demo", {{R("Rows", "r", {{"rows", 3}})}, {}});
  AddRecipe("other", {{R("Fail", "f")}, {}});
  auto a = MakeRun("demo");
  auto b = MakeRun("other");

  // Without options the installed recipe of the runs is wanted, and two runs of two recipes do not
  // agree on one. The stage count below shows that this is settled before rendering.
  auto installed = Prepare({a, b});
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(CodeOf(installed.error()), "engine.run.DIFFERENT_RECIPES");
  EXPECT_EQ(stage->runs, 0);

  auto overridden = Prepare({a, b}, ::quarv::OVERRIDE_BY_NAME, "demo");
  ASSERT_TRUE(overridden.ok()) << errors::TextOf(overridden.error());
  ASSERT_EQ(overridden->renderers_size(), 1);
  EXPECT_EQ(overridden->renderers(0).renderer(), "Rows");
  EXPECT_EQ(overridden->renderers(0).id().value(), "r");
  // The recipe gave the integer 3; a Struct holds numbers only as doubles, so it is read back
  // through number_value().
  EXPECT_EQ(overridden->renderers(0).config().fields().at("rows").number_value(), 3);

  // The prepared renderers render both runs.
  ::quarv::InvokeRenderRequest req;
  *req.mutable_content() = Content({a, b});
  *req.mutable_renderer_config() = overridden->renderers();
  auto invoked = Client().InvokeRender(Context::Background(), req);
  ASSERT_TRUE(invoked.ok()) << errors::TextOf(invoked.error());
  ASSERT_EQ(invoked->invocation_statuses_size(), 1);
  EXPECT_TRUE(invoked->invocation_statuses(0).has_success());
  auto rows = testing::EntriesOfType(invoked->manifest(), "rows");
  ASSERT_EQ(rows.size(), 1u);
  // Both runs share one table: there is a single "rows" entry, and its associated content names
  // the two runs instead of each run having an entry.
  EXPECT_EQ(rows[0].associated_content_size(), 2);
}

// The two runs differ only in the version string passed to MakeRun, so the presence or absence of
// the warning depends on that alone.
TEST_F(PrepareRenderTest, AnOldRunIsAWarningNotAFailure) {
  AddRecipe("demo", {{R("Rows", "r")}, {}});
  auto old_run = MakeRun("demo", {}, "0.20.0");
  auto ok_run = MakeRun("demo", {}, "0.35.0");

  auto warned = Prepare({old_run});
  ASSERT_TRUE(warned.ok()) << errors::TextOf(warned.error());
  ASSERT_TRUE(warned->has_compatibilitywarning());
  EXPECT_EQ(warned->compatibilitywarning().schema_version(), 0u);
  // The warning crosses the protocol as a serialised error chain. It is turned back into an Error
  // first, because the message lookup works on engine errors and not on the protobuf form.
  Error warning = message::ReconstructFromChain(warned->compatibilitywarning());
  auto m = message::IsMessage(warning);
  ASSERT_NE(m, nullptr);
  EXPECT_THAT(m->Code(), ::testing::StartsWith("engine.render.compatibility."));
  // Severity is a property of the catalogue entry, so the message has to be looked up before it
  // can be checked.
  auto entry = message::Lookup(*m);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Severity, "Warning");
  // The warning comes in addition to the declared renderers and does not replace them.
  EXPECT_EQ(warned->renderers_size(), 1);

  // For a compatible run the field is absent altogether, so a caller can test for its presence
  // without looking inside.
  auto clean = Prepare({ok_run});
  ASSERT_TRUE(clean.ok()) << errors::TextOf(clean.error());
  EXPECT_FALSE(clean->has_compatibilitywarning());
}

TEST_F(PrepareRenderTest, DeclarationsAndParametersInTheAnswer) {
  recipe::WidgetConfig w;
  w.Type = "table";
  w.ID = "w1";
  w.RendererID = "r";
  w.Title = "Rows";
  // A list and a nested map take the conversion to a Struct through both of its recursive cases;
  // the assertions below read one value out of each.
  w.Config = {{"columns", scriptutils::ValueList{"n", "s"}}, {"nested", scriptutils::ValueMap{{"on", true}}}};
  // The key is the widget's own name for the value and the mapped string is the render parameter
  // it is bound to.
  w.ParameterBindings = {{"limit", "threshold"}};
  w.Disabled = recipe::DisabledWidget{"no data"};
  AddRecipe("demo", {{R("Rows", "r")}, {w}},
            {{"threshold", "number", false, 0}, {"label", "string", false, 1}});
  auto run = MakeRun();
  // Directory iteration has no specified order, so the paths are sorted before two listings are
  // compared. Only paths are compared, not file contents.
  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(runs_->GetRunPath(run)))
      out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Taken after the run is made and before Prepare, so that a difference can only come from
  // preparing.
  const auto before = entries();

  auto r = Prepare({run}, {}, {}, {{"label", "hello"}});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  // Preparing leaves nothing behind in the run.
  EXPECT_EQ(entries(), before);
  // Two entries although only "label" was given: the answer follows the declarations, not the
  // values.
  ASSERT_EQ(r->render_parameters_size(), 2);
  const auto& label = r->render_parameters().at("label");
  EXPECT_EQ(label.value().string_value(), "hello");
  EXPECT_TRUE(label.default_value().has_null_value());
  // Not given: a null value and a null default.
  const auto& threshold = r->render_parameters().at("threshold");
  // has_null_value() is true only for a Value explicitly set to null. A Value whose kind was never
  // set would fail here, so this also checks that the null is written out.
  EXPECT_TRUE(threshold.value().has_null_value());
  EXPECT_TRUE(threshold.default_value().has_null_value());
  EXPECT_EQ(threshold.options_size(), 0);

  ASSERT_EQ(r->visualizations_size(), 1);
  const auto& v = r->visualizations(0);
  EXPECT_EQ(v.id().value(), "w1");
  EXPECT_EQ(v.type(), "table");
  EXPECT_EQ(v.renderer_id().value(), "r");
  EXPECT_EQ(v.title(), "Rows");
  // The widget sets neither description nor placement, yet both fields are present and empty in
  // the answer, so a client need not handle their absence.
  EXPECT_TRUE(v.has_description() && v.description().empty());
  EXPECT_TRUE(v.has_placement() && v.placement().empty());
  EXPECT_EQ(v.config().fields().at("columns").list_value().values(1).string_value(), "s");
  EXPECT_TRUE(v.config().fields().at("nested").struct_value().fields().at("on").bool_value());
  EXPECT_EQ(v.parameter_bindings().at("limit"), "threshold");
  EXPECT_EQ(v.disabled().reason(), "no data");

  // A bad value of a declared parameter is the parameter layer's refusal.
  auto bad = Prepare({run}, {}, {}, {{"threshold", "many"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(CodeOf(bad.error()), "engine.parameters.INVALID_PARAM");
  EXPECT_EQ(MetaOf(bad.error(), "paramName"), "threshold");
}

// Adds nothing to the base fixture; it gives the InvokeRender tests a suite name of their own.
class InvokeRenderTest : public testing::RenderDaemonTest {};

// Failures of renderers belong in the statuses and not in the result of the call, so the call is
// ok even when no renderer worked and no session came out of it.
TEST_F(InvokeRenderTest, EveryRendererFailingIsAnAnswerWithoutSession) {
  auto run = MakeRun();
  auto r = Invoke({run}, {Config("Fail", "f1"), Config("Fail", std::nullopt)});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->session_id(), "");
  EXPECT_EQ(r->connection_string(), "");
  EXPECT_EQ(r->manifest().entry_size(), 0);
  EXPECT_EQ(r->visualization_resolved_tables().entries_size(), 0);
  ASSERT_EQ(r->invocation_statuses_size(), 2);
  for (const auto& s : r->invocation_statuses()) {
    ASSERT_TRUE(s.has_error());
    // The catalogue text of the failure, then its plain cause.
    // The catalogue text of the failure, then its causes down to the plain
    // "x" (the render system wraps the renderer's error once more).
    auto entry = message::LookupMessage(message::New("common.UNKNOWN_ERROR")).first;
    EXPECT_EQ(s.error().message(), entry.Text() + " Cause: " + entry.Text() + " Cause: x");
  }
  EXPECT_EQ(r->invocation_statuses(0).id().value(), "f1");
  // The second configuration had no id, so its status has none either, and only its position ties
  // it to the request.
  EXPECT_FALSE(r->invocation_statuses(1).has_id());

  // The protocol's listing and the server's own registry are both asked, so a session left behind
  // would show in at least one of them.
  auto listing = Client().ListRenders(Context::Background(), {});
  ASSERT_TRUE(listing.ok()) << errors::TextOf(listing.error());
  EXPECT_EQ(listing->sessions_size(), 0);
  EXPECT_EQ(listing->db_instances_size(), 0);
  EXPECT_EQ(server_->render_sessions()->SessionCount(), 0u);
}

// One renderer that succeeds is enough for a session; the failing one beside it only shows in its
// own status.
TEST_F(InvokeRenderTest, ASessionWithoutItsHiddenTables) {
  auto run = MakeRun();
  auto r = Invoke({run}, {Config("Rows", "r", R"({"rows":2,"hidden":true})"), Config("Fail", std::nullopt)});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  ASSERT_FALSE(r->session_id().empty());
  EXPECT_EQ(r->connection_string(), "");
  EXPECT_TRUE(server_->render_sessions()->SessionRegistered(r->session_id()));
  ASSERT_EQ(r->invocation_statuses_size(), 2);
  EXPECT_TRUE(r->invocation_statuses(0).has_success());
  EXPECT_TRUE(r->invocation_statuses(1).has_error());
  // The session's own catalogue tables, and the renderer's one visible
  // table, never the hidden one.
  for (const auto& e : r->manifest().entry()) EXPECT_NE(e.component_type(), "aux");
  // Entries are picked by type because the manifest also holds the session's own tables, so its
  // total size says nothing about the renderer.
  auto rows = testing::EntriesOfType(r->manifest(), "rows");
  ASSERT_EQ(rows.size(), 1u);
  const auto& e = rows[0];
  EXPECT_EQ(e.component_type(), "rows");
  EXPECT_EQ(e.component_schema_version(), "1.0");
  // The index is the renderer's position in the request, here 0 for the first of the two
  // configurations.
  EXPECT_EQ(e.renderer_index().value(), 0);
  EXPECT_EQ(e.renderer_id().value(), "r");
  EXPECT_FALSE(e.has_pending());
  ASSERT_EQ(e.associated_content_size(), 1);
  EXPECT_EQ(e.associated_content(0).value(), run.Value);
  // The hidden table exists in the session all the same.
  auto held = server_->render_sessions()->GetSessionByID(r->session_id());
  ASSERT_TRUE(held.ok());
  bool hidden = false;
  for (const auto& m : (*held)->S->Manifest().Entries()) hidden = hidden || m.IsHidden();
  (*held)->Done();
  EXPECT_TRUE(hidden);
}

// Waiting for content is a status of its own, neither error nor success, and it does not stop the
// other renderer of the same request.
TEST_F(InvokeRenderTest, ARendererWaitingForATransferIsPending) {
  auto files = testing::TargetInfoFiles(R"({"os_description":"d","kernel_version":"k"})", "[]");
  // The first file is left without content and marked pending, so the run knows of it while its
  // data has yet to arrive.
  files[0].content.clear();
  files[0].pending = true;
  auto run = MakeRun("demo", files);
  ::quarv::InvokeRenderRequest req;
  *req.mutable_content() = Content({run});
  *req.add_renderer_config() = Config("TargetInfoRenderer", "t1");
  *req.add_renderer_config() = Config("Rows", "r", R"({"rows":1})");
  // The request is built by hand because the verdict below needs it again: renderer names come
  // from the request, outcomes from the response.
  auto r = Client().InvokeRender(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  ASSERT_EQ(r->invocation_statuses_size(), 2);
  EXPECT_TRUE(r->invocation_statuses(0).has_pending()) << r->invocation_statuses(0).DebugString();
  EXPECT_TRUE(r->invocation_statuses(1).has_success());
  // A pending renderer fails the overall verdict even though the other one succeeded. The cause
  // reads as renderer name, position in the request, then id: TargetInfoRenderer, 0, t1.
  Error verdict = validateInvokeRenderSuccess(&req, &*r);
  EXPECT_EQ(CodeOf(verdict), "engine.grpcserver.api_quarv.RENDER_FAILED");
  EXPECT_EQ(CauseTextOf(verdict), "TargetInfoRenderer[0=t1] component pending transfer");
}

// Unlike a failing renderer, a run that cannot be found fails the whole call, and no session may
// stay registered for it.
TEST_F(InvokeRenderTest, AnUnknownRunFailsTheCallAndRegistersNothing) {
  auto r = Invoke({run::RunID{"no-such-run"}}, {Config("Rows", "r")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server_->render_sessions()->SessionCount(), 0u);
}

// ---- conversions

::quarv::RendererInvocationStatus Status(const std::string& kind, const std::string& id = "",
                                         const std::string& msg = "") {
  ::quarv::RendererInvocationStatus s;
  // An empty id leaves the field unset, which makes the verdict print "Log[1]" without an "="
  // part.
  if (!id.empty()) s.mutable_id()->set_value(id);
  if (kind == "error") s.mutable_error()->set_message(msg);
  // Touching the submessage is enough to select this outcome, although it carries no data. A kind
  // that matches none of the three leaves the outcome unset.
  if (kind == "pending") s.mutable_pending();
  if (kind == "success") s.mutable_success();
  return s;
}

TEST(ValidateInvokeRenderSuccess, OneVerdictPerAnswer) {
  ::quarv::InvokeRenderRequest req;
  // Position 0 has an id and position 1 has none, so both label forms occur in the expected
  // causes.
  req.add_renderer_config()->set_renderer("SQLRenderer");
  req.mutable_renderer_config(0)->mutable_id()->set_value("t1");
  req.add_renderer_config()->set_renderer("Log");
  struct Case {
    std::string name;
    std::vector<::quarv::RendererInvocationStatus> statuses;
    std::string session;
    std::string cause;  // "" for success
  };
  // The rows fix the precedence: errors first, then pending renderers, then the missing session.
  // With one pending and one failed renderer only "Log[1] bad" is named, and two failures without
  // a session are joined by "; " with no word about the session. The status at position 2 has no
  // configuration in a request of two, so the label falls back to "renderer[2]=z". In the last row
  // a status with no outcome set counts as neither failed nor pending.
  const std::vector<Case> cases = {
      {"pending first", {Status("pending", "t1"), Status("success")}, "s1", "SQLRenderer[0=t1] component pending transfer"},
      {"failures before pending", {Status("pending", "t1"), Status("error", "", "bad")}, "s1", "Log[1] bad"},
      {"two failures", {Status("error", "t1", "a"), Status("error", "", "b")}, "", "SQLRenderer[0=t1] a; Log[1] b"},
      {"status beyond the request", {Status("success"), Status("success"), Status("error", "z", "c")}, "s1",
       "renderer[2]=z c"},
      {"no session", {Status("success"), Status("success")}, "", "render did not produce a session"},
      {"success", {Status("success"), ::quarv::RendererInvocationStatus()}, "s1", ""},
  };
  for (const auto& c : cases) {
    ::quarv::InvokeRenderResponse resp;
    resp.set_session_id(c.session);
    // Statuses are added in order because their position is what matches them to the request's
    // configurations.
    for (const auto& s : c.statuses) *resp.add_invocation_statuses() = s;
    Error err = validateInvokeRenderSuccess(&req, &resp);
    if (c.cause.empty()) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << errors::TextOf(err);
    } else {
      EXPECT_EQ(CodeOf(err), "engine.grpcserver.api_quarv.RENDER_FAILED") << c.name;
      EXPECT_EQ(CauseTextOf(err), c.cause) << c.name;
    }
  }
  // A missing response is reported as a failure with its own text.
  Error none = validateInvokeRenderSuccess(&req, nullptr);
  EXPECT_EQ(CauseTextOf(none), "render returned no response");
}

TEST(RenderConversions, ManifestWithoutHiddenEntriesAndSortedVisualizations) {
  auto session = std::make_shared<render::testing::ManifestSession>(std::vector<std::string>{"r1"});
  auto& m = session->Manifest();
  // The renderer index is fixed at 3, away from the positions 0 to 2 in the answer, so the check
  // below proves that it comes from the entry's renderer identity. The type also serves as the
  // expected table name.
  const auto info = [](const std::string& type, std::optional<std::string> id, bool pending) {
    return render::NewManifestEntryInfo(cdf::ComponentType{type, "2.1"}, render::RendererIdentity{3, id, "X"},
                                        {run::RunID{"r1"}}, pending);
  };
  m.AddEntry(info("visible", "x", false));
  m.AddEntryHidden(info("hidden", "x", false));
  m.AddTempTable();
  m.AddEntry(info("later", std::nullopt, true));
  auto proto = marshalRenderManifest(session);
  // Four tables were added and one is hidden. The rest keep their order and close the gap:
  // "visible" at 0, the temporary table at 1, "later" at 2.
  ASSERT_EQ(proto.entry_size(), 3);
  EXPECT_EQ(proto.entry(0).table_name(), "visible");
  EXPECT_EQ(proto.entry(0).component_schema_version(), "2.1");
  EXPECT_EQ(proto.entry(0).renderer_index().value(), 3);
  EXPECT_EQ(proto.entry(0).renderer_id().value(), "x");
  EXPECT_FALSE(proto.entry(0).has_pending());
  // A temporary table has no component type of its own but is not hidden, so it is listed under
  // the anonymous type.
  EXPECT_EQ(proto.entry(1).component_type(), render::kAnonymousComponentType);
  EXPECT_EQ(proto.entry(2).table_name(), "later");
  EXPECT_FALSE(proto.entry(2).has_renderer_id());
  EXPECT_TRUE(proto.entry(2).has_pending());
  EXPECT_EQ(marshalRenderManifest(nullptr).entry_size(), 0);

  auto widgets = session->WidgetDataSources();
  // Added first but expected last, since the answer is sorted by id. Of its two tables only "b"
  // carries the true flag, and that one is enough to make the whole visualisation pending while
  // both tables are still listed.
  ASSERT_EQ(widgets->AddDataSources("zeta", render::TableRefMap{{"in", {{"a", false}, {"b", true}}}}), nullptr);
  ASSERT_EQ(widgets->AddDataSources("alpha", render::TableRefMap{{"in", {{"c", false}}}, {"more", {{"d", false}}}}),
            nullptr);
  // A visualisation registered without tables still gets an entry, with an empty table map.
  ASSERT_EQ(widgets->AddDataSources("mid", std::nullopt), nullptr);
  auto vis = MarshalResolvedVisualizationsToProto(session);
  ASSERT_EQ(vis.entries_size(), 3);
  EXPECT_EQ(vis.entries(0).id().value(), "alpha");
  EXPECT_EQ(vis.entries(0).tables().at("more").values(0), "d");
  EXPECT_FALSE(vis.entries(0).has_pending());
  EXPECT_EQ(vis.entries(1).id().value(), "mid");
  EXPECT_EQ(vis.entries(1).tables_size(), 0);
  EXPECT_EQ(vis.entries(2).id().value(), "zeta");
  EXPECT_EQ(vis.entries(2).tables().at("in").values_size(), 2);
  EXPECT_TRUE(vis.entries(2).has_pending());
  EXPECT_EQ(MarshalResolvedVisualizationsToProto(nullptr).entries_size(), 0);
}

TEST(RenderConversions, InvocationErrorMessages) {
  EXPECT_EQ(invocationErrorMessage(errors::New("plain")), "plain");
  auto entry = message::LookupMessage(message::New("common.UNKNOWN_ERROR")).first;
  EXPECT_EQ(invocationErrorMessage(message::New("common.UNKNOWN_ERROR")), entry.Text());
  EXPECT_EQ(invocationErrorMessage(message::Wrap("common.UNKNOWN_ERROR", errors::New("x"))), entry.Text() + " Cause: x");
  // A message behind a plain wrapper: its text, then the wrapped message.
  Error wrapped = errors::Wrap("outer", message::Wrap("common.UNKNOWN_ERROR", errors::New("x")));
  // The catalogue text comes from the first message found in the chain, but the cause is the
  // direct cause of the error passed in. Here that is the message itself, whose own text already
  // ends in " Cause: x", so the catalogue text appears twice and "outer" not at all.
  EXPECT_EQ(invocationErrorMessage(wrapped), entry.Text() + " Cause: " + entry.Text() + " Cause: x");
}

TEST(RenderConversions, InvokeAnswerNeedsOneStatusPerRenderer) {
  ::quarv::InvokeRenderRequest req;
  req.add_renderer_config()->set_renderer("Rows");
  // One configuration and no statuses: outcomes are matched by position, so a differing count is
  // refused instead of being paired up wrongly.
  auto r = marshalInvokeRenderResponse(req, nullptr, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errors::TextOf(r.error()),
            "internal API error: invocation statuses returned from render system had wrong length");
  // The pending marker sits below a plain wrapper, so it has to be recognised anywhere in the
  // chain and not just at its top. The missing session is no error here.
  auto pending = marshalInvokeRenderResponse(req, nullptr, {errors::Wrap("reading", cdf::ComponentPendingTransfer())});
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->invocation_statuses(0).has_pending());
}

TEST(RenderConversions, SelectionPolicies) {
  EXPECT_EQ(RecipeSelectionOptionsFromProto(nullptr)->first, recipe::kUseInstalledVersion);
  ::quarv::RecipeSelectionPolicyOptions o;
  o.set_policy(::quarv::OVERRIDE_BY_NAME);
  o.set_override_name("demo");
  auto named = RecipeSelectionOptionsFromProto(&o);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->first, recipe::kOverrideByName);
  EXPECT_EQ(named->second, "demo");
  // Protobuf enums of this kind can hold numbers without a name, so an undeclared value can reach
  // the function. The override name is still "demo" from above and does not rescue the request.
  o.set_policy(static_cast<::quarv::RecipeSelectionPolicyType>(7));
  auto unknown = RecipeSelectionOptionsFromProto(&o);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(errors::TextOf(unknown.error()), "unknown recipe selection policy: 7");
}

TEST(RenderConversions, ConfigurationsAsJSON) {
  ::quarv::InvokeRenderRequest req;
  // The pointer is used again after another configuration has been added; repeated message fields
  // keep their elements in place when they grow, so it stays valid.
  auto* a = req.add_renderer_config();
  a->set_renderer("Rows");
  (*a->mutable_config()->mutable_fields())["rows"].set_number_value(2);
  req.add_renderer_config()->set_renderer("Log");
  req.add_visualization_config()->mutable_id()->set_value("w");
  auto c = unmarshalRendererConfigList(req);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->first.size(), 2u);
  EXPECT_EQ(c->first[0].ConfigJSON, R"({"rows":2})");
  EXPECT_FALSE(c->first[0].ID.has_value());
  // A configuration that was never set becomes an empty JSON object and not an empty string, so
  // what receives it can parse it like the others.
  EXPECT_EQ(c->first[1].ConfigJSON, "{}");
  ASSERT_EQ(c->second.size(), 1u);
  EXPECT_EQ(c->second[0].ID, "w");
  EXPECT_EQ(c->second[0].ConfigJSON, "{}");
  (*a->mutable_config()->mutable_fields())["bad"].set_number_value(std::nan(""));
  // NaN has no JSON number form, so the first configuration cannot be written, and that fails the
  // whole list even though the second one is fine.
  auto bad = unmarshalRendererConfigList(req);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(errors::TextOf(bad.error()), HasSubstr("failed to marshal structpb.Struct to JSON"));
}

}  // namespace
}  // namespace lumetra::grpcserver
