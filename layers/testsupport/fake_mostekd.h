#pragma once
// A stand-in for the capture daemon on the annotation channel: it listens on
// the abstract names "corlith-annotate-parent" and "corlith-annotate", takes
// each data connection's handshake and framed messages, keeps the raw bytes,
// and decodes every message independently with the analyser's
// decode_annotation_event. It can be absent, appear, vanish, stay silent (no
// data channel) and send a byte on the parent channel.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <vector>

#include "core/types/annotation_events.h"
#include "core/types/annotation_message.h"

namespace tarnix::testing {

struct pollfd_entry {
    int fd;
    short events;
    short revents;
};

struct received_message {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> body;
    corlith::jubrelformat::events::annotation_event_t event;
    std::string decode_error;  // empty when the decoder accepted it
};

struct data_connection {
    std::string magic;           // the first 11 bytes ("ANNOTATE 5\n")
    std::uint32_t tid = 0;
    std::uint32_t pid = 0;
    int trailing_byte = -1;      // the handshake's last byte
    bool handshake_complete = false;
    std::vector<std::uint8_t> raw;  // every byte received, handshake included
    std::vector<received_message> messages;
    bool closed = false;         // the client closed it
    bool dropped = false;        // the daemon closed it
};

/// Empty when this program has a network namespace of its own, and with it
/// its own abstract socket names (set up before main); else why not.
const std::string& abstract_names_isolation_failure();

class fake_mostekd {
public:
    fake_mostekd();
    ~fake_mostekd();
    fake_mostekd(const fake_mostekd&) = delete;
    fake_mostekd& operator=(const fake_mostekd&) = delete;

    /// Appears: binds the parent channel and, unless `silent`, the data
    /// channel. Throws when the names stay taken.
    void start(bool silent = false);
    /// Vanishes: closes the listeners and every connection.
    void stop();
    /// Closes every data connection but keeps listening.
    void drop_data_connections();
    /// Sends one byte on every open parent connection.
    void send_parent_byte();

    /// While paused, data connections are not read: their senders block once
    /// the socket buffers are full, and the daemon's thread stays idle.
    void pause_reading(bool paused);

    /// With recording off (benchmarks), messages are only counted: neither
    /// kept nor decoded.
    void set_recording(bool record);
    /// With recording off, a connection's raw bytes are dropped once parsed
    /// unless kept here (benchmarks that store what a client sent).
    void keep_raw_bytes(bool keep);
    std::uint64_t message_count() const;
    /// Bytes received over every data connection, handshakes included.
    std::uint64_t byte_count() const;

    std::size_t parent_connections() const;
    std::vector<data_connection> connections() const;
    /// Every message of every connection, in connection order.
    std::vector<received_message> messages() const;

    /// Waits until `ready(connections)` holds; false on timeout.
    bool wait_until(const std::function<bool(const std::vector<data_connection>&)>& ready,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// Waits until at least `count` messages arrived over all connections.
    bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// Waits until message_count() reaches `count` (recording on or off).
    bool wait_for_message_count(std::uint64_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// Waits until byte_count() reaches `count`.
    bool wait_for_bytes(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct data_state {
        int fd;
        corlith::annotation_decoding_state_t decoder;
        std::size_t parsed = 0;  // bytes of raw already parsed
    };
    void run();
    void wake();
    void parse(std::size_t index);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int wake_pipe_[2] = {-1, -1};
    int parent_listener_ = -1;
    int data_listener_ = -1;
    std::vector<int> parent_fds_;
    std::vector<data_state> data_states_;  // parallel to connections_
    std::vector<data_connection> connections_;
    std::size_t parent_count_ = 0;
    bool record_ = true;
    bool keep_raw_ = false;
    bool paused_ = false;
    std::uint64_t message_count_ = 0;
    std::uint64_t byte_count_ = 0;
    bool quit_ = false;
    // A plain pthread: no heap state that only the thread refers to, so a
    // child forked from a test sees no leak of it.
    pthread_t thread_{};
    // The poll set, kept here for the same reason (used by the thread only).
    std::vector<struct pollfd_entry> poll_set_;
};

/// Runs `body` in a forked child whose standard error goes to a pipe; returns
/// the child's exit status (as from waitpid) and what it wrote to stderr.
struct child_result {
    int status = -1;
    std::string standard_error;
    std::chrono::milliseconds exit_time{0};  // from fork to the child's end
};
child_result run_in_child(const std::function<int()>& body);

/// Redirects this process's standard error to a file while alive.
class stderr_capture {
public:
    stderr_capture();
    ~stderr_capture();
    std::string text() const;

private:
    int saved_ = -1;
    std::string path_;
};

/// Number of lines of `text` that contain `needle`.
std::size_t count_lines_with(const std::string& text, const std::string& needle);

}  // namespace tarnix::testing

namespace tarnix::testing {

/// True for the first test case of a process; the channel client's state is
/// process-wide, so its tests need a process each (as ctest runs them).
bool first_test_in_process();

}  // namespace tarnix::testing
