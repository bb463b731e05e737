#pragma once

// Encoding and decoding of "functions.bin" and "opcodes.bin", the writer that
// turns a stream of symbol/region/opcode events into both files, the range
// cursors of the extraction, and the helpers around the metadata directory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/images/image_metadata.h"
#include "analysis/images/page_allocator.h"
#include "core/assertion.h"
#include "core/codec/pack_int.h"
#include "core/codec/packed_int.h"
#include "core/mapped_file.h"
#include "core/output_stream.h"
#include "core/span_utils.h"

namespace corlith::analysis::images {

// ---------------------------------------------------------------------------
// Encoding

/// The byte buffer a record is packed into before it is written in one go.
/// `reserve` grows it (by half its size at a time, new bytes zero) to hold at
/// least the record's largest packed form; packing more than that fails
/// "unexpected short write".
class record_buffer_t {
public:
    void begin(std::size_t bound);
    void put_int(std::int64_t value) {
        if (bytes_.size() - used_ >= packed_int_max_size) {
            used_ += packed_int_encode(value, bytes_.data() + used_);
            return;
        }
        put_int_near_end(value);
    }
    void put_uint(std::uint64_t value) { put_int(static_cast<std::int64_t>(value)); }
    void put_byte(std::uint8_t value);
    void put_bytes(std::span<const std::uint8_t> bytes);
    void put_string(std::string_view text);

    [[nodiscard]] std::span<const std::uint8_t> used() const noexcept { return {bytes_.data(), used_}; }
    [[nodiscard]] std::size_t capacity() const noexcept { return bytes_.size(); }

private:
    /// Fails "unexpected short write" when the packed form does not fit.
    void put_int_near_end(std::int64_t value);

