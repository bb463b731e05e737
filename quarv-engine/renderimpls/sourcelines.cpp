/*
 * Turns one component's sample files into a periodic-samples table through a chain of SQL
 * statements on a single connection. A transient view hides whether files were found, so the later
 * steps run the same way over real rows or over none. The order is fixed: the view comes first,
 * paths known only from it are then added to the source-files table and mapped, and the samples
 * are joined to that table last. The view is dropped once the rows are stored.
 */
#include "quarv-engine/renderimpls/sourcelines.h"

#include <glob.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::renderimpls {

namespace {

namespace sql = render::sql;

Context bg() { return Context::Background(); }

// The cause goes in twice: as text for the reader and as an error object beside the new message.
Error failed(const std::string& what, const Error& err) {
  return errors::WithCauses(what + ": " + errors::TextOf(err), {err});
}

}  // namespace

std::string samplesFilePattern(const cdf::Component& component) {
  std::string base = component.AbsolutePath;
  if (!component.Compressed) return base + "-*.csv";
  // Dropping the last four characters moves the suffix behind the wildcard: a compressed
  // "/r/lines.zst" becomes "/r/lines-*.csv.zst". An uncompressed component keeps such an ending as
  // part of its prefix.
  if (base.size() > 3 && base.compare(base.size() - 4, 4, ".zst") == 0) base.resize(base.size() - 4);
  return base + "-*.csv.zst";
}

Result<bool> doSamplesFilesExist(const cdf::Component& component) {
  const std::string pattern = samplesFilePattern(component);
  glob_t found{};
  // glob(3): "*" matches within one path element only.
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT | GLOB_ERR, nullptr, &found);
  // The count is copied before globfree releases the structure's contents.
  const size_t count = found.gl_pathc;
  ::globfree(&found);
  // No match is an ordinary answer, not an error. GLOB_ERR makes an unreadable directory stop the
  // search, so that case ends in the failure below instead of looking like an absent file.
  if (rc == GLOB_NOMATCH) return false;
  if (rc != 0) return Error(errors::New("failed to match pattern " + util::QuoteText(pattern)));
  return count > 0;
}

// The column names and types match those of the view over real files, so the statements that read
// the view need no separate case; WHERE false removes the single row of nulls.
Error createEmptySamplesView(sql::Conn& conn, const std::string& view) {
  return conn.Exec(bg(), "CREATE OR REPLACE VIEW " + sqlDoubleQuoteString(view) +
                             " AS SELECT CAST(NULL AS VARCHAR) AS image_name, CAST(NULL AS VARCHAR) AS "
                             "source_file_path, CAST(NULL AS INTEGER) AS line_no, CAST(NULL AS VARCHAR) AS inlined, "
                             "CAST(NULL AS INTEGER) AS periodic_samples, CAST(NULL AS VARCHAR) AS function WHERE false");
}

Error createRawSamplesView(sql::Conn& conn, const std::string& view, const cdf::Component* component) {
  if (component == nullptr) return createEmptySamplesView(conn, view);
  auto exists = doSamplesFilesExist(*component);
  if (!exists.ok()) {
    // A failed look at the directory costs the samples but not the load: the caller gets an empty
    // view and goes on.
    logging::ProcessLogger()->Warnf(
        "failed to check for existence of periodic sampling files, creating empty table instead: {}",
        exists.error()->Text());
    return createEmptySamplesView(conn, view);
  }
  if (!*exists) return createEmptySamplesView(conn, view);
  // The analyser doubles quotes inside quoted cells, hence the escape
  // character; the function cell is "name (image)".
  return conn.Exec(
      bg(), "CREATE OR REPLACE VIEW " + sqlDoubleQuoteString(view) +
                " AS SELECT regexp_extract(\"Functions\", '\\(([^)]+)\\)', 1) AS image_name, \"File\" AS "
                "source_file_path, \"Line No\" AS line_no, \"Inlined\" AS inlined, \"Periodic Samples\" AS "
                "periodic_samples, rtrim(regexp_extract(\"Functions\", '([^(]+)\\(', 1)) AS function FROM read_csv(" +
                sqlQuoteString(samplesFilePattern(*component)) +
                ", header = true, null_padding = true, union_by_name = true, strict_mode = false, quote = '\"', "
                "escape = '\"', types = {'File': 'VARCHAR', 'Line No': 'INTEGER', 'Inlined': 'VARCHAR', "
                "'Periodic Samples': 'INTEGER', 'Functions': 'VARCHAR'})");
}

Error createAndPopulatePeriodicSamples(sql::Conn& conn, const std::string& table, const std::string& view,
                                       const std::string& source_files_table) {
  const std::string t = sqlDoubleQuoteString(table);
  const std::string sf = sqlDoubleQuoteString(source_files_table);
  if (Error err = conn.Exec(bg(), "CREATE TABLE " + t + " (source_file_id INTEGER NOT NULL REFERENCES " + sf +
                                      " (source_file_id), line_no INTEGER NOT NULL, periodic_samples INTEGER NOT "
                                      "NULL, function VARCHAR, inlined VARCHAR)"))
    return err;
  // The inner join translates paths into ids, so a sample whose path equals no target_location is
  // left out. Lines and counts must not be null for joined rows, or the whole insert fails.
  return conn.Exec(bg(), "INSERT INTO " + t +
                             " (source_file_id, line_no, periodic_samples, function, inlined) SELECT "
                             "f.source_file_id, s.line_no, s.periodic_samples, s.function, s.inlined FROM " +
                             sqlDoubleQuoteString(view) + " AS s JOIN " + sf +
                             " AS f ON s.source_file_path = f.target_location");
}

Error LoadSourceCodeAttributionTables(sql::Conn& conn, const cdf::ModelView& model, const std::string& samples_path,
                                      const std::string& source_files_table, const TableNameFunc& table_name) {
  auto resolved = model.ResolveComponentByManifestPattern(samples_path);
  std::optional<cdf::Component> component;
  if (resolved.ok()) {
    component = std::move(resolved).value();
  } else {
    // Returned without the usual wrapping and before anything is created, so the caller sees the
    // pending state itself.
    if (errors::Is(resolved.error(), cdf::ComponentPendingTransfer())) return resolved.error();
    logging::ProcessLogger()->Warnf("component not found for {}: {}", util::QuoteText(samples_path),
                                    resolved.error()->Text());
  }
  if (Error err = createRawSamplesView(conn, kRawSamplesView, component ? &*component : nullptr))
    return failed("failed to create raw samples view", err);
  // This has to precede the join below, which finds ids only for paths already in the table.
  if (Error err = updateSourceFiles(conn, kRawSamplesView, source_files_table))
    return failed("failed to update source files table", err);
  if (Error err = mapFilePaths(conn, newSourceMapperFromModel(model), source_files_table))
    return failed("failed to map source file paths", err);
  if (Error err = createAndPopulatePeriodicSamples(conn, table_name("periodic_samples"), kRawSamplesView,
                                                   source_files_table))
    return failed("failed to create periodic samples table", err);
  return conn.Exec(bg(), std::string("DROP VIEW ") + kRawSamplesView);
}

}  // namespace lumetra::renderimpls
