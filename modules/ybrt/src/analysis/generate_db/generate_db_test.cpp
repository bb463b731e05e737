// Database generation of YBRT captures written with the trace library: the
// database and side files, reuse and clean-up, the shared time base, the
// system-call timelines read back from the database, and the refusals that
// end in a removed database directory.

#include "ybrt/analysis/generate_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "analysis/db/read/capture_state.h"
#include "analysis/images/image_metadata_codec.h"
#include "core/executors/simple_thread_executor.h"
#include "core/filesystem_utils.h"
#include "core/logging/recording_log_sink.h"
#include "core/mapped_file.h"
#include "db/db_feature_flags.h"
#include "libybrt/ybrt_record.h"
#include "libybrt/ybrt_trace.h"
#include "modules/ybrt/src/analysis/testing/run_program.h"
#include "modules/ybrt/src/analysis/testing/ybrt_db_support.h"
#include "ybrt/analysis/syscall_timelines.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {
namespace {

namespace fs = std::filesystem;
using analysis::analysis_result_t;
using analysis::capture_directory_t;
using testing::program_output;

// Flag bit the tests give to traces that carry timestamp records. With 0 instead, a lone core
// falls back to cycle counting, and a mix of timed and untimed cores is refused.
constexpr std::uint64_t timed = 1ULL << 6;

ybrt_record_t T(std::uint64_t us) { return make_timestamp_record(us); }
// The arguments are swapped compared with make_instruction_record, which takes the encoding first.
// Most tests care about the address alone and leave the encoding at its default; the system-call
// test passes real encodings.
ybrt_record_t I(std::uint64_t address, std::uint32_t encoding = 0xd503201f) {
    return make_instruction_record(encoding, address);
}
/// An EL0 context of thread `tid` in process `pid`.
ybrt_record_t P(std::uint64_t pid, std::uint64_t tid) { return make_context_record(0x40 | 0x80, pid, tid); }
/// An EL1 context.
ybrt_record_t K() { return make_context_record(0x01, 0); }

// How the trace file stores its records. xz needs no setting in trace() below, as it is what the
// writer produces when neither of the other two modes is configured.
enum class body_t { xz, zlib, plain };

// A file that cannot be opened gives an empty string. A search that expects text then fails as it
// should, but a search that expects text to be absent would pass, so such a check needs separate
// proof that the file is there.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes what it is told into state owned by the factory, not into itself: the monitor is handed
// over in a unique_ptr, and the tests read the percents and labels after generation has returned.
class recording_monitor_t final : public percent_progress_monitor_t {
public:
    struct shared_t {
        // Held by set_label and set_percent while they touch the vectors. The tests read the
        // vectors without it, which is fine only once generate() has returned.
        std::mutex mutex;
        std::vector<std::uint8_t> percents;
        std::vector<std::string> labels;
        /// Raised when the label is set for the n-th time (0: never).
        cancellation_predicate_t* cancel = nullptr;
        // Compared with the number of labels after the new one was added, so it counts from 1. The
        // size is then at least 1, which is why 0 can never match.
        std::size_t cancel_at_label = 0;
    };
    explicit recording_monitor_t(shared_t& shared) : shared_(shared) {}
    void set_label(std::string_view label) override {
        const std::lock_guard lock(shared_.mutex);
        shared_.labels.emplace_back(label);
        // Equality, not "at least": the predicate is raised once, on exactly that label. It
        // happens inside set_label, so the generation is cancelled at a fixed point of its own
        // progress and not by a timer.
        if (shared_.cancel != nullptr && shared_.labels.size() == shared_.cancel_at_label) {
            shared_.cancel->set();
        }
    }
    void set_percent(std::uint8_t percent) override {
        const std::lock_guard lock(shared_.mutex);
        // Values are kept in call order and repeats are not dropped, so that a test can check that
        // progress does not run backwards.
        shared_.percents.push_back(percent);
    }
    // Completion and messages are ignored; the tests look only at labels, percents and monitor
    // names.
    void complete() override {}
    void write_message(std::string_view) override {}

private:
    shared_t& shared_;
};

// Hands out monitors that hold a reference to `shared`, so the factory has to outlive each monitor
// it made.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        names.emplace_back(name);
        return percent_progress_monitor_wrapper_t(std::make_unique<recording_monitor_t>(shared));
    }
    std::vector<std::string> names;
    // One state for all monitors of the factory. Labels are therefore counted across monitors, and
    // a second generate() in the same test appends to what the first one recorded.
    recording_monitor_t::shared_t shared;
};

/// A YBRT capture directory under construction.
class YbrtGeneration : public ::testing::Test {
public:
    // The capture is a subdirectory of the temporary directory, which leaves room beside it for
    // things that must lie outside the capture, such as the target of the database link.
    YbrtGeneration() : dir_(create_temporary_directory("ybrt-gen-%%%%%%%%")), root_(dir_.path() / "capture") {
        fs::create_directories(root_);
    }

    /// Writes a trace file of `records` (after the header) with `flags`.
    fs::path trace(const std::string& name, std::uint64_t flags, const std::vector<ybrt_record_t>& records,
                   body_t body = body_t::zlib) {
        // The checks here are EXPECT and not ASSERT because the function returns a value, and
        // ASSERT can only be used in a function returning void.
        const fs::path path = root_ / name;
        libybrt::ybrt_trace_handle_t writer;
        libybrt::make_trace_handle(writer, 0);
        // The mode is configured before open_write, since opening starts the file in the chosen
        // format. For xz both branches are skipped.
        if (body == body_t::zlib) {
            EXPECT_EQ(libybrt::configure(writer, libybrt::YBRT_CFG_ZLIB_MODE, 1), libybrt::YBRT_OK);
        } else if (body == body_t::plain) {
            EXPECT_EQ(libybrt::configure(writer, libybrt::YBRT_CFG_RAW_MODE, 1), libybrt::YBRT_OK);
        }
        EXPECT_EQ(libybrt::open_write(writer, path.c_str(), flags), libybrt::YBRT_OK);
        // An empty list gives a trace with a header and no records, without calling write on a
        // null or empty buffer.
        if (!records.empty()) {
            EXPECT_EQ(libybrt::write(writer, records.data(), records.size()), libybrt::YBRT_OK);
        }
        // Closing has to come before the path is used: generate() reads the file from disk, and
        // the cutting helpers below measure its size, so buffered or unfinished compressed data
        // must be written out first.
        EXPECT_EQ(libybrt::close(writer), libybrt::YBRT_OK);
        return path;
    }

