/*
 * Answers time-window queries over trace spans from SQL. Initializing a renderer puts a dataset
 * into a registry shared by the sessions of one database and recreates the session's macro, which
 * filters the span tables and joins them with a native table function. The whole selection is made
 * while that function is bound: its arguments are decoded, the dataset is looked up by session and
 * name, and track lanes are streamed in over a separate connection. The scan afterwards copies the
 * finished rows out chunk by chunk. The caller's context goes along through bind, load and scan,
 * so a cancellation can end the work at each stage.
 */
#include "quarv-engine/renderimpls/traceviewport.h"

#include <algorithm>
#include <atomic>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

namespace {

constexpr const char* kInstanceStateKey = "trace_viewport";

// Process-wide, so a reader compares two values instead of expecting a fixed one. It counts reads
// that were begun, including those that fail or are cancelled later.
std::atomic<int64_t> trackReads{0};

}  // namespace

// ---- reading lanes ----

Result<std::vector<viewportLane>> readViewportLanes(const Context& ctx, int64_t track, duckdb_result* result) {
  std::vector<viewportLane> lanes;
  std::vector<int64_t> events, starts, ends;
  std::optional<uint32_t> laneRow;
  // Does nothing before the first span, so no empty lane is added. The vectors are assigned afresh
  // because a moved-from vector has no guaranteed content.
  auto closeLane = [&] {
    if (!events.empty()) lanes.emplace_back(std::move(events), std::move(starts), std::move(ends));
    events = {};
    starts = {};
    ends = {};
  };
  for (;;) {
    // Checked before each fetch, so a cancelled load stops at the next chunk even when no
    // statement is there to interrupt.
    if (Error err = ctx.Err()) return err;
    duckdb_data_chunk chunk = duckdb_fetch_chunk(*result);
    if (chunk == nullptr) break;
    const idx_t size = duckdb_data_chunk_get_size(chunk);
    // Faults are kept here instead of returned at once, so that the chunk is destroyed in one
    // place below on both paths. The loops test it and stop at the first fault.
    Error fault;
    if (duckdb_data_chunk_get_column_count(chunk) != 4) fault = errors::New("trace index query must return 4 columns");
    // The values are read in place, so the layouts must be the expected ones.
    for (idx_t c = 0; c < 4 && !fault; ++c) {
      duckdb_logical_type type = duckdb_vector_get_column_type(duckdb_data_chunk_get_vector(chunk, c));
      const duckdb_type id = duckdb_get_type_id(type);
      duckdb_destroy_logical_type(&type);
      // Columns 0 to 2 are read as int64_t and column 3 as uint32_t; with another width the casts
      // below would read wrong memory.
      if (id != (c < 3 ? DUCKDB_TYPE_BIGINT : DUCKDB_TYPE_UINTEGER))
        fault = errors::New("trace index column " + std::to_string(c) + " on track " + std::to_string(track) +
                            " has an unexpected type");
    }
    const int64_t* cols[3] = {};
    const uint32_t* rows = nullptr;
    for (idx_t c = 0; c < 4 && !fault; ++c) {
      duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c);
      uint64_t* validity = duckdb_vector_get_validity(v);
      // DuckDB gives a null validity pointer when the vector holds no NULL, so the row check is
      // skipped then.
      if (validity)
        for (idx_t r = 0; r < size && !fault; ++r)
          if (!duckdb_validity_row_is_valid(validity, r))
            fault = errors::New("NULL trace index column on track " + std::to_string(track));
      if (c < 3) cols[c] = static_cast<const int64_t*>(duckdb_vector_get_data(v));
      else rows = static_cast<const uint32_t*>(duckdb_vector_get_data(v));
    }
    for (idx_t r = 0; r < size && !fault; ++r) {
      // laneRow outlives the chunk, so a lane that runs over a chunk border stays one lane. This
      // relies on the result being ordered by row: a row number that came back later would open a
      // second lane.
      if (laneRow && *laneRow != rows[r]) closeLane();
      laneRow = rows[r];
      // Spans are half-open and must cover at least 1 ns: 2 to 3 passes, 2 to 2 is refused, and
      // one such span fails the whole track.
      if (cols[1][r] >= cols[2][r]) {
        fault = errors::New("invalid span duration for event " + std::to_string(cols[0][r]));
        break;
      }
      events.push_back(cols[0][r]);
      starts.push_back(cols[1][r]);
      ends.push_back(cols[2][r]);
    }
    duckdb_destroy_data_chunk(&chunk);
    if (fault) return fault;
  }
  // A null chunk ends the loop both at the end of the rows and after a failed stream; the result's
  // error text tells the two apart.
  if (const char* e = duckdb_result_error(result); e != nullptr) return errors::New(e);
  closeLane();
  // A cancellation after the last chunk still fails the load, so the caller does not get lanes for
  // a query that has ended.
  if (Error err = ctx.Err()) return err;
  return lanes;
}

