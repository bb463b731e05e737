#include "layers/common/corlith_annotate.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "layers/common/layer_log.h"
#include "quarv-engine/util/fd/fd.h"

namespace tarnix {

// Kept definitions: copies of every counter, track and view definition made
// so far, sent again after the daemon comes back. Never freed.
struct kept_counter {
    kept_counter* next;
    std::int32_t key;
    char* title;
    char* name;
    std::int32_t option1, option2, option3;
    char* units;
    std::int32_t scale, option4, option5, option6, option7, option8;
    std::size_t activity_count;
    char** activity_names;
    std::uint32_t* activity_colours;
    std::int32_t option9;
    std::uint32_t colour;
    char* description;
};

struct kept_track {
    kept_track* next;
    std::int32_t view, track, parent_track;
    char* name;
};

struct kept_name {
    kept_name* next;
    std::int32_t view;
    char* name;
};

namespace {

#define ANNOTATE_ERROR(format, ...) \
    layer_log(log_error, "%s/%s:%d " format, "common/corlith_annotate", __func__, __LINE__, ##__VA_ARGS__)

constexpr std::uint32_t ring_mask = annotate_ring_size - 1;
constexpr std::uint32_t wake_threshold = 0xC000;
constexpr const char* parent_channel = "corlith-annotate-parent";
constexpr const char* data_channel = "corlith-annotate";

std::atomic<mostek_thread*> thread_list{nullptr};
std::atomic<kept_counter*> counter_definitions{nullptr};
std::atomic<kept_track*> cam_tracks{nullptr};
std::atomic<kept_name*> cam_names{nullptr};

sem_t sender_wake;
sem_t flush_request;
sem_t flush_done;
sem_t sender_exited;
pthread_key_t thread_key;

std::atomic<int> parent_socket{-1};
std::atomic<std::uint8_t> setup_flag{0};
std::atomic<std::uint8_t> annotation_enabled{0};
std::atomic<std::uint8_t> restart_after_fork{0};
std::atomic<std::uint8_t> resend_definitions{0};
std::atomic<std::uint8_t> exiting{0};
// A sender thread exists in this process. Stays false when the set-up stopped
// before the sender was started, and in a forked child until its first
// annotation starts a new one: writers and the exit handler then never wait
// for a sender.
std::atomic<bool> sender_running{false};

bool try_set(std::atomic<std::uint8_t>& flag, std::uint8_t from, std::uint8_t to) {
    return flag.compare_exchange_strong(from, to);
}

timespec realtime_after(long milliseconds) {
    timespec at{};
    ::clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += milliseconds / 1000;
    at.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

/// Waits for a post until `deadline`; true when one was taken.
bool wait_until(sem_t& semaphore, const timespec& deadline) {
    return lumetra::util::RetryOnEINTR([&] { return ::sem_timedwait(&semaphore, &deadline); }) == 0;
}

int drain(sem_t& semaphore) {
    int count = 0;
    while (::sem_trywait(&semaphore) == 0) {
        ++count;
    }
    return count;
}

// The longest the sender waits for a daemon to take bytes (or a connection):
// a peer that takes nothing for that long has stalled, and annotation goes
// off as it does when a send fails.
constexpr int send_timeout_ms = 1000;
// The longest an application thread waits for room in its ring for one
// message. The sender gives up on a stalled peer first; this bound holds
// whatever the sender does, and the message is dropped past it.
constexpr auto reserve_timeout = std::chrono::milliseconds(3000);

#ifdef __ANDROID__
// The daemon is started over adb, as the shell user.
constexpr uid_t daemon_user = 2000;
#endif

// Whether the kernel names an acceptable listener for the connected `fd`:
// root, this process's own user, or (on a device) the shell user the daemon
// runs as. Anybody may bind the abstract names first; what reaches them
// otherwise goes to a stranger.
bool daemon_peer(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
        return false;
    }
#ifdef __ANDROID__
    if (cred.uid == daemon_user) {
        return true;
    }
#endif
    return cred.uid == 0 || cred.uid == ::geteuid();
}

std::atomic<bool> refused_peer_logged{false};

/// A connection to the abstract `name`, -1 when there is none, it took
/// longer than the send time-out (a listener that never accepts) or its
/// listener is not the daemon's user (`refused` then says so; logged once
/// per process).
int connect_abstract(const char* name, bool* refused = nullptr) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Bounds the connect to a listener whose backlog is full.
    const timeval timeout{send_timeout_ms / 1000, (send_timeout_ms % 1000) * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    std::memcpy(address.sun_path + 1, name, length);
    const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    const int result = lumetra::util::RetryOnEINTR(
        [&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), address_length); });
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    if (!daemon_peer(fd)) {
        if (refused != nullptr) {
            *refused = true;
        }
        if (!refused_peer_logged.exchange(true)) {
            layer_log(log_error, "ERROR: Layer refused the mostekd annotation socket %s: it belongs to another user",
                      name);
        }
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Sends what the socket takes within the send time-out: the count of bytes
/// sent, or -1 (errno ETIMEDOUT for a peer that took nothing in that time).
ssize_t send_some(int fd, const void* data, std::size_t length) {
    for (;;) {
        const ssize_t sent =
            lumetra::util::RetryOnEINTR([&] { return ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return sent;
        }
        pollfd ready{fd, POLLOUT, 0};
        const int n = lumetra::util::RetryOnEINTR([&] { return ::poll(&ready, 1, send_timeout_ms); });
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

std::uint32_t free_space(const mostek_thread* thread) {
    const std::uint32_t read = thread->read_pos.load(std::memory_order_acquire);
    const std::uint32_t write = thread->write_pos.load(std::memory_order_relaxed);
    return (read - write - 1) & ring_mask;
}

std::uint32_t pending(const mostek_thread* thread) {
    return (thread->write_pos.load(std::memory_order_acquire) - thread->read_pos.load(std::memory_order_acquire)) &
           ring_mask;
}

void disable_annotation() {
    if (!try_set(annotation_enabled, 1, 0)) {
        return;
    }
    for (mostek_thread* thread = thread_list.load(std::memory_order_acquire); thread != nullptr;
         thread = thread->next.load(std::memory_order_acquire)) {
        thread->read_pos.store(thread->write_pos.load(std::memory_order_acquire), std::memory_order_release);
        thread->oob_length.store(0, std::memory_order_release);
        ::sem_post(&thread->space_sem);
        if (thread->fd >= 0) {
            ::close(thread->fd);
            thread->fd = -1;
        }
    }
}

/// Encodes one message into the owner's ring; the writer's position is
/// published once the whole message is in place.
class ring_writer {
public:
    explicit ring_writer(mostek_thread* thread)
        : thread_(thread), start_(thread->write_pos.load(std::memory_order_relaxed)), pos_(start_) {}

    void byte(std::uint8_t value) {
        thread_->ring[pos_] = value;
        pos_ = (pos_ + 1) & ring_mask;
    }
    void bytes(const void* data, std::size_t length) {
        if (length == 0) {
            return;
        }
        const auto* from = static_cast<const std::uint8_t*>(data);
        const std::size_t first = std::min<std::size_t>(length, annotate_ring_size - pos_);
        std::memcpy(thread_->ring + pos_, from, first);
        if (length > first) {
            std::memcpy(thread_->ring, from + first, length - first);
        }
        pos_ = static_cast<std::uint32_t>((pos_ + length) & ring_mask);
    }
    void sleb(std::int64_t value) {
        std::uint8_t buffer[10];
        bytes(buffer, encode_sleb(value, buffer));
    }
    void colour(std::uint32_t value) {
        std::uint8_t buffer[4];
        encode_colour(value, buffer);
        bytes(buffer, 4);
    }
    void text(const char* value) {
        if (value != nullptr) {
            bytes(value, std::strlen(value));
        }
    }
    void header(std::uint8_t type) {
        byte(type);
        pos_ = (pos_ + 4) & ring_mask;
    }
    /// Fills in the length (body bytes plus `extra` out-of-band bytes) and
    /// publishes the message.
    void finish(std::uint32_t extra = 0) {
        const std::uint32_t body = ((pos_ - start_) & ring_mask) - 5;
        const std::uint32_t length = body + extra;
        for (std::uint32_t i = 0; i < 4; ++i) {
            thread_->ring[(start_ + 1 + i) & ring_mask] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        thread_->write_pos.store(pos_, std::memory_order_release);
    }

private:
    mostek_thread* thread_;
    std::uint32_t start_;
    std::uint32_t pos_;
};

/// Waits until `reserve` bytes are free; false when the message is dropped.
bool reserve_space(mostek_thread* thread, std::size_t reserve) {
    if (reserve > annotate_max_reserve) {
        ANNOTATE_ERROR("message is too large");
        return false;
    }
    const auto give_up = std::chrono::steady_clock::now() + reserve_timeout;
    while (free_space(thread) < reserve) {
        if (annotation_enabled.load() == 0 || !sender_running.load() ||
            std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        ::sem_post(&sender_wake);
        // Bounded: a connection dropped before this thread was on the
        // sender's list posts nothing to it.
        wait_until(thread->space_sem, realtime_after(100));
    }
    return true;
}

void wake_if_full(const mostek_thread* thread) {
    if (pending(thread) >= wake_threshold) {
        ::sem_post(&sender_wake);
    }
}

/// Writes one message into `thread`'s ring: `body` encodes it.
template <typename Body>
void write_message_into(mostek_thread* thread, std::uint8_t type, std::size_t reserve, Body&& body) {
    if (!reserve_space(thread, reserve)) {
        return;
    }
    ring_writer writer(thread);
    writer.header(type);
    body(writer);
    writer.finish();
    wake_if_full(thread);
}

template <typename Body>
void write_message(std::uint8_t type, std::size_t reserve, Body&& body) {
    mostek_thread* thread = mostek_get_thread();
    if (thread == nullptr) {
        return;
    }
    write_message_into(thread, type, reserve, std::forward<Body>(body));
}

std::size_t length_of(const char* text) {
    return text != nullptr ? std::strlen(text) : 0;
}

char* copy_text(const char* text) {
    return text != nullptr ? ::strdup(text) : nullptr;
}

template <typename T>
void push(std::atomic<T*>& head, T* record) {
    T* old = head.load(std::memory_order_relaxed);
    do {
        record->next = old;
    } while (!head.compare_exchange_weak(old, record, std::memory_order_release, std::memory_order_relaxed));
}

void service_thread(mostek_thread* thread) {
    if (thread->fd == -1) {
        const int fd = connect_abstract(data_channel);
        bool connected = false;
        if (fd >= 0) {
            std::uint8_t handshake[20];
            std::memcpy(handshake, "ANNOTATE 5\n", 11);
            const auto tid = static_cast<std::uint32_t>(thread->tid);
            const auto pid = static_cast<std::uint32_t>(::getpid());
            for (int i = 0; i < 4; ++i) {
                handshake[11 + i] = static_cast<std::uint8_t>(tid >> (8 * i));
                handshake[15 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
            }
            handshake[19] = 0;
            connected = send_some(fd, handshake, sizeof handshake) == static_cast<ssize_t>(sizeof handshake);
            if (!connected) {
                ::close(fd);
            }
        }
        if (!connected) {
            thread->fd = -1;
            disable_annotation();
            return;
        }
        thread->fd = fd;
    }

    // The out-of-band length first: a visual publishes its record before
    // its image, so a write position read after an image was seen includes
    // the record that announces it, and the image goes out after that
    // record. Read the other way round, an image published during the turn
    // would go out before its record.
    const std::uint64_t oob = thread->oob_length.load(std::memory_order_acquire);
    const std::uint32_t write = thread->write_pos.load(std::memory_order_acquire);
    std::uint32_t read = thread->read_pos.load(std::memory_order_relaxed);
    if (write == read && oob == 0) {
        return;
    }
    bool failed = false;
    bool stalled = false;
    while (read != write) {
        const std::uint32_t chunk = write > read ? write - read : annotate_ring_size - read;
        const ssize_t sent = send_some(thread->fd, thread->ring + read, chunk);
        if (sent < 0) {
            failed = true;
            break;
        }
        if (sent == 0) {
            stalled = true;
            break;
        }
        read = (read + static_cast<std::uint32_t>(sent)) & ring_mask;
        thread->read_pos.store(read, std::memory_order_release);
    }
    if (!failed && !stalled) {
        if (oob != 0) {
            const std::uint8_t* data = thread->oob_data.load(std::memory_order_acquire);
            const ssize_t sent = send_some(thread->fd, data, oob);
            if (sent < 0) {
                failed = true;
            } else if (sent > 0) {
                thread->oob_data.store(data + sent, std::memory_order_relaxed);
                thread->oob_length.store(oob - static_cast<std::uint64_t>(sent), std::memory_order_release);
            }
        }
    }
    if (failed) {
        ANNOTATE_ERROR(
            "Failed to send bytes, mostek_thread = (exited:%s, fd:%d, oob_length:%zu, read_pos:%d,  tid:%d), "
            "write_pos = %u",
            thread->exited.load() != 0 ? "true" : "false", thread->fd,
            static_cast<std::size_t>(thread->oob_length.load()), static_cast<int>(thread->read_pos.load()),
            thread->tid, static_cast<unsigned>(thread->write_pos.load()));
        disable_annotation();
    }
    ::sem_post(&thread->space_sem);
}

void free_thread(mostek_thread* thread) {
    if (thread->fd >= 0) {
        ::close(thread->fd);
    }
    ::sem_destroy(&thread->space_sem);
    std::free(thread);
}

/// One pass over every thread's ring; unlinks and frees ended threads.
void sender_pass() {
    std::atomic<mostek_thread*>* link = &thread_list;
    mostek_thread* thread = link->load(std::memory_order_acquire);
    while (thread != nullptr) {
        mostek_thread* next = thread->next.load(std::memory_order_acquire);
        // Read before the turn: a thread that ends during the turn may have
        // written after the turn took its end position, and is freed only
        // in a later pass, once those bytes went out too.
        const bool ended = thread->exited.load(std::memory_order_acquire) != 0;
        if (annotation_enabled.load() != 0) {
            service_thread(thread);
        }
        if (ended) {
            mostek_thread* expected = thread;
            if (link->compare_exchange_strong(expected, next)) {
                free_thread(thread);
                thread = next;
                continue;
            }
        }
        link = &thread->next;
        thread = next;
    }
}

void thread_ended(void* record) {
    static_cast<mostek_thread*>(record)->exited.store(1, std::memory_order_release);
}

void child_after_fork() {
    ::pthread_setspecific(thread_key, nullptr);
    for (mostek_thread* thread = thread_list.load(); thread != nullptr; thread = thread->next.load()) {
        thread->exited.store(1);
        thread->read_pos.store(thread->write_pos.load());
        thread->oob_length.store(0);
    }
    sender_running.store(false);
    restart_after_fork.store(1);
}

void exit_handler() {
    if (!sender_running.load()) {
        return;
    }
    // Process exit never waits for the daemon: about one second at most for
    // the last pass and the sender's end.
    const timespec deadline = realtime_after(1000);
    if (annotation_enabled.load() != 0) {
        ::sem_post(&flush_request);
        ::sem_post(&sender_wake);
        wait_until(flush_done, realtime_after(700));
    }
    exiting.store(1);
    ::sem_post(&sender_wake);
    // Wakes a sender blocked reading the parent channel.
    const int parent = parent_socket.load();
    if (parent >= 0) {
        ::shutdown(parent, SHUT_RDWR);
    }
    wait_until(sender_exited, deadline);
}

bool start_sender(void* argument) {
    pthread_t thread;
    const int result = ::pthread_create(&thread, nullptr, mostek_func, argument);
    if (result != 0) {
        ANNOTATE_ERROR("pthread_create failed, with error %s", std::strerror(result));
        return false;
    }
    ::pthread_detach(thread);
    sender_running.store(true);
    return true;
}

void write_all_definitions(mostek_thread* thread) {
    for (kept_counter* c = counter_definitions.load(std::memory_order_acquire); c != nullptr; c = c->next) {
        mostek_annotate_write_counter(thread, *c);
    }
    for (kept_track* t = cam_tracks.load(std::memory_order_acquire); t != nullptr; t = t->next) {
        mostek_annotate_write_cam_track(thread, *t);
    }
    for (kept_name* n = cam_names.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        mostek_annotate_write_cam_name(thread, *n);
    }
}

}  // namespace

std::size_t encode_sleb(std::int64_t value, std::uint8_t* out) {
    std::size_t count = 0;
    for (;;) {
        const auto group = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;  // arithmetic shift keeps the sign
        const bool done = (value == 0 && (group & 0x40) == 0) || (value == -1 && (group & 0x40) != 0);
        out[count++] = done ? group : static_cast<std::uint8_t>(group | 0x80);
        if (done) {
            return count;
        }
    }
}

void encode_colour(std::uint32_t colour, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(colour >> 8);
    out[1] = static_cast<std::uint8_t>(colour >> 16);
    out[2] = static_cast<std::uint8_t>(colour >> 24);
    out[3] = static_cast<std::uint8_t>(colour);
}

std::int64_t annotate_now() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC_RAW, &now) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void mostek_annotate_setup() {
    if (setup_flag.exchange(1) != 0) {
        return;
    }
    parent_socket.store(-1);
    annotation_enabled.store(1);
    // Any step that fails leaves the client off for good: no sender exists,
    // so nothing may wait for one.
    auto stop = [] { annotation_enabled.store(0); };
    if (::sem_init(&sender_exited, 0, 0) != 0) {
        ANNOTATE_ERROR("sem_init failed for terminate_sem, with error %s", std::strerror(errno));
        return stop();
    }
    for (sem_t* semaphore : {&sender_wake, &flush_request, &flush_done}) {
        if (::sem_init(semaphore, 0, 0) != 0) {
            ANNOTATE_ERROR("sem_init failed, with error %s", std::strerror(errno));
            return stop();
        }
    }
    if (const int result = ::pthread_key_create(&thread_key, thread_ended); result != 0) {
        ANNOTATE_ERROR("pthread_key_create failed, with error %s", std::strerror(result));
        return stop();
    }
    if (const int result = ::pthread_atfork(nullptr, nullptr, child_after_fork); result != 0) {
        ANNOTATE_ERROR("pthread_atfork failed, with error %s", std::strerror(result));
        return stop();
    }
    if (std::atexit(exit_handler) != 0) {
        ANNOTATE_ERROR("atexit failed");
        return stop();
    }
    if (!start_sender(nullptr)) {
        return stop();
    }
}

mostek_thread* mostek_get_thread() {
    if (restart_after_fork.load() == 1 && try_set(restart_after_fork, 1, 0)) {
        if (!start_sender(reinterpret_cast<void*>(1))) {
            return nullptr;
        }
    }
    if (annotation_enabled.load() == 0 || !sender_running.load()) {
        return nullptr;
    }
    auto* thread = static_cast<mostek_thread*>(::pthread_getspecific(thread_key));
    if (thread == nullptr) {
        thread = static_cast<mostek_thread*>(std::malloc(sizeof(mostek_thread)));
        if (thread == nullptr) {
            ANNOTATE_ERROR("malloc failed, with error %s", std::strerror(errno));
            return nullptr;
        }
        new (&thread->next) std::atomic<mostek_thread*>(nullptr);
        new (&thread->oob_data) std::atomic<const std::uint8_t*>(nullptr);
        new (&thread->oob_length) std::atomic<std::uint64_t>(0);
        thread->fd = -1;
        thread->tid = static_cast<int>(::syscall(SYS_gettid));
        new (&thread->write_pos) std::atomic<std::uint32_t>(0);
        new (&thread->read_pos) std::atomic<std::uint32_t>(0);
        new (&thread->exited) std::atomic<std::uint8_t>(0);
        if (::sem_init(&thread->space_sem, 0, 0) != 0) {
            ANNOTATE_ERROR("sem_init failed, with error %s", std::strerror(errno));
            std::free(thread);
            return nullptr;
        }
        if (const int result = ::pthread_setspecific(thread_key, thread); result != 0) {
            ANNOTATE_ERROR("pthread_setspecific failed, with error %s", std::strerror(result));
            ::sem_destroy(&thread->space_sem);
            std::free(thread);
            return nullptr;
        }
        push(thread_list, thread);
    }
    if (resend_definitions.load() == 1 && try_set(resend_definitions, 1, 0)) {
        write_all_definitions(thread);
    }
    return thread;
}

void* mostek_func(void* restart) {
    ::pthread_setname_np(::pthread_self(), "mostek-annotate");
    if (restart != nullptr) {
        const int inherited = parent_socket.exchange(-1);
        if (inherited >= 0) {
            ::close(inherited);
        }
    }
    bool connect_failure_logged = false;
    timespec schedule{};
    ::clock_gettime(CLOCK_REALTIME, &schedule);

    while (exiting.load() == 0) {
        int parent = parent_socket.load();
        if (parent < 0) {
            bool refused = false;
            parent = connect_abstract(parent_channel, &refused);
            if (parent < 0) {
                disable_annotation();
                // A refused peer has said why already.
                if (!connect_failure_logged) {
                    connect_failure_logged = true;
                    if (!refused) {
                        layer_log(log_error, "ERROR: Layer could not connect to mostekd annotation socket");
                    }
                }
                // A second before the next attempt; the exit handler's post
                // ends the wait early.
                const timespec retry = realtime_after(1000);
                while (exiting.load() == 0 && wait_until(sender_wake, retry)) {
                }
                continue;
            }
            parent_socket.store(parent);
            if (try_set(annotation_enabled, 0, 1)) {
                resend_definitions.store(1);
            }
        }

        if (annotation_enabled.load() == 0) {
            if (exiting.load() != 0) {
                break;
            }
            std::uint8_t byte = 0;
            const ssize_t got = lumetra::util::RetryOnEINTR([&] { return ::recv(parent, &byte, 1, 0); });
            if (got <= 0) {
                parent_socket.store(-1);
                ::close(parent);
                continue;
            }
            if (try_set(annotation_enabled, 0, 1)) {
                resend_definitions.store(1);
            }
            continue;
        }

        timespec next = schedule;
        next.tv_nsec += 100000000L;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_sec += 1;
            next.tv_nsec -= 1000000000L;
        }
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (!before(now, next)) {
            schedule = now;
        } else {
            // A wake-up before the tick keeps the tick where it is: moving
            // it on by a period for every wake-up would let a busy spell
            // push it far ahead, and bytes too few to wake the sender would
            // then wait for it long after the spell.
            const bool woken = wait_until(sender_wake, next);
            drain(sender_wake);
            if (!woken) {
                schedule = next;
            }
        }

        const int flushes = drain(flush_request);
        sender_pass();
        for (int i = 0; i < flushes; ++i) {
            ::sem_post(&flush_done);
        }
    }

    const int parent = parent_socket.exchange(-1);
    if (parent >= 0) {
        ::close(parent);
    }
    // Threads still running may write after this: switch the client off and
    // release them, and free only the records of threads that ended.
    annotation_enabled.store(0);
    std::atomic<mostek_thread*>* link = &thread_list;
    for (mostek_thread* thread = link->load(); thread != nullptr;) {
        mostek_thread* next = thread->next.load();
        ::sem_post(&thread->space_sem);
        mostek_thread* expected = thread;
        if (thread->exited.load() != 0 && link->compare_exchange_strong(expected, next)) {
            free_thread(thread);
        } else {
            link = &thread->next;
        }
        thread = next;
    }
    sender_running.store(false);
    ::sem_post(&sender_exited);
    return nullptr;
}

void mostek_annotate_str(std::int32_t channel, const char* text) {
    const std::size_t length = length_of(text);
    write_message(1, length + 20, [&](ring_writer& w) {
        w.sleb(annotate_now());
        w.sleb(channel);
        w.bytes(text, length);
    });
}

void mostek_annotate_color(std::int32_t channel, std::uint32_t colour, const char* text) {
    const std::size_t length = length_of(text);
    write_message(2, length + 24, [&](ring_writer& w) {
        w.sleb(annotate_now());
        w.sleb(channel);
        w.colour(colour);
        w.bytes(text, length);
    });
}

void mostek_annotate_name_channel(std::int32_t channel, std::int32_t group, const char* name) {
    const std::size_t length = length_of(name);
    write_message(3, length + 25, [&](ring_writer& w) {
        w.sleb(annotate_now());
        w.sleb(channel);
        w.sleb(group);
        w.bytes(name, length);
    });
}

void mostek_annotate_name_group(std::int32_t group, const char* name) {
    const std::size_t length = length_of(name);
    write_message(4, length + 20, [&](ring_writer& w) {
        w.sleb(annotate_now());
        w.sleb(group);
        w.bytes(name, length);
    });
}

void mostek_annotate_visual(const void* data, std::size_t length, const char* text) {
    mostek_thread* thread = mostek_get_thread();
    if (thread == nullptr) {
        return;
    }
    const std::size_t text_length = length_of(text);
    if (!reserve_space(thread, text_length + 16)) {
        return;
    }
    const auto image_length = static_cast<std::uint32_t>(length);
    ring_writer writer(thread);
    writer.header(5);
    writer.sleb(annotate_now());
    writer.bytes(text, text_length);
    writer.byte(0);
    writer.finish(image_length);
    thread->oob_data.store(static_cast<const std::uint8_t*>(data), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    thread->oob_length.store(image_length, std::memory_order_seq_cst);
    // Not bounded by the clock: the sender may be sending the image, which
    // must stay valid until it is done. A peer that stops taking bytes ends
    // that within the send time-out and turns annotation off.
    while (thread->oob_length.load(std::memory_order_acquire) != 0) {
        if (!sender_running.load() || annotation_enabled.load() == 0) {
            // The sender is gone, or has dropped its connection, perhaps
            // before this thread was on its list, so that nothing would wake
            // it: the message is dropped as the sender drops the others.
            thread->read_pos.store(thread->write_pos.load(std::memory_order_acquire), std::memory_order_release);
            thread->oob_length.store(0);
            break;
        }
        ::sem_post(&sender_wake);
        // Bounded, so that the conditions above are looked at again.
        wait_until(thread->space_sem, realtime_after(100));
    }
}

void mostek_annotate_marker(const char* text) {
    const std::size_t length = length_of(text);
    write_message(6, length + 15, [&](ring_writer& w) {
        w.sleb(annotate_now());
        w.bytes(text, length);
    });
}

void mostek_annotate_marker_color(std::uint32_t colour, const char* text) {
    const std::size_t length = length_of(text);
    write_message(7, length + 19, [&](ring_writer& w) {
        w.sleb(annotate_now());
        w.colour(colour);
        w.bytes(text, length);
    });
}

void mostek_annotate_write_counter(mostek_thread* thread, const kept_counter& c) {
    std::size_t reserve = length_of(c.title) + length_of(c.name) + length_of(c.units) + length_of(c.description) + 72;
    for (std::size_t i = 0; i < c.activity_count; ++i) {
        reserve += length_of(c.activity_names[i]) + 5;
    }
    write_message_into(thread, 8, reserve, [&](ring_writer& w) {
        for (std::int32_t value : {c.key, c.option1, c.option2, c.option3, c.scale, c.option4, c.option5, c.option6,
                                   c.option7, c.option8}) {
            w.sleb(value);
        }
        w.sleb(static_cast<std::int32_t>(c.activity_count));
        w.sleb(c.option9);
        w.colour(c.colour);
        for (std::size_t i = 0; i < c.activity_count; ++i) {
            w.text(c.activity_names[i]);
            w.byte(0);
            w.colour(c.activity_colours != nullptr ? c.activity_colours[i] : 0);
        }
        w.text(c.title);
        w.byte(0);
        w.text(c.name);
        w.byte(0);
        w.text(c.units);
        w.byte(0);
        w.text(c.description);
    });
}

void mostek_annotate_counter(std::int32_t key, const char* title, const char* name, std::int32_t option1,
                             std::int32_t option2, std::int32_t option3, const char* units, std::int32_t scale,
                             std::int32_t option4, std::int32_t option5, std::int32_t option6,
                             std::int32_t option7, std::int32_t option8, std::size_t activity_count,
                             const char* const* activity_names, const std::uint32_t* activity_colours,
                             std::int32_t option9, std::uint32_t colour, const char* description) {
    auto* kept = static_cast<kept_counter*>(std::calloc(1, sizeof(kept_counter)));
    char** names = activity_count != 0 ? static_cast<char**>(std::calloc(activity_count, sizeof(char*))) : nullptr;
    auto* colours = activity_count != 0
                        ? static_cast<std::uint32_t*>(std::calloc(activity_count, sizeof(std::uint32_t)))
                        : nullptr;
    if (kept == nullptr || (activity_count != 0 && (names == nullptr || colours == nullptr))) {
        ANNOTATE_ERROR("malloc failed, with error %s", std::strerror(errno));
        std::free(kept);
        std::free(names);
        std::free(colours);
        return;
    }
    for (std::size_t i = 0; i < activity_count; ++i) {
        names[i] = copy_text(activity_names != nullptr ? activity_names[i] : nullptr);
        colours[i] = activity_colours != nullptr ? activity_colours[i] : 0;
    }
    *kept = kept_counter{nullptr,  key,     copy_text(title), copy_text(name), option1, option2, option3,
                         copy_text(units), scale, option4, option5, option6, option7, option8, activity_count,
                         names, colours, option9, colour, copy_text(description)};
    push(counter_definitions, kept);
    if (mostek_thread* thread = mostek_get_thread()) {
        mostek_annotate_write_counter(thread, *kept);
    }
}

void mostek_annotate_counter_sample(std::int32_t core, std::int32_t key, std::int64_t value) {
    mostek_annotate_counter_sample_at(core, key, annotate_now(), value);
}

void mostek_annotate_counter_sample_at(std::int32_t core, std::int32_t key, std::int64_t time, std::int64_t value) {
    write_message(9, 35, [&](ring_writer& w) {
        w.sleb(time);
        w.sleb(core);
        w.sleb(key);
        w.sleb(value);
    });
}

void mostek_annotate_four_values(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    write_message(10, 35, [&](ring_writer& w) {
        w.sleb(annotate_now());
        w.sleb(a);
        w.sleb(b);
        w.sleb(c);
        w.sleb(d);
    });
}

void mostek_annotate_write_cam_track(mostek_thread* thread, const kept_track& track) {
    write_message_into(thread, 11, length_of(track.name) + 20, [&](ring_writer& w) {
        w.sleb(track.view);
        w.sleb(track.track);
        w.sleb(track.parent_track);
        w.text(track.name);
    });
}

void mostek_cam_track(std::int32_t view, std::int32_t track, std::int32_t parent_track, const char* name) {
    auto* kept = static_cast<kept_track*>(std::malloc(sizeof(kept_track)));
    if (kept == nullptr) {
        ANNOTATE_ERROR("malloc failed, with error %s", std::strerror(errno));
        return;
    }
    *kept = kept_track{nullptr, view, track, parent_track, copy_text(name)};
    push(cam_tracks, kept);
    if (mostek_thread* thread = mostek_get_thread()) {
        mostek_annotate_write_cam_track(thread, *kept);
    }
}

void mostek_cam_job(std::int32_t view, std::int32_t job, const char* name, std::int32_t track, std::int64_t start,
                    std::int64_t duration, std::uint32_t colour, std::int32_t primary_dependency,
                    std::size_t dependency_count, const std::int32_t* dependencies) {
    const std::size_t length = length_of(name);
    write_message(12, length + 5 * dependency_count + 54, [&](ring_writer& w) {
        w.sleb(view);
        w.sleb(job);
        w.sleb(track);
        w.sleb(start);
        w.sleb(duration);
        w.colour(colour);
        w.sleb(primary_dependency);
        w.sleb(static_cast<std::int32_t>(dependency_count));
        for (std::size_t i = 0; i < dependency_count; ++i) {
            w.sleb(dependencies[i]);
        }
        w.bytes(name, length);
    });
}

void mostek_annotate_write_cam_name(mostek_thread* thread, const kept_name& view) {
    write_message_into(thread, 13, length_of(view.name) + 10, [&](ring_writer& w) {
        w.sleb(view.view);
        w.text(view.name);
    });
}

void mostek_cam_name(std::int32_t view, const char* name) {
    auto* kept = static_cast<kept_name*>(std::malloc(sizeof(kept_name)));
    if (kept == nullptr) {
        return;
    }
    *kept = kept_name{nullptr, view, copy_text(name)};
    push(cam_names, kept);
    if (mostek_thread* thread = mostek_get_thread()) {
        mostek_annotate_write_cam_name(thread, *kept);
    }
}

void mostek_cam_job_start(std::int32_t view, std::int32_t job, const char* name, std::int32_t track,
                          std::int64_t time, std::uint32_t colour) {
    const std::size_t length = length_of(name);
    write_message(14, length + 34, [&](ring_writer& w) {
        w.sleb(view);
        w.sleb(job);
        w.sleb(track);
        w.sleb(time);
        w.colour(colour);
        w.bytes(name, length);
    });
}

void mostek_cam_job_set_dependencies(std::int32_t view, std::int32_t job, std::int64_t time,
                                     std::int32_t primary_dependency, std::size_t dependency_count,
                                     const std::int32_t* dependencies) {
    write_message(15, 5 * dependency_count + 35, [&](ring_writer& w) {
        w.sleb(view);
        w.sleb(job);
        w.sleb(time);
        w.sleb(primary_dependency);
        w.sleb(static_cast<std::int32_t>(dependency_count));
        for (std::size_t i = 0; i < dependency_count; ++i) {
            w.sleb(dependencies[i]);
        }
    });
}

void mostek_cam_job_end(std::int32_t view, std::int32_t job, std::int64_t time) {
    write_message(16, 25, [&](ring_writer& w) {
        w.sleb(view);
        w.sleb(job);
        w.sleb(time);
    });
}

}  // namespace tarnix
