// Rows filled in place: the writer hands out the room of its chunk or batch
// and the caller writes values, texts and nulls straight into it.

#include <algorithm>
#include <cstring>
#include <utility>

#include "parquet/table_writer.h"
#include "writer_state.h"

namespace corlith::parquet {

// Starts a round of filling in place: ask for the room, write values, texts and nulls into it,
// then commit the rows. The room is what is left of the current chunk, so 100 rows in a chunk of
// 2048 leave 1948. A row begun with appends must be ended first, because the room starts at a
// whole row.
result_t<std::size_t> table_writer_t::room_in_place() {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok() || s.column != 0) [[unlikely]] {
        if (s.closed || !s.failure.is_ok()) {
            return s.refuse(column_type_t::int64);
        }
        return s.fail(status_t::error("Invalid Input Error: the row has " + std::to_string(s.column) + " of its " +
                                      std::to_string(s.columns.size()) + " values"));
    }
    if (status_t fixed = s.check_in_place(); !fixed.is_ok()) [[unlikely]] {
        return fixed;
    }
    return static_cast<std::size_t>(s.chunk_capacity - s.chunk_rows);
}

// Returns the address of the column's value for the first row of the room. A commit moves the
// start of the room, and may hand the chunk over, so the pointer must be asked for again after
// each one.
result_t<void*> table_writer_t::values_in_place(std::size_t column, column_type_t type) {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok()) {
        return s.refuse(type);
    }
    if (column >= s.columns.size()) {
        return s.fail(status_t::error("Invalid Input Error: the table has no column " + std::to_string(column) +
                                      " (it has " + std::to_string(s.columns.size()) + ")"));
    }
    const column_spec_t& spec = s.columns[column];
    // The caller writes through an untyped pointer, so this comparison is the only check that its
    // type fits the column.
    if (spec.type != type) {
        return s.fail(status_t::error("Invalid Input Error: column " + spec.name + " takes " + type_name(spec.type) +
                                      ", not " + type_name(type)));
    }
    std::size_t width = 0;
    switch (type) {
        case column_type_t::boolean:
            width = sizeof(bool);
            break;
        case column_type_t::int32:
        case column_type_t::uint32:
            width = sizeof(std::uint32_t);
            break;
        case column_type_t::int64:
        case column_type_t::uint64:
        case column_type_t::float64:
        case column_type_t::timestamp_us_utc:
            width = sizeof(std::uint64_t);
            break;
        case column_type_t::utf8:
        case column_type_t::uint32_list:
            return s.fail(status_t::error("Invalid Input Error: column " + spec.name + " takes " + type_name(type) +
                                          " values by append only"));
    }
    // The slot's data starts at the chunk's first row, so the rows already there are skipped:
    // after 100 rows an int64 column's room starts at byte 800.
    return static_cast<void*>(static_cast<char*>(s.slots[column].data) + s.chunk_rows * width);
}

// Sets or takes back the null of one row, counted from the start of the room. In a text column a
// null also takes the place of the row's text, so it must come in turn with the texts.
status_t table_writer_t::null_in_place(std::size_t column, std::size_t row, bool null) {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok()) {
        return s.refuse(column_type_t::int64);
    }
    if (column >= s.columns.size() || row >= s.chunk_capacity - s.chunk_rows) {
        return s.fail(status_t::error("Invalid Input Error: no row " + std::to_string(row) + " of column " +
                                      std::to_string(column) + " in the room of the table"));
    }
    if (status_t fixed = s.check_in_place(); !fixed.is_ok()) [[unlikely]] {
        return fixed;
    }
    const column_spec_t& spec = s.columns[column];
    if (!spec.nullable) {
        return s.fail(status_t::error("null value for non-nullable column " + spec.name));
    }
    state_t::slot_t& slot = s.slots[column];
    const idx_t at = s.chunk_rows + row;
    const bool text = spec.type == column_type_t::utf8;
    if (!null) {
        // Without a validity mask no row is null yet and there is nothing to take back. For a text
        // row that has not been given so far, the flag changes nothing, as its text is still to
        // come.
        if (slot.validity != nullptr && (!text || row < s.room_texts[column])) {
            duckdb_validity_set_row_valid(slot.validity, at);
        }
        return status_t::ok();
    }
    // With texts given for rows 0 to 4, only row 5 can be made null. A gap would leave rows
    // without a text, and an earlier row has its text already.
    if (text && row != s.room_texts[column]) {
        return s.fail(status_t::error("Invalid Input Error: column " + spec.name + " takes its texts in row order: " +
                                      "row " + std::to_string(s.room_texts[column]) + " of the room next, not " +
                                      std::to_string(row)));
    }
    duckdb_validity_set_row_invalid(s.writable_validity(column), at);
    s.clear_value(column, at);
    if (text) {
        // The null counts as this row's text, so the next text goes to the row after it and
        // commit_in_place finds the row filled.
        ++s.room_texts[column];
        s.room_texts_given = true;
    }
    return status_t::ok();
}

