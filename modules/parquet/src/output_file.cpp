// The file a writer writes: a temporary file beside the final one, locked
// while it is open, renamed into place when it is published.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "parquet/table_writer.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace corlith::parquet {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const std::string& what, const fs::path& path, int error) {
    return "IO Error: " + what + " \"" + path.string() + "\": " + std::strerror(error);
}

/// The beginning of the temporary names that writers before the shared
/// temporary names gave `final_name`: the name itself when it leaves room,
/// else a hash of it.
std::string legacy_temporary_prefix(const std::string& final_name, long name_max) {
    std::string prefix = "." + final_name + ".tmp-";
    if (static_cast<long>(prefix.size()) + 6 > name_max) {
        std::ostringstream hashed;
        hashed << ".~" << std::hex << std::hash<std::string>{}(final_name) << ".tmp-";
        prefix = hashed.str();
    }
    return prefix;
}

/// Removes the temporary files of `prefix` in `directory` that no live writer
/// holds (such a writer keeps its temporary file locked while it is open).
void remove_legacy_temporaries(int directory, const std::string& prefix) {
    const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const lumetra::util::UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(directory, name.c_str(), 0);
        }
    }
    ::closedir(entries);
}

}  // namespace

output_file_t::output_file_t(fs::path path, lumetra::util::UniqueFd directory, std::string temporary_name,
                             lumetra::util::UniqueFd fd)
    : path_(std::move(path)),
      temporary_((path_.parent_path().empty() ? fs::path(".") : path_.parent_path()) / temporary_name),
      temporary_name_(std::move(temporary_name)),
      directory_(std::move(directory)),
      fd_(std::move(fd)) {}

output_file_t::~output_file_t() {
    if (fd_ && !published_) {
        ::unlinkat(directory_.get(), temporary_name_.c_str(), 0);
    }
}

result_t<std::shared_ptr<output_file_t>> output_file_t::create(const fs::path& path) {
    const fs::path directory = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string final_name = path.filename().string();
    if (final_name.empty()) {
        return status_t::error(errno_text("cannot open", path, EISDIR));
    }
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        return status_t::error("IO Error: cannot create directory \"" + directory.string() + "\": " + error.message());
    }
    // The folder is opened once: the temporary file is made, renamed and
    // removed in it, whatever its path names meanwhile.
    lumetra::util::UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return status_t::error(errno_text("cannot open", directory, errno));
    }
    long name_max = ::fpathconf(folder.get(), _PC_NAME_MAX);
    if (name_max <= 0) {
        name_max = NAME_MAX;
    }
    if (static_cast<long>(final_name.size()) > name_max) {
        return status_t::error(errno_text("cannot open", path, ENAMETOOLONG));
    }
    // What killed writers of this file left goes first: those of the shared
    // temporary names by their writer's process id, older ones by their lock.
    const std::string base = final_name.substr(0, lumetra::util::kTempNameBaseLimit);
    (void)lumetra::util::SweepDeadTempsAt(folder.get(), base);
    remove_legacy_temporaries(folder.get(), legacy_temporary_prefix(final_name, name_max));
    std::string temporary_name;
    // Made exclusively, never through a link, with mode 0600.
    lumetra::util::UniqueFd fd(lumetra::util::CreateTempAt(folder.get(), base, &temporary_name));
    if (!fd) {
        return status_t::error(errno_text("cannot open", directory / ("." + base + ".*.tmp"), errno));
    }
    std::shared_ptr<output_file_t> output(
        new output_file_t(path, std::move(folder), std::move(temporary_name), std::move(fd)));
    if (::flock(output->fd_.get(), LOCK_EX) != 0) {
        return status_t::error(errno_text("cannot lock", output->temporary_, errno));
    }
    return output;
}

int output_file_t::open_for_writing() const noexcept {
    if (!fd_ || published_) {
        errno = EBADF;
        return -1;
    }
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void output_file_t::start_writeback() const noexcept {
    if (fd_ && !published_) {
        (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

status_t output_file_t::publish() {
    if (published_) {
        return status_t::ok();
    }
    if (!fd_) {
        return status_t::error("IO Error: the output file of \"" + path_.string() + "\" is gone");
    }
    if (::fsync(fd_.get()) != 0) {
        return status_t::error(errno_text("cannot sync", temporary_, errno));
    }
    if (::fchmod(fd_.get(), 0644) != 0) {
        return status_t::error(errno_text("cannot set the mode of", temporary_, errno));
    }
    // A link at the final name is replaced, never followed; the folder is
    // synced so that the rename lasts.
    const std::string final_name = path_.filename().string();
    if (const auto failed = lumetra::util::RenameIntoPlaceAt(directory_.get(), temporary_name_, final_name)) {
        if (std::string_view(failed.step) == "rename") {
            return status_t::error(errno_text("cannot rename into place", path_, failed.err));
        }
        published_ = true;
        return status_t::error(errno_text("cannot sync the folder of", path_, failed.err));
    }
    published_ = true;
    return status_t::ok();
}

}  // namespace corlith::parquet
