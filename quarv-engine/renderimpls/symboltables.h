#pragma once
// The symbol, image and source-file tables of one run, loaded from the
// analyser's symbols.json (component type cr-collect-symbols), and the
// mapping of the source paths that the target recorded to files on the
// host. The source-line attribution load reuses updateSourceFiles,
// mapFilePaths and newSourceMapperFromModel on the same source-files table.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/model.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/sql.h"

namespace lumetra::renderimpls {

// A target source path to (host path, found).
using SourceMapper = std::function<std::pair<std::string, bool>(const std::string& target_path)>;

// Given an output's component type name, records the output and returns the
// table name to create (letters, digits and underscores only).
using TableNameFunc = std::function<std::string(const std::string& component_type)>;

// The transient view over the symbols file.
inline constexpr const char* kRawSymbolsView = "raw_symbols";

// Loads the three tables of the run from the first candidate path that
// resolves as a symbols component; the callback is asked for the names in the
// order source_files, images, symbols.
Error LoadSymbolTables(render::sql::Conn& conn, const cdf::ModelView& model, const std::vector<std::string>& candidates,
                       const TableNameFunc& table_name);

Error createRawSymbolsView(render::sql::Conn& conn, const std::string& view, const cdf::Component& component);
bool doesSymbolsFieldExist(render::sql::Conn& conn, const std::string& key, const cdf::Component& component);
Error assertSymbolsFieldsExist(render::sql::Conn& conn, const cdf::Component& component);

Error createAndPopulateSourceFiles(render::sql::Conn& conn, const std::string& table, const std::string& view,
                                   const SourceMapper& mapper);
Error createAndPopulateImages(render::sql::Conn& conn, const std::string& table, const std::string& view);
Error createSymbols(render::sql::Conn& conn, const std::string& table);
// Every row of the view as a symbol; with `images_table`, each symbol takes
// the image id of its image name from that table.
Error createAndPopulateSymbols(render::sql::Conn& conn, const std::string& table, const std::string& view,
                               const std::string& source_files_table, const std::string& images_table = "");

// Adds the distinct non-null source_file_path values of `view` that the
// table does not hold yet, numbered on from the table's largest id in
// ascending path order.
Error updateSourceFiles(render::sql::Conn& conn, const std::string& view, const std::string& source_files_table);
// Sets host_location of every row that the mapper maps.
Error mapFilePaths(render::sql::Conn& conn, const SourceMapper& mapper, const std::string& source_files_table);

// A mapper over the host directories of the run's source-code.json; never
// fails (problems are logged and give a mapper that maps nothing).
SourceMapper newSourceMapperFromModel(const cdf::ModelView& model);
// A mapper over the directories, searched in order; none maps nothing.
SourceMapper NewSourceMapper(std::vector<std::string> host_paths);

}  // namespace lumetra::renderimpls