namespace {

/// The texts of the next rows of the room, null where `nulls` (when given)
/// says so.
status_t put_texts_in_place(table_writer_t::state_t& s, std::size_t column, std::span<const std::string_view> values,
                            const bool* nulls) {
    if (s.closed || !s.failure.is_ok()) [[unlikely]] {
        return s.refuse(column_type_t::utf8);
    }
    if (column >= s.columns.size() || s.columns[column].type != column_type_t::utf8) [[unlikely]] {
        if (column >= s.columns.size()) {
            return s.fail(status_t::error("Invalid Input Error: the table has no column " + std::to_string(column) +
                                          " (it has " + std::to_string(s.columns.size()) + ")"));
        }
        return s.fail(status_t::error("Invalid Input Error: column " + s.columns[column].name + " takes " +
                                      type_name(s.columns[column].type) + ", not utf8"));
    }
    if (s.column != 0) [[unlikely]] {
        return s.fail(status_t::error("Invalid Input Error: the row has " + std::to_string(s.column) + " of its " +
                                      std::to_string(s.columns.size()) + " values"));
    }
    // The texts continue behind those already given for this room, so a caller can give a column's
    // texts in several calls.
    const std::size_t first = s.room_texts[column];
    const std::size_t room = s.chunk_capacity - s.chunk_rows;
    if (first + values.size() > room) [[unlikely]] {
        // Names the first row that does not fit. With 5 texts given and a room of 10, eight more
        // would reach past the end, and the message names row 10.
        const std::size_t row = std::max(first, room);
        return s.fail(status_t::error("Invalid Input Error: no row " + std::to_string(row) + " of column " +
                                      std::to_string(column) + " in the room of the table"));
    }
    if (status_t fixed = s.check_in_place(); !fixed.is_ok()) [[unlikely]] {
        return fixed;
    }
    // The first refusal among the texts in row order: a null where the
    // column takes none, or a text that is not UTF-8.
    const auto refusal = [&]() -> status_t {
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (nulls != nullptr && nulls[k]) {
                if (!s.columns[column].nullable) [[unlikely]] {
                    return s.fail(status_t::error("null value for non-nullable column " + s.columns[column].name));
                }
                continue;
            }
            if (const std::string_view failure = utf8_failure(values[k]); !failure.empty()) [[unlikely]] {
                return s.fail(status_t::error(std::string(failure)));
            }
        }
        return status_t::ok();
    };
    const idx_t at = s.chunk_rows + first;
    // This has to come before the copying: the batch path below calls refusal only when it meets a
    // byte that is not ASCII, so a null in a non-nullable column with plain texts would go
    // unnoticed.
    if (nulls != nullptr && !s.columns[column].nullable) [[unlikely]] {
        if (status_t refused = refusal(); !refused.is_ok()) {
            return refused;
        }
    }
    if (s.batch != nullptr) {
        // The texts are checked once they lie side by side: bytes all ASCII
        // are UTF-8 whichever texts they belong to, and the texts of a batch
        // with any other byte are checked one by one. A refusal fails the
        // writer, which drops what was copied.
        arrow_column_t& texts = s.batch->columns[column];
        std::size_t end = static_cast<std::size_t>(texts.offsets[at]);
        std::size_t bytes = 0;
        // The bytes are summed first so that one reserve covers all the texts. The data pointer
        // taken after it then stays good for the whole loop, which copies without growing the
        // buffer.
        for (std::size_t k = 0; k < values.size(); ++k) {
            bytes += nulls != nullptr && nulls[k] ? 0 : values[k].size();
        }
        texts.text.truncate(end);
        texts.text.reserve(end + bytes);
        char* data = texts.text.data();
        // Stays null as long as the column has no null in this batch; the mask is made at the
        // first null.
        std::uint64_t* validity = s.slots[column].validity;
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (nulls != nullptr && nulls[k]) {
                if (validity == nullptr) {
                    validity = s.writable_validity(column);
                }
                // The mask has one bit for each row, in words of 64, and a cleared bit means null.
                // Row 130 is bit 2 of word 2.
                validity[(at + k) / 64] &= ~(std::uint64_t{1} << ((at + k) % 64));
            } else {
                // An empty view may have a null data pointer, which memcpy must not be given even
                // for zero bytes.
                if (!values[k].empty()) {
                    std::memcpy(data + end, values[k].data(), values[k].size());
                }
                end += values[k].size();
            }
            // Each row gets its end offset, nulls included, as the next row starts there. From
            // offset 10, the texts "ab", null and "cde" give 12, 12 and 15.
            texts.offsets[at + k + 1] = static_cast<std::int64_t>(end);
        }
        const std::size_t start = static_cast<std::size_t>(texts.offsets[at]);
        // Non-ASCII bytes can't be judged joined together: a character split between two texts
        // would look whole here although neither text is valid UTF-8. That is why refusal looks at
        // each text by itself.
        if (!is_ascii(std::string_view(data + start, end - start))) {
            if (status_t refused = refusal(); !refused.is_ok()) [[unlikely]] {
                return refused;
            }
        }
        // Up to here the new bytes lie in reserved memory beyond the buffer's size. The resize
        // makes them part of it, so that the size agrees with the last offset.
        texts.text.resize(end);
    } else {
        // All the texts are checked before the first is assigned, since DuckDB takes the bytes
        // without checking them.
        if (status_t refused = refusal(); !refused.is_ok()) [[unlikely]] {
            return refused;
        }
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (nulls != nullptr && nulls[k]) {
                duckdb_validity_set_row_invalid(s.writable_validity(column), at + k);
                // A null row gets an empty text as well, so that its string entry does not keep
                // whatever lay there before.
                duckdb_vector_assign_string_element_len(s.slots[column].vector, at + k, "", 0);
            } else {
                duckdb_vector_assign_string_element_len(s.slots[column].vector, at + k, values[k].data(),
                                                        values[k].size());
            }
        }
    }
    // Moved on only after all the texts are in, so the next call starts at the row behind them.
    s.room_texts[column] += values.size();
    s.room_texts_given = true;
    return status_t::ok();
}

}  // namespace

