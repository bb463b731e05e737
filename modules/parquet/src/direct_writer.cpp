/*
 * Writes a Parquet file without a query engine, from rows that callers place straight into the
 * writer's own buffers. A caller opens a room of rows, fills each column's values, texts and
 * nulls, and commits; the commit moves the rows into the columns' current pages, ends pages that
 * are large enough, and ends the row group at its row or byte limit. Pages are compressed into
 * chunks held in memory, and a row group's chunks go to the file in column order. Closing writes
 * the last group and the footer. The first failure is kept, and later calls return it.
 */
#include "parquet/direct_writer.h"

#include <fcntl.h>
#include <snappy.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "parquet/compact_protocol.h"
#include "quarv-engine/util/fd/fd.h"

namespace corlith::parquet {

namespace fs = std::filesystem;

namespace {

/// Rows a room takes at most, and the bytes its fixed-width values and null
/// flags take at most (a room has at least one row).
constexpr std::size_t kRoomRows = std::size_t{1} << 16;
constexpr std::size_t kRoomBytes = std::size_t{4} << 20;
/// A data page ends at the first commit that takes its values past this.
constexpr std::size_t kPageBytes = std::size_t{1} << 20;
/// A column chunk is held in pieces of about this size (or one page each),
/// so that a large chunk grows without being copied.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
/// Bytes gathered before they go to the file; a piece of a column chunk this
/// large goes to the file by itself.
constexpr std::size_t kWriteBytes = std::size_t{4} << 20;
/// The compression buffer, when it grew beyond this for one large page, is
/// given back once that page is written.
constexpr std::size_t kKeptBytes = std::size_t{2} << 20;

/// Empties `buffer`, and gives its memory back when it holds more than
/// `kept` bytes, so that one long text or one large chunk of a column does
/// not keep its memory for the rest of the table.
void release_if_large(std::string& buffer, std::size_t kept) {
    // Compares the capacity, not the size, since that is what stays allocated. clear() would keep
    // it; swapping with an empty string gives it back.
    if (buffer.capacity() > kept) {
        std::string().swap(buffer);
    } else {
        buffer.clear();
    }
}

// Parquet's enumerations, as the footer spells them.
enum : std::int32_t { kInt32 = 1, kInt64 = 2, kByteArray = 6 };
enum : std::int32_t { kRequired = 0, kOptional = 1 };
enum : std::int32_t { kConvertedUtf8 = 0, kConvertedTimestampMicros = 10 };
enum : std::int32_t { kPlain = 0, kRle = 3 };
enum : std::int32_t { kUncompressed = 0, kSnappy = 1, kZstd = 6 };
enum : std::int32_t { kDataPage = 0 };

/// Definition levels of bit width 1 in the RLE / bit-packing hybrid, with
/// the 4-byte length in front that data pages of version 1 carry: runs of
/// eight or more equal levels as RLE runs, the rest bit-packed by eights.
void encode_levels(const std::vector<std::uint8_t>& levels, std::string& out) {
    // The length of the encoded levels is known only at the end, so four bytes are set aside here
    // and filled in last.
    const std::size_t length_at = out.size();
    out.append(4, '\0');
    const std::size_t n = levels.size();
    // How many equal levels begin at `i`, including the one at `i`.
    const auto run_at = [&](std::size_t i) {
        std::size_t j = i;
        while (j < n && levels[j] == levels[i]) ++j;
        return j - i;
    };
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = run_at(i);
        // An RLE run is a varint of the count shifted left by one, low bit 0, then the level in
        // one byte: 20 levels of 1 become the varint 40 and the byte 1.
        if (run >= 8) {
            compact::put_varint(out, static_cast<std::uint64_t>(run) << 1);
            out.push_back(static_cast<char>(levels[i]));
            i += run;
            continue;
        }
        // Takes levels eight at a time until a run worth its own header begins. The low bit 1
        // marks the groups as bit-packed: the levels 1, 0, 1 alone make one group, so the header
        // is 3 and the byte is 5.
        std::size_t groups = 0;
        const std::size_t start = i;
        do {
            ++groups;
            i += 8;
        } while (i < n && run_at(i) < 8);
        compact::put_varint(out, (static_cast<std::uint64_t>(groups) << 1) | 1);
        for (std::size_t g = 0; g < groups; ++g) {
            // The first level goes to the lowest bit. Only the last group can reach past the
            // levels, and its spare bits stay 0; a reader ignores them because the page header
            // gives the number of values.
            std::uint8_t byte = 0;
            for (std::size_t b = 0; b < 8; ++b) {
                const std::size_t at = start + g * 8 + b;
                if (at < n && levels[at] != 0) byte = static_cast<std::uint8_t>(byte | (1U << b));
            }
            out.push_back(static_cast<char>(byte));
        }
        // The last group may have moved `i` past the end by up to seven.
        i = std::min(i, n);
    }
    const auto length = static_cast<std::uint32_t>(out.size() - length_at - 4);
    std::memcpy(out.data() + length_at, &length, 4);
}

// Together with utf8 these are all the types this writer takes; open() refuses the others. So the
// 8 bytes of width_of() stand for int64 and timestamps here.
bool fixed_width(column_type_t type) {
    return type == column_type_t::int32 || type == column_type_t::int64 || type == column_type_t::timestamp_us_utc;
}

std::size_t width_of(column_type_t type) { return type == column_type_t::int32 ? 4 : 8; }

// One column's rows at their three stages: the open room, the current page and the finished pages
// of the row group. Fixed-width values wait in the room until the commit, while texts are appended
// to the page at once and are cut back at the commit if fewer rows are taken.
struct column_state_t {
    column_spec_t spec;
    /// The room's values of a fixed-width column (as int32 or int64) and
    /// its null flags.
    std::vector<std::int64_t> room_values;
    // One flag per row of the room, 1 for a null.
    std::vector<std::uint8_t> room_nulls;
    /// The room's texts so far: their PLAIN bytes end where `text_ends` say.
    std::vector<std::size_t> text_ends;
    // Grows together with `text_ends`; a null counts as a text too.
    std::size_t texts = 0;
    /// The current page: PLAIN values and definition levels.
    std::string page_values;
    // One byte per row, 1 for a value and 0 for a null. It stays empty for a column that is not
    // nullable.
    std::vector<std::uint8_t> page_levels;
    // The size of `page_values` when the room was opened, to which a commit of no rows returns.
    std::size_t text_room_start = 0;
    std::int64_t page_rows = 0;
    /// The row group's pages, compressed with their headers, in pieces;
    /// `chunk_bytes` is their size.
    std::vector<std::string> chunk;
    std::size_t chunk_bytes = 0;
    // Like `chunk_bytes`, this includes the page headers, as Parquet's chunk sizes do.
    std::int64_t chunk_uncompressed = 0;
    // Rows in the finished pages, nulls included.
    std::int64_t chunk_values = 0;
    // Counted at the commit, so it already includes the rows of the page still open.
    std::int64_t chunk_nulls = 0;
};

// What the footer needs to know of a chunk once its bytes are gone from memory. `offset` is the
// place in the file of the chunk's first page header.
struct chunk_meta_t {
    std::int64_t offset = 0;
    std::int64_t compressed = 0;
    std::int64_t uncompressed = 0;
    std::int64_t values = 0;
    std::int64_t nulls = 0;
};

// `chunks` follows the order of the columns; the footer pairs the two by index.
struct row_group_meta_t {
    std::int64_t rows = 0;
    std::vector<chunk_meta_t> chunks;
};

// Timestamps are stored as plain int64; what they mean is said by the annotations in the footer's
// schema.
std::int32_t physical_type(column_type_t type) {
    return type == column_type_t::int32 ? kInt32 : type == column_type_t::utf8 ? kByteArray : kInt64;
}

}  // namespace

