/*
 * Builds render sessions and takes them down again. NewSession derives a key from the run IDs,
 * connects to the DuckDB instance of that key, sandboxes it unless told not to, and then creates a
 * schema named after a fresh session ID. The session object comes next, and last the reference
 * hub, which needs both the schema and the session's manifest. Close goes through the pieces in an
 * order that keeps the database open until the schema is dropped. The ID counter and the process
 * tag are shared by all factories in the process.
 */
#include "quarv-engine/render/sessionfactory/sessionfactory.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/render/rerender.h"

namespace lumetra::render::sessionfactory {

namespace {

// Session IDs are never reused within the process.
std::atomic<int64_t> g_session_counter{0};

// The part of every session ID that is this process's own: the counter
// starts again with each daemon, and a client that still holds an ID of an
// earlier daemon must find no session by it, least of all one of other
// runs. Twelve random hex digits, the same for the process's lifetime.
const std::string& ProcessTag() {
  // The initialiser of a local static runs once, even when several threads make their first
  // session together, so they all see the same tag.
  static const std::string tag = [] {
    unsigned char bytes[6];
    // Without random bytes no ID can be told from an earlier daemon's.
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
      // Each byte gives two digits, high half first: 0x3f becomes "3f". Six bytes therefore make
      // twelve digits.
      out += hex[b >> 4];
      out += hex[b & 0xf];
    }
    return out;
  }();
  return tag;
}

// Content() returns a reference, so a session made without content needs an object that outlives
// the call.
const ContentMap& EmptyContent() {
  static const ContentMap empty;
  return empty;
}

}  // namespace

int64_t SessionCounterForTesting() { return g_session_counter.load(); }

std::string SessionID(int64_t number) { return "s" + std::to_string(number) + "_" + ProcessTag(); }