// Sets the null flags of a run of rows in one call. No flags at all is fine and returns before the
// column is even looked at. For fixed-width columns give the flags after the values, because a
// null also zeroes the value under it.
status_t table_writer_t::nulls_in_place(std::size_t column, std::size_t first_row, std::span<const bool> nulls) {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok()) [[unlikely]] {
        return s.refuse(column_type_t::int64);
    }
    if (nulls.empty()) {
        return status_t::ok();
    }
    const std::size_t room = s.chunk_capacity - s.chunk_rows;
    // Comparing with room - first_row avoids a sum that could overflow, and the test before it
    // makes sure the subtraction can't wrap. With a room of 10, nine flags from row 3 are refused
    // with row 10 named.
    if (column >= s.columns.size() || first_row >= room || nulls.size() > room - first_row) [[unlikely]] {
        const std::size_t row = column >= s.columns.size() ? first_row : std::max(first_row, room);
        return s.fail(status_t::error("Invalid Input Error: no row " + std::to_string(row) + " of column " +
                                      std::to_string(column) + " in the room of the table"));
    }
    if (status_t fixed = s.check_in_place(); !fixed.is_ok()) [[unlikely]] {
        return fixed;
    }
    const column_spec_t& spec = s.columns[column];
    if (!spec.nullable) [[unlikely]] {
        return s.fail(status_t::error("null value for non-nullable column " + spec.name));
    }
    if (spec.type == column_type_t::utf8) {
        // A text column takes its nulls in row order with its texts.
        for (std::size_t k = 0; k < nulls.size(); ++k) {
            // The flags go one by one through null_in_place, which keeps the order. With no texts
            // given yet, the flags false, true fail at row 1, because row 0 still lacks its text.
            if (status_t marked = null_in_place(column, first_row + k, nulls[k]); !marked.is_ok()) {
                return marked;
            }
        }
        return status_t::ok();
    }
    const std::size_t width = value_width(spec.type);
    state_t::slot_t& slot = s.slots[column];
    char* data = static_cast<char*>(slot.data);
    std::uint64_t* validity = slot.validity;
    const idx_t first = s.chunk_rows + first_row;
    // Works on the mask directly instead of calling DuckDB for each row. A false flag sets the bit
    // again, so a null given earlier for a row can be taken back, and the mask is made only when
    // the first null comes.
    for (std::size_t k = 0; k < nulls.size(); ++k) {
        const idx_t at = first + k;
        const std::uint64_t bit = std::uint64_t{1} << (at % 64);
        if (nulls[k]) {
            if (validity == nullptr) {
                validity = s.writable_validity(column);
            }
            validity[at / 64] &= ~bit;
            std::memset(data + at * width, 0, width);
        } else if (validity != nullptr) {
            validity[at / 64] |= bit;
        }
    }
    return status_t::ok();
}

