#include "nerida-pipe/profiling/common/SwTrace.h"

#include <cstring>

#include "nerida-pipe/profiling/common/ProfilingException.h"

namespace orvane::pipe {

namespace {

/// Bytes of the text field of a string whose length word is `length`.
std::uint64_t TextFieldSize(std::uint32_t length) {
    return 4 * ((static_cast<std::uint64_t>(length) + 3) / 4);
}

bool Fits(std::uint32_t offset, std::uint64_t size, std::uint32_t limit) {
    return static_cast<std::uint64_t>(offset) + size <= limit;
}

std::vector<std::string> SplitNames(const std::string& text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        names.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    if (start < text.size()) {
        names.push_back(text.substr(start));
    }
    return names;
}

}  // namespace

SwTraceDeclaration ReadSwTraceMessage(const unsigned char* data, std::uint32_t& offset, std::uint32_t limit) {
    // A string whose length word, text or padding would lie past the data is
    // refused with that string's message, like a bad length.
    static const char* const invalidSize[] = {
        "Error swTraceDeclNameLength is an invalid size",
        "Error swTraceUINameLength is an invalid size",
        "Error swTraceArgTypesLength is an invalid size",
        "Error swTraceArgNamesLength is an invalid size",
    };

    SwTraceDeclaration declaration;
    std::uint32_t position = offset;
    if (!Fits(position, 4, limit)) {
        throw ProfilingException("Error swTraceDeclId runs past the end of the data", PIPE_LOCATION());
    }
    declaration.decl_id = ReadU32(data, position);
    position += 4;

    std::string texts[4];
    for (int i = 0; i < 4; ++i) {
        if (!Fits(position, 4, limit)) {
            throw ProfilingException(invalidSize[i], PIPE_LOCATION());
        }
        const std::uint32_t length = ReadU32(data, position);
        if (length == 0 || length > limit) {
            throw ProfilingException(invalidSize[i], PIPE_LOCATION());
        }
        position += 4;
        const std::uint64_t field = TextFieldSize(length);
        if (!Fits(position, field, limit)) {
            throw ProfilingException(invalidSize[i], PIPE_LOCATION());
        }
        texts[i].assign(reinterpret_cast<const char*>(data + position), length - 1);
        position += static_cast<std::uint32_t>(field);
    }

    declaration.decl_name = std::move(texts[0]);
    declaration.ui_name = std::move(texts[1]);
    declaration.arg_types.assign(texts[2].begin(), texts[2].end());
    declaration.arg_names = SplitNames(texts[3]);
    offset = position;
    return declaration;
}

std::uint32_t PaddedSwTraceSize(const std::string& text) {
    return static_cast<std::uint32_t>(TextFieldSize(static_cast<std::uint32_t>(text.size() + 1)));
}

bool EncodeSwTraceString(const std::string& text, std::vector<std::uint32_t>& words) {
    words.clear();
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    const auto length = static_cast<std::uint32_t>(text.size() + 1);
    std::vector<unsigned char> field(TextFieldSize(length), 0);
    std::memcpy(field.data(), text.data(), text.size());
    words.reserve(1 + field.size() / 4);
    words.push_back(length);
    for (std::size_t i = 0; i < field.size(); i += 4) {
        words.push_back(ReadU32(field.data(), static_cast<std::uint32_t>(i)));
    }
    return true;
}

std::uint8_t ReadU8(const unsigned char* buffer, std::uint32_t offset) {
    return buffer[offset];
}

std::uint16_t ReadU16(const unsigned char* buffer, std::uint32_t offset) {
    return static_cast<std::uint16_t>(buffer[offset] | (buffer[offset + 1] << 8));
}

std::uint32_t ReadU32(const unsigned char* buffer, std::uint32_t offset) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 4; i-- > 0;) {
        value = (value << 8) | buffer[offset + i];
    }
    return value;
}

std::uint64_t ReadU64(const unsigned char* buffer, std::uint32_t offset) {
    std::uint64_t value = 0;
    for (std::uint32_t i = 8; i-- > 0;) {
        value = (value << 8) | buffer[offset + i];
    }
    return value;
}

void ReadByteRun(const unsigned char* buffer, std::uint32_t offset, std::uint32_t count, unsigned char* destination) {
    if (count != 0) {
        std::memcpy(destination, buffer + offset, count);
    }
}

void WriteU8(unsigned char* buffer, std::uint32_t offset, std::uint8_t value) {
    buffer[offset] = value;
}

void WriteU16(unsigned char* buffer, std::uint32_t offset, std::uint16_t value) {
    buffer[offset] = static_cast<unsigned char>(value);
    buffer[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void WriteU32(unsigned char* buffer, std::uint32_t offset, std::uint32_t value) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        buffer[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void WriteU64(unsigned char* buffer, std::uint32_t offset, std::uint64_t value) {
    for (std::uint32_t i = 0; i < 8; ++i) {
        buffer[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void WriteByteRun(unsigned char* buffer, std::uint32_t offset, std::uint32_t count, const unsigned char* source) {
    if (count != 0) {
        std::memcpy(buffer + offset, source, count);
    }
}

}  // namespace orvane::pipe