std::string contentKeyFromMap(const ContentMap* content) {
  if (content == nullptr || content->Entries.empty()) return "";
  // The set sorts the IDs and drops repeats, so the selections B, A, B and A, B get the same key
  // and share an instance.
  std::set<std::string> ids;
  for (const auto& e : content->Entries) ids.insert(e.ID.Value);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  const unsigned char zero = 0;
  for (const auto& id : ids) {
    EVP_DigestUpdate(md, id.data(), id.size());
    // The zero byte marks where an ID ends. Without it the single run "AB" and the two runs "A"
    // and "B" would hash the same bytes.
    EVP_DigestUpdate(md, &zero, 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

std::vector<std::string> sessionRunRoots(const ContentMap* content) {
  if (content == nullptr) return {};
  std::set<std::string> roots;
  for (const auto& e : content->Entries)
    for (const auto& r : e.ExternalAccessRoots)
      if (!r.empty()) roots.insert(r);
  return {roots.begin(), roots.end()};
}

std::string sessionSchemaName(const std::string& id) { return std::string(kCompressedCatalog) + "." + id; }

Error createSessionSchema(render::Database& db, const std::string& id) {
  const std::string schema = sessionSchemaName(id);
  auto ctx = Context::Background();
  if (auto err = db.Conn()->Exec(ctx, "CREATE SCHEMA " + schema + ";"))
    return errors::Wrap("could not create schema '" + schema + "'", err);
  // From here on, unqualified table names on this connection mean the session's schema. The hub
  // and the renderers depend on it, so this must run before either creates a table.
  if (auto err = db.Conn()->Exec(ctx, "USE " + schema + ";"))
    return errors::Wrap("could not set schema to '" + schema + "'", err);
  return nullptr;
}

void destroySessionSchema(render::Database& db, const std::string& id) {
  const std::string schema = sessionSchemaName(id);
  if (!db.Conn()) return;
  // CASCADE removes the tables along with the schema. A failure is logged because Close has no
  // result through which to report it.
  if (auto err = db.Conn()->Exec(Context::Background(), "DROP SCHEMA IF EXISTS " + schema + " CASCADE"))
    logging::ProcessLogger()->Error("Failed to drop schema '" + schema + "': " + err->Text() + "\n");
}

// The hub is left null here. NewSession sets it afterwards, because the hub is made from this
// object's manifest.
sessionImpl::sessionImpl(std::string id, std::string db_key, std::shared_ptr<const ContentMap> content,
                         std::vector<std::shared_ptr<Renderer>> renderers, std::shared_ptr<render::Database> database,
                         std::shared_ptr<SessionRenderFS> rerender,
                         std::shared_ptr<targetsession::TargetSessionProvider> target_sessions)
    : id_(std::move(id)),
      dbKey_(std::move(db_key)),
      content_(std::move(content)),
      renderers_(std::move(renderers)),
      database_(std::move(database)),
      widgetSources_(NewWidgetDataSources()),
      rerenderFS_(std::move(rerender)),
      targetSessions_(std::move(target_sessions)) {}

const ContentMap& sessionImpl::Content() const { return content_ ? *content_ : EmptyContent(); }

void sessionImpl::Close() {
  for (const auto& r : renderers_) {
    // Renderers are closed first, while the hub, the files and the database still exist. A null
    // renderer, or one that is no RendererCloser, gives a null cast and is skipped.
    if (auto* closer = dynamic_cast<RendererCloser*>(r.get())) closer->Close();
  }
  if (referenceHub_) (void)referenceHub_->Close();
  if (rerenderFS_) {
    if (auto err = rerenderFS_->Cleanup())
      logging::ProcessLogger()->WithError(err).Warn("failed to cleanup rerender entities on session close");
  }
  if (database_) {
    // The drop needs the open connection, so it comes before the database is closed. Other
    // sessions on the same instance keep their own schemas.
    destroySessionSchema(*database_, id_);
    database_->Close();
  }
}

Result<std::shared_ptr<Session>> Impl::NewSession(
    const std::shared_ptr<const ContentMap>& content, const std::vector<std::shared_ptr<Renderer>>& renderers,
    const std::shared_ptr<DatabaseFactory>& databases, const std::shared_ptr<SessionRenderFS>& rerender,
    const std::shared_ptr<targetsession::TargetSessionProvider>& target_sessions) {
  const std::string key = DBKeyOverride ? *DBKeyOverride : contentKeyFromMap(content.get());
  if (!databases) return errors::New("could not connect to database: no database factory");
  auto db = databases->Connect(key);
  if (!db.ok()) return errors::Wrap("could not connect to database", db.error());
  std::shared_ptr<render::Database> database = std::move(db).value();
  // Once Connect has succeeded, every failure returns through here, so that the handle is given
  // back and does not keep the instance alive.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Session>> {
    database->Close();
    return err;
  };

  const auto roots = sessionRunRoots(content.get());
  const bool sandbox = !Flags || Flags->EnableDuckDBSandbox;
  if (sandbox) {
    if (auto err = DuckDBInstanceMap::Global().ApplyDuckDBSandboxForRunRoots(key, database.get(), roots))
      return fail(errors::Wrap("could not apply duckdb sandbox", err));
  }
  // The atomic increment gives concurrent callers different numbers. The number is used up even if
  // a later step fails.
  const std::string id = SessionID(++g_session_counter);
  // The instance may still be sandboxed by an earlier session of the key;
  // this session does not ask for it.
  if (!sandbox) logging::ProcessLogger()->Warnf("render database of session {} is not sandboxed", id);

  if (auto err = createSessionSchema(*database, id)) return fail(err);

  auto session = std::make_shared<sessionImpl>(id, key, content, renderers, database, rerender, target_sessions);
  auto hub = reference::NewHub(database, session->manifest_);
  if (!hub.ok()) return fail(hub.error());
  session->referenceHub_ = std::move(hub).value();
  return std::shared_ptr<Session>(std::move(session));
}

}  // namespace lumetra::render::sessionfactory