    // Replaces a file of the same name, so a test can change an input between two runs. Binary
    // mode keeps the newlines as given.
    fs::path file(const std::string& name, const std::string& text) {
        const fs::path path = root_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    /// ybrt-trace.xml with cluster 0 holding cores 0 (relativeid 1) and 1
    /// (no relativeid), cluster 1 core 3; `cores` maps a core to its files.
    void description(const std::map<std::uint32_t, std::vector<std::string>>& cores, const std::string& rest = "") {
        // The text is joined without escaping, so file names, attributes and `rest` must already
        // be valid XML. `rest` lands after the clusters, directly below the root element.
        std::string text = "<ybrt-trace name=\"capture-name\" created-on=\"1700000000\"><clusters>"
                           "<cluster id=\"0\" name=\"little\">";
        const auto core = [&](std::uint32_t id, const std::string& attributes) {
            text += "<core id=\"" + std::to_string(id) + "\" name=\"c" + std::to_string(id) + "\" cpuid=\"65\"" +
                    attributes + ">";
            // A core missing from `cores` is still described but gets no data-files element. With
            // an empty map the result is a description of three cores and no trace at all.
            if (const auto found = cores.find(id); found != cores.end()) {
                text += "<data-files>";
                for (const auto& f : found->second) {
                    text += "<data-file>" + f + "</data-file>";
                }
                text += "</data-files>";
            }
            text += "</core>";
        };
        // The cores are written in the fixed order 0, 1, 3, whatever the map holds. The gap at 2
        // lets tests tell a core's number from its position.
        core(0, " relativeid=\"1\"");
        core(1, "");
        text += "</cluster><cluster id=\"1\" name=\"big\">";
        core(3, " relativeid=\"0\"");
        text += "</cluster></clusters>" + rest + "</ybrt-trace>";
        file("ybrt-trace.xml", text);
    }

    // Runs one generation over the capture as it now stands on disk and returns the pair of result
    // and status. Calling it again without `clean` may reuse the database of the earlier call.
    analysis::db_generation_outcome_t generate(bool clean = false, cancellation_predicate_t* cancel = nullptr) {
        analysis::analysis_options_t options;
        options.clean = clean;
        // Stands in when the caller gives no predicate. Nothing sets it, so such a run is not
        // cancelled.
        cancellation_predicate_t own;
        return generate_ybrt_db(capture_directory_t(root_), options, cancel != nullptr ? *cancel : own, executor_);
    }

    [[nodiscard]] fs::path db() const { return root_ / "db"; }

    // Opens the two database files with all five feature flags on. It needs a finished generation,
    // so callers check the status first.
    [[nodiscard]] testing::read_root_t open_db() const {
        return testing::read_root_t::open(corlith::db::dbgen_feature_flags_t(true, true, true, true, true),
                                          db() / "index.db", db() / "data.db");
    }

    // The order of these members matters. root_ is built from dir_, and executor_ takes factory_,
    // so each must be declared after the one it needs; destruction then runs in reverse and ends
    // the executor before the factory.
    temporary_directory_t dir_;
    fs::path root_;
    recording_factory_t factory_;
    simple_thread_executor_t executor_{factory_, 2};
};

// The files that a complete generation leaves in the database directory beside index.db and
// data.db.
const std::vector<std::string> side_files = {"virtual-machines.xml", "applications.xml",   "counters.xml",
                                             "devices.xml",          "executable_paths.xml", "kernel-symbols.xml",
                                             "state.xml",            "warnings.xml"};

/// The elements named `name` anywhere below the document's root, as maps of
/// their attributes.
std::vector<std::map<std::string, std::string>> elements(const fs::path& path, const std::string& name) {
    // Walks the tree with an explicit stack and not by recursion. A file that fails to load is
    // reported as a failure with its path, and a document without a root gives an empty result.
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path;
    std::vector<std::map<std::string, std::string>> out;
    std::vector<const tinyxml2::XMLElement*> todo;
    if (document.RootElement() != nullptr) {
        todo.push_back(document.RootElement());
    }
    while (!todo.empty()) {
        const tinyxml2::XMLElement* element = todo.back();
        todo.pop_back();
        if (name == element->Name()) {
            std::map<std::string, std::string> attributes;
            for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
                attributes[a->Name()] = a->Value();
            }
            // The text goes under "#text", a key that cannot clash with an attribute because XML
            // names may not start with '#'. Elements without leading text do not get the key.
            if (element->GetText() != nullptr) {
                attributes["#text"] = element->GetText();
            }
            out.push_back(std::move(attributes));
        }
        std::vector<const tinyxml2::XMLElement*> children;
        for (const tinyxml2::XMLElement* c = element->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
            children.push_back(c);
        }
        // Children are pushed in reverse so that the first child is on top of the stack and is
        // visited next. This keeps the result in document order, on which index checks such as
        // counters[0] and counters[1] rely.
        todo.insert(todo.end(), children.rbegin(), children.rend());
    }
    return out;
}

/// A timeline record read back: the tag, then the fields as numbers and
/// texts in order.
struct timeline_entry_t {
    std::int64_t timestamp = 0;
    std::uint64_t tag = 0;
    std::vector<std::int64_t> numbers;
    std::vector<std::string> texts;
};

