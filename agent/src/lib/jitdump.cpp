/*
 * Opens the jitdump file and writes its header and records to a raw descriptor, one field at a
 * time. open_jitdump checks the directory, creates or empties the file, writes the header and maps
 * it, then passes mapping and descriptor to the caller, to be released with close_jitdump. The
 * record writers go through put_prefix, put and write_all and stop at the first error, which can
 * leave part of a record in the file. They take no lock and write the total size as given, so
 * callers must serialise them and compute sizes from the same data.
 */
#include "agent/src/lib/jitdump.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "agent/src/lib/report.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::agent {

namespace layout = corlith::jitdump::layout;

namespace {

// A write may take fewer bytes than asked: if 6 of 10 go out, the loop continues with the other 4.
// A result of 0 becomes an error, as retrying it might never end. Size 0 succeeds without a system
// call, so an empty span with a null pointer is fine.
std::optional<IoError> write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::write(fd, p, size); });
    if (n < 0) return IoError::from_errno(errno);
    if (n == 0) return IoError::fixed("failed to write whole buffer");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// One field, one write call, in the process's (little-endian) byte order.
template <class T>
std::optional<IoError> put(int fd, T value) {
  // Keeps whole structs out, whose padding bytes would otherwise end up in the file.
  static_assert(std::is_integral_v<T>);
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  return write_all(fd, bytes, sizeof(T));
}

// The closing zero counts towards the record's size: a code load named "interpreter" with 16 code
// bytes takes 56 + 11 + 1 + 16 = 84.
std::optional<IoError> put_text_z(int fd, std::string_view text) {
  if (auto err = write_all(fd, text.data(), text.size())) return err;
  return put<std::uint8_t>(fd, 0);
}

// The total size stands ahead of the payload, so it must be known before the first byte is
// written.
std::optional<IoError> put_prefix(int fd, std::uint32_t id, std::uint32_t total_size, std::uint64_t timestamp) {
  const layout::record_prefix_t prefix{id, total_size, timestamp};
  if (auto err = put(fd, prefix.id)) return err;
  if (auto err = put(fd, prefix.total_size)) return err;
  return put(fd, prefix.timestamp);
}

// Closes a descriptor unless it was handed on.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    // A negative value tells the destructor that the descriptor now belongs to someone else.
    fd = -1;
    return f;
  }
};

// The directory must be the effective user's own or sticky, and never
// writable by all without being sticky: nobody else can then swap the file.
std::optional<IoError> check_directory(int dirfd) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return IoError::from_errno(errno);
  // A directory of mode 1777, as /tmp commonly has, passes both checks whoever owns it. Mode 0755
  // passes only if the effective user owns it, and 0777 is refused even then.
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & S_IWOTH) != 0 && !sticky) {
    return IoError::fixed("refusing a jitdump directory that everyone may write to");
  }
  if (st.st_uid != ::geteuid() && !sticky) {
    return IoError::fixed("refusing a jitdump directory of another user");
  }
  return std::nullopt;
}

// Reopens an existing file for truncation: only a regular file of the
// effective user with a single link, never through a symbolic link.
jvmti::Expected<int, IoError> reopen_existing(int dirfd, const std::string& base) {
  // O_TRUNC is absent on purpose of order: the content may go only after the checks below.
  // O_NONBLOCK keeps the open from waiting on a special file, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  const int fd = ::openat(dirfd, base.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return IoError::from_errno(errno);
  FdGuard guard{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks concern the very file that is
  // truncated later.
  if (::fstat(fd, &st) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return IoError::fixed("refusing to truncate a jitdump path that is not a regular file");
  if (st.st_uid != ::geteuid()) return IoError::fixed("refusing to truncate a jitdump file of another user");
  if (st.st_nlink != 1) return IoError::fixed("refusing to truncate a jitdump file with more than one link");
  // O_NONBLOCK was needed only for the open; the record writers expect ordinary blocking writes.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::from_errno(errno);
  if (::ftruncate(fd, 0) != 0) return IoError::from_errno(errno);
  return guard.release();
}

jvmti::Expected<int, IoError> open_file_safely(const std::string& path) {
  std::string dir;
  std::string base;
  // "/a/x.dump" splits into "/a" and "x.dump", "/x.dump" into "/" and "x.dump", and a bare
  // "x.dump" is looked up in ".". A path ending in a slash leaves an empty base and fails with
  // EISDIR, an empty path with ENOENT.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  if (base.empty()) return IoError::from_errno(path.empty() ? ENOENT : EISDIR);
  if (base == "." || base == "..") return IoError::from_errno(EISDIR);

  // Both openat calls start from this descriptor, so they use the directory that was checked even
  // if its path is renamed meanwhile.
  const int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return IoError::from_errno(errno);
  FdGuard dir_guard{dirfd};
  if (auto err = check_directory(dirfd)) return *err;

  // O_EXCL makes this succeed only when the name is new; an existing entry, even a dangling
  // symbolic link, gives EEXIST and goes to reopen_existing.
  const int fd = ::openat(dirfd, base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) return fd;
  if (errno != EEXIST) return IoError::from_errno(errno);
  return reopen_existing(dirfd, base);
}

}  // namespace

std::string IoError::text() const {
  if (!fixed_text.empty()) return fixed_text;
  return std::string(std::strerror(os_error)) + " (os error " + std::to_string(os_error) + ")";
}

std::uint64_t jitdump_timestamp() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  // Nanoseconds: 2 s and 5 ns give 2000000005. The clock doesn't follow the time of day, so values
  // are only good for comparing with others from the same clock.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint32_t current_tid() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::uint32_t code_load_total_size(std::size_t name_length, std::uint64_t code_size) {
  return layout::code_load_record_size(name_length, code_size);
}

