/*
 * Gives DuckDB queries the text of a run's source files, read from the host or from the run's
 * target. Registration creates two scalar functions bound to one session, and two macros that look
 * up file locations in a view and pass them on. The callbacks turn DuckDB vectors into optional
 * values and hand them to SourceContentFunctions, which compares the locations with the recorded
 * ones before it reads a file. A load works on a snapshot of the session state and ends with its
 * query or with the session, whichever ends first. Recorded sources must be set before loading,
 * since a location that is not recorded is refused.
 */
#include "quarv-engine/renderimpls/sourcecontentsql.h"

#include <duckdb.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/sourcecontent/sourcecontent.h"

namespace lumetra::renderimpls {

namespace {

namespace sql = render::sql;

constexpr const char* kHostReadError = "engine.render.source_content.HOST_READ_ERROR";
constexpr const char* kTargetSessionRequired = "engine.render.source_content.TARGET_SESSION_REQUIRED";
constexpr const char* kTargetReadError = "engine.render.source_content.TARGET_READ_ERROR";
constexpr const char* kInvalidSourceValue = "engine.render.source_content.INVALID_SOURCE_VALUE";
constexpr const char* kAgentNotDeployed = "engine.agent.connection_creator.AGENT_NOT_DEPLOYED";

// Counts read attempts across all sessions in the process, failed ones included. Cache hits do not
// count, nor do target reads that stop before the file fetch because no session or agent was
// available.
std::atomic<uint64_t> g_filesRead{0};

// A catalogue message with the run and file, then the case's own entries.
Error sourceMessage(const char* key, const std::string& run_id, const std::string& source_file_id,
                    const message::Metadata& extra, const Error& cause = nullptr) {
  message::Metadata meta{{"runId", run_id}, {"sourceFileId", source_file_id}};
  // Assignment lets an entry in `extra` replace runId or sourceFileId if it uses the same key.
  for (const auto& [k, v] : extra) meta[k] = v;
  message::Message m = message::WithMetadata(message::New(key), meta);
  if (cause) m = message::WithCause(m, cause);
  return m;
}

// Errors that match this key leave targetFetch as they are, not wrapped in a source content
// message, so the caller still sees the agent's own error.
bool isAgentNotDeployed(const Error& err) { return err && errors::Is(err, message::New(kAgentNotDeployed)); }

// Context `a` that also ends when `b` ends; call the returned function when
// done.
std::pair<Context, std::function<void()>> joinContexts(const Context& a, const Context& b) {
  auto [joined, cancel] = Context::WithCancel(a);
  // The end of `b` cancels the joined context, not `a`. The returned function first removes this
  // hook and then cancels, so a long-lived `b` does not collect one hook for each finished call.
  auto stop = b.AfterDone(cancel);
  return {joined, [stop, cancel] {
            stop();
            cancel();
          }};
}

// Runs `work` on a task of its own and waits for it or for the end of
// `ctx`, whichever comes first. Calls to a stopped agent do not always end
// with their context, so the caller is freed at once and the task finishes
// on its own; it holds only what it was given.
template <typename T>
T untilDone(const Context& ctx, std::function<T()> work, std::function<T(Error)> ended) {
  // Shared by the waiting caller, the detached task and the context callback. Each holds a
  // shared_ptr to it, because the task may store its result long after the caller has returned.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> out;
  };
  auto st = std::make_shared<State>();
  std::thread([st, work = std::move(work)] {
    // Runs without the lock, so the end of the context can still wake the caller meanwhile. `work`
    // must not throw: an exception that leaves a thread's function terminates the process.
    T r = work();
    std::lock_guard lk(st->mu);
    st->out = std::move(r);
    st->cv.notify_all();
  }).detach();
  // Taking the mutex before notifying closes the gap between the caller's check of ctx.Done() and
  // its going to sleep; without it the wake-up could be lost and the caller would wait for the
  // task after all.
  auto stop = ctx.AfterDone([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->out.has_value() || ctx.Done(); });
  std::optional<T> out = std::move(st->out);
  // Released before stop(), as the context callback needs the same mutex.
  lk.unlock();
  stop();
  // A result that is already there wins, even if the context has ended too. `ended` supplies the
  // value only when the task has stored nothing.
  if (out) return std::move(*out);
  return ended(ctx.Err());
}

}  // namespace

uint64_t sourceFilesReadForTesting() { return g_filesRead.load(); }

// ---- cache ----

std::optional<std::string> lruCache::get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  // Moves the entry to the front, which marks it as the most recently used. splice relinks the
  // list node without copying it, so the iterators held in items_ stay valid.
  ll_.splice(ll_.begin(), ll_, it->second);
  return it->second->content;
}