struct direct_writer_t::state_t {
    std::shared_ptr<output_file_t> output;
    // Set when the writer made the output from a path itself; only then does close() publish or
    // drop it.
    bool owns_output = false;
    int fd = -1;
    std::vector<column_state_t> columns;
    direct_properties_t properties;
    status_t failure;
    bool closed = false;
    std::uint64_t rows = 0;
    std::uint64_t group_rows = 0;
    // The most rows a room can have, and the size of every column's room buffers.
    std::size_t room_capacity = 1;
    /// The memory a column keeps for its page and first chunk piece between
    /// row groups: twice its even share of a row group, so that all columns
    /// together keep about two row groups at most.
    std::size_t kept_column_bytes = 0;
    // Rows in the open room, 0 while none is open.
    std::size_t room = 0;
    // The file position of the next byte handed over, counting the bytes still in `pending`.
    std::uint64_t offset = 0;
    std::string pending;
    // Scratch space of compress(), shared by all columns, so a result must be copied out before
    // the next page is compressed.
    std::string compressed;
    std::vector<row_group_meta_t> groups;
    ZSTD_CCtx* zstd = nullptr;

    // Only frees what the state holds. A writer destroyed without close() has written no footer,
    // so its file cannot be read as Parquet.
    ~state_t() {
        if (fd >= 0) ::close(fd);
        if (zstd != nullptr) ZSTD_freeCCtx(zstd);
    }