// ---- datasets ----

namespace {

// The lanes of one track, read from the spans table `source` on a
// connection of its own; the context's end interrupts the statement.
Result<std::vector<viewportLane>> readTrackLanes(const Context& ctx, const std::weak_ptr<render::sql::DB>& weak,
                                                 const std::string& source, int64_t track) {
  // The locked pointer keeps the database alive until this function returns, while the dataset
  // itself holds no strong reference.
  auto db = weak.lock();
  if (!db) return render::sql::ErrDBClosed();
  auto conn = db->ConnectUnlogged(ctx);
  if (!conn.ok()) return conn.error();
  trackReads.fetch_add(1);
  // The table name is pasted into the statement, so it must arrive already quoted and qualified;
  // the track id is bound as a parameter. The order is the one readViewportLanes needs to split
  // lanes by row.
  const std::string sql = "\nSELECT event_id, start_ns, end_ns, row\nFROM " + source +
                          "\nWHERE track_id = ?\nORDER BY row, start_ns, end_ns, event_id";
  Result<std::vector<viewportLane>> out = errors::New("trace index query did not run");
  Error err = (*conn)->WithNative([&](duckdb_connection native) -> Error {
    // The query's end interrupts the statement.
    auto stop = ctx.AfterDone([native] { duckdb_interrupt(native); });
    duckdb_prepared_statement st = nullptr;
    duckdb_result res{};
    bool haveResult = false;
    if (duckdb_prepare(native, sql.c_str(), &st) == DuckDBError) {
      out = errors::New(duckdb_prepare_error(st) ? duckdb_prepare_error(st) : "failed to prepare the trace index query");
    } else if (duckdb_bind_int64(st, 1, track) == DuckDBError) {
      out = errors::New("failed to bind the track id");
    } else {
      // Set before the execution, because a failed one also fills the result with its error, which
      // has to be destroyed too.
      haveResult = true;
      if (duckdb_execute_prepared_streaming(st, &res) == DuckDBError) {
        // An interrupt makes the execution fail with DuckDB's own text; when the context has
        // ended, its error is reported instead.
        out = ctx.Err() ? ctx.Err() : errors::New(duckdb_result_error(&res) ? duckdb_result_error(&res) : "query failed");
      } else {
        out = readViewportLanes(ctx, track, &res);
      }
    }
    stop();
    if (haveResult) duckdb_destroy_result(&res);
    // Needed after a failed prepare as well, since the statement then holds the error text that
    // was copied above.
    duckdb_destroy_prepare(&st);
    // Query faults travel in out. A null error here says that the callback ran, which leaves err
    // for failures of WithNative itself.
    return nullptr;
  });
  (void)(*conn)->Close();
  if (err) return err;
  return out;
}

}  // namespace

std::shared_ptr<viewportDataset> newViewportDataset(std::weak_ptr<render::sql::DB> db, std::string source,
                                                    std::set<int64_t> validTracks) {
  // The loader takes a copy of source, because the string itself is moved into the dataset below.
  auto load = [db = std::move(db), source](const Context& ctx, int64_t track) {
    return readTrackLanes(ctx, db, source, track);
  };
  return std::make_shared<viewportDataset>(std::move(source), std::move(validTracks), std::move(load));
}

int64_t viewportTrackReadsForTesting() { return trackReads.load(); }

// ---- request decoding ----

namespace {
// Each field is optional so that a missing or null value is told from a real 0 or an empty list.
// The inner optional does the same for single track ids.
struct viewportJSONRequest {
  std::optional<std::string> dataset;
  std::optional<int64_t> start, finish, resolution;
  std::optional<std::vector<std::optional<int64_t>>> tracks;
  Error FromJSON(const util::JSONObjectReader& r) {
    if (auto err = r.Get("dataset", dataset)) return err;
    if (auto err = r.Get("start", start)) return err;
    if (auto err = r.Get("finish", finish)) return err;
    if (auto err = r.Get("resolution", resolution)) return err;
    return r.Get("tracks", tracks);
  }
};
}  // namespace

