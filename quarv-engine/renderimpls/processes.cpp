/*
 * Fills a processes table and a threads table per run from the run's applications.xml. Decoding
 * has two stages: attributes are first copied out of the XML as text, then checked and converted
 * into typed rows, so that an error can name the attribute, its text and the element. Initialize
 * resolves the file, reserves both table names in the manifest, creates the tables and appends the
 * rows in bulk. When the file cannot be resolved the tables are left empty, but a pending transfer
 * or a file that fails to parse ends the loop with an error.
 */
#include "quarv-engine/renderimpls/processes.h"

#include <charconv>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::renderimpls {

namespace {

// A missing attribute and an empty one look the same from here on: an error for required numbers,
// no value for optional ones, false for flags.
std::string attr(const util::XMLElement& e, std::string_view name) {
  const std::string* v = e.Attribute(name);
  return v != nullptr ? *v : std::string();
}

// A decimal 64-bit integer: an optional sign and decimal digits, nothing
// else.
Result<int64_t> parseInt64(const std::string& text) {
  const std::string prefix = "parsing \"" + text + "\": ";
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Catches an empty string as well as a lone sign, which also makes the access to text[0] below
  // valid.
  if (i == text.size()) return errors::New(prefix + "invalid syntax");
  // Checked up front because from_chars stops quietly at the first character it can't use and
  // would read "12x" as 12.
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return errors::New(prefix + "invalid syntax");
  int64_t v = 0;
  // from_chars accepts a minus sign but no plus, so only a plus is stepped over: "+5" is parsed
  // from the "5", "-5" from the sign.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), v);
  // Well-formed digits can still be too large, as 9223372036854775808 is by one.
  if (ec == std::errc::result_out_of_range) return errors::New(prefix + "value out of range");
  if (ec != std::errc() || ptr != text.data() + text.size()) return errors::New(prefix + "invalid syntax");
  return v;
}

// Empty text is an error here, and out keeps its old value on failure.
Error required(const std::string& attr_name, const std::string& text, const std::string& context, int64_t& out) {
  auto v = parseInt64(text);
  if (!v.ok()) return errors::Wrap("invalid " + attr_name + " '" + text + "' for " + context, v.error());
  out = *v;
  return nullptr;
}

// Empty text leaves out untouched, so a fresh row keeps no value; text that is present but not a
// number is still an error.
Error optionalInt(const std::string& attr_name, const std::string& text, const std::string& context,
                  std::optional<int64_t>& out) {
  if (text.empty()) return nullptr;
  int64_t v = 0;
  if (Error err = required(attr_name, text, context, v)) return err;
  out = v;
  return nullptr;
}

// Case is ignored for ASCII letters, so "YES" is true. Empty text means false, and other words,
// "true" included, are errors. The tid is used only in the message.
Error flag(const std::string& attr_name, const std::string& text, int64_t tid, bool& out) {
  std::string l;
  for (char c : text) l.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  if (l.empty() || l == "no") {
    out = false;
  } else if (l == "yes") {
    out = true;
  } else {
    return errors::New("invalid " + attr_name + " flag '" + text + "' for " + std::to_string(tid) +
                       ": expected yes/no");
  }
  return nullptr;
}

// Stops at the first row that fails. Rows are matched to columns by position, so their order must
// be that of the table definition.
Error appendRows(render::Session& session, const std::string& table, const std::string& what,
                 const std::vector<std::vector<render::sql::Value>>& rows) {
  auto app = newSessionAppender(session, table);
  if (!app.ok()) return app.error();
  Error result;
  for (const auto& row : rows) {
    if (Error err = (*app)->Append(row)) {
      result = errors::Wrap("failed to append " + what + " row", err);
      break;
    }
  }
  // Close runs after a failed append too. The append error takes precedence; otherwise a failure
  // of Close is what the caller sees.
  Error closed = (*app)->Close();
  return result ? result : closed;
}

render::sql::Value optValue(const std::optional<int64_t>& v) {
  return v ? render::sql::Value{*v} : render::sql::Value{};
}

// The row lists in Initialize follow this column order; a column added or moved here needs the
// same change there.
const char* kProcessesColumns =
    "(process_uid BIGINT, pid BIGINT, vm_uid BIGINT, name VARCHAR, start_time BIGINT, end_time BIGINT)";
const char* kThreadsColumns =
    "(thread_uid BIGINT, tid BIGINT, pid BIGINT, process_uid BIGINT, name VARCHAR, kernel BOOLEAN, idle BOOLEAN, "
    "start_time BIGINT, end_time BIGINT)";

}  // namespace

