#include "layers/testsupport/fake_mostekd.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/codec/codec_exception.h"

namespace tarnix::testing {

namespace {

bool write_proc_file(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

/// Abstract socket names belong to the network namespace. The daemon's
/// names are fixed, so a test program that starts the fake daemon (or two
/// runs of the suite on one machine) would otherwise take them from each
/// other, and a client could reach another test's daemon. Every program that
/// links the fake daemon gets a network namespace of its own before main
/// (its children inherit it); without privileges, inside a user namespace
/// that maps the user to itself. The namespace's loopback interface is
/// brought up for tests that also talk over it.
std::string isolate_abstract_names() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return std::string("no network namespace of its own: ") + std::strerror(errno);
        }
        if (!write_proc_file("/proc/self/setgroups", "deny") ||
            !write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
            return "the user namespace's identity maps could not be written";
        }
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
            (void)::ioctl(fd, SIOCSIFFLAGS, &request);
        }
        ::close(fd);
    }
    return {};
}

const std::string isolation_failure = isolate_abstract_names();

int listen_abstract(const char* name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    std::memcpy(address.sun_path + 1, name, length);
    const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    // A test process that just ended may still hold the name for a moment.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            break;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), address_length) == 0 && ::listen(fd, 64) == 0) {
            return fd;
        }
        ::close(fd);
        ::usleep(50000);
    }
    throw std::runtime_error(std::string("cannot listen on abstract name ") + name + ": " + std::strerror(errno) +
                             (isolation_failure.empty() ? "" : " (" + isolation_failure + ")"));
}

std::uint32_t little_endian(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
           (std::uint32_t{bytes[3]} << 24);
}

}  // namespace

const std::string& abstract_names_isolation_failure() {
    return isolation_failure;
}

fake_mostekd::fake_mostekd() {
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const int result = ::pthread_create(
        &thread_, nullptr,
        [](void* self) -> void* {
            static_cast<fake_mostekd*>(self)->run();
            return nullptr;
        },
        this);
    if (result != 0) {
        throw std::runtime_error("pthread_create failed");
    }
}

fake_mostekd::~fake_mostekd() {
    stop();
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake();
    ::pthread_join(thread_, nullptr);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void fake_mostekd::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_pipe_[1], &byte, 1);
}

void fake_mostekd::start(bool silent) {
    std::lock_guard lock(mutex_);
    if (parent_listener_ < 0) {
        parent_listener_ = listen_abstract("corlith-annotate-parent");
    }
    if (!silent && data_listener_ < 0) {
        data_listener_ = listen_abstract("corlith-annotate");
    }
    wake();
}

void fake_mostekd::stop() {
    std::lock_guard lock(mutex_);
    for (int* fd : {&parent_listener_, &data_listener_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    for (int fd : parent_fds_) {
        ::close(fd);
    }
    parent_fds_.clear();
    for (std::size_t i = 0; i < data_states_.size(); ++i) {
        if (data_states_[i].fd >= 0) {
            ::close(data_states_[i].fd);
            data_states_[i].fd = -1;
            connections_[i].dropped = true;
        }
    }
    wake();
    changed_.notify_all();
}

void fake_mostekd::drop_data_connections() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < data_states_.size(); ++i) {
        if (data_states_[i].fd >= 0) {
            ::close(data_states_[i].fd);
            data_states_[i].fd = -1;
            connections_[i].dropped = true;
        }
    }
    wake();
    changed_.notify_all();
}

void fake_mostekd::send_parent_byte() {
    std::lock_guard lock(mutex_);
    const std::uint8_t byte = 1;
    for (int fd : parent_fds_) {
        [[maybe_unused]] const ssize_t sent = ::send(fd, &byte, 1, MSG_NOSIGNAL);
    }
}

void fake_mostekd::pause_reading(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
    wake();
}

void fake_mostekd::set_recording(bool record) {
    std::lock_guard lock(mutex_);
    record_ = record;
}

void fake_mostekd::keep_raw_bytes(bool keep) {
    std::lock_guard lock(mutex_);
    keep_raw_ = keep;
}

std::uint64_t fake_mostekd::message_count() const {
    std::lock_guard lock(mutex_);
    return message_count_;
}

std::uint64_t fake_mostekd::byte_count() const {
    std::lock_guard lock(mutex_);
    return byte_count_;
}

std::size_t fake_mostekd::parent_connections() const {
    std::lock_guard lock(mutex_);
    return parent_count_;
}

std::vector<data_connection> fake_mostekd::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<received_message> fake_mostekd::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<received_message> all;
    for (const data_connection& connection : connections_) {
        all.insert(all.end(), connection.messages.begin(), connection.messages.end());
    }
    return all;
}

bool fake_mostekd::wait_until(const std::function<bool(const std::vector<data_connection>&)>& ready,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ready(connections_); });
}

