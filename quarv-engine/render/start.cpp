/*
 * Starts a render session: it loads the run content, works out the renderers' dependencies,
 * creates and configures the renderers, opens a session and initializes them in list order.
 * Renderers, configs, dependencies and errors are matched by their position in the list, so a
 * renderer that fails leaves its slot in place. One renderer's error is kept in its slot and
 * passed to the next stage, which skips it, while the others go on. Errors that concern the whole
 * start, such as a bad ID list or a failed session, end it and close any session already opened.
 * The session is stored if at least one renderer has no error.
 */
#include "quarv-engine/render/start.h"

#include <set>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/render/widgets.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::render {

namespace {

constexpr const char* kDependencyFailedKey = "engine.render.rendererspec.RENDERER_DEPENDENCY_FAILED";
constexpr const char* kDependencyNotInitializedKey = "engine.render.rendererspec.RENDERER_DEPENDENCY_NOT_INITIALIZED";

// Pending is told apart from failure throughout: a pending renderer gets placeholder outputs
// emitted for it, a failed one does not.
bool IsPendingError(const Error& err) { return errors::Is(err, cdf::ComponentPendingTransfer()); }

// Plain ASCII ranges keep the answer independent of the locale. "chart_1" passes; "1chart" fails
// on its first character and "my chart" on the space.
bool ValidRendererID(const std::string& id) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (id.empty() || !letter(id[0])) return false;
  for (char c : id)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  return true;
}

// Closes a session that is not kept, when the start ends early.
class SessionCloser {
 public:
  explicit SessionCloser(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~SessionCloser() {
    if (s_) s_->Close();
  }
  // Lets go of the session without closing it, which leaves the destructor nothing to do.
  void Keep() { s_ = nullptr; }

 private:
  std::shared_ptr<Session> s_;
};

// For errors that concern the whole start: no session, no statuses for single renderers, just the
// error.
RenderSessionStart Failed(Error err) { return RenderSessionStart{nullptr, {}, std::move(err)}; }

}  // namespace

// An absent ID is fine, but one that is given and empty is an error with its own message.
Error validateRendererID(const std::optional<std::string>& id) {
  if (!id) return nullptr;
  if (id->empty()) return errors::New("renderer ID cannot be empty if provided");
  if (!ValidRendererID(*id))
    return errors::New("invalid renderer ID '" + util::QuoteText(*id) +
                       "': must start with a letter and contain only letters, numbers, underscores, or hyphens");
  return nullptr;
}

Error validateRendererConfigList(const std::vector<RendererConfig>& configs) {
  std::set<std::string> seen;
  for (const auto& c : configs) {
    if (auto err = validateRendererID(c.ID)) return err;
    // Two renderers without an ID do not clash; just given IDs have to differ. The comparison is
    // exact, so "Chart" and "chart" count as different.
    if (c.ID && !seen.insert(*c.ID).second)
      return errors::New("duplicate renderer ID '" + util::QuoteText(*c.ID) + "' found");
  }
  return nullptr;
}

// Fills two lists as long as `configs`. A config that cannot be parsed gets an entry in
// ParseErrors and keeps empty dependencies in Deps, and the other configs are still parsed.
ParsedDependencies parseDependencies(const std::vector<RendererConfig>& configs) {
  ParsedDependencies out;
  out.Deps.resize(configs.size());
  out.ParseErrors.resize(configs.size());
  for (size_t i = 0; i < configs.size(); ++i) {
    auto deps = ParseDependenciesFromConfig(configs[i].ConfigJSON);
    if (deps.ok())
      out.Deps[i] = std::move(deps).value();
    else
      out.ParseErrors[i] = deps.error();
  }
  return out;
}

// A bad or repeated ID fails the whole list, because dependencies name renderers by ID. A parse
// error stays with its own renderer.
Result<ParsedDependencies> createDependencies(const std::vector<RendererConfig>& configs) {
  if (auto err = validateRendererConfigList(configs)) return err;
  return parseDependencies(configs);
}