    // Keeps the first failure and returns it even when a later one comes in, so callers see the
    // cause and not what followed from it. An ok status changes nothing, which close() relies on.
    status_t fail(status_t status) {
        if (failure.is_ok()) failure = std::move(status);
        return failure;
    }

    status_t write_bytes(std::string_view bytes) {
        std::size_t done = 0;
        // A write may take fewer bytes than asked: if 6 of 10 are taken, the next round goes on
        // with the last 4.
        while (done < bytes.size()) {
            const ssize_t wrote =
                lumetra::util::RetryOnEINTR([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
            if (wrote < 0) {
                return fail(status_t::error("IO Error: could not write to \"" + output->path().string() +
                                            "\": " + std::strerror(errno)));
            }
            done += static_cast<std::size_t>(wrote);
        }
        return status_t::ok();
    }

    // Sends the gathered bytes once there are kWriteBytes of them, or whatever there is when `all`
    // is set.
    status_t write_out(bool all) {
        if (pending.size() < kWriteBytes && !all) return status_t::ok();
        if (status_t s = write_bytes(pending); !s.is_ok()) return s;
        // Kept for the next bytes: it never holds a chunk of kWriteBytes or
        // more (those go to the file by themselves).
        pending.clear();
        return status_t::ok();
    }

    void append_out(std::string_view bytes) {
        pending.append(bytes);
        // Moved when the bytes are gathered and not when they are written, so that the chunk
        // offsets taken from it are right while bytes still wait in `pending`.
        offset += bytes.size();
    }

    /// `bytes` at the end of the file: gathered when small, else written
    /// straight after what is gathered, without a copy.
    status_t put_out(std::string_view bytes) {
        if (bytes.size() < kWriteBytes) {
            append_out(bytes);
            return write_out(false);
        }
        // What was gathered earlier belongs in front of these bytes, so it has to go out first.
        if (status_t s = write_out(true); !s.is_ok()) return s;
        offset += bytes.size();
        return write_bytes(bytes);
    }

    /// The bytes of the current row group so far, as written before
    /// compression.
    [[nodiscard]] std::uint64_t group_bytes() const {
        std::uint64_t bytes = 0;
        for (const column_state_t& c : columns) {
            // The levels take one byte each in memory but about a bit in the page, hence the
            // division: 1000 int64 values in a nullable column count as 8000 + 125 bytes.
            bytes += static_cast<std::uint64_t>(c.chunk_uncompressed) + c.page_values.size() + c.page_levels.size() / 8;
        }
        return bytes;
    }

    /// `body` compressed into `compressed` (or `body` itself uncompressed).
    status_t compress(const std::string& body, std::string_view& out) {
        // `out` only points into `body` or `compressed`, so it is good until either of them
        // changes.
        switch (properties.compression) {
            case compression_t::none: out = body; return status_t::ok();
            case compression_t::snappy: {
                // Both compressors need room for their worst case up front. The buffer keeps that
                // size, and only the view has the real length.
                compressed.resize(snappy::MaxCompressedLength(body.size()));
                std::size_t length = 0;
                snappy::RawCompress(body.data(), body.size(), compressed.data(), &length);
                out = std::string_view(compressed.data(), length);
                return status_t::ok();
            }
            case compression_t::zstd: {
                compressed.resize(ZSTD_compressBound(body.size()));
                const std::size_t length = ZSTD_compressCCtx(zstd, compressed.data(), compressed.size(), body.data(),
                                                             body.size(), ZSTD_CLEVEL_DEFAULT);
                if (ZSTD_isError(length)) {
                    return fail(status_t::error(std::string("ZSTD compression failed: ") + ZSTD_getErrorName(length)));
                }
                out = std::string_view(compressed.data(), length);
                return status_t::ok();
            }
        }
        // Reached only by a value outside the enumeration.
        return fail(status_t::error("unknown compression"));
    }

    /// Ends the column's current page: levels and values, compressed, with
    /// the page header, at the end of the column's chunk.
    status_t finish_page(column_state_t& c) {
        // A column's page may have ended at the very commit that also ends the row group; nothing
        // is left then, and no empty page is written.
        if (c.page_rows == 0) return status_t::ok();
        std::string body;
        // A nullable column's page has its levels in front of the values. The others have no
        // levels, so their values are taken over without a copy.
        if (c.spec.nullable) {
            body.reserve(c.page_levels.size() / 8 + 16 + c.page_values.size());
            encode_levels(c.page_levels, body);
            body.append(c.page_values);
        } else {
            body.swap(c.page_values);
        }
        // The page header holds sizes as signed 32-bit numbers.
        if (body.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            return fail(status_t::error("a data page of column " + c.spec.name + " exceeds 2 GiB"));
        }
        std::string_view data;
        if (status_t s = compress(body, data); !s.is_ok()) return s;
        std::string header;
        compact::writer_t h(header);
        // The numbers are the field ids of Parquet's page header: the page's type, its size before
        // and after compression, and in struct 5 the row count, nulls included, with the encodings
        // of the values and levels.
        h.i32(1, kDataPage);
        h.i32(2, static_cast<std::int32_t>(body.size()));
        h.i32(3, static_cast<std::int32_t>(data.size()));
        h.begin_struct(5);
        h.i32(1, static_cast<std::int32_t>(c.page_rows));
        h.i32(2, kPlain);
        h.i32(3, kRle);
        // Flat columns have no repetition levels in the page, but the header requires an encoding
        // for them all the same.
        h.i32(4, kRle);
        h.end_struct();
        h.stop();
        // A page is never split between pieces: a piece just below kPieceBytes still takes the
        // next page whole and ends up larger than that.
        if (c.chunk.empty() || c.chunk.back().size() >= kPieceBytes) c.chunk.emplace_back();
        c.chunk.back().append(header).append(data);
        c.chunk_bytes += header.size() + data.size();
        c.chunk_uncompressed += static_cast<std::int64_t>(header.size() + body.size());
        c.chunk_values += c.page_rows;
        c.page_rows = 0;
        release_if_large(c.page_values, kept_column_bytes);
        c.page_levels.clear();
        // Only now, as `data` may have pointed into this buffer until it was appended to the
        // chunk.
        release_if_large(compressed, kKeptBytes);
        return status_t::ok();
    }

    /// Ends the row group: every column's chunk goes to the file in column
    /// order.
    status_t finish_group() {
        // A table without rows therefore gets a footer with no row groups.
        if (group_rows == 0) return status_t::ok();
        row_group_meta_t group;
        group.rows = static_cast<std::int64_t>(group_rows);
        for (column_state_t& c : columns) {
            // Has to come before the sums below are read, since ending the page adds to them.
            if (status_t s = finish_page(c); !s.is_ok()) return s;
            chunk_meta_t meta;
            // Taken before the first piece goes out: the pieces of one chunk follow each other in
            // the file, so this is where its first page begins.
            meta.offset = static_cast<std::int64_t>(offset);
            meta.compressed = static_cast<std::int64_t>(c.chunk_bytes);
            meta.uncompressed = c.chunk_uncompressed;
            meta.values = c.chunk_values;
            meta.nulls = c.chunk_nulls;
            for (const std::string& piece : c.chunk) {
                if (status_t s = put_out(piece); !s.is_ok()) return s;
            }
            // The first piece is kept for the next row group.
            c.chunk.resize(std::min<std::size_t>(c.chunk.size(), 1));
            if (!c.chunk.empty()) release_if_large(c.chunk.front(), kept_column_bytes);
            c.chunk_bytes = 0;
            c.chunk_uncompressed = 0;
            c.chunk_values = 0;
            c.chunk_nulls = 0;
            group.chunks.push_back(meta);
        }
        groups.push_back(std::move(group));
        // Opens the next group; room_in_place() sizes its rooms by the rows this one still lacks.
        group_rows = 0;
        return status_t::ok();
    }

    // Builds the file's metadata as a compact-protocol struct, where the first argument of each
    // call is Parquet's field id. Each list states its length before its elements, so the counts
    // given must match the loops that follow.
    std::string footer() const {
        std::string out;
        compact::writer_t f(out);
        f.i32(1, 1);
        // The schema is a flat list in which a root element, with the number of its children,
        // comes before the columns: a table of 2 columns has 3 elements.
        f.begin_list(2, compact::kStruct, columns.size() + 1);
        f.begin_element();
        f.i32(3, kRequired);
        f.binary(4, "schema");
        f.i32(5, static_cast<std::int32_t>(columns.size()));
        f.end_element();
        for (const column_state_t& c : columns) {
            f.begin_element();
            f.i32(1, physical_type(c.spec.type));
            f.i32(3, c.spec.nullable ? kOptional : kRequired);
            f.binary(4, c.spec.name);
            if (c.spec.type == column_type_t::utf8) {
                // The annotation is written in both of Parquet's forms, the older converted type
                // in field 6 and the logical type in field 10, so that readers of either kind know
                // the bytes are text.
                f.i32(6, kConvertedUtf8);
                f.begin_struct(10);
                f.begin_struct(1);  // STRING
                f.end_struct();
                f.end_struct();
            } else if (c.spec.type == column_type_t::timestamp_us_utc) {
                f.i32(6, kConvertedTimestampMicros);
                f.begin_struct(10);
                f.begin_struct(8);  // TIMESTAMP
                // Says that the values are instants in UTC and not local times.
                f.boolean(1, true);
                f.begin_struct(2);
                f.begin_struct(2);  // MICROS
                f.end_struct();
                f.end_struct();
                f.end_struct();
                f.end_struct();
            }
            f.end_element();
        }
        f.i64(3, static_cast<std::int64_t>(rows));
        f.begin_list(4, compact::kStruct, groups.size());
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const row_group_meta_t& group = groups[g];
            f.begin_element();
            f.begin_list(1, compact::kStruct, group.chunks.size());
            std::int64_t uncompressed = 0;
            std::int64_t compressed_size = 0;
            for (std::size_t i = 0; i < group.chunks.size(); ++i) {
                const chunk_meta_t& chunk = group.chunks[i];
                const column_state_t& c = columns[i];
                uncompressed += chunk.uncompressed;
                compressed_size += chunk.compressed;
                f.begin_element();
                f.i64(2, chunk.offset);
                f.begin_struct(3);
                f.i32(1, physical_type(c.spec.type));
                // Lists the encodings found in the chunk; RLE is used for definition levels, which
                // only nullable columns have.
                f.begin_list(2, compact::kI32, c.spec.nullable ? 2 : 1);
                f.element(static_cast<std::int32_t>(kPlain));
                if (c.spec.nullable) f.element(static_cast<std::int32_t>(kRle));
                f.begin_list(3, compact::kBinary, 1);
                f.element(std::string_view(c.spec.name));
                f.i32(4, properties.compression == compression_t::snappy ? kSnappy
                         : properties.compression == compression_t::zstd ? kZstd
                                                                          : kUncompressed);
                f.i64(5, chunk.values);
                f.i64(6, chunk.uncompressed);
                f.i64(7, chunk.compressed);
                // The first data page begins where the chunk begins, as no dictionary page is
                // written.
                f.i64(9, chunk.offset);
                f.begin_struct(12);
                // The null count is the only statistic given; there is no smallest or largest
                // value.
                f.i64(3, chunk.nulls);
                f.end_struct();
                f.end_struct();
                f.end_element();
            }
            f.i64(2, uncompressed);
            f.i64(3, group.rows);
            f.i64(5, group.chunks.empty() ? 0 : group.chunks.front().offset);
            f.i64(6, compressed_size);
            // The field has 16 bits, so the index is capped and does not wrap to a negative
            // number: group 40000 is written as 32767.
            f.i16(7, static_cast<std::int16_t>(std::min<std::size_t>(g, std::numeric_limits<std::int16_t>::max())));
            f.end_element();
        }
        f.begin_list(5, compact::kStruct, properties.key_value_metadata.size());
        for (const auto& [key, value] : properties.key_value_metadata) {
            f.begin_element();
            f.binary(1, key);
            f.binary(2, value);
            f.end_element();
        }
        f.binary(6, "lumetra parquet");
        f.stop();
        return out;
    }
};

direct_writer_t::direct_writer_t(std::unique_ptr<state_t> state) : state_(std::move(state)) {}

direct_writer_t::~direct_writer_t() = default;

result_t<std::unique_ptr<direct_writer_t>> direct_writer_t::open(const fs::path& path,
                                                                 std::vector<column_spec_t> columns,
                                                                 direct_properties_t properties) {
    auto output = output_file_t::create(path);
    if (!output.is_ok()) return output.status();
    auto opened = open(output.take(), std::move(columns), std::move(properties));
    // Set only once the writer has opened, and only on this path: an output handed in by a caller
    // is left for that caller to publish.
    if (opened.is_ok()) opened.value()->state_->owns_output = true;
    return opened;
}

result_t<std::unique_ptr<direct_writer_t>> direct_writer_t::open(std::shared_ptr<output_file_t> output,
                                                                 std::vector<column_spec_t> columns,
                                                                 direct_properties_t properties) {
    // The arguments are checked before the output is opened for writing. The check for columns
    // also keeps the divisions by their number below from dividing by zero.
    if (columns.empty()) return status_t::error("a table needs at least one column");
    if (properties.row_group_length == 0) return status_t::error("the row-group length must be at least one");
    // Names with a NUL character are refused, as the table writer refuses
    // them: readers that take names as C strings cannot tell them apart.
    for (const column_spec_t& spec : columns) {
        if (spec.name.find('\0') != std::string::npos) {
            return status_t::error("a column name must not contain a NUL character");
        }
    }
    for (const auto& entry : properties.key_value_metadata) {
        if (entry.first.find('\0') != std::string::npos) {
            return status_t::error("a metadata key must not contain a NUL character");
        }
    }
    if (properties.row_group_bytes == 0) return status_t::error("the row-group size must be at least one byte");
    auto state = std::make_unique<state_t>();
    // Each row of a room takes a value slot in each fixed-width column and a
    // null flag in every column.
    std::size_t row_bytes = 0;
    for (const column_spec_t& spec : columns) {
        if (!fixed_width(spec.type) && spec.type != column_type_t::utf8) {
            return status_t::error("column " + spec.name + ": its type cannot be written directly");
        }
        // An int32 takes a full int64 slot in the room, so it counts 9 bytes with its flag, while
        // a text column counts only the flag, as its bytes go to the page.
        row_bytes += (fixed_width(spec.type) ? sizeof(std::int64_t) : 0) + sizeof(std::uint8_t);
    }
    // With 100 int64 columns a row takes 900 bytes, and 4 MiB gives 4660 rows. With 2 text columns
    // the division gives 2097152, and kRoomRows caps it at 65536. The lower bound of 1 keeps a
    // very wide table writable.
    state->room_capacity = std::clamp<std::size_t>(kRoomBytes / row_bytes, 1, kRoomRows);
    // For row groups of 128 MiB and 16 columns each column may keep 16 MiB; 1 GiB is the most for
    // any column.
    state->kept_column_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(2 * properties.row_group_bytes / columns.size(), std::uint64_t{1} << 30));
    for (column_spec_t& spec : columns) {
        column_state_t c;
        c.spec = std::move(spec);
        if (fixed_width(c.spec.type)) c.room_values.resize(state->room_capacity);
        c.room_nulls.resize(state->room_capacity);
        state->columns.push_back(std::move(c));
    }
    state->properties = std::move(properties);
    if (state->properties.compression == compression_t::zstd) {
        state->zstd = ZSTD_createCCtx();
        if (state->zstd == nullptr) return status_t::error("cannot create a ZSTD context");
    }
    // The file the output made, through its own descriptor: never another
    // file put at its name meanwhile.
    state->fd = output->open_for_writing();
    if (state->fd < 0) {
        return status_t::error("IO Error: cannot open \"" + output->temporary_path().string() +
                               "\": " + std::strerror(errno));
    }
    state->output = std::move(output);
    // Every Parquet file begins with these four bytes. They are gathered like the rest, which puts
    // the first chunk at offset 4.
    state->append_out("PAR1");
    return std::unique_ptr<direct_writer_t>(new direct_writer_t(std::move(state)));
}

