/*
 * Turns span fragments into three linked session tables: tracks, spans and per-span metadata.
 * Configure decodes and checks the JSON, then fixes a dependency order of the tracks, which yields
 * the track IDs, and declares one input port per span source. Initialize builds on that state: it
 * resolves the bound tables, checks their columns, reserves the output names in the manifest and
 * calls materialize, which fills the tables in foreign-key order. A temporary map gives events
 * trace-wide IDs and resolves parent links between fragments. When materialize fails, Initialize
 * drops the outputs and takes them out of the manifest again.
 */
#include "quarv-engine/renderimpls/tracedata.h"

#include <algorithm>
#include <set>

#include "quarv-engine/message/message.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/renderimpls/sysutiltimelinecanonical.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/uuid.h"

namespace lumetra::renderimpls {

namespace {

// The reason is appended directly, so the trailing dot matters: CONFIG_INVALID becomes
// engine.render.trace_data_renderer.CONFIG_INVALID.
constexpr const char* kPrefix = "engine.render.trace_data_renderer.";

std::string Q(std::string_view s) { return util::QuoteText(s); }

// The reason names the failed stage, the metadata carries values such as the renderer name, and
// the cause keeps the detailed text.
Error traceMessage(const std::string& reason, const message::Metadata& metadata, const Error& cause) {
  message::Message m = message::New(std::string(kPrefix) + reason);
  m = message::WithMetadata(m, metadata);
  return message::WithCause(m, cause);
}

// The type is compared as text with what the session reports, so it must be spelt exactly as the
// database prints it.
struct column {
  const char* name;
  const char* type;
};
// Checked in this order, so a fragment that lacks several columns is reported for the first one
// listed here.
constexpr column kRequired[] = {
    {"source_event_id", "VARCHAR"}, {"start_ns", "BIGINT"}, {"end_ns", "BIGINT"}, {"row", "UINTEGER"},
    {"name", "VARCHAR"}};
// parent_source_event_id must stay the first entry: Initialize takes kOptional[0] as an extra
// required column when a span source has a parent source.
constexpr column kOptional[] = {{"parent_source_event_id", "VARCHAR"},
                                {"color_key", "VARCHAR"},
                                {"color", "VARCHAR"},
                                {"flags", "UINTEGER"},
                                {"metadata", "JSON"}};

Result<std::map<std::string, std::string>> tableColumnTypes(render::Session& session, const std::string& table) {
  auto cols = sessionTableColumnTypes(session, table);
  if (!cols.ok()) return cols.error();
  std::map<std::string, std::string> out;
  for (auto& [n, t] : *cols) out.emplace(n, t);
  return out;
}

// Gives the select expression for a column that a fragment may lack. With color present it is
// span."color", otherwise NULL::VARCHAR, so the select list keeps its length and types whatever
// the fragment offers.
std::string optionalColumn(const std::map<std::string, std::string>& columns, const std::string& name,
                           const std::string& type) {
  if (columns.count(name)) return "span." + sqlDoubleQuoteString(name);
  return "NULL::" + type;
}

}  // namespace

Error traceTrackConfig::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("key", Key)) return err;
  if (auto err = r.Get("parent", Parent)) return err;
  if (auto err = r.Get("name", Name)) return err;
  return r.Get("kind", Kind);
}

Error traceSpanSourceConfig::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("input", Input)) return err;
  if (auto err = r.Get("track", Track)) return err;
  return r.Get("parent_source", ParentSource);
}

// A configuration without "tracks" gets through decoding with an empty list; it is
// validateTraceDataConfig that rejects it.
Error traceDataConfig::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("tracks", Tracks)) return err;
  return r.Get("spans", Spans);
}

