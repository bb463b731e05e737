#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::pipe {

/// One declared timeline message kind of a directory packet.
struct SwTraceDeclaration {
    std::uint32_t decl_id = 0;
    std::string decl_name;
    std::string ui_name;
    std::vector<char> arg_types;
    std::vector<std::string> arg_names;
};

/// Reads one declaration at `offset` of `data`, whose length is `limit`, and
/// moves `offset` past it. A string length of 0, one above `limit`, or a
/// field that would run past the end of the data raises ProfilingException.
[[nodiscard]] SwTraceDeclaration ReadSwTraceMessage(const unsigned char* data, std::uint32_t& offset,
                                                    std::uint32_t limit);

/// Bytes of the text field holding `text`: its length plus the terminator,
/// rounded up to whole words.
[[nodiscard]] std::uint32_t PaddedSwTraceSize(const std::string& text);

/// Fills `words` with the string form of `text` (the length word, then the
/// text, its terminator and the zero padding packed little-endian) and returns
/// true; a text with a byte of 0x80 or more leaves `words` empty and gives
/// false.
bool EncodeSwTraceString(const std::string& text, std::vector<std::uint32_t>& words);

// Little-endian readers and writers at a byte offset, whatever the host's
// order. They do not advance the offset and do not check bounds.
[[nodiscard]] std::uint8_t ReadU8(const unsigned char* buffer, std::uint32_t offset);
[[nodiscard]] std::uint16_t ReadU16(const unsigned char* buffer, std::uint32_t offset);
[[nodiscard]] std::uint32_t ReadU32(const unsigned char* buffer, std::uint32_t offset);
[[nodiscard]] std::uint64_t ReadU64(const unsigned char* buffer, std::uint32_t offset);
void ReadByteRun(const unsigned char* buffer, std::uint32_t offset, std::uint32_t count, unsigned char* destination);
void WriteU8(unsigned char* buffer, std::uint32_t offset, std::uint8_t value);
void WriteU16(unsigned char* buffer, std::uint32_t offset, std::uint16_t value);
void WriteU32(unsigned char* buffer, std::uint32_t offset, std::uint32_t value);
void WriteU64(unsigned char* buffer, std::uint32_t offset, std::uint64_t value);
void WriteByteRun(unsigned char* buffer, std::uint32_t offset, std::uint32_t count, const unsigned char* source);

}  // namespace orvane::pipe