// The pair can hold both a renderer and an error: when Configure fails, the constructed renderer
// is returned along with the reason. The renderer is null if construction itself failed.
std::pair<std::shared_ptr<Renderer>, Error> createRenderer(const Context& ctx, RendererFactory& factory,
                                                           const std::string& name,
                                                           const std::optional<std::string>& id,
                                                           const std::string& config, int index) {
  auto log = logx::FromContext(ctx);
  log.WithField("renderer", name).Info("Creating renderer");
  auto r = factory.NewRenderer(name);
  if (!r.ok()) return {nullptr, errors::Wrap("failed to construct renderer with name '" + name + "'", r.error())};
  std::shared_ptr<Renderer> renderer = std::move(r).value();
  // Guards against a factory that reports success with a null pointer, which the Configure call
  // below would dereference.
  if (!renderer) return {nullptr, errors::New("failed to construct renderer with name '" + name + "': no renderer")};
  log.WithField("renderer", name).WithField("config", config).Info("Configuring renderer");
  if (auto err = renderer->Configure(Config{RendererIdentity{index, id, name}, config}))
    return {renderer, errors::Wrap("failed to configure renderer '" + name + "'", err)};
  return {renderer, nullptr};
}

std::pair<RendererList, std::vector<Error>> createRenderers(const Context& ctx, RendererFactory& factory,
                                                           const std::vector<RendererConfig>& configs,
                                                           const std::vector<Error>& statuses) {
  RendererList renderers(configs.size());
  std::vector<Error> errs(configs.size());
  for (size_t i = 0; i < configs.size(); ++i) {
    // A renderer that already has an error is not constructed. With three configs and an error on
    // the second, the result is {first, null, third}, so positions still match the configs.
    if (i < statuses.size() && statuses[i]) continue;
    auto [r, err] = createRenderer(ctx, factory, configs[i].Name, configs[i].ID, configs[i].ConfigJSON,
                                   static_cast<int>(i));
    renderers[i] = std::move(r);
    errs[i] = std::move(err);
  }
  return {std::move(renderers), std::move(errs)};
}

// Returns null when the renderer may go ahead, otherwise the error of the first dependency that
// stands in its way. `status` gives, for a position, whether that renderer's turn has come before
// and the error it has, if any.
Error resolveRendererDependencyStatus(const RendererSpec& spec, int index, const RendererStatusFunc& status) {
  const auto idx = static_cast<size_t>(index);
  if (idx >= spec.Dependencies.size() || !spec.Dependencies[idx].Renderers) return nullptr;
  const auto& self = spec.Configs.at(idx);
  for (const auto& dep : *spec.Dependencies[idx].Renderers) {
    int j = spec.IndexOf(dep.RendererID);
    if (j < 0) continue;
    const auto& other = spec.Configs[static_cast<size_t>(j)];
    const message::Metadata md{{"type", self.Name},
                               {"id", self.GetDisplayID()},
                               {"dependencyType", other.Name},
                               {"dependencyId", other.GetDisplayID()}};
    auto [initialised, err] = status(j);
    // The error is looked at before the flag, so a dependency later in the list that has already
    // failed is reported as failed and not as uninitialized.
    if (err) {
      // Passed on unchanged, so that the caller sees a pending dependency as pending and this
      // renderer becomes pending in turn.
      if (IsPendingError(err)) return err;
      return message::WithCause(message::WithMetadata(message::New(kDependencyFailedKey), md), err);
    }
    if (!initialised) return message::WithMetadata(message::New(kDependencyNotInitializedKey), md);
  }
  return nullptr;
}

