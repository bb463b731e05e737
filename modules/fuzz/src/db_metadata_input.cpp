/*
 * Opens the input as a database metadata file and, if the reader accepts it, checks that the
 * resulting tables are consistent. Rejection by the expected codec error or by an assertion
 * failure is an ordinary outcome. A broken table rule or any other codec error throws
 * std::logic_error, which passes both handlers and stops the fuzzer.
 */
#include "fuzz/db_metadata_input.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "db/read/db_metadata_file.h"

namespace corlith::fuzz {
namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

/// What a caller of the reader relies on in accepted tables.
void check_tables(const db::db_metadata_tables_t& tables) {
    std::unordered_set<db::db_entry_id_t> directory_ids;
    std::unordered_set<db::db_entry_id_t> stream_ids;
    for (const auto& [parent, children] : tables.directories) {
        for (const auto& [key, id] : children) {
            require(id != db::db_root_directory_id && id != db::db_metadata_id, "reserved directory id accepted");
            // insert reports false in second when the id is already there, including under another
            // parent.
            require(directory_ids.insert(id).second, "directory id accepted twice");
        }
    }
    for (const auto& [parent, children] : tables.streams) {
        for (const auto& [key, id] : children) {
            require(id != db::db_root_directory_id && id != db::db_metadata_id, "reserved stream id accepted");
            require(stream_ids.insert(id).second, "stream id accepted twice");
            require(!directory_ids.contains(id), "id accepted as directory and stream");
        }
    }
    // Parents are checked in a separate pass, because a directory may be visited before the entry
    // that introduces its parent.
    for (const auto& [parent, children] : tables.directories) {
        require(parent == db::db_root_directory_id || directory_ids.contains(parent), "orphan directory accepted");
    }
    for (const auto& [parent, children] : tables.streams) {
        // The root is not exempt here: its id is barred from directory_ids above, so a stream
        // directly under the root fails.
        require(directory_ids.contains(parent), "orphan stream accepted");
    }
    for (const auto& [stream, entries] : tables.l0_index) {
        require(stream_ids.contains(stream), "l0 index of an unknown stream accepted");
        require(!entries.empty(), "empty l0 list");
        // Neighbours that compare equal pass; just an entry that orders before its predecessor
        // fails.
        require(std::is_sorted(entries.begin(), entries.end(), db::l0_index_entry_less), "l0 list not sorted");
    }
}

}  // namespace

input_outcome_t process_db_metadata_input(std::span<const std::uint8_t> data) {
    try {
        const db::no_feature_flags_t any_features(true);
        const auto tables = db::db_metadata_file_open(any_features, data);
        check_tables(tables);
        return input_outcome_t::accepted;
    } catch (const codec_exception_t& error) {
        // The input holds nothing but metadata, so a codec error with another code counts as a
        // failure of the reader, not as a rejection.
        if (error.code() != codec_error_code_t::invalid_db_metadata_file) {
            throw std::logic_error(std::string("unexpected codec error: ") + error.what());
        }
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
}

}  // namespace corlith::fuzz