// Works in passes, because a track may name a parent that is listed after it and a span source may
// name a later parent source. The maps hold pointers into config, which outlives them here.
Error validateTraceDataConfig(const traceDataConfig& config) {
  if (config.Tracks.empty()) return errors::New("trace data renderer requires at least one track");
  std::map<std::string, const traceTrackConfig*> tracks;
  for (const auto& t : config.Tracks) {
    if (t.Key.empty() || t.Name.empty()) return errors::New("trace track key and name must not be empty");
    if (t.Kind != "group" && t.Kind != "span")
      return errors::New("trace track " + Q(t.Key) + " has unsupported kind " + Q(t.Kind));
    // emplace leaves an existing entry alone and returns false in second, which is how a repeated
    // key shows.
    if (!tracks.emplace(t.Key, &t).second) return errors::New("duplicate trace track key " + Q(t.Key));
  }
  for (const auto& t : config.Tracks) {
    if (t.Parent.empty()) continue;
    auto p = tracks.find(t.Parent);
    if (p == tracks.end()) return errors::New("trace track " + Q(t.Key) + " references unknown parent " + Q(t.Parent));
    // Only groups can have members. This also means that a group never depends on a span track,
    // which orderedTraceTracks benefits from.
    if (p->second->Kind != "group")
      return errors::New("trace track " + Q(t.Key) + " references non-group parent " + Q(t.Parent));
    // Climbs from the track to its root and fails on the first key met twice. With a under b and b
    // under a, the walk from a visits b, then meets a again and reports the cycle at "a".
    std::set<std::string> visited{t.Key};
    for (std::string at = t.Parent; !at.empty();) {
      if (!visited.insert(at).second) return errors::New("trace track hierarchy contains a cycle at " + Q(at));
      auto it = tracks.find(at);
      // An unknown ancestor further up just ends this walk; it is reported when the loop reaches
      // the track that names it.
      if (it == tracks.end()) break;
      at = it->second->Parent;
    }
  }
  std::map<std::string, const traceSpanSourceConfig*> inputs;
  // Maps a track key to the input that claimed it first, so that the error can name both inputs.
  // materialize looks up a single source per track and depends on this rule.
  std::map<std::string, std::string> trackTakenBy;
  for (const auto& s : config.Spans) {
    if (s.Input.empty()) return errors::New("trace span input must not be empty");
    if (!inputs.emplace(s.Input, &s).second) return errors::New("duplicate trace input " + Q(s.Input));
    auto t = tracks.find(s.Track);
    if (t == tracks.end())
      return errors::New("trace span input " + Q(s.Input) + " references unknown track " + Q(s.Track));
    if (t->second->Kind != "span")
      return errors::New("trace span input " + Q(s.Input) + " references non-span track " + Q(s.Track));
    auto [taken, fresh] = trackTakenBy.emplace(s.Track, s.Input);
    if (!fresh)
      return errors::New("trace span inputs " + Q(taken->second) + " and " + Q(s.Input) + " both reference track " +
                         Q(s.Track));
  }
  for (const auto& s : config.Spans) {
    if (s.ParentSource.empty()) continue;
    if (!inputs.count(s.ParentSource))
      return errors::New("trace span input " + Q(s.Input) + " references unknown parent source " + Q(s.ParentSource));
    // Same climb as for tracks, along parent sources. A source that names itself passes the lookup
    // above and is caught here, since its own name is already in the visited set.
    std::set<std::string> visited{s.Input};
    for (std::string at = s.ParentSource; !at.empty();) {
      if (!visited.insert(at).second) return errors::New("trace span source hierarchy contains a cycle at " + Q(at));
      auto it = inputs.find(at);
      if (it == inputs.end()) break;
      at = it->second->ParentSource;
    }
  }
  return nullptr;
}

// Sorts the tracks so that rows can be inserted without breaking a foreign key: a parent track
// precedes its members, and the track that holds parent spans precedes the track of their
// children. Expects a validated configuration, as it looks up parent sources without checking that
// they exist.
Result<std::vector<traceTrackConfig>> orderedTraceTracks(const traceDataConfig& config) {
  std::map<std::string, std::set<std::string>> deps;
  std::map<std::string, std::string> trackOfInput;
  for (const auto& s : config.Spans) trackOfInput[s.Input] = s.Track;
  for (const auto& t : config.Tracks)
    if (!t.Parent.empty()) deps[t.Key].insert(t.Parent);
  // The dependency between two fragments is carried over to the tracks they fill, because spans
  // are later inserted track by track.
  for (const auto& s : config.Spans)
    if (!s.ParentSource.empty()) deps[s.Track].insert(trackOfInput[s.ParentSource]);
  std::vector<traceTrackConfig> ordered;
  std::set<std::string> placed;
  bool progress = true;
  // Sweeps the list until all tracks are placed or a sweep places none. A track placed early in a
  // sweep already counts for those after it, and ties keep the configuration order. For a member
  // listed before its group, the first sweep places the group and the second the member.
  while (progress && placed.size() < config.Tracks.size()) {
    progress = false;
    for (const auto& t : config.Tracks) {
      if (placed.count(t.Key)) continue;
      bool ready = true;
      // A track without dependencies gets an empty set from the lookup and is ready at once.
      for (const auto& d : deps[t.Key]) ready = ready && placed.count(d) > 0;
      if (!ready) continue;
      ordered.push_back(t);
      placed.insert(t.Key);
      progress = true;
    }
  }
  // Reached with tracks left over only when a whole sweep made no progress, meaning that the
  // remaining tracks wait for each other.
  if (placed.size() < config.Tracks.size())
    return errors::New("trace track and span source dependencies contain a cycle");
  return ordered;
}

