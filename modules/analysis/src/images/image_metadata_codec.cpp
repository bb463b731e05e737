/*
 * Stores image symbols as two streams: packed records describing symbols, regions and opcodes, and
 * raw code bytes that the symbol records point into by offset. A writer is driven in nested order,
 * symbol, then regions, then opcodes, and each level must exactly fill the one above. Fragments
 * collect both streams in memory, so that pieces built apart can be appended one after another.
 * Decoding reads the fields back in the order they were packed. The remaining code maps the code
 * file, derives directories inside a capture, keeps a small index of symbol positions and prints
 * the types as text.
 */
#include "analysis/images/image_metadata_codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <ios>
#include <iterator>
#include <ostream>
#include <string_view>
#include <utility>

#include "core/codec/codec_exception.h"
#include "core/codec/pack_int.h"
#include "core/codec/packed_int.h"

// A check whose text names the condition as the writer's state is described
// (member names without their trailing underscore).
#define IMAGE_METADATA_CHECK(condition, text) \
    do {                                      \
        if (!(condition)) {                   \
            CORLITH_FAIL(text);               \
        }                                     \
    } while (false)

namespace corlith::analysis::images {

// ---------------------------------------------------------------------------
// Encoding

void record_buffer_t::begin(std::size_t bound) {
    // Starts a new record over the previous one. The storage is kept and never shrinks here, so a
    // buffer reused for many records soon stops allocating.
    used_ = 0;
    if (bytes_.size() < bound) {
        // Growth is by half from at least 16 bytes. For a bound of 96 on an empty buffer the sizes
        // run 16, 24, 36, 54, 81, 121, and 121 is allocated. The floor of 16 also keeps size / 2
        // above zero, without which the loop would not end.
        std::size_t size = std::max<std::size_t>(bytes_.size(), 16);
        while (size < bound) {
            size += size / 2;
        }
        bytes_.resize(size, 0);
    }
}

// pack_int sees just the unused tail of the buffer, and the count it returns moves used_ past the
// bytes it wrote.
void record_buffer_t::put_int_near_end(std::int64_t value) {
    used_ += pack_int(value, std::span(bytes_).subspan(used_));
}

void record_buffer_t::put_byte(std::uint8_t value) {
    // Storage is sized once, by the bound passed to begin(). A record that outgrows its bound
    // stops here instead of writing past the end, so a new field in a record needs a matching rise
    // in its bound.
    if (used_ >= bytes_.size()) {
        CORLITH_FAIL("unexpected short write");
    }
    bytes_[used_++] = value;
}

void record_buffer_t::put_bytes(std::span<const std::uint8_t> bytes) {
    const auto room = span_first(std::span(bytes_).subspan(used_), bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    used_ += bytes.size();
}

// Text is stored as its length followed by its bytes, with no terminator: "abc" becomes the packed
// number 3 and three bytes. An empty string is the length alone.
void record_buffer_t::put_string(std::string_view text) {
    put_uint(text.size());
    put_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The 77 allows 5 bytes for the architecture, 10 for each of the seven 64-bit values and lengths,
// and 1 for each of the two flags. The variable parts are added at their real size.
std::size_t header_record_bound(const image_metadata_header_t& header) noexcept {
    return 77 + header.target_triple.size() + header.target_features.size() + header.build_id.size();
}

// Worst case for pack_image_symbol: eight numbers of up to 10 bytes (four properties, two name
// lengths, the alias count and the opcodes offset), one flag byte and 15 bytes for the source line
// make 96, which is 86 + 10. Each alias adds two lengths of up to 10 bytes besides its text.
std::size_t symbol_record_bound(const image_symbol_t& symbol) noexcept {
    std::size_t bound = 86 + symbol.names.name.size() + symbol.names.unmangled_name.size() + 10;
    for (const auto& alias : symbol.aliases) {
        bound += 20 + alias.name.size() + alias.unmangled_name.size();
    }
    // Without a source line its 15 bytes are not written, but the flag byte still is, so the fixed
    // part falls from 96 to 81.
    if (!symbol.source_line_mapping) {
        bound -= 15;
    }
    return bound;
}

namespace {

// One byte holds the type. An offset adds up to 10 bytes, a register number up to 5, which gives
// 1, 11 or 16. The cases must match those of pack_frame_location.
std::size_t frame_location_bound(const frame_location_t& location) {
    switch (location.type) {
        case frame_location_t::type_t::unsupported:
        case frame_location_t::type_t::same_value:
            return 1;
        case frame_location_t::type_t::saved_in_frame_record:
        case frame_location_t::type_t::saved_at_cfa_offset:
            return 11;
        case frame_location_t::type_t::register_plus_offset:
            return 16;
    }
    CORLITH_FAIL("Unexpected frame_location_t::type_t");
}

void pack_source_line(record_buffer_t& buffer, const source_line_t& line) {
    buffer.put_uint(line.source_file_uid);
    buffer.put_uint(line.line_no);
}

void pack_frame_location(record_buffer_t& buffer, const frame_location_t& location) {
    // The type byte goes first because it alone tells a reader which numbers follow. A value
    // outside the enumeration matches no case and ends in the failure below, so no unreadable
    // location is stored.
    switch (location.type) {
        case frame_location_t::type_t::unsupported:
        case frame_location_t::type_t::same_value:
            buffer.put_byte(static_cast<std::uint8_t>(location.type));
            return;
        case frame_location_t::type_t::saved_in_frame_record:
        case frame_location_t::type_t::saved_at_cfa_offset:
            buffer.put_byte(static_cast<std::uint8_t>(location.type));
            buffer.put_int(location.value);
            return;
        case frame_location_t::type_t::register_plus_offset:
            buffer.put_byte(static_cast<std::uint8_t>(location.type));
            buffer.put_uint(location.reg);
            buffer.put_int(location.value);
            return;
    }
    CORLITH_FAIL("Unexpected frame_location_t::type_t");
}

}  // namespace

// One tag byte, 50 bytes for the size, two source lines and the subroutine uid (10 + 15 + 15 +
// 10), then the three locations. With three unsupported locations the bound is 54; with three
// register_plus_offset ones it is 99.
std::size_t opcode_record_bound(const frame_locations_t& locations) {
    return 1 + 50 + frame_location_bound(locations.cfa) + frame_location_bound(locations.frame_pointer) +
           frame_location_bound(locations.return_address);
}

// The version is a record of its own ahead of the header, so a reader can reject the stream before
// it interprets any header field.
void pack_version(record_buffer_t& buffer, std::uint32_t version) {
    buffer.begin(version_record_bound);
    buffer.put_uint(version);
}

// The fields carry no names or tags, so their order is the format. open_image_metadata_stream must
// read them in exactly this order, and a change to one side has to be made on the other, with a
// new version number for streams already stored.
void pack_image_metadata_header(record_buffer_t& buffer, const image_metadata_header_t& header) {
    buffer.begin(header_record_bound(header));
    buffer.put_int(static_cast<std::int32_t>(header.architecture));
    buffer.put_uint(header.image_hash);
    buffer.put_uint(header.debug_file_hash);
    buffer.put_string(header.target_triple);
    buffer.put_string(header.target_features);
    buffer.put_uint(header.container_offset);
    buffer.put_uint(header.image_size);
    buffer.put_uint(header.build_id.size());
    buffer.put_bytes(header.build_id.payload());
    buffer.put_byte(header.absolute_addresses ? 1 : 0);
    buffer.put_byte(header.debug_contexts_parsed ? 1 : 0);
}

// The order here is mirrored twice, in unpack_image_symbol and in skip_image_symbol. The offset is
// a parameter because it is known only once the symbol's code has been handed to the opcode sink.
void pack_image_symbol(record_buffer_t& buffer, const image_symbol_t& symbol, symbol_offset_t opcodes_offset) {
    buffer.begin(symbol_record_bound(symbol));
    buffer.put_uint(symbol.file_offset);
    buffer.put_uint(symbol.address);
    buffer.put_uint(symbol.size);
    buffer.put_uint(symbol.stack_frame_size);
    buffer.put_string(symbol.names.name);
    buffer.put_string(symbol.names.unmangled_name);
    buffer.put_uint(symbol.aliases.size());
    for (const auto& alias : symbol.aliases) {
        buffer.put_string(alias.name);
        buffer.put_string(alias.unmangled_name);
    }
    // The flag byte is always present and tells the reader whether a source line follows; without
    // it the next number could be taken for a file uid.
    buffer.put_byte(symbol.source_line_mapping ? 1 : 0);
    if (symbol.source_line_mapping) {
        pack_source_line(buffer, *symbol.source_line_mapping);
    }
    buffer.put_uint(opcodes_offset);
}

// No count of regions is stored with a symbol. A reader finds the last one by adding up region
// sizes until they reach the symbol's size.
void pack_region(record_buffer_t& buffer, symbol_pos_t size, instruction_family_t family) {
    buffer.begin(region_record_bound);
    buffer.put_uint(size);
    buffer.put_byte(static_cast<std::uint8_t>(family));
}

// The short opcode form: tag 1 and a size. It serves for opcodes without properties and, through
// end_region, for a whole region that was given no opcodes.
void pack_size_only_opcode(record_buffer_t& buffer, symbol_pos_t size) {
    buffer.begin(size_only_opcode_record_bound);
    buffer.put_byte(1);
    buffer.put_uint(size);
}

void pack_opcode(record_buffer_t& buffer, const opcode_properties_t& properties) {
    // The tag is 1 for the short form and 0 for the full one. The short form is delegated before
    // begin() is called, because pack_size_only_opcode starts the record itself.
    if (!properties.has_properties) {
        pack_size_only_opcode(buffer, properties.size);
        return;
    }
    buffer.begin(opcode_record_bound(properties.frame_locations));
    buffer.put_byte(0);
    buffer.put_uint(properties.size);
    pack_source_line(buffer, properties.source);
    pack_source_line(buffer, properties.inline_location);
    buffer.put_uint(properties.inlined_subroutine_uid);
    pack_frame_location(buffer, properties.frame_locations.cfa);
    pack_frame_location(buffer, properties.frame_locations.frame_pointer);
    pack_frame_location(buffer, properties.frame_locations.return_address);
}

// ---------------------------------------------------------------------------
// Decoding

void metadata_cursor_t::fail_no_byte() {
    CORLITH_FAIL("!data.empty()");
}

void metadata_cursor_t::fail_frame_location_type() {
    CORLITH_FAIL("Unexpected frame_location_t::type_t");
}

// The view points into the cursor's own data, so it is valid only while those bytes are. Nothing
// is copied, which is why skip_image_symbol uses it to step over names.
std::string_view metadata_cursor_t::read_string_view() {
    const std::uint64_t length = read_u64();
    // A length beyond the data is cut to what is left: a stored 50 with 10 bytes remaining yields
    // 10 and leaves the cursor empty. Comparing before the cast also keeps a large 64-bit length
    // from being truncated where size_t is narrower.
    const std::size_t n = length < data_.size() ? static_cast<std::size_t>(length) : data_.size();
    const std::string_view text(reinterpret_cast<const char*>(data_.data()), n);
    data_ = data_.subspan(n);
    return text;
}

build_id_t metadata_cursor_t::read_build_id() {
    const std::uint64_t length = read_u64();
    const std::size_t n = length < data_.size() ? static_cast<std::size_t>(length) : data_.size();
    // build_id_from_bytes refuses more than 20 bytes.
    const build_id_t id = build_id_from_bytes(data_.first(n));
    // The cursor advances only after the id was accepted, so a refused id leaves it just behind
    // the length.
    data_ = data_.subspan(n);
    return id;
}

image_metadata_header_t open_image_metadata_stream(metadata_cursor_t& cursor) {
    const std::uint32_t version = cursor.read_u32();
    // Versions must be equal, not merely older or newer: the fields are untagged, so a stream of
    // another layout would be read as wrong values rather than noticed.
    if (version != image_metadata_version) {
        throw codec_exception_t(codec_error_code_t::invalid_version_number,
                                "image_metadata_reader_t cannot open this file");
    }
    image_metadata_header_t header;
    header.architecture = static_cast<basic_architecture_t>(cursor.read_i32());
    header.image_hash = cursor.read_u64();
    header.debug_file_hash = cursor.read_u64();
    header.target_triple = cursor.read_string();
    header.target_features = cursor.read_string();
    header.container_offset = cursor.read_u64();
    header.image_size = cursor.read_u64();
    header.build_id = cursor.read_build_id();
    header.absolute_addresses = cursor.read_flag();
    header.debug_contexts_parsed = cursor.read_flag();
    return header;
}

// Convenience form for a span: on success the caller's span is moved on to the first symbol
// record. If reading throws, the span is left unchanged, because it is assigned only after the
// whole header was read.
image_metadata_header_t open_image_metadata_stream(std::span<const std::uint8_t>& bytes) {
    metadata_cursor_t cursor(bytes);
    auto header = open_image_metadata_stream(cursor);
    bytes = cursor.remaining();
    return header;
}

// Reads one record in the order pack_image_symbol wrote it. The regions and opcodes of the symbol
// follow in the stream and are left for the caller.
stored_symbol_t unpack_image_symbol(metadata_cursor_t& cursor) {
    stored_symbol_t stored;
    image_symbol_t& symbol = stored.symbol;
    symbol.file_offset = cursor.read_u64();
    symbol.address = cursor.read_u64();
    symbol.size = cursor.read_u64();
    symbol.stack_frame_size = cursor.read_u64();
    symbol.names.name = cursor.read_string();
    symbol.names.unmangled_name = cursor.read_string();
    // The count comes from the file: nothing is reserved for it, and every
    // alias read consumes bytes, so a huge count ends at the end of the data.
    const std::uint64_t alias_count = cursor.read_u64();
    for (std::uint64_t i = 0; i < alias_count; ++i) {
        symbol_names_t alias;
        alias.name = cursor.read_string();
        alias.unmangled_name = cursor.read_string();
        symbol.aliases.push_back(std::move(alias));
    }
    if (cursor.read_flag()) {
        symbol.source_line_mapping = cursor.read_source_line();
    }
    stored.opcodes_offset = cursor.read_u64();
    return stored;
}

// Consumes exactly the bytes that unpack_image_symbol would, without building strings or aliases.
// Any change to the record has to be made here too, or every later record would be read from a
// wrong position.
std::uint64_t skip_image_symbol(metadata_cursor_t& cursor) {
    (void)cursor.read_u64();  // file offset
    (void)cursor.read_u64();  // address
    // The size is the one value returned, since a caller needs it to tell where the regions of
    // this symbol end.
    const std::uint64_t size = cursor.read_u64();
    (void)cursor.read_u64();  // stack frame size
    (void)cursor.read_string_view();
    (void)cursor.read_string_view();
    const std::uint64_t alias_count = cursor.read_u64();
    for (std::uint64_t i = 0; i < alias_count; ++i) {
        (void)cursor.read_string_view();
        (void)cursor.read_string_view();
    }
    if (cursor.read_flag()) {
        (void)cursor.read_source_line();
    }
    (void)cursor.read_u64();  // opcodes offset
    return size;
}

stored_region_t unpack_region(metadata_cursor_t& cursor) {
    stored_region_t region;
    region.size = cursor.read_u64();
    region.family = static_cast<instruction_family_t>(cursor.read_byte());
    const symbol_pos_t region_size = region.size;
    // begin_region writes no record for an empty region, so a zero here cannot come from the
    // writer. Accepting it would let a loop that adds region sizes up to the symbol's size make no
    // progress.
    CORLITH_CHECK(region_size != 0);
    return region;
}

namespace detail {

// The packers in this code emit only tags 0 and 1.
void fail_opcode_tag() {
    CORLITH_FAIL("Invalid index for tag list");
}

void fail_opcode_size() {
    CORLITH_FAIL("opcode_size != 0");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writing

namespace {

void write_bytes(std::ostream& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;  // an empty span may carry no pointer at all
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

buffered_file_writer_t::buffered_file_writer_t(output_file_stream_ptr_t stream) : stream_(std::move(stream)) {
    CORLITH_CHECK(stream_ != nullptr);
    // The stream may already stand past its beginning. Its position is kept in start_, apart from
    // written_, which counts just what this writer has put out; a position that cannot be told is
    // negative and refused.
    const auto pos = static_cast<std::streamoff>(stream_->tellp());
    CORLITH_CHECK(pos >= 0);
    start_ = static_cast<std::uint64_t>(pos);
    buffer_.reserve(image_metadata_write_buffer_size);
}

buffered_file_writer_t::~buffered_file_writer_t() {
    // Bytes and zeros still held back are written even when close() was not called. An exception
    // must not leave a destructor, so a failure is swallowed here; call close() to learn of it.
    if (is_open() && (!buffer_.empty() || pending_zeros_ != 0)) {
        try {
            place_zeros();
            drain();
        } catch (...) {
            // The stream's deleter reports nothing either.
        }
    }
}

// written_ has to be raised before the buffer is cleared, as the count is taken from the buffer's
// size.
void buffered_file_writer_t::drain() {
    write_bytes(*stream_, buffer_);
    written_ += buffer_.size();
    buffer_.clear();
}

void buffered_file_writer_t::write(std::span<const std::uint8_t> bytes) {
    // Pending zeros precede these bytes in the file, so they must be placed first. Swapping the
    // two would put the new bytes where the zeros belong.
    place_zeros();
    // buffer_ never holds more than the limit, so the subtraction cannot wrap. Bytes that still
    // fit are just appended, and the stream is left alone.
    if (bytes.size() > image_metadata_write_buffer_size - buffer_.size()) {
        drain();
        // A block at least as large as the whole buffer goes straight to the stream. The drain
        // just above keeps it behind the bytes buffered earlier.
        if (bytes.size() >= image_metadata_write_buffer_size) {
            write_bytes(*stream_, bytes);
            written_ += bytes.size();
            return;
        }
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Zeros are merely counted, so adjoining runs merge into one and place_zeros can treat a long
// total as a single hole.
void buffered_file_writer_t::write_zeros(std::uint64_t count) { pending_zeros_ += count; }

void buffered_file_writer_t::place_zeros() {
    std::uint64_t count = std::exchange(pending_zeros_, 0);
    // A long run is turned into a seek instead of being written out. For a run of N zeros the
    // stream skips N - 1 bytes and one zero goes to the buffer. The buffer must be drained before
    // the seek, which is relative to the stream's position and would otherwise ignore the bytes
    // still held.
    if (count >= image_metadata_write_buffer_size) {
        // The run's last zero is written, so that the file reaches its end
        // even when nothing follows the hole.
        drain();
        stream_->seekp(static_cast<std::streamoff>(count - 1), std::ios::cur);
        written_ += count - 1;
        count = 1;
    }
    while (count > 0) {
        if (buffer_.size() == image_metadata_write_buffer_size) {
            drain();
        }
        // Each piece fills the room left in the buffer and no more, which keeps the size limit
        // that write() relies on.
        const std::uint64_t piece = std::min<std::uint64_t>(count, image_metadata_write_buffer_size - buffer_.size());
        buffer_.resize(buffer_.size() + static_cast<std::size_t>(piece), 0);
        count -= piece;
    }
}

// Unlike the destructor, this lets a failed write reach the caller. A writer without a stream has
// nothing to close and returns at once.
void buffered_file_writer_t::close() {
    if (!stream_) {
        return;
    }
    if (is_open() && (!buffer_.empty() || pending_zeros_ != 0)) {
        place_zeros();
        drain();
    }
    file_buffer_close(*stream_);
}

// The code file opens with a fixed header that map_image_metadata_file looks for. The stream must
// therefore stand at position 0, which the check on the returned offset enforces.
file_opcode_writer_t::file_opcode_writer_t(output_file_stream_ptr_t stream) : out_(std::move(stream)) {
    const symbol_offset_t header_at = write_opcode_bytes(file_opcode_reader_writer_header);
    IMAGE_METADATA_CHECK(header_at == symbol_offset_t(0), "write_at == symbol_offset_t(0)");
}

// The position is taken before writing, so the result is where the bytes begin; this is the offset
// a symbol record stores.
symbol_offset_t file_opcode_writer_t::write_opcode_bytes(std::span<const std::uint8_t> bytes) {
    const symbol_offset_t at = out_.position();
    out_.write(bytes);
    return at;
}

symbol_offset_t file_opcode_writer_t::write_zero_bytes(std::uint64_t count) {
    const symbol_offset_t at = out_.position();
    out_.write_zeros(count);
    return at;
}

void file_opcode_writer_t::close() { out_.close(); }

symbol_offset_t memory_opcode_sink_t::write_opcode_bytes(std::span<const std::uint8_t> bytes) {
    // end_ is an offset in the final code stream, starting at base_, and not an index into bytes_.
    // The two drift apart further once zeros or lasting bytes are added, as those take no room in
    // bytes_.
    const symbol_offset_t at = end_;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    end_ += bytes.size();
    return at;
}

symbol_offset_t memory_opcode_sink_t::write_zero_bytes(std::uint64_t count) {
    const symbol_offset_t at = end_;
    if (count != 0) {
        // A piece marks a spot in bytes_ where something not stored there belongs. Its first field
        // is the size of bytes_ at that moment, so replay() knows which copied bytes come before
        // it.
        pieces_.push_back({bytes_.size(), {}, count});
        end_ += count;
    }
    return at;
}

// Only the span is kept, not the bytes. The memory behind it must stay valid and unchanged until
// replay() has run.
symbol_offset_t memory_opcode_sink_t::write_lasting_opcode_bytes(std::span<const std::uint8_t> bytes) {
    const symbol_offset_t at = end_;
    if (!bytes.empty()) {
        pieces_.push_back({bytes_.size(), bytes, 0});
        end_ += bytes.size();
    }
    return at;
}

// Takes over storage from an earlier sink for its capacity alone; any contents are dropped.
memory_opcode_sink_t::memory_opcode_sink_t(symbol_offset_t base, storage_t storage) noexcept
    : base_(base), end_(base), bytes_(std::move(storage.bytes)), pieces_(std::move(storage.pieces)) {
    bytes_.clear();
    pieces_.clear();
}

// Hands the vectors out for reuse and leaves the sink empty at its base offset. Vectors that were
// moved from have an unspecified state, hence the explicit clears.
memory_opcode_sink_t::storage_t memory_opcode_sink_t::release_storage() noexcept {
    storage_t storage{std::move(bytes_), std::move(pieces_)};
    clear_keeping_pages(storage.bytes, storage.bytes.size());
    storage.pieces.clear();
    bytes_.clear();
    pieces_.clear();
    end_ = base_;
    return storage;
}

// Plays the contents back in their original order. Three copied bytes, five zeros and two more
// copied bytes are held as five bytes and one piece with bytes_end 3: the sink receives bytes 0 to
// 2, then five zeros, then the last two bytes from the tail below. Lasting bytes are passed on as
// ordinary ones, so the receiving sink gets no claim on their lifetime.
void memory_opcode_sink_t::replay(opcode_sink_t& sink) const {
    std::size_t from = 0;
    for (const piece_t& piece : pieces_) {
        if (piece.bytes_end > from) {
            sink.write_opcode_bytes(std::span(bytes_).subspan(from, piece.bytes_end - from));
        }
        if (!piece.lasting.empty()) {
            sink.write_opcode_bytes(piece.lasting);
        }
        if (piece.zeros != 0) {
            sink.write_zero_bytes(piece.zeros);
        }
        from = piece.bytes_end;
    }
    // Bytes copied after the last piece belong to no piece; without this step they would be lost,
    // and with them the whole contents of a sink that holds no pieces.
    if (bytes_.size() > from) {
        sink.write_opcode_bytes(std::span(bytes_).subspan(from));
    }
}

image_metadata_writer_t::image_metadata_writer_t(output_file_stream_ptr_t records, file_opcode_writer_t opcodes,
                                                 const image_metadata_header_t& header)
    : image_metadata_writer_t(std::move(records), std::make_unique<file_opcode_writer_t>(std::move(opcodes)),
                              header) {
    // The concrete type is known only in this constructor, so the end of the code stream is taken
    // here. It lies past the file header already written. With a caller's own sink the end stays
    // unknown until the first symbol tells it.
    opcodes_end_ = static_cast<const file_opcode_writer_t&>(*opcodes_).write_at();
    opcodes_end_known_ = true;
}

image_metadata_writer_t::image_metadata_writer_t(output_file_stream_ptr_t records,
                                                 std::unique_ptr<opcode_sink_t> opcodes,
                                                 const image_metadata_header_t& header)
    : records_(std::move(records)), opcodes_(std::move(opcodes)) {
    CORLITH_CHECK(opcodes_ != nullptr);
    pending_.reserve(image_metadata_write_buffer_size);
    // The version and the header are counted in records_end_ like any other record, so the symbol
    // positions noted later are offsets from the start of the record stream.
    pack_version(buffer_, image_metadata_version);
    write_record();
    pack_image_metadata_header(buffer_, header);
    write_record();
}

// A fragment has no record stream and writes no version or header, as its records are to be
// inserted in the middle of another writer's. fragment_opcodes_ is a second, non-owning pointer to
// the sink held by opcodes_.
image_metadata_writer_t::image_metadata_writer_t(fragment_tag_t, symbol_offset_t opcodes_offset)
    : opcodes_end_(opcodes_offset), opcodes_end_known_(true) {
    auto sink = std::make_unique<memory_opcode_sink_t>(opcodes_offset);
    fragment_opcodes_ = sink.get();
    opcodes_ = std::move(sink);
}

image_metadata_writer_t::~image_metadata_writer_t() {
    // Records still pending are written even if close() was not called, but nothing here checks
    // that the last symbol is complete.
    if (records_ && records_->is_open() && !pending_.empty()) {
        try {
            write_bytes(*records_, pending_);
        } catch (...) {
            // As the stream's deleter, which decides what becomes of the file.
        }
    }
}

std::unique_ptr<image_metadata_writer_t> image_metadata_writer_t::make_fragment(symbol_offset_t opcodes_offset) {
    return std::unique_ptr<image_metadata_writer_t>(new image_metadata_writer_t(fragment_tag_t{}, opcodes_offset));
}

std::unique_ptr<image_metadata_writer_t> image_metadata_writer_t::make_fragment(symbol_offset_t opcodes_offset,
                                                                                fragment_storage_pool_t& pool) {
    std::optional<fragment_storage_pool_t::storage_t> storage;
    {
        // The lock covers only the removal from the pool, so building the fragment does not hold
        // up other threads.
        const std::lock_guard lock(pool.mutex_);
        if (!pool.free_.empty()) {
            storage.emplace(std::move(pool.free_.back()));
            pool.free_.pop_back();
        }
    }
    auto fragment = make_fragment(opcodes_offset);
    if (storage) {
        fragment->pending_ = std::move(storage->records);
        fragment->pending_.clear();
        fragment->symbol_record_starts_ = std::move(storage->record_starts);
        fragment->symbol_record_starts_.clear();
        // The sink made by the plain make_fragment is replaced by one using the pooled storage.
        // Both pointers have to change together, or fragment_opcodes_ would refer to the sink that
        // is destroyed by the assignment.
        auto sink = std::make_unique<memory_opcode_sink_t>(opcodes_offset, std::move(storage->opcodes));
        fragment->fragment_opcodes_ = sink.get();
        fragment->opcodes_ = std::move(sink);
    }
    return fragment;
}

void image_metadata_writer_t::recycle_fragment(std::unique_ptr<image_metadata_writer_t> fragment,
                                               fragment_storage_pool_t& pool) {
    // Null and writers that are not fragments are not pooled; such a writer is simply destroyed on
    // return. A fragment's contents are discarded, so it must have been appended before it is
    // recycled.
    if (!fragment || fragment->fragment_opcodes_ == nullptr) {
        return;
    }
    fragment_storage_pool_t::storage_t storage{std::move(fragment->pending_),
                                               std::move(fragment->symbol_record_starts_),
                                               fragment->fragment_opcodes_->release_storage()};
    // The storage has been moved out by now, including that of the sink the fragment owns.
    // Destroying and clearing happen before the lock is taken, which leaves just the push inside
    // it.
    fragment.reset();
    clear_keeping_pages(storage.records, storage.records.size());
    storage.record_starts.clear();
    const std::lock_guard lock(pool.mutex_);
    pool.free_.push_back(std::move(storage));
}

std::size_t fragment_storage_pool_t::kept() const {
    const std::lock_guard lock(mutex_);
    return free_.size();
}

void image_metadata_writer_t::write_record() {
    const auto bytes = buffer_.used();
    records_end_ += bytes.size();
    // Records are gathered and written in blocks. A fragment has no records_, so this branch is
    // skipped and all its records stay in pending_ for append_fragment.
    if (records_ && bytes.size() > image_metadata_write_buffer_size - pending_.size()) {
        write_bytes(*records_, pending_);
        pending_.clear();
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

namespace {

// The opcode records, the most frequent ones, packed straight into a small
// array: the same bytes as pack_opcode.
constexpr std::size_t opcode_record_max_size = 1 + 6 * packed_int_max_size + 3 * (1 + 2 * packed_int_max_size);

// The conversion to a signed value keeps all 64 bits; a value of 2^63 or more is merely encoded as
// a negative number.
std::uint8_t* put_unsigned(std::uint8_t* out, std::uint64_t value) {
    return out + packed_int_encode(static_cast<std::int64_t>(value), out);
}

std::uint8_t* put_frame_location(std::uint8_t* out, const frame_location_t& location) {
    switch (location.type) {
        case frame_location_t::type_t::unsupported:
        case frame_location_t::type_t::same_value:
            *out++ = static_cast<std::uint8_t>(location.type);
            return out;
        case frame_location_t::type_t::saved_in_frame_record:
        case frame_location_t::type_t::saved_at_cfa_offset:
            *out++ = static_cast<std::uint8_t>(location.type);
            return out + packed_int_encode(location.value, out);
        case frame_location_t::type_t::register_plus_offset:
            *out++ = static_cast<std::uint8_t>(location.type);
            out = put_unsigned(out, location.reg);
            return out + packed_int_encode(location.value, out);
    }
    CORLITH_FAIL("Unexpected frame_location_t::type_t");
}

}  // namespace

// Any change to pack_opcode, pack_source_line or pack_frame_location has to be repeated here,
// since readers cannot tell which of the two paths produced a record.
void image_metadata_writer_t::append_opcode_record(const opcode_properties_t& properties) {
    // The array is left uninitialized because only the bytes up to out are copied. The encoding
    // steps do not check for room: the size must cover the tag, six numbers (size, two source
    // lines of two numbers, subroutine uid) and three locations of a type byte and two numbers.
    std::array<std::uint8_t, opcode_record_max_size> record;
    std::uint8_t* out = record.data();
    if (!properties.has_properties) {
        *out++ = 1;
        out = put_unsigned(out, properties.size);
    } else {
        *out++ = 0;
        out = put_unsigned(out, properties.size);
        out = put_unsigned(out, properties.source.source_file_uid);
        out = put_unsigned(out, properties.source.line_no);
        out = put_unsigned(out, properties.inline_location.source_file_uid);
        out = put_unsigned(out, properties.inline_location.line_no);
        out = put_unsigned(out, properties.inlined_subroutine_uid);
        out = put_frame_location(out, properties.frame_locations.cfa);
        out = put_frame_location(out, properties.frame_locations.frame_pointer);
        out = put_frame_location(out, properties.frame_locations.return_address);
    }
    const auto size = static_cast<std::size_t>(out - record.data());
    records_end_ += size;
    if (records_ && size > image_metadata_write_buffer_size - pending_.size()) {
        write_bytes(*records_, pending_);
        pending_.clear();
    }
    pending_.insert(pending_.end(), record.data(), out);
}

void image_metadata_writer_t::begin_symbol(const image_symbol_t& symbol, std::span<const std::uint8_t> bytes) {
    begin_symbol_code(symbol, bytes, false);
}

void image_metadata_writer_t::begin_symbol(const image_symbol_t& symbol, lasting_code_bytes_t code) {
    begin_symbol_code(symbol, code.bytes, true);
}

void image_metadata_writer_t::begin_symbol_code(const image_symbol_t& symbol, std::span<const std::uint8_t> bytes,
                                                bool lasting) {
    // The regions of the previous symbol must add up to its size before a new one may begin. For
    // the first symbol both numbers describe no symbol yet.
    IMAGE_METADATA_CHECK(cumulative_region_end_pos_in_symbol_ == current_symbol_size_,
                         "cumulative_region_end_pos_in_symbol == current_symbol_size");
    // Closes the last region of the previous symbol. This may still write an opcode record, so it
    // has to come before the new symbol's record.
    end_region();
    current_symbol_size_ = 0;
    cumulative_region_end_pos_in_symbol_ = 0;
    if (bytes.size() != symbol.size) {
        CORLITH_FAIL("bytes.size() == to_underlying_type(symbol.size)");
    }
    // The code goes out first because the symbol record stores where it landed. If the sink
    // reports 100 for 16 bytes, the record holds 100 and opcodes_end_ becomes 116.
    const symbol_offset_t at = lasting ? opcodes_->write_lasting_opcode_bytes(bytes) : opcodes_->write_opcode_bytes(bytes);
    opcodes_end_ = at + bytes.size();
    opcodes_end_known_ = true;
    write_symbol_record(symbol, at);
}

// For a symbol whose code is all zeros: the sink gets a count instead of bytes and can leave a
// hole or a single piece. The records are the same as for real zero bytes.
void image_metadata_writer_t::begin_symbol(const image_symbol_t& symbol, zero_code_bytes_t zeros) {
    IMAGE_METADATA_CHECK(cumulative_region_end_pos_in_symbol_ == current_symbol_size_,
                         "cumulative_region_end_pos_in_symbol == current_symbol_size");
    end_region();
    current_symbol_size_ = 0;
    cumulative_region_end_pos_in_symbol_ = 0;
    if (zeros.count != symbol.size) {
        CORLITH_FAIL("bytes.size() == to_underlying_type(symbol.size)");
    }
    const symbol_offset_t at = opcodes_->write_zero_bytes(zeros.count);
    opcodes_end_ = at + zeros.count;
    opcodes_end_known_ = true;
    write_symbol_record(symbol, at);
}

void image_metadata_writer_t::write_symbol_record(const image_symbol_t& symbol, symbol_offset_t opcodes_offset) {
    pack_image_symbol(buffer_, symbol, opcodes_offset);
    // The start must be noted before write_record(), which moves records_end_ past the record.
    symbol_record_starts_.push_back(records_end_);
    write_record();
    current_symbol_size_ = symbol.size;
}

void image_metadata_writer_t::begin_region(instruction_family_t family, symbol_pos_t size) {
    end_region();
    // Tested so that the sum cannot wrap.
    if (!(size <= current_symbol_size_ && cumulative_region_end_pos_in_symbol_ <= current_symbol_size_ - size)) {
        CORLITH_FAIL("(cumulative_region_end_pos_in_symbol + size) <= current_symbol_size");
    }
    // unpack_region refuses a size of zero, so an empty region leaves no record.
    if (size != 0) {
        pack_region(buffer_, size, family);
        write_record();
    }
    current_region_size_ = size;
    cumulative_region_end_pos_in_symbol_ += size;
    // Only these two families may be left without opcodes; for any other, end_region insists that
    // the opcodes fill the region.
    current_region_can_be_empty_ = family == instruction_family_t::unknown || family == instruction_family_t::data;
    // A data region is closed at once and thus stored with one size-only opcode spanning it. No
    // opcode of nonzero size can be added to it afterwards.
    if (family == instruction_family_t::data) {
        end_region();
    }
}

void image_metadata_writer_t::add_opcode(const opcode_properties_t& properties) {
    // Opcodes must come in order and without gaps: each position, counted from the start of the
    // region, equals the sum of the sizes before it. After opcodes of 4 and 3 bytes the next one
    // must have pos 7.
    IMAGE_METADATA_CHECK(cumulative_opcode_end_pos_in_region_ == properties.pos,
                         "cumulative_opcode_end_pos_in_region == properties.pos");
    if (!(properties.size <= current_region_size_ &&
          cumulative_opcode_end_pos_in_region_ <= current_region_size_ - properties.size)) {
        CORLITH_FAIL("(cumulative_opcode_end_pos_in_region + properties.size) <= current_region_size");
    }
    // An opcode of size zero is accepted but leaves no record, as it covers no byte of the region.
    if (properties.size != 0) {
        append_opcode_record(properties);
    }
    cumulative_opcode_end_pos_in_region_ += properties.size;
}

void image_metadata_writer_t::end_region() {
    // A region is either filled exactly or, where allowed, entirely without opcodes. One that is
    // filled in part is refused in either case.
    IMAGE_METADATA_CHECK((cumulative_opcode_end_pos_in_region_ == current_region_size_) ||
                             (current_region_can_be_empty_ && (cumulative_opcode_end_pos_in_region_ == symbol_pos_t{0})),
                         "(cumulative_opcode_end_pos_in_region == current_region_size) || (current_region_can_be_empty "
                         "&& (cumulative_opcode_end_pos_in_region == symbol_pos_t {0}))");
    // True only for a region left without opcodes. One size-only opcode then stands for all of it,
    // so that an unknown region of 32 bytes is stored as tag 1 and size 32, and opcode sizes
    // always add up to the region's size for a reader.
    if (cumulative_opcode_end_pos_in_region_ < current_region_size_) {
        pack_size_only_opcode(buffer_, current_region_size_);
        write_record();
    }
    // With all three values reset, a second call passes the check and writes nothing. That lets
    // begin_region, begin_symbol, finish and append_fragment all call this without knowing whether
    // a region is open.
    current_region_size_ = 0;
    cumulative_opcode_end_pos_in_region_ = 0;
    current_region_can_be_empty_ = false;
}

// Must follow the last symbol: no later begin_symbol will check that its regions are complete or
// write the opcode of a final region left empty, and close() does neither.
void image_metadata_writer_t::finish() {
    IMAGE_METADATA_CHECK(cumulative_region_end_pos_in_symbol_ == current_symbol_size_,
                         "cumulative_region_end_pos_in_symbol == current_symbol_size");
    end_region();
}

void image_metadata_writer_t::append_fragment(const image_metadata_writer_t& fragment) {
    CORLITH_CHECK(fragment.fragment_opcodes_ != nullptr && fragment.records_ == nullptr);
    // The fragment is const and cannot be completed here, so its last region must already be
    // closed, as finish() does.
    IMAGE_METADATA_CHECK(fragment.cumulative_region_end_pos_in_symbol_ == fragment.current_symbol_size_ &&
                             fragment.current_region_size_ == symbol_pos_t{0},
                         "fragment is finished");
    IMAGE_METADATA_CHECK(cumulative_region_end_pos_in_symbol_ == current_symbol_size_,
                         "cumulative_region_end_pos_in_symbol == current_symbol_size");
    end_region();
    current_symbol_size_ = 0;
    cumulative_region_end_pos_in_symbol_ = 0;
    const symbol_offset_t base = fragment.fragment_opcodes_->base();
    // Symbol records in the fragment already hold final code offsets, counted from its base, and
    // are copied unchanged. The fragment must therefore begin exactly where this writer's code
    // ends: after one with base 4096 and 512 bytes of code, the next needs base 4608.
    IMAGE_METADATA_CHECK(opcodes_end_known_ && base == opcodes_end_, "fragment begins at opcodes_end");
    fragment.fragment_opcodes_->replay(*opcodes_);
    opcodes_end_ = fragment.fragment_opcodes_->end();
    const auto& records = fragment.pending_;
    // The fragment's starts count from its own first record. With records_end_ at 900, a start of
    // 40 becomes 940. This has to happen before records_end_ grows by the fragment's size.
    for (const std::uint64_t start : fragment.symbol_record_starts_) {
        symbol_record_starts_.push_back(records_end_ + start);
    }
    records_end_ += records.size();
    if (records_ && records.size() > image_metadata_write_buffer_size - pending_.size()) {
        write_bytes(*records_, pending_);
        pending_.clear();
        // A fragment at least as large as the write buffer goes directly to the stream, once the
        // records gathered before it have been written.
        if (records.size() >= image_metadata_write_buffer_size) {
            write_bytes(*records_, records);
            return;
        }
    }
    pending_.insert(pending_.end(), records.begin(), records.end());
}

symbol_offset_t image_metadata_writer_t::opcodes_end() const {
    // Until a symbol is written, the end is unknown to a writer built on a caller's own sink;
    // failing is better than returning an offset that a fragment would then be based on.
    IMAGE_METADATA_CHECK(opcodes_end_known_, "opcodes_end_known");
    return opcodes_end_;
}

void image_metadata_writer_t::close() {
    // The code stream is closed first, and an exception from it leaves the records unclosed here;
    // pending ones are then left to the destructor.
    opcodes_->close();
    if (records_) {
        if (records_->is_open() && !pending_.empty()) {
            write_bytes(*records_, pending_);
            pending_.clear();
        }
        file_buffer_close(*records_);
    }
}

std::shared_ptr<image_metadata_writer_t> open_image_metadata_writer(const std::filesystem::path& functions_path,
                                                                    const std::filesystem::path& opcodes_path,
                                                                    const image_metadata_header_t& header) {
    // Both streams are opened before anything is written to either, so a failure to open one
    // leaves no half-written header in the other.
    auto opcodes = open_output_stream(opcodes_path);
    auto records = open_output_stream(functions_path);
    return std::make_shared<image_metadata_writer_t>(std::move(records), file_opcode_writer_t(std::move(opcodes)),
                                                     header);
}

// ---------------------------------------------------------------------------
// Files and directories

mapped_file_t map_image_metadata_file(const std::filesystem::path& path) {
    mapped_file_t mmap = mapped_file_open(path, CORLITH_SOURCE_LOCATION);
    const auto bad = [&] { return codec_exception_t(codec_error_code_t::invalid_db_metadata_file, path.string()); };
    if (mmap.is_empty() || !mmap.is_open()) {
        throw bad();
    }
    const auto bytes = mmap.contents();
    // Compares the beginning with the header that file_opcode_writer_t writes. The size test comes
    // first because std::equal would otherwise read past the end of a shorter file.
    if (bytes.size() < file_opcode_reader_writer_header.size() ||
        !std::equal(file_opcode_reader_writer_header.begin(), file_opcode_reader_writer_header.end(),
                    bytes.begin())) {
        throw bad();
    }
    return mmap;
}

std::span<const std::uint8_t> opcode_span_at(std::span<const std::uint8_t> opcodes, std::uint64_t file_offset,
                                             std::uint64_t size) {
    const std::uint64_t s = opcodes.size();
    // file_offset + size <= s, written so that it cannot wrap.
    if (!(size <= s && file_offset <= s - size)) {
        CORLITH_FAIL("(file_offset + size) <= mmap.size()");
    }
    // No symbol's code lies inside the file header, so an offset there is refused even for a size
    // of zero.
    CORLITH_CHECK(file_offset >= file_opcode_reader_writer_header.size());
    return opcodes.subspan(static_cast<std::size_t>(file_offset), static_cast<std::size_t>(size));
}

std::span<const std::uint8_t> opcode_span_at(const mapped_file_t& mmap, std::uint64_t file_offset,
                                             std::uint64_t size) {
    return opcode_span_at(mmap.contents(), file_offset, size);
}

std::filesystem::path images_directory_path(const std::filesystem::path& directory) {
    return directory / "images";
}

std::filesystem::path db_directory_path(const std::filesystem::path& directory) {
    return directory / "db";
}

std::filesystem::path image_metadata_root_path(const std::filesystem::path& capture) {
    return db_directory_path(capture) / "image-metadata";
}

// Maps an image below the capture's images directory to the same relative path below
// db/image-metadata. With capture /c, the image usr/lib/a.so gives
// /c/db/image-metadata/usr/lib/a.so, followed by entry_name if there is one. The directory is only
// named, not created.
std::filesystem::path image_metadata_directory(const std::filesystem::path& capture_root,
                                               const std::filesystem::path& image_path,
                                               std::string_view entry_name) {
    CORLITH_CHECK(!capture_root.empty());
    IMAGE_METADATA_CHECK(std::filesystem::is_directory(capture_root), "boost::filesystem::is_directory(capture_root)");
    CORLITH_CHECK(!image_path.empty());
    // Both paths are made canonical, which resolves symbolic links and requires that they exist.
    // The lexical comparison below is meaningful only between paths resolved in this way.
    const std::filesystem::path images = std::filesystem::canonical(images_directory_path(capture_root));
    const std::filesystem::path image =
        std::filesystem::canonical(image_path.is_absolute() ? image_path : images / image_path);
    std::filesystem::path rel_image = image.lexically_relative(images);
    if (rel_image == ".") {
        rel_image.clear();  // the images directory itself names no image
    }
    CORLITH_CHECK(!rel_image.empty());
    // An image outside the images directory has a relative path that starts with "..", for example
    // ../other/a.so, and would lead out of the metadata root.
    CORLITH_CHECK(*rel_image.begin() != "..");
    CORLITH_CHECK(rel_image.is_relative());
    std::filesystem::path result = image_metadata_root_path(capture_root) / rel_image;
    if (!entry_name.empty()) {
        const std::filesystem::path entry(entry_name);
        // The entry name is appended as it stands, so an absolute name, which would replace the
        // whole path, and any ".." part are refused. Backslashes are refused because they separate
        // parts on some platforms and not on others. A name such as lib/x.so passes.
        const bool entry_is_plain =
            entry.is_relative() && entry_name.find('\\') == std::string_view::npos &&
            std::none_of(entry.begin(), entry.end(), [](const std::filesystem::path& part) { return part == ".."; });
        CORLITH_CHECK(entry_is_plain);
        result /= entry;
    }
    return result;
}

small_text_buffer_t<32> format_to_small_buffer(const char* format, ...) {
    small_text_buffer_t<32> buffer;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer.text, sizeof(buffer.text), format, args);
    va_end(args);
    if (n < 0) {
        buffer.text[0] = '\0';
        buffer.length = 0;
    } else {
        // vsnprintf returns the length the full text would have had. For 40 characters the buffer
        // holds 31 and a terminator, so the length is cut to 31 to match the stored text.
        buffer.length = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(buffer.text) - 1);
    }
    return buffer;
}

small_text_buffer_t<64> format_unknown_symbol_name(std::uint64_t address) {
    // "Unknown symbol @ 0x%08llx", without the cost of printf: a large image
    // without a symbol table names hundreds of thousands of functions so.
    constexpr std::string_view prefix = "Unknown symbol @ 0x";
    constexpr std::size_t least_digits = 8;
    small_text_buffer_t<64> buffer;
    char digits[16];
    // Sixteen hexadecimal digits hold any 64-bit value, so the conversion cannot run out of room
    // and the error is not examined.
    const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), address, 16);
    const auto count = static_cast<std::size_t>(end - digits);
    // Address 0x1234 has four digits and gets four zeros, giving "Unknown symbol @ 0x00001234".
    // Longer addresses are not cut: 19 characters of prefix, 16 digits and the terminator take 36
    // of the 64 bytes.
    const std::size_t padding = count < least_digits ? least_digits - count : 0;
    char* out = std::copy(prefix.begin(), prefix.end(), buffer.text);
    out = std::fill_n(out, padding, '0');
    out = std::copy(digits, end, out);
    *out = '\0';
    buffer.length = static_cast<std::size_t>(out - buffer.text);
    return buffer;
}

// ---------------------------------------------------------------------------
// Debug text forms

void write_hex64(std::ostream& out, std::uint64_t value) {
    char text[24];
    // Formatting into a local array leaves the base and fill settings of the stream untouched, so
    // numbers printed afterwards stay decimal. The text takes 18 characters and a terminator.
    std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
    out << text;
}

void write_optional_uid(std::ostream& out, std::uint64_t uid) {
    if (uid == 0) {
        out << "unknown";
    } else {
        out << uid;
    }
}

std::ostream& operator<<(std::ostream& out, image_instance_uid_t uid) {
    switch (uid) {
        case image_instance_uid_t::unknown:
            return out << "unknown";
        case image_instance_uid_t::kernel:
            return out << "kernel";
        case image_instance_uid_t::jitdump:
            return out << "jitdump";
        // Any uid without a name here is an ordinary one and is printed as its number. The cast is
        // needed, as streaming the enumeration would call this operator again.
        default:
            return out << static_cast<std::uint64_t>(uid);
    }
}

std::ostream& operator<<(std::ostream& out, const source_line_t& line) {
    out << "{ source_file_uid=";
    if (line.source_file_uid == 0) {
        out << "<no-source>";
    } else {
        out << line.source_file_uid;
    }
    return out << ", line_no=" << line.line_no << " }";
}

std::ostream& operator<<(std::ostream& out, const symbol_names_t& names) {
    return out << "{ name=" << names.name << ", unmangled_name=" << names.unmangled_name << " }";
}

std::ostream& operator<<(std::ostream& out, const std::vector<symbol_names_t>& names) {
    out << '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            out << ", ";
        }
        out << names[i];
    }
    return out << ']';
}

std::ostream& operator<<(std::ostream& out, const image_symbol_t& symbol) {
    char offset[24];
    std::snprintf(offset, sizeof(offset), "0x%08llx", static_cast<unsigned long long>(symbol.file_offset));
    out << "{ file_offset=" << offset << ", address=";
    write_hex64(out, symbol.address);
    out << ", size=" << symbol.size << ", stack_frame_size=" << symbol.stack_frame_size << ", names=" << symbol.names
        << ", aliases=" << symbol.aliases << ", source_line_mapping=";
    if (symbol.source_line_mapping) {
        // The source line prints its own braces, so a present mapping shows doubled ones, {{
        // source_file_uid=3, line_no=10 }}, and an absent one shows {}.
        out << '{' << *symbol.source_line_mapping << '}';
    } else {
        out << "{}";
    }
    return out << " }";
}

namespace {

constexpr std::array<char, 8> symbol_index_magic = {'L', 'U', 'M', 'F', 'I', 'D', 'X', '1'};

// Writes the lowest byte first whatever the byte order of the machine: 0x0102 becomes 02 01 and
// six zero bytes.
void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
    }
}

// The caller must ensure that eight bytes exist from at onwards. The step through unsigned char
// matters: where char is signed, a byte of 0xFF would otherwise extend to a negative number and
// set all higher bits.
std::uint64_t get_u64(const std::string& in, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])) << (8 * i);
    }
    return value;
}

}  // namespace

