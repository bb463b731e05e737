// The file a writer writes: a temporary file beside the final one, locked
// while it is open, renamed into place when it is published.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "parquet/table_writer.h"

namespace corlith::parquet {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const std::string& what, const fs::path& path, int error) {
    return "IO Error: " + what + " \"" + path.string() + "\": " + std::strerror(error);
}

/// The beginning of the temporary names of `final_name`: the name itself
/// when it leaves room, else a hash of it.
std::string temporary_prefix(const std::string& final_name, long name_max) {
    std::string prefix = "." + final_name + ".tmp-";
    if (static_cast<long>(prefix.size()) + 6 > name_max) {
        std::ostringstream hashed;
        hashed << ".~" << std::hex << std::hash<std::string>{}(final_name) << ".tmp-";
        prefix = hashed.str();
    }
    return prefix;
}

/// Removes the temporary files of `prefix` in `directory` that no live writer
/// holds (a writer keeps its temporary file locked while it is open).
void remove_stale_temporaries(const fs::path& directory, const std::string& prefix) {
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
}

}  // namespace

output_file_t::output_file_t(fs::path path, fs::path temporary, int fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}

output_file_t::~output_file_t() {
    if (fd_ >= 0) {
        if (!published_) {
            ::unlink(temporary_.c_str());
        }
        ::close(fd_);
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
    long name_max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) {
        name_max = NAME_MAX;
    }
    if (static_cast<long>(final_name.size()) > name_max) {
        return status_t::error(errno_text("cannot open", path, ENAMETOOLONG));
    }
    const std::string prefix = temporary_prefix(final_name, name_max);
    remove_stale_temporaries(directory, prefix);
    std::string pattern = (directory / (prefix + "XXXXXX")).string();
    // mkstemp creates the file with mode 0600.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return status_t::error(errno_text("cannot open", directory / (prefix + "XXXXXX"), errno));
    }
    std::shared_ptr<output_file_t> output(new output_file_t(path, pattern, fd));
    if (::flock(fd, LOCK_EX) != 0) {
        return status_t::error(errno_text("cannot lock", output->temporary_, errno));
    }
    return output;
}

void output_file_t::start_writeback() const noexcept {
    if (fd_ >= 0 && !published_) {
        (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

status_t output_file_t::publish() {
    if (published_) {
        return status_t::ok();
    }
    if (fd_ < 0) {
        return status_t::error("IO Error: the output file of \"" + path_.string() + "\" is gone");
    }
    if (::fsync(fd_) != 0) {
        return status_t::error(errno_text("cannot sync", temporary_, errno));
    }
    if (::fchmod(fd_, 0644) != 0) {
        return status_t::error(errno_text("cannot set the mode of", temporary_, errno));
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        return status_t::error(errno_text("cannot rename into place", path_, errno));
    }
    published_ = true;
    return status_t::ok();
}

}  // namespace corlith::parquet