void lruCache::add(const std::string& key, std::string content) {
  std::lock_guard lk(mu_);
  auto it = items_.find(key);
  if (it != items_.end()) {
    // Only content is counted, not keys. Both sizes are made signed first because the difference
    // may be negative: replacing 100 bytes with 40 changes bytes_ by -60.
    bytes_ += static_cast<int64_t>(content.size()) - static_cast<int64_t>(it->second->content.size());
    it->second->content = std::move(content);
    ll_.splice(ll_.begin(), ll_, it->second);
  } else {
    bytes_ += static_cast<int64_t>(content.size());
    ll_.push_front(cacheEntry{key, std::move(content)});
    // Must follow push_front, since it stores the iterator of the node just added.
    items_[key] = ll_.begin();
  }
  // The newest entry always stays, even on its own above the byte bound.
  auto over = [&] {
    if (ll_.size() <= 1) return false;
    // A bound of zero or less is switched off. With maxBytes_ at 100 and an entry of 60 bytes,
    // adding 50 gives 110, so the older entry goes and 50 remain. A single entry of 150 bytes
    // stays because of the size check above.
    return (capacity_ > 0 && ll_.size() > static_cast<size_t>(capacity_)) || (maxBytes_ > 0 && bytes_ > maxBytes_);
  };
  while (over()) {
    bytes_ -= static_cast<int64_t>(ll_.back().content.size());
    // The key is read from the last list node, so the map entry has to go before pop_back destroys
    // that node.
    items_.erase(ll_.back().key);
    ll_.pop_back();
  }
}

size_t lruCache::size() const {
  std::lock_guard lk(mu_);
  return ll_.size();
}

int64_t lruCache::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

// ---- reading ----

Result<std::string> sourceFetchContext::fetch(const Context& ctx, const std::string& run_id, int64_t source_file_id,
                                              const std::optional<std::string>& host,
                                              const std::optional<std::string>& target) const {
  // Run and file together form the key, for example "r1:42", because file IDs are only looked up
  // within a run. The location is not part of it; LoadOne has already matched the location with
  // the recorded one.
  const std::string key = run_id + ":" + std::to_string(source_file_id);
  if (cache) {
    if (auto hit = cache->get(key)) return *hit;
  }
  // There is no fall-back to the target after a failed host read.
  const bool from_host = host && !host->empty();
  if (!from_host && !target)
    return Error(sourceMessage(kInvalidSourceValue, run_id, std::to_string(source_file_id),
                               {{"field", "source_location"}}));
  auto got = from_host ? hostFetch(run_id, source_file_id, *host) : targetFetch(ctx, run_id, source_file_id, target);
  // Failures are not cached, so the next call for the same file tries the read again.
  if (got.ok() && cache) cache->add(key, *got);
  return got;
}

Result<std::string> sourceFetchContext::hostFetch(const std::string& run_id, int64_t source_file_id,
                                                  const std::string& host) const {
  ++g_filesRead;
  auto content = sourcecontent::ReadHostSource(host);
  if (!content.ok())
    return Error(sourceMessage(kHostReadError, run_id, std::to_string(source_file_id), {{"path", host}},
                               content.error()));
  return content;
}