    std::vector<std::uint8_t> bytes_;
    std::size_t used_ = 0;
};

/// Largest packed form of each record.
[[nodiscard]] std::size_t header_record_bound(const image_metadata_header_t& header) noexcept;
[[nodiscard]] std::size_t symbol_record_bound(const image_symbol_t& symbol) noexcept;
inline constexpr std::size_t version_record_bound = 5;
inline constexpr std::size_t region_record_bound = 11;
inline constexpr std::size_t size_only_opcode_record_bound = 1 + 10;
/// The bound of a tag-0 opcode record; a frame location type above 4 fails
/// "Unexpected frame_location_t::type_t".
[[nodiscard]] std::size_t opcode_record_bound(const frame_locations_t& locations);

void pack_version(record_buffer_t& buffer, std::uint32_t version);
void pack_image_metadata_header(record_buffer_t& buffer, const image_metadata_header_t& header);
void pack_image_symbol(record_buffer_t& buffer, const image_symbol_t& symbol, symbol_offset_t opcodes_offset);
void pack_region(record_buffer_t& buffer, symbol_pos_t size, instruction_family_t family);
/// A tag-0 record when `properties.has_properties`, else a tag-1 record.
void pack_opcode(record_buffer_t& buffer, const opcode_properties_t& properties);
void pack_size_only_opcode(record_buffer_t& buffer, symbol_pos_t size);

// ---------------------------------------------------------------------------
// Decoding

/// A forward reader over the bytes of "functions.bin". Every read either
/// consumes bytes or fails; nothing is read past the end of the span.
class metadata_cursor_t {
public:
    explicit metadata_cursor_t(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    [[nodiscard]] bool at_end() const noexcept { return data_.empty(); }
    [[nodiscard]] std::span<const std::uint8_t> remaining() const noexcept { return data_; }

    // The reads are inline: a record is mostly one-byte fields, whose
    // decoding is a compare and a shift, and is read field by field.
    [[nodiscard]] std::uint64_t read_u64() { return read_int<std::uint64_t>(); }
    [[nodiscard]] std::int64_t read_i64() { return read_int<std::int64_t>(); }
    [[nodiscard]] std::uint32_t read_u32() { return read_int<std::uint32_t>(); }
    [[nodiscard]] std::int32_t read_i32() { return read_int<std::int32_t>(); }
    /// One byte; a record that ends before it fails "!data.empty()".
    [[nodiscard]] std::uint8_t read_byte() {
        if (data_.empty()) [[unlikely]] {
            fail_no_byte();
        }
        const std::uint8_t b = data_[0];
        data_ = {data_.data() + 1, data_.size() - 1};
        return b;
    }
    [[nodiscard]] bool read_flag() { return read_byte() != 0; }
    /// A packed length and that many bytes; a length beyond the data takes
    /// what is left.
    [[nodiscard]] std::string_view read_string_view();
    [[nodiscard]] std::string read_string() { return std::string(read_string_view()); }
    /// A packed length (at most 20) and the identifier bytes.
    [[nodiscard]] build_id_t read_build_id();
    [[nodiscard]] source_line_t read_source_line() {
        source_line_t line;
        line.source_file_uid = read_u64();
        line.line_no = read_u32();
        return line;
    }
    [[nodiscard]] frame_location_t read_frame_location() {
        frame_location_t location;
        const std::uint8_t type = read_byte();
        switch (static_cast<frame_location_t::type_t>(type)) {
            case frame_location_t::type_t::unsupported:
            case frame_location_t::type_t::same_value:
                break;
            case frame_location_t::type_t::saved_in_frame_record:
            case frame_location_t::type_t::saved_at_cfa_offset:
                location.value = read_i64();
                break;
            case frame_location_t::type_t::register_plus_offset:
                location.reg = read_u32();
                location.value = read_i64();
                break;
            default:
                fail_frame_location_type();
        }
        location.type = static_cast<frame_location_t::type_t>(type);
        return location;
    }

private:
    template <packed_int_value T>
    [[nodiscard]] T read_int() {
        if (!data_.empty() && data_[0] < 0x80U) [[likely]] {
            const auto b = static_cast<std::uint64_t>(data_[0]);
            data_ = {data_.data() + 1, data_.size() - 1};
            return static_cast<T>((b & 0x40U) != 0 ? (b | ~std::uint64_t{0x7F}) : b);
        }
        const auto v = unpack_int_slow<T>(data_);
        data_ = {data_.data() + v.length, data_.size() - v.length};
        return v.value;
    }
    [[noreturn]] static void fail_no_byte();
    [[noreturn]] static void fail_frame_location_type();

    std::span<const std::uint8_t> data_;
};

/// Reads the version and the header record; the cursor is then at the first
/// symbol record. A version other than 5 raises codec_exception_t code 26
/// "image_metadata_reader_t cannot open this file".
[[nodiscard]] image_metadata_header_t open_image_metadata_stream(metadata_cursor_t& cursor);
[[nodiscard]] image_metadata_header_t open_image_metadata_stream(std::span<const std::uint8_t>& bytes);

/// A symbol record as stored, with where its code bytes are.
struct stored_symbol_t {
    image_symbol_t symbol;
    symbol_offset_t opcodes_offset = 0;
};

[[nodiscard]] stored_symbol_t unpack_image_symbol(metadata_cursor_t& cursor);

/// Reads past one symbol record as unpack_image_symbol would, keeping
/// nothing of it but its size.
std::uint64_t skip_image_symbol(metadata_cursor_t& cursor);

struct stored_region_t {
    symbol_pos_t size = 0;
    instruction_family_t family = instruction_family_t::unknown;
};

/// A region record; a size of 0 fails "region_size != 0".
[[nodiscard]] stored_region_t unpack_region(metadata_cursor_t& cursor);

namespace detail {
[[noreturn]] void fail_opcode_tag();
[[noreturn]] void fail_opcode_size();
}  // namespace detail

/// An opcode record at `pos` of its region; a tag other than 0 or 1 fails
/// "Invalid index for tag list", a size of 0 "opcode_size != 0". Inline, as
/// the reader decodes one per instruction.
[[nodiscard]] inline opcode_properties_t unpack_opcode(metadata_cursor_t& cursor, symbol_pos_t pos) {
    opcode_properties_t properties;
    properties.pos = pos;
    const std::uint8_t tag = cursor.read_byte();
    if (tag == 0) {
        properties.has_properties = true;
        properties.size = cursor.read_u64();
        properties.source = cursor.read_source_line();
        properties.inline_location = cursor.read_source_line();
        properties.inlined_subroutine_uid = cursor.read_u64();
        properties.frame_locations.cfa = cursor.read_frame_location();
        properties.frame_locations.frame_pointer = cursor.read_frame_location();
        properties.frame_locations.return_address = cursor.read_frame_location();
    } else if (tag == 1) {
        properties.size = cursor.read_u64();
    } else {
        detail::fail_opcode_tag();
    }
    if (properties.size == 0) [[unlikely]] {
        detail::fail_opcode_size();
    }
    return properties;
}

// ---------------------------------------------------------------------------
// Writing

/// Where the image metadata writer puts the code bytes of its symbols.
class opcode_sink_t {
public:
    opcode_sink_t() = default;
    opcode_sink_t(const opcode_sink_t&) = delete;
    opcode_sink_t& operator=(const opcode_sink_t&) = delete;
    opcode_sink_t(opcode_sink_t&&) noexcept = default;
    opcode_sink_t& operator=(opcode_sink_t&&) noexcept = default;
    virtual ~opcode_sink_t() = default;

