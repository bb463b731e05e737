/*
 * Decodes capture frames one at a time into the pass one results, the frame index and the
 * timestamp tracker, choosing a decoder by the kind byte. Perf data takes two steps:
 * scan_perf_data_frame reads the records without changing the state, and apply_perf_frame_scan
 * then applies them in frame order on the caller's thread. With a scan pool the first step can run
 * ahead on other threads, and a frame of another kind first has the pending ones applied. finish
 * has to be called after the last frame, or pending frames are never applied.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "jubrelformat/capture/capture_helpers.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"

namespace corlith::jubrelformat::pass_one {

namespace {
// Mixes line feeds and carriage returns, so a capture whose line ends were converted on the way no
// longer matches and decode_summary rejects it. The length is given explicitly and has to follow
// any change to the text.
constexpr std::string_view summary_canary{"1\n2\r\n3\r4\n\r5", 11};

// The values are the first byte of a frame as stored in the capture, so they cannot be renumbered.
// decode_frame throws on a kind not listed here.
enum frame_kind : std::uint8_t {
    kind_summary = 1,
    kind_block_counter = 5,
    kind_external = 10,
    kind_proc = 11,
    kind_perf_data = 12,
    kind_spe_aux = 14,
    kind_perf_sync_thread = 15,
    kind_metadata = 16,
};

/// "0" exactly is the only false value of a present flag.
bool flag_value(const std::map<std::string, std::string>& attributes, const char* key, bool absent_value) {
    const auto found = attributes.find(key);
    // An empty value or "false" therefore counts as true.
    return found == attributes.end() ? absent_value : found->second != "0";
}
}  // namespace

bool vm_event_consumer_and_state_t::version_at_least(std::uint32_t major, std::uint32_t minor,
                                                     std::uint32_t patch) const {
    const auto version_class = capture_version.version_class();
    // These two classes have no version to compare, so they do not reach any minimum, and
    // decode_summary then reads the summary without clock_monotonic_start.
    if (version_class == capture::capture_version_class_t::unversioned ||
        version_class == capture::capture_version_class_t::large_number) {
        return false;
    }
    return capture_version.compare_version(major, minor, patch) >= 0;
}

// Looks up in two steps, from the id to its attribute key and from the key to the attributes. Null
// if the id is unknown.
const perf_event_attr* vm_event_consumer_and_state_t::find_attribute_for_id(std::uint64_t id) const {
    const auto key = attributes.find_by_key_in_id_map(id);
    return key ? attributes.find_attributes(*key) : nullptr;
}

std::size_t default_pass_one_scan_threads(std::size_t hardware_threads) noexcept {
    // Leaves one hardware thread for the caller and stops at 6: 4 threads give 3, 16 give 6.
    // Testing for <= 1 first also keeps an input of 0 from wrapping round in the subtraction.
    return hardware_threads <= 1 ? 0 : std::min<std::size_t>(hardware_threads - 1, 6);
}

/// Threads reading perf data frames ahead of the caller. Frames leave in the
/// order they came in; the caller reads the oldest frame itself rather than
/// wait for it.
class perf_pass_one_frame_decoder_t::scan_pool_t {
public:
    // One perf data frame on its way through the pool. `payload` is a view, so the frame's bytes
    // have to stay valid until the job has been read. `scan` is written by the one thread that
    // took the job from the queue, and others may look at it once `done` is set.
    struct job_t {
        state::frame_address address;
        std::span<const std::uint8_t> payload;
        perf_frame_scan_t scan;
        bool done = false;
    };

    // Starting no thread at all still works, because take_front reads queued frames itself.
    scan_pool_t(const vm_event_consumer_and_state_t& state, std::size_t threads) : state_(state) {
        for (std::size_t i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // Fewer threads read ahead; the caller reads the rest.
                break;
            }
        }
    }
    scan_pool_t(const scan_pool_t&) = delete;
    scan_pool_t& operator=(const scan_pool_t&) = delete;

    // Clearing the queue drops frames nobody has started on; a scan already running is finished
    // before join returns. The jobs have to live until then, and they do, as pending_ is destroyed
    // after this body.
    ~scan_pool_t() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
            queued_.clear();
        }
        queued_ready_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    // Needs no lock because the worker threads do not touch pending_; submit, take_front and this
    // have to be called from one thread.
    [[nodiscard]] std::size_t pending() const noexcept { return pending_.size(); }

    void submit(const state::frame_address& address, std::span<const std::uint8_t> payload) {
        auto job = std::make_unique<job_t>();
        job->address = address;
        job->payload = payload;
        {
            const std::lock_guard lock(mutex_);
            // The queue borrows the job and pending_ owns it. Moving the unique_ptr leaves the job
            // where it is, so the raw pointer stays valid.
            queued_.push_back(job.get());
            pending_.push_back(std::move(job));
        }
        queued_ready_.notify_one();
    }

    /// The oldest frame, read.
    std::unique_ptr<job_t> take_front() {
        std::unique_lock lock(mutex_);
        job_t* const front = pending_.front().get();
        // With frames A, B and C pending and a worker busy on A, the caller reads B, then C if A
        // is still not done, and waits once the queue is empty.
        while (!front->done) {
            if (!queued_.empty()) {
                // No thread has started on the queue's head yet: the oldest
                // frame or one before it is read here.
                job_t* const job = queued_.front();
                queued_.pop_front();
                // run locks the mutex itself, so holding it here would deadlock, and the workers
                // could not go on during the scan.
                lock.unlock();
                run(*job);
                lock.lock();
                continue;
            }
            // The queue is empty and the front is not done, so a worker has it and will signal
            // done_.
            done_.wait(lock);
        }
        std::unique_ptr<job_t> job = std::move(pending_.front());
        pending_.pop_front();
        return job;
    }

private:
    void run(job_t& job) {
        // Runs without the lock, so several frames can be read at once. The scan keeps its
        // exceptions in job.scan, so none can leave a worker thread and end the process. Position
        // 1 skips the kind byte.
        scan_perf_data_frame(state_, job.payload, 1, job.scan);
        {
            const std::lock_guard lock(mutex_);
            // Set under the lock, so take_front cannot miss the signal between testing `done` and
            // starting to wait.
            job.done = true;
        }
        done_.notify_all();
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_ready_.wait(lock, [this] { return stop_ || !queued_.empty(); });
            // Tested before the queue, so a worker does not begin another frame once the pool is
            // being destroyed.
            if (stop_) {
                return;
            }
            job_t* const job = queued_.front();
            queued_.pop_front();
            lock.unlock();
            run(*job);
            lock.lock();
        }
    }

    // Read by the workers without a lock. This relies on decode_frame applying all pending frames
    // before it decodes one that may change the attributes.
    const vm_event_consumer_and_state_t& state_;
    std::mutex mutex_;
    std::condition_variable queued_ready_;
    std::condition_variable done_;
    // Jobs no thread has started on, oldest first.
    std::deque<job_t*> queued_;
    // All jobs not yet taken, in the order they were submitted, whether queued, being read or
    // done.
    std::deque<std::unique_ptr<job_t>> pending_;
    bool stop_ = false;
    // Declared last, so the mutex, the condition variables and the queues exist before a thread
    // starts to use them.
    std::vector<std::thread> threads_;
};

perf_pass_one_frame_decoder_t::perf_pass_one_frame_decoder_t(pass_one_results& results,
                                                             vm_event_consumer_and_state_t& state,
                                                             pass_one_decode_settings_t settings)
    : results_(results), state_(state), external_(state.frame_index, state.vm_uid), settings_(settings) {
    if (settings_.scan_threads > 0) {
        pool_ = std::make_unique<scan_pool_t>(state_, settings_.scan_threads);
    }
}

// Defined here because destroying pool_ needs the complete scan_pool_t. Frames still pending are
// dropped without being applied.
perf_pass_one_frame_decoder_t::~perf_pass_one_frame_decoder_t() = default;

// Waits for the oldest frame's scan and applies it on the calling thread, so the state changes in
// frame order whichever scan ended first.
void perf_pass_one_frame_decoder_t::apply_front() {
    const std::unique_ptr<scan_pool_t::job_t> job = pool_->take_front();
    try {
        apply_perf_frame_scan(job->address, job->scan);
    } catch (...) {
        // Pass one ends here: the frames after this one are never applied.
        failed_ = true;
        throw;
    }
}

// Applies all pending frames, oldest first. After a failure it does nothing, so that a later call
// does not apply frames behind the failed one. Without a pool there is nothing to do.
void perf_pass_one_frame_decoder_t::finish() {
    while (pool_ != nullptr && !failed_ && pool_->pending() > 0) {
        apply_front();
    }
}

void perf_pass_one_frame_decoder_t::decode_frame(const state::frame_address& address,
                                                 std::span<const std::uint8_t> payload) {
    frame_reader_t reader(payload);
    const std::uint8_t kind = reader.read_u8("frame");
    if (pool_ != nullptr) {
        if (kind == kind_perf_data) {
            // Reading a perf data frame needs only the attributes, which
            // only frames of other kinds change.
            pool_->submit(address, payload);
            // Bounds how far reading runs ahead, with a window of 0 treated as 1. With a window of
            // 4, the fifth frame submitted makes the caller apply the oldest. A failure in an
            // earlier frame can therefore come out of the call for a later one.
            while (pool_->pending() > std::max<std::size_t>(settings_.window, 1)) {
                apply_front();
            }
            return;
        }
        // Every other frame sees the state after the frames before it.
        finish();
    }
    switch (kind) {
        case kind_summary:
            decode_summary(reader);
            return;
        case kind_block_counter:
            decode_block_counter(address, reader);
            return;
        case kind_external:
            // A frame with nothing after its kind byte is ignored. The tracker gets the whole
            // payload and a position, because the offsets it records count from the start of the
            // frame.
            if (!reader.at_end()) {
                (void)external_.track_external_frame(address, payload, reader.position());
            }
            return;
        case kind_proc:
            decode_proc_frame(address, reader);
            return;
        // Reached without a pool; with one, perf data has already returned above.
        case kind_perf_data:
            decode_perf_data(address, reader);
            return;
        case kind_spe_aux:
            decode_spe_aux(address, reader);
            return;
        case kind_perf_sync_thread:
            decode_perf_sync_thread(reader);
            return;
        case kind_metadata:
            decode_metadata(reader);
            return;
        default:
            throw codec_exception_t(codec_error_code_t::invalid_capture_frame_id);
    }
}

// Reads records until the frame ends: type 3 names a core, type 1 carries the clocks and
// attributes, and any other type throws, since its length is unknown and the rest could not be
// read.
void perf_pass_one_frame_decoder_t::decode_summary(frame_reader_t& reader) {
    while (!reader.at_end()) {
        const std::int32_t type = reader.read_i32("summary.record");
        if (type == 3) {
            const std::uint32_t no = reader.read_u32_packed("summary.record.core.no");
            const std::int32_t cpuid = reader.read_i32("summary.record.core.cpuid");
            std::string name = reader.read_string("summary.record.core.name");
            core_name_t& entry = results_.core_names[state_.results_vm_uid][no];
            entry.name = std::move(name);
            // Keeps the low 20 bits, so a stored -1 becomes 0xFFFFF. A later record for the same
            // core replaces the name and the id.
            entry.cpuid = static_cast<std::uint32_t>(cpuid) & 0xFFFFFU;
            continue;
        }
        if (type != 1) {
            throw codec_exception_t(codec_error_code_t::invalid_tagged_union_tag, "summary.record");
        }
        const std::string canary = reader.read_string("summary.record.smessage.canary");
        if (canary != summary_canary) {
            throw codec_exception_t(codec_error_code_t::invalid_summary_canary, canary);
        }
        host_summary_t clocks;
        clocks.wallclock_time = static_cast<std::uint64_t>(reader.read_i64("summary.record.smessage.wallclock_time"));
        clocks.boot_time = static_cast<std::uint64_t>(reader.read_i64("summary.record.smessage.boot_time"));
        clocks.monotonic_time = static_cast<std::uint64_t>(reader.read_i64("summary.record.smessage.monotonic_time"));
        // The field is in the stream from 9.1.0 on. Reading it from an older capture, or skipping
        // it in a newer one, would shift every attribute string after it.
        if (state_.version_at_least(9, 1, 0)) {
            clocks.clock_monotonic_start =
                static_cast<std::uint64_t>(reader.read_i64("summary.record.smessage.clock_monotonic_start"));
            clocks.clock_monotonic_start_present = true;
        }
        std::map<std::string, std::string> attributes;
        while (!reader.at_end()) {
            std::string key = reader.read_string("summary.record.smessage.attribute.key");
            // An empty key ends the attributes and has no value after it, so another record may
            // follow. The end of the frame ends them too.
            if (key.empty()) {
                break;
            }
            std::string value = reader.read_string("summary.record.smessage.attribute.value");
            // emplace keeps the first value if a key comes twice.
            attributes.emplace(std::move(key), std::move(value));
        }
        const bool nosync = attributes.contains("nosync");
        // Absent flags count as system-wide with tracepoint access, but without context switch
        // support.
        const bool is_system_wide = flag_value(attributes, "perf.is_system_wide", true);
        const bool can_access_tracepoints = flag_value(attributes, "perf.can_access_tracepoints", true);
        const bool has_attr_context_switch = flag_value(attributes, "perf.has_attr_context_switch", false);
        std::optional<kernel_version_numbers_t> kernel_version;
        if (const auto uname = attributes.find("uname"); uname != attributes.end()) {
            const auto parsed = capture::parse_uname_kernel_version(uname->second);
            // If the text does not parse, the version stays empty rather than 0.0.0.
            if (parsed.valid) {
                kernel_version = kernel_version_numbers_t{static_cast<std::int32_t>(parsed.major),
                                                          static_cast<std::int32_t>(parsed.minor),
                                                          static_cast<std::int32_t>(parsed.patch)};
            }
        }
        state::timestamp_summary_t tracked;
        tracked.monotonic_base = clocks.monotonic_time;
        if (clocks.clock_monotonic_start_present) {
            tracked.clock_monotonic_start = clocks.clock_monotonic_start;
        }
        tracked.nosync = nosync;
        tracked.realtime = clocks.wallclock_time;
        state_.tracker.set_summary(tracked);
        // False when the first two flags are "0" and the third is "0" or absent. A summary without
        // any of them gives true.
        state_.perf_access = is_system_wide || can_access_tracepoints || has_attr_context_switch;
        state_.kernel_version = kernel_version;
        if (!is_system_wide) {
            results_.not_system_wide.insert(state_.results_vm_uid);
        }
        // Kept from the first summary of the default vm_uid; other machines do not set it.
        if (state_.results_vm_uid == vm_uid_t{} && !results_.host_summary) {
            results_.host_summary = clocks;
        }
        auto& merged = results_.summary_attributes[state_.results_vm_uid];
        for (auto& [key, value] : attributes) {
            // Across summaries the first value of a key wins, while perf_access and kernel_version
            // above take the latest. The values are moved out, so this has to stay after the last
            // use of `attributes`.
            merged.try_emplace(key, std::move(value));
        }
    }
}

// Divides the frame into ranges that can be found by core and time. A range starts at the first
// record, and later at a time record once the time has changed and more than 1000 counter values
// have gone by.
void perf_pass_one_frame_decoder_t::decode_block_counter(const state::frame_address& address,
                                                         frame_reader_t& reader) {
    std::uint32_t current_core = reader.read_u32_packed("block_counter.cpu");
    bool first = true;
    clock_source_t last_kind = clock_source_t::none;
    std::int64_t last_value = 0;
    std::uint32_t range_core = 0;
    std::uint64_t range_offset = 0;
    std::uint64_t values = 0;
    bool changed = false;
    // The latest time seen, passed through the tracker, or an empty tuple while the frame has
    // given no time.
    auto tracked = [&] {
        if (last_kind == clock_source_t::none) {
            return timestamp_tuple_t{};
        }
        return state_.tracker.track_clock_timestamp(last_kind, static_cast<std::uint64_t>(last_value));
    };
    auto start_range = [&](std::uint64_t offset, std::uint32_t core) {
        state_.frame_index.add_frame_range(address, state_.vm_uid, core, offset, tracked());
        range_core = core;
        range_offset = offset;
        changed = false;
    };
    while (!reader.at_end()) {
        // Taken before the key is read, so a range starts at the record itself.
        const std::uint64_t offset = reader.position();
        const std::int32_t key = reader.read_i32("block_counter.record.key");
        const std::int64_t value = reader.read_i64("block_counter.record.value");
        if (key == 0 || key == -1) {
            const clock_source_t source = key == 0 ? clock_source_t::monotonic_delta : clock_source_t::daemon;
            if (!(last_kind == source && last_value == value)) {
                // Stays set until a range starts, so a change seen while the range was still too
                // short counts at a later time record.
                changed = true;
            }
            // After a time of 5 and 1001 values, a time of 6 starts a new range; after 1000 values
            // it does not.
            const bool start = first || (changed && values > 1000);
            // Set before start_range, which stamps the new range with this time through tracked().
            last_kind = source;
            last_value = value;
            if (start) {
                start_range(offset, current_core);
                values = 0;
            }
        } else if (key == 1) {
            if (first) {
                start_range(offset, current_core);
                values = 0;
            }
        } else if (key == 2) {
            current_core = static_cast<std::uint32_t>(value);
            if (first) {
                start_range(offset, current_core);
                values = 0;
            }
        } else {
            if (first) {
                start_range(offset, current_core);
                values = 1;
            } else {
                ++values;
            }
            // Passes the current range's start again with the latest time, for each counter value.
            state_.frame_index.add_frame_range(address, state_.vm_uid, range_core, range_offset, tracked());
        }
        first = false;
    }
}

// Does not throw for bad input: the failure is kept in `scan` behind the records read before it,
// and apply_perf_frame_scan throws it again. This lets it run on a pool thread.
void scan_perf_data_frame(const vm_event_consumer_and_state_t& state, std::span<const std::uint8_t> payload,
                          std::size_t position, perf_frame_scan_t& scan) {
    try {
        frame_reader_t reader(payload, position);
        const std::uint64_t common = state.attributes.common_id_bits();
        while (!reader.at_end()) {
            const std::uint32_t device_no = reader.read_u32_packed("perf_data.record.device_no");
            const std::uint32_t length = reader.read_u32("perf_data.record.length");
            // Checked before the block is used, so a block cannot run past the end of its frame.
            if (length > reader.remaining()) {
                throw codec_exception_t(codec_error_code_t::input_too_short, "perf_data.record");
            }
            if (length == 0) {
                continue;
            }
            const std::size_t block_offset = reader.position();
            // The parser sees the rest of the frame so that a record running
            // past its block is reported as such rather than as cut-off input.
            const auto block = reader.payload().subspan(block_offset);
            std::size_t offset = 0;
            while (offset < length) {
                // Added before it is parsed, so a record that fails partway is still in the list
                // with what it had gathered.
                perf_frame_scan_t::record_t& record = scan.records.emplace_back();
                record.block_offset = block_offset;
                record.device_no = device_no;
                try {
                    // Returns the offset of the next record, and the block ends once that reaches
                    // `length`.
                    offset = scan_perf_ring_buffer_record(common, state, block, offset, device_no, length,
                                                          record.entry);
                } catch (...) {
                    // What the record did before it failed (a thread name,
                    // kernel symbols, a log line, its CPU's last time) still
                    // happens; it is not indexed.
                    record.entry.failed = true;
                    throw;
                }
            }
            reader.skip(length);
        }
    } catch (...) {
        scan.failure = std::current_exception();
    }
}

// Applies the records first and throws the stored failure afterwards, so everything read before
// the bad record takes effect just as if the frame had been read and applied in one go.
void perf_pass_one_frame_decoder_t::apply_perf_frame_scan(const state::frame_address& address,
                                                          const perf_frame_scan_t& scan) {
    for (const perf_frame_scan_t::record_t& record : scan.records) {
        apply_perf_ring_buffer_record(state_, last_timestamps_, address, record.block_offset, record.device_no,
                                      record.entry);
    }
    if (scan.failure) {
        std::rethrow_exception(scan.failure);
    }
}

// The path without a pool, using the same two steps so that both give the same results and the
// same failures.
void perf_pass_one_frame_decoder_t::decode_perf_data(const state::frame_address& address, frame_reader_t& reader) {
    perf_frame_scan_t scan;
    scan_perf_data_frame(state_, reader.payload(), reader.position(), scan);
    apply_perf_frame_scan(address, scan);
}

void perf_pass_one_frame_decoder_t::decode_spe_aux(const state::frame_address& address, frame_reader_t& reader) {
    const std::uint32_t device_no = reader.read_u32_packed("spe_aux.device_no");
    const auto offset = static_cast<std::uint64_t>(reader.read_i64("spe_aux.offset"));
    const std::uint32_t length = reader.read_u32_packed("spe_aux.length");
    // A block longer than its frame is malformed input, reported like any
    // other cut-off field before the frame index sees it.
    if (length > reader.remaining()) {
        throw codec_exception_t(codec_error_code_t::input_too_short, "spe_aux.length");
    }
    // An empty block adds no range.
    if (length != 0) {
        state_.frame_index.add_aux_data_range(state_.results_vm_uid, device_no, address, reader.position(),
                                              reader.remaining(), offset, length);
    }
}

// A frame may end right after the kind byte or after the device number, and then holds no points.
// Past that, a missing field throws.
void perf_pass_one_frame_decoder_t::decode_perf_sync_thread(frame_reader_t& reader) {
    if (reader.at_end()) {
        return;
    }
    (void)reader.read_i32("perf_sync_thread.device_no");
    if (reader.at_end()) {
        return;
    }
    (void)reader.read_i32("perf_sync_thread.pid");
    (void)reader.read_i32("perf_sync_thread.tid");
    const auto freq = static_cast<std::uint64_t>(reader.read_i64("perf_sync_thread.freq"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> points;
    while (!reader.at_end()) {
        const auto raw = static_cast<std::uint64_t>(reader.read_i64("perf_sync_thread.record.clock_monotonic_raw"));
        const auto vcount = static_cast<std::uint64_t>(reader.read_i64("perf_sync_thread.record.vcount"));
        // With a frequency of 0 the points are dropped, but the records are still read, so a
        // cut-off one still fails.
        if (freq != 0) {
            // The pair is the counter first and the clock second, the reverse of the order in the
            // stream.
            points.emplace_back(vcount, raw);
        }
    }
    if (freq != 0 && !points.empty()) {
        state_.tracker.add_spe_sync_points(freq, points);
    }
}

void perf_pass_one_frame_decoder_t::decode_metadata(frame_reader_t& reader) {
    while (!reader.at_end()) {
        // Read into a local first: the order in which call arguments are evaluated is not fixed,
        // and the key has to be read before its string.
        const std::uint32_t key = reader.read_u32_packed("metadata.record.key");
        results_.metadata.emplace(state_.results_vm_uid, key, reader.read_c_string());
    }
}

}  // namespace corlith::jubrelformat::pass_one