// Name used in error metadata: the configured one, or the type name when that is empty.
std::string TraceDataRenderer::rendererName() const {
  return config_.Identity.Name.empty() ? "TraceDataRenderer" : config_.Identity.Name;
}

Error TraceDataRenderer::Configure(const render::Config& config) {
  // Stored before any check, because fail() reads the renderer name from config_.
  config_ = config;
  auto fail = [&](const Error& cause) {
    return traceMessage("CONFIG_INVALID", {{"rendererName", rendererName()}}, cause);
  };
  auto decoded = util::DecodeJSON<traceDataConfig>(config.JSON);
  if (!decoded.ok()) return fail(decoded.error());
  if (Error err = validateTraceDataConfig(*decoded)) return fail(err);
  auto ordered = orderedTraceTracks(*decoded);
  if (!ordered.ok()) return fail(ordered.error());
  // The decoded configuration and the order are taken over only after decoding, validation and
  // ordering have all succeeded.
  specificConfig_ = std::move(decoded).value();
  orderedTracks_ = std::move(ordered).value();
  trackIDs_.clear();
  // IDs are positions in dependency order, counted from 1, so a parent track has a lower ID than
  // its members.
  for (size_t i = 0; i < orderedTracks_.size(); ++i) trackIDs_[orderedTracks_[i].Key] = static_cast<int64_t>(i + 1);
  // Cleared first so that a second Configure does not add to the old ports. The port name is the
  // input name, which Initialize uses to find the bound table.
  inputSpec_.Ports.clear();
  for (const auto& s : specificConfig_.Spans)
    inputSpec_.Ports.push_back(outputPort(s.Input, render::CardinalityOne, "trace_span_fragment", "0.1"));
  return nullptr;
}

render::OutputSpec TraceDataRenderer::GetOutputSpec() const {
  return render::OutputSpec{{outputPort("tracks", render::CardinalityOne, "trace_tracks", "0.1"),
                             outputPort("spans", render::CardinalityOne, "trace_spans", "0.1"),
                             outputPort("metadata", render::CardinalityOne, "trace_metadata", "0.1")}};
}

