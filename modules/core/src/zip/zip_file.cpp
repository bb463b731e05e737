/*
 * Reads zip archives through a memory mapping and extracts entries to disk. libzip runs on the
 * mapped bytes and supplies metadata and decompression, while a separate parse of the central
 * directory finds where uncompressed entries lie, so that they can be handed out without a copy.
 * Both must number entries in central directory order, since one index is used for both. The
 * parsed directory is cached on first use. The mapping has to outlive the libzip handle and the
 * spans given out. libzip errors become zip_exception_t and operating system errors
 * std::system_error.
 */
#include "core/zip/zip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/assertion.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filename/filename.h"

namespace corlith::zip {

namespace fs = std::filesystem;

namespace {

// Indexed by libzip's error code, so the order must not change: code 18 is "Invalid argument" and
// code 21 "Zip archive inconsistent". Slot 0 means no error and is never read by message().
constexpr std::array<const char*, 33> error_messages = {
    nullptr,
    "Multi-disk zip archives not supported",
    "Renaming temporary file failed",
    "Closing zip archive failed",
    "Seek error",
    "Read error",
    "Write error",
    "CRC error",
    "Containing zip archive was closed",
    "No such file",
    "File already exists",
    "Can't open file",
    "Failure to create temporary file",
    "Zlib error",
    "Malloc failure",
    "Entry has been changed",
    "Compression method not supported",
    "Premature end of file",
    "Invalid argument",
    "Not a zip archive",
    "Internal error",
    "Zip archive inconsistent",
    "Can't remove file",
    "Entry has been deleted",
    "Encryption method not supported",
    "Read-only archive",
    "No password provided",
    "Wrong password provided",
    "Operation not supported",
    "Resource still in use",
    "Tell error",
    "Compressed data invalid",
    "Operation cancelled",
};

// Not an index into the table, so its message is "Unexpected error code".
constexpr int libzip_failure = -1;
constexpr int error_invalid_argument = 18;
constexpr int error_inconsistent = 21;
constexpr std::uint16_t data_descriptor_flag = 0x0008;

// Puts the value together byte by byte, so neither alignment nor the host's byte order matters:
// 0x34 0x12 gives 0x1234. The caller must already have checked that the bytes lie inside the span;
// the wider loaders below rely on the same.
std::uint16_t load_le16(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::uint32_t load_le32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    return static_cast<std::uint32_t>(load_le16(bytes, offset)) |
           (static_cast<std::uint32_t>(load_le16(bytes, offset + 2)) << 16);
}

std::uint64_t load_le64(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    return static_cast<std::uint64_t>(load_le32(bytes, offset)) |
           (static_cast<std::uint64_t>(load_le32(bytes, offset + 4)) << 32);
}

/// An open directory descriptor.
class directory_handle_t {
public:
    explicit directory_handle_t(int fd) noexcept : fd_(fd) {}
    // A copy would close the same descriptor a second time.
    directory_handle_t(const directory_handle_t&) = delete;
    directory_handle_t& operator=(const directory_handle_t&) = delete;
    ~directory_handle_t() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Takes ownership of the new descriptor. Whatever still needs the old one, such as an openat
    // relative to it, has to come first.
    void reset(int fd) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

/// Closes a file made in a directory and removes it again unless kept.
class output_file_guard_t {
public:
    // Owns the file descriptor but only borrows the directory's, which must stay open until this
    // guard is gone because the removal goes through it.
    output_file_guard_t(int directory, int fd, std::string name) noexcept
        : directory_(directory), fd_(fd), name_(std::move(name)) {}
    output_file_guard_t(const output_file_guard_t&) = delete;
    output_file_guard_t& operator=(const output_file_guard_t&) = delete;
    ~output_file_guard_t() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // Removal relative to the open directory hits the folder the file was made in, even if its
        // path has since been renamed or replaced.
        if (!kept_) {
            ::unlinkat(directory_, name_.c_str(), 0);
        }
    }
    [[nodiscard]] int fd() const noexcept { return fd_; }
    /// Closes the file and keeps it; false when closing failed.
    bool keep() noexcept {
        // The descriptor is given up before closing, so the destructor can't close it again. A
        // failed close may be the first sign of a lost write; kept_ then stays false and the
        // destructor removes the file.
        const int fd = std::exchange(fd_, -1);
        kept_ = ::close(fd) == 0;
        return kept_;
    }

private:
    int directory_;
    int fd_;
    std::string name_;
    bool kept_ = false;
};

}  // namespace

const char* zip_error_category_t::name() const noexcept {
    return "libzip::errno";
}

std::string zip_error_category_t::message(int code) const {
    // Code 0 must stop here as well, because its null table entry can't be turned into a
    // std::string.
    if (code <= 0 || static_cast<std::size_t>(code) >= error_messages.size()) {
        return "Unexpected error code";
    }
    return error_messages[static_cast<std::size_t>(code)];
}

std::error_condition zip_error_category_t::default_error_condition(int code) const noexcept {
    return {code, *this};
}

const zip_error_category_t& zip_category() noexcept {
    // Error categories compare by address, so all errors have to share this one instance.
    static const zip_error_category_t category;
    return category;
}

zip_exception_t::zip_exception_t(int code, const std::string& message)
    : std::system_error(code, zip_category(), message) {}

zip_exception_t::~zip_exception_t() = default;

void zip_entry_closer_t::operator()(::zip_file* entry) const noexcept {
    if (entry != nullptr) {
        zip_fclose(entry);
    }
}

// Always throws, and callers count on that: they have no code for carrying on afterwards. For a
// system error the errno value is reported and the libzip code dropped; a zlib error keeps its
// libzip code.
void zip_file_t::raise_codes(int zip_code, int system_kind, int system_code) const {
    const std::string where = path_.string();
    if (system_kind == ZIP_ET_SYS) {
        throw std::system_error(system_code, std::generic_category(), where);
    }
    throw zip_exception_t(zip_code, where);
}

void zip_file_t::raise_zip_error(const void* error_record) const {
    // The argument must point to a zip_error_t; the cast checks nothing.
    const auto* error = static_cast<const zip_error_t*>(error_record);
    raise_codes(zip_error_code_zip(error), zip_error_system_type(error), zip_error_code_system(error));
}

zip_file_t::zip_file_t(fs::path path) : path_(std::move(path)) {
    mapping_ = mapped_file_open(path_, CORLITH_SOURCE_LOCATION);
    const std::span<const std::uint8_t> bytes = mapping_.contents();
    zip_error_t error;
    zip_error_init(&error);
    // The codes are taken out of the record before it is released, so that
    // the raised error keeps them.
    const auto fail = [&]() {
        const int zip_code = zip_error_code_zip(&error);
        const int system_kind = zip_error_system_type(&error);
        const int system_code = zip_error_code_system(&error);
        zip_error_fini(&error);
        raise_codes(zip_code, system_kind, system_code);
    };
    // libzip reads these bytes in place instead of copying them, and the 0 tells it not to free
    // them. They stay the property of mapping_, which therefore has to live longer than archive_.
    zip_source_t* source = zip_source_buffer_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        fail();
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive_ == nullptr) {
        // libzip takes over the source only when opening succeeds, so here it is still ours to
        // free, and before fail() throws.
        zip_source_free(source);
        fail();
    }
    zip_error_fini(&error);
}