// Stores up to max_symbol_index_parts - 1 symbol starts that cut the record stream into parts of
// similar size. symbol_starts must be in ascending order, as the binary search depends on it. The
// file holds the magic, functions_size, the count and the starts.
void write_symbol_index(const std::filesystem::path& directory, const std::vector<std::uint64_t>& symbol_starts,
                        std::uint64_t functions_size) {
    // Without a second symbol there is no place to cut, and this test also makes begin() + 1 below
    // valid.
    if (functions_size < min_indexed_functions_size || symbol_starts.size() < 2) {
        return;
    }
    std::vector<std::uint64_t> chosen;
    for (std::size_t part = 1; part < max_symbol_index_parts; ++part) {
        const std::uint64_t target = functions_size / max_symbol_index_parts * part;
        // Picks the first symbol at or after each even cut. With a step of 1000 and starts 20,
        // 900, 1500 and 2600, the targets 1000 and 2000 give 1500 and 2600, and 3000 finds none.
        // The first symbol is left out because a cut there would leave a part with no symbols.
        const auto it = std::lower_bound(symbol_starts.begin() + 1, symbol_starts.end(), target);
        // One long symbol may span several targets, which then all find the same start. Taking
        // only larger ones keeps the list strictly ascending, as read_symbol_index demands.
        if (it != symbol_starts.end() && (chosen.empty() || *it > chosen.back())) {
            chosen.push_back(*it);
        }
    }
    if (chosen.empty()) {
        return;
    }
    std::string bytes(symbol_index_magic.begin(), symbol_index_magic.end());
    put_u64(bytes, functions_size);
    put_u64(bytes, chosen.size());
    for (const std::uint64_t start : chosen) {
        put_u64(bytes, start);
    }
    output_file_stream_ptr_t out = open_output_stream(directory / symbol_index_file_name);
    out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file_buffer_close(*out);
}