Result<std::string> sourceFetchContext::targetFetch(const Context& ctx, const std::string& run_id,
                                                    int64_t source_file_id,
                                                    const std::optional<std::string>& target) const {
  const std::string id = std::to_string(source_file_id);
  const std::string path = target.value_or("");
  // Builds the error for every step that fails before a usable target client exists. It captures
  // copies because the detached task below calls it too, possibly after this method has returned.
  auto required = [run_id, id, path](const Error& cause) {
    return Error(sourceMessage(kTargetSessionRequired, run_id, id, {{"path", path}}, cause));
  };
  if (!targetSessions || !runTargets) return required(nullptr);
  auto it = runTargets->find(run_id);
  if (it == runTargets->end() || !it->second) return required(nullptr);
  // Everything is captured by value, including the context, the provider and the retrieve
  // function, because the task can outlive both this call and the sourceFetchContext it was
  // started from.
  auto work = [ctx, provider = targetSessions, run_target = it->second, target, path, run_id, id, required,
               retrieve = retrieveFile]() -> Result<std::string> {
    auto session = provider->TargetSession(run_target);
    if (!session.ok()) return required(session.error());
    // The provider can succeed and still hand back a null session, so both the result and the
    // pointer are checked before use.
    if (!*session) return required(errors::New("no target session"));
    auto conn = (*session)->Connect(ctx);
    if (!conn.ok()) return required(conn.error());
    auto agent = (*session)->TargetAgent(ctx);
    if (!agent.ok()) {
      if (isAgentNotDeployed(agent.error())) return agent.error();
      return required(agent.error());
    }
    auto platform = (*session)->TargetPlatform();
    if (!platform.ok()) return platform.error();
    if (!target)
      return Error(sourceMessage(kInvalidSourceValue, run_id, id, {{"field", "target_location"}, {"type", "NULL"}}));
    auto client = (*agent)->Client();
    if (!client) return required(errors::New("target agent has no client"));
    // Counted only once session, connection, agent, platform and client are all in place, directly
    // before the file is fetched.
    ++g_filesRead;
    auto content = sourcecontent::FetchTargetFile(ctx, *client, *platform, *target, retrieve);
    if (!content.ok()) {
      if (isAgentNotDeployed(content.error())) return content.error();
      return Error(sourceMessage(kTargetReadError, run_id, id, {{"path", path}}, content.error()));
    }
    return content;
  };
  // If the context ends first, the caller gets the context's error unwrapped, and whatever the
  // task returns later is dropped.
  return untilDone<Result<std::string>>(ctx, work, [](Error err) -> Result<std::string> { return err; });
}

// ---- session state ----

SourceContentFunctions::SourceContentFunctions(std::string session_id, sourceFetchContext fetch)
    : sessionID_(std::move(session_id)),
      fetch_(std::move(fetch)),
      recorded_(std::make_shared<RecordedSources>()),
      life_(Context::Background()) {
  auto [life, end] = Context::WithCancel(Context::Background());
  life_ = life;
  endLife_ = end;
}

SourceContentFunctions::~SourceContentFunctions() { Close(); }

// Replaces the whole map with a new shared object instead of changing the old one, so loads
// already running keep the map from their snapshot. After Close this has no effect.
void SourceContentFunctions::SetRecordedSources(RecordedSources recorded) {
  std::lock_guard lk(mu_);
  if (!closed_) recorded_ = std::make_shared<const RecordedSources>(std::move(recorded));
}

// May be called repeatedly; only the first call does anything. Later loads fail in snapshot(), and
// running ones are ended through the life context they copied.
void SourceContentFunctions::Close() {
  Context::CancelFunc end;
  // Declared outside the locked block so that the cache and the references to provider and run
  // targets are released after mu_ is free, rather than while other calls wait for it.
  sourceFetchContext dropped;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    dropped = std::move(fetch_);
    fetch_ = sourceFetchContext{};
    recorded_.reset();
    end = endLife_;
  }
  // Cancelling runs the hooks set by joinContexts, which is kept out of the lock as well.
  if (end) end();
}

// Copies the shared state under the lock so that loads can run without holding it. A slow read
// therefore does not hold up Close or other loads.
Result<SourceContentFunctions::Snapshot> SourceContentFunctions::snapshot() {
  std::lock_guard lk(mu_);
  if (closed_) return Error(errors::New("render session " + sessionID_ + " is closed"));
  return Snapshot{fetch_, recorded_, life_};
}

Error SourceContentFunctions::checkRecorded(const RecordedSources& recorded, const std::string& run_id, int64_t id,
                                            const std::optional<std::string>& host,
                                            const std::optional<std::string>& target) {
  recordedSource rec;
  // A file without a record keeps the default `rec` with no locations, so it passes only if the
  // caller gives none either. Null and empty string count as equal: a null host matches a recorded
  // "", but "/a.c" does not.
  if (auto it = recorded.find({run_id, id}); it != recorded.end()) rec = it->second;
  if (host.value_or("") != rec.host.value_or(""))
    return sourceMessage(kInvalidSourceValue, run_id, std::to_string(id), {{"field", "host_location"}});
  if (target.value_or("") != rec.target.value_or(""))
    return sourceMessage(kInvalidSourceValue, run_id, std::to_string(id), {{"field", "target_location"}});
  return nullptr;
}

