/*
 * Decodes the 40-byte jitdump header field by field and, on top of that decoder, finds a file's
 * process id from its first 40 bytes. The decoder learns the byte order from the magic, so the
 * magic has to be read before any other field.
 */
#include "jitdump/jitdump_header.h"

#include <array>
#include <fstream>

namespace corlith::jitdump {

namespace {
// The bytes of 0x4A695444 in reverse: what a reader sees when the writer had the other byte order.
constexpr std::uint32_t swapped_magic = 0x4454694A;
}

jitdump_file_header_t read_jitdump_file_header(byte_buffer_reader_t& reader) {
    jitdump_file_header_t header;
    header.magic = reader.read_u32();
    if (header.magic == swapped_magic) {
        // Flips the order relative to the reader's present one, so a reader that was already
        // swapping goes back to host order.
        reader.set_byte_order(reader.is_swapped() ? byte_order_t::host : byte_order_t::swapped);
        header.swapped = true;
    } else if (header.magic != jitdump_magic) {
        throw invalid_jitdump_data_t("Error, incorrect jitdump magic, not a jitdump file.");
    }
    header.version = reader.read_u32();
    header.total_size = reader.read_u32();
    header.elf_mach = reader.read_u32();
    (void)reader.read_u32();  // padding word, not kept
    header.pid = reader.read_u32();
    header.timestamp = reader.read_u64();
    header.flags = reader.read_u64();
    if (header.version != 1 && header.version != 2) throw invalid_jitdump_data_t("Error, not a jitdump file.");
    if (header.total_size != jitdump_file_header_size) throw invalid_jitdump_data_t("Error, not a jitdump file.");
    return header;
}

std::optional<std::uint32_t> jitdump_file_pid(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::array<std::uint8_t, jitdump_file_header_size> bytes{};
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // An empty or 39-byte file ends here with no value, before the decoder could throw for it.
    if (static_cast<std::size_t>(in.gcount()) != bytes.size()) return std::nullopt;
    byte_buffer_reader_t outer(bytes, byte_order_t::host);
    byte_buffer_reader_t reader(outer.read_span(bytes.size()), byte_order_t::host);
    return read_jitdump_file_header(reader).pid;
}

}  // namespace corlith::jitdump
