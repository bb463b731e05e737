#pragma once
// A render session: a set of stored runs rendered together into one schema
// of a session database, then queried. Sessions are made by a
// SessionFactory and kept, once their renderers have run, in the daemon's
// SessionStorage.

#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/sessionid/sessionid.h"

namespace lumetra::targetsession {
class TargetSessionProvider;
}

namespace lumetra::render {

class ContentMap;
class Database;
class DatabaseFactory;
class Hub;
class Manifest;
class Renderer;
class SessionRenderFS;
class WidgetDataSources;

class Session {
 public:
  virtual ~Session() = default;
  // Takes the session down; nobody may use it any more.
  virtual void Close() = 0;
  // The runs rendered together, in selection order.
  virtual const ContentMap& Content() const = 0;
  virtual std::shared_ptr<render::Database> Database() const = 0;
  // The key under which the DuckDB instance was acquired.
  virtual std::string DatabaseKey() const = 0;
  // "s" followed by a decimal number.
  virtual std::string ID() const = 0;
  // The session's manifest; every caller works on the same one.
  virtual render::Manifest& Manifest() = 0;
  virtual std::shared_ptr<Hub> Reference() const = 0;
  virtual std::shared_ptr<SessionRenderFS> Rerender() const = 0;
  virtual std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions() const = 0;
  virtual std::shared_ptr<render::WidgetDataSources> WidgetDataSources() const = 0;
};

// Whether new sessions sandbox their database to the runs' directories.
struct SessionFlags {
  bool EnableDuckDBSandbox = true;
};

class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual Result<std::shared_ptr<Session>> NewSession(
      const std::shared_ptr<const ContentMap>& content, const std::vector<std::shared_ptr<Renderer>>& renderers,
      const std::shared_ptr<DatabaseFactory>& databases, const std::shared_ptr<SessionRenderFS>& rerender,
      const std::shared_ptr<targetsession::TargetSessionProvider>& target_sessions) = 0;
};

}  // namespace lumetra::render