    /// Appends `bytes` and returns the offset where they begin.
    virtual symbol_offset_t write_opcode_bytes(std::span<const std::uint8_t> bytes) = 0;
    /// Appends `count` zero bytes and returns the offset where they begin.
    virtual symbol_offset_t write_zero_bytes(std::uint64_t count) = 0;
    /// As `write_opcode_bytes`, for bytes that stay valid and unchanged for
    /// as long as the sink lives: a sink may keep where they are instead of
    /// a copy.
    virtual symbol_offset_t write_lasting_opcode_bytes(std::span<const std::uint8_t> bytes) {
        return write_opcode_bytes(bytes);
    }
    /// Flushes and closes the file, reporting a failure.
    virtual void close() = 0;
};

/// What the metadata files collect before one write: small records are
/// copied in, and a piece at least this large goes to the file directly.
inline constexpr std::size_t image_metadata_write_buffer_size = std::size_t{1} << 20;

/// A large write buffer in front of an output stream: bytes go out in writes
/// of `image_metadata_write_buffer_size`, never in one per record.
class buffered_file_writer_t {
public:
    explicit buffered_file_writer_t(output_file_stream_ptr_t stream);
    buffered_file_writer_t(buffered_file_writer_t&&) noexcept = default;
    buffered_file_writer_t& operator=(buffered_file_writer_t&&) noexcept = default;
    /// Hands what is buffered to the stream (whose deleter then decides what
    /// becomes of the file), dropping any failure.
    ~buffered_file_writer_t();

    void write(std::span<const std::uint8_t> bytes);
    /// Zeros are gathered until the next bytes or the close: a run of at
    /// least `image_metadata_write_buffer_size` is left to the file as a
    /// hole (it reads as zeros and takes no blocks where the file system
    /// keeps holes), a shorter one is written.
    void write_zeros(std::uint64_t count);
    /// Writes what is buffered, flushes and closes the stream, reporting a
    /// failure; closing twice does nothing.
    void close();
    [[nodiscard]] bool is_open() const noexcept { return stream_ != nullptr && stream_->is_open(); }
    /// The stream's position when the writer was made plus every byte given.
    [[nodiscard]] std::uint64_t position() const noexcept {
        return start_ + written_ + buffer_.size() + pending_zeros_;
    }

private:
    void drain();
    /// Puts the gathered zeros after what is buffered.
    void place_zeros();

    output_file_stream_ptr_t stream_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t start_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t pending_zeros_ = 0;
};

/// Appends code bytes to "opcodes.bin" after its 4-byte header.
class file_opcode_writer_t final : public opcode_sink_t {
public:
    explicit file_opcode_writer_t(output_file_stream_ptr_t stream);