Result<std::optional<std::string>> SourceContentFunctions::LoadOne(const Context& query,
                                                                   std::optional<int64_t> source_file_id,
                                                                   const std::optional<std::string>& host,
                                                                   const std::optional<std::string>& target,
                                                                   const std::optional<std::string>& run_id) {
  auto snap = snapshot();
  if (!snap.ok()) return snap.error();
  if (!source_file_id)
    return Error(sourceMessage(kInvalidSourceValue, "", "", {{"field", "source_file_id"}}));
  const std::string run = run_id.value_or("");
  // Has to come before fetch, because a cache hit there returns content without looking at the
  // locations.
  if (Error err = checkRecorded(*snap->recorded, run, *source_file_id, host, target)) return err;
  auto [ctx, done] = joinContexts(query, snap->life);
  auto got = snap->fetch.fetch(ctx, run, *source_file_id, host, target);
  // Called on success and failure alike, to unhook the joined context from the session's life
  // before returning.
  done();
  if (!got.ok()) return got.error();
  return std::optional<std::string>(std::move(*got));
}

// Loads a batch and returns one result for each descriptor, in the same order. A file that cannot
// be read becomes a result with reasons, while malformed input, a location mismatch or an ended
// context fails the whole batch. Unlike LoadOne it does not use the cache.
Result<std::vector<SourceContentFunctions::FileResult>> SourceContentFunctions::LoadMany(
    const Context& query, const std::optional<std::string>& run_id,
    const std::optional<std::vector<std::optional<Descriptor>>>& descriptors) {
  auto snap = snapshot();
  if (!snap.ok()) return snap.error();
  if (Error err = query.Err()) return err;
  if (!run_id || run_id->empty()) return Error(errors::New("load source contents: invalid run ID"));
  const std::vector<std::optional<Descriptor>> none;
  // A null list is treated like an empty one and gives an empty result.
  const auto& list = descriptors ? *descriptors : none;

  std::vector<FileResult> results(list.size());
  std::vector<sourcecontent::SourceFile> files;
  // files, order and indexes describe the distinct files to fetch. For the IDs 7, 9, 7 `order` is
  // 7, 9 and `indexes` maps 7 to positions 0 and 2 and 9 to position 1, so file 7 is fetched once
  // and fills two results.
  std::vector<int64_t> order;
  std::map<int64_t, std::vector<size_t>> indexes;
  for (size_t j = 0; j < list.size(); ++j) {
    const std::string at = std::to_string(j);
    if (!list[j]) return Error(errors::New("load source contents: invalid source file descriptor at index " + at));
    const Descriptor& d = *list[j];
    if (!d.source_file_id) {
      results[j] = FileResult{std::nullopt, std::nullopt, {"invalid_source_file_id"}};
      continue;
    }
    // A null flag is an error only when the ID is present; a descriptor without an ID has already
    // received its own failure reason above.
    if (!d.found) return Error(errors::New("load source contents: invalid source_file_found value at index " + at));
    if (!*d.found) {
      results[j] = FileResult{d.source_file_id, std::nullopt, {"source_file_not_found"}};
      continue;
    }
    const int64_t id = *d.source_file_id;
    if (auto seen = indexes.find(id); seen != indexes.end()) {
      seen->second.push_back(j);
      continue;
    }
    const std::string host = d.host.value_or("");
    const std::string target = d.target.value_or("");
    if (Error err = checkRecorded(*snap->recorded, *run_id, id, host, target)) return err;
    sourcecontent::SourceFile file;
    file.Locations.push_back({sourcecontent::kHostLocation, host});
    // The host location is added even when empty, the target location only when there is one. The
    // host comes first in the list.
    if (!target.empty()) file.Locations.push_back({sourcecontent::kTargetLocation, target});
    files.push_back(std::move(file));
    order.push_back(id);
    indexes[id] = {j};
  }
  if (files.empty()) return results;

  // Stays null if the run has no target. That is not an error here, in contrast to targetFetch,
  // since files may come from the host.
  target::TargetPtr run_target;
  if (snap->fetch.runTargets) {
    if (auto it = snap->fetch.runTargets->find(*run_id); it != snap->fetch.runTargets->end()) run_target = it->second;
  }
  // Counts distinct files, not descriptors or locations: the IDs 7, 9, 7 add 2.
  g_filesRead += files.size();
  auto [ctx, done] = joinContexts(query, snap->life);
  using Fetched = std::vector<sourcecontent::SourceFileContent>;
  auto fetched = untilDone<Fetched>(
      ctx,
      [ctx, files, run_target, provider = snap->fetch.targetSessions] {
        return sourcecontent::FetchSourceFiles(ctx, files, run_target, provider);
      },
      [](Error) { return Fetched{}; });
  // Must be read before done(), because done() cancels the joined context and would make every
  // finished batch look ended. An end during the fetch fails the batch even if results arrived.
  Error ended = ctx.Err();
  done();
  if (ended) return ended;
  // Results are matched to files by position alone, so a different count would assign content to
  // the wrong IDs.
  if (fetched.size() != files.size())
    return Error(errors::New("load source contents: fetched " + std::to_string(fetched.size()) + " results for " +
                             std::to_string(files.size()) + " files"));
  for (size_t i = 0; i < files.size(); ++i) {
    FileResult r{order[i], std::nullopt, {}};
    // An empty loaded location means that no location could be read. Content is judged by this and
    // not by its own length, so an empty file still counts as loaded.
    if (!fetched[i].LoadedLocation.Location.empty()) {
      r.content = std::move(fetched[i].Content);
    } else {
      for (const auto& f : fetched[i].Failures)
        if (!f.Reason.empty()) r.failure_reasons.push_back(f.Reason);
      // Keeps the rule that a result without content has at least one reason.
      if (r.failure_reasons.empty())
        return Error(errors::New("load source contents: source file " + std::to_string(order[i]) +
                                 " failed without a reason"));
    }
    for (size_t j : indexes[order[i]]) results[j] = r;
  }
  return results;
}

