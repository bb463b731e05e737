// The daemon's render sessions end with the daemon.
#include <gtest/gtest.h>

#include <filesystem>

#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"

namespace lumetra::grpcserver {
namespace {

// A session over a real session database.
class DatabaseSession final : public render::Session {
 public:
  // The database is shared, not owned alone: the test keeps a pointer of its own and can still ask
  // the database about its state after the session is gone.
  DatabaseSession(std::string id, std::shared_ptr<render::Database> db) : id_(std::move(id)), db_(std::move(db)) {}
  // Closing the session closes its database, which is what makes the end of a session visible to
  // the test through Conn()->Closed().
  void Close() override { db_->Close(); }
  const render::ContentMap& Content() const override { return content_; }
  std::shared_ptr<render::Database> Database() const override { return db_; }
  std::string DatabaseKey() const override { return "grpcserver-test-" + id_; }
  std::string ID() const override { return id_; }
  render::Manifest& Manifest() override { return manifest_; }
  std::shared_ptr<render::Hub> Reference() const override { return nullptr; }
  std::shared_ptr<render::SessionRenderFS> Rerender() const override { return nullptr; }
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions() const override { return nullptr; }
  std::shared_ptr<render::WidgetDataSources> WidgetDataSources() const override { return nullptr; }

 private:
  std::string id_;
  std::shared_ptr<render::Database> db_;
  render::ContentMap content_;
  render::Manifest manifest_;
};

TEST(QuarvServerRenderSessions, ShutdownClosesEveryRenderSession) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X characters in place, so the template has to be a
  // mutable string that is still alive at the call.
  std::string tmpl = (fs::temp_directory_path() / "grpcserver-render-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  auto config = std::make_shared<QuarvServerConfig>();
  config->ConfigFile = dir + "/quvex.yml";
  // The shutdown callback captures this counter by reference. It is declared before the server and
  // so outlives it.
  int shutdowns = 0;
  auto server = NewQuarvServer(Context::Background(), config, "/deploy", [&] { ++shutdowns; });
  ASSERT_TRUE(server.ok());
  auto& storage = *(*server)->render_sessions();
  EXPECT_EQ(storage.SessionCount(), 0u);
  // The render parts of the record: the session databases, the engine's
  // renderers and the compatibility table.
  ASSERT_NE((*server)->database_factory(), nullptr);
  // The cast gives null for a factory of another type, so this checks the concrete type and not
  // just that a factory is set.
  EXPECT_NE(dynamic_cast<render::DuckDBFactory*>((*server)->database_factory().get()), nullptr);
  ASSERT_NE((*server)->renderer_registry(), nullptr);
  EXPECT_TRUE((*server)->renderer_registry()->NewRenderer("TargetInfoRenderer").ok());
  EXPECT_NE((*server)->compatibility_checker(), nullptr);

  render::DuckDBFactory factory;
  std::vector<std::shared_ptr<render::Database>> dbs;
  // Two sessions, so that a shutdown which ends only the first one leaves s2 counted and its
  // connection open, and fails below.
  for (const std::string id : {"s1", "s2"}) {
    auto db = factory.Connect("grpcserver-render-sessions-" + id);
    ASSERT_TRUE(db.ok()) << errors::TextOf(db.error());
    dbs.push_back(*db);
    ASSERT_EQ(storage.AddRenderSession(std::make_shared<DatabaseSession>(id, *db)), nullptr);
  }
  google::protobuf::Empty out;
  EXPECT_EQ((*server)->Shutdown(Context::Background(), {}, &out), nullptr);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(storage.SessionCount(), 0u);
  for (const auto& db : dbs) EXPECT_TRUE(db->Conn()->Closed());
  // The instance has to leave the process-wide map although dbs still holds the database objects:
  // closing releases it, not the last pointer.
  EXPECT_FALSE(render::DuckDBInstanceMap::Global().HasInstance("grpcserver-render-sessions-s1"));
  std::error_code ec;
  // With an error code remove_all reports a failure instead of throwing, so a failed cleanup does
  // not fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace lumetra::grpcserver
