#pragma once
// The session factory: connects a new render session to the DuckDB instance
// of its content (sessions over the same set of runs share one instance),
// sandboxes the instance to the runs' directories, and gives the session a
// schema of its own in that instance.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/session.h"

namespace lumetra::render::sessionfactory {

class Impl final : public SessionFactory {
 public:
  // When present, the database key of every session made here.
  std::optional<std::string> DBKeyOverride;
  // Absent means the sandbox is applied.
  std::optional<SessionFlags> Flags;

  Result<std::shared_ptr<Session>> NewSession(
      const std::shared_ptr<const ContentMap>& content, const std::vector<std::shared_ptr<Renderer>>& renderers,
      const std::shared_ptr<DatabaseFactory>& databases, const std::shared_ptr<SessionRenderFS>& rerender,
      const std::shared_ptr<targetsession::TargetSessionProvider>& target_sessions) override;
};

// The session made by Impl.
class sessionImpl final : public Session {
 public:
  sessionImpl(std::string id, std::string db_key, std::shared_ptr<const ContentMap> content,
              std::vector<std::shared_ptr<Renderer>> renderers, std::shared_ptr<render::Database> database,
              std::shared_ptr<SessionRenderFS> rerender,
              std::shared_ptr<targetsession::TargetSessionProvider> target_sessions);

  // Closes the renderers that can be closed, the hub, cleans up the rerender
  // files, drops the schema and closes the database; failures are logged.
  void Close() override;
  const ContentMap& Content() const override;
  std::shared_ptr<render::Database> Database() const override { return database_; }
  std::string DatabaseKey() const override { return dbKey_; }
  std::string ID() const override { return id_; }
  render::Manifest& Manifest() override { return manifest_; }
  std::shared_ptr<Hub> Reference() const override { return referenceHub_; }
  std::shared_ptr<SessionRenderFS> Rerender() const override { return rerenderFS_; }
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions() const override { return targetSessions_; }
  std::shared_ptr<render::WidgetDataSources> WidgetDataSources() const override { return widgetSources_; }

 private:
  friend class Impl;
  std::string id_;
  std::string dbKey_;
  std::shared_ptr<const ContentMap> content_;
  std::vector<std::shared_ptr<Renderer>> renderers_;
  std::shared_ptr<render::Database> database_;
  render::Manifest manifest_;
  std::shared_ptr<Hub> referenceHub_;
  std::shared_ptr<render::WidgetDataSources> widgetSources_;
  std::shared_ptr<SessionRenderFS> rerenderFS_;
  std::shared_ptr<targetsession::TargetSessionProvider> targetSessions_;
};

// SHA-256 over the sorted, distinct run IDs, each followed by a zero byte,
// in lower-case hex; empty for no content.
std::string contentKeyFromMap(const ContentMap* content);
// The runs' directories: sorted, distinct, no empty ones.
std::vector<std::string> sessionRunRoots(const ContentMap* content);
// "vek_memory.<id>".
std::string sessionSchemaName(const std::string& id);
Error createSessionSchema(render::Database& db, const std::string& id);
void destroySessionSchema(render::Database& db, const std::string& id);

// The number the next session ID would be made from, less one (tests).
int64_t SessionCounterForTesting();

// The ID of this process's session `number`: "s", the number, "_" and the
// process's own twelve hex digits ("s1_3f09c2a7d41e"), so that IDs of an
// earlier daemon name no session of this one. A valid SQL identifier: it
// names the session's schema.
std::string SessionID(int64_t number);

}  // namespace lumetra::render::sessionfactory