// ---- SQL objects ----

Error createSourceFilesUnionView(sql::Conn& conn, const std::string& view,
                                 const std::map<std::string, std::string>& tables_by_run) {
  std::string branches;
  // Each run adds one SELECT with its ID as a literal, joined by UNION ALL, in the order of the
  // map's keys. The macros created at registration read exactly these four columns.
  for (const auto& [run, table] : tables_by_run) {
    if (!branches.empty()) branches += " UNION ALL ";
    branches += "SELECT " + sqlQuoteString(run) + " AS run_id, source_file_id, host_location, target_location FROM " +
                sqlDoubleQuoteString(table);
  }
  return conn.Exec(Context::Background(),
                   "CREATE OR REPLACE VIEW " + sqlDoubleQuoteString(view) + " AS " + branches + ";");
}

namespace {

using FunctionsPtr = std::shared_ptr<SourceContentFunctions>;

// ---- vector access ----

bool rowValid(duckdb_vector v, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(v);
  // DuckDB gives no validity mask for a vector without nulls, so a null pointer means that every
  // row is valid.
  return validity == nullptr || duckdb_validity_row_is_valid(validity, row);
}

std::optional<std::string> textAt(duckdb_vector v, idx_t row) {
  if (!rowValid(v, row)) return std::nullopt;
  auto* data = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v));
  // Takes the address of the entry in place, because DuckDB keeps short strings inside the entry
  // itself. The explicit length preserves zero bytes in the text.
  return std::string(duckdb_string_t_data(&data[row]), duckdb_string_t_length(data[row]));
}

template <typename T>
std::optional<T> valueAt(duckdb_vector v, idx_t row) {
  if (!rowValid(v, row)) return std::nullopt;
  return static_cast<const T*>(duckdb_vector_get_data(v))[row];
}

void setNull(duckdb_vector v, idx_t row) {
  // Needed first, as a vector without nulls may have no mask to write to yet.
  duckdb_vector_ensure_validity_writable(v);
  duckdb_validity_set_row_invalid(duckdb_vector_get_validity(v), row);
}

// ---- bind: the calling query's context ----

void* copyContext(void* data) { return new Context(*static_cast<Context*>(data)); }
void deleteContext(void* data) { delete static_cast<Context*>(data); }

void bindQueryContext(duckdb_bind_info info) {
  duckdb_client_context client = nullptr;
  duckdb_scalar_function_get_client_context(info, &client);
  std::optional<Context> ctx = query::QueryContextForClientContext(client);
  if (client != nullptr) duckdb_destroy_client_context(&client);
  // Without a known query context the background context is used, and the load then ends early
  // only when the session closes.
  duckdb_scalar_function_set_bind_data(info, new Context(ctx.value_or(Context::Background())), deleteContext);
  duckdb_scalar_function_set_bind_data_copy(info, copyContext);
}

const Context& boundContext(duckdb_function_info info) {
  static const Context background = Context::Background();
  auto* ctx = static_cast<Context*>(duckdb_scalar_function_get_bind_data(info));
  return ctx != nullptr ? *ctx : background;
}

void deleteFunctions(void* data) { delete static_cast<FunctionsPtr*>(data); }

// The extra info is a heap-allocated shared_ptr, so the functions object lives as long as the
// registered SQL function. After Close a call still reaches it and gets the closed error.
const FunctionsPtr& functionsOf(duckdb_function_info info) {
  return *static_cast<FunctionsPtr*>(duckdb_scalar_function_get_extra_info(info));
}

// ---- the single-file function ----