zip_file_t::zip_file_t(zip_file_t&& other) noexcept
    : path_(std::move(other.path_)),
      mapping_(std::move(other.mapping_)),
      archive_(std::exchange(other.archive_, nullptr)),
      central_directory_(std::move(other.central_directory_)) {}

zip_file_t& zip_file_t::operator=(zip_file_t&& other) noexcept {
    if (this != &other) {
        // The old archive goes first, while the bytes it reads from are still mapped; the
        // assignment to mapping_ below may unmap them.
        if (archive_ != nullptr) {
            zip_discard(archive_);
        }
        path_ = std::move(other.path_);
        mapping_ = std::move(other.mapping_);
        archive_ = std::exchange(other.archive_, nullptr);
        central_directory_ = std::move(other.central_directory_);
    }
    return *this;
}

zip_file_t::~zip_file_t() {
    if (archive_ != nullptr) {
        // Nothing is ever written back, so the archive is discarded rather than closed. This runs
        // before the members are destroyed, so the mapping is still there.
        zip_discard(archive_);
    }
}

std::uint64_t zip_file_t::entry_count() const noexcept {
    if (archive_ == nullptr) {
        return 0;
    }
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

zip_entry_info_t zip_file_t::entry_info(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (archive_ == nullptr || zip_stat_index(archive_, index, 0, &stat) != 0) {
        throw zip_exception_t(libzip_failure, path_.string());
    }
    zip_entry_info_t info;
    info.index = index;
    // libzip flags which fields it filled in. An unknown size is reported as 0, and an unknown
    // method as neither compressed nor encrypted.
    info.size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    info.compressed = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE;
    info.encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
    if ((stat.valid & ZIP_STAT_NAME) != 0 && (stat.valid & ZIP_STAT_INDEX) != 0 && stat.name != nullptr) {
        info.name = stat.name;
        info.has_name = true;
    }
    return info;
}

// Parses the directory from the mapped bytes, once. The cache is set only after the last record
// has passed, so a parse that throws leaves it empty and the next call starts over.
const std::vector<zip_file_t::central_entry_t>& zip_file_t::central_directory() const {
    if (central_directory_) {
        return *central_directory_;
    }
    const std::span<const std::uint8_t> bytes = mapping_.contents();
    const auto inconsistent = [this]() { return zip_exception_t(error_inconsistent, path_.string()); };
    constexpr std::uint64_t end_record_size = 22;
    if (bytes.size() < end_record_size) {
        throw inconsistent();
    }
    // The end-of-central-directory record is the last one with its signature
    // that fits its comment into the file.
    std::uint64_t end_record = 0;
    bool found = false;
    // The record is 22 bytes plus a comment of at most 65535, so it can't begin more than 65557
    // bytes before the end of the file.
    const std::uint64_t lowest = bytes.size() > end_record_size + 0xFFFF ? bytes.size() - end_record_size - 0xFFFF : 0;
    // The test runs before the decrement, so the start is one too high and position `lowest` is
    // still visited. For a 100-byte file the body sees 78 down to 0, and the unsigned counter
    // never wraps inside it.
    for (std::uint64_t at = bytes.size() - end_record_size + 1; at-- > lowest;) {
        if (load_le32(bytes, at) == 0x06054b50 && at + end_record_size + load_le16(bytes, at + 20) <= bytes.size()) {
            end_record = at;
            found = true;
            break;
        }
    }
    if (!found) {
        throw inconsistent();
    }
    std::uint64_t count = load_le16(bytes, end_record + 10);
    std::uint64_t directory_offset = load_le32(bytes, end_record + 16);
    // All ones mean that the real value is in the zip64 record, found through a 20-byte locator
    // right before the end record. Without that locator the values are taken as they stand.
    if ((count == 0xFFFF || directory_offset == 0xFFFFFFFF) && end_record >= 20 &&
        load_le32(bytes, end_record - 20) == 0x07064b50) {
        const std::uint64_t zip64_record = load_le64(bytes, end_record - 20 + 8);
        // The offset is any 64-bit number the file cares to give. Subtracting after the first
        // comparison avoids the wrap that adding 56 to it could cause.
        if (zip64_record > bytes.size() || bytes.size() - zip64_record < 56 ||
            load_le32(bytes, zip64_record) != 0x06064b50) {
            throw inconsistent();
        }
        count = load_le64(bytes, zip64_record + 32);
        directory_offset = load_le64(bytes, zip64_record + 48);
    }
    std::vector<central_entry_t> entries;
    std::uint64_t at = directory_offset;
    // The count also comes from the file, so no memory is reserved from it; a count that is too
    // high fails at the first position without a record.
    for (std::uint64_t i = 0; i < count; ++i) {
        // The 46 fixed bytes must be there before any field is read; the variable part is checked
        // once its lengths are known.
        if (at > bytes.size() || bytes.size() - at < 46 || load_le32(bytes, at) != 0x02014b50) {
            throw inconsistent();
        }
        central_entry_t entry;
        entry.flags = load_le16(bytes, at + 8);
        entry.uncompressed_size = load_le32(bytes, at + 24);
        entry.compressed_size = load_le32(bytes, at + 20);
        entry.local_header_offset = load_le32(bytes, at + 42);
        const std::uint64_t name_length = load_le16(bytes, at + 28);
        const std::uint64_t extra_length = load_le16(bytes, at + 30);
        const std::uint64_t comment_length = load_le16(bytes, at + 32);
        const std::uint64_t record_size = 46 + name_length + extra_length + comment_length;
        // Keeps the name and the extra field inside the file, which the unchecked loads below
        // depend on.
        if (bytes.size() - at < record_size) {
            throw inconsistent();
        }
        // Sizes and offsets that do not fit 32 bits live in the zip64 extra
        // field, in this order, each only when its 32-bit field is all ones.
        std::uint64_t extra = at + 46 + name_length;
        const std::uint64_t extra_end = extra + extra_length;
        while (extra + 4 <= extra_end) {
            const std::uint16_t id = load_le16(bytes, extra);
            const std::uint16_t size = load_le16(bytes, extra + 2);
            // A field that claims more than is left ends the walk, and the entry keeps its 32-bit
            // values.
            if (extra + 4 + size > extra_end) {
                break;
            }
            if (id == 0x0001) {
                std::uint64_t field = extra + 4;
                const std::uint64_t field_end = field + size;
                // Takes the next 8 bytes of the field, so the place of a value depends on those
                // before it: if only the header offset is all ones, it is the first value in the
                // field.
                const auto next = [&](std::uint64_t& value) {
                    if (field + 8 > field_end) {
                        throw inconsistent();
                    }
                    value = load_le64(bytes, field);
                    field += 8;
                };
                if (entry.uncompressed_size == 0xFFFFFFFF) {
                    next(entry.uncompressed_size);
                }
                if (entry.compressed_size == 0xFFFFFFFF) {
                    next(entry.compressed_size);
                }
                if (entry.local_header_offset == 0xFFFFFFFF) {
                    next(entry.local_header_offset);
                }
                break;
            }
            extra += 4 + size;
        }
        entries.push_back(entry);
        at += record_size;
    }
    central_directory_ = std::move(entries);
    return *central_directory_;
}

// Finds the bytes of an uncompressed entry inside the mapping. An empty result means that the
// entry has no such bytes to offer, as with folders and compressed or encrypted entries; an
// archive that contradicts itself throws instead.
std::optional<zip_file_t::stored_range_t> zip_file_t::stored_range(std::uint64_t index) const {
    const zip_entry_info_t info = entry_info(index);
    if (!info.has_name || info.name.empty() || info.name.back() == '/' || info.name.back() == '\\' ||
        info.compressed || info.encrypted) {
        return std::nullopt;
    }
    const std::vector<central_entry_t>& entries = central_directory();
    // libzip has accepted the index by now; this makes sure that the separate parse found as many
    // entries.
    if (index >= entries.size()) {
        throw zip_exception_t(error_inconsistent, path_.string());
    }
    const std::span<const std::uint8_t> bytes = mapping_.contents();
    const central_entry_t& entry = entries[index];
    const std::uint64_t header = entry.local_header_offset;
    if (header > bytes.size() || bytes.size() - header < 30 || load_le32(bytes, header) != 0x04034b50) {
        throw zip_exception_t(error_inconsistent, path_.string());
    }
    // The lengths come from the local header because its extra field may differ in size from the
    // one in the central directory.
    const std::uint64_t name_length = load_le16(bytes, header + 26);
    const std::uint64_t extra_length = load_le16(bytes, header + 28);
    stored_range_t range;
    // With a header at 0, a 5-byte name and no extra field, the data starts at 35.
    range.offset = header + 30 + name_length + extra_length;
    range.end = range.offset + entry.compressed_size;
    // A huge zip64 size can wrap the end around to below the start; such a range skips this block
    // and is refused further down.
    if ((entry.flags & data_descriptor_flag) != 0 && range.end >= range.offset) {
        // The data descriptor after the data belongs to the entry: an
        // optional signature, the CRC and the two sizes, 8 bytes each where
        // the entry uses zip64 sizes (its local header has the zip64 field or
        // its sizes do not fit 32 bits).
        if (range.end > bytes.size() || bytes.size() - range.end < 4) {
            throw zip_exception_t(error_inconsistent, path_.string());
        }
        if (load_le32(bytes, range.end) == 0x08074b50) {
            range.end += 4;
        }
        bool zip64 = entry.compressed_size >= 0xFFFFFFFF || entry.uncompressed_size >= 0xFFFFFFFF;
        // The two lengths have not been checked against the file yet, so the walk is cut off at
        // its end.
        const std::uint64_t extra_end = std::min<std::uint64_t>(header + 30 + name_length + extra_length, bytes.size());
        for (std::uint64_t extra = header + 30 + name_length; extra + 4 <= extra_end;
             extra += 4 + load_le16(bytes, extra + 2)) {
            if (load_le16(bytes, extra) == 0x0001) {
                zip64 = true;
                break;
            }
        }
        // That is 4 bytes of CRC plus two sizes of 8 or of 4 bytes.
        range.end += zip64 ? 20 : 12;
    }
    // Data (and descriptor) that would run past the end of the archive, or
    // sizes so large that the end wraps around, are an inconsistent archive
    // rather than a failed internal check.
    if (range.end < range.offset || range.end > bytes.size()) {
        throw zip_exception_t(error_inconsistent, path_.string());
    }
    return range;
}

// The span includes the data descriptor where there is one: 100 bytes of content with a signed
// 32-bit descriptor give 116. It points into the mapping and is valid only as long as that is. An
// empty span can mean an empty entry or one that isn't stored plainly.
std::span<const std::uint8_t> zip_file_t::stored_entry_data(std::uint64_t index) const {
    const std::optional<stored_range_t> range = stored_range(index);
    if (!range) {
        return {};
    }
    const std::span<const std::uint8_t> bytes = mapping_.contents();
    // stored_range has already ensured both conditions. They are repeated because subspan has
    // undefined behaviour when they don't hold.
    if (!(range->offset <= range->end)) {
        CORLITH_FAIL("offset <= end");
    }
    if (!(range->end <= bytes.size())) {
        CORLITH_FAIL("end <= mmap.size()");
    }
    return bytes.subspan(range->offset, range->end - range->offset);
}

std::uint64_t zip_file_t::stored_entry_offset(std::uint64_t index) const {
    const std::optional<stored_range_t> range = stored_range(index);
    // 0 can stand for "none" because data always comes after a local header of at least 30 bytes.
    return range ? range->offset : 0;
}

zip_entry_handle_t zip_file_t::open_entry(std::uint64_t index) const {
    if (archive_ == nullptr) {
        return {};
    }
    zip_entry_handle_t entry(zip_fopen_index(archive_, index, 0));
    if (!entry) {
        zip_error_t* error = zip_get_error(archive_);
        const int kind = zip_error_system_type(error);
        // Only system and zlib errors throw here. For others the caller gets an empty handle and
        // can still ask the archive for the error, as extract_entry does.
        if (kind == ZIP_ET_SYS || kind == ZIP_ET_ZLIB) {
            raise_zip_error(error);
        }
    }
    return entry;
}

// Writes one entry below `directory`, which must exist, and returns the new file's path. The name
// is judged before the file system is touched, and the file is made only after the space check and
// the opening of the entry have passed. A failure after that removes the file, but folders already
// made stay.
fs::path zip_file_t::extract_entry(std::uint64_t index, const fs::path& directory) const {
    const zip_entry_info_t info = entry_info(index);
    const std::string name(info.name);
    const auto refuse = [&](const char* why) {
        return zip_exception_t(error_invalid_argument,
                               path_.string() + ": entry \"" + name + "\" " + why);
    };
    if (!info.has_name || name.empty()) {
        throw refuse("has no name");
    }
    if (info.encrypted) {
        throw refuse("is encrypted");
    }
    if (name.front() == '/' || name.front() == '\\') {
        throw refuse("has an absolute name");
    }
    if (lumetra::util::HasParentSegment(name, /*backslash_separates=*/true)) {
        throw refuse("leaves the extraction directory");
    }
    fs::path relative;
    std::size_t start = 0;
    // Splits at both kinds of slash and drops empty and "." parts, so "a\b//./c.txt" becomes
    // a/b/c.txt. The loop ends because `start` moves past the size after the last part.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            relative /= part;
        }
        start = end + 1;
    }
    // A name such as "." has no parts left by now.
    if (relative.empty() || name.back() == '/' || name.back() == '\\') {
        throw refuse("is a directory");
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Archives made on Unix keep the file mode in the upper 16 bits; for other systems those bits
    // can't be read as one.
    if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attributes >> 16) & S_IFMT) == S_IFLNK) {
        throw refuse("is a symbolic link");
    }

    // The folders of the name are made and entered one by one without
    // following symbolic links, so nothing lands outside `directory` even
    // when a folder of that name exists there as a link.
    std::vector<std::string> parts;
    for (const fs::path& part : relative) {
        parts.push_back(part.string());
    }
    // `directory` itself may be a symbolic link, as the caller chose it; only the folders from the
    // entry's name may not.
    directory_handle_t folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        throw std::system_error(errno, std::generic_category(), directory.string());
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // An existing name is fine at this point. Whether it is a real folder shows when it is
        // opened next.
        if (::mkdirat(folder.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), (directory / parts[i]).string());
        }
        const int next = ::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // A symbolic link or a plain file stands where the folder should be.
            if (errno == ELOOP || errno == ENOTDIR) {
                throw refuse("leaves the extraction directory");
            }
            throw std::system_error(errno, std::generic_category(), (directory / parts[i]).string());
        }
        folder.reset(next);
    }
    const fs::path target = directory / relative;
    ensure_free_space_for(directory, info.size);
    zip_entry_handle_t entry = open_entry(index);
    if (!entry) {
        // archive_ can't be null here, since entry_info would have thrown at the start.
        raise_zip_error(zip_get_error(archive_));
    }
    const int fd =
        ::openat(folder.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), target.string());
    }
    // Set up only once the file is known to be new; any earlier, a failure would delete a file
    // that was there before. `folder` is declared first and so is still open when the guard
    // removes the file.
    output_file_guard_t output(folder.get(), fd, parts.back());
    // Never more than the entry says it holds: data that inflates past its
    // declared size (a zip bomb) is an inconsistent archive, and the partly
    // written file goes with the guard.
    std::uint64_t left_to_declared = info.size;
    std::array<char, 65536> buffer{};
    for (;;) {
        // Asks for one byte more than is still allowed, so that an excess shows. With 10 bytes
        // declared it asks for 11: getting 11 is an error, and after 10 it asks for 1 and expects
        // the end.
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_to_declared + 1));
        const zip_int64_t got = zip_fread(entry.get(), buffer.data(), wanted);
        if (got < 0) {
            raise_zip_error(zip_file_get_error(entry.get()));
        }
        if (got == 0) {
            break;
        }
        if (static_cast<std::uint64_t>(got) > left_to_declared) {
            throw zip_exception_t(error_inconsistent, path_.string() + ": entry \"" + name + "\" is larger than its declared " +
                                                          std::to_string(info.size) + " bytes");
        }
        left_to_declared -= static_cast<std::uint64_t>(got);
        const char* data = buffer.data();
        auto left = static_cast<std::size_t>(got);
        while (left > 0) {
            // write may take only part of the data, so the loop goes on with the rest.
            const ssize_t written = lumetra::util::RetryOnEINTR([&] { return ::write(output.fd(), data, left); });
            if (written < 0) {
                throw std::system_error(errno, std::generic_category(), target.string());
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    // Closed before returning, so that a late write error is reported instead of being lost in the
    // destructor.
    if (!output.keep()) {
        throw std::system_error(errno, std::generic_category(), target.string());
    }
    return target;
}

// Throws ENOSPC unless the reserve would still be free after writing `size` bytes. This is a check
// at one moment and sets no space aside, so later writes can still fail.
void ensure_free_space_for(const fs::path& directory, std::uint64_t size) {
    struct statvfs status{};
    if (::statvfs(directory.c_str(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), directory.string());
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize rather than
    // f_bsize.
    const std::uint64_t available = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
    // The first comparison keeps the unsigned subtraction from wrapping. With 100 bytes available
    // and a reserve of 30, a size of 70 passes and 71 is refused.
    if (size > available || available - size < extraction_free_space_reserve) {
        throw std::system_error(ENOSPC, std::generic_category(),
                                "Writing " + std::to_string(size) + " bytes into \"" + directory.string() +
                                    "\" would leave less than the reserve of " +
                                    std::to_string(extraction_free_space_reserve) + " bytes free there (" +
                                    std::to_string(available) + " bytes are free)");
    }
}

}  // namespace corlith::zip