result_t<std::size_t> direct_writer_t::room_in_place() {
    state_t& s = *state_;
    if (!s.failure.is_ok()) return s.failure;
    if (s.closed) return status_t::error("the writer is closed");
    // While a room is open, calling again returns the same room and leaves what was filled in
    // alone.
    if (s.room == 0) {
        // Never more rows than the group still lacks, so a commit can reach the group's length but
        // not pass it. With a length of 100000 and a capacity of 65536, the rooms have 65536 and
        // then 34464 rows.
        s.room = static_cast<std::size_t>(
            std::min<std::uint64_t>(s.room_capacity, s.properties.row_group_length - s.group_rows));
        for (column_state_t& c : s.columns) {
            // Only the flags are reset. The value slots still hold what an earlier room left, so
            // the caller has to fill each row it commits as a value.
            std::fill_n(c.room_nulls.begin(), s.room, std::uint8_t{0});
            c.texts = 0;
            c.text_ends.clear();
            c.text_room_start = c.page_values.size();
        }
    }
    return s.room;
}

result_t<void*> direct_writer_t::values_in_place(std::size_t column, column_type_t type) {
    state_t& s = *state_;
    if (!s.failure.is_ok()) return s.failure;
    // Unlike a wrong column or type, which ends the writer, this error is not kept.
    if (s.room == 0) return status_t::error("no room is open");
    if (column >= s.columns.size() || s.columns[column].spec.type != type || !fixed_width(type)) {
        return s.fail(status_t::error("column " + std::to_string(column) + " has no values of this type"));
    }
    // The buffer is sized at open() and reused for every room. An int32 column is filled as a
    // dense int32 array, which takes the front half of the slots.
    return static_cast<void*>(s.columns[column].room_values.data());
}