Result<viewportRequest> decodeViewportRequest(const std::string& json) {
  auto decoded = util::DecodeJSON<viewportJSONRequest>(json);
  if (!decoded.ok()) return decoded.error();
  const auto& d = *decoded;
  // Must come before the range check, which dereferences these optionals. An empty track list
  // passes; a null one does not.
  if (!d.dataset || !d.start || !d.finish || !d.resolution || !d.tracks) return errors::New("NULL argument");
  if (*d.finish <= *d.start || *d.resolution <= 0)
    return errors::New("end must exceed start and resolution must be positive");
  viewportRequest req{*d.dataset, *d.start, *d.finish, *d.resolution, {}};
  std::set<int64_t> seen;
  for (const auto& t : *d.tracks) {
    if (!t) return errors::New("NULL track ID");
    // insert reports false for a repeat, so [3,1,3] is collected as 3,1 and sorted to 1,3 below.
    if (seen.insert(*t).second) req.tracks.push_back(*t);
  }
  std::sort(req.tracks.begin(), req.tracks.end());
  return req;
}

// ---- the table function ----

namespace {

// The bind data of one call: the finished rows and a copy of the context, so that the scan can
// still notice a cancellation after the bind has returned.
struct viewportSource {
  viewportEvents rows;
  Context ctx;
};

struct viewportScan {
  size_t position = 0;
};

// Computes the complete answer, so faults of the request, the lookup and the selection surface as
// bind errors, before a row is produced. Argument 0 is the session ID and argument 1 the request
// JSON.
void bindViewport(duckdb_bind_info info) {
  auto* registry = static_cast<std::shared_ptr<viewportRegistry>*>(duckdb_bind_get_extra_info(info));
  // The calling client query's context, so that its cancellation reaches
  // the selection and the scan.
  Context ctx = Context::Background();
  duckdb_client_context client = nullptr;
  duckdb_table_function_get_client_context(info, &client);
  if (client) {
    // The background context stays in use when no context is known for this client, and the call
    // then cannot be cancelled through it.
    if (auto c = query::QueryContextForClientContext(client)) ctx = *c;
    duckdb_destroy_client_context(&client);
  }
  auto fail = [&](const Error& err) { duckdb_bind_set_error(info, errors::TextOf(err).c_str()); };
  std::string args[2];
  for (idx_t i = 0; i < 2; ++i) {
    duckdb_value v = duckdb_bind_get_parameter(info, i);
    const bool null = v == nullptr || duckdb_is_null_value(v);
    if (!null) {
      char* text = duckdb_get_varchar(v);
      args[i] = text ? text : "";
      duckdb_free(text);
    }
    // Destroyed before the NULL check returns, so both paths release the value.
    duckdb_destroy_value(&v);
    if (null) return fail(viewportQueryInvalid("NULL argument"));
  }
  auto req = decodeViewportRequest(args[1]);
  // Decoding errors are plain and get their code here; errors of the lookup and the selection are
  // passed on as they come.
  if (!req.ok()) return fail(viewportMessage("QUERY_INVALID", req.error()));
  auto ds = (*registry)->lookup(args[0], req->dataset);
  if (!ds.ok()) return fail(ds.error());
  auto rows = (*ds)->selectEvents(ctx, req->start, req->finish, req->resolution, req->tracks);
  if (!rows.ok()) return fail(rows.error());

  // One type handle serves the three columns. Their order must match cols[0] to cols[2] in
  // fillViewportChunk.
  duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
  duckdb_bind_add_result_column(info, "event_id", bigint);
  duckdb_bind_add_result_column(info, "track_id", bigint);
  duckdb_bind_add_result_column(info, "represented_count", bigint);
  duckdb_destroy_logical_type(&bigint);
  // DuckDB owns this object once it is set as bind data, and frees it through the deleter.
  auto* src = new viewportSource{std::move(rows).value(), ctx};
  duckdb_bind_set_cardinality(info, src->rows.events.size(), true);
  duckdb_bind_set_bind_data(info, src, [](void* p) { delete static_cast<viewportSource*>(p); });
}

void initViewport(duckdb_init_info info) {
  duckdb_init_set_init_data(info, new viewportScan{}, [](void* p) { delete static_cast<viewportScan*>(p); });
  // One thread keeps the rows in the order of the selection and lets position be a plain integer
  // without a lock.
  duckdb_init_set_max_threads(info, 1);
}

void fillViewportChunk(duckdb_function_info info, duckdb_data_chunk output) {
  auto* src = static_cast<viewportSource*>(duckdb_function_get_bind_data(info));
  auto* scan = static_cast<viewportScan*>(duckdb_function_get_init_data(info));
  if (Error err = src->ctx.Err()) {
    duckdb_function_set_error(info, errors::TextOf(err).c_str());
    return;
  }
  const size_t left = src->rows.events.size() - scan->position;
  // With 5000 rows and vectors of 2048, successive calls give 2048, 2048, 904 and then 0 rows; the
  // empty chunk tells DuckDB that the scan is over.
  const size_t n = std::min<size_t>(left, duckdb_vector_size());
  int64_t* cols[3];
  for (idx_t c = 0; c < 3; ++c)
    cols[c] = static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, c)));
  for (size_t i = 0; i < n; ++i) {
    cols[0][i] = src->rows.events[scan->position + i];
    cols[1][i] = src->rows.tracks[scan->position + i];
    cols[2][i] = src->rows.counts[scan->position + i];
  }
  scan->position += n;
  duckdb_data_chunk_set_size(output, n);
}

