#include "quarv-engine/query/runner.h"

namespace lumetra::query {

Error EmptySessionStore::GetSessionByID(const std::string& id) const {
  return errors::New("session with id '" + id + "' does not exist");
}

Result<std::unique_ptr<ByteStream>> EmptySessionStore::QueryIPCStream(const Context& ctx,
                                                                      const std::string& session_id,
                                                                      const std::string& sql) {
  (void)ctx;
  (void)sql;
  return GetSessionByID(session_id);
}

}  // namespace lumetra::query