/// Decodes the records of stream `key` of timeline view instance `uid`.
std::vector<timeline_entry_t> timeline_records(const testing::read_root_t& db, std::uint64_t uid, std::uint64_t key) {
    std::vector<timeline_entry_t> out;
    // The path to a stream is the top directory with key 6, then the virtual machine 0, the view
    // instance `uid` and the stream `key`. In the tests stream 0 of a view holds its definitions
    // and stream 1 its jobs.
    const auto top = db.find_top_directory(testing::test_root_key_t{6});
    // A missing top directory gives an empty list without a failure, unlike a missing stream
    // further down. Callers therefore have to check the size before they index.
    if (!top) {
        return out;
    }
    const auto vm = db.find_directory(*top, 0);
    // Each step passes on nullopt when the step before found nothing, so one check on `stream`
    // covers a missing virtual machine, view or stream.
    const auto view = vm ? db.find_directory(*vm, uid) : std::nullopt;
    const auto stream = view ? db.find_stream(*view, key) : std::nullopt;
    if (!stream) {
        ADD_FAILURE() << "no timeline stream " << uid << "/" << key;
        return out;
    }
    for (const auto& [timestamp, sequence, bytes] : testing::stream_records(db, *stream)) {
        // A cursor over the record's bytes. `number` and `text` both hold it by reference and move
        // it forward, so the order of their calls is the order of the fields in the record.
        std::span<const std::uint8_t> rest(bytes);
        timeline_entry_t entry;
        entry.timestamp = timestamp;
        // Integers have a variable length; the decoder reports how many bytes it used and the
        // cursor moves on by that many.
        const auto number = [&rest] {
            const auto v = unpack_int<std::int64_t>(rest);
            rest = rest.subspan(v.length);
            return v.value;
        };
        // A text is its length as a packed integer followed by that many bytes, with no
        // terminator.
        const auto text = [&] {
            const auto n = static_cast<std::size_t>(number());
            std::string t(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
            rest = rest.subspan(n);
            return t;
        };
        entry.tag = static_cast<std::uint64_t>(number());
        if (entry.tag == 0) {  // view: id, scope, name
            // The calls must stay inside a braced list, which C++ evaluates from left to right. As
            // ordinary function arguments their order would be open and the fields could be
            // swapped.
            entry.numbers = {number(), number()};
            entry.texts = {text()};
        } else if (entry.tag == 1) {  // track: parent, uid, name
            entry.numbers = {number(), number()};
            entry.texts = {text()};
        } else if (entry.tag == 2) {  // job: track, uid, duration, colour, primary, dependencies, name, detail
            // The resulting indices are used throughout the tests: numbers[0] is the track,
            // numbers[1] the job's id, then duration, colour, primary and dependencies. The name
            // is texts[0] and the detail texts[1].
            entry.numbers = {number(), number(), number(), number(), number(), number()};
            entry.texts = {text(), text()};
        }
        // Catches a record longer than the layout above. An unknown tag with further fields also
        // ends here, since none of the branches reads them.
        EXPECT_TRUE(rest.empty());
        out.push_back(std::move(entry));
    }
    return out;
}

// ---------------------------------------------------------------------------

TEST_F(YbrtGeneration, TwoCoresWithSyscallsMappingsAndSideFiles) {
    // Symbols of a relative image mapped at 0x10000 of pid 4242, and of the
    // kernel at EL1.
    file("app.sym",
         "0000000000000100 T _Z4mainv\n0000000000000140 t helper\n0000000000000200 W weak_one\n"
         "0000000000000400 T past_the_end\n");
    // Five lines, of which three count: the data symbol (D) and the malformed line are dropped,
    // while the module suffix of the last line does not stop it from being read.
    file("kallsyms", "ffff800008000000 T _stext\nffff800008000100 t local_fn\nffff800008000200 D some_data\n"
                     "not a line\nffff800008000300 W weak_fn [mod]\n");
    // The relative mapping covers 0x10000 to 0x102ff, so address 0x10140 is offset 0x140, the
    // start of helper. The symbol at offset 0x400 lies beyond the size 0x300. The kernel symbols
    // carry full addresses and need no such shift.
    file("maps.yaml",
         "version: 1\ncontexts:\n- pid: 4242\n  mappings:\n  - relative: {start: 0x10000, size: 0x300, symbols: app.sym}\n"
         "- exception-level: 1\n  mappings:\n"
         "  - absolute: {start: 0xffff800008000000, size: 0x1000, symbols: kallsyms}\n");
    file("pidmap.txt",
         "    PID     TID COMMAND        \n   4242    4242 app            \n   4242    4243 worker         \n");
    // Core 0: thread 4243 reads (movz x8, #63; svc; event), then runs in the
    // app's helper. Core 1: thread 4242 in main, then EL1 in the kernel.
    trace("core0.ybrt", timed,
          {T(100), P(4242, 4243), I(0x10100, 0xD28007E8), I(0x10104, 0xD4000001), make_event_record(0x10),
           I(0x10140), I(0x10144), T(110), I(0x10148)},
          body_t::xz);
    // Core 1 starts 150 us after core 0 and leaves user space at 260 us. Its EL1 addresses fall
    // into local_fn, which starts at offset 0x100 of the kernel mapping.
    trace("core1.ybrt", timed,
          {T(250), P(4242, 4242), I(0x10100), I(0x10104), I(0x10108), T(260), K(), I(0xffff800008000104),
           I(0xffff800008000108), T(270)});
    // The maps are inputs only because the description names them here; system calls are likewise
    // collected only on request.
    description({{0, {"core0.ybrt"}}, {1, {"core1.ybrt"}}},
                "<pid-tid-mapping-file>pidmap.txt</pid-tid-mapping-file>"
                "<memory-mapping-file>maps.yaml</memory-mapping-file>"
                "<collect-linux-syscalls>true</collect-linux-syscalls><sampling-period>1</sampling-period>");

    const auto [result, status] = generate();
    ASSERT_EQ(status, analysis_result_t::success);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->regenerate_reports);
    for (const auto& name : side_files) {
        EXPECT_TRUE(fs::is_regular_file(db() / name)) << name;
    }

    // Kernel symbols: the text symbols of the kallsyms file only.
    std::vector<std::string> kernel;
    // Accepts the symbol's name either as an attribute or as element text. Only the number of
    // symbols is checked, not their spelling.
    for (const auto& symbol : elements(db() / "kernel-symbols.xml", "symbol")) {
        kernel.push_back(symbol.count("name") != 0 ? symbol.at("name") : symbol.count("#text") ? symbol.at("#text") : "");
    }
    EXPECT_EQ(kernel.size(), 3U) << read_text(db() / "kernel-symbols.xml");

    // Counters: keys 1 and 2 for the two cores.
    const auto counters = elements(db() / "counters.xml", "vm");
    // One element for each of the two counters searched for below, in document order.
    ASSERT_EQ(counters.size(), 2U) << read_text(db() / "counters.xml");
    EXPECT_EQ(counters[0].at("key"), "1");
    EXPECT_EQ(counters[1].at("key"), "2");
    EXPECT_EQ(counters[0].at("max_device_no"), "1");
    const std::string counters_text = read_text(db() / "counters.xml");
    EXPECT_NE(counters_text.find("Context Switches"), std::string::npos);
    EXPECT_NE(counters_text.find("Instructions"), std::string::npos);

    // Applications: the process and its two threads named from the map.
    const std::string applications = read_text(db() / "applications.xml");
    EXPECT_NE(applications.find("worker"), std::string::npos) << applications;
    // The quotes are part of the search, since a bare app would also match inside longer words
    // such as "applications".
    EXPECT_NE(applications.find("\"app\""), std::string::npos) << applications;

    // State: nanoseconds, the trace from 100 us to 270 us.
    const auto state = analysis::read_capture_state_xml(db());
    // Must come before the search for "cycles": an absent state file would read as empty text and
    // let that search pass.
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(read_text(db() / "state.xml").find("cycles"), std::string::npos);

    const auto read = open_db();
    // Every instruction record is counted once, the last windows included.
    std::int64_t instructions = 0;
    for (const auto& r : testing::test_db::value_records(read, 2)) {
        instructions += r.value;
    }
    // Five instruction records from each core: 5 + 5 = 10. The event, context and timestamp
    // records do not count.
    EXPECT_EQ(instructions, 10);

    // The system call: one "read" job on the core track and on the thread
    // track, at the call's time on the shared time axis (core 0 starts it).
    const auto definitions_core = timeline_records(read, 1, 0);
    // At least three, as only the view and the first two tracks are looked at.
    ASSERT_GE(definitions_core.size(), 3U);
    EXPECT_EQ(definitions_core[0].texts, std::vector<std::string>{"Linux Syscalls (per core)"});
    EXPECT_EQ(definitions_core[1].texts, std::vector<std::string>{"Cluster 0 - #1"});
    // Core 1 has no relativeid in the description. The track name then shows 4294967295, the
    // largest 32-bit value, and not the core's number.
    EXPECT_EQ(definitions_core[2].texts, std::vector<std::string>{"Cluster 0 - #4294967295"});
    const auto jobs_core = timeline_records(read, 1, 1);
    ASSERT_EQ(jobs_core.size(), 1U);
    EXPECT_EQ(jobs_core[0].tag, 2U);
    // Track 0 (the core), job 0, duration 1, then the colour, 0xFFFFFFFF as primary and no
    // dependencies.
    EXPECT_EQ(jobs_core[0].numbers, (std::vector<std::int64_t>{0, 0, 1, 0xFF648A10, 0xFFFFFFFF, 0}));
    EXPECT_EQ(jobs_core[0].texts, (std::vector<std::string>{"read", ""}));
    const auto jobs_thread = timeline_records(read, 2, 1);
    ASSERT_EQ(jobs_thread.size(), 1U);
    // The same call, now on a track whose id is the calling thread. Thread 4242 made no call.
    EXPECT_EQ(jobs_thread[0].numbers[0], 4243);
    EXPECT_EQ(jobs_thread[0].timestamp, jobs_core[0].timestamp);
    const auto definitions_thread = timeline_records(read, 2, 0);
    // Exactly the view, the process track and one thread track. Thread 4242 gets no track of its
    // own; its entry in the map only supplies the process name "app".
    ASSERT_EQ(definitions_thread.size(), 3U);
    EXPECT_EQ(definitions_thread[1].texts, std::vector<std::string>{"app #4242"});
    // The first number of a track is its parent and the second its own id, so this ties the thread
    // track to the process track.
    EXPECT_EQ(definitions_thread[2].numbers[0], definitions_thread[1].numbers[1]) << "the thread's parent";
    EXPECT_EQ(definitions_thread[2].texts, std::vector<std::string>{"worker #4243"});

    // Image metadata: the relative image's functions up to its extent.
    const fs::path image = db() / "image-metadata" / "app.sym";
    // The directory is named after the symbols file of the mapping.
    ASSERT_TRUE(fs::is_directory(image));
    for (const char* name : {"functions.bin", "opcodes.bin", "inlines.xml", "sources.xml"}) {
        EXPECT_TRUE(fs::is_regular_file(image / name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(db() / "image-metadata" / "kallsyms"));
}

TEST_F(YbrtGeneration, SecondRunReusesWithoutReadingTracesAndCleanRegenerates) {
    trace("core0.ybrt", timed, {T(1), P(1, 2), I(0x100), T(2)});
    description({{0, {"core0.ybrt"}}});
    ASSERT_EQ(generate().second, analysis_result_t::success);

    // Installed after the first run, so the messages examined below come from the second one.
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    // Taken before the second run. An unchanged time shows that the index file was not written
    // again, which the log message alone would not prove.
    const auto index_time = fs::last_write_time(db() / "index.db");
    // The trace file goes away and a file that is no trace takes its name (the
    // description wants it to exist): only a run that reads no trace file
    // can succeed.
    fs::rename(root_ / "core0.ybrt", root_ / "moved.ybrt");
    std::ofstream(root_ / "core0.ybrt") << "not a trace";
    const auto [reused, status] = generate();
    ASSERT_EQ(status, analysis_result_t::success);
    ASSERT_NE(reused, nullptr);
    EXPECT_FALSE(reused->regenerate_reports);
    const auto infos = sink.texts(logging::log_level_t::info);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Database already generated - Skipping"), infos.end());
    EXPECT_EQ(fs::last_write_time(db() / "index.db"), index_time);

    // The rename replaces the dummy file, so the real trace is back in place. The clean run reads
    // it again and would fail on the dummy.
    fs::rename(root_ / "moved.ybrt", root_ / "core0.ybrt");
    const auto [again, clean_status] = generate(true);
    ASSERT_EQ(clean_status, analysis_result_t::success);
    EXPECT_TRUE(again->regenerate_reports);
}

TEST_F(YbrtGeneration, DatabaseWithoutStateIsRegenerated) {
    trace("core0.ybrt", timed, {T(1), P(1, 2), I(0x100), T(2)});
    description({{0, {"core0.ybrt"}}});
    ASSERT_EQ(generate().second, analysis_result_t::success);
    // index.db and data.db stay where they are. Removing the state file alone is enough to make
    // the database count as unfinished, even though `clean` is not set.
    fs::remove(db() / "state.xml");
    const auto [result, status] = generate();
    ASSERT_EQ(status, analysis_result_t::success);
    EXPECT_TRUE(result->regenerate_reports);
    EXPECT_TRUE(fs::is_regular_file(db() / "state.xml"));
}

TEST_F(YbrtGeneration, DatabaseLinkIsRemovedAsALink) {
    trace("core0.ybrt", timed, {T(1), P(1, 2), I(0x100), T(2)});
    description({{0, {"core0.ybrt"}}});
    // Outside the capture directory, so that any damage to it could only come from following the
    // link.
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.txt") << "kept";
    fs::create_directory_symlink(elsewhere, db());
    ASSERT_EQ(generate().second, analysis_result_t::success);
    // The link itself must be replaced by a real directory. If the clean-up or the writing went
    // through it, keep.txt would be gone or state.xml would appear in the target.
    EXPECT_FALSE(fs::is_symlink(db()));
    EXPECT_TRUE(fs::is_regular_file(db() / "state.xml"));
    EXPECT_EQ(read_text(elsewhere / "keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(elsewhere / "state.xml"));
}

TEST_F(YbrtGeneration, CoresShareOneTimeBase) {
    trace("core0.ybrt", timed, {T(100), P(1, 11), I(0x100), T(101)});
    trace("core1.ybrt", timed, {T(250), P(2, 21), I(0x200), T(251)});
    description({{0, {"core0.ybrt"}}, {1, {"core1.ybrt"}}});
    ASSERT_EQ(generate().second, analysis_result_t::success);
    const auto switches = testing::scheduler_records(open_db());
    std::vector<std::pair<std::int64_t, std::uint32_t>> scheduled;
    for (const auto& s : switches) {
        // Keeps the records with reason 0, of which each core contributes one here; other reasons
        // would add further entries for the same threads.
        if (s.reason == 0) {
            scheduled.emplace_back(s.timestamp, s.cpu);
        }
    }
    ASSERT_EQ(scheduled.size(), 2U);
    EXPECT_EQ(scheduled[0], std::make_pair(std::int64_t{0}, 0U));
    // Time zero is the earliest start over both cores, 100 us. Core 1 begins at 250 us, so its
    // entry is at (250 - 100) * 1000 = 150000 ns. A base for each core would put both at 0.
    EXPECT_EQ(scheduled[1], std::make_pair(std::int64_t{150000}, 1U));
    // The virtual machine spans the trace: from 100 us to 251 us.
    const auto vm = elements(db() / "virtual-machines.xml", "vm");
    ASSERT_EQ(vm.size(), 1U);
    const std::string text = read_text(db() / "virtual-machines.xml");
    // Here the times are absolute and not relative to the start of the trace: 100 us and 251 us
    // become 100000 and 251000 ns.
    EXPECT_NE(text.find("100000"), std::string::npos) << text;
    EXPECT_NE(text.find("251000"), std::string::npos) << text;
}

TEST_F(YbrtGeneration, CoresGoInAscendingOrder) {
    // Core 3 is listed first; both start at the same time, so only the order
    // in which they were written tells them apart.
    trace("core3.ybrt", timed, {T(100), P(3, 33), I(0x300), T(101)});
    trace("core1.ybrt", timed, {T(100), P(1, 11), I(0x100), T(101)});
    description({{3, {"core3.ybrt"}}, {1, {"core1.ybrt"}}});
    ASSERT_EQ(generate().second, analysis_result_t::success);
    std::vector<std::uint32_t> cpus;
    for (const auto& s : testing::scheduler_records(open_db())) {
        if (s.reason == 0) {
            cpus.push_back(s.cpu);
        }
    }
    // The values are the core numbers of the description: the second core is 3, not its position
    // in the list.
    EXPECT_EQ(cpus, (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(YbrtGeneration, OneCoreWithoutTimestampsCountsCycles) {
    // Neither the flag nor any timestamp record. With a single core this is accepted, as there is
    // no other core to line up with.
    trace("core0.ybrt", 0, {P(1, 2), I(0x100), I(0x104)});
    description({{0, {"core0.ybrt"}}});
    ASSERT_EQ(generate().second, analysis_result_t::success);
    EXPECT_NE(read_text(db() / "state.xml").find("cycles"), std::string::npos) << read_text(db() / "state.xml");
    const auto warnings = elements(db() / "warnings.xml", "warning");
    // Exactly one warning, so the fallback is reported once and nothing else in this capture
    // causes one.
    ASSERT_EQ(warnings.size(), 1U) << read_text(db() / "warnings.xml");
    const std::string text = read_text(db() / "warnings.xml");
    EXPECT_NE(text.find("Accuracy Warning"), std::string::npos);
    EXPECT_NE(text.find("This trace does not contain any usable timing data. Cycle counting will be used instead. "
                        "Timeline accuracy may be affected."),
              std::string::npos);
    EXPECT_NE(text.find("ybrt"), std::string::npos);
}

TEST_F(YbrtGeneration, RefusedCapturesWriteNothing) {
    trace("timed.ybrt", timed, {T(1), I(0x100), T(2)});
    trace("untimed.ybrt", 0, {I(0x100)});
    description({{0, {"timed.ybrt"}}, {1, {"untimed.ybrt"}}});
    // One timed and one untimed core have no common time axis. The refusal has its own status and
    // comes before the database directory is made.
    EXPECT_EQ(generate().second, analysis_result_t::time_stamps_missing_for_multi_core_files);
    EXPECT_FALSE(fs::exists(db()));

    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    // Overwrites the description. The two trace files are still on disk, but no core names them
    // any more.
    description({});
    EXPECT_EQ(generate().second, analysis_result_t::failed_to_create_db_directory);
    EXPECT_FALSE(fs::exists(db()));
    // The whole list is compared, so this message is the only error. Failures during generation
    // log two more lines, which are absent here because there was nothing to clean up.
    EXPECT_EQ(sink.texts(logging::log_level_t::error), std::vector<std::string>{"No data files in ybrt-trace.xml"});
}

/// Failures inside the generation: logged, the database directory removed.
struct failure_case_t {
    std::string name;
    // Prepares the capture that is to fail, using the fixture's public helpers.
    std::function<void(YbrtGeneration&)> make;
    // May contain the placeholders ROOT and KALLSYMS, because the cases are built before any
    // temporary directory exists. The test fills them in.
    std::string message;
};

// The fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class YbrtGenerationFailure : public YbrtGeneration, public ::testing::WithParamInterface<failure_case_t> {};

TEST_P(YbrtGenerationFailure, LogsCleansUpAndFails) {
    // Runs before the log sink is installed, so anything logged while the capture is being built
    // is not counted among the errors.
    GetParam().make(*this);
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const auto [result, status] = generate();
    EXPECT_EQ(status, analysis_result_t::failed_to_create_db_directory);
    EXPECT_EQ(result, nullptr);
    EXPECT_FALSE(fs::exists(db()));
    const auto errors = sink.texts(logging::log_level_t::error);
    // The last two errors are the ones that count; earlier ones are allowed. The check also keeps
    // the index `size() - 2` from wrapping around.
    ASSERT_GE(errors.size(), 2U);
    EXPECT_EQ(errors[errors.size() - 2], "Error while generating database - cleaning up now.");
    std::string message = GetParam().message;
    if (const auto at = message.find("KALLSYMS"); at != std::string::npos) {
        // 8 is the length of the placeholder. The path is the one that kernel_maps() names and
        // that the failing case leaves uncreated.
        message.replace(at, 8, (root_ / "missing-kallsyms").string());
    }
    // A message can name the root more than once, so all occurrences are replaced. The search goes
    // on from the start of the inserted path, so the loop ends only if that path does not itself
    // contain ROOT.
    for (auto at = message.find("ROOT"); at != std::string::npos; at = message.find("ROOT", at)) {
        message.replace(at, 4, root_.string());
    }
    EXPECT_EQ(errors.back(), "Database generation error was: " + message);
}

/// A trace of `records` whose file is cut to `size` bytes.
void cut_trace(YbrtGeneration& t, const std::vector<ybrt_record_t>& records, body_t body, std::uintmax_t size) {
    const fs::path path = t.trace("core0.ybrt", timed, records, body);
    // Makes sure that the resize really shortens the file; growing it would append zeros and test
    // something else. `size` is counted from the start, which suits plain bodies: 32 bytes of
    // header and 32 for each record.
    ASSERT_GT(fs::file_size(path), size);
    fs::resize_file(path, size);
    t.description({{0, {"core0.ybrt"}}});
}

/// A compressed trace whose file loses its last `bytes` bytes.
void cut_compressed_trace(YbrtGeneration& t, body_t body, std::uintmax_t bytes) {
    std::vector<ybrt_record_t> records;
    records.push_back(T(1));
    // Addresses 0x100 to 0x1fc in steps of four, which with the two timestamps makes 66 records.
    for (std::uint64_t i = 0; i < 64; ++i) {
        records.push_back(I(0x100 + (4 * i)));
    }
    records.push_back(T(2));
    const fs::path path = t.trace("core0.ybrt", timed, records, body);
    // Counted from the end, because the compressed size is not known beforehand. The start of the
    // stream stays valid, so the decoder begins normally and only runs out of input at the end.
    fs::resize_file(path, fs::file_size(path) - bytes);
    t.description({{0, {"core0.ybrt"}}});
}

// Maps 0x100 bytes at EL1 from `start`, which goes into the YAML as text. The symbols file is not
// created here: the failure case relies on its absence, while the kernel address test writes it
// itself.
void kernel_maps(YbrtGeneration& t, const std::string& start) {
    t.file("maps.yaml", "version: 1\ncontexts:\n- exception-level: 1\n  mappings:\n"
                        "  - absolute: {start: " + start + ", size: 0x100, symbols: missing-kallsyms}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YbrtGenerationFailure,
    ::testing::Values(
        failure_case_t{"TooManyRecordsBetweenTimestamps",
                       [](YbrtGeneration& t) {
                           // Two of these records become timestamps, which leaves 1048576
                           // instructions between them. The plain body makes a file of about 32
                           // MiB but spares compressing it.
                           std::vector<ybrt_record_t> records(1048576 + 2, I(0x100));
                           // The ends are overwritten, not added, so the trace still starts with a
                           // timestamp and the run of instructions is closed by one.
                           records.front() = T(1);
                           records.back() = T(2);
                           t.trace("core0.ybrt", timed, records, body_t::plain);
                           t.description({{0, {"core0.ybrt"}}});
                       },
                       "YBRT data buffer could not be processed"},
        failure_case_t{"KernelSymbolsFileMissing",
                       [](YbrtGeneration& t) {
                           // Two timestamps are the smallest trace used for the cases that fail
                           // elsewhere: nothing in it can cause the error, so the message must
                           // come from the side input.
                           t.trace("core0.ybrt", timed, {T(1), T(2)});
                           // The lowest start that counts as kernel space, so the symbols are read
                           // as kallsyms and the error names such a file.
                           kernel_maps(t, "0xFFF0000000000000");
                           t.description({{0, {"core0.ybrt"}}}, "<memory-mapping-file>maps.yaml</memory-mapping-file>");
                       },
                       "Failed to open kallsyms file: \"KALLSYMS\""},
        failure_case_t{"DuplicateThreadInPidMap",
                       [](YbrtGeneration& t) {
                           t.trace("core0.ybrt", timed, {T(1), T(2)});
                           // Thread 7 appears under process 1 and again under process 2. Thread
                           // ids have to be unique over the whole map, not just within a process.
                           t.file("pidmap.txt", "1 7 a\n2 7 b\n");
                           t.description({{0, {"core0.ybrt"}}}, "<pid-tid-mapping-file>pidmap.txt</pid-tid-mapping-file>");
                       },
                       "Duplicate TID in pidmap."},
        failure_case_t{"SymbolBelowAbsoluteStart",
                       [](YbrtGeneration& t) {
                           t.trace("core0.ybrt", timed, {T(1), T(2)});
                           // The first symbol lies 0x10 below the mapping's start of 0x400000, the
                           // second 0x40 above it. One symbol below the start is enough to fail,
                           // and the message is the condition that did not hold.
                           t.file("low.sym", "00000000003ffff0 T early\n0000000000400040 T later\n");
                           t.file("maps.yaml", "version: 1\ncontexts:\n- pid: 1\n  mappings:\n"
                                               "  - absolute: {start: 0x400000, size: 0x100, symbols: low.sym}\n");
                           t.description({{0, {"core0.ybrt"}}}, "<memory-mapping-file>maps.yaml</memory-mapping-file>");
                       },
                       "address >= spec.start"},
        failure_case_t{"FirstRecordNotATimestamp",
                       [](YbrtGeneration& t) {
                           // The trace is flagged as timed but begins with an instruction, which
                           // has no time to be placed at.
                           t.trace("core0.ybrt", timed, {I(0x100), T(2)});
                           t.description({{0, {"core0.ybrt"}}});
                       },
                       "First YBRT record was not a timestamp"},
        // Header, three whole records and five bytes of the fourth: the read
        // that gives the three reports the cut record.
        failure_case_t{"TruncatedRecord",
                       [](YbrtGeneration& t) {
                           // The whole file would be 32 + 4 * 32 = 160 bytes and is cut to 133.
                           cut_trace(t, {T(1), I(0x100), T(2), I(0x104)}, body_t::plain, 32 + 96 + 5);
                       },
                       "Error [7] while reading ybrt file \"ROOT/core0.ybrt\": read(): Incomplete record near end "
                       "of trace file, trace corrupt/truncated? File: \"ROOT/core0.ybrt\""},
        failure_case_t{"OddLengthFile",
                       [](YbrtGeneration& t) { cut_trace(t, {T(1), I(0x100), T(2)}, body_t::plain, 32 + 64 + 1); },
                       "Error [7] while reading ybrt file \"ROOT/core0.ybrt\": read(): Incomplete record near end "
                       "of trace file, trace corrupt/truncated? File: \"ROOT/core0.ybrt\""},
        failure_case_t{"TruncatedZlibStream",
                       [](YbrtGeneration& t) { cut_compressed_trace(t, body_t::zlib, 3); },
                       "Error [10] while reading ybrt file \"ROOT/core0.ybrt\": read_zlib(): Zlib decompression "
                       "decoding error, code: -5"},
        failure_case_t{"TruncatedXzStream",
                       [](YbrtGeneration& t) { cut_compressed_trace(t, body_t::xz, 3); },
                       "Error [9] while reading ybrt file \"ROOT/core0.ybrt\": read_lzma(): LZMA decompression "
                       "decoding error, code: 10"}),
    [](const ::testing::TestParamInfo<failure_case_t>& info) { return info.param.name; });

TEST_F(YbrtGeneration, KernelMappingStartsAtTheKernelsLowestAddress) {
    // Just below: not the kernel's, so its symbols are image metadata only.
    trace("core0.ybrt", timed, {T(1), T(2)});
    file("missing-kallsyms", "ffefffffffffffff T below\n");
    // One below 0xFFF0000000000000. The mapping reaches across that limit, but its start decides.
    kernel_maps(*this, "0xFFEFFFFFFFFFFFFF");
    description({{0, {"core0.ybrt"}}}, "<memory-mapping-file>maps.yaml</memory-mapping-file>");
    ASSERT_EQ(generate().second, analysis_result_t::success);
    EXPECT_TRUE(elements(db() / "kernel-symbols.xml", "symbol").empty());

    // Both inputs are replaced for the second half. The start is now the limit itself, which shows
    // that the limit belongs to the kernel.
    kernel_maps(*this, "0xFFF0000000000000");
    file("missing-kallsyms", "fff0000000000010 T stext\n");
    // Needs `clean`: the first half left a complete database, which would otherwise be reused with
    // its empty symbol list.
    ASSERT_EQ(generate(true).second, analysis_result_t::success);
    EXPECT_EQ(elements(db() / "kernel-symbols.xml", "symbol").size(), 1U) << read_text(db() / "kernel-symbols.xml");
}

TEST_F(YbrtGeneration, CancelledDuringTheSecondCoreWritesNoSideFiles) {
    trace("core0.ybrt", timed, {T(1), P(1, 2), I(0x100), T(2)});
    trace("core1.ybrt", timed, {T(1), P(1, 3), I(0x100), T(2)});
    description({{0, {"core0.ybrt"}}, {1, {"core1.ybrt"}}});
    cancellation_predicate_t cancel;
    // The monitor keeps a plain pointer, so the predicate must stay alive for the whole run. The
    // same object is passed to generate(), which is how raising it reaches the generation.
    factory_.shared.cancel = &cancel;
    factory_.shared.cancel_at_label = 2;
    const auto [result, status] = generate(false, &cancel);
    EXPECT_EQ(status, analysis_result_t::cancelled);
    EXPECT_EQ(result, nullptr);
    // Checks the single files and not the directory, so the test holds whether or not the
    // directory itself was left behind.
    for (const char* name : {"virtual-machines.xml", "state.xml", "warnings.xml"}) {
        EXPECT_FALSE(fs::exists(db() / name)) << name;
    }
    // Whatever the cancelled run left must not be taken for a finished database by a later run.
    EXPECT_FALSE(analysis::find_reusable_database(capture_directory_t(root_),
                                                  corlith::db::dbgen_feature_flags_t(true, true, true, true, true),
                                                  false)
                     .has_value());
}

TEST_F(YbrtGeneration, ProgressFollowsTheBytesOfTheFiles) {
    const std::vector<ybrt_record_t> records = {T(1), I(0x100)};
    trace("a.ybrt", timed, records, body_t::plain);
    trace("b.ybrt", timed, {T(3), I(0x104)}, body_t::plain);
    // Two records each make 32 + 2 * 32 = 96 bytes for both files. Plain bodies are used because
    // compressed sizes could differ and shift the halfway point.
    ASSERT_EQ(fs::file_size(root_ / "a.ybrt"), fs::file_size(root_ / "b.ybrt"));
    // Both files belong to one core and are read in the order listed; the second starts at 3 us,
    // after the times in the first.
    description({{0, {"a.ybrt", "b.ybrt"}}});
    ASSERT_EQ(generate().second, analysis_result_t::success);
    // One monitor covers both files, so the percentage runs over their combined size.
    EXPECT_EQ(factory_.names, std::vector<std::string>{"YBRT Trace Processing"});
    const auto& percents = factory_.shared.percents;
    ASSERT_FALSE(percents.empty());
    // After the first file 96 of 192 bytes are done, which is 50 percent.
    EXPECT_NE(std::find(percents.begin(), percents.end(), 50), percents.end());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
}

}  // namespace
}  // namespace corlith::ybrt

namespace corlith::ybrt {
namespace {

// ---------------------------------------------------------------------------
// The system-call timelines on their own, over a database in a scratch
// directory.

using timelines_t = analysis::db::write::external_timeline_streams<testing::root_t::directory_type, testing::stream_t>;

// What one set of calls produced: the definition and job streams of both views, and whether the
// directories above them exist.
struct syscall_views_t {
    std::vector<timeline_entry_t> core_definitions, core_jobs, thread_definitions, thread_jobs;
    bool timeline_directory = false;
    // Refers to view instance 1, the view by core.
    bool view_instance = false;
};

// Writes the timelines of `calls` into a fresh database, closes it and reads them back, so the
// checks see stored bytes and not objects in memory.
syscall_views_t write_and_read(const std::set<counters::syscall_entry_t>& calls,
                               const std::map<std::uint64_t, counters::mapped_thread_t>& map,
                               std::uint64_t highest_thread) {
    testing::test_db db;
    {
        // The inner block ends the writer before the database is closed and reopened below.
        timelines_t timelines(db.root(), vm_uid_t{0});
        std::map<std::uint32_t, core_description_t> cores;
        cores[0] = core_description_t{0, "a", 0, 1};
        // Core 1 is left out on purpose of the numbering: tracks must carry the core's number, 2,
        // and not the index 1. This core also lacks a relative id.
        cores[2] = core_description_t{1, "b", 0, 0xFFFFFFFFU};
        write_syscall_timelines(
            timelines, calls, cores,
            [&map](std::uint64_t tid) -> std::optional<counters::mapped_thread_t> {
                // A thread missing from the map gives nullopt, which the writer turns into an
                // "Unknown" track.
                const auto found = map.find(tid);
                return found == map.end() ? std::nullopt : std::optional(found->second);
            },
            highest_thread);
        // Closed explicitly before the database is, so that the streams are complete when they are
        // read.
        timelines.close();
    }
    const auto read = db.close_and_open();
    syscall_views_t out;
    const auto top = read.find_top_directory(testing::test_root_key_t{6});
    const auto vm = top ? read.find_directory(*top, 0) : std::nullopt;
    out.timeline_directory = vm.has_value();
    out.view_instance = vm && read.find_directory(*vm, 1).has_value();
    // Without calls there are no streams, and timeline_records() would report each missing one as
    // a failure.
    if (!calls.empty()) {
        out.core_definitions = timeline_records(read, 1, 0);
        out.core_jobs = timeline_records(read, 1, 1);
        out.thread_definitions = timeline_records(read, 2, 0);
        out.thread_jobs = timeline_records(read, 2, 1);
    }
    return out;
}

/// (parent, id, name) of the track definitions.
std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> tracks(const std::vector<timeline_entry_t>& records) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> out;
    for (const auto& r : records) {
        // Skips the view record that shares the definition stream with the tracks.
        if (r.tag == 1) {
            out.emplace_back(r.numbers[0], r.numbers[1], r.texts[0]);
        }
    }
    return out;
}

TEST(YbrtSyscallTimelines, NoCallDefinesNoView) {
    const auto views = write_and_read({}, {}, 0);
    // The directory is there even with no calls; what must be missing is the view, so an empty
    // timeline is not offered.
    EXPECT_TRUE(views.timeline_directory);
    EXPECT_FALSE(views.view_instance);
}

TEST(YbrtSyscallTimelines, TracksAndJobsInSetOrder) {
    // Thread 7 (process 5, "srv") and thread 3 (unknown); calls at 200 and
    // 100 on thread 7 and at 300 on thread 3.
    const std::set<counters::syscall_entry_t> calls = {
        {0, 63, 200, 5, 7, 0}, {2, 64, 100, 5, 7, 0}, {0, 93, 300, 9, 3, 0}};
    // Keyed by thread id, with the process and the name as value. The entry for thread 5, whose id
    // equals the process id, supplies the process name "srv". Thread 3 has no entry.
    const std::map<std::uint64_t, counters::mapped_thread_t> map = {{7, {5, "srv-worker"}}, {5, {5, "srv"}}};
    // The highest thread id, 10, is the base for the process tracks and lies above every thread
    // used here.
    const auto views = write_and_read(calls, map, 10);
    EXPECT_EQ(tracks(views.core_definitions),
              (std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>{
                  {0xFFFFFFFF, 0, "Cluster 0 - #1"}, {0xFFFFFFFF, 2, "Cluster 1 - #4294967295"}}));
    // Thread 3 first; process 5's track is 5 + 10 + 1.
    EXPECT_EQ(tracks(views.thread_definitions),
              (std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>{
                  {0xFFFFFFFF, 3, "Unknown #3"}, {0xFFFFFFFF, 16, "srv #5"}, {16, 7, "srv-worker #7"}}));
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>> jobs;  // time, job, track, name
    for (const auto& r : views.thread_jobs) {
        jobs.emplace_back(r.timestamp, r.numbers[1], r.numbers[0], r.texts[0]);
    }
    // Sorted by job id, so the comparison does not depend on the order in which the stream returns
    // them. The ids show the order of the set: thread 3 first, then thread 7 by time, 100 before
    // 200.
    std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
    EXPECT_EQ(jobs, (std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>>{
                        {300, 0, 3, "exit"}, {100, 1, 7, "write"}, {200, 2, 7, "read"}}));
    ASSERT_EQ(views.core_jobs.size(), 3U);
    for (const auto& r : views.core_jobs) {
        // Job 1 is the write at time 100, the one call made on core 2; the other two ran on core
        // 0.
        EXPECT_EQ(r.numbers[0], r.numbers[1] == 1 ? 2 : 0) << "the call's core is the track";
    }
}

TEST(YbrtSyscallTimelines, TrackIdsStayUnique) {
    // Thread 0x100000007 is thread 7 in 32 bits; process 6's track 6 + 0 + 1
    // is thread 7's; thread 0xFFFFFFFF is the top-level marker.
    const std::set<counters::syscall_entry_t> calls = {
        {0, 63, 1, 6, 7, 0}, {0, 63, 2, 6, 0x100000007ULL, 0}, {0, 63, 3, 6, 0xFFFFFFFFULL, 0}};
    // All three threads belong to process 6, so four tracks are expected: one for the process and
    // three for the threads.
    const std::map<std::uint64_t, counters::mapped_thread_t> map = {
        {7, {6, "a"}}, {0x100000007ULL, {6, "b"}}, {0xFFFFFFFFULL, {6, "c"}}};
    // A highest thread of 0 is lower than the real ids. This forces the clash between the process
    // track and thread 7 that a true maximum would avoid.
    const auto views = write_and_read(calls, map, 0);
    std::set<std::int64_t> ids;
    for (const auto& [parent, id, name] : tracks(views.thread_definitions)) {
        // insert() reports false for an id already present, so a duplicate is named at once and
        // not only noticed in the final count.
        EXPECT_TRUE(ids.insert(id).second) << "track id " << id << " twice";
        // A track with this id could not be told from the marker for "no parent".
        EXPECT_NE(id, 0xFFFFFFFF);
    }
    EXPECT_EQ(ids.size(), 4U);
    // Every job is on the track of its own thread.
    std::map<std::int64_t, std::string> name_of;
    for (const auto& [parent, id, name] : tracks(views.thread_definitions)) {
        name_of[id] = name;
    }
    // Keyed by the call's time, which is different for each thread. The names show the full 64-bit
    // thread number, 0x100000007 = 4294967303, even though the track id has to be another value.
    std::map<std::int64_t, std::string> expected = {{1, "a #7"}, {2, "b #4294967303"}, {3, "c #4294967295"}};
    for (const auto& r : views.thread_jobs) {
        // A job that points to an undefined track looks up an empty name and so fails the
        // comparison.
        EXPECT_EQ(name_of[r.numbers[0]], expected[r.timestamp]);
    }
}

}  // namespace
}  // namespace corlith::ybrt