Error registerViewportFunction(render::Database& db, const std::shared_ptr<viewportRegistry>& registry) {
  return db.WithNativeConnection(Context::Background(), [&](render::sql::Conn& conn) -> Error {
    duckdb_table_function fn = duckdb_create_table_function();
    duckdb_table_function_set_name(fn, "trace_viewport_native");
    duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    duckdb_table_function_add_parameter(fn, varchar);
    duckdb_table_function_add_parameter(fn, varchar);
    duckdb_destroy_logical_type(&varchar);
    // The function owns a heap copy of the shared pointer, so the registry lives at least as long
    // as the function that reads it in bindViewport.
    duckdb_table_function_set_extra_info(fn, new std::shared_ptr<viewportRegistry>(registry),
                                         [](void* p) { delete static_cast<std::shared_ptr<viewportRegistry>*>(p); });
    duckdb_table_function_set_bind(fn, bindViewport);
    duckdb_table_function_set_init(fn, initViewport);
    duckdb_table_function_set_function(fn, fillViewportChunk);
    const duckdb_state st = duckdb_register_table_function(conn.Native(), fn);
    duckdb_destroy_table_function(&fn);
    if (st == DuckDBError) return errors::New("failed to register table function trace_viewport_native");
    return nullptr;
  });
}

Result<std::shared_ptr<viewportRegistry>> getViewportRegistry(render::Database& db) {
  auto registry = db.LoadOrStoreInstanceState(kInstanceStateKey, std::make_shared<viewportRegistry>());
  if (!registry) return errors::New("instance state \"trace_viewport\" holds another type");
  // Registers the function once per registry. Concurrent callers wait for the first one, and its
  // error is kept, so later renderers on this database get the same failure without another
  // attempt.
  std::call_once(registry->once, [&] { registry->err = registerViewportFunction(db, registry); });
  if (registry->err) return registry->err;
  return registry;
}

}  // namespace

// Table goes into the text as it is and must already be quoted, while session and dataset names
// become string literals. The time filter keeps overlapping spans: for a window from 100 to 200, a
// span ending at 100 is out and one ending at 101 is in.
std::string buildViewportMacro(const std::string& session, std::vector<viewportSQLSource> sources) {
  std::sort(sources.begin(), sources.end(), [](const viewportSQLSource& a, const viewportSQLSource& b) {
    return a.Table != b.Table ? a.Table < b.Table : a.Dataset < b.Dataset;
  });
  std::string unions;
  for (const auto& s : sources) {
    if (!unions.empty()) unions += "\n    UNION ALL\n";
    unions += "    SELECT s.event_id, s.track_id, s.start_ns, s.end_ns, s.row, s.name, s.parent_event_id, "
              "s.color_key, s.color, s.flags\n    FROM " +
              s.Table + " AS s\n    WHERE viewport_dataset = " + sqlQuoteString(s.Dataset) +
              "\n    AND list_contains(viewport_tracks::BIGINT[], s.track_id)\n"
              "    AND s.start_ns < viewport_end AND s.end_ns > viewport_start";
  }
  // The struct_pack field names must match the keys that viewportJSONRequest reads. The inner join
  // drops the spans that were not selected and adds the count to those that were.
  return "CREATE OR REPLACE MACRO trace_viewport(viewport_dataset, viewport_start, viewport_end, "
         "viewport_resolution, viewport_tracks) AS TABLE (\n"
         "  SELECT spans.event_id, spans.track_id, spans.start_ns, spans.end_ns, spans.row, spans.name, "
         "spans.parent_event_id, spans.color_key, spans.color, spans.flags, selected.represented_count\n"
         "  FROM (\n" + unions + "\n  ) AS spans\n"
         "  JOIN trace_viewport_native(" + sqlQuoteString(session) +
         ", to_json(struct_pack(dataset := viewport_dataset::VARCHAR, start := viewport_start::BIGINT, "
         "finish := viewport_end::BIGINT, resolution := viewport_resolution::BIGINT, "
         "tracks := viewport_tracks::BIGINT[]))::VARCHAR) AS selected USING (event_id, track_id)\n"
         "  ORDER BY spans.track_id, spans.row, spans.start_ns, spans.end_ns, spans.event_id\n)";
}

