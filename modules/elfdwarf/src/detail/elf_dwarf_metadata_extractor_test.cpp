/*
 * Runs the metadata extraction on ELF images built during the tests and checks the decoded
 * functions, regions, opcodes, lines, inlines and header. Many cases go through extract_image and
 * inspect its decoded map. Cases about threads, chunks or cancellation build the extractor
 * themselves, and the cases near the end drive the step for a single function with chosen inputs.
 * Output directories are emptied before use, so a run never reads files left by an earlier one.
 * Expected values come from fixed images, from llvm-symbolizer and xxhsum, or from a run with one
 * worker.
 */
#include "elfdwarf/detail/elf_dwarf_metadata_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <llvm/Object/ELFObjectFile.h>

#include "core/executors/thread_fan_out.h"
#include "core/logging/log.h"
#include "elfdwarf/image_hash.h"
#include "modules/elfdwarf/src/testing/extraction_support.h"
#include "modules/elfdwarf/src/testing/yaml_images.h"

namespace corlith::elfdwarf::detail {
namespace {

using analysis::images::function_record_map_t;
using analysis::images::function_record_t;
using analysis::images::function_region_t;
using testing::extract_image;
using testing::fixtures_t;
using testing::run_command;
using testing::write_text;
using testing::yaml_image;

std::filesystem::path inline_fixture(const std::string& target) {
    return fixtures_t::get().inline_chain(target);
}

// Empties the directory but does not create it again. Asking twice for one name deletes the first
// result, so callers that reuse a name, such as "four" below, must have read the earlier files
// into memory by then.
std::filesystem::path metadata_dir(const std::string& name) {
    const auto dir = fixtures_t::get().path("metadata") / name;
    std::filesystem::remove_all(dir);
    return dir;
}

// A missing symbol is recorded as a test failure and 0 is returned, so the calling test goes on
// with address 0 instead of stopping.
std::uint64_t symbol_address_of(const image_file_t& image, std::string_view name) {
    for (const llvm::object::SymbolRef& symbol : image.object->symbols()) {
        auto symbol_name = symbol.getName();
        if (symbol_name && std::string_view(*symbol_name) == name) {
            return llvm::cantFail(symbol.getAddress());
        }
        // An llvm::Expected has to have its error taken before it is destroyed, or LLVM builds
        // with checks abort. For a readable name that just did not match, takeError gives a
        // success value and this has no effect.
        llvm::consumeError(symbol_name.takeError());
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

// Returns the first record of that name, or null when there is none. The pointer refers into the
// map, so it may be used only while the map is alive.
const function_record_t* find_symbol(const function_record_map_t& map, std::string_view name) {
    for (const function_record_t& record : map.symbols()) {
        if (record.name == name) {
            return &record;
        }
    }
    return nullptr;
}

// `offset` counts from the start of the function, while span positions count from the start of the
// region. With region.start 16, a span at pos 4 of size 3 covers function offsets 20 to 22. Null
// means that no line span covers the offset.
const analysis::images::source_line_span_t* source_line_at(const function_region_t& region, std::uint64_t offset) {
    for (const auto& span : region.source_line_spans) {
        if (span.pos <= offset - region.start && offset - region.start < span.pos + span.size) {
            return &span;
        }
    }
    return nullptr;
}

/// Line of the outermost frame llvm-symbolizer gives for `address`.
unsigned long outer_frame_line(const std::filesystem::path& image, std::uint64_t address) {
    // The symbolizer prints a function name and a path:line:column line per frame, innermost frame
    // first. Keeping the last line that holds a colon therefore leaves the location of the
    // outermost frame.
    std::ostringstream command;
    command << "llvm-symbolizer-22 --obj=" << image.string() << " --inlines 0x" << std::hex << address;
    std::istringstream lines(run_command(command.str()));
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        if (line.find(':') != std::string::npos) {
            last = line;
        }
    }
    // Searching from the right keeps colons in the path out of the way. For "/t/inlines.c:11:5"
    // the last colon is at 15 and the one before it at 12, so two characters from position 13 are
    // taken, which gives 11.
    const auto end = last.rfind(':');
    const auto middle = last.rfind(':', end - 1);
    return std::stoul(last.substr(middle + 1, end - middle - 1));
}

// The parameter is a target triple. It selects the fixture to build and also names the output
// directory, so the two instances do not share files.
class PipelineInlines : public ::testing::TestWithParam<std::string> {};

// Walks all byte offsets of `f`. Where an inline span with a nonzero uid covers the offset, the
// span has to name A, the outer inline, and the line has to be the one llvm-symbolizer gives for
// the outermost frame.
TEST_P(PipelineInlines, OpcodesInsideNestedInlinesNameTheOuterInlineAndItsCallLine) {
    const auto path = inline_fixture(GetParam());
    const auto result = extract_image(path, metadata_dir("inlines-" + GetParam()));
    const function_record_map_t& map = *result->map;
    const function_record_t* f = find_symbol(map, "f");
    ASSERT_NE(f, nullptr);
    const std::string source_path = fixtures_t::get().path("inlines.c").string();
    // The uid is looked up by the full path of the source. A path missing from the table makes
    // `at` throw, which fails the test here.
    const std::uint64_t file_uid = result->sources.at(source_path);
    ASSERT_TRUE(f->source_line_mapping);
    EXPECT_EQ(*f->source_line_mapping, (analysis::images::source_line_t{file_uid, 11}));
    const std::uint64_t a = result->inline_names.at("A");
    std::size_t inside = 0;
    // Steps by bytes, not by instructions, so offsets in the middle of an instruction must resolve
    // to a region and to the same inline and line data too.
    for (std::uint64_t offset = 0; offset < f->size; ++offset) {
        const function_region_t* region = map.find_region_by_offset(*f, offset);
        ASSERT_NE(region, nullptr);
        const auto* inline_span = function_record_map_t::find_inline_span(*region, offset);
        // Uid 0 marks code that belongs to no inlined subroutine, so such a span counts the same
        // as having no span.
        if (inline_span == nullptr || inline_span->inlined_subroutine_uid == 0) {
            continue;
        }
        SCOPED_TRACE(offset);
        ++inside;
        EXPECT_EQ(inline_span->inlined_subroutine_uid, a);
        const auto* line = source_line_at(*region, offset);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->source.source_file_uid, file_uid);
        EXPECT_EQ(line->source.line_no, outer_frame_line(path, f->address + offset));
    }
    // Without this check the test would pass with no inline spans at all, as the loop above would
    // skip all offsets.
    EXPECT_GT(inside, 0U);
    EXPECT_TRUE(map.header().debug_contexts_parsed);
}

INSTANTIATE_TEST_SUITE_P(Targets, PipelineInlines, ::testing::Values("x86_64-linux-gnu", "aarch64-linux-gnu"));

TEST(Pipeline, HeaderAndFunctionsOfASharedObject) {
    const auto path = fixtures_t::get().shared_object("pipeline-x86", "x86_64-linux-gnu");
    const auto result = extract_image(path, metadata_dir("header"));
    const function_record_map_t& map = *result->map;
    const auto& header = map.header();
    EXPECT_EQ(header.architecture, basic_architecture_t::x86_64);
    const auto bytes = testing::read_bytes(path);
    EXPECT_EQ(header.image_hash, hash_image_bytes(bytes));
    // No separate debug file is given here, and its hash then stays 0. The split-debug test below
    // covers the other case.
    EXPECT_EQ(header.debug_file_hash, 0U);
    EXPECT_EQ(header.image_size, bytes.size());
    EXPECT_FALSE(header.absolute_addresses);
    EXPECT_NE(header.target_triple.find("x86_64"), std::string::npos);
    EXPECT_FALSE(header.build_id.empty());
    for (const char* name : {"exported", "helper", "weak_fn"}) {
        const function_record_t* record = find_symbol(map, name);
        ASSERT_NE(record, nullptr) << name;
        EXPECT_TRUE(record->source_line_mapping) << name;
        EXPECT_GT(record->stack_frame_size, 0U) << name;
    }
    // Comparing neighbours proves that the records are sorted by address and do not overlap. Gaps
    // are allowed, and so is a function that begins exactly where the previous one ends.
    for (std::size_t i = 1; i < map.symbols().size(); ++i) {
        EXPECT_LE(map.symbols()[i - 1].address + map.symbols()[i - 1].size, map.symbols()[i].address);
    }
    // The image hash is the plain XXH64 digest that xxhsum prints.
    const std::string xxhsum = run_command("xxhsum -H64 " + path.string());
    // Sixteen digits with leading zeros match the fixed width of the printed digest: a hash of
    // 0xabc becomes 0000000000000abc. Without the fill, a hash with a zero top digit would compare
    // unequal.
    std::ostringstream expected;
    expected << std::hex << std::setw(16) << std::setfill('0') << header.image_hash;
    EXPECT_EQ(xxhsum.substr(0, 16), expected.str());
}

TEST(Pipeline, WithoutDebugContextsEveryFunctionIsStillWritten) {
    const auto path = fixtures_t::get().shared_object("pipeline-x86", "x86_64-linux-gnu");
    const auto with = extract_image(path, metadata_dir("with-debug"));
    // Same image as above, with the debug contexts switched off by the last argument. Comparing
    // the symbol counts of both runs shows that no function is lost, while lines, frame sizes and
    // sources are absent.
    const auto without = extract_image(path, metadata_dir("without-debug"), {}, false);
    EXPECT_FALSE(without->map->header().debug_contexts_parsed);
    ASSERT_EQ(without->map->symbols().size(), with->map->symbols().size());
    for (const function_record_t& record : without->map->symbols()) {
        EXPECT_FALSE(record.source_line_mapping) << record.name;
        EXPECT_EQ(record.stack_frame_size, 0U) << record.name;
    }
    EXPECT_TRUE(without->sources.empty());
}

// The unstripped image serves as the debug file of its own stripped copy. The line mapping must
// therefore come from the second file, and the header must hold the hash of that file's whole
// contents.
TEST(Pipeline, SeparateDebugFileGivesLinesToAStrippedImage) {
    fixtures_t& fixtures = fixtures_t::get();
    const auto image = fixtures.shared_object("pipeline-x86", "x86_64-linux-gnu");
    const auto stripped = fixtures.stripped(image);
    const auto result = extract_image(stripped, metadata_dir("split"), image);
    const function_record_t* exported = find_symbol(*result->map, "exported");
    ASSERT_NE(exported, nullptr);
    EXPECT_TRUE(exported->source_line_mapping);
    EXPECT_EQ(result->map->header().debug_file_hash, hash_image_bytes(testing::read_bytes(image)));
}

/// The files and tables of one extraction with `workers` threads taking
/// `chunk_code_bytes` of code at a time.
struct extracted_files_t {
    // Raw file contents, held in memory so that two runs can be compared byte for byte after their
    // directories have been emptied or reused.
    std::vector<std::uint8_t> functions;
    std::vector<std::uint8_t> opcodes;
    source_file_table_t sources;
    inline_name_table_t inline_names;
    // Just the number of warnings. Two runs with different warning texts but equal counts compare
    // as equal.
    std::size_t warnings = 0;
};

extracted_files_t extract_with_workers(const std::filesystem::path& path, const std::filesystem::path& debug_path,
                                       std::size_t workers, std::uint64_t chunk_code_bytes,
                                       const std::filesystem::path& dir,
                                       const std::vector<std::uint64_t>* reached = nullptr,
                                       percent_progress_monitor_t* told = nullptr) {
    // Targets are registered before any image is opened or walked, as the extractor needs a
    // disassembler for the architecture of the image.
    register_disassembly_targets();
    mapped_image_file_t image = open_image_file(path);
    // `image` and `debug` are declared before the extractor and so are destroyed after it. What
    // they still hold once their records are moved out stays alive for the whole run.
    std::optional<mapped_image_file_t> debug;
    std::optional<image_file_t> debug_record;
    if (!debug_path.empty()) {
        debug = open_image_file(debug_path);
        debug_record = std::move(debug->image);
    }
    elf_dwarf_metadata_extractor_t extractor(std::move(image.image), std::move(debug_record), true, false);
    extractor.worker_count = workers;
    extractor.chunk_code_bytes = chunk_code_bytes;
    // A null `reached` leaves the extractor's own default in place, which the callers use for
    // walking the whole image.
    if (reached != nullptr) {
        extractor.reached_file_offsets = *reached;
    }
    testing::recording_monitor_t monitor;
    // The progress state refers to a monitor that must outlive the run. The caller's monitor is
    // used when one is passed, otherwise the local one just receives the calls.
    image_progress_state_t state{told != nullptr ? *told : monitor, 0, 1, 0};
    image_progress_t progress(state);
    analysis::images::warning_tracker_t warnings;
    // Filled in by run through the pointer handed to it. The writer outlives run, and it has to be
    // finished and then closed before the two files are read back below.
    std::shared_ptr<analysis::images::image_metadata_writer_t> writer;
    extractor.run(warnings, progress, [] { return false; }, {dir, &writer});
    writer->finish();
    writer->close();
    return {testing::read_bytes(dir / "functions.bin"), testing::read_bytes(dir / "opcodes.bin"), extractor.sources,
            extractor.inline_names, warnings.warnings.size()};
}

// Compares a run on one worker with runs on four, for several images and chunk sizes. Output
// bytes, table contents and warning counts must not depend on how the functions were divided or on
// which thread was faster.
TEST(Pipeline, FilesAreTheSameWithOneWorkerAndWithSeveral) {
    fixtures_t& fixtures = fixtures_t::get();
    const auto shared = fixtures.shared_object("pipeline-x86", "x86_64-linux-gnu");
    struct case_t {
        std::string name;
        std::filesystem::path image;
        std::filesystem::path debug;
        /// The file offsets a capture reached, when only their functions
        /// are walked.
        std::optional<std::vector<std::uint64_t>> reached;
    };
    std::vector<case_t> cases = {
        {"x86 inlines", inline_fixture("x86_64-linux-gnu"), {}, {}},
        {"aarch64 inlines", inline_fixture("aarch64-linux-gnu"), {}, {}},
        {"shared object", shared, {}, {}},
        {"stripped with debug file", fixtures.stripped(shared), shared, {}},
    };
    // A program of many functions built here, without DWARF (its functions
    // are written in stretches side by side) and with it (its debug
    // information is read in function order), walked whole and with only
    // some of its functions reached.
    {
        // Each generated function stores its result in this volatile variable, so the optimizer
        // has to keep the computation.
        std::string source = "volatile long sink;\n";
        constexpr int functions = 2500;
        for (int i = 0; i < functions; ++i) {
            const std::string n = std::to_string(i);
            // The three remainders vary the loop bound, the switch and the shift. Function 10
            // loops up to x % 5, switches on a value modulo 4 and shifts by 10. Since 7, 4 and 13
            // share no factor, a combination returns after 364 functions, and the constant `n`
            // still differs then. Noinline keeps the calls from main as real calls.
            source += "__attribute__((noinline)) long f" + n + "(long x) {\n  long acc = " + n +
                      ";\n  for (long i = 0; i < x % " + std::to_string(i % 7 + 2) +
                      "; ++i) {\n    switch ((x + i) % " + std::to_string(i % 4 + 2) +
                      ") {\n    case 0: acc += x * " + n + "; break;\n    case 1: acc ^= x >> " +
                      std::to_string(i % 13) + "; break;\n    default: acc -= i; break;\n    }\n  }\n  sink = acc;\n"
                      "  return acc;\n}\n";
        }
        source += "int main(int argc, char** argv) {\n  (void)argv;\n  long total = 0;\n";
        for (int i = 0; i < functions; ++i) {
            source += "  total += f" + std::to_string(i) + "(argc);\n";
        }
        source += "  return (int)(total & 1);\n}\n";
        const std::filesystem::path program_source = fixtures.path("many-functions.c");
        write_text(program_source, source);
        // The loop variable is a std::string because the expressions below join it to literals
        // with +, which two character pointers do not allow. The flag is part of the program's
        // name, so the second build does not overwrite the first.
        for (const std::string debug : {"-g0", "-g"}) {
            const std::filesystem::path program = fixtures.path("many-functions" + debug);
            run_command("clang-22 -O1 " + debug + " -fuse-ld=lld -o " + program.string() + " " +
                        program_source.string());
            std::vector<std::uint64_t> offsets;
            // The step is odd, so the sampled offsets fall on changing positions within functions
            // instead of always on the same alignment. Some lie in headers or data and hit no
            // function.
            for (std::uint64_t offset = 0; offset < std::filesystem::file_size(program); offset += 811) {
                offsets.push_back(offset);
            }
            cases.push_back({"program of many functions " + debug, program, {}, {}});
            // The offsets are moved away here, which is fine because a new vector is made in the
            // next round of the loop.
            cases.push_back({"program of many functions " + debug + ", some reached", program, {}, std::move(offsets)});
        }
    }
    const std::filesystem::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
    std::error_code error;
    // A host without this library just runs fewer cases. The overload with an error code reports a
    // failed lookup as false instead of throwing.
    if (std::filesystem::exists(libc, error)) {
        // Resolves symbolic links, so the file that is opened and the path that is recorded are
        // those of the real library.
        const std::filesystem::path canonical = std::filesystem::canonical(libc);
        cases.push_back({"host libc", canonical, {}, {}});
        // Every few kilobytes reached: walked functions between many that
        // are only named, with call-frame-only code among them.
        std::vector<std::uint64_t> offsets;
        for (std::uint64_t offset = 0; offset < std::filesystem::file_size(canonical); offset += 6151) {
            offsets.push_back(offset);
        }
        cases.push_back({"host libc, some functions reached", canonical, {}, std::move(offsets)});
    }
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns the optional into the pointer that extract_with_workers expects: null for walking
        // the whole image, otherwise the address of the list inside the case, which lives as long
        // as the loop over the cases.
        const std::vector<std::uint64_t>* reached = c.reached ? &*c.reached : nullptr;
        const extracted_files_t one =
            extract_with_workers(c.image, c.debug, 1, 128 * 1024, metadata_dir("one"), reached);
        // An almost empty baseline would make the comparisons below succeed without showing
        // anything, so the case stops here then.
        ASSERT_GT(one.functions.size(), 64U);
        // A chunk per function, a few functions per chunk, and large chunks.
        for (const std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{64}, std::uint64_t{128 * 1024}}) {
            SCOPED_TRACE(chunk);
            const extracted_files_t several =
                extract_with_workers(c.image, c.debug, 4, chunk, metadata_dir("four"), reached);
            // EXPECT_TRUE on the comparison reports just the outcome, while EXPECT_EQ would also
            // print contents of the two byte vectors on a mismatch.
            EXPECT_TRUE(several.functions == one.functions);
            EXPECT_TRUE(several.opcodes == one.opcodes);
            // The tables map names to uids, and these uids are also what decoded spans refer to.
            // Equal tables show that the numbering does not follow the order in which threads meet
            // a name.
            EXPECT_EQ(several.sources, one.sources);
            EXPECT_EQ(several.inline_names, one.inline_names);
            EXPECT_EQ(several.warnings, one.warnings);
        }
    }
}