// Requires a successful Configure. The binding and schema checks come before the manifest is
// touched, so a failure there leaves nothing to clean up.
Error TraceDataRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) {
  const std::string name = rendererName();
  // 1. One table per input port.
  std::map<std::string, std::string> tables;
  std::set<std::string> runIDs;
  for (const auto& port : inputSpec_.Ports) {
    const std::vector<render::TableRef>* refs = nullptr;
    if (inputs) {
      auto it = inputs->find(port.Name);
      if (it != inputs->end()) refs = &it->second;
    }
    // No inputs at all, an unbound port and an empty list count as 0 and fail in the same way as
    // two or more tables.
    const size_t count = refs ? refs->size() : 0;
    if (count != 1)
      return traceMessage("INPUT_INVALID", {{"input", port.Name}, {"rendererName", name}},
                          errors::New("trace input " + Q(port.Name) + " requires exactly one table, got " +
                                      std::to_string(count)));
    auto entry = session.Manifest().GetEntry((*refs)[0].Name);
    if (!entry.ok())
      return traceMessage("INPUT_INVALID", {{"input", port.Name}, {"rendererName", name}},
                          errors::Wrap("resolve trace input " + Q(port.Name), entry.error()));
    tables[port.Name] = (*refs)[0].Name;
    // The set removes runs shared by several inputs and sorts them, which gives the ascending
    // order used for the outputs.
    for (const auto& r : entry->Info().AssociatedContent()) runIDs.insert(r.Value);
  }
  // 2. The fragment schema.
  for (const auto& s : specificConfig_.Spans) {
    // Column faults carry only the renderer name as metadata; the input is named in the text.
    auto invalid = [&](const std::string& text) {
      return traceMessage("INPUT_INVALID", {{"rendererName", name}}, errors::New(text));
    };
    auto types = tableColumnTypes(session, tables[s.Input]);
    if (!types.ok())
      return traceMessage("INPUT_INVALID", {{"rendererName", name}},
                          errors::Wrap("inspect trace input " + Q(s.Input), types.error()));
    std::vector<column> required(std::begin(kRequired), std::end(kRequired));
    // Without this column the parent join in materialize would refer to a column that does not
    // exist.
    if (!s.ParentSource.empty()) required.push_back(kOptional[0]);
    for (const auto& c : required) {
      auto it = types->find(c.name);
      if (it == types->end())
        return invalid("trace input " + Q(s.Input) + " is missing required column " + Q(c.name));
      // The match is exact, with no widening: an INTEGER row column is refused although its values
      // might fit UINTEGER.
      if (it->second != c.type)
        return invalid("trace input " + Q(s.Input) + " column " + Q(c.name) + " must have type " + c.type + ", got " +
                       it->second);
    }
    // An absent optional column is fine and later reads as NULL, but one that is present must have
    // the listed type.
    for (const auto& c : kOptional) {
      auto it = types->find(c.name);
      if (it != types->end() && it->second != c.type)
        return invalid("trace input " + Q(s.Input) + " column " + Q(c.name) + " must have type " + c.type + ", got " +
                       it->second);
    }
  }
  // 3, 4. Outputs, associated with the inputs' runs in ascending order.
  std::vector<run::RunID> runs;
  for (const auto& r : runIDs) runs.push_back(run::RunID{r});
  auto& manifest = session.Manifest();
  // The entries come before the tables because AddEntry supplies the table names that materialize
  // creates.
  const std::string tracks = manifest.AddEntry(outputEntryInfo(config_, {"trace_tracks", "0.1"}, runs));
  const std::string spans = manifest.AddEntry(outputEntryInfo(config_, {"trace_spans", "0.1"}, runs));
  const std::string metadata = manifest.AddEntry(outputEntryInfo(config_, {"trace_metadata", "0.1"}, runs));

  Error err = materialize(session, tables, tracks, spans, metadata);
  if (!err) return nullptr;
  // Clean-up: the outputs go, newest first.
  std::vector<Error> all{err};
  // Reverse order of the references: metadata points to spans and spans to tracks, so a referenced
  // table goes last. IF EXISTS covers a failure that came before some of the tables were created.
  for (const std::string& t : {metadata, spans, tracks}) {
    if (Error drop = execSQL(session, "DROP TABLE IF EXISTS " + sqlDoubleQuoteString(t)))
      all.push_back(traceMessage("MATERIALIZATION_FAILED", {{"operation", "cleanup output"}, {"rendererName", name}},
                                 errors::Wrap("drop incomplete trace output " + Q(t), drop)));
    if (Error rm = manifest.RemoveEntry(t))
      all.push_back(traceMessage("MATERIALIZATION_FAILED", {{"operation", "cleanup output"}, {"rendererName", name}},
                                 errors::Wrap("remove incomplete trace output " + Q(t) + " from manifest", rm)));
  }
  // A clean-up failure does not hide the first error, which stays at the head of the joined list.
  // Without one, the original error is returned unchanged.
  return all.size() == 1 ? err : errors::Join(all);
}

