#pragma once
// SQL access to the text of a run's source files in a render session: the
// view that unites the runs' source-file tables, two functions implemented
// here (one file, a batch of files) and the macros load_source_content and
// load_source_contents over them.
//
// The functions read only the locations that the session recorded: once the
// session's renderers are initialised, the map (run, source file id) ->
// (host, target) is taken from the source-file tables, and a call whose
// paths differ from that record fails without reading anything. Reads run
// under the context of the client query that calls them, so interrupting
// the query or closing the session ends a read of a hung target.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/targetsession/targetsession.h"

namespace lumetra::renderimpls {

inline constexpr const char* kSourceFilesUnionView = "source_files_union";
inline constexpr int kSourceCacheEntries = 128;
inline constexpr int64_t kSourceCacheBytes = int64_t{256} << 20;

// Run id to the run's stored target.
using RunTargets = std::map<std::string, target::TargetPtr>;

struct cacheEntry {
  std::string key;
  std::string content;
};

// Contents by key, most recently used first. Holds at most `capacity`
// entries (none or less: no bound) and at most `max_bytes` of content (0 or
// less: no bound), evicting the least recently used entries.
class lruCache {
 public:
  lruCache(int capacity, int64_t max_bytes) : capacity_(capacity), maxBytes_(max_bytes) {}
  std::optional<std::string> get(const std::string& key);
  void add(const std::string& key, std::string content);
  size_t size() const;
  int64_t bytes() const;

 private:
  mutable std::mutex mu_;
  int capacity_;
  int64_t maxBytes_;
  int64_t bytes_ = 0;
  std::list<cacheEntry> ll_;
  std::unordered_map<std::string, std::list<cacheEntry>::iterator> items_;
};

// What the single-file function needs to read a file.
struct sourceFetchContext {
  std::shared_ptr<targetsession::TargetSessionProvider> targetSessions;
  std::shared_ptr<const RunTargets> runTargets;
  std::shared_ptr<lruCache> cache;
  // Empty: the whole file is read into memory through the agent.
  agent::RetrieveFileFunc retrieveFile;

  Result<std::string> fetch(const Context& ctx, const std::string& run_id, int64_t source_file_id,
                            const std::optional<std::string>& host, const std::optional<std::string>& target) const;
  Result<std::string> hostFetch(const std::string& run_id, int64_t source_file_id, const std::string& host) const;
  Result<std::string> targetFetch(const Context& ctx, const std::string& run_id, int64_t source_file_id,
                                  const std::optional<std::string>& target) const;
};

// The locations recorded for one source file of a run.
struct recordedSource {
  std::optional<std::string> host;
  std::optional<std::string> target;
};
using RecordedSources = std::map<std::pair<std::string, int64_t>, recordedSource>;

// The state both functions of one session share. Close drops everything
// and ends reads in flight; later calls fail with "render session <sid> is
// closed".
class SourceContentFunctions {
 public:
  SourceContentFunctions(std::string session_id, sourceFetchContext fetch);
  ~SourceContentFunctions();

  void SetRecordedSources(RecordedSources recorded);
  void Close();

  // One call of the single-file function.
  Result<std::optional<std::string>> LoadOne(const Context& query, std::optional<int64_t> source_file_id,
                                             const std::optional<std::string>& host,
                                             const std::optional<std::string>& target,
                                             const std::optional<std::string>& run_id);

  struct Descriptor {
    std::optional<int64_t> source_file_id;
    std::optional<bool> found;
    std::optional<std::string> host;
    std::optional<std::string> target;
  };
  struct FileResult {
    std::optional<int64_t> source_file_id;
    std::optional<std::string> content;
    std::vector<std::string> failure_reasons;
  };
  // One call of the batch function; a null entry of `descriptors` is a NULL
  // descriptor, no list at all is a NULL list.
  Result<std::vector<FileResult>> LoadMany(const Context& query, const std::optional<std::string>& run_id,
                                           const std::optional<std::vector<std::optional<Descriptor>>>& descriptors);

  const std::string& SessionID() const { return sessionID_; }

 private:
  struct Snapshot {
    sourceFetchContext fetch;
    std::shared_ptr<const RecordedSources> recorded;
    Context life;
  };
  Result<Snapshot> snapshot();
  // Fails unless the paths equal the ones recorded for the file.
  static Error checkRecorded(const RecordedSources& recorded, const std::string& run_id, int64_t id,
                             const std::optional<std::string>& host, const std::optional<std::string>& target);

  std::mutex mu_;
  bool closed_ = false;
  std::string sessionID_;
  sourceFetchContext fetch_;
  std::shared_ptr<const RecordedSources> recorded_;
  Context life_;
  Context::CancelFunc endLife_;
};

// CREATE OR REPLACE VIEW `view` uniting the source-file tables by run id.
Error createSourceFilesUnionView(render::sql::Conn& conn, const std::string& view,
                                 const std::map<std::string, std::string>& tables_by_run);

// Registers load_source_content_udf_<sid> and load_source_contents_udf_<sid>
// on the instance and creates the two macros over `view` on the session's
// connection.
Result<std::shared_ptr<SourceContentFunctions>> registerLoadSourceContentFunction(
    render::Database& db, const std::string& view,
    const std::shared_ptr<targetsession::TargetSessionProvider>& provider,
    const std::shared_ptr<const RunTargets>& run_targets, const std::string& session_id);

// How many source files the functions have handed to a read so far (tests).
uint64_t sourceFilesReadForTesting();

}  // namespace lumetra::renderimpls