/// The threads this process has now, as the kernel counts them.
std::size_t threads_now() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // "Threads:" is 8 characters long, so substr(8) leaves a tab and the number. std::stoul
        // skips the leading white space: "Threads:\t12" gives 12.
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoul(line.substr(8));
        }
    }
    ADD_FAILURE() << "no thread count in /proc/self/status";
    return 0;
}

/// Keeps the most threads the process had whenever progress was told while
/// the functions were walked.
class thread_counting_monitor_t final : public percent_progress_monitor_t {
public:
    void set_label(std::string_view) override { count(); }
    void set_percent(std::uint8_t) override { count(); }
    void complete() override { count(); }
    void write_message(std::string_view) override { count(); }

    // A peak over samples taken at progress calls. Threads that start and end between two calls
    // are not seen.
    std::size_t most = 0;
    // Lets the test tell a real peak from one that stayed at 0 because no progress was reported.
    std::size_t counts = 0;

private:
    // The two fields are plain integers, so the progress calls must not come from several threads
    // at the same time.
    void count() {
        most = std::max(most, threads_now());
        ++counts;
    }
};

TEST(Pipeline, AnImageOfOneChunkIsWrittenOnOneWorkerHoweverManyAreAllowed) {
    // Far more workers allowed than threads the fan-outs keep waiting (one
    // per core): a writer that held all of them while the walk runs would
    // have more threads than that then. The files are those of one worker.
    const std::size_t cores = std::max<unsigned>(1, std::thread::hardware_concurrency());
    // With 8 cores this allows 40 workers. hardware_concurrency may return 0, which the line above
    // turns into 1, so at least 12 are allowed.
    const std::size_t allowed = 4 * cores + 8;
    fixtures_t& fixtures = fixtures_t::get();
    const std::vector<std::pair<std::string, std::filesystem::path>> images = {
        {"x86 inlines", inline_fixture("x86_64-linux-gnu")},
        {"shared object", fixtures.shared_object("pipeline-x86", "x86_64-linux-gnu")},
    };
    for (const auto& [name, image] : images) {
        SCOPED_TRACE(name);
        const extracted_files_t one = extract_with_workers(image, {}, 1, 128 * 1024, metadata_dir("one"));
        thread_counting_monitor_t monitor;
        const extracted_files_t many =
            extract_with_workers(image, {}, allowed, 128 * 1024, metadata_dir("many"), nullptr, &monitor);
        // Stops here when no progress call arrived, since a peak of 0 would pass the next check
        // without any measurement.
        ASSERT_GT(monitor.counts, 0U);
        // The count covers all threads of the process, including the main one and those already
        // waiting. Holding all allowed workers at once would therefore reach at least `allowed`.
        EXPECT_LT(monitor.most, allowed) << "threads while the functions were walked";
        EXPECT_TRUE(many.functions == one.functions);
        EXPECT_TRUE(many.opcodes == one.opcodes);
        EXPECT_EQ(many.sources, one.sources);
        EXPECT_EQ(many.inline_names, one.inline_names);
    }
}