void loadOneRows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const FunctionsPtr& fns = functionsOf(info);
  const Context& ctx = boundContext(info);
  const idx_t n = duckdb_data_chunk_get_size(input);
  // The column order must match the parameter list at registration and the call in the
  // load_source_content macro: ID, host, target, run.
  duckdb_vector ids = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector hosts = duckdb_data_chunk_get_vector(input, 1);
  duckdb_vector targets = duckdb_data_chunk_get_vector(input, 2);
  duckdb_vector runs = duckdb_data_chunk_get_vector(input, 3);
  for (idx_t row = 0; row < n; ++row) {
    std::optional<int64_t> id;
    // The parameter is a 32-bit INTEGER and is widened here. A null ID stays empty, and LoadOne
    // rejects it.
    if (auto v = valueAt<int32_t>(ids, row)) id = *v;
    auto got = fns->LoadOne(ctx, id, textAt(hosts, row), textAt(targets, row), textAt(runs, row));
    if (!got.ok()) {
      // The first failing row fails the query, so the remaining rows of the chunk are not loaded.
      duckdb_scalar_function_set_error(info, errors::TextOf(got.error()).c_str());
      return;
    }
    if (!*got) {
      setNull(output, row);
    } else {
      duckdb_vector_assign_string_element_len(output, row, (*got)->data(), (*got)->size());
    }
  }
}

// ---- the batch function ----

Error writeResults(duckdb_vector output, idx_t row, const std::vector<SourceContentFunctions::FileResult>& results) {
  // All rows of the chunk share one child vector, and each row appends at its current end. If row
  // 0 wrote 2 results and row 1 has 3, row 1 gets the entry offset 2, length 3, and the child
  // grows to 5.
  const idx_t offset = duckdb_list_vector_get_size(output);
  const idx_t n = results.size();
  if (duckdb_list_vector_reserve(output, offset + n) == DuckDBError ||
      duckdb_list_vector_set_size(output, offset + n) == DuckDBError)
    return errors::New("load source contents: failed to grow the result list");
  auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(output));
  entries[row] = duckdb_list_entry{offset, n};
  duckdb_vector structs = duckdb_list_vector_get_child(output);
  // Positions 0, 1 and 2 follow the field order of the result struct built at registration.
  duckdb_vector ids = duckdb_struct_vector_get_child(structs, 0);
  duckdb_vector contents = duckdb_struct_vector_get_child(structs, 1);
  duckdb_vector reasons = duckdb_struct_vector_get_child(structs, 2);
  for (idx_t i = 0; i < n; ++i) {
    const auto& r = results[i];
    const idx_t at = offset + i;
    if (r.source_file_id) {
      static_cast<int64_t*>(duckdb_vector_get_data(ids))[at] = *r.source_file_id;
    } else {
      setNull(ids, at);
    }
    if (r.content) {
      duckdb_vector_assign_string_element_len(contents, at, r.content->data(), r.content->size());
    } else {
      setNull(contents, at);
    }
    // The reasons form a list inside the struct, with a child vector and running offset of their
    // own. A loaded file gets an entry of length 0, which is an empty list and not null.
    const idx_t roff = duckdb_list_vector_get_size(reasons);
    const idx_t rn = r.failure_reasons.size();
    if (duckdb_list_vector_reserve(reasons, roff + rn) == DuckDBError ||
        duckdb_list_vector_set_size(reasons, roff + rn) == DuckDBError)
      return errors::New("load source contents: failed to grow the reason list");
    static_cast<duckdb_list_entry*>(duckdb_vector_get_data(reasons))[at] = duckdb_list_entry{roff, rn};
    // Fetched after the reserve, since growing the list can move its child data.
    duckdb_vector texts = duckdb_list_vector_get_child(reasons);
    for (idx_t k = 0; k < rn; ++k)
      duckdb_vector_assign_string_element_len(texts, roff + k, r.failure_reasons[k].data(),
                                              r.failure_reasons[k].size());
  }
  return nullptr;
}