// Must come to exactly what write_debug_info_record writes for the same list, as a reader uses it
// to step to the next record.
std::uint32_t debug_info_total_size(const std::vector<DebugEntry>& entries) {
  std::uint64_t total = layout::record_prefix_size + sizeof(layout::debug_info_t);
  for (const auto& e : entries) total += layout::debug_entry_size(e.file_name.size());
  return static_cast<std::uint32_t>(total);
}

std::optional<IoError> write_jitdump_header(int fd, std::uint32_t pid, std::uint64_t timestamp) {
  const layout::file_header_t h{kJitdumpMagic, kJitdumpVersion, kJitdumpHeaderSize, kJitdumpElfMach, 0, pid,
                                timestamp, 0};
  if (auto err = put(fd, h.magic)) return err;
  if (auto err = put(fd, h.version)) return err;
  if (auto err = put(fd, h.total_size)) return err;
  if (auto err = put(fd, h.elf_mach)) return err;
  if (auto err = put(fd, h.pad1)) return err;
  if (auto err = put(fd, h.pid)) return err;
  if (auto err = put(fd, h.timestamp)) return err;
  return put(fd, h.flags);
}

jvmti::Expected<OpenedJitdump, IoError> open_jitdump(const std::string& path) {
  auto opened = open_file_safely(path);
  if (!opened) return opened.error();
  // Closes the descriptor if writing the header fails.
  FdGuard guard{*opened};
  const auto pid = static_cast<std::uint32_t>(::getpid());
  if (auto err = write_jitdump_header(guard.fd, pid, jitdump_timestamp())) return *err;
  // The executable mapping itself is the point: perf records such mappings and finds the dump
  // through them. PROT_READ needs a descriptor open for reading, hence O_RDWR above. A failed
  // mapping is reported, and the dump is still used with a null marker.
  void* marker = ::mmap(nullptr, kJitdumpHeaderSize, PROT_READ | PROT_EXEC, MAP_PRIVATE, guard.fd, 0);
  if (marker == MAP_FAILED) {
    report_agent_error("Failed to mmap " + path + ": " + IoError::from_errno(errno).text());
    marker = nullptr;
  }
  return OpenedJitdump{marker, guard.release()};
}

std::optional<IoError> write_code_load_record(int fd, const CodeLoadFields& f, std::string_view name,
                                              std::span<const std::uint8_t> code) {
  if (auto err = put_prefix(fd, kJitCodeLoad, f.total_size, f.timestamp)) return err;
  const layout::code_load_t& r = f.record;
  if (auto err = put(fd, r.pid)) return err;
  if (auto err = put(fd, r.tid)) return err;
  if (auto err = put(fd, r.vma)) return err;
  if (auto err = put(fd, r.code_addr)) return err;
  if (auto err = put(fd, r.code_size)) return err;
  if (auto err = put(fd, r.code_index)) return err;
  if (auto err = put_text_z(fd, name)) return err;
  return write_all(fd, code.data(), code.size());
}

std::optional<IoError> write_debug_info_record(int fd, std::uint32_t id, std::uint64_t timestamp,
                                               std::uint32_t total_size, std::uint64_t code_addr,
                                               const std::vector<DebugEntry>& entries) {
  if (auto err = put_prefix(fd, id, total_size, timestamp)) return err;
  // The entry count precedes the entries. Main and extra lists share this layout and differ only
  // in the id.
  const layout::debug_info_t info{code_addr, entries.size()};
  if (auto err = put(fd, info.code_addr)) return err;
  if (auto err = put(fd, info.nr_entry)) return err;
  for (const auto& e : entries) {
    const layout::debug_entry_t entry{e.address, e.line, e.discriminator};
    if (auto err = put(fd, entry.addr)) return err;
    if (auto err = put(fd, entry.lineno)) return err;
    if (auto err = put(fd, entry.discrim)) return err;
    if (auto err = put_text_z(fd, e.file_name)) return err;
  }
  return std::nullopt;
}

std::optional<IoError> write_close_record(int fd, std::uint64_t timestamp) {
  return put_prefix(fd, kJitCodeClose, static_cast<std::uint32_t>(layout::close_record_size), timestamp);
}

void close_jitdump(void* marker, int fd) {
  // The length must match the one mapped in open_jitdump; a null marker means that mapping failed
  // and there is nothing to undo.
  if (marker != nullptr) ::munmap(marker, kJitdumpHeaderSize);
  if (fd >= 0) ::close(fd);
}

}  // namespace lumetra::agent