TEST(Pipeline, FunctionsAreWrittenOnTheWorkersThatCouldStartWhenNoMoreCan) {
    // More workers allowed than threads can wait for fan-outs, chunks of one
    // function each, and a system that starts one thread more at most: the
    // writer goes on with the workers it has, and writes what one worker
    // writes.
    const std::size_t cores = std::max<unsigned>(1, std::thread::hardware_concurrency());
    const auto image = fixtures_t::get().shared_object("pipeline-x86", "x86_64-linux-gnu");
    const extracted_files_t one = extract_with_workers(image, {}, 1, 128 * 1024, metadata_dir("one"));
    // Fan-outs may start threads from several threads at once.
    std::atomic<std::size_t> started{0};
    // fetch_add returns the value before the increase: the first call sees 0 and starts a thread,
    // the second sees 1 and throws. The error is the one the std::thread constructor itself throws
    // when the system has no thread to give. The one-worker baseline was made before this
    // replacement.
    corlith::detail::replace_waiting_thread_starter([&started](std::function<void()> body) {
        if (started.fetch_add(1) >= 1) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    });
    // Puts the default starter back on any way out of the test. It is declared after `started` and
    // so is destroyed first, which means the lambda is replaced before the counter it refers to
    // goes away.
    struct restore_t {
        ~restore_t() { corlith::detail::replace_waiting_thread_starter({}); }
    } const restore;
    // With 8 cores this asks for 26 workers, and a chunk limit of one byte splits the code as
    // finely as possible, so there is work for many more threads than can start.
    const extracted_files_t few = extract_with_workers(image, {}, 3 * cores + 2, 1, metadata_dir("few"));
    EXPECT_TRUE(few.functions == one.functions);
    EXPECT_TRUE(few.opcodes == one.opcodes);
    EXPECT_EQ(few.sources, one.sources);
    EXPECT_EQ(few.inline_names, one.inline_names);
}

