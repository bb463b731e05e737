#include "quarv-engine/render/sessionfs.h"

#include <exception>
#include <memory>
#include <optional>

#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "quarv-engine/render/sessionfs_internal.h"

namespace lumetra::render {

namespace {

const char* const kClientStateKey = "lumetra_session_client";

// The mark of a client's connection.
class ClientMark final : public duckdb::ClientContextState {
 public:
  explicit ClientMark(std::string schema) : schema(std::move(schema)) {}
  const std::string schema;
};

}  // namespace

namespace sessionfs {

std::optional<std::string> ClientSchema(duckdb::optional_ptr<duckdb::FileOpener> opener) {
  auto context = duckdb::FileOpener::TryGetClientContext(opener);
  if (!context || !context->registered_state) return std::nullopt;
  auto mark = context->registered_state->Get<ClientMark>(kClientStateKey);
  if (!mark) return std::nullopt;
  return mark->schema;
}

void ThrowPermissionError(const std::string& message) { throw duckdb::PermissionException(message); }
void ThrowIOError(const std::string& message) { throw duckdb::IOException(message); }

duckdb::vector<duckdb::OpenFileInfo> ReachableMatches(duckdb::vector<duckdb::OpenFileInfo> matches,
                                                      const std::function<bool(const std::string&)>& reachable) {
  duckdb::vector<duckdb::OpenFileInfo> out;
  for (auto& match : matches) {
    if (reachable(match.path)) out.push_back(std::move(match));
  }
  return out;
}

}  // namespace sessionfs

Result<std::shared_ptr<SessionFileAccess>> InstallSessionFileSystem(duckdb_connection conn,
                                                                    const std::string& temp_directory) {
  if (conn == nullptr) return errors::New("duckdb connection is nil");
  if (temp_directory.empty() || temp_directory[0] != '/') {
    return errors::New("the instance's temporary directory must be an absolute path");
  }
  auto state = std::make_shared<sessionfs::State>();
  state->temp_directory = temp_directory;
  try {
    auto* connection = reinterpret_cast<duckdb::Connection*>(conn);
    connection->context->db->GetFileSystem().RegisterSubSystem(sessionfs::NewSessionFileSystem(state));
  } catch (const std::exception& e) {
    return errors::New(std::string("failed to register the session file system: ") + e.what());
  }
  return std::shared_ptr<SessionFileAccess>(state);
}

Error MarkClientConnection(duckdb_connection conn, const std::string& schema) {
  if (conn == nullptr) return errors::New("duckdb connection is nil");
  try {
    auto* connection = reinterpret_cast<duckdb::Connection*>(conn);
    connection->context->registered_state->Insert(kClientStateKey, duckdb::make_shared_ptr<ClientMark>(schema));
  } catch (const std::exception& e) {
    return errors::New(std::string("failed to mark the client connection: ") + e.what());
  }
  return nullptr;
}

}  // namespace lumetra::render