// Creates and fills the three outputs. On failure it returns at once and leaves half-built outputs
// to Initialize; it removes only its own temporary map.
Error TraceDataRenderer::materialize(render::Session& session, const std::map<std::string, std::string>& tables,
                                     const std::string& tracks, const std::string& spans,
                                     const std::string& metadata) {
  const std::string name = rendererName();
  auto failed = [&](const std::string& operation, const Error& cause) {
    return traceMessage("MATERIALIZATION_FAILED", {{"operation", operation}, {"rendererName", name}}, cause);
  };
  const std::string qTracks = sqlDoubleQuoteString(tracks), qSpans = sqlDoubleQuoteString(spans),
                    qMeta = sqlDoubleQuoteString(metadata);

  // 6. The event identifier map, dropped whatever happens next.
  const std::string map = "trace_event_id_map_" + util::NewUUIDv4();
  const std::string qMap = sqlDoubleQuoteString(map);
  // The UNIQUE constraint makes a fragment that repeats a source_event_id fail here. The source
  // name is part of the key, so two fragments may use the same ID.
  if (Error err = execSQL(session, "CREATE TEMP TABLE " + qMap +
                                       " (source_name VARCHAR NOT NULL, source_event_id VARCHAR NOT NULL, event_id "
                                       "BIGINT PRIMARY KEY, UNIQUE (source_name, source_event_id))"))
    return failed("create event ID map", errors::Wrap("create trace event ID map", err));
  // The destructor runs on each return below, including the error returns. It is set up only once
  // the table exists.
  struct dropMap {
    render::Session& s;
    std::string t;
    ~dropMap() { dropTempTable(s, t); }
  } guard{session, map};
  if (!specificConfig_.Spans.empty()) {
    std::string unions;
    // The position in the configuration becomes source_order, so events are numbered fragment by
    // fragment. UNION ALL keeps repeated rows, which lets the UNIQUE constraint see them; a plain
    // UNION would merge them silently.
    for (size_t i = 0; i < specificConfig_.Spans.size(); ++i) {
      const auto& s = specificConfig_.Spans[i];
      if (!unions.empty()) unions += " UNION ALL ";
      unions += "SELECT " + std::to_string(i) + " AS source_order, " + sqlQuoteString(s.Input) +
                " AS source_name, source_event_id FROM " + sqlDoubleQuoteString(tables.at(s.Input));
    }
    // ROW_NUMBER counts from 1, hence the - 1 for IDs from 0. Within a fragment the IDs sort as
    // text, so "10" comes before "9".
    if (Error err = execSQL(session, "INSERT INTO " + qMap +
                                         " SELECT source_name, source_event_id, CAST(ROW_NUMBER() OVER (ORDER BY "
                                         "source_order, source_event_id) - 1 AS BIGINT) AS event_id FROM (" +
                                         unions + ")"))
      return failed("create event ID map", errors::Wrap("populate trace event ID map", err));
  }

  // 7. Tracks.
  if (Error err = execSQL(session, "CREATE TABLE " + qTracks + " (track_id BIGINT PRIMARY KEY, parent_track_id BIGINT REFERENCES " +
                                       qTracks + " (track_id), name VARCHAR NOT NULL, track_kind VARCHAR NOT NULL CHECK "
                                       "(track_kind IN ('group', 'span')), sort_order INTEGER NOT NULL, row_count "
                                       "UINTEGER, CHECK ((track_kind = 'group' AND row_count IS NULL) OR (track_kind = "
                                       "'span' AND row_count IS NOT NULL)))"))
    return failed("create tracks", errors::Wrap("create canonical trace tracks", err));
  // Positions among siblings follow the configuration, not the dependency order used for
  // inserting. Top-level tracks share the empty parent key and are counted together.
  std::map<std::string, int64_t> sortOrder;
  {
    std::map<std::string, int64_t> siblings;
    for (const auto& t : specificConfig_.Tracks) sortOrder[t.Key] = siblings[t.Parent]++;
  }
  // Dependency order matters here: parent_track_id refers to a row that must already be in the
  // table.
  for (const auto& t : orderedTracks_) {
    render::sql::Value parent = std::monostate{};
    if (!t.Parent.empty()) parent = trackIDs_.at(t.Parent);
    render::sql::Value rows = std::monostate{};
    // The CHECK demands a row count for span tracks and NULL for groups, so span tracks start at 0
    // until the spans are counted.
    if (t.Kind == "span") rows = int64_t{0};
    if (Error err = execSQL(session, "INSERT INTO " + qTracks + " VALUES (?, ?, ?, ?, ?, ?::UINTEGER)",
                            {trackIDs_.at(t.Key), parent, t.Name, t.Kind, sortOrder[t.Key], rows}))
      return failed("create tracks", errors::Wrap("insert canonical trace track " + Q(t.Key), err));
  }

  // 8. Spans, track by track in dependency order.
  if (Error err = execSQL(session, "CREATE TABLE " + qSpans + " (event_id BIGINT PRIMARY KEY, track_id BIGINT NOT NULL REFERENCES " +
                                       qTracks + " (track_id), start_ns BIGINT NOT NULL, end_ns BIGINT NOT NULL, row "
                                       "UINTEGER NOT NULL CHECK (row < 1000), name VARCHAR NOT NULL, parent_event_id "
                                       "BIGINT REFERENCES " + qSpans + " (event_id), color_key VARCHAR, color VARCHAR, "
                                       "flags UINTEGER, CHECK (end_ns > start_ns))"))
    return failed("create spans", errors::Wrap("create canonical trace spans", err));
  // Follows the track order so that parent spans are stored before children that refer to them.
  // Groups and span tracks without a source are skipped.
  for (const auto& t : orderedTracks_) {
    const traceSpanSourceConfig* src = nullptr;
    for (const auto& s : specificConfig_.Spans)
      if (s.Track == t.Key) src = &s;
    if (!src) continue;
    const std::string& table = tables.at(src->Input);
    auto columns = tableColumnTypes(session, table);
    if (!columns.ok()) return failed("create spans", columns.error());
    std::string parentSelect = "NULL::BIGINT", parentJoin;
    // The parent ID is looked up in the map under the parent source's name. The LEFT JOIN keeps a
    // span whose parent ID is NULL or unknown and leaves its parent_event_id NULL.
    if (!src->ParentSource.empty()) {
      parentSelect = "parent.event_id";
      parentJoin = " LEFT JOIN " + qMap + " AS parent ON parent.source_name = " + sqlQuoteString(src->ParentSource) +
                   " AND parent.source_event_id = span.parent_source_event_id";
    }
    // The select list is matched to the table by position, so it must keep the column order of the
    // CREATE TABLE above.
    const std::string sql =
        "INSERT INTO " + qSpans + " SELECT ids.event_id, CAST(" + std::to_string(trackIDs_.at(t.Key)) +
        " AS BIGINT), span.start_ns, span.end_ns, span.row, span.name, " + parentSelect + ", " +
        optionalColumn(*columns, "color_key", "VARCHAR") + ", " + optionalColumn(*columns, "color", "VARCHAR") + ", " +
        optionalColumn(*columns, "flags", "UINTEGER") + " FROM " + sqlDoubleQuoteString(table) + " AS span JOIN " +
        qMap + " AS ids ON ids.source_name = " + sqlQuoteString(src->Input) +
        " AND ids.source_event_id = span.source_event_id" + parentJoin +
        " ORDER BY span.start_ns, span.end_ns, ids.event_id";
    if (Error err = execSQL(session, sql))
      return failed("create spans", errors::Wrap("insert canonical trace spans from input " + Q(src->Input), err));
  }

  // 9. Row counts.
  if (Error err = execSQL(session, "UPDATE " + qTracks + " AS track SET row_count = (SELECT COALESCE(CAST(MAX(span.row) + 1 "
                                       "AS UINTEGER), 0::UINTEGER) FROM " + qSpans +
                                       " AS span WHERE span.track_id = track.track_id) WHERE track.track_kind = 'span'"))
    return failed("update track row counts", errors::Wrap("update canonical trace track row counts", err));

  // 10. Metadata.
  if (Error err = execSQL(session, "CREATE TABLE " + qMeta + " (owner_kind VARCHAR NOT NULL CHECK (owner_kind = 'span'), "
                                       "owner_id BIGINT NOT NULL REFERENCES " + qSpans + " (event_id), key VARCHAR "
                                       "NOT NULL, value JSON NOT NULL, PRIMARY KEY (owner_kind, owner_id, key))"))
    return failed("create metadata", errors::Wrap("create canonical trace metadata", err));
  // Collects one SELECT per fragment with a metadata column and inserts them together; if there is
  // none, the table stays empty but still exists.
  std::string unions;
  for (const auto& s : specificConfig_.Spans) {
    const std::string& table = tables.at(s.Input);
    auto columns = tableColumnTypes(session, table);
    if (!columns.ok()) return failed("create metadata", columns.error());
    if (!columns->count("metadata")) continue;
    if (!unions.empty()) unions += " UNION ALL ";
    // json_each yields one row per top-level key, so {"k":1,"j":"v"} becomes two rows for the
    // span. A key repeated within one object would violate the primary key.
    unions += "SELECT 'span'::VARCHAR AS owner_kind, owner.event_id AS owner_id, metadata.key, metadata.value FROM " +
              sqlDoubleQuoteString(table) + " AS span JOIN " + qMap + " AS owner ON owner.source_name = " +
              sqlQuoteString(s.Input) +
              " AND owner.source_event_id = span.source_event_id CROSS JOIN LATERAL json_each(span.metadata) AS "
              "metadata WHERE span.metadata IS NOT NULL";
  }
  if (!unions.empty()) {
    if (Error err = execSQL(session, "INSERT INTO " + qMeta + " SELECT * FROM (" + unions +
                                         ") ORDER BY owner_kind, owner_id, key"))
      return failed("create metadata", errors::Wrap("insert canonical trace metadata", err));
  }
  if (Error err = execSQL(session, "CREATE INDEX " + sqlDoubleQuoteString(metadata + "_owner_id_idx") + " ON " + qMeta +
                                       " (owner_id)"))
    return failed("create metadata", errors::Wrap("index canonical trace metadata by owner ID", err));
  return nullptr;
}

}  // namespace lumetra::renderimpls