// Builds the start of a yaml2obj document. `extra` continues the FileHeader mapping, so its lines
// need two spaces of indentation and a final line break, as in "  Entry: 0x8001\n". EM_ARM gets a
// 32-bit class, other machines a 64-bit one.
std::string yaml_header(const std::string& type, const std::string& machine, const std::string& extra = "") {
    return "--- !ELF\nFileHeader:\n  Class: ELFCLASS" + std::string(machine == "EM_ARM" ? "32" : "64") +
           "\n  Data: ELFDATA2LSB\n  Type: " + type + "\n  Machine: " + machine + "\n" + extra;
}

// Starts at the left margin so that it can follow yaml_header directly. The content is 12 bytes
// long, which matches the symbol: `start` covers 0x8000 up to, but not including, 0x800c.
constexpr const char* text_section = R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x8000
    AddressAlign: 0x4
    Content: "0000A0E30000A0E31EFF2FE1"
Symbols:
  - Name: start
    Type: STT_FUNC
    Section: .text
    Value: 0x8000
    Size: 12
)";

// Gives the message of the exception, or a fixed text that equals none of the expected messages
// when extraction succeeds. Exceptions of other types pass through and fail the test.
std::string failure_of(const std::filesystem::path& path) {
    try {
        (void)extract_image(path, metadata_dir(path.filename().string()));
    } catch (const exception_t& e) {
        return e.what();
    }
    return "no failure";
}