status_t direct_writer_t::text_in_place(std::size_t column, std::string_view value) {
    return texts_in_place(column, std::span<const std::string_view>(&value, 1), {});
}

status_t direct_writer_t::texts_in_place(std::size_t column, std::span<const std::string_view> values) {
    return texts_in_place(column, values, {});
}

// Appends the next texts of the room, so a column may be filled in several calls, in row order.
// `nulls` is either empty, for no nulls, or has a flag for each value.
status_t direct_writer_t::texts_in_place(std::size_t column, std::span<const std::string_view> values,
                                         std::span<const bool> nulls) {
    state_t& s = *state_;
    if (!s.failure.is_ok()) return s.failure;
    if (s.room == 0) return s.fail(status_t::error("no room is open"));
    if (column >= s.columns.size() || s.columns[column].spec.type != column_type_t::utf8) {
        return s.fail(status_t::error("column " + std::to_string(column) + " is not a text column"));
    }
    column_state_t& c = s.columns[column];
    // Checked before anything is appended.
    if (!nulls.empty() && !c.spec.nullable) {
        for (const bool null : nulls) {
            if (null) return s.fail(status_t::error("null value for non-nullable column " + c.spec.name));
        }
    }
    if (c.texts + values.size() > s.room) {
        return s.fail(status_t::error("more texts than rows in the room of column " + c.spec.name));
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (!nulls.empty() && nulls[k]) {
            // A null adds no bytes to the page, so its end is the same as the end before it; the
            // value passed with it is not looked at.
            c.room_nulls[c.texts++] = 1;
            c.text_ends.push_back(c.page_values.size());
            continue;
        }
        const std::string_view text = values[k];
        // Most texts pass the cheap ASCII test, and only the others go through the full UTF-8
        // check.
        if (!is_ascii(text)) {
            if (const std::string_view failure = utf8_failure(text); !failure.empty()) {
                return s.fail(status_t::error(std::string(failure)));
            }
        }
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
            return s.fail(status_t::error("a text of column " + c.spec.name + " exceeds 4 GiB"));
        }
        // PLAIN texts carry a 4-byte length in front, so "abc" takes 7 bytes.
        const auto length = static_cast<std::uint32_t>(text.size());
        char prefix[4];
        std::memcpy(prefix, &length, 4);
        c.page_values.append(prefix, 4).append(text);
        c.text_ends.push_back(c.page_values.size());
        ++c.texts;
    }
    return status_t::ok();
}

