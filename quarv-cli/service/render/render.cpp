#include "quarv-cli/service/render/render.h"

namespace lumetra::service::render {

Error CloseService::CloseRender(const quarvproto::QuarvClient& client, const std::string& session_id) {
  ::quarv::CloseRenderRequest req;
  req.set_session_id(session_id);
  return client.CloseRender(Context::Background(), req).error();
}

Result<std::vector<::quarv::QueryResponse>> QueryProcessor::ExecuteQuery(const quarvproto::QuarvClient& client,
                                                                         const std::string& session_id,
                                                                         ::quarv::TableFormat format,
                                                                         const std::string& sql) {
  ::quarv::QueryRequest req;
  req.set_session_id(session_id);
  req.set_query_sql(sql);
  req.set_table_format(format);
  auto stream = client.Query(Context::Background(), req);
  if (!stream.ok()) return stream.error();
  std::vector<::quarv::QueryResponse> answers;
  while (true) {
    auto msg = (*stream)->Recv();
    if (!msg.ok()) {
      if (rpc::IsEndOfStream(msg.error())) return answers;
      return msg.error();
    }
    answers.push_back(std::move(*msg));
  }
}

}  // namespace lumetra::service::render