TEST(Pipeline, ImageChecks) {
    EXPECT_EQ(failure_of(yaml_image("core.so", yaml_header("ET_CORE", "EM_X86_64", text_section))),
              fixtures_t::get().path("core.so").string() + ": Unknown ELF header type: 4");
    // object.o and driver.ko are made from identical YAML. The different outcome therefore rests
    // on the file name, with .ko accepted as a kernel module.
    EXPECT_EQ(failure_of(yaml_image("object.o", yaml_header("ET_REL", "EM_X86_64", text_section))),
              "Only kernel modules can be rel layout, all others must be EXEC/DYN");
    // A relocatable kernel module is accepted.
    const auto module = extract_image(yaml_image("driver.ko", yaml_header("ET_REL", "EM_X86_64", text_section)),
                                      metadata_dir("driver.ko"));
    EXPECT_TRUE(module->map->header().absolute_addresses);
    const auto kernel =
        extract_image(yaml_image("vmlinux", yaml_header("ET_EXEC", "EM_X86_64", text_section)), metadata_dir("vmlinux"));
    EXPECT_TRUE(kernel->map->header().absolute_addresses);
}

// The lowest bit of an ARM entry address selects Thumb state and is no part of the address. Entry
// 0x8001 thus means 0x8000, the start of the code, while 0x8005 means 0x8004, which is inside
// .text but not at its start.
TEST(Pipeline, BareMetalImageWithThumbEntryIsFreestanding) {
    const auto image = yaml_image("firmware.elf", yaml_header("ET_EXEC", "EM_ARM", "  Entry: 0x8001\n") + text_section);
    EXPECT_TRUE(extract_image(image, metadata_dir("firmware-bare"), {}, true, true)->map->header().absolute_addresses);
    // The image is the same as in the line above, and is_freestanding_image accepts it below. The
    // last argument of extract_image therefore has to be set as well before addresses count as
    // absolute.
    EXPECT_FALSE(extract_image(image, metadata_dir("firmware"), {}, true, false)->map->header().absolute_addresses);
    mapped_image_file_t file = open_image_file(image);
    EXPECT_TRUE(is_freestanding_image(file.image, false));
    // An entry point elsewhere is no entry hit.
    const auto other = yaml_image("firmware-off.elf", yaml_header("ET_EXEC", "EM_ARM", "  Entry: 0x8005\n") + text_section);
    mapped_image_file_t off = open_image_file(other);
    EXPECT_FALSE(is_freestanding_image(off.image, false));
}