// May be called for any part of the room and again for the same rows, where the later flags win.
// Rows not mentioned are values, as the room starts with all flags at 0.
status_t direct_writer_t::nulls_in_place(std::size_t column, std::size_t first_row, std::span<const bool> nulls) {
    state_t& s = *state_;
    if (!s.failure.is_ok()) return s.failure;
    if (s.room == 0) return s.fail(status_t::error("no room is open"));
    // Text columns are refused here because their nulls come in with the texts.
    if (column >= s.columns.size() || !fixed_width(s.columns[column].spec.type) ||
        first_row + nulls.size() > s.room) {
        return s.fail(status_t::error("no such rows of fixed-width column " + std::to_string(column)));
    }
    column_state_t& c = s.columns[column];
    for (std::size_t k = 0; k < nulls.size(); ++k) {
        if (nulls[k] && !c.spec.nullable) {
            return s.fail(status_t::error("null value for non-nullable column " + c.spec.name));
        }
        c.room_nulls[first_row + k] = nulls[k] ? 1 : 0;
    }
    return status_t::ok();
}

status_t direct_writer_t::commit_in_place(std::size_t rows) {
    state_t& s = *state_;
    if (!s.failure.is_ok()) return s.failure;
    // With no room open, a commit of no rows does nothing. With one open, it goes on and drops the
    // room's rows.
    if (s.room == 0 && rows == 0) return status_t::ok();
    if (rows > s.room) return s.fail(status_t::error("more rows committed than the room holds"));
    for (column_state_t& c : s.columns) {
        if (c.spec.type == column_type_t::utf8) {
            // Cuts the page after the last row taken. If the page was empty and the ends are 7, 7
            // and 12, a commit of 2 rows keeps 7 bytes: the first text and the null after it.
            if (c.texts < rows) return s.fail(status_t::error("rows without a text in column " + c.spec.name));
            // The texts of later rows go.
            c.page_values.resize(rows == 0 ? c.text_room_start : c.text_ends[rows - 1]);
        } else {
            const std::size_t width = width_of(c.spec.type);
            const std::size_t at = c.page_values.size();
            if (at == 0) {
                // A page ends at the first commit past kPageBytes or with its
                // row group: room for that at once, so that the pages of
                // many columns do not grow (and scatter) step by step.
                const std::uint64_t share = s.properties.row_group_bytes / s.columns.size();
                c.page_values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(share, kPageBytes)) +
                                      s.room_capacity * width);
            }
            // Makes room for every row as if none were null; the nulls' share is cut off again
            // below.
            c.page_values.resize(at + rows * width);
            char* out = c.page_values.data() + at;
            const bool has_nulls = c.spec.nullable &&
                                   std::find(c.room_nulls.begin(), c.room_nulls.begin() + rows, 1) !=
                                       c.room_nulls.begin() + rows;
            // The slots can be copied in one go only if they are as wide as the values and none is
            // skipped; int32 values and rooms with nulls take the loop.
            if (width == 8 && !has_nulls) {
                std::memcpy(out, c.room_values.data(), rows * 8);
            } else {
                const auto* int32s = reinterpret_cast<const std::int32_t*>(c.room_values.data());
                // Parquet stores no bytes for a null, so the values are moved together and `n`
                // counts them. For the int64 rows 5, null, 7 the page grows by 24 bytes, is
                // written for 16 and is cut back by 8.
                std::size_t n = 0;
                for (std::size_t r = 0; r < rows; ++r) {
                    if (c.room_nulls[r] != 0) continue;
                    if (width == 8) {
                        std::memcpy(out + n * 8, &c.room_values[r], 8);
                    } else {
                        std::memcpy(out + n * 4, &int32s[r], 4);
                    }
                    ++n;
                }
                c.page_values.resize(at + n * width);
            }
        }
        if (c.spec.nullable) {
            for (std::size_t r = 0; r < rows; ++r) {
                // The flag is turned round: a definition level of 1 means that there is a value.
                c.page_levels.push_back(c.room_nulls[r] != 0 ? 0 : 1);
                c.chunk_nulls += c.room_nulls[r];
            }
        }
        c.page_rows += static_cast<std::int64_t>(rows);
        c.texts = 0;
        c.text_ends.clear();
    }
    // From here on the rows belong to the table, and the caller has to open a new room for more.
    s.room = 0;
    s.rows += rows;
    s.group_rows += rows;
    // A second loop, after all columns have taken the rows, so that every column stands at the
    // same row when pages and the group are ended. Pages of different columns may end at different
    // rows.
    for (column_state_t& c : s.columns) {
        if (c.page_values.size() >= kPageBytes) {
            if (status_t st = s.finish_page(c); !st.is_ok()) return st;
        }
    }
    // Equality is enough for the rows, as a room never goes past the group's length. The byte
    // limit is tested on sizes before compression and only here, so a group may exceed it by the
    // last commit.
    if (s.group_rows == s.properties.row_group_length || s.group_bytes() >= s.properties.row_group_bytes) {
        return s.finish_group();
    }
    return status_t::ok();
}