    /// Writes `bytes` at `write_at` and returns the offset where they begin.
    symbol_offset_t write_opcode_bytes(std::span<const std::uint8_t> bytes) override;
    /// Writes the zeros in pieces; nothing of `count`'s size is allocated.
    symbol_offset_t write_zero_bytes(std::uint64_t count) override;
    [[nodiscard]] symbol_offset_t write_at() const noexcept { return symbol_offset_t(out_.position()); }
    /// Flushes and closes the file, reporting a failure.
    void close() override;

private:
    buffered_file_writer_t out_;
};

/// The code bytes of a fragment (see `image_metadata_writer_t::make_fragment`)
/// held in memory from a given offset of "opcodes.bin" on; runs of zeros are
/// kept as their length.
class memory_opcode_sink_t final : public opcode_sink_t {
public:
    struct piece_t {
        std::size_t bytes_end = 0;
        std::span<const std::uint8_t> lasting;
        std::uint64_t zeros = 0;
    };
    /// The sink's storage, kept apart to be given to another sink.
    struct storage_t {
        std::vector<std::uint8_t, page_allocator_t<std::uint8_t>> bytes;
        std::vector<piece_t> pieces;
    };

    explicit memory_opcode_sink_t(symbol_offset_t base) noexcept : base_(base), end_(base) {}
    /// Holds its pieces in `storage`, emptied first: its room is reused.
    memory_opcode_sink_t(symbol_offset_t base, storage_t storage) noexcept;

    symbol_offset_t write_opcode_bytes(std::span<const std::uint8_t> bytes) override;
    symbol_offset_t write_zero_bytes(std::uint64_t count) override;
    /// Keeps where the bytes are; they are read when the sink is replayed.
    symbol_offset_t write_lasting_opcode_bytes(std::span<const std::uint8_t> bytes) override;
    void close() override {}

    [[nodiscard]] symbol_offset_t base() const noexcept { return base_; }
    [[nodiscard]] symbol_offset_t end() const noexcept { return end_; }
    /// Gives the pieces in order: a span of bytes or a count of zeros.
    void replay(opcode_sink_t& sink) const;
    /// Takes the storage out, leaving the sink empty.
    [[nodiscard]] storage_t release_storage() noexcept;

private:
    symbol_offset_t base_;
    symbol_offset_t end_;
    std::vector<std::uint8_t, page_allocator_t<std::uint8_t>> bytes_;
    /// A piece is the bytes since the previous piece, then its lasting bytes,
    /// then `zeros` zeros.
    std::vector<piece_t> pieces_;
};

class image_metadata_writer_t;

/// The storage of fragments that are done with, for the fragments made after
/// them: their pages stay mapped and written instead of each fragment
/// mapping, growing and unmapping its own. The threads that make and drop
/// fragments share it. What it keeps is never more than the fragments that
/// were alive at once held.
class fragment_storage_pool_t {
public:
    fragment_storage_pool_t() = default;
    fragment_storage_pool_t(const fragment_storage_pool_t&) = delete;
    fragment_storage_pool_t& operator=(const fragment_storage_pool_t&) = delete;

    /// Storage sets kept now.
    [[nodiscard]] std::size_t kept() const;

private:
    friend class image_metadata_writer_t;
    struct storage_t {
        std::vector<std::uint8_t, page_allocator_t<std::uint8_t>> records;
        std::vector<std::uint64_t> record_starts;
        memory_opcode_sink_t::storage_t opcodes;
    };