constexpr const char* nobits_image = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_EXEC
  Machine: EM_X86_64
  Entry: 0x1000
ProgramHeaders:
  - Type: PT_LOAD
    Flags: [ PF_X, PF_R, PF_W ]
    FirstSec: .text
    LastSec: .bss_code
    VAddr: 0x1000
    Align: 0x1000
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x1000
    AddressAlign: 0x10
    Content: "9090909090909090909090909090C3"
  - Name: .bss_code
    Type: SHT_NOBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_WRITE ]
    Address: 0x1010
    AddressAlign: 0x10
    Size: 0x40
Symbols:
  - Name: text_fn
    Type: STT_FUNC
    Section: .text
    Value: 0x1000
    Size: 15
  - Name: nobits_fn
    Type: STT_FUNC
    Section: .bss_code
    Value: 0x1020
    Size: 0x10
)";

TEST(Pipeline, FunctionWithoutFileContents) {
    const auto path = yaml_image("nobits.elf", nobits_image);
    const auto result = extract_image(path, metadata_dir("nobits"));
    const function_record_t* record = find_symbol(*result->map, "nobits_fn");
    ASSERT_NE(record, nullptr);
    mapped_image_file_t file = open_image_file(path);
    const auto* elf = llvm::cast<llvm::object::ELF64LEObjectFile>(file.image.object.get());
    const auto headers = llvm::cantFail(elf->getELFFile().program_headers());
    // Checked before headers[0] is read. A second segment would also leave it open which one the
    // expected offset belongs to.
    ASSERT_EQ(headers.size(), 1U);
    // The offset follows from the segment's mapping alone: 0x1020 - 0x1000 puts the function 0x20
    // after p_offset, although the file stores nothing for it.
    EXPECT_EQ(record->file_offset, headers[0].p_offset + 0x1020 - headers[0].p_vaddr);
    EXPECT_EQ(record->size, 0x10U);
    ASSERT_EQ(record->region_count, 1U);
    const function_region_t& region = result->map->regions()[record->first_region];
    // A function without bytes still gets one region over its full size, but with an unknown
    // instruction family and no opcodes, so the address range remains described.
    EXPECT_EQ(region.family, instruction_family_t::unknown);
    EXPECT_EQ(region.size, 0x10U);
    EXPECT_EQ(region.opcode_count, 0U);
    const function_record_t* text = find_symbol(*result->map, "text_fn");
    ASSERT_NE(text, nullptr);
    // Counterpart with file contents: 15 bytes give 15 opcodes, so each instruction there is one
    // byte long.
    EXPECT_EQ(result->map->regions()[text->first_region].opcode_count, 15U);
}