Error RemoveTempTables(Session& session) {
  auto db = session.Database();
  for (const auto& name : session.Manifest().TempTableNames()) {
    // A missing database matters just when there is a table to drop; with no temp tables the
    // function succeeds without one.
    if (!db || !db->Conn()) return errors::New("failed to drop temp table '" + name + "': no database");
    // The table goes first and its manifest entry second, so a failed drop leaves the entry to
    // find it by. The background context lets the cleanup run even if the start's context has
    // ended.
    if (auto err = db->Conn()->Exec(Context::Background(), "DROP TABLE IF EXISTS " + sql::QuoteIdentifier(name)))
      return errors::Wrap("failed to drop temp table '" + name + "'", err);
    if (auto err = session.Manifest().RemoveEntry(name))
      return errors::Wrap("failed to remove temp table '" + name + "' from manifest", err);
  }
  return nullptr;
}

// Compares what the renderer declared with what the manifest shows it produced, in both
// directions. If the spec declares type A and the manifest has just type B for this renderer, the
// error lists two problems: B is not declared and A was not produced.
Error ValidateRendererOutput(Session& session, const Renderer& renderer, int index,
                             const std::optional<std::string>& id, const std::string& name) {
  const auto spec = renderer.GetOutputSpec();
  // A renderer that declares no ports is not checked, whatever tables it made.
  if (spec.Ports.empty()) return nullptr;
  std::set<std::pair<std::string, std::string>> declared;
  for (const auto& p : spec.Ports) {
    // Name and schema version together make the key, so one type in two versions counts as two
    // outputs.
    if (!declared.insert({p.ComponentType.Name, p.ComponentType.SchemaVersion}).second)
      return errors::New("duplicate output component type '" + p.ComponentType.Name + ":" +
                         p.ComponentType.SchemaVersion + "' in specification");
  }
  const RendererIdentity identity{index, id, name};
  std::set<std::pair<std::string, std::string>> produced;
  std::vector<std::string> problems;
  for (const auto& e : session.Manifest().Entries()) {
    // The manifest is shared by the session's renderers, so entries of other renderers are passed
    // over, as are hidden ones.
    if (e.IsHidden() || !e.Info().RendererIdentity().Equals(identity)) continue;
    std::pair<std::string, std::string> type{e.Info().ComponentType().Name, e.Info().ComponentType().SchemaVersion};
    if (declared.contains(type))
      produced.insert(type);
    else
      problems.push_back("table '" + e.TableName() + "' not declared in output spec");
  }
  for (const auto& p : spec.Ports) {
    if (!produced.contains({p.ComponentType.Name, p.ComponentType.SchemaVersion}))
      problems.push_back("no table produced for declared output '" + p.Name + "' (" + p.ComponentType.Name + ":" +
                         p.ComponentType.SchemaVersion + ")");
  }
  // Problems are gathered first and joined with "; ", so one message shows them together.
  if (problems.empty()) return nullptr;
  std::string text;
  for (size_t i = 0; i < problems.size(); ++i) text += (i > 0 ? "; " : "") + problems[i];
  return errors::New(std::move(text));
}

