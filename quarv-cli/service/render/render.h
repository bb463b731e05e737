#pragma once
// The daemon calls behind `render close` and `render query`.

#include <string>
#include <vector>

#include "api/quarvproto/quarv_service.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::service::render {

class Closer {
 public:
  virtual ~Closer() = default;
  // Closes the render session `session_id` in the daemon.
  virtual Error CloseRender(const quarvproto::QuarvClient& client, const std::string& session_id) = 0;
};

class CloseService final : public Closer {
 public:
  Error CloseRender(const quarvproto::QuarvClient& client, const std::string& session_id) override;
};

class QueryService {
 public:
  virtual ~QueryService() = default;
  // Runs `sql` on the render session and gives every answer of the stream
  // in arrival order; a broken stream or a failed call gives its error and
  // no answers.
  virtual Result<std::vector<::quarv::QueryResponse>> ExecuteQuery(const quarvproto::QuarvClient& client,
                                                                   const std::string& session_id,
                                                                   ::quarv::TableFormat format,
                                                                   const std::string& sql) = 0;
};

class QueryProcessor final : public QueryService {
 public:
  Result<std::vector<::quarv::QueryResponse>> ExecuteQuery(const quarvproto::QuarvClient& client,
                                                           const std::string& session_id, ::quarv::TableFormat format,
                                                           const std::string& sql) override;
};

}  // namespace lumetra::service::render