// A missing, damaged or mismatched index gives an empty list, as if none had been written, so a
// caller must be able to work without it.
std::vector<std::uint64_t> read_symbol_index(const std::filesystem::path& directory, std::uint64_t functions_size) {
    constexpr std::size_t fixed = symbol_index_magic.size() + 16;
    constexpr std::size_t largest = fixed + 8 * (max_symbol_index_parts - 1);
    std::ifstream in(directory / symbol_index_file_name, std::ios::binary);
    if (!in) {
        return {};
    }
    // One byte more than the largest valid index is requested, so that an oversized file shows up
    // as too long instead of being cut to a size that looks right.
    std::string bytes(largest + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // The lower size limit is tested first, since the magic and the two numbers are read without
    // further checks. The stored functions_size ties the index to a record file of exactly that
    // size.
    if (bytes.size() < fixed || bytes.size() > largest ||
        !std::equal(symbol_index_magic.begin(), symbol_index_magic.end(), bytes.begin()) ||
        get_u64(bytes, 8) != functions_size) {
        return {};
    }
    const std::uint64_t count = get_u64(bytes, 16);
    // Limiting the count before it is multiplied rules out overflow. The size must then match
    // exactly: three starts need 24 + 24 = 48 bytes.
    if (count == 0 || count > max_symbol_index_parts - 1 || bytes.size() != fixed + 8 * count) {
        return {};
    }
    std::vector<std::uint64_t> starts;
    starts.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t start = get_u64(bytes, fixed + 8 * static_cast<std::size_t>(i));
        // Starts must lie inside the record file and rise strictly. One bad entry discards the
        // whole index, as the others cannot be relied on either.
        if (start == 0 || start >= functions_size || (!starts.empty() && start <= starts.back())) {
            return {};
        }
        starts.push_back(start);
    }
    return starts;
}

}  // namespace corlith::analysis::images
