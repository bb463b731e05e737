/*
 * Maps image files, parses them as ELF through LLVM and reads what identifies them: the build id
 * and the debug link. Mapping and parsing are separate steps: an image holds a view of its bytes
 * first, and parse_image_object then gives it an object, which the section readers require. The
 * image does not own mapped bytes, so the mapping or the caller's buffer has to outlive it, except
 * where parsing had to make an aligned copy. Unreadable images surface as exception_t with the
 * display path, and read_debug_identity turns that into an empty result.
 */
#include "elfdwarf/image_file.h"

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBufferRef.h>

#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::elfdwarf {

namespace {

// The caller guarantees four bytes from offset on, as nothing is checked here. Each byte is
// widened before its shift, so a top byte of 0x80 or more does not reach a sign bit. The bytes 14
// 00 00 00 give 20.
std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8U) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16U) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24U);
}

std::span<const std::uint8_t> as_bytes(llvm::StringRef text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

image_file_t::image_file_t(std::span<const std::uint8_t> data, std::filesystem::path path, std::string entry_name,
                           std::uint64_t container_offset)
    : data(data), path(std::move(path)), entry_name(std::move(entry_name)), container_offset(container_offset) {
    // The parameters share the members' names and two of them have been moved from, so the members
    // are read through this. An offset into a container makes sense only with the name of the
    // entry found there; an entry name with offset 0 is accepted.
    if (this->container_offset != 0 && this->entry_name.empty()) {
        std::ostringstream text;
        text << "path=";
        logging::detail::write_quoted_path(text, this->path);
        text << ", entry=" << this->entry_name << ", offset=" << this->container_offset;
        const std::string message = text.str();
        throw_assertion_failure(message.c_str(), CORLITH_SOURCE_LOCATION);
    }
}

image_file_t::~image_file_t() = default;

// The copy has the same bytes and names but no parsed object, so parse_image_object must run on it
// before its sections are read. This lets another user parse the same image for itself.
image_file_t image_file_t::copy_identity() const {
    image_file_t copy(data, path, entry_name, container_offset);
    // When data points into the aligned buffer, this share keeps the buffer alive after the source
    // image is gone.
    copy.aligned_copy = aligned_copy;
    return copy;
}

// An entry is shown as if its container were a directory, for example "app.apk/lib/libx.so".
std::filesystem::path image_file_t::display_path() const {
    if (entry_name.empty()) {
        return path;
    }
    return path / entry_name;
}

mapped_image_file_t::mapped_image_file_t(mapped_file_t mapping, image_file_t image)
    : mapping(std::move(mapping)), image(std::move(image)) {}

mapped_image_file_t::~mapped_image_file_t() = default;

mapped_image_file_t map_image_file(const std::filesystem::path& path) {
    std::error_code error;
    // An empty file is refused before it is mapped. If the file cannot be examined, the check does
    // not apply and the path goes on to the mapping.
    if (std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) == 0 && !error) {
        throw exception_t("Image path is not refers to an empty file", path);
    }
    mapped_file_t mapping = mapped_file_open(path, CORLITH_SOURCE_LOCATION);
    // The view is taken before the mapping is moved into the result, so it relies on the mapped
    // address staying the same across that move. The image is valid only as long as the mapping
    // stored beside it.
    const std::span<const std::uint8_t> bytes = mapping.contents();
    return {std::move(mapping), image_file_t(bytes, path, std::string(), 0)};
}

mapped_image_file_t open_image_file(const std::filesystem::path& path) {
    mapped_image_file_t mapped = map_image_file(path);
    parse_image_object(mapped.image);
    return mapped;
}