// Looks only at process elements directly below the root and thread elements directly below those,
// and passes over other elements. A different root is an error. Numbers are not checked at this
// stage.
Error applicationsFile::FromXML(const util::XMLElement& root) {
  if (root.Name != "applications")
    return errors::New("expected element type <applications> but have <" + root.Name + ">");
  for (const auto& p : root.Children) {
    if (p.Name != "process") continue;
    // The values are assigned by position, so they must follow the order of the struct's fields;
    // the thread list starts empty.
    applicationsProcess proc{attr(p, "uid"), attr(p, "pid"), attr(p, "vmUID"), attr(p, "start"),
                             attr(p, "end"), attr(p, "name"), {}};
    for (const auto& t : p.Children) {
      if (t.Name != "thread") continue;
      proc.Threads.push_back(applicationsThread{attr(t, "uid"), attr(t, "tid"), attr(t, "start"), attr(t, "end"),
                                                attr(t, "kernel"), attr(t, "idle"), attr(t, "name")});
    }
    Processes.push_back(std::move(proc));
  }
  return nullptr;
}

// One bad attribute fails the entire document, so callers never get a partial list of rows.
Result<parsedApplications> parseApplicationsXML(std::string_view data) {
  auto file = util::DecodeXML<applicationsFile>(data);
  if (!file.ok()) return errors::Wrap("failed to decode applications xml", file.error());
  parsedApplications out;
  for (const auto& p : file->Processes) {
    processRow row;
    row.name = p.Name;
    // Until the pid is known, the name identifies the process in errors. After that the pid does,
    // which is why it is converted first.
    if (Error err = required("pid", p.PID, p.Name, row.pid)) return err;
    if (Error err = required("uid", p.UID, p.Name, row.processUID)) return err;
    if (Error err = required("vmUID", p.VMUID, p.Name, row.vmUID)) return err;
    const std::string pctx = "process pid " + std::to_string(row.pid);
    if (Error err = optionalInt("start", p.Start, pctx, row.startTime)) return err;
    if (Error err = optionalInt("end", p.End, pctx, row.endTime)) return err;
    out.processes.push_back(row);
    for (const auto& t : p.Threads) {
      threadRow tr;
      tr.name = t.Name;
      // Threads take the pid and uid of the process element around them, which ties the rows of
      // the two tables together.
      tr.pid = row.pid;
      tr.processUID = row.processUID;
      if (Error err = required("tid", t.TID, t.Name, tr.tid)) return err;
      if (Error err = required("uid", t.UID, t.Name, tr.threadUID)) return err;
      const std::string tctx = "thread tid " + std::to_string(tr.tid);
      if (Error err = optionalInt("start", t.Start, tctx, tr.startTime)) return err;
      if (Error err = optionalInt("end", t.End, tctx, tr.endTime)) return err;
      if (Error err = flag("kernel", t.Kernel, tr.tid, tr.kernel)) return err;
      if (Error err = flag("idle", t.Idle, tr.tid, tr.idle)) return err;
      out.threads.push_back(std::move(tr));
    }
  }
  return out;
}

Error ProcessesAndThreadsRenderer::Configure(const render::Config& c) {
  config = c;
  return decodeRendererConfig(c, specificConfig);
}