// Handles the renderers in list order and records one outcome per position, null for success. The
// Result itself fails just for an empty list; a renderer's own error does not stop the ones after
// it.
Result<std::vector<Error>> initializeRenderers(const Context& ctx, Session& session, const RendererList& renderers,
                                               const RendererSpec& spec, const std::vector<Error>& statuses) {
  if (renderers.empty()) return errors::New("no renderer specified");
  auto log = logx::FromContext(ctx);
  std::vector<Error> outcomes(renderers.size());
  for (size_t i = 0; i < renderers.size(); ++i) {
    const auto& r = renderers[i];
    // An empty slot belongs to a renderer that was not created. Its error is in `statuses`, so its
    // outcome here stays null.
    if (!r) continue;
    const auto& config = spec.Configs.at(i);
    const int index = static_cast<int>(i);
    auto rlog = log.WithField("renderer", config.Name);
    // This also catches a renderer that was constructed but failed to configure: its slot is
    // filled, yet it must not be initialized.
    if (i < statuses.size() && statuses[i]) {
      rlog.Info("Skipping renderer due to existing error");
      continue;
    }
    // Called on each of the three ways a renderer can turn out pending: through a renderer
    // dependency, through its input tables or from its own Initialize.
    auto emit_pending = [&] { emitPendingRendererOutputSpec(session, r->GetOutputSpec(), index, config.ID, config.Name); };
    if (auto err = ValidatePortSpecs(*r)) {
      outcomes[i] = err;
      continue;
    }
    const Dependencies* deps = i < spec.Dependencies.size() ? &spec.Dependencies[i] : nullptr;
    if (deps != nullptr && deps->Renderers) {
      auto status = [&](int j) -> std::pair<bool, Error> {
        const auto jdx = static_cast<size_t>(j);
        Error merged;
        // Errors from earlier stages come first, then the outcomes of this loop.
        if (jdx < statuses.size() && statuses[jdx])
          merged = statuses[jdx];
        else if (jdx < outcomes.size())
          merged = outcomes[jdx];
        // Earlier positions have had their turn. For the renderer at 1, a dependency at 0 gives
        // true, while one at 2 gives false and ends in the "not initialized" error unless it
        // already carries an error.
        return {j < index, merged};
      };
      if (auto err = resolveRendererDependencyStatus(spec, index, status)) {
        outcomes[i] = err;
        if (IsPendingError(err)) {
          emit_pending();
          rlog.Info("Renderer dependency is pending; producing pending outputs and skipping");
        } else {
          rlog.Info("Skipping renderer because a renderer dependency failed");
        }
        continue;
      }
    }
    rlog.Info("Initializing renderer");
    std::optional<TableRefMap> inputs;
    if (deps != nullptr && deps->Tables) {
      auto resolved = ResolveDataSources(session, *deps->Tables, renderers);
      if (!resolved.ok()) {
        outcomes[i] = errors::Wrap("failed to resolve data sources for renderer '" + config.Name + "'", resolved.error());
        continue;
      }
      // Comes before the pending check, so inputs that do not match the spec are an error even
      // when they are still pending.
      if (auto err = ValidateDataSources(session.Manifest(), *resolved, r->GetInputSpec())) {
        outcomes[i] = errors::Wrap("data sources do not match input spec for renderer '" + config.Name + "'", err);
        continue;
      }
      if (IsPending(*resolved)) {
        outcomes[i] = cdf::ComponentPendingTransfer();
        emit_pending();
        rlog.Info("Renderer input data source is pending; producing pending outputs and skipping");
        continue;
      }
      // `inputs` stays nullopt for a renderer whose config declares no tables, so Initialize can
      // tell that from a resolved input.
      inputs = std::move(resolved).value();
    }
    // Optional interface: the cast gives null for a renderer without it. The context has to be set
    // before Initialize, which does not receive it as an argument.
    if (auto* receiver = dynamic_cast<StartContextReceiver*>(r.get())) receiver->SetStartContext(ctx);
    Error init_err = r->Initialize(session, inputs);
    // Runs whether or not Initialize succeeded, so temp tables do not carry over to the next
    // renderer. It also comes before the output validation, so the manifest entries it removes are
    // not taken for undeclared outputs.
    Error cleanup_err = RemoveTempTables(session);
    // An error from Initialize outranks one from the cleanup. A pending error is stored without a
    // wrapper and is not logged as a failure.
    if (init_err && IsPendingError(init_err)) {
      outcomes[i] = init_err;
      emit_pending();
      rlog.Info("Renderer resolved pending component; producing pending outputs");
    } else if (init_err) {
      outcomes[i] = errors::Wrap("failed to initialize renderer '" + config.Name + "'", init_err);
    } else if (cleanup_err) {
      outcomes[i] = errors::Wrap("failed to cleanup temp tables for renderer '" + config.Name + "'", cleanup_err);
    } else if (auto err = ValidateRendererOutput(session, *r, index, config.ID, config.Name)) {
      outcomes[i] = errors::Wrap("renderer '" + config.Name + "' output spec validation failed", err);
    }
  }
  log.Debug("Checkpointing duckdb after render init");
  if (auto db = session.Database()) {
    // A failed checkpoint is logged as a warning and changes no renderer's outcome.
    if (auto err = CheckpointDatabase(ctx, db.get()))
      log.WithError(err).Warn("failed to checkpoint database after renderer initialization");
  }
  // Runs after the loop, so a listener sees the session with the work of the whole list done.
  // Renderers that failed or were skipped are told too; for an empty slot the cast of a null
  // pointer gives null and nothing is called.
  for (const auto& r : renderers) {
    if (auto* listener = dynamic_cast<InitializeCompletionListener*>(r.get())) listener->OnInitializeComplete(session);
  }
  return outcomes;
}