// A debug file is optional, so an empty path, a directory or an empty file gives no result, while
// a path that does not exist throws a filesystem_error. The file is mapped but not parsed: the
// caller runs parse_image_object when it needs the object.
std::optional<mapped_image_file_t> map_debug_file(const std::filesystem::path& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    const std::filesystem::file_status status = std::filesystem::status(path);
    if (!std::filesystem::exists(status)) {
        throw std::filesystem::filesystem_error("Debug file does not exist", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (!std::filesystem::is_regular_file(status) || std::filesystem::file_size(path) == 0) {
        return std::nullopt;
    }
    return map_image_file(path);
}

// Aligned bytes are used in place and stay the caller's to keep alive. The offset is recorded for
// identity only; data must already start at the entry's first byte.
image_file_t image_file_from_memory(std::span<const std::uint8_t> data, std::filesystem::path path,
                                    std::string entry_name, std::uint64_t container_offset) {
    image_file_t image(data, std::move(path), std::move(entry_name), container_offset);
    parse_image_object(image);
    return image;
}

namespace {

/// Why a symbol table of the ELF object cannot be read, or none.
template <typename ELFT>
std::optional<std::string> unreadable_symbol_table_of(const llvm::object::ELFObjectFile<ELFT>& object) {
    const llvm::object::ELFFile<ELFT>& file = object.getELFFile();
    auto sections = file.sections();
    if (!sections) {
        return llvm::toString(sections.takeError());
    }
    for (const auto& section : *sections) {
        if (section.sh_type != llvm::ELF::SHT_SYMTAB && section.sh_type != llvm::ELF::SHT_DYNSYM) {
            continue;
        }
        // The symbols themselves are not used: asking for them makes LLVM check the table's place
        // and size against the file, and only the error matters here.
        auto symbols = file.symbols(&section);
        if (!symbols) {
            return "a symbol table cannot be read: " + llvm::toString(symbols.takeError());
        }
    }
    return std::nullopt;
}

// The ELF reader is a template over word size and byte order, so the object is cast to each of the
// four forms in turn to reach its section headers.
std::optional<std::string> unreadable_symbol_table(const llvm::object::ObjectFile& object) {
    if (const auto* elf = llvm::dyn_cast<llvm::object::ELF32LEObjectFile>(&object)) {
        return unreadable_symbol_table_of(*elf);
    }
    if (const auto* elf = llvm::dyn_cast<llvm::object::ELF32BEObjectFile>(&object)) {
        return unreadable_symbol_table_of(*elf);
    }
    if (const auto* elf = llvm::dyn_cast<llvm::object::ELF64LEObjectFile>(&object)) {
        return unreadable_symbol_table_of(*elf);
    }
    if (const auto* elf = llvm::dyn_cast<llvm::object::ELF64BEObjectFile>(&object)) {
        return unreadable_symbol_table_of(*elf);
    }
    return std::nullopt;
}

}  // namespace

// Can be called again on an image, which replaces its object. On failure it throws and leaves the
// image without an object, though data may by then point to the aligned copy.
void parse_image_object(image_file_t& image) {
    image.object.reset();
    // LLVM reads the ELF structures in place and refuses misaligned buffers.
    constexpr std::uintptr_t alignment = alignof(std::uint64_t);
    if (reinterpret_cast<std::uintptr_t>(image.data.data()) % alignment != 0) {
        // Rounds up to whole words, so 13 bytes take 2 words. The words start as zero, which
        // leaves the tail after the last copied byte defined.
        const std::size_t words = (image.data.size() + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
        std::shared_ptr<std::uint64_t[]> copy(new std::uint64_t[words]());
        std::memcpy(copy.get(), image.data.data(), image.data.size());
        // The size stays that of the original bytes, so the padding is not part of the image.
        // Moving the shared pointer afterwards does not move the buffer, and the view stays valid.
        image.data = {reinterpret_cast<const std::uint8_t*>(copy.get()), image.data.size()};
        image.aligned_copy = std::move(copy);
    }
    const std::filesystem::path display = image.display_path();
    // The buffer reference below stores only a view of this name. The string is therefore held on
    // the heap and kept with the image, where its address does not change when the image is moved.
    auto name = std::make_shared<const std::string>(display.string());
    const llvm::MemoryBufferRef buffer(
        llvm::StringRef(reinterpret_cast<const char*>(image.data.data()), image.data.size()), *name);
    auto parsed = llvm::object::ObjectFile::createELFObjectFile(buffer, true);
    if (!parsed) {
        throw exception_t(llvm::toString(parsed.takeError()), display);
    }
    std::unique_ptr<llvm::object::ObjectFile> object = std::move(*parsed);
    // The reader's symbol accessors end the process on a symbol table it
    // cannot read: such an image is refused here, before any is used.
    if (std::optional<std::string> fault = unreadable_symbol_table(*object)) {
        throw exception_t(*fault, display);
    }
    if (llvm::isa<llvm::object::ELF32LEObjectFile>(object.get())) {
        image.elf_kind = elf_kind_t::elf32le;
    } else if (llvm::isa<llvm::object::ELF32BEObjectFile>(object.get())) {
        image.elf_kind = elf_kind_t::elf32be;
    } else if (llvm::isa<llvm::object::ELF64LEObjectFile>(object.get())) {
        image.elf_kind = elf_kind_t::elf64le;
    } else if (llvm::isa<llvm::object::ELF64BEObjectFile>(object.get())) {
        image.elf_kind = elf_kind_t::elf64be;
    } else {
        CORLITH_FAIL("Unhandled ELF file format");
    }
    // The object is set last, after every step that can throw, so a non-null object means a
    // readable image whose elf_kind is set.
    image.object = std::move(object);
    image.object_name = std::move(name);
}

// The note is a 12-byte header (name size, payload size, type), a 4-byte owner and the payload
// from byte 16. Data too short for its own header or payload throws, while a well-formed note of
// another kind gives an empty id.
build_id_t parse_build_id_note(std::span<const std::uint8_t> contents, const std::filesystem::path& display_path) {
    constexpr std::size_t note_header = 12;
    constexpr std::uint32_t gnu_build_id_type = 3;
    if (contents.size() < note_header) {
        throw exception_t("GNU build ID section data too short", display_path);
    }
    const std::uint32_t name_size = read_le32(contents, 0);
    const std::uint32_t desc_size = read_le32(contents, 4);
    const std::uint32_t type = read_le32(contents, 8);
    // Tested before the payload size, so a note of another type or owner length is passed over
    // without its size being judged.
    if (name_size != 4 || type != gnu_build_id_type) {
        return {};
    }
    // Widened to 64 bits so that a payload size near the 32-bit limit cannot wrap to a small sum.
    // A 20-byte id needs 36 bytes.
    if (contents.size() < static_cast<std::uint64_t>(desc_size) + 16) {
        throw exception_t("GNU build ID data too short", display_path);
    }
    // Four bytes are compared, so the owner's terminating zero has to match too.
    if (std::memcmp(contents.data() + note_header, "GNU\0", 4) != 0) {
        return {};
    }
    if (desc_size > build_id_t::max_payload_size) {
        CORLITH_LOG(debug) << "Ignoring a GNU build ID of " << desc_size << " bytes in " << display_path;
        return {};
    }
    return build_id_from_bytes(contents.subspan(16, desc_size));
}

// Needs a parsed image. A section whose name or contents cannot be read is skipped, but a
// truncated build id note throws. If several sections match, the last one decides.
debug_identity_t read_debug_sections(const image_file_t& image) {
    CORLITH_CHECK(image.object != nullptr);
    debug_identity_t identity;
    for (const llvm::object::SectionRef& section : image.object->sections()) {
        auto name = section.getName();
        if (!name) {
            // An LLVM error must be taken and consumed before it is destroyed, or builds with
            // error checking abort.
            llvm::consumeError(name.takeError());
            continue;
        }
        const bool is_note = *name == ".notes" || *name == ".note.gnu.build-id";
        const bool is_link = *name == ".gnu_debuglink";
        if (!is_note && !is_link) {
            continue;
        }
        auto contents = section.getContents();
        if (!contents) {
            llvm::consumeError(contents.takeError());
            continue;
        }
        if (is_note) {
            identity.build_id = parse_build_id_note(as_bytes(*contents), image.display_path());
        } else {
            const llvm::StringRef text = *contents;
            // The file name ends at the first zero byte, and what follows it in the section is
            // dropped. Without a zero byte find gives npos and the whole section is taken.
            identity.debug_link = text.substr(0, text.find('\0')).str();
        }
    }
    return identity;
}

// The form for callers that can go on without an identity. It absorbs only exception_t; a failed
// check or an allocation failure still reaches the caller.
std::optional<debug_identity_t> read_debug_identity(const image_file_t& image) {
    try {
        return read_debug_sections(image);
    } catch (const exception_t& e) {
        std::ostringstream printed;
        print_image_file(printed, image);
        CORLITH_LOG(debug) << "Failed to process " << printed.str() << " due to ELF/DWARF exception: " << e.what();
        return std::nullopt;
    }
}

// Each record keeps a pointer to this very image, so the image must neither move nor be destroyed
// while the records are in use. Sections with unreadable names are left out.
std::vector<section_record_t> list_image_sections(const image_file_t& image) {
    CORLITH_CHECK(image.object != nullptr);
    std::vector<section_record_t> sections;
    for (const llvm::object::SectionRef& section : image.object->sections()) {
        auto name = section.getName();
        if (!name) {
            llvm::consumeError(name.takeError());
            continue;
        }
        sections.emplace_back(image, section);
    }
    return sections;
}

void print_image_file(std::ostream& out, const image_file_t& image) {
    logging::detail::write_quoted_path(out, image.path);
    if (!image.entry_name.empty()) {
        out << " (" << image.entry_name << ")";
    }
}

}  // namespace corlith::elfdwarf