status_t table_writer_t::text_in_place(std::size_t column, std::string_view value) {
    // The span covers the parameter itself, which lives until the call returns, so a single text
    // takes the same path as many.
    return texts_in_place(column, std::span<const std::string_view>(&value, 1));
}

status_t table_writer_t::texts_in_place(std::size_t column, std::span<const std::string_view> values) {
    return put_texts_in_place(*state_, column, values, nullptr);
}

status_t table_writer_t::texts_in_place(std::size_t column, std::span<const std::string_view> values,
                                        std::span<const bool> nulls) {
    // The flags are read at the same index as the texts, so a shorter list of flags would be read
    // past its end.
    if (nulls.size() != values.size()) [[unlikely]] {
        state_t& s = *state_;
        if (s.closed || !s.failure.is_ok()) {
            return s.refuse(column_type_t::utf8);
        }
        return s.fail(status_t::error("Invalid Input Error: " + std::to_string(values.size()) + " texts and " +
                                      std::to_string(nulls.size()) + " null flags"));
    }
    return put_texts_in_place(*state_, column, values, nulls.data());
}

// Turns the first rows of the room into rows of the table. Fewer rows than were filled may be
// committed. The texts behind them are then dropped and must be given again, since their count
// starts anew at zero.
status_t table_writer_t::commit_in_place(std::size_t rows) {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok()) [[unlikely]] {
        return s.refuse(column_type_t::int64);
    }
    if (status_t fixed = s.check_in_place(); !fixed.is_ok()) [[unlikely]] {
        return fixed;
    }
    if (rows > s.chunk_capacity - s.chunk_rows) [[unlikely]] {
        return s.fail(status_t::error("Invalid Input Error: " + std::to_string(rows) + " rows do not fit the room of " +
                                      std::to_string(s.chunk_capacity - s.chunk_rows)));
    }
    // Only text columns keep a count that can be checked. For the fixed-width ones the caller
    // answers for having written each committed row.
    for (std::size_t c = 0; c < s.columns.size(); ++c) {
        if (s.columns[c].type != column_type_t::utf8) {
            continue;
        }
        // More texts than rows are accepted, fewer are not: with 5 texts a commit of 6 rows fails,
        // as the sixth row would have none.
        if (s.room_texts[c] < rows) [[unlikely]] {
            return s.fail(status_t::error("Invalid Input Error: column " + s.columns[c].name + " has texts for " +
                                          std::to_string(s.room_texts[c]) + " of the " + std::to_string(rows) +
                                          " rows"));
        }
        s.room_texts[c] = 0;
        if (s.batch != nullptr) {
            // The texts of rows past the committed ones go.
            arrow_column_t& texts = s.batch->columns[c];
            // With 10 texts given and 6 rows committed, the buffer is cut at the end of the sixth
            // text. The offset is looked up with chunk_rows as it was before this commit, so
            // chunk_rows may move only after the loop.
            texts.text.truncate(static_cast<std::size_t>(texts.offsets[s.chunk_rows + rows]));
        }
    }
    s.room_texts_given = false;
    s.chunk_rows += rows;
    s.rows += rows;
    // A full chunk is handed over at once, as in end_row, and one commit can't reach past the
    // chunk because the room was checked above.
    if (s.chunk_rows == s.chunk_capacity) {
        return s.hand_over(false);
    }
    // The same rule as in end_row, but a commit can jump past the halfway mark, which is why the
    // test is for at least half and not for exactly half.
    if (s.whole && !s.next_batch_asked && s.chunk_rows * 2 >= s.chunk_capacity) {
        s.ask_next_batch();
    }
    return status_t::ok();
}

}  // namespace corlith::parquet