// ---- the renderer ----

TraceViewportRenderer::~TraceViewportRenderer() { Close(); }

Error TraceViewportRenderer::Configure(const render::Config& config) {
  // The ID becomes the dataset name that queries pass to the macro, so a renderer without one
  // could not be addressed.
  if (!config.Identity.ID || config.Identity.ID->empty())
    return viewportMessage("CONFIG_INVALID", errors::New("explicit renderer ID is required"));
  config_ = config;
  return nullptr;
}

render::InputSpec TraceViewportRenderer::GetInputSpec() const {
  return render::InputSpec{{outputPort("tracks", render::CardinalityOne, "trace_tracks", "0.1"),
                            outputPort("spans", render::CardinalityOne, "trace_spans", "0.1")}};
}

Error TraceViewportRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) {
  std::string tables[2];
  const char* ports[2] = {"tracks", "spans"};
  for (int i = 0; i < 2; ++i) {
    const std::vector<render::TableRef>* refs = nullptr;
    if (inputs) {
      auto it = inputs->find(ports[i]);
      if (it != inputs->end()) refs = &it->second;
    }
    // Missing inputs, an absent port and a port with several tables all end here.
    if (!refs || refs->size() != 1)
      return viewportMessage("INPUT_INVALID",
                             errors::New(std::string("port ") + ports[i] + " requires exactly one source"));
    tables[i] = (*refs)[0].Name;
  }
  // The dataset reads on a connection of its own, where a bare table name could resolve to another
  // schema, so names are qualified with the session's database and schema.
  auto where = querySQL(session, "SELECT current_database(),current_schema()");
  if (!where.ok()) return viewportMessage("INITIALIZATION_FAILED", where.error());
  if (where->RowCount() != 1 || !where->At(0, 0) || !where->At(0, 1))
    return viewportMessage("INITIALIZATION_FAILED", errors::New("no current database and schema"));
  auto qualify = [&](const std::string& t) {
    return sqlDoubleQuoteString(*where->At(0, 0)) + "." + sqlDoubleQuoteString(*where->At(0, 1)) + "." +
           sqlDoubleQuoteString(t);
  };
  // Tracks of other kinds, such as groups, stay out of the set, and a query naming one is refused
  // as an unknown span track.
  auto valid = querySQL(session, "SELECT track_id FROM " + qualify(tables[0]) + " WHERE track_kind='span'");
  if (!valid.ok()) return viewportMessage("INPUT_INVALID", valid.error());
  std::set<int64_t> validTracks;
  for (size_t i = 0; i < valid->RowCount(); ++i)
    if (valid->At(i, 0)) validTracks.insert(std::stoll(*valid->At(i, 0)));

  auto db = session.Database();
  if (!db) return viewportMessage("INITIALIZATION_FAILED", errors::New("session has no database"));
  auto registry = getViewportRegistry(*db);
  if (!registry.ok()) return viewportMessage("INITIALIZATION_FAILED", registry.error());
  auto dataset = newViewportDataset(db->DB(), qualify(tables[1]), std::move(validTracks));
  const viewportKey key{session.ID(), *config_.Identity.ID};
  auto sources = (*registry)->add(key.session, key.dataset, dataset);
  // On a refused name dataset_ is still unset, so a later Close() of this renderer does not remove
  // the entry that another one holds under the same key.
  if (!sources.ok()) {
    dataset->close();
    return sources.error();
  }
  // The members are set before the macro is created, so that Close() can take the dataset out
  // again if the statement fails.
  registry_ = *registry;
  dataset_ = dataset;
  key_ = key;
  if (Error err = execSQL(session, buildViewportMacro(key.session, *sources))) {
    Close();
    return viewportMessage("INITIALIZATION_FAILED", err);
  }
  return nullptr;
}

void TraceViewportRenderer::Close() {
  // An unset dataset_ marks a renderer that is closed or was not initialized, so repeated calls,
  // including the destructor's, do nothing.
  if (!dataset_) return;
  // Removed from the registry before it is closed, so new lookups stop finding it first. The macro
  // keeps its branch for the name; a query for it then fails in the lookup.
  registry_->remove(key_.session, key_.dataset);
  dataset_->close();
  dataset_.reset();
}

}  // namespace lumetra::renderimpls