void loadManyRows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const FunctionsPtr& fns = functionsOf(info);
  const Context& ctx = boundContext(info);
  const idx_t n = duckdb_data_chunk_get_size(input);
  if (duckdb_data_chunk_get_column_count(input) != 2) {
    duckdb_scalar_function_set_error(info, ("load source contents: expected 2 arguments, got " +
                                            std::to_string(duckdb_data_chunk_get_column_count(input)))
                                               .c_str());
    return;
  }
  duckdb_vector runs = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector lists = duckdb_data_chunk_get_vector(input, 1);
  duckdb_vector structs = duckdb_list_vector_get_child(lists);
  // Positions 0 to 3 follow the field order of the descriptor struct built at registration.
  duckdb_vector ids = duckdb_struct_vector_get_child(structs, 0);
  duckdb_vector found = duckdb_struct_vector_get_child(structs, 1);
  duckdb_vector hosts = duckdb_struct_vector_get_child(structs, 2);
  duckdb_vector targets = duckdb_struct_vector_get_child(structs, 3);
  for (idx_t row = 0; row < n; ++row) {
    std::optional<std::vector<std::optional<SourceContentFunctions::Descriptor>>> descriptors;
    if (rowValid(lists, row)) {
      const duckdb_list_entry e = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(lists))[row];
      descriptors.emplace();
      // Offsets count from the start of the child vector shared by all rows: an entry with offset
      // 4 and length 3 covers the positions 4, 5 and 6.
      for (idx_t k = e.offset; k < e.offset + e.length; ++k) {
        if (!rowValid(structs, k)) {
          // Kept as an empty element so that positions still match the input and LoadMany can name
          // the right index in its error.
          descriptors->push_back(std::nullopt);
          continue;
        }
        SourceContentFunctions::Descriptor d;
        d.source_file_id = valueAt<int64_t>(ids, k);
        d.found = valueAt<bool>(found, k);
        d.host = textAt(hosts, k);
        d.target = textAt(targets, k);
        descriptors->push_back(std::move(d));
      }
    }
    auto got = fns->LoadMany(ctx, textAt(runs, row), descriptors);
    Error err = got.ok() ? writeResults(output, row, *got) : got.error();
    if (err) {
      duckdb_scalar_function_set_error(info, errors::TextOf(err).c_str());
      return;
    }
  }
}

// ---- types ----

duckdb_logical_type structOf(const std::vector<std::pair<const char*, duckdb_logical_type>>& fields) {
  std::vector<duckdb_logical_type> types;
  std::vector<const char*> names;
  for (const auto& [name, type] : fields) {
    names.push_back(name);
    types.push_back(type);
  }
  duckdb_logical_type out = duckdb_create_struct_type(types.data(), names.data(), types.size());
  for (auto& t : types) duckdb_destroy_logical_type(&t);
  return out;
}

duckdb_logical_type basic(duckdb_type t) { return duckdb_create_logical_type(t); }

// Takes over `child` in the same way as structOf, which allows calls to be nested.
duckdb_logical_type listOf(duckdb_logical_type child) {
  duckdb_logical_type out = duckdb_create_list_type(child);
  duckdb_destroy_logical_type(&child);
  return out;
}

// Describes one scalar function to register. The type handles are raw and are destroyed during
// registration, so a spec can be used only once.
struct ScalarSpec {
  std::string name;
  std::vector<duckdb_logical_type> params;  // taken over
  duckdb_logical_type result;               // taken over
  bool isVolatile = false;
  duckdb_scalar_function_t run = nullptr;
};

// Registers the function with DuckDB through a native connection of the
// instance; the function and its types are released in every case.
Error registerScalarUDFUnwrapped(render::Database& db, ScalarSpec spec, const FunctionsPtr& fns) {
  return db.WithNativeConnection(Context::Background(), [&](sql::Conn& conn) -> Error {
    duckdb_scalar_function fn = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(fn, spec.name.c_str());
    for (auto& p : spec.params) {
      duckdb_scalar_function_add_parameter(fn, p);
      duckdb_destroy_logical_type(&p);
    }
    duckdb_scalar_function_set_return_type(fn, spec.result);
    duckdb_destroy_logical_type(&spec.result);
    // By default DuckDB returns null as soon as one argument is null, without calling the
    // function. Here null arguments carry meaning, such as a file with only a target location, so
    // the callbacks must see them.
    duckdb_scalar_function_set_special_handling(fn);
    if (spec.isVolatile) duckdb_scalar_function_set_volatile(fn);
    duckdb_scalar_function_set_bind(fn, bindQueryContext);
    duckdb_scalar_function_set_function(fn, spec.run);
    // DuckDB owns this extra reference and frees it through deleteFunctions.
    duckdb_scalar_function_set_extra_info(fn, new FunctionsPtr(fns), deleteFunctions);
    const duckdb_state state = duckdb_register_scalar_function(conn.Native(), fn);
    duckdb_destroy_scalar_function(&fn);
    if (state == DuckDBError) return errors::New("failed to register scalar function " + spec.name);
    return nullptr;
  });
}

}  // namespace