bool fake_mostekd::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until(
        [count](const std::vector<data_connection>& connections) {
            std::size_t total = 0;
            for (const data_connection& connection : connections) {
                total += connection.messages.size();
            }
            return total >= count;
        },
        timeout);
}

bool fake_mostekd::wait_for_message_count(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return message_count_ >= count; });
}

bool fake_mostekd::wait_for_bytes(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return byte_count_ >= count; });
}

// Splits the connection's bytes into the handshake and framed messages and
// decodes each complete one.
void fake_mostekd::parse(std::size_t index) {
    data_connection& connection = connections_[index];
    data_state& state = data_states_[index];
    std::vector<std::uint8_t>& raw = connection.raw;
    if (!connection.handshake_complete) {
        if (raw.size() < 20) {
            return;
        }
        connection.magic.assign(raw.begin(), raw.begin() + 11);
        connection.tid = little_endian(raw.data() + 11);
        connection.pid = little_endian(raw.data() + 15);
        connection.trailing_byte = raw[19];
        connection.handshake_complete = true;
        state.decoder.tid = connection.tid;
        state.decoder.pid = connection.pid;
        state.parsed = 20;
    }
    while (raw.size() - state.parsed >= 5) {
        const std::uint32_t length = little_endian(raw.data() + state.parsed + 1);
        if (raw.size() - state.parsed - 5 < length) {
            break;  // the rest arrives later; what was parsed may still go
        }
        ++message_count_;
        if (!record_) {
            state.parsed += 5 + length;
            continue;
        }
        received_message message;
        message.type = raw[state.parsed];
        message.body.assign(raw.begin() + static_cast<std::ptrdiff_t>(state.parsed + 5),
                            raw.begin() + static_cast<std::ptrdiff_t>(state.parsed + 5 + length));
        try {
            message.event = corlith::decode_annotation_event(state.decoder, message.type, message.body);
        } catch (const std::exception& error) {
            message.decode_error = error.what();
        }
        connection.messages.push_back(std::move(message));
        state.parsed += 5 + length;
    }
    if (!record_ && !keep_raw_ && state.parsed > 0) {
        raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(state.parsed));
        state.parsed = 0;
    }
}

void fake_mostekd::run() {
    for (;;) {
        static_assert(sizeof(pollfd_entry) == sizeof(pollfd));
        std::vector<pollfd_entry>& fds = poll_set_;
        fds.clear();
        {
            std::lock_guard lock(mutex_);
            if (quit_) {
                return;
            }
            fds.push_back({wake_pipe_[0], POLLIN, 0});
            fds.push_back({parent_listener_, POLLIN, 0});
            fds.push_back({data_listener_, POLLIN, 0});
            for (int fd : parent_fds_) {
                fds.push_back({fd, POLLIN, 0});
            }
            for (const data_state& state : data_states_) {
                fds.push_back({paused_ ? -1 : state.fd, POLLIN, 0});  // -1 entries are ignored by poll
            }
        }
        if (::poll(reinterpret_cast<pollfd*>(fds.data()), fds.size(), -1) < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        char drain[64];
        while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
        }
        bool any_change = false;
        // Listener and connection sets may have changed since the poll: act
        // only on descriptors that are still the same ones.
        if (fds[1].fd >= 0 && fds[1].fd == parent_listener_ && (fds[1].revents & POLLIN) != 0) {
            const int fd = ::accept4(parent_listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                parent_fds_.push_back(fd);
                ++parent_count_;
                any_change = true;
            }
        }
        if (fds[2].fd >= 0 && fds[2].fd == data_listener_ && (fds[2].revents & POLLIN) != 0) {
            const int fd = ::accept4(data_listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                data_states_.push_back(data_state{fd, {}, 0});
                connections_.emplace_back();
                any_change = true;
            }
        }
        std::size_t next = 3;
        for (std::size_t i = 0; next < fds.size() && i < parent_fds_.size(); ++next) {
            // parent descriptors come first, in order; a stop() cleared them
            if (fds[next].fd != parent_fds_[i]) {
                break;
            }
            if ((fds[next].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char byte[256];
                const ssize_t got = ::recv(parent_fds_[i], byte, sizeof byte, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(parent_fds_[i]);
                    parent_fds_.erase(parent_fds_.begin() + static_cast<std::ptrdiff_t>(i));
                    any_change = true;
                    continue;
                }
            }
            ++i;
        }
        for (std::size_t i = 0; i < data_states_.size(); ++i) {
            const int fd = data_states_[i].fd;
            if (fd < 0 || paused_) {
                continue;
            }
            std::uint8_t buffer[65536];
            for (;;) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    connections_[i].raw.insert(connections_[i].raw.end(), buffer, buffer + got);
                    byte_count_ += static_cast<std::uint64_t>(got);
                    any_change = true;
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(fd);
                    data_states_[i].fd = -1;
                    connections_[i].closed = true;
                    any_change = true;
                }
                break;
            }
            parse(i);
        }
        if (any_change) {
            changed_.notify_all();
        }
    }
}

}  // namespace tarnix::testing