    mutable std::mutex mutex_;
    std::vector<storage_t> free_;
};

/// Code bytes of a symbol that stay valid and unchanged until the writer is
/// closed or, for a fragment, until it is appended and dropped (the bytes of
/// an image the extraction holds mapped): a fragment keeps where they are
/// instead of a copy.
struct lasting_code_bytes_t {
    explicit constexpr lasting_code_bytes_t(std::span<const std::uint8_t> b) noexcept : bytes(b) {}
    std::span<const std::uint8_t> bytes;
};

/// Code of a symbol that is all zero bytes, given by its length.
struct zero_code_bytes_t {
    /// Explicit, and without a default, so that `{}` still means no bytes.
    explicit constexpr zero_code_bytes_t(std::uint64_t n) noexcept : count(n) {}
    std::uint64_t count;
};

/// Writes one image's "functions.bin" and "opcodes.bin" from events, checking
/// that regions fill their symbol and opcodes their region.
///
/// A run of consecutive symbols may instead be written into a fragment (on
/// another thread) and the fragment appended here: the files are then the
/// same bytes as if its events had been given to this writer.
class image_metadata_writer_t {
public:
    image_metadata_writer_t(output_file_stream_ptr_t records, file_opcode_writer_t opcodes,
                            const image_metadata_header_t& header);
    /// Code bytes go to `opcodes`, a sink of the caller's.
    image_metadata_writer_t(output_file_stream_ptr_t records, std::unique_ptr<opcode_sink_t> opcodes,
                            const image_metadata_header_t& header);
    image_metadata_writer_t(const image_metadata_writer_t&) = delete;
    image_metadata_writer_t& operator=(const image_metadata_writer_t&) = delete;
    ~image_metadata_writer_t();

    /// A writer of symbols whose code bytes begin at `opcodes_offset` of
    /// "opcodes.bin": records and code stay in memory until appended.
    [[nodiscard]] static std::unique_ptr<image_metadata_writer_t> make_fragment(symbol_offset_t opcodes_offset);
    /// A fragment as above whose storage is taken from `pool` when it keeps
    /// some; `recycle_fragment` gives it back.
    [[nodiscard]] static std::unique_ptr<image_metadata_writer_t> make_fragment(symbol_offset_t opcodes_offset,
                                                                              fragment_storage_pool_t& pool);
    /// Drops a fragment (appended or not), keeping its storage in `pool`.
    static void recycle_fragment(std::unique_ptr<image_metadata_writer_t> fragment, fragment_storage_pool_t& pool);

    /// Starts a symbol; `bytes` are exactly its `size` code bytes.
    void begin_symbol(const image_symbol_t& symbol, std::span<const std::uint8_t> bytes);
    /// Starts a symbol as above, from bytes that outlast the writing.
    void begin_symbol(const image_symbol_t& symbol, lasting_code_bytes_t code);
    /// Starts a symbol whose code is `zeros.count` zero bytes (its `size`),
    /// which are never materialised here.
    void begin_symbol(const image_symbol_t& symbol, zero_code_bytes_t zeros);
    void begin_region(instruction_family_t family, symbol_pos_t size);
    void add_opcode(const opcode_properties_t& properties);
    void end_region();
    /// The last step: the last symbol must be filled by its regions.
    void finish();
    /// Appends a finished fragment whose code begins where this writer's code
    /// ends; the last symbol here must be filled by its regions.
    void append_fragment(const image_metadata_writer_t& fragment);
    /// Where the next symbol's code bytes begin.
    [[nodiscard]] symbol_offset_t opcodes_end() const;
    /// The byte offset in "functions.bin" of every symbol record written so
    /// far (of a fragment: in its own records), in order.
    [[nodiscard]] const std::vector<std::uint64_t>& symbol_record_starts() const noexcept {
        return symbol_record_starts_;
    }
    /// Flushes and closes both files, reporting a failure (used before a
    /// staged directory is committed).
    void close();

private:
    struct fragment_tag_t {};
    image_metadata_writer_t(fragment_tag_t, symbol_offset_t opcodes_offset);

    void write_record();
    /// Packs and writes one opcode record as pack_opcode would.
    void append_opcode_record(const opcode_properties_t& properties);
    void write_symbol_record(const image_symbol_t& symbol, symbol_offset_t opcodes_offset);
    void begin_symbol_code(const image_symbol_t& symbol, std::span<const std::uint8_t> bytes, bool lasting);

