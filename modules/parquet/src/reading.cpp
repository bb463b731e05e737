// Reading tables back: a query's result, or a Parquet file, as texts.

#include <duckdb.h>

#include <string>

#include "duckdb_engine.h"
#include "parquet/table_writer.h"

namespace corlith::parquet {

namespace fs = std::filesystem;

// Runs `sql` on a connection of its own and collects the whole result in memory. The text becomes
// a subquery, so it must be a single query without a closing semicolon.
result_t<text_table_t> query_text(const std::string& sql) {
    connection_t connection;
    if (status_t connected = connection.connect(); !connected.is_ok()) {
        return connected;
    }
    // Every column as DuckDB's text of it, nested values included.
    const std::string as_text = "SELECT COLUMNS(*)::VARCHAR FROM (" + sql + ")";
    duckdb_result result;
    if (duckdb_query(connection.get(), as_text.c_str(), &result) != DuckDBSuccess) {
        status_t failed = status_t::error(duckdb_result_error(&result));
        duckdb_destroy_result(&result);
        return failed;
    }
    text_table_t table;
    const idx_t columns = duckdb_column_count(&result);
    for (idx_t c = 0; c < columns; ++c) {
        table.names.emplace_back(duckdb_column_name(&result, c));
    }
    // A null chunk ends the result; each fetched chunk is ours and is destroyed at the end of its
    // round.
    for (duckdb_data_chunk chunk = duckdb_fetch_chunk(result); chunk != nullptr;
         chunk = duckdb_fetch_chunk(result)) {
        const idx_t size = duckdb_data_chunk_get_size(chunk);
        const std::size_t first = table.rows.size();
        // New rows start with an empty optional in every column, so a NULL needs no more than
        // being skipped. After a first chunk of 2048 rows, `first` is 2048 and row 5 of the next
        // chunk lands in rows[2053].
        table.rows.resize(first + size, std::vector<std::optional<std::string>>(columns));
        for (idx_t c = 0; c < columns; ++c) {
            duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
            auto* strings = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector));
            const std::uint64_t* validity = duckdb_vector_get_validity(vector);
            for (idx_t r = 0; r < size; ++r) {
                // A null validity mask means that the vector has no NULLs.
                if (validity != nullptr && !duckdb_validity_row_is_valid(const_cast<std::uint64_t*>(validity), r)) {
                    continue;
                }
                // Short strings lie inside the duckdb_string_t itself, so the data is taken
                // through the address of the vector's element. The explicit length keeps zero
                // bytes within a text.
                table.rows[first + r][c] =
                    std::string(duckdb_string_t_data(&strings[r]), duckdb_string_t_length(strings[r]));
            }
        }
        duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_result(&result);
    return table;
}

result_t<text_table_t> read_parquet_text(const fs::path& path) {
    return query_text("SELECT * FROM read_parquet(" + sql_string_literal(path.string()) + ")");
}

}  // namespace corlith::parquet
