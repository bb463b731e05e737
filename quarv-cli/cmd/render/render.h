#pragma once
// The `render` command group: `render query` runs one SQL statement on an
// open render session of the daemon and prints the result as a boxed table
// or, with --json, as a result object; `render close` closes a session;
// `render list` shows the open sessions and the memory of their databases.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-cli/service/render/render.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/query/arrowipc/reader.h"

namespace lumetra::rendercmd {

// Put in front of a failure to reach the daemon.
inline constexpr const char* kCouldNotConnect =
    "Could not connect to the gRPC server. Make sure that the gRPC\n\tserver is running and accessible, check your "
    "network connection, firewall settings, and\n\tserver address, then try again. If the issue persists, contact "
    "support.";

// A client of the daemon for the background server configuration; a
// failure decorated with kCouldNotConnect.
Result<quarvproto::QuarvClient> connectClient(client::ClientConnector& connector);

// The group with its subcommands query, close and list.
std::unique_ptr<cli::Command> NewRenderCommand(std::shared_ptr<client::ClientConnector> connector);

// ---- render close and render list ----

Error closeRender(client::ClientConnector& connector, service::render::Closer& closer, const std::string& session_id,
                  std::ostream& out);
Error listRenders(client::ClientConnector& connector, std::ostream& out);
// The text of `render list`: the sessions table (when there are sessions),
// the database memory table (when there are databases), then the count line.
void printSessions(const ::quarv::RenderListing& listing, std::ostream& out);

// ---- render query ----

// Takes the chunks of one answer stream in order.
class ChunkWriterCloser {
 public:
  virtual ~ChunkWriterCloser() = default;
  virtual Error WriteChunk(const ::quarv::TableChunk& chunk) = 0;
  // Ends the stream and gives the outcome of reading it.
  virtual Error Close() = 0;
};

// Makes the writer of a stream from its first answer.
using WriterFactory =
    std::function<Result<std::unique_ptr<ChunkWriterCloser>>(const ::quarv::QueryResponse& first, std::ostream& out)>;

// The Arrow IPC writers: the bytes of the binary chunks go through a pipe
// to a reader task, which turns the record batches into rows of a table
// (printed on Close) or into the JSON result object (printed when the
// stream has been read without error).
Result<std::unique_ptr<ChunkWriterCloser>> newArrowIPCPrettyTableWriter(const ::quarv::QueryResponse& first,
                                                                        std::ostream& out);
Result<std::unique_ptr<ChunkWriterCloser>> newArrowIPCJSONWriter(const ::quarv::QueryResponse& first,
                                                                 std::ostream& out);

Error executeQuery(client::ClientConnector& connector, service::render::QueryService& service,
                   const std::string& session_id, const std::string& sql, ::quarv::TableFormat format,
                   const WriterFactory& factory, std::ostream& out);
// Drives a writer over the answers; an empty list prints nothing.
Error handleResponses(const std::vector<::quarv::QueryResponse>& answers, ::quarv::TableFormat format,
                      const WriterFactory& factory, std::ostream& out);

// The rows of a record batch as objects keyed by column name (keys in
// ascending byte order; of two columns with one name the last one's value),
// values in the JSON form of the Arrow reader with every number a double.
Result<std::vector<nlohmann::ordered_json>> rowsFromRecord(const query::arrowipc::RecordBatch& batch);

}  // namespace lumetra::rendercmd
