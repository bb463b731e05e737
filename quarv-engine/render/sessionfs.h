#pragma once
// The file system of a render session's DuckDB instance. Every file DuckDB
// opens, lists, creates, moves or removes passes through it. The engine's
// own connections (the renderers', the session's) use the local file system
// as they always did; a client's connection (marked with
// MarkClientConnection) is confined by construction:
//   - it reads only below the run roots of the instance and below its own
//     scratch directory;
//   - it writes, creates, moves and removes only below its own scratch
//     directory, "<instance temporary directory>/session-<schema>";
//   - no link is followed on the way: each component of the path is opened
//     from the descriptor of the one before with O_NOFOLLOW, and DuckDB gets
//     the file that was opened so, never the path again.
// A refusal is DuckDB's "Permission Error".

#include <memory>
#include <string>
#include <vector>

#include <duckdb.h>

#include "quarv-engine/errors/errors.h"

namespace lumetra::render {

class SessionFileAccess;

// Registers the session file system in the instance of `conn` (any
// connection of it); `temp_directory` is the instance's own temporary
// directory (absolute). Call once, before the instance runs client
// statements.
Result<std::shared_ptr<SessionFileAccess>> InstallSessionFileSystem(duckdb_connection conn,
                                                                    const std::string& temp_directory);

// The confinement the file system applies; shared with the instance map,
// which sets the run roots.
class SessionFileAccess {
 public:
  virtual ~SessionFileAccess() = default;
  // The run roots (absolute directories) that clients may read below.
  virtual void SetRunRoots(const std::vector<std::string>& roots) = 0;
  // The scratch directory of the session `schema`.
  virtual std::string ScratchDirectory(const std::string& schema) const = 0;
};

// Marks `conn` as a client's connection of the session `schema`: from now
// on its file access is confined as described above.
Error MarkClientConnection(duckdb_connection conn, const std::string& schema);

}  // namespace lumetra::render