render::OutputSpec ProcessesAndThreadsRenderer::GetOutputSpec() const {
  return render::OutputSpec{{outputPort("processes", render::CardinalityPerRun, "processes", "0.1.0"),
                             outputPort("threads", render::CardinalityPerRun, "threads", "0.1.0")}};
}

Error ProcessesAndThreadsRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>&) {
  // The default applies to an empty entity only, not to one made of spaces.
  const std::string entity = specificConfig.Entity.empty() ? "tool/drevik/0/" : specificConfig.Entity;
  const std::string path = util::JoinPath({entity, "applications.xml"});
  for (const auto& entry : session.Content().Entries) {
    // Resolved first: a file still in transfer leaves the run's tables to
    // the session's pending entries.
    auto component = entry.Model->ResolveComponent(path);
    // Returning before the names are reserved keeps the manifest free of entries for this run.
    if (!component.ok() && errors::Is(component.error(), cdf::ComponentPendingTransfer())) return component.error();

    const std::string processes = session.Manifest().AddEntry(
        outputEntryInfo(config, cdf::ComponentType{"processes", "0.1.0"}, {entry.ID}));
    const std::string threads =
        session.Manifest().AddEntry(outputEntryInfo(config, cdf::ComponentType{"threads", "0.1.0"}, {entry.ID}));
    const std::string qp = sqlDoubleQuoteString(processes), qt = sqlDoubleQuoteString(threads);

    // Other resolve errors, a missing file among them, count as a run without data: both tables
    // are created with their full columns and no rows.
    if (!component.ok()) {
      if (Error err = execSQL(session, "CREATE TABLE " + qp + " " + kProcessesColumns))
        return errors::Wrap("failed to create empty processes table", err);
      if (Error err = execSQL(session, "CREATE TABLE " + qt + " " + kThreadsColumns))
        return errors::Wrap("failed to create empty threads table", err);
      continue;
    }

    // The lambda gathers the open, read, close and parse failures in one place, so the path is
    // added to the message once, below.
    Result<parsedApplications> parsed = [&]() -> Result<parsedApplications> {
      auto stream = component->Open();
      if (!stream.ok()) return errors::Wrap("failed to open applications xml", stream.error());
      std::string data;
      char buf[65536];
      Error read_err;
      for (;;) {
        auto n = (*stream)->Read(buf, sizeof buf);
        if (!n.ok()) {
          read_err = n.error();
          // Leaves the loop instead of returning, so the stream is still closed; the read error is
          // then reported ahead of one from closing.
          break;
        }
        // A read of zero bytes marks the end of the file.
        if (*n == 0) break;
        data.append(buf, *n);
      }
      Error close_err = (*stream)->Close();
      if (read_err) return errors::Wrap("failed to decode applications xml", read_err);
      if (close_err) return errors::Wrap("failed to decode applications xml", close_err);
      return parseApplicationsXML(data);
    }();
    if (!parsed.ok()) return errors::Wrap("failed to parse " + component->AbsolutePath, parsed.error());

    // The tables are created after parsing has succeeded, so a broken file never leaves tables
    // that look like an empty run.
    if (Error err = execSQL(session, "CREATE TABLE " + qp + " " + kProcessesColumns))
      return errors::Wrap("failed to create processes table", err);
    std::vector<std::vector<render::sql::Value>> prow;
    for (const auto& p : parsed->processes)
      prow.push_back({p.processUID, p.pid, p.vmUID, p.name, optValue(p.startTime), optValue(p.endTime)});
    if (Error err = appendRows(session, processes, "process", prow)) return err;

    if (Error err = execSQL(session, "CREATE TABLE " + qt + " " + kThreadsColumns))
      return errors::Wrap("failed to create threads table", err);
    std::vector<std::vector<render::sql::Value>> trow;
    for (const auto& t : parsed->threads)
      trow.push_back({t.threadUID, t.tid, t.pid, t.processUID, t.name, t.kernel, t.idle, optValue(t.startTime),
                      optValue(t.endTime)});
    if (Error err = appendRows(session, threads, "thread", trow)) return err;
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
