// Throughput of the layers' annotation channel: 8 application threads write
// counter samples (message 9, the layers' most frequent one) into the fake
// capture daemon, measured end to end (until the daemon has every message),
// with the CPU time of the client's sender thread per million messages.
// Beside it, a plain send() per message of the same bytes on one UNIX socket
// pair, drained by one reader. Compare items_per_second as a ratio:
// `build/bench/bench/bench_annotate`. Binds the channel's abstract names, so
// no annotation test may run meanwhile.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_memory.h"
#include "layers/common/corlith_annotate.h"
#include "layers/testsupport/fake_mostekd.h"

namespace {

constexpr int writer_threads = 8;
constexpr int messages_per_thread = 100000;

/// User plus system CPU seconds of this process's thread named `name`.
double thread_cpu_seconds(const char* name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    double seconds = 0;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string thread_name;
        std::getline(comm, thread_name);
        if (thread_name != name) continue;
        const double used = lumetra::bench::StatProcessorSeconds(base + "/stat");
        if (used > 0) seconds += used;
    }
    ::closedir(tasks);
    return seconds;
}

tarnix::testing::fake_mostekd* daemon_instance() {
    static tarnix::testing::fake_mostekd* daemon = [] {
        auto* d = new tarnix::testing::fake_mostekd;
        d->set_recording(false);
        d->start();
        tarnix::mostek_annotate_setup();
        // Let the client connect before measuring.
        tarnix::mostek_annotate_counter_sample(0, 1, 0);
        while (d->message_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return d;
    }();
    return daemon;
}

void BM_AnnotateEightWriters(benchmark::State& state) {
    tarnix::testing::fake_mostekd* daemon = daemon_instance();
    double sender_cpu = 0;
    std::uint64_t total = 0;
    for (auto _ : state) {
        const std::uint64_t start_count = daemon->message_count();
        const double cpu_before = thread_cpu_seconds("mostek-annotate");
        std::vector<std::thread> writers;
        for (int t = 0; t < writer_threads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < messages_per_thread; ++i) {
                    tarnix::mostek_annotate_counter_sample(0, 32768 + t, i);
                }
            });
        }
        for (auto& writer : writers) writer.join();
        const std::uint64_t expected = start_count + std::uint64_t{writer_threads} * messages_per_thread;
        while (daemon->message_count() < expected) std::this_thread::yield();
        sender_cpu += thread_cpu_seconds("mostek-annotate") - cpu_before;
        total += std::uint64_t{writer_threads} * messages_per_thread;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["sender_cpu_s_per_M_msgs"] = sender_cpu / (static_cast<double>(total) / 1e6);
}
BENCHMARK(BM_AnnotateEightWriters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PlainSendOneSocket(benchmark::State& state) {
    // The bytes of one counter-sample message as the client encodes it.
    std::uint8_t message[32];
    std::size_t length = 0;
    message[length++] = 9;
    length += 4;
    std::uint8_t body[32];
    std::size_t body_length = tarnix::encode_sleb(tarnix::annotate_now(), body);
    body_length += tarnix::encode_sleb(0, body + body_length);
    body_length += tarnix::encode_sleb(32768, body + body_length);
    body_length += tarnix::encode_sleb(12345, body + body_length);
    for (int i = 0; i < 4; ++i) message[1 + i] = static_cast<std::uint8_t>(body_length >> (8 * i));
    std::memcpy(message + length, body, body_length);
    length += body_length;

    std::uint64_t total = 0;
    for (auto _ : state) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        const std::uint64_t count = std::uint64_t{writer_threads} * messages_per_thread;
        std::thread reader([&] {
            std::vector<std::uint8_t> buffer(65536);
            std::uint64_t received = 0;
            while (received < count * length) {
                const ssize_t got = ::recv(pair[1], buffer.data(), buffer.size(), 0);
                if (got <= 0) break;
                received += static_cast<std::uint64_t>(got);
            }
        });
        for (std::uint64_t i = 0; i < count; ++i) {
            if (::send(pair[0], message, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) break;
        }
        reader.join();
        ::close(pair[0]);
        ::close(pair[1]);
        total += count;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_PlainSendOneSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
