/*
 * Translates the writer's column types, names and compression into DuckDB's logical types and SQL
 * texts. The functions share no state; the text helpers leave the quoting itself to the engine's
 * utilities and add what it does not cover, such as NUL characters and names that collide once
 * their case is folded.
 */
#include "column_schema.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "quarv-engine/util/quote/quote.h"

namespace corlith::parquet {

std::string quoted_identifier(std::string_view name) { return lumetra::util::SQLIdentifier(name); }

/// The DuckDB type of a column of `type`; the caller destroys it.
duckdb_logical_type logical_type(column_type_t type) {
    switch (type) {
        case column_type_t::int32:
            return duckdb_create_logical_type(DUCKDB_TYPE_INTEGER);
        case column_type_t::int64:
            return duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
        case column_type_t::uint32:
            return duckdb_create_logical_type(DUCKDB_TYPE_UINTEGER);
        case column_type_t::uint64:
            return duckdb_create_logical_type(DUCKDB_TYPE_UBIGINT);
        case column_type_t::float64:
            return duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
        case column_type_t::boolean:
            return duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
        case column_type_t::utf8:
            return duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
        case column_type_t::uint32_list: {
            // The list type does not take over the element type, so the element is destroyed here,
            // and the caller has only the list to destroy.
            duckdb_logical_type element = duckdb_create_logical_type(DUCKDB_TYPE_UINTEGER);
            duckdb_logical_type list = duckdb_create_list_type(element);
            duckdb_destroy_logical_type(&element);
            return list;
        }
        case column_type_t::timestamp_us_utc:
            return duckdb_create_logical_type(DUCKDB_TYPE_TIMESTAMP_TZ);
    }
    // Reached only by a value outside the enumeration: the switch has no default, which lets a
    // compiler warn when a new type is not handled.
    return duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
}

const char* type_name(column_type_t type) {
    switch (type) {
        case column_type_t::int32:
            return "int32";
        case column_type_t::int64:
            return "int64";
        case column_type_t::uint32:
            return "uint32";
        case column_type_t::uint64:
            return "uint64";
        case column_type_t::float64:
            return "double";
        case column_type_t::boolean:
            return "boolean";
        case column_type_t::utf8:
            return "utf8";
        case column_type_t::uint32_list:
            return "list of uint32";
        case column_type_t::timestamp_us_utc:
            return "timestamp";
    }
    return "?";
}

const char* compression_name(compression_t compression) {
    switch (compression) {
        case compression_t::zstd:
            return "zstd";
        case compression_t::snappy:
            return "snappy";
        case compression_t::none:
            break;
    }
    return "uncompressed";
}

/// DuckDB's column names are case-insensitive: two that differ in case only
/// are the same column.
status_t check_unique_names(const std::vector<column_spec_t>& columns) {
    // Folds the ASCII letters only, byte by byte and whatever the locale: "Id" and "ID" both
    // become "id", while bytes of other characters stay as they are.
    const auto folded = [](std::string_view name) {
        std::string out(name);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    };
    // A linear search over the names so far, so the cost grows with the square of the column
    // count. The first name that repeats an earlier one is reported, spelled as the caller wrote
    // it.
    std::vector<std::string> seen;
    seen.reserve(columns.size());
    for (const column_spec_t& column : columns) {
        std::string name = folded(column.name);
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            return status_t::error("Catalog Error: Column with name " + column.name + " already exists!");
        }
        seen.push_back(std::move(name));
    }
    return status_t::ok();
}

/// `text` as an SQL expression of that text: a string literal, with NUL
/// characters (which a statement's text cannot hold) joined in as chr(0).
std::string sql_text_expression(std::string_view text) {
    // The usual text has no NUL and stays a single literal.
    if (text.find('\0') == std::string_view::npos) {
        return sql_string_literal(text);
    }
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t nul = text.find('\0', start);
        // Each piece between NULs becomes a literal, empty ones too. The three characters a, NUL,
        // b give 'a' || chr(0) || 'b', and a text that ends in NUL ends with an empty literal, as
        // `start` may equal the text's size.
        out += sql_string_literal(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
        if (nul == std::string_view::npos) {
            break;
        }
        out += " || chr(0) || ";
        start = nul + 1;
    }
    return out;
}

std::string sql_string_literal(std::string_view text) { return lumetra::util::SQLStringLiteral(text); }

}  // namespace corlith::parquet
