#pragma once
// Client of the capture daemon's annotation channel. Application threads
// encode messages into a private 64 KiB ring; one sender thread per process
// ("mostek-annotate") owns every socket and drains the rings to the daemon's
// abstract UNIX sockets "corlith-annotate-parent" (liveness and wake-up) and
// "corlith-annotate" (one data connection per writing thread).
//
// Anybody may bind those abstract names first. A connection is kept only when
// the kernel names root, this process's user (or, on a device, the shell user
// the daemon runs as) as its listener; every send and connect is bounded in
// time and an application thread waits a bounded time for room, so a peer
// that stalls turns annotation off instead of stopping the application.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <semaphore.h>

namespace tarnix {

inline constexpr std::uint32_t annotate_ring_size = 65536;
inline constexpr std::uint32_t annotate_max_reserve = 32768;

/// One writing thread's record: header plus ring in one malloc'd block.
struct mostek_thread {
    std::atomic<mostek_thread*> next;
    std::atomic<const std::uint8_t*> oob_data;
    std::atomic<std::uint64_t> oob_length;
    sem_t space_sem;
    int fd;
    int tid;
    std::atomic<std::uint32_t> write_pos;
    std::atomic<std::uint32_t> read_pos;
    std::atomic<std::uint8_t> exited;
    std::uint8_t ring[annotate_ring_size];
};

void mostek_annotate_setup();
/// The calling thread's record, created on first use; nullptr when the
/// client is off (the caller then drops its message).
mostek_thread* mostek_get_thread();
/// The sender thread's body; `restart` is non-null in a forked child.
void* mostek_func(void* restart);

void mostek_annotate_str(std::int32_t channel, const char* text);
void mostek_annotate_color(std::int32_t channel, std::uint32_t colour, const char* text);
void mostek_annotate_name_channel(std::int32_t channel, std::int32_t group, const char* name);
void mostek_annotate_name_group(std::int32_t group, const char* name);
/// Returns once the socket took every image byte or the client went off;
/// `data` must stay valid until then.
void mostek_annotate_visual(const void* data, std::size_t length, const char* text);
void mostek_annotate_marker(const char* text);
void mostek_annotate_marker_color(std::uint32_t colour, const char* text);
void mostek_annotate_counter(std::int32_t key, const char* title, const char* name, std::int32_t option1,
                             std::int32_t option2, std::int32_t option3, const char* units, std::int32_t scale,
                             std::int32_t option4, std::int32_t option5, std::int32_t option6,
                             std::int32_t option7, std::int32_t option8, std::size_t activity_count,
                             const char* const* activity_names, const std::uint32_t* activity_colours,
                             std::int32_t option9, std::uint32_t colour, const char* description);
void mostek_annotate_counter_sample(std::int32_t core, std::int32_t key, std::int64_t value);
void mostek_annotate_counter_sample_at(std::int32_t core, std::int32_t key, std::int64_t time, std::int64_t value);
void mostek_annotate_four_values(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);
void mostek_cam_track(std::int32_t view, std::int32_t track, std::int32_t parent_track, const char* name);
void mostek_cam_job(std::int32_t view, std::int32_t job, const char* name, std::int32_t track, std::int64_t start,
                    std::int64_t duration, std::uint32_t colour, std::int32_t primary_dependency,
                    std::size_t dependency_count, const std::int32_t* dependencies);
void mostek_cam_name(std::int32_t view, const char* name);
void mostek_cam_job_start(std::int32_t view, std::int32_t job, const char* name, std::int32_t track,
                          std::int64_t time, std::uint32_t colour);
void mostek_cam_job_set_dependencies(std::int32_t view, std::int32_t job, std::int64_t time,
                                     std::int32_t primary_dependency, std::size_t dependency_count,
                                     const std::int32_t* dependencies);
void mostek_cam_job_end(std::int32_t view, std::int32_t job, std::int64_t time);

/// Kept definitions written into a thread's ring (at definition and when
/// they are sent again after a reconnection).
struct kept_counter;
struct kept_track;
struct kept_name;
void mostek_annotate_write_counter(mostek_thread* thread, const kept_counter& counter);
void mostek_annotate_write_cam_track(mostek_thread* thread, const kept_track& track);
void mostek_annotate_write_cam_name(mostek_thread* thread, const kept_name& view);

/// CLOCK_MONOTONIC_RAW in nanoseconds, -1 when the clock can't be read.
std::int64_t annotate_now();

/// Encoders of the wire format, for tests: signed LEB128 and the colour's
/// byte order. Each writes at `out` and returns the number of bytes.
std::size_t encode_sleb(std::int64_t value, std::uint8_t* out);
void encode_colour(std::uint32_t colour, std::uint8_t* out);

}  // namespace tarnix