/// Collects the log lines of the extraction stages.
class stage_log_t final : public logging::log_sink_t {
public:
    void set_detailed(bool) override {}
    void write(std::uint32_t, logging::log_level_t, const std::int64_t&, const source_location_t&, const char* text,
               std::size_t length) override {
        // The lock lets several threads log at once. The text is copied with its given length, so
        // the sink keeps no pointer to the caller's buffer and needs no terminator.
        const std::lock_guard lock(mutex);
        lines.emplace_back(text, length);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(Pipeline, VerboseStageLinesInOrderAndNoneAfterCancellation) {
    const auto path = fixtures_t::get().shared_object("pipeline-x86", "x86_64-linux-gnu");
    const logging::log_level_t previous = logging::minimum_level();
    // The minimum level is a setting of the whole process. The stage lines need debug level, and
    // the previous level is set again at the end of the test.
    logging::set_minimum_level(logging::log_level_t::debug);
    stage_log_t sink;
    {
        // The inner scope detaches the sink before its lines are read below.
        logging::scoped_log_sink_t scoped(&sink);
        (void)extract_image(path, metadata_dir("verbose"));
    }
    const std::vector<std::string> stages = {
        "Getting valid sections for image ", "Getting target properties for image ", "Processing PLT for image ",
        "Parsing debug contexts for image ", "Extracting symbols for image ",         "Extracting inlines for image ",
        "Extracting FDEs for image ",        "Extracting line info for image ",       "Processing symbols for image ",
        "Complete for image "};
    std::vector<std::string> seen;
    for (const std::string& line : sink.lines) {
        for (const std::string& stage : stages) {
            if (line.starts_with(stage)) {
                seen.push_back(stage);
                // The prefix picks out the stage lines among other log lines. The whole line must
                // then be the prefix followed by the path in quotes and nothing more.
                EXPECT_EQ(line, stage + "\"" + path.string() + "\"");
            }
        }
    }
    // Comparing the whole list checks order, completeness and repetition together: a stage logged
    // twice would appear twice in `seen`.
    EXPECT_EQ(seen, stages);

    // Cancelled while symbols are processed: no line after the cancellation.
    stage_log_t cancelled_sink;
    {
        logging::scoped_log_sink_t scoped(&cancelled_sink);
        register_disassembly_targets();
        mapped_image_file_t image = open_image_file(path);
        elf_dwarf_metadata_extractor_t extractor(std::move(image.image), std::nullopt, true, false);
        testing::recording_monitor_t monitor;
        image_progress_state_t state{monitor, 0, 1, 0};
        image_progress_t progress(state);
        std::shared_ptr<analysis::images::image_metadata_writer_t> writer;
        analysis::images::warning_tracker_t warnings;
        int calls = 0;
        // Zero stands for "not cancelled yet". It cannot be mistaken for a real count, because at
        // the moment of cancelling the log holds at least the line that triggered it.
        std::size_t lines_at_cancel = 0;
        const auto cancel = [&] {
            // The first checks come from the symbol stage; cancel at the
            // first check of the function stage.
            ++calls;
            const bool processing = std::any_of(cancelled_sink.lines.begin(), cancelled_sink.lines.end(),
                                                [](const std::string& l) {
                                                    return l.starts_with("Processing symbols for image ");
                                                });
            // Keeps the count from the first positive answer. Later checks also return true, but
            // must not move the mark, or lines logged after the cancellation would go unnoticed.
            if (processing && lines_at_cancel == 0) {
                lines_at_cancel = cancelled_sink.lines.size();
            }
            return processing;
        };
        EXPECT_THROW(extractor.run(warnings, progress, cancel, {metadata_dir("cancelled"), &writer}),
                     cancel_exception_t);
        EXPECT_GT(calls, 0);
        // Equality means that nothing was logged between the first positive answer and the end of
        // the run, not even by the stage that was stopped.
        EXPECT_EQ(cancelled_sink.lines.size(), lines_at_cancel);
    }
    for (const std::string& line : cancelled_sink.lines) {
        EXPECT_FALSE(line.starts_with("Complete for image ")) << line;
    }
    logging::set_minimum_level(previous);
}

/// An image whose one function holds 100 000 nested lexical blocks with an
/// inlined subroutine in the innermost one.
std::string deeply_nested_yaml(int depth) {
    // In DWARF 4 a high_pc in a data form is a length counted from low_pc. The unit, the function
    // and the blocks thus all cover 0x1000 to 0x1100.
    std::string yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_DYN
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x1000
    AddressAlign: 0x10
    Size: 0x100
Symbols:
  - Name: f
    Type: STT_FUNC
    Section: .text
    Value: 0x1000
    Size: 0x100
DWARF:
  debug_abbrev:
    - Table:
        - {Code: 1, Tag: DW_TAG_compile_unit, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 2, Tag: DW_TAG_subprogram, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 3, Tag: DW_TAG_lexical_block, Children: DW_CHILDREN_yes, Attributes: [{Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
        - {Code: 4, Tag: DW_TAG_inlined_subroutine, Children: DW_CHILDREN_no, Attributes: [{Attribute: DW_AT_name, Form: DW_FORM_string}, {Attribute: DW_AT_low_pc, Form: DW_FORM_addr}, {Attribute: DW_AT_high_pc, Form: DW_FORM_data4}]}
  debug_info:
    - Version: 4
      AddrSize: 8
      Entries:
        - {AbbrCode: 1, Values: [{CStr: deep.c}, {Value: 0x1000}, {Value: 0x100}]}
        - {AbbrCode: 2, Values: [{CStr: f}, {Value: 0x1000}, {Value: 0x100}]}
)";
    for (int i = 0; i < depth; ++i) {
        yaml += "        - {AbbrCode: 3, Values: [{Value: 0x1000}, {Value: 0x100}]}\n";
    }
    // Covers 0x1010 to 0x1020, a small part of the blocks around it. Its abbreviation has no
    // children, so it opens no list that would need closing.
    yaml += "        - {AbbrCode: 4, Values: [{CStr: deepest}, {Value: 0x1010}, {Value: 0x10}]}\n";
    // Abbreviation code 0 ends a list of children. One is needed for each block and two more for
    // the function and the unit: depth 3 needs 5. The indentation must match the entries above,
    // since all of them form one YAML list.
    for (int i = 0; i < depth + 2; ++i) {
        yaml += "        - {AbbrCode: 0}\n";
    }
    return yaml;
}

// A walk that called itself once per level would need about 100000 nested calls here. The test
// needs the innermost entry to be found at that depth, with its name and its range intact.
TEST(Pipeline, DeeplyNestedDebugInformation) {
    const auto path = yaml_image("deep.so", deeply_nested_yaml(100000));
    const auto result = extract_image(path, metadata_dir("deep"));
    const function_record_t* f = find_symbol(*result->map, "f");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(result->inline_names.count("deepest"), 1U);
    const std::uint64_t uid = result->inline_names.at("deepest");
    // Offset 0x10 is address 0x1010, the first byte of the inlined range. Offset 0x20, checked
    // last, is the first byte after it and must carry uid 0 again.
    const function_region_t* region = result->map->find_region_by_offset(*f, 0x10);
    ASSERT_NE(region, nullptr);
    const auto* span = function_record_map_t::find_inline_span(*region, 0x10);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->inlined_subroutine_uid, uid);
    EXPECT_EQ(function_record_map_t::find_inline_span(*region, 0x20)->inlined_subroutine_uid, 0U);
}

/// Runs extract_function_metadata for the symbol `name` of `path` with the
/// given call-frame entry and symbol type, and decodes what was written.
std::unique_ptr<function_record_map_t> extract_one_function(const std::filesystem::path& path, std::string_view name,
                                                            const fde_record_t* fde, std::uint8_t type,
                                                            const std::filesystem::path& dir) {
    register_disassembly_targets();
    mapped_image_file_t file = open_image_file(path);
    elf_dwarf_metadata_extractor_t extractor(std::move(file.image), std::nullopt, true, false);
    // The image was moved into the extractor, so the stages below have to read it from there and
    // not from `file`.
    const image_file_t& image = extractor.image;
    const valid_sections_t sections = get_valid_sections(image, false);
    const target_properties_t target = get_target_properties(image);
    analysis::images::warning_tracker_t warnings;
    // No debug file is used here, so the image itself is passed in both places.
    extracted_symbols_t symbols = extract_symbols(image, image, sections, {}, false, [] { return false; });
    debug_contexts_t contexts = create_debug_contexts(image, nullptr, warnings);
    line_entry_source_t lines;
    // Line entries and inlines below are built with the extractor's own tables, so the uids in the
    // written records agree with extractor.sources and extractor.inline_names.
    lines.sources = &extractor.sources;
    lines.context = contexts.debug.get();
    lines.entries = extract_line_entries(*contexts.debug, extractor.sources, [] { return false; });
    // Set once the entries have been filled in above, as they are read here in advance for the
    // whole image.
    lines.prepared = true;
    inline_context_t inlines =
        make_inline_context(contexts.debug.get(), extractor.sources, extractor.inline_names, [] { return false; });
    // metadata_dir removes the directory without creating it, and the writer is opened here
    // directly on two files inside it.
    std::filesystem::create_directories(dir);
    auto writer = analysis::images::open_image_metadata_writer(dir / "functions.bin", dir / "opcodes.bin", {});
    function_extraction_context_t context{extractor, image.display_path(), symbols.mapping_symbols, target, lines,
                                          inlines, get_default_family(target), *writer};
    const auto record = std::find_if(symbols.symbols.begin(), symbols.symbols.end(),
                                     [&](const symbol_record_t& r) { return r.name == name; });
    // EXPECT is used because ASSERT macros return without a value and do not compile in a function
    // that returns one.
    EXPECT_NE(record, symbols.symbols.end());
    // A copy, so that the caller's type can be put in without changing the extracted symbol table.
    symbol_record_t copy = *record;
    copy.type = type;
    extract_function_metadata(context, copy, record->size, {}, fde);
    writer->finish();
    writer->close();
    const std::atomic<bool> cancel{false};
    // name.data() passes no length, so `name` must come from a terminated string, as the literal
    // "f" of the callers does.
    return analysis::images::decode_image_metadata(analysis::images::image_instance_uid_t::first_free_uid,
                                                   {dir, name.data(), ""}, testing::read_bytes(dir / "functions.bin"),
                                                   testing::read_bytes(dir / "opcodes.bin"), {}, {}, cancel);
}

// Spans with uid 0 cover code outside inlined subroutines, so the mere presence of spans is not
// enough to count.
bool has_inline_spans(const function_record_map_t& map) {
    return std::any_of(map.regions().begin(), map.regions().end(),
                       [](const function_region_t& region) {
                           return std::any_of(region.inline_spans.begin(), region.inline_spans.end(),
                                              [](const auto& span) { return span.inlined_subroutine_uid != 0; });
                       });
}

// A default frame location means that nothing is known about the return address, so one span that
// differs from it proves that call-frame rows were used.
bool has_frame_locations(const function_record_map_t& map) {
    return std::any_of(map.regions().begin(), map.regions().end(), [](const function_region_t& region) {
        return std::any_of(region.frame_location_spans.begin(), region.frame_location_spans.end(), [](const auto& span) {
            return span.return_address != analysis::images::frame_location_t{};
        });
    });
}

// Gives the same function two call-frame entries that differ in their start address alone. The one
// at the start of `f` must supply frame size and locations, the one 4 bytes later neither of them.
TEST(FunctionExtraction, CallFrameEntryMustStartAtTheFunction) {
    const auto path = inline_fixture("aarch64-linux-gnu");
    mapped_image_file_t file = open_image_file(path);
    analysis::images::warning_tracker_t warnings;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, warnings);
    const auto fdes = read_fde_table(*contexts.image, nullptr, basic_architecture_t::aarch64, path);
    const auto f = symbol_address_of(file.image, "f");
    const auto own = std::find_if(fdes.begin(), fdes.end(), [&](const fde_record_t& r) { return r.start_address == f; });
    ASSERT_NE(own, fdes.end());
    // Works on a copy with a made-up frame size of 48, and a single row whose offset agrees with
    // it. A 48 in the result can then be traced to this entry and not to the debug information.
    fde_record_t stack_frame = *own;
    stack_frame.stack_frame_size = 48;
    stack_frame.rows.resize(1);
    stack_frame.rows[0].cfa = {48, 31, frame_location_t::type_t::register_plus_offset};

    const auto at_start = extract_one_function(path, "f", &stack_frame, 5, metadata_dir("fde-at-start"));
    EXPECT_EQ(at_start->symbols().at(0).stack_frame_size, 48U);
    EXPECT_TRUE(has_frame_locations(*at_start));

    fde_record_t late = stack_frame;
    // Four bytes is one AArch64 instruction. Even that small a shift must make the entry count as
    // belonging to something else, so the frame size is 0 and not 48.
    late.start_address += 4;
    const auto shifted = extract_one_function(path, "f", &late, 5, metadata_dir("fde-late"));
    EXPECT_EQ(shifted->symbols().at(0).stack_frame_size, 0U);
    EXPECT_FALSE(has_frame_locations(*shifted));
}

// Both runs use the same function and no call-frame entry, and differ just in the type byte, 5
// against 2. The first run shows that inline data exists for `f`, so its absence in the second is
// due to the type.
TEST(FunctionExtraction, PltRecordsGetNoInlines) {
    const auto path = inline_fixture("x86_64-linux-gnu");
    EXPECT_TRUE(has_inline_spans(*extract_one_function(path, "f", nullptr, 5, metadata_dir("as-function"))));
    EXPECT_FALSE(has_inline_spans(*extract_one_function(path, "f", nullptr, 2, metadata_dir("as-plt"))));
}

}  // namespace
}  // namespace corlith::elfdwarf::detail