    /// Null for a fragment, whose records stay in `pending_`.
    output_file_stream_ptr_t records_;
    /// Packed records not yet written to `records_`.
    std::vector<std::uint8_t, page_allocator_t<std::uint8_t>> pending_;
    /// Bytes of records written or pending: where the next record begins.
    std::uint64_t records_end_ = 0;
    std::vector<std::uint64_t> symbol_record_starts_;
    record_buffer_t buffer_;
    std::unique_ptr<opcode_sink_t> opcodes_;
    /// The fragment's own sink (also in `opcodes_`), or null.
    memory_opcode_sink_t* fragment_opcodes_ = nullptr;
    symbol_offset_t opcodes_end_ = 0;
    bool opcodes_end_known_ = false;
    symbol_pos_t current_symbol_size_ = 0;
    symbol_pos_t current_region_size_ = 0;
    symbol_pos_t cumulative_region_end_pos_in_symbol_ = 0;
    symbol_pos_t cumulative_opcode_end_pos_in_region_ = 0;
    bool current_region_can_be_empty_ = false;
};

/// "functions.index" beside "functions.bin": where some of its symbol
/// records begin, so that a large file is decoded in parts at once. It is a
/// hint only: each part is checked to end where the next begins, and a
/// reader that finds it missing, unreadable or wrong decodes the file whole.
inline constexpr const char* symbol_index_file_name = "functions.index";

/// Smaller "functions.bin" files are decoded whole and get no index.
inline constexpr std::uint64_t min_indexed_functions_size = std::uint64_t{4} << 20;

/// The most parts an index splits "functions.bin" into.
inline constexpr std::size_t max_symbol_index_parts = 64;

/// Writes the index of a "functions.bin" of `functions_size` bytes whose
/// symbol records begin at `symbol_starts` (ascending, the writer's
/// `symbol_record_starts`): up to `max_symbol_index_parts` - 1 of them, about
/// evenly apart in bytes. Nothing is written for a small file.
void write_symbol_index(const std::filesystem::path& directory, const std::vector<std::uint64_t>& symbol_starts,
                        std::uint64_t functions_size);

/// The record starts of the index in `directory` when it is for a
/// "functions.bin" of `functions_size` bytes: ascending, inside the file, at
/// most `max_symbol_index_parts` - 1; empty when there is no usable index.
[[nodiscard]] std::vector<std::uint64_t> read_symbol_index(const std::filesystem::path& directory,
                                                           std::uint64_t functions_size);

/// Opens (replacing) "opcodes.bin" and then "functions.bin" and writes the
/// version and header.
[[nodiscard]] std::shared_ptr<image_metadata_writer_t> open_image_metadata_writer(
    const std::filesystem::path& functions_path, const std::filesystem::path& opcodes_path,
    const image_metadata_header_t& header);

// ---------------------------------------------------------------------------
// Range cursors. Both scan records sorted by start from a cursor that only
// moves forward while the caller asks for ascending offsets.

namespace detail {

/// Index of the covering record at or after `cursor` and the number of
/// records from the cursor on that all end at or before `position`.
template <typename Records, typename StartOf, typename EndOf>
[[nodiscard]] std::optional<std::size_t> scan_ranges(const Records& records, std::size_t& cursor,
                                                     std::uint64_t position, StartOf start_of, EndOf end_of) {
    if (records.empty()) {
        return std::nullopt;
    }
    const auto rest = span_skip(std::span(records), cursor);
    std::optional<std::size_t> covering;
    std::size_t passed = 0;
    bool passing = true;
    for (std::size_t i = 0; i < rest.size() && start_of(rest[i]) <= position; ++i) {
        if (end_of(rest[i]) > position) {
            covering = cursor + i;
            passing = false;
        } else if (passing) {
            ++passed;
        }
    }
    if (!covering) {
        return std::nullopt;
    }
    cursor += passed;
    return covering;
}

}  // namespace detail

/// The inline range record (members `start` and `end`, offsets from the
/// function's start) that covers `offset`, or none.
template <typename InlineRange>
[[nodiscard]] const InlineRange* find_inline_range_at(const std::vector<InlineRange>& ranges, std::size_t& cursor,
                                                      std::uint64_t offset) {
    const auto found = detail::scan_ranges(
        ranges, cursor, offset, [](const InlineRange& r) { return static_cast<std::uint64_t>(r.start); },
        [](const InlineRange& r) { return static_cast<std::uint64_t>(r.end); });
    return found ? &ranges[*found] : nullptr;
}

/// A line entry's place relative to a base address, and its payload.
template <typename Payload>
struct line_entry_at_t {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    Payload payload;
};

/// The line entry (members `start`, `end` addresses and `payload`) that covers
/// `base + offset`, given relative to `base` (a start before `base` gives 0).
template <typename LineEntry>
[[nodiscard]] auto find_line_entry_at(const std::vector<LineEntry>& entries, std::size_t& cursor, std::uint64_t base,
                                      std::uint64_t offset)
    -> std::optional<line_entry_at_t<decltype(LineEntry::payload)>> {
    const std::uint64_t position = base + offset;
    const auto found = detail::scan_ranges(
        entries, cursor, position, [](const LineEntry& e) { return static_cast<std::uint64_t>(e.start); },
        [](const LineEntry& e) { return static_cast<std::uint64_t>(e.end); });
    if (!found) {
        return std::nullopt;
    }
    const LineEntry& entry = entries[*found];
    CORLITH_CHECK((entry.start <= position) && (position < entry.end));
    return line_entry_at_t<decltype(LineEntry::payload)>{entry.start > base ? entry.start - base : 0,
                                                         entry.end - base, entry.payload};
}

// ---------------------------------------------------------------------------
// Files and directories

/// Maps "opcodes.bin" and checks its 4-byte header; a file that is empty,
/// shorter than 4 bytes or begins otherwise raises codec_exception_t code 9
/// with the path.
[[nodiscard]] mapped_file_t map_image_metadata_file(const std::filesystem::path& path);

/// The `size` code bytes at `file_offset` of a mapped "opcodes.bin". The
/// bounds are checked without wrap-around: "(file_offset + size) <=
/// mmap.size()", then "file_offset >= file_opcode_reader_writer_header.size()".
[[nodiscard]] std::span<const std::uint8_t> opcode_span_at(const mapped_file_t& mmap, std::uint64_t file_offset,
                                                           std::uint64_t size);
/// The same over bytes already in memory.
[[nodiscard]] std::span<const std::uint8_t> opcode_span_at(std::span<const std::uint8_t> opcodes,
                                                           std::uint64_t file_offset, std::uint64_t size);

[[nodiscard]] std::filesystem::path images_directory_path(const std::filesystem::path& directory);
[[nodiscard]] std::filesystem::path db_directory_path(const std::filesystem::path& directory);
[[nodiscard]] std::filesystem::path image_metadata_root_path(const std::filesystem::path& capture);

/// `<capture>/db/image-metadata/<image path relative to <capture>/images>`
/// followed by `entry_name` when it is not empty. The image must exist inside
/// the capture's images directory; an entry name that is absolute, holds a
/// ".." component or a backslash is refused.
[[nodiscard]] std::filesystem::path image_metadata_directory(const std::filesystem::path& capture_root,
                                                             const std::filesystem::path& image_path,
                                                             std::string_view entry_name);

/// A fixed-capacity text: at most N - 1 characters and a terminating zero.
template <std::size_t N>
struct small_text_buffer_t {
    char text[N] = {};
    std::size_t length = 0;

    [[nodiscard]] std::string_view view() const noexcept { return {text, length}; }
};

/// printf-style formatting keeping at most the first 31 characters; the
/// length is the number kept (0 on a formatting error).
[[nodiscard]] small_text_buffer_t<32> format_to_small_buffer(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

/// "Unknown symbol @ 0x%08llx" of `address`.
[[nodiscard]] small_text_buffer_t<64> format_unknown_symbol_name(std::uint64_t address);

}  // namespace corlith::analysis::images