status_t direct_writer_t::close() {
    state_t& s = *state_;
    // Closing again does no work and returns the first close's result.
    if (s.closed) return s.failure;
    s.closed = true;
    s.room = 0;
    // A failure is recorded in the state, which the next test reads, so the returned status can be
    // ignored.
    if (s.failure.is_ok()) (void)s.finish_group();
    if (s.failure.is_ok()) {
        const std::string footer = s.footer();
        // The file ends with the footer, its length in 4 bytes and the closing mark; a reader
        // starts from these last 8 bytes to find the footer.
        const auto length = static_cast<std::uint32_t>(footer.size());
        char tail[8];
        std::memcpy(tail, &length, 4);
        std::memcpy(tail + 4, "PAR1", 4);
        s.append_out(footer);
        s.append_out(std::string_view(tail, 8));
        (void)s.write_out(true);
    }
    if (s.fd >= 0) {
        // The system may report a failed write only when the file is closed, so this counts as a
        // failure while the output is still unpublished.
        if (::close(s.fd) != 0 && s.failure.is_ok()) {
            s.fail(status_t::error("IO Error: could not close \"" + s.output->path().string() +
                                   "\": " + std::strerror(errno)));
        }
        // Keeps the destructor from closing the descriptor a second time, when its number may
        // already belong to another file.
        s.fd = -1;
    }
    // Comes last, so that the file is published only when it is complete. An ok result passes
    // through fail() without effect, and a failed one makes the next line drop the output.
    if (s.failure.is_ok() && s.owns_output) s.fail(s.output->publish());
    if (!s.failure.is_ok() && s.owns_output) s.output.reset();
    return s.failure;
}

status_t direct_writer_t::status() const { return state_->failure; }

// Rows committed so far, including those still held in memory and not yet in the file.
std::uint64_t direct_writer_t::rows() const noexcept { return state_->rows; }

}  // namespace corlith::parquet
