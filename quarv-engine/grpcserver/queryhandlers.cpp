/*
 * Runs SQL on render sessions and streams or collects the rows, and also lists sessions, closes
 * them and gathers run extras. A session lives either in this process's storage or in a render
 * worker, so the handlers ask workerSession first and turn to render_sessions_ otherwise. Both
 * ways of opening a statement fill an OpenQuery, whose accessor is then read chunk by chunk until
 * ErrEndOfData. Its destructor closes the statement before it gives the session's read hold back,
 * so early returns need no cleanup of their own. A run extra invokes a renderer, queries the
 * tables of its manifest through executeQueryInternal and closes the session at the end.
 */
#include "quarv-engine/grpcserver/queryhandlers.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <typeinfo>

#include "api/rpc/rpc.h"
#include "quarv-engine/cdf/component.h"
#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/grpcserver/renderhandlers.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/scriptutils/value.h"
#include "quarv-engine/telemetry/telemetry.h"

namespace lumetra::grpcserver {

namespace {

// Runs `fn` when the scope ends.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Several of these in one scope run in reverse order of declaration, which the functions below
  // use to close an accessor before its hold is released. The function must not throw, since a
  // destructor is noexcept by default and the process would end.
  ~Defer() {
    if (fn_) fn_();
  }
  // A copy would run the function a second time.
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

Error messageSizeExceeded() { return message::New("engine.grpcserver.api_quarv_query.MESSAGE_SIZE_EXCEEDED"); }

// A failed send: the transport's size refusal becomes our catalogue
// message, anything else stays as it is.
Error sendFailure(const Error& err) {
  auto status = rpc::StatusOf(err);
  // An error that carries no status falls through and is returned as it came.
  if (status && status->Code() == grpc::StatusCode::RESOURCE_EXHAUSTED) return messageSizeExceeded();
  return err;
}

// Goes out ahead of the rows, so a client learns the format and the columns even when the result
// has no rows. The command is the request's SQL text, unchanged.
Error sendDescription(const ::quarv::QueryRequest& req, quarvproto::QueryServer& stream,
                      const query::TableAccessor& table) {
  ::quarv::QueryResponse resp;
  auto* d = resp.mutable_description();
  d->set_format(TableFormatOfMediaType(table.Format()));
  d->set_command(req.query_sql());
  *d->mutable_columns() = marshalTableColumns(table);
  return stream.Send(resp);
}

// The media type of a requested table format.
Result<std::string> mediaTypeOf(::quarv::TableFormat format) {
  switch (format) {
    case ::quarv::PROTOBUF_STRUCT: return std::string(query::kFormatProtobufStruct);
    case ::quarv::ARROW_IPC_STREAM: return std::string(query::kFormatArrowStream);
    case ::quarv::UNKNOWN: return errors::New("unknown table format");
    // Protobuf enums can carry a number that has no name in the schema, so this branch is
    // reachable from a request.
    default: return errors::New("unrecognized table format");
  }
}

// Internal queries collect Struct rows only.
Result<std::string> internalMediaTypeOf(::quarv::TableFormat format) {
  // Takes the same arguments as mediaTypeOf, so either can be passed to the open functions. Arrow
  // is refused here because executeQueryInternal reads its result through the Struct row accessor.
  switch (format) {
    case ::quarv::PROTOBUF_STRUCT: return std::string(query::kFormatProtobufStruct);
    case ::quarv::ARROW_IPC_STREAM: return errors::New("unsupported format: ARROW_IPC_STREAM");
    case ::quarv::UNKNOWN: return errors::New("unknown table format");
    default: return errors::New("unrecognized table format");
  }
}

// A statement running on a session held for reading. The accessor (and
// with it the statement) is closed before the read hold is given back.
struct OpenQuery {
  // The worker whose instance holds the session, which outlives the result.
  std::shared_ptr<query::RenderWorker> worker;
  // Set for a session of this process and null for one in a worker, where no hold is taken here.
  std::shared_ptr<render::SessionAccess> held;
  std::unique_ptr<query::TableAccessorCloser> accessor;
  // Needed because declaring the deleted copy constructor removes the implicit default one.
  OpenQuery() = default;
  OpenQuery(const OpenQuery&) = delete;
  OpenQuery& operator=(const OpenQuery&) = delete;
  ~OpenQuery() {
    // Either member may be null when opening failed halfway. After this body the members go in
    // reverse order of declaration, so the worker pointer is released last.
    if (accessor) accessor->Close();
    if (held) held->Done();
  }
};

// Looks the request's session up (taking its read hold), maps its table
// format to a media type and runs the statement under `ctx`.
Error openQuery(render::SessionStorage& sessions, const Context& ctx, const ::quarv::QueryRequest& req,
                Result<std::string> (*media_type_of)(::quarv::TableFormat), OpenQuery& q) {
  auto access = sessions.GetSessionByID(req.session_id());
  if (!access.ok()) {
    // A session that is not there is NOT_FOUND to the caller, which tells
    // it from a query that failed; the text stays the storage's plain one
    // (a catalogue message would make the status FAILED_PRECONDITION).
    const std::string text = "session with id '" + req.session_id() + "' does not exist";
    return errors::WithCauses(text, {errors::New(text), rpc::NewStatus(grpc::StatusCode::NOT_FOUND, text)});
  }
  // Stored at once: from here on, each early return gives the hold back through the destructor of
  // q. A return before this line has no hold to give back.
  q.held = *access;
  auto media = media_type_of(req.table_format());
  if (!media.ok()) return media.error();
  auto opts = query::ExecuteOptionsForFormat(*media);
  if (!opts.ok()) return opts.error();
  opts->ReadOnly = req.read_only();
  std::shared_ptr<render::Database> db = q.held->S->Database();
  // A session can be registered without a database, and the pointer is dereferenced just below.
  if (!db) return errors::New("session with id '" + req.session_id() + "' has no database");
  // The query's own connection points at the session's schema, named by
  // the session's id.
  auto table = query::Execute(ctx, *db, req.query_sql(), opts->Format, opts->Settings, opts->ReadOnly,
                              req.session_id());
  if (!table.ok()) return table.error();
  // Set on success alone, so a failed statement leaves q with nothing to close.
  q.accessor = std::move(*table);
  return nullptr;
}

// The same for a session whose instance runs in `worker`: the statement is
// checked, prepared and run there, and its failure comes back unchanged.
Error openWorkerQuery(const std::shared_ptr<query::RenderWorker>& worker, const Context& ctx,
                      const ::quarv::QueryRequest& req, Result<std::string> (*media_type_of)(::quarv::TableFormat),
                      OpenQuery& q) {
  auto media = media_type_of(req.table_format());
  if (!media.ok()) return media.error();
  // The options serve as a check here: an unsupported media type is refused before the worker is
  // asked. The worker gets the media type itself.
  auto opts = query::ExecuteOptionsForFormat(*media);
  if (!opts.ok()) return opts.error();
  // Stored before the statement runs, so the worker object is held for at least as long as the
  // accessor that comes from it.
  q.worker = worker;
  auto table = worker->Execute(ctx, req.session_id(), req.query_sql(), *media, req.read_only());
  if (!table.ok()) return table.error();
  q.accessor = std::move(*table);
  return nullptr;
}

// The "%v" form of a plain row value.
std::string formatNative(const query::NativeValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return scriptutils::FormatDouble(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const query::NativeList& l) const {
      // Elements are separated by single spaces and nested lists recurse: the integer 1, a null
      // and true come out as "[1 <nil> true]".
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + formatNative(l[i]);
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v.v);
}

// In DuckDB ^ is exponentiation, so the sum is divided by 1,073,741,824 and comes out in GiB as a
// double: 3,221,225,472 bytes read as 3.0. The alias has to stay equal to the column name that
// listRendersFromSnapshot looks up.
constexpr const char* kMemoryStatement =
    "SELECT (SUM(MEMORY_USAGE_BYTES)/(1024^3)) AS 'total memory usage' FROM duckdb_memory()";

}  // namespace

::quarv::TableFormat TableFormatOfMediaType(const std::string& media_type) {
  // The reverse of mediaTypeOf for the two supported formats. Other text gives UNKNOWN and not an
  // error, so callers can put the result straight into a response.
  if (media_type == query::kFormatArrowStream) return ::quarv::ARROW_IPC_STREAM;
  if (media_type == query::kFormatProtobufStruct) return ::quarv::PROTOBUF_STRUCT;
  return ::quarv::UNKNOWN;
}

::quarv::Columns marshalTableColumns(const query::TableAccessor& table) {
  ::quarv::Columns out;
  // Names only, in the table's column order.
  for (size_t i = 0; i < table.ColumnCount(); ++i) out.add_columns()->set_name(table.Column(i).Name);
  return out;
}

// Sends the description and then one message per non-empty chunk. A failure in a later chunk
// reaches the client after earlier chunks have already gone out.
Error streamProtoStructTable(const ::quarv::QueryRequest& req, quarvproto::QueryServer& stream,
                             query::ProtoStructTableAccessor& table) {
  if (Error err = sendDescription(req, stream, table)) return err;
  for (;;) {
    auto rows = table.NextChunk();
    if (!rows.ok()) {
      // The end of the rows arrives as an error value and is the successful way out of the loop.
      if (errors::Is(rows.error(), query::ErrEndOfData())) return nullptr;
      return rows.error();
    }
    // An empty chunk does not mean the end; the accessor is simply asked again.
    if (rows->empty()) continue;
    ::quarv::QueryResponse resp;
    auto* chunk = resp.mutable_chunk();
    chunk->set_format(::quarv::PROTOBUF_STRUCT);
    auto* out = chunk->mutable_struct_chunk()->mutable_rows();
    out->Reserve(static_cast<int>(rows->size()));
    // Rows are moved and not copied, so the chunk is used up after this loop.
    for (auto& r : *rows) *out->Add() = std::move(r);
    // The synchronous transport cannot report an oversized write, so the
    // size is judged here, before anything of this chunk goes out.
    if (resp.ByteSizeLong() > kMaxQueryMessageBytes) return messageSizeExceeded();
    if (Error err = stream.Send(resp)) return sendFailure(err);
  }
}

// Cuts the byte stream into messages of kArrowPieceBytes, the last one possibly shorter. Piece
// borders follow the size alone, so a client has to join the pieces before it decodes them.
Error streamByteStreamTable(const ::quarv::QueryRequest& req, quarvproto::QueryServer& stream,
                            query::ByteStreamTableAccessor& table) {
  if (Error err = sendDescription(req, stream, table)) return err;
  auto reader = table.OpenReader();
  if (!reader.ok()) return reader.error();
  std::unique_ptr<query::ByteStream> r = std::move(*reader);
  // Declared after r, so it runs while the reader still exists, on every return below.
  Defer close([&] { r->Close(); });

  // One message, refilled for every piece.
  ::quarv::QueryResponse resp;
  auto* chunk = resp.mutable_chunk();
  chunk->set_format(TableFormatOfMediaType(table.Format()));
  std::string* bytes = chunk->mutable_binary_chunk()->mutable_bytes();
  for (;;) {
    // Back to full size each round, since the round before may have cut the string to what it had
    // read.
    bytes->resize(kArrowPieceBytes);
    size_t filled = 0;
    bool end = false;
    Error read_err;
    // One Read may give fewer bytes than asked for, so reads are gathered until the piece is full.
    // If each gives a third of a piece, three reads make one message.
    while (filled < kArrowPieceBytes) {
      auto n = r->Read(bytes->data() + filled, kArrowPieceBytes - filled);
      if (!n.ok()) {
        read_err = n.error();
        break;
      }
      // Zero bytes mark the end of the stream, not a pause.
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    bytes->resize(filled);
    // Bytes read before a failure or the end still go out first, and the error is returned after
    // them. A stream of exactly two pieces sends two messages: the third round reads nothing,
    // sends nothing and returns.
    if (filled > 0) {
      if (Error err = stream.Send(resp)) return sendFailure(err);
    }
    if (read_err) return read_err;
    if (end) return nullptr;
  }
}

Error QuarvServer::Query(const ::quarv::QueryRequest& req, quarvproto::QueryServer& stream) {
  // Opening and streaming sit in a lambda so that their many returns meet in one place for logging
  // and translation. It also means that q is gone by then: the statement is closed and the read
  // hold given back.
  Error err = [&]() -> Error {
    OpenQuery q;
    if (auto w = workerSession(req.session_id())) {
      if (Error err = openWorkerQuery(w->worker, stream.context(), req, mediaTypeOf, q)) return err;
    } else if (Error err = openQuery(*render_sessions_, stream.context(), req, mediaTypeOf, q)) {
      return err;
    }
    // The accessor's dynamic type, not the requested format, picks the way of streaming. A type
    // that is neither of the two is reported by its type name.
    if (auto* s = dynamic_cast<query::ProtoStructTableAccessor*>(q.accessor.get())) {
      return streamProtoStructTable(req, stream, *s);
    }
    if (auto* b = dynamic_cast<query::ByteStreamTableAccessor*>(q.accessor.get())) {
      return streamByteStreamTable(req, stream, *b);
    }
    return errors::New(std::string("query failed: unexpected table format ") + typeid(*q.accessor).name() +
                       " returned from query execution");
  }();
  // The failure's text may echo the client's SQL; the call's log keeps its
  // kind and position only.
  if (!err) return nullptr;
  grpclogging::SetFailureLogText(stream.context(), query::QueryFailureLogText(err));
  // A refusal, a bound reached or DuckDB's own error reaches every client
  // as the catalogue message that HTTP answers with.
  if (auto [status, answer] = query::ClientQueryFailure(err); status != 500) return answer;
  // Status 500 ends here, and the failure goes to the client as it came.
  return err;
}

// Opens a statement the way Query does but collects the whole result in memory instead of sending
// it. Rows and description are moved or copied into the result, so it stays valid after q has
// closed the statement on return.
Result<QuarvServer::InternalQueryResult> QuarvServer::executeQueryInternal(const Context& ctx,
                                                                         const ::quarv::QueryRequest& req) {
  OpenQuery q;
  if (auto w = workerSession(req.session_id())) {
    if (Error err = openWorkerQuery(w->worker, ctx, req, internalMediaTypeOf, q)) return err;
  } else if (Error err = openQuery(*render_sessions_, ctx, req, internalMediaTypeOf, q)) {
    return err;
  }
  // internalMediaTypeOf lets Struct rows through as the one format, so another accessor type here
  // means that execution did not keep to the request.
  auto* s = dynamic_cast<query::ProtoStructTableAccessor*>(q.accessor.get());
  if (s == nullptr) return errors::New(std::string("unexpected table format ") + typeid(*q.accessor).name());

  InternalQueryResult out;
  for (;;) {
    auto rows = s->NextChunk();
    if (!rows.ok()) {
      // The end of data leaves the loop, so a result without rows still gets its description with
      // the column names.
      if (errors::Is(rows.error(), query::ErrEndOfData())) break;
      return rows.error();
    }
    for (auto& r : *rows) out.Rows.push_back(std::move(r));
  }
  out.Description.set_format(TableFormatOfMediaType(s->Format()));
  out.Description.set_command(req.query_sql());
  *out.Description.mutable_columns() = marshalTableColumns(*s);
  return out;
}

// Renders the runs with one renderer and reads each wanted table of the manifest into the extra.
// The first failure ends it, and tables read before that are dropped with the local extra.
Result<::quarv::RunExtra> QuarvServer::queryRunExtraFailOnError(const Context& ctx,
                                                                const std::vector<::quarv::RunId>& runs,
                                                                const std::string& renderer,
                                                                const ManifestEntryFilter& filter,
                                                                const InvokeRenderFunc& invoke) {
  ::quarv::InvokeRenderRequest req;
  for (const auto& r : runs) *req.mutable_content()->add_runs() = r;
  req.add_renderer_config()->set_renderer(renderer);
  auto invoked = invoke(ctx, req);
  if (!invoked.ok()) return errors::Wrap("failed to invoke renderer \"" + renderer + "\"", invoked.error());
  const ::quarv::InvokeRenderResponse& resp = *invoked;
  // The session is this call's own: it is closed on every way out (an
  // empty or unknown id closes nothing).
  Defer close([&] {
    // Looked up when the scope ends, to pick the side that owns the session. The queries below
    // have released their read holds by then, as executeQueryInternal gives its hold back before
    // it returns.
    if (workerSession(resp.session_id())) {
      closeWorkerSession(ctx, resp.session_id());
    } else {
      render_sessions_->CloseRenderSession(resp.session_id());
    }
  });

  // A renderer that failed or waits for a transfer is a failed extra, not
  // an empty one.
  if (resp.invocation_statuses_size() == 1) {
    // One renderer was requested, so a single status speaks for the whole call.
    const auto& status = resp.invocation_statuses(0);
    if (status.has_error()) return errors::New(status.error().message());
    if (status.has_pending()) return errors::New(cdf::ComponentPendingTransfer()->Text());
  }

  ::quarv::RunExtra extra;
  for (const auto& entry : resp.manifest().entry()) {
    // An empty filter lets all entries pass.
    if (filter && !filter(entry)) continue;
    ::quarv::QueryRequest q;
    q.set_session_id(resp.session_id());
    // Quoted so that a table name with a space or an SQL keyword in it still reads as one
    // identifier.
    q.set_query_sql("SELECT * FROM " + render::sql::QuoteIdentifier(entry.table_name()));
    q.set_table_format(::quarv::PROTOBUF_STRUCT);
    auto result = executeQueryInternal(ctx, q);
    if (!result.ok()) return errors::Wrap("failed to query table \"" + entry.table_name() + "\"", result.error());
    ::quarv::TableWithDescription t;
    *t.mutable_description() = std::move(result->Description);
    auto* rows = t.mutable_chunk()->mutable_rows();
    // The cap applies after the query has run: a table of 1,000 rows contributes its first 256,
    // one of 10 rows all 10. The description is the same either way.
    const size_t n = std::min<size_t>(result->Rows.size(), 256);
    for (size_t i = 0; i < n; ++i) *rows->Add() = std::move(result->Rows[i]);
    (*extra.mutable_extra())[entry.table_name()] = std::move(t);
  }
  return extra;
}

::quarv::RunExtraOrError QuarvServer::QueryRunExtra(const Context& ctx, const std::vector<::quarv::RunId>& runs,
                                                    const std::string& renderer, const ManifestEntryFilter& filter,
                                                    const InvokeRenderFunc& invoke) {
  ::quarv::RunExtraOrError out;
  // Failure is part of the answer here and not an Error: the result holds either the extra or a
  // message naming the renderer, so a caller can keep the outcome of one renderer beside that of
  // another.
  auto extra = queryRunExtraFailOnError(ctx, runs, renderer, filter, invoke);
  if (extra.ok()) {
    *out.mutable_value() = std::move(*extra);
  } else {
    out.mutable_error()->set_message("failed to query run extra with renderer '" + renderer +
                                     "': " + errors::TextOf(extra.error()));
  }
  return out;
}

Error QuarvServer::GetTelemetrySpecification(const Context&, const ::quarv::GetTelemetrySpecificationRequest& req,
                                             ::quarv::GetTelemetrySpecificationResponse* resp) {
  const std::string& name = req.cpu_name();
  auto text = telemetry::ProcessCatalog().SpecificationText(name);
  // A name that is not in the catalogue is no failure. The call succeeds and the response simply
  // has no specification set.
  if (!text) return nullptr;
  auto* spec = resp->mutable_specification();
  spec->set_cpu_model(name);
  spec->set_json(*text);
  return nullptr;
}

// Lists the sessions of this process from ids taken earlier, measuring memory through each
// session's own database. A session that has gone, has no database or has a closed connection is
// left out, while another failure ends the whole listing.
Result<::quarv::RenderListing> QuarvServer::listRendersFromSnapshot(const std::vector<std::string>& ids) {
  ::quarv::RenderListing listing;
  // Keyed by database, so sessions that share one give a single instance entry: three sessions on
  // two databases list three sessions and two instances. The value measured last stays.
  std::map<std::string, double> memory;
  for (const auto& id : ids) {
    auto access = render_sessions_->GetSessionByID(id);
    if (!access.ok()) continue;  // closed since the snapshot
    std::shared_ptr<render::SessionAccess> held = *access;
    // Declared before the accessor's own guard below, so the statement is closed first and the
    // read hold released after it. The captured copy keeps the access object alive until then.
    Defer done([held] { held->Done(); });
    const std::string key = held->S->DatabaseKey();
    std::shared_ptr<render::Database> db = held->S->Database();
    if (!db) continue;
    // Asked on the session's own connection (no schema given), so that a
    // session whose connection was closed shows as closed.
    auto table = query::NewNativeRowTableAccessor(Context::Background(), *db, kMemoryStatement, 1);
    if (!table.ok()) {
      if (errors::Is(table.error(), render::sql::ErrConnClosed())) continue;
      return table.error();
    }
    std::unique_ptr<query::NativeRowTableAccessor> accessor = std::move(*table);
    Defer close([&] { accessor->Close(); });
    auto rows = accessor->NextChunk();
    if (!rows.ok()) {
      if (errors::Is(rows.error(), query::ErrEndOfData())) return errors::New("query returned 0 rows");
      return rows.error();
    }
    if (rows->empty()) return errors::New("query returned 0 rows");
    const auto& row = rows->front();
    auto it = row.find("total memory usage");
    // A missing column becomes an empty value, which the next check reports as "couldn't convert
    // <nil> to float64".
    query::NativeValue value = it == row.end() ? query::NativeValue{} : it->second;
    // Nothing but a double is accepted: an integer 3 would be refused with "couldn't convert 3 to
    // float64".
    const double* gib = std::get_if<double>(&value.v);
    if (gib == nullptr) return errors::New("couldn't convert " + formatNative(value) + " to float64");
    memory[key] = *gib;
    // Added after the measurement, so a listed session has an entry for its db key in the memory
    // map.
    auto* info = listing.add_sessions();
    info->set_session_id(id);
    info->set_db_key(key);
  }
  for (const auto& [key, gib] : memory) {
    auto* db = listing.add_db_instances();
    db->set_db_key(key);
    db->set_memory_usage_gib(gib);
  }
  return listing;
}

// Joins the listing of this process with those of the workers. The parts are gathered in a local
// listing, so resp is left untouched when one of them fails.
Error QuarvServer::ListRenders(const Context& ctx, const ::google::protobuf::Empty&, ::quarv::RenderListing* resp) {
  auto listing = listRendersFromSnapshot(render_sessions_->GetAllSessionIds());
  if (!listing.ok()) return listing.error();
  // The sessions of the instances in workers, each worker asked once; a
  // worker that ended lists nothing, and its sessions go.
  std::map<std::shared_ptr<query::RenderWorker>, std::pair<std::string, std::set<std::string>>> workers;
  {
    // The lock covers just the copying of keys and ids. The workers are called after it is
    // released, so a slow answer does not hold up other users of the session map.
    std::lock_guard lk(worker_sessions_mu_);
    for (auto it = worker_sessions_.begin(); it != worker_sessions_.end();) {
      if (!it->second.worker->Alive()) {
        // erase returns the next entry, which is why the loop header does not advance the iterator
        // itself.
        it = worker_sessions_.erase(it);
        continue;
      }
      // The first session of a worker creates its entry and later ones add their ids to the same
      // set, so each worker is asked once however many sessions it has.
      auto& [key, ids] = workers[it->second.worker];
      key = it->second.key;
      ids.insert(it->first);
      ++it;
    }
  }
  for (const auto& [worker, of] : workers) {
    const auto& [key, ids] = of;
    auto answer = worker->CallService(ctx, "list", "ListRenders", ::google::protobuf::Empty().SerializeAsString());
    if (!answer.ok()) {
      // A worker can end between the copy above and this call. It is then skipped, whereas a
      // failure from one that is still alive ends the listing.
      if (!worker->Alive()) continue;
      return answer.error();
    }
    ::quarv::RenderListing part;
    if (!part.ParseFromString(*answer)) return errors::New("render worker: unreadable ListRenders answer");
    bool any = false;
    for (const auto& info : part.sessions()) {
      // Sessions that the worker reports but that were not in the copied set are left out, for
      // instance one registered after the copy was made.
      if (ids.count(info.session_id()) == 0) continue;
      auto* out = listing->add_sessions();
      out->set_session_id(info.session_id());
      // The key recorded on this side replaces the one in the worker's answer, for sessions and
      // instances alike, so that the two still match each other in the joined listing.
      out->set_db_key(key);
      any = true;
    }
    // A worker with none of its sessions listed adds no instance entry either.
    if (!any) continue;
    for (const auto& db : part.db_instances()) {
      auto* out = listing->add_db_instances();
      out->set_db_key(key);
      out->set_memory_usage_gib(db.memory_usage_gib());
    }
  }
  *resp = std::move(*listing);
  return nullptr;
}

Error QuarvServer::CloseRender(const Context& ctx, const ::quarv::CloseRenderRequest& req,
                               ::google::protobuf::Empty*) {
  if (workerSession(req.session_id())) {
    closeWorkerSession(ctx, req.session_id());
    return nullptr;
  }
  // Asked first because closing an unknown id does nothing and reports nothing, and the caller has
  // to be able to tell the two apart.
  if (render_sessions_->SessionRegistered(req.session_id())) {
    render_sessions_->CloseRenderSession(req.session_id());
    return nullptr;
  }
  logging::ProcessLogger()->WithField("Id", req.session_id()).Warn("attempted to close render session that does not exist");
  // NOT_FOUND, as for a query of a session that is not there.
  return rpc::NewStatus(grpc::StatusCode::NOT_FOUND, "session with id '" + req.session_id() + "' does not exist");
}

}  // namespace lumetra::grpcserver