Result<std::shared_ptr<SourceContentFunctions>> registerLoadSourceContentFunction(
    render::Database& db, const std::string& view,
    const std::shared_ptr<targetsession::TargetSessionProvider>& provider,
    const std::shared_ptr<const RunTargets>& run_targets, const std::string& session_id) {
  // Anything but a session ID's form would not make a plain function name.
  if (!render::SessionIDForm(session_id)) return Error(errors::New("invalid render session id '" + session_id + "'"));

  sourceFetchContext fetch;
  fetch.targetSessions = provider;
  fetch.runTargets = run_targets;
  fetch.cache = std::make_shared<lruCache>(kSourceCacheEntries, kSourceCacheBytes);
  // Both SQL functions and the caller share this one object, so a single Close ends them all.
  auto fns = std::make_shared<SourceContentFunctions>(session_id, std::move(fetch));

  const std::string one = "load_source_content_udf_" + session_id;
  ScalarSpec single{one,
                    {basic(DUCKDB_TYPE_INTEGER), basic(DUCKDB_TYPE_VARCHAR), basic(DUCKDB_TYPE_VARCHAR),
                     basic(DUCKDB_TYPE_VARCHAR)},
                    basic(DUCKDB_TYPE_VARCHAR), false, loadOneRows};
  if (Error err = registerScalarUDFUnwrapped(db, std::move(single), fns)) return err;

  const std::string many = "load_source_contents_udf_" + session_id;
  duckdb_logical_type descriptor = structOf({{"source_file_id", basic(DUCKDB_TYPE_BIGINT)},
                                             {"source_file_found", basic(DUCKDB_TYPE_BOOLEAN)},
                                             {"host_location", basic(DUCKDB_TYPE_VARCHAR)},
                                             {"target_location", basic(DUCKDB_TYPE_VARCHAR)}});
  duckdb_logical_type result = structOf({{"source_file_id", basic(DUCKDB_TYPE_BIGINT)},
                                         {"content", basic(DUCKDB_TYPE_VARCHAR)},
                                         {"failure_reasons", listOf(basic(DUCKDB_TYPE_VARCHAR))}});
  // Volatile, so DuckDB does not fold or reuse calls with equal arguments; the single-file
  // function is registered without this.
  ScalarSpec batch{many, {basic(DUCKDB_TYPE_VARCHAR), listOf(descriptor)}, listOf(result), true, loadManyRows};
  if (Error err = registerScalarUDFUnwrapped(db, std::move(batch), fns)) return err;

  const std::string v = sqlDoubleQuoteString(view);
  // The single macro yields null when the view has no matching row. The batch macro numbers the
  // requested IDs, so order and duplicates survive, and its LEFT JOIN keeps unknown IDs with
  // source_file_found false. All descriptors of a run go into one list and one function call, and
  // MATERIALIZED keeps that call from being evaluated again when its results are unnested.
  const std::string script =
      "CREATE OR REPLACE MACRO load_source_content(run_id_param, src_id) AS (SELECT " + one +
      "(source_file_id, host_location, target_location, run_id_param) FROM " + v +
      " WHERE run_id = run_id_param AND source_file_id = src_id);\n"
      "CREATE OR REPLACE MACRO load_source_contents(run_id_param, source_ids) AS TABLE "
      "WITH requested AS (SELECT r.source_file_id, r.request_index FROM unnest(CAST(source_ids AS BIGINT[])) WITH "
      "ORDINALITY AS r(source_file_id, request_index)), "
      "descriptors AS (SELECT requested.request_index, requested.source_file_id, source_files.source_file_id IS NOT "
      "NULL AS source_file_found, source_files.host_location, source_files.target_location FROM requested LEFT JOIN " +
      v +
      " AS source_files ON source_files.run_id = run_id_param AND source_files.source_file_id = "
      "requested.source_file_id), "
      "batch AS MATERIALIZED (SELECT " +
      many +
      "(run_id_param, list(struct_pack(source_file_id := source_file_id, source_file_found := source_file_found, "
      "host_location := host_location, target_location := target_location) ORDER BY request_index)) AS results "
      "FROM descriptors GROUP BY run_id_param) "
      "SELECT result.source_file_id, result.content, result.failure_reasons FROM batch, UNNEST(results) WITH "
      "ORDINALITY AS fetched(result, result_index) ORDER BY result_index;";
  // Runs after both functions are registered, as the macros call them by name. Macro names carry
  // no session ID, so a later registration in the same database redirects them to its own
  // functions.
  if (Error err = db.Conn()->Exec(Context::Background(), script)) return err;
  return fns;
}

}  // namespace lumetra::renderimpls