RenderSessionStart StartRenderSession(const Context& ctx, SessionFactory* factory, SessionStorage* storage,
                                      RendererFactory* renderer_factory, const std::shared_ptr<const RunLoader>& loader,
                                      const RenderSessionParams& params) {
  if (storage == nullptr) return Failed(errors::New("session storage missing"));
  if (factory == nullptr) return Failed(errors::New("session factory missing"));
  if (renderer_factory == nullptr) return Failed(errors::New("renderer factory missing"));
  auto log = logx::FromContext(ctx);
  log.Debug("Starting render session");

  auto content = LoadContent(ctx, loader, params.RunIDs, params.ToolRegistry);
  // Without the run content there is nothing to render, so this ends the start and not just one
  // renderer.
  if (!content.ok())
    return Failed(errors::Wrap("starting session failed: failed to load content for new render", content.error()));

  auto deps = createDependencies(params.Renderers);
  if (!deps.ok()) return Failed(errors::Wrap("creating dependencies failed", deps.error()));

  auto spec = NewRendererSpec(params.Renderers, deps->Deps);
  if (!spec.ok()) return Failed(errors::Wrap("creating renderer graph failed", spec.error()));
  // From here on `statuses` collects the errors stage by stage, and the next stage reads it to
  // know which renderers to leave alone.
  std::vector<Error> statuses = merge(deps->ParseErrors, spec->Errors);

  auto [renderers, creation] = createRenderers(ctx, *renderer_factory, params.Renderers, statuses);
  statuses = merge(statuses, creation);

  // The list is passed with its empty slots, so the session sees the same positions as the
  // configs.
  auto session = factory->NewSession(content->Content, renderers, params.DatabaseFactory, content->Rerender,
                                     params.TargetSessions);
  if (!session.ok()) return Failed(errors::Wrap("starting session failed", session.error()));
  // From this line on, each early return closes the session through the destructor, until Keep is
  // called.
  SessionCloser closer(*session);

  auto outcomes = initializeRenderers(ctx, **session, renderers, spec->Spec, statuses);
  if (!outcomes.ok()) return Failed(errors::Wrap("starting session failed", outcomes.error()));
  statuses = merge(statuses, *outcomes);

  // Widgets are resolved once the renderers have run. An error here fails the whole start, even if
  // the renderers succeeded.
  auto widgets = ParseWidgetDataSources(params.Widgets);
  if (!widgets.ok()) return Failed(widgets.error());
  if (auto err = ResolveWidgetDataSources(**session, renderers, *widgets)) return Failed(err);

  bool any_succeeded = false;
  // A null status means success, so {error, null} keeps the session. {pending, error} does not,
  // because pending is stored as an error too.
  for (const auto& s : statuses) any_succeeded = any_succeeded || !s;
  // No session and no overall error either: the caller has to read the statuses to learn why. The
  // session is closed on the way out.
  if (!any_succeeded) return RenderSessionStart{nullptr, std::move(statuses), nullptr};

  if (auto err = storage->AddRenderSession(*session)) return Failed(errors::Wrap("render session add failed", err));
  // Must come after the storage has accepted the session. If adding it fails, the closer still
  // closes it.
  closer.Keep();
  return RenderSessionStart{*session, std::move(statuses), nullptr};
}

}  // namespace lumetra::render
